/*
 * Tests the simulated Windows Runtime layer through the interfaces the program uses. It covers
 * HSTRING handling and UTF-8 conversion, activation by class name, async operations and their
 * completion threads, device enumeration and watchers, Bluetooth lookup and RFCOMM links, and
 * socket data through DataReader and DataWriter. It also covers injected faults and a TCP loopback
 * instrument configured from JSON. Tests set up devices with sim::add_device or sim::load_devices
 * and then drive them through factories and helpers such as connect, await_blocking, load_and_read
 * and write_and_store. Probes from sim::last_watcher and sim::accept play the platform's side:
 * they send bytes, hold stores or stops, and report pending loads. Tests wait for those states
 * before closing, counting or comparing, because completions and events arrive on platform
 * threads.
 */
#include "winrt_test_support.h"

#include "vestoro/text/unicode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

using namespace winrt_test;
using winrt::DeviceWatcherStatus;
using winrt::E_BOUNDS;
using winrt::E_ILLEGAL_METHOD_CALL;
using winrt::S_OK;

namespace {

// Builds an owning HString from a UTF-16 view, as shorthand for the tests.
HString hs(std::u16string_view s) { return HString(s); }

// The default for services is one default-constructed ServiceSpec, so a device built without
// naming services still has a single service.
sim::DeviceSpec device(std::u16string id, std::u16string name, std::vector<sim::ServiceSpec> services = {{}}) {
    sim::DeviceSpec d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.services = std::move(services);
    return d;
}

// A service UUID other than kSerialPortServiceUuid. Devices that use only this UUID list no
// services under the serial-port filter.
constexpr winrt::GUID kOtherService = winrt::make_guid("00001105-0000-1000-8000-00805F9B34FB");

}  // namespace

// ---------------------------------------------------------------- strings

TEST(HStringTest, CreateDuplicateDeleteAndRawBuffer) {
    HSTRING a = nullptr;
    // The length is counted in UTF-16 units: 3 here, with no terminator included.
    ASSERT_EQ(winrt::WindowsCreateString(u"abc", 3, &a), S_OK);
    HSTRING b = nullptr;
    ASSERT_EQ(winrt::WindowsDuplicateString(a, &b), S_OK);
    EXPECT_EQ(a, b);  // the same string, one more reference
    UINT32 n = 0;
    const char16_t* p = winrt::WindowsGetStringRawBuffer(b, &n);
    EXPECT_EQ(n, 3u);
    // Building a std::u16string from the bare pointer only works because the buffer ends in NUL.
    EXPECT_EQ(std::u16string(p), u"abc");  // NUL-terminated
    winrt::WindowsDeleteString(a);
    EXPECT_EQ(winrt::view(b), u"abc");  // still held by `b`
    winrt::WindowsDeleteString(b);

    // The empty text is the null string, and null reads as empty.
    HSTRING e = reinterpret_cast<HSTRING>(1);
    // e starts non-null, so the test can see that creating an empty string writes nullptr instead
    // of leaving the output alone.
    ASSERT_EQ(winrt::WindowsCreateString(u"", 0, &e), S_OK);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(winrt::WindowsGetStringLen(nullptr), 0u);
    // Even a null string yields a readable buffer pointer.
    EXPECT_NE(winrt::WindowsGetStringRawBuffer(nullptr, &n), nullptr);
    EXPECT_EQ(winrt::WindowsDeleteString(nullptr), S_OK);
    // A null source with a non-zero length is refused with E_POINTER.
    EXPECT_EQ(winrt::WindowsCreateString(nullptr, 2, &e), winrt::E_POINTER);
}

TEST(HStringTest, KeepsEmbeddedNulAndCopiesShareOneString) {
    // Three UTF-16 units with a NUL in the middle. A NUL-terminated path would stop after the
    // first unit.
    const std::u16string with_nul(u"a\0b", 3);
    HString s(with_nul);
    EXPECT_EQ(s.view(), with_nul);
    // A copy shares the same handle, like WindowsDuplicateString above.
    HString copy = s;
    EXPECT_EQ(copy.get(), s.get());
    HString moved = std::move(copy);
    // The moved-from HString holds null after the move.
    EXPECT_EQ(copy.get(), nullptr);
    EXPECT_TRUE(moved == s);
}

// One input for the UTF-8 to UTF-16 conversion: a label for the test name, the bytes, and the
// expected UTF-16 result.
struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

class HStringUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(HStringUtf8, ConvertsWithReplacementCharacter) {
    const auto& c = GetParam();
    EXPECT_EQ(HString::from_utf8(c.utf8).view(), c.utf16);
}

