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
    // none and an idle one costs a parked thread.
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
    void wake_one();      // with m_ held: a parked worker, a new one, or none needed
    void run_worker();
    bool spin_for_work();

    const std::size_t max_workers_;
    mutable std::mutex m_;
    std::condition_variable parked_cv_;
    std::deque<std::coroutine_handle<>> queue_;
    // What polls without the lock: the queue's length.
    std::atomic<std::size_t> queued_{0};
    std::size_t started_ = 0;
    std::size_t starting_ = 0;  // started, not yet looking for work
    std::size_t spinning_ = 0;
    std::size_t parked_ = 0;
    std::size_t wake_tokens_ = 0;
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace vestoro::tasks
