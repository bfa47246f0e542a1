/*
 * Tests the local-model command and the helpers behind it: splitting arguments, dropping a
 * redundant long-path prefix, finding extensions, reducing archive entry names to ordinary parts,
 * unpacking archives, and the open_local_model call made through a headless app. Fixture archives
 * are made once per run by an external script into a shared temporary folder, and each test works
 * in its own TempDir, comparing the files on disk as sorted lines of text. Unpacking is run from
 * memory and from an opened file, with one or several threads, and against planted links, FIFOs,
 * devices and files that stand in the way. Command tests inject arguments with
 * set_arguments_for_testing before each call, and the fixture clears them in TearDown. One test
 * runs this program again as a child so that the real command line is read.
 */
#include "command_interface/run_app.h"
#include "local_model/local_model.h"

#include "vestoro/text/unicode.h"
#include "vestoro/window_shell/headless.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <chrono>
#include <functional>
#include <future>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared by hand because run() copies the parent's environment into each spawned child.
extern char** environ;

using nlohmann::json;
using vestoro::AppError;
using vestoro::shell::headless::HeadlessApp;
namespace fs = std::filesystem;
namespace lm = vestoro::local_model;

namespace {

// ---------------------------------------------------------------- helpers

class TempDir {
public:
    // mkdtemp fills in the XXXXXX in place, so the pattern's buffer must be writable. canonical
    // then gives the resolved absolute form with no links in it.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vestoro-local-model-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = fs::canonical(pattern);
    }
    // The error_code overload reports failures in ec instead of throwing from the destructor, so a
    // folder that cannot be removed is left behind quietly.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Not copyable, because two copies would both remove the same folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// status stays -1 when the program could not be spawned or did not exit normally.
struct Ran {
    int status = -1;
    std::string out;
};

// Runs a program with its standard output captured.
Ran run(const std::vector<std::string>& argv, const fs::path& cwd = {}, const std::vector<std::string>& extra_env = {}) {
    // With O_CLOEXEC the child keeps only the copy of the write end that adddup2 places on
    // descriptor 1. Once the child exits and the parent closes its own write end, read then sees
    // end of file.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    // The child changes to cwd before it runs the program, and the parent's working folder is not
    // affected. An empty cwd keeps the parent's folder.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    // The child gets the parent's whole environment, followed by the extra entries.
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const auto& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must already be a path to the program.
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    Ran result;
    // The output is read to end of file before waitpid, so a child that writes more than the pipe
    // holds can still finish. The end of file comes only because the parent closed its write end
    // just above.
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal reports -1, the same as a spawn that failed.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(pipe_fds[0]);
    return result;
}

// The archives of tests/fixtures/local_model/make_archives.py, made once per run.
const fs::path& fixtures() {
    // Function-local statics are set up on the first call only. The folder lasts until the program
    // exits, and the script runs once however many tests ask for it.
    static const TempDir dir;
    static const bool made = [] {
        // The script is given the fixture folder as its only argument and writes the archives into
        // it.
        const Ran r = run({VESTORO_PYTHON, VESTORO_ARCHIVE_SCRIPT, dir.path().string()});
        // An exception thrown from a static's initialiser leaves that static uninitialised, so the
        // next call runs the script again.
        if (r.status != 0) throw std::runtime_error("the fixture script failed");
        return true;
    }();
    (void)made;
    return dir.path();
}

// In one read: the big fixtures' files are megabytes, and byte-wise reading
// is slow under the sanitizers.
std::string read_file(const fs::path& p) {
    // Opening at the end (ate) makes tellg return the file size, so the string is sized once and
    // filled by a single read.
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    // A missing or unreadable file gives an empty string, the same as an empty file.
    if (!in) return {};
    std::string s(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
}

void write_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// The fixture's bytes as an in-memory image, for the overload of unpack_archive that reads from
// memory.
std::vector<std::uint8_t> image_of(const std::string& archive) {
    const std::string s = read_file(fixtures() / archive);
    return {s.begin(), s.end()};
}

// The exact text AppError gives for an OS code, built with this platform's strerror wording so
// that the expectations match it.
std::string os_error(int code) {
    return "IO error: " + std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Long contents are compared by length and checksum to keep messages short.
std::string describe(std::string_view content) {
    // Up to 64 bytes the content is shown as it is. For example, 100 copies of "batch0 " are 700
    // bytes and appear as "<700 bytes, hash N>", where N comes from std::hash.
    if (content.size() <= 64) return std::string(content);
    return "<" + std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string_view>{}(content)) + ">";
}

// These three build lines in the same form that tree() writes. The "=*" of f_any tells expect_tree
// to accept any content.
std::string f(std::string_view path, std::string_view content) { return "f " + std::string(path) + "=" + describe(content); }
std::string f_any(std::string_view path) { return "f " + std::string(path) + "=*"; }
std::string d(std::string_view path) { return "d " + std::string(path); }

// A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// Every object below `root`, sorted: "d rel", "f rel=content", "l rel->target",
// "o rel" for anything else (a FIFO, a socket, a device: never opened).
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> items;
    // recursive_directory_iterator does not follow folder links by default, so a planted link is
    // listed with "l" and is never entered.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        // The link test comes first because the entry's is_directory and is_regular_file follow
        // links.
        if (it->is_symlink()) items.push_back("l " + rel + "->" + fs::read_symlink(it->path()).string());
        else if (it->is_directory()) items.push_back(d(rel));
        else if (it->is_regular_file()) items.push_back(f(rel, read_file(it->path())));
        else items.push_back("o " + rel);
    }
    // Sorting makes the result independent of the order in which the folder lists its entries.
    std::sort(items.begin(), items.end());
    return items;
}

std::vector<std::string> children(const fs::path& dir) {
    std::vector<std::string> names;
    // Only the immediate names. Tests use them to show that nothing was made beside the target.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// `expected` may end an item with "=*": any content.
void expect_tree(const fs::path& root, std::vector<std::string> expected, const std::string& context) {
    const std::vector<std::string> actual = tree(root);
    // Both lists are sorted and then compared position by position.
    std::sort(expected.begin(), expected.end());
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i) {
        const std::string& e = expected[i];
        // substr keeps the "=", so an item such as "f x=*" matches any actual line that starts
        // with "f x=".
        same = e.ends_with("=*") ? actual[i].starts_with(e.substr(0, e.size() - 1)) : actual[i] == e;
    }
    if (!same) {
        std::string a, e;
        for (const auto& s : actual) a += "  " + s + "\n";
        for (const auto& s : expected) e += "  " + s + "\n";
        ADD_FAILURE() << context << "\nactual tree:\n" << a << "expected tree:\n" << e;
    }
}

// An empty string stands for success, so a table can give the expected outcome as text.
std::string outcome(const std::expected<void, AppError>& r) { return r ? "" : r.error().to_string(); }

