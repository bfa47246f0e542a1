// The paired Bluetooth devices as the page sees them, and their listing.
#pragma once

#include "error/app_error.h"

#include "vestoro/tasks/task.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vestoro::bluetooth {

// One paired device; the payload of "bluetooth_found_device". The page
// passes `id` back as `deviceId` to connect.
struct DeviceEntry {
    std::string name;  // UTF-8
    std::string id;    // UTF-8
    friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

// A listed device and the Updated notifications seen for its id since the start.
struct PendingDevice {
    DeviceEntry entry;
    std::uint32_t updates = 0;
};

// The paired Bluetooth devices, in the platform's order. A device whose name
// or id cannot be read is left out.
tasks::Task<std::expected<std::vector<DeviceEntry>, AppError>> list_paired_devices();

}  // namespace vestoro::bluetooth
