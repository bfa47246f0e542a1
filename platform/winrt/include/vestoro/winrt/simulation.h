// The simulation behind the stand-in Windows Runtime: the paired and
// unpaired Bluetooth devices that enumeration finds (a lookup by id finds
// only paired ones, as the platform does), their RFCOMM services,
// the instrument's end of each connected socket, scripted watcher
// notifications, fault injection by call name and per-name call counters.
//
// Tests drive it in-process; every wait takes a timeout and returns whether
// the state was reached. The running program gets its devices from the JSON
// file that the environment variable VESTORO_SIM_DEVICES names (read once, at
// the layer's first use), whose serial-port services are TCP endpoints on
// the loopback address:
//
//   {"devices": [{"name": "Sim instrument", "id": "sim-1", "endpoint": "127.0.0.1:4001"}]}
//
// Keys of a device: "name" (required), "endpoint" (required, "127.0.0.1:PORT"
// or "[::1]:PORT"; any other address is refused), "id" (default
// "BluetoothSim#<index>"), "paired" (default true), "updates" (Updated
// notifications a running watcher delivers for it after each start; default 2).
//
// Call names for faults and counters, "<runtime class>.<method>" (statics
// and factories under their class); every call is counted, failing ones
// included:
//   DeviceInformation.FindAllAsync  .CreateWatcher  .get_Id  .get_Name
//   DeviceInformationCollection.GetAt  .get_Size     DeviceInformationUpdate.get_Id
//   DeviceWatcher.add_Updated  .remove_Updated  .add_Stopped  .get_Status  .Start  .Stop
//   BluetoothDevice.FromIdAsync  .GetDeviceSelectorFromPairingState  .get_ConnectionStatus
//                   .GetRfcommServicesAsync  .GetRfcommServicesForIdAsync
//   RfcommServiceId.FromUuid  .get_Uuid    RfcommDeviceServicesResult.get_Services
//   RfcommDeviceServiceList.GetAt  .get_Size
//   RfcommDeviceService.get_ConnectionHostName  .get_ConnectionServiceName
//   HostName.get_RawName
//   StreamSocket.ConnectAsync  .get_InputStream  .get_OutputStream  .Close
//   DataReader.CreateDataReader  .put_InputStreamOptions  .LoadAsync  .ReadString
//   DataWriter.CreateDataWriter  .WriteString  .StoreAsync
//   RoGetActivationFactory  RoActivateInstance
#pragma once

#include "vestoro/winrt/devices.h"
#include "vestoro/winrt/networking.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestoro::winrt::sim {

using Timeout = std::chrono::milliseconds;

inline constexpr const char* kDevicesEnvVar = "VESTORO_SIM_DEVICES";

// A TCP endpoint on the loopback address: "127.0.0.1" (or another
// 127.x.y.z address) or "::1".
struct LoopbackEndpoint {
    std::string host;
    std::uint16_t port = 0;
};

struct ServiceSpec {
    GUID uuid = kSerialPortServiceUuid;
    // S_OK: ConnectAsync succeeds; otherwise its action fails with this code.
    HRESULT connect_result = S_OK;
    // Without an endpoint a connected socket talks to an in-process
    // Instrument (see accept); with one, to that TCP endpoint.
    std::optional<LoopbackEndpoint> endpoint;
};

// A read that fails with `code`; `message` becomes its error information.
struct ReadFailure {
    HRESULT code = E_FAIL;
    std::u16string message;
};

struct DeviceSpec {
    std::u16string id;
    std::u16string name;
    bool paired = true;
    std::optional<ReadFailure> id_read_failure;    // DeviceInformation.get_Id of the listing
    std::optional<ReadFailure> name_read_failure;  // DeviceInformation.get_Name of the listing
    std::vector<ServiceSpec> services;             // in this order in GetRfcommServicesAsync
    // Updated notifications a running watcher delivers for this id after
    // each Start (in rounds over the paired devices, in the order added).
    unsigned updates_on_start = 0;
};

// Adds a device. Fails on an empty or duplicate id and on an endpoint that
// is not on the loopback address.
std::expected<void, std::string> add_device(DeviceSpec device);
void set_paired(std::u16string_view id, bool paired);
// From now on the device reports Disconnected, until a socket connects to
// one of its services again. Its open sockets stay open.
void disconnect_device(std::u16string_view id);

// Devices from a JSON text or file in the format above; added to those
// present. Nothing is added when the text has an error.
std::expected<void, std::string> load_devices(std::string_view json_text);
std::expected<void, std::string> load_devices_file(const std::string& path);

