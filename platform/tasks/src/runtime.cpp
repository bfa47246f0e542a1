#include "vestoro/tasks/runtime.h"
#include "vestoro/tasks/sleep.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vestoro::tasks {

namespace {

thread_local bool tls_on_worker = false;

// A worker that runs out of work looks for more for this long before it
// parks: a task posted meanwhile (the next command of a page that waits for
// each reply, a lock handed over) starts without waking a sleeping thread.
constexpr auto kSpin = std::chrono::microseconds(200);
// At most this many workers spin at once; the others park at once.
constexpr std::size_t kMaxSpinners = 1;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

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
        // A spinning or starting worker comes for it (and brings in another
        // if more is queued by then).
        if (spinning_ == 0 && starting_ == 0) {
            notify = parked_ > 0;
            wake_one();
        }
    }
    if (notify) parked_cv_.notify_one();
}

void Runtime::wake_one() {
    if (parked_ > 0) {
        --parked_;
        ++wake_tokens_;  // the caller notifies after unlocking
    } else if (started_ < max_workers_) {
        start_worker();
    }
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

bool Runtime::spin_for_work() {
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 0;; ++i) {
        if (queued_.load(std::memory_order_acquire) > 0) return true;
        cpu_relax();
        if (i % 64 == 63 && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

void Runtime::run_worker() {
    std::unique_lock lk(m_);
    --starting_;
    bool spun = false;  // since the last task: a worker that found nothing parks
    for (;;) {
        if (!queue_.empty()) {
            spun = false;
            const std::coroutine_handle<> h = queue_.front();
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_release);
            // More is waiting and nobody is coming for it: bring in a worker,
            // so that a long task never holds up the ones queued behind it.
            bool notify = false;
            if (!queue_.empty() && spinning_ == 0 && starting_ == 0) {
                notify = parked_ > 0;
                wake_one();
            }
            lk.unlock();
            if (notify) parked_cv_.notify_one();
            h.resume();
            lk.lock();
            continue;
        }
        if (!spun && spinning_ < kMaxSpinners) {
            ++spinning_;
            lk.unlock();
            spin_for_work();
            lk.lock();
            --spinning_;
            spun = true;
            continue;  // the queue is checked again under the lock before parking
        }
        ++parked_;
        parked_cv_.wait(lk, [&] { return wake_tokens_ > 0; });
        --wake_tokens_;
        spun = false;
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
