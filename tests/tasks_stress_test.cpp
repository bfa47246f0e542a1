// Thousands of tasks contending for the locks: no lost wake-up, no
// interleaved critical section, every task ends.
#include "vestoro/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

using vestoro::tasks::AsyncMutex;
using vestoro::tasks::AsyncRwLock;
using vestoro::tasks::spawn;
using vestoro::tasks::Task;

// Four thousand tasks each take the lock 25 times; `inside` rises from 0 to 1 only if no other
// task is in the critical section, so any other result counts as an overlap.
TEST(LockStress, MutexUnderThousandsOfTasks) {
    struct Counter {
        long value = 0;
        int inside = 0;
    };
    AsyncMutex<Counter> m;
    constexpr int kTasks = 4000, kRounds = 25;
    std::vector<vestoro::tasks::JoinHandle<void>> hs;
    hs.reserve(kTasks);
    std::atomic<int> overlaps{0};
    for (int t = 0; t < kTasks; ++t) {
        // The mutex and the counter come in as parameters, not captures: a coroutine frame keeps
        // its parameters, while a lambda's captures live in the temporary lambda object, which is
        // gone once the call returns.
        hs.push_back(spawn([](AsyncMutex<Counter>& m, std::atomic<int>& overlaps) -> Task<void> {
            for (int r = 0; r < kRounds; ++r) {
                auto g = co_await m.lock();
                if (++g->inside != 1) ++overlaps;
                ++g->value;
                --g->inside;
            }
        }(m, overlaps)));
    }
    // Every task is joined before the checks, so no increment can still be in flight when
    // `overlaps` and the value are read.
    for (auto& h : hs) ASSERT_TRUE(std::move(h).wait());
    EXPECT_EQ(overlaps.load(), 0);
    // The value is read through the lock again rather than directly; it should be 4000 × 25 =
    // 100000.
    long final_value = vestoro::tasks::block_on([](AsyncMutex<Counter>& m) -> Task<long> {
        auto g = co_await m.lock();
        co_return g->value;
    }(m));
    EXPECT_EQ(final_value, static_cast<long>(kTasks) * kRounds);
}

// Plain atomics count readers and writers inside, since several readers run at once; `writes` is a
// plain long because only a writer touches it.
TEST(LockStress, RwLockReadersAndWritersNeverOverlap) {
    struct Shared {
        std::atomic<int> readers{0};
        std::atomic<int> writers{0};
        long writes = 0;
    };
    AsyncRwLock<int> l(0);
    Shared s;
    std::atomic<int> violations{0};
    constexpr int kTasks = 3000;
    std::vector<vestoro::tasks::JoinHandle<void>> hs;
    std::mt19937 rng(1234);
    for (int t = 0; t < kTasks; ++t) {
        // About one task in four is a writer; the fixed seed gives the same mix on every run.
        const bool writer = rng() % 4 == 0;
        hs.push_back(spawn([](AsyncRwLock<int>& l, Shared& s, std::atomic<int>& v, bool writer) -> Task<void> {
            for (int r = 0; r < 10; ++r) {
                if (writer) {
                    auto g = co_await l.write();
                    // fetch_add returns the earlier count, so a nonzero result means a second
                    // writer was inside.
                    if (s.writers.fetch_add(1) != 0 || s.readers.load() != 0) ++v;
                    ++*g;
                    ++s.writes;
                    s.writers.fetch_sub(1);
                } else {
                    auto g = co_await l.read();
                    // The reader counts itself before it looks for a writer, so a writer that got
                    // in at the same time would see the reader.
                    s.readers.fetch_add(1);
                    if (s.writers.load() != 0) ++v;
                    (void)*g;
                    s.readers.fetch_sub(1);
                }
            }
        }(l, s, violations, writer)));
    }
    for (auto& h : hs) ASSERT_TRUE(std::move(h).wait());
    EXPECT_EQ(violations.load(), 0);
    const int final_value = vestoro::tasks::block_on([](AsyncRwLock<int>& l) -> Task<int> {
        auto g = co_await l.read();
        co_return *g;
    }(l));
    // Each write increments both the guarded int and `writes`, so they match only if no write was
    // lost.
    EXPECT_EQ(final_value, s.writes);
}

TEST(LockStress, GuardsOutliveNoFrame) {
    // Tasks that end right after releasing: the next owner is resumed from a
    // posted job, so no resumption touches a finished frame (ASan checks).
    AsyncMutex<int> m;
    std::vector<vestoro::tasks::JoinHandle<int>> hs;
    for (int t = 0; t < 2000; ++t) {
        hs.push_back(spawn([](AsyncMutex<int>& m) -> Task<int> {
            auto g = co_await m.lock();
            co_return ++*g;
        }(m)));
    }
    long sum = 0;
    for (auto& h : hs) sum += std::move(h).wait().value();
    // Each task returns the value after its own increment, so the values 1 to 2000 each appear
    // once: the sum is 2000 × 2001 / 2 = 2001000.
    EXPECT_EQ(sum, 2000L * 2001 / 2);
}
