// The instrument link through the headless shell and the platform
// simulation: connecting, sending, the keep-alive, receiving, disconnecting.
#include "bluetooth_link_support.h"

#include "bluetooth/connection.h"
#include "vestoro/tasks/spawn.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <sstream>

using namespace link_test;
using testing::HasSubstr;
using testing::StartsWith;
using vestoro::winrt::HRESULT;
namespace winrt = vestoro::winrt;

namespace {

// Formats a code as it ends every "Windows error: " line: parentheses around "0x" and eight
// upper-case hex digits, padded with zeros. For example, E_FAIL gives "(0x80004005)", which is the
// ending the read-failure cases expect. The 16-byte buffer holds those 12 characters plus the
// terminator.
std::string code_text(HRESULT code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "(0x%08X)", static_cast<unsigned>(code));
    return hex;
}

// Splits captured standard error at each '\n'. A final newline adds no empty entry, and empty text
// gives no lines, so a case that expects no lines matches silent output.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The exact answer a connect gets when no attempt succeeds; it is the default rejection in
// AttemptCase.
const std::string kNoService = "General error: Cannot connect to any BT device service";
// The exact answer a send gets while the stored link's device reports itself disconnected.
const std::string kDisconnected = "General error: Tried to send message while bluetooth is disconnected.";

}  // namespace

// ---- connecting ----

struct AttemptCase {
    // Also becomes the suffix of the generated test name.
    const char* name;
    // The RFCOMM services the simulated instrument offers, in list order.
    std::vector<sim::ServiceSpec> services;
    // Faults injected by platform call name before the connect starts, so the first lookups
    // already see them.
    std::vector<std::pair<std::string, sim::Fault>> faults;
    bool connects;
    // Lines are matched by position: each must start with "Windows error: " and end with code_text
    // of the matching code.
    std::vector<HRESULT> lines;  // the code of each standard-error line, in order
    // How many times StreamSocket.ConnectAsync is expected to be called in total.
    std::uint64_t connect_calls;
    // How many times the full service list (GetRfcommServicesAsync) is expected to be requested;
    // it stays 0 when the serial-port lookup connects.
    std::uint64_t full_list_requests;
    // Set to false to make the device known to the simulation but unpaired.
    bool paired = true;
    // Checked only when the connect is expected to fail.
    std::string rejection = kNoService;
};

class ConnectAttempts : public LinkFixture, public testing::WithParamInterface<AttemptCase> {};

// Drives one connect per case and checks its answer, its stderr lines, its platform call counts
// and, on success, that the instrument side has a connection to accept.
TEST_P(ConnectAttempts, TrySerialPortThenEachIndexWithOneLinePerFailure) {
    const auto& c = GetParam();
    add_instrument("dev", c.services);
    sim::set_paired(u"dev", c.paired);
    // Faults go in after the device is set up and before the connect, so the connect's own calls
    // consume them.
    for (const auto& [call_name, f] : c.faults) sim::inject_fault(call_name, f);

    // Stderr is captured only around the connect, so lines from setting up the device cannot be
    // counted.
    testing::internal::CaptureStderr();
    auto r = connect("dev");
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(r.success, c.connects) << r.json;
    if (!c.connects) {
        EXPECT_EQ(r.text(), c.rejection);
    }
    const auto lines = lines_of(err);
    // This is an ASSERT so the loop below never indexes past either vector.
    ASSERT_EQ(lines.size(), c.lines.size()) << err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_THAT(lines[i], StartsWith("Windows error: ")) << "line " << i;
        EXPECT_THAT(lines[i], testing::EndsWith(code_text(c.lines[i]))) << "line " << i;
    }
    if (!err.empty()) {
        // The last failure line must be ended like the others, because lines_of would accept an
        // unterminated final line.
        EXPECT_EQ(err.back(), '\n');
    }
    EXPECT_EQ(sim::call_count("StreamSocket.ConnectAsync"), c.connect_calls);
    EXPECT_EQ(sim::call_count("BluetoothDevice.GetRfcommServicesAsync"), c.full_list_requests);
    // Sockets of failed attempts are dropped, not closed.
    EXPECT_EQ(sim::call_count("StreamSocket.Close"), 0u);
    if (c.connects) {
        // A successful connect leaves an incoming connection on the simulated instrument; accept
        // takes it so the link's far end exists.
        EXPECT_TRUE(sim::accept(u"dev", kWait));
    }
}

const HRESULT kRefused = winrt::HRESULT_CONNECTION_REFUSED;
const HRESULT kBounds = winrt::E_BOUNDS;

// Builds the stderr codes for a connect where every attempt fails: the four connect attempts are
// refused, and the remaining 18 of the 22 lines carry E_BOUNDS.
std::vector<HRESULT> refused_then_bounds() {
    std::vector<HRESULT> v{kRefused, kRefused, kRefused, kRefused};
    v.resize(22, kBounds);
    return v;
}

