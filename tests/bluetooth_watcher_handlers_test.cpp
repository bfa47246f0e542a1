/*
 * Tests WatcherUpdatedHandler and WatcherStoppedHandler directly, with no watcher or platform.
 * RecordingCore records each emit as "event payload" and can refuse emits on demand. FakeUpdate is
 * a minimal reference-counted update whose Id read can fail with originated error information.
 * Parameterised cases feed id sequences to an Updated handler built over a pending list and
 * compare what each notification emits. Other tests cover failed sends, the Stopped handler's
 * error reporting, QueryInterface answers, reference counts, and whether the handlers keep the
 * application alive.
 */
#include "bluetooth/handlers.h"

#include "vestoro/winrt/error_info.h"
#include "vestoro/winrt/hstring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace winrt = vestoro::winrt;
namespace shell = vestoro::shell;
using vestoro::bluetooth::DeviceEntry;
using vestoro::bluetooth::PendingDevice;
using vestoro::bluetooth::WatcherStoppedHandler;
using vestoro::bluetooth::WatcherUpdatedHandler;
using winrt::ComPtr;
using winrt::HRESULT;
using winrt::IID;

// An application whose emits are recorded, or fail on demand.
class RecordingCore final : public shell::AppCore {
public:
    // Guarded by the mutex because handlers may emit from other threads; while failing, nothing is
    // recorded.
    std::expected<void, shell::ShellError> emit_to_all(std::string_view event, const shell::JsonText& payload) override {
        std::lock_guard lk(m_);
        if (fail_) return std::unexpected(shell::ShellError{"emit refused"});
        events_.push_back(std::string(event) + " " + payload.text);
        return {};
    }
    // Returns and clears the record, so each check sees only the events since the last take.
    std::vector<std::string> take() {
        std::lock_guard lk(m_);
        return std::exchange(events_, {});
    }
    void fail(bool on) {
        std::lock_guard lk(m_);
        fail_ = on;
    }

private:
    std::mutex m_;
    std::vector<std::string> events_;
    bool fail_ = false;
};

