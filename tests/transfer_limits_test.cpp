// Hostile HTTP answers (endless, trickling) against every transfer the
// program makes: the update manifest, the update package and the page's
// http.fetch. Each case runs in a child process under a memory limit, the way
// the program runs the transfer, while the child keeps calling commands; the
// child reports how the transfer ended and how the commands fared.
#include "command_interface/run_app.h"
#include "fixtures/updater/support.h"
#include "hooks.h"
#include "vestoro/updater/updater.h"
#include "vestoro/window_shell/headless.h"

#ifdef VESTORO_LIMITS_PAGE_FETCH
#include "http_client.h"
#endif

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

namespace {

using namespace updater_test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// RLIMIT_AS cannot hold a sanitizer's shadow memory: those builds run the
// cases without the memory limit (the size limits still bound the transfer).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryLimitApplies = false;
#else
constexpr bool kMemoryLimitApplies = true;
#endif

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Peak virtual size and peak resident size of this process, in KiB.
std::pair<long, long> peaks() {
    std::ifstream in("/proc/self/status");
    long vm = 0, rss = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmPeak:")) vm = std::stol(line.substr(7));
        if (line.starts_with("VmHWM:")) rss = std::stol(line.substr(6));
    }
    return {vm, rss};
}

// --- the child ----------------------------------------------------------------

// Runs the transfer the spec names and calls commands until it ends; prints
// one JSON line and leaves at once (a transfer that did not end may still
// hold a thread).
[[noreturn]] void run_child(const json& spec) {
    vestoro::shell::headless::HeadlessApp app(vestoro::command_interface::build_app());
    auto done = std::make_shared<std::promise<json>>();
    auto ended = done->get_future();
    const std::string kind = spec["kind"];
    // The runtime's workers start with the first command, before any limit.
    if (!app->call("dwg_import_size", {{"hnd", "none"}}).success) std::_Exit(3);
    if (const rlim_t room = spec["headroom"]; room && kMemoryLimitApplies) {
        // Little room above what the started program takes: the transfer
        // runs out of memory before it reaches its size limit.
        std::ifstream in("/proc/self/status");
        rlim_t size = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("VmSize:")) size = std::stoull(line.substr(7)) << 10;
        }
        const rlimit as{size + room, size + room};
        if (size == 0 || ::setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(4);
    }

    const auto start = Clock::now();
    if (kind == "page") {
#ifdef VESTORO_LIMITS_PAGE_FETCH
        // As the bridge runs it: on a detached thread of its own.
        std::thread([done, spec] {
            vestoro::shell::gtk::HttpRequest request;
            request.url = spec["url"];
            if (const std::uint64_t b = spec["max_bytes"]; b) request.limits.max_bytes = b;
            if (const long ms = spec["time_limit_ms"]; ms) request.limits.time_limit = std::chrono::milliseconds(ms);
            auto r = vestoro::shell::gtk::http_fetch({"http://**/*", "https://**/*"}, std::move(request));
            done->set_value(r ? json{{"ok", true}, {"status", (*r)["status"]}} : json{{"ok", false}, {"detail", r.error()}});
        }).detach();
#endif
    } else {
        vestoro::updater::testing::Hooks h;
        h.ca_file = spec["ca_file"];
        h.install_target = spec["install_target"].get<std::string>();
        h.dialog = [](const std::string&, const std::string&) { return true; };
        h.finished = [done](const vestoro::updater::CheckReport& r) {
            done->set_value(json{{"ok", r.outcome != vestoro::updater::Outcome::Failed}, {"detail", r.detail}});
        };
        auto limits = vestoro::updater::build_limits();
        auto& limit = kind == "manifest" ? limits.manifest : limits.package;
        if (const std::uint64_t b = spec["max_bytes"]; b) limit.max_bytes = b;
        if (const long ms = spec["time_limit_ms"]; ms) limit.time_limit = std::chrono::milliseconds(ms);
        h.limits = limits;
        vestoro::updater::testing::set_hooks(std::move(h));
        vestoro::shell::Context context;
        context.product_name = "Vestoro";
        context.version = *vestoro::shell::SemVer::parse("1.1.1");
        context.updater.active = true;
        context.updater.dialog = true;
        context.updater.endpoints = {spec["endpoint"].get<std::string>()};
        context.updater.public_key = spec["public_key"];
        vestoro::updater::start(context);
    }

    // A runtime command and the inline one, in turn, until the transfer ends.
    long commands = 0, slowest = 0;
    do {
        const auto asked = Clock::now();
        const auto reply = commands % 2 == 0 ? app->call("dwg_import_size", {{"hnd", "none"}})
                                             : app->call("create_leica_auth_string", {{"sessionId", 7}});
        if (!reply.success) {
            std::fprintf(stderr, "command failed: %s\n", reply.json.c_str());
            std::_Exit(3);
        }
        slowest = std::max(slowest, elapsed_ms(asked));
        ++commands;
    } while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    json report = ended.get();
    const auto [vm, rss] = peaks();
    report["elapsed_ms"] = elapsed_ms(start);
    report["commands"] = commands;
    report["slowest_command_ms"] = slowest;
    report["peak_vm_kib"] = vm;
    report["peak_rss_kib"] = rss;
    std::printf("%s\n", report.dump().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

// --- the parent -----------------------------------------------------------------

struct Ending {
    bool reported = false;  // the child printed its report
    int signal = 0;         // what ended the child, if a signal did
    long ran_ms = 0;
    json report;
};

// Starts this test program as a child with the spec, under an address-space
// limit (and a file-size limit, so that a runaway download cannot fill the
// disk), and waits for its report for at most `patience`.
Ending run_limited(const json& spec, rlim_t address_space, std::chrono::milliseconds patience) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string text = spec.dump();
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--limit-child"),
                               const_cast<char*>(text.c_str()), nullptr};
    // One malloc arena: each further one would reserve 64 MiB of address
    // space, so the limit would bound the arenas rather than what is used.
    std::string arenas = "MALLOC_ARENA_MAX=1";
    std::vector<char*> env = {arenas.data()};
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("MALLOC_ARENA_MAX=")) env.push_back(*e);
    }
    env.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(out[1], 1);
        if (kMemoryLimitApplies) {
            const rlimit as{address_space, address_space};
            ::setrlimit(RLIMIT_AS, &as);
        }
        const rlimit fsize{64 << 20, 64 << 20};
        ::setrlimit(RLIMIT_FSIZE, &fsize);
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
        ::execve(argv[0], argv.data(), env.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Ending e;
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (true) {
        const long left = patience.count() - elapsed_ms(start);
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
        if (line.find('\n') != std::string::npos) break;
    }
    e.ran_ms = elapsed_ms(start);
    ::kill(pid, SIGKILL);  // a child that reported has left already
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) e.signal = WTERMSIG(status);
    if (const auto nl = line.find('\n'); nl != std::string::npos) {
        e.reported = true;
        e.report = json::parse(line.substr(0, nl));
    }
    return e;
}