// Each case is named by its name field. In the list below, E_BOUNDS as a first line goes with a
// device that has no serial-port service and needs the full list, while cases whose serial port
// accepts log nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectAttempts,
    testing::Values(
        AttemptCase{"SerialPortAccepts", {service()}, {}, true, {}, 1, 0},
        AttemptCase{"NoSerialPortFirstOfThreeAccepts",
                    {service(0, kOtherUuid), service(0, kOtherUuid), service(0, kOtherUuid)}, {}, true, {kBounds}, 1, 1},
        AttemptCase{"ThirdOfThreeAccepts",
                    {service(kRefused, kOtherUuid), service(kRefused, kOtherUuid), service(0, kOtherUuid)},
                    {},
                    true,
                    {kBounds, kRefused, kRefused},
                    3,
                    1},
        AttemptCase{"AllRefuse",
                    {service(kRefused), service(kRefused, kOtherUuid), service(kRefused, kOtherUuid)},
                    {},
                    false,
                    refused_then_bounds(),
                    4,
                    1},
        AttemptCase{"FullListRequestFailsAtOnce",
                    {service(0, kOtherUuid)},
                    {{"BluetoothDevice.GetRfcommServicesAsync", fault(winrt::E_ACCESSDENIED, sim::kAlways)}},
                    false,
                    [] {
                        // One E_BOUNDS line for the missing serial port, then 21 access-denied
                        // lines, matching the 22 lines of the all-refused case. The full list is
                        // still requested only once.
                        std::vector<HRESULT> v{kBounds};
                        v.resize(22, winrt::E_ACCESSDENIED);
                        return v;
                    }(),
                    0,
                    1},
        AttemptCase{"SerialPortLookupFailsAtOnce",
                    {service()},
                    {{"BluetoothDevice.GetRfcommServicesForIdAsync", fault(winrt::E_FAIL, 1)}},
                    true,
                    {winrt::E_FAIL},
                    1,
                    1},
        AttemptCase{"ServicesOperationFailsLater",
                    {service()},
                    {{"BluetoothDevice.GetRfcommServicesForIdAsync",
                      fault(winrt::E_FAIL, 1, u"lookup failed", sim::FaultAt::Completion)}},
                    true,
                    {winrt::E_FAIL},
                    1,
                    1},
        // Known to the platform but not paired: the lookup fails, no attempt is made.
        AttemptCase{"UnpairedDeviceIsNotFound", {service()}, {}, false, {}, 0, 0, false,
                    "Windows error: Element not found. (0x80070490)"}),
    [](const auto& info) { return std::string(info.param.name); });

// An open link exists first, so the test can show that a connect to a missing device still ends
// it. Both an unknown id and an empty id are tried.
TEST_F(LinkFixture, DeviceThatCannotBeFoundIsRejectedWithoutAnyAttempt) {
    add_instrument("dev");
    auto old = open_link("dev");
    for (const char* id : {"no-such-device", ""}) {
        testing::internal::CaptureStderr();
        auto r = connect(id);
        // A device that cannot be found writes nothing to stderr. Its only report is the rejected
        // answer.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << id;
        EXPECT_FALSE(r.success) << id;
        EXPECT_THAT(r.text(), StartsWith("Windows error: ")) << id;
    }
    // The single connect call comes from open_link; neither bad id reached a socket.
    EXPECT_EQ(sim::call_count("StreamSocket.ConnectAsync"), 1u);
    // The open link was ended first, and no link remains.
    EXPECT_TRUE(old.closed());
    EXPECT_EQ(events_named("bluetooth_disconnect").size(), 1u);
    // With no link stored, a send answers successfully without writing anything, so the old
    // instrument must not see the text.
    EXPECT_TRUE(send("after").success);
    EXPECT_EQ(old.take_received().find("after"), std::string::npos);
}

// Malformed arguments are rejected while the arguments are parsed, before the open link is
// touched. Keep-alives are held so the instrument receives only the test's text.
TEST_F(LinkFixture, BadDeviceIdArgumentLeavesTheOpenLinkAlone) {
    add_instrument("dev");
    hooks::hold_keep_alives(true);
    auto instrument = open_link("dev");
    // Three shapes are checked: a null deviceId, the key spelled differently, and an array instead
    // of an object.
    for (json args : {json{{"deviceId", nullptr}}, json{{"device_id", "dev"}}, json::array()}) {
        auto r = call("connect_bluetooth_device", args);
        EXPECT_FALSE(r.success);
        EXPECT_THAT(r.text(), StartsWith("invalid args `deviceId` for command `connect_bluetooth_device`: "));
    }
    EXPECT_TRUE(send("still here").success);
    EXPECT_EQ(instrument.take_received(), "still here");
    EXPECT_FALSE(instrument.closed());
}

