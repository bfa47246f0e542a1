#include "internal.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#ifdef VESTORO_HAVE_UPDATER
#include "vestoro/updater/updater.h"
#endif

namespace vestoro::shell::gtk {

bool is_app_uri(std::string_view uri) {
    if (!uri.starts_with(kAppOrigin)) return false;
    const auto rest = uri.substr(kAppOrigin.size());
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

namespace {

bool is_web_uri(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

// "about:blank" with or without a query or fragment.
bool is_about_blank(std::string_view uri) {
    return uri.starts_with("about:blank") && (uri.size() == 11 || uri[11] == '?' || uri[11] == '#');
}

// The main frame shows only the application's pages. A content rule list
// blocks every main-frame document of another address: the engine applies
// it in the web process to the load of the main frame's document, before
// the request is made, so nothing leaves for a link, a location change, a
// form, a meta refresh or a local file, and the failed load leaves the
// page in place (load-failed shows no error page; a web address goes to the
// system browser). The navigation decision could not do this: it is asked
// for subframes alike without saying which frame it is for, and holding the
// main frame at its response lets the request go out first.
std::string main_frame_rules() {
    const std::string app(kAppOrigin);
    const std::string top = R"("resource-type": ["document"], "load-context": ["top-frame"])";
    return R"([{"trigger": {"url-filter": ".*", )" + top + R"(}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^)" + app + R"($", "url-filter-is-case-sensitive": true, )" + top +
           R"(}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^)" + app + R"([/?#]", "url-filter-is-case-sensitive": true, )" + top +
           R"(}, "action": {"type": "ignore-previous-rules"}}])";
}

// Removes a folder and the files in it.
void remove_flat_folder(const std::string& path) {
    GFile* dir = g_file_new_for_path(path.c_str());
    if (GFileEnumerator* files =
            g_file_enumerate_children(dir, G_FILE_ATTRIBUTE_STANDARD_NAME, G_FILE_QUERY_INFO_NONE, nullptr, nullptr)) {
        GFile* child = nullptr;
        while (g_file_enumerator_iterate(files, nullptr, &child, nullptr, nullptr) && child) {
            g_file_delete(child, nullptr, nullptr);
        }
        g_object_unref(files);
    }
    g_file_delete(dir, nullptr, nullptr);
    g_object_unref(dir);
}

// A compiled list is stored under a name that changes with its rules.
std::string filter_name(std::string_view rules) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : rules) hash = (hash ^ c) * 1099511628211ull;
    char name[48];
    std::snprintf(name, sizeof name, "main-frame-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

std::string user_dir(const char* base) {
    gchar* dir = g_build_filename(base, "vestoro", nullptr);
    std::string s(dir);
    g_free(dir);
    return s;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    window->shell->handle_message(*window, value, reply);
    return TRUE;
}

// Application pages stay in the main frame (see main_frame_rules) and no page
// opens windows. Frames inside the page may come from anywhere; the bridge
// refuses their calls.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* shell = static_cast<ShellWindow*>(data)->shell;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_app_uri(uri) || shell->navigation_exempt(uri)) return FALSE;
        // about:blank loads without a request, so the rule list never sees
        // it; as the decision cannot tell the main frame, no frame goes there
        // (a new frame starts on about:blank anyway).
        if (is_about_blank(uri)) {
            webkit_policy_decision_ignore(decision);
            shell->navigation_blocked(uri);
            return TRUE;
        }
        const auto kind = webkit_navigation_action_get_navigation_type(action);
        shell->remember_navigation(uri, kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                                            kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED);
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        webkit_policy_decision_ignore(decision);
        shell->navigation_blocked(uri);
        if (is_web_uri(uri)) shell->open_external(uri);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A second line behind the rule list; the failed load is handled in
        // on_load_failed.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (is_app_uri(uri) || shell->navigation_exempt(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

#ifdef VESTORO_HAVE_UPDATER
void on_first_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer shell) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_first_load_changed), shell);
    static_cast<Shell*>(shell)->start_update_check();
}
#endif

// window.open asks for a new view here (links and forms that target a new
// window are refused by the policy above): none is made, and a web address
// goes to the system browser.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* shell = static_cast<ShellWindow*>(data)->shell;
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    shell->navigation_blocked(uri);
    if (is_web_uri(uri)) shell->open_external(uri);
    return nullptr;
}

