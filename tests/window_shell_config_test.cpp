// The fixed context and the generated asset tables: every file of a web
// folder comes back from its table byte for byte, with the script hashes.
#include "config/context.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vestoro::config::generated {
// Declared here so the tests can take its address and call it alongside web_assets.
AssetTable e2e_page_assets();
}

namespace {

namespace fs = std::filesystem;
using namespace vestoro;

// Reads the whole file in binary mode, so the bytes compare with the table byte for byte with no
// newline translation.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file of `folder` under its absolute key, as the table must hold it.
std::vector<std::pair<std::string, std::string>> files_of(const fs::path& folder) {
    // Each key is "/" plus the path relative to folder with '/' separators; folder/js/app.js
    // becomes "/js/app.js". Only regular files count. The result is sorted so that element i can
    // be compared with table.entries[i].
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) out.emplace_back("/" + e.path().lexically_relative(folder).generic_string(), slurp(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ContextTest, ProductVersionAndIdentity) {
    const auto c = config::build_context();
    EXPECT_EQ(c.product_name, "Vestoro");
    EXPECT_EQ(c.version.to_string(), "1.1.1");
    // The aggregate order is major, minor, patch, pre, build; both strings empty means no
    // pre-release and no build metadata.
    EXPECT_EQ(c.version, (shell::SemVer{1, 1, 1, "", ""}));
    EXPECT_TRUE(c.version.pre.empty() && c.version.build.empty());
    EXPECT_EQ(c.identifier, "com.quimbel.vestoro");
    EXPECT_EQ(c.package.name, "Vestoro");
    EXPECT_EQ(c.package.version, "1.1.1");
    EXPECT_EQ(c.package.authors, "you");
}

TEST(ContextTest, TheOneWindow) {
    const auto c = config::build_context();
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Vestoro");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 720);
    EXPECT_TRUE(w.maximized);
    EXPECT_FALSE(w.file_drop_handled);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
    EXPECT_TRUE(w.focus && w.visible && w.decorations);
    EXPECT_FALSE(w.center || w.fullscreen || w.transparent || w.always_on_top || w.content_protected || w.skip_taskbar);
    EXPECT_FALSE(w.user_agent);
}

TEST(ContextTest, DefaultWindowIconIs32By32Rgba) {
    const auto icon = config::build_context().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 × 32 pixels at 4 bytes each gives 4096. Byte 3 is the alpha of pixel (0,0), and (16 * 32
    // + 2) * 4 + 3 = 2115 is the alpha of row 16, column 2.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    EXPECT_EQ(icon.rgba[3], 0) << "a rounded corner is transparent";
    EXPECT_EQ(icon.rgba[(16 * 32 + 2) * 4 + 3], 0xff) << "the middle of the left edge is opaque";
}

TEST(ContextTest, ScopesSecurityUpdaterAndRefusedWindowOperations) {
    const auto c = config::build_context();
    EXPECT_EQ(c.scopes.file_system, std::vector<std::string>{"**"});
    EXPECT_EQ(c.scopes.asset_protocol, std::vector<std::string>{"**"});
    EXPECT_EQ(c.scopes.http, (std::vector<std::string>{"http://**/*", "https://**/*"}));
    EXPECT_TRUE(c.scopes.shell_programs.empty());
    EXPECT_FALSE(c.security.content_security_policy);
    EXPECT_FALSE(c.security.freeze_prototype);
    EXPECT_TRUE(c.updater.active);
    EXPECT_TRUE(c.updater.dialog);
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
    EXPECT_NE(c.updater.endpoints[0].find("/cdn-vestoro/updater/"), std::string::npos);
    EXPECT_FALSE(c.updater.public_key.empty());
    // Compared as one vector, so order and count matter, not only membership.
    const std::vector<std::string> denied = {
        "requestUserAttention", "setResizable", "setTitle", "maximize", "unmaximize", "minimize", "unminimize",
        "maximize and window > unmaximize", "setDecorations", "setAlwaysOnTop", "setContentProtected", "setSize",
        "setMinSize", "setMaxSize", "setPosition", "setFullscreen", "setIcon", "setSkipTaskbar", "setCursorGrab",
        "setCursorVisible", "setCursorIcon", "setCursorPosition", "setIgnoreCursorEvents", "startDragging"};
    EXPECT_EQ(c.denied_window_operations, denied);
}

// --- asset tables ----------------------------------------------------------

struct TableCase {
    // Used as the test-name suffix by the name generator of the instantiation.
    const char* name;
    // Called by each test to build the table afresh.
    config::AssetTable (*table)();
    // The source folder that the table must mirror.
    const char* folder;
};

class AssetTableTest : public ::testing::TestWithParam<TableCase> {};

// Equal sizes plus a per-index comparison mean the table holds exactly the folder's files, in
// files_of's key order. Each entry is checked for its key, its recorded size and its decompressed
// bytes through the lookup.
TEST_P(AssetTableTest, HoldsEveryFileOfItsFolderSortedAndCompressed) {
    const auto table = GetParam().table();
    const auto files = files_of(GetParam().folder);
    ASSERT_EQ(table.entries.size(), files.size());
    const auto lookup = config::make_asset_lookup(table);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [key, bytes] = files[i];
        EXPECT_EQ(table.entries[i].key, key) << "entries are sorted by key";
        EXPECT_EQ(table.entries[i].size, bytes.size()) << key;
        // value_or turns a miss into a readable mismatch instead of an exception.
        EXPECT_EQ(lookup(key).value_or("<missing>"), bytes) << key;
    }
    EXPECT_FALSE(lookup("/no-such-file"));
    EXPECT_FALSE(lookup("index.html")) << "keys are absolute";
    EXPECT_FALSE(lookup("/INDEX.HTML")) << "and exact";
}

// The expected list comes from the folder in sorted key order. The table's hashes must therefore
// follow the same order and cover every ".js" file and nothing else.
TEST_P(AssetTableTest, HashesEveryScriptForAPolicy) {
    const auto table = GetParam().table();
    std::vector<std::string> expected;
    for (const auto& [key, bytes] : files_of(GetParam().folder)) {
        if (!key.ends_with(".js")) continue;
        // GLib returns lowercase hex. The loop turns its 64 characters back into 32 raw bytes,
        // because the policy source is the base64 of the digest, not of its hex text.
        gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
        guint8 digest[32];
        for (int i = 0; i < 32; ++i) digest[i] = static_cast<guint8>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
        g_free(hex);
        gchar* b64 = g_base64_encode(digest, sizeof digest);
        expected.push_back("'sha256-" + std::string(b64) + "'");
        g_free(b64);
    }
    ASSERT_FALSE(expected.empty());
    const std::vector<std::string> actual(table.script_hashes.begin(), table.script_hashes.end());
    EXPECT_EQ(actual, expected);
    // 53 = two quotes + "sha256-" (7) + 44 base64 characters for 32 bytes.
    for (const auto& h : actual) EXPECT_EQ(h.size(), 53u) << h;
}

// The lambda names each instance by TableCase::name; the folders come from compile definitions.
INSTANTIATE_TEST_SUITE_P(Tables, AssetTableTest,
                         ::testing::Values(TableCase{"web", &config::generated::web_assets, VESTORO_WEB_DIR},
                                           TableCase{"e2e", &config::generated::e2e_page_assets, VESTORO_E2E_PAGE_DIR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AssetTable, KnownScriptHash) {
    // SHA-256("abc"), the test vector of FIPS 180-2.
    const auto table = config::generated::e2e_page_assets();
    const std::vector<std::string> hashes(table.script_hashes.begin(), table.script_hashes.end());
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"),
              hashes.end());
}

// Each non-empty entry is damaged two ways: half of its compressed stream cut off, and its
// recorded size made one larger than its content. decompress must refuse both.
TEST(AssetTable, ADamagedStreamGivesNothing) {
    const auto table = config::generated::e2e_page_assets();
    for (const auto& entry : table.entries) {
        if (entry.size == 0) continue;
        auto cut = entry;
        cut.compressed = cut.compressed.substr(0, cut.compressed.size() / 2);
        EXPECT_FALSE(config::decompress(cut)) << entry.key;
        auto wrong_size = entry;
        wrong_size.size += 1;
        EXPECT_FALSE(config::decompress(wrong_size)) << entry.key;
    }
}

// The empty path, "/" and routes with no asset of their own all serve the start page, whose bytes
// must equal index.html on disk.
TEST(AssetTable, TheStartPageServesEmptyAndUnknownPaths) {
    const auto c = config::build_context();
    const std::string start = slurp(fs::path(VESTORO_WEB_DIR) / "index.html");
    for (const char* path : {"", "/", "/projects", "/local_viewer"}) {
        const auto served = shell::serve_asset(c.assets, path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->bytes, start) << path;
    }
    ASSERT_FALSE(c.script_hashes.empty());
}

}  // namespace
