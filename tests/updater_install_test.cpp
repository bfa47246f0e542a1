// Whole update checks against an HTTPS server on loopback: the manifest, the
// dialogs (answered by the test), the download, the signature and the
// replacement of a stand-in executable in a temporary install folder.
#include "check.h"
#include "fixtures/updater/support.h"
#include "hooks.h"
#include "minisign.h"
#include "transfer.h"
#include "vestoro/tasks/spawn.h"
#include "vestoro/updater/updater.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

namespace vestoro::updater {
namespace {

using namespace updater_test;
using nlohmann::json;

// Describes what one test case publishes; the defaults give a valid 1.2.0 package for this
// platform, signed with the trusted key.
struct Publish {
    std::string version = "1.2.0";
    bool other_key = false;      // signed with a key the program does not trust
    bool tamper = false;         // the served package differs from the signed one
    bool package = true;         // the package is served
    bool manifest = true;        // the manifest is served
    bool this_platform = true;   // the manifest lists linux-x86_64
    std::size_t size = 4096;     // package size
};

struct Dialog {
    std::string title, text;
};

class UpdaterInstall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        make_certs(dir_->path);
        // The settings trust only key_; other_key_ signs the packages the program must refuse.
        key_ = new SigningKey(dir_->path / "key");
        other_key_ = new SigningKey(dir_->path / "other");
        fs::create_directories(dir_->path / "www");
        // The server logs one JSON line per request, which requests() reads back.
        server_ = start_tls_server(dir_->path, dir_->path / "www", log_path());
        port_ = server_.read_line();
    }
    static void TearDownTestSuite() {
        server_.wait();
        delete other_key_;
        delete key_;
        delete dir_;
    }

    void SetUp() override {
        ASSERT_FALSE(port_.empty()) << "the test server did not start";
        // Each test gets its own prefix (c1, c2, ...), so its served files, install folder and log
        // entries stay apart from those of the other tests.
        case_ = "c" + std::to_string(++counter_);
        install_dir_ = dir_->path / ("install-" + case_);
        target_ = install_dir_ / "vestoro";
        // The target starts as kOldProgram with mode 0755; each case expects either this content
        // or the new program, still with mode 0755.
        write_file(target_, kOldProgram);
        fs::permissions(target_, fs::perms(0755));
        testing::Hooks h;
        h.ca_file = (dir_->path / "tls/ca.pem").string();
        // Records each restart instead of running the program, so restarts_ can be checked.
        h.restart = [this](const fs::path& exe, const std::vector<std::string>& args) {
            restarts_.push_back({exe, args});
        };
        testing::set_hooks(std::move(h));
    }
    void TearDown() override { testing::set_hooks({}); }

