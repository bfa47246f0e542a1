// Platform strings (HSTRING): immutable, reference-counted UTF-16 text. The
// null HSTRING is the empty string. `HString` owns one reference; the
// UTF-8 conversions replace what does not convert with U+FFFD.
#pragma once

#include "vestoro/winrt/com.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vestoro::winrt {

using UINT32 = std::uint32_t;

// Makes a new string from `length` code units at `source` (may be null when
// `length` is 0). The empty text gives the null HSTRING.
HRESULT WindowsCreateString(const char16_t* source, UINT32 length, HSTRING* out);
// Adds a reference; `out` receives the same string.
HRESULT WindowsDuplicateString(HSTRING string, HSTRING* out);
// Releases one reference; null is accepted.
HRESULT WindowsDeleteString(HSTRING string);
// The code units (NUL-terminated, never null) and their number.
const char16_t* WindowsGetStringRawBuffer(HSTRING string, UINT32* length);
UINT32 WindowsGetStringLen(HSTRING string);

// The text of `string` as UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(HSTRING string);
std::u16string_view view(HSTRING string);

class HString {
public:
    HString() = default;
    explicit HString(std::u16string_view text);
    // UTF-8 text; ill-formed sequences become U+FFFD.
    static HString from_utf8(std::string_view utf8);
    // Takes over a reference the caller owns.
    static HString attach(HSTRING s) {
        HString h;
        h.s_ = s;
        return h;
    }
    // Adds a reference to a borrowed string.
    static HString copy(HSTRING s);

    HString(const HString& o) : HString(copy(o.s_)) {}
    HString(HString&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    HString& operator=(HString o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~HString() { reset(); }

    HSTRING get() const { return s_; }
    // For out-parameters: releases what is held and gives the slot.
    HSTRING* put() {
        reset();
        return &s_;
    }
    HSTRING detach() { return std::exchange(s_, nullptr); }
    void reset() { WindowsDeleteString(std::exchange(s_, nullptr)); }

    std::u16string_view view() const { return winrt::view(s_); }
    std::string to_utf8() const { return winrt::to_utf8(s_); }
    bool empty() const { return WindowsGetStringLen(s_) == 0; }

    friend bool operator==(const HString& a, const HString& b) { return a.view() == b.view(); }

private:
    HSTRING s_ = nullptr;
};

}  // namespace vestoro::winrt
