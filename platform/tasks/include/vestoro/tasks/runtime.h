// The async runtime: a pool of worker threads that runs coroutine tasks.
// Tasks are lazy `Task<T>` coroutines; `spawn` starts one on the pool and
// returns its `JoinHandle<T>`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <mutex>

namespace vestoro::tasks {

class Runtime {
public:
    // The process-wide runtime. Up to max(2, hardware threads) workers, each
    // started only when work finds no idle worker, so a quiet program has
    // none and an idle one costs a parked thread. One worker at a time is
    // woken; each that finds more work queued brings in the next. A worker
    // that runs out of work looks for more for 50 µs before it parks, or for
    // 1 ms while work keeps coming back within 1 ms of running out.
    static Runtime& get();

    // Resumes a suspended coroutine on a worker thread. Never inline: the
    // caller may hold locks or be deep inside another task's frame.
    void resume_later(std::coroutine_handle<> h);

    std::uint64_t next_task_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

    // How many tasks can run at once.
    std::size_t worker_count() const { return max_workers_; }

    // How many worker threads have been started so far.
    std::size_t started_workers() const;

    // True on a thread of this runtime's pool.
    static bool on_worker_thread();

private:
    explicit Runtime(std::size_t max_workers);
    void start_worker();  // with m_ held
    // With m_ held: claims a parked worker (true: notify it after unlocking),
    // or starts one while the pool is below its size.
    bool wake_one();
    void run_worker();
    // With m_ held: a worker is starting, woken and not yet looking, or
    // still looking before it parks.
    bool worker_coming() const { return starting_ > 0 || wake_tokens_ > 0 || spinning_ > 0; }

    const std::size_t max_workers_;
    mutable std::mutex m_;
    std::condition_variable parked_cv_;
    std::deque<std::coroutine_handle<>> queue_;
    std::size_t started_ = 0;
    std::size_t starting_ = 0;     // started, not yet looking for work
    std::size_t parked_ = 0;       // waiting for a wake-up
    std::size_t wake_tokens_ = 0;  // wake-ups given, not yet taken by a parked worker
    std::size_t spinning_ = 0;     // looking for work before parking (at most one)
    bool in_stream_ = false;       // the last wake-up came within a stream's gap
    std::atomic<std::size_t> queued_{0};  // queue_.size(), for the one looking without the lock
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace vestoro::tasks
