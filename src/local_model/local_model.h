// The model file named on the command line: its absolute path and format,
// and the unpacking of an exchange-format (zip) archive beside it.
#pragma once

#include "error/app_error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// An archive's bytes in memory.
class ArchiveImage {
public:
    ArchiveImage(ArchiveImage&& o) noexcept;
    ArchiveImage& operator=(ArchiveImage&& o) noexcept;
    ~ArchiveImage();
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    friend class ArchiveImageAccess;
    ArchiveImage() = default;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Reads the archive at `path` (links followed). It is opened without waiting
// and read only when it is a regular file, never past the size it had when
// opened; a folder, FIFO, socket or device rejects with the system's error.
std::expected<ArchiveImage, AppError> read_archive(const std::string& path);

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
    // 1 unpacks on the calling thread alone; more starts that many threads
    // that decompress entries ahead of the calling thread, which writes them;
    // 0 chooses by the archive and the machine.
    unsigned threads = 0;
};

// Unpacks the zip image into `target` (raw path bytes), creating that one
// folder when missing, in central-directory order. Nothing is written outside
// `target` and no link inside it is followed. The first failure ends the work
// and leaves what was written; it is an AppError::Io with the OS error or the
// zip reader's description.
std::expected<void, AppError> unpack_archive(std::span<const std::uint8_t> image, const std::string& target,
                                             UnpackOptions options = {});

#ifdef VESTORO_TEST_BUILD
// Replaces the process's arguments (program first) for later calls; nullopt
// restores the real command line.
void set_arguments_for_testing(std::optional<std::vector<std::string>> arguments);
#endif

}  // namespace vestoro::local_model
