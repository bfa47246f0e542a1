/*
 * Holds the process-wide simulation state and the controls a test uses on it. Sim::get creates a
 * singleton that is never destroyed. Its constructor loads devices from a JSON file named by an
 * environment variable, and load_devices does the same from text. Every control takes Sim::m
 * before it touches devices, faults, counts or the last watcher. Entry objects call enter, which
 * counts each call and uses up faults. reset closes the open links and waits for the platform
 * threads before it clears everything.
 */
#include "sim_core.h"

#include "vestoro/text/unicode.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vestoro::winrt::sim {

namespace detail {

bool is_loopback(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // For IPv6 only the single loopback address ::1 passes.
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;  // names are not resolved: they could lead anywhere
}

namespace {

// Appends one spec per device and stops at the first bad one, so on failure out may hold earlier
// devices; both callers then add nothing.
std::expected<void, std::string> parse_devices(std::string_view json_text, std::vector<DeviceSpec>& out) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("not valid JSON: ") + e.what());
    }
    if (!doc.is_object() || !doc.contains("devices") || !doc["devices"].is_array())
        return std::unexpected("expected an object with a \"devices\" array");
    std::size_t index = 0;
    for (const auto& d : doc["devices"]) {
        const std::string where = "device " + std::to_string(index);
        if (!d.is_object()) return std::unexpected(where + ": not an object");
        if (!d.contains("name") || !d["name"].is_string()) return std::unexpected(where + ": \"name\" must be a string");
        if (!d.contains("endpoint") || !d["endpoint"].is_string())
            return std::unexpected(where + ": \"endpoint\" must be a string \"HOST:PORT\"");
        const std::string endpoint = d["endpoint"].get<std::string>();
        // rfind takes the last colon, so IPv6 hosts keep theirs: "[::1]:9000" splits into host
        // "[::1]" and port "9000", and the brackets are then stripped to "::1".
        const auto colon = endpoint.rfind(':');
        if (colon == std::string::npos) return std::unexpected(where + ": endpoint \"" + endpoint + "\" has no port");
        std::string host = endpoint.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        const std::string port_text = endpoint.substr(colon + 1);
        char* end = nullptr;
        const long port = std::strtol(port_text.c_str(), &end, 10);
        // end must reach the terminator, so "80x" fails; an empty text, "0" and "70000" fail too.
        if (port_text.empty() || *end != '\0' || port < 1 || port > 65535)
            return std::unexpected(where + ": bad port in \"" + endpoint + "\"");
        if (!is_loopback(host))
            return std::unexpected(where + ": endpoint \"" + endpoint + "\" is not on the loopback address");

        DeviceSpec spec;
        spec.name = text::utf8_to_utf16(d["name"].get<std::string>());
        if (d.contains("id")) {
            if (!d["id"].is_string()) return std::unexpected(where + ": \"id\" must be a string");
            spec.id = text::utf8_to_utf16(d["id"].get<std::string>());
        } else {
            // The default id uses the device's position in the array, e.g. the third entry becomes
            // "BluetoothSim#2".
            spec.id = u"BluetoothSim#" + text::utf8_to_utf16(std::to_string(index));
        }
        if (d.contains("paired")) {
            if (!d["paired"].is_boolean()) return std::unexpected(where + ": \"paired\" must be true or false");
            spec.paired = d["paired"].get<bool>();
        }
        // Two updates per Start unless the entry says otherwise.
        spec.updates_on_start = 2;
        if (d.contains("updates")) {
            // is_number_unsigned rejects negative numbers and fractions such as 2.5, and the 1000
            // limit is checked on the 64-bit value before narrowing to unsigned.
            if (!d["updates"].is_number_unsigned() || d["updates"].get<std::uint64_t>() > 1000)
                return std::unexpected(where + ": \"updates\" must be a number from 0 to 1000");
            spec.updates_on_start = d["updates"].get<unsigned>();
        }
        // Each device from a file gets exactly one service: the serial port UUID, S_OK, and the
        // parsed loopback endpoint.
        spec.services.push_back(ServiceSpec{kSerialPortServiceUuid, S_OK,
                                            LoopbackEndpoint{host, static_cast<std::uint16_t>(port)}});
        out.push_back(std::move(spec));
        ++index;
    }
    return {};
}

