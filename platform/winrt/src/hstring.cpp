/*
 * Implements reference-counted UTF-16 strings, each held in one heap block: a header with an
 * atomic count and a length, then the code units and a NUL. Creating a string allocates the block
 * with a count of 1. Duplicating it raises the count and shares the same block, and deleting it
 * frees the block when the count reaches zero. A null handle stands for the empty string: creating
 * a string of length 0 yields null, and the accessors report length 0 and a static empty buffer
 * for it. HString wraps these calls, while view and to_utf8 read a handle without taking a
 * reference.
 */
#include "vestoro/winrt/hstring.h"

#include "vestoro/text/unicode.h"

#include <atomic>
#include <cstring>
#include <new>

namespace vestoro::winrt {

// One allocation: the header followed by the code units and a NUL.
struct HStringHeader {
    std::atomic<std::uint32_t> count;
    UINT32 length;
    char16_t* units() { return reinterpret_cast<char16_t*>(this + 1); }
};

namespace {
constexpr char16_t kEmpty[1] = {0};
}

HRESULT WindowsCreateString(const char16_t* source, UINT32 length, HSTRING* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Length 0 succeeds before source is checked, so a null source with length 0 is accepted and
    // yields the null handle.
    if (length == 0) return S_OK;
    if (!source) return E_POINTER;
    // Widening to std::size_t before adding 1 keeps the NUL slot from wrapping. For example,
    // length 3 asks for the header plus 8 bytes.
    void* mem = ::operator new(sizeof(HStringHeader) + (std::size_t{length} + 1) * sizeof(char16_t), std::nothrow);
    if (!mem) return E_OUTOFMEMORY;
    auto* h = new (mem) HStringHeader{{1}, length};
    std::memcpy(h->units(), source, std::size_t{length} * sizeof(char16_t));
    h->units()[length] = 0;
    *out = h;
    return S_OK;
}

HRESULT WindowsDuplicateString(HSTRING string, HSTRING* out) {
    if (!out) return E_POINTER;
    // A null handle duplicates to null with nothing counted.
    if (string) string->count.fetch_add(1, std::memory_order_relaxed);
    *out = string;
    return S_OK;
}

HRESULT WindowsDeleteString(HSTRING string) {
    // Only the decrement that takes the count from 1 to 0 destroys the block, and acq_rel makes
    // earlier writes visible to that thread.
    if (string && string->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        string->~HStringHeader();
        ::operator delete(string);
    }
    return S_OK;
}

const char16_t* WindowsGetStringRawBuffer(HSTRING string, UINT32* length) {
    if (length) *length = string ? string->length : 0;
    // A null handle still yields a NUL-terminated pointer.
    return string ? string->units() : kEmpty;
}

UINT32 WindowsGetStringLen(HSTRING string) { return string ? string->length : 0; }

std::u16string_view view(HSTRING string) {
    UINT32 n = 0;
    const char16_t* p = WindowsGetStringRawBuffer(string, &n);
    return {p, n};
}

std::string to_utf8(HSTRING string) { return text::utf16_to_utf8(view(string)); }

HString::HString(std::u16string_view text) {
    // A failed creation leaves s_ null, which reads as the empty string.
    if (failed(WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &s_))) s_ = nullptr;
}

HString HString::from_utf8(std::string_view utf8) { return HString(text::utf8_to_utf16(utf8)); }

HString HString::copy(HSTRING s) {
    HSTRING d = nullptr;
    WindowsDuplicateString(s, &d);
    // The duplicated reference becomes the HString's own, and the caller keeps the one it passed
    // in.
    return attach(d);
}

}  // namespace vestoro::winrt
