// Shared pieces of the instrument-link tests: a headless program against the
// platform simulation, with a short keep-alive.
#pragma once

#include "command_interface/link_commands.h"
#include "command_interface/run_app.h"

#include "vestoro/window_shell/headless.h"
#include "vestoro/winrt/simulation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace link_test {

using namespace std::chrono_literals;
using nlohmann::json;
using vestoro::shell::headless::Event;
using vestoro::shell::headless::HeadlessApp;
using vestoro::shell::headless::Reply;
namespace sim = vestoro::winrt::sim;
namespace hooks = vestoro::command_interface::test_hooks;

inline constexpr auto kWait = 10s;

inline std::u16string u16(std::string_view s) { return {s.begin(), s.end()}; }

inline sim::ServiceSpec service(vestoro::winrt::HRESULT connect_result = vestoro::winrt::S_OK,
                                vestoro::winrt::GUID uuid = vestoro::winrt::kSerialPortServiceUuid) {
    sim::ServiceSpec s;
    s.uuid = uuid;
    s.connect_result = connect_result;
    return s;
}

inline sim::Fault fault(vestoro::winrt::HRESULT code, int times = 1, std::u16string message = {},
                        sim::FaultAt at = sim::FaultAt::Call) {
    return sim::Fault{code, times, std::move(message), at};
}

// Some RFCOMM service that is not the serial-port service.
inline constexpr vestoro::winrt::GUID kOtherUuid = vestoro::winrt::make_guid("00001105-0000-1000-8000-00805F9B34FB");

inline void add_instrument(std::string_view id, std::vector<sim::ServiceSpec> services = {service()}) {
    sim::DeviceSpec d;
    d.id = u16(id);
    d.name = u"Instrument " + u16(id);
    d.services = std::move(services);
    auto added = sim::add_device(std::move(d));
    ASSERT_TRUE(added) << added.error();
}

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class LinkFixture : public testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        hooks::set_keep_alive_pause(20ms);
        hooks::hold_keep_alives(false);
    }
    void TearDown() override {
        hooks::hold_keep_alives(false);
        hooks::hold_closes(false);
        sim::clear_faults();
        app->set_emit_failure(false);
        // End whatever link a test left open, so that no loop outlives it.
        auto r = app->call("disconnect_bluetooth", json::object(), kWait);
        EXPECT_TRUE(r.success) << r.json;
        EXPECT_TRUE(wait_until([] { return hooks::running_loops() == 0; })) << "a loop task is still running";
        sim::reset();
        hooks::set_keep_alive_pause(0ms);
    }

    // Holds the running keep-alive loops where they are about to send.
    static void park_keep_alives(std::size_t loops = 1) {
        hooks::hold_keep_alives(true);
        ASSERT_TRUE(wait_until([&] { return hooks::held_keep_alives() == loops; }));
    }

    Reply call(std::string name, json args = json::object()) { return app->call(std::move(name), std::move(args), kWait); }
    Reply connect(std::string_view id) { return call("connect_bluetooth_device", {{"deviceId", std::string(id)}}); }
    Reply send(std::string_view text) { return call("send_bluetooth_message", {{"message", std::string(text)}}); }
    Reply disconnect() { return call("disconnect_bluetooth"); }

    // Connects and takes the instrument's end of the new link.
    sim::Instrument open_link(std::string_view id) {
        auto r = connect(id);
        EXPECT_TRUE(r.success) << r.json;
        auto instrument = sim::accept(u16(id), kWait);
        if (!instrument) throw std::runtime_error("no link was opened");
        return *instrument;
    }

    std::vector<Event> events_named(std::string_view name) const {
        std::vector<Event> out;
        for (auto& e : app->events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    bool wait_events(std::string_view name, std::size_t count) const {
        return app->wait_events(
            [&](const std::vector<Event>& es) {
                return static_cast<std::size_t>(std::count_if(es.begin(), es.end(),
                                                              [&](const Event& e) { return e.name == name; })) >= count;
            },
            kWait);
    }
    // The texts of the "bluetooth_message" events so far.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& e : events_named("bluetooth_message")) out.push_back(e.value().get<std::string>());
        return out;
    }

    mutable HeadlessApp app{vestoro::command_interface::build_app()};
};

}  // namespace link_test
