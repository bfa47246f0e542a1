/*
 * Keeps one error object per thread and builds the objects stored there. RoOriginateError looks up
 * the system text for a failing code, wraps it with the caller's message in an object that answers
 * as both IRestrictedErrorInfo and IErrorInfo, and stores it through SetErrorInfo. GetErrorInfo
 * moves the stored object to the caller and empties the slot, so a stored error can be taken only
 * once. to_string renders GUIDs as braced upper-case hexadecimal.
 */
#include "vestoro/winrt/error_info.h"

#include <atomic>
#include <cstdio>

namespace vestoro::winrt {

// The output is 38 characters, braces and hyphens included, which fits the 40-byte buffer together
// with its terminator.
std::string to_string(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                  g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                  g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

namespace {

// One heap object carries both interfaces. Its count starts at 1, and it deletes itself when
// Release brings the count to zero. The private destructor rules out stack instances and direct
// deletion.
class RestrictedErrorInfo final : public IRestrictedErrorInfo, public IErrorInfo {
public:
    RestrictedErrorInfo(HRESULT error, std::u16string description, std::u16string restricted)
        : error_(error), description_(std::move(description)), restricted_(std::move(restricted)) {}

    HRESULT QueryInterface(const IID* riid, void** out) override {
        if (!riid || !out) return E_POINTER;
        // IUnknown is answered through the IRestrictedErrorInfo base, so both queries return the
        // same pointer.
        if (*riid == IUnknown::iid || *riid == IRestrictedErrorInfo::iid) {
            *out = static_cast<IRestrictedErrorInfo*>(this);
        } else if (*riid == IErrorInfo::iid) {
            *out = static_cast<IErrorInfo*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override {
        const ULONG n = --count_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetDescription(std::u16string* description) override {
        if (!description) return E_POINTER;
        *description = description_;
        return S_OK;
    }
    HRESULT GetErrorDetails(std::u16string* description, HRESULT* error, std::u16string* restricted,
                            std::u16string* capability_sid) override {
        // All four outputs are required; the capability SID is always returned empty.
        if (!description || !error || !restricted || !capability_sid) return E_POINTER;
        *description = description_;
        *error = error_;
        *restricted = restricted_;
        capability_sid->clear();
        return S_OK;
    }
    // No reference is kept, so the result is always empty.
    HRESULT GetReference(std::u16string* reference) override {
        if (!reference) return E_POINTER;
        reference->clear();
        return S_OK;
    }

private:
    ~RestrictedErrorInfo() = default;
    std::atomic<ULONG> count_{1};
    HRESULT error_;
    std::u16string description_;
    std::u16string restricted_;
};

// The ComPtr keeps the stored object alive until GetErrorInfo takes it or SetErrorInfo replaces
// it.
thread_local ComPtr<IErrorInfo> tls_error_info;

struct Message {
    std::uint32_t code;
    const char16_t* text;
};

// The texts of the codes that this platform layer produces; the table ends
// each with a line break, as the system's table does.
constexpr Message kMessages[] = {
    {0x80004001, u"Not implemented\r\n"},
    {0x80004002, u"No such interface supported\r\n"},
    {0x80004003, u"Invalid pointer\r\n"},
    {0x80004004, u"Operation aborted\r\n"},
    {0x80004005, u"Unspecified error\r\n"},
    {0x8000FFFF, u"Catastrophic failure\r\n"},
    {0x8000000B, u"The operation attempted to access data outside the valid range\r\n"},
    {0x8000000E, u"A method was called at an unexpected time.\r\n"},
    {0x80000013, u"The object has been closed.\r\n"},
    {0x80000018, u"A delegate was assigned when not allowed.\r\n"},
    {0x80040154, u"Class not registered\r\n"},
    {0x80070002, u"The system cannot find the file specified.\r\n"},
    {0x80070005, u"Access is denied.\r\n"},
    {0x8007000E, u"Not enough memory resources are available to complete this operation.\r\n"},
    {0x80070057, u"The parameter is incorrect.\r\n"},
    {0x8007048F, u"The device is not connected.\r\n"},
    {0x80070490, u"Element not found.\r\n"},
    {0x800703E3,
     u"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {0x80070459, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {0x80072746, u"An existing connection was forcibly closed by the remote host.\r\n"},
    {0x8007274C,
     u"A connection attempt failed because the connected party did not properly respond after a "
     u"period of time, or established connection failed because connected host has failed to "
     u"respond.\r\n"},
    {0x8007274D,
     u"No connection could be made because the target machine actively refused it.\r\n"},
};

}  // namespace

HRESULT GetErrorInfo(ULONG, IErrorInfo** info) {
    if (!info) return E_POINTER;
    *info = tls_error_info.detach();
    return *info ? S_OK : S_FALSE;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
    // Takes a reference of its own, so the caller keeps theirs. Any object already stored is
    // released when it is replaced.
    tls_error_info = ComPtr<IErrorInfo>::copy(info);
    return S_OK;
}

ComPtr<IRestrictedErrorInfo> make_restricted_error_info(HRESULT error, std::u16string description,
                                                        std::u16string restricted_description) {
    auto* obj = new RestrictedErrorInfo(error, std::move(description), std::move(restricted_description));
    return ComPtr<IRestrictedErrorInfo>::attach(obj);
}

bool RoOriginateError(HRESULT error, std::u16string_view message) {
    // A succeeding code is not originated: the function returns false and leaves the slot as it
    // was.
    if (succeeded(error)) return false;
    // The caller's message becomes the restricted description, and the table text becomes the
    // plain description.
    auto info = make_restricted_error_info(error, format_message(error), std::u16string(message));
    ComPtr<IErrorInfo> as_error_info;
    // The object answers IErrorInfo in its own QueryInterface, and only that form is stored.
    if (failed(info.as(as_error_info))) return false;
    SetErrorInfo(0, as_error_info.get());
    return true;
}

// Compares the code's bits exactly with each table entry; a code not in the table gives an empty
// string, so the description may be empty.
std::u16string format_message(HRESULT code) {
    const auto bits = static_cast<std::uint32_t>(code);
    for (const auto& m : kMessages) {
        if (m.code == bits) return m.text;
    }
    return {};
}

}  // namespace vestoro::winrt
