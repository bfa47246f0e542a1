// The window shell's portable pieces: scope matching, the page-side window
// and file-system requests, the transport helpers and the asset fallbacks.
#include "page_modules.h"
#include "vestoro/window_shell/shell.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace m = vestoro::shell::modules;
using nlohmann::json;

// --- glob -------------------------------------------------------------------

struct GlobCase {
    const char* pattern;
    const char* subject;
    // The expected result of glob_match(pattern, subject).
    bool matches;
};

class GlobTest : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobTest, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(m::glob_match(c.pattern, c.subject), c.matches) << c.pattern << " vs " << c.subject;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, GlobTest,
    ::testing::Values(
        // "**": any path, the empty one included
        GlobCase{"**", "/any/path/file.txt", true}, GlobCase{"**", "", true}, GlobCase{"***", "a/b", true},
        GlobCase{"/home/**", "/home/user/x/y", true}, GlobCase{"/home/**", "/home/", true},
        GlobCase{"/home/**", "/home", false}, GlobCase{"/home/**", "/homer/x", false},
        GlobCase{"/a/**/c", "/a/x/y/c", true}, GlobCase{"/a/**/c", "/a/c", false},
        // "*": within one segment, possibly empty
        GlobCase{"/home/*", "/home/user", true}, GlobCase{"/home/*", "/home/user/x", false},
        GlobCase{"/a/*/c", "/a/b/c", true}, GlobCase{"/a/*/c", "/a//c", true}, GlobCase{"/a/*/c", "/a/b/x/c", false},
        GlobCase{"*.js", "main.js", true}, GlobCase{"*.js", "dir/main.js", false}, GlobCase{"*.js", "main.jsx", false},
        // "?": one character, never "/"
        GlobCase{"file?.txt", "file1.txt", true}, GlobCase{"file?.txt", "file/.txt", false},
        GlobCase{"file?.txt", "file.txt", false},
        // literals: the whole subject, exactly
        GlobCase{"/a", "/a", true}, GlobCase{"/a", "/ab", false}, GlobCase{"/a", "/A", false}, GlobCase{"", "", true},
        GlobCase{"", "x", false},
        // the HTTP scope's patterns, on normalized URLs
        GlobCase{"http://**/*", "http://host/", true}, GlobCase{"http://**/*", "http://host:8080/a/b?q=1&r=/x", true},
        GlobCase{"http://**/*", "https://host/", false}, GlobCase{"http://**/*", "http://host", false},
        GlobCase{"https://**/*", "https://h/x", true}, GlobCase{"https://**/*", "ftp://h/x", false},
        // many stars on a long subject that does not match
        GlobCase{"*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}));

// A subject passes if any pattern matches; an empty list allows nothing.
TEST(ScopeTest, AnyPatternOfTheListAllows) {
    const std::vector<std::string> scope{"/one/**", "/two/*"};
    EXPECT_TRUE(m::scope_allows(scope, "/one/a/b"));
    EXPECT_TRUE(m::scope_allows(scope, "/two/a"));
    EXPECT_FALSE(m::scope_allows(scope, "/two/a/b"));
    EXPECT_FALSE(m::scope_allows({}, "/one/a"));
}

// --- paths in a scope ---------------------------------------------------------

class TempDir : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in tmpl to make a fresh folder. Inside it go allowed and outside
    // as siblings, plus outside/secret.txt. allowed/escape is a folder link to outside, and
    // allowed/link-out a file link to secret.txt. The scope admits only what lies below allowed.
    void SetUp() override {
        char tmpl[] = "/tmp/vestoro-shell-test-XXXXXX";
        root_ = fs::path(::mkdtemp(tmpl));
        allowed_ = root_ / "allowed";
        outside_ = root_ / "outside";
        fs::create_directories(allowed_);
        fs::create_directories(outside_);
        std::ofstream(outside_ / "secret.txt") << "secret";
        fs::create_directory_symlink(outside_, allowed_ / "escape");
        fs::create_symlink(outside_ / "secret.txt", allowed_ / "link-out");
        scopes_.file_system = {allowed_.string() + "/**"};
    }
    // Removes the folder and everything in it, links included, after each test.
    void TearDown() override { fs::remove_all(root_); }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs one request with the fixture's scope, the given operation name and JSON arguments.
    std::expected<json, std::string> request(std::string_view op, json args) const {
        return m::file_system_request(scopes_, op, args);
    }

    fs::path root_, allowed_, outside_;
    vestoro::shell::Scopes scopes_;
};

using ScopedPathTest = TempDir;

TEST_F(ScopedPathTest, ResolvesInsideAndRefusesEverythingThatLeaves) {
    // follow decides whether a final link is resolved. link-out is refused when followed, because
    // its target is outside, but allowed as itself when not followed.
    struct Case {
        std::string path;
        bool follow;
        std::string result;  // the resolved path, or a part of the error
    };
    const std::string a = allowed_.string();
    // Paths are normalized lexically: "/./y/../x" becomes "/x", and a trailing slash is dropped.
    // Paths that do not exist yet resolve too, unless a linked folder on the way leads outside.
    // The explicit length keeps the NUL inside the string, where a C string would end.
    const Case cases[] = {
        {a + "/x", true, a + "/x"},
        {a + "/new/dir/", true, a + "/new/dir"},
        {a + "/./y/../x", true, a + "/x"},
        {a + "/../outside/secret.txt", true, "not allowed"},
        {a + "/escape/secret.txt", true, "not allowed"},       // through a linked folder
        {a + "/escape/new-file", true, "not allowed"},         // not there yet, still outside
        {a + "/link-out", true, "not allowed"},                // the link's target is outside
        {a + "/link-out", false, a + "/link-out"},             // the link itself is inside
        {"relative/x", true, "must be absolute"},
        {"", true, "must be absolute"},
        {a + std::string("/nul\0x", 6), true, "NUL"},
    };
    // Success cases compare the whole resolved path; failure cases search the error for a part of
    // its text.
    for (const auto& c : cases) {
        const auto r = m::resolve_scoped_path(scopes_.file_system, c.path, c.follow);
        if (r) EXPECT_EQ(r->string(), c.result) << c.path;
        else EXPECT_NE(r.error().find(c.result), std::string::npos) << c.path << ": " << r.error();
    }
}

// "**" matches any path, so the file-system root itself resolves to "/".
TEST(ScopedPath, EverythingPatternAllowsTheRoot) {
    const auto r = m::resolve_scoped_path({"**"}, "/");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->string(), "/");
}