// The argument of one Updated notification: its Id, or a failing read.
class FakeUpdate final : public winrt::IDeviceInformationUpdate {
public:
    explicit FakeUpdate(std::u16string id, HRESULT failure = winrt::S_OK) : id_(std::move(id)), failure_(failure) {}
    // Answers IUnknown, IInspectable and its own interface with this and an added reference; any
    // other id writes null and returns E_NOINTERFACE.
    HRESULT QueryInterface(const IID* riid, void** out) override {
        if (*riid == winrt::IUnknown::iid || *riid == winrt::IInspectable::iid || *riid == iid) {
            *out = this;
            AddRef();
            return winrt::S_OK;
        }
        *out = nullptr;
        return winrt::E_NOINTERFACE;
    }
    winrt::ULONG AddRef() override { return ++count_; }
    // n is copied before a possible delete, so the return does not read the freed object.
    winrt::ULONG Release() override {
        const winrt::ULONG n = --count_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetIids(winrt::ULONG*, IID**) override { return winrt::E_NOTIMPL; }
    HRESULT GetRuntimeClassName(winrt::HSTRING*) override { return winrt::E_NOTIMPL; }
    HRESULT GetTrustLevel(winrt::TrustLevel*) override { return winrt::E_NOTIMPL; }
    // With a failure code set, error information is originated on the thread before the code is
    // returned. Otherwise an HSTRING holding the id is created.
    HRESULT get_Id(winrt::HSTRING* id) override {
        if (winrt::failed(failure_)) {
            winrt::RoOriginateError(failure_, u"the id cannot be read");
            return failure_;
        }
        return winrt::WindowsCreateString(id_.data(), static_cast<winrt::UINT32>(id_.size()), id);
    }

private:
    // A private destructor forces destruction through Release.
    ~FakeUpdate() = default;
    // Starts at 1, which is the reference taken by whoever calls new.
    std::atomic<winrt::ULONG> count_{1};
    std::u16string id_;
    HRESULT failure_;
};

ComPtr<winrt::IDeviceInformationUpdate> update_for(std::u16string id) {
    // attach adopts the initial reference without adding one, so the ComPtr holds the only
    // reference.
    return ComPtr<winrt::IDeviceInformationUpdate>::attach(new FakeUpdate(std::move(id)));
}

// Every listed device starts with a count of 0 updates.
std::vector<PendingDevice> pending_of(const std::vector<DeviceEntry>& entries) {
    std::vector<PendingDevice> list;
    for (const auto& e : entries) list.push_back(PendingDevice{e, 0});
    return list;
}

// Builds the expected record with name before id and no escaping, so it suits only names and ids
// without quotes or backslashes.
std::string found(const std::string& name, const std::string& id) {
    return "bluetooth_found_device {\"name\":\"" + name + "\",\"id\":\"" + id + "\"}";
}

class Handlers : public testing::Test {
protected:
    std::shared_ptr<RecordingCore> core = std::make_shared<RecordingCore>();
    // The handle is built from the shared core so that tests can drop both and check expiry.
    shell::AppHandle app{core};
};

// ---- the Updated handler's counting and reporting ----

struct UpdatesCase {
    const char* name;
    std::vector<DeviceEntry> listed;
    // Each notification's id and the events that notification sends.
    std::vector<std::pair<std::u16string, std::vector<std::string>>> steps;
    friend void PrintTo(const UpdatesCase& c, std::ostream* os) { *os << c.name; }
};

class UpdatedCounting : public Handlers, public testing::WithParamInterface<UpdatesCase> {};

// Events are taken after every step, so each step's expected list is exactly what that one
// notification emitted.
TEST_P(UpdatedCounting, ReportsEachListedDeviceAtItsSecondUpdate) {
    const auto& c = GetParam();
    auto handler = WatcherUpdatedHandler::make(app, pending_of(c.listed));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const auto& [id, events] = c.steps[i];
        EXPECT_EQ(handler->Invoke(nullptr, update_for(id).get()), winrt::S_OK) << "step " << i;
        EXPECT_EQ(core->take(), events) << "step " << i;
    }
}

const DeviceEntry kA{"Alpha", "A"};
const DeviceEntry kB{"Beta", "B"};
const DeviceEntry kC{"Gamma", "C"};

