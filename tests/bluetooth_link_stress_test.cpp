// Randomly interleaved connects, sends, disconnects and link closes (as a
// watcher start runs them) against the simulation, with devices that drop,
// instruments that talk or hang up, and platform calls that fail; and groups
// of link and watcher commands sent together, against instruments that
// answer, never answer, answer slowly or hang up.
#include "bluetooth_link_support.h"
#include "sim_instruments.h"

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

// ---- groups of calls sent together ----

namespace {

using sim_instruments::Behaviour;

// How long a call may go unanswered while the instruments are silent.
constexpr auto kBound = 10s;

const std::vector<sim_instruments::Played> kPlayed = {{"answers", Behaviour::Answers},
                                                      {"silent", Behaviour::Silent},
                                                      {"slow", Behaviour::Slow},
                                                      {"hangs-up", Behaviour::HangsUp}};
// Mostly the played instruments; now and then one that cannot be connected.
const char* const kConnectIds[] = {"answers", "silent", "slow",     "hangs-up",      "silent",
                                   "answers", "slow",   "refusing", "unpaired",      "no-such-device"};

struct Call {
    std::string name;
    json args;
};

std::vector<Call> make_group(std::mt19937& rng) {
    std::vector<Call> group(2 + rng() % 7);
    for (auto& c : group) {
        const unsigned pick = rng() % 20;
        if (pick < 6) {
            c = {"connect_bluetooth_device", {{"deviceId", kConnectIds[rng() % std::size(kConnectIds)]}}};
        } else if (pick < 11) {
            c = {"send_bluetooth_message", {{"message", "%R1Q,2008:1,0\r\n"}}};
        } else if (pick < 15) {
            c = {"disconnect_bluetooth", json::object()};
        } else if (pick < 18) {
            c = {"start_bluetooth_watcher", json::object()};
        } else {
            c = {"stop_bluetooth_watcher", json::object()};
        }
    }
    return group;
}

bool allowed_together(const std::string& name, const std::string& text) {
    if (name == "connect_bluetooth_device")
        return text.starts_with("Windows error: ") || text == "General error: Cannot connect to any BT device service";
    if (name == "send_bluetooth_message")
        return text.starts_with("Windows error: ") ||
               text == "General error: Tried to send message while bluetooth is disconnected.";
    return false;
}

// Of seeds 1 to 20,000, those whose group, sent at once to a fresh
// application, left a call unanswered until the instruments hung up, while a
// close still released both loop-handle mutexes before it asked for the
// write lock. Run ten times each, most of them also showed a link ended
// without "bluetooth_disconnect".
const std::uint32_t kSeedsThatHung[] = {
    771, 1724, 2331, 2825, 5834, 6143, 6690, 7337, 7406, 7498, 7665, 7795, 7942, 8070, 8522, 8557, 8660, 9028, 9472,
    9496, 9636, 10076, 10305, 10480, 10570, 10632, 10821, 10875, 10888, 10959, 11557, 12475, 12683, 13163, 13307,
    13375, 13404, 13602, 13635, 14019, 14164, 14274, 14770, 14777, 15182, 15313, 15395, 15607, 15676, 15941, 16026,
    16479, 16550, 16631, 16640, 16650, 17729, 18608, 19222};

class Together : public testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        hooks::set_keep_alive_pause(3ms);
        hooks::hold_keep_alives(false);
        ASSERT_TRUE(sim_instruments::add_devices(kPlayed));
        sim::DeviceSpec refusing;
        refusing.id = u"refusing";
        refusing.name = u"Refusing";
        refusing.services = {service(vestoro::winrt::HRESULT_CONNECTION_REFUSED)};
        ASSERT_TRUE(sim::add_device(refusing));
        sim::DeviceSpec unpaired;
        unpaired.id = u"unpaired";
        unpaired.name = u"Unpaired";
        unpaired.paired = false;
        unpaired.services = {service()};
        ASSERT_TRUE(sim::add_device(unpaired));
        park = std::make_unique<sim_instruments::InstrumentPark>(kPlayed, 11);
        testing::internal::CaptureStderr();  // the failed attempts' lines
    }
    void TearDown() override {
        std::istringstream err(testing::internal::GetCapturedStderr());
        for (std::string line; std::getline(err, line);) {
            if (!line.starts_with("Windows error: ")) std::printf("%s\n", line.c_str());
        }
        park.reset();
        sim::reset();
        hooks::set_keep_alive_pause(0ms);
    }

    // Sends the group at once and waits for every answer.
    void run_group(HeadlessApp& app, const std::vector<Call>& group, const std::string& where) {
        std::vector<std::future<Reply>> replies;
        for (const auto& c : group) replies.push_back(app->invoke(c.name, c.args));
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        bool stuck = false;
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (replies[i].wait_until(deadline) == std::future_status::ready) continue;
            ADD_FAILURE() << "no answer within " << kBound.count() << " s: " << where << ", call " << i << " "
                          << group[i].name;
            stuck = true;
            break;
        }
        if (stuck) {
            // The instruments speak up, which ends a wait behind their silence.
            park->hang_up_all();
            for (std::size_t i = 0; i < group.size(); ++i) {
                if (replies[i].wait_for(kBound) != std::future_status::ready) hung(where + ": " + group[i].name);
            }
        }
        for (std::size_t i = 0; i < group.size(); ++i) {
            const Reply r = replies[i].get();
            if (r.success) {
                EXPECT_EQ(r.json, "null") << where << ", call " << i << " " << group[i].name;
                connects_null += group[i].name == "connect_bluetooth_device";
            } else {
                EXPECT_TRUE(allowed_together(group[i].name, r.text()))
                    << where << ", call " << i << " " << group[i].name << ": " << r.text();
            }
        }
    }

    // The last disconnect leaves no link and no loop, and every link that a
    // connect answered null for ended with "bluetooth_disconnect".
    void finish(HeadlessApp& app, const std::string& where) {
        auto last = app->invoke("disconnect_bluetooth", json::object());
        if (last.wait_for(kBound) != std::future_status::ready) {
            ADD_FAILURE() << "the last disconnect is not answered: " << where;
            park->hang_up_all();
            if (last.wait_for(kBound) != std::future_status::ready) hung(where + ": the last disconnect");
        }
        EXPECT_TRUE(last.get().success) << where;
        EXPECT_EQ(hooks::running_loops(), 0u) << where;
        auto* connection = app->app().try_state<ci::ConnectionState>();
        EXPECT_FALSE(vestoro::tasks::block_on([](ci::ConnectionState& c) -> vestoro::tasks::Task<bool> {
            auto state = co_await c.read();
            co_return state->connection() != nullptr;
        }(*connection)))
            << where;
        EXPECT_EQ(app->count_events("bluetooth_disconnect"), connects_null) << where;
        for (const auto& e : app->events()) {
            EXPECT_TRUE(e.name == "bluetooth_message" || e.name == "bluetooth_disconnect" ||
                        e.name == "bluetooth_watcher_stopped")
                << where << ": " << e.name << " " << e.payload;
        }
        EXPECT_TRUE(app->call("stop_bluetooth_watcher", json::object(), kBound).success) << where;
        EXPECT_TRUE(wait_until([] { return hooks::running_loops() == 0; }, kBound)) << where;
        connects_null = 0;
    }

    // One group, made from the seed, at once to a fresh application.
    void run_seed(std::uint32_t seed, int round = 0) {
        std::mt19937 rng(seed);
        const auto group = make_group(rng);
        HeadlessApp app{ci::build_app()};
        const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
        run_group(app, group, where);
        finish(app, where);
    }

    std::unique_ptr<sim_instruments::InstrumentPark> park;
    std::size_t connects_null = 0;
};

}  // namespace