// Ill-formed input maps to U+FFFD in different ways. A lone continuation byte gives one
// replacement, the truncated three-byte sequence gives one, and the overlong two-byte form gives
// two.
INSTANTIATE_TEST_SUITE_P(
    Cases, HStringUtf8,
    testing::Values(Utf8Case{"ascii", "System.Devices.Aep.SignalStrength", u"System.Devices.Aep.SignalStrength"},
                    Utf8Case{"two_and_four_bytes", "\xC3\xA9\xF0\x9F\x93\xA1", u"\u00E9\U0001F4E1"},
                    Utf8Case{"lone_continuation", "a\x80z", u"a\uFFFDz"},
                    Utf8Case{"cut_sequence", "\xE2\x82", u"\uFFFD"},
                    Utf8Case{"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(HStringTest, UnpairedSurrogatesBecomeReplacementInUtf8) {
    // 0xD800 is a high surrogate with no low surrogate after it, and 0xDC00 is a low surrogate
    // with no high surrogate before it. Each becomes the three-byte UTF-8 form of U+FFFD.
    const char16_t units[] = {u'x', 0xD800, u'y', 0xDC00};
    HString s(std::u16string_view(units, 4));
    EXPECT_EQ(s.to_utf8(), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

// ---------------------------------------------------------------- activation

TEST_F(SimTest, ActivationByRuntimeClassName) {
    // f starts non-null, so the test can see that a failed lookup clears the output.
    void* f = reinterpret_cast<void*>(1);
    HString unknown = hs(u"Windows.Devices.Nothing");
    EXPECT_EQ(winrt::RoGetActivationFactory(unknown.get(), &winrt::IDeviceInformationStatics::iid, &f),
              winrt::REGDB_E_CLASSNOTREG);
    EXPECT_EQ(f, nullptr);

    // A class answers its own factory interface only.
    auto wrong = winrt::get_activation_factory<winrt::IBluetoothDeviceStatics>(winrt::kDeviceInformationClass);
    // Asking a class for another class's factory interface fails with E_NOINTERFACE, not with
    // REGDB_E_CLASSNOTREG.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), winrt::E_NOINTERFACE);

    auto socket = winrt::activate_instance<winrt::IStreamSocket>(winrt::kStreamSocketClass);
    ASSERT_TRUE(socket);
    EXPECT_TRUE((*socket).as<winrt::IClosable>());
    HString name;
    ASSERT_EQ((*socket)->GetRuntimeClassName(name.put()), S_OK);
    EXPECT_EQ(name.view(), u"Windows.Networking.Sockets.StreamSocket");

    // DataReader is not activated without arguments here; the layer reports it as not registered.
    auto reader = winrt::activate_instance<winrt::IDataReader>(winrt::kDataReaderClass);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), winrt::REGDB_E_CLASSNOTREG);
}

// ---------------------------------------------------------------- async operations

TEST_F(SimTest, OperationCompletesOnPlatformThreadAndAwaitsAgain) {
    ASSERT_TRUE(sim::add_device(device(u"dev-1", u"Station")));
    auto statics = factory<winrt::IBluetoothDeviceStatics>(winrt::kBluetoothDeviceClass);
    ComPtr<winrt::IAsyncOperation<winrt::IBluetoothDevice*>> op;
    HString id = hs(u"dev-1");
    ASSERT_EQ(statics->FromIdAsync(id.get(), op.put()), S_OK);

    // A completion handler of our own sees where the platform calls it.
    struct Handler final : TestObject<winrt::IAsyncOperationCompletedHandler<winrt::IBluetoothDevice*>> {
        // Records the status, the thread, and whether it runs on a runtime worker, then wakes the
        // waiting test under the same mutex.
        HRESULT Invoke(winrt::IAsyncOperation<winrt::IBluetoothDevice*>*, winrt::AsyncStatus s) override {
            std::lock_guard lk(m);
            status = s;
            thread = std::this_thread::get_id();
            on_worker = tasks::Runtime::on_worker_thread();
            called = true;
            cv.notify_all();
            return S_OK;
        }
        std::mutex m;
        std::condition_variable cv;
        // on_worker starts true, so the EXPECT_FALSE below only passes if Invoke really ran off
        // the worker threads.
        bool called = false, on_worker = true;
        winrt::AsyncStatus status{};
        std::thread::id thread;
    };
    auto handler = ComPtr<Handler>::attach(new Handler);
    ASSERT_EQ(op->put_Completed(handler.get()), S_OK);
    // The handler can be assigned once; a second assignment is refused with
    // E_ILLEGAL_DELEGATE_ASSIGNMENT.
    EXPECT_EQ(op->put_Completed(handler.get()), winrt::E_ILLEGAL_DELEGATE_ASSIGNMENT);
    {
        std::unique_lock lk(handler->m);
        // A bounded wait, so a completion that is never delivered fails the test instead of
        // hanging it.
        ASSERT_TRUE(handler->cv.wait_for(lk, kWait, [&] { return handler->called; }));
        EXPECT_EQ(handler->status, winrt::AsyncStatus::Completed);
        // The completion handler runs on a platform thread and not on a tasks::Runtime worker.
        // Awaiting, by contrast, resumes on a worker, as checked below.
        EXPECT_FALSE(handler->on_worker);
        EXPECT_NE(handler->thread, std::this_thread::get_id());
    }

    // Awaiting a completed operation, twice, yields the same device each time.
    auto first = await_blocking(op);
    auto second = await_blocking(op);
    ASSERT_TRUE(first.result && second.result);
    EXPECT_TRUE(*first.result);
    // Both awaits return the same device object, not two objects created separately.
    EXPECT_EQ(first.result->get(), second.result->get());
    EXPECT_TRUE(first.resumed_on_worker);
    op.reset();
    // count is the handler's reference count. Releasing the operation leaves only the test's
    // reference.
    EXPECT_EQ(handler->count.load(), 1u);  // the operation let go of its handler
}

TEST_F(SimTest, AwaitingPendingOperationResumesOnWorker) {
    ASSERT_TRUE(sim::add_device(device(u"dev-1", u"Station")));
    auto c = connect(u"dev-1");
    ASSERT_TRUE(c);
    auto inst = sim::accept(u"dev-1", kWait);
    ASSERT_TRUE(inst);

    ComPtr<winrt::DataReaderLoadOperation> op;
    // Nothing has been sent yet, so this load stays pending.
    ASSERT_EQ(c->reader->LoadAsync(20, op.put()), S_OK);
    UINT32 n = 0;
    EXPECT_EQ(op->GetResults(&n), E_ILLEGAL_METHOD_CALL);  // not yet completed
    // The coroutine takes the operation by value, so it keeps the operation alive while suspended.
    // It reports the result together with the thread kind it resumed on.
    auto waiting = tasks::spawn([](ComPtr<winrt::DataReaderLoadOperation> o) -> tasks::Task<Awaited<winrt::AsyncResult<UINT32>>> {
        auto r = co_await winrt::await_async(o);
        co_return Awaited<winrt::AsyncResult<UINT32>>{r, {}, 0, tasks::Runtime::on_worker_thread()};
    }(op));
    // Waiting until the instrument sees the load pending makes the send arrive while the await is
    // suspended, not before it.
    ASSERT_TRUE(inst->wait_load_pending(kWait));
    inst->send("hi");
    auto r = std::move(waiting).wait();
    ASSERT_TRUE(r && r->result);
    // The reader from connect loads partially, so the load completes with the 2 bytes sent instead
    // of waiting for the 20 requested.
    EXPECT_EQ(*r->result, 2u);
    EXPECT_TRUE(r->resumed_on_worker);
    // Awaiting again gives the same count at once.
    auto again = await_blocking(op);
    ASSERT_TRUE(again.result);
    EXPECT_EQ(*again.result, 2u);
}

TEST_F(SimTest, FailedOperationInstallsItsErrorInformationOnEachAwait) {
    ASSERT_TRUE(sim::add_device(device(u"dev-1", u"Station")));
    // The fault fires once, with a message, at completion time rather than on the call itself.
    sim::inject_fault("BluetoothDevice.FromIdAsync",
                      {winrt::HRESULT_DEVICE_NOT_CONNECTED, 1, u"radio is off", sim::FaultAt::Completion});
    auto statics = factory<winrt::IBluetoothDeviceStatics>(winrt::kBluetoothDeviceClass);
    ComPtr<winrt::IAsyncOperation<winrt::IBluetoothDevice*>> op;
    HString id = hs(u"dev-1");
    ASSERT_EQ(statics->FromIdAsync(id.get(), op.put()), S_OK);  // the call itself succeeds
    // Both awaits report the code and the text, so the error information is installed on each
    // await and not used up by the first one.
    for (int i = 0; i < 2; ++i) {
        auto a = await_blocking(op);
        ASSERT_FALSE(a.result);
        EXPECT_EQ(a.result.error(), winrt::HRESULT_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(a.error_text, u"radio is off");
        EXPECT_EQ(a.error_code, winrt::HRESULT_DEVICE_NOT_CONNECTED);
    }
    // The same operation seen as IAsyncInfo must report status Error and the injected code.
    auto info = op.as<winrt::IAsyncInfo>();
    ASSERT_TRUE(info);
    winrt::AsyncStatus status{};
    HRESULT code = 0;
    info->get_Status(&status);
    info->get_ErrorCode(&code);
    EXPECT_EQ(status, winrt::AsyncStatus::Error);
    EXPECT_EQ(code, winrt::HRESULT_DEVICE_NOT_CONNECTED);
}

TEST_F(SimTest, FailureWithoutMessageCarriesTheMessageTableText) {
    // The service's connect result is HRESULT_CONNECTION_REFUSED with no message, so the await has
    // to supply the system text for that code.
    ASSERT_TRUE(sim::add_device(device(u"dev-1", u"Station", {{kOtherService, winrt::HRESULT_CONNECTION_REFUSED, {}}})));
    auto c = connect(u"dev-1", std::nullopt, 0);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), winrt::HRESULT_CONNECTION_REFUSED);
    // Awaited directly, to see the text the await installs.
    auto dev = device_from_id(u"dev-1");
    auto list = services_of(dev, std::nullopt);
    ComPtr<winrt::IRfcommDeviceService> service;
    ASSERT_EQ(list->GetAt(0, service.put()), S_OK);
    ComPtr<winrt::IHostName> host;
    HString name;
    service->get_ConnectionHostName(host.put());
    service->get_ConnectionServiceName(name.put());
    auto socket = winrt::activate_instance<winrt::IStreamSocket>(winrt::kStreamSocketClass);
    ComPtr<winrt::IAsyncAction> action;
    ASSERT_EQ((*socket)->ConnectAsync(host.get(), name.get(), action.put()), S_OK);
    auto a = await_blocking(action);
    ASSERT_FALSE(a.result);
    EXPECT_EQ(vestoro::text::utf16_to_utf8(a.error_text),
              "No connection could be made because the target machine actively refused it.\r\n");
    winrt::BluetoothConnectionStatus st{};
    dev->get_ConnectionStatus(&st);
    // A failed connect leaves the device Disconnected.
    EXPECT_EQ(st, winrt::BluetoothConnectionStatus::Disconnected);
}

// ---------------------------------------------------------------- enumeration

TEST_F(SimTest, FindAllListsPairedDevicesInOrderWithTheirReadFailures) {
    auto a = device(u"id-a", u"Alpha");
    auto b = device(u"id-b", u"Bravo");
    // Bravo is unpaired, so the paired selector must leave it out.
    b.paired = false;
    auto c = device(u"id-c", u"Charlie");
    // Charlie's name getter fails with E_ACCESSDENIED and a message, but the device is still
    // listed.
    c.name_read_failure = sim::ReadFailure{winrt::E_ACCESSDENIED, u"no name"};
    auto d = device(u"id-d", u"Delta");
    ASSERT_TRUE(sim::add_device(a) && sim::add_device(b) && sim::add_device(c) && sim::add_device(d));

    auto bt = factory<winrt::IBluetoothDeviceStatics>(winrt::kBluetoothDeviceClass);
    HString selector;
    ASSERT_EQ(bt->GetDeviceSelectorFromPairingState(true, selector.put()), S_OK);
    auto di = factory<winrt::IDeviceInformationStatics>(winrt::kDeviceInformationClass);
    ComPtr<winrt::IAsyncOperation<winrt::DeviceInformationCollection*>> op;
    ASSERT_EQ(di->FindAllAsync(selector.get(), op.put()), S_OK);
    auto r = await_blocking(op);
    ASSERT_TRUE(r.result && *r.result);
    auto& list = *r.result;

    UINT32 size = 0;
    ASSERT_EQ(list->get_Size(&size), S_OK);
    // Only the three paired devices are listed: Alpha, Charlie and Delta.
    ASSERT_EQ(size, 3u);
    std::vector<std::u16string> ids;
    for (UINT32 i = 0; i < size; ++i) {
        ComPtr<winrt::IDeviceInformation> info;
        ASSERT_EQ(list->GetAt(i, info.put()), S_OK);
        HString id, name;
        ASSERT_EQ(info->get_Id(id.put()), S_OK);
        ids.emplace_back(id.view());
        const HRESULT nr = info->get_Name(name.put());
        if (id.view() == u"id-c") {
            EXPECT_EQ(nr, winrt::E_ACCESSDENIED);
            // A failing getter leaves its message in the thread's error information, which
            // take_error_text collects.
            EXPECT_EQ(take_error_text(), u"no name");
        } else {
            EXPECT_EQ(nr, S_OK);
        }
    }
    // The devices are listed in the order they were added.
    EXPECT_EQ(ids, (std::vector<std::u16string>{u"id-a", u"id-c", u"id-d"}));

    ComPtr<winrt::IDeviceInformation> past(nullptr);
    // The error information is cleared first, so the text read afterwards can only come from
    // GetAt.
    winrt::SetErrorInfo(0, nullptr);
    // With a size of 3, index 3 is one past the end. It yields E_BOUNDS and a null output.
    EXPECT_EQ(list->GetAt(3, past.put()), E_BOUNDS);
    EXPECT_EQ(past, nullptr);
    EXPECT_EQ(vestoro::text::utf16_to_utf8(take_error_text()),
              "The operation attempted to access data outside the valid range\r\n");

    // The unpaired selector finds the other one.
    ASSERT_EQ(bt->GetDeviceSelectorFromPairingState(false, selector.put()), S_OK);
    ASSERT_EQ(di->FindAllAsync(selector.get(), op.put()), S_OK);
    auto unpaired = await_blocking(op);
    ASSERT_TRUE(unpaired.result);
    (*unpaired.result)->get_Size(&size);
    EXPECT_EQ(size, 1u);
}

TEST_F(SimTest, FilterThatIsNotUnderstoodFails) {
    auto di = factory<winrt::IDeviceInformationStatics>(winrt::kDeviceInformationClass);
    ComPtr<winrt::IAsyncOperation<winrt::DeviceInformationCollection*>> op;
    // A selector the simulation does not recognise is refused at the call itself with
    // E_INVALIDARG, not through a failing operation.
    HString bad = hs(u"System.Devices.Aep.ProtocolId:=\"{00000000-0000-0000-0000-000000000000}\"");
    EXPECT_EQ(di->FindAllAsync(bad.get(), op.put()), winrt::E_INVALIDARG);
    ComPtr<winrt::IDeviceWatcher> w;
    HString junk = hs(u"anything at all");
    EXPECT_EQ(di->CreateWatcher(junk.get(), nullptr, w.put()), winrt::E_INVALIDARG);
    // A refused CreateWatcher leaves the output null.
    EXPECT_EQ(w, nullptr);
}

// ---------------------------------------------------------------- watcher

namespace {

// The paired selector used by the watcher tests. The probe reports it back exactly as given.
const std::u16string kWatcherFilter =
    u"System.Devices.DevObjectType:=5 AND System.Devices.Aep.ProtocolId:=\"{E0CBF06C-CD8B-4647-BB8A-263B43F0F974}\" "
    u"AND System.Devices.Aep.IsPaired:=System.StructuredQueryType.Boolean#True";

// Uses EXPECT rather than ASSERT so that it can return a value. On failure the caller gets a null
// watcher. props is optional extra properties.
ComPtr<winrt::IDeviceWatcher> make_watcher(TestIterable* props = nullptr) {
    auto di = factory<winrt::IDeviceInformationStatics>(winrt::kDeviceInformationClass);
    ComPtr<winrt::IDeviceWatcher> w;
    HString filter(kWatcherFilter);
    EXPECT_EQ(di->CreateWatcher(filter.get(), props, w.put()), S_OK);
    return w;
}

// Reads the watcher's status and checks that the getter itself succeeded.
DeviceWatcherStatus status_of(const ComPtr<winrt::IDeviceWatcher>& w) {
    DeviceWatcherStatus s{};
    EXPECT_EQ(w->get_Status(&s), S_OK);
    return s;
}

}  // namespace

TEST_F(SimTest, CreateWatcherWalksTheIterableAndKeepsItForTheWatchersLife) {
    auto props = ComPtr<TestIterable>::attach(new TestIterable({u"System.Devices.Aep.SignalStrength", u"Second"}));
    auto w = make_watcher(props.get());
    ASSERT_TRUE(w);
    // Walking two items takes one First, then a Current and a MoveNext for each item, so 2 and 2.
    // The last MoveNext reports the end.
    EXPECT_EQ(props->firsts.load(), 1);
    EXPECT_EQ(props->currents.load(), 2);
    EXPECT_EQ(props->move_nexts.load(), 2);
    auto probe = sim::last_watcher();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->additional_properties(),
              (std::vector<std::u16string>{u"System.Devices.Aep.SignalStrength", u"Second"}));
    EXPECT_EQ(probe->filter(), kWatcherFilter);
    // A new watcher is in Created until Start.
    EXPECT_EQ(probe->status(), DeviceWatcherStatus::Created);
    EXPECT_EQ(props->count.load(), 2u);  // ours and the watcher's
    w.reset();
    // Releasing the watcher drops its reference to the iterable.
    EXPECT_EQ(props->count.load(), 1u);
}

