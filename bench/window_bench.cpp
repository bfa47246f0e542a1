// The shell's cost over a bare WebKitGTK window doing the same page work:
// process start to the page's first script, and command round trips per
// second (sequential, and 100 at a time). Each case runs both programs as
// child processes; run it in a display, e.g.
//   tests/e2e/run-in-display.sh build/dev/bench/window_bench
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Program {
    const char* name;
    const char* path;
};
const Program kPrograms[] = {{"bare", VESTORO_BENCH_BARE}, {"shell", VESTORO_BENCH_SHELL}};

class Child {
public:
    Child(const char* path, std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv{const_cast<char*>(path)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, path, &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error(path);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
    }
    ~Child() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::fclose(out_);
    }
    // The next line that starts with `prefix`.
    std::string line(const char* prefix) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, out_)) {
            if (std::strncmp(buf, prefix, std::strlen(prefix)) == 0) return buf;
        }
        throw std::runtime_error("the program ended before printing " + std::string(prefix));
    }

private:
    pid_t pid_ = 0;
    std::FILE* out_ = nullptr;
};

void StartToFirstScript(benchmark::State& state) {
    const Program& p = kPrograms[state.range(0)];
    state.SetLabel(p.name);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Child child(p.path, {});
        child.line("first-script");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// One process per iteration; the page times its own round trips.
void RoundTrips(benchmark::State& state, bool concurrent) {
    const Program& p = kPrograms[state.range(0)];
    const int n = 2000;
    state.SetLabel(p.name);
    for (auto _ : state) {
        Child child(p.path, {std::to_string(n)});
        std::istringstream result(child.line("result").substr(6));
        int count = 0;
        double sequential_ms = 0, concurrent_ms = 0;
        result >> count >> sequential_ms >> concurrent_ms;
        state.SetIterationTime((concurrent ? concurrent_ms : sequential_ms) / 1000.0);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void SequentialRoundTrips(benchmark::State& state) { RoundTrips(state, false); }
void ConcurrentRoundTrips(benchmark::State& state) { RoundTrips(state, true); }

}  // namespace

BENCHMARK(StartToFirstScript)->DenseRange(0, 1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(SequentialRoundTrips)->DenseRange(0, 1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(ConcurrentRoundTrips)->DenseRange(0, 1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