// A link to an instrument that never sends a byte, with a close between two connects.
TEST_F(Together, ConnectCloseConnectToASilentInstrument) {
    constexpr int kRounds = 8;
    for (const char* closer : {"disconnect_bluetooth", "start_bluetooth_watcher"}) {
        for (int round = 0; round < kRounds; ++round) {
            HeadlessApp app{ci::build_app()};
            const std::vector<Call> group = {{"connect_bluetooth_device", {{"deviceId", "silent"}}},
                                             {closer, json::object()},
                                             {"connect_bluetooth_device", {{"deviceId", "silent"}}}};
            const std::string where = std::string(closer) + " round " + std::to_string(round);
            run_group(app, group, where);
            finish(app, where);
            if (HasFailure()) return;
        }
    }
}

// Random groups of 2 to 8 calls, one group after the other, on one application.
TEST_F(Together, RandomGroupsOnOneApplication) {
    constexpr int kGroups = 400;
    const char* seed_text = std::getenv("VESTORO_TOGETHER_SEED");
    const std::uint32_t seed = seed_text ? static_cast<std::uint32_t>(std::strtoul(seed_text, nullptr, 10)) : 2024;
    std::mt19937 rng(seed);
    HeadlessApp app{ci::build_app()};
    std::size_t calls = 0;
    for (int g = 0; g < kGroups && !HasFailure(); ++g) {
        const auto group = make_group(rng);
        calls += group.size();
        run_group(app, group, "seed " + std::to_string(seed) + " group " + std::to_string(g));
    }
    std::printf("%zu calls in %d groups, %zu links taken, %zu bluetooth_disconnect\n", calls, kGroups, park->links(),
                app->count_events("bluetooth_disconnect"));
    finish(app, "seed " + std::to_string(seed) + " at the end");
}

// Each group all at once to a fresh application, as the fuzzer sent it; by
// default the seeds that hung before, or VESTORO_TOGETHER_SEEDS="FIRST:COUNT".
TEST_F(Together, SeedsThatHungBefore) {
    std::vector<std::uint32_t> seeds(std::begin(kSeedsThatHung), std::end(kSeedsThatHung));
    int rounds = 10;
    if (const char* range = std::getenv("VESTORO_TOGETHER_SEEDS")) {
        char* end = nullptr;
        const auto first = static_cast<std::uint32_t>(std::strtoul(range, &end, 10));
        const auto count = *end == ':' ? std::strtoul(end + 1, nullptr, 10) : 1;
        seeds.clear();
        for (unsigned long i = 0; i < count; ++i) seeds.push_back(first + static_cast<std::uint32_t>(i));
        rounds = 1;
    }
    const auto* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    std::vector<std::uint32_t> failing;
    for (const auto seed : seeds) {
        for (int round = 0; round < rounds; ++round) {
            const int parts = result->total_part_count();
            run_seed(seed, round);
            if (result->total_part_count() != parts) {
                failing.push_back(seed);
                break;
            }
        }
    }
    for (const auto seed : failing) std::printf("failing seed %u\n", seed);
}
