// Ending the instrument link: the one routine that disconnect, connect and
// the watcher start all run first.
#pragma once

#include "command_interface/states.h"

#include "vestoro/tasks/task.h"

#include <expected>

namespace vestoro::command_interface {

// Makes both loops end by closing the socket, waits for them, then clears
// the link state under the write lock, holding both handle mutexes until
// then (the link's lock order: see end_link_locked). Fails only when the
// final Close fails.
tasks::Task<std::expected<void, AppError>> close_bluetooth_connection(ConnectionState& connection,
                                                                      ReceiveLoopHandle& receive_handle,
                                                                      SendLoopHandle& send_handle);

// The first half of close_bluetooth_connection: closes the socket, then
// awaits the receive loop and the send loop. The result is the first
// loop's failure, if any. Takes both handle mutexes, receive first.
tasks::Task<LoopResult> stop_bluetooth_loops(ConnectionState& connection, ReceiveLoopHandle& receive_handle,
                                             SendLoopHandle& send_handle);

namespace detail {

// stop_bluetooth_loops for a caller that already holds both handle mutexes.
tasks::Task<LoopResult> stop_loops_locked(ConnectionState& connection, std::optional<LoopJoinHandle>& receive_slot,
                                          std::optional<LoopJoinHandle>& send_slot);

// The second half, under the caller's write lock: Close and drop the stored
// link. On a failed Close the link stays stored.
std::expected<void, AppError> close_stored_link(bluetooth::BluetoothState& state);

// Both halves, for a caller that holds both handle mutexes: stops the loops,
// then takes the write lock and closes and drops the stored link. Gives the
// write guard, still held, so that a connect can store its link under it.
tasks::Task<std::expected<ConnectionState::WriteGuard, AppError>> end_link_locked(
    ConnectionState& connection, std::optional<LoopJoinHandle>& receive_slot, std::optional<LoopJoinHandle>& send_slot);

// Awaits a loop task; a join failure becomes AppError::TaskJoin.
tasks::Task<LoopResult> join_loop(LoopJoinHandle handle);

// Test builds: where a close may be held before it asks for the write lock.
tasks::Task<void> close_pause();

}  // namespace detail

}  // namespace vestoro::command_interface
