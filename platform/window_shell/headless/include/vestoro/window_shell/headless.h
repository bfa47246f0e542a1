// The headless backend: an in-process application with no display. Its
// event loop runs on the thread that calls `run`, like the real main thread.
// Tests call commands exactly as the page would (name and JSON arguments)
// and see every emitted event; emits can be made to fail.
#pragma once

#include "vestoro/window_shell/shell.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vestoro::shell::headless {

struct Reply {
    bool success = false;
    std::string json;  // the reply value as JSON text
    nlohmann::json value() const { return nlohmann::json::parse(json); }
    // The rejection text (a JSON string) or the value's text.
    std::string text() const;
};

struct Event {
    std::string name;
    std::string payload;  // JSON text
    nlohmann::json value() const { return nlohmann::json::parse(payload); }
};

class HeadlessBackend final : public Backend {
public:
    HeadlessBackend();
    ~HeadlessBackend() override;

    std::expected<void, ShellError> run(Context context, StateContainer states,
                                        CommandHandler handler) override;

    // --- from any thread while `run` is running ---
    bool wait_running(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::future<Reply> invoke(std::string name, nlohmann::json args);
    // Waits for the reply; throws std::runtime_error on timeout.
    Reply call(std::string name, nlohmann::json args,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void quit();

    AppHandle app() const;
    std::thread::id loop_thread() const;
    const Context& context() const { return context_; }

    // Events seen so far, in emit order.
    std::vector<Event> events() const;
    void clear_events();
    // Waits until `pred(events)` holds; false on timeout.
    bool wait_events(const std::function<bool(const std::vector<Event>&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    std::size_t count_events(std::string_view name) const;
    // While set, every emit fails with a window-shell error (and is not recorded).
    void set_emit_failure(bool fail);

private:
    class Core;
    // What emits record. Shared with the application core, so an emit from a
    // task that outlives the backend still has somewhere safe to go.
    struct Recorder {
        mutable std::mutex m;
        mutable std::condition_variable cv;
        std::vector<Event> events;
        bool fail_emits = false;
    };
    void post(std::move_only_function<void()> f);

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> queue_;
    std::atomic<std::size_t> pending_{0};  // queue_.size(), read without the lock
    bool quit_ = false;
    bool running_ = false;
    std::thread::id loop_thread_;
    std::shared_ptr<Core> core_;
    Context context_;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

// Runs a builder on a thread of its own with the headless backend, as the
// program's main thread would; quits and joins on destruction.
class HeadlessApp {
public:
    explicit HeadlessApp(Builder builder, Context context = {});
    ~HeadlessApp();
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    HeadlessBackend& shell() { return backend_; }
    HeadlessBackend* operator->() { return &backend_; }
    // The result of the backend's run, after it ended.
    std::expected<void, ShellError> stop();

private:
    HeadlessBackend backend_;
    std::thread thread_;
    std::expected<void, ShellError> result_;
    bool stopped_ = false;
};

}  // namespace vestoro::shell::headless
