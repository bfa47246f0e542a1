/*
 * Implements the watcher's two COM delegates by hand, each with its own atomic reference count and
 * a QueryInterface answering IUnknown, IAgileObject and its delegate identifier. The Updated
 * delegate owns the listed devices and counts the notifications per id, removing and emitting each
 * device at its second notification. Both delegates send through WeakAppHandle, so a delegate that
 * outlives the application only fails its emits.
 */
#include "bluetooth/handlers.h"

#include "vestoro/text/unicode.h"
#include "vestoro/winrt/error_info.h"
#include "vestoro/winrt/hstring.h"

#include <nlohmann/json.hpp>

namespace vestoro::bluetooth {

namespace {

using winrt::HRESULT;
using winrt::IID;
using winrt::ULONG;

// QueryInterface of a delegate: IUnknown, IAgileObject and its own identifier.
template <class Delegate>
HRESULT query_delegate(Delegate* self, const IID* riid, void** out) {
    if (!riid || !out) return winrt::E_POINTER;
    if (*riid == winrt::IUnknown::iid || *riid == winrt::IAgileObject::iid || *riid == Delegate::iid) {
        *out = self;
        self->AddRef();
        return winrt::S_OK;
    }
    *out = nullptr;
    return winrt::E_NOINTERFACE;
}

// Keeps the failed call's error information on this thread for the caller
// of Invoke.
HRESULT fail_keeping_error_info(HRESULT code) {
    winrt::ComPtr<winrt::IErrorInfo> info;
    // GetErrorInfo hands over the thread's error information and clears it. Setting it straight
    // back restores it, so the caller of Invoke still finds it.
    winrt::GetErrorInfo(0, info.put());
    winrt::SetErrorInfo(0, info.get());
    return code;
}

shell::JsonText device_payload(const DeviceEntry& entry) {
    // ordered_json keeps name before id in the output. -1 means no indentation, and false leaves
    // non-ASCII text unescaped.
    const nlohmann::ordered_json payload{{"name", entry.name}, {"id", entry.id}};
    // Replacing (never throwing) keeps a stray byte from escaping Invoke.
    return shell::JsonText{payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

}  // namespace

std::expected<void, shell::ShellError> WeakAppHandle::emit(std::string_view event,
                                                           const shell::JsonText& payload) const {
    // The core is locked only for this one emit; the strong handle built from it is dropped on
    // return.
    auto core = core_.lock();
    if (!core) return std::unexpected(shell::ShellError{"the application is not running"});
    return shell::AppHandle(std::move(core)).emit(event, payload);
}

// ---- WatcherUpdatedHandler ----

winrt::ComPtr<WatcherUpdatedHandler> WatcherUpdatedHandler::make(shell::AppHandle app,
                                                                 std::vector<PendingDevice> pending) {
    // attach adopts the count of 1 that the constructor leaves, so no extra AddRef happens here.
    return winrt::ComPtr<WatcherUpdatedHandler>::attach(new WatcherUpdatedHandler(std::move(app), std::move(pending)));
}

WatcherUpdatedHandler::WatcherUpdatedHandler(shell::AppHandle app, std::vector<PendingDevice> pending)
    : app_(app), pending_(std::move(pending)) {}

HRESULT WatcherUpdatedHandler::QueryInterface(const IID* riid, void** out) { return query_delegate(this, riid, out); }

ULONG WatcherUpdatedHandler::AddRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG WatcherUpdatedHandler::Release() {
    // acq_rel ordering makes every earlier use of the object visible to the thread that deletes it
    // at zero.
    const ULONG n = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
}

HRESULT WatcherUpdatedHandler::Invoke(winrt::IDeviceWatcher*, winrt::IDeviceInformationUpdate* update) {
    return on_watcher_updated(update);
}

HRESULT WatcherUpdatedHandler::on_watcher_updated(winrt::IDeviceInformationUpdate* update) {
    if (!update) return winrt::S_OK;
    winrt::HString id;
    if (const HRESULT r = update->get_Id(id.put()); winrt::failed(r)) return fail_keeping_error_info(r);

    // Ids compare as UTF-16, code unit for code unit.
    for (auto& device : pending_) {
        // Every pending entry with a matching id is counted, so duplicates of one id advance
        // together.
        if (text::utf8_to_utf16(device.entry.id) == id.view()) ++device.updates;
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Only a count of exactly 2 reports. An entry reaching 2 is emitted once and erased, so
        // later notifications for its id find nothing to count. Example: two updates for id X give
        // 1 (kept), then 2 (emitted and removed).
        if (it->updates != 2) {
            ++it;
            continue;
        }
        const DeviceEntry entry = std::move(it->entry);
        it = pending_.erase(it);
        // A report that cannot be sent is lost for this run.
        (void)app_.emit(kFoundDeviceEvent, device_payload(entry));
    }
    return winrt::S_OK;
}

// ---- WatcherStoppedHandler ----

winrt::ComPtr<WatcherStoppedHandler> WatcherStoppedHandler::make(shell::AppHandle app) {
    return winrt::ComPtr<WatcherStoppedHandler>::attach(new WatcherStoppedHandler(std::move(app)));
}

WatcherStoppedHandler::WatcherStoppedHandler(shell::AppHandle app) : app_(app) {}

HRESULT WatcherStoppedHandler::QueryInterface(const IID* riid, void** out) { return query_delegate(this, riid, out); }

ULONG WatcherStoppedHandler::AddRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG WatcherStoppedHandler::Release() {
    const ULONG n = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
}

HRESULT WatcherStoppedHandler::Invoke(winrt::IDeviceWatcher*, winrt::IInspectable*) { return on_watcher_stopped(); }

HRESULT WatcherStoppedHandler::on_watcher_stopped() {
    // A failed emit, for instance once the application is gone, originates E_GENERIC_FAILURE with
    // a message and returns that code with the error information kept.
    if (app_.emit(kWatcherStoppedEvent, shell::JsonText::null())) return winrt::S_OK;
    winrt::RoOriginateError(winrt::E_GENERIC_FAILURE, u"Watcher stopped event emit failed!");
    return fail_keeping_error_info(winrt::E_GENERIC_FAILURE);
}

}  // namespace vestoro::bluetooth