// --- URLs -----------------------------------------------------------------------

TEST(UrlTest, NormalizesAbsoluteUrlsAndRejectsTheRest) {
    const std::pair<const char*, const char*> cases[] = {
        {"HTTP://Host/x", "http://Host/x"}, {"http://h", "http://h/"},        {"http://h?q=1", "http://h/?q=1"},
        {"http://h#f", "http://h/#f"},      {"ftp://h/x", "ftp://h/x"},       {"https://h:8443/a/b", "https://h:8443/a/b"},
        {"no url", nullptr},                {"http:/x", nullptr},             {"http://", nullptr},
        {"http://h/a b", nullptr},          {"javascript:alert(1)", nullptr}, {"file:///etc/passwd", "file:///etc/passwd"},
        {"1http://h/", nullptr},
    };
    for (const auto& [in, out] : cases) {
        const auto r = m::normalize_url(in);
        // The streamed *r is only evaluated when EXPECT_FALSE fails, that is when r holds a value.
        if (out) EXPECT_EQ(r.value_or("<none>"), out) << in;
        else EXPECT_FALSE(r) << in << " gave " << *r;
    }
}

TEST(UrlTest, HttpScopeAllowsHttpAndHttpsOnly) {
    const std::vector<std::string> scope{"http://**/*", "https://**/*"};
    EXPECT_EQ(m::scoped_url(scope, "http://127.0.0.1:8080").value_or(""), "http://127.0.0.1:8080/");
    EXPECT_TRUE(m::scoped_url(scope, "https://example.invalid/a?b=c"));
    for (const char* url : {"ftp://h/x", "vestoro://app/index.html", "ws://h/", "file:///etc/passwd", "data:,x",
                            "mailto:a@b.c", "javascript:alert(1)"}) {
        const auto r = m::scoped_url(scope, url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), "url not allowed on the configured scope: " + std::string(url));
    }
    for (const char* url : {"https://", "http:/x", "no url", "1http://h/", ""}) {
        const auto r = m::scoped_url(scope, url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), "invalid URL: " + std::string(url));
    }
}

// --- window requests ------------------------------------------------------------

