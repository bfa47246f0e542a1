// The shell's cost over a bare WebKitGTK window doing the same page work, in
// paired rounds: every round runs the bare window, the shell library with a
// trivial handler, and the program itself (its start-up, dispatcher, states,
// updater and libraries, with the benchmark page), the first of them rotating
// from round to round. Rows:
// - start: process start to the page's first script;
// - memory: private memory (Private_Clean + Private_Dirty) of the whole
//   process tree, web and network processes included, 3 s after that;
// - sequential and concurrent (100 in flight) round trips: the bare window's
//   plain script message handler and the shell's trivial handler against a
//   task command (dwg_import_size) through the program's dispatcher.
// Each row reports the medians of the three programs and the median and range
// of the per-round ratios to the bare window. Run it in a display, e.g.
//   tests/e2e/run-in-display.sh build/dev/bench/window_bench [--rounds=10] [--calls=2000]
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

enum ProgramId { kBare, kShell, kApp, kProgramCount };

struct Program {
    const char* name;
    const char* path;
    const char* command;  // what the page calls for round trips; null: bench_echo
};
const Program kPrograms[kProgramCount] = {
    {"bare window", VESTORO_BENCH_BARE, nullptr},
    {"shell library", VESTORO_BENCH_SHELL, nullptr},
    {"program", VESTORO_BENCH_APP, "dwg_import_size"},
};

int g_rounds = 10;
int g_calls = 2000;

// Every pid below `root` (WebKit's web and network processes and whatever
// they start), found through the parent pids in /proc.
std::vector<pid_t> descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* e = ::readdir(proc)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');  // the command name may hold blanks
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 1));
            std::string state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            children.emplace(ppid, pid);
        }
        ::closedir(proc);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(p); it != end; ++it) {
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

// Private memory of one process in kB; 0 when it is gone.
long private_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long total = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        if (!(fields >> key >> value)) continue;  // the first line names the range
        if (key == "Private_Clean:" || key == "Private_Dirty:" || key == "Private_Hugetlb:") total += value;
    }
    return total;
}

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
        const int rc = posix_spawn(&pid_, path, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error(std::string("cannot start ") + path);
        }
        out_ = ::fdopen(fds[0], "r");
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The whole tree goes, so that no web process of this run is left to
    // weigh on the next one.
    ~Child() {
        const auto tree = descendants(pid_);
        ::kill(pid_, SIGKILL);
        for (pid_t p : tree) ::kill(p, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::fclose(out_);
        for (int i = 0; i < 200; ++i) {  // up to 2 s for the orphans to be reaped
            bool alive = false;
            for (pid_t p : tree) alive = alive || ::kill(p, 0) == 0;
            if (!alive) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    pid_t pid() const { return pid_; }

    // The next line that starts with `prefix`.
    std::string line(const char* prefix) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, out_)) {
            if (std::strncmp(buf, prefix, std::strlen(prefix)) == 0) return buf;
        }
        throw std::runtime_error("the program ended before printing " + std::string(prefix));
    }

    long tree_private_kb() const {
        long total = private_kb(pid_);
        for (pid_t p : descendants(pid_)) total += private_kb(p);
        return total;
    }

private:
    pid_t pid_ = 0;
    std::FILE* out_ = nullptr;
};

