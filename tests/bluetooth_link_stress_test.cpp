// Randomly interleaved connects, sends, disconnects and link closes (as a
// watcher start runs them) against the simulation, with devices that drop,
// instruments that talk or hang up, and platform calls that fail.
#include "bluetooth_link_support.h"

#include "command_interface/link.h"
#include "vestoro/tasks/spawn.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <sstream>

using namespace link_test;
namespace ci = vestoro::command_interface;
namespace winrt = vestoro::winrt;

namespace {

constexpr int kClients = 4;
constexpr int kCallsPerClient = 2500;
constexpr auto kAnswerBound = 60s;

const char* const kDevices[] = {"inst-0", "inst-1", "inst-2", "refusing", "no-such-device"};

[[noreturn]] void hung(const std::string& what) {
    // Standard error is captured during the run.
    std::printf("no answer within the bound: %s\n", what.c_str());
    std::fflush(stdout);
    std::abort();  // a deadlock: stop here rather than hang the test run
}

class Stress : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        hooks::set_keep_alive_pause(3ms);
        for (int i = 0; i < 3; ++i) add_instrument("inst-" + std::to_string(i));
        add_instrument("refusing", {service(winrt::HRESULT_CONNECTION_REFUSED), service(winrt::E_ACCESSDENIED, kOtherUuid)});
    }

    // The close that a watcher start runs first, straight on the states.
    bool close_link() {
        auto handle = app->app();
        auto* connection = handle.try_state<ci::ConnectionState>();
        auto* receive = handle.try_state<ci::ReceiveLoopHandle>();
        auto* send = handle.try_state<ci::SendLoopHandle>();
        std::promise<bool> done;
        auto result = done.get_future();
        (void)vestoro::tasks::spawn([](ci::ConnectionState& c, ci::ReceiveLoopHandle& r, ci::SendLoopHandle& s,
                                       std::promise<bool> p) -> vestoro::tasks::Task<void> {
            auto closed = co_await ci::close_bluetooth_connection(c, r, s);
            p.set_value(closed.has_value());
        }(*connection, *receive, *send, std::move(done)));
        if (result.wait_for(kAnswerBound) != std::future_status::ready) hung("close_bluetooth_connection");
        return result.get();
    }

    Reply answered(std::string name, json args) {
        auto reply = app->invoke(name, std::move(args));
        if (reply.wait_for(kAnswerBound) != std::future_status::ready) hung(name);
        return reply.get();
    }

    bool stored_link() {
        auto* connection = app->app().try_state<ci::ConnectionState>();
        return vestoro::tasks::block_on([](ci::ConnectionState& c) -> vestoro::tasks::Task<bool> {
            auto state = co_await c.read();
            co_return state->connection() != nullptr;
        }(*connection));
    }
};

bool allowed_rejection(const std::string& name, const std::string& text) {
    if (text.starts_with("Windows error: ")) return true;
    if (name == "connect_bluetooth_device") return text == "General error: Cannot connect to any BT device service";
    if (name == "send_bluetooth_message")
        return text == "General error: Tried to send message while bluetooth is disconnected.";
    return false;
}

}  // namespace

TEST_F(Stress, InterleavedCommandsAreAllAnsweredAndLeaveNothingRunning) {
    testing::internal::CaptureStderr();  // the failed attempts' lines
    std::atomic<bool> stop_chaos{false};
    std::atomic<int> links_opened{0}, sends_delivered{0}, rejections{0};
    std::mutex failures_m;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) {
        std::lock_guard lk(failures_m);
        failures.push_back(std::move(what));
    };

    // The platform side: instruments that talk or hang up, devices that
    // drop, calls that fail once.
    std::thread chaos([&] {
        std::mt19937 rng(7);
        std::vector<sim::Instrument> links;
        const char* const calls[] = {"DataWriter.StoreAsync", "DataReader.LoadAsync", "StreamSocket.ConnectAsync",
                                     "BluetoothDevice.get_ConnectionStatus", "DataReader.ReadString"};
        while (!stop_chaos) {
            const std::string id = "inst-" + std::to_string(rng() % 3);
            if (auto link = sim::accept(u16(id), 1ms)) links.push_back(*link);
            switch (rng() % 8) {
                case 0: sim::disconnect_device(u16(id)); break;
                case 1:
                    if (!links.empty()) links[rng() % links.size()].hang_up();
                    break;
                case 2: {
                    const auto at = rng() % 2 ? sim::FaultAt::Call : sim::FaultAt::Completion;
                    sim::inject_fault(calls[rng() % std::size(calls)], fault(winrt::E_FAIL, 1, u"injected", at));
                    break;
                }
                default:
                    for (auto& l : links) {
                        l.send("%R1P,0,0:0,1.0,2.0\r\n");
                        (void)l.take_received();
                    }
            }
            if (links.size() > 32) links.erase(links.begin(), links.begin() + 16);
            std::this_thread::sleep_for(1ms);
        }
    });

    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 rng(100 + c);
            for (int i = 0; i < kCallsPerClient; ++i) {
                const unsigned pick = rng() % 10;
                if (pick < 3) {
                    auto r = answered("connect_bluetooth_device", {{"deviceId", kDevices[rng() % std::size(kDevices)]}});
                    if (r.success) ++links_opened; else ++rejections;
                    if (!r.success && !allowed_rejection("connect_bluetooth_device", r.text()))
                        fail("connect: " + r.text());
                } else if (pick < 7) {
                    auto r = answered("send_bluetooth_message", {{"message", "%R1Q,5008:\r\n"}});
                    if (r.success) ++sends_delivered; else ++rejections;
                    if (!r.success && !allowed_rejection("send_bluetooth_message", r.text())) fail("send: " + r.text());
                } else if (pick < 9) {
                    auto r = answered("disconnect_bluetooth", json::object());
                    if (!r.success) fail("disconnect: " + r.text());
                } else {
                    if (!close_link()) fail("close_bluetooth_connection failed");
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    stop_chaos = true;
    chaos.join();
    sim::clear_faults();
    // Pass on anything but the attempts' lines (a sanitizer's report, say).
    {
        std::istringstream err(testing::internal::GetCapturedStderr());
        for (std::string line; std::getline(err, line);) {
            if (!line.starts_with("Windows error: ")) std::printf("%s\n", line.c_str());
        }
    }

    for (const auto& f : failures) ADD_FAILURE() << f;
    std::printf("links opened %d, sends answered null %d, rejections %d, events %zu (disconnect %zu, async error %zu)\n",
                links_opened.load(), sends_delivered.load(), rejections.load(), app->events().size(),
                app->count_events("bluetooth_disconnect"), app->count_events("bluetooth_async_error"));
    for (const auto& e : app->events()) {
        EXPECT_TRUE(e.name == "bluetooth_message" || e.name == "bluetooth_disconnect" ||
                    e.name == "bluetooth_async_error")
            << e.name;
    }

    // The last disconnect leaves no link and no loop, and nothing is emitted after it.
    auto last = answered("disconnect_bluetooth", json::object());
    EXPECT_TRUE(last.success) << last.json;
    EXPECT_FALSE(stored_link());
    EXPECT_EQ(hooks::running_loops(), 0u);
    const auto events_after = app->events().size();
    EXPECT_TRUE(answered("send_bluetooth_message", {{"message", "x"}}).success);
    EXPECT_TRUE(answered("disconnect_bluetooth", json::object()).success);
    EXPECT_EQ(app->events().size(), events_after);
}