// The files that standard.vqx unpacks to, shared by several tests.
std::vector<std::string> standard_tree() {
    return {d("model"), d("model/geometry"), f("model/model.json", "{\"name\": \"site\"}\n"),
            f("model/geometry/batch0.bin", repeat("batch0 ", 100)), f("model/readme.txt", "stored\n"),
            f("model/bzip2.txt", repeat("bzip2 through zipfile\n", 20))};
}

void make_fifo(const fs::path& p) {
    // The umask still reduces the 0666 permissions.
    if (::mkfifo(p.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed");
}

// A bound socket left on disk (its descriptor is closed; the name stays).
void make_socket(const fs::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL as well, hence the >= test.
    if (fd < 0 || p.string().size() >= sizeof addr.sun_path) throw std::runtime_error("socket failed");
    std::strcpy(addr.sun_path, p.c_str());
    // Binding a Unix socket to a path creates the socket's file. Closing the descriptor leaves
    // that file on disk.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("bind failed");
}

// A character device like /dev/zero; false where the system refuses (no
// privilege to make device nodes).
bool make_zero_device(const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 5)) == 0; }

// Runs `work`, which may block on opening the FIFO `fifo`. A call that has
// not ended after a few seconds is a failure; the FIFO's other end is then
// opened so that the call ends and the test can report it.
template <class Work>
auto ends_without_blocking(const fs::path& fifo, Work&& work) {
    // std::launch::async runs work on its own thread, so the wait below can time out while the
    // work is blocked.
    auto done = std::async(std::launch::async, std::forward<Work>(work));
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return done.get();
    ADD_FAILURE() << "blocked on the FIFO " << fifo;
    // A read end opened with O_NONBLOCK opens at once. With that reader present, the non-blocking
    // write open also succeeds. Opening the other end lets a blocked open in the work return,
    // whether it was waiting for a reader or for a writer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    // The reader stays open until the work has ended. get() also waits for the work's thread to
    // finish.
    auto result = done.get();
    if (reader >= 0) ::close(reader);
    return result;
}

// ------------------------------------------------------------ pure rules

TEST(SplitArguments, NulTerminatedArgumentsKeepEmptyOnes) {
    using V = std::vector<std::string>;
    using namespace std::string_view_literals;
    // Arguments end at each NUL. Empty items between two NULs are kept, but a final NUL only ends
    // the last argument and adds none, so "prog\0\0" gives {"prog", ""}.
    EXPECT_EQ(lm::split_arguments("prog\0a b\0\0last\0"sv), (V{"prog", "a b", "", "last"}));
    EXPECT_EQ(lm::split_arguments(""), V{});
    // Text without a trailing NUL still gives its last argument.
    EXPECT_EQ(lm::split_arguments("prog"), V{"prog"});
    EXPECT_EQ(lm::split_arguments("prog\0\0"sv), (V{"prog", ""}));
}

struct LongPathCase {
    std::u16string path;
    bool redundant;
};

// Prints the UTF-8 form, so that a failing parameter reads as a path and not as UTF-16 units.
void PrintTo(const LongPathCase& c, std::ostream* os) { *os << vestoro::text::utf16_to_utf8(c.path); }

class LongPathPrefix : public testing::TestWithParam<LongPathCase> {};

TEST_P(LongPathPrefix, DroppedOnlyWhereThePathMeansTheSame) {
    const auto& c = GetParam();
    // When the prefix is redundant, the shortened view drops exactly the four units of \\?\;
    // otherwise it is the input unchanged.
    EXPECT_EQ(lm::long_path_prefix_is_redundant(c.path), c.redundant);
    const std::u16string_view shortened = lm::shorten_long_path(std::u16string_view(c.path));
    EXPECT_EQ(shortened, c.redundant ? std::u16string_view(c.path).substr(4) : std::u16string_view(c.path));
}

