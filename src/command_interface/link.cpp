#include "command_interface/link.h"

#include <utility>

namespace vestoro::command_interface {

namespace detail {

tasks::Task<LoopResult> join_loop(LoopJoinHandle handle) {
    auto joined = co_await std::move(handle);
    if (!joined) co_return std::unexpected(AppError(AppError::TaskJoin{std::move(joined.error())}));
    co_return std::move(*joined);
}

namespace {

// Closes the socket so that the receive loop's pending read ends, then
// awaits the loop. The read lock is released right after the Close: held
// across the await it could meet the keep-alive's queued write request
// while the receive loop queues its next read behind that, and the three
// would wait on each other.
tasks::Task<LoopResult> stop_receive_loop(ConnectionState& connection, std::optional<LoopJoinHandle>& slot) {
    std::optional<LoopJoinHandle> handle = std::exchange(slot, std::nullopt);
    if (!handle) co_return LoopResult{};
    {
        auto state = co_await connection.read();
        if (const auto* link = state->connection()) {
            // On failure the handle is dropped and the receive task runs on, detached.
            if (auto closed = link->close(); !closed) co_return std::unexpected(std::move(closed.error()));
        }
    }
    co_return co_await join_loop(std::move(*handle));
}

tasks::Task<LoopResult> stop_send_loop(std::optional<LoopJoinHandle>& slot) {
    std::optional<LoopJoinHandle> handle = std::exchange(slot, std::nullopt);
    if (!handle) co_return LoopResult{};
    co_return co_await join_loop(std::move(*handle));
}

}  // namespace

tasks::Task<LoopResult> stop_loops_locked(ConnectionState& connection, std::optional<LoopJoinHandle>& receive_slot,
                                          std::optional<LoopJoinHandle>& send_slot) {
    // A failed receive half leaves the send handle stored.
    if (auto received = co_await stop_receive_loop(connection, receive_slot); !received) co_return received;
    co_return co_await stop_send_loop(send_slot);
}

std::expected<void, AppError> close_stored_link(bluetooth::BluetoothState& state) {
    if (const auto* link = state.connection()) {
        if (auto closed = link->close(); !closed) return closed;
    }
    state.clear();
    return {};
}

}  // namespace detail

tasks::Task<LoopResult> stop_bluetooth_loops(ConnectionState& connection, ReceiveLoopHandle& receive_handle,
                                             SendLoopHandle& send_handle) {
    auto receive_slot = co_await receive_handle.lock();
    if (auto received = co_await detail::stop_receive_loop(connection, *receive_slot); !received) {
        co_return received;
    }
    auto send_slot = co_await send_handle.lock();
    co_return co_await detail::stop_send_loop(*send_slot);
}

tasks::Task<std::expected<void, AppError>> close_bluetooth_connection(ConnectionState& connection,
                                                                      ReceiveLoopHandle& receive_handle,
                                                                      SendLoopHandle& send_handle) {
    (void)co_await stop_bluetooth_loops(connection, receive_handle, send_handle);
    auto state = co_await connection.write();
    co_return detail::close_stored_link(*state);
}

}  // namespace vestoro::command_interface
