// Ending the instrument link: the one routine that disconnect, connect and
// the watcher start all run first.
#pragma once

#include "command_interface/states.h"

#include "vestoro/tasks/task.h"

#include <expected>

namespace vestoro::command_interface {

// Makes both loops end by closing the socket, waits for them, then clears
// the link state under the write lock. Fails only when the final Close fails.
tasks::Task<std::expected<void, AppError>> close_bluetooth_connection(ConnectionState& connection,
                                                                      ReceiveLoopHandle& receive_handle,
                                                                      SendLoopHandle& send_handle);

}  // namespace vestoro::command_interface
