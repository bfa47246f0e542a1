// The six shared states that start-up registers and the commands receive.
// Each is its own type, so the state container can hold one of each.
#pragma once

#include "bluetooth/state.h"
#include "bluetooth/watcher.h"
#include "dwg/dwg_entity_stream.h"
#include "error/app_error.h"

#include "vestoro/tasks/spawn.h"
#include "vestoro/tasks/sync.h"
#include "vestoro/winrt/com.h"

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>

namespace vestoro::command_interface {

// What a loop task of the instrument link ends with.
using LoopResult = std::expected<void, AppError>;
using LoopJoinHandle = tasks::JoinHandle<LoopResult>;

// `connection`: the link state behind the read-write lock.
struct ConnectionState : tasks::AsyncRwLock<bluetooth::BluetoothState> {};

// `receiveLoopHandle` and `sendLoopHandle`: the running loop's join handle, or none.
struct ReceiveLoopHandle : tasks::AsyncMutex<std::optional<LoopJoinHandle>> {};
struct SendLoopHandle : tasks::AsyncMutex<std::optional<LoopJoinHandle>> {};

// `watcher`: the device watcher, once a start has made one.
struct WatcherState : tasks::AsyncMutex<std::optional<bluetooth::Watcher>> {};

// `token`: the registration of the watcher's current Updated handler.
struct TokenState : tasks::AsyncMutex<std::optional<winrt::EventRegistrationToken>> {};

// `db`: the open drawing imports, by handle.
using DwgTable = std::unordered_map<std::string, dwg::DwgEntityStream>;
struct DwgDb : tasks::AsyncMutex<DwgTable> {};

}  // namespace vestoro::command_interface
