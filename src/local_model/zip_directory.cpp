/*
 * Reads a zip archive's central directory through a caller's fetch callback, and finds where an
 * entry's compressed data begins from its local header. read_central_directory fetches the
 * archive's tail and scans it backward for end-record signatures. It passes each candidate to
 * records_at, which follows a zip64 locator if one sits just before the record, then fetches and
 * parses every entry. read_zip64_extra replaces any all-ones field from the entry's zip64 extra.
 * Reader wraps each fetched span and is addressed with archive offsets. Record names view the
 * fetched bytes, so those bytes must outlive the records.
 */
#include "local_model/zip_directory.h"

#include <algorithm>
#include <limits>

namespace vestoro::local_model::detail {

namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndOfDirectorySize = 56;
constexpr std::size_t kDirectoryEntrySize = 46;
// Longest comment a 16-bit length allows; it bounds how far before the archive's end the end
// record can start.
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::uint16_t kZip64Extra = 0x0001;
// A 32-bit field holding this value leaves its real value to the zip64 extra field.
constexpr std::uint32_t kFar = 0xFFFFFFFF;

// A stretch of the archive that starts at `base`; offsets are the archive's.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::uint64_t base) : bytes_(bytes), base_(base) {}

    // Subtracts instead of adding so large values cannot wrap; with base 1000 and 50 bytes,
    // has(1040, 10) holds and has(1040, 11) does not.
    bool has(std::uint64_t offset, std::uint64_t length) const {
        return offset >= base_ && offset - base_ <= bytes_.size() && length <= bytes_.size() - (offset - base_);
    }
    // Little-endian read of up to 8 bytes, highest byte first; bytes 0x50 0x4b give 0x4b50.
    // Callers must first confirm the range with has or against the directory's own limits.
    std::uint64_t le(std::uint64_t offset, int bytes) const {
        std::uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | bytes_[offset - base_ + static_cast<std::size_t>(i)];
        return v;
    }
    // Points into the fetched bytes, so the view lives only as long as they do.
    std::string_view text(std::uint64_t offset, std::uint64_t length) const {
        return {reinterpret_cast<const char*>(bytes_.data()) + (offset - base_), static_cast<std::size_t>(length)};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t base_;
};

std::optional<Reader> fetch_reader(const FetchBytes& fetch, std::uint64_t offset, std::uint64_t length) {
    auto bytes = fetch(offset, length);
    // A short fetch counts as failure, so each Reader covers exactly the requested range.
    if (!bytes || bytes->size() != length) return std::nullopt;
    return Reader(*bytes, offset);
}

// Fills the fields a record marks as far (all ones) from its zip64 extra
// field, in the order the format gives them. False when one is missing.
bool read_zip64_extra(const Reader& r, std::uint64_t extra, std::uint64_t extra_length, DirectoryRecord& record,
                      bool far_disk) {
    const bool far_size = record.size == kFar;
    const bool far_compressed = record.compressed_size == kFar;
    const bool far_offset = record.local_offset == kFar;
    if (!far_size && !far_compressed && !far_offset && !far_disk) return true;
    // Walks the extra block as (id, length, data) items; an item that overruns the block fails the
    // record.
    for (std::uint64_t at = extra; at + 4 <= extra + extra_length;) {
        const std::uint64_t id = r.le(at, 2);
        const std::uint64_t length = r.le(at + 2, 2);
        if (at + 4 + length > extra + extra_length) return false;
        if (id == kZip64Extra) {
            std::uint64_t field = at + 4;
            const std::uint64_t end = field + length;
            auto take = [&](std::uint64_t& value) {
                if (field + 8 > end) return false;
                value = r.le(field, 8);
                field += 8;
                return true;
            };
            // Only marked fields are present, always in this order; with only the offset far, the
            // first eight bytes are the offset.
            if (far_size && !take(record.size)) return false;
            if (far_compressed && !take(record.compressed_size)) return false;
            if (far_offset && !take(record.local_offset)) return false;
            // The disk number is not read, only required to fit as four more bytes.
            return !far_disk || field + 4 <= end;
        }
        at += 4 + length;
    }
    return false;
}

// The directory that the end record at `eocd` (inside `tail`) describes.
std::optional<std::vector<DirectoryRecord>> records_at(const Reader& tail, std::uint64_t eocd, const FetchBytes& fetch) {
    // One disk only: this disk and the directory's disk are the first, and
    // it holds every entry.
    if (tail.le(eocd + 4, 2) != 0 || tail.le(eocd + 6, 2) != 0 || tail.le(eocd + 8, 2) != tail.le(eocd + 10, 2)) {
        return std::nullopt;
    }
    std::uint64_t count = tail.le(eocd + 10, 2);
    std::uint64_t size = tail.le(eocd + 12, 4);
    std::uint64_t offset = tail.le(eocd + 16, 4);
    std::uint64_t end = eocd;
    // A locator directly before the end record holds the zip64 end record's position at its offset
    // 8.
    if (eocd >= kZip64LocatorSize && tail.has(eocd - kZip64LocatorSize, kZip64LocatorSize) &&
        tail.le(eocd - kZip64LocatorSize, 4) == kZip64Locator) {
        const std::uint64_t at = tail.le(eocd - kZip64LocatorSize + 8, 8);
        // The zip64 record must fit wholly before the classic end record.
        if (at > eocd || kZip64EndOfDirectorySize > eocd - at) return std::nullopt;
        const auto record = fetch_reader(fetch, at, kZip64EndOfDirectorySize);
        if (!record || record->le(at, 4) != kZip64EndOfDirectory) return std::nullopt;
        // Same single-disk rule as the classic record: both disk numbers zero and both entry
        // counts equal.
        if (record->le(at + 16, 4) != 0 || record->le(at + 20, 4) != 0 || record->le(at + 24, 8) != record->le(at + 32, 8)) {
            return std::nullopt;
        }
        count = record->le(at + 32, 8);
        size = record->le(at + 40, 8);
        offset = record->le(at + 48, 8);
        // The directory must now end before the zip64 record rather than the classic one.
        end = at;
    }
    // The directory lies before its end record, and every entry takes at
    // least its fixed part, which bounds a forged count.
    if (offset > end || size > end - offset || count > size / kDirectoryEntrySize) return std::nullopt;
    const auto r = fetch_reader(fetch, offset, size);
    if (!r) return std::nullopt;
    const std::uint64_t directory_end = offset + size;
    std::vector<DirectoryRecord> records;
    // The check above caps count at size / 46, so a 460-byte directory reserves at most 10
    // records.
    records.reserve(static_cast<std::size_t>(count));
    std::uint64_t at = offset;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (at + kDirectoryEntrySize > directory_end || r->le(at, 4) != kDirectoryEntry) return std::nullopt;
        const std::uint64_t name_length = r->le(at + 28, 2);
        const std::uint64_t extra_length = r->le(at + 30, 2);
        // The comment is not kept but is counted, so the next entry is found.
        const std::uint64_t rest = name_length + extra_length + r->le(at + 32, 2);
        if (at + kDirectoryEntrySize + rest > directory_end) return std::nullopt;
        DirectoryRecord record;
        record.name = r->text(at + kDirectoryEntrySize, name_length);
        record.flags = static_cast<std::uint16_t>(r->le(at + 8, 2));
        record.method = static_cast<std::uint16_t>(r->le(at + 10, 2));
        record.crc = static_cast<std::uint32_t>(r->le(at + 16, 4));
        record.compressed_size = r->le(at + 20, 4);
        record.size = r->le(at + 24, 4);
        record.local_offset = r->le(at + 42, 4);
        // 0xFFFF means the disk number lives in the zip64 extra.
        const std::uint64_t disk = r->le(at + 34, 2);
        if (!read_zip64_extra(*r, at + kDirectoryEntrySize + name_length, extra_length, record, disk == 0xFFFF)) {
            return std::nullopt;
        }
        // Checked after the extra, so a 0xFFFF disk is accepted once the extra has room for it.
        if (disk != 0 && disk != 0xFFFF) return std::nullopt;
        records.push_back(record);
        at += kDirectoryEntrySize + rest;
    }
    return records;
}

}  // namespace

