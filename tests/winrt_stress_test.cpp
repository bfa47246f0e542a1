// Many links and a busy watcher at once: for the sanitizers, and for lost
// completions (every wait below is bounded and must be met).
#include "winrt_test_support.h"

using namespace winrt_test;

namespace {

// The program's side of one link as a runtime task: loads until the stream
// ends or fails, and returns what it read and how it ended.
tasks::Task<std::pair<std::string, HRESULT>> read_all(ComPtr<winrt::IDataReader> reader) {
    // Collects the decoded text of every load, and each exit returns it, so a caller can compare
    // what arrived even when the stream ends with an error.
    std::string text;
    for (;;) {
        ComPtr<winrt::DataReaderLoadOperation> op;
        // Asks for up to 20 bytes. A synchronous failure, such as one from a socket that is
        // already closed, ends the task without awaiting anything.
        HRESULT r = reader->LoadAsync(20, op.put());
        if (winrt::failed(r)) co_return std::pair{text, r};
        // Suspends until the platform completes the load. A close during this wait shows up as the
        // operation's error, which the stress test requires to be HRESULT_OPERATION_ABORTED.
        auto n = co_await winrt::await_async(std::move(op));
        if (!n) co_return std::pair{text, n.error()};
        // A completed load of zero bytes marks the end of the stream and is reported as S_OK.
        if (*n == 0) co_return std::pair{text, winrt::S_OK};
        HString s;
        // Reads exactly the loaded count, so every pass empties the reader's buffer before the
        // next LoadAsync.
        if (winrt::failed(r = reader->ReadString(*n, s.put()))) co_return std::pair{text, r};
        text += s.to_utf8();
    }
}

}  // namespace

TEST(WinrtStress, ManyLinksLoadStoreAndCloseConcurrently) {
    sim::reset();
    constexpr int kDevices = 4;
    constexpr int kRounds = 25;
    for (int d = 0; d < kDevices; ++d) {
        sim::DeviceSpec spec;
        // Ids run from dev-0 to dev-3. Each worker thread below rebuilds the same id from d.
        spec.id = u"dev-" + std::u16string(1, static_cast<char16_t>(u'0' + d));
        spec.name = u"Station";
        // Each device gets a single default-constructed service entry.
        spec.services = {{}};
        ASSERT_TRUE(sim::add_device(spec));
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int d = 0; d < kDevices; ++d) {
        threads.emplace_back([d, &failures] {
            const std::u16string id = u"dev-" + std::u16string(1, static_cast<char16_t>(u'0' + d));
            // Each link gets 97 copies of its own letter, so text crossed between links would fail
            // the comparison. Sent in chunks of 7, that is 13 chunks of 7 bytes and a last chunk
            // of 6.
            const std::string payload(97, static_cast<char>('a' + d));
            for (int round = 0; round < kRounds; ++round) {
                auto c = connect(id);
                // The instrument side of the link. The wait is bounded by kWait, so a lost accept
                // becomes a counted failure instead of a hang.
                auto inst = sim::accept(id, kWait);
                if (!c || !inst) {
                    ++failures;
                    return;
                }
                // Reading starts before any byte is sent, so loads race with the sender thread.
                auto reading = tasks::spawn(read_all(c->reader));
                std::thread sender([&] {
                    for (std::size_t i = 0; i < payload.size(); i += 7) inst->send(payload.substr(i, 7));
                });
                // Ten stores of CRLF make 20 bytes, which receive_exactly waits for below.
                std::thread storer([&] {
                    for (int i = 0; i < 10; ++i)
                        if (!write_and_store(c->writer, "\r\n")) ++failures;
                });
                sender.join();
                storer.join();
                if (inst->receive_exactly(20, kWait).size() != 20) ++failures;
                // With Partial, a load is pending only once every byte sent
                // has been loaded: the close then cuts that next load.
                if (!inst->wait_load_pending(kWait)) ++failures;
                // Even rounds close explicitly and odd rounds drop the socket reference. Both
                // paths must abort the load that is pending.
                if (round % 2 == 0) {
                    c->socket.as<winrt::IClosable>()->Close();
                } else {
                    c->socket.reset();
                }
                // Blocks on the reader task. Its end code must be the abort and its text the whole
                // payload.
                auto [text, end] = *std::move(reading).wait();
                if (end != winrt::HRESULT_OPERATION_ABORTED) ++failures;
                if (text != payload) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    sim::reset();
}

// One thread updates nonstop while another registers and removes handlers and the test thread
// stops and restarts the watcher 200 times.
TEST(WinrtStress, WatcherUnderConcurrentUpdatesRegistrationsAndRestarts) {
    sim::reset();
    auto di = factory<winrt::IDeviceInformationStatics>(winrt::kDeviceInformationClass);
    ComPtr<winrt::IDeviceWatcher> w;
    HString filter;
    ASSERT_EQ(di->CreateWatcher(filter.get(), nullptr, w.put()), winrt::S_OK);
    // The probe is the platform's side of the watcher just created, and it is used to push
    // updates.
    auto probe = sim::last_watcher();
    ASSERT_TRUE(probe);
    auto stopped = ComPtr<StoppedHandler>::attach(new StoppedHandler);
    winrt::EventRegistrationToken st{};
    ASSERT_EQ(w->add_Stopped(stopped.get(), &st), winrt::S_OK);
    ASSERT_EQ(w->Start(), winrt::S_OK);

    std::vector<ComPtr<UpdatedHandler>> handlers;
    for (int i = 0; i < 8; ++i) handlers.push_back(ComPtr<UpdatedHandler>::attach(new UpdatedHandler));
    std::atomic<bool> done{false};
    std::thread updates([&] {
        while (!done) probe->update(u"x");
    });
    std::thread registrations([&] {
        for (int i = 0; i < 400; ++i) {
            winrt::EventRegistrationToken t{};
            // Every add is followed by its remove, so no handler remains registered once this
            // thread ends.
            w->add_Updated(handlers[static_cast<std::size_t>(i) % handlers.size()].get(), &t);
            w->remove_Updated(t);
        }
    });
    int stops = 0;
    // Stop can be refused depending on the state the watcher is in, so only successful stops are
    // counted. Each one must raise Stopped.
    for (int i = 0; i < 200; ++i) {
        if (w->Stop() == winrt::S_OK) ++stops;
        w->Start();
    }
    registrations.join();
    // done is set only after the registration churn ends, so updates run through all of it.
    done = true;
    updates.join();
    // Delivery must drain before the Stopped calls are counted.
    ASSERT_TRUE(probe->wait_idle(kWait));
    EXPECT_TRUE(stopped->wait_calls(static_cast<std::size_t>(stops)));
    // Checks that no handler flagged overlapping calls.
    for (const auto& h : handlers) EXPECT_FALSE(h->overlapped.load());
    w.reset();
    // With the watcher released, each handler's count must be back to 1, which is the test's own
    // reference only.
    for (const auto& h : handlers) EXPECT_EQ(h->count.load(), 1u);
    EXPECT_EQ(stopped->count.load(), 1u);
    sim::reset();
}