// For 260 units: the 7-unit prefix, then 200 'a' (207 units), then a backslash and 200 more (408
// units), cut to 260 so that the path ends inside the second name.
std::u16string long_path(std::size_t units) {
    // \\?\C:\ then names of 200 units separated by backslashes, cut to length.
    std::u16string p = u"\\\\?\\C:\\";
    while (p.size() < units) p += (p.back() == u'\\' ? u"" : u"\\") + std::u16string(200, u'a');
    p.resize(units);
    // A cut that lands just after a backslash would leave an empty last name, so that backslash
    // becomes a 'b'.
    if (p.back() == u'\\') p.back() = u'b';
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongPathPrefix,
    testing::Values(
        LongPathCase{u"\\\\?\\C:\\Jobs\\Site.VQX", true}, LongPathCase{u"\\\\?\\d:\\model.ifc", true},
        LongPathCase{u"\\\\?\\C:\\", true}, LongPathCase{u"\\\\?\\C:", false},
        LongPathCase{u"\\\\?\\UNC\\server\\share\\model.ifc", false},
        LongPathCase{u"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\model.ifc", false},
        LongPathCase{u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\m.ifc", false},
        LongPathCase{u"\\\\?\\1:\\model.ifc", false}, LongPathCase{u"C:\\model.ifc", false},
        LongPathCase{u"\\\\.\\C:\\model.ifc", false},
        // ordinary names only
        LongPathCase{u"\\\\?\\C:\\a\\.\\b.ifc", false}, LongPathCase{u"\\\\?\\C:\\a\\..\\b.ifc", false},
        LongPathCase{u"\\\\?\\C:\\a\\\\b.ifc", false}, LongPathCase{u"\\\\?\\C:\\a\\", false},
        LongPathCase{u"\\\\?\\C:\\a \\b.ifc", false}, LongPathCase{u"\\\\?\\C:\\a.\\b.ifc", false},
        LongPathCase{u"\\\\?\\C:\\a\\b.ifc ", false}, LongPathCase{u"\\\\?\\C:\\ a\\.b.ifc", true},
        LongPathCase{u"\\\\?\\C:\\a\"b", false}, LongPathCase{u"\\\\?\\C:\\a*b", false},
        LongPathCase{u"\\\\?\\C:\\a/b", false}, LongPathCase{u"\\\\?\\C:\\a:b", false},
        LongPathCase{u"\\\\?\\C:\\a<b", false}, LongPathCase{u"\\\\?\\C:\\a>b", false},
        LongPathCase{u"\\\\?\\C:\\a?b", false}, LongPathCase{u"\\\\?\\C:\\a|b", false},
        LongPathCase{u"\\\\?\\C:\\a\x1f" u"b", false}, LongPathCase{u"\\\\?\\C:\\a\tb", false},
        LongPathCase{u"\\\\?\\C:\\caf\u00e9\\\U0001F600.ifc", true},
        LongPathCase{u"\\\\?\\C:\\bad\xD800.ifc", false}, LongPathCase{u"\\\\?\\C:\\bad\xDC00.ifc", false},
        // a name of 253 units already makes the path 260 long
        LongPathCase{u"\\\\?\\C:\\" + std::u16string(253, u'n'), true},
        LongPathCase{u"\\\\?\\C:\\" + std::u16string(256, u'n'), false},
        // reserved device names, by the stem before the last full stop
        LongPathCase{u"\\\\?\\C:\\aux\\model.ifc", false}, LongPathCase{u"\\\\?\\C:\\Jobs\\con.ifc", false},
        LongPathCase{u"\\\\?\\C:\\CoM1.log", false}, LongPathCase{u"\\\\?\\C:\\lpt9", false},
        LongPathCase{u"\\\\?\\C:\\nul .txt", false}, LongPathCase{u"\\\\?\\C:\\prn..txt", false},
        LongPathCase{u"\\\\?\\C:\\com0", true}, LongPathCase{u"\\\\?\\C:\\com10", true},
        LongPathCase{u"\\\\?\\C:\\aux.txt.bak", true}, LongPathCase{u"\\\\?\\C:\\auxiliary", true},
        LongPathCase{u"\\\\?\\C:\\con\u00B9", true},
        // length, prefix included
        LongPathCase{long_path(260), true}, LongPathCase{long_path(261), false}));

// The UTF-8 overload leaves POSIX paths alone. It keeps the prefix when the text is not valid
// UTF-8, as with the lone byte \xe9, and for a reserved name.
TEST(LongPathPrefix, Utf8FormAndPosixPaths) {
    EXPECT_EQ(lm::shorten_long_path(std::string_view("/home/user/Site.VQX")), "/home/user/Site.VQX");
    EXPECT_EQ(lm::shorten_long_path(std::string_view("\\\\?\\C:\\Jobs\\caf\xc3\xa9.ifc")), "C:\\Jobs\\caf\xc3\xa9.ifc");
    EXPECT_EQ(lm::shorten_long_path(std::string_view("\\\\?\\C:\\Jobs\\caf\xe9.ifc")), "\\\\?\\C:\\Jobs\\caf\xe9.ifc");
    EXPECT_EQ(lm::shorten_long_path(std::string_view("\\\\?\\C:\\aux\\m.ifc")), "\\\\?\\C:\\aux\\m.ifc");
}

// The extension comes from the last name only. A name whose only full stop comes first (".ifc")
// has none, a trailing full stop gives an empty extension, and letter case is kept.
TEST(ExtensionOf, TextAfterTheLastFullStopOfTheLastName) {
    const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
        {"/a/b.ifc", "ifc"},  {"/a/b.tar.gz", "gz"}, {"/a/b.", ""},      {"/a/..ifc", "ifc"},
        {"/a/b", std::nullopt}, {"/a/.ifc", std::nullopt}, {"/a.ifc/b", std::nullopt}, {"/", std::nullopt},
        {"/a/B.IFC", "IFC"},  {"rel.csv", "csv"},
    };
    for (const auto& [path, ext] : cases) EXPECT_EQ(lm::extension_of(path), ext) << path;
}

// Names are split on both kinds of slash. A leading drive such as "C:" or "c:" is dropped, and so
// are empty, "." and ".." parts. A NUL ends the name.
TEST(SafeEntryComponents, OnlyOrdinaryNamesRemain) {
    using V = std::vector<std::string_view>;
    // "1:x" stays whole, because only a letter makes a drive, and "C:" after the first part is an
    // ordinary name. "..." is kept too.
    const std::vector<std::pair<std::string_view, V>> cases = {
        {"a/b.txt", {"a", "b.txt"}},
        {"../../x.txt", {"x.txt"}},
        {"/abs/y", {"abs", "y"}},
        {"\\\\server\\share\\z", {"server", "share", "z"}},
        {"C:\\drive\\z", {"drive", "z"}},
        {"c:rel", {"rel"}},
        {"1:x", {"1:x"}},
        {"a/C:/b", {"a", "C:", "b"}},
        {"back\\slash", {"back", "slash"}},
        {"a/./b/../c/", {"a", "b", "c"}},
        {std::string_view("nul\0/rest", 9), {"nul"}},
        {std::string_view("\0x", 2), {}},
        {"./", {}},
        {"..", {}},
        {"", {}},
        {"C:\\", {}},
        {"...", {"..."}},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(lm::safe_entry_components(name), expected) << testing::PrintToString(std::string(name));
    }
}

// ------------------------------------------------------------- unpacking

struct UnpackCase {
    // A file name inside the fixture folder.
    const char* archive;
    std::string error;  // empty: success
    // The expected lines in the form tree() writes, relative to the target folder.
    std::vector<std::string> tree;
};

void PrintTo(const UnpackCase& c, std::ostream* os) { *os << c.archive; }

class Unpack : public testing::TestWithParam<UnpackCase> {};

// Each archive from memory and from its file, each once on the calling
// thread alone and once with helper threads: the same outcome and the same
// files, and nothing beside the target folder.
TEST_P(Unpack, WritesTheDirectoryOrderResultInsideTheTarget) {
    const auto& c = GetParam();
    // The same image and the same opened file are used again for every thread count.
    const auto image = image_of(c.archive);
    const auto file = lm::open_archive_file((fixtures() / c.archive).string());
    ASSERT_TRUE(file) << file.error().to_string();
    // Six runs per archive: two sources times 1, 2 and 4 threads, each in a fresh TempDir.
    for (const bool from_file : {false, true})
    for (unsigned threads : {1u, 2u, 4u}) {
        TempDir dir;
        const fs::path target = dir / (std::string(c.archive) + ".extract");
        const auto r = from_file ? lm::unpack_archive(*file, target.string(), {.threads = threads})
                                 : lm::unpack_archive(image, target.string(), {.threads = threads});
        const std::string context = std::string(c.archive) + (from_file ? " from its file" : " from memory") +
                                    " with " + std::to_string(threads) + " thread(s)";
        EXPECT_EQ(outcome(r), c.error) << context;
        // The target folder is made even when the archive fails, and the run's folder must hold
        // that folder and nothing else.
        EXPECT_EQ(children(dir.path()), std::vector<std::string>{target.filename().string()}) << context;
        if (fs::is_directory(target)) expect_tree(target, c.tree, context);
        else ADD_FAILURE() << context << ": no target folder";
    }
}

// Declared ahead because big_and_small_tree, just below, uses it.
const std::string& big_content();

std::vector<std::string> big_and_small_tree() {
    std::vector<std::string> t = {d("small"), d("big")};
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "small/%03d.txt", i);
        t.push_back(f(name, repeat("small " + std::to_string(i) + "\n", 200 + i)));
    }
    t.push_back(f("big/big.bin", big_content()));
    return t;
}

