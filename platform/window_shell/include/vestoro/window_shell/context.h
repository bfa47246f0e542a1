// The fixed context that the program hands the shell when it runs it: the
// configuration, the embedded assets and the package information.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vestoro::shell {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release identifiers, dot-separated, without "-"
    std::string build;  // build metadata, without "+"

    static std::optional<SemVer> parse(std::string_view text);
    std::string to_string() const;
    // Semantic-versioning precedence; build metadata does not count.
    friend int compare(const SemVer& a, const SemVer& b);
    friend bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
    friend bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }
};

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // an application page
    std::string title;
    double width = 800, height = 600;  // inner size, logical pixels
    bool maximized = false;
    bool file_drop_handled = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool focus = true, visible = true, decorations = true;
    bool center = false, fullscreen = false, transparent = false, always_on_top = false;
    bool content_protected = false, skip_taskbar = false;
    std::optional<std::string> user_agent;  // none: the web view's own
};

struct Icon {
    std::uint32_t width = 0, height = 0;
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

struct Scopes {
    std::vector<std::string> file_system;     // glob patterns of allowed paths
    std::vector<std::string> asset_protocol;  // glob patterns of allowed paths
    std::vector<std::string> http;            // glob patterns of allowed URLs
    std::vector<std::string> shell_programs;  // programs that may be started (none)
};

struct UpdaterConfig {
    bool active = false;
    bool dialog = true;
    std::vector<std::string> endpoints;
    std::string public_key;  // base64 of the minisign public-key file
    std::vector<std::string> installer_args;
};

// The page's security settings. The bridge always refuses other origins
// and frames; these are the switches that may vary.
struct SecurityConfig {
    std::optional<std::string> content_security_policy;  // none: no policy header with the assets
    bool freeze_prototype = false;                         // freeze Object.prototype before page scripts
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
};

// Access to the embedded asset table: a key ("/index.html") gives the
// decompressed bytes of its entry, or nothing.
using AssetLookup = std::function<std::optional<std::string>(std::string_view key)>;

struct Context {
    std::string product_name;
    SemVer version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    Icon default_window_icon;
    Scopes scopes;
    UpdaterConfig updater;
    PackageInfo package;
    AssetLookup assets;
    // "'sha256-<base64>'" of each embedded script, for a content-security policy.
    std::vector<std::string> script_hashes;
    SecurityConfig security;
    // Refused page-side window operations (their names as "window > " suffixes).
    std::vector<std::string> denied_window_operations;
};

// Serves an application-page request path (percent-decoded) from the asset
// table: one trailing "/" removed, "" means "index.html", the key formed from
// the path's non-empty parts, then the key, key + ".html", key + "/index.html"
// and finally "index.html" are tried. A miss of the first key writes a note
// to standard error.
struct ServedAsset {
    std::string key;
    std::string bytes;
};
std::optional<ServedAsset> serve_asset(const AssetLookup& assets, std::string_view request_path,
                                       std::string* error = nullptr);

// A MIME type for an asset key, from its extension.
std::string_view mime_type_for(std::string_view key);

}  // namespace vestoro::shell
