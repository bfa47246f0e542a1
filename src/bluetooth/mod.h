// The instrument link's Bluetooth side: the link state with its Connection,
// opened for a paired device's id. The loops and commands that use it live
// in command_interface.
#pragma once

#include "bluetooth/state.h"

#include <string>

namespace vestoro::bluetooth {

// Opens a link to the device: the new content of the link state, or the error.
tasks::Task<std::expected<BluetoothState, AppError>> open_link(std::string device_id);

}  // namespace vestoro::bluetooth
