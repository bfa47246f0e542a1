// AppError: the one error type of command bodies and background loops. The
// page only ever sees its display text.
#pragma once

#include "vestoro/tasks/spawn.h"
#include "vestoro/window_shell/shell.h"
#include "vestoro/winrt/error_info.h"

#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace vestoro {

inline constexpr std::string_view kRuntimeName = "Task runtime";

class AppError {
public:
    // A failed Windows Runtime call: its HRESULT and, if the thread had any,
    // the restricted error information captured at the failure.
    struct Windows {
        winrt::HRESULT code = 0;
        winrt::ComPtr<winrt::IRestrictedErrorInfo> info;

        // Takes (and clears) the calling thread's error information.
        static Windows capture(winrt::HRESULT code);
        // The Windows text: message, a blank and "(0x%08X)", or the code alone.
        std::string text() const;
    };
    struct WindowShell {
        shell::ShellError error;
    };
    struct TaskJoin {
        tasks::JoinError error;
    };
    struct Io {
        std::optional<int> os_code;  // an operating-system error number
        std::string description;     // the text of any other failure

        static Io os(int code) { return Io{code, {}}; }
        static Io other(std::string text) { return Io{std::nullopt, std::move(text)}; }
        std::string text() const;
    };
    struct General {
        std::string message;
    };
    struct InvalidUtf8 {};
    struct UnsupportedFileType {};
    struct MissingPath {};

    using Variant =
        std::variant<Windows, WindowShell, TaskJoin, Io, General, InvalidUtf8, UnsupportedFileType, MissingPath>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    AppError(V&& v) : v_(std::forward<V>(v)) {}

    // A Windows failure with the thread's error information captured now.
    static AppError windows(winrt::HRESULT code) { return AppError(Windows::capture(code)); }
    static AppError general(std::string message) { return AppError(General{std::move(message)}); }

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(v_);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&v_);
    }
    const Variant& variant() const { return v_; }

    // Writes the display text into `sink`; cannot fail.
    void fmt(std::string& sink) const;
    std::string to_string() const {
        std::string s;
        fmt(s);
        return s;
    }

private:
    Variant v_;
};

// Removes trailing U+0009..U+000D and U+0020.
std::string trim_trailing_space(std::string s);

}  // namespace vestoro