// In "DuplicatesAreBothReportedInListOrder", both D records reach 2 on the second D and are sent
// in list order. The third D finds both already reported and sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdatedCounting,
    testing::Values(
        UpdatesCase{"ABAThenBThenC",
                    {kA, kB, kC},
                    {{u"A", {}},
                     {u"B", {}},
                     {u"A", {found("Alpha", "A")}},
                     {u"B", {found("Beta", "B")}},
                     {u"C", {}},
                     {u"C", {found("Gamma", "C")}}}},
        UpdatesCase{"AReportedDeviceIsNotReportedAgain",
                    {kA},
                    {{u"A", {}}, {u"A", {found("Alpha", "A")}}, {u"A", {}}, {u"A", {}}}},
        UpdatesCase{"UnknownIdsChangeNothing", {kA}, {{u"Z", {}}, {u"A", {}}, {u"Z", {}}, {u"A", {found("Alpha", "A")}}}},
        UpdatesCase{"DuplicatesAreBothReportedInListOrder",
                    {DeviceEntry{"first", "D"}, kA, DeviceEntry{"second", "D"}},
                    {{u"D", {}}, {u"D", {found("first", "D"), found("second", "D")}}, {u"D", {}}}},
        UpdatesCase{"EmptyListNeverReports", {}, {{u"A", {}}, {u"A", {}}, {u"", {}}, {u"", {}}}},
        UpdatesCase{"IdsCompareExactlyWithCaseAndLength",
                    {DeviceEntry{"Dev", "Dev#1"}},
                    {{u"dev#1", {}}, {u"Dev#", {}}, {u"Dev#10", {}}, {u"DEV#1", {}}, {u"Dev#1", {}},
                     {u"Dev#1", {found("Dev", "Dev#1")}}}},
        UpdatesCase{"NonAsciiIdsCompareAsUtf16",
                    {DeviceEntry{"Ger\xC3\xA4t", "id-\xC3\xA4-\xF0\x9F\x98\x80"}},
                    {{u"id-\u00e4-\U0001F600", {}},
                     {u"id-\u00e4-\U0001F600", {found("Ger\xC3\xA4t", "id-\xC3\xA4-\xF0\x9F\x98\x80")}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Quotes and the backslash in the name are escaped in the payload, and name comes before id.
TEST_F(Handlers, PayloadKeepsNameBeforeIdAndEscapesText) {
    auto handler = WatcherUpdatedHandler::make(app, pending_of({DeviceEntry{"a \"quoted\"\\name", "x"}}));
    for (int i = 0; i < 2; ++i) handler->Invoke(nullptr, update_for(u"x").get());
    EXPECT_EQ(core->take(), (std::vector<std::string>{
                                R"(bluetooth_found_device {"name":"a \"quoted\"\\name","id":"x"})"}));
}

TEST_F(Handlers, NullUpdateChangesNothing) {
    auto handler = WatcherUpdatedHandler::make(app, pending_of({kA}));
    EXPECT_EQ(handler->Invoke(nullptr, update_for(u"A").get()), winrt::S_OK);
    // A null update returns S_OK and leaves A's count at 1, so the next A reports it.
    EXPECT_EQ(handler->Invoke(nullptr, nullptr), winrt::S_OK);
    EXPECT_TRUE(core->take().empty());
    EXPECT_EQ(handler->Invoke(nullptr, update_for(u"A").get()), winrt::S_OK);
    EXPECT_EQ(core->take(), (std::vector<std::string>{found("Alpha", "A")}));
}

TEST_F(Handlers, UnreadableIdFailsWithItsCodeAndErrorInformationAndCountsNothing) {
    auto handler = WatcherUpdatedHandler::make(app, pending_of({kA}));
    EXPECT_EQ(handler->Invoke(nullptr, update_for(u"A").get()), winrt::S_OK);
    auto failing = ComPtr<winrt::IDeviceInformationUpdate>::attach(new FakeUpdate(u"A", winrt::E_ACCESSDENIED));
    // The thread's error information is cleared first, so the error text checked below comes from
    // the failed Id read.
    winrt::SetErrorInfo(0, nullptr);
    EXPECT_EQ(handler->Invoke(nullptr, failing.get()), winrt::E_ACCESSDENIED);
    const vestoro::AppError error = vestoro::AppError::windows(winrt::E_ACCESSDENIED);
    EXPECT_EQ(error.to_string(), "Windows error: the id cannot be read (0x80070005)");
    EXPECT_TRUE(core->take().empty());
    // The failed notification did not count: A is at 1 and reported at the next.
    EXPECT_EQ(handler->Invoke(nullptr, update_for(u"A").get()), winrt::S_OK);
    EXPECT_EQ(core->take(), (std::vector<std::string>{found("Alpha", "A")}));
}

TEST_F(Handlers, AReportThatCannotBeSentIsLostForTheRun) {
    auto handler = WatcherUpdatedHandler::make(app, pending_of({kA, kB}));
    handler->Invoke(nullptr, update_for(u"A").get());
    handler->Invoke(nullptr, update_for(u"B").get());
    core->fail(true);
    // A's failed send still returns S_OK. A counts as reported, so its later updates send nothing.
    EXPECT_EQ(handler->Invoke(nullptr, update_for(u"A").get()), winrt::S_OK);
    core->fail(false);
    for (int i = 0; i < 3; ++i) handler->Invoke(nullptr, update_for(u"A").get());
    EXPECT_TRUE(core->take().empty());
    // The walk went on: B is still counted and reported.
    handler->Invoke(nullptr, update_for(u"B").get());
    EXPECT_EQ(core->take(), (std::vector<std::string>{found("Beta", "B")}));
}

TEST_F(Handlers, FailedSendInTheMiddleOfAWalkStillReportsTheRest) {
    // Both records reach 2 in one call; only the first send fails.
    class FailFirst final : public shell::AppCore {
    public:
        std::expected<void, shell::ShellError> emit_to_all(std::string_view, const shell::JsonText& p) override {
            // Only the first emit fails; the later ones are kept in sent.
            if (calls++ == 0) return std::unexpected(shell::ShellError{"no"});
            sent.push_back(p.text);
            return {};
        }
        int calls = 0;
        std::vector<std::string> sent;
    };
    auto fail_first = std::make_shared<FailFirst>();
    auto handler = WatcherUpdatedHandler::make(shell::AppHandle(fail_first),
                                               pending_of({DeviceEntry{"one", "D"}, DeviceEntry{"two", "D"}}));
    // The second call brings both records to 2. "one" fails and "two" is sent. The third call
    // sends nothing, so the failed record also counts as reported.
    for (int i = 0; i < 3; ++i) handler->Invoke(nullptr, update_for(u"D").get());
    EXPECT_EQ(fail_first->sent, (std::vector<std::string>{R"({"name":"two","id":"D"})"}));
}

// ---- the Stopped handler ----

TEST_F(Handlers, StoppedSendsNullAtEveryStop) {
    auto handler = WatcherStoppedHandler::make(app);
    // The Stopped handler keeps no count: every invocation emits null.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(handler->Invoke(nullptr, nullptr), winrt::S_OK);
    EXPECT_EQ(core->take(), (std::vector<std::string>(3, "bluetooth_watcher_stopped null")));
}

TEST_F(Handlers, StoppedEmitFailureIsTheThreadsErrorAndTheResult) {
    auto handler = WatcherStoppedHandler::make(app);
    core->fail(true);
    // Clearing first ensures the error information read below was set by this invocation.
    winrt::SetErrorInfo(0, nullptr);
    EXPECT_EQ(handler->Invoke(nullptr, nullptr), winrt::hr(0xFFFFFFFF));
    ComPtr<winrt::IErrorInfo> info;
    ASSERT_EQ(winrt::GetErrorInfo(0, info.put()), winrt::S_OK);
    auto restricted = info.as<winrt::IRestrictedErrorInfo>();
    ASSERT_TRUE(restricted);
    std::u16string description, detail, sid;
    HRESULT code = 0;
    // The restricted error carries the handler's failure code and its fixed detail message.
    ASSERT_EQ(restricted->GetErrorDetails(&description, &code, &detail, &sid), winrt::S_OK);
    EXPECT_EQ(code, winrt::hr(0xFFFFFFFF));
    EXPECT_EQ(detail, u"Watcher stopped event emit failed!");
    core->fail(false);
    // Once emits succeed again, the same handler emits normally.
    EXPECT_EQ(handler->Invoke(nullptr, nullptr), winrt::S_OK);
    EXPECT_EQ(core->take(), (std::vector<std::string>{"bluetooth_watcher_stopped null"}));
}

// ---- QueryInterface and counts of both delegates ----

constexpr IID kUpdatedIid = winrt::DeviceWatcherUpdatedHandler::iid;
// Both expected identifier strings are checked by the next test.
constexpr IID kStoppedIid = winrt::DeviceWatcherStoppedHandler::iid;

TEST(HandlerIdentifiers, AreTheDelegatesOfTheWatcherEvents) {
    EXPECT_EQ(winrt::to_string(kUpdatedIid), "{906F1254-79AD-54FC-93C4-CDB99B437899}");
    EXPECT_EQ(winrt::to_string(kStoppedIid), "{9234630F-1FF4-54F6-9E3F-AC20369B7725}");
}

// updated_answers and stopped_answers are whether each handler should accept the queried
// interface.
struct DelegateQueryCase {
    const char* name;
    IID iid;
    bool updated_answers;
    bool stopped_answers;
    friend void PrintTo(const DelegateQueryCase& c, std::ostream* os) { *os << c.name; }
};

class DelegateQuery : public Handlers, public testing::WithParamInterface<DelegateQueryCase> {};

// out starts as a non-null value so that a failed query is seen to write null. A success must
// return the object itself, and releasing the added reference must bring the count back to 1.
void expect_query(winrt::IUnknown* object, const IID& iid, bool answers) {
    void* out = reinterpret_cast<void*>(0x1);
    const HRESULT r = object->QueryInterface(&iid, &out);
    if (answers) {
        ASSERT_EQ(r, winrt::S_OK);
        EXPECT_EQ(out, static_cast<void*>(object));
        EXPECT_EQ(object->Release(), 1u);  // the query's reference
    } else {
        EXPECT_EQ(r, winrt::E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
}

// Both handlers refuse IInspectable and IWeakReferenceSource, and each refuses the other's
// delegate id.
TEST_P(DelegateQuery, AnswersOnlyIUnknownIAgileObjectAndItsOwnDelegate) {
    const auto& c = GetParam();
    auto updated = WatcherUpdatedHandler::make(app, {});
    auto stopped = WatcherStoppedHandler::make(app);
    expect_query(updated.get(), c.iid, c.updated_answers);
    expect_query(stopped.get(), c.iid, c.stopped_answers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelegateQuery,
    testing::Values(DelegateQueryCase{"IUnknown", winrt::IUnknown::iid, true, true},
                    DelegateQueryCase{"IAgileObject", winrt::IAgileObject::iid, true, true},
                    DelegateQueryCase{"Updated", kUpdatedIid, true, false},
                    DelegateQueryCase{"Stopped", kStoppedIid, false, true},
                    DelegateQueryCase{"IInspectable", winrt::IInspectable::iid, false, false},
                    DelegateQueryCase{"IWeakReferenceSource", winrt::IWeakReferenceSource::iid, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A null interface id returns E_POINTER and leaves out untouched; a null out pointer also returns
// E_POINTER.
TEST_F(Handlers, QueryWithNullArgumentsGivesEPointerAndWritesNothing) {
    auto updated = WatcherUpdatedHandler::make(app, {});
    auto stopped = WatcherStoppedHandler::make(app);
    for (winrt::IUnknown* object : {static_cast<winrt::IUnknown*>(updated.get()), static_cast<winrt::IUnknown*>(stopped.get())}) {
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(object->QueryInterface(nullptr, &out), winrt::E_POINTER);
        EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
        EXPECT_EQ(object->QueryInterface(&winrt::IUnknown::iid, nullptr), winrt::E_POINTER);
    }
}

TEST_F(Handlers, CountsStartAtOneAndTheLastReleaseReachesZero) {
    // detach leaves a raw pointer holding the handler's initial reference of 1.
    auto* updated = WatcherUpdatedHandler::make(app, pending_of({kA, kB})).detach();
    auto* stopped = WatcherStoppedHandler::make(app).detach();
    for (winrt::IUnknown* object : {static_cast<winrt::IUnknown*>(updated), static_cast<winrt::IUnknown*>(stopped)}) {
        EXPECT_EQ(object->AddRef(), 2u);
        EXPECT_EQ(object->Release(), 1u);
        // The last Release returns 0 and destroys the object, so it is not used after this.
        EXPECT_EQ(object->Release(), 0u);
    }
}

TEST_F(Handlers, HandlersDoNotKeepTheApplicationAlive) {
    // The application's states hold the watcher, which holds the handlers:
    // a handler that held the application would keep all of them forever.
    auto updated = WatcherUpdatedHandler::make(app, pending_of({kA}));
    auto stopped = WatcherStoppedHandler::make(app);
    std::weak_ptr<RecordingCore> gone = core;
    // The handles given to the handlers are the only other owners; the core expiring shows that
    // the handlers hold no strong reference to it.
    app = shell::AppHandle();
    core.reset();
    EXPECT_TRUE(gone.expired());
    // Afterwards sending fails the way any failed emit does.
    EXPECT_EQ(stopped->Invoke(nullptr, nullptr), winrt::hr(0xFFFFFFFF));
    winrt::SetErrorInfo(0, nullptr);
    // The Updated handler still returns S_OK when A reaches 2 and the send fails.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(updated->Invoke(nullptr, update_for(u"A").get()), winrt::S_OK);
}

}  // namespace
