// The update helper: the manifest transfer it makes for the check is the
// one the program would make in process, the check never loads libcurl, and
// a helper that is missing, crashes, answers too much or never answers ends
// the check with a clear text within the transfer's time limit.
#include "check.h"
#include "fetch_helper.h"
#include "fixtures/updater/support.h"
#include "helper_answer.h"
#include "hooks.h"
#include "transfer.h"
#include "vestoro/tasks/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace vestoro::updater {
namespace {

using namespace updater_test;
using Clock = std::chrono::steady_clock;

// /proc/self/maps lists every file mapped into this process, so any loaded path containing
// "/libcurl" shows up here.
bool libcurl_loaded() { return read_file("/proc/self/maps").find("/libcurl") != std::string::npos; }

class UpdaterHelper : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One folder, one server and one port are shared by all the tests of the suite; they are
        // created once here and released in TearDownTestSuite.
        dir_ = new TempDir;
        make_certs(dir_->path);
        fs::create_directories(dir_->path / "www");
        write_file(dir_->path / "www/manifest.json",
                   R"({"version": "1.1.1", "notes": "", "pub_date": "", "url": "https://h/p", "signature": "s"})");
        // 3000 bytes, well over the 1000-byte limit of the DeclaredLengthOverTheLimit case.
        write_file(dir_->path / "www/oversized", std::string(3000, ' '));
        write_file(dir_->path / "www/folder/index.html", "the folder's page");
        // The server's first output line is its port; it stays empty if the server did not start,
        // and SetUp checks that.
        server_ = start_tls_server(dir_->path, dir_->path / "www", dir_->path / "requests.log");
        port_ = server_.read_line();
    }
    static void TearDownTestSuite() {
        server_.wait();
        delete dir_;
    }
    void SetUp() override { ASSERT_FALSE(port_.empty()) << "the test server did not start"; }
    // Resets the hooks so one test's CA file or helper path does not carry over into the next
    // test.
    void TearDown() override { testing::set_hooks({}); }

    static std::string url(const std::string& path) { return "https://127.0.0.1:" + port_ + "/" + path; }
    static std::string ca_file() { return (dir_->path / "tls/ca.pem").string(); }
    // A check of the test server's manifest, with the test key.
    static CheckSettings manifest_check() {
        // The current version 1.1.1 matches the manifest's version, so a working check ends as
        // UpToDate.
        CheckSettings s{"Vestoro", *shell::SemVer::parse("1.1.1"), {}, dir_->path / "vestoro"};
        s.config.active = true;
        s.config.endpoints = {url("manifest.json")};
        s.config.public_key = SigningKey(dir_->path / "key").public_key();
        return s;
    }

    static inline TempDir* dir_;
    static inline Child server_;
    static inline std::string port_;
};

// First in this program, before anything here loads libcurl in process.
TEST_F(UpdaterHelper, CheckLeavesLibcurlUnloaded) {
    // Skipped rather than failed: once libcurl is mapped, the maps file can no longer show whether
    // the check loaded it.
    if (libcurl_loaded()) GTEST_SKIP() << "libcurl was loaded before this test";
    testing::Hooks h;
    h.ca_file = ca_file();
    testing::set_hooks(std::move(h));
    // block_on runs the check to its end on this thread.
    const CheckReport report = tasks::block_on(run_check(manifest_check()));
    EXPECT_EQ(report.outcome, Outcome::UpToDate) << report.detail;
    // Still absent after a successful check, so the manifest transfer must have run out of
    // process.
    EXPECT_FALSE(libcurl_loaded());
}

struct SameCase {
    const char* name;
    std::string path;  // on the test server; a full address if it has a scheme
    std::uint64_t max_bytes;
    long time_limit_ms;
    bool trusted = true;  // the test CA is given
};

void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class UpdaterHelperSame : public UpdaterHelper, public ::testing::WithParamInterface<SameCase> {};

TEST_P(UpdaterHelperSame, AnswersWhatTheTransferInProcessAnswers) {
    const SameCase& c = GetParam();
    TransferOptions options;
    // An empty CA file means the test CA is not given, so the test server's certificate should not
    // be trusted.
    options.ca_file = c.trusted ? ca_file() : std::string();
    options.limits = {c.max_bytes, std::chrono::milliseconds(c.time_limit_ms)};
    const std::string address = c.path.find("://") != std::string::npos ? c.path : url(c.path);
    const auto in_process = http_get_text(address, "application/json", options);
    const auto helped = fetch_manifest(address, options);
    // Both the body and the failure text must match; both results are printed when they differ.
    EXPECT_EQ(helped, in_process) << (helped ? *helped : helped.error()) << " / "
                                  << (in_process ? *in_process : in_process.error());
}