    static fs::path log_path() { return dir_->path / "requests.log"; }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + "/" + case_ + "/" + path; }
    // The manifest is published under linux/x86_64/1.1.1/latest.json, so the check must expand
    // these templates to those three values.
    std::string endpoint() const { return url("{{target}}/{{arch}}/{{current_version}}/latest.json"); }
    // Unique per case and padded with package_size_ dots; with the default size, the c1 package is
    // "new program of c1" followed by 4096 dots.
    std::string new_program() const { return "new program of " + case_ + std::string(package_size_, '.'); }

    void publish(const Publish& p) {
        package_size_ = p.size;
        // The signature is made from a copy outside the served folder, so a tampered package
        // differs from it only by its trailing "!".
        const fs::path signed_copy = dir_->path / "signed" / case_;
        write_file(signed_copy, new_program());
        const std::string signature = (p.other_key ? *other_key_ : *key_).sign(signed_copy);
        const fs::path www = dir_->path / "www" / case_;
        if (p.package) write_file(www / "vestoro-new", p.tamper ? new_program() + "!" : new_program());
        // A Windows entry is always listed, so other_platforms_only still serves a platforms
        // object, just without linux-x86_64.
        json platforms = {{"windows-x86_64", {{"url", url("setup.exe")}, {"signature", "x"}, {"with_elevated_task", true}}}};
        if (p.this_platform) {
            platforms["linux-x86_64"] = {{"url", url("vestoro-new")}, {"signature", signature}, {"with_elevated_task", false}};
        }
        const json manifest = {{"version", p.version}, {"notes", "Faster drawings.\nFewer crashes."},
                               {"pub_date", "2024-05-01T10:00:00Z"}, {"platforms", platforms}};
        // Written at the path the endpoint expands to for version 1.1.1.
        if (p.manifest) write_file(www / "linux/x86_64/1.1.1/latest.json", manifest.dump());
    }

    CheckSettings settings() const {
        shell::UpdaterConfig config;
        config.active = true;
        config.dialog = true;
        config.endpoints = {endpoint()};
        config.public_key = key_->public_key();
        // The program runs as 1.1.1 and installs over target_.
        return {"Vestoro", *shell::SemVer::parse("1.1.1"), config, target_};
    }

    // The dialogs are answered in this order (no, once the list runs out).
    void answer(std::vector<bool> answers) {
        auto h = testing::hooks();
        // The n-th dialog gets answers[n - 1], and false once the list runs out; with answers
        // {true}, for example, the second dialog gives 2 > 1, so false.
        h.dialog = [this, answers = std::move(answers)](const std::string& title, const std::string& text) {
            // The mutex guards dialogs_ whenever the hook records a dialog.
            std::lock_guard lk(mutex_);
            dialogs_.push_back({title, text});
            return dialogs_.size() <= answers.size() && answers[dialogs_.size() - 1];
        };
        testing::set_hooks(std::move(h));
    }

    CheckReport run() { return tasks::block_on(run_check(settings())); }

    // The requests of this test, as the server logged them.
    std::vector<json> requests() const {
        std::vector<json> out;
        // Keeps only the entries whose path starts with "/<case>/", so requests from earlier tests
        // are ignored.
        std::istringstream in(read_file(log_path()));
        for (std::string line; std::getline(in, line);) {
            json r = json::parse(line);
            if (r["path"].get<std::string>().starts_with("/" + case_ + "/")) out.push_back(r);
        }
        return out;
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(install_dir_)) {
            // Any name other than "vestoro" in the install folder is a file the update left
            // behind.
            if (e.path().filename() != "vestoro") names.push_back(e.path().filename().string());
        }
        return names;
    }

    static constexpr const char* kOldProgram = "old program";
    static inline TempDir* dir_;
    static inline SigningKey* key_;
    static inline SigningKey* other_key_;
    static inline Child server_;
    static inline std::string port_;
    static inline int counter_ = 0;

    std::string case_;
    fs::path install_dir_, target_;
    std::size_t package_size_ = 0;
    std::mutex mutex_;
    std::vector<Dialog> dialogs_;
    std::vector<std::pair<fs::path, std::vector<std::string>>> restarts_;
};

struct InstallCase {
    const char* name;
    Publish publish;
    std::vector<bool> answers;
    Outcome outcome;
    bool installed;  // the new program replaced the old one
    std::size_t dialogs;
    bool package_requested;
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class UpdaterInstallCases : public UpdaterInstall, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(UpdaterInstallCases, Check) {
    const InstallCase& c = GetParam();
    publish(c.publish);
    answer(c.answers);
    const CheckReport report = run();

    EXPECT_EQ(report.outcome, c.outcome) << report.detail;
    EXPECT_EQ(read_file(target_), c.installed ? new_program() : kOldProgram);
    EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0755));
    // No file may remain beside the program, whether the update succeeded or failed.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    ASSERT_EQ(dialogs_.size(), c.dialogs);
    if (c.dialogs >= 1) {
        EXPECT_EQ(dialogs_[0].title, "A new version of Vestoro is available! ");
        EXPECT_EQ(dialogs_[0].text,
                  "Vestoro 1.2.0 is now available -- you have 1.1.1.\n\nWould you like to install it now?\n\n"
                  "Release Notes:\nFaster drawings.\nFewer crashes.");
    }
    if (c.dialogs == 2) {
        EXPECT_EQ(dialogs_[1].title, "Ready to Restart");
        EXPECT_EQ(dialogs_[1].text, "The installation was successful, do you want to restart the application now?");
    }

    if (c.outcome == Outcome::Restarting) {
        ASSERT_EQ(restarts_.size(), 1u);
        EXPECT_EQ(restarts_[0].first, target_);
        ASSERT_FALSE(restarts_[0].second.empty());
        // The restart is given this test binary's own path as its first argument.
        EXPECT_EQ(fs::path(restarts_[0].second[0]).filename(), "updater_install_test");
    } else {
        EXPECT_TRUE(restarts_.empty());
    }

    const auto log = requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0]["path"], "/" + case_ + "/linux/x86_64/1.1.1/latest.json");
    EXPECT_EQ(log[0]["accept"], "application/json");
    EXPECT_EQ(log[0]["user_agent"], kUserAgent);
    // The package is requested only after the user accepts a validly signed offer for this
    // platform, so a refused key, a missing manifest or a declined offer leaves a single request.
    ASSERT_EQ(log.size(), c.package_requested ? 2u : 1u);
    if (c.package_requested) {
        EXPECT_EQ(log[1]["path"], "/" + case_ + "/vestoro-new");
        EXPECT_EQ(log[1]["accept"], "application/octet-stream");
        EXPECT_EQ(log[1]["user_agent"], kUserAgent);
    }
}

