#include "vestoro/tasks/runtime.h"
#include "vestoro/tasks/sleep.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <thread>


namespace vestoro::tasks {

namespace {

thread_local bool tls_on_worker = false;

// A worker that runs out of work looks for more for a short while before it
// parks; while work keeps coming back within a stream's gap (a page calling
// one command after another, each waiting for the last reply), it looks for
// as long as that gap, so that a stream never pays a wake-up per call.
constexpr std::chrono::microseconds kShortSpin{50};
constexpr std::chrono::microseconds kStreamSpin{1000};

}  // namespace

Runtime& Runtime::get() {
    static Runtime* rt = new Runtime(std::max<std::size_t>(2, std::thread::hardware_concurrency()));
    return *rt;
}

Runtime::Runtime(std::size_t max_workers) : max_workers_(max_workers) {}

std::size_t Runtime::started_workers() const {
    std::lock_guard lk(m_);
    return started_;
}

bool Runtime::on_worker_thread() { return tls_on_worker; }

void Runtime::resume_later(std::coroutine_handle<> h) {
    bool notify = false;
    {
        std::lock_guard lk(m_);
        queue_.push_back(h);
        queued_.store(queue_.size(), std::memory_order_release);
        // One worker on its way (starting, or woken and not yet looking)
        // is enough: it brings in another if more is queued by then. A burst
        // of posts costs one wake-up.
        if (!worker_coming()) notify = wake_one();
    }
    if (notify) parked_cv_.notify_one();
}

bool Runtime::wake_one() {
    if (parked_ > wake_tokens_) {
        ++wake_tokens_;  // the caller notifies after unlocking
        return true;
    }
    if (started_ < max_workers_) start_worker();
    return false;
}

// The runtime lives for the whole process: its workers are never joined, so
// a task still suspended at exit (a pending read, say) cannot hold exit up.
void Runtime::start_worker() {
    ++started_;
    ++starting_;
    std::thread([this] {
        tls_on_worker = true;
        run_worker();
    }).detach();
}

void Runtime::run_worker() {
    std::unique_lock lk(m_);
    --starting_;
    for (;;) {
        if (!queue_.empty()) {
            const std::coroutine_handle<> h = queue_.front();
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_relaxed);
            // More is waiting and nobody is coming for it: bring in a worker,
            // so that a long task never holds up the ones queued behind it.
            bool notify = false;
            if (!queue_.empty() && !worker_coming()) notify = wake_one();
            lk.unlock();
            if (notify) parked_cv_.notify_one();
            h.resume();
            lk.lock();
            continue;
        }
        // Work often follows within microseconds (the next command of a
        // sequence, the continuation of a task just finished): one worker
        // at a time looks for it a little before parking, yielding the CPU
        // meanwhile, since waking a parked thread costs far more here.
        const auto out_of_work = std::chrono::steady_clock::now();
        if (spinning_ == 0) {
            ++spinning_;
            const auto until = out_of_work + (in_stream_ ? kStreamSpin : kShortSpin);
            lk.unlock();
            while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            lk.lock();
            --spinning_;
            if (!queue_.empty()) continue;
        }
        // Whichever parked worker wakes takes the token, so a spurious
        // wake-up never leaves another parked worker uncounted.
        ++parked_;
        parked_cv_.wait(lk, [&] { return wake_tokens_ > 0; });
        --wake_tokens_;
        --parked_;
        // Work came back within a stream's gap: the next worker out of work
        // looks for it that long; after a longer pause, briefly again.
        in_stream_ = std::chrono::steady_clock::now() - out_of_work < kStreamSpin;
    }
}

// --- timers ---------------------------------------------------------------------

namespace {

// One thread, started with the first timer, runs every timer; an expired
// timer only hands its task back to the pool.
class TimerThread {
public:
    static asio::io_context& context() {
        static TimerThread* t = new TimerThread();
        return t->io_;
    }

private:
    TimerThread() : work_(asio::make_work_guard(io_)) {
        std::thread([this] { io_.run(); }).detach();
    }
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
};

}  // namespace

Task<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(TimerThread::context(), d);
    struct Awaiter {
        asio::steady_timer& timer;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            timer.async_wait([h](const asio::error_code&) { Runtime::get().resume_later(h); });
        }
        void await_resume() const noexcept {}
    };
    co_await Awaiter{timer};
}

}  // namespace vestoro::tasks
