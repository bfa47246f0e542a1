// The drawings the drawing tests read, made once per test program in a fresh
// folder by tests/fixtures/drawing/make_drawings.py (ezdxf and ogr2ogr), the
// DWG R2000 files of the z88-data package, and a loopback HTTP server that
// records what is asked of it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace drawing_fixtures {

inline int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Folder {
public:
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vestoro-drawing-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a fixture folder");
        path_ = pattern;
        if (run({VESTORO_DRAWING_PYTHON, VESTORO_DRAWING_SCRIPT, path_.string()}) != 0) {
            throw std::runtime_error("the fixture script failed");
        }
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The folder of the generated drawings, removed when the program ends.
inline const std::filesystem::path& folder() {
    static const Folder f;
    return f.path();
}

inline std::string file(const std::string& name) { return (folder() / name).string(); }

// The entity handles that ezdxf gave the entities of plan.dxf, by role.
inline const nlohmann::json& manifest() {
    static const nlohmann::json m = [] {
        std::ifstream in(folder() / "manifest.json");
        return nlohmann::json::parse(in);
    }();
    return m;
}

// A DWG R2000 drawing with four layers, from the z88-data package.
inline const std::string kZ88Dwg = "/usr/share/z88/b16step5.dwg";
// The same package's DWG R2004 drawing, a version the DWG reader does not read.
inline const std::string kZ88DwgR2004 = "/usr/share/z88/b16_n.dwg";

// An HTTP server on 127.0.0.1 that answers every request with `body` and
// records each request line, to show that a drawing name made nobody fetch
// anything. It answers a HEAD with the headers only and closes every
// connection after one answer.
class RecordingServer {
public:
    explicit RecordingServer(std::string body) : body_(std::move(body)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            pipe2(stop_, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot start the recording server");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingServer() {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        close(listener_);
        close(stop_[0]);
        close(stop_[1]);
    }
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

    // A request of the test's own, which the server must see and answer.
    bool answers(const std::string& path) const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        ok = ok && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        std::string reply;
        char buffer[4096];
        for (ssize_t n; ok && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
        if (fd >= 0) close(fd);
        return ok && reply.starts_with("HTTP/1.1 200") && reply.ends_with(body_);
    }

private:
    void serve() {
        while (true) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || fds[1].revents) return;
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd in{fd, POLLIN, 0};
                if (poll(&in, 1, 2000) <= 0) break;
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, n);
            }
            const std::string line = request.substr(0, request.find("\r\n"));
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(line);
            }
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                "\r\nConnection: close\r\n\r\n";
            if (!line.starts_with("HEAD ")) reply += body_;
            for (std::size_t sent = 0; sent < reply.size();) {
                const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            close(fd);
        }
    }

    std::string body_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

inline std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace drawing_fixtures