// Above the size the unpacker decodes whole before writing.
const std::string& big_content() {
    // 9 MiB (9 << 20 = 9,437,184 bytes) made of the bytes 0 to 250 in a repeating cycle.
    static const std::string big = [] {
        std::string s;
        s.reserve(9 << 20);
        std::string period(251, '\0');
        for (int i = 0; i < 251; ++i) period[static_cast<std::size_t>(i)] = static_cast<char>(i);
        while (s.size() < (9u << 20)) s += period;
        // The loop can overshoot by fewer than 251 bytes, and resize cuts the text to exactly 9
        // MiB.
        s.resize(9 << 20);
        return s;
    }();
    return big;
}

// 300 entries in 10 folders; the 150th is damaged, and nothing after it is written.
std::vector<std::string> many_tree() {
    std::vector<std::string> t = {d("many")};
    for (int i = 0; i < 10; ++i) t.push_back(d("many/0" + std::to_string(i)));
    // Entries 0 to 149 are checked exactly. Entry i goes to folder i % 10, so entry 37 is
    // many/07/037.txt.
    for (int i = 0; i < 150; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/%02d/%03d.txt", i % 10, i);
        t.push_back(f(name, repeat("entry " + std::to_string(i) + "\n", 10 + i % 7)));
    }
    // Entry 150 must exist, but its content is not checked.
    t.push_back(f_any("many/00/150.txt"));
    return t;
}

std::vector<std::string> other_disk_tree() {
    std::vector<std::string> t = {d("d")};
    for (int i = 0; i < 200; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d/%03d.txt", i);
        t.push_back(f(name, repeat("libzip reads " + std::to_string(i) + "\n", 40)));
    }
    return t;
}

std::vector<std::string> long_extra_tree() {
    std::vector<std::string> t = {d("x")};
    for (int i = 0; i < 3; ++i) t.push_back(f("x/" + std::to_string(i) + ".txt", repeat("long extra " + std::to_string(i) + "\n", 20)));
    return t;
}

// The bad-CRC fixtures leave this full content on disk even though their check fails.
const std::string kChecked = repeat("checked content\n", 40);

// The rows show what a failure leaves behind. Damaged data stops the run, with the earlier entries
// written and the failing one present. A CRC mismatch leaves the complete content. An encrypted or
// unsupported entry leaves an empty file. An archive that is not a zip still gets an empty target
// folder. names.vqx shows entry names reduced to ordinary parts on disk. The error texts are the
// AppError texts of the library's failures.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, Unpack,
    testing::Values(
        UnpackCase{"methods.vqx",
                   "",
                   {d("model"), f("model/stored.txt", repeat("stored entry\n", 3)),
                    f("model/deflate.txt", repeat("deflate entry\n", 50)),
                    f("model/bzip2.txt", repeat("bzip2 entry\n", 50)), f("model/zstd.txt", repeat("zstd entry\n", 50)),
                    f("model/zstd-frames.txt", repeat("frame one\n", 20) + repeat("frame two\n", 20)),
                    f("model/empty.txt", ""), f("model/empty-zstd.txt", "")}},
        UnpackCase{"standard.vqx",
                   "",
                   {d("model"), d("model/geometry"), f("model/model.json", "{\"name\": \"site\"}\n"),
                    f("model/geometry/batch0.bin", repeat("batch0 ", 100)), f("model/readme.txt", "stored\n"),
                    f("model/bzip2.txt", repeat("bzip2 through zipfile\n", 20))}},
        UnpackCase{"zip64-zipfile.vqx", "", {d("z"), f("z/a.txt", repeat("zip64 a\n", 10)), f("z/b.txt", repeat("zip64 b\n", 10))}},
        UnpackCase{"zip64-by-hand.vqx",
                   "",
                   {d("z64"), f("z64/a.txt", repeat("zip64 by hand\n", 10)), f("z64/nul", "cut at nul\n"), d("z64/fold")}},
        UnpackCase{"names.vqx",
                   "",
                   {f("x.txt", "x"), d("abs"), f("abs/y.txt", "y"), d("drive"), f("drive/z.txt", "z"),
                    f("rel.txt", "rel"), d("back"), d("back/slash"), f("back/slash/w.txt", "w"), d("sub"),
                    d("sub/in"), f("sub/in/f.txt", "f"), f("nul", "n"), d("fold"), f("trailing", "t"),
                    d("empty-dir"), f("caf\xe9.txt", "latin-1 name")}},
        UnpackCase{"order.vqx", "", {f("dup.txt", "first in the file")}},
        UnpackCase{"fails-midway.vqx", "IO error: Zlib error: data error",
                   {f("good1.txt", "good one"), f_any("bad.txt")}},
        UnpackCase{"empty-archive.vqx", "", {}},
        UnpackCase{"empty.vqx", "IO error: Not a zip archive", {}},
        UnpackCase{"not-zip.vqx", "IO error: Not a zip archive", {}},
        UnpackCase{"truncated.vqx", "IO error: Not a zip archive", {}},
        UnpackCase{"bad-crc-deflate.vqx", "IO error: CRC error", {f("f.txt", kChecked)}},
        UnpackCase{"bad-crc-zstd.vqx", "IO error: CRC error", {f("f.txt", kChecked)}},
        UnpackCase{"bad-zstd.vqx", "IO error: Compressed data invalid", {f_any("f.txt")}},
        UnpackCase{"truncated-zstd.vqx", "IO error: Compressed data invalid", {f_any("f.txt")}},
        UnpackCase{"encrypted-zstd.vqx", "IO error: No password provided", {f("f.txt", "")}},
        UnpackCase{"unsupported-method.vqx", "IO error: Compression method not supported", {f("f.txt", "")}},
        UnpackCase{"longer-than-declared.vqx", "IO error: Zip archive inconsistent", {f_any("f.txt")}},
        UnpackCase{"shorter-than-declared.vqx", "IO error: Zip archive inconsistent", {f_any("f.txt")}},
        UnpackCase{"big-and-small.vqx", "", big_and_small_tree()},
        UnpackCase{"empty-deflate-data.vqx", "", {f("e.txt", "")}},
        UnpackCase{"truncated-deflate.vqx", "IO error: Zlib error: data error", {f_any("t.txt")}},
        UnpackCase{"big-kinds.vqx", "", {f("stored.bin", big_content()), f("zstd.bin", big_content()), f("after.txt", "after")}},
        UnpackCase{"big-bad-crc.vqx", "IO error: CRC error", {f("a.txt", "a"), f("big.bin", big_content())}},
        UnpackCase{"big-damaged.vqx", "IO error: Zlib error: data error", {f("a.txt", "a"), f_any("big.bin")}},
        UnpackCase{"long-local-extra.vqx", "", long_extra_tree()},
        UnpackCase{"bad-local-header.vqx", "", {f("first.txt", "first"), f("second.txt", "second"), f("third.txt", "third")}},
        UnpackCase{"many.vqx", "IO error: Zlib error: data error", many_tree()},
        UnpackCase{"other-disk.vqx", "", other_disk_tree()}));