TEST_F(LinkFixture, ConnectWhileALinkIsOpenEndsTheOldLinkFirst) {
    add_instrument("dev");
    // Without held keep-alives, CRLFs may reach either link, so received data is checked only with
    // find or after being drained.
    auto first = open_link("dev");
    auto r = connect("dev");
    ASSERT_TRUE(r.success) << r.json;
    // The old link's end was reported before the connect answered.
    EXPECT_EQ(events_named("bluetooth_disconnect").size(), 1u);
    EXPECT_TRUE(first.closed());
    auto second = sim::accept(u"dev", kWait);
    ASSERT_TRUE(second);
    // Parking the keep-alives and then draining what already arrived leaves only the sent text on
    // the second link.
    park_keep_alives();
    (void)second->take_received();
    ASSERT_TRUE(send("to the new link").success);
    EXPECT_EQ(second->take_received(), "to the new link");
    EXPECT_EQ(first.take_received().find("to the new link"), std::string::npos);
}

// Both connects are started through invoke before either is awaited, so their work can interleave.
// Each future must finish within kWait.
TEST_F(LinkFixture, OverlappingConnectsLeaveOneLinkAndNoStrayLoops) {
    add_instrument("a");
    add_instrument("b");
    auto fa = app->invoke("connect_bluetooth_device", {{"deviceId", "a"}});
    auto fb = app->invoke("connect_bluetooth_device", {{"deviceId", "b"}});
    ASSERT_EQ(fa.wait_for(kWait), std::future_status::ready);
    ASSERT_EQ(fb.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(fa.get().success);
    EXPECT_TRUE(fb.get().success);
    auto a = sim::accept(u"a", kWait);
    auto b = sim::accept(u"b", kWait);
    ASSERT_TRUE(a && b);
    // The connect that ran second ended the first one's link properly.
    EXPECT_NE(a->closed(), b->closed());
    EXPECT_EQ(events_named("bluetooth_disconnect").size(), 1u);
    // Two running loops are the receive and send loops of the one surviving link; none of the
    // ended link's loops are still running.
    EXPECT_EQ(hooks::running_loops(), 2u);
    auto& open = a->closed() ? *b : *a;
    park_keep_alives();
    (void)open.take_received();
    ASSERT_TRUE(send("x").success);
    EXPECT_EQ(open.take_received(), "x");
}

// ---- sending and the keep-alive ----

TEST_F(LinkFixture, SendWithoutALinkAnswersNull) {
    // With no link, the answer is JSON null and no write is made on the platform.
    auto r = send("%R1Q,5008:\r\n");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.json, "null");
    EXPECT_EQ(sim::call_count("DataWriter.WriteString"), 0u);
}

TEST_F(LinkFixture, MessagesGoOutAsTheirBytesWithNothingAdded) {
    add_instrument("dev");
    hooks::hold_keep_alives(true);
    auto instrument = open_link("dev");
    const std::string long_text(300, 'z');
    // The texts cover empty, CRLF-ended, unterminated, embedded CRLF, multi-byte UTF-8 and 300
    // bytes. Each must arrive byte for byte as one take, and each answer is null.
    for (const std::string text : {"", "%R1Q,5008:\r\n", "no line end", "a\r\nb", "Grüße ✓ 測量", long_text.c_str()}) {
        auto r = send(text);
        EXPECT_TRUE(r.success) << text;
        EXPECT_EQ(r.json, "null");
        EXPECT_EQ(instrument.take_received(), text);
    }
}

TEST_F(LinkFixture, KeepAliveIsCRLFAndGoesOutAgainAfterEachStore) {
    add_instrument("dev");
    auto instrument = open_link("dev");
    // The second CRLF must arrive too, which shows the keep-alive repeats after its first store
    // completes instead of stopping.
    EXPECT_EQ(instrument.receive_exactly(2, kWait), "\r\n");
    EXPECT_EQ(instrument.receive_exactly(2, kWait), "\r\n");
}

// Holding stores keeps the first send's StoreAsync pending, so the test can check that the second
// send waits.
TEST_F(LinkFixture, ConcurrentSendsNeverHaveTwoStoresPending) {
    add_instrument("dev");
    hooks::hold_keep_alives(true);
    auto instrument = open_link("dev");
    instrument.hold_stores(true);
    auto first = app->invoke("send_bluetooth_message", {{"message", "first"}});
    auto second = app->invoke("send_bluetooth_message", {{"message", "second"}});
    ASSERT_TRUE(instrument.wait_pending_stores(1, kWait));
    // For 200ms a second pending store must not appear, even though two sends are in flight.
    EXPECT_FALSE(instrument.wait_pending_stores(2, 200ms));
    instrument.hold_stores(false);
    ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(first.get().success);
    EXPECT_TRUE(second.get().success);
    const auto got = instrument.take_received();
    // The sends are serialized but not ordered, so either concatenation passes.
    EXPECT_TRUE(got == "firstsecond" || got == "secondfirst") << got;
}

