// spawn: starts a Task on the runtime's pool and returns its JoinHandle.
// Awaiting the handle yields the task's value, or a JoinError when the task
// was cancelled before it ran or panicked (ended by an escaping exception).
// Dropping the handle detaches the task, which runs on.
#pragma once

#include "vestoro/tasks/runtime.h"
#include "vestoro/tasks/task.h"

#include <cassert>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vestoro::tasks {

struct JoinError {
    enum class Kind { Cancelled, Panicked };
    Kind kind;
    std::uint64_t task_id;
    std::string message;  // what the escaping exception said, if anything

    bool is_cancelled() const { return kind == Kind::Cancelled; }
    bool is_panic() const { return kind == Kind::Panicked; }
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

template <class T>
struct JoinState {
    explicit JoinState(std::uint64_t task_id) : id(task_id) {}

    const std::uint64_t id;
    std::mutex m;
    std::condition_variable cv;
    std::optional<JoinResult<T>> result;
    std::coroutine_handle<> waiter;
    std::atomic<bool> abort_requested{false};

    void complete(JoinResult<T> r) {
        std::coroutine_handle<> w;
        {
            std::lock_guard lk(m);
            result.emplace(std::move(r));
            w = std::exchange(waiter, {});
        }
        cv.notify_all();
        if (w) Runtime::get().resume_later(w);
    }
};

// A coroutine that owns itself: it frees its frame when it ends.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept {
            return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> h;
};

inline std::string describe_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

template <class T>
Detached run_root(Task<T> task, std::shared_ptr<JoinState<T>> state) {
    if (state->abort_requested.load()) {
        state->complete(std::unexpected(JoinError{JoinError::Kind::Cancelled, state->id, {}}));
        co_return;
    }
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            state->complete(JoinResult<void>{});
            co_return;
        }
    } else {
        std::optional<T> value;
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            state->complete(JoinResult<T>{std::move(*value)});
            co_return;
        }
    }
    state->complete(
        std::unexpected(JoinError{JoinError::Kind::Panicked, state->id, describe_exception(error)}));
}

}  // namespace detail

template <class T>
class [[nodiscard]] JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : s_(std::move(s)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& o) noexcept {
        check_no_waiter();
        s_ = std::move(o.s_);
        return *this;
    }
    ~JoinHandle() { check_no_waiter(); }

    explicit operator bool() const { return static_cast<bool>(s_); }
    std::uint64_t id() const { return s_->id; }

    bool is_finished() const {
        std::lock_guard lk(s_->m);
        return s_->result.has_value();
    }

    // Cancels the task if it has not started running yet; a running task
    // runs to its end (there is no cancellation point inside a task).
    void abort() const { s_->abort_requested.store(true); }

    // Blocks the calling thread until the task ends. For threads outside the
    // runtime (tests, the main thread); a task awaits the handle instead.
    JoinResult<T> wait() && {
        assert(!Runtime::on_worker_thread() && "JoinHandle::wait would block a worker");
        auto s = std::move(s_);
        std::unique_lock lk(s->m);
        s->cv.wait(lk, [&] { return s->result.has_value(); });
        return std::move(*s->result);
    }

    // Awaiting consumes the handle's result.
    auto operator co_await() && {
        struct Awaiter {
            std::shared_ptr<detail::JoinState<T>> s;
            bool await_ready() {
                std::lock_guard lk(s->m);
                return s->result.has_value();
            }
            bool await_suspend(std::coroutine_handle<> h) {
                std::lock_guard lk(s->m);
                if (s->result) return false;
                s->waiter = h;
                return true;
            }
            JoinResult<T> await_resume() {
                std::lock_guard lk(s->m);
                return std::move(*s->result);
            }
        };
        assert(s_ && "awaiting an empty JoinHandle");
        return Awaiter{std::move(s_)};
    }

private:
    void check_no_waiter() const {
        if (!s_) return;
        std::lock_guard lk(s_->m);
        assert(!s_->waiter && "JoinHandle dropped while a task awaits it");
    }
    std::shared_ptr<detail::JoinState<T>> s_;
};

template <class T>
JoinHandle<T> spawn(Task<T> task) {
    auto& rt = Runtime::get();
    auto state = std::make_shared<detail::JoinState<T>>(rt.next_task_id());
    auto root = detail::run_root<T>(std::move(task), state);
    rt.resume_later(root.h);
    return JoinHandle<T>{std::move(state)};
}

// Runs a task on the runtime and blocks the calling (non-worker) thread until
// it ends; rethrows what the task threw.
template <class T>
T block_on(Task<T> task) {
    auto r = spawn(std::move(task)).wait();
    if (!r) {
        if (r.error().is_panic()) throw std::runtime_error("task panicked: " + r.error().message);
        throw std::runtime_error("task was cancelled");
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace vestoro::tasks