// Unpacking into an existing folder does not clear it. Unrelated files stay, and an entry replaces
// a longer existing file completely, with no old tail left.
TEST(UnpackInto, AnExistingFolderKeepsOtherFilesAndEntriesAreOverwritten) {
    TempDir dir;
    const fs::path target = dir / "standard.vqx.extract";
    fs::create_directories(target / "model");
    write_file(target / "keep.txt", "mine");
    write_file(target / "model" / "model.json", "an older and much longer model description");
    ASSERT_EQ(outcome(lm::unpack_archive(image_of("standard.vqx"), target.string())), "");
    EXPECT_EQ(read_file(target / "keep.txt"), "mine");
    EXPECT_EQ(read_file(target / "model" / "model.json"), "{\"name\": \"site\"}\n");
}

// A fixture whose entries meet something planted in the target, and the errno that the unpack must
// report.
struct Obstacle {
    const char* name;
    const char* archive;
    int error;
};

void PrintTo(const Obstacle& c, std::ostream* os) { *os << c.name; }

class UnpackAround : public testing::TestWithParam<Obstacle> {};

// Links planted inside the target lead outside; they stop the work instead.
TEST_P(UnpackAround, PlantedObjectsAreNeitherFollowedNorReplaced) {
    const auto& c = GetParam();
    // Each run rebuilds the obstacles: a folder link and a file link leading outside, a folder
    // where f.txt goes, and a file where the folder model goes.
    for (unsigned threads : {1u, 4u}) {
        TempDir dir;
        const fs::path target = dir / "t.extract";
        const fs::path outside = dir / "outside";
        fs::create_directories(target);
        fs::create_directories(outside);
        write_file(outside / "file", "outside");
        fs::create_directory_symlink(outside, target / "dirlink");
        fs::create_symlink(outside / "file", target / "filelink");
        fs::create_directories(target / "f.txt");
        write_file(target / "model", "a file where a folder goes");

        const auto r = lm::unpack_archive(image_of(c.archive), target.string(), {.threads = threads});
        EXPECT_EQ(outcome(r), os_error(c.error)) << c.name;
        expect_tree(outside, {f("file", "outside")}, c.name);
        EXPECT_EQ(fs::read_symlink(target / "dirlink"), outside);
        EXPECT_EQ(fs::read_symlink(target / "filelink"), outside / "file");
    }
}

// A step through a folder link gives ENOTDIR and an entry onto a file link gives ELOOP. A file
// entry onto a folder gives EISDIR, and a folder step that is a file gives ENOTDIR.
INSTANTIATE_TEST_SUITE_P(Table, UnpackAround,
                         testing::Values(Obstacle{"folder link", "through-links.vqx", ENOTDIR},
                                         Obstacle{"file link", "onto-file-link.vqx", ELOOP},
                                         Obstacle{"folder in the way", "bad-crc-deflate.vqx", EISDIR},
                                         Obstacle{"file in the way", "standard.vqx", ENOTDIR}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

// Whichever thread meets its obstacle first, the answer is the failure that
// comes first in directory order, and everything before it is written.
TEST(UnpackInto, TheFirstFailureInDirectoryOrderIsTheAnswer) {
    // Five rounds per thread count let different schedules reach an obstacle first.
    for (unsigned threads : {1u, 2u, 4u}) {
        for (int round = 0; round < 5; ++round) {
            TempDir dir;
            const fs::path target = dir / "t.extract";
            // Entry 10 meets a folder (EISDIR), and entries 100 to 199 would meet a file
            // (ENOTDIR). The expected EISDIR shows that the earlier entry in directory order
            // decides the answer.
            fs::create_directories(target / "o" / "010.txt");  // a folder where entry 10 goes
            write_file(target / "p", "a file where the folder of entries 100 to 199 goes");
            const auto r = lm::unpack_archive(image_of("two-folders.vqx"), target.string(), {.threads = threads});
            EXPECT_EQ(outcome(r), os_error(EISDIR)) << threads << " thread(s)";
            // Entries 0 to 9 come before the first failure and must be complete in every round.
            for (int i = 0; i < 10; ++i) {
                char name[16];
                std::snprintf(name, sizeof name, "%03d.txt", i);
                EXPECT_EQ(read_file(target / "o" / name), repeat("two folders " + std::to_string(i) + "\n", 50));
            }
        }
    }
}

// With the count left to it, the unpacker uses the processors it may run on:
// on one, one thread, and the same tree.
TEST(UnpackInto, OnOneProcessorTheChosenCountGivesTheSameTree) {
    // Pins the process to the first processor it may use, so the default thread count sees one
    // processor. The old mask is restored right after the call, before any expectation.
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    TempDir dir;
    const fs::path target = dir / "t.extract";
    const auto r = lm::unpack_archive(image_of("big-and-small.vqx"), target.string());
    ::sched_setaffinity(0, sizeof before, &before);
    EXPECT_EQ(outcome(r), "");
    expect_tree(target, big_and_small_tree(), "one processor");
}

// A plain file at the target path is reported as ENOTDIR.
TEST(UnpackInto, ATargetThatIsAFileRejectsWithTheSystemsError) {
    TempDir dir;
    write_file(dir / "t.extract", "file");
    EXPECT_EQ(outcome(lm::unpack_archive(image_of("standard.vqx"), (dir / "t.extract").string())), os_error(ENOTDIR));
}

// No step of the target's path is a link: one on the way to it rejects as
// one at the target does, and nothing is made on either side of it.
TEST(UnpackInto, ALinkOnTheWayToTheTargetIsNotFollowed) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "via");
    // Both a target just below the link and one a level deeper must be rejected.
    for (const fs::path& target : {dir / "via" / "t.extract", dir / "via" / "t.extract" / "deeper"}) {
        EXPECT_EQ(outcome(lm::unpack_archive(image_of("standard.vqx"), target.string())), os_error(ENOTDIR)) << target;
    }
    EXPECT_TRUE(fs::is_empty(dir / "real"));
    // The link remains, and nothing new appears beside it.
    EXPECT_EQ(children(dir.path()), (std::vector<std::string>{"real", "via"}));
}