// While keep-alives are held, only the send command sees the lost device. It is rejected without
// writing and without ending the link.
TEST_F(LinkFixture, DisconnectedDeviceRejectsSendsAndTheKeepAliveEndsTheLink) {
    add_instrument("dev");
    hooks::hold_keep_alives(true);
    auto instrument = open_link("dev");
    sim::disconnect_device(u"dev");
    auto r = send("MEAS\r\n");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.text(), kDisconnected);
    EXPECT_EQ(instrument.take_received(), "");
    EXPECT_TRUE(events_named("bluetooth_disconnect").empty());

    // Releasing the keep-alive lets it find the device disconnected and end the link, which emits
    // exactly one disconnect event.
    hooks::hold_keep_alives(false);
    ASSERT_TRUE(wait_events("bluetooth_disconnect", 1));
    EXPECT_TRUE(instrument.wait_closed(kWait));
    // The link is no longer stored, so a send now gets the null success answer, and both loops
    // finish.
    EXPECT_TRUE(send("MEAS\r\n").success);
    EXPECT_TRUE(wait_until([] { return hooks::running_loops() == 0; }));
}

struct SendFailureCase {
    const char* call;
    sim::Fault fault;
};

// Each case fails a send at a different point: the write, the store call, the store's completion,
// or the connection-status read. Every case starts over on a freshly opened link.
TEST_F(LinkFixture, FailedWriteOrStoreRejectsTheSendOnlyAndTheKeepAliveTearsDown) {
    const SendFailureCase cases[] = {
        {"DataWriter.WriteString", fault(winrt::E_FAIL, 1, u"write failed")},
        {"DataWriter.StoreAsync", fault(winrt::E_OUTOFMEMORY, 1)},
        {"DataWriter.StoreAsync", fault(winrt::HRESULT_CONNECTION_RESET, 1, u"", sim::FaultAt::Completion)},
        {"BluetoothDevice.get_ConnectionStatus", fault(winrt::E_ACCESSDENIED, 1)},
    };
    add_instrument("dev");
    for (const auto& c : cases) {
        // Events are cleared so the disconnect count below covers only this case's link.
        app->clear_events();
        hooks::hold_keep_alives(true);
        auto instrument = open_link("dev");
        // The receive loop reads the status too; let it settle on its load first.
        ASSERT_TRUE(instrument.wait_load_pending(kWait));
        // The fault fires once, so it hits this send and the next send ("y") goes through.
        sim::inject_fault(c.call, c.fault);
        auto r = send("x");
        EXPECT_FALSE(r.success) << c.call;
        EXPECT_THAT(r.text(), StartsWith("Windows error: ")) << c.call;
        EXPECT_THAT(r.text(), testing::EndsWith(code_text(c.fault.code))) << c.call;
        // The command never tears the link down; the keep-alive does, when its own send fails.
        EXPECT_FALSE(instrument.closed()) << c.call;
        EXPECT_TRUE(send("y").success) << c.call;
        // The same fault is armed again, this time for the keep-alive's own send once it is
        // released, so that failure ends the link.
        sim::inject_fault(c.call, c.fault);
        hooks::hold_keep_alives(false);
        ASSERT_TRUE(wait_events("bluetooth_disconnect", 1)) << c.call;
        EXPECT_TRUE(instrument.closed()) << c.call;
        EXPECT_TRUE(wait_until([] { return hooks::running_loops() == 0; })) << c.call;
        // A keep-alive failure ends the link with only a disconnect event, never an async error
        // event.
        EXPECT_TRUE(events_named("bluetooth_async_error").empty()) << c.call;
        // Faults still armed would otherwise carry into the next case's open_link.
        sim::clear_faults();
    }
}

TEST_F(LinkFixture, KeepAliveAtTheRealPace) {
    // A pause of 0ms leaves the keep-alive at its own pace, so the CRLF wait below allows 15s.
    hooks::set_keep_alive_pause(0ms);  // the real 5 seconds
    add_instrument("dev");
    auto instrument = open_link("dev");
    EXPECT_EQ(instrument.receive_exactly(2, 15s), "\r\n");
    auto r = call("disconnect_bluetooth");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(events_named("bluetooth_disconnect").size(), 1u);
}

// ---- receiving ----

struct ReceiveCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
};

