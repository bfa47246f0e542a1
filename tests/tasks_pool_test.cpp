// The runtime's pool: workers start only when work finds none idle, a task
// that holds its worker never holds up the tasks queued behind it, tasks
// posted from many threads at once all run, each exactly once, and a pool
// that looked for work through a stream of tasks stops looking once idle.
#include "vestoro/tasks/tasks.h"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vestoro::tasks::JoinHandle;
using vestoro::tasks::Runtime;
using vestoro::tasks::spawn;
using vestoro::tasks::Task;

namespace {

Task<int> value(int v) { co_return v; }

// Holds its worker thread (as a drawing import does) until released.
Task<void> hold(const std::atomic<bool>& release, std::atomic<bool>& running) {
    running = true;
    while (!release) std::this_thread::sleep_for(1ms);
    co_return;
}

Task<int> spawns_another(int v) {
    auto h = spawn(value(v));
    auto r = co_await std::move(h);
    co_return r.value() + 1;
}

std::chrono::nanoseconds process_cpu_time() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

// Declared first: gtest runs the tests of a program in order.
TEST(RuntimePool, StartsNoWorkerBeforeTheFirstTask) {
    EXPECT_EQ(Runtime::get().started_workers(), 0u);
    EXPECT_EQ(vestoro::tasks::block_on(value(3)), 3);
    EXPECT_GE(Runtime::get().started_workers(), 1u);
    EXPECT_LE(Runtime::get().started_workers(), Runtime::get().worker_count());
}

TEST(RuntimePool, ATaskHoldingItsWorkerDoesNotHoldUpTheNextOnes) {
    std::atomic<bool> release{false}, running{false};
    auto holder = spawn(hold(release, running));
    while (!running) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 20; ++i) {
        auto r = spawn(value(i)).wait();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, i);
    }
    EXPECT_FALSE(holder.is_finished());
    release = true;
    ASSERT_TRUE(std::move(holder).wait());
}

TEST(RuntimePool, TasksFromManyThreadsAllRunOnce) {
    constexpr int kThreads = 6, kTasks = 1500;
    std::atomic<int> sum{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sum, t] {
            std::vector<JoinHandle<int>> pending;
            for (int i = 0; i < kTasks; ++i) {
                // Alternately one at a time (the pool goes idle in between) and in bursts.
                if ((i / 100 + t) % 2 == 0) {
                    sum += spawn(spawns_another(1)).wait().value();
                } else {
                    pending.push_back(spawn(spawns_another(1)));
                }
                if (i % 37 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300 * (t + 1)));
            }
            for (auto& h : pending) sum += std::move(h).wait().value();
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(sum.load(), kThreads * kTasks * 2);
    EXPECT_LE(Runtime::get().started_workers(), Runtime::get().worker_count());
}

TEST(RuntimePool, AnIdlePoolStopsLookingForWorkAfterAStream) {
    // A stream of tasks, each posted shortly after the last one ended, as a
    // page's sequential commands are: the pool keeps a worker looking.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(spawn(value(i)).wait());
        std::this_thread::sleep_for(100us);
    }
    std::this_thread::sleep_for(20ms);  // well past any look before parking
    const auto before = process_cpu_time();
    std::this_thread::sleep_for(200ms);
    const auto used = process_cpu_time() - before;
    EXPECT_LT(used, 40ms) << "an idle pool still uses the processor";
}
