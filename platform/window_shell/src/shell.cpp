/*
 * Holds small shared pieces of the shell: JSON string encoding, one-shot replies to page commands,
 * the application handle, semantic version parsing and ordering, and asset lookup with content
 * types. SemVer::parse, to_string and compare agree on one text form. serve_asset turns a
 * requested path into an asset key, and mime_type_for names the type of the key it returns.
 */
#include "vestoro/window_shell/shell.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <iostream>
#include <vector>

namespace vestoro::shell {

JsonText JsonText::string(std::string_view s) {
    // With ensure_ascii off, non-ASCII text stays UTF-8. The replace handler substitutes invalid
    // UTF-8 bytes instead of throwing.
    return {nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

void ReplyChannel::resolve(JsonText value) {
    assert(sink_ && "a command was answered twice");
    // The sink is moved out of the channel before it is used. A second resolve or reject trips the
    // assert when assertions are enabled.
    if (auto sink = std::move(sink_)) sink->deliver(true, std::move(value));
}

void ReplyChannel::reject(JsonText value) {
    assert(sink_ && "a command was answered twice");
    if (auto sink = std::move(sink_)) sink->deliver(false, std::move(value));
}

std::expected<void, ShellError> AppHandle::emit(std::string_view event, const JsonText& payload) const {
    if (!core_) return std::unexpected(ShellError{"the application is not running"});
    return core_->emit_to_all(event, payload);
}

StateContainer& AppHandle::state() const {
    assert(core_);
    return core_->states;
}

namespace {

bool parse_number(std::string_view s, std::uint64_t& out) {
    // Only plain decimal digits are accepted. "0" passes, while "01", "" and signed text fail, and
    // a value beyond 64 bits fails through the range error of from_chars.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

// Identifiers are dot-separated and made of ASCII letters, digits and "-", and none may be empty.
// With the flag set, an all-digit identifier may not start with "0" unless it is "0" itself.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        const auto id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (id.empty()) return false;
        bool numeric = true;
        for (char c : id) {
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!alnum) return false;
            if (c < '0' || c > '9') numeric = false;
        }
        if (numeric && numeric_no_leading_zero && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    // Build metadata is cut off first, so a "-" inside it is not read as the start of the
    // pre-release. Example: "1.2.3-rc.1+build-5" gives build "build-5", pre "rc.1", and then 1, 2
    // and 3.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    const auto d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(text.substr(d2 + 1), v.patch)) {
        return std::nullopt;
    }
    return v;
}

std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

int compare(const SemVer& a, const SemVer& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A version without a pre-release ranks above one with it, because true orders after false:
    // 1.0.0 > 1.0.0-rc. Build metadata never takes part.
    if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
    auto split = [](std::string_view s) {
        std::vector<std::string_view> ids;
        std::size_t start = 0;
        while (true) {
            const auto dot = s.find('.', start);
            ids.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
            if (dot == std::string_view::npos) return ids;
            start = dot + 1;
        }
    };
    const auto xs = split(a.pre), ys = split(b.pre);
    // Numbers compare numerically and rank below any text, and text compares byte-wise. When all
    // shared identifiers tie, the longer list wins, so 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta.
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        std::uint64_t nx = 0, ny = 0;
        const bool numx = xs[i] == "0" || parse_number(xs[i], nx);
        const bool numy = ys[i] == "0" || parse_number(ys[i], ny);
        int c;
        if (numx && numy) c = cmp(nx, ny);
        else if (numx != numy) c = numx ? -1 : 1;  // numeric identifiers rank lower
        else c = cmp(xs[i], ys[i]);
        if (c) return c;
    }
    return cmp(xs.size(), ys.size());
}

std::optional<ServedAsset> serve_asset(const AssetLookup& assets, std::string_view path, std::string* error) {
    // Example: "/docs//guide/" loses one trailing slash and its leading slash, then keeps only its
    // non-empty parts, giving the key "/docs/guide". Both "/" and "" become "/index.html".
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::string_view rel = path.empty() ? std::string_view("index.html")
                                              : (path.front() == '/' ? path.substr(1) : path);
    // The key joins the path's parts: empty ones ("//a", "a//") add nothing.
    std::string key;
    for (std::size_t start = 0; start <= rel.size();) {
        const auto slash = std::min(rel.find('/', start), rel.size());
        if (slash > start) key.append("/").append(rel.substr(start, slash - start));
        start = slash + 1;
    }
    if (key.empty()) key = "/index.html";
    if (auto bytes = assets(key)) return ServedAsset{key, std::move(*bytes)};
    std::cerr << "asset not found: " << key << ", trying fallbacks\n";
    // For "/docs/guide" the fallbacks are "/docs/guide.html", then "/docs/guide/index.html", then
    // "/index.html". The returned key tells which one answered.
    for (const std::string& candidate : {key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (auto bytes = assets(candidate)) return ServedAsset{candidate, std::move(*bytes)};
    }
    if (error) *error = "asset not found: " + std::string(path);
    return std::nullopt;
}

std::string_view mime_type_for(std::string_view key) {
    struct Entry {
        std::string_view ext, mime;
    };
    static constexpr Entry kTypes[] = {
        {".html", "text/html"},         {".js", "text/javascript"},     {".mjs", "text/javascript"},
        {".css", "text/css"},           {".json", "application/json"},  {".webmanifest", "application/manifest+json"},
        {".wasm", "application/wasm"},  {".svg", "image/svg+xml"},      {".png", "image/png"},
        {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
        {".avif", "image/avif"},        {".ico", "image/vnd.microsoft.icon"}, {".txt", "text/plain"},
        {".bin", "application/octet-stream"},
    };
    // Suffixes are matched in table order and are case-sensitive, so "logo.PNG" and names with no
    // listed suffix get "application/octet-stream".
    for (const auto& t : kTypes) {
        if (key.size() >= t.ext.size() && key.substr(key.size() - t.ext.size()) == t.ext) return t.mime;
    }
    return "application/octet-stream";
}

}  // namespace vestoro::shell
