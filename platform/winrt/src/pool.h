// Internal: the platform's own threads. Completions and events of this layer
// run here, never on the async runtime's workers. A Strand runs its jobs one
// at a time, in order (one watcher's notifications).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vestoro::winrt::impl {

using Job = std::function<void()>;

// Queues a job for a platform thread.
void post(Job job);

// Waits until no job is queued or running; false on timeout.
bool wait_idle(std::chrono::milliseconds timeout);

class Strand : public std::enable_shared_from_this<Strand> {
public:
    void post(Job job);
    bool wait_idle(std::chrono::milliseconds timeout);

private:
    void drain();
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool running_ = false;
};

}  // namespace vestoro::winrt::impl