std::optional<std::vector<DirectoryRecord>> read_central_directory(std::uint64_t archive_size, const FetchBytes& fetch) {
    if (archive_size < kEndOfDirectorySize) return std::nullopt;
    // The end record sits within the last 22 bytes plus the longest comment,
    // with a zip64 locator just before it; the candidate nearest the end
    // that leads to a whole directory wins.
    const std::uint64_t span = std::min<std::uint64_t>(archive_size, kEndOfDirectorySize + kMaxComment + kZip64LocatorSize);
    // For a 1,000,000-byte archive the span is 65,577 and base 934,423; a 100-byte archive is
    // fetched whole from 0.
    const std::uint64_t base = archive_size - span;
    const auto tail = fetch_reader(fetch, base, span);
    if (!tail) return std::nullopt;
    const std::uint64_t last = archive_size - kEndOfDirectorySize;
    // Here last is 999,978 and first 934,443, leaving 20 fetched bytes before the earliest
    // candidate for a locator.
    const std::uint64_t first = last - std::min<std::uint64_t>(last - base, kMaxComment);
    // Visits last down to first inclusive; the test runs before the decrement, so first is checked
    // without wrapping below zero.
    for (std::uint64_t at = last + 1; at-- > first;) {
        if (tail->le(at, 4) != kEndOfDirectory) continue;
        // A candidate that fails, such as a signature inside a comment, lets the search go on to
        // earlier offsets.
        if (auto records = records_at(*tail, at, fetch)) return records;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> entry_data_offset(std::span<const std::uint8_t> header, const DirectoryRecord& record,
                                               std::uint64_t archive_size) {
    // The base is the local offset, so header must be the bytes starting there.
    const Reader r(header, record.local_offset);
    if (!r.has(record.local_offset, kLocalHeaderSize) || r.le(record.local_offset, 4) != kLocalHeader) {
        return std::nullopt;
    }
    // Skips the 30-byte header, the name (length at 26) and the extra (length at 28); at offset
    // 100 with a 10-byte name and 4-byte extra, data starts at 144.
    const std::uint64_t data = record.local_offset + kLocalHeaderSize + r.le(record.local_offset + 26, 2) +
                               r.le(record.local_offset + 28, 2);
    // Subtraction keeps data plus compressed size from overflowing; the compressed bytes must end
    // inside the archive.
    if (data > archive_size || record.compressed_size > archive_size - data) return std::nullopt;
    return data;
}

}  // namespace vestoro::local_model::detail