TEST_F(SimTest, CreateWatcherFailsWithTheIteratorsError) {
    // With a second argument of 1 the iterable is set up so that CreateWatcher fails with
    // E_GENERIC_FAILURE and the iterator's message.
    auto props = ComPtr<TestIterable>::attach(new TestIterable({u"a", u"b"}, 1));
    auto di = factory<winrt::IDeviceInformationStatics>(winrt::kDeviceInformationClass);
    ComPtr<winrt::IDeviceWatcher> w;
    HString filter(kWatcherFilter);
    EXPECT_EQ(di->CreateWatcher(filter.get(), props.get(), w.put()), winrt::E_GENERIC_FAILURE);
    EXPECT_EQ(take_error_text(), u"Iterator empty!");
    EXPECT_EQ(w, nullptr);
    // The failed create kept no reference to the iterable.
    EXPECT_EQ(props->count.load(), 1u);
}

// One step of a status sequence: an operation, the HRESULT it must return, and the status that
// must follow. Probe steps leave r at S_OK.
struct StatusStep {
    enum Op { Start, Stop, CompleteStop, CompleteEnumeration } op;
    HRESULT expected;
    DeviceWatcherStatus after;
};
// hold_stops makes each Stop remain in Stopping until the probe completes it.
struct StatusCase {
    const char* name;
    bool hold_stops;
    std::vector<StatusStep> steps;
};

class WatcherStatus : public SimTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(WatcherStatus, FollowsThePlatformsStatusMachine) {
    sim::hold_watcher_stops(GetParam().hold_stops);
    auto w = make_watcher();
    auto probe = sim::last_watcher();
    int i = 0;
    for (const auto& s : GetParam().steps) {
        HRESULT r = S_OK;
        switch (s.op) {
            case StatusStep::Start: r = w->Start(); break;
            case StatusStep::Stop: r = w->Stop(); break;
            case StatusStep::CompleteStop: probe->complete_stop(); break;
            case StatusStep::CompleteEnumeration: probe->complete_enumeration(); break;
        }
        // The step index in the message tells which step of the sequence failed.
        EXPECT_EQ(r, s.expected) << "step " << i;
        EXPECT_EQ(status_of(w), s.after) << "step " << i;
        ++i;
    }
}

