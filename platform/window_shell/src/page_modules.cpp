/*
 * Holds the logic behind the page's module requests, apart from any window toolkit: splitting a
 * request name into its two parts, and sorting window operations into queries, configured refusals
 * and unknowns. It also provides the encoding and argument helpers the bridge uses, and the
 * file-system and process requests checked against the configured scopes. File requests resolve
 * their path through the file-system scope before touching the disk, and writes go through a
 * temporary file that is renamed over the target. Process requests never start anything; they only
 * choose the refusal text.
 */
#include "page_modules.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vestoro::shell::modules {

std::optional<RequestName> parse_request_name(std::string_view name) {
    if (!name.starts_with(kRequestPrefix)) return std::nullopt;
    name.remove_prefix(kRequestPrefix.size());
    const auto bar = name.find('|');
    // Splits at the first '|': after the prefix, "a|b" gives "a" and "b", and "a|b|c" gives "a"
    // and "b|c"; no bar, or an empty part on either side ("|b", "a|"), gives nothing.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
    return RequestName{name.substr(0, bar), name.substr(bar + 1)};
}

// --- window ---------------------------------------------------------------

namespace {

struct WindowChange {
    std::string_view request;     // the page's operation name
    std::string_view permission;  // the name the refusal gives after "window > "
};

// The permission is the exact text matched against the configured denied list and put into the
// refusal; for toggleMaximize it reads "maximize and window > unmaximize", so the message names
// both operations.
constexpr std::array<WindowChange, 24> kWindowChanges{{
    {"requestUserAttention", "requestUserAttention"},
    {"setResizable", "setResizable"},
    {"setTitle", "setTitle"},
    {"maximize", "maximize"},
    {"unmaximize", "unmaximize"},
    {"minimize", "minimize"},
    {"unminimize", "unminimize"},
    {"toggleMaximize", "maximize and window > unmaximize"},
    {"setDecorations", "setDecorations"},
    {"setAlwaysOnTop", "setAlwaysOnTop"},
    {"setContentProtected", "setContentProtected"},
    {"setSize", "setSize"},
    {"setMinSize", "setMinSize"},
    {"setMaxSize", "setMaxSize"},
    {"setPosition", "setPosition"},
    {"setFullscreen", "setFullscreen"},
    {"setIcon", "setIcon"},
    {"setSkipTaskbar", "setSkipTaskbar"},
    {"setCursorGrab", "setCursorGrab"},
    {"setCursorVisible", "setCursorVisible"},
    {"setCursorIcon", "setCursorIcon"},
    {"setCursorPosition", "setCursorPosition"},
    {"setIgnoreCursorEvents", "setIgnoreCursorEvents"},
    {"startDragging", "startDragging"},
}};

constexpr std::array<std::string_view, 11> kWindowQueries{
    "isFullscreen", "isMaximized", "isMinimized", "isVisible",  "isFocused", "isDecorated",
    "isResizable",  "innerSize",   "outerSize",   "scaleFactor", "title",
};

}  // namespace

std::vector<std::string_view> window_query_names() { return {kWindowQueries.begin(), kWindowQueries.end()}; }

std::vector<std::string_view> window_change_names() {
    std::vector<std::string_view> names;
    for (const WindowChange& c : kWindowChanges) names.push_back(c.request);
    return names;
}

bool is_window_query(std::string_view operation) {
    return std::find(kWindowQueries.begin(), kWindowQueries.end(), operation) != kWindowQueries.end();
}

std::string window_not_allowed(std::string_view permission) {
    return "window > " + std::string(permission) + " not allowed. The shell refuses window changes requested by the page.";
}

WindowRequest classify_window_request(std::string_view operation, const std::vector<std::string>& denied) {
    // Queries are checked first and are never refused; a listed change is refused only when its
    // permission appears in `denied`, and every other operation, listed or not, comes back
    // unknown.
    if (is_window_query(operation)) return {WindowRequestKind::query, {}};
    for (const auto& change : kWindowChanges) {
        if (change.request != operation) continue;
        if (std::find(denied.begin(), denied.end(), change.permission) != denied.end()) {
            return {WindowRequestKind::refused, window_not_allowed(change.permission)};
        }
        // Only the refusals are built: a change the configuration allows is
        // still nothing this shell does on the page's behalf.
        return {WindowRequestKind::unknown, {}};
    }
    return {WindowRequestKind::unknown, {}};
}

// --- transport helpers ---------------------------------------------------------

