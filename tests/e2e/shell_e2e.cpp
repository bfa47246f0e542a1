// End-to-end test of the window shell in a real WebKitGTK window: the page
// in tests/e2e/page runs its checks against the real bridge, the real
// dispatcher and the page-side modules, and reports each through a test-only
// command. Pages of another origin come from a server on 127.0.0.1 run by a
// thread here, which records every connection and request it receives; web
// addresses handed to the system browser reach a stand-in that records them. Afterwards the window is
// navigated to a page of another origin, whose call must be refused; then
// the program starts itself again to see that local storage survived.
// Prints "N passed, N failed"; exits non-zero on a failure or a watchdog timeout.
#include "command_interface/dispatch.h"
#include "command_interface/run_app.h"
#include "config/context.h"
#include "vestoro/window_shell/gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vestoro::config::generated {
AssetTable e2e_page_assets();
}

namespace {

namespace fs = std::filesystem;
using namespace vestoro;
using nlohmann::json;

constexpr int kWatchdogSeconds = 90;

struct Results {
    int passed = 0, failed = 0;
    void add(const std::string& name, bool ok, const std::string& detail) {
        (ok ? passed : failed)++;
        std::cout << (ok ? "PASS " : "FAIL ") << name << (ok || detail.empty() ? "" : ": " + detail) << std::endl;
    }
};

Results results;
std::string phase = "main";
std::string token;
fs::path workdir;
std::string server_url;
shell::gtk::GtkBackend* backend = nullptr;
std::vector<json> native_events;
std::vector<std::string> blocked;
std::vector<std::string> file_requests;  // every asset-protocol request the shell received
bool handler_saw_shell_request = false;
bool remote_navigation_allowed = false;

// Everything the server on 127.0.0.1 received: {"connection": n} for each
// accepted connection, {"method", "path", "body"} for each request.
std::mutex server_mutex;
json server_log = json::array();

void record(json entry) {
    std::lock_guard lock(server_mutex);
    server_log.push_back(std::move(entry));
}

fs::path browser_log() { return workdir / "browser.log"; }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The web addresses the stand-in browser was started with, in order.
std::vector<std::string> browser_calls() {
    std::vector<std::string> out;
    std::istringstream in(read_file(browser_log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string base64(const std::string& bytes) {
    gchar* s = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(s);
    g_free(s);
    return out;
}

template <class F>
void on_main(F fn) {
    auto* job = new F(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT, [](gpointer d) -> gboolean { (*static_cast<F*>(d))(); return G_SOURCE_REMOVE; }, job,
        [](gpointer d) { delete static_cast<F*>(d); });
}

void close_main_window() {
    if (GtkWidget* w = backend->window_widget("main")) gtk_widget_destroy(w);
}

// --- a small HTTP server on 127.0.0.1 for the pages of another origin ----------

struct HttpRequest {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
};

std::string frame_page() {
    return R"(<!doctype html><meta charset="utf-8"><script>
      const s = window.__VESTORO__;
      const post = (m) => parent.postMessage(Object.assign({ kind: "remote-frame", globals: typeof s }, m), "*");
      if (!s) post({ ok: true, value: "no globals" });
      else s.invoke("test_echo", { from: "remote-frame" }).then((v) => post({ ok: true, value: v }), (e) => post({ ok: false, value: e }));
    </script>)";
}

std::string remote_page() {
    return R"(<!doctype html><meta charset="utf-8"><script>
      const send = (m) => fetch("/report", { method: "POST", body: JSON.stringify(m) });
      const s = window.__VESTORO__;
      if (!s) send({ ok: true, value: "no globals" });
      else s.invoke("test_echo", { from: "remote-page" }).then((v) => send({ ok: true, value: v }), (e) => send({ ok: false, value: e }));
    </script>)";
}

// A frame of another origin that probes the asset protocol, then a srcdoc
// frame and an about:blank frame inside it (both of its origin) that do the
// same.
std::string probe_frame_page() {
    const std::string probe = read_file(fs::path(VESTORO_E2E_PAGE_DIR) / "probe.js");
    return "<!doctype html><meta charset=\"utf-8\"><body><script>" + probe + "</script><script>\n"
           "const base = new URLSearchParams(location.search).get('base');\n"
           "const probeSource = " + json(probe).dump() + ";\n"
           "vestoroProbe('cross-origin frame', base).then(() => {\n"
           "  const f = document.createElement('iframe');\n"
           "  f.srcdoc = '<script>' + probeSource + '<\\/script><script>vestoroProbe(\"srcdoc frame\", ' +\n"
           "             JSON.stringify(base) + ')<\\/script>';\n"
           "  document.body.appendChild(f);\n"
           "  const blank = document.createElement('iframe');\n"
           "  document.body.appendChild(blank);\n"
           "  blank.contentWindow.eval(probeSource + '; vestoroProbe(\"about:blank frame\", ' + JSON.stringify(base) + ')');\n"
           "});\n</script>";
}

// A frame of another origin that navigates the top frame when it is clicked
// (the only way such a frame may try it).
std::string top_frame_page() {
    return R"(<!doctype html><meta charset="utf-8"><body style="margin:0">
      <div id="area" style="width:200px;height:60px;background:#ccc">click</div><script>
      const to = new URLSearchParams(location.search).get("to");
      area.onclick = () => {
        parent.postMessage({ kind: "top-frame", clicked: true }, "*");
        try { top.location = to; } catch (e) { parent.postMessage({ kind: "top-frame", error: String(e) }, "*"); }
      };
      parent.postMessage({ kind: "top-frame", ready: true }, "*");
    </script>)";
}

void remote_report(const std::string& body) {
    on_main([body] {
        json m = json::parse(body, nullptr, false);
        const char* uri = webkit_web_view_get_uri(backend->web_view("main"));
        const bool refused = m.is_object() && m.value("ok", true) == false && m["value"].is_string() &&
                             m["value"].get<std::string>().find("refused") != std::string::npos;
        results.add("a navigated page of another origin cannot call commands", refused && uri && std::string(uri).starts_with(server_url),
                    body + " at " + (uri ? uri : "?"));
        close_main_window();
    });
}

std::string respond(const HttpRequest& r) {
    auto reply = [](int status, std::string_view type, const std::string& body, std::string extra = {}) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    };
    if (r.path == "/frame.html") return reply(200, "text/html", frame_page());
    if (r.path.starts_with("/probe-frame.html")) return reply(200, "text/html", probe_frame_page());
    if (r.path.starts_with("/top-frame.html")) return reply(200, "text/html", top_frame_page());
    if (r.path == "/remote.html") return reply(200, "text/html", remote_page());
    if (r.path == "/blocked.html" || r.path == "/popup.html") return reply(200, "text/html", "<p>must not show</p>");
    if (r.path == "/redirect") return reply(302, "text/plain", "", "Location: /echo\r\n");
    if (r.path == "/report" && r.method == "POST") {
        remote_report(r.body);
        return reply(204, "text/plain", "");
    }
    if (r.path.starts_with("/echo")) {
        json headers = json::object();
        for (const auto& [k, v] : r.headers) headers[k] = v;
        return reply(200, "application/json",
                     json{{"method", r.method}, {"path", r.path}, {"body", r.body}, {"headers", headers}}.dump());
    }
    return reply(404, "text/plain", "not found");
}

