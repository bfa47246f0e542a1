// The instrument link end to end through the headless shell, against an
// instrument on a loopback TCP port, configured the way the running program
// gets its devices (the simulation's JSON device list).
#include "bluetooth_link_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

using namespace link_test;

namespace {

// A line-based instrument: answers each request line, ignores empty lines
// (the keep-alives), and records whether the link was closed by the program.
class TcpInstrument {
public:
    TcpInstrument() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
            throw std::runtime_error("cannot listen on the loopback address");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TcpInstrument() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }

    std::uint16_t port() const { return port_; }
    bool saw_end() const { return saw_end_; }
    std::size_t keep_alives() const { return keep_alives_; }
    std::vector<std::string> requests() const {
        std::lock_guard lk(m_);
        return requests_;
    }

    static std::string reply_to(const std::string& request) { return "REPLY " + request + " 1234.567 2345.678 12.345\r\n"; }

private:
    // Bounded polls, so the destructor never waits on a peer.
    bool wait_readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    void serve() {
        if (!wait_readable(listen_fd_)) return;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        std::string pending;
        char buf[256];
        while (wait_readable(fd)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                saw_end_ = true;
                break;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t eol; (eol = pending.find("\r\n")) != std::string::npos;) {
                const std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 2);
                if (line.empty()) {
                    ++keep_alives_;
                    continue;
                }
                {
                    std::lock_guard lk(m_);
                    requests_.push_back(line);
                }
                const std::string reply = reply_to(line);
                (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        ::close(fd);
    }

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> saw_end_{false};
    std::atomic<std::size_t> keep_alives_{0};
    mutable std::mutex m_;
    std::vector<std::string> requests_;
};

std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
}

// For wait_events predicates, which run under the shell's event lock.
std::size_t received_bytes(const std::vector<Event>& events) {
    std::size_t n = 0;
    for (const auto& e : events)
        if (e.name == "bluetooth_message") n += e.value().get<std::string>().size();
    return n;
}

}  // namespace

TEST_F(LinkFixture, RequestAndReplyWithALoopbackInstrument) {
    TcpInstrument instrument;
    const std::string devices = R"({"devices": [{"name": "Sim instrument", "id": "sim-1", "endpoint": "127.0.0.1:)" +
                                std::to_string(instrument.port()) + R"("}]})";
    ASSERT_TRUE(sim::load_devices(devices));

    auto r = connect("sim-1");
    ASSERT_TRUE(r.success) << r.json;
    std::string expected;
    for (const std::string request : {"%R1Q,2008:1,0", "%R1Q,2167:5000,1"}) {
        ASSERT_TRUE(send(request + "\r\n").success);
        expected += TcpInstrument::reply_to(request);
        ASSERT_TRUE(app->wait_events([&](const auto& es) { return received_bytes(es) >= expected.size(); }, kWait));
    }
    EXPECT_EQ(joined(messages()), expected);
    for (const auto& m : messages()) EXPECT_LE(m.size(), 20u);
    EXPECT_TRUE(wait_until([&] { return instrument.keep_alives() >= 1; }));

    auto d = disconnect();
    EXPECT_TRUE(d.success) << d.json;
    const auto names = [&] {
        std::vector<std::string> n;
        for (const auto& e : app->events())
            if (e.name != "bluetooth_message") n.push_back(e.name);
        return n;
    }();
    EXPECT_EQ(names, std::vector<std::string>{"bluetooth_disconnect"});
    EXPECT_TRUE(wait_until([&] { return instrument.saw_end(); }));
    EXPECT_EQ(instrument.requests(), (std::vector<std::string>{"%R1Q,2008:1,0", "%R1Q,2167:5000,1"}));
}

TEST_F(LinkFixture, InstrumentThatGoesAwayIsReportedAsALostLink) {
    std::optional<TcpInstrument> instrument(std::in_place);
    ASSERT_TRUE(sim::load_devices(R"({"devices": [{"name": "Sim", "id": "sim-2", "endpoint": "127.0.0.1:)" +
                                  std::to_string(instrument->port()) + R"("}]})"));
    ASSERT_TRUE(connect("sim-2").success);
    ASSERT_TRUE(send("PING\r\n").success);
    ASSERT_TRUE(app->wait_events([](const auto& es) { return received_bytes(es) > 0; }, kWait));
    instrument.reset();  // closes its end
    EXPECT_TRUE(wait_events("bluetooth_disconnect", 1));
    EXPECT_TRUE(wait_until([] { return hooks::running_loops() == 0; }));
    EXPECT_TRUE(disconnect().success);
    EXPECT_EQ(events_named("bluetooth_disconnect").size(), 1u);
}
