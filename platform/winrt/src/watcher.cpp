// DeviceWatcher: its status machine, its two events and the scripted
// notifications that a test (or the simulated instrument) drives.
#include "classes.h"
#include "sim_core.h"

namespace vestoro::winrt {

using sim::detail::Entry;
using sim::detail::Sim;
using sim::detail::UpdateScript;
using sim::detail::WatcherCore;

namespace impl {
namespace {

// One counter serves every watcher and both events, starting at 1, so each add hands out a token
// that no other registration holds.
std::atomic<std::int64_t> next_token{1};

// The argument of an Updated notification: get_Id first honours an injected fault, then a scripted
// failing read, then returns the scripted id.
class DeviceInformationUpdate final : public Object<IDeviceInformationUpdate> {
public:
    explicit DeviceInformationUpdate(UpdateScript script) : script_(std::move(script)) {}
    HRESULT get_Id(HSTRING* id) override {
        Entry e("DeviceInformationUpdate.get_Id");
        if (e.fails_now()) return e.raise();
        if (script_.kind == UpdateScript::Kind::FailingId) return raise(script_.failure.code, script_.failure.message);
        return hand_out_string(script_.id, id);
    }

private:
    std::u16string_view runtime_class_name() const override {
        return u"Windows.Devices.Enumeration.DeviceInformationUpdate";
    }
    const UpdateScript script_;
};

// Only these two states count as running: Stop and queue_update refuse any other, and
// deliver_update drops notifications outside them.
bool running(DeviceWatcherStatus s) {
    return s == DeviceWatcherStatus::Started || s == DeviceWatcherStatus::EnumerationCompleted;
}

// The watcher object, for a delivery; null once it is gone. With core.m held.
ComPtr<IDeviceWatcher> sender_locked(WatcherCore& core) {
    // Holding core.m orders this against the destructor, which clears self under the same lock.
    // attach adopts the reference that try_add_ref took.
    if (!core.self || !core.self->try_add_ref()) return nullptr;
    return ComPtr<IDeviceWatcher>::attach(core.self);
}

// What a handler left as the thread's error information, taken and cleared.
std::u16string take_error_message() {
    ComPtr<IErrorInfo> info;
    // GetErrorInfo hands over the thread's error object and clears it; it returns S_FALSE when
    // there is none, which yields an empty message.
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
    ComPtr<IRestrictedErrorInfo> restricted;
    if (succeeded(info.as(restricted)) && restricted) {
        std::u16string description, detail, sid;
        HRESULT code = S_OK;
        if (succeeded(restricted->GetErrorDetails(&description, &code, &detail, &sid)))
            return detail.empty() ? description : detail;
    }
    std::u16string description;
    (void)info->GetDescription(&description);
    return description;
}

template <class Handler, class Arg>
void invoke_all(WatcherCore& core, const ComPtr<IDeviceWatcher>& sender,
                const std::vector<ComPtr<Handler>>& handlers, Arg* arg, sim::Invocation::Event event) {
    for (const auto& h : handlers) {
        ComPtr<IErrorInfo> stale;
        // Takes and drops whatever error information was left before this handler, so a message
        // left earlier is not recorded against it.
        GetErrorInfo(0, stale.put());
        // Called without core.m held, so a handler may add or remove handlers or call Stop on the
        // watcher without deadlocking.
        const HRESULT r = h->Invoke(sender.get(), arg);
        std::u16string message = take_error_message();
        // A message is kept only for a failing result.
        if (succeeded(r)) message.clear();
        std::lock_guard lk(core.m);
        // One record per handler call, in call order.
        core.invocations.push_back(sim::Invocation{event, r, std::move(message)});
    }
}

// Handlers are copied under the lock, so one removed after the copy still gets this notification.
// Example: Start (run 1), Stop, Start (run 2); updates of run 1 still waiting on the strand find
// run 2 and are dropped.
void deliver_update(const std::shared_ptr<WatcherCore>& core, std::uint64_t run, const UpdateScript& script) {
    ComPtr<IDeviceWatcher> sender;
    std::vector<ComPtr<DeviceWatcherUpdatedHandler>> handlers;
    {
        std::lock_guard lk(core->m);
        // Notifications of an ended run are not delivered.
        if (core->run != run || !running(core->status)) return;
        sender = sender_locked(*core);
        if (!sender) return;
        for (const auto& [token, h] : core->updated) handlers.push_back(h);
    }
    ComPtr<IDeviceInformationUpdate> arg;
    // A Null script passes a null argument to the handlers.
    if (script.kind != UpdateScript::Kind::Null) arg = make<DeviceInformationUpdate>(script);
    invoke_all(*core, sender, handlers, arg.get(), sim::Invocation::Event::Updated);
}

// No run or status check here: once posted, Stopped is delivered unless the watcher object is
// gone.
void deliver_stopped(const std::shared_ptr<WatcherCore>& core) {
    ComPtr<IDeviceWatcher> sender;
    std::vector<ComPtr<DeviceWatcherStoppedHandler>> handlers;
    {
        std::lock_guard lk(core->m);
        sender = sender_locked(*core);
        if (!sender) return;
        for (const auto& [token, h] : core->stopped) handlers.push_back(h);
    }
    invoke_all(*core, sender, handlers, static_cast<IInspectable*>(nullptr), sim::Invocation::Event::Stopped);
}

void post_update(const std::shared_ptr<WatcherCore>& core, std::uint64_t run, UpdateScript script) {
    // The watcher's strand runs its updates and Stopped events one at a time in posted order. Each
    // job holds the core, so the core lives until the job runs even if the watcher is gone.
    core->strand->post([core, run, script = std::move(script)] { deliver_update(core, run, script); });
}

void post_stopped(const std::shared_ptr<WatcherCore>& core) {
    core->strand->post([core] { deliver_stopped(core); });
}

class DeviceWatcher final : public Object<IDeviceWatcher> {
public:
    DeviceWatcher(std::shared_ptr<WatcherCore> core, ComPtr<IIterable<HSTRING>> iterable)
        : core_(std::move(core)), iterable_(std::move(iterable)) {
        std::lock_guard lk(core_->m);
        core_->self = this;
    }
    ~DeviceWatcher() override {
        // After self is cleared, deliveries still queued find no sender and are dropped.
        decltype(core_->updated) updated;
        decltype(core_->stopped) stopped;
        {
            std::lock_guard lk(core_->m);
            core_->self = nullptr;
            updated.swap(core_->updated);
            stopped.swap(core_->stopped);
        }
        // The handlers are released outside the lock: their release may run program code.
    }

