// The benchmark page in a bare WebKitGTK window with no shell code: one custom
// scheme serving the page from memory, one message handler with replies in the
// page's world. Same output as shell_window.
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Page bodies by request path, loaded once in main and kept for the life of the process, because
// each response stream is built over these strings with no destroy function.
std::map<std::string, std::string> pages;
GtkWidget* window = nullptr;

// An empty or root path means index.html, and any unknown path is answered with index.html too. A
// .js suffix gets the JavaScript type; anything else gets HTML.
void on_request(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/" || path.empty()) path = "/index.html";
    const auto it = pages.find(path);
    const std::string& body = it == pages.end() ? pages["/index.html"] : it->second;
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", path.ends_with(".js") ? "text/javascript" : "text/html");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Messages arrive as JSON text with a name and args. bench_echo gets its args back as a JSON
// string, and every other name gets the string null. The reply goes out before bench_report
// destroys the window, and returning TRUE marks the message as answered.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    gchar* text = jsc_value_to_string(value);
    const auto message = nlohmann::json::parse(text);
    g_free(text);
    const std::string name = message["name"];
    const std::string answer = name == "bench_echo" ? message["args"].dump() : "null";
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    if (name == "bench_first") {
        std::printf("first-script\n");
        std::fflush(stdout);
    } else if (name == "bench_report") {
        const auto& a = message["args"];
        std::printf("result %d %.3f %.3f\n", a["n"].get<int>(), a["sequential"].get<double>(), a["concurrent"].get<double>());
        std::fflush(stdout);
        // Destroying the window fires destroy, which is connected to gtk_main_quit and ends the
        // main loop.
        gtk_widget_destroy(window);
    }
    return TRUE;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    pages["/index.html"] = slurp(VESTORO_BENCH_PAGE_DIR "/index.html");
    pages["/bench.js"] = slurp(VESTORO_BENCH_PAGE_DIR "/bench.js");
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", on_request, nullptr, nullptr);
    // Registering the scheme as secure lets the page loaded from it run as a secure context.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The ::bare detail matches the handler name registered next, so only messages to that handler
    // reach on_message.
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    gtk_window_maximize(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    const std::string url = std::string("bare://app/index.html") + (argc > 1 ? std::string("?n=") + argv[1] : "");
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    std::fflush(stdout);
    // _Exit skips destructors and stdio flushing, hence the flush just above.
    std::_Exit(0);
}
