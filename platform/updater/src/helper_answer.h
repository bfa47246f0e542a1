// The update helper's answer on its standard output: one frame of a kind
// byte, the payload's length (8 bytes, little-endian) and the payload, the
// manifest's body or the transfer's failure text. Nothing follows it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vestoro::updater::helper_answer {

enum class Kind : std::uint8_t { Body = 0, Failure = 1 };

inline constexpr std::size_t kHeaderSize = 9;

// A failure text is short; a body is bounded by the transfer's size limit.
inline constexpr std::uint64_t kFailureMaxBytes = 64 * 1024;

inline std::array<unsigned char, kHeaderSize> header(Kind kind, std::uint64_t length) {
    std::array<unsigned char, kHeaderSize> h{};
    h[0] = static_cast<unsigned char>(kind);
    for (std::size_t i = 0; i < 8; ++i) h[1 + i] = static_cast<unsigned char>(length >> (8 * i));
    return h;
}

inline std::uint64_t length_of(const std::array<unsigned char, kHeaderSize>& h) {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < 8; ++i) length |= std::uint64_t(h[1 + i]) << (8 * i);
    return length;
}

}  // namespace vestoro::updater::helper_answer
