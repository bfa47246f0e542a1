// The device watcher's two event delegates: the Updated handler counts the
// notifications per listed device and reports each device at its second
// one; the Stopped handler reports every stop of the watcher.
#pragma once

#include "bluetooth/devices.h"

#include "vestoro/window_shell/shell.h"
#include "vestoro/winrt/devices.h"

#include <atomic>
#include <memory>
#include <vector>

namespace vestoro::bluetooth {

// The handlers' copy of the application handle. It does not keep the
// application alive: the application holds the watcher in its states and the
// watcher holds the handlers, so a strong copy would be a cycle that frees
// none of them. Once the application is gone, sending fails.
class WeakAppHandle {
public:
    explicit WeakAppHandle(const shell::AppHandle& app) : core_(app.core()) {}
    std::expected<void, shell::ShellError> emit(std::string_view event, const shell::JsonText& payload) const;

private:
    std::weak_ptr<shell::AppCore> core_;
};

inline constexpr std::string_view kFoundDeviceEvent = "bluetooth_found_device";
inline constexpr std::string_view kWatcherStoppedEvent = "bluetooth_watcher_stopped";

class WatcherUpdatedHandler final : public winrt::DeviceWatcherUpdatedHandler {
public:
    // Takes over `pending`; the caller holds the one reference.
    static winrt::ComPtr<WatcherUpdatedHandler> make(shell::AppHandle app, std::vector<PendingDevice> pending);

    winrt::HRESULT QueryInterface(const winrt::IID* riid, void** out) override;
    winrt::ULONG AddRef() override;
    winrt::ULONG Release() override;
    winrt::HRESULT Invoke(winrt::IDeviceWatcher* sender, winrt::IDeviceInformationUpdate* update) override;

private:
    WatcherUpdatedHandler(shell::AppHandle app, std::vector<PendingDevice> pending);
    ~WatcherUpdatedHandler() = default;
    winrt::HRESULT on_watcher_updated(winrt::IDeviceInformationUpdate* update);

    WeakAppHandle app_;
    // Touched only by Invoke; the platform delivers one watcher's
    // notifications one at a time.
    std::vector<PendingDevice> pending_;
    std::atomic<winrt::ULONG> count_{1};
};

class WatcherStoppedHandler final : public winrt::DeviceWatcherStoppedHandler {
public:
    static winrt::ComPtr<WatcherStoppedHandler> make(shell::AppHandle app);

    winrt::HRESULT QueryInterface(const winrt::IID* riid, void** out) override;
    winrt::ULONG AddRef() override;
    winrt::ULONG Release() override;
    winrt::HRESULT Invoke(winrt::IDeviceWatcher* sender, winrt::IInspectable* args) override;

private:
    explicit WatcherStoppedHandler(shell::AppHandle app);
    ~WatcherStoppedHandler() = default;
    winrt::HRESULT on_watcher_stopped();

    WeakAppHandle app_;
    std::atomic<winrt::ULONG> count_{1};
};

}  // namespace vestoro::bluetooth