using S = StatusStep;
// Start is refused once Started or EnumerationCompleted. Stop is refused from Created, Stopped and
// Stopping. A held stop keeps the status at Stopping until complete_stop, and Start works again
// after that.
INSTANTIATE_TEST_SUITE_P(
    Sequences, WatcherStatus,
    testing::Values(
        StatusCase{"start_stop_start",
                   false,
                   {{S::Start, S_OK, DeviceWatcherStatus::Started},
                    {S::Stop, S_OK, DeviceWatcherStatus::Stopped},
                    {S::Start, S_OK, DeviceWatcherStatus::Started}}},
        StatusCase{"start_twice",
                   false,
                   {{S::Start, S_OK, DeviceWatcherStatus::Started},
                    {S::Start, E_ILLEGAL_METHOD_CALL, DeviceWatcherStatus::Started},
                    {S::CompleteEnumeration, S_OK, DeviceWatcherStatus::EnumerationCompleted},
                    {S::Start, E_ILLEGAL_METHOD_CALL, DeviceWatcherStatus::EnumerationCompleted},
                    {S::Stop, S_OK, DeviceWatcherStatus::Stopped}}},
        StatusCase{"stop_when_not_running",
                   false,
                   {{S::Stop, E_ILLEGAL_METHOD_CALL, DeviceWatcherStatus::Created},
                    {S::Start, S_OK, DeviceWatcherStatus::Started},
                    {S::Stop, S_OK, DeviceWatcherStatus::Stopped},
                    {S::Stop, E_ILLEGAL_METHOD_CALL, DeviceWatcherStatus::Stopped}}},
        StatusCase{"held_stop",
                   true,
                   {{S::Start, S_OK, DeviceWatcherStatus::Started},
                    {S::Stop, S_OK, DeviceWatcherStatus::Stopping},
                    {S::Start, E_ILLEGAL_METHOD_CALL, DeviceWatcherStatus::Stopping},
                    {S::Stop, E_ILLEGAL_METHOD_CALL, DeviceWatcherStatus::Stopping},
                    {S::CompleteStop, S_OK, DeviceWatcherStatus::Stopped},
                    {S::Start, S_OK, DeviceWatcherStatus::Started}}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(SimTest, UpdatesReachRegisteredHandlersOneAtATimeOnPlatformThreads) {
    auto w = make_watcher();
    auto probe = sim::last_watcher();
    auto h1 = ComPtr<UpdatedHandler>::attach(new UpdatedHandler);
    auto h2 = ComPtr<UpdatedHandler>::attach(new UpdatedHandler);
    winrt::EventRegistrationToken t1{}, t2{};
    ASSERT_EQ(w->add_Updated(h1.get(), &t1), S_OK);
    ASSERT_EQ(w->add_Updated(h2.get(), &t2), S_OK);
    // Each registration receives its own token.
    EXPECT_NE(t1, t2);
    // Before Start the update is dropped and the probe returns false.
    EXPECT_FALSE(probe->update(u"early"));  // not running yet: dropped
    ASSERT_EQ(w->Start(), S_OK);

    std::vector<std::u16string> sent;
    for (int i = 0; i < 50; ++i) {
        sent.push_back(u"id-" + vestoro::text::utf8_to_utf16(std::to_string(i)));
        ASSERT_TRUE(probe->update(sent.back()));
    }
    // Delivery is asynchronous, so the test waits until it has drained before comparing.
    ASSERT_TRUE(probe->wait_idle(kWait));
    // Both handlers see all 50 ids in the order they were sent.
    EXPECT_EQ(h1->ids(), sent);
    EXPECT_EQ(h2->ids(), sent);
    EXPECT_FALSE(h1->overlapped.load());
    // Every call runs off the test thread and off the runtime workers, and is given the watcher as
    // its sender.
    for (const auto& c : h1->calls()) {
        EXPECT_FALSE(c.on_worker);
        EXPECT_NE(c.thread, std::this_thread::get_id());
        EXPECT_TRUE(c.sender_set);
    }

    // Removed: no further calls. An unknown token is ignored.
    ASSERT_EQ(w->remove_Updated(t1), S_OK);
    // Removing a token that was never handed out is ignored, not treated as an error.
    EXPECT_EQ(w->remove_Updated(winrt::EventRegistrationToken{987654}), S_OK);
    EXPECT_EQ(h1->count.load(), 1u);  // the watcher let go of it
    ASSERT_TRUE(probe->update(u"after"));
    ASSERT_TRUE(probe->wait_idle(kWait));
    // h1 received nothing after its removal; its calls still number 50.
    EXPECT_EQ(h1->calls().size(), sent.size());
    EXPECT_EQ(h2->ids().back(), u"after");
    // The probe sees one registered handler left, h2.
    EXPECT_EQ(probe->updated_handlers(), 1u);
}

TEST_F(SimTest, ScriptedUpdatesWithNullArgumentAndFailingId) {
    auto w = make_watcher();
    auto probe = sim::last_watcher();
    auto h = ComPtr<UpdatedHandler>::attach(new UpdatedHandler);
    winrt::EventRegistrationToken t{};
    ASSERT_EQ(w->add_Updated(h.get(), &t), S_OK);
    ASSERT_EQ(w->Start(), S_OK);
    // The handler is called with a null argument.
    ASSERT_TRUE(probe->update_null());
    // The argument is present, but reading its id fails with E_ACCESSDENIED and a message.
    ASSERT_TRUE(probe->update_failing_id({winrt::E_ACCESSDENIED, u"id unreadable"}));
    // An id that matches no device is still delivered; updates are not checked against the
    // devices.
    ASSERT_TRUE(probe->update(u"not-listed-anywhere"));
    ASSERT_TRUE(probe->wait_idle(kWait));
    auto calls = h->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[0].arg_set);
    EXPECT_TRUE(calls[1].arg_set);
    EXPECT_EQ(calls[1].id_result, winrt::E_ACCESSDENIED);
    EXPECT_EQ(calls[1].id_error, u"id unreadable");
    EXPECT_EQ(calls[2].id, u"not-listed-anywhere");
}

TEST_F(SimTest, NotificationsOfAStoppedRunAreNotDelivered) {
    auto w = make_watcher();
    auto probe = sim::last_watcher();
    auto h = ComPtr<UpdatedHandler>::attach(new UpdatedHandler);
    // Blocks the handler inside its first call until release.
    h->hold_first();
    winrt::EventRegistrationToken t{};
    ASSERT_EQ(w->add_Updated(h.get(), &t), S_OK);
    ASSERT_EQ(w->Start(), S_OK);
    ASSERT_TRUE(probe->update(u"one"));
    ASSERT_TRUE(probe->update(u"two"));
    ASSERT_TRUE(h->wait_holding());  // "one" is being delivered, "two" waits
    // Stop and restart while "one" is still being delivered. "two" belonged to the stopped run and
    // is dropped, while "three" belongs to the new run.
    ASSERT_EQ(w->Stop(), S_OK);
    ASSERT_EQ(w->Start(), S_OK);
    ASSERT_TRUE(probe->update(u"three"));
    h->release();
    ASSERT_TRUE(probe->wait_idle(kWait));
    EXPECT_EQ(h->ids(), (std::vector<std::u16string>{u"one", u"three"}));
}

TEST_F(SimTest, EveryStopRaisesStoppedAndHandlerFailuresAreRecorded) {
    auto w = make_watcher();
    auto probe = sim::last_watcher();
    auto stopped = ComPtr<StoppedHandler>::attach(new StoppedHandler);
    // The handler fails with a message. The probe records this instead of passing it back to Stop.
    stopped->result = winrt::E_GENERIC_FAILURE;
    stopped->message = u"Watcher stopped event emit failed!";
    winrt::EventRegistrationToken t{};
    ASSERT_EQ(w->add_Stopped(stopped.get(), &t), S_OK);
    // Two Start and Stop cycles must give two Stopped events.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(w->Start(), S_OK);
        ASSERT_EQ(w->Stop(), S_OK);
    }
    ASSERT_TRUE(probe->wait_idle(kWait));
    ASSERT_TRUE(stopped->wait_calls(2));
    EXPECT_EQ(stopped->calls().size(), 2u);
    // Stopped delivers no argument.
    EXPECT_FALSE(stopped->calls()[0].arg_set);
    auto inv = probe->invocations();
    ASSERT_EQ(inv.size(), 2u);
    for (const auto& i : inv) {
        EXPECT_EQ(i.event, sim::Invocation::Event::Stopped);
        EXPECT_EQ(i.result, winrt::E_GENERIC_FAILURE);
        EXPECT_EQ(i.error_message, u"Watcher stopped event emit failed!");
    }
    // A held stop raises Stopped only when it completes.
    sim::hold_watcher_stops(true);
    // With stops held, this Stop does not raise Stopped until complete_stop below.
    ASSERT_EQ(w->Start(), S_OK);
    ASSERT_EQ(w->Stop(), S_OK);
    ASSERT_TRUE(probe->wait_idle(kWait));
    EXPECT_EQ(stopped->calls().size(), 2u);
    probe->complete_stop();
    ASSERT_TRUE(stopped->wait_calls(3));
    // Releasing the watcher releases its handlers.
    ASSERT_TRUE(probe->wait_idle(kWait));
    // Releasing the watcher releases its handlers, leaving the handler with only the test's
    // reference.
    w.reset();
    EXPECT_EQ(stopped->count.load(), 1u);
}

TEST_F(SimTest, StartDeliversTheDevicesAutomaticUpdatesInRounds) {
    auto a = device(u"A", u"Alpha");
    // Each device sends this many updates once the watcher starts.
    a.updates_on_start = 2;
    auto b = device(u"B", u"Bravo");
    b.updates_on_start = 1;
    auto c = device(u"C", u"Charlie");
    c.updates_on_start = 3;
    c.paired = false;
    ASSERT_TRUE(sim::add_device(a) && sim::add_device(b) && sim::add_device(c));
    auto w = make_watcher();
    auto probe = sim::last_watcher();
    auto h = ComPtr<UpdatedHandler>::attach(new UpdatedHandler);
    winrt::EventRegistrationToken t{};
    ASSERT_EQ(w->add_Updated(h.get(), &t), S_OK);
    ASSERT_EQ(w->Start(), S_OK);
    ASSERT_TRUE(probe->wait_idle(kWait));
    // Updates come in rounds. Round one gives A and B, and round two only A, since A has 2 updates
    // and B has 1. C is unpaired, so the paired filter drops its 3.
    EXPECT_EQ(h->ids(), (std::vector<std::u16string>{u"A", u"B", u"A"}));
}

// ---------------------------------------------------------------- Bluetooth and RFCOMM

TEST_F(SimTest, LookupByIdFindsOnlyPairedDevices) {
    auto spec = device(u"unpaired", u"Not paired");
    spec.paired = false;
    ASSERT_TRUE(sim::add_device(spec));
    auto statics = factory<winrt::IBluetoothDeviceStatics>(winrt::kBluetoothDeviceClass);
    ComPtr<winrt::IAsyncOperation<winrt::IBluetoothDevice*>> op;
    HString id = hs(u"unpaired");
    ASSERT_EQ(statics->FromIdAsync(id.get(), op.put()), S_OK);  // the operation fails, not the call
    auto a = await_blocking(op);
    ASSERT_FALSE(a.result);
    // The code appears both as the await's error and in the installed error information.
    EXPECT_EQ(a.result.error(), winrt::HRESULT_ELEMENT_NOT_FOUND);
    EXPECT_EQ(a.error_code, winrt::HRESULT_ELEMENT_NOT_FOUND);
    // Once the device is marked paired, the same lookup finds it.
    sim::set_paired(u"unpaired", true);
    EXPECT_TRUE(device_from_id(u"unpaired"));
}

TEST_F(SimTest, DeviceLookupAndItsServices) {
    ASSERT_TRUE(sim::add_device(device(u"three", u"Three services",
                                       {{kOtherService, S_OK, {}}, {kOtherService, S_OK, {}}, {kOtherService, S_OK, {}}})));
    EXPECT_FALSE(device_from_id(u"nobody"));  // completes with no device

    auto statics = factory<winrt::IBluetoothDeviceStatics>(winrt::kBluetoothDeviceClass);
    ComPtr<winrt::IAsyncOperation<winrt::IBluetoothDevice*>> op;
    HString empty;
    // An empty id is refused at the call with E_INVALIDARG.
    EXPECT_EQ(statics->FromIdAsync(empty.get(), op.put()), winrt::E_INVALIDARG);

    auto dev = device_from_id(u"three");
    ASSERT_TRUE(dev);
    auto spp = services_of(dev, winrt::kSerialPortServiceUuid);
    ASSERT_TRUE(spp);
    // n starts at 99, so a getter that wrote nothing would show up.
    UINT32 n = 99;
    spp->get_Size(&n);
    // None of the three services uses the serial-port UUID, so the filtered list is empty.
    EXPECT_EQ(n, 0u);
    ComPtr<winrt::IRfcommDeviceService> s;
    EXPECT_EQ(spp->GetAt(0, s.put()), E_BOUNDS);

    auto all = services_of(dev, std::nullopt);
    all->get_Size(&n);
    EXPECT_EQ(n, 3u);
    // Index 20 lies past the 3 services.
    EXPECT_EQ(all->GetAt(20, s.put()), E_BOUNDS);
    ASSERT_EQ(all->GetAt(2, s.put()), S_OK);
    ComPtr<winrt::IHostName> host;
    ASSERT_EQ(s->get_ConnectionHostName(host.put()), S_OK);
    HString raw;
    host->get_RawName(raw.put());
    // The service's host name has a raw name that is not empty.
    EXPECT_FALSE(raw.empty());
}

TEST_F(SimTest, ConnectionStatusFollowsTheLink) {
    ASSERT_TRUE(sim::add_device(device(u"dev", u"Station")));
    auto status = [](const ComPtr<winrt::IBluetoothDevice>& d) {
        winrt::BluetoothConnectionStatus s{};
        EXPECT_EQ(d->get_ConnectionStatus(&s), S_OK);
        return s;
    };
    using winrt::BluetoothConnectionStatus;
    auto dev = device_from_id(u"dev");
    EXPECT_EQ(status(dev), BluetoothConnectionStatus::Disconnected);
    auto c = connect(u"dev");
    ASSERT_TRUE(c);
    EXPECT_EQ(status(c->device), BluetoothConnectionStatus::Connected);
    EXPECT_EQ(status(dev), BluetoothConnectionStatus::Connected);  // the same device, another object
    // A disconnect from the instrument side is seen through the device object of the link.
    sim::disconnect_device(u"dev");
    EXPECT_EQ(status(c->device), BluetoothConnectionStatus::Disconnected);

    auto c2 = connect(u"dev");  // connecting again reports Connected again
    ASSERT_TRUE(c2);
    EXPECT_EQ(status(dev), BluetoothConnectionStatus::Connected);
    // The device stays Connected while any link is open. Closing c leaves c2, and closing c2 makes
    // it Disconnected.
    c->socket.as<winrt::IClosable>()->Close();
    EXPECT_EQ(status(dev), BluetoothConnectionStatus::Connected);
    c2->socket.as<winrt::IClosable>()->Close();
    EXPECT_EQ(status(dev), BluetoothConnectionStatus::Disconnected);
}

TEST_F(SimTest, ConnectionKeepsTheDeviceAfterOtherReferencesGo) {
    ASSERT_TRUE(sim::add_device(device(u"dev", u"Station")));
    auto c = connect(u"dev");
    ASSERT_TRUE(c);
    auto device_copy = c->device;
    // After Connected's own reference is dropped, the copy still reports Connected for the open
    // link.
    c->device.reset();
    winrt::BluetoothConnectionStatus s{};
    EXPECT_EQ(device_copy->get_ConnectionStatus(&s), S_OK);
    EXPECT_EQ(s, winrt::BluetoothConnectionStatus::Connected);
}

TEST_F(SimTest, SocketRulesBeforeAndAfterConnecting) {
    ASSERT_TRUE(sim::add_device(device(u"dev", u"Station")));
    auto socket = *winrt::activate_instance<winrt::IStreamSocket>(winrt::kStreamSocketClass);
    ComPtr<winrt::IInputStream> in;
    // A socket that has never connected refuses its streams.
    EXPECT_EQ(socket->get_InputStream(in.put()), E_ILLEGAL_METHOD_CALL);

    auto c = connect(u"dev");
    ASSERT_TRUE(c);
    // A second connect on a connected socket is refused.
    auto list = services_of(c->device, winrt::kSerialPortServiceUuid);
    ComPtr<winrt::IRfcommDeviceService> s;
    list->GetAt(0, s.put());
    ComPtr<winrt::IHostName> host;
    HString name;
    s->get_ConnectionHostName(host.put());
    s->get_ConnectionServiceName(name.put());
    ComPtr<winrt::IAsyncAction> action;
    EXPECT_EQ(c->socket->ConnectAsync(host.get(), name.get(), action.put()), E_ILLEGAL_METHOD_CALL);

    // Closed: streams and connects refused; a second Close does nothing.
    auto closable = c->socket.as<winrt::IClosable>();
    EXPECT_EQ(closable->Close(), S_OK);
    EXPECT_EQ(closable->Close(), S_OK);
    // After Close, both the streams and ConnectAsync fail with RO_E_CLOSED.
    EXPECT_EQ(c->socket->get_InputStream(in.put()), winrt::RO_E_CLOSED);
    EXPECT_EQ(c->socket->ConnectAsync(host.get(), name.get(), action.put()), winrt::RO_E_CLOSED);
}

// ---------------------------------------------------------------- socket data

class LinkTest : public SimTest {
protected:
    // Each LinkTest starts with one device, a connected link and the accepted instrument side, so
    // a test can send and receive at once.
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_TRUE(sim::add_device(device(u"dev", u"Station")));
        auto c = connect(u"dev");
        ASSERT_TRUE(c);
        link = std::move(*c);
        auto i = sim::accept(u"dev", kWait);
        ASSERT_TRUE(i);
        inst.emplace(std::move(*i));
    }
    Connected link;
    // Held in an optional so that it is filled only after accept succeeds.
    std::optional<sim::Instrument> inst;
};

