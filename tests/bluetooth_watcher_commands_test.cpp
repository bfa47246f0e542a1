/*
 * Tests the start_bluetooth_watcher and stop_bluetooth_watcher commands of a headless app against
 * the simulated platform. Each test starts from a reset simulation and a freshly built app, adds
 * simulated devices and calls the commands. It then checks four things: the last watcher through
 * its probe, the TokenState and WatcherState held by the app, the reply, and the emitted events.
 * Notifications go through the probe, and the helper waits for the handlers before any events are
 * read. Failure rows inject one fault into a named platform call, check the rejection and what
 * remains, then start again to show that recovery works. A link fixture, built only with
 * VESTORO_TEST_BUILD, connects a device first.
 */
#include "bluetooth/watcher.h"
#include "command_interface/link_commands.h"
#include "command_interface/run_app.h"
#include "command_interface/states.h"

#include "vestoro/tasks/tasks.h"
#include "vestoro/window_shell/headless.h"
#include "vestoro/winrt/simulation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ci = vestoro::command_interface;
namespace sim = vestoro::winrt::sim;
namespace tasks = vestoro::tasks;
namespace winrt = vestoro::winrt;
using vestoro::shell::headless::Event;
using vestoro::shell::headless::HeadlessApp;
using vestoro::shell::headless::Reply;
using winrt::DeviceWatcherStatus;

// Bounds every wait on the simulation, the events and the futures, so a stuck path fails the check
// instead of hanging the run.
constexpr sim::Timeout kWait = 10s;
constexpr winrt::HRESULT kInjected = winrt::E_ACCESSDENIED;
// The rejection text expected when a fault built from kInjected with the message "injected
// failure" reaches a command's reply.
const std::string kInjectedText = "Windows error: injected failure (0x80070005)";

// paired defaults to true; tests pass false for a device the paired listing must skip. A failing
// ASSERT here returns only from this helper, not from the test.
void add_device(std::u16string id, std::u16string name, bool paired = true) {
    sim::DeviceSpec spec;
    spec.id = std::move(id);
    spec.name = std::move(name);
    spec.paired = paired;
    ASSERT_TRUE(sim::add_device(std::move(spec)).has_value());
}

class WatcherCommands : public testing::Test {
protected:
    // The simulation is reset before the app is built, so no device, watcher or fault from an
    // earlier test leaks into this one.
    void SetUp() override {
        sim::reset();
        app = std::make_unique<HeadlessApp>(ci::build_app());
    }
    // Emit failure is switched off first so that stops raised during teardown can emit. The
    // platform must be idle before the app is destroyed, so no handler runs against a destroyed
    // app.
    void TearDown() override {
        (*app)->set_emit_failure(false);
        EXPECT_TRUE(sim::wait_platform_idle(kWait));
        app.reset();
        sim::reset();
    }

    // Synchronous call; both commands are given an empty object unless a test passes other
    // arguments.
    Reply call(const std::string& name, json args = json::object()) { return (*app)->call(name, std::move(args)); }
    // A successful watcher command answers with JSON null.
    void expect_null(const Reply& r) {
        EXPECT_TRUE(r.success) << r.text();
        EXPECT_EQ(r.json, "null");
    }
    void start_ok() { expect_null(call("start_bluetooth_watcher")); }

