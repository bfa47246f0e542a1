// The dispatcher under arbitrary calls: command names and argument texts
// from the input, sent to a fresh headless application whose instruments
// answer, stay silent, answer slowly or hang up. Every call is answered
// exactly once within the bound; after the last disconnect no loop runs, no
// link is stored, and every link a connect answered null for has ended with
// "bluetooth_disconnect".
//
// VESTORO_DISPATCH_FUZZ_MODE=together sends the calls of an input all at
// once; otherwise (sequential) each waits for the answer to the one before.

#include "command_interface/link_commands.h"
#include "command_interface/run_app.h"
#include "command_interface/states.h"
#include "sim_instruments.h"

#include "vestoro/tasks/runtime.h"
#include "vestoro/tasks/spawn.h"
#include "vestoro/window_shell/headless.h"
#include "vestoro/winrt/simulation.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
namespace ci = vestoro::command_interface;
namespace hooks = vestoro::command_interface::test_hooks;
namespace sim = vestoro::winrt::sim;
using sim_instruments::Behaviour;
using vestoro::shell::headless::HeadlessApp;
using vestoro::shell::headless::Reply;

// Coverage: GCC's trace-pc calls from the command layer's and the link's
// sources are wrapped (-Wl,--wrap) into this hook; the outcome of each call
// counts as well.
extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = 1 << 16;
alignas(64) std::uint8_t g_counters[kCounters];

void saw(std::uint64_t what) {
    what ^= what >> 29;
    what *= 0xbf58476d1ce4e5b9ull;
    what ^= what >> 32;
    ++g_counters[what % kCounters];
}

}  // namespace

// The runtime starts workers when work comes and keeps them for the life of
// the process; the record glibc allocates for a new thread's thread_local
// destructor is reported as a leak while the thread still runs, because
// this LeakSanitizer does not see glibc's pointer to it.
extern "C" const char* __lsan_default_suppressions() { return "leak:__cxa_thread_atexit_impl\n"; }

extern "C" void __wrap___sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++g_counters[(pc ^ (pc >> 16)) % kCounters];
}

namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;
constexpr std::size_t kMaxCalls = 16;

const std::vector<sim_instruments::Played> kPlayed = {{"answers", Behaviour::Answers},
                                                      {"silent", Behaviour::Silent},
                                                      {"slow", Behaviour::Slow},
                                                      {"hangs-up", Behaviour::HangsUp}};

const char* const kNames[] = {"connect_bluetooth_device", "send_bluetooth_message",  "disconnect_bluetooth",
                              "start_bluetooth_watcher",  "stop_bluetooth_watcher",  "create_leica_auth_string",
                              "open_local_model",         "dwg_import",              "dwg_import_size",
                              "dwg_import_next",          "",                        "Connect_bluetooth_device",
                              "disconnect_bluetooth "};
const char* const kKeys[] = {"deviceId", "message", "sessionId", "filename", "hnd", "size", "device_id", ""};
const char* const kTexts[] = {"answers",  "silent",         "slow", "hangs-up",          "refusing",
                              "unpaired", "no-such-device", "",     "%R1Q,2008:1,0\r\n", "drawing.dxf"};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "dispatcher_fuzz: %s\n", what.c_str());
    std::abort();
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string bytes(std::size_t n) {
        std::string s;
        while (n-- > 0 && !done()) s.push_back(static_cast<char>(byte()));
        return s;
    }
    template <class T>
    T value() {
        T v{};
        unsigned char raw[sizeof(T)] = {};
        for (auto& b : raw) b = byte();
        std::memcpy(&v, raw, sizeof(T));
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A text the page could have sent: JSON carries only valid UTF-8, so other
// bytes become '?'.
std::string page_text(const std::string& raw) {
    std::string s = raw;
    for (char& c : s)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return s;
}

json value_of(Input& in, int depth = 0) {
    switch (in.byte() % 9) {
        case 0: return kTexts[in.byte() % std::size(kTexts)];
        case 1: return page_text(in.bytes(in.byte() % 48));
        case 2: return in.value<std::int64_t>();
        case 3: return in.value<std::uint64_t>();
        case 4: return static_cast<std::int32_t>(in.value<std::int16_t>());
        case 5: return in.value<double>();
        case 6: return nullptr;
        case 7: return (in.byte() & 1) != 0;
        default: {
            if (depth > 1) return json::array();
            json a = json::array();
            for (int n = in.byte() % 3; n > 0; --n) a.push_back(value_of(in, depth + 1));
            return a;
        }
    }
}

json args_of(Input& in) {
    switch (in.byte() % 4) {
        case 0: return json::object();
        case 1: return json{{kKeys[in.byte() % std::size(kKeys)], value_of(in)}};
        case 2: {
            // An argument text as the bridge parses it; one that is no JSON
            // arrives as a string.
            const std::string text = page_text(in.bytes(in.byte() % 64));
            json parsed = json::parse(text, nullptr, false);
            return parsed.is_discarded() ? json(text) : parsed;
        }
        default: {
            json o = json::object();
            for (int n = 1 + in.byte() % 3; n > 0; --n) o[kKeys[in.byte() % std::size(kKeys)]] = value_of(in);
            return o;
        }
    }
}

struct Call {
    std::string name;
    json args;
    std::size_t kind;  // index into kNames, or its size for a name of the input's own
};

std::vector<Call> calls_of(Input& in) {
    std::vector<Call> calls;
    while (!in.done() && calls.size() < kMaxCalls) {
        const std::uint8_t pick = in.byte();
        Call c;
        if (pick < 240) {
            c.kind = pick % std::size(kNames);
            c.name = kNames[c.kind];
        } else {
            c.kind = std::size(kNames);
            c.name = page_text(in.bytes(in.byte() % 32));
        }
        c.args = args_of(in);
        calls.push_back(std::move(c));
    }
    return calls;
}

std::size_t g_connects_null = 0;

// A reply of the call: answered exactly once, within the bound.
void check_reply(std::future<Reply>& reply, const Call& c, std::size_t index) {
    if (reply.wait_for(kBound) != std::future_status::ready) {
        fail("no answer within 10 s to call " + std::to_string(index) + " " + c.name + " " + c.args.dump());
    }
    Reply r;
    try {
        r = reply.get();
    } catch (const std::future_error&) {
        fail("call " + std::to_string(index) + " " + c.name + " was dropped without an answer");
    }
    const json value = json::parse(r.json, nullptr, false);
    if (value.is_discarded()) fail("answer to " + c.name + " is no JSON: " + r.json);
    if (!r.success && !value.is_string()) fail("rejection of " + c.name + " is no text: " + r.json);
    if (r.success && c.name == "connect_bluetooth_device") ++g_connects_null;
    // Outcome kinds: success, or the rejection's first word.
    const std::string text = r.success ? std::string("ok") : value.get<std::string>().substr(0, 12);
    saw((c.kind << 32) ^ std::hash<std::string>{}(text));
}

bool stored_link(HeadlessApp& app) {
    auto* connection = app->app().try_state<ci::ConnectionState>();
    return vestoro::tasks::block_on([](ci::ConnectionState& c) -> vestoro::tasks::Task<bool> {
        auto state = co_await c.read();
        co_return state->connection() != nullptr;
    }(*connection));
}

// A command task answers just before it ends; its worker frees the task a
// moment after the answer arrives. Waits until every worker runs one task of
// this wait, so that no task is still ending when the input is done: the
// leak check after an input would report such a task.
void wait_for_quiet_workers() {
    auto& runtime = vestoro::tasks::Runtime::get();
    std::latch all(static_cast<std::ptrdiff_t>(runtime.worker_count()));
    std::vector<vestoro::tasks::JoinHandle<void>> waits;
    for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
        waits.push_back(vestoro::tasks::spawn([](std::latch& l) -> vestoro::tasks::Task<void> {
            l.arrive_and_wait();
            co_return;
        }(all)));
    }
    for (auto& w : waits) (void)std::move(w).wait();
}