TEST_F(LinkTest, PartialLoadsTakeAtMostTheCountAndCarryTheRestOver) {
    inst->send("0123456789012345678901234");  // 25 bytes waiting
    auto first = load_and_read(link.reader, 20);
    auto second = load_and_read(link.reader, 20);
    ASSERT_TRUE(first.loaded && second.loaded);
    // 25 bytes with a count of 20: the first load takes 20 and leaves 5 for the second.
    EXPECT_EQ(*first.loaded, 20u);
    EXPECT_EQ(first.text, "01234567890123456789");
    EXPECT_EQ(*second.loaded, 5u);
    EXPECT_EQ(second.text, "01234");
}

TEST_F(LinkTest, LoadWithoutPartialWaitsForTheFullCount) {
    // With None, a load waits until the full requested count has arrived.
    ASSERT_EQ(link.reader->put_InputStreamOptions(winrt::InputStreamOptions::None), S_OK);
    ComPtr<winrt::DataReaderLoadOperation> op;
    ASSERT_EQ(link.reader->LoadAsync(4, op.put()), S_OK);
    inst->send("ab");
    // After 2 of the 4 bytes the load is still pending.
    ASSERT_TRUE(inst->wait_load_pending(kWait));
    ComPtr<winrt::DataReaderLoadOperation> second;
    EXPECT_EQ(link.reader->LoadAsync(4, second.put()), E_ILLEGAL_METHOD_CALL);  // one load at a time
    inst->send("cdef");
    auto r = await_blocking(op);
    ASSERT_TRUE(r.result);
    // The second send fills the load to exactly 4.
    EXPECT_EQ(*r.result, 4u);
}

