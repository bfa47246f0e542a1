/*
 * Runs jobs on three detached threads that share one queue under one mutex, in the order posted.
 * wait_idle blocks until that queue is empty and no job is running. A Strand keeps its own queue
 * and has at most one drain job in the pool at a time, so its jobs run one after another in posted
 * order, though not always on the same thread.
 */
#include "pool.h"

#include <thread>
#include <vector>

namespace vestoro::winrt::impl {

namespace {

class Pool {
public:
    static constexpr int kThreads = 3;

    Pool() {
        // The threads capture this and are never joined, which is why pool() never deletes the
        // Pool.
        for (int i = 0; i < kThreads; ++i) std::thread([this] { run(); }).detach();
    }

    void post(Job job) {
        {
            std::lock_guard lk(m_);
            jobs_.push_back(std::move(job));
        }
        work_.notify_one();
    }

    bool wait_idle(std::chrono::milliseconds timeout) {
        std::unique_lock lk(m_);
        return idle_.wait_for(lk, timeout, [&] { return jobs_.empty() && running_ == 0; });
    }

private:
    void run() {
        std::unique_lock lk(m_);
        for (;;) {
            work_.wait(lk, [&] { return !jobs_.empty(); });
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            // Counted before unlocking, so wait_idle never sees an empty queue with zero running
            // while this job executes.
            ++running_;
            lk.unlock();
            job();
            job = nullptr;  // what the job holds is released outside the lock too
            lk.lock();
            --running_;
            if (jobs_.empty() && running_ == 0) idle_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    int running_ = 0;
};

// Never destroyed: its threads outlive every static object.
Pool& pool() {
    static Pool* p = new Pool();
    return *p;
}

}  // namespace

void post(Job job) { pool().post(std::move(job)); }

bool wait_idle(std::chrono::milliseconds timeout) { return pool().wait_idle(timeout); }

void Strand::post(Job job) {
    bool start = false;
    {
        std::lock_guard lk(m_);
        jobs_.push_back(std::move(job));
        // running_ stays true while a drain is posted or running, so a later post only appends and
        // no second drain starts.
        if (!running_) {
            running_ = true;
            start = true;
        }
    }
    if (start) impl::post([self = shared_from_this()] { self->drain(); });
}

void Strand::drain() {
    std::unique_lock lk(m_);
    while (!jobs_.empty()) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job();
        job = nullptr;
        lk.lock();
    }
    // Cleared under the same lock that saw the queue empty, so a post that comes after sees false
    // and starts a new drain.
    running_ = false;
    cv_.notify_all();
}

bool Strand::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return jobs_.empty() && !running_; });
}

}  // namespace vestoro::winrt::impl