const std::vector<std::string> kDenied = {
    "requestUserAttention", "setResizable", "setTitle", "maximize", "unmaximize", "minimize", "unminimize",
    "maximize and window > unmaximize", "setDecorations", "setAlwaysOnTop", "setContentProtected", "setSize",
    "setMinSize", "setMaxSize", "setPosition", "setFullscreen", "setIcon", "setSkipTaskbar", "setCursorGrab",
    "setCursorVisible", "setCursorIcon", "setCursorPosition", "setIgnoreCursorEvents", "startDragging"};

// toggleMaximize is the one request whose permission name differs from it, so its refusal names
// "maximize and window > unmaximize". Every refusal starts with "window > <permission> not
// allowed."; the full text is checked once, for setFullscreen.
TEST(WindowRequestTest, EveryChangeIsRefusedNamingItsOperation) {
    for (const auto& permission : kDenied) {
        const std::string request = permission == "maximize and window > unmaximize" ? "toggleMaximize" : permission;
        const auto r = m::classify_window_request(request, kDenied);
        EXPECT_EQ(r.kind, m::WindowRequestKind::refused) << request;
        EXPECT_TRUE(r.refusal.starts_with("window > " + permission + " not allowed.")) << r.refusal;
    }
    EXPECT_EQ(m::classify_window_request("setFullscreen", kDenied).refusal,
              "window > setFullscreen not allowed. The shell refuses window changes requested by the page.");
}

// Names match exactly, with case and trailing spaces counted, so "setfullscreen" and "isFullscreen
// " are unknown.
TEST(WindowRequestTest, QueriesAreAnsweredAndOtherNamesAreUnknown) {
    for (const char* q : {"isFullscreen", "isMaximized", "innerSize", "title"}) {
        EXPECT_EQ(m::classify_window_request(q, kDenied).kind, m::WindowRequestKind::query) << q;
    }
    for (const char* u : {"close", "setfullscreen", "", "isFullscreen "}) {
        EXPECT_EQ(m::classify_window_request(u, kDenied).kind, m::WindowRequestKind::unknown) << u;
    }
    // A change that the configuration does not deny is still nothing the page can do.
    EXPECT_EQ(m::classify_window_request("setFullscreen", {}).kind, m::WindowRequestKind::unknown);
}

// --- file-system requests -----------------------------------------------------------

using FileSystemTest = TempDir;

// createDir makes all missing parents and succeeds again on an existing folder. writeFile decodes
// base64 and stores the bytes exactly, NUL and 0xff included, and empty data truncates the file.
// Removing the file a second time gives an error carrying the system's "No such file" text.
TEST_F(FileSystemTest, CreateWriteReadBackAndRemove) {
    const std::string dir = (allowed_ / "a" / "b" / "c").string();
    EXPECT_EQ(request("exists", {{"path", dir}}).value(), false);
    EXPECT_EQ(request("createDir", {{"path", dir}}).value(), nullptr);
    EXPECT_EQ(request("createDir", {{"path", dir}}).value(), nullptr) << "an existing folder is fine";
    EXPECT_EQ(request("exists", {{"path", dir}}).value(), true);

    const std::string file = dir + "/data.bin";
    const std::string bytes("\x00\x01\xfe\xff\n", 5);
    EXPECT_EQ(request("writeFile", {{"path", file}, {"data", m::base64_encode(bytes)}}).value(), nullptr);
    EXPECT_EQ(slurp(file), bytes);
    EXPECT_EQ(request("writeFile", {{"path", file}, {"data", ""}}).value(), nullptr);
    EXPECT_EQ(slurp(file), "") << "the old content is replaced";
    // Exactly one entry, data.bin itself, remains in the folder after both writes.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left behind";

    EXPECT_EQ(request("removeFile", {{"path", file}}).value(), nullptr);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_NE(request("removeFile", {{"path", file}}).error().find("No such file"), std::string::npos);
}

