/*
 * Turns the first command-line argument into a ModelFile. open_local_model reads the arguments
 * from /proc/self/cmdline, or from the test override under its mutex. It resolves the path with
 * realpath, drops a redundant Windows long-path prefix and lower-cases the extension. Only for vqx
 * does it open the archive as a regular file and unpack it into a ".extract" folder beside it. The
 * anonymous-namespace helpers apply the Windows name rules that decide whether the prefix can go.
 */
#include "local_model/local_model.h"
#include "local_model/fd.h"
#include "local_model/folders.h"

#include "vestoro/text/unicode.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vestoro::local_model {

namespace {

#ifdef VESTORO_TEST_BUILD
std::mutex g_test_arguments_mutex;
// When set, process_arguments answers with a copy of this instead of the real command line.
std::optional<std::vector<std::string>> g_test_arguments;
#endif

using detail::Fd;

// Reads a small file of unknown size (a /proc file reports none) whole.
std::expected<std::string, AppError> read_small_file(const char* path) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(AppError::Io::os(errno));
    std::string text;
    char buffer[4096];
    // Reads until read returns 0, because a /proc file reports size 0 and can arrive in several
    // pieces; EINTR retries instead of failing.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AppError::Io::os(errno));
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

constexpr std::u16string_view kLongPathPrefix = u"\\\\?\\";

bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

char16_t ascii_upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool equals_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return true;
}

bool is_valid_utf16(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

bool is_reserved_device_name(std::u16string_view name) {
    // rfind gives npos when there is no dot and min turns that into the whole name; "con.txt" has
    // stem "con", and "nul.tar.gz" has stem "nul.tar", which is not reserved.
    std::u16string_view stem = name.substr(0, std::min(name.rfind(u'.'), name.size()));
    while (!stem.empty() && (stem.back() == u'.' || stem.back() == u' ')) stem.remove_suffix(1);
    for (std::u16string_view reserved : {u"AUX", u"NUL", u"PRN", u"CON"}) {
        if (equals_ignoring_ascii_case(stem, reserved)) return true;
    }
    // COM1 to COM9 and LPT1 to LPT9; a 0 or two digits, as in COM10, are not reserved here.
    if (stem.size() == 4 && stem[3] >= u'1' && stem[3] <= u'9') {
        const std::u16string_view base = stem.substr(0, 3);
        if (equals_ignoring_ascii_case(base, u"COM") || equals_ignoring_ascii_case(base, u"LPT")) return true;
    }
    return false;
}

bool is_ordinary_name(std::u16string_view name) {
    // A name longer than 255 UTF-16 units, or one with an unpaired surrogate, is not ordinary.
    if (name.empty() || name.size() > 255 || !is_valid_utf16(name)) return false;
    for (char16_t c : name) {
        if (c < 0x20) return false;
        if (std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos) return false;
    }
    if (name.back() == u' ' || name.back() == u'.') return false;  // "." and ".." included
    return !is_reserved_device_name(name);
}

}  // namespace