    HRESULT add_Updated(DeviceWatcherUpdatedHandler* handler, EventRegistrationToken* token) override {
        Entry e("DeviceWatcher.add_Updated");
        if (e.fails_now()) return e.raise();
        // The fault is checked before the arguments. A null token returns E_POINTER without
        // raising, while a null handler raises E_INVALIDARG.
        if (!token) return E_POINTER;
        if (!handler) return raise(E_INVALIDARG);
        std::lock_guard lk(core_->m);
        token->value = next_token.fetch_add(1);
        core_->updated.emplace_back(token->value, ComPtr<DeviceWatcherUpdatedHandler>::copy(handler));
        return S_OK;
    }
    HRESULT remove_Updated(EventRegistrationToken token) override {
        Entry e("DeviceWatcher.remove_Updated");
        if (e.fails_now()) return e.raise();
        // Declared before the lock guard, so it is destroyed after the unlock and the handler is
        // released outside core.m. An unknown token is ignored and still gives S_OK.
        ComPtr<DeviceWatcherUpdatedHandler> removed;
        std::lock_guard lk(core_->m);
        auto& v = core_->updated;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it->first == token.value) {
                removed = std::move(it->second);
                v.erase(it);
                break;
            }
        }
        return S_OK;
    }
    HRESULT add_Stopped(DeviceWatcherStoppedHandler* handler, EventRegistrationToken* token) override {
        Entry e("DeviceWatcher.add_Stopped");
        if (e.fails_now()) return e.raise();
        if (!token) return E_POINTER;
        if (!handler) return raise(E_INVALIDARG);
        std::lock_guard lk(core_->m);
        token->value = next_token.fetch_add(1);
        core_->stopped.emplace_back(token->value, ComPtr<DeviceWatcherStoppedHandler>::copy(handler));
        return S_OK;
    }
    HRESULT get_Status(DeviceWatcherStatus* status) override {
        Entry e("DeviceWatcher.get_Status");
        if (e.fails_now()) return e.raise();
        if (!status) return E_POINTER;
        std::lock_guard lk(core_->m);
        *status = core_->status;
        return S_OK;
    }
    HRESULT Start() override {
        Entry e("DeviceWatcher.Start");
        if (e.fails_now()) return e.raise();
        // The automatic notifications: rounds over the paired devices.
        std::vector<std::pair<std::u16string, unsigned>> autos;
        {
            // sim.m is taken and released before core_->m, so the two locks are never held
            // together here.
            auto& sim = Sim::get();
            std::lock_guard lk(sim.m);
            for (const auto& d : sim.devices)
                if (d->paired && d->spec.updates_on_start > 0) autos.emplace_back(d->spec.id, d->spec.updates_on_start);
        }
        std::uint64_t run = 0;
        {
            std::lock_guard lk(core_->m);
            const auto s = core_->status;
            // Start is allowed only from Created, Stopped or Aborted. A second Start while running
            // raises E_ILLEGAL_METHOD_CALL.
            if (s != DeviceWatcherStatus::Created && s != DeviceWatcherStatus::Stopped &&
                s != DeviceWatcherStatus::Aborted)
                return raise(E_ILLEGAL_METHOD_CALL);
            core_->status = DeviceWatcherStatus::Started;
            // A new run number makes notifications of earlier runs stale for deliver_update.
            run = ++core_->run;
        }
        // Round-robin: device A with 2 updates and B with 1 post A, B, A. The loop ends at the
        // first round that posts nothing; with no paired devices that is round 0.
        for (unsigned round = 0;; ++round) {
            bool any = false;
            for (const auto& [id, n] : autos) {
                if (round >= n) continue;
                any = true;
                post_update(core_, run, UpdateScript{UpdateScript::Kind::Id, id, {}});
            }
            if (!any) break;
        }
        return S_OK;
    }
    HRESULT Stop() override {
        Entry e("DeviceWatcher.Stop");
        if (e.fails_now()) return e.raise();
        bool hold = false;
        {
            auto& sim = Sim::get();
            std::lock_guard lk(sim.m);
            // Read under sim.m and released before core_->m is taken.
            hold = sim.hold_stops;
        }
        {
            std::lock_guard lk(core_->m);
            if (!running(core_->status)) return raise(E_ILLEGAL_METHOD_CALL);
            core_->status = DeviceWatcherStatus::Stopping;
            // Held: the watcher stays Stopping and no Stopped event is posted until finish_stop
            // ends it.
            if (hold) return S_OK;
            core_->status = DeviceWatcherStatus::Stopped;
        }
        // Posted after core_->m is released.
        post_stopped(core_);
        return S_OK;
    }

private:
    std::u16string_view runtime_class_name() const override { return u"Windows.Devices.Enumeration.DeviceWatcher"; }
    const std::shared_ptr<WatcherCore> core_;
    const ComPtr<IIterable<HSTRING>> iterable_;  // kept for the watcher's life, as the platform does
};

}  // namespace