// chmod after creation sets a known mode regardless of umask. Writing through alias, a link inside
// the scope to a file inside it, must replace the target's content while keeping the link a link
// and the mode 0640.
TEST_F(FileSystemTest, ReplacingKeepsTheFileModeAndWritesThroughAnInsideLink) {
    const fs::path file = allowed_ / "kept.txt";
    std::ofstream(file) << "old";
    ::chmod(file.c_str(), 0640);
    fs::create_symlink(file, allowed_ / "alias");
    ASSERT_TRUE(request("writeFile", {{"path", (allowed_ / "alias").string()}, {"data", m::base64_encode("new")}}));
    EXPECT_EQ(slurp(file), "new");
    EXPECT_TRUE(fs::is_symlink(allowed_ / "alias")) << "the link stays a link";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the permission bits are compared, since st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Every case must fail with its text. The checks after the loop confirm that no file was changed,
// created or removed, inside or outside the scope.
TEST_F(FileSystemTest, BadRequestsFailClearlyAndChangeNothing) {
    const fs::path file = allowed_ / "keep.txt";
    std::ofstream(file) << "keep";
    fs::create_directory(allowed_ / "folder");
    struct Case {
        const char* op;
        json args;
        const char* error;
    };
    const std::string a = allowed_.string();
    // Argument errors are covered too: missing data, a non-string path, an array with no path, and
    // an unknown operation, which is named in the message.
    const Case cases[] = {
        {"writeFile", {{"path", file.string()}, {"data", "not base64!"}}, "not valid base64"},
        {"writeFile", {{"path", file.string()}}, "missing argument `data`"},
        {"writeFile", {{"path", a + "/folder"}, {"data", ""}}, "not a file"},
        {"writeFile", {{"path", a}, {"data", ""}}, "not allowed"},  // "dir/**" is what is below dir
        {"writeFile", {{"path", a + "/escape/new"}, {"data", ""}}, "not allowed"},
        {"writeFile", {{"path", a + "/link-out"}, {"data", ""}}, "not allowed"},
        {"createDir", {{"path", a + "/../outside/made"}}, "not allowed"},
        {"removeFile", {{"path", a + "/folder"}}, "not a file"},
        {"removeFile", {{"path", outside_.string() + "/secret.txt"}}, "not allowed"},
        {"exists", {{"path", "/etc/passwd"}}, "not allowed"},
        {"exists", {{"path", 5}}, "must be a string"},
        {"exists", json::array(), "missing argument `path`"},
        {"chmod", {{"path", a}}, "unknown file-system request chmod"},
    };
    for (const auto& c : cases) {
        const auto r = request(c.op, c.args);
        ASSERT_FALSE(r) << c.op << " " << c.args.dump();
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.op << " " << c.args.dump() << ": " << r.error();
    }
    EXPECT_EQ(slurp(file), "keep");
    EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside_ / "made"));
    EXPECT_FALSE(fs::exists(outside_ / "new"));
    EXPECT_TRUE(fs::is_directory(allowed_ / "folder"));
}

// Sets TMPDIR to "/tmp/" and expects the trailing separator dropped. The previous value, or its
// absence, is restored so later tests see the same environment.
TEST(PathModuleTest, TempDirHasNoTrailingSeparator) {
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv below, because getenv's pointer need not stay valid after the
    // environment changes.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", "/tmp/", 1);
    EXPECT_EQ(m::temp_dir(), "/tmp");
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

// A default Scopes allows no program, so "sh" is refused with the program named. With no program
// argument, the error names the missing argument instead.
TEST(ProcessModuleTest, NoProgramMayBeStarted) {
    const vestoro::shell::Scopes none;
    EXPECT_EQ(m::process_refusal(none, {{"program", "sh"}}), "program not allowed on the configured scope: sh");
    EXPECT_EQ(m::process_refusal(none, json::object()), "missing argument `program`");
}

// --- transport helpers ------------------------------------------------------------------

TEST(Base64Test, RoundTripsAndRejectsMalformedText) {
    // Encoding pads to a multiple of four characters: one byte gives "Zg==", two give "Zm8=",
    // three need no padding.
    const std::pair<std::string, std::string> known[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="}, {std::string("\0\xff", 2), "AP8="}};
    for (const auto& [raw, text] : known) {
        EXPECT_EQ(m::base64_encode(raw), text);
        EXPECT_EQ(m::base64_decode(text).value_or("<bad>"), raw) << text;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // All 256 byte values must survive a round trip.
    EXPECT_EQ(m::base64_decode(m::base64_encode(all)).value_or(""), all);
    // Refused: lengths not divisible by four, too much padding, data after padding, a character
    // outside the alphabet, padding alone, and a trailing newline.
    for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!AAA", "Zg=a", "====", "Zm9v\n"}) {
        EXPECT_FALSE(m::base64_decode(bad)) << bad;
    }
}

// Upper- and lowercase hex both decode. Malformed escapes such as "%zz", "%4" and a lone "%" stay
// as text. "%2F" becomes '/' and "%00" a NUL, so later steps see these decoded characters.
TEST(PercentDecodeTest, DecodesEveryEscapeAndKeepsMalformedOnesAsText) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a%20b.ifc", "/a b.ifc"},        {"/%2E%2E%2Fx", "/../x"},   {"%C3%BC", "\xc3\xbc"},
        {"/favicon.ico%00", std::string("/favicon.ico\0", 13)},  {"%zz", "%zz"}, {"%4", "%4"},
        {"%", "%"},                         {"100%25", "100%"},        {"%4a%4A", "JJ"}, {"", ""},
    };
    for (const auto& [text, decoded] : cases) EXPECT_EQ(m::percent_decode(text), decoded) << text;
}

