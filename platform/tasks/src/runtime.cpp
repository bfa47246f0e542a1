#include "vestoro/tasks/runtime.h"
#include "vestoro/tasks/sleep.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <thread>

namespace vestoro::tasks {

namespace {
thread_local bool tls_on_worker = false;
}

Runtime& Runtime::get() {
    static Runtime* rt = new Runtime(std::max<std::size_t>(2, std::thread::hardware_concurrency()));
    return *rt;
}

// The runtime lives for the whole process: its workers are never joined, so
// a task still suspended at exit (a pending read, say) cannot hold exit up.
Runtime::Runtime(std::size_t workers)
    : workers_(workers), io_(static_cast<int>(workers)), work_(asio::make_work_guard(io_)) {
    for (std::size_t i = 0; i < workers_; ++i) {
        threads_.emplace_back([this] {
            tls_on_worker = true;
            io_.run();
        });
        threads_.back().detach();
    }
}

bool Runtime::on_worker_thread() { return tls_on_worker; }

Task<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(Runtime::get().executor(), d);
    struct Awaiter {
        asio::steady_timer& timer;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            timer.async_wait([h](const asio::error_code&) { h.resume(); });
        }
        void await_resume() const noexcept {}
    };
    co_await Awaiter{timer};
}

}  // namespace vestoro::tasks
