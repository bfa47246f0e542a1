/*
 * Receives the page's messages, checks that they come from the application's own page in the top
 * frame, and routes them to the application's command handler or to the shell's built-in request
 * modules. The relay's text is first split into origin, top-frame flag and JSON body, and the body
 * must hold a `name` and `args`. Each reply goes through a `ReplyChannel` backed by
 * `GtkReplySink`, which holds WebKit references that may only be touched on the main thread and
 * posts there when a worker thread settles the reply. File and HTTP requests run on detached
 * threads that keep the shell alive through `shared_from_this`. Events are pushed as script into
 * every window currently showing an application address.
 */
#include "internal.h"

#ifdef VESTORO_HAVE_UPDATER
#include "vestoro/updater/updater.h"
#endif

namespace vestoro::shell::gtk {

namespace {

// One pending reply of the page's message. The reply object and its script
// context are GLib objects of the main thread; every use happens there.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    // Wraps the envelope as a JavaScript string in the reply's own context and drops this
    // function's reference to that value once WebKit has it.
    void send(const std::string& envelope) const {
        JSCValue* value = jsc_value_new_string(context, envelope.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
    // Returns the two references taken in `GtkReplySink`'s constructor; the pointers must not be
    // used after this.
    void release() const {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

// Adapts `ReplySink` to a WebKit script reply: whichever of `deliver` or the destructor runs first
// releases the references on the main thread and calls `reply_settled`, balancing the
// `expect_reply` made on construction.
class GtkReplySink final : public ReplySink {
public:
    GtkReplySink(std::shared_ptr<Shell> shell, WebKitScriptMessageReply* reply, JSCContext* context)
        : shell_(std::move(shell)),
          pending_(PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))}) {
        // Made on the main thread; a reply given there at once is settled
        // before the loop looks again.
        shell_->expect_reply();
    }

    // When no value was ever delivered, the references are dropped without sending anything to the
    // page.
    ~GtkReplySink() override {
        if (!pending_) return;
        const PendingReply p = *pending_;
        if (shell_->on_main_thread()) p.release();
        else shell_->post_to_main([p] { p.release(); });
        shell_->reply_settled();
    }

    // The references are copied out and `pending_` is emptied before anything is sent, so the
    // destructor later finds nothing to release.
    void deliver(bool success, JsonText value) override {
        const PendingReply p = *pending_;
        pending_.reset();
        // The value text is spliced in unparsed: success with `42` gives `{"ok":true,"value":42}`,
        // and failure with `"x"` gives `{"ok":false,"value":"x"}`.
        std::string envelope = std::string(success ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)") +
                               value.text + "}";
        if (shell_->on_main_thread()) {
            p.send(envelope);
            p.release();
        } else {
            // Through the shell's one queue: a burst of replies wakes the main
            // loop once. Dropped (with its references) once the shell stopped.
            shell_->post_to_main([p, envelope = std::move(envelope)] {
                p.send(envelope);
                p.release();
            });
        }
        shell_->reply_settled();
    }

private:
    std::shared_ptr<Shell> shell_;
    // Empty once `deliver` has run.
    std::optional<PendingReply> pending_;
};

struct Sender {
    std::string origin;
    bool top = false;
    std::string body;
};

// The relay's message: "<origin>\n<1 if the top frame, else 0>\n<{name, args}>".
std::optional<Sender> read_sender(JSCValue* value) {
    // Any non-string message yields no sender and is rejected by the caller.
    if (!jsc_value_is_string(value)) return std::nullopt;
    gchar* raw = jsc_value_to_string(value);
    const std::string_view text(raw);
    std::optional<Sender> out;
    // For `o\n1\n{}`, the first newline is at index 1, index 2 holds `1` and index 3 a newline, so
    // the origin is `o`, `top` is true and the body is `{}`. An empty body passes here but fails
    // JSON parsing later.
    const auto first = text.find('\n');
    if (first != std::string_view::npos && first + 2 < text.size() && text[first + 2] == '\n' &&
        (text[first + 1] == '0' || text[first + 1] == '1')) {
        out = Sender{std::string(text.substr(0, first)), text[first + 1] == '1', std::string(text.substr(first + 3))};
    }
    // The copy from `jsc_value_to_string` is freed on both the success and the failure path.
    g_free(raw);
    return out;
}

// Serialized without throwing: text from files and servers need not be UTF-8.
JsonText lossy_json(const nlohmann::json& value) {
    // With `error_handler_t::replace`, bytes that are not valid UTF-8 become U+FFFD instead of
    // making `dump` throw.
    return {value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// The thread is never joined, so the callable must own everything it uses; the callers capture a
// `shared_ptr` to the shell for this reason.
template <class F>
void run_detached(F fn) {
    std::thread(std::move(fn)).detach();
}

}  // namespace

// The channel is built before any check, so every early return still settles the reply, either by
// rejecting or through the sink's destructor.
void Shell::handle_message(ShellWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    ReplyChannel channel(std::make_unique<GtkReplySink>(shared_from_this(), reply, jsc_value_get_context(value)));
    const auto sender = read_sender(value);
    if (!sender) {
        channel.reject_text("malformed command message");
        return;
    }
    std::string name;
    nlohmann::json args;
    // `parse`, `at` and `get` all throw types derived from `nlohmann::json::exception`, so a
    // missing key, a wrong type or bad JSON all end in the same rejection.
    try {
        auto message = nlohmann::json::parse(sender->body);
        name = message.at("name").get<std::string>();
        args = std::move(message.at("args"));
    } catch (const nlohmann::json::exception&) {
        channel.reject_text("malformed command message");
        return;
    }
    // Only the application's own page in the top frame reaches the bridge;
    // the view's own address must agree with what the relay saw.
    const char* view_uri = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
    // All four conditions must hold. An unset view address or a non-application address is refused
    // even when the relay reported the right origin.
    if (sender->origin != kAppOrigin || !sender->top || !view_uri || !is_app_uri(view_uri)) {
        channel.reject_text("command " + name + " refused: only the application's own page may call the shell");
        return;
    }
    if (auto request = modules::parse_request_name(name)) {
        page_request(window, *request, std::move(args), std::move(channel));
        return;
    }
    // A name that carries the request prefix but does not parse is refused here instead of
    // reaching the application's handler.
    if (name.starts_with(modules::kRequestPrefix)) {
        channel.reject_text("unknown shell request " + name);
        return;
    }
    // Every other name goes to the application, together with a window handle that owns a
    // reference to the shell.
    handler(CommandCall{CommandMessage{Window{window.label, AppHandle(shared_from_this())}, std::move(name),
                                       std::move(args)},
                        std::move(channel)});
}

// The running state and the event name are checked on the caller's thread, so errors come back
// synchronously even when delivery is posted.
std::expected<void, ShellError> Shell::emit_to_all(std::string_view event, const JsonText& payload) {
    if (!running_) return std::unexpected(ShellError{"the application is not running"});
    if (!modules::valid_event_name(event)) return std::unexpected(ShellError{"invalid event name " + std::string(event)});
    if (on_main_thread()) {
        deliver_event(event, payload.text);
    } else {
        // The one queue keeps each emitter's events in order.
        post_to_main([this, event = std::string(event), text = payload.text] { deliver_event(event, text); });
    }
    return {};
}

void Shell::deliver_event(std::string_view event, const std::string& payload) {
    // Checked again because a posted delivery can run after the shell has stopped.
    if (!running_) return;
    // The payload's JSON text is passed as a string argument, not spliced in as a literal, so the
    // page receives text.
    const std::string script = "__vestoroRelay.event(" + JsonText::string(event).text + "," +
                               JsonText::string(payload).text + ")";
    for (const auto& w : windows_) {
        const char* uri = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
        if (!uri || !is_app_uri(uri)) continue;  // never to another origin's page
        // Runs in `kBridgeWorld` with no callback, so the script's result and any error are
        // ignored.
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

// Order of effects: the shell's own listeners, then the updater hook, then every application
// window including the sender, and finally the reply resolves with null.
void Shell::page_emit(const nlohmann::json& args, ReplyChannel reply) {
    auto event = modules::string_arg(args, "event");
    if (!event) return reply.reject_text(event.error());
    if (!modules::valid_event_name(*event)) return reply.reject_text("invalid event name " + *event);
    // A missing `payload`, or `args` that is not an object, gives a null payload.
    const JsonText payload = JsonText::from(args.is_object() && args.contains("payload") ? args["payload"] : nullptr);
    if (auto it = listeners_.find(*event); it != listeners_.end()) {
        for (const auto& listener : it->second) listener(*event, payload);
    }
#ifdef VESTORO_HAVE_UPDATER
    if (*event == kUpdateCheckEvent) vestoro::updater::check_again();
#endif
    deliver_event(*event, payload.text);
    reply.resolve(JsonText::null());
}

// With no GDK window yet, the state flags read as false and the outer size as 0 by 0. Any `op` not
// matched below returns the outer size.
nlohmann::json Shell::window_query(const ShellWindow& window, std::string_view op) const {
    GtkWindow* gw = GTK_WINDOW(window.window);
    GdkWindow* gdk = gtk_widget_get_window(window.window);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    if (op == "isFullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (op == "isMaximized") return gtk_window_is_maximized(gw) != FALSE;
    if (op == "isMinimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (op == "isVisible") return gtk_widget_is_visible(window.window) != FALSE;
    if (op == "isFocused") return gtk_window_is_active(gw) != FALSE;
    if (op == "isDecorated") return gtk_window_get_decorated(gw) != FALSE;
    if (op == "isResizable") return gtk_window_get_resizable(gw) != FALSE;
    if (op == "scaleFactor") return gtk_widget_get_scale_factor(window.window);
    if (op == "title") return std::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
    if (op == "innerSize") {
        GtkAllocation a;
        // The inner size is the web view's allocation, or the whole window's allocation when there
        // is no view.
        gtk_widget_get_allocation(window.view ? GTK_WIDGET(window.view) : window.window, &a);
        return {{"width", a.width}, {"height", a.height}};
    }
    // outerSize: the frame the window manager draws included.
    GdkRectangle r{0, 0, 0, 0};
    if (gdk) gdk_window_get_frame_extents(gdk, &r);
    return {{"width", r.width}, {"height", r.height}};
}

// Requests are dispatched by module and operation. Window, path, event and process requests are
// answered on the calling thread, while fs and http requests move the reply into a detached thread
// that settles it there.
void Shell::page_request(ShellWindow& window, modules::RequestName request, nlohmann::json args, ReplyChannel reply) {
    const auto& module = request.module;
    const std::string op(request.operation);
    if (module == "window") {
        // The classification takes the configured denied operations into account; anything neither
        // a query nor refused is unknown.
        const auto kind = modules::classify_window_request(op, context_.denied_window_operations);
        if (kind.kind == modules::WindowRequestKind::query) return reply.resolve(JsonText::from(window_query(window, op)));
        if (kind.kind == modules::WindowRequestKind::refused) return reply.reject_text(kind.refusal);
        return reply.reject_text("unknown window request " + op);
    }
    if (module == "fs") {
        // File work leaves the main loop, so a large write never stalls the window.
        run_detached([self = shared_from_this(), op, args = std::move(args), reply = std::move(reply)]() mutable {
            auto r = modules::file_system_request(self->context_.scopes, op, args);
            if (r) reply.resolve(lossy_json(*r));
            else reply.reject_text(r.error());
        });
        return;
    }
    if (module == "path" && op == "tempDir") return reply.resolve(JsonText::string(modules::temp_dir()));
    if (module == "event" && op == "emit") return page_emit(args, std::move(reply));
    // Process execution is always rejected; only the refusal text depends on the scopes and
    // arguments.
    if (module == "process" && op == "execute") return reply.reject_text(modules::process_refusal(context_.scopes, args));
    if (module == "http" && op == "fetch") {
        HttpRequest r;
        auto url = modules::string_arg(args, "url");
        if (!url) return reply.reject_text(url.error());
        r.url = *url;
        if (args.contains("method")) {
            if (!args["method"].is_string()) return reply.reject_text("argument `method` must be a string");
            r.method = args["method"].get<std::string>();
        }
        if (args.contains("headers")) {
            if (!args["headers"].is_object()) return reply.reject_text("argument `headers` must be an object");
            for (const auto& [k, v] : args["headers"].items()) {
                if (!v.is_string()) return reply.reject_text("header " + k + " must be a string");
                r.headers.emplace_back(k, v.get<std::string>());
            }
        }
        // A null `body` counts as no body, so the request is sent without one.
        if (args.contains("body") && !args["body"].is_null()) {
            if (!args["body"].is_string()) return reply.reject_text("argument `body` must be base64 text");
            auto body = modules::base64_decode(args["body"].get<std::string>());
            if (!body) return reply.reject_text("argument `body` is not valid base64");
            r.body = std::move(*body);
        }
        // Never on the main thread: the request may take up to its time limit.
        run_detached([self = shared_from_this(), r = std::move(r), reply = std::move(reply)]() mutable {
            // The address is copied first because `r` is moved into `http_fetch`, and the
            // out-of-memory message must still name it.
            const std::string url = r.url;
            try {
                auto result = http_fetch(self->context_.scopes.http, std::move(r));
                if (result) reply.resolve(lossy_json(*result));
                else reply.reject_text(result.error());
            } catch (const std::bad_alloc&) {
                // An answer too large to pass on. Its memory is free again, but
                // nothing may leave the thread either way.
                try {
                    // `replied()` prevents a second answer when the allocation failed after the
                    // reply was already given.
                    if (!reply.replied()) reply.reject_text("HTTP request to " + url + " failed: out of memory");
                } catch (const std::bad_alloc&) {
                }
            }
        });
        return;
    }
    // An unmatched request is named in the `shell|module|op` form.
    reply.reject_text("unknown shell request shell|" + std::string(module) + "|" + op);
}

}  // namespace vestoro::shell::gtk