enum class Kind { Manifest, Package, Page };

struct LimitCase {
    const char* name;
    Kind kind;
    const char* route;          // "endless", "trickle", "endless-headers"; "oversized": a declared length
    rlim_t memory_limit;        // RLIMIT_AS of the child
    rlim_t headroom;            // if set: the limit becomes the child's size once started plus this
    std::uint64_t max_bytes;    // the transfer's limits in this case (0: the default)
    long time_limit_ms;
    const char* expected;       // in the failure's text
    long must_end_within_ms;    // from the child's start
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class TransferLimits : public ::testing::TestWithParam<LimitCase> {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        make_certs(dir_->path);
        key_ = new SigningKey(dir_->path / "key");
        fs::create_directories(dir_->path / "www");
        const std::string root = (dir_->path / "www").string(), log = (dir_->path / "requests.log").string();
        https_ = start_tls_server(dir_->path, root, log);
        https_port_ = https_.read_line();
        http_ = Child::spawn({"python3", fixture("https_server.py").string(), "--root", root, "--log", log}, true);
        http_port_ = http_.read_line();
    }
    static void TearDownTestSuite() {
        http_.wait();
        https_.wait();
        delete key_;
        delete dir_;
    }

    // The spec the child runs for this case.
    json spec(const LimitCase& c) const {
        const std::string name = c.name;
        const std::string https = "https://127.0.0.1:" + https_port_ + "/" + name + "/";
        json s = {{"kind", c.kind == Kind::Page ? "page" : c.kind == Kind::Manifest ? "manifest" : "package"},
                  {"ca_file", (dir_->path / "tls/ca.pem").string()},
                  {"public_key", key_->public_key()},
                  {"install_target", (dir_->path / ("install-" + name) / "vestoro").string()},
                  {"headroom", c.headroom},
                  {"max_bytes", c.max_bytes},
                  {"time_limit_ms", c.time_limit_ms}};
        write_file(dir_->path / ("install-" + name) / "vestoro", "old program");
        if (c.kind == Kind::Manifest) s["endpoint"] = https + c.route;
        // A static file: its length is declared.
        if (std::string_view(c.route) == "oversized") write_file(dir_->path / "www" / name / c.route, std::string(300000, ' '));
        if (c.kind == Kind::Package) {
            // A manifest that offers a package whose signer the program trusts.
            const fs::path signed_copy = dir_->path / ("signed-" + name);
            write_file(signed_copy, "the signed program");
            const json manifest = {{"version", "1.2.0"}, {"notes", "n"}, {"pub_date", "2024-05-01T10:00:00Z"},
                                   {"platforms", {{"linux-x86_64", {{"url", https + c.route},
                                                                    {"signature", key_->sign(signed_copy)}}}}}};
            write_file(dir_->path / "www" / name / "latest.json", manifest.dump());
            s["endpoint"] = https + "latest.json";
        }
        if (c.kind == Kind::Page) s["url"] = "http://127.0.0.1:" + http_port_ + "/" + name + "/" + c.route;
        return s;
    }

