// Per-thread error information of the stand-in Windows Runtime, and the
// system message table that gives the text of an HRESULT.
#pragma once

#include "vestoro/winrt/com.h"

#include <string>
#include <string_view>

namespace vestoro::winrt {

struct IErrorInfo : IUnknown {
    static constexpr IID iid = make_guid("1CF2B120-547D-101B-8E65-08002B2BF9BA");
    virtual HRESULT GetDescription(std::u16string* description) = 0;

protected:
    ~IErrorInfo() = default;
};

struct IRestrictedErrorInfo : IUnknown {
    static constexpr IID iid = make_guid("82BA7092-4C88-427D-A7BC-16DD93FEB67E");
    virtual HRESULT GetErrorDetails(std::u16string* description, HRESULT* error,
                                    std::u16string* restricted_description,
                                    std::u16string* capability_sid) = 0;
    virtual HRESULT GetReference(std::u16string* reference) = 0;

protected:
    ~IRestrictedErrorInfo() = default;
};

// Takes the calling thread's error information and clears it. S_FALSE and a
// null pointer when there is none.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);

// Installs `info` (or clears with null) as the calling thread's error information.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);

// Records `message` as restricted error information for `error` on the
// calling thread. Returns true when information was recorded.
bool RoOriginateError(HRESULT error, std::u16string_view message);

// Makes a restricted error-information object (also an IErrorInfo) with the
// given details, without installing it.
ComPtr<IRestrictedErrorInfo> make_restricted_error_info(HRESULT error, std::u16string description,
                                                        std::u16string restricted_description);

// The system's message text for an HRESULT, as the message table holds it
// (trailing line break included); empty when the table has none.
std::u16string format_message(HRESULT code);

}  // namespace vestoro::winrt