// The order of round `r`: the first program rotates.
std::array<int, kProgramCount> order(int round) {
    std::array<int, kProgramCount> o{};
    for (int i = 0; i < kProgramCount; ++i) o[i] = (round + i) % kProgramCount;
    return o;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// One row: a figure of each program per round.
struct Row {
    std::string key;  // prefix of the row's counters
    std::string work;
    std::string unit;
    std::array<std::vector<double>, kProgramCount> values;

    std::vector<double> ratios(int program) const {
        std::vector<double> r;
        for (std::size_t i = 0; i < values[program].size(); ++i) r.push_back(values[program][i] / values[kBare][i]);
        return r;
    }
    void report(benchmark::State& state) const {
        static constexpr const char* kShort[kProgramCount] = {"bare", "shell", "program"};
        for (int p = 0; p < kProgramCount; ++p) state.counters[key + "_" + kShort[p] + "_" + unit] = median(values[p]);
        for (int p : {kShell, kApp}) {
            const auto r = ratios(p);
            const std::string name = key + "_" + kShort[p] + "/bare";
            state.counters[name] = median(r);
            state.counters[name + "_min"] = *std::min_element(r.begin(), r.end());
            state.counters[name + "_max"] = *std::max_element(r.begin(), r.end());
        }
    }
};

std::vector<Row> g_rows;

// Rows are made before any benchmark runs, so references to them stay valid.
Row& row(const std::string& key) {
    for (auto& r : g_rows) {
        if (r.key == key) return r;
    }
    throw std::logic_error("no row " + key);
}

void make_rows() {
    g_rows = {
        Row{"start", "exec -> first page script", "ms", {}},
        Row{"memory", "private memory of the process tree, 3 s after the first script", "MB", {}},
        Row{"seq", "command round trip, sequential, per call", "us", {}},
        Row{"conc", "command round trips, 100 in flight, per call", "us", {}},
    };
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Start-up and memory in the same runs: the 3 s wait also lets the machine
// settle before the next program starts.
void StartAndMemory(benchmark::State& state) {
    Row& start = row("start");
    Row& memory = row("memory");
    int round = 0;
    for (auto _ : state) {
        double app_seconds = 0;
        for (int p : order(round)) {
            const auto t0 = std::chrono::steady_clock::now();
            Child child(kPrograms[p].path, {});
            child.line("first-script");
            const double s = seconds_since(t0);
            start.values[p].push_back(s * 1000);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            memory.values[p].push_back(child.tree_private_kb() / 1024.0);
            if (p == kApp) app_seconds = s;
        }
        state.SetIterationTime(app_seconds);
        ++round;
    }
    start.report(state);
    memory.report(state);
}

// One process per program and round; the page times its own round trips.
void RoundTrips(benchmark::State& state) {
    Row& sequential = row("seq");
    Row& concurrent = row("conc");
    int round = 0;
    for (auto _ : state) {
        double app_seconds = 0;
        for (int p : order(round)) {
            std::vector<std::string> args{std::to_string(g_calls)};
            if (kPrograms[p].command) args.emplace_back(kPrograms[p].command);
            Child child(kPrograms[p].path, std::move(args));
            std::istringstream result(child.line("result").substr(6));
            int count = 0;
            double sequential_ms = 0, concurrent_ms = 0;
            result >> count >> sequential_ms >> concurrent_ms;
            // Per call, in microseconds.
            sequential.values[p].push_back(sequential_ms * 1000 / count);
            concurrent.values[p].push_back(concurrent_ms * 1000 / count);
            if (p == kApp) app_seconds = sequential_ms / 1000;
        }
        state.SetIterationTime(app_seconds);
        ++round;
    }
    sequential.report(state);
    concurrent.report(state);
    state.SetItemsProcessed(state.iterations() * g_calls);
}

void print_table() {
    std::printf("\n| work | bare window | shell library | program | shell/bare | program/bare |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Row& r : g_rows) {
        if (r.values[kBare].empty()) continue;
        std::printf("| %s (%s, %zu rounds) | %.1f | %.1f | %.1f |", r.work.c_str(), r.unit.c_str(),
                    r.values[kBare].size(), median(r.values[kBare]), median(r.values[kShell]), median(r.values[kApp]));
        for (int p : {kShell, kApp}) {
            const auto q = r.ratios(p);
            std::printf(" %.2f (%.2f-%.2f) |", median(q), *std::min_element(q.begin(), q.end()),
                        *std::max_element(q.begin(), q.end()));
        }
        std::printf("\n");
    }
    std::printf("\nMedians of paired rounds; ratios: median (range) of the per-round ratios.\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) g_rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strncmp(argv[i], "--calls=", 8) == 0) g_calls = std::max(100, std::atoi(argv[i] + 8));
        else rest.push_back(argv[i]);
    }
    int rest_argc = static_cast<int>(rest.size());
    make_rows();
    benchmark::RegisterBenchmark("StartAndMemory", StartAndMemory)
        ->Iterations(g_rounds)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RoundTrips", RoundTrips)
        ->Iterations(std::max(1, g_rounds / 2))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&rest_argc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    return 0;
}
