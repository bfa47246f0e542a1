/*
 * Unit tests of the task runtime: spawning and joining, how panics and cancellation show up as
 * JoinHandle errors, detaching by dropping a handle, sleep, first-come order of AsyncMutex, reader
 * and writer admission in AsyncRwLock, and a Completion set from a plain thread. The test thread
 * waits outside the runtime through wait() or block_on and polls shared state with eventually. Log
 * records order under a std::mutex because tasks on several workers add to it. Several tests keep
 * a lock held on the test thread through a guard returned from block_on, then release it there.
 */
#include "vestoro/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vestoro::tasks::AsyncMutex;
using vestoro::tasks::AsyncRwLock;
using vestoro::tasks::block_on;
using vestoro::tasks::Completion;
using vestoro::tasks::JoinError;
using vestoro::tasks::Runtime;
using vestoro::tasks::spawn;
using vestoro::tasks::Task;

namespace {

// Records the order in which tasks got a lock.
struct Log {
    // A std::mutex, not an async one, because the Log must not depend on the locks under test.
    std::mutex m;
    std::vector<int> order;
    void add(int v) {
        std::lock_guard lk(m);
        order.push_back(v);
    }
    std::vector<int> get() {
        std::lock_guard lk(m);
        return order;
    }
};

// Waits (outside the runtime) until `pred` holds, or fails after a bound.
template <class P>
void eventually(P pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        // An ASSERT here leaves only eventually, not the calling test, which then carries on and
        // usually fails at its own checks.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
        std::this_thread::sleep_for(1ms);
    }
}

Task<int> answer() { co_return 42; }
// The `+ co_await answer() - 42` terms cancel, so add_one(1) yields 2 while awaiting a nested
// task.
Task<int> add_one(int x) { co_return x + 1 + co_await answer() - 42; }
Task<void> throws() {
    throw std::runtime_error("boom");
    co_return;
}

}  // namespace

TEST(Runtime, HasAtLeastTwoWorkers) { EXPECT_GE(Runtime::get().worker_count(), 2u); }

TEST(Spawn, AwaitingTheHandleYieldsTheValueAndTheIdIsCarried) {
    auto h1 = spawn(add_one(1));
    auto h2 = spawn(answer());
    EXPECT_NE(h1.id(), h2.id());
    auto r = std::move(h1).wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 2);
    // The handle moves into the coroutine's parameter, so it lives in the frame until awaited: 42
    // × 2 = 84.
    auto outer = [](vestoro::tasks::JoinHandle<int> h) -> Task<int> {
        auto r = co_await std::move(h);
        co_return r.value() * 2;
    };
    EXPECT_EQ(block_on(outer(std::move(h2))), 84);
}

// An exception escaping the task body becomes a JoinError that is a panic, carries the spawned
// task's id and keeps the exception's what() text as its message.
TEST(Spawn, EscapingExceptionIsAPanicWithTheTaskId) {
    auto h = spawn(throws());
    const auto id = h.id();
    auto r = std::move(h).wait();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_panic());
    EXPECT_EQ(r.error().task_id, id);
    EXPECT_EQ(r.error().message, "boom");
}

TEST(Spawn, AbortBeforeStartCancels) {
    // Hold every worker so the new task cannot start before it is aborted.
    std::atomic<bool> release{false};
    std::atomic<int> busy{0};
    std::vector<vestoro::tasks::JoinHandle<void>> blockers;
    // One blocker per worker, each spinning with sleep_for rather than co_await, so each keeps its
    // thread.
    for (std::size_t i = 0; i < Runtime::get().worker_count(); ++i) {
        blockers.push_back(spawn([](std::atomic<bool>& rel, std::atomic<int>& b) -> Task<void> {
            ++b;
            while (!rel) std::this_thread::sleep_for(1ms);
            co_return;
        }(release, busy)));
    }
    // Until every worker is held, answer() could start on a free worker before the abort.
    eventually([&] { return busy.load() == static_cast<int>(Runtime::get().worker_count()); });
    auto h = spawn(answer());
    h.abort();
    release = true;
    auto r = std::move(h).wait();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    for (auto& b : blockers) ASSERT_TRUE(std::move(b).wait());
}

// The handle is destroyed at the end of this block, yet the task still sleeps and then sets `ran`,
// which outlives it.
TEST(Spawn, DroppedHandleDetachesTheTask) {
    std::atomic<bool> ran{false};
    {
        auto h = spawn([](std::atomic<bool>& r) -> Task<void> {
            co_await vestoro::tasks::sleep(20ms);
            r = true;
        }(ran));
    }
    eventually([&] { return ran.load(); });
}