// Each case runs the same address through both transfers; Trickling gets a 1200 ms time limit
// instead of 10000, and EndlessOverTheLimit a 100000-byte limit. The name generator uses each
// case's name as the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Transfers, UpdaterHelperSame,
    ::testing::Values(SameCase{"Body", "manifest.json", 1000, 10000},
                      SameCase{"RedirectFollowed", "folder", 1000, 10000},
                      SameCase{"NotFound", "missing.json", 1000, 10000},
                      SameCase{"DeclaredLengthOverTheLimit", "oversized", 1000, 10000},
                      SameCase{"EndlessOverTheLimit", "endless", 100000, 10000},
                      SameCase{"Trickling", "trickle", 1000, 1200},
                      SameCase{"UntrustedServer", "manifest.json", 1000, 10000, false},
                      SameCase{"PlainHttp", "http://127.0.0.1:1/latest.json", 1000, 10000}),
    [](const ::testing::TestParamInfo<SameCase>& info) { return std::string(info.param.name); });

// --- helpers that misbehave -----------------------------------------------------

// A printf command that writes these bytes.
std::string printf_bytes(std::string_view bytes) {
    // Every byte becomes a three-digit octal escape inside single quotes, so quotes, newlines and
    // zero bytes reach printf unchanged; the byte 0x41, for example, becomes \101.
    std::string out = "printf '";
    char esc[8];
    for (unsigned char b : bytes) {
        // The escape is a backslash, three digits and a terminating zero, 5 bytes, which fits in
        // the 8-byte buffer.
        std::snprintf(esc, sizeof esc, "\\%03o", b);
        out += esc;
    }
    return out + "'";
}

// The header declares `length` independently of the payload, so the cases can send less than
// declared (AnswersHalf: declares 100, sends 10) or more (declares 2, sends "{}}").
std::string frame(helper_answer::Kind kind, std::uint64_t length, std::string_view payload) {
    const auto h = helper_answer::header(kind, length);
    return std::string(reinterpret_cast<const char*>(h.data()), h.size()) + std::string(payload);
}

constexpr std::uint64_t kMaxBytes = 1000;
// A helper that never answers should be stopped no sooner than 200 + 300 = 500 ms.
constexpr std::chrono::milliseconds kTimeLimit{200}, kSlack{300};

struct FakeCase {
    const char* name;
    std::string script;  // what the helper does after it has noted its process id; empty: no helper
    bool executable;
    bool ok;              // a body
    std::string answer;   // the body or the failure text; "<helper>" stands for the helper's path
    bool stopped_at_the_limit = false;
};

void PrintTo(const FakeCase& c, std::ostream* os) { *os << c.name; }

class UpdaterHelperFails : public UpdaterHelper, public ::testing::WithParamInterface<FakeCase> {};

TEST_P(UpdaterHelperFails, EndsTheTransferWithAClearText) {
    const FakeCase& c = GetParam();
    const fs::path helper = dir_->path / "fake" / c.name;
    const fs::path pid_file = dir_->path / "fake" / (std::string(c.name) + ".pid");
    // A descriptor the program holds open without close-on-exec.
    const int held = ::open("/dev/null", O_RDONLY);
    // At least 3, so it is not one of the standard descriptors the helper may keep.
    ASSERT_GE(held, 3);
    if (!c.script.empty()) {
        // The script first writes its process id; because the cases `exec` their last command, the
        // id stays the same, and the test can check that the process was reaped.
        std::string script = "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\n" + c.script + "\n";
        const std::string fd = std::to_string(held);
        // Replaces each "HELD" (4 characters) with the held descriptor's number, for the
        // InheritsNoDescriptors case.
        for (std::size_t at; (at = script.find("HELD")) != std::string::npos;) script.replace(at, 4, fd);
        write_file(helper, script);
        // A 0644 script cannot be executed, which gives NotExecutable's "Permission denied".
        fs::permissions(helper, c.executable ? fs::perms(0755) : fs::perms(0644));
    }
    TransferOptions options;
    options.limits = {kMaxBytes, kTimeLimit};

    const auto started = Clock::now();
    // For Missing, no script was written, so nothing exists at the helper path.
    const auto result = fetch_with_helper(helper, url("manifest.json"), options, kSlack);
    const auto took = Clock::now() - started;
    ::close(held);

    std::string expected = c.answer;
    // 8 is the length of "<helper>", which is replaced by the helper's full path.
    if (const auto at = expected.find("<helper>"); at != std::string::npos) expected.replace(at, 8, helper.string());
    EXPECT_EQ(result.has_value(), c.ok);
    // Compares the body on success or the failure text otherwise, against the same expected text.
    EXPECT_EQ(result ? *result : result.error(), expected);
    // Bounded by the limit: a helper that never answers is stopped at the
    // time limit plus the slack, one that answers too much at once.
    if (c.stopped_at_the_limit) {
        // Such a helper is stopped only after at least kTimeLimit + kSlack, 500 ms.
        EXPECT_GE(took, kTimeLimit + kSlack);
    }
    // The cases that end in "exec sleep 60" must still finish well before their 60 s sleep.
    EXPECT_LT(took, std::chrono::seconds(10));
    if (fs::exists(pid_file)) {
        // Reaped: no longer a child of this process, not even a zombie.
        const pid_t pid = std::stoi(read_file(pid_file));
        int status = 0;
        errno = 0;
        // With WNOHANG, -1 and ECHILD mean the process is no longer this process's child, so it
        // was already reaped; errno is reset beforehand so a stale ECHILD cannot pass.
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    } else {
        // Without a pid file, the helper never ran, which is expected only when no script exists
        // or it is not executable.
        EXPECT_TRUE(c.script.empty() || !c.executable) << "the helper did not run";
    }
}