// Whatever failed, the page that is shown stays: no error page takes its
// place. (Only the main frame's loads are reported here.)
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
    static_cast<ShellWindow*>(data)->shell->main_frame_failed(uri ? uri : "");
    return TRUE;
}

// A document that needs no request (about:srcdoc set as the top's address)
// can still replace the page. The page is then taken back from the
// back-forward cache, which keeps it as it was, heap and all.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* window = static_cast<ShellWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && (is_app_uri(uri) || window->shell->navigation_exempt(uri))) return;
    window->shell->navigation_blocked(uri ? uri : "");
    struct Back {
        WebKitWebView* view;
        std::string start_page;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer p) -> gboolean {
            auto* back = static_cast<Back*>(p);
            if (webkit_web_view_can_go_back(back->view)) webkit_web_view_go_back(back->view);
            else webkit_web_view_load_uri(back->view, back->start_page.c_str());
            return G_SOURCE_REMOVE;
        },
        new Back{WEBKIT_WEB_VIEW(g_object_ref(view)), window->start_page},
        [](gpointer p) {
            auto* back = static_cast<Back*>(p);
            g_object_unref(back->view);
            delete back;
        });
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    window->shell->window_destroyed(window);
}

#ifdef VESTORO_TEST_BUILD
// WebKitWebDriver asks for a browsing context: the main window gets a new view
// that automation controls, on the start page, with the same bridge.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    WebKitWebView* view = window->shell->create_view(*window, true);
    if (window->view) gtk_container_remove(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    window->view = view;
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, window->start_page.c_str());
    return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->context().product_name.c_str());
    const auto& v = shell->context().version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    if (ShellWindow* main = shell->find(shell->context().windows.front().label)) {
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), main);
    }
}
#endif

void disable_feature(WebKitSettings* settings, std::string_view identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (identifier == webkit_feature_get_identifier(feature)) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

}  // namespace

Shell::Shell(Context context, Options options, std::unordered_map<std::string, std::vector<NativeListener>> listeners)
    : context_(std::move(context)), options_(std::move(options)), listeners_(std::move(listeners)),
      main_thread_(std::this_thread::get_id()) {}

Shell::~Shell() {
    if (main_frame_filter_) webkit_user_content_filter_unref(main_frame_filter_);
    if (filter_store_) g_object_unref(filter_store_);
}

ShellWindow* Shell::find(std::string_view label) const {
    for (const auto& w : windows_) {
        if (w->label == label) return w.get();
    }
    return nullptr;
}

