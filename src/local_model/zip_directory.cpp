#include "local_model/zip_directory.h"

#include <limits>

namespace vestoro::local_model::detail {

namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndOfDirectorySize = 56;
constexpr std::size_t kDirectoryEntrySize = 46;
constexpr std::size_t kMaxComment = 0xFFFF;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> image) : image_(image) {}

    bool has(std::uint64_t offset, std::uint64_t length) const {
        return offset <= image_.size() && length <= image_.size() - offset;
    }
    std::uint64_t le(std::uint64_t offset, int bytes) const {
        std::uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | image_[offset + static_cast<std::size_t>(i)];
        return v;
    }
    std::string_view text(std::uint64_t offset, std::uint64_t length) const {
        return {reinterpret_cast<const char*>(image_.data()) + offset, static_cast<std::size_t>(length)};
    }

private:
    std::span<const std::uint8_t> image_;
};

std::optional<std::vector<std::string_view>> names_at(const Reader& r, std::size_t eocd) {
    std::uint64_t count = r.le(eocd + 10, 2);
    std::uint64_t offset = r.le(eocd + 16, 4);
    if (eocd >= kZip64LocatorSize && r.le(eocd - kZip64LocatorSize, 4) == kZip64Locator) {
        const std::uint64_t record = r.le(eocd - kZip64LocatorSize + 8, 8);
        if (!r.has(record, kZip64EndOfDirectorySize) || r.le(record, 4) != kZip64EndOfDirectory) return std::nullopt;
        count = r.le(record + 32, 8);
        offset = r.le(record + 48, 8);
    }
    // Every entry takes at least its fixed part, which bounds a forged count.
    if (count > std::numeric_limits<std::uint64_t>::max() / kDirectoryEntrySize ||
        !r.has(offset, count * kDirectoryEntrySize)) {
        return std::nullopt;
    }
    std::vector<std::string_view> names;
    names.reserve(static_cast<std::size_t>(count));
    std::uint64_t at = offset;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!r.has(at, kDirectoryEntrySize) || r.le(at, 4) != kDirectoryEntry) return std::nullopt;
        const std::uint64_t name_length = r.le(at + 28, 2);
        const std::uint64_t rest = name_length + r.le(at + 30, 2) + r.le(at + 32, 2);
        if (!r.has(at + kDirectoryEntrySize, rest)) return std::nullopt;
        names.push_back(r.text(at + kDirectoryEntrySize, name_length));
        at += kDirectoryEntrySize + rest;
    }
    return names;
}

}  // namespace

std::optional<std::vector<std::string_view>> central_directory_names(std::span<const std::uint8_t> image) {
    if (image.size() < kEndOfDirectorySize) return std::nullopt;
    const Reader r(image);
    // The end record sits within the last 22 bytes plus the longest comment;
    // the candidate nearest the end that leads to a whole directory wins.
    const std::size_t last = image.size() - kEndOfDirectorySize;
    const std::size_t first = last > kMaxComment ? last - kMaxComment : 0;
    for (std::size_t at = last + 1; at-- > first;) {
        if (r.le(at, 4) != kEndOfDirectory) continue;
        if (auto names = names_at(r, at)) return names;
    }
    return std::nullopt;
}

}  // namespace vestoro::local_model::detail
