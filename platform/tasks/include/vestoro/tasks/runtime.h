// The async runtime: a pool of worker threads that runs coroutine tasks.
// Tasks are lazy `Task<T>` coroutines; `spawn` starts one on the pool and
// returns its `JoinHandle<T>`.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vestoro::tasks {

class Runtime {
public:
    // The process-wide runtime, started on first use with
    // max(2, hardware threads) workers.
    static Runtime& get();

    asio::any_io_executor executor() { return io_.get_executor(); }

    template <class F>
    void post(F&& f) {
        asio::post(io_, std::forward<F>(f));
    }

    // Resumes a suspended coroutine on a worker thread. Never inline: the
    // caller may hold locks or be deep inside another task's frame.
    void resume_later(std::coroutine_handle<> h) {
        asio::post(io_, [h] { h.resume(); });
    }

    std::uint64_t next_task_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

    std::size_t worker_count() const { return workers_; }

    // True on a thread of this runtime's pool.
    static bool on_worker_thread();

private:
    explicit Runtime(std::size_t workers);
    std::size_t workers_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace vestoro::tasks
