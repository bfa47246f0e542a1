// The WebKitGTK backend of the window shell. The program only needs
// `make_default_backend()`; this header is for the programs that drive the
// real window themselves (end-to-end tests, benchmarks): options, native
// listeners of page events, and the window's widgets while it runs.
#pragma once

#include "vestoro/window_shell/shell.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace vestoro::shell::gtk {

// The application pages' origin and the asset protocol's URL prefix.
inline constexpr std::string_view kAppOrigin = "vestoro://app";
inline constexpr std::string_view kFileUrlPrefix = "vestoro://local";

struct Options {
    bool console_to_stdout = false;  // the page's console messages on standard output
#ifdef VESTORO_TEST_BUILD
    // A main-frame navigation away from the application that the test lets
    // through the navigation policy (the filter of main-frame documents is
    // the test's to take away).
    std::function<bool(std::string_view uri)> allow_navigation;
    std::function<void(std::string_view uri)> on_navigation_blocked;
    // Sees every request of the asset protocol that reaches the shell.
    std::function<void(std::string_view uri)> on_file_request;
#endif
};

// Called on the main thread with the payload of an event the page emitted.
using NativeListener = std::function<void(std::string_view event, const JsonText& payload)>;

class Shell;

class GtkBackend final : public Backend {
public:
    explicit GtkBackend(Options options = {});
    ~GtkBackend() override;

    // Before `run`: a native listener of the page's events of that name.
    void listen(std::string event, NativeListener listener);

    std::expected<void, ShellError> run(Context context, StateContainer states, CommandHandler handler) override;

    // --- main thread, while `run` runs ---
    GtkWidget* window_widget(std::string_view label) const;
    WebKitWebView* web_view(std::string_view label) const;

private:
    Options options_;
    std::unordered_map<std::string, std::vector<NativeListener>> listeners_;
    std::shared_ptr<Shell> shell_;
};

}  // namespace vestoro::shell::gtk
