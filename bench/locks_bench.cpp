// Cost of the runtime's locks against std::mutex and std::shared_mutex, in
// one run: uncontended (one task or thread) and contended (8 tasks or threads
// taking the lock 20,000 times each).
#include "vestoro/tasks/tasks.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

using namespace vestoro::tasks;

namespace {

// Lock acquisitions per task or thread in each iteration; every item count below multiplies by it.
constexpr int kOps = 20'000;
constexpr int kContenders = 8;

// Each pass awaits the lock, bumps the shared counter through the guard, and drops the guard at
// the end of the pass, so this task never holds the lock between passes.
Task<void> mutex_loop(AsyncMutex<long>& m, int n) {
    for (int i = 0; i < n; ++i) {
        auto g = co_await m.lock();
        ++*g;
    }
}

// With write_every_tenth set, passes 0, 10, 20 and so on take the write side, so 2,000 of 20,000
// passes write. The rest read and keep the read alive with DoNotOptimize.
Task<void> rw_loop(AsyncRwLock<long>& l, int n, bool write_every_tenth) {
    for (int i = 0; i < n; ++i) {
        if (write_every_tenth && i % 10 == 0) {
            auto g = co_await l.write();
            ++*g;
        } else {
            auto g = co_await l.read();
            benchmark::DoNotOptimize(*g);
        }
    }
}

// make is called once per task, so each spawned task gets its own coroutine. The function returns
// only after every handle has been waited on, so one benchmark iteration covers all tasks.
void run_tasks(int tasks, auto make) {
    std::vector<JoinHandle<void>> hs;
    for (int t = 0; t < tasks; ++t) hs.push_back(spawn(make()));
    for (auto& h : hs) (void)std::move(h).wait();
}

// Every thread runs its own copy of body, and all are joined before returning.
void run_threads(int threads, auto body) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) ts.emplace_back(body);
    for (auto& t : ts) t.join();
}

void BM_AsyncMutex(benchmark::State& state) {
    const int tasks = static_cast<int>(state.range(0));
    AsyncMutex<long> m;
    for (auto _ : state) run_tasks(tasks, [&] { return mutex_loop(m, kOps); });
    // Items count lock acquisitions: with 8 tasks, one iteration is 8 × 20,000 = 160,000.
    state.SetItemsProcessed(state.iterations() * tasks * kOps);
}

void BM_StdMutex(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    std::mutex m;
    long v = 0;
    for (auto _ : state) run_threads(threads, [&] {
        for (int i = 0; i < kOps; ++i) {
            std::lock_guard lk(m);
            ++v;
        }
    });
    benchmark::DoNotOptimize(v);
    state.SetItemsProcessed(state.iterations() * threads * kOps);
}

void BM_AsyncRwLock(benchmark::State& state) {
    const int tasks = static_cast<int>(state.range(0));
    AsyncRwLock<long> l(0);
    for (auto _ : state) run_tasks(tasks, [&] { return rw_loop(l, kOps, true); });
    state.SetItemsProcessed(state.iterations() * tasks * kOps);
}

void BM_StdSharedMutex(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    std::shared_mutex m;
    long v = 0;
    for (auto _ : state) run_threads(threads, [&] {
        for (int i = 0; i < kOps; ++i) {
            // The same one-in-ten write mix as rw_loop, so the two shared-lock benchmarks compare
            // like for like.
            if (i % 10 == 0) {
                std::unique_lock lk(m);
                ++v;
            } else {
                std::shared_lock lk(m);
                benchmark::DoNotOptimize(v);
            }
        }
    });
    state.SetItemsProcessed(state.iterations() * threads * kOps);
}

}  // namespace

// Real time is measured because the work runs on spawned tasks or threads rather than the
// benchmark thread; Arg is the number of contenders.
BENCHMARK(BM_AsyncMutex)->Arg(1)->Arg(kContenders)->UseRealTime();
BENCHMARK(BM_StdMutex)->Arg(1)->Arg(kContenders)->UseRealTime();
BENCHMARK(BM_AsyncRwLock)->Arg(1)->Arg(kContenders)->UseRealTime();
BENCHMARK(BM_StdSharedMutex)->Arg(1)->Arg(kContenders)->UseRealTime();
BENCHMARK_MAIN();