TEST_F(LinkTest, ClosingTheSocketAbortsThePendingLoad) {
    ComPtr<winrt::DataReaderLoadOperation> op;
    ASSERT_EQ(link.reader->LoadAsync(20, op.put()), S_OK);
    ASSERT_TRUE(inst->wait_load_pending(kWait));
    ASSERT_EQ(link.socket.as<winrt::IClosable>()->Close(), S_OK);
    auto r = await_blocking(op);
    ASSERT_FALSE(r.result);
    // The abort code appears both as the result and as the installed error code.
    EXPECT_EQ(r.result.error(), winrt::HRESULT_OPERATION_ABORTED);
    EXPECT_EQ(r.error_code, winrt::HRESULT_OPERATION_ABORTED);
    // The instrument side sees the close.
    EXPECT_TRUE(inst->closed());

    // Afterwards loads and stores fail at once with RO_E_CLOSED.
    ComPtr<winrt::DataReaderLoadOperation> later;
    // After the close, loads and stores fail at once instead of going pending.
    EXPECT_EQ(link.reader->LoadAsync(20, later.put()), winrt::RO_E_CLOSED);
    auto stored = write_and_store(link.writer, "\r\n");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), winrt::RO_E_CLOSED);
}

TEST_F(LinkTest, ReleasingTheLastSocketReferenceClosesToo) {
    ComPtr<winrt::DataReaderLoadOperation> op;
    ASSERT_EQ(link.reader->LoadAsync(20, op.put()), S_OK);
    ASSERT_TRUE(inst->wait_load_pending(kWait));
    link.socket.reset();  // without Close
    // Dropping the last reference without Close still closes the link, as the instrument sees.
    EXPECT_TRUE(inst->wait_closed(kWait));
    auto r = await_blocking(op);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), winrt::HRESULT_OPERATION_ABORTED);
}

TEST_F(LinkTest, ReadStringDecodesUtf8AndRefusesACutSequence) {
    // U+00E9 cut after its first byte: the load ends inside it.
    inst->send("caf\xC3");
    // With None, the load of 4 waits for all four bytes, including the cut lead byte.
    ASSERT_EQ(link.reader->put_InputStreamOptions(winrt::InputStreamOptions::None), S_OK);
    ComPtr<winrt::DataReaderLoadOperation> op;
    ASSERT_EQ(link.reader->LoadAsync(4, op.put()), S_OK);
    ASSERT_TRUE(await_blocking(op).result);
    HString s;
    winrt::SetErrorInfo(0, nullptr);
    // Reading 4 bytes would end inside the sequence, so the whole read is refused.
    EXPECT_EQ(link.reader->ReadString(4, s.put()), winrt::HRESULT_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(vestoro::text::utf16_to_utf8(take_error_text()),
              "No mapping for the Unicode character exists in the target multi-byte code page.\r\n");
    EXPECT_EQ(link.reader->ReadString(5, s.put()), E_BOUNDS);  // more than loaded
    // Nothing was consumed by the failures.
    ASSERT_EQ(link.reader->ReadString(3, s.put()), S_OK);
    // The earlier failures consumed nothing, so the first three bytes are still there.
    EXPECT_EQ(s.to_utf8(), "caf");
    // The one byte left is the cut lead byte, so reading it fails again.
    EXPECT_EQ(link.reader->ReadString(1, s.put()), winrt::HRESULT_NO_UNICODE_TRANSLATION);
}

class IllFormedUtf8 : public LinkTest, public testing::WithParamInterface<std::string> {};

TEST_P(IllFormedUtf8, IsRefusedByReadString) {
    // The valid "ok" prefix lets the test check that a refused read consumed nothing.
    const std::string bytes = "ok" + GetParam();
    inst->send(bytes);
    ASSERT_EQ(link.reader->put_InputStreamOptions(winrt::InputStreamOptions::None), S_OK);
    ComPtr<winrt::DataReaderLoadOperation> op;
    const auto len = static_cast<UINT32>(bytes.size());
    ASSERT_EQ(link.reader->LoadAsync(len, op.put()), S_OK);
    ASSERT_TRUE(await_blocking(op).result);
    HString s;
    // The whole buffer is refused because it contains the bad bytes.
    EXPECT_EQ(link.reader->ReadString(len, s.put()), winrt::HRESULT_NO_UNICODE_TRANSLATION);
    ASSERT_EQ(link.reader->ReadString(2, s.put()), S_OK);
    EXPECT_EQ(s.to_utf8(), "ok");
}

// Each parameter is a byte sequence that ReadString must refuse.
INSTANTIATE_TEST_SUITE_P(Sequences, IllFormedUtf8,
                         testing::Values("\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"));

TEST_F(LinkTest, ZeroByteLoadAndEmptyStoreComplete) {
    // A load of zero bytes completes at once with 0.
    auto r = load_and_read(link.reader, 0);
    ASSERT_TRUE(r.loaded);
    EXPECT_EQ(*r.loaded, 0u);
    EXPECT_EQ(r.text, "");
    // An empty store completes with 0 bytes, and the instrument receives nothing.
    auto stored = write_and_store(link.writer, "");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, 0u);
    EXPECT_EQ(inst->take_received(), "");
}

TEST_F(LinkTest, StoresReachTheInstrumentAsUtf8InOrder) {
    UINT32 n = 0;
    HString a = HString::from_utf8("Gr\xC3\xBC\xC3\x9F");
    ASSERT_EQ(link.writer->WriteString(a.get(), &n), S_OK);
    // The written count is in UTF-8 bytes. These 6 plus the 2 for CRLF give the 8 that are stored
    // below.
    EXPECT_EQ(n, 6u);  // bytes, not characters
    HString b = HString::from_utf8("\r\n");
    ASSERT_EQ(link.writer->WriteString(b.get(), &n), S_OK);
    ComPtr<winrt::DataWriterStoreOperation> op;
    ASSERT_EQ(link.writer->StoreAsync(op.put()), S_OK);
    auto r = await_blocking(op);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(*r.result, 8u);
    EXPECT_EQ(inst->receive_exactly(8, kWait), "Gr\xC3\xBC\xC3\x9F\r\n");

    // Held stores stay pending and complete in order when released.
    inst->hold_stores(true);
    ComPtr<winrt::DataWriterStoreOperation> s1, s2;
    HString x = hs(u"x"), y = hs(u"yy");
    link.writer->WriteString(x.get(), &n);
    ASSERT_EQ(link.writer->StoreAsync(s1.put()), S_OK);
    link.writer->WriteString(y.get(), &n);
    ASSERT_EQ(link.writer->StoreAsync(s2.put()), S_OK);
    ASSERT_TRUE(inst->wait_pending_stores(2, kWait));
    // Nothing reaches the instrument while the stores are held.
    EXPECT_EQ(inst->take_received(), "");
    inst->hold_stores(false);
    // Each store reports only the bytes written since the store before it: 1 for x and 2 for yy.
    EXPECT_EQ(*await_blocking(s1).result, 1u);
    EXPECT_EQ(*await_blocking(s2).result, 2u);
    EXPECT_EQ(inst->receive_exactly(3, kWait), "xyy");
}

