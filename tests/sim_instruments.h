// Simulated instruments for the link's concurrent tests and the dispatcher
// fuzz target: one thread takes every link the program opens to the devices
// it plays and answers each request line at once, later, never, or hangs up.
#pragma once

#include "vestoro/winrt/simulation.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sim_instruments {

namespace sim = vestoro::winrt::sim;
using Clock = std::chrono::steady_clock;

enum class Behaviour {
    Answers,  // a reply to each request line at once
    Silent,   // takes the link and never sends a byte
    Slow,     // a reply to each request line after 20 to 300 ms
    HangsUp,  // hangs up 5 to 100 ms after the link opened
};

struct Played {
    std::string id;
    Behaviour behaviour;
};

inline std::u16string u16(std::string_view s) { return {s.begin(), s.end()}; }

// The paired devices for `played`, each with one serial-port service.
inline std::expected<void, std::string> add_devices(const std::vector<Played>& played) {
    for (const auto& p : played) {
        sim::DeviceSpec d;
        d.id = u16(p.id);
        d.name = u"Instrument " + d.id;
        d.services.push_back(sim::ServiceSpec{});
        if (auto added = sim::add_device(std::move(d)); !added) return added;
    }
    return {};
}

class InstrumentPark {
public:
    InstrumentPark(std::vector<Played> played, std::uint32_t seed)
        : played_(std::move(played)), rng_(seed), thread_([this] { run(); }) {}
    ~InstrumentPark() {
        stop_ = true;
        thread_.join();
    }
    InstrumentPark(const InstrumentPark&) = delete;
    InstrumentPark& operator=(const InstrumentPark&) = delete;

    // Links taken so far.
    std::size_t links() const { return links_.load(); }
    // Every instrument hangs up its open link (it ends any wait on the
    // instrument); links opened later behave as before.
    void hang_up_all() { hang_up_all_ = true; }

private:
    struct Reply {
        Clock::time_point due;
        std::string bytes;
    };
    struct Open {
        sim::Instrument instrument;
        Behaviour behaviour;
        Clock::time_point hang_up_at;
        std::string pending;  // a request line not yet complete
        std::vector<Reply> replies;
    };

    static std::string reply_to(const std::string& line) { return "%R1P,0,0:0," + std::to_string(line.size()) + "\r\n"; }

    void serve(Open& o, Clock::time_point now) {
        if (o.behaviour == Behaviour::HangsUp) {
            if (now >= o.hang_up_at) o.instrument.hang_up();
            return;
        }
        o.pending += o.instrument.take_received();
        if (o.behaviour == Behaviour::Silent) {
            o.pending.clear();
            return;
        }
        for (std::size_t eol; (eol = o.pending.find("\r\n")) != std::string::npos;) {
            const std::string line = o.pending.substr(0, eol);
            o.pending.erase(0, eol + 2);
            if (line.empty()) continue;  // a keep-alive
            const auto delay = o.behaviour == Behaviour::Slow ? std::chrono::milliseconds(20 + rng_() % 281)
                                                              : std::chrono::milliseconds(0);
            o.replies.push_back(Reply{now + delay, reply_to(line)});
        }
        std::erase_if(o.replies, [&](const Reply& r) {
            if (r.due > now) return false;
            o.instrument.send(r.bytes);
            return true;
        });
    }

    void run() {
        std::vector<Open> open;
        while (!stop_) {
            const auto now = Clock::now();
            for (const auto& p : played_) {
                while (auto taken = sim::accept(u16(p.id), std::chrono::milliseconds(0))) {
                    ++links_;
                    const auto hang_up_at = now + std::chrono::milliseconds(5 + rng_() % 96);
                    open.push_back(Open{*taken, p.behaviour, hang_up_at, {}, {}});
                }
            }
            if (hang_up_all_.exchange(false)) {
                for (auto& o : open) o.instrument.hang_up();
            }
            for (auto& o : open) serve(o, now);
            std::erase_if(open, [](const Open& o) { return o.instrument.closed(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const std::vector<Played> played_;
    std::mt19937 rng_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hang_up_all_{false};
    std::atomic<std::size_t> links_{0};
    std::thread thread_;  // last: starts once the rest is built
};

}  // namespace sim_instruments
