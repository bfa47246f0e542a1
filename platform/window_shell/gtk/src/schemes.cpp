// The shell's one URL scheme, "vestoro:", with two hosts: "vestoro://app"
// serves the application's pages from the asset table, "vestoro://local"
// the local files of the asset protocol.
//
// Who may read local files is decided by the engine before any request is
// made, not by this handler: the scheme is registered as display-isolated
// (backend.cpp), so only a document whose own origin has this scheme may
// load any address of it, whatever the kind of load (fetch and XHR, images,
// scripts, style sheets and CSS url(), fonts, media, frames, objects,
// workers, module imports, redirects). A document of another origin, and a
// srcdoc or about:blank frame that inherits such an origin, is refused
// before the request exists, so a file that exists and one that does not
// look the same to it. A local document is served with a sandboxing policy
// that gives it an opaque origin, so it cannot load local files either.
// The other tools do not cover every load: the handler sees no Origin or
// Referer on no-cors loads and only the view, not the frame, of a request;
// Cross-Origin-Resource-Policy is not applied to frames and objects; a
// "local" scheme would demote the application's own origin (its storage and
// same-origin access); the web process's request signal does not say which
// frame asked. Documents of the application's own origin (its frames and
// srcdoc frames) share its access, as they can reach its page directly.
#include "internal.h"

#include <gio/gunixinputstream.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace vestoro::shell::gtk {

namespace {

// A local document runs without an origin of its own: it may show itself and
// run its scripts, but load nothing of the asset protocol.
constexpr const char* kLocalDocumentPolicy = "sandbox allow-scripts";

struct Reply {
    guint status = 200;
    std::string_view content_type = "application/octet-stream";
    bool local = false;  // a local file: readable by the application's pages, sandboxed as a document
    const std::optional<std::string>* csp = nullptr;
};

void respond(WebKitURISchemeRequest* request, const Reply& reply, GInputStream* stream, gint64 length) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, reply.status, nullptr);
    const std::string type(reply.content_type);
    // The header, not set_content_type alone, is what fetch() sees.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (reply.local) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
        soup_message_headers_append(headers, "Content-Security-Policy", kLocalDocumentPolicy);
    }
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

void respond_status(WebKitURISchemeRequest* request, guint status, bool local) {
    respond_bytes(request, Reply{status, "text/plain", local}, {});
}

// Requests on the shell's scheme come only from the application's pages: one
// that names another origin (Origin) or another page (Referer) is refused.
bool from_application(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers) return true;
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    if (origin && std::string_view(origin) != kAppOrigin) return false;
    const char* referer = soup_message_headers_get_one(headers, "Referer");
    return !referer || is_app_uri(referer);
}

std::string request_path(WebKitURISchemeRequest* request) {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    return modules::percent_decode(raw ? raw : "");
}

// What a worker found for one local file: the status, and for 200 the open
// file with its size and type.
struct LocalFile {
    guint status = 404;
    int fd = -1;
    gint64 size = -1;
    std::string_view content_type = {};
};

guint status_for(int error) { return error == EACCES || error == EPERM ? 403 : 404; }

// Blocking, on a worker: the file system may be slow or hung.
LocalFile open_local_file(const std::vector<std::string>& scope, const std::string& path) {
    const auto resolved = modules::resolve_scoped_path(scope, path);
    if (!resolved) return {403};
    // Only regular files: opening or reading a pipe, a socket or a device may
    // wait for ever or never end, and a folder is no file.
    struct stat seen {};
    if (::stat(resolved->c_str(), &seen) != 0) return {status_for(errno)};
    if (!S_ISREG(seen.st_mode)) return {404};
    // O_NONBLOCK: should a pipe take the file's place meanwhile, the open
    // still returns at once (and the check below refuses it).
    const int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {status_for(errno)};
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return {404};
    }
    return {200, fd, static_cast<gint64>(opened.st_size), mime_type_for(resolved->string())};
}

// Answers on the main loop, where the request lives; it arrives already
// referenced and is released here.
void finish_local_file(WebKitURISchemeRequest* request, LocalFile file) {
    struct Job {
        WebKitURISchemeRequest* request;
        LocalFile file;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            if (job->file.status != 200) {
                respond_status(job->request, job->file.status, true);
            } else {
                // Read as the engine asks for more, by GIO off the main loop.
                GInputStream* stream = g_unix_input_stream_new(job->file.fd, TRUE);
                job->file.fd = -1;
                respond(job->request, Reply{200, job->file.content_type, true}, stream, job->file.size);
                g_object_unref(stream);
            }
            return G_SOURCE_REMOVE;
        },
        new Job{request, file},
        [](gpointer data) {
            auto* job = static_cast<Job*>(data);
            if (job->file.fd >= 0) ::close(job->file.fd);
            g_object_unref(job->request);
            delete job;
        });
}

}  // namespace

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (uri.starts_with(std::string(kFileUrlPrefix) + "/")) return shell->serve_local_file(request);
    if (!is_app_uri(uri)) return respond_status(request, 404, false);
    if (!from_application(request)) return respond_status(request, 403, false);
    std::string error;
    auto asset = serve_asset(shell->context().assets, request_path(request), &error);
    if (!asset) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, error.c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    respond_bytes(request, Reply{200, mime_type_for(asset->key), false, &shell->context().security.content_security_policy},
                  std::move(asset->bytes));
}

// Local files for the application's page, inside the asset scope. Each is
// looked up and opened on a worker of its own, so a slow file system delays
// only its request, and streamed from disk, never read whole.
void Shell::serve_local_file(WebKitURISchemeRequest* request) {
#ifdef VESTORO_TEST_BUILD
    if (options_.on_file_request) options_.on_file_request(webkit_uri_scheme_request_get_uri(request));
#endif
    // Every refusal answers alike, before the file system is asked anything.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!from_application(request) || !page || !is_app_uri(page)) return respond_status(request, 403, true);
    std::string path = request_path(request);
    if (path.find('\0') != std::string::npos) return respond_status(request, 404, true);
    g_object_ref(request);
    try {
        std::thread([request, scope = context_.scopes.asset_protocol, path = std::move(path)] {
            finish_local_file(request, open_local_file(scope, path));
        }).detach();
    } catch (const std::system_error&) {
        respond_status(request, 503, true);
        g_object_unref(request);
    }
}

}  // namespace vestoro::shell::gtk