// ---- fault injection and counters ----

inline constexpr int kAlways = -1;

enum class FaultAt {
    Call,        // the call itself returns the failure
    Completion,  // the call succeeds; its operation or action completes with the
                 // failure (a call that starts none fails at once instead)
};

struct Fault {
    HRESULT code = E_FAIL;
    int times = 1;           // number of calls that fail, or kAlways
    std::u16string message;  // text of the error information; empty: the code's own text
    FaultAt at = FaultAt::Call;
};

// Replaces any fault set for `call`.
void inject_fault(std::string_view call, Fault fault);
void clear_faults();
std::uint64_t call_count(std::string_view call);

// ---- the instrument's end of a connected socket ----

namespace detail {
struct Link;
struct WatcherCore;
}  // namespace detail

class Instrument {
public:
    explicit Instrument(std::shared_ptr<detail::Link> link);

    std::u16string device_id() const;
    // Bytes that the program's loads will find.
    void send(std::string_view bytes);
    // Waits until the program has stored at least one byte not yet taken;
    // returns up to `max_bytes` of them (empty on timeout).
    std::string receive(std::size_t max_bytes, Timeout timeout);
    // Waits until `count` bytes are there and takes them; on timeout takes
    // what is there.
    std::string receive_exactly(std::size_t count, Timeout timeout);
    // Everything stored and not yet taken.
    std::string take_received();
    // A LoadAsync of the program is pending on this link.
    bool load_pending() const;
    bool wait_load_pending(Timeout timeout);
    // While held, StoreAsync operations stay pending; releasing completes them.
    void hold_stores(bool hold);
    std::size_t pending_stores() const;
    bool wait_pending_stores(std::size_t count, Timeout timeout);
    // The instrument ends the link: loads then yield 0 bytes, stores fail
    // with HRESULT_CONNECTION_RESET, and the device reports Disconnected
    // once none of its links is open.
    void hang_up();
    // The program closed its socket (Close, or its last reference went).
    bool closed() const;
    bool wait_closed(Timeout timeout);

private:
    std::shared_ptr<detail::Link> link_;
};

// The oldest connected in-process link of the device that no accept has
// taken yet; waits for one up to `timeout`.
std::optional<Instrument> accept(std::u16string_view device_id, Timeout timeout);

// ---- watchers ----

struct Invocation {
    enum class Event { Updated, Stopped };
    Event event;
    HRESULT result;                // what the handler's Invoke returned
    std::u16string error_message;  // the error information it installed, on failure
};

// A watcher that the program created, seen from the test.
class WatcherProbe {
public:
    explicit WatcherProbe(std::shared_ptr<detail::WatcherCore> core);

    DeviceWatcherStatus status() const;
    std::u16string filter() const;
    // The additional property names, as read from the program's iterable.
    std::vector<std::u16string> additional_properties() const;
    std::size_t updated_handlers() const;
    std::size_t stopped_handlers() const;
    // Scripted Updated notifications, delivered in order on a platform
    // thread to the handlers registered at delivery. Only a running watcher
    // (Started, EnumerationCompleted) takes them; false when dropped.
    bool update(std::u16string id);
    bool update_null();
    bool update_failing_id(ReadFailure failure);
    // Started -> EnumerationCompleted.
    void complete_enumeration();
    // Ends a stop held by hold_watcher_stops: Stopping -> Stopped, Stopped raised.
    void complete_stop();
    // Waits until every notification so far has been delivered and its
    // handlers have returned.
    bool wait_idle(Timeout timeout);
    // Every handler call so far, in order.
    std::vector<Invocation> invocations() const;

private:
    std::shared_ptr<detail::WatcherCore> core_;
};

// The watcher that CreateWatcher made last.
std::optional<WatcherProbe> last_watcher();

// By default Stop moves the watcher through Stopping to Stopped before it
// returns and raises Stopped afterwards on a platform thread. While held,
// a stopped watcher stays Stopping until WatcherProbe::complete_stop.
void hold_watcher_stops(bool hold);

// ---- between tests ----

// Waits until no platform callback is queued or running.
bool wait_platform_idle(Timeout timeout);
// Clears devices, faults, counters and options, aborts every open link and
// forgets the watchers (objects the program still holds keep working on
// their own). Waits a bounded time for platform callbacks in flight.
void reset();

}  // namespace vestoro::winrt::sim
