// The GTK backend's hand-over to the main loop (no display needed): what
// other threads queue runs on the loop's thread exactly once, each thread's
// jobs in the order it queued them, a burst in one pass of the loop, and
// nothing once the queue is closed. While a job is owed the loop does not
// block, for a short while only.
#include "internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

using vestoro::shell::gtk::MainQueue;

namespace {

// Iterates the default context without blocking until it has nothing to do.
void run_pending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace

TEST(MainQueue, JobsFromManyThreadsRunOnceInEachThreadsOrder) {
    MainQueue queue;
    constexpr int kThreads = 4, kJobs = 2000;
    const auto loop_thread = std::this_thread::get_id();
    std::map<int, std::vector<int>> seen;  // touched only on the loop's thread
    std::atomic<bool> off_thread{false};
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kJobs; ++i) {
                queue.post([&, t, i] {
                    if (std::this_thread::get_id() != loop_thread) off_thread = true;
                    seen[t].push_back(i);
                    ++done;
                });
            }
        });
    }
    while (done < kThreads * kJobs) g_main_context_iteration(nullptr, TRUE);
    for (auto& p : producers) p.join();
    run_pending();
    EXPECT_FALSE(off_thread);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kJobs));
        for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(MainQueue, ABurstRunsInOnePass) {
    MainQueue queue;
    int ran = 0;
    std::thread([&] {
        for (int i = 0; i < 500; ++i) queue.post([&] { ++ran; });
    }).join();
    EXPECT_TRUE(g_main_context_iteration(nullptr, FALSE));
    EXPECT_EQ(ran, 500);
    EXPECT_FALSE(g_main_context_pending(nullptr));
}

TEST(MainQueue, NothingRunsOnceClosed) {
    auto dropped = std::make_shared<int>(0);
    int ran = 0;
    {
        MainQueue queue;
        queue.post([&ran, keep = dropped] { ++ran; });
        queue.close();
        std::thread([&] { queue.post([&ran, keep = dropped] { ++ran; }); }).join();
        run_pending();
    }
    run_pending();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(dropped.use_count(), 1) << "the dropped jobs are released";
}

TEST(MainQueue, TheLoopStaysAwakeBrieflyWhileAJobIsOwed) {
    MainQueue queue;
    EXPECT_EQ(queue.block_timeout(), -1) << "nothing owed";
    queue.expect();
    EXPECT_EQ(queue.block_timeout(), 0) << "just owed";
    std::thread([&] {
        queue.post([] {});
        queue.settle();
    }).join();
    EXPECT_EQ(queue.block_timeout(), -1) << "settled";
    run_pending();

    queue.expect();  // owed for longer than the loop stays awake for it
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(queue.block_timeout(), -1) << "owed, but the loop sleeps again";
    queue.settle();
}
