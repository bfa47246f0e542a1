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

// The link's lock order, which every path that ends a link follows:
//
//   receiveLoopHandle mutex -> sendLoopHandle mutex
//     -> a read lock of the link state, only for the Close of the socket (released at once)
//     -> the write lock, taken while both mutexes are still held.
//
// The keep-alive loop's tear-down takes no mutex: it closes its socket while
// it still holds its read lock and asks for the write lock after that.
//
// So a write request is queued only once the stored link's socket is closed
// and its receive loop, the one reader that can wait on a silent
// instrument, has had its load aborted; and no connect can store a link
// between a close's stop of the loops and its clearing, because storing one
// needs both mutexes. With the mutexes released before the write lock, a
// connect stored its link in that gap: the close then either cleared it
// behind its loops' back (the page never heard of it) or queued behind its
// receive loop's read and held back every later reader until the
// instrument spoke.
tasks::Task<std::expected<ConnectionState::WriteGuard, AppError>> end_link_locked(
    ConnectionState& connection, std::optional<LoopJoinHandle>& receive_slot, std::optional<LoopJoinHandle>& send_slot) {
    (void)co_await stop_loops_locked(connection, receive_slot, send_slot);
    co_await close_pause();
    auto state = co_await connection.write();
    if (auto closed = close_stored_link(*state); !closed) co_return std::unexpected(std::move(closed.error()));
    co_return std::move(state);
}

}  // namespace detail

tasks::Task<LoopResult> stop_bluetooth_loops(ConnectionState& connection, ReceiveLoopHandle& receive_handle,
                                             SendLoopHandle& send_handle) {
    auto receive_slot = co_await receive_handle.lock();
    auto send_slot = co_await send_handle.lock();
    co_return co_await detail::stop_loops_locked(connection, *receive_slot, *send_slot);
}

tasks::Task<std::expected<void, AppError>> close_bluetooth_connection(ConnectionState& connection,
                                                                      ReceiveLoopHandle& receive_handle,
                                                                      SendLoopHandle& send_handle) {
    auto receive_slot = co_await receive_handle.lock();
    auto send_slot = co_await send_handle.lock();
    auto ended = co_await detail::end_link_locked(connection, *receive_slot, *send_slot);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return std::expected<void, AppError>{};
}

}  // namespace vestoro::command_interface
