// Asynchronous locks for tasks: a task that has to wait is suspended, never
// its thread. Waiters are served strictly in order of arrival, and the lock
// is handed over to the next waiter before it is resumed, so a woken waiter
// never has to retry. Resumption is posted to the runtime, never run inline.
#pragma once

#include "vestoro/tasks/runtime.h"

#include <cassert>
#include <coroutine>
#include <cstdint>
#include <mutex>
#include <utility>

namespace vestoro::tasks {

namespace detail {

struct LockWaiter {
    std::coroutine_handle<> handle;
    bool exclusive = true;
    LockWaiter* next = nullptr;
};

// Intrusive FIFO of waiters; the nodes live in the suspended coroutines' frames.
class WaitQueue {
public:
    bool empty() const { return head_ == nullptr; }
    LockWaiter* front() const { return head_; }
    void push(LockWaiter* w) {
        w->next = nullptr;
        if (tail_) tail_->next = w; else head_ = w;
        tail_ = w;
    }
    LockWaiter* pop() {
        LockWaiter* w = head_;
        head_ = w->next;
        if (!head_) tail_ = nullptr;
        return w;
    }

private:
    LockWaiter* head_ = nullptr;
    LockWaiter* tail_ = nullptr;
};

// The lock state machine shared by the mutex (writers only) and the
// read-write lock. One small std::mutex guards it: between "enqueue" and
// "unlock" there is no window for a lost wake-up.
class RwCore {
public:
    explicit RwCore(std::uint32_t max_readers) : max_readers_(max_readers) {}
    ~RwCore() { assert(queue_.empty() && !writer_ && readers_ == 0 && "lock destroyed while in use"); }

    // Takes the lock at once if no one waits and it is free; otherwise queues
    // `w` and returns false. The caller then stays suspended until resumed.
    bool acquire_or_enqueue(LockWaiter* w) {
        std::lock_guard lk(m_);
        if (queue_.empty() && can_grant(w->exclusive)) {
            grant(w->exclusive);
            return true;
        }
        queue_.push(w);
        return false;
    }
    bool try_acquire(bool exclusive) {
        std::lock_guard lk(m_);
        if (queue_.empty() && can_grant(exclusive)) {
            grant(exclusive);
            return true;
        }
        return false;
    }
    void release(bool exclusive) {
        LockWaiter* ready = nullptr;
        {
            std::lock_guard lk(m_);
            if (exclusive) writer_ = false; else --readers_;
            ready = hand_over();
        }
        while (ready) {
            LockWaiter* next = ready->next;  // read before the waiter's frame may resume
            Runtime::get().resume_later(ready->handle);
            ready = next;
        }
    }
    std::uint32_t readers() const {
        std::lock_guard lk(m_);
        return readers_;
    }

private:
    bool can_grant(bool exclusive) const {
        return exclusive ? (!writer_ && readers_ == 0) : (!writer_ && readers_ < max_readers_);
    }
    void grant(bool exclusive) {
        if (exclusive) writer_ = true; else ++readers_;
    }
    // Moves the waiters at the head that can now hold the lock (one writer,
    // or a run of readers) into ownership; returns them as a list.
    LockWaiter* hand_over() {
        LockWaiter* first = nullptr;
        LockWaiter* last = nullptr;
        while (!queue_.empty() && can_grant(queue_.front()->exclusive)) {
            LockWaiter* w = queue_.pop();
            grant(w->exclusive);
            w->next = nullptr;
            if (last) last->next = w; else first = w;
            last = w;
            if (w->exclusive) break;
        }
        return first;
    }

    mutable std::mutex m_;
    WaitQueue queue_;
    bool writer_ = false;
    std::uint32_t readers_ = 0;
    const std::uint32_t max_readers_;
};

struct LockAwaiterBase {
    RwCore* core;
    LockWaiter node;
    bool await_ready() { return core->try_acquire(node.exclusive); }
    bool await_suspend(std::coroutine_handle<> h) {
        node.handle = h;
        return !core->acquire_or_enqueue(&node);
    }
};

}  // namespace detail

// RAII guard over a locked value. `release()` ends the hold early; the
// destructor releases whatever is still held.
template <class T, bool Exclusive>
class LockGuard {
public:
    using Pointee = std::conditional_t<Exclusive, T, const T>;
    LockGuard(detail::RwCore* core, T* value) : core_(core), value_(value) {}
    LockGuard(LockGuard&& o) noexcept
        : core_(std::exchange(o.core_, nullptr)), value_(std::exchange(o.value_, nullptr)) {}
    LockGuard& operator=(LockGuard&& o) noexcept {
        if (this != &o) {
            release();
            core_ = std::exchange(o.core_, nullptr);
            value_ = std::exchange(o.value_, nullptr);
        }
        return *this;
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() { release(); }

    void release() {
        if (core_) std::exchange(core_, nullptr)->release(Exclusive);
        value_ = nullptr;
    }
    bool holds() const { return core_ != nullptr; }

    Pointee& operator*() const {
        assert(value_);
        return *value_;
    }
    Pointee* operator->() const {
        assert(value_);
        return value_;
    }

private:
    detail::RwCore* core_;
    T* value_;
};

template <class T>
class AsyncMutex {
public:
    using Guard = LockGuard<T, true>;

    AsyncMutex() : core_(1) {}
    explicit AsyncMutex(T value) : core_(1), value_(std::move(value)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    auto lock() {
        struct Awaiter : detail::LockAwaiterBase {
            T* value;
            Guard await_resume() { return Guard{core, value}; }
        };
        return Awaiter{{&core_, {{}, true, nullptr}}, &value_};
    }

private:
    detail::RwCore core_;
    T value_{};
};

template <class T>
class AsyncRwLock {
public:
    static constexpr std::uint32_t kMaxReaders = (1u << 29) - 1;  // 536,870,911
    using ReadGuard = LockGuard<T, false>;
    using WriteGuard = LockGuard<T, true>;

    AsyncRwLock() : core_(kMaxReaders) {}
    explicit AsyncRwLock(T value, std::uint32_t max_readers = kMaxReaders)
        : core_(max_readers), value_(std::move(value)) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    auto read() {
        struct Awaiter : detail::LockAwaiterBase {
            T* value;
            ReadGuard await_resume() { return ReadGuard{core, value}; }
        };
        return Awaiter{{&core_, {{}, false, nullptr}}, &value_};
    }
    auto write() {
        struct Awaiter : detail::LockAwaiterBase {
            T* value;
            WriteGuard await_resume() { return WriteGuard{core, value}; }
        };
        return Awaiter{{&core_, {{}, true, nullptr}}, &value_};
    }

    std::uint32_t readers() const { return core_.readers(); }

private:
    detail::RwCore core_;
    T value_{};
};

}  // namespace vestoro::tasks
