// Task<T>: a lazy coroutine that starts when awaited, and hands its result
// (or its exception) to the awaiting coroutine by symmetric transfer.
#pragma once

#include <cassert>
#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace vestoro::tasks {

// Task<T> owns a coroutine frame that starts suspended and runs only when an rvalue Task is
// awaited. The awaiter records the awaiting coroutine as the continuation and transfers control
// into the task. When the body ends, FinalAwaiter transfers back to that continuation, leaving the
// frame suspended at its final point. The result, or the captured exception, is then read from the
// still-live promise. The Task destroys the frame when it is destroyed or assigned over, and it is
// move-only, so each frame has exactly one owner.
template <class T = void>
class Task;

namespace detail {

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
        // Returning the continuation resumes the awaiter without deepening the stack; a task
        // resumed directly with no awaiter yields noop, so resume() simply returns.
        auto cont = h.promise().continuation;
        return cont ? cont : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    // The exception is kept in the frame and rethrown by take() in the awaiter, instead of
    // escaping from resume().
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
    std::variant<std::monostate, T> value;
    Task<T> get_return_object() noexcept;
    template <class U = T>
        requires std::is_convertible_v<U&&, T>
    void return_value(U&& v) {
        value.template emplace<1>(std::forward<U>(v));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(std::get<1>(value));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using value_type = T;

    Task() = default;
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            // Each Task owns its frame, so the frame it already holds must be destroyed before
            // taking the other's, or it would leak.
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    bool valid() const { return static_cast<bool>(h_); }

    auto operator co_await() && noexcept {
        struct Awaiter {
            std::coroutine_handle<promise_type> h;
            // Never ready, because a task has not started until it is awaited, since
            // initial_suspend always suspends.
            bool await_ready() const noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
                h.promise().continuation = awaiting;
                return h;
            }
            // The frame is still alive because final_suspend suspended it. The value is moved out,
            // so a task is awaited once.
            T await_resume() { return h.promise().take(); }
        };
        assert(h_ && "awaiting an empty Task");
        return Awaiter{h_};
    }

private:
    std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>{std::coroutine_handle<Promise<T>>::from_promise(*this)};
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>{std::coroutine_handle<Promise<void>>::from_promise(*this)};
}
}  // namespace detail

}  // namespace vestoro::tasks
