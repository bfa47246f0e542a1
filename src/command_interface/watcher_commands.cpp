/*
 * Starts and stops the device watcher behind the discovery commands. A start first ends any
 * instrument link, then, under the watcher mutex, restarts the stored watcher or creates one,
 * registers its Stopped handler and stores it only once it starts. Each start runs
 * stop_device_watcher first, which stops a running watcher and removes the previous Updated
 * handler; then a new handler, given a fresh listing of paired devices, is registered and its
 * token stored.
 */
#include "command_interface/watcher_commands.h"

#include "bluetooth/devices.h"
#include "bluetooth/handlers.h"
#include "bluetooth/watcher.h"
#include "command_interface/command_layer.h"
#include "command_interface/link.h"

#include <utility>
#include <vector>

namespace vestoro::command_interface {

namespace {

using winrt::ComPtr;
using winrt::IDeviceWatcher;

// The Stopped handler lives as long as the watcher: its token is dropped.
WatcherOutcome register_stopped_handler(const shell::AppHandle& app, IDeviceWatcher& watcher) {
    auto handler = bluetooth::WatcherStoppedHandler::make(app);
    winrt::EventRegistrationToken ignored;
    const winrt::HRESULT r = watcher.add_Stopped(handler.get(), &ignored);
    if (winrt::failed(r)) return std::unexpected(AppError::windows(r));
    return {};
}

}  // namespace

tasks::Task<WatcherOutcome> stop_device_watcher(TokenState& token, ComPtr<IDeviceWatcher> watcher) {
    winrt::DeviceWatcherStatus status{};
    if (const winrt::HRESULT r = watcher->get_Status(&status); winrt::failed(r)) {
        co_return std::unexpected(AppError::windows(r));
    }
    // Only these two statuses call Stop; a watcher in any other status is left as it is and the
    // handler removal still runs.
    if (status == winrt::DeviceWatcherStatus::Started || status == winrt::DeviceWatcherStatus::EnumerationCompleted) {
        // The Stopped notification comes later; it is not awaited.
        if (const winrt::HRESULT r = watcher->Stop(); winrt::failed(r)) co_return std::unexpected(AppError::windows(r));
    }
    auto stored = co_await token.lock();
    // With no stored token there is nothing to remove; if the removal fails, the token stays
    // stored and the error is returned.
    if (*stored) {
        if (const winrt::HRESULT r = watcher->remove_Updated(**stored); winrt::failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
        stored->reset();
    }
    co_return WatcherOutcome{};
}

tasks::Task<WatcherOutcome> start_device_watcher(shell::AppHandle app, TokenState& token,
                                                 ComPtr<IDeviceWatcher> watcher) {
    // A failed stop ends the start before the device listing, leaving watcher and token as the
    // stop left them.
    if (auto stopped = co_await stop_device_watcher(token, watcher); !stopped) co_return stopped;
    auto devices = co_await bluetooth::list_paired_devices();
    if (!devices) co_return std::unexpected(std::move(devices.error()));

    std::vector<bluetooth::PendingDevice> pending;
    pending.reserve(devices->size());
    // Each paired device enters the list with 0 as its second field; the list is moved into the
    // new Updated handler.
    for (auto& entry : *devices) pending.push_back(bluetooth::PendingDevice{std::move(entry), 0});

    // Held until the start returns, so the stored token and the registered handler change
    // together.
    auto stored = co_await token.lock();
    {
        auto handler = bluetooth::WatcherUpdatedHandler::make(std::move(app), std::move(pending));
        winrt::EventRegistrationToken registration;
        // On a failed add_Updated nothing new is stored, and the token slot stays empty as the
        // stop left it.
        if (const winrt::HRESULT r = watcher->add_Updated(handler.get(), &registration); winrt::failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
        *stored = registration;
    }
    // On failure the new handler stays registered and its token stored.
    if (const winrt::HRESULT r = watcher->Start(); winrt::failed(r)) co_return std::unexpected(AppError::windows(r));
    co_return WatcherOutcome{};
}

tasks::Task<WatcherOutcome> start_bluetooth_watcher(shell::AppHandle app, WatcherState& watcher, TokenState& token,
                                                    ConnectionState& connection, ReceiveLoopHandle& receive_handle,
                                                    SendLoopHandle& send_handle) {
    // The link is ended before the watcher mutex is taken; a failed close returns before any
    // watcher change.
    if (auto closed = co_await close_bluetooth_connection(connection, receive_handle, send_handle); !closed) {
        co_return closed;
    }
    auto stored = co_await watcher.lock();
    // A stored watcher is restarted in place; its Stopped handler came with its creation and is
    // not added again.
    if (*stored) co_return co_await start_device_watcher(std::move(app), token, (*stored)->device_watcher);

    auto created = bluetooth::create_device_watcher();
    if (!created) co_return std::unexpected(std::move(created.error()));
    ComPtr<IDeviceWatcher> fresh = std::move(*created);
    // A fresh watcher whose Stopped registration fails is dropped and nothing is stored.
    if (auto registered = register_stopped_handler(app, *fresh); !registered) co_return registered;
    // A new watcher that does not start is dropped; whatever the start stored stays.
    if (auto started = co_await start_device_watcher(std::move(app), token, fresh); !started) co_return started;
    *stored = bluetooth::Watcher{std::move(fresh)};
    co_return WatcherOutcome{};
}

tasks::Task<WatcherOutcome> stop_bluetooth_watcher(TokenState& token, WatcherState& watcher) {
    auto stored = co_await watcher.lock();
    // With no watcher made yet, stopping succeeds without doing anything.
    if (!*stored) co_return WatcherOutcome{};
    co_return co_await stop_device_watcher(token, (*stored)->device_watcher);
}

tasks::Task<void> start_bluetooth_watcher_task(shell::CommandCall call) {
    constexpr std::string_view kCommand = "start_bluetooth_watcher";
    shell::AppHandle app = call.message.app_handle();
    auto& watcher = state<WatcherState>(call.message, "watcher", kCommand);
    auto& token = state<TokenState>(call.message, "token", kCommand);
    auto& connection = state<ConnectionState>(call.message, "connection", kCommand);
    auto& receive_handle = state<ReceiveLoopHandle>(call.message, "receiveLoopHandle", kCommand);
    auto& send_handle = state<SendLoopHandle>(call.message, "sendLoopHandle", kCommand);
    const auto outcome =
        co_await start_bluetooth_watcher(std::move(app), watcher, token, connection, receive_handle, send_handle);
    reply_unit(call.reply, outcome);
}

tasks::Task<void> stop_bluetooth_watcher_task(shell::CommandCall call) {
    constexpr std::string_view kCommand = "stop_bluetooth_watcher";
    auto& token = state<TokenState>(call.message, "token", kCommand);
    auto& watcher = state<WatcherState>(call.message, "watcher", kCommand);
    const auto outcome = co_await stop_bluetooth_watcher(token, watcher);
    reply_unit(call.reply, outcome);
}

}  // namespace vestoro::command_interface