// Each helper changes one field of the default Publish.
Publish tampered() { Publish p; p.tamper = true; return p; }
Publish other_key() { Publish p; p.other_key = true; return p; }
Publish no_package() { Publish p; p.package = false; return p; }
Publish no_manifest() { Publish p; p.manifest = false; return p; }
Publish version(const char* v) { Publish p; p.version = v; return p; }
Publish other_platforms_only() { Publish p; p.this_platform = false; return p; }

// The fields are the published state, the answers, the outcome, whether the program was replaced,
// the dialog count and whether the package was requested. A tampered package is downloaded after
// one "yes" and then fails, while a manifest signed with another key is refused with no dialog and
// no download.
INSTANTIATE_TEST_SUITE_P(
    Updater, UpdaterInstallCases,
    ::testing::Values(
        InstallCase{"InstallsAndRestarts", {}, {true, true}, Outcome::Restarting, true, 2, true},
        InstallCase{"InstallsRestartDeclined", {}, {true, false}, Outcome::Installed, true, 2, true},
        InstallCase{"UserDeclines", {}, {false}, Outcome::Declined, false, 1, false},
        InstallCase{"TamperedPackageNeverInstalls", tampered(), {true, true}, Outcome::Failed, false, 1, true},
        InstallCase{"OtherKeyIsRefusedBeforeAsking", other_key(), {true, true}, Outcome::Failed, false, 0, false},
        InstallCase{"PackageNotFound", no_package(), {true, true}, Outcome::Failed, false, 1, true},
        InstallCase{"ManifestNotFound", no_manifest(), {true, true}, Outcome::Failed, false, 0, false},
        InstallCase{"SameVersionAsksNothing", version("1.1.1"), {true, true}, Outcome::UpToDate, false, 0, false},
        InstallCase{"NoPackageForThisPlatform", other_platforms_only(), {true, true}, Outcome::UpToDate, false, 0,
                    false}),
    [](const ::testing::TestParamInfo<InstallCase>& info) { return std::string(info.param.name); });

TEST_F(UpdaterInstall, NoServerEndsTheCheck) {
    // A loopback port that nothing listens on.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(s);
    answer({true, true});
    auto config = settings();
    // ntohs turns the port from network byte order back into a number.
    config.config.endpoints = {"https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/latest.json"};
    const CheckReport report = tasks::block_on(run_check(config));
    EXPECT_EQ(report.outcome, Outcome::Failed);
    // No dialog appears because the manifest never arrived.
    EXPECT_TRUE(dialogs_.empty());
    EXPECT_EQ(read_file(target_), kOldProgram);
}

TEST_F(UpdaterInstall, PlainHttpEndpointIsRefused) {
    publish({});
    answer({true, true});
    auto config = settings();
    // The manifest exists at this path, so the failure comes from the plain http scheme, not from
    // a missing file.
    config.config.endpoints = {"http://127.0.0.1:" + port_ + "/" + case_ + "/linux/x86_64/1.1.1/latest.json"};
    const CheckReport report = tasks::block_on(run_check(config));
    EXPECT_EQ(report.outcome, Outcome::Failed);
    EXPECT_NE(report.detail.find("not an https address"), std::string::npos) << report.detail;
    EXPECT_TRUE(dialogs_.empty());
}

TEST_F(UpdaterInstall, FullDiskLeavesTheProgramAsItWas) {
    Publish p;
    p.size = 512 * 1024;
    publish(p);
    answer({true, true});
    // A file-size limit makes every write past 64 KiB fail, as a full disk does.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 64 KiB, far below the 512 KiB package, so writing the download fails partway through.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const CheckReport report = run();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(report.outcome, Outcome::Failed);
    EXPECT_NE(report.detail.find("cannot write"), std::string::npos) << report.detail;
    EXPECT_EQ(read_file(target_), kOldProgram);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(restarts_.empty());
}

