// Discovery as the page drives it, against simulated devices described the
// way the running program reads them (a device file with loopback endpoints).
#include "command_interface/link_commands.h"
#include "command_interface/run_app.h"

#include "vestoro/window_shell/headless.h"
#include "vestoro/winrt/simulation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ci = vestoro::command_interface;
namespace sim = vestoro::winrt::sim;
using vestoro::shell::headless::Event;
using vestoro::shell::headless::HeadlessApp;

// A TCP listener on 127.0.0.1 standing in for the instruments' serial ports.
class LoopbackListener {
public:
    // Binds to port 0 on loopback (sin_port is value-initialised to zero), so the OS picks a free
    // port, and getsockname reads it back. On any failure a test failure is added and port() stays
    // 0.
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port_ = ntohs(addr.sin_port);
    }
    // Accepted connections are closed before the listening socket.
    ~LoopbackListener() {
        for (int c : accepted_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // The next connection, or -1 after the timeout.
    int accept(std::chrono::milliseconds timeout) {
        // Any poll result other than exactly one ready descriptor, whether a timeout or an error,
        // gives -1. Accepted sockets are kept so the destructor closes them.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) accepted_.push_back(c);
        return c;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> accepted_;
};

class Discovery : public testing::Test {
protected:
    // Resets the simulation so each test loads its own device file; the keep-alive pause applies
    // only to test builds.
    void SetUp() override {
        sim::reset();
#ifdef VESTORO_TEST_BUILD
        ci::test_hooks::set_keep_alive_pause(20ms);
#endif
    }
    // Waits for the platform to go idle before resetting, and removes the device file written by
    // the test.
    void TearDown() override {
        EXPECT_TRUE(sim::wait_platform_idle(10s));
        sim::reset();
#ifdef VESTORO_TEST_BUILD
        ci::test_hooks::set_keep_alive_pause(0ms);
#endif
        std::filesystem::remove(devices_file);
    }
    // The process id in the name keeps test processes running at the same time from sharing a
    // file.
    std::filesystem::path devices_file =
        std::filesystem::temp_directory_path() / ("vestoro-watcher-devices-" + std::to_string(::getpid()) + ".json");
};

// Events with the given name, in recorded order.
std::vector<Event> named(const std::vector<Event>& events, std::string_view name) {
    std::vector<Event> out;
    for (const auto& e : events)
        if (e.name == name) out.push_back(e);
    return out;
}

TEST_F(Discovery, PageFindsThePairedDevicesAndConnectsToOneByItsId) {
    LoopbackListener serial;
    const std::string endpoint = "127.0.0.1:" + std::to_string(serial.port());
    {
        std::ofstream out(devices_file);
        // Three devices share one loopback endpoint, and the third is marked unpaired so the
        // listing must leave it out.
        out << json{{"devices",
                     {{{"name", "Sim instrument"}, {"id", "sim-1"}, {"endpoint", endpoint}},
                      {{"name", "Zweites Ger\xC3\xA4t"}, {"id", "sim-2"}, {"endpoint", endpoint}},
                      {{"name", "Not paired"}, {"id", "sim-3"}, {"endpoint", endpoint}, {"paired", false}}}}}
                   .dump();
    }
    ASSERT_TRUE(sim::load_devices_file(devices_file.string()).has_value());

    // The app is built after the file is loaded, so its first start sees these devices.
    HeadlessApp app(ci::build_app());
    auto r = app->call("start_bluetooth_watcher", json::object());
    ASSERT_TRUE(r.success) << r.text();
    // Every paired device delivers its two updates after the start.
    ASSERT_TRUE(app->wait_events([](const auto& es) { return named(es, "bluetooth_found_device").size() >= 2; }, 10s));
    // Waiting for idle lets any late extra event arrive, so the exact count of two shows that the
    // unpaired device was never reported.
    ASSERT_TRUE(sim::wait_platform_idle(10s));
    const auto found = named(app->events(), "bluetooth_found_device");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].payload, R"({"name":"Sim instrument","id":"sim-1"})");
    // Comparing parsed JSON accepts any valid encoding of the non-ASCII name in the payload text.
    EXPECT_EQ(found[1].value(), (json{{"name", "Zweites Ger\xC3\xA4t"}, {"id", "sim-2"}}));

    // The page connects with the id it was given.
    const std::string id = found[0].value().at("id");
    r = app->call("connect_bluetooth_device", json{{"deviceId", id}});
    ASSERT_TRUE(r.success) << r.text();
    // Connecting to sim-1 opens a TCP connection to the listener's endpoint.
    const int instrument = serial.accept(10s);
    ASSERT_GE(instrument, 0);
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    ASSERT_EQ(::send(instrument, "hello", 5, MSG_NOSIGNAL), 5);
    EXPECT_TRUE(app->wait_events(
        [](const auto& es) {
            for (const auto& e : named(es, "bluetooth_message"))
                if (e.value() == "hello") return true;
            return false;
        },
        10s));

    // A new search ends the link first and reports the devices again.
    app->clear_events();
    r = app->call("start_bluetooth_watcher", json::object());
    ASSERT_TRUE(r.success) << r.text();
    // The link's disconnect is already emitted when the second start replies.
    EXPECT_EQ(named(app->events(), "bluetooth_disconnect").size(), 1u);
    ASSERT_TRUE(app->wait_events(
        [](const auto& es) {
            return named(es, "bluetooth_found_device").size() >= 2 && !named(es, "bluetooth_watcher_stopped").empty();
        },
        10s));
    r = app->call("stop_bluetooth_watcher", json::object());
    EXPECT_TRUE(r.success) << r.text();
}

}  // namespace
