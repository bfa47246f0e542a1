// Internals of the WebKitGTK backend shared by its source files.
#pragma once

#include "http_client.h"
#include "page_modules.h"
#include "vestoro/window_shell/gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vestoro::shell::gtk {

// The scheme of the application's pages ("vestoro://app") and of the asset
// protocol's local files ("vestoro://local").
inline constexpr const char* kAppScheme = "vestoro";
// The isolated script world of the relay and the message handler.
inline constexpr const char* kBridgeWorld = "vestoro-bridge";
inline constexpr const char* kHandlerName = "vestoro";
inline constexpr std::string_view kUpdateCheckEvent = "vestoro://update-check";
inline constexpr unsigned kUpdateCheckFallbackSeconds = 10;

// Work for the main loop from any thread: one queue drained by one source of
// the default main context, which is woken once for whatever has been queued
// since it last ran (a burst of replies costs one wake-up, not one each). Jobs
// run in the order they were queued; after close() nothing more runs.
class MainQueue {
public:
    using Job = std::move_only_function<void()>;
    struct Source;

    MainQueue();  // main thread
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Any thread. After close() the job is dropped without running.
    void post(Job job);
    // Main thread: queued jobs are dropped, later ones too.
    void close();

    // A job is owed from another thread (a reply the main thread did not
    // give at once): expect() on the main thread when it is owed, settle()
    // on any thread once it has been posted or will never be. While jobs are
    // owed, the loop stays awake for a short while after the latest
    // expect(), so that a quick reply finds it running instead of asleep.
    void expect();
    void settle();

    // For the source.
    bool pending() const;
    // Main thread: how long the loop may block, in milliseconds (-1: as long
    // as it likes, 0: not at all).
    int block_timeout() const;
    void drain();

private:
    GMainContext* context_;
    GSource* source_ = nullptr;
    std::mutex m_;
    std::vector<Job> jobs_;
    std::atomic<bool> pending_{false};
    bool closed_ = false;
    std::atomic<int> owed_{0};
    gint64 awake_until_ = 0;  // monotonic µs; main thread only
};

struct ShellWindow {
    std::string label;
    std::string start_page;  // the configured application page's address
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // shared by the window's views
    Shell* shell = nullptr;
};

// The running application: the core that AppHandles share, and the owner of
// the web context and the windows (main thread only, except `emit_to_all`).
class Shell final : public AppCore, public std::enable_shared_from_this<Shell> {
public:
    Shell(Context context, Options options, std::unordered_map<std::string, std::vector<NativeListener>> listeners);
    ~Shell() override;

    std::expected<void, ShellError> start();
    void stop();

    std::expected<void, ShellError> emit_to_all(std::string_view event, const JsonText& payload) override;

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    // Runs `job` on the main loop, after what is already queued; dropped once
    // the shell has stopped.
    void post_to_main(MainQueue::Job job) { main_queue_.post(std::move(job)); }
    // A reply owed from another thread (main thread), and its end (any thread).
    void expect_reply() { main_queue_.expect(); }
    void reply_settled() { main_queue_.settle(); }
    const Context& context() const { return context_; }
    ShellWindow* find(std::string_view label) const;

    // bridge.cpp
    void handle_message(ShellWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
    // Delivers an event to every window that shows an application page.
    void deliver_event(std::string_view event, const std::string& payload);

    // schemes.cpp
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer shell);
    void serve_local_file(WebKitURISchemeRequest* request);

    // backend.cpp
    void window_destroyed(ShellWindow* window);
    // Once, when the start page has loaded (or a while after start at the latest).
    void start_update_check();
    static gboolean on_update_check_due(gpointer shell);
    WebKitWebView* create_view(ShellWindow& window, bool automation);
    void open_external(const std::string& uri) const;
    void navigation_blocked(const std::string& uri) const;
    bool navigation_exempt(const std::string& uri) const;
    // A navigation to another origin, kept until its frame is known: a web
    // address (not a form's) whose main-frame load fails goes to the browser.
    void remember_navigation(std::string uri, bool form);
    void main_frame_failed(const std::string& uri);

private:
    void page_request(ShellWindow& window, modules::RequestName request, nlohmann::json args, ReplyChannel reply);
    nlohmann::json window_query(const ShellWindow& window, std::string_view operation) const;
    void page_emit(const nlohmann::json& args, ReplyChannel reply);
    std::expected<void, ShellError> open_window(const WindowConfig& config);
    void install_main_frame_filter(const std::string& cache_dir);
    static void on_filter_loaded(GObject* store, GAsyncResult* result, gpointer shell);
    void compile_main_frame_filter(WebKitUserContentFilterStore* store);
    static void on_filter_saved(GObject* store, GAsyncResult* result, gpointer shell);

    Context context_;
    Options options_;
    std::unordered_map<std::string, std::vector<NativeListener>> listeners_;
    std::thread::id main_thread_;
    std::atomic<bool> running_{false};
    MainQueue main_queue_;
    bool update_check_started_ = false;
    guint update_check_timer_ = 0;
    WebKitWebContext* web_context_ = nullptr;
    std::vector<std::unique_ptr<ShellWindow>> windows_;
    WebKitUserContentFilterStore* filter_store_ = nullptr;
    WebKitUserContentFilter* main_frame_filter_ = nullptr;
    std::string scratch_filter_dir_;  // set when the cache folder could not take the compiled filter
    std::deque<std::pair<std::string, bool>> navigations_;
    std::optional<std::string> filter_failure_;
};

// The application's pages: "vestoro://app/..." (or the bare origin).
bool is_app_uri(std::string_view uri);

// The scripts every frame receives at document start: the page globals in the
// page's world and the relay in the bridge world.
std::string page_globals_script(std::string_view window_label, bool freeze_prototype);
std::string_view relay_script();

}  // namespace vestoro::shell::gtk