TEST_F(UpdaterInstall, StartAndCheckAgainRunAsTasks) {
    publish({});
    // The answers are yes to the first offer, yes to the restart, and no to the second offer.
    answer({true, true, false});  // install and restart, then decline the second offer
    std::mutex m;
    std::condition_variable cv;
    std::deque<CheckReport> reports;
    auto h = testing::hooks();
    // start() is given no target of its own, so this hook makes it install over target_.
    h.install_target = target_;
    // Each finished check is queued and signalled, because start() and check_again() return
    // without a report.
    h.finished = [&](const CheckReport& r) {
        std::lock_guard lk(m);
        reports.push_back(r);
        cv.notify_all();
    };
    testing::set_hooks(h);
    auto next_report = [&]() -> std::optional<CheckReport> {
        std::unique_lock lk(m);
        // Gives up after 60 s with an empty optional, so a check that never reports fails the test
        // instead of hanging it.
        if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return !reports.empty(); })) return std::nullopt;
        CheckReport r = reports.front();
        reports.pop_front();
        return r;
    };

    shell::Context context;
    context.product_name = "Vestoro";
    context.version = *shell::SemVer::parse("1.1.1");
    context.updater = settings().config;
    start(context);
    auto first = next_report();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->outcome, Outcome::Restarting) << first->detail;
    // Because the restart hook only records the call, the program has already been replaced when
    // Restarting is reported.
    EXPECT_EQ(read_file(target_), new_program());

    // The context still says 1.1.1, so the same offer comes again and gets the third answer, no.
    check_again();
    auto second = next_report();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->outcome, Outcome::Declined) << second->detail;
    EXPECT_EQ(dialogs_.size(), 3u);
    // The second check stops at the declined offer, so the package is requested only once.
    EXPECT_EQ(requests().size(), 3u);  // manifest, package, manifest
}

TEST_F(UpdaterInstall, EventDuringACheckJoinsItAndTheNextOneAfterTheTimeLimitRunsACheck) {
    // A manifest that trickles for ever: only the time limit ends the check.
    std::mutex m;
    std::condition_variable cv;
    std::vector<CheckReport> reports;
    auto h = testing::hooks();
    h.install_target = target_;
    UpdateLimits limits = build_limits();
    // Limits the manifest transfer to 1500 ms, which is the only way the trickling manifest can
    // end.
    limits.manifest.time_limit = std::chrono::milliseconds(1500);
    h.limits = limits;
    h.finished = [&](const CheckReport& r) {
        std::lock_guard lk(m);
        reports.push_back(r);
        cv.notify_all();
    };
    testing::set_hooks(h);
    answer({true, true});
    auto wait_reports = [&](std::size_t n) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return reports.size() >= n; });
    };
    auto requests_now = [&] { return requests().size(); };

    shell::Context context;
    context.product_name = "Vestoro";
    context.version = *shell::SemVer::parse("1.1.1");
    context.updater = settings().config;
    context.updater.endpoints = {url("trickle")};
    const auto started = std::chrono::steady_clock::now();
    start(context);
    // The server has the request before the event comes.
    for (int i = 0; i < 500 && requests_now() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(requests_now(), 1u);
    // This event comes while the first check is still running.
    check_again();
    ASSERT_TRUE(wait_reports(1));
    const auto took = std::chrono::steady_clock::now() - started;
    // At least 1500 ms, because only the time limit ends the transfer.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(10));
    {
        std::lock_guard lk(m);
        ASSERT_EQ(reports.size(), 1u);  // the event joined the running check
        EXPECT_EQ(reports[0].outcome, Outcome::Failed);
        EXPECT_NE(reports[0].detail.find("time limit of 1500 ms"), std::string::npos) << reports[0].detail;
    }
    // Still one request, so the event started no transfer of its own.
    EXPECT_EQ(requests_now(), 1u);

    // The first check has ended, so this event runs a new check, which makes a second request.
    check_again();
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(requests_now(), 2u);
    // Neither check got a manifest, so no dialog was shown.
    EXPECT_TRUE(dialogs_.empty());
}

// Checks the built-in updater settings rather than the test server's.
TEST(UpdaterBuildSettings, EndpointIsHttpsAndKeyParses) {
    const auto c = build_settings();
    EXPECT_TRUE(c.active);
    EXPECT_TRUE(c.dialog);
    ASSERT_EQ(c.endpoints.size(), 1u);
    EXPECT_TRUE(c.endpoints[0].starts_with("https://"));
    EXPECT_NE(c.endpoints[0].find("/cdn-vestoro/updater/"), std::string::npos);
    // The built-in public key must parse as a minisign public key.
    EXPECT_TRUE(minisign::parse_public_key(c.public_key).has_value());
}

}  // namespace
}  // namespace vestoro::updater