TEST_F(LinkTest, ClosingAbortsAHeldStore) {
    inst->hold_stores(true);
    HString x = hs(u"x");
    UINT32 n = 0;
    link.writer->WriteString(x.get(), &n);
    ComPtr<winrt::DataWriterStoreOperation> op;
    ASSERT_EQ(link.writer->StoreAsync(op.put()), S_OK);
    ASSERT_TRUE(inst->wait_pending_stores(1, kWait));
    // Closing with a store still held aborts that store.
    link.socket.as<winrt::IClosable>()->Close();
    auto r = await_blocking(op);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), winrt::HRESULT_OPERATION_ABORTED);
}

TEST_F(LinkTest, InstrumentHangingUpEndsTheStream) {
    inst->send("last");
    ComPtr<winrt::DataReaderLoadOperation> op;
    // The hang-up comes after the send, so the bytes sent first can still be loaded.
    inst->hang_up();
    auto r = load_and_read(link.reader, 20);  // what was sent before still arrives
    ASSERT_TRUE(r.loaded);
    EXPECT_EQ(r.text, "last");
    r = load_and_read(link.reader, 20);
    ASSERT_TRUE(r.loaded);
    // After the hang-up, the next load completes with 0, which is end of stream.
    EXPECT_EQ(*r.loaded, 0u);
    auto stored = write_and_store(link.writer, "\r\n");
    ASSERT_FALSE(stored);
    // A store after the hang-up fails with HRESULT_CONNECTION_RESET.
    EXPECT_EQ(stored.error(), winrt::HRESULT_CONNECTION_RESET);
    winrt::BluetoothConnectionStatus s{};
    link.device->get_ConnectionStatus(&s);
    EXPECT_EQ(s, winrt::BluetoothConnectionStatus::Disconnected);
}

// ---------------------------------------------------------------- fault injection

TEST_F(LinkTest, FaultsFailCallsOnceNTimesOrAlwaysAndAreCounted) {
    // The count is taken before injecting so that only this test's calls are measured by
    // difference.
    const auto before = sim::call_count("DataWriter.StoreAsync");
    // The next two StoreAsync calls fail with E_ACCESSDENIED and a message.
    sim::inject_fault("DataWriter.StoreAsync", {winrt::E_ACCESSDENIED, 2, u"store refused"});
    for (int i = 0; i < 2; ++i) {
        HString x = hs(u"x");
        UINT32 n = 0;
        link.writer->WriteString(x.get(), &n);
        ComPtr<winrt::DataWriterStoreOperation> op;
        // The error information is cleared so that each message checked comes from that call.
        winrt::SetErrorInfo(0, nullptr);
        EXPECT_EQ(link.writer->StoreAsync(op.put()), winrt::E_ACCESSDENIED);
        EXPECT_EQ(take_error_text(), u"store refused");
    }
    // A failed call kept the written bytes: the third store sends them all.
    auto ok = write_and_store(link.writer, "y");
    ASSERT_TRUE(ok);
    EXPECT_EQ(inst->receive_exactly(3, kWait), "xxy");
    // Failed calls count too: 2 failures and 1 success make 3.
    EXPECT_EQ(sim::call_count("DataWriter.StoreAsync") - before, 3u);

    // kAlways keeps the fault in place until clear_faults.
    sim::inject_fault("BluetoothDevice.get_ConnectionStatus", {winrt::E_FAIL, sim::kAlways, {}});
    winrt::BluetoothConnectionStatus s{};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(link.device->get_ConnectionStatus(&s), winrt::E_FAIL);
    sim::clear_faults();
    EXPECT_EQ(link.device->get_ConnectionStatus(&s), S_OK);
    // No ReadString call was made, so its count is 0.
    EXPECT_EQ(sim::call_count("DataReader.ReadString"), 0u);
}

struct CompletionFaultCase {
    const char* call;
    HRESULT code;
};

class CompletionFault : public LinkTest, public testing::WithParamInterface<CompletionFaultCase> {};

TEST_P(CompletionFault, OperationStartsAndCompletesWithTheFailure) {
    const auto& c = GetParam();
    // The call starts normally. The fault fires once, when the operation completes.
    sim::inject_fault(c.call, {c.code, 1, u"injected", sim::FaultAt::Completion});
    if (std::string_view(c.call) == "DataReader.LoadAsync") {
        auto r = load_and_read(link.reader, 20);
        ASSERT_FALSE(r.loaded);
        EXPECT_EQ(r.loaded.error(), c.code);
        EXPECT_EQ(r.error_text, u"injected");
    } else {
        auto r = write_and_store(link.writer, "abc");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.code);
        // The failed store sends nothing to the instrument.
        EXPECT_EQ(inst->take_received(), "");
    }
    // Once: the next call works.
    inst->send("z");
    EXPECT_TRUE(load_and_read(link.reader, 20).loaded);
    EXPECT_TRUE(write_and_store(link.writer, "q"));
}

INSTANTIATE_TEST_SUITE_P(Calls, CompletionFault,
                         testing::Values(CompletionFaultCase{"DataReader.LoadAsync", winrt::HRESULT_CONNECTION_RESET},
                                         CompletionFaultCase{"DataWriter.StoreAsync", winrt::E_FAIL}));

struct CallFaultCase {
    const char* call;
};

class ConnectPathFault : public SimTest, public testing::WithParamInterface<CallFaultCase> {};

// Every step of the connection path can be made to fail with the chosen code.
TEST_P(ConnectPathFault, FailsThatStep) {
    ASSERT_TRUE(sim::add_device(device(u"dev", u"Station")));
    // One chosen code, which must come back from whichever step fails.
    const HRESULT code = winrt::hr(0x80071234);
    // One failure with no message on the named step.
    sim::inject_fault(GetParam().call, {code, 1, {}});
    auto c = connect(u"dev");
    ASSERT_FALSE(c);
    // A failed lookup shows in the helper as no device.
    if (std::string_view(GetParam().call) != "BluetoothDevice.FromIdAsync") {
        EXPECT_EQ(c.error(), code);
    }
    // The faulted step ran exactly once, so connect did not retry it.
    EXPECT_EQ(sim::call_count(GetParam().call), 1u);
}

// Each step of the connection path, in turn, is the one that fails.
INSTANTIATE_TEST_SUITE_P(Calls, ConnectPathFault,
                         testing::Values(CallFaultCase{"BluetoothDevice.FromIdAsync"},
                                         CallFaultCase{"RfcommDeviceServiceList.GetAt"},
                                         CallFaultCase{"RfcommDeviceService.get_ConnectionHostName"},
                                         CallFaultCase{"RfcommDeviceService.get_ConnectionServiceName"},
                                         CallFaultCase{"RoActivateInstance"},
                                         CallFaultCase{"StreamSocket.ConnectAsync"},
                                         CallFaultCase{"StreamSocket.get_InputStream"},
                                         CallFaultCase{"StreamSocket.get_OutputStream"},
                                         CallFaultCase{"DataReader.CreateDataReader"},
                                         CallFaultCase{"DataWriter.CreateDataWriter"},
                                         CallFaultCase{"DataReader.put_InputStreamOptions"}));

