// The vendor authentication data, embedded at build time from the file that
// the build setting VESTORO_VENDOR_AUTH_DATA names.
#pragma once

#include <array>
#include <cstddef>

namespace vestoro::authentication {

inline constexpr std::size_t kVendorAuthDataSize = 64;

extern const std::array<unsigned char, kVendorAuthDataSize> vendor_auth_data;

}  // namespace vestoro::authentication