std::expected<ArchiveFile, AppError> open_archive_file(const std::string& path) {
    // Opening a FIFO without O_NONBLOCK waits for a writer; the kind of the
    // object is known only once it is open.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(AppError::Io::os(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(AppError::Io::os(errno));
    // A folder opens read-only without error, so it is rejected here as EISDIR.
    if (S_ISDIR(st.st_mode)) return std::unexpected(AppError::Io::os(EISDIR));
    // A device or FIFO may never end (/dev/zero); only a file has a size,
    // and the size it has now bounds what is read of it.
    if (!S_ISREG(st.st_mode)) return std::unexpected(AppError::Io::os(EINVAL));
    // The size is taken from this fstat; growth after the open is never read.
    return ArchiveFile(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

#ifdef VESTORO_TEST_BUILD
void set_arguments_for_testing(std::optional<std::vector<std::string>> arguments) {
    std::lock_guard lock(g_test_arguments_mutex);
    g_test_arguments = std::move(arguments);
}
#endif

// Each NUL ends one argument and a last piece without a NUL is kept as well. "a\0b\0" gives
// {"a","b"}, and "a\0\0b\0" gives {"a","","b"}.
std::vector<std::string> split_arguments(std::string_view block) {
    std::vector<std::string> arguments;
    while (!block.empty()) {
        const std::size_t end = block.find('\0');
        arguments.emplace_back(block.substr(0, end));
        if (end == std::string_view::npos) break;
        block.remove_prefix(end + 1);
    }
    return arguments;
}

std::expected<std::vector<std::string>, AppError> process_arguments() {
#ifdef VESTORO_TEST_BUILD
    {
        std::lock_guard lock(g_test_arguments_mutex);
        if (g_test_arguments) return *g_test_arguments;
    }
#endif
    // The kernel keeps the arguments exactly as the process was given them.
    auto block = read_small_file("/proc/self/cmdline");
    if (!block) return std::unexpected(std::move(block.error()));
    return split_arguments(*block);
}

std::expected<std::string, AppError> resolve_path(const std::string& path) {
    // With a null buffer realpath allocates the result with malloc, hence std::free; on failure it
    // returns null and sets errno.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(AppError::Io::os(errno));
    return std::string(resolved.get());
}

bool long_path_prefix_is_redundant(std::u16string_view path) {
    // The whole path, prefix included, is measured against 260.
    if (path.size() > 260) return false;
    if (!path.starts_with(kLongPathPrefix)) return false;
    std::u16string_view rest = path.substr(kLongPathPrefix.size());
    // A drive letter and its root; "\\?\UNC\..." and device paths keep the prefix.
    if (rest.size() < 3 || !is_ascii_letter(rest[0]) || rest[1] != u':' || rest[2] != u'\\') return false;
    rest.remove_prefix(3);
    // "\\?\C:\" alone is a drive root and needs no prefix.
    if (rest.empty()) return true;
    for (;;) {
        const std::size_t sep = rest.find(u'\\');
        // Every name between backslashes must be ordinary; an empty one from a doubled or trailing
        // backslash fails, so "\\?\C:\a\\b" keeps its prefix.
        if (!is_ordinary_name(rest.substr(0, sep))) return false;
        if (sep == std::u16string_view::npos) return true;
        rest.remove_prefix(sep + 1);
    }
}

std::u16string_view shorten_long_path(std::u16string_view path) {
    return long_path_prefix_is_redundant(path) ? path.substr(kLongPathPrefix.size()) : path;
}

std::string_view shorten_long_path(std::string_view path) {
    if (!path.starts_with("\\\\?\\")) return path;
    // Text that is not valid Unicode has a name that is not, so the prefix stays.
    if (!text::is_valid_utf8(path)) return path;
    // substr(4) drops the same prefix, because its four ASCII characters are one byte each in
    // UTF-8.
    return long_path_prefix_is_redundant(text::utf8_to_utf16(path)) ? path.substr(4) : path;
}

std::optional<std::string_view> extension_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // ".." would otherwise yield an empty extension from its second dot.
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // "model.IFC" gives "IFC"; ".profile" has no extension.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::expected<ModelFile, AppError> open_local_model() {
    auto arguments = process_arguments();
    if (!arguments) return std::unexpected(std::move(arguments.error()));
    // Only the program itself was given.
    if (arguments->size() < 2) return std::unexpected(AppError::MissingPath{});

    auto resolved = resolve_path((*arguments)[1]);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // The extension and the folder names below are all taken from this shortened text.
    const std::string path(shorten_long_path(std::string_view(*resolved)));

    const auto extension = extension_of(path);
    // A missing extension and one that is not valid UTF-8 both give InvalidUtf8.
    if (!extension || !text::is_valid_utf8(*extension)) return std::unexpected(AppError::InvalidUtf8{});
    std::string format(*extension);
    // ASCII folding suffices: no other character lower-cases to these four names.
    for (char& c : format) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }

    // These are answered without opening the file; only vqx is unpacked.
    if (format == "ifc" || format == "csv" || format == "dwg") return ModelFile{text::utf8_lossy(path), format};
    if (format != "vqx") return std::unexpected(AppError::UnsupportedFileType{});

    auto archive = open_archive_file(path);
    if (!archive) return std::unexpected(std::move(archive.error()));
    // The folder is the one the answer names: for a path that is not UTF-8,
    // the lossy text, whose folders from the first changed name on may not
    // exist yet and are made. The archive itself is read by its own bytes.
    const std::string target = text::utf8_lossy(path) + ".extract";
    const auto names = detail::folder_path_names(path);
    const auto target_names = detail::folder_path_names(target);
    // create_from is the index of the first target name that differs from the path's names. Names
    // before it are the archive's own folders and are only entered. For /d/m.vqx the names are
    // {"d","m.vqx"} and {"d","m.vqx.extract"}; index 0 matches, so create_from stays 1 and only
    // the last folder may be made.
    std::size_t create_from = target_names.size() - 1;
    for (std::size_t i = 0; i + 1 < target_names.size() && i < names.size(); ++i) {
        if (target_names[i] != names[i]) {
            create_from = i;
            break;
        }
    }
    auto root = detail::open_folder_path(target, create_from);
    if (!root) return std::unexpected(std::move(root.error()));
    // The archive descriptor stays open until the unpacking ends.
    if (auto unpacked = detail::unpack_into(*archive, root->get(), {}); !unpacked) {
        return std::unexpected(std::move(unpacked.error()));
    }
    // The answer names the extract folder, not the archive.
    return ModelFile{target, format};
}

}  // namespace vestoro::local_model