bool g_together = false;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kCounters);
    const char* mode = std::getenv("VESTORO_DISPATCH_FUZZ_MODE");
    g_together = mode && std::string_view(mode) == "together";
    hooks::set_keep_alive_pause(2ms);
    if (!sim_instruments::add_devices(kPlayed)) fail("cannot add the instruments");
    sim::DeviceSpec refusing;
    refusing.id = u"refusing";
    refusing.name = u"Refusing";
    refusing.services = {sim::ServiceSpec{vestoro::winrt::kSerialPortServiceUuid,
                                          vestoro::winrt::HRESULT_CONNECTION_REFUSED, {}}};
    sim::DeviceSpec unpaired;
    unpaired.id = u"unpaired";
    unpaired.name = u"Unpaired";
    unpaired.paired = false;
    unpaired.services = {sim::ServiceSpec{}};
    if (!sim::add_device(refusing) || !sim::add_device(unpaired)) fail("cannot add the devices");
    static sim_instruments::InstrumentPark park(kPlayed, 5);
    // One-time work happens here rather than in the first input that needs
    // it, where it would count as that input's leak: the drawing library
    // (and GDAL with it) is loaded on the first drawing command.
    {
        HeadlessApp app{ci::build_app()};
        const Call warm_up{"dwg_import", json{{"filename", "warm-up.dxf"}}, 7};
        auto reply = app->invoke(warm_up.name, warm_up.args);
        check_reply(reply, warm_up, 0);
    }
    wait_for_quiet_workers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const auto calls = calls_of(in);
    g_connects_null = 0;
    {
        HeadlessApp app{ci::build_app()};
        if (g_together) {
            std::vector<std::future<Reply>> replies;
            for (const auto& c : calls) replies.push_back(app->invoke(c.name, c.args));
            for (std::size_t i = 0; i < calls.size(); ++i) check_reply(replies[i], calls[i], i);
        } else {
            for (std::size_t i = 0; i < calls.size(); ++i) {
                auto reply = app->invoke(calls[i].name, calls[i].args);
                check_reply(reply, calls[i], i);
            }
        }
        const Call last{"disconnect_bluetooth", json::object(), 2};
        auto closing = app->invoke(last.name, last.args);
        check_reply(closing, last, calls.size());
        if (hooks::running_loops() != 0) fail("a loop still runs after the last disconnect");
        if (stored_link(app)) fail("a link is stored after the last disconnect");
        if (app->count_events("bluetooth_disconnect") != g_connects_null) {
            fail(std::to_string(g_connects_null) + " links, " +
                 std::to_string(app->count_events("bluetooth_disconnect")) + " bluetooth_disconnect");
        }
        const Call stop{"stop_bluetooth_watcher", json::object(), 4};
        auto stopping = app->invoke(stop.name, stop.args);
        check_reply(stopping, stop, calls.size() + 1);
    }
    wait_for_quiet_workers();
    return 0;
}