    static inline TempDir* dir_;
    static inline SigningKey* key_;
    static inline Child https_, http_;
    static inline std::string https_port_, http_port_;
};

TEST_P(TransferLimits, EndsWithinItsLimitWhileCommandsAreAnswered) {
    const LimitCase& c = GetParam();
    ASSERT_FALSE(https_port_.empty() || http_port_.empty()) << "a test server did not start";
#ifndef VESTORO_LIMITS_PAGE_FETCH
    if (c.kind == Kind::Page) GTEST_SKIP() << "the page's http.fetch is part of the GTK backend";
#endif
    if (c.headroom && !kMemoryLimitApplies) GTEST_SKIP() << "no memory limit in this build";
    const auto patience = std::chrono::milliseconds(c.must_end_within_ms + 15000);
    const Ending e = run_limited(spec(c), c.memory_limit, patience);

    ASSERT_EQ(e.signal, 0) << "the program died of signal " << e.signal << " after " << e.ran_ms << " ms";
    ASSERT_TRUE(e.reported) << "the transfer was still running after " << e.ran_ms << " ms";
    const json& r = e.report;
    EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
    EXPECT_NE(r.value("detail", "").find(c.expected), std::string::npos) << r.dump();
    EXPECT_LE(r["elapsed_ms"].get<long>(), c.must_end_within_ms) << r.dump();
    EXPECT_GE(r["commands"].get<long>(), 1) << r.dump();
    EXPECT_LT(r["slowest_command_ms"].get<long>(), 2000) << r.dump();
    const std::string limit = !kMemoryLimitApplies ? "none"
                              : c.headroom         ? "started size + " + std::to_string(c.headroom >> 20) + " MiB"
                                                   : std::to_string(c.memory_limit >> 20) + " MiB";
    std::printf("[ limits   ] %s: memory limit %s, ran %ld ms, %ld commands answered (slowest %ld ms), "
                "peak VM %ld MiB, peak RSS %ld MiB: %s\n",
                c.name, limit.c_str(),
                r["elapsed_ms"].get<long>(), r["commands"].get<long>(), r["slowest_command_ms"].get<long>(),
                r["peak_vm_kib"].get<long>() >> 10, r["peak_rss_kib"].get<long>() >> 10,
                r.value("detail", "").c_str());
}

constexpr rlim_t kGiB = rlim_t(1) << 30;

INSTANTIATE_TEST_SUITE_P(
    Hostile, TransferLimits,
    ::testing::Values(
        // The build's limits wherever the case runs quickly with them; the
        // package's size and every time limit are made small.
        LimitCase{"EndlessManifest", Kind::Manifest, "endless", kGiB, 0, 0, 0,
                  "larger than the size limit of 262144 bytes", 10000},
        LimitCase{"OversizedManifest", Kind::Manifest, "oversized", kGiB, 0, 0, 0,
                  "larger than the size limit of 262144 bytes", 10000},
        LimitCase{"TricklingManifest", Kind::Manifest, "trickle", kGiB, 0, 0, 2000, "time limit of 2 s", 6000},
        LimitCase{"ManifestOutOfMemory", Kind::Manifest, "endless", kGiB, 128 << 20, kGiB, 0, "out of memory", 10000},
        LimitCase{"EndlessPackage", Kind::Package, "endless", kGiB, 0, 8 << 20, 0,
                  "larger than the size limit of 8388608 bytes", 10000},
        LimitCase{"TricklingPackage", Kind::Package, "trickle", kGiB, 0, 0, 2000, "time limit of 2 s", 6000},
        LimitCase{"EndlessPageFetch", Kind::Page, "endless", 2 * kGiB, 0, 0, 0,
                  "larger than the size limit of 268435456 bytes", 15000},
        LimitCase{"TricklingPageFetch", Kind::Page, "trickle", kGiB, 0, 0, 2000, "time limit of 2 s", 6000},
        LimitCase{"OversizedPageFetch", Kind::Page, "oversized", kGiB, 0, 262144, 0,
                  "larger than the size limit of 262144 bytes", 10000},
        LimitCase{"PageFetchOutOfMemory", Kind::Page, "endless", kGiB, 128 << 20, 0, 0, "out of memory", 10000},
        LimitCase{"EndlessPageHeaders", Kind::Page, "endless-headers", kGiB, 0, 0, 2000, "Too large response headers", 6000}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--limit-child") run_child(json::parse(argv[2]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
