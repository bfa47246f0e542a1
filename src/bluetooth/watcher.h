// The program's record around the platform's device watcher, and its
// creation: paired Bluetooth classic devices, one additional property.
#pragma once

#include "error/app_error.h"

#include "vestoro/winrt/devices.h"

#include <expected>
#include <string_view>

namespace vestoro::bluetooth {

// Association endpoints of the Bluetooth classic protocol that are paired.
inline constexpr std::u16string_view kWatcherFilter =
    u"System.Devices.DevObjectType:=5"
    u" AND System.Devices.Aep.ProtocolId:=\"{E0CBF06C-CD8B-4647-BB8A-263B43F0F974}\""
    u" AND System.Devices.Aep.IsPaired:=System.StructuredQueryType.Boolean#True";

// Requested from the platform; the program never reads it.
inline constexpr std::u16string_view kSignalStrengthProperty = u"System.Devices.Aep.SignalStrength";

struct Watcher {
    winrt::ComPtr<winrt::IDeviceWatcher> device_watcher;
};

// A new watcher (status Created) over kWatcherFilter.
std::expected<winrt::ComPtr<winrt::IDeviceWatcher>, AppError> create_device_watcher();

}  // namespace vestoro::bluetooth