ComPtr<IDeviceWatcher> new_watcher(std::u16string filter, std::vector<std::u16string> properties,
                                   ComPtr<IIterable<HSTRING>> iterable) {
    auto core = std::make_shared<WatcherCore>();
    core->filter = std::move(filter);
    core->properties = std::move(properties);
    // attach adopts the reference from new. last_watcher is replaced on every call, so the probe
    // sees only the latest watcher.
    auto watcher = ComPtr<IDeviceWatcher>::attach(new DeviceWatcher(core, std::move(iterable)));
    auto& sim = Sim::get();
    std::lock_guard lk(sim.m);
    sim.last_watcher = std::move(core);
    return watcher;
}

}  // namespace impl

namespace sim {

namespace detail {

bool queue_update(const std::shared_ptr<WatcherCore>& core, UpdateScript script) {
    std::uint64_t run = 0;
    {
        std::lock_guard lk(core->m);
        if (!impl::running(core->status)) return false;
        // The run is captured now: if the watcher is stopped and restarted before delivery, this
        // notification is dropped.
        run = core->run;
    }
    impl::post_update(core, run, std::move(script));
    return true;
}

void finish_stop(const std::shared_ptr<WatcherCore>& core) {
    {
        std::lock_guard lk(core->m);
        // Does nothing unless the watcher is Stopping, so a second call posts no second Stopped
        // event.
        if (core->status != DeviceWatcherStatus::Stopping) return;
        core->status = DeviceWatcherStatus::Stopped;
    }
    impl::post_stopped(core);
}

}  // namespace detail

WatcherProbe::WatcherProbe(std::shared_ptr<detail::WatcherCore> core) : core_(std::move(core)) {}

DeviceWatcherStatus WatcherProbe::status() const {
    std::lock_guard lk(core_->m);
    return core_->status;
}

std::u16string WatcherProbe::filter() const {
    std::lock_guard lk(core_->m);
    return core_->filter;
}

std::vector<std::u16string> WatcherProbe::additional_properties() const {
    std::lock_guard lk(core_->m);
    return core_->properties;
}

std::size_t WatcherProbe::updated_handlers() const {
    std::lock_guard lk(core_->m);
    return core_->updated.size();
}

std::size_t WatcherProbe::stopped_handlers() const {
    std::lock_guard lk(core_->m);
    return core_->stopped.size();
}

bool WatcherProbe::update(std::u16string id) {
    return detail::queue_update(core_, UpdateScript{UpdateScript::Kind::Id, std::move(id), {}});
}

bool WatcherProbe::update_null() { return detail::queue_update(core_, UpdateScript{UpdateScript::Kind::Null, {}, {}}); }

bool WatcherProbe::update_failing_id(ReadFailure failure) {
    return detail::queue_update(core_, UpdateScript{UpdateScript::Kind::FailingId, {}, std::move(failure)});
}

void WatcherProbe::complete_enumeration() {
    std::lock_guard lk(core_->m);
    // Changes only a Started watcher; in any other state the call does nothing.
    if (core_->status == DeviceWatcherStatus::Started) core_->status = DeviceWatcherStatus::EnumerationCompleted;
}

void WatcherProbe::complete_stop() { detail::finish_stop(core_); }

// Waits on this watcher's strand only, not on the whole pool.
bool WatcherProbe::wait_idle(Timeout timeout) { return core_->strand->wait_idle(timeout); }

std::vector<Invocation> WatcherProbe::invocations() const {
    std::lock_guard lk(core_->m);
    // Returns a copy taken under the lock, so later deliveries do not change it.
    return core_->invocations;
}

}  // namespace sim

}  // namespace vestoro::winrt
