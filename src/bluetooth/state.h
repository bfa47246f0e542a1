// The link state: no link, or one open Connection to the instrument. It
// lives behind the `connection` read-write lock: read to send or receive,
// write to connect or tear down.
#pragma once

#include "bluetooth/connection.h"

#include <optional>

namespace vestoro::bluetooth {

class BluetoothState {
public:
    BluetoothState() = default;
    explicit BluetoothState(Connection connection) : connection_(std::move(connection)) {}
    BluetoothState(BluetoothState&&) noexcept = default;
    BluetoothState& operator=(BluetoothState&&) noexcept = default;

    // Opens a link for a device id: the new content of the state, or the error.
    static tasks::Task<std::expected<BluetoothState, AppError>> open(std::string device_id);

    // Needs the read lock. With no link: success, nothing sent.
    tasks::Task<std::expected<void, AppError>> send_message(std::string_view text) const;
    // Needs the read lock. With no link: Ended.
    tasks::Task<ReceiveOutcome> receive_message(std::uint32_t size) const;

    const Connection* connection() const { return connection_ ? &*connection_ : nullptr; }
    // The stored link's id, or 0 when there is none.
    ConnectionId connection_id() const { return connection_ ? connection_->id() : 0; }

    // Drops the stored link (no Close) and leaves the state empty.
    void clear() { connection_.reset(); }

private:
    std::optional<Connection> connection_;
};

}  // namespace vestoro::bluetooth
