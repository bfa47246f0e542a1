// Inside the local model module: the central directory of a zip archive,
// read by hand. It is the fast path's only view of the archive (libzip's
// opening converts every entry's time with mktime and costs more than
// unpacking small entries), and it keeps names byte for byte, where libzip
// hands them out with every NUL replaced by a blank.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vestoro::local_model::detail {

struct DirectoryRecord {
    std::string_view name;  // viewing into the image
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t local_offset = 0;
};

// `length` bytes of the archive at `offset` (within its size), valid for as
// long as the directory's records are used; none when they cannot be read.
using FetchBytes = std::function<std::optional<std::span<const std::uint8_t>>(std::uint64_t offset, std::uint64_t length)>;

// The records of the central directory in its order (zip64 aware); none
// when no whole, single-disk directory is found. Then libzip judges the
// archive.
std::optional<std::vector<DirectoryRecord>> read_central_directory(std::uint64_t archive_size, const FetchBytes& fetch);

constexpr std::size_t kLocalHeaderSize = 30;

// Where an entry's compressed bytes begin, from the local header at its
// record's offset (`header`: its first kLocalHeaderSize bytes); none when no
// local header is there or the bytes do not fit the archive.
std::optional<std::uint64_t> entry_data_offset(std::span<const std::uint8_t> header, const DirectoryRecord& record,
                                               std::uint64_t archive_size);

}  // namespace vestoro::local_model::detail
