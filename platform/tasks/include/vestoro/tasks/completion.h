// Completion<T>: a value that arrives once, possibly from a foreign thread
// (a platform callback), and that any number of tasks may await, before or
// after it arrived. Each awaiter gets its own copy; awaiting again after
// completion yields the value again at once.
#pragma once

#include "vestoro/tasks/runtime.h"

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vestoro::tasks {

template <class T>
class Completion {
public:
    // Returns false if a value was already set (the first one stays).
    bool set(T value) {
        std::vector<std::coroutine_handle<>> waiters;
        {
            std::lock_guard lk(m_);
            if (value_) return false;
            value_.emplace(std::move(value));
            waiters.swap(waiters_);
        }
        for (auto h : waiters) Runtime::get().resume_later(h);
        return true;
    }

    bool is_set() const {
        std::lock_guard lk(m_);
        return value_.has_value();
    }

    std::optional<T> peek() const {
        std::lock_guard lk(m_);
        return value_;
    }

    auto operator co_await() {
        struct Awaiter {
            Completion* c;
            bool await_ready() { return c->is_set(); }
            bool await_suspend(std::coroutine_handle<> h) {
                std::lock_guard lk(c->m_);
                if (c->value_) return false;
                c->waiters_.push_back(h);
                return true;
            }
            T await_resume() {
                std::lock_guard lk(c->m_);
                return *c->value_;
            }
        };
        return Awaiter{this};
    }

private:
    mutable std::mutex m_;
    std::optional<T> value_;
    std::vector<std::coroutine_handle<>> waiters_;
};

}  // namespace vestoro::tasks
