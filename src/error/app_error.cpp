/*
 * Builds AppError's display text. fmt visits the held alternative and writes a kind label before
 * its details. The Windows and Io alternatives compose their details from system messages, and
 * trim_trailing_space cuts those messages' trailing whitespace before a code is appended.
 */
#include "error/app_error.h"

#include "vestoro/text/unicode.h"

#include <cstdio>
#include <cstring>

namespace vestoro {

std::string trim_trailing_space(std::string s) {
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.pop_back();
    return s;
}

AppError::Windows AppError::Windows::capture(winrt::HRESULT code) {
    Windows w{code, {}};
    winrt::ComPtr<winrt::IErrorInfo> info;
    if (winrt::GetErrorInfo(0, info.put()) == winrt::S_OK && info) {
        // Only restricted error information is kept; any other kind is dropped.
        (void)info.as(w.info);
    }
    return w;
}

std::string AppError::Windows::text() const {
    std::u16string message;
    bool from_info = false;
    if (info) {
        std::u16string description, restricted, sid;
        winrt::HRESULT reported = 0;
        if (winrt::succeeded(info->GetErrorDetails(&description, &reported, &restricted, &sid)) &&
            reported == code) {
            message = restricted.empty() ? description : restricted;
            from_info = true;
        }
    }
    if (!from_info) message = winrt::format_message(code);
    std::string text = trim_trailing_space(vestoro::text::utf16_to_utf8(message));
    char hex[16];
    // %08X pads to eight upper-case hex digits, so -2147024891 prints as 0x80070005; the 16-byte
    // buffer holds those 10 characters and the NUL.
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    if (text.empty()) return hex;
    return text + " (" + hex + ")";
}

std::string AppError::Io::text() const {
    // With an OS number the text is strerror's message and the number, e.g. "No such file or
    // directory (os error 2)".
    if (!os_code) return description;
    const char* msg = std::strerror(*os_code);
    return trim_trailing_space(msg ? msg : "") + " (os error " + std::to_string(*os_code) + ")";
}

void AppError::fmt(std::string& sink) const {
    struct Visitor {
        std::string& out;
        void operator()(const Windows& w) const { out += "Windows error: " + w.text(); }
        void operator()(const WindowShell& e) const {
            out += shell::kShellName;
            out += " error: " + e.error.description;
        }
        void operator()(const TaskJoin& e) const {
            out += kRuntimeName;
            out += " error: task " + std::to_string(e.error.task_id) +
                   (e.error.is_cancelled() ? " was cancelled" : " panicked");
        }
        void operator()(const Io& e) const { out += "IO error: " + e.text(); }
        void operator()(const General& e) const { out += "General error: " + e.message; }
        void operator()(const InvalidUtf8&) const { out += "Invalid UTF8 sequence."; }
        void operator()(const UnsupportedFileType&) const { out += "Unsupported file type."; }
        void operator()(const MissingPath&) const { out += "Missing path as first argument."; }
    };
    std::visit(Visitor{sink}, v_);
}

}  // namespace vestoro
