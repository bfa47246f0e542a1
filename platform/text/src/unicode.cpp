/*
 * Implements the UTF-8 and UTF-16 helpers around one shared decoder, decode_one. It reads a single
 * code point and, on bad input, reports how many bytes form the maximal ill-formed subpart, so
 * callers skip exactly that much. Validation stops at the first failure. The lossy and UTF-16
 * conversions emit U+FFFD for each failed step and carry on, and append_utf8 encodes back to
 * UTF-8. Trimming decodes forward from the start and steps back from the end, stopping at the
 * first code point that is not White_Space or does not decode.
 */
#include "vestoro/text/unicode.h"

#include <cstdint>

namespace vestoro::text {

namespace {

// U+FFFD, emitted once for each ill-formed subpart or unpaired surrogate.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; returns the number of bytes consumed (the
// maximal ill-formed subpart on failure, at least 1) and sets `ok`.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
    // Callers keep i below s.size(). The byte is widened as unsigned so the range tests below
    // compare 0x80..0xFF rather than negative chars.
    const auto b0 = static_cast<unsigned char>(s[i]);
    ok = false;
    if (b0 < 0x80) {
        cp = b0;
        ok = true;
        return 1;
    }
    std::size_t len;
    char32_t min;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes 0xC0, 0xC1, 0xF5..0xFF and stray continuation bytes fall to the else branch and
    // consume one byte. lo and hi narrow only the second byte: E0 needs A0..BF, so E0 80 80 fails
    // at k == 1 and consumes 1 byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3; cp = b0 & 0x0F; min = 0x800;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4; cp = b0 & 0x07; min = 0x10000;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 1;
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
        // A truncated sequence: the bytes read so far form the ill-formed subpart, so E2 82 at the
        // end returns 2 and yields one U+FFFD.
        if (i + k >= s.size()) return k;
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the second byte uses the narrowed lo..hi range. Returning k leaves the offending
        // byte to be decoded afresh, so E2 41 consumes 1 byte and then decodes 'A'.
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return k;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Checks the value against the smallest value for this length. The lead and second-byte ranges
    // above already keep overlong forms out, so this acts as a backstop.
    ok = cp >= min;
    return len;
}

// Standard 1-4 byte layout. U+20AC goes through the three-byte branch as E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // ASCII fast path that skips the call; decode_one would give the same result.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        bool ok;
        i += decode_one(s, i, cp, ok);
        // Any ill-formed subpart, a truncated tail included, makes the whole text invalid.
        if (!ok) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    // The output is never shorter than the input. Valid sequences copy through at their own
    // length, and each ill-formed subpart of 1 to 3 bytes becomes the 3-byte U+FFFD.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        bool ok;
        const std::size_t n = decode_one(s, i, cp, ok);
        append_utf8(out, ok ? cp : kReplacement);
        i += n;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view u) {
    std::string out;
    // Each unit becomes 1 to 3 bytes and a pair becomes 4, so this is only a starting size.
    out.reserve(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        char32_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate joins only an immediately following low one. D83D DE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = U+1F600 and consumes both units.
            if (i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
                ++i;
            } else {
                c = kReplacement;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            // A low surrogate with no high surrogate before it.
            c = kReplacement;
        }
        append_utf8(out, c);
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    // This is an upper bound. Each 1-3 byte sequence or error subpart gives one unit, and each
    // 4-byte sequence gives two.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        bool ok;
        i += decode_one(s, i, cp, ok);
        if (!ok) cp = kReplacement;
        // Splits into a surrogate pair. U+1F600 leaves 0xF600, which gives D800 + 0x3D and DC00 +
        // 0x200.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+2000..U+2000A is the one contiguous range of the set, so it is checked here
            // instead of case by case.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view s) {
    // Leading: decode forward.
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        bool ok;
        const std::size_t n = decode_one(s, begin, cp, ok);
        // Bytes that do not decode stop the scan and stay in the result, as does the first
        // non-white-space code point.
        if (!ok || !is_white_space(cp)) break;
        begin += n;
    }
    // Trailing: step back to each code point's lead byte.
    std::size_t end = s.size();
    while (end > begin) {
        // Walks back over continuation bytes (10xxxxxx) to a lead byte, never past begin, so the
        // trimmed front is not scanned again.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        bool ok;
        const std::size_t n = decode_one(s, start, cp, ok);
        // start + n != end means the bytes before end are not one complete sequence ending exactly
        // there, such as a stray continuation byte; trimming stops there.
        if (!ok || start + n != end || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace vestoro::text