TEST(Sleep, WaitsAtLeastTheDuration) {
    const auto start = std::chrono::steady_clock::now();
    block_on(vestoro::tasks::sleep(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(AsyncMutex, WaitersAreServedInOrderOfArrival) {
    AsyncMutex<int> m;
    Log log;
    // Hold the lock, queue waiters one by one (each has queued before the next starts), then release.
    auto holder = block_on([](AsyncMutex<int>& m) -> Task<AsyncMutex<int>::Guard> { co_return co_await m.lock(); }(m));
    std::vector<vestoro::tasks::JoinHandle<void>> hs;
    std::atomic<int> queued{0};
    for (int i = 0; i < 20; ++i) {
        hs.push_back(spawn([](AsyncMutex<int>& m, Log& log, std::atomic<int>& q, int i) -> Task<void> {
            ++q;
            auto g = co_await m.lock();
            log.add(i);
            *g += 1;
        }(m, log, queued, i)));
        // The task increments `queued` just before it asks for the lock; give it time to enqueue.
        eventually([&] { return queued.load() == i + 1; });
        std::this_thread::sleep_for(2ms);
    }
    holder.release();
    for (auto& h : hs) ASSERT_TRUE(std::move(h).wait());
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(log.get(), expected);
}

// Two readers hold the lock and a writer waits; a reader arriving after that must queue behind the
// writer even though only readers hold the lock. Once both release, the writer stores 7 and the
// late reader sees it, giving the order 1, 2.
TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
    AsyncRwLock<int> l(0);
    Log log;
    auto reader = block_on([](AsyncRwLock<int>& l) -> Task<AsyncRwLock<int>::ReadGuard> { co_return co_await l.read(); }(l));
    // A second reader joins while only readers hold it.
    auto second = block_on([](AsyncRwLock<int>& l) -> Task<AsyncRwLock<int>::ReadGuard> { co_return co_await l.read(); }(l));
    EXPECT_EQ(l.readers(), 2u);

    auto writer = spawn([](AsyncRwLock<int>& l, Log& log) -> Task<void> {
        auto g = co_await l.write();
        log.add(1);
        *g = 7;
    }(l, log));
    std::this_thread::sleep_for(20ms);
    auto late_reader = spawn([](AsyncRwLock<int>& l, Log& log) -> Task<int> {
        auto g = co_await l.read();
        log.add(2);
        co_return *g;
    }(l, log));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(log.get().empty()) << "the late reader must wait behind the writer";
    reader.release();
    second.release();
    ASSERT_TRUE(std::move(writer).wait());
    auto seen = std::move(late_reader).wait();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, 7);
    EXPECT_EQ(log.get(), (std::vector<int>{1, 2}));
}

TEST(AsyncRwLock, AdmitsReadersUpToItsLimit) {
    // The second argument caps the lock at three readers at once; the fourth waits until pop_back
    // destroys a guard, which releases it.
    AsyncRwLock<int> l(0, 3);
    std::vector<AsyncRwLock<int>::ReadGuard> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(block_on([](AsyncRwLock<int>& l) -> Task<AsyncRwLock<int>::ReadGuard> { co_return co_await l.read(); }(l)));
    auto fourth = spawn([](AsyncRwLock<int>& l) -> Task<void> { auto g = co_await l.read(); }(l));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fourth.is_finished());
    held.pop_back();
    ASSERT_TRUE(std::move(fourth).wait());
    EXPECT_EQ(AsyncRwLock<int>::kMaxReaders, 536870911u);
}

TEST(AsyncRwLock, WaitingTaskDoesNotHoldItsThread) {
    // More waiting tasks than workers: if waiting blocked a thread, the
    // releasing task could never run.
    AsyncRwLock<int> l(0);
    // The write guard is held by the test thread, then moved into the releaser's frame, which
    // drops it after 10 ms.
    auto w = block_on([](AsyncRwLock<int>& l) -> Task<AsyncRwLock<int>::WriteGuard> { co_return co_await l.write(); }(l));
    std::vector<vestoro::tasks::JoinHandle<void>> hs;
    for (std::size_t i = 0; i < Runtime::get().worker_count() * 4; ++i)
        hs.push_back(spawn([](AsyncRwLock<int>& l) -> Task<void> { auto g = co_await l.read(); }(l)));
    auto releaser = spawn([](AsyncRwLock<int>::WriteGuard g) -> Task<void> {
        co_await vestoro::tasks::sleep(10ms);
        g.release();
    }(std::move(w)));
    ASSERT_TRUE(std::move(releaser).wait());
    for (auto& h : hs) ASSERT_TRUE(std::move(h).wait());
}

// set returns true only the first time; the second call changes nothing, and a later await returns
// the stored 5 at once, so two awaits give 10.
TEST(Completion, WakesFromAForeignThreadAndCanBeAwaitedAgain) {
    Completion<int> c;
    auto waiter = spawn([](Completion<int>& c) -> Task<int> { co_return co_await c; }(c));
    std::thread foreign([&] {
        std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(c.set(5));
        EXPECT_FALSE(c.set(6));
    });
    auto r = std::move(waiter).wait();
    foreign.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 5);
    EXPECT_EQ(block_on([](Completion<int>& c) -> Task<int> { co_return co_await c + co_await c; }(c)), 10);
}
