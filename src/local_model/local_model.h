// The model file named on the command line: its absolute path and format,
// and the unpacking of an exchange-format (zip) archive beside it.
#pragma once

#include "error/app_error.h"
#include "local_model/fd.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestoro::local_model {

// The answer of `open_local_model`: the absolute path (for "vqx" the folder
// the archive was unpacked into) and the lower-case format. Both are valid
// UTF-8: bytes of the path that are not become U+FFFD.
struct ModelFile {
    std::string path;
    std::string format;
};

// The body of `open_local_model`: reads the command line now, resolves the
// first argument, judges its extension and unpacks a "vqx" archive.
std::expected<ModelFile, AppError> open_local_model();

// --- the steps, for tests and tools ---

// The process's arguments, program first, as the system split them.
std::expected<std::vector<std::string>, AppError> process_arguments();

// Splits a block of NUL-terminated arguments (the form of /proc/<pid>/cmdline).
std::vector<std::string> split_arguments(std::string_view block);

// An archive file, open for reading.
class ArchiveFile {
public:
    ArchiveFile(detail::Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    int fd() const { return fd_.get(); }
    // Its size when it was opened: nothing past it is read.
    std::uint64_t size() const { return size_; }

private:
    detail::Fd fd_;
    std::uint64_t size_;
};

// Opens the archive at `path` (links followed) without waiting, and only
// when it is a regular file: a folder, FIFO, socket or device rejects with
// the system's error.
std::expected<ArchiveFile, AppError> open_archive_file(const std::string& path);

// The absolute path with every link followed; failures carry the system's error.
std::expected<std::string, AppError> resolve_path(const std::string& path);

// True when a resolved Windows path that starts with the long-path prefix
// "\\?\" means the same without it (drive path, ordinary names only, no
// reserved device name, at most 260 UTF-16 units).
bool long_path_prefix_is_redundant(std::u16string_view path);

// The resolved path without its long-path prefix where that is redundant.
std::u16string_view shorten_long_path(std::u16string_view path);
// The same over UTF-8 (or raw POSIX bytes, which never carry the prefix).
std::string_view shorten_long_path(std::string_view path);

// The text after the last full stop of the last name of a POSIX path; none
// when that name has no full stop or its only one is its first character.
std::optional<std::string_view> extension_of(std::string_view path);

// The ordinary components of a stored entry name: cut at the first NUL, split
// at "/" and "\", with a leading drive ("C:"), the root, "." and ".." dropped.
// Empty when nothing ordinary is left.
std::vector<std::string_view> safe_entry_components(std::string_view stored_name);

struct UnpackOptions {
    // 1 unpacks on the calling thread alone; more has that many threads
    // (the calling one among them) decode and write entries side by side;
    // 0 chooses by the archive and the processors this process may use.
    unsigned threads = 0;
};

// Unpacks the zip image into `target` (raw path bytes), creating that one
// folder when missing, in central-directory order. Nothing is written outside
// `target`, no link on the way to it or inside it is followed, and any thread
// count gives the same tree. The first failure in directory order ends the
// work and is the answer, an AppError::Io with the OS error or the zip
// reader's description; what was written stays. A damaged entry leaves
// exactly what a single thread leaves; after a failure to create or write,
// entries after it that were under way may be there as well.
std::expected<void, AppError> unpack_archive(std::span<const std::uint8_t> image, const std::string& target,
                                             UnpackOptions options = {});
// The same from an archive file, read entry by entry.
std::expected<void, AppError> unpack_archive(const ArchiveFile& archive, const std::string& target,
                                             UnpackOptions options = {});

#ifdef VESTORO_TEST_BUILD
// Replaces the process's arguments (program first) for later calls; nullopt
// restores the real command line.
void set_arguments_for_testing(std::optional<std::vector<std::string>> arguments);
#endif

}  // namespace vestoro::local_model