void Shell::open_external(const std::string& uri) const {
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

void Shell::navigation_blocked([[maybe_unused]] const std::string& uri) const {
#ifdef VESTORO_TEST_BUILD
    if (options_.on_navigation_blocked) options_.on_navigation_blocked(uri);
#endif
}

bool Shell::navigation_exempt([[maybe_unused]] const std::string& uri) const {
#ifdef VESTORO_TEST_BUILD
    return options_.allow_navigation && options_.allow_navigation(uri);
#else
    return false;
#endif
}

void Shell::remember_navigation(std::string uri, bool form) {
    // Subframes' navigations are remembered too and never claimed: keep few.
    navigations_.emplace_back(std::move(uri), form);
    if (navigations_.size() > 16) navigations_.pop_front();
}

void Shell::main_frame_failed(const std::string& uri) {
    if (is_app_uri(uri) || navigation_exempt(uri)) return;
    navigation_blocked(uri);
    for (auto it = navigations_.rbegin(); it != navigations_.rend(); ++it) {
        if (it->first != uri) continue;
        const bool form = it->second;
        navigations_.erase(std::next(it).base());
        // A form's data goes nowhere, not even as the browser's plain GET.
        if (!form && is_web_uri(uri)) open_external(uri);
        return;
    }
}

// The rule list is compiled once and stored in the cache folder; later
// starts load it from there.
void Shell::install_main_frame_filter(const std::string& cache_dir) {
    const std::string dir = cache_dir + "/content-rules";
    filter_store_ = webkit_user_content_filter_store_new(dir.c_str());
    webkit_user_content_filter_store_load(filter_store_, filter_name(main_frame_rules()).c_str(), nullptr,
                                          &Shell::on_filter_loaded, this);
}

void Shell::on_filter_loaded(GObject* store, GAsyncResult* result, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    if (filter) {
        shell->main_frame_filter_ = filter;
        return;
    }
    g_error_free(error);
    shell->compile_main_frame_filter(WEBKIT_USER_CONTENT_FILTER_STORE(store));
}

void Shell::compile_main_frame_filter(WebKitUserContentFilterStore* store) {
    const std::string rules = main_frame_rules();
    GBytes* bytes = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(store, filter_name(rules).c_str(), bytes, nullptr, &Shell::on_filter_saved,
                                          this);
    g_bytes_unref(bytes);
}

void Shell::on_filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    // The compiled list stays mapped; its scratch folder goes.
    if (!shell->scratch_filter_dir_.empty()) remove_flat_folder(shell->scratch_filter_dir_);
    if (filter) {
        g_clear_error(&error);
        shell->main_frame_filter_ = filter;
        return;
    }
    if (shell->scratch_filter_dir_.empty()) {
        // The cache folder cannot take it (read-only, not a folder): a
        // private scratch folder can, for this run.
        if (gchar* scratch = g_dir_make_tmp("vestoro-rules-XXXXXX", nullptr)) {
            g_clear_error(&error);
            shell->scratch_filter_dir_ = scratch;
            g_free(scratch);
            g_object_unref(shell->filter_store_);
            shell->filter_store_ = webkit_user_content_filter_store_new(shell->scratch_filter_dir_.c_str());
            return shell->compile_main_frame_filter(shell->filter_store_);
        }
    }
    // Without the filter the main frame could leave the application: the
    // shell does not start.
    shell->filter_failure_ = std::string("cannot set up the filter of main-frame documents: ") +
                             (error ? error->message : "no folder to compile it in");
    g_clear_error(&error);
}

std::expected<void, ShellError> Shell::start() {
    if (context_.windows.empty()) return std::unexpected(ShellError{"no window is configured"});
    // Nothing here waits for what only a later request needs: libcurl loads and
    // initialises with the first HTTP request, the update check starts once
    // the start page has loaded.

    // Local storage belongs to the application origin, which is the same at
    // every start; its data lives in the user's data folder.
    const std::string data_dir = user_dir(g_get_user_data_dir());
    const std::string cache_dir = user_dir(g_get_user_cache_dir());

    // No window shows a page before the filter of main-frame documents is in
    // place (loaded from the cache folder it takes about a millisecond). The
    // wait comes before the web context exists: in test builds the context
    // opens the automation server, and a session asked for while the main
    // loop runs here would find no window to drive.
    install_main_frame_filter(cache_dir);
    while (!main_frame_filter_ && !filter_failure_) g_main_context_iteration(nullptr, TRUE);
    if (filter_failure_) return std::unexpected(ShellError{*filter_failure_});

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    // The scheme before the first load. Display-isolated: only documents of
    // the scheme's own origins may load its addresses (see schemes.cpp).
    webkit_web_context_register_uri_scheme(web_context_, kAppScheme, &Shell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, kAppScheme);
#ifdef VESTORO_TEST_BUILD
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
#endif

    running_ = true;
    for (const auto& config : context_.windows) {
        if (auto r = open_window(config); !r) return r;
    }
#ifdef VESTORO_HAVE_UPDATER
    if (context_.updater.active) {
        g_signal_connect(windows_.front()->view, "load-changed", G_CALLBACK(on_first_load_changed), this);
        // A start page that never finishes loading does not hold the check off for long.
        update_check_timer_ = g_timeout_add_seconds(kUpdateCheckFallbackSeconds, &Shell::on_update_check_due, this);
    }
#endif
    return {};
}

#ifdef VESTORO_HAVE_UPDATER
void Shell::start_update_check() {
    if (update_check_started_ || !running_) return;
    update_check_started_ = true;
    vestoro::updater::start(context_);
}

gboolean Shell::on_update_check_due(gpointer shell) {
    auto* self = static_cast<Shell*>(shell);
    self->update_check_timer_ = 0;
    self->start_update_check();
    return G_SOURCE_REMOVE;
}
#endif