// A name needs exactly "shell", a module and an operation, separated by '|'. Module and operation
// must be non-empty, and "shell" must match in case. "dwg_import", with no separators, is refused.
TEST(RequestNameTest, SplitsModuleAndOperation) {
    const auto r = m::parse_request_name("shell|fs|exists");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->module, "fs");
    EXPECT_EQ(r->operation, "exists");
    for (const char* bad : {"shell|window|", "shell||x", "shell|fs", "fs|exists", "Shell|fs|exists", "dwg_import"}) {
        EXPECT_FALSE(m::parse_request_name(bad)) << bad;
    }
}

// The accepted names use only ASCII letters, digits and '-', '/', ':', '_'. Empty names, spaces,
// newlines, quotes and non-ASCII letters are refused.
TEST(EventNameTest, LettersDigitsAndAFewMarks) {
    for (const char* good : {"bluetooth_message", "vestoro://update-check", "a", "A-1/b:c_d"}) {
        EXPECT_TRUE(m::valid_event_name(good)) << good;
    }
    for (const char* bad : {"", "with space", "line\nbreak", "quote\"", "ü"}) EXPECT_FALSE(m::valid_event_name(bad)) << bad;
}

// --- asset fallbacks ------------------------------------------------------------------------

TEST(ServeAssetTest, LooksUpTheKeyThenTheFallbacks) {
    // Keys are absolute, as in the generated tables; the lookup returns the bytes or nothing.
    const std::map<std::string, std::string> table{
        {"/index.html", "start"}, {"/about.html", "about"}, {"/sub/index.html", "sub"}, {"/app.js", "js"}};
    const vestoro::shell::AssetLookup lookup = [&](std::string_view key) -> std::optional<std::string> {
        const auto it = table.find(std::string(key));
        return it == table.end() ? std::nullopt : std::optional(it->second);
    };
    // Each path maps to the key that was served. A missing leading '/' is added, and "/about"
    // finds "/about.html". "/sub" and "/sub/" find "/sub/index.html". Any other miss, such as
    // "/projects/42", falls back to "/index.html".
    const std::pair<const char*, const char*> cases[] = {
        {"", "/index.html"},       {"/", "/index.html"},         {"/app.js", "/app.js"},
        {"app.js", "/app.js"},     {"/about", "/about.html"},    {"/sub", "/sub/index.html"},
        {"/sub/", "/sub/index.html"}, {"/projects", "/index.html"}, {"/projects/42", "/index.html"},
        // Empty parts of the path vanish when the key is formed.
        {"//app.js", "/app.js"},   {"/app.js//", "/app.js"},     {"///app.js", "/app.js"},
        {"/sub//", "/sub/index.html"}, {"//sub//index.html", "/sub/index.html"},
    };
    for (const auto& [path, key] : cases) {
        const auto served = vestoro::shell::serve_asset(lookup, path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->key, key) << path;
        EXPECT_EQ(served->bytes, table.at(key));
    }
    // A NUL in the decoded path names no asset: a miss like any other.
    const auto nul = vestoro::shell::serve_asset(lookup, std::string("/app.js\0", 8));
    // The NUL makes the key miss, so the fallback serves the start page instead of "/app.js".
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->key, "/index.html");
    std::string error;
    // When the lookup finds nothing, even the fallback misses. serve_asset then fails and writes a
    // message naming the requested path into error.
    const vestoro::shell::AssetLookup empty = [](std::string_view) { return std::optional<std::string>(); };
    EXPECT_FALSE(vestoro::shell::serve_asset(empty, "/x", &error));
    EXPECT_EQ(error, "asset not found: /x");
}

}  // namespace
