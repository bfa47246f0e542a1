// The instrument link's commands (connect, send, disconnect) and the two
// loops that serve an open link: the keep-alive loop and the receive loop.
#pragma once

#include "command_interface/states.h"

#include "vestoro/tasks/task.h"
#include "vestoro/window_shell/shell.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace vestoro::command_interface {

inline constexpr std::string_view kKeepAlive = "\r\n";
inline constexpr std::chrono::milliseconds kKeepAlivePause{5000};
inline constexpr std::uint32_t kReadSize = 20;

// Bodies.
tasks::Task<std::expected<void, AppError>> connect_bluetooth_device(ConnectionState& connection,
                                                                    ReceiveLoopHandle& receive_handle,
                                                                    SendLoopHandle& send_handle, shell::AppHandle app,
                                                                    std::string device_id);
tasks::Task<std::expected<void, AppError>> send_bluetooth_message(ConnectionState& connection, std::string message);
tasks::Task<std::expected<void, AppError>> disconnect_bluetooth(ConnectionState& connection,
                                                                ReceiveLoopHandle& receive_handle,
                                                                SendLoopHandle& send_handle);

// Command tasks.
tasks::Task<void> connect_bluetooth_device_task(shell::CommandCall call);
tasks::Task<void> send_bluetooth_message_task(shell::CommandCall call);
tasks::Task<void> disconnect_bluetooth_task(shell::CommandCall call);

// The loops of the link `own`. Each ends quietly at a pass that finds
// another link or none, so a loop whose link is gone never outlives it.
tasks::Task<LoopResult> send_loop(shell::AppHandle app, bluetooth::ConnectionId own);
tasks::Task<LoopResult> receive_loop(shell::AppHandle app, bluetooth::ConnectionId own);

// Starts both loops for the stored link `own` and stores their handles
// (the caller holds the write lock and both handle mutexes).
void start_link_loops(const shell::AppHandle& app, bluetooth::ConnectionId own,
                      std::optional<LoopJoinHandle>& send_slot, std::optional<LoopJoinHandle>& receive_slot);

#ifdef VESTORO_TEST_BUILD
namespace test_hooks {
// Replaces the 5-second keep-alive pause; zero restores it.
void set_keep_alive_pause(std::chrono::milliseconds pause);
// While held, keep-alive loops that have ended their pause wait before sending.
void hold_keep_alives(bool hold);
// Keep-alive loops now waiting in that hold.
std::size_t held_keep_alives();
// Loop tasks that have been spawned and not yet ended.
std::size_t running_loops();
// While held, a close that has stopped the loops waits before it asks for
// the write lock.
void hold_closes(bool hold);
// Closes now waiting in that hold.
std::size_t held_closes();
}  // namespace test_hooks
#endif

}  // namespace vestoro::command_interface