// Receives are read in loads of at most 20 bytes, each giving one message event. The events
// accumulate across cases, so the expected list grows and is compared whole.
TEST_F(LinkFixture, EachLoadOfAtMostTwentyBytesIsOneEvent) {
    const ReceiveCase cases[] = {
        {"25 bytes", "0123456789ABCDEFGHIJKLMNO", {"0123456789ABCDEFGHIJ", "KLMNO"}},
        {"exactly 20", "%R1P,0,0:0,12.3456\r\n", {"%R1P,0,0:0,12.3456\r\n"}},
        {"two replies in 40 bytes", "%R1P,0,0:0,11111111\r\n%R1P,0,0:0,222222\r\n",
         {"%R1P,0,0:0,11111111\r", "\n%R1P,0,0:0,222222\r\n"}},
        {"whole characters on both sides", "aaaaaaaaaaaaaaaaaa\xc3\xa9\xc3\xa9", {"aaaaaaaaaaaaaaaaaa\xc3\xa9", "\xc3\xa9"}},
    };
    add_instrument("dev");
    hooks::hold_keep_alives(true);
    auto instrument = open_link("dev");
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        // A load is pending, so it completes with the first 20 bytes at once.
        ASSERT_TRUE(instrument.wait_load_pending(kWait)) << c.name;
        instrument.send(c.bytes);
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        ASSERT_TRUE(wait_events("bluetooth_message", expected.size())) << c.name;
        EXPECT_EQ(messages(), expected) << c.name;
    }
}

