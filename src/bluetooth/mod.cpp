/*
 * Forwards a device id to BluetoothState::open and returns its result.
 */
#include "bluetooth/mod.h"

namespace vestoro::bluetooth {

tasks::Task<std::expected<BluetoothState, AppError>> open_link(std::string device_id) {
    co_return co_await BluetoothState::open(std::move(device_id));
}

}  // namespace vestoro::bluetooth