// An entry whose place inside the target holds a FIFO or a device is not
// opened as a file would be: opening a FIFO for writing waits for a reader.
TEST(UnpackInto, AnEntryOntoAFifoOrDeviceRejectsAtOnce) {
    // A non-blocking write open of a FIFO with no reader fails with ENXIO. That is the error
    // expected here, instead of a wait.
    for (unsigned threads : {1u, 4u}) {
        TempDir dir;
        const fs::path target = dir / "t.extract";
        fs::create_directories(target / "model");
        const fs::path fifo = target / "model" / "readme.txt";
        make_fifo(fifo);
        const auto r = ends_without_blocking(fifo, [&] {
            return outcome(lm::unpack_archive(image_of("standard.vqx"), target.string(), {.threads = threads}));
        });
        EXPECT_EQ(r, os_error(ENXIO)) << threads << " thread(s)";

        fs::remove(fifo);
        // Where a device node can be made, the same place holding a character device rejects with
        // EINVAL, and the node is not replaced.
        if (!make_zero_device(fifo)) continue;
        EXPECT_EQ(outcome(lm::unpack_archive(image_of("standard.vqx"), target.string(), {.threads = threads})),
                  os_error(EINVAL));
        EXPECT_EQ(fs::status(fifo).type(), fs::file_type::character);
    }
}

// ------------------------------------------------------ the command itself

class OpenLocalModel : public testing::Test {
protected:
    // Clears the injected arguments, so that later tests are not given this test's command line.
    void TearDown() override { lm::set_arguments_for_testing(std::nullopt); }
};

struct CommandCase {
    std::vector<std::string> args;  // "@" stands for the case folder
    bool success;
    json answer;  // the value, or the rejection text; "@" as above
    // Passed as the call's arguments. The last row passes an array and still gets the same answer.
    json call_args = json::object();
};

// Only a leading "@" is replaced, so "@/model.ifc" becomes the case folder followed by
// "/model.ifc".
std::string at(std::string s, const fs::path& dir) {
    if (s.starts_with("@")) s = dir.string() + s.substr(1);
    return s;
}

TEST_F(OpenLocalModel, AnswersTable) {
    TempDir dir;
    const fs::path& p = dir.path();
    write_file(p / "model.ifc", "ifc");
    write_file(p / "Upper.IFC", "ifc");
    write_file(p / "points.csv", "1,2,3");
    write_file(p / "plan.dwg", "dwg");
    fs::create_directories(p / "folder.dwg");
    write_file(p / "noext", "");
    write_file(p / ".ifc", "");
    write_file(p / "trailing.", "");
    write_file(p / "x.ifcx", "");
    write_file(p / "x.gz", "");
    write_file(p / "target.txt", "");
    write_file(p / "caf\xe9.ifc", "");
    write_file(p / "bad.\xff", "");
    fs::create_symlink(p / "target.txt", p / "link.ifc");
    fs::create_symlink(p / "plan.dwg", p / "shortcut.txt");
    fs::create_directories(p / "real");
    write_file(p / "real" / "m.csv", "");
    fs::create_directory_symlink(p / "real", p / "via");
    fs::copy_file(fixtures() / "standard.vqx", p / "Site.VQX");
    fs::copy_file(fixtures() / "not-zip.vqx", p / "not-zip.vqx");
    fs::create_directories(p / "dir.vqx");
    fs::create_directories(p / "caf\xe9");
    fs::copy_file(fixtures() / "standard.vqx", p / "caf\xe9" / "m.vqx");
    // A path relative to the working folder. Its answer comes back absolute.
    const std::string relative = fs::relative(p / "points.csv", fs::current_path()).string();

    // Only the first argument counts. The answer is the resolved path and the lowercase extension.
    // A link is resolved and judged by its target's extension, and a folder is accepted for
    // non-archive types. No extension, or one that is not valid UTF-8, gives "Invalid UTF8
    // sequence."; an unknown extension gives "Unsupported file type.". A vqx archive answers its
    // ".extract" folder, with bytes that are not UTF-8 shown as U+FFFD.
    const std::vector<CommandCase> cases = {
        {{"prog"}, false, "Missing path as first argument."},
        {{}, false, "Missing path as first argument."},
        {{"prog", ""}, false, os_error(ENOENT)},
        {{"prog", "@/missing.xyz"}, false, os_error(ENOENT)},
        {{"prog", "@/model.ifc", "@/plan.dwg"}, true, {"@/model.ifc", "ifc"}},
        {{"prog", relative}, true, {"@/points.csv", "csv"}},
        {{"prog", "@/Upper.IFC"}, true, {"@/Upper.IFC", "ifc"}},
        {{"prog", "@/./real/../plan.dwg"}, true, {"@/plan.dwg", "dwg"}},
        {{"prog", "@/folder.dwg"}, true, {"@/folder.dwg", "dwg"}},
        {{"prog", "@/noext"}, false, "Invalid UTF8 sequence."},
        {{"prog", "@/.ifc"}, false, "Invalid UTF8 sequence."},
        {{"prog", "@/bad.\xff"}, false, "Invalid UTF8 sequence."},
        {{"prog", "@/trailing."}, false, "Unsupported file type."},
        {{"prog", "@/x.ifcx"}, false, "Unsupported file type."},
        {{"prog", "@/x.gz"}, false, "Unsupported file type."},
        {{"prog", "@/link.ifc"}, false, "Unsupported file type."},
        {{"prog", "@/shortcut.txt"}, true, {"@/plan.dwg", "dwg"}},
        {{"prog", "@/via/m.csv"}, true, {"@/real/m.csv", "csv"}},
        {{"prog", "@/caf\xe9.ifc"}, true, {"@/caf\uFFFD.ifc", "ifc"}},
        {{"prog", "@/Site.VQX"}, true, {"@/Site.VQX.extract", "vqx"}},
        {{"prog", "@/caf\xe9/m.vqx"}, true, {"@/caf\uFFFD/m.vqx.extract", "vqx"}},
        {{"prog", "@/not-zip.vqx"}, false, "IO error: Not a zip archive"},
        {{"prog", "@/dir.vqx"}, false, os_error(EISDIR)},
        {{"prog", "@/model.ifc"}, true, {"@/model.ifc", "ifc"}, json::array({1, 2})},
    };

    // One app serves every row, and only the injected arguments change between calls.
    HeadlessApp app(vestoro::command_interface::build_app());
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(at(a, p));
        lm::set_arguments_for_testing(args);
        json expected = c.answer;
        // A successful answer is an array of strings, each expanded. A rejection is a single
        // string.
        if (expected.is_array()) {
            for (auto& e : expected) e = at(e.get<std::string>(), p);
        } else {
            expected = at(expected.get<std::string>(), p);
        }
        const auto r = app->call("open_local_model", c.call_args);
        const std::string shown = testing::PrintToString(args);
        EXPECT_EQ(r.success, c.success) << shown << " -> " << r.json;
        EXPECT_EQ(r.value(), expected) << shown;
    }

    // What the answers name is on disk: for a path that is not UTF-8, the lossy one.
    EXPECT_EQ(read_file(p / "Site.VQX.extract" / "model" / "model.json"), "{\"name\": \"site\"}\n");
    EXPECT_EQ(read_file(p / "caf\uFFFD" / "m.vqx.extract" / "model" / "readme.txt"), "stored\n");
    // No folder is made under the raw-byte name.
    EXPECT_FALSE(fs::exists(p / "caf\xe9" / "m.vqx.extract"));
    // An archive that is not a zip still leaves its empty extract folder, while a folder named
    // .vqx fails before one is made.
    EXPECT_TRUE(fs::is_directory(p / "not-zip.vqx.extract"));
    EXPECT_FALSE(fs::exists(p / "dir.vqx.extract"));
}

