// Internal: the simulation's state shared by the classes of this layer: the
// device registry, faults and counters, the links behind connected sockets
// and the watchers.
#pragma once

#include "vestoro/winrt/simulation.h"

#include "object.h"
#include "pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vestoro::winrt::sim::detail {

struct DeviceRecord {
    DeviceSpec spec;
    std::u16string address;  // "(02:00:00:00:00:01)"-style host name, without the brackets
    std::atomic<int> open_links{0};
    std::atomic<bool> forced_disconnected{false};
    std::atomic<bool> paired{true};

    BluetoothConnectionStatus status() const {
        return !forced_disconnected.load() && open_links.load() > 0 ? BluetoothConnectionStatus::Connected
                                                                   : BluetoothConnectionStatus::Disconnected;
    }
};

// The two ends of one connected socket: the program's (loads, stores,
// close) and the instrument's (in-process, or a TCP endpoint served by a
// thread of this layer). Completions are posted to platform threads.
struct Link : std::enable_shared_from_this<Link> {
    using LoadDone = std::function<void(std::expected<std::string, HRESULT>)>;
    using StoreDone = std::function<void(std::expected<UINT32, HRESULT>)>;

    Link(std::shared_ptr<DeviceRecord> device, std::u16string device_id);
    ~Link();

    // Opens the TCP connection; on failure the link stays unused.
    HRESULT connect_tcp(const LoopbackEndpoint& endpoint);
    // Counts the link as an open link of its device and starts its thread.
    void open();

    // The program's end. A load or store on a closed link fails at once.
    HRESULT start_load(UINT32 count, bool partial, LoadDone done);
    HRESULT store(std::string bytes, StoreDone done);
    void close_local();
    bool is_closed() const;

    // The instrument's end.
    void instrument_send(std::string_view bytes);
    void hang_up(HRESULT store_error);

    const std::shared_ptr<DeviceRecord> device;
    const std::u16string device_id;

    mutable std::mutex m;
    std::condition_variable cv;
    std::string input;   // from the instrument, not yet loaded
    std::string output;  // stored by the program, not yet taken by the instrument
    struct PendingLoad {
        UINT32 count;
        bool partial;
        LoadDone done;
    };
    std::optional<PendingLoad> load;
    struct PendingStore {
        std::string bytes;
        StoreDone done;
        std::size_t written = 0;
    };
    std::deque<PendingStore> stores;  // held (in-process) or being written (TCP)
    bool hold = false;
    bool hung_up = false;
    bool closed = false;

private:
    // With `m` held: hands over what a pending load can take now.
    void satisfy_load_locked(std::vector<std::function<void()>>& later);
    void stop_counting_locked();
    void flush_held_locked(std::vector<std::function<void()>>& later);
    void io_loop();
    void wake();
    friend class sim::Instrument;

    bool counted_open_ = false;
    bool tcp_ = false;
    int fd_ = -1;
    int wake_fd_ = -1;
};

// What a watcher object shares with its probe and its event deliveries.
struct WatcherCore {
    std::mutex m;
    DeviceWatcherStatus status = DeviceWatcherStatus::Created;
    std::u16string filter;
    std::vector<std::u16string> properties;
    std::vector<std::pair<std::int64_t, ComPtr<DeviceWatcherUpdatedHandler>>> updated;
    std::vector<std::pair<std::int64_t, ComPtr<DeviceWatcherStoppedHandler>>> stopped;
    std::uint64_t run = 0;  // counts the starts; a notification belongs to one run
    // The watcher object while it lives (plain pointer; see try_add_ref).
    impl::Object<IDeviceWatcher>* self = nullptr;
    std::vector<Invocation> invocations;
    const std::shared_ptr<impl::Strand> strand = std::make_shared<impl::Strand>();
};

// A scripted Updated notification: an id, a failing id read, or null.
struct UpdateScript {
    enum class Kind { Id, FailingId, Null } kind = Kind::Id;
    std::u16string id;
    ReadFailure failure;
};
// Queues the notification for the current run; false if not running.
bool queue_update(const std::shared_ptr<WatcherCore>& core, UpdateScript script);
// Ends a Stopping watcher: Stopped, and the Stopped event queued.
void finish_stop(const std::shared_ptr<WatcherCore>& core);

class Sim {
public:
    static Sim& get();

    // Counts the call and takes one use of its fault, if any.
    std::optional<Fault> enter(std::string_view call);

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<DeviceRecord>> devices;  // in the order added
    std::map<std::string, Fault, std::less<>> faults;
    std::map<std::string, std::uint64_t, std::less<>> counts;
    std::map<std::u16string, std::deque<std::shared_ptr<Link>>, std::less<>> accept_queue;
    std::vector<std::weak_ptr<Link>> links;
    std::shared_ptr<WatcherCore> last_watcher;
    bool hold_stops = false;
    unsigned next_address = 1;

    // With `m` held.
    std::shared_ptr<DeviceRecord> find_locked(std::u16string_view id) const;
    std::expected<void, std::string> add_locked(DeviceSpec spec);

private:
    Sim();
};

// One call's entry into the simulation: counted, and failing if a fault
// is set for it. A call that starts no operation fails at once whatever the
// fault's FaultAt says.
class Entry {
public:
    enum class Kind { Sync, Async };
    explicit Entry(std::string_view call, Kind kind = Kind::Sync) : fault_(Sim::get().enter(call)), kind_(kind) {}
    bool fails_now() const { return fault_ && (fault_->at == FaultAt::Call || kind_ == Kind::Sync); }
    bool fails_later() const { return fault_ && fault_->at == FaultAt::Completion && kind_ == Kind::Async; }
    HRESULT raise() const { return impl::raise(fault_->code, fault_->message); }
    HRESULT code() const { return fault_->code; }
    ComPtr<IErrorInfo> info() const { return impl::make_error_info(fault_->code, fault_->message); }

private:
    std::optional<Fault> fault_;
    Kind kind_;
};

// Completes `op` on a platform thread: with the entry's fault when it is set
// for the completion, else with `value`.
template <class Op, class Value>
void complete_later(const ComPtr<Op>& op, const Entry& e, Value value) {
    if (e.fails_later()) {
        impl::post([op, code = e.code(), info = e.info()] { op->finish_error(code, info); });
    } else {
        impl::post([op, value = std::move(value)] { op->finish_ok(value); });
    }
}

bool is_loopback(const std::string& host);

}  // namespace vestoro::winrt::sim::detail
