/*
 * Runs the update helper as a child process and turns its single framed answer into the fetched
 * body or a failure text. fetch builds the helper's command line from the limits and spawns it
 * with standard output on a pipe. It reads that pipe under one deadline, the time limit plus
 * slack, through AnswerReader. The reader rejects an unknown kind, a length over its bound, or any
 * byte after the frame. Helper owns the child and kills and reaps it on any return that leaves it
 * unreaped. fetch_manifest locates the helper, and both entry points turn allocation failure into
 * an error value.
 */
#include "fetch_helper.h"

#include "helper_answer.h"
#include "hooks.h"
#include "install.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vestoro::updater {

namespace {

using Clock = std::chrono::steady_clock;

// Text for an errno value or a spawn function's returned error number.
std::string errno_text(int error) { return std::system_category().message(error); }

// Through the system calls: the C library's own declarations lack C linkage
// in some releases. A process descriptor is always close-on-exec.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// Signals through the process descriptor; the caller falls back to kill() by pid when this fails.
bool pidfd_kill(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0; }

// Owns one descriptor, closed on destruction or reset(); -1 means none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        // Exchanging first leaves -1 behind, so a second reset does nothing.
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

// The helper's process. Whatever path leaves before it has been reaped
// kills and reaps it: no helper outlives its check, and none is left a
// zombie.
class Helper {
public:
    // If pidfd_open fails, pidfd_ holds -1. Waiting then falls back to sleeping between waitpid
    // attempts, and stopping falls back to kill().
    explicit Helper(pid_t pid) : pid_(pid), pidfd_(pidfd_open(pid)) {}
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() { stop(); }

    // Waits for it to end until `deadline`; whether it has (and is reaped).
    bool wait_until(Clock::time_point deadline) {
        // Each round first tries a non-blocking reap. It then waits until the descriptor is
        // readable or the time left runs out; without a descriptor it sleeps at most 5 ms.
        while (!reap(WNOHANG)) {
            const auto left = deadline - Clock::now();
            // A deadline already past still gets one reap attempt before this returns false.
            if (left <= Clock::duration::zero()) return false;
            if (pidfd_.get() >= 0) {
                // Readable once the process has ended.
                pollfd p{pidfd_.get(), POLLIN, 0};
                ::poll(&p, 1, poll_timeout(left));
            } else {
                std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(5)));
            }
        }
        return true;
    }

    // Kills it unless it has been reaped, and reaps it.
    void stop() {
        if (reaped_) return;
        // Prefers the descriptor; with none, or if the signal fails, kills by pid.
        if (pidfd_.get() < 0 || !pidfd_kill(pidfd_.get())) ::kill(pid_, SIGKILL);
        // Blocking wait: after SIGKILL the child ends, and this returns once it is reaped.
        reap(0);
    }

    // How it ended, for a failure text.
    std::string ending() const {
        // There is no status when the child was reaped elsewhere (ECHILD).
        if (!status_) return "its status is unknown";
        if (WIFEXITED(*status_)) return "exit status " + std::to_string(WEXITSTATUS(*status_));
        if (WIFSIGNALED(*status_)) {
            // The abbreviation comes without the prefix, so "KILL" gives "SIGKILL". For a number
            // it cannot name, the number is used.
            const char* name = ::sigabbrev_np(WTERMSIG(*status_));
            return "killed by signal " + (name ? "SIG" + std::string(name) : std::to_string(WTERMSIG(*status_)));
        }
        return "status " + std::to_string(*status_);
    }

    static int poll_timeout(Clock::duration left) {
        // Rounds up so a remainder under 1 ms waits 1 ms instead of spinning on a 0 timeout, and
        // clamps into poll's int range; 1.2 ms becomes 2.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
    }

private:
    bool reap(int flags) {
        // Repeated calls after reaping return at once, so stop() and wait_until() can both call
        // it.
        if (reaped_) return true;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, flags);
        } while (r < 0 && errno == EINTR);
        // With WNOHANG, r == 0 means the child still runs, and the function returns false.
        if (r == pid_) {
            status_ = status;
        } else if (!(r < 0 && errno == ECHILD)) {
            return false;
        }
        // ECHILD: someone else reaped it (children ignored); it is gone.
        reaped_ = true;
        return true;
    }

    pid_t pid_;
    Fd pidfd_;
    bool reaped_ = false;
    std::optional<int> status_;
};

// Reads the one answer frame, never more than its bound.
class AnswerReader {
public:
    // max_body is the same byte limit the helper was given with --max-bytes.
    explicit AnswerReader(std::uint64_t max_body) : max_body_(max_body) {}

    enum class Fed { More, OverTheBound, Trailing, Malformed };