// Caller holds sim.m. Duplicates are caught both against the registry and within the batch itself,
// where j < i compares each id only with the earlier ones.
std::expected<void, std::string> add_all_locked(Sim& sim, std::vector<DeviceSpec> specs) {
    // Checked as a whole first, so that a bad entry adds nothing.
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (specs[i].id.empty()) return std::unexpected("a device id is empty");
        if (sim.find_locked(specs[i].id))
            return std::unexpected("device id \"" + text::utf16_to_utf8(specs[i].id) + "\" is already present");
        for (std::size_t j = 0; j < i; ++j)
            if (specs[j].id == specs[i].id)
                return std::unexpected("device id \"" + text::utf16_to_utf8(specs[i].id) + "\" appears twice");
    }
    for (auto& s : specs) {
        auto r = sim.add_locked(std::move(s));
        if (!r) return r;
    }
    return {};
}

std::expected<std::string, std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open \"" + path + "\"");
    std::ostringstream s;
    // Reads the whole file in binary mode, so no line endings are changed before parsing.
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Runs during the initialisation of the static in get, before any other thread can reach the
// object, so add_all_locked is called here without taking m. An unset or empty variable leaves the
// registry empty.
Sim::Sim() {
    const char* path = std::getenv(kDevicesEnvVar);
    if (!path || !*path) return;
    auto text = read_file(path);
    std::vector<DeviceSpec> specs;
    std::expected<void, std::string> r = text ? parse_devices(*text, specs) : std::unexpected(text.error());
    if (r) r = add_all_locked(*this, std::move(specs));
    // The layer's only diagnostic: a simulated-device file that cannot be used.
    if (!r) std::fprintf(stderr, "%s: %s\n", kDevicesEnvVar, r.error().c_str());
}

Sim& Sim::get() {
    static Sim* sim = new Sim();  // never destroyed: platform threads outlive static objects
    return *sim;
}

// The count is created at 0 on the first call, so every call is counted whether a fault is set or
// not.
std::optional<Fault> Sim::enter(std::string_view call) {
    std::lock_guard lk(m);
    auto c = counts.find(call);
    if (c == counts.end()) c = counts.emplace(std::string(call), 0).first;
    ++c->second;
    auto f = faults.find(call);
    if (f == faults.end()) return std::nullopt;
    Fault fault = f->second;
    // The fault is copied before its times is lowered. With times 2, the first call returns it and
    // leaves 1, and the second returns it and erases it. kAlways is never lowered.
    if (f->second.times != kAlways && --f->second.times <= 0) faults.erase(f);
    return fault;
}

// Linear scan in insertion order; returns the first record with that id, which add_locked keeps
// unique.
std::shared_ptr<DeviceRecord> Sim::find_locked(std::u16string_view id) const {
    for (const auto& d : devices)
        if (d->spec.id == id) return d;
    return nullptr;
}

