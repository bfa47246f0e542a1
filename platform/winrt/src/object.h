// Internal: the base of this layer's own COM classes (reference count,
// QueryInterface over the listed interfaces, IInspectable basics) and the
// failure helpers that record error information the way the platform does.
#pragma once

#include "vestoro/winrt/error_info.h"
#include "vestoro/winrt/foundation.h"

#include <atomic>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vestoro::winrt::impl {

// Returns `code` after recording `message` (or, when empty, no text beyond
// the code's own) as the calling thread's error information.
inline HRESULT raise(HRESULT code, std::u16string_view message = {}) {
    RoOriginateError(code, message);
    return code;
}

// Error information for a failure that an operation carries to its awaiter.
inline ComPtr<IErrorInfo> make_error_info(HRESULT code, std::u16string_view message = {}) {
    auto info = make_restricted_error_info(code, format_message(code), std::u16string(message));
    ComPtr<IErrorInfo> as_error;
    (void)info.as(as_error);
    return as_error;
}

template <class I>
constexpr bool is_inspectable = std::is_base_of_v<IInspectable, I>;

// Implements the listed interfaces; the first one is the identity.
template <class First, class... Rest>
class Object : public First, public Rest... {
public:
    HRESULT QueryInterface(const IID* riid, void** out) override {
        if (!riid || !out) return E_POINTER;
        void* found = nullptr;
        if (*riid == IUnknown::iid || *riid == IAgileObject::iid ||
            (is_inspectable<First> && *riid == IInspectable::iid)) {
            found = static_cast<First*>(this);
        } else {
            found = match<First>(*riid);
            ((found = found ? found : match<Rest>(*riid)), ...);
        }
        *out = found;
        if (!found) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG n = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }
    // Adds a reference unless the count already reached zero (the object is
    // then being destroyed). For registries that hold plain pointers.
    bool try_add_ref() {
        ULONG n = count_.load(std::memory_order_relaxed);
        while (n != 0) {
            if (count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
        }
        return false;
    }

    // IInspectable, for the classes whose interfaces are inspectable (these
    // override its slots in every base).
    HRESULT GetIids(ULONG* count, IID** iids) {
        if (!count || !iids) return E_POINTER;
        *count = 0;
        *iids = nullptr;
        return S_OK;
    }
    HRESULT GetRuntimeClassName(HSTRING* name) {
        if (!name) return E_POINTER;
        const auto n = runtime_class_name();
        return WindowsCreateString(n.data(), static_cast<UINT32>(n.size()), name);
    }
    HRESULT GetTrustLevel(TrustLevel* level) {
        if (!level) return E_POINTER;
        *level = TrustLevel::BaseTrust;
        return S_OK;
    }

protected:
    Object() = default;
    virtual ~Object() = default;
    virtual std::u16string_view runtime_class_name() const = 0;

private:
    template <class I>
    void* match(const IID& riid) {
        return riid == I::iid ? static_cast<I*>(this) : nullptr;
    }
    std::atomic<ULONG> count_{1};
};

template <class T, class... A>
ComPtr<T> make(A&&... args) {
    return ComPtr<T>::attach(new T(std::forward<A>(args)...));
}

// Writes a new reference to `object` as interface I into `out`.
template <class I, class T>
HRESULT hand_out(const ComPtr<T>& object, I** out) {
    if (!out) return E_POINTER;
    I* p = object.get();
    if (p) p->AddRef();
    *out = p;
    return S_OK;
}

inline HRESULT hand_out_string(std::u16string_view text, HSTRING* out) {
    if (!out) return E_POINTER;
    return WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), out);
}

}  // namespace vestoro::winrt::impl