    // Takes the stream in pieces of any size. It fills the fixed header, possibly over several
    // calls, then checks kind and length and appends payload. It returns More until something is
    // wrong; whether the frame is whole is asked through complete().
    Fed feed(const unsigned char* data, std::size_t n) {
        while (n > 0) {
            if (header_got_ < header_.size()) {
                const std::size_t take = std::min(n, header_.size() - header_got_);
                std::memcpy(header_.data() + header_got_, data, take);
                header_got_ += take;
                data += take;
                n -= take;
                if (header_got_ < header_.size()) return Fed::More;
                // The first header byte is the kind; length_of decodes the length.
                const auto kind = header_[0];
                if (kind != std::uint8_t(helper_answer::Kind::Body) &&
                    kind != std::uint8_t(helper_answer::Kind::Failure)) {
                    return Fed::Malformed;
                }
                length_ = helper_answer::length_of(header_);
                // Checked before any payload is stored, so an oversized frame is refused without
                // buffering it.
                if (length_ > bound()) return Fed::OverTheBound;
                // Loops so payload bytes that arrived in the same chunk as the header's end are
                // handled.
                continue;
            }
            // With length 10 and 4 bytes held, at most 6 more are accepted; a chunk of 7 is
            // Trailing.
            if (n > length_ - payload_.size()) return Fed::Trailing;  // nothing may follow the frame
            payload_.append(reinterpret_cast<const char*>(data), n);
            return Fed::More;
        }
        return Fed::More;
    }

    bool complete() const { return header_got_ == header_.size() && payload_.size() == length_; }
    // Meaningful only after the whole header has arrived.
    bool is_body() const { return header_[0] == std::uint8_t(helper_answer::Kind::Body); }
    // Leaves payload_ moved-from; call once.
    std::string take() { return std::move(payload_); }

    // The longest payload of the kind the header announced.
    std::uint64_t bound() const { return is_body() ? max_body_ : helper_answer::kFailureMaxBytes; }

private:

    std::uint64_t max_body_;
    std::array<unsigned char, helper_answer::kHeaderSize> header_{};
    std::size_t header_got_ = 0;
    std::uint64_t length_ = 0;
    std::string payload_;
};

// The file actions and attributes of the spawn, freed on every path.
struct SpawnSetup {
    // Set up only by init(). The flags record which of the two were initialised, so the destructor
    // destroys exactly those.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool have_actions = false, have_attributes = false;

    ~SpawnSetup() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attributes) posix_spawnattr_destroy(&attributes);
    }

    // Standard output on the pipe, standard input on /dev/null, standard
    // error as it is, every other descriptor closed; signals at their
    // defaults and none blocked.
    int init(int answer_fd) {
        // Each step returns its error number. init stops at the first failure, and the destructor
        // frees what was set up.
        if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
        have_actions = true;
        // The pipe's write end is O_CLOEXEC. Duplicating it onto 1 gives the child a standard
        // output without that flag.
        if (int rc = posix_spawn_file_actions_adddup2(&actions, answer_fd, 1)) return rc;
        if (int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
        // Closes 3 and above in the child, so it inherits no other descriptor of the program.
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) return rc;
        if (int rc = posix_spawnattr_init(&attributes)) return rc;
        have_attributes = true;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        if (int rc = posix_spawnattr_setsigmask(&attributes, &none)) return rc;
        // Resets every signal's disposition, so a signal the program ignores is not ignored in the
        // helper.
        if (int rc = posix_spawnattr_setsigdefault(&attributes, &all)) return rc;
        return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
};

// now + a + b, or time_point::max when the sum would pass the clock's end; a equal to
// milliseconds::max gives max.
Clock::time_point deadline_after(std::chrono::milliseconds a, std::chrono::milliseconds b) {
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (a >= room || b >= room - a) return Clock::time_point::max();
    return now + a + b;
}

