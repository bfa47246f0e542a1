#include "internal.h"

namespace vestoro::shell::gtk {

namespace {

struct Reply {
    guint status = 200;
    std::string_view content_type = "application/octet-stream";
    bool cors = false;  // readable by the application's pages across schemes
    const std::optional<std::string>* csp = nullptr;
};

void respond(WebKitURISchemeRequest* request, const Reply& reply, GInputStream* stream, gint64 length) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, reply.status, nullptr);
    const std::string type(reply.content_type);
    // The header, not set_content_type alone, is what fetch() sees.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (reply.cors) soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    if (reply.csp && reply.csp->has_value()) soup_message_headers_append(headers, "Content-Security-Policy", (*reply.csp)->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void respond_bytes(WebKitURISchemeRequest* request, const Reply& reply, std::string bytes) {
    auto* owned = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    respond(request, reply, stream, static_cast<gint64>(g_bytes_get_size(data)));
    g_object_unref(stream);
    g_bytes_unref(data);
}

void respond_status(WebKitURISchemeRequest* request, guint status, bool cors) {
    respond_bytes(request, Reply{status, "text/plain", cors}, {});
}

// Requests on the shell's schemes come only from the application's pages: one
// that names another origin (Origin) or another page (Referer) is refused.
bool from_application(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers) return true;
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    if (origin && std::string_view(origin) != kAppOrigin) return false;
    const char* referer = soup_message_headers_get_one(headers, "Referer");
    return !referer || is_app_uri(referer);
}

std::optional<std::string> decoded_path(WebKitURISchemeRequest* request) {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    gchar* decoded = g_uri_unescape_string(raw ? raw : "", nullptr);
    if (!decoded) return std::nullopt;
    std::string path(decoded);
    g_free(decoded);
    return path;
}

}  // namespace

void Shell::on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!is_app_uri(webkit_uri_scheme_request_get_uri(request))) return respond_status(request, 404, false);
    if (!from_application(request)) return respond_status(request, 403, false);
    const auto path = decoded_path(request);
    if (!path) return respond_status(request, 400, false);
    std::string error;
    auto asset = serve_asset(shell->context().assets, *path, &error);
    if (!asset) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, error.c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    respond_bytes(request, Reply{200, mime_type_for(asset->key), false, &shell->context().security.content_security_policy},
                  std::move(asset->bytes));
}

// Local files for the application's page, inside the asset scope; the file is
// streamed from disk, never read whole.
void Shell::on_file_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(std::string(kFileUrlPrefix) + "/")) return respond_status(request, 404, true);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!from_application(request) || !page || !is_app_uri(page)) return respond_status(request, 403, true);
    const auto path = decoded_path(request);
    if (!path) return respond_status(request, 400, true);
    const auto resolved = modules::resolve_scoped_path(shell->context().scopes.asset_protocol, *path);
    if (!resolved) return respond_status(request, 403, true);

    GFile* file = g_file_new_for_path(resolved->c_str());
    GError* error = nullptr;
    GFileInputStream* stream = g_file_read(file, nullptr, &error);
    g_object_unref(file);
    if (!stream) {
        const bool missing = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY) ||
                             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_DIRECTORY);
        g_error_free(error);
        return respond_status(request, missing ? 404 : 403, true);
    }
    gint64 size = -1;
    if (GFileInfo* info = g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)) {
        size = g_file_info_get_size(info);
        g_object_unref(info);
    }
    respond(request, Reply{200, mime_type_for(resolved->string()), true}, G_INPUT_STREAM(stream), size);
    g_object_unref(stream);
}

}  // namespace vestoro::shell::gtk
