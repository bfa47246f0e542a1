// The discovery commands: `start_bluetooth_watcher` ends any link, makes the
// device watcher on first use and restarts the search with a fresh listing
// of the paired devices; `stop_bluetooth_watcher` stops the search.
#pragma once

#include "command_interface/states.h"

#include "vestoro/tasks/task.h"
#include "vestoro/window_shell/shell.h"
#include "vestoro/winrt/devices.h"

#include <expected>

namespace vestoro::command_interface {

using WatcherOutcome = std::expected<void, AppError>;

// Lock order everywhere: `watcher`, then `token`. The callers hold the
// `watcher` mutex.
tasks::Task<WatcherOutcome> start_device_watcher(shell::AppHandle app, TokenState& token,
                                                 winrt::ComPtr<winrt::IDeviceWatcher> watcher);
tasks::Task<WatcherOutcome> stop_device_watcher(TokenState& token, winrt::ComPtr<winrt::IDeviceWatcher> watcher);

tasks::Task<WatcherOutcome> start_bluetooth_watcher(shell::AppHandle app, WatcherState& watcher, TokenState& token,
                                                    ConnectionState& connection, ReceiveLoopHandle& receive_handle,
                                                    SendLoopHandle& send_handle);
tasks::Task<WatcherOutcome> stop_bluetooth_watcher(TokenState& token, WatcherState& watcher);

tasks::Task<void> start_bluetooth_watcher_task(shell::CommandCall call);
tasks::Task<void> stop_bluetooth_watcher_task(shell::CommandCall call);

}  // namespace vestoro::command_interface
