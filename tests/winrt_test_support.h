// Helpers of the stand-in Windows Runtime's tests: awaiting from a test
// thread, a connected-socket fixture path, and small COM objects of the
// kind the program implements itself (string iterable, watcher handlers).
#pragma once

#include "vestoro/tasks/tasks.h"
#include "vestoro/winrt/simulation.h"
#include "vestoro/winrt/winrt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace winrt_test {

using namespace std::chrono_literals;
namespace winrt = vestoro::winrt;
namespace sim = vestoro::winrt::sim;
namespace tasks = vestoro::tasks;
using winrt::ComPtr;
using winrt::HRESULT;
using winrt::HSTRING;
using winrt::HString;
using winrt::IID;
using winrt::ULONG;
using winrt::UINT32;

// Upper bound for the condition-variable waits in RecordingHandler, so a test that expects a call
// gets false after five seconds instead of hanging.
inline constexpr sim::Timeout kWait = 5000ms;

// The text of the calling thread's error information (taken and cleared):
// the restricted description if there is one, otherwise the description.
inline std::u16string take_error_text(HRESULT* code = nullptr) {
    ComPtr<winrt::IErrorInfo> info;
    // Returns sentinel text rather than an empty string when the thread has no error info, so a
    // test can tell "no error" apart from an error with an empty description.
    if (winrt::GetErrorInfo(0, info.put()) != winrt::S_OK || !info) return u"<none>";
    ComPtr<winrt::IRestrictedErrorInfo> r;
    // Error info that lacks the restricted interface gives "<not restricted>", a case distinct
    // from having none.
    if (winrt::failed(info.as(r)) || !r) return u"<not restricted>";
    std::u16string description, restricted, sid;
    HRESULT reported = 0;
    // The reported code is written out only when the caller passes a pointer, as await_blocking
    // does with &a.error_code.
    r->GetErrorDetails(&description, &reported, &restricted, &sid);
    if (code) *code = reported;
    // The restricted description wins; only when it is empty does the plain description come back.
    return restricted.empty() ? description : restricted;
}

// The outcome of awaiting inside a task: the result, the error text that
// the await installed on the worker, and where it resumed.
template <class R>
struct Awaited {
    // R is whatever await_resume yields for the operation; callers test it with ! and read it with
    // * or error().
    R result;
    std::u16string error_text;
    HRESULT error_code = 0;
    // Sampled right after the co_await, so it records which kind of thread the awaiter resumed on.
    bool resumed_on_worker = false;
};

// Lets a plain test thread await a platform async operation by running a one-shot task under
// tasks::block_on until it finishes.
template <class Async>
auto await_blocking(ComPtr<Async> op) {
    using R = decltype(std::declval<decltype(winrt::await_async(op))>().await_resume());
    // The operation is a coroutine parameter rather than a lambda capture, so the coroutine frame
    // owns its reference even after the temporary lambda is gone.
    return tasks::block_on([](ComPtr<Async> o) -> tasks::Task<Awaited<R>> {
        // Clears the worker's error info first, so any text found afterwards belongs to this await
        // alone.
        winrt::SetErrorInfo(0, nullptr);
        auto r = co_await winrt::await_async(std::move(o));
        Awaited<R> a{std::move(r), {}, 0, tasks::Runtime::on_worker_thread()};
        // Error text and code are collected only on failure; on success they stay empty and 0.
        if (!a.result) a.error_text = take_error_text(&a.error_code);
        co_return a;
    }(std::move(op)));
}

// A missing class records a non-fatal test failure and returns null instead of stopping the test.
template <class I>
ComPtr<I> factory(std::u16string_view name) {
    auto f = winrt::get_activation_factory<I>(name);
    EXPECT_TRUE(f.has_value()) << "no factory";
    return f ? *f : nullptr;
}

// The four objects of one open link, made through the platform's calls the
// way the program makes them.
struct Connected {
    // The reader and writer wrap the socket's input and output streams.
    ComPtr<winrt::IBluetoothDevice> device;
    ComPtr<winrt::IStreamSocket> socket;
    ComPtr<winrt::IDataReader> reader;
    ComPtr<winrt::IDataWriter> writer;
};

inline ComPtr<winrt::IBluetoothDevice> device_from_id(std::u16string_view id) {
    auto statics = factory<winrt::IBluetoothDeviceStatics>(winrt::kBluetoothDeviceClass);
    ComPtr<winrt::IAsyncOperation<winrt::IBluetoothDevice*>> op;
    HString hid(id);
    // Returns null both when FromIdAsync refuses to start and when the operation fails, so the
    // error code is dropped.
    if (winrt::failed(statics->FromIdAsync(hid.get(), op.put()))) return nullptr;
    auto r = await_blocking(op);
    return r.result ? *r.result : nullptr;
}