std::expected<void, std::string> Sim::add_locked(DeviceSpec spec) {
    if (spec.id.empty()) return std::unexpected("a device id is empty");
    if (find_locked(spec.id))
        return std::unexpected("device id \"" + text::utf16_to_utf8(spec.id) + "\" is already present");
    for (const auto& s : spec.services) {
        if (s.endpoint && !is_loopback(s.endpoint->host))
            return std::unexpected("endpoint host \"" + s.endpoint->host + "\" is not on the loopback address");
    }
    auto record = std::make_shared<DeviceRecord>();
    char address[32];
    // Only the low 24 bits of the counter appear: n = 1 gives "02:00:00:00:00:01" and n = 0x010203
    // gives "02:00:00:01:02:03".
    const unsigned n = next_address++;
    std::snprintf(address, sizeof address, "02:00:00:%02X:%02X:%02X", (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
    record->address = text::utf8_to_utf16(address);
    // The atomic is seeded from the spec. set_paired later changes only the atomic, not
    // spec.paired.
    record->paired = spec.paired;
    record->spec = std::move(spec);
    devices.push_back(std::move(record));
    return {};
}

}  // namespace detail

using detail::Sim;

std::expected<void, std::string> add_device(DeviceSpec device) {
    auto& sim = Sim::get();
    std::lock_guard lk(sim.m);
    return sim.add_locked(std::move(device));
}

// An unknown id is ignored.
void set_paired(std::u16string_view id, bool paired) {
    auto& sim = Sim::get();
    std::lock_guard lk(sim.m);
    if (auto d = sim.find_locked(id)) d->paired = paired;
}

void disconnect_device(std::u16string_view id) {
    auto& sim = Sim::get();
    std::lock_guard lk(sim.m);
    // Once set, status() reports Disconnected whatever open_links holds. Nothing here clears it;
    // reset drops the whole record.
    if (auto d = sim.find_locked(id)) d->forced_disconnected = true;
}

std::expected<void, std::string> load_devices(std::string_view json_text) {
    std::vector<DeviceSpec> specs;
    // Parsing runs before sim.m is taken, so a large document does not block other controls.
    if (auto r = detail::parse_devices(json_text, specs); !r) return r;
    auto& sim = Sim::get();
    std::lock_guard lk(sim.m);
    return detail::add_all_locked(sim, std::move(specs));
}

std::expected<void, std::string> load_devices_file(const std::string& path) {
    auto text = detail::read_file(path);
    if (!text) return std::unexpected(text.error());
    return load_devices(*text);
}

void inject_fault(std::string_view call, Fault fault) {
    auto& sim = Sim::get();
    std::lock_guard lk(sim.m);
    // times 0 removes any fault for the call; any other value replaces the fault already set for
    // it.
    if (fault.times == 0) {
        sim.faults.erase(std::string(call));
        return;
    }
    sim.faults.insert_or_assign(std::string(call), std::move(fault));
}

void clear_faults() {
    auto& sim = Sim::get();
    std::lock_guard lk(sim.m);
    sim.faults.clear();
}

std::uint64_t call_count(std::string_view call) {
    auto& sim = Sim::get();
    std::lock_guard lk(sim.m);
    auto c = sim.counts.find(call);
    // A call never made reports 0, since counts are created only by enter.
    return c == sim.counts.end() ? 0 : c->second;
}

std::optional<Instrument> accept(std::u16string_view device_id, Timeout timeout) {
    auto& sim = Sim::get();
    std::unique_lock lk(sim.m);
    auto ready = [&] {
        auto q = sim.accept_queue.find(device_id);
        return q != sim.accept_queue.end() && !q->second.empty();
    };
    // Waits on sim.cv with the queue check as predicate; on timeout nothing is taken and nullopt
    // is returned.
    if (!sim.cv.wait_for(lk, timeout, ready)) return std::nullopt;
    // The predicate held under the lock, so the find succeeds and the queue is non-empty. Popping
    // the link means each connection is accepted once.
    auto& q = sim.accept_queue.find(device_id)->second;
    auto link = std::move(q.front());
    q.pop_front();
    return Instrument(std::move(link));
}

std::optional<WatcherProbe> last_watcher() {
    auto& sim = Sim::get();
    std::lock_guard lk(sim.m);
    if (!sim.last_watcher) return std::nullopt;
    return WatcherProbe(sim.last_watcher);
}

void hold_watcher_stops(bool hold) {
    auto& sim = Sim::get();
    std::lock_guard lk(sim.m);
    sim.hold_stops = hold;
}

bool wait_platform_idle(Timeout timeout) { return impl::wait_idle(timeout); }

void reset() {
    auto& sim = Sim::get();
    std::vector<std::shared_ptr<detail::Link>> open;
    {
        std::lock_guard lk(sim.m);
        // Only links still alive are collected; expired weak pointers are skipped, and the list is
        // emptied either way.
        for (auto& w : sim.links)
            if (auto l = w.lock()) open.push_back(std::move(l));
        sim.links.clear();
        sim.accept_queue.clear();
    }
    // Links are closed after sim.m is released.
    for (auto& l : open) l->close_local();
    open.clear();
    // Callbacks still in flight may count calls; let them end before clearing.
    (void)impl::wait_idle(std::chrono::seconds(5));
    std::lock_guard lk(sim.m);
    sim.devices.clear();
    sim.faults.clear();
    sim.counts.clear();
    sim.last_watcher.reset();
    sim.hold_stops = false;
    // Addresses restart, so the first device added after a reset again gets "02:00:00:00:00:01".
    sim.next_address = 1;
}

}  // namespace vestoro::winrt::sim
