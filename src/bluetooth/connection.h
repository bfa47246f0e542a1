// One open RFCOMM link to the instrument, and the routines that open it.
#pragma once

#include "error/app_error.h"

#include "vestoro/tasks/sync.h"
#include "vestoro/tasks/task.h"
#include "vestoro/winrt/winrt.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace vestoro::bluetooth {

// Tells one Connection from every other one the process has made; never reused.
using ConnectionId = std::uint64_t;

// A receive that is to end the loop without an event.
struct ReceiveEnded {};

// Text (possibly empty), Ended, or the read's error.
using ReceiveOutcome = std::variant<std::string, ReceiveEnded, AppError>;

using ServicesOperation = winrt::IAsyncOperation<winrt::IRfcommDeviceServicesResult*>;
// The pending services operation, or the error with which asking for it failed.
using ServicesRequest = std::expected<winrt::ComPtr<ServicesOperation>, AppError>;

class Connection {
public:
    Connection(winrt::ComPtr<winrt::IBluetoothDevice> device, winrt::ComPtr<winrt::IStreamSocket> socket,
               winrt::ComPtr<winrt::IDataReader> reader, winrt::ComPtr<winrt::IDataWriter> writer);
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    // Releases device, socket, reader and writer in this order; never closes.
    ~Connection();

    ConnectionId id() const { return id_; }

    // Writes the text as it stands (UTF-8, nothing added) and stores it.
    // Sends are serialised: two texts never interleave on the writer.
    tasks::Task<std::expected<void, AppError>> send_message(std::string_view text) const;

    // Waits for up to `size` bytes and reads them as text. Aborted reads
    // (0x800703E3), a disconnected device and a socket this program has
    // closed give Ended.
    tasks::Task<ReceiveOutcome> receive_message(std::uint32_t size) const;

    // Close through IClosable.
    std::expected<void, AppError> close() const;

private:
    // Field order is release order.
    winrt::ComPtr<winrt::IBluetoothDevice> device_;
    winrt::ComPtr<winrt::IStreamSocket> socket_;
    winrt::ComPtr<winrt::IDataReader> reader_;
    winrt::ComPtr<winrt::IDataWriter> writer_;
    ConnectionId id_ = 0;
    struct Shared {
        // Held across WriteString and StoreAsync, so at most one store is pending.
        tasks::AsyncMutex<std::monostate> send_lock;
        // Set before our own Close: a read that fails after it was ended by us.
        std::atomic<bool> closing{false};
    };
    std::unique_ptr<Shared> shared_;
};

inline constexpr std::string_view kDisconnectedMessage = "Tried to send message while bluetooth is disconnected.";
inline constexpr std::string_view kNoServiceMessage = "Cannot connect to any BT device service";

// One connection attempt on the service at `index` of the services
// request's result. Takes no lock and touches no shared state.
tasks::Task<std::expected<Connection, AppError>> connect_rfcomm_service(ServicesRequest services,
                                                                       const winrt::ComPtr<winrt::IBluetoothDevice>& device,
                                                                       std::uint32_t index);

// Looks the device up and connects to its serial-port service or, failing
// that, to the first of its RFCOMM services 0..20 that accepts. Each failed
// attempt writes one line to standard error.
tasks::Task<std::expected<Connection, AppError>> open_connection(std::string device_id);

}  // namespace vestoro::bluetooth