// With a uuid only services of that RFCOMM service id are requested; with nullopt every service of
// the device is.
inline ComPtr<winrt::IVectorView<winrt::IRfcommDeviceService*>> services_of(
    const ComPtr<winrt::IBluetoothDevice>& device, std::optional<winrt::GUID> uuid) {
    // The service queries live on IBluetoothDevice3, reached by querying the device; a failed
    // query is only recorded as a test failure.
    auto d3 = device.as<winrt::IBluetoothDevice3>();
    EXPECT_TRUE(d3);
    ComPtr<winrt::IAsyncOperation<winrt::IRfcommDeviceServicesResult*>> op;
    if (uuid) {
        auto ids = factory<winrt::IRfcommServiceIdStatics>(winrt::kRfcommServiceIdClass);
        ComPtr<winrt::IRfcommServiceId> sid;
        EXPECT_EQ(ids->FromUuid(*uuid, sid.put()), winrt::S_OK);
        EXPECT_EQ(d3->GetRfcommServicesForIdAsync(sid.get(), op.put()), winrt::S_OK);
    } else {
        EXPECT_EQ(d3->GetRfcommServicesAsync(op.put()), winrt::S_OK);
    }
    auto r = await_blocking(op);
    // Null when the await failed or completed with a null result object.
    if (!r.result || !*r.result) return nullptr;
    ComPtr<winrt::IVectorView<winrt::IRfcommDeviceService*>> list;
    EXPECT_EQ((*r.result)->get_Services(list.put()), winrt::S_OK);
    return list;
}

// Connects to the service at `index` of the device's services (all of
// them, or those with `uuid`). The error is the first failing step's.
inline std::expected<Connected, HRESULT> connect(std::u16string_view id,
                                                 std::optional<winrt::GUID> uuid = winrt::kSerialPortServiceUuid,
                                                 UINT32 index = 0) {
    // Each step runs only if the previous one succeeded. Device and service-list failures become
    // E_FAIL because those helpers return only null, while the later steps forward their own
    // HRESULT.
    Connected c;
    c.device = device_from_id(id);
    if (!c.device) return std::unexpected(winrt::E_FAIL);
    auto list = services_of(c.device, uuid);
    if (!list) return std::unexpected(winrt::E_FAIL);
    ComPtr<winrt::IRfcommDeviceService> service;
    // GetAt's result is returned as-is, so an index past the end of the list yields whatever code
    // that call reports.
    HRESULT r = list->GetAt(index, service.put());
    if (winrt::failed(r)) return std::unexpected(r);
    ComPtr<winrt::IHostName> host;
    HString service_name;
    if (winrt::failed(r = service->get_ConnectionHostName(host.put()))) return std::unexpected(r);
    if (winrt::failed(r = service->get_ConnectionServiceName(service_name.put()))) return std::unexpected(r);
    auto socket = winrt::activate_instance<winrt::IStreamSocket>(winrt::kStreamSocketClass);
    if (!socket) return std::unexpected(socket.error());
    c.socket = *socket;
    ComPtr<winrt::IAsyncAction> action;
    if (winrt::failed(r = c.socket->ConnectAsync(host.get(), service_name.get(), action.put())))
        return std::unexpected(r);
    // The connect action is awaited to completion, and its failure code is the await's error.
    auto done = await_blocking(action);
    if (!done.result) return std::unexpected(done.result.error());
    ComPtr<winrt::IInputStream> in;
    ComPtr<winrt::IOutputStream> out;
    if (winrt::failed(r = c.socket->get_InputStream(in.put()))) return std::unexpected(r);
    if (winrt::failed(r = c.socket->get_OutputStream(out.put()))) return std::unexpected(r);
    auto rf = factory<winrt::IDataReaderFactory>(winrt::kDataReaderClass);
    auto wf = factory<winrt::IDataWriterFactory>(winrt::kDataWriterClass);
    if (winrt::failed(r = rf->CreateDataReader(in.get(), c.reader.put()))) return std::unexpected(r);
    if (winrt::failed(r = wf->CreateDataWriter(out.get(), c.writer.put()))) return std::unexpected(r);
    // Partial lets a load finish with fewer bytes than requested instead of waiting for the full
    // count.
    if (winrt::failed(r = c.reader->put_InputStreamOptions(winrt::InputStreamOptions::Partial)))
        return std::unexpected(r);
    return c;
}

// A load and the text read from it.
struct Received {
    // Holds the count the load reported, or the HRESULT of the first failing call.
    std::expected<UINT32, HRESULT> loaded;
    std::u16string error_text;
    std::string text;
};