using helper_answer::Kind;

// Cases ending in "exec sleep 60" keep the helper alive after a bad header, so the failure must
// come from reading the answer, not from its exit. DeclaresMoreThanTheLimit declares kMaxBytes + 1
// = 1001, and DeclaresALongFailure declares 65537 for a failure text. SendsMoreThanItDeclared
// declares 2 and sends "{}}". AnswersHalf exits with status 0 after 10 of 100 bytes.
INSTANTIATE_TEST_SUITE_P(
    Helpers, UpdaterHelperFails,
    ::testing::Values(
        FakeCase{"Missing", "", true, false, "update helper <helper> could not be started: No such file or directory"},
        FakeCase{"NotExecutable", "exit 0", false, false,
                 "update helper <helper> could not be started: Permission denied"},
        FakeCase{"Crashes", "kill -SEGV $$", true, false,
                 "update helper <helper> ended without an answer (killed by signal SIGSEGV)"},
        FakeCase{"ExitsWithoutAnswer", "exit 3", true, false,
                 "update helper <helper> ended without an answer (exit status 3)"},
        FakeCase{"AnswersHalf", printf_bytes(frame(Kind::Body, 100, "0123456789")), true, false,
                 "update helper <helper> ended without an answer (exit status 0)"},
        FakeCase{"DeclaresMoreThanTheLimit", printf_bytes(frame(Kind::Body, kMaxBytes + 1, "")) + "\nexec sleep 60",
                 true, false, "update helper <helper> answered more than 1000 bytes"},
        FakeCase{"DeclaresALongFailure", printf_bytes(frame(Kind::Failure, 64 * 1024 + 1, "")) + "\nexec sleep 60",
                 true, false, "update helper <helper> answered more than 65536 bytes"},
        FakeCase{"SendsMoreThanItDeclared", printf_bytes(frame(Kind::Body, 2, "{}}")) + "\nexec sleep 60", true,
                 false, "update helper <helper> sent more than its answer"},
        FakeCase{"SendsForEver", "exec cat /dev/zero", true, false, "update helper <helper> sent more than its answer"},
        FakeCase{"Garbage", "echo hello, world", true, false, "update helper <helper> gave a malformed answer"},
        FakeCase{"NeverAnswers", "exec sleep 60", true, false,
                 "update helper <helper> was stopped: the transfer did not end within the time limit of 200 ms", true},
        FakeCase{"ClosesItsOutputAndHangs", "exec >&-\nexec sleep 60", true, false,
                 "update helper <helper> was stopped: the transfer did not end within the time limit of 200 ms", true},
        FakeCase{"AnswersAndHangs", printf_bytes(frame(Kind::Body, 2, "{}")) + "\nexec sleep 60", true, false,
                 "update helper <helper> was stopped: the transfer did not end within the time limit of 200 ms", true},
        FakeCase{"FailureTextUnchanged", printf_bytes(frame(Kind::Failure, 4, "boom")), true, false, "boom"},
        FakeCase{"Body", printf_bytes(frame(Kind::Body, 2, "{}")), true, true, "{}"},
        // Only its three standard descriptors, standard input on /dev/null.
        FakeCase{"InheritsNoDescriptors",
                 "if [ -e /proc/$$/fd/HELD ] || [ \"$(readlink /proc/$$/fd/0)\" != /dev/null ]; then\n" +
                     printf_bytes(frame(Kind::Body, 2, "no")) + "\nelse\n" + printf_bytes(frame(Kind::Body, 2, "ok")) +
                     "\nfi",
                 true, true, "ok"}),
    [](const ::testing::TestParamInfo<FakeCase>& info) { return std::string(info.param.name); });

// Points the check at a helper that does not exist; the report puts "manifest <address>: " in
// front of the helper's own failure text.
TEST_F(UpdaterHelper, CheckNamesTheManifestAndTheHelpersFailure) {
    testing::Hooks h;
    h.fetch_helper = (dir_->path / "no-such-helper").string();
    testing::set_hooks(std::move(h));
    const CheckReport report = tasks::block_on(run_check(manifest_check()));
    EXPECT_EQ(report.outcome, Outcome::Failed);
    EXPECT_EQ(report.detail, "manifest " + url("manifest.json") + ": update helper " +
                                 (dir_->path / "no-such-helper").string() +
                                 " could not be started: No such file or directory");
}

}  // namespace
}  // namespace vestoro::updater
