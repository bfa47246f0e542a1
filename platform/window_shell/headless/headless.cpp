/*
 * Runs a test application in process: `run` takes over the calling thread as the event loop and
 * executes closures that other threads queue with `post`, while `invoke` and `call` wrap a command
 * as such a closure and hand back its reply through a promise. Emits from the application core go
 * into a recorder shared with the backend, where tests read, count and await them. HeadlessApp
 * starts a builder's `run` on a thread of its own, waits until the loop reports running, and on
 * `stop` or destruction sets quit and joins. Commands need `run` to have started, and
 * `wait_running` is the gate for that.
 */
#include "vestoro/window_shell/headless.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace vestoro::shell::headless {

namespace {

// Looks for `ready` for a short while, yielding the CPU, before the caller
// sleeps: what it waits for usually comes within microseconds, and waking a
// sleeping thread costs more.
template <class Ready>
void look_briefly(Ready ready) {
    // The 50 microsecond bound caps the spin; if `ready` never holds, the function just returns
    // and the caller's blocking wait takes over.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace

std::string Reply::text() const {
    // A JSON string comes back unquoted: a stored "\"boom\"" gives boom, while "{\"a\":1}" is
    // returned as stored; parsing throws on text that is not JSON.
    auto v = value();
    return v.is_string() ? v.get<std::string>() : json;
}

class HeadlessBackend::Core final : public AppCore {
public:
    explicit Core(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
    std::expected<void, ShellError> emit_to_all(std::string_view event, const JsonText& payload) override {
        std::lock_guard lk(recorder_->m);
        // A failing emit returns before the push, so it leaves no trace in events().
        if (recorder_->fail_emits) return std::unexpected(ShellError{"failed to emit event " + std::string(event)});
        recorder_->events.push_back(Event{std::string(event), payload.text});
        // Wakes wait_events, whose predicate is checked again under this same lock.
        recorder_->cv.notify_all();
        return {};
    }

private:
    std::shared_ptr<Recorder> recorder_;
};

namespace {

class PromiseSink final : public ReplySink {
public:
    explicit PromiseSink(std::promise<Reply> p) : p_(std::move(p)) {}
    // A handler that drops the reply channel destroys this sink with the promise unset, so the
    // future becomes ready holding a broken-promise std::future_error.
    void deliver(bool success, JsonText value) override { p_.set_value(Reply{success, std::move(value.text)}); }

private:
    std::promise<Reply> p_;
};

}  // namespace

HeadlessBackend::HeadlessBackend() = default;

HeadlessBackend::~HeadlessBackend() = default;

std::expected<void, ShellError> HeadlessBackend::run(Context context, StateContainer states, CommandHandler handler) {
    {
        // Everything a posted job reads (core_, the handler, the states) is set under the lock
        // before running_ turns true, so a caller released by wait_running sees all of it.
        std::lock_guard lk(m_);
        context_ = std::move(context);
        core_ = std::make_shared<Core>(recorder_);
        core_->states = std::move(states);
        core_->handler = std::move(handler);
        loop_thread_ = std::this_thread::get_id();
        running_ = true;
        quit_ = false;
    }
    cv_.notify_all();
    while (true) {
        std::move_only_function<void()> job;
        // Like the workers: a caller's next command usually follows its reply.
        look_briefly([&] { return pending_.load(std::memory_order_acquire) != 0; });
        {
            std::unique_lock lk(m_);
            cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
            // Only an empty queue ends the loop: after quit, jobs that are already queued still
            // run first.
            if (queue_.empty()) break;
            job = std::move(queue_.front());
            queue_.pop_front();
            pending_.store(queue_.size(), std::memory_order_relaxed);
        }
        // Runs without the lock held, so a job may itself post or emit.
        job();
    }
    std::lock_guard lk(m_);
    running_ = false;
    return {};
}

bool HeadlessBackend::wait_running(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return running_; });
}

void HeadlessBackend::post(std::move_only_function<void()> f) {
    {
        std::lock_guard lk(m_);
        queue_.push_back(std::move(f));
        pending_.store(queue_.size(), std::memory_order_release);
    }
    cv_.notify_all();
}

std::future<Reply> HeadlessBackend::invoke(std::string name, nlohmann::json args) {
    std::promise<Reply> p;
    auto fut = p.get_future();
    auto sink = std::make_unique<PromiseSink>(std::move(p));
    // The job reads core_ on the loop thread, after run has set it.
    post([this, name = std::move(name), args = std::move(args), sink = std::move(sink)]() mutable {
        CommandCall call{CommandMessage{Window{"main", AppHandle(core_)}, std::move(name), std::move(args)},
                         ReplyChannel(std::move(sink))};
        core_->handler(std::move(call));
    });
    return fut;
}

Reply HeadlessBackend::call(std::string name, nlohmann::json args, std::chrono::milliseconds timeout) {
    // The name is copied, not moved, because the timeout message below still needs it.
    auto fut = invoke(name, std::move(args));
    // A quick command answers within microseconds.
    look_briefly([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (fut.wait_for(timeout) != std::future_status::ready) {
        throw std::runtime_error("no reply to command " + name);
    }
    return fut.get();
}

void HeadlessBackend::quit() {
    {
        std::lock_guard lk(m_);
        quit_ = true;
    }
    cv_.notify_all();
}

AppHandle HeadlessBackend::app() const {
    std::lock_guard lk(m_);
    return AppHandle(core_);
}

std::thread::id HeadlessBackend::loop_thread() const {
    std::lock_guard lk(m_);
    return loop_thread_;
}

std::vector<Event> HeadlessBackend::events() const {
    std::lock_guard lk(recorder_->m);
    return recorder_->events;
}

void HeadlessBackend::clear_events() {
    std::lock_guard lk(recorder_->m);
    recorder_->events.clear();
}

bool HeadlessBackend::wait_events(const std::function<bool(const std::vector<Event>&)>& pred,
                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lk(recorder_->m);
    return recorder_->cv.wait_for(lk, timeout, [&] { return pred(recorder_->events); });
}

std::size_t HeadlessBackend::count_events(std::string_view name) const {
    std::lock_guard lk(recorder_->m);
    std::size_t n = 0;
    for (const auto& e : recorder_->events) n += e.name == name;
    return n;
}

void HeadlessBackend::set_emit_failure(bool fail) {
    std::lock_guard lk(recorder_->m);
    recorder_->fail_emits = fail;
}

HeadlessApp::HeadlessApp(Builder builder, Context context) {
    thread_ = std::thread([this, b = std::move(builder), c = std::move(context)]() mutable {
        result_ = b.run(std::move(c), backend_);
    });
    // backend_ is declared before thread_, so it already exists when the thread uses it; the
    // constructor throws if the loop does not report running within the default ten seconds.
    if (!backend_.wait_running()) throw std::runtime_error("headless shell did not start");
}

std::expected<void, ShellError> HeadlessApp::stop() {
    // stopped_ makes stop repeatable: later calls, including the destructor's, only return the
    // stored result.
    if (!stopped_) {
        backend_.quit();
        // result_ is written by the loop thread, and the join orders that write before the read
        // below.
        thread_.join();
        stopped_ = true;
    }
    return result_;
}

HeadlessApp::~HeadlessApp() { stop(); }

}  // namespace vestoro::shell::headless
