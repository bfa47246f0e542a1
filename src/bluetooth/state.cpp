/*
 * Builds the link state from a newly opened Connection, and forwards send and receive to the
 * stored Connection when one exists.
 */
#include "bluetooth/state.h"

namespace vestoro::bluetooth {

tasks::Task<std::expected<BluetoothState, AppError>> BluetoothState::open(std::string device_id) {
    auto connection = co_await open_connection(std::move(device_id));
    // A failed open moves its error out unchanged, and no BluetoothState is built.
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    co_return BluetoothState(std::move(*connection));
}

tasks::Task<std::expected<void, AppError>> BluetoothState::send_message(std::string_view text) const {
    if (!connection_) co_return std::expected<void, AppError>{};
    co_return co_await connection_->send_message(text);
}

tasks::Task<ReceiveOutcome> BluetoothState::receive_message(std::uint32_t size) const {
    if (!connection_) co_return ReceiveEnded{};
    co_return co_await connection_->receive_message(size);
}

}  // namespace vestoro::bluetooth