inline Received load_and_read(const ComPtr<winrt::IDataReader>& reader, UINT32 count) {
    // Starts as E_FAIL, so every early return carries an error.
    Received out{std::unexpected(winrt::E_FAIL), {}, {}};
    ComPtr<winrt::DataReaderLoadOperation> op;
    HRESULT r = reader->LoadAsync(count, op.put());
    if (winrt::failed(r)) {
        out.loaded = std::unexpected(r);
        return out;
    }
    auto a = await_blocking(op);
    // Copied before the result is tested; it stays empty when the load succeeds.
    out.error_text = a.error_text;
    if (!a.result) {
        out.loaded = std::unexpected(a.result.error());
        return out;
    }
    // Set before ReadString and overwritten if the read fails, so a failed read never reports a
    // count.
    out.loaded = *a.result;
    HString s;
    // Reads exactly as many characters as the load reported; a load reporting 5 reads a
    // 5-character string.
    r = reader->ReadString(*a.result, s.put());
    if (winrt::failed(r)) {
        out.loaded = std::unexpected(r);
        return out;
    }
    out.text = s.to_utf8();
    return out;
}

// The count WriteString reports is discarded. The value returned is the store operation's result,
// or the first failing call's HRESULT.
inline std::expected<UINT32, HRESULT> write_and_store(const ComPtr<winrt::IDataWriter>& writer, std::string_view text) {
    HString s = HString::from_utf8(text);
    UINT32 n = 0;
    HRESULT r = writer->WriteString(s.get(), &n);
    if (winrt::failed(r)) return std::unexpected(r);
    ComPtr<winrt::DataWriterStoreOperation> op;
    if (winrt::failed(r = writer->StoreAsync(op.put()))) return std::unexpected(r);
    return await_blocking(op).result;
}

// ---- COM objects of the kind the program writes ----

template <class I>
class TestObject : public I {
public:
    HRESULT QueryInterface(const IID* riid, void** out) override {
        if (!riid || !out) return winrt::E_POINTER;
        if (*riid == winrt::IUnknown::iid || *riid == winrt::IAgileObject::iid || *riid == I::iid) {
            *out = static_cast<I*>(this);
            AddRef();
            return winrt::S_OK;
        }
        *out = nullptr;
        return winrt::E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++count; }
    // Deletes itself when the count reaches zero. The protected destructor means objects end only
    // through Release.
    ULONG Release() override {
        const ULONG n = --count;
        if (n == 0) delete this;
        return n;
    }
    // Starts at 1: the creator owns the first reference, so a newly made object is handed out
    // without an AddRef.
    std::atomic<ULONG> count{1};

protected:
    virtual ~TestObject() = default;
};

template <class I>
class TestInspectable : public TestObject<I> {
public:
    // Reports no interfaces and an empty class name; only the trust level carries a value.
    HRESULT GetIids(ULONG* n, IID** iids) override {
        *n = 0;
        *iids = nullptr;
        return winrt::S_OK;
    }
    HRESULT GetRuntimeClassName(HSTRING* name) override { return winrt::WindowsCreateString(nullptr, 0, name); }
    HRESULT GetTrustLevel(winrt::TrustLevel* level) override {
        *level = winrt::TrustLevel::BaseTrust;
        return winrt::S_OK;
    }
};

// Walks its strings in order; Current can be made to fail at an index.
class TestIterable final : public TestInspectable<winrt::IIterable<HSTRING>> {
public:
    // The default of -1 matches no position, so Current never fails unless a position is given.
    explicit TestIterable(std::vector<std::u16string> items, int fail_current_at = -1)
        : items_(std::move(items)), fail_at_(fail_current_at) {}

    // Each call makes a fresh iterator at position 0, so every walk starts from the first string.
    HRESULT First(winrt::IIterator<HSTRING>** first) override {
        ++firsts;
        *first = new Iterator(this);
        return winrt::S_OK;
    }
    // Tests read these to see how a consumer walked the sequence.
    std::atomic<int> firsts{0}, currents{0}, has_currents{0}, move_nexts{0};

private:
    class Iterator final : public TestInspectable<winrt::IIterator<HSTRING>> {
    public:
        // Each iterator keeps its TestIterable alive with a reference taken here and dropped in
        // its destructor.
        explicit Iterator(TestIterable* owner) : owner_(owner) { owner_->AddRef(); }
        ~Iterator() override { owner_->Release(); }
        HRESULT Current(HSTRING* current) override {
            ++owner_->currents;
            // The failure is checked before items_ is read. With items {a, b} and fail_at 1, the
            // walk yields a, then Current fails with originated error text.
            if (static_cast<int>(pos_) == owner_->fail_at_) {
                winrt::RoOriginateError(winrt::E_GENERIC_FAILURE, u"Iterator empty!");
                return winrt::E_GENERIC_FAILURE;
            }
            // at throws std::out_of_range when Current is called past the end.
            const auto& s = owner_->items_.at(pos_);
            return winrt::WindowsCreateString(s.data(), static_cast<UINT32>(s.size()), current);
        }
        HRESULT HasCurrent(bool* has) override {
            ++owner_->has_currents;
            *has = pos_ < owner_->items_.size();
            return winrt::S_OK;
        }
        HRESULT MoveNext(bool* has) override {
            ++owner_->move_nexts;
            // Stops at the size, so further calls past the end keep reporting false without
            // moving.
            if (pos_ < owner_->items_.size()) ++pos_;
            *has = pos_ < owner_->items_.size();
            return winrt::S_OK;
        }
        HRESULT GetMany(UINT32, HSTRING*, UINT32*) override { return winrt::E_NOTIMPL; }