// 19 'a's followed by the two bytes of é make 21 bytes. The 20-byte load ends in the middle of é,
// and decoding it fails with HRESULT_NO_UNICODE_TRANSLATION.
TEST_F(LinkFixture, CharacterSplitByTheLoadIsAReadFailureThatKeepsTheLink) {
    add_instrument("dev");
    auto instrument = open_link("dev");
    instrument.send(std::string(19, 'a') + "\xc3\xa9");
    ASSERT_TRUE(wait_events("bluetooth_async_error", 1));
    auto errors = events_named("bluetooth_async_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0].value().get<std::string>(), StartsWith("Windows error: "));
    EXPECT_THAT(errors[0].value().get<std::string>(), HasSubstr(code_text(winrt::HRESULT_NO_UNICODE_TRANSLATION)));
    EXPECT_TRUE(messages().empty());
    // The link and the keep-alive go on.
    EXPECT_TRUE(wait_until([] { return hooks::running_loops() == 1; }));
    (void)instrument.take_received();
    EXPECT_EQ(instrument.receive_exactly(2, kWait), "\r\n");
    EXPECT_FALSE(instrument.closed());
    EXPECT_TRUE(disconnect().success);
    EXPECT_EQ(events_named("bluetooth_disconnect").size(), 1u);
    EXPECT_EQ(events_named("bluetooth_async_error").size(), 1u);
}

struct ReadFailureCase {
    const char* name;
    const char* call;
    sim::Fault fault;
    // An empty event means an aborted operation, which must end the receive loop without reporting
    // anything.
    std::string event;  // the error event's payload; empty: no event
};

class ReadFailures : public LinkFixture, public testing::WithParamInterface<ReadFailureCase> {};

// The fault is armed before the link opens, so the receive loop's first load, read or status check
// fails once "hello" arrives.
TEST_P(ReadFailures, ReportOnceEndTheReceiveLoopAndKeepTheLink) {
    const auto& c = GetParam();
    add_instrument("dev");
    hooks::hold_keep_alives(true);
    sim::inject_fault(c.call, c.fault);
    auto instrument = open_link("dev");
    instrument.send("hello");
    // Only the send loop should still run; the receive loop exits after its single failure.
    EXPECT_TRUE(wait_until([] { return hooks::running_loops() == 1; })) << "the receive loop should end";
    const auto errors = events_named("bluetooth_async_error");
    if (c.event.empty()) {
        EXPECT_TRUE(errors.empty());
    } else {
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].value().get<std::string>(), c.event);
    }
    EXPECT_TRUE(messages().empty());
    // Sending still works after the receive loop ends; the link itself stays open.
    EXPECT_TRUE(send("ping").success);
    EXPECT_EQ(instrument.take_received(), "ping");

    hooks::hold_keep_alives(false);
    EXPECT_TRUE(disconnect().success);
    EXPECT_EQ(events_named("bluetooth_disconnect").size(), 1u);
    // Disconnecting adds a disconnect event but no further error event.
    EXPECT_EQ(events_named("bluetooth_async_error").size(), errors.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFailures,
    testing::Values(
        ReadFailureCase{"LoadFailsAtOnce", "DataReader.LoadAsync", fault(winrt::E_FAIL, 1, u"boom"),
                        "Windows error: boom (0x80004005)"},
        ReadFailureCase{"LoadCompletesWithFailure", "DataReader.LoadAsync",
                        fault(winrt::E_ACCESSDENIED, 1, u"denied", sim::FaultAt::Completion),
                        "Windows error: denied (0x80070005)"},
        ReadFailureCase{"ReadStringFails", "DataReader.ReadString", fault(winrt::E_FAIL, 1, u"no text"),
                        "Windows error: no text (0x80004005)"},
        ReadFailureCase{"StatusReadFails", "BluetoothDevice.get_ConnectionStatus", fault(winrt::E_FAIL, 1, u"status"),
                        "Windows error: status (0x80004005)"},
        ReadFailureCase{"AbortedLoadEndsQuietly", "DataReader.LoadAsync",
                        fault(winrt::HRESULT_OPERATION_ABORTED, 1, u"", sim::FaultAt::Completion), ""},
        ReadFailureCase{"AbortedReadEndsQuietly", "DataReader.ReadString",
                        fault(winrt::HRESULT_OPERATION_ABORTED, 1), ""},
        ReadFailureCase{"AbortedStatusReadEndsQuietly", "BluetoothDevice.get_ConnectionStatus",
                        fault(winrt::HRESULT_OPERATION_ABORTED, 1), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// While emitting fails, the incoming "lost" cannot be delivered, which ends the receive loop. With
// no loop left to read it, the later "unread" never becomes a message.
TEST_F(LinkFixture, FailedMessageEmitEndsTheReceiveLoopOnly) {
    add_instrument("dev");
    auto instrument = open_link("dev");
    ASSERT_TRUE(instrument.wait_load_pending(kWait));
    app->set_emit_failure(true);
    instrument.send("lost");
    EXPECT_TRUE(wait_until([] { return hooks::running_loops() == 1; }));
    app->set_emit_failure(false);
    instrument.send("unread");
    EXPECT_TRUE(messages().empty());
    (void)instrument.take_received();
    EXPECT_EQ(instrument.receive_exactly(2, kWait), "\r\n");  // the keep-alive goes on
    EXPECT_TRUE(send("ping").success);

    // The receive half of the close fails, so the send loop is not awaited;
    // with the link cleared it ends at its next pass without an event.
    park_keep_alives();
    EXPECT_TRUE(disconnect().success);
    EXPECT_TRUE(instrument.closed());
    // One loop, the parked send loop, is still running after the disconnect answered.
    EXPECT_EQ(hooks::running_loops(), 1u);
    hooks::hold_keep_alives(false);
    EXPECT_TRUE(wait_until([] { return hooks::running_loops() == 0; }));
    // A second disconnect finds nothing stored. No bluetooth_disconnect event is emitted at any
    // point in this test.
    EXPECT_TRUE(disconnect().success);
    EXPECT_TRUE(events_named("bluetooth_disconnect").empty());
}

// Hang-up gives a single empty message and ends the receive loop. Once released, the keep-alive
// notices the lost link and reports the disconnect.
TEST_F(LinkFixture, HungUpInstrumentGivesOneEmptyMessage) {
    add_instrument("dev");
    hooks::hold_keep_alives(true);
    auto instrument = open_link("dev");
    ASSERT_TRUE(instrument.wait_load_pending(kWait));
    instrument.hang_up();
    EXPECT_TRUE(wait_until([] { return hooks::running_loops() == 1; }));
    EXPECT_EQ(messages(), std::vector<std::string>{""});
    hooks::hold_keep_alives(false);
    EXPECT_TRUE(wait_events("bluetooth_disconnect", 1));
    EXPECT_TRUE(instrument.wait_closed(kWait));
}

TEST_F(LinkFixture, RepeatedEmptyLoadsEndTheReceiveLoopInsteadOfSpinning) {
    add_instrument("dev");
    hooks::hold_keep_alives(true);
    auto instrument = open_link("dev");
    // A second link to the device keeps it reporting Connected after the hang-up.
    auto other = vestoro::tasks::block_on(vestoro::bluetooth::open_connection("dev"));
    ASSERT_TRUE(other) << other.error().to_string();
    ASSERT_TRUE(instrument.wait_load_pending(kWait));
    instrument.hang_up();
    EXPECT_TRUE(wait_until([] { return hooks::running_loops() == 1; }));
    EXPECT_EQ(messages(), std::vector<std::string>{""});
    // Exactly two loads are expected: the one that produced the empty message and one more empty
    // one. After that the loop stops instead of loading again.
    EXPECT_EQ(sim::call_count("DataReader.LoadAsync"), 2u);
    hooks::hold_keep_alives(false);
    EXPECT_TRUE(wait_events("bluetooth_disconnect", 1));
}

TEST_F(LinkFixture, ReadOnALinkThisProgramClosedEndsQuietly) {
    add_instrument("dev");
    // Two links, so the device goes on reporting Connected after the Close.
    auto ours = vestoro::tasks::block_on(vestoro::bluetooth::open_connection("dev"));
    auto other = vestoro::tasks::block_on(vestoro::bluetooth::open_connection("dev"));
    ASSERT_TRUE(ours && other);
    ASSERT_TRUE(ours->close());
    // The close came between two loads: the next one would fail with
    // RO_E_CLOSED, which is no read failure to report.
    auto outcome = vestoro::tasks::block_on(ours->receive_message(20));
    EXPECT_TRUE(std::holds_alternative<vestoro::bluetooth::ReceiveEnded>(outcome))
        << (std::holds_alternative<vestoro::AppError>(outcome) ? std::get<vestoro::AppError>(outcome).to_string() : "text");
    ASSERT_TRUE(other->close());
}

// ---- disconnecting ----

TEST_F(LinkFixture, DisconnectWithoutALinkAnswersNullAndSendsNothing) {
    // With no link, the answer is null and no event of any kind is emitted.
    auto r = disconnect();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.json, "null");
    EXPECT_TRUE(app->events().empty());
}

TEST_F(LinkFixture, DisconnectEndsTheLinkAfterTheDisconnectEvent) {
    add_instrument("dev");
    auto instrument = open_link("dev");
    // Waiting for a pending load ensures the Close interrupts an actual read.
    ASSERT_TRUE(instrument.wait_load_pending(kWait));
    auto r = disconnect();
    ASSERT_TRUE(r.success) << r.json;
    EXPECT_EQ(r.json, "null");
    // The event came first; both loops were awaited; the read cut by the
    // Close ended quietly.
    EXPECT_EQ(events_named("bluetooth_disconnect").size(), 1u);
    EXPECT_EQ(hooks::running_loops(), 0u);
    EXPECT_TRUE(events_named("bluetooth_async_error").empty());
    EXPECT_TRUE(instrument.closed());
    EXPECT_TRUE(send("MEAS\r\n").success);
    EXPECT_EQ(instrument.take_received().find("MEAS"), std::string::npos);

    // A repeated disconnect succeeds and emits no second event.
    EXPECT_TRUE(disconnect().success);
    EXPECT_EQ(events_named("bluetooth_disconnect").size(), 1u);
}

TEST_F(LinkFixture, DisconnectAfterALostLinkHasNothingToDo) {
    add_instrument("dev");
    auto instrument = open_link("dev");
    sim::disconnect_device(u"dev");
    ASSERT_TRUE(wait_events("bluetooth_disconnect", 1));
    EXPECT_TRUE(instrument.wait_closed(kWait));
    EXPECT_TRUE(wait_until([] { return hooks::running_loops() == 0; }));
    // Close calls made by the lost link's own teardown are counted first, so the check below shows
    // this disconnect adds no Close call.
    const auto closes = sim::call_count("StreamSocket.Close");
    EXPECT_TRUE(disconnect().success);
    EXPECT_EQ(sim::call_count("StreamSocket.Close"), closes);
    EXPECT_EQ(events_named("bluetooth_disconnect").size(), 1u);
}

// The first Close succeeds and cuts the pending read. Every later Close, including the final one,
// fails, so the disconnect is rejected and the link stays stored.
TEST_F(LinkFixture, FailingFinalCloseRejectsAndKeepsTheConnection) {
    add_instrument("dev");
    hooks::hold_keep_alives(true);
    auto instrument = open_link("dev");
    auto pending = app->invoke("disconnect_bluetooth", json::object());
    ASSERT_TRUE(instrument.wait_closed(kWait));  // the first Close cut the read
    sim::inject_fault("StreamSocket.Close", fault(winrt::E_FAIL, sim::kAlways, u"cannot close"));
    hooks::hold_keep_alives(false);
    ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
    auto r = pending.get();
    EXPECT_FALSE(r.success);
    // The rejection carries the fault's message and code, formatted like the other Windows errors.
    EXPECT_EQ(r.text(), "Windows error: cannot close (0x80004005)");
    // The keep-alive loop's own Close failed too: no event.
    EXPECT_TRUE(events_named("bluetooth_disconnect").empty());
    EXPECT_EQ(hooks::running_loops(), 0u);
    // Still stored: its device reports itself disconnected.
    EXPECT_EQ(send("x").text(), kDisconnected);

    // With faults cleared, a disconnect clears the stored link, so the next send gets the null
    // success answer. Even then no disconnect event appears.
    sim::clear_faults();
    EXPECT_TRUE(disconnect().success);
    EXPECT_TRUE(send("x").success);
    EXPECT_TRUE(events_named("bluetooth_disconnect").empty());
}

TEST_F(LinkFixture, FailingFirstCloseWaitsForTheReadThenClearsTheLink) {
    add_instrument("dev");
    auto instrument = open_link("dev");
    ASSERT_TRUE(instrument.wait_load_pending(kWait));
    // Only the first Close fails, so the pending read is not cut. The receive loop keeps waiting
    // until data arrives.
    sim::inject_fault("StreamSocket.Close", fault(winrt::E_FAIL, 1));
    auto pending = app->invoke("disconnect_bluetooth", json::object());
    // The receive loop still holds its read; data ends it.
    EXPECT_TRUE(wait_until([] { return sim::call_count("StreamSocket.Close") >= 1; }));
    instrument.send("late");
    ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
    // The disconnect succeeds once the read ends, and both loops finish.
    EXPECT_TRUE(pending.get().success);
    EXPECT_TRUE(instrument.closed());
    EXPECT_TRUE(wait_until([] { return hooks::running_loops() == 0; }));
}

TEST_F(LinkFixture, ConnectAfterAFailedReceiveHalfAwaitsTheOldSendLoop) {
    add_instrument("dev");
    auto first = open_link("dev");
    ASSERT_TRUE(first.wait_load_pending(kWait));
    app->set_emit_failure(true);
    first.send("lost");
    ASSERT_TRUE(wait_until([] { return hooks::running_loops() == 1; }));  // the receive loop ended
    app->set_emit_failure(false);
    // Parking keeps the old send loop alive while the new connect runs, so the test can see
    // whether that loop is waited for or dropped.
    park_keep_alives();  // the old send loop waits in its pause
    auto connecting = app->invoke("connect_bluetooth_device", {{"deviceId", "dev"}});
    // No loop of the old link is left running with nobody holding it.
    if (connecting.wait_for(300ms) == std::future_status::ready) {
        EXPECT_EQ(hooks::running_loops(), 2u) << "the old send loop was dropped while still running";
    }
    hooks::hold_keep_alives(false);
    ASSERT_EQ(connecting.wait_for(kWait), std::future_status::ready);
    auto r = connecting.get();
    ASSERT_TRUE(r.success) << r.json;
    EXPECT_EQ(hooks::running_loops(), 2u);
    EXPECT_TRUE(first.closed());
    auto second = sim::accept(u"dev", kWait);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->closed());
}

// ---- a close and a connect that overlap ----

// A close that has stopped the old link's loops is held just before it asks
// for the write lock; a connect sent meanwhile to a silent instrument must
// neither make the close wait behind its receive loop's read nor have its
// new link ended by that close without a word to the page.
class CloseThenConnect : public LinkFixture, public testing::WithParamInterface<const char*> {};

TEST_P(CloseThenConnect, TheConnectWaitsForTheCloseAndItsLinkStaysOpen) {
    // The parameter names the command that closes the link; it is one of the two command names
    // instantiated below.
    const std::string closer = GetParam();
    add_instrument("sim-1");
    auto first = open_link("sim-1");

    // Held closes stop after the old link's loops have ended. held_closes shows when the close has
    // reached that point.
    hooks::hold_closes(true);
    auto closing = app->invoke(closer, json::object());
    ASSERT_TRUE(wait_until([] { return hooks::held_closes() == 1; }));
    EXPECT_TRUE(first.closed());
    auto connecting = app->invoke("connect_bluetooth_device", {{"deviceId", "sim-1"}});
    // Until the close is done, the connect has not reached the platform.
    auto early = sim::accept(u"sim-1", 300ms);
    EXPECT_FALSE(early) << "the connect stored a link while the close was still to clear the state";
    if (early) {
        ASSERT_TRUE(early->wait_load_pending(kWait));
    }
    hooks::hold_closes(false);

    const bool closed_in_time = closing.wait_for(kWait) == std::future_status::ready;
    EXPECT_TRUE(closed_in_time) << closer << " waits behind the new link's pending read";
    // If the close never finished and a link did appear, sending data ends that read so the
    // remaining checks can run instead of hanging.
    if (!closed_in_time && early) {
        early->send("wake");  // ends the wait, so the test can go on
    }
    ASSERT_EQ(closing.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(closing.get().success);
    ASSERT_EQ(connecting.wait_for(kWait), std::future_status::ready);
    auto connected = connecting.get();
    ASSERT_TRUE(connected.success) << connected.json;

    // The link the connect answered null for is open and served.
    auto second = early ? std::move(early) : sim::accept(u"sim-1", kWait);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->closed());
    // Both loops of the new link run. One disconnect event (the close's) so far; the final
    // disconnect adds the second.
    EXPECT_EQ(hooks::running_loops(), 2u);
    park_keep_alives();
    (void)second->take_received();
    ASSERT_TRUE(send("ping").success);
    EXPECT_EQ(second->take_received(), "ping");
    EXPECT_EQ(events_named("bluetooth_disconnect").size(), 1u);
    hooks::hold_keep_alives(false);
    EXPECT_TRUE(disconnect().success);
    EXPECT_EQ(events_named("bluetooth_disconnect").size(), 2u);
}

// The two closers are run as separately named cases of the same scenario.
INSTANTIATE_TEST_SUITE_P(Closers, CloseThenConnect, testing::Values("disconnect_bluetooth", "start_bluetooth_watcher"),
                         [](const auto& info) { return std::string(info.param); });