    // Reads the stored token under the state's async lock through block_on, so the read waits for
    // any command still holding that lock. It returns the optional as it is at that moment.
    std::optional<winrt::EventRegistrationToken> token() {
        auto* state = (*app)->app().try_state<ci::TokenState>();
        return tasks::block_on([](ci::TokenState* s) -> tasks::Task<std::optional<winrt::EventRegistrationToken>> {
            auto guard = co_await s->lock();
            co_return *guard;
        }(state));
    }
    // Uses the same locked read as token(); true when WatcherState currently holds a watcher.
    bool has_watcher() {
        auto* state = (*app)->app().try_state<ci::WatcherState>();
        return tasks::block_on([](ci::WatcherState* s) -> tasks::Task<bool> {
            auto guard = co_await s->lock();
            co_return guard->has_value();
        }(state));
    }
    // The probe of the most recently created watcher; a failure is recorded when none was made.
    sim::WatcherProbe probe() {
        auto p = sim::last_watcher();
        EXPECT_TRUE(p.has_value());
        return *p;
    }
    // Delivers scripted notifications and waits until the handlers returned.
    void updates(const std::vector<std::u16string>& ids) {
        auto p = probe();
        // The probe must accept each update. wait_idle runs after all of them, so every emitted
        // event is in events() before the caller reads it.
        for (const auto& id : ids) EXPECT_TRUE(p.update(id));
        EXPECT_TRUE(p.wait_idle(kWait));
    }
    // Filters all events recorded so far by name and keeps their emission order.
    std::vector<Event> events_named(std::string_view name) {
        std::vector<Event> out;
        for (auto& e : (*app)->events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    // The id field of each bluetooth_found_device event, in emission order with duplicates kept,
    // so a device reported by two runs appears twice.
    std::vector<std::string> found_ids() {
        std::vector<std::string> ids;
        for (const auto& e : events_named("bluetooth_found_device")) ids.push_back(e.value().at("id"));
        return ids;
    }
    // Counts matching events over the whole history, including earlier runs. For example, count 2
    // at the end of the restart test needs a stopped event from both restarts.
    bool wait_event(std::string_view name, std::size_t count = 1) {
        return (*app)->wait_events(
            [&](const std::vector<Event>& es) {
                std::size_t n = 0;
                for (const auto& e : es) n += e.name == name;
                return n >= count;
            },
            kWait);
    }

    std::unique_ptr<HeadlessApp> app;
};

// ---- the normal paths ----

TEST_F(WatcherCommands, FirstStartCreatesTheFilteredWatcherAndReportsDevicesAtTheirSecondUpdate) {
    add_device(u"A", u"Alpha");
    add_device(u"B", u"Beta");
    add_device(u"C", u"Gamma");
    add_device(u"U", u"Unpaired", false);
    start_ok();

    auto p = probe();
    // The filter must be the module's constant exactly, and its length is pinned as well.
    EXPECT_EQ(p.filter(), vestoro::bluetooth::kWatcherFilter);
    EXPECT_EQ(p.filter().size(), 180u);
    EXPECT_EQ(p.additional_properties(), (std::vector<std::u16string>{u"System.Devices.Aep.SignalStrength"}));
    // One Stopped and one Updated handler are registered on the new watcher.
    EXPECT_EQ(p.stopped_handlers(), 1u);
    EXPECT_EQ(p.updated_handlers(), 1u);
    EXPECT_EQ(p.status(), DeviceWatcherStatus::Started);
    EXPECT_TRUE(has_watcher());
    EXPECT_TRUE(token().has_value());

    // Trace: A goes to 1, then B goes to 1. Z is unknown and U is unpaired and so not listed, so
    // both are ignored. The last A brings A to 2, so only A is reported.
    updates({u"A", u"B", u"Z", u"U", u"U", u"A"});
    EXPECT_EQ(found_ids(), (std::vector<std::string>{"A"}));
    const auto first = events_named("bluetooth_found_device").at(0);
    EXPECT_EQ(first.payload, R"({"name":"Alpha","id":"A"})");
    // B reaches 2 and is reported. A is already reported, so it is not sent again. C is reported
    // at its second update, which gives A, B, C.
    updates({u"B", u"A", u"C", u"C"});
    EXPECT_EQ(found_ids(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(WatcherCommands, SecondStartRestartsTheSameWatcherWithFreshCounts) {
    add_device(u"A", u"Alpha");
    start_ok();
    const auto first_token = token();
    updates({u"A"});
    // The second start reuses the watcher: CreateWatcher ran once, and one handler of each kind
    // remains. The token is new because the Updated handler was replaced.
    start_ok();

    auto p = probe();
    EXPECT_EQ(sim::call_count("DeviceInformation.CreateWatcher"), 1u);
    EXPECT_EQ(p.stopped_handlers(), 1u);
    EXPECT_EQ(p.updated_handlers(), 1u);
    EXPECT_EQ(p.status(), DeviceWatcherStatus::Started);
    EXPECT_NE(token(), first_token);
    EXPECT_TRUE(wait_event("bluetooth_watcher_stopped"));
    // The restart's Stop fires the Stopped handler, which emits null.
    EXPECT_EQ(events_named("bluetooth_watcher_stopped").at(0).payload, "null");

    // The first run's count of 1 is gone with its handler.
    updates({u"A"});
    EXPECT_TRUE(found_ids().empty());
    updates({u"A"});
    EXPECT_EQ(found_ids(), (std::vector<std::string>{"A"}));

    // Every run reports its devices again.
    start_ok();
    // A third start lists A again at 0, so two updates report it a second time.
    updates({u"A", u"A"});
    EXPECT_EQ(found_ids(), (std::vector<std::string>{"A", "A"}));
    EXPECT_TRUE(wait_event("bluetooth_watcher_stopped", 2));
}

TEST_F(WatcherCommands, WithoutPairedDevicesTheWatcherRunsAndReportsNothing) {
    add_device(u"U", u"Unpaired", false);
    start_ok();
    EXPECT_EQ(probe().status(), DeviceWatcherStatus::Started);
    EXPECT_EQ(probe().updated_handlers(), 1u);
    // U is never listed, so any number of its updates reports nothing.
    updates({u"U", u"U", u"U"});
    EXPECT_TRUE(found_ids().empty());
}

TEST_F(WatcherCommands, DevicePairedAfterTheListingWaitsForTheNextStart) {
    add_device(u"A", u"Alpha");
    start_ok();
    add_device(u"D", u"Late");
    // D is not in the listing taken at the start, so its updates in this run are ignored. The next
    // start lists it.
    updates({u"D", u"D"});
    EXPECT_TRUE(found_ids().empty());
    start_ok();
    updates({u"D", u"D"});
    EXPECT_EQ(found_ids(), (std::vector<std::string>{"D"}));
}

// name_fails and id_fails make the listing's read of device B's name or id fail with the given
// error.
struct UnreadableCase {
    const char* name;
    bool name_fails;
    bool id_fails;
    friend void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }
};

class UnreadableDevice : public WatcherCommands, public testing::WithParamInterface<UnreadableCase> {};

// B cannot be read during the listing, so it is dropped from the pending list. The start still
// succeeds, and A and C are reported at their second updates.
TEST_P(UnreadableDevice, IsLeftOutAndTheOthersAreListed) {
    const auto& c = GetParam();
    add_device(u"A", u"Alpha");
    sim::DeviceSpec bad;
    bad.id = u"B";
    bad.name = u"Beta";
    if (c.name_fails) bad.name_read_failure = sim::ReadFailure{winrt::E_ACCESSDENIED, u"no name"};
    if (c.id_fails) bad.id_read_failure = sim::ReadFailure{winrt::E_ACCESSDENIED, u"no id"};
    ASSERT_TRUE(sim::add_device(std::move(bad)).has_value());
    add_device(u"C", u"Gamma");
    start_ok();
    updates({u"A", u"B", u"C", u"A", u"B", u"C"});
    EXPECT_EQ(found_ids(), (std::vector<std::string>{"A", "C"}));
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, UnreadableDevice,
                         testing::Values(UnreadableCase{"Name", true, false}, UnreadableCase{"Id", false, true},
                                         UnreadableCase{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a stored watcher, stop answers null and creates nothing.
TEST_F(WatcherCommands, StopBeforeAnyStartDoesNothing) {
    expect_null(call("stop_bluetooth_watcher"));
    EXPECT_FALSE(sim::last_watcher().has_value());
    EXPECT_FALSE(has_watcher());
}

TEST_F(WatcherCommands, StopEndsTheRunAndASecondStopDoesNothing) {
    add_device(u"A", u"Alpha");
    start_ok();
    expect_null(call("stop_bluetooth_watcher"));
    auto p = probe();
    // After the stop the watcher is Stopped and its Updated handler is removed. The Stopped
    // handler stays, the token is cleared and the watcher is still stored.
    EXPECT_EQ(p.status(), DeviceWatcherStatus::Stopped);
    EXPECT_EQ(p.updated_handlers(), 0u);
    EXPECT_EQ(p.stopped_handlers(), 1u);
    EXPECT_FALSE(token().has_value());
    EXPECT_TRUE(has_watcher());
    EXPECT_TRUE(wait_event("bluetooth_watcher_stopped"));

    // Neither Stop nor remove_Updated is called again: a failure of either would reject.
    sim::inject_fault("DeviceWatcher.Stop", sim::Fault{kInjected, sim::kAlways, u"injected failure"});
    sim::inject_fault("DeviceWatcher.remove_Updated", sim::Fault{kInjected, sim::kAlways, u"injected failure"});
    expect_null(call("stop_bluetooth_watcher"));

    // A stopped watcher is started again without a Stop.
    start_ok();
    // p still refers to the one watcher, which starts again with a new Updated handler and no
    // second CreateWatcher.
    EXPECT_EQ(p.status(), DeviceWatcherStatus::Started);
    EXPECT_EQ(p.updated_handlers(), 1u);
    EXPECT_EQ(sim::call_count("DeviceInformation.CreateWatcher"), 1u);
}

TEST_F(WatcherCommands, StartWhileTheLastStopIsStillStoppingReportsThePlatformsRefusal) {
    add_device(u"A", u"Alpha");
    start_ok();
    // Holding stops leaves the watcher in Stopping until complete_stop, so the next start meets
    // the platform in that state.
    sim::hold_watcher_stops(true);
    expect_null(call("stop_bluetooth_watcher"));
    auto p = probe();
    EXPECT_EQ(p.status(), DeviceWatcherStatus::Stopping);
    const auto r = call("start_bluetooth_watcher");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.text(), "Windows error: A method was called at an unexpected time. (0x8000000E)");
    // The new handler stays registered with its token stored.
    EXPECT_EQ(p.updated_handlers(), 1u);
    EXPECT_TRUE(token().has_value());
    // Finishing the held stop fires the Stopped event. After the hold is released, a start
    // succeeds with still exactly one Updated handler.
    p.complete_stop();
    EXPECT_TRUE(wait_event("bluetooth_watcher_stopped"));
    sim::hold_watcher_stops(false);
    start_ok();
    EXPECT_EQ(p.status(), DeviceWatcherStatus::Started);
    EXPECT_EQ(p.updated_handlers(), 1u);
}

struct ArgsCase {
    const char* name;
    json args;
    friend void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }
};

class IgnoredArguments : public WatcherCommands, public testing::WithParamInterface<ArgsCase> {};

// Arguments of any JSON type, including objects with keys, are ignored by both commands.
TEST_P(IgnoredArguments, NeitherCommandReadsTheArgumentObject) {
    add_device(u"A", u"Alpha");
    expect_null(call("start_bluetooth_watcher", GetParam().args));
    expect_null(call("stop_bluetooth_watcher", GetParam().args));
}

INSTANTIATE_TEST_SUITE_P(Cases, IgnoredArguments,
                         testing::Values(ArgsCase{"Null", nullptr}, ArgsCase{"Array", json::array({1, 2})},
                                         ArgsCase{"Number", 5}, ArgsCase{"Text", "start"},
                                         ArgsCase{"UnusedKeys", json{{"deviceId", 1}, {"watcher", "x"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatcherCommands, StartsSentTogetherRunOneAfterTheOther) {
    add_device(u"A", u"Alpha");
    std::vector<std::future<Reply>> replies;
    // invoke returns a future without waiting, so all four starts are in flight together.
    for (int i = 0; i < 4; ++i) replies.push_back((*app)->invoke("start_bluetooth_watcher", json::object()));
    for (auto& f : replies) {
        ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
        expect_null(f.get());
    }
    // One CreateWatcher call and a single handler of each kind after four successful starts show
    // that the starts did not overlap.
    EXPECT_EQ(sim::call_count("DeviceInformation.CreateWatcher"), 1u);
    auto p = probe();
    EXPECT_EQ(p.status(), DeviceWatcherStatus::Started);
    EXPECT_EQ(p.stopped_handlers(), 1u);
    EXPECT_EQ(p.updated_handlers(), 1u);
    EXPECT_TRUE(token().has_value());
}

TEST_F(WatcherCommands, FailedStoppedEventIsReportedToThePlatform) {
    start_ok();
    (*app)->set_emit_failure(true);
    expect_null(call("stop_bluetooth_watcher"));
    auto p = probe();
    ASSERT_TRUE(p.wait_idle(kWait));
    const auto calls = p.invocations();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().event, sim::Invocation::Event::Stopped);
    EXPECT_EQ(calls.back().result, winrt::hr(0xFFFFFFFF));
    EXPECT_EQ(calls.back().error_message, u"Watcher stopped event emit failed!");
}

// ---- every failure: the answer and what remains ----

enum class TokenAfter { Empty, Unchanged, New };

struct FailureCase {
    const char* name;
    bool on_stored;       // a successful start came first
    const char* command;  // the call that meets the fault
    const char* call;     // the failing platform call
    sim::FaultAt at;
    // What remains:
    bool watcher_stored;
    std::optional<DeviceWatcherStatus> status;  // of the last watcher made
    std::size_t updated_handlers;
    TokenAfter token;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class Failure : public WatcherCommands, public testing::WithParamInterface<FailureCase> {};

// Each row first optionally stores a started watcher. It then fails one call and checks the
// rejection, the stored watcher, the last watcher's status and handlers, and the token.
TEST_P(Failure, RejectsWithTheWindowsErrorAndLeavesWhatTheTableSays) {
    const auto& c = GetParam();
    add_device(u"A", u"Alpha");
    std::optional<winrt::EventRegistrationToken> before;
    if (c.on_stored) {
        start_ok();
        before = token();
    }
    // A count of 1 fails only the first matching call. at picks the call itself or the completion
    // of an async operation (FindAllAsync's results).
    sim::inject_fault(c.call, sim::Fault{kInjected, 1, u"injected failure", c.at});
    const auto r = call(c.command);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.text(), kInjectedText);

    EXPECT_EQ(has_watcher(), c.watcher_stored);
    const auto last = sim::last_watcher();
    ASSERT_EQ(last.has_value(), c.status.has_value());
    if (last) {
        EXPECT_EQ(last->status(), *c.status);
        EXPECT_EQ(last->updated_handlers(), c.updated_handlers);
        // A new watcher that is not kept has been released with its handlers.
        EXPECT_EQ(last->stopped_handlers(), c.watcher_stored ? 1u : 0u);
    }
    const auto after = token();
    switch (c.token) {
        case TokenAfter::Empty: EXPECT_FALSE(after.has_value()); break;
        case TokenAfter::Unchanged: EXPECT_EQ(after, before); break;
        case TokenAfter::New:
            EXPECT_TRUE(after.has_value());
            EXPECT_NE(after, before);
            break;
    }

    // No lock is left held, and the next start recovers.
    start_ok();
    EXPECT_TRUE(has_watcher());
    EXPECT_EQ(probe().status(), DeviceWatcherStatus::Started);
    EXPECT_EQ(probe().updated_handlers(), 1u);
}

using FA = sim::FaultAt;
using DS = DeviceWatcherStatus;

// Example row "Selector": on a stored, started watcher, the start stops it and removes its Updated
// handler before the selector call fails. This leaves status Stopped, 0 handlers and no token. In
// row "Start", the new handler and token stay after Start fails.
INSTANTIATE_TEST_SUITE_P(
    Rows, Failure,
    testing::Values(
        // A start that has to make the watcher.
        FailureCase{"CreateWatcher", false, "start_bluetooth_watcher", "DeviceInformation.CreateWatcher", FA::Call, false, std::nullopt, 0, TokenAfter::Empty},
        FailureCase{"AddStopped", false, "start_bluetooth_watcher", "DeviceWatcher.add_Stopped", FA::Call, false, DS::Created, 0, TokenAfter::Empty},
        FailureCase{"NewStatus", false, "start_bluetooth_watcher", "DeviceWatcher.get_Status", FA::Call, false, DS::Created, 0, TokenAfter::Empty},
        FailureCase{"NewSelector", false, "start_bluetooth_watcher", "BluetoothDevice.GetDeviceSelectorFromPairingState", FA::Call, false, DS::Created, 0, TokenAfter::Empty},
        FailureCase{"NewFindAll", false, "start_bluetooth_watcher", "DeviceInformation.FindAllAsync", FA::Call, false, DS::Created, 0, TokenAfter::Empty},
        FailureCase{"NewFindAllResults", false, "start_bluetooth_watcher", "DeviceInformation.FindAllAsync", FA::Completion, false, DS::Created, 0, TokenAfter::Empty},
        FailureCase{"NewAddUpdated", false, "start_bluetooth_watcher", "DeviceWatcher.add_Updated", FA::Call, false, DS::Created, 0, TokenAfter::Empty},
        // The token of the released watcher's handler stays stored.
        FailureCase{"NewStart", false, "start_bluetooth_watcher", "DeviceWatcher.Start", FA::Call, false, DS::Created, 0, TokenAfter::New},
        // A start of the stored watcher.
        FailureCase{"Status", true, "start_bluetooth_watcher", "DeviceWatcher.get_Status", FA::Call, true, DS::Started, 1, TokenAfter::Unchanged},
        FailureCase{"Stop", true, "start_bluetooth_watcher", "DeviceWatcher.Stop", FA::Call, true, DS::Started, 1, TokenAfter::Unchanged},
        FailureCase{"RemoveUpdated", true, "start_bluetooth_watcher", "DeviceWatcher.remove_Updated", FA::Call, true, DS::Stopped, 1, TokenAfter::Unchanged},
        FailureCase{"Selector", true, "start_bluetooth_watcher", "BluetoothDevice.GetDeviceSelectorFromPairingState", FA::Call, true, DS::Stopped, 0, TokenAfter::Empty},
        FailureCase{"FindAll", true, "start_bluetooth_watcher", "DeviceInformation.FindAllAsync", FA::Call, true, DS::Stopped, 0, TokenAfter::Empty},
        FailureCase{"FindAllResults", true, "start_bluetooth_watcher", "DeviceInformation.FindAllAsync", FA::Completion, true, DS::Stopped, 0, TokenAfter::Empty},
        FailureCase{"AddUpdated", true, "start_bluetooth_watcher", "DeviceWatcher.add_Updated", FA::Call, true, DS::Stopped, 0, TokenAfter::Empty},
        FailureCase{"Start", true, "start_bluetooth_watcher", "DeviceWatcher.Start", FA::Call, true, DS::Stopped, 1, TokenAfter::New},
        // A stop of the stored watcher.
        FailureCase{"StopStatus", true, "stop_bluetooth_watcher", "DeviceWatcher.get_Status", FA::Call, true, DS::Started, 1, TokenAfter::Unchanged},
        FailureCase{"StopStop", true, "stop_bluetooth_watcher", "DeviceWatcher.Stop", FA::Call, true, DS::Started, 1, TokenAfter::Unchanged},
        FailureCase{"StopRemoveUpdated", true, "stop_bluetooth_watcher", "DeviceWatcher.remove_Updated", FA::Call, true, DS::Stopped, 1, TokenAfter::Unchanged}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatcherCommands, TokenLeftByAFailedNewStartGoesToTheNextWatcher) {
    add_device(u"A", u"Alpha");
    // Fails only the first Start, so the new watcher is released while its handler's token stays
    // stored.
    sim::inject_fault("DeviceWatcher.Start", sim::Fault{kInjected, 1, u"injected failure"});
    EXPECT_EQ(call("start_bluetooth_watcher").text(), kInjectedText);
    const auto left = token();
    ASSERT_TRUE(left.has_value());

    // The next start makes a new watcher and hands it that token; a refusal
    // rejects and keeps the token.
    sim::inject_fault("DeviceWatcher.remove_Updated", sim::Fault{kInjected, 1, u"injected failure"});
    // The second start creates another watcher and tries to remove the leftover token from it.
    // That removal fails, so the command rejects, keeps the token and stores no watcher.
    EXPECT_EQ(call("start_bluetooth_watcher").text(), kInjectedText);
    EXPECT_EQ(token(), left);
    EXPECT_FALSE(has_watcher());
    EXPECT_EQ(sim::call_count("DeviceInformation.CreateWatcher"), 2u);

    // The platform ignores a token it never issued.
    start_ok();
    EXPECT_TRUE(has_watcher());
    EXPECT_NE(token(), left);
    updates({u"A", u"A"});
    EXPECT_EQ(found_ids(), (std::vector<std::string>{"A"}));
}

// ---- the open link is ended first ----

#ifdef VESTORO_TEST_BUILD

class WatcherWithLink : public WatcherCommands {
protected:
    // A short keep-alive pause is set, then device L with one service is connected. accept returns
    // the simulated instrument's side of that link.
    void SetUp() override {
        WatcherCommands::SetUp();
        ci::test_hooks::set_keep_alive_pause(20ms);
        sim::DeviceSpec spec;
        spec.id = u"L";
        spec.name = u"Instrument";
        spec.services.push_back(sim::ServiceSpec{});
        ASSERT_TRUE(sim::add_device(std::move(spec)).has_value());
        expect_null(call("connect_bluetooth_device", json{{"deviceId", "L"}}));
        instrument = sim::accept(u"L", kWait);
        ASSERT_TRUE(instrument.has_value());
    }
    void TearDown() override {
        // Faults are cleared first so disconnect_bluetooth can close the socket before the base
        // teardown waits for idle.
        sim::clear_faults();
        expect_null(call("disconnect_bluetooth"));
        WatcherCommands::TearDown();
        ci::test_hooks::set_keep_alive_pause(0ms);
    }
    bool wait_loops_ended() {
        // Polls about every 5 ms, at most 1000 times, until no link loop is running.
        for (int i = 0; i < 1000 && ci::test_hooks::running_loops() != 0; ++i) std::this_thread::sleep_for(5ms);
        return ci::test_hooks::running_loops() == 0;
    }
    std::optional<sim::Instrument> instrument;
};

TEST_F(WatcherWithLink, StartEndsTheLinkBeforeItTouchesTheWatcher) {
    start_ok();
    // The link's end was reported before the answer.
    EXPECT_EQ(events_named("bluetooth_disconnect").size(), 1u);
    EXPECT_TRUE(instrument->closed());
    EXPECT_EQ(probe().status(), DeviceWatcherStatus::Started);
    updates({u"L", u"L"});
    EXPECT_EQ(found_ids(), (std::vector<std::string>{"L"}));
}

TEST_F(WatcherWithLink, FailedCloseRejectsAndLeavesTheWatcherAlone) {
    // The link is lost while every Close fails, so the stored link can no longer be closed.
    sim::inject_fault("StreamSocket.Close", sim::Fault{kInjected, sim::kAlways, u"injected failure"});
    // The instrument hangs up while every Close fails. Once the loops end, the stored link cannot
    // be closed.
    instrument->hang_up();
    ASSERT_TRUE(wait_loops_ended());
    const auto r = call("start_bluetooth_watcher");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.text(), kInjectedText);
    // The start rejects with the close error before any watcher is created, and nothing is stored.
    EXPECT_FALSE(sim::last_watcher().has_value());
    EXPECT_FALSE(has_watcher());
    EXPECT_FALSE(token().has_value());
}

#endif

}  // namespace
