/*
 * Decides whether a path or URL lies inside a scope of glob patterns. glob_match runs one
 * tokenized pattern over the whole subject, and scope_allows accepts a subject when any pattern
 * matches, so an empty scope allows nothing. resolve_scoped_path checks a path as written and
 * again after its links are resolved. scoped_url matches the normalized URL and returns it, so
 * callers act on the very text that was checked.
 */
#include "page_modules.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace vestoro::shell::modules {

namespace {

enum class Tok { literal, one, star, globstar };
struct Token {
    Tok kind;
    char c = 0;
};

// There is no escape character: every character but '*' and '?' is literal. Any run of two or more
// stars becomes one globstar, so "***" acts like "**".
std::vector<Token> tokenize(std::string_view pattern) {
    std::vector<Token> out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*') {
            std::size_t run = 1;
            while (i + run < pattern.size() && pattern[i + run] == '*') ++run;
            out.push_back({run >= 2 ? Tok::globstar : Tok::star});
            i += run - 1;
        } else if (pattern[i] == '?') {
            out.push_back({Tok::one});
        } else {
            out.push_back({Tok::literal, pattern[i]});
        }
    }
    return out;
}

}  // namespace

// Dynamic programming from the last token back, using two rows of n+1 flags. An empty pattern sets
// only next[n], so it matches only an empty subject. Example: "a*" on "ab": the star row is set
// everywhere, since "b" and "" both fit it; the literal row then sets only position 0, so the
// result is true.
bool glob_match(std::string_view pattern, std::string_view subject) {
    const auto toks = tokenize(pattern);
    const std::size_t n = subject.size();
    // next[j]: tokens i+1.. match subject[j..]; computed from the last token back.
    std::vector<char> next(n + 1, 0), cur(n + 1, 0);
    next[n] = 1;
    for (std::size_t k = toks.size(); k-- > 0;) {
        const Token& t = toks[k];
        cur[n] = (t.kind == Tok::star || t.kind == Tok::globstar) ? next[n] : 0;
        for (std::size_t j = n; j-- > 0;) {
            const char c = subject[j];
            switch (t.kind) {
                case Tok::literal: cur[j] = c == t.c && next[j + 1]; break;
                case Tok::one: cur[j] = c != '/' && next[j + 1]; break;
                // A star either matches nothing here or takes this character and goes on. It never
                // takes a "/"; a globstar may.
                case Tok::star: cur[j] = next[j] || (c != '/' && cur[j + 1]); break;
                case Tok::globstar: cur[j] = next[j] || cur[j + 1]; break;
            }
        }
        std::swap(cur, next);
    }
    return next[0] != 0;
}

bool scope_allows(const std::vector<std::string>& patterns, std::string_view subject) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return glob_match(p, subject); });
}

std::expected<std::filesystem::path, std::string> resolve_scoped_path(const std::vector<std::string>& scope,
                                                                      std::string_view text,
                                                                      bool follow_final_link) {
    namespace fs = std::filesystem;
    if (text.find('\0') != std::string_view::npos) return std::unexpected("invalid path: it contains a NUL character");
    const fs::path given(text);
    if (!given.is_absolute()) return std::unexpected("path must be absolute: " + std::string(text));
    fs::path normal = given.lexically_normal();
    // "/a/b/" names the folder "/a/b".
    if (normal.has_parent_path() && !normal.has_filename()) normal = normal.parent_path();
    const auto refused = [&] { return std::unexpected("path not allowed on the configured scope: " + std::string(text)); };
    if (!scope_allows(scope, normal.string())) return refused();

    std::error_code ec;
    fs::path resolved;
    // Without following, only the parent is resolved and the final name is appended, so the result
    // names a final link itself rather than its target. The root has no final name and is resolved
    // whole.
    if (follow_final_link || normal == normal.root_path()) {
        resolved = fs::weakly_canonical(normal, ec);
    } else {
        resolved = fs::weakly_canonical(normal.parent_path(), ec);
        if (!ec) resolved /= normal.filename();
    }
    if (ec) return std::unexpected("cannot resolve path " + std::string(text) + ": " + ec.message());
    // A link inside the scope that leads outside it fails here, even though the written path
    // passed the first check.
    if (!scope_allows(scope, resolved.string())) return refused();
    return resolved;
}

std::optional<std::string> normalize_url(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme(url.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (char& c : scheme) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return std::nullopt;
        c = static_cast<char>(std::tolower(u));
    }
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    for (char c : rest) {
        // Control characters and blanks never belong in a URL we hand on.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    }
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    // Web addresses need a host; others (file:///) may have none.
    if (authority.empty() && (scheme == "http" || scheme == "https")) return std::nullopt;
    std::string out = scheme + "://" + std::string(authority);
    if (end == std::string_view::npos || rest[end] != '/') out += '/';
    if (end != std::string_view::npos) out += rest.substr(end);
    return out;
}

namespace {

// The scheme of an absolute URL ("data" of "data:,x"), lower-cased, or nothing.
std::optional<std::string> url_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return std::nullopt;
    }
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return std::nullopt;
        c = static_cast<char>(std::tolower(u));
    }
    return scheme;
}

}  // namespace

std::expected<std::string, std::string> scoped_url(const std::vector<std::string>& scope, std::string_view url) {
    auto normal = normalize_url(url);
    if (!normal) {
        // An address of another kind ("data:,x", "mailto:a@b.c") is outside a
        // scope of web addresses; only a web address can be malformed.
        const auto scheme = url_scheme(url);
        // A readable scheme other than http or https is refused as out of scope. Anything else
        // that failed normalization is reported as invalid.
        if (scheme && *scheme != "http" && *scheme != "https") {
            return std::unexpected("url not allowed on the configured scope: " + std::string(url));
        }
        return std::unexpected("invalid URL: " + std::string(url));
    }
    if (!scope_allows(scope, *normal)) return std::unexpected("url not allowed on the configured scope: " + std::string(url));
    return *normal;
}

}  // namespace vestoro::shell::modules