void serve_connection(int fd) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos, length = 0;
    while (true) {
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                std::string lower = data.substr(0, header_end);
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
            }
        }
        if (header_end != std::string::npos && data.size() >= header_end + 4 + length) break;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest r;
    std::istringstream head(data.substr(0, header_end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> r.method >> r.path;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers.emplace_back(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    r.body = data.substr(header_end + 4, length);
    record(json{{"method", r.method}, {"path", r.path}, {"body", r.body}});
    if (r.path.starts_with("/hang")) {
        // A server that never answers: the connection stays open.
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
    const std::string out = respond(r);
    for (std::size_t sent = 0; sent < out.size();) {
        const auto n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::string start_server() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("test server");
        std::exit(1);
    }
    std::thread([fd] {
        while (true) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            record(json{{"connection", c}});
            std::thread(serve_connection, c).detach();
        }
    }).detach();
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// --- test-only commands in front of the real dispatcher ----------------------------

void unmaximize(shell::ReplyChannel reply) {
    GtkWidget* w = backend->window_widget("main");
    gtk_window_unmaximize(GTK_WINDOW(w));
    // Answers once the window manager has restored it (or after 5 s, and the
    // page's checks then fail with the sizes they see).
    struct Wait {
        shell::ReplyChannel reply;
        int ticks = 0;
    };
    g_timeout_add(
        50,
        [](gpointer d) -> gboolean {
            auto* wait = static_cast<Wait*>(d);
            GtkWidget* win = backend->window_widget("main");
            GtkAllocation a;
            gtk_widget_get_allocation(GTK_WIDGET(backend->web_view("main")), &a);
            const bool restored = !gtk_window_is_maximized(GTK_WINDOW(win)) && a.width == 1280 && a.height == 720;
            if (!restored && ++wait->ticks < 100) return G_SOURCE_CONTINUE;
            wait->reply.resolve(shell::JsonText::null());
            delete wait;
            return G_SOURCE_REMOVE;
        },
        new Wait{std::move(reply)});
}

void finish_page() {
    if (phase == "restart") {
        on_main(close_main_window);
        return;
    }
    // The page's part is done: now a page of another origin in the main frame,
    // which the shell lets through only for this check (the filter of
    // main-frame documents is taken away, and the policy lets this one pass).
    on_main([] {
        remote_navigation_allowed = true;
        WebKitWebView* view = backend->web_view("main");
        webkit_user_content_manager_remove_all_filters(webkit_web_view_get_user_content_manager(view));
        webkit_web_view_load_uri(view, (server_url + "/remote.html").c_str());
    });
}

void test_handler(shell::CommandCall call) {
    const std::string& name = call.message.name;
    const json& args = call.message.args;
    auto& reply = call.reply;
    if (name.starts_with("shell|")) handler_saw_shell_request = true;
    if (name == "test_config") {
        json binary = json::object();
        for (const char* key : {"/static/data.wasm", "/models/probe/shapes/batch_0.bin"}) {
            binary[key] = base64(read_file(fs::path(VESTORO_E2E_PAGE_DIR) / (key + 1)));
        }
        return reply.resolve(shell::JsonText::from(json{
            {"phase", phase}, {"token", token}, {"workdir", workdir.string()}, {"server", server_url},
            {"tempDir", fs::temp_directory_path().lexically_normal().string()},
            {"assetBytes", base64(read_file(workdir / "assets" / "with space #1.bin"))},
            {"binaryAssets", binary}}));
    }
    if (name == "test_report") {
        results.add(args.value("name", "?"), args.value("ok", false), args.value("detail", ""));
        return reply.resolve(shell::JsonText::null());
    }
    if (name == "test_done") {
        reply.resolve(shell::JsonText::null());
        return finish_page();
    }
    if (name == "test_echo") return reply.resolve(shell::JsonText::from(args));
    if (name == "test_reject") return reply.reject(shell::JsonText::from(args.at("value")));
    if (name == "test_emit") {
        // From a thread that is not the main loop's, as the link's loops do.
        std::thread([app = call.message.app_handle(), args, reply = std::move(reply)]() mutable {
            auto r = app.emit(args.at("event").get<std::string>(), shell::JsonText::from(args.at("payload")));
            if (r) reply.resolve(shell::JsonText::null());
            else reply.reject_text(r.error().description);
        }).detach();
        return;
    }
    if (name == "test_native_events") return reply.resolve(shell::JsonText::from(json(native_events)));
    if (name == "test_handler_saw_shell_requests") return reply.resolve(shell::JsonText::from(json(handler_saw_shell_request)));
    if (name == "test_blocked") return reply.resolve(shell::JsonText::from(json{{"blocked", blocked}, {"external", browser_calls()}}));
    if (name == "test_server_log") {
        std::lock_guard lock(server_mutex);
        return reply.resolve(shell::JsonText::from(server_log));
    }
    if (name == "test_file_requests") return reply.resolve(shell::JsonText::from(json(file_requests)));
    if (name == "test_rescue_pipe") {
        // Opens the pipe for writing once something waits on it for reading,
        // so that a window blocked on the pipe comes back and reports.
        std::thread([pipe = workdir / "assets" / "probe" / "fifo"] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            for (int i = 0; i < 60; ++i) {
                const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }).detach();
        return reply.resolve(shell::JsonText::null());
    }
    if (name == "test_read_file") {
        const fs::path p = args.at("path").get<std::string>();
        if (!fs::is_regular_file(p)) return reply.resolve(shell::JsonText::null());
        return reply.resolve(shell::JsonText::string(base64(read_file(p))));
    }
    if (name == "test_unmaximize") return unmaximize(std::move(reply));
    if (name == "test_click") {
        // A button press and release as the window system would deliver them.
        GtkWidget* view = GTK_WIDGET(backend->web_view("main"));
        const int x = args.at("x").get<int>(), y = args.at("y").get<int>();
        // Real times: clicks with equal times would count as one double click.
        const auto now = static_cast<guint32>(g_get_monotonic_time() / 1000);
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* e = gdk_event_new(type);
            e->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
            e->button.send_event = FALSE;
            e->button.time = type == GDK_BUTTON_PRESS ? now : now + 20;
            e->button.x = x;
            e->button.y = y;
            e->button.button = 1;
            e->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
            gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
            gtk_widget_event(view, e);
            gdk_event_free(e);
        }
        return reply.resolve(shell::JsonText::null());
    }
    command_interface::dispatch_command(std::move(call));
}

// Installs the stand-in system browser, a script that records the address
// it is started with, as the session's default handler of http and https
// addresses (in the test's own data folders).
void install_browser_stand_in() {
    const fs::path data = g_get_user_data_dir(), config = g_get_user_config_dir();
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    const fs::path script = workdir / "browser";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << browser_log().string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(data / "applications" / "vestoro-e2e-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nNoDisplay=true\n"
        << "Exec=" << script.string() << " %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                             << "x-scheme-handler/http=vestoro-e2e-browser.desktop\n"
                                             << "x-scheme-handler/https=vestoro-e2e-browser.desktop\n";
}

// The probe folder of the asset-protocol checks: a file of each kind, a
// local page that probes from inside the asset protocol, a named pipe and
// a socket.
void make_probe_folder() {
    const fs::path dir = workdir / "assets" / "probe";
    fs::create_directories(dir);
    std::ofstream(dir / "data.txt") << "probe-bytes";
    std::ofstream(dir / "script.js") << "if (self.document && document.currentScript) document.currentScript.dataset.ran = 'yes';";
    std::ofstream(dir / "module.js") << "export const probeModule = 1;";
    std::ofstream(dir / "style.css") << "body { --probe: 1; }";
    std::ofstream(dir / "page.html") << "<!doctype html><p>local page</p>";
    // A 1 x 1 PNG.
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
        0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    std::ofstream(dir / "pixel.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
    std::ofstream(dir / "local-page.html")
        << "<!doctype html><meta charset=\"utf-8\"><body><script>"
        << read_file(fs::path(VESTORO_E2E_PAGE_DIR) / "probe.js")
        << "</script><script>vestoroProbe('local page', location.href.replace(/local-page\\.html.*$/, ''));</script>";
    if (::mkfifo((dir / "fifo").c_str(), 0600) != 0) std::perror("mkfifo");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "sock").string();
    if (path.size() >= sizeof addr.sun_path) {
        std::cerr << "socket path too long: " << path << "\n";
        std::exit(1);
    }
    std::copy(path.begin(), path.end(), addr.sun_path);
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 1) != 0) {
        std::perror("unix socket");
    }
}

void make_workdir() {
    char tmpl[] = "/tmp/vestoro-e2e-XXXXXX";
    workdir = ::mkdtemp(tmpl);
    fs::create_directories(workdir / "allowed");
    fs::create_directories(workdir / "outside");
    fs::create_directories(workdir / "assets" / "nested");
    std::ofstream(workdir / "outside" / "secret.txt") << "secret";
    fs::create_directory_symlink(workdir / "outside", workdir / "allowed" / "escape");
    fs::create_symlink(workdir / "outside" / "secret.txt", workdir / "assets" / "link-out");
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>((i * 13 + 5) & 255);
    std::ofstream(workdir / "assets" / "with space #1.bin", std::ios::binary) << bytes;
    std::ofstream(workdir / "assets" / "nested" / "data.json") << R"({"nested":true})";
    make_probe_folder();
}

// Starts this program again for the restart phase and adds its results.
void run_restart_phase() {
    std::cout.flush();
    // A cache "folder" that is a file: the filter of main-frame documents
    // cannot be stored there, and the window must hold the boundary anyway.
    const fs::path cache = workdir / "cache-is-a-file";
    std::ofstream(cache) << "not a folder";
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/proc/self/exe", "shell_e2e", "--restart", token.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    results.add("restart phase", ok, "exit status " + std::to_string(status));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--restart") {
        phase = "restart";
        token = argv[2];
    } else {
        token = std::to_string(::getpid()) + "-" + std::to_string(g_get_real_time());
    }
    make_workdir();
    if (phase == "main") {
        // The test's own data and configuration folders, which the restart
        // phase inherits: local storage, and the stand-in browser as the
        // session's handler of web addresses.
        setenv("XDG_DATA_HOME", (workdir / "xdg" / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (workdir / "xdg" / "config").c_str(), 1);
    }
    install_browser_stand_in();
    server_url = start_server();

    g_timeout_add_seconds(kWatchdogSeconds, [](gpointer) -> gboolean {
        results.add("watchdog", false, "the checks did not finish within " + std::to_string(kWatchdogSeconds) + " s");
        std::cout << results.passed << " passed, " << results.failed << " failed" << std::endl;
        std::_Exit(1);
    }, nullptr);

    shell::gtk::Options options;
    options.console_to_stdout = std::getenv("VESTORO_E2E_CONSOLE") != nullptr;
    options.allow_navigation = [](std::string_view uri) {
        return remote_navigation_allowed && uri == server_url + "/remote.html";
    };
    options.on_navigation_blocked = [](std::string_view uri) { blocked.emplace_back(uri); };
    options.on_file_request = [](std::string_view uri) { file_requests.emplace_back(uri); };
    shell::gtk::GtkBackend gtk(options);
    backend = &gtk;
    gtk.listen("e2e-native", [](std::string_view event, const shell::JsonText& payload) {
        native_events.push_back(json{{"event", event}, {"payload", json::parse(payload.text)}});
    });

    shell::Builder builder = command_interface::build_app();
    builder.invoke_handler(&test_handler);
    shell::Context context = config::build_context(config::generated::e2e_page_assets());
    context.scopes.file_system = {(workdir / "allowed").string() + "/**"};
    context.scopes.asset_protocol = {(workdir / "assets").string() + "/**", "/dev/zero"};
    context.updater.active = false;  // no update dialog over the checks

    auto r = builder.run(std::move(context), gtk);
    if (!r) results.add("the shell runs", false, r.error().description);
    if (phase == "main") run_restart_phase();
    std::error_code ec;
    fs::remove_all(workdir, ec);
    std::cout << results.passed << " passed, " << results.failed << " failed" << std::endl;
    // Tasks and server threads may still run; end without tearing them down.
    std::_Exit(results.failed == 0 && results.passed > 0 ? 0 : 1);
}