namespace {
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // A tail of one or two bytes is zero-filled to 24 bits: "Ma" gives TWE=, and a single byte
    // gives two characters followed by "==".
    if (const auto rest = bytes.size() - i) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Only padded input is accepted; an empty string decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::array<int, 256> value{};
    value.fill(-1);
    for (std::size_t k = 0; k < kB64.size(); ++k) value[static_cast<unsigned char>(kB64[k])] = static_cast<int>(k);
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int q[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' is accepted only in the last quartet and only at its third or fourth position;
            // once one is seen, any later character that is not '=' fails the check below.
            if (c == '=' && last && k >= 2) {
                q[k] = 0;
                ++pad;
            } else if (pad > 0 || (q[k] = value[static_cast<unsigned char>(c)]) < 0) {
                return std::nullopt;
            }
        }
        const unsigned v = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
        out += static_cast<char>(v >> 16);
        // Each '=' drops one output byte: one pad keeps two bytes of the quartet, and two pads
        // keep one.
        if (pad < 2) out += static_cast<char>((v >> 8) & 255);
        if (pad < 1) out += static_cast<char>(v & 255);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs both hex digits inside the text: "%4" at the end or "%zz" is copied as
        // it stands, while "%41" becomes A.
        const int hi = text[i] == '%' && i + 2 < text.size() ? hex(text[i + 1]) : -1;
        const int lo = hi >= 0 ? hex(text[i + 2]) : -1;
        if (lo < 0) {
            out += text[i];
            continue;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool valid_event_name(std::string_view name) {
    // An empty name is refused; otherwise every character must be an ASCII letter, a digit, or one
    // of - / : _.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

std::expected<std::string, std::string> string_arg(const nlohmann::json& args, std::string_view key) {
    // An argument value that is not an object reports the key as missing, with the same text as an
    // absent key.
    if (!args.is_object()) return std::unexpected("missing argument `" + std::string(key) + "`");
    const auto it = args.find(key);
    if (it == args.end()) return std::unexpected("missing argument `" + std::string(key) + "`");
    if (!it->is_string()) return std::unexpected("argument `" + std::string(key) + "` must be a string");
    return it->get<std::string>();
}

// --- file system ----------------------------------------------------------

namespace {

namespace fs = std::filesystem;

std::string os_error(std::string_view what, const fs::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// Writes through a temporary file in the same folder and renames it over the
// target, so a failed write leaves the old content in place.
std::expected<void, std::string> write_replacing(const fs::path& target, std::string_view bytes) {
    // Shared by all calls; the atomic increment together with the process id keeps temporary names
    // distinct across threads and processes.
    static std::atomic<unsigned> counter{0};
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    // An existing target must be a regular file; a missing one is created by the rename.
    if (existed && !S_ISREG(old.st_mode)) return std::unexpected("not a file: " + target.string());
    std::string name = ".";
    name += target.filename().string();
    name += ".vestoro-";
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(counter++);
    // The temporary file sits in the target's folder, so the rename stays within one file system
    // and replaces the target in one step.
    const fs::path tmp = target.parent_path() / name;
    // O_EXCL makes the open fail rather than reuse a file already at that name.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error("failed to write", target, errno));
    int err = 0;
    for (std::size_t done = 0; done < bytes.size() && !err;) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried, and a short write continues from where it stopped.
        if (n < 0 && errno != EINTR) err = errno;
        else if (n > 0) done += static_cast<std::size_t>(n);
    }
    // An existing file's permission bits are copied to the replacement; a new file gets 0666 less
    // the process umask.
    if (!err && existed && ::fchmod(fd, old.st_mode & 07777) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    // On any failure the temporary file is removed, and the target keeps its old content.
    if (err) {
        ::unlink(tmp.c_str());
        return std::unexpected(os_error("failed to write", target, err));
    }
    return {};
}

}  // namespace

std::expected<nlohmann::json, std::string> file_system_request(const Scopes& scopes, std::string_view operation,
                                                               const nlohmann::json& args) {
    const bool known = operation == "exists" || operation == "createDir" || operation == "writeFile" ||
                       operation == "removeFile";
    // An unknown operation is refused before its arguments are read.
    if (!known) return std::unexpected("unknown file-system request " + std::string(operation));
    auto text = string_arg(args, "path");
    if (!text) return std::unexpected(text.error());
    // Removing acts on the link itself, the others on what it points to.
    auto path = resolve_scoped_path(scopes.file_system, *text, operation != "removeFile");
    if (!path) return std::unexpected(path.error());
    std::error_code ec;

    if (operation == "exists") {
        const bool found = fs::exists(*path, ec);
        // A missing entry is not an error here; it reports false.
        if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(os_error("cannot check", *path, ec.value()));
        return found;
    }
    if (operation == "createDir") {
        // Creates missing parents too; a folder that already exists is not an error.
        fs::create_directories(*path, ec);
        if (ec) return std::unexpected(os_error("failed to create directory", *path, ec.value()));
        return nullptr;
    }
    if (operation == "writeFile") {
        auto data = string_arg(args, "data");
        if (!data) return std::unexpected(data.error());
        auto bytes = base64_decode(*data);
        if (!bytes) return std::unexpected("argument `data` is not valid base64");
        if (auto w = write_replacing(*path, *bytes); !w) return std::unexpected(w.error());
        return nullptr;
    }
    // removeFile: files and links only; a folder is refused.
    const auto status = fs::symlink_status(*path, ec);
    if (ec) return std::unexpected(os_error("failed to remove", *path, ec.value()));
    // Because the status is the link's own, a link to a folder is removed as a link, while a real
    // folder is refused.
    if (fs::is_directory(status)) return std::unexpected("not a file: " + path->string());
    // remove returns false without an error code when nothing is there, and that case is reported
    // with ENOENT's text.
    if (!fs::remove(*path, ec) || ec) return std::unexpected(os_error("failed to remove", *path, ec ? ec.value() : ENOENT));
    return nullptr;
}

std::string temp_dir() {
    std::error_code ec;
    auto dir = fs::temp_directory_path(ec);
    if (ec) return "/tmp";
    // Trailing slashes are stripped below, but a lone "/" is kept: "/var/tmp/" gives /var/tmp.
    auto s = dir.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string process_refusal(const Scopes& scopes, const nlohmann::json& args) {
    auto program = string_arg(args, "program");
    if (!program) return program.error();
    // Returns a refusal in every case: a program on the scope list is told that starting is
    // unsupported, any other is told it is not allowed, and a missing or non-string argument
    // yields that argument's error.
    if (std::find(scopes.shell_programs.begin(), scopes.shell_programs.end(), *program) != scopes.shell_programs.end()) {
        return "starting programs is not supported by this shell: " + *program;
    }
    return "program not allowed on the configured scope: " + *program;
}

}  // namespace vestoro::shell::modules