WebKitWebView* Shell::create_view(ShellWindow& window, bool automation) {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                              window.content, "is-controlled-by-automation", automation, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    const WindowConfig* config = nullptr;
    for (const auto& c : context_.windows) {
        if (c.label == window.label) config = &c;
    }
    if (config && config->user_agent) webkit_settings_set_user_agent(settings, config->user_agent->c_str());
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);
    // A click on a link in the main frame would open a connection to the
    // link's host before the navigation is even decided.
    disable_feature(settings, "LinkPreconnect");
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &window);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &window);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
    return view;
}

std::expected<void, ShellError> Shell::open_window(const WindowConfig& config) {
    auto window = std::make_unique<ShellWindow>();
    window->label = config.label;
    window->start_page = std::string(kAppOrigin) + "/" + config.url;
    window->shell = this;

    window->content = webkit_user_content_manager_new();
    webkit_user_content_manager_add_filter(window->content, main_frame_filter_);
    const std::string globals = page_globals_script(config.label, context_.security.freeze_prototype);
    for (WebKitUserScript* script :
         {webkit_user_script_new_for_world(relay_script().data(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr),
          webkit_user_script_new(globals.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)}) {
        webkit_user_content_manager_add_script(window->content, script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(window->content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(on_script_message), window.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(window->content, kHandlerName,
                                                                                kBridgeWorld)) {
        return std::unexpected(ShellError{"cannot register the command bridge"});
    }

    GtkWindow* gw = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    window->window = GTK_WIDGET(gw);
    gtk_window_set_title(gw, config.title.c_str());
    gtk_window_set_default_size(gw, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_resizable(gw, config.resizable);
    gtk_window_set_decorated(gw, config.decorations);
    gtk_window_set_deletable(gw, config.closable);
    gtk_window_set_keep_above(gw, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
    gtk_window_set_focus_on_map(gw, config.focus);
    if (config.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    const Icon& icon = context_.default_window_icon;
    if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
        GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                      static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        gtk_window_set_icon(gw, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    if (config.maximized) gtk_window_maximize(gw);
    if (config.fullscreen) gtk_window_fullscreen(gw);

    window->view = create_view(*window, false);
    gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(window->view));
    g_signal_connect(gw, "destroy", G_CALLBACK(on_window_destroy), window.get());
    webkit_web_view_load_uri(window->view, window->start_page.c_str());
    if (config.visible) gtk_widget_show_all(GTK_WIDGET(gw));
    windows_.push_back(std::move(window));
    return {};
}

void Shell::window_destroyed(ShellWindow* window) {
    std::erase_if(windows_, [&](const auto& w) {
        if (w.get() != window) return false;
        g_object_unref(w->content);
        return true;
    });
    if (windows_.empty() && gtk_main_level() > 0) gtk_main_quit();
}

void Shell::stop() {
    running_ = false;
    main_queue_.close();
    if (update_check_timer_) g_source_remove(std::exchange(update_check_timer_, 0));
    while (!windows_.empty()) gtk_widget_destroy(windows_.back()->window);
    if (web_context_) {
        g_object_unref(web_context_);
        web_context_ = nullptr;
    }
}

// --- GtkBackend -----------------------------------------------------------

GtkBackend::GtkBackend(Options options) : options_(std::move(options)) {}

GtkBackend::~GtkBackend() = default;

void GtkBackend::listen(std::string event, NativeListener listener) {
    listeners_[std::move(event)].push_back(std::move(listener));
}

std::expected<void, ShellError> GtkBackend::run(Context context, StateContainer states, CommandHandler handler) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(ShellError{"cannot open the display"});
    shell_ = std::make_shared<Shell>(std::move(context), options_, listeners_);
    shell_->states = std::move(states);
    shell_->handler = std::move(handler);
    auto started = shell_->start();
    if (started) gtk_main();
    shell_->stop();
    return started;
}


GtkWidget* GtkBackend::window_widget(std::string_view label) const {
    ShellWindow* w = shell_ ? shell_->find(label) : nullptr;
    return w ? w->window : nullptr;
}

WebKitWebView* GtkBackend::web_view(std::string_view label) const {
    ShellWindow* w = shell_ ? shell_->find(label) : nullptr;
    return w ? w->view : nullptr;
}

}  // namespace vestoro::shell::gtk
