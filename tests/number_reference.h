#pragma once
// The text std::to_chars's shortest digits take under the entity writer's
// layout: "d.0" for whole numbers, "0.000ddd" down to 1e-5, an exponent
// without "+" or padding from 1e16 up and below 1e-5. The reference the
// writer's numbers are compared with, in the tests and the fuzz target.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

namespace number_reference {

inline std::string reference_number(double v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char sci[64];
    const char* const end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const std::string_view text(sci, end);
    const auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c >= '0' && c <= '9') digits += c;
    }
    const int exponent = std::stoi(std::string(text.substr(e + 1)));
    std::string out = v < 0 ? "-" : "";
    if (exponent >= 16 || exponent < -5) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        return out + "e" + std::to_string(exponent);
    }
    if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

}  // namespace number_reference