TEST_F(SimTest, WatcherCallsCanFail) {
    sim::inject_fault("DeviceWatcher.Start", {winrt::E_ACCESSDENIED, 1, u"no radio"});
    auto w = make_watcher();
    EXPECT_EQ(w->Start(), winrt::E_ACCESSDENIED);
    EXPECT_EQ(take_error_text(), u"no radio");
    // A failed Start leaves the watcher in Created, and the next Start works because the fault
    // fired only once.
    EXPECT_EQ(status_of(w), DeviceWatcherStatus::Created);
    EXPECT_EQ(w->Start(), S_OK);
    sim::inject_fault("DeviceWatcher.remove_Updated", {winrt::E_FAIL, 1, {}});
    // remove_Updated fails only through the injected fault, since an unknown token is otherwise
    // ignored.
    EXPECT_EQ(w->remove_Updated({1}), winrt::E_FAIL);
    // Both Start calls are counted, including the failed one. No Stop was made.
    EXPECT_EQ(sim::call_count("DeviceWatcher.Start"), 2u);
    EXPECT_EQ(sim::call_count("DeviceWatcher.Stop"), 0u);
}

// ---------------------------------------------------------------- loopback instrument

namespace {

// A TCP server on 127.0.0.1 standing in for the instrument.
class LoopbackServer {
public:
    LoopbackServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_fd_, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Closes whichever descriptors are still open. A value of -1 marks one as already closed.
    ~LoopbackServer() {
        if (conn_ >= 0) ::close(conn_);
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    std::uint16_t port() const { return port_; }
    // A 5 second receive timeout on the listener bounds accept, and the same timeout is then set
    // on the connection to bound later recv calls.
    bool accept_one() {
        timeval tv{5, 0};
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        conn_ = ::accept(listen_fd_, nullptr, nullptr);
        if (conn_ >= 0) ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return conn_ >= 0;
    }
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. The send must
    // write everything at once.
    void write(std::string_view s) { ASSERT_EQ(::send(conn_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
    // Reads until `n` bytes or end of stream (bounded by the receive timeout).
    std::string read(std::size_t n) {
        std::string out;
        char buf[256];
        while (out.size() < n) {
            // Never asks for more than remains of n, so bytes past n are left in the socket.
            const ssize_t r = ::recv(conn_, buf, std::min(sizeof buf, n - out.size()), 0);
            // An error, a timeout or end of stream stops the loop with whatever was read so far.
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
    bool sees_end_of_stream() {
        char c;
        // recv returns 0 only on an orderly end of stream, so a timeout or an error counts as not
        // ended.
        return ::recv(conn_, &c, 1, 0) == 0;
    }
    // Closing the connection is what the simulated device sees as the instrument hanging up.
    void hang_up() {
        ::close(conn_);
        conn_ = -1;
    }
    void stop_listening() {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }

private:
    int listen_fd_ = -1;
    int conn_ = -1;
    std::uint16_t port_ = 0;
};

// Builds a one-device file with id loop-1 at host:port. host defaults to the IPv4 loopback.
std::string devices_json(std::uint16_t port, const char* host = "127.0.0.1") {
    return std::string(R"({"devices":[{"name":"Loop station","id":"loop-1","endpoint":")") + host + ":" +
           std::to_string(port) + R"("}]})";
}

}  // namespace

TEST_F(SimTest, LoopbackInstrumentExchangesBytesOverTcp) {
    LoopbackServer server;
    ASSERT_TRUE(sim::load_devices(devices_json(server.port())));
    auto c = connect(u"loop-1");
    ASSERT_TRUE(c);
    // Accepts only after connect, since connect is what opens the TCP connection.
    ASSERT_TRUE(server.accept_one());

    server.write("%R1P,0,0:0\r\n");
    std::string got;
    // Partial loads can split the 12 bytes, so the test loops until all of them have arrived.
    while (got.size() < 12) {
        auto r = load_and_read(c->reader, 20);
        ASSERT_TRUE(r.loaded);
        ASSERT_GT(*r.loaded, 0u);
        got += r.text;
    }
    EXPECT_EQ(got, "%R1P,0,0:0\r\n");

    ASSERT_TRUE(write_and_store(c->writer, "%R1Q,5003:\r\n"));
    // A store reaches the server as the same 12 bytes.
    EXPECT_EQ(server.read(12), "%R1Q,5003:\r\n");

    // The endpoint closing ends the stream and the device reports Disconnected.
    server.hang_up();
    auto end = load_and_read(c->reader, 20);
    ASSERT_TRUE(end.loaded);
    // The TCP peer closing ends the stream with a load of 0 bytes.
    EXPECT_EQ(*end.loaded, 0u);
    winrt::BluetoothConnectionStatus s{};
    c->device->get_ConnectionStatus(&s);
    EXPECT_EQ(s, winrt::BluetoothConnectionStatus::Disconnected);
}

TEST_F(SimTest, LoopbackCloseAbortsPendingLoadAndClosesTheTcpConnection) {
    LoopbackServer server;
    ASSERT_TRUE(sim::load_devices(devices_json(server.port())));
    auto c = connect(u"loop-1");
    ASSERT_TRUE(c);
    ASSERT_TRUE(server.accept_one());
    ComPtr<winrt::DataReaderLoadOperation> op;
    // The load goes pending because the server has sent nothing.
    ASSERT_EQ(c->reader->LoadAsync(20, op.put()), S_OK);
    ASSERT_EQ(c->socket.as<winrt::IClosable>()->Close(), S_OK);
    auto r = await_blocking(op);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), winrt::HRESULT_OPERATION_ABORTED);
    // The close reached the TCP connection: the server reads end of stream.
    EXPECT_TRUE(server.sees_end_of_stream());
}

TEST_F(SimTest, LoopbackEndpointThatRefusesFailsTheConnect) {
    std::uint16_t port = 0;
    {
        // The server is destroyed at the end of this block, so nothing listens on its port and a
        // connect there is refused.
        LoopbackServer gone;
        port = gone.port();
    }
    ASSERT_TRUE(sim::load_devices(devices_json(port)));
    auto c = connect(u"loop-1");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), winrt::HRESULT_CONNECTION_REFUSED);
}

struct JsonCase {
    const char* name;
    std::string json;
    // A part of the error message that the refusal must contain.
    const char* error_part;
};

class DevicesFile : public SimTest, public testing::WithParamInterface<JsonCase> {};

TEST_P(DevicesFile, RefusesBadEntriesAndAddsNothing) {
    const auto& c = GetParam();
    auto r = sim::load_devices(c.json);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    // The valid "good" entry is not added either, even when it comes before a bad one: a load adds
    // all its entries or none.
    EXPECT_FALSE(device_from_id(u"good"));
}

// Entries must use a numeric loopback address and a valid port, must have a name, and must not
// repeat an id.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevicesFile,
    testing::Values(
        JsonCase{"not_json", "{devices", "not valid JSON"},
        JsonCase{"no_array", R"({"devices": {}})", "\"devices\" array"},
        JsonCase{"lan_address",
                 R"({"devices":[{"name":"g","id":"good","endpoint":"127.0.0.1:4001"},
                                {"name":"x","id":"x","endpoint":"192.168.1.20:4001"}]})",
                 "not on the loopback address"},
        JsonCase{"host_name", R"({"devices":[{"name":"x","endpoint":"localhost:4001"}]})", "not on the loopback address"},
        JsonCase{"any_address", R"({"devices":[{"name":"x","endpoint":"0.0.0.0:4001"}]})", "not on the loopback address"},
        JsonCase{"bad_port", R"({"devices":[{"name":"x","endpoint":"127.0.0.1:70000"}]})", "bad port"},
        JsonCase{"no_port", R"({"devices":[{"name":"x","endpoint":"127.0.0.1"}]})", "has no port"},
        JsonCase{"no_name", R"({"devices":[{"endpoint":"127.0.0.1:4001"}]})", "\"name\""},
        JsonCase{"duplicate_id",
                 R"({"devices":[{"name":"g","id":"good","endpoint":"127.0.0.1:1"},
                                {"name":"h","id":"good","endpoint":"127.0.0.1:2"}]})",
                 "appears twice"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(SimTest, DevicesFileAcceptsIpv6LoopbackAndDefaults) {
    // The IPv6 loopback in brackets is accepted.
    ASSERT_TRUE(sim::load_devices(R"({"devices":[{"name":"Six","endpoint":"[::1]:4001"}]})"));
    // An entry with no id gets BluetoothSim#0.
    EXPECT_TRUE(device_from_id(u"BluetoothSim#0"));
    // An id that is already present is refused by add_device too.
    EXPECT_FALSE(sim::add_device(device(u"BluetoothSim#0", u"again")));
    // add_device also refuses a loopback endpoint whose host is not on the loopback address.
    auto lan = device(u"lan", u"Lan", {{winrt::kSerialPortServiceUuid, S_OK, sim::LoopbackEndpoint{"10.0.0.1", 1}}});
    EXPECT_FALSE(sim::add_device(lan));
}
