// Unicode helpers shared by the program and its platform layers: strict
// UTF-8 validation (RFC 3629), UTF-8 <-> UTF-16 conversion with U+FFFD for
// what does not convert, and the White_Space property.
#pragma once

#include <string>
#include <string_view>

namespace vestoro::text {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogate
// code points, nothing above U+10FFFF. The empty text is valid.
bool is_valid_utf8(std::string_view bytes);

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// UTF-8 to UTF-16; every ill-formed sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view bytes);

// UTF-8 with every ill-formed sequence replaced by U+FFFD (maximal subparts,
// as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// `utf8` with White_Space code points removed from both ends. Expects valid UTF-8.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace vestoro::text