// A named way to put something other than a folder at the target before the command runs.
struct TargetObstacle {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& target)> plant;
};

// Whatever stands at <archive>.extract and is no folder, a link above all,
// rejects with the system's error; nothing anywhere changes, the folder a
// link names included.
TEST_F(OpenLocalModel, ATargetThatIsNoFolderRejectsAndNothingIsWritten) {
    const std::vector<TargetObstacle> cases = {
        {"link to a folder", [](const fs::path& dir, const fs::path& t) { fs::create_directory_symlink(dir / "victim", t); }},
        {"relative link to a folder", [](const fs::path&, const fs::path& t) { fs::create_directory_symlink("victim", t); }},
        {"link to a file", [](const fs::path& dir, const fs::path& t) { fs::create_symlink(dir / "victim" / "model" / "model.json", t); }},
        {"dangling link", [](const fs::path& dir, const fs::path& t) { fs::create_symlink(dir / "nothing", t); }},
        {"link to a link", [](const fs::path& dir, const fs::path& t) {
             fs::create_directory_symlink(dir / "victim", dir / "hop");
             fs::create_directory_symlink(dir / "hop", t);
         }},
        {"file", [](const fs::path&, const fs::path& t) { write_file(t, "a file"); }},
        {"FIFO", [](const fs::path&, const fs::path& t) { make_fifo(t); }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::copy_file(fixtures() / "standard.vqx", dir / "site.vqx");
        fs::create_directories(dir / "victim" / "model");
        write_file(dir / "victim" / "model" / "model.json", "the victim's own file");
        const fs::path target = dir / "site.vqx.extract";
        c.plant(dir.path(), target);
        // A snapshot of the whole case folder, the victim's file included, to compare with after
        // the call.
        const auto before = tree(dir.path());

        lm::set_arguments_for_testing(std::vector<std::string>{"prog", (dir / "site.vqx").string()});
        HeadlessApp app(vestoro::command_interface::build_app());
        const auto r = app->call("open_local_model", json::object());
        EXPECT_FALSE(r.success) << c.name << " -> " << r.json;
        // Every obstacle gives ENOTDIR, the FIFO and the dangling link included.
        EXPECT_EQ(r.text(), os_error(ENOTDIR)) << c.name;
        EXPECT_EQ(tree(dir.path()), before) << c.name;
    }
}

// The answer names the folder on disk for paths that are not UTF-8: the
// folder's path is the answer's lossy text, the archive is read by its bytes.
TEST_F(OpenLocalModel, ANonUtf8PathIsUnpackedIntoTheFolderTheAnswerNames) {
    // Single high bytes, an invalid byte pair, several non-UTF-8 folders, and a valid UTF-8 name
    // whose lossy form equals its bytes.
    const std::vector<std::string> archives = {"caf\xe9/m.vqx", "\xfe\xff.vqx", "a\xe9/b\xff/c\xfe.VQX",
                                               "ok/caf\xc3\xa9.vqx"};
    for (const auto& rel : archives) {
        TempDir dir;
        const fs::path archive = dir / rel;
        fs::create_directories(archive.parent_path());
        fs::copy_file(fixtures() / "standard.vqx", archive);
        lm::set_arguments_for_testing(std::vector<std::string>{"prog", archive.string()});
        HeadlessApp app(vestoro::command_interface::build_app());
        const auto r = app->call("open_local_model", json::object());
        // The expected folder uses the lossy UTF-8 form of the archive path, so "caf\xe9" becomes
        // "caf" followed by U+FFFD.
        const std::string answered = vestoro::text::utf8_lossy(archive.string()) + ".extract";
        ASSERT_TRUE(r.success) << testing::PrintToString(rel) << " -> " << r.json;
        EXPECT_EQ(r.value(), json::array({answered, "vqx"}));
        ASSERT_TRUE(fs::is_directory(answered)) << answered;
        expect_tree(answered, standard_tree(), testing::PrintToString(rel));
        // Only where the lossy text differs must the raw-byte folder be absent. For the valid
        // UTF-8 name, both are the same path.
        if (answered != archive.string() + ".extract") {
            EXPECT_FALSE(fs::exists(archive.string() + ".extract"));
        }
        // Unpacking leaves the archive's bytes unchanged.
        EXPECT_EQ(read_file(archive), read_file(fixtures() / "standard.vqx"));
    }
}

// The folders the lossy path passes through are not followed either.
TEST_F(OpenLocalModel, ALinkOnTheLossyPathIsNotFollowed) {
    TempDir dir;
    fs::create_directories(dir / "caf\xe9");
    fs::copy_file(fixtures() / "standard.vqx", dir / "caf\xe9" / "m.vqx");
    fs::create_directories(dir / "victim");
    // The lossy folder name is a link to victim, so following it would unpack into victim.
    fs::create_directory_symlink(dir / "victim", dir / "caf\uFFFD");
    lm::set_arguments_for_testing(std::vector<std::string>{"prog", (dir / "caf\xe9" / "m.vqx").string()});
    HeadlessApp app(vestoro::command_interface::build_app());
    const auto r = app->call("open_local_model", json::object());
    EXPECT_EQ(r.text(), os_error(ENOTDIR));
    EXPECT_TRUE(fs::is_empty(dir / "victim"));
    EXPECT_EQ(children(dir / "caf\xe9"), std::vector<std::string>{"m.vqx"});
}

struct OddModel {
    const char* name;
    std::function<bool(const fs::path& dir)> make;  // false: cannot be made here
    int error;
};

// Only a regular file is read as an archive, and it is opened without
// waiting: a FIFO, a socket, a device or a folder named as the model rejects
// at once, and nothing is made beside it.
TEST_F(OpenLocalModel, AModelThatIsNoRegularFileRejectsAtOnce) {
    // A FIFO gives EINVAL and a socket ENXIO, the system's error for opening a socket file. A
    // folder gives EISDIR, and a device gives EINVAL, also when reached through a link.
    const std::vector<OddModel> cases = {
        {"FIFO", [](const fs::path& dir) { make_fifo(dir / "x.vqx"); return true; }, EINVAL},
        {"socket", [](const fs::path& dir) { make_socket(dir / "x.vqx"); return true; }, ENXIO},
        {"folder", [](const fs::path& dir) { fs::create_directories(dir / "x.vqx"); return true; }, EISDIR},
        {"zero device", [](const fs::path& dir) { return make_zero_device(dir / "x.vqx"); }, EINVAL},
        {"zero device through a link", [](const fs::path& dir) {
             fs::create_directories(dir / "dev");
             fs::create_symlink(dir / "dev" / "zero.vqx", dir / "x.vqx");
             return make_zero_device(dir / "dev" / "zero.vqx");
         }, EINVAL},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Making a device node needs privilege. Such cases are reported as skipped, and the other
        // cases still run.
        if (!c.make(dir.path())) {
            std::cout << "[ SKIPPED  ] " << c.name << ": no device nodes can be made here\n";
            continue;
        }
        const auto before = tree(dir.path());
        lm::set_arguments_for_testing(std::vector<std::string>{"prog", (dir / "x.vqx").string()});
        HeadlessApp app(vestoro::command_interface::build_app());
        // Runs under the FIFO guard, because opening a FIFO could wait for its other end.
        const auto r = ends_without_blocking(dir / "x.vqx", [&] { return app->call("open_local_model", json::object()); });
        EXPECT_FALSE(r.success) << c.name;
        EXPECT_EQ(r.text(), os_error(c.error)) << c.name;
        EXPECT_EQ(tree(dir.path()), before) << c.name;
    }
}

// The opening step on its own, where no device node can be made: a link to
// /dev/zero is followed and found to be no regular file.
TEST(OpenArchiveFile, ALinkToAnEndlessDeviceRejectsAtOnce) {
    TempDir dir;
    // Opening follows the link, so the check applies to the device it names.
    fs::create_symlink("/dev/zero", dir / "zero.vqx");
    const auto archive = lm::open_archive_file((dir / "zero.vqx").string());
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().to_string(), os_error(EINVAL));
}

