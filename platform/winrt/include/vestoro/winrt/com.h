// COM basics of the stand-in Windows Runtime: GUIDs, IUnknown, IInspectable,
// IAgileObject and ComPtr. Interfaces are C++ abstract classes; their virtual
// functions are the slots, in declaration order.
#pragma once

#include "vestoro/winrt/hresult.h"

#include <compare>
#include <cstdint>
#include <string>
#include <utility>

namespace vestoro::winrt {

using ULONG = std::uint32_t;

struct GUID {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
    friend bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (braces optional) at compile time.
consteval GUID make_guid(const char* s) {
    auto hex = [](char c) -> std::uint32_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
        throw "bad hex digit in GUID";
    };
    if (*s == '{') ++s;
    auto read = [&](int digits) {
        std::uint32_t v = 0;
        for (int i = 0; i < digits; ++i) v = (v << 4) | hex(*s++);
        return v;
    };
    GUID g{};
    g.data1 = read(8);
    ++s;
    g.data2 = static_cast<std::uint16_t>(read(4));
    ++s;
    g.data3 = static_cast<std::uint16_t>(read(4));
    ++s;
    g.data4[0] = static_cast<std::uint8_t>(read(2));
    g.data4[1] = static_cast<std::uint8_t>(read(2));
    ++s;
    for (int i = 2; i < 8; ++i) g.data4[i] = static_cast<std::uint8_t>(read(2));
    return g;
}

std::string to_string(const GUID& g);  // upper case, with braces

struct IUnknown {
    static constexpr IID iid = make_guid("00000000-0000-0000-C000-000000000046");
    virtual HRESULT QueryInterface(const IID* riid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

enum class TrustLevel : std::int32_t { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

struct HStringHeader;
using HSTRING = HStringHeader*;

struct IInspectable : IUnknown {
    static constexpr IID iid = make_guid("AF86E2E0-B12D-4C6A-9C5A-D7AA65101E90");
    virtual HRESULT GetIids(ULONG* count, IID** iids) = 0;
    virtual HRESULT GetRuntimeClassName(HSTRING* name) = 0;
    virtual HRESULT GetTrustLevel(TrustLevel* level) = 0;

protected:
    ~IInspectable() = default;
};

// Marker interface: the object may be called from any thread.
struct IAgileObject : IUnknown {
    static constexpr IID iid = make_guid("94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90");

protected:
    ~IAgileObject() = default;
};

// The token that an event registration returns and its removal takes.
struct EventRegistrationToken {
    std::int64_t value = 0;
    friend bool operator==(const EventRegistrationToken&, const EventRegistrationToken&) = default;
};

// An owning, counted interface pointer.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    ComPtr(const ComPtr& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
        requires std::is_convertible_v<U*, T*>
    ComPtr(const ComPtr<U>& o) : p_(o.get()) {
        if (p_) p_->AddRef();
    }
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference the caller already owns.
    static ComPtr attach(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    // Adds a reference to a borrowed pointer.
    static ComPtr copy(T* p) {
        if (p) p->AddRef();
        return attach(p);
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* detach() { return std::exchange(p_, nullptr); }
    void reset() {
        if (auto* p = std::exchange(p_, nullptr)) p->Release();
    }
    // For out-parameters: releases what is held and gives the slot.
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    template <class U>
    HRESULT as(ComPtr<U>& out) const {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(&U::iid, out.put_void());
    }
    template <class U>
    ComPtr<U> as() const {
        ComPtr<U> out;
        (void)as(out);
        return out;
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace vestoro::winrt