std::expected<std::string, std::string> fetch(const std::filesystem::path& helper, const std::string& url,
                                              const TransferOptions& options, std::chrono::milliseconds slack) {
    const TransferLimits& limits = options.limits;
    // Zero limits would leave the read loop unbounded, and the helper's own argument parsing
    // refuses 0.
    if (limits.max_bytes == 0 || limits.time_limit <= std::chrono::milliseconds::zero()) {
        return std::unexpected(std::string("the transfer has no limits"));
    }
    const std::string name = "update helper " + helper.string();
    const auto not_started = [&](int error) {
        return std::unexpected(name + " could not be started: " + errno_text(error));
    };
    const auto stopped = [&] { return std::unexpected(name + " was stopped: " + time_limit_text(limits.time_limit)); };
    const auto unreadable = [&](int error) {
        return std::unexpected(name + ": cannot read its answer: " + errno_text(error));
    };

    // The shape the helper's parser requires: both limits, the optional --ca-file, then -- with
    // the URL as the last argument.
    std::vector<std::string> args = {helper.string(), "--max-bytes", std::to_string(limits.max_bytes),
                                     "--time-limit-ms", std::to_string(limits.time_limit.count())};
    if (!options.ca_file.empty()) {
        args.push_back("--ca-file");
        args.push_back(options.ca_file);
    }
    args.push_back("--");
    args.push_back(url);
    std::vector<char*> argv;
    // argv points into args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC on both ends keeps them out of any other program started; the child gets the write
    // end only through the dup2 onto 1.
    if (::pipe2(fds, O_CLOEXEC) != 0) return not_started(errno);
    Fd answer(fds[0]), answer_end(fds[1]);
    SpawnSetup setup;
    if (int rc = setup.init(answer_end.get())) return not_started(rc);
    // Taken before spawning, so the helper's start-up counts toward the deadline.
    const auto deadline = deadline_after(limits.time_limit, slack);
    pid_t pid = -1;
    // argv[0] is the helper's path as found; posix_spawn does not search PATH. The environment is
    // passed on unchanged.
    if (int rc = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ)) {
        return not_started(rc);
    }
    // From here every return kills and reaps the helper unless it has already been reaped.
    Helper process(pid);
    // Closing this copy lets read() see end of file once the helper closes its output; otherwise
    // the loop would wait for the deadline.
    answer_end.reset();  // its end is the helper's alone: its exit ends the answer

    AnswerReader reader(limits.max_bytes);
    std::array<unsigned char, 16 * 1024> buffer;
    while (true) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return stopped();
        pollfd p{answer.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, Helper::poll_timeout(left));
        if (ready < 0 && errno != EINTR) return unreadable(errno);
        // A timeout or EINTR goes back to the deadline check.
        if (ready <= 0) continue;
        const ssize_t n = ::read(answer.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return unreadable(errno);
        }
        // End of file: the helper closed its output, normally by exiting.
        if (n == 0) break;
        switch (reader.feed(buffer.data(), static_cast<std::size_t>(n))) {
            case AnswerReader::Fed::More: break;
            case AnswerReader::Fed::OverTheBound:
                return std::unexpected(name + " answered more than " + std::to_string(reader.bound()) + " bytes");
            case AnswerReader::Fed::Trailing: return std::unexpected(name + " sent more than its answer");
            case AnswerReader::Fed::Malformed: return std::unexpected(name + " gave a malformed answer");
        }
    }
    // The answer has ended; the helper ends with it, or is stopped at the deadline.
    const bool ended = process.wait_until(deadline);
    // A complete frame counts even if the helper has not ended by the deadline. A failure frame's
    // payload becomes the error text as it stands.
    if (reader.complete()) {
        if (reader.is_body()) return reader.take();
        return std::unexpected(reader.take());
    }
    // An incomplete frame with the helper still running at the deadline reports the time limit;
    // otherwise its ending explains the missing answer.
    if (!ended) return stopped();
    return std::unexpected(name + " ended without an answer (" + process.ending() + ")");
}

}  // namespace

// Candidates in order, where configured: beside the running executable, the install directory
// relative to it, then a build-tree path. The first that exists wins, and the error lists every
// path tried.
std::expected<std::filesystem::path, std::string> find_fetch_helper() {
    std::vector<std::filesystem::path> candidates;
    if (const auto exe = running_executable()) {
        const auto dir = exe->parent_path();
        candidates.push_back(dir / kFetchHelperName);
#ifdef VESTORO_UPDATE_HELPER_INSTALL_DIR
        candidates.push_back((dir / VESTORO_UPDATE_HELPER_INSTALL_DIR / kFetchHelperName).lexically_normal());
#endif
    }
#ifdef VESTORO_UPDATE_HELPER_BUILD_PATH
    candidates.emplace_back(VESTORO_UPDATE_HELPER_BUILD_PATH);
#endif
    std::string looked;
    for (const auto& path : candidates) {
        // Only existence is checked; a file that cannot be run fails later, at spawn.
        if (::access(path.c_str(), F_OK) == 0) return path;
        looked += (looked.empty() ? "" : ", ") + path.string();
    }
    return std::unexpected("update helper " + std::string(kFetchHelperName) + " could not be started: not found" +
                           (looked.empty() ? std::string() : " (looked for " + looked + ")"));
}

std::expected<std::string, std::string> fetch_with_helper(const std::filesystem::path& helper,
                                                          const std::string& url, const TransferOptions& options,
                                                          std::chrono::milliseconds slack) {
    // Turns an allocation failure inside fetch into an error value.
    try {
        return fetch(helper, url, options, slack);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kOutOfMemory));
    }
}

std::expected<std::string, std::string> fetch_manifest(const std::string& url, const TransferOptions& options) {
    try {
        std::filesystem::path helper;
#ifdef VESTORO_TEST_BUILD
        // In test builds a configured helper path replaces the search.
        helper = testing::hooks().fetch_helper;
#endif
        if (helper.empty()) {
            auto found = find_fetch_helper();
            if (!found) return std::unexpected(std::move(found.error()));
            helper = std::move(*found);
        }
        return fetch_with_helper(helper, url, options);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kOutOfMemory));
    }
}

}  // namespace vestoro::updater