// The size the archive had when it was opened bounds what is read: bytes
// appended afterwards (more than the end record's search reaches) are not.
TEST(OpenArchiveFile, WhatGrowsAfterOpeningIsNotRead) {
    TempDir dir;
    fs::copy_file(fixtures() / "standard.vqx", dir / "m.vqx");
    const auto archive = lm::open_archive_file((dir / "m.vqx").string());
    ASSERT_TRUE(archive) << archive.error().to_string();
    // The size is taken when the file is opened.
    EXPECT_EQ(archive->size(), fs::file_size(dir / "m.vqx"));
    // Appends 100,000 bytes after opening. The standard tree still results, so reading stops at
    // the size taken at opening.
    std::ofstream(dir / "m.vqx", std::ios::binary | std::ios::app) << std::string(100'000, 'x');
    const fs::path target = dir / "m.vqx.extract";
    EXPECT_EQ(outcome(lm::unpack_archive(*archive, target.string())), "");
    expect_tree(target, standard_tree(), "grown archive");
}

TEST_F(OpenLocalModel, EachCallUnpacksAgainOverTheSameFolder) {
    TempDir dir;
    fs::copy_file(fixtures() / "methods.vqx", dir / "m.vqx");
    lm::set_arguments_for_testing(std::vector<std::string>{"prog", (dir / "m.vqx").string()});
    HeadlessApp app(vestoro::command_interface::build_app());
    ASSERT_TRUE(app->call("open_local_model", json::object()).success);
    const fs::path extract = dir / "m.vqx.extract";
    // Edits an unpacked entry and adds a file of its own between the two calls.
    write_file(extract / "model" / "zstd.txt", "edited");
    write_file(extract / "notes.txt", "mine");
    const auto r = app->call("open_local_model", json::object());
    EXPECT_EQ(r.value(), json::array({(dir / "m.vqx.extract").string(), "vqx"}));
    // The second call restores the entry's content and keeps the added file.
    EXPECT_EQ(read_file(extract / "model" / "zstd.txt"), repeat("zstd entry\n", 50));
    EXPECT_EQ(read_file(extract / "notes.txt"), "mine");
}

TEST_F(OpenLocalModel, ADamagedArchiveKeepsWhatWasWritten) {
    TempDir dir;
    fs::copy_file(fixtures() / "fails-midway.vqx", dir / "m.vqx");
    lm::set_arguments_for_testing(std::vector<std::string>{"prog", (dir / "m.vqx").string()});
    HeadlessApp app(vestoro::command_interface::build_app());
    const auto r = app->call("open_local_model", json::object());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.text(), "IO error: Zlib error: data error");
    // good2.txt is not written, while the entry before the damage is kept.
    EXPECT_EQ(read_file(dir / "m.vqx.extract" / "good1.txt"), "good one");
    EXPECT_FALSE(fs::exists(dir / "m.vqx.extract" / "good2.txt"));
}

// Runs this test program again with a real command line: a relative model
// path first, then an argument to ignore, then the filter that selects the
// child's test below.
TEST(OpenLocalModelProcess, ReadsTheCommandLineOfTheProcess) {
    // The child runs the same program with this variable set, so this test skips itself there
    // instead of spawning again.
    if (std::getenv("VESTORO_LOCAL_MODEL_CHILD")) GTEST_SKIP() << "inside the child";
    TempDir dir;
    write_file(dir / "Model.IFC", "ifc");
    // /proc/self/exe names the running test program.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The child runs in dir, so "Model.IFC" is relative to it, and the answer must be the absolute
    // path in dir with the extension ifc.
    const Ran r = run({self, "Model.IFC", "ignored.dwg", "--gtest_filter=OpenLocalModelChild.*"}, dir.path(),
                      {"VESTORO_LOCAL_MODEL_CHILD=1"});
    EXPECT_EQ(r.status, 0);
    const json expected = json::array({(dir / "Model.IFC").string(), "ifc"});
    // Searches the child's output for the line printed by OpenLocalModelChild, with the expected
    // array in its JSON dump form.
    EXPECT_NE(r.out.find("answer: " + expected.dump() + "\n"), std::string::npos) << r.out;
}

// Runs only inside the child, where no arguments are injected, so the command reads the process's
// own command line.
TEST(OpenLocalModelChild, AnswersFromTheRealArguments) {
    if (!std::getenv("VESTORO_LOCAL_MODEL_CHILD")) GTEST_SKIP() << "run by ReadsTheCommandLineOfTheProcess";
    HeadlessApp app(vestoro::command_interface::build_app());
    const auto r = app->call("open_local_model", json::object());
    // std::endl flushes at once, so the line reaches the pipe the parent reads.
    std::cout << (r.success ? "answer: " : "rejected: ") << r.json << std::endl;
}

}  // namespace
