// The instrument link's receive side through the headless shell: latency
// from bytes written by the instrument to their "bluetooth_message" event,
// and sustained throughput of received bytes, with 1 or 4 links opened one
// after the other (each connect ends the link before it).
#include "command_interface/link_commands.h"
#include "command_interface/run_app.h"

#include "vestoro/window_shell/headless.h"
#include "vestoro/winrt/simulation.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;
using nlohmann::json;
using vestoro::shell::headless::Event;
using vestoro::shell::headless::HeadlessApp;
namespace sim = vestoro::winrt::sim;

namespace {

// Each latency run has exactly this many iterations, so 20000 / links divides it evenly: with 4
// links a new link opens at iterations 0, 5000, 10000 and 15000.
constexpr std::int64_t kIterationsPerRun = 20'000;
// Bytes sent per throughput iteration (64 KiB); the bytes-processed figure assumes every iteration
// received all of them.
constexpr std::size_t kBurst = 64 * 1024;

// One headless program and one simulated instrument device.
class Bench {
public:
    // Clears the simulation, then adds the one device, with one default service, that connect()
    // asks for; the constructor throws if the device cannot be added.
    Bench() {
        sim::reset();
#ifdef VESTORO_TEST_BUILD
        // Shorter than the real 5 s only so that each disconnect ends quickly.
        vestoro::command_interface::test_hooks::set_keep_alive_pause(20ms);
#endif
        sim::DeviceSpec d;
        d.id = u"bench";
        d.name = u"Bench instrument";
        d.services.push_back(sim::ServiceSpec{});
        if (!sim::add_device(std::move(d))) throw std::runtime_error("cannot add the device");
    }
    // The disconnect reply is ignored, so teardown goes ahead even when no link is open.
    ~Bench() {
        (void)app->call("disconnect_bluetooth", json::object());
        sim::reset();
    }

    // Connects through the shell command, accepts the link on the instrument side and waits for
    // its pending load, each step within 10 s. It then clears the events, so callers count only
    // events caused by what they send.
    sim::Instrument connect() {
        auto r = app->call("connect_bluetooth_device", {{"deviceId", "bench"}});
        if (!r.success) throw std::runtime_error("connect failed: " + r.json);
        auto instrument = sim::accept(u"bench", 10s);
        if (!instrument || !instrument->wait_load_pending(10s)) throw std::runtime_error("no link");
        app->clear_events();
        return *instrument;
    }

    HeadlessApp app{vestoro::command_interface::build_app()};
};

// Counts message bytes from index `from` on; each payload is a quoted JSON string, so 2 is taken
// off for the quotes, e.g. "xx" is 4 bytes and counts 2.
std::size_t message_bytes(const std::vector<Event>& events, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t i = from; i < events.size(); ++i) n += events[i].payload.size() - 2;  // a JSON string of ASCII
    return n;
}

void BM_MessageLatency(benchmark::State& state) {
    const auto links = state.range(0);
    Bench b;
    const std::string reply = "%R1P,0,0:0,1.2345\r\n";  // one load
    std::optional<sim::Instrument> instrument;
    std::int64_t i = 0;
    std::size_t seen = 0;
    for (auto _ : state) {
        // Reconnecting is paused out of the timing; `seen` restarts because connect() cleared the
        // events.
        if (i++ % (kIterationsPerRun / links) == 0) {
            state.PauseTiming();
            if (instrument) (void)b.app->call("disconnect_bluetooth", json::object());
            instrument = b.connect();
            seen = 0;
            state.ResumeTiming();
        }
        instrument->send(reply);
        ++seen;
        // Waits until one event per reply sent has arrived, so each iteration covers one send up
        // to its event.
        if (!b.app->wait_events([&](const auto& es) { return es.size() >= seen; }, 10s)) {
            state.SkipWithError("no event");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReceiveThroughput(benchmark::State& state) {
    const auto links = state.range(0);
    Bench b;
    const std::string burst(kBurst, 'x');
    std::optional<sim::Instrument> instrument;
    constexpr std::int64_t kBurstsPerRun = 64;
    std::int64_t i = 0;
    for (auto _ : state) {
        // With 64 bursts per run, 4 links open a new link every 16 bursts.
        if (i++ % (kBurstsPerRun / links) == 0) {
            state.PauseTiming();
            if (instrument) (void)b.app->call("disconnect_bluetooth", json::object());
            instrument = b.connect();
            state.ResumeTiming();
        }
        instrument->send(burst);
        std::size_t counted = 0, bytes = 0;
        // Called with the whole event list on each check; `counted` skips events already summed,
        // so each event counts once, and the wait ends when a full burst has arrived.
        auto all_received = [&](const std::vector<Event>& es) {
            bytes += message_bytes(es, counted);
            counted = es.size();
            return bytes >= kBurst;
        };
        if (!b.app->wait_events(all_received, 60s)) {
            state.SkipWithError("burst not received");
            break;
        }
        // Clearing is untimed so the next burst counts from an empty list.
        state.PauseTiming();
        b.app->clear_events();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBurst));
}

}  // namespace

BENCHMARK(BM_MessageLatency)->Arg(1)->Arg(4)->Iterations(kIterationsPerRun)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiveThroughput)->Arg(1)->Arg(4)->Iterations(64)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