    private:
        TestIterable* owner_;
        std::size_t pos_ = 0;
    };

    std::vector<std::u16string> items_;
    int fail_at_;
};

// Records what it is called with. It can hold its first call until
// released, return a chosen result with a message, and it notes whether
// two calls ever overlapped.
template <class Arg>
class RecordingHandler final : public TestObject<winrt::TypedEventHandler<winrt::IDeviceWatcher*, Arg*>> {
public:
    // inside_ counts callers in Invoke and is raised before the lock. A nonzero value on entry
    // means another call is running or waiting, so overlapped latches true.
    HRESULT Invoke(winrt::IDeviceWatcher* sender, Arg* arg) override {
        if (inside_.fetch_add(1) != 0) overlapped = true;
        std::unique_lock lk(m_);
        // Each call that finds hold_first_ set and nothing yet recorded signals holding_ and
        // sleeps until release. wait releases m_ while it sleeps, so other early calls can also
        // reach this point.
        if (hold_first_ && calls_.empty()) {
            holding_ = true;
            cv_.notify_all();
            cv_.wait(lk, [&] { return !hold_first_; });
            holding_ = false;
        }
        Call c;
        c.on_worker = tasks::Runtime::on_worker_thread();
        c.thread = std::this_thread::get_id();
        c.sender_set = sender != nullptr;
        c.arg_set = arg != nullptr;
        // Only update arguments have their id read; the call's HRESULT and, on failure, its error
        // text are recorded.
        if constexpr (std::is_same_v<Arg, winrt::IDeviceInformationUpdate>) {
            if (arg) {
                HString id;
                c.id_result = arg->get_Id(id.put());
                c.id = std::u16string(id.view());
                if (winrt::failed(c.id_result)) c.id_error = take_error_text();
            }
        }
        calls_.push_back(std::move(c));
        cv_.notify_all();
        inside_.fetch_sub(1);
        // A chosen failure is originated with message, so the caller finds error info as well as
        // the code.
        if (winrt::failed(result)) winrt::RoOriginateError(result, message);
        return result;
    }

    struct Call {
        bool on_worker = false;
        std::thread::id thread;
        bool sender_set = false;
        bool arg_set = false;
        HRESULT id_result = 0;
        std::u16string id;
        std::u16string id_error;
    };
    // Copies under the lock, giving a snapshot while Invoke may still append.
    std::vector<Call> calls() {
        std::lock_guard lk(m_);
        return calls_;
    }
    std::vector<std::u16string> ids() {
        std::lock_guard lk(m_);
        std::vector<std::u16string> v;
        for (const auto& c : calls_) v.push_back(c.id);
        return v;
    }
    bool wait_calls(std::size_t n) {
        std::unique_lock lk(m_);
        // True once at least n calls are recorded; false if kWait passes first.
        return cv_.wait_for(lk, kWait, [&] { return calls_.size() >= n; });
    }
    // Takes effect only if set before any call is recorded.
    void hold_first() {
        std::lock_guard lk(m_);
        hold_first_ = true;
    }
    bool wait_holding() {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, kWait, [&] { return holding_; });
    }
    void release() {
        std::lock_guard lk(m_);
        hold_first_ = false;
        cv_.notify_all();
    }

    // Returned from every call, after the call has been recorded.
    HRESULT result = winrt::S_OK;
    std::u16string message;
    std::atomic<bool> overlapped{false};

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
    bool hold_first_ = false;
    bool holding_ = false;
    std::atomic<int> inside_{0};
};

using UpdatedHandler = RecordingHandler<winrt::IDeviceInformationUpdate>;
using StoppedHandler = RecordingHandler<winrt::IInspectable>;

// Every test starts from an empty simulation and leaves one behind.
class SimTest : public testing::Test {
protected:
    // Resetting on both sides keeps the state of one test from leaking into the next.
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }
};

}  // namespace winrt_test
