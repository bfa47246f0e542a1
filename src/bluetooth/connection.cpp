/*
 * Opens and drives one RFCOMM serial link to a paired Bluetooth device through the Windows
 * Runtime. open_connection resolves the device, asks for its serial-port services and then for all
 * its RFCOMM services, and passes each pending services request with an index to
 * connect_rfcomm_service. That routine connects a fresh stream socket and wraps its input and
 * output in a data reader and writer. The resulting Connection owns those four objects plus a
 * heap-held Shared block, so its const send, receive and close methods share one send lock and one
 * closing flag. Every failed platform call becomes an AppError, and a call that succeeds but
 * yields a null object becomes no_object().
 */
#include "bluetooth/connection.h"

#include "vestoro/text/unicode.h"

#include <atomic>
#include <iostream>

namespace vestoro::bluetooth {

namespace {

using namespace vestoro::winrt;

// Starts at 1, so every Connection gets an id of at least 1 and 0 stays only the field's default.
// Relaxed ordering suffices because each fetch_add result is unique, and uniqueness is all the id
// needs.
std::atomic<ConnectionId> g_next_connection_id{1};

// A step that succeeded but gave no object.
AppError no_object() { return AppError(AppError::Windows{0, {}}); }

// Converts a result carrying a bare HRESULT into one carrying an AppError, moving the value
// through on success. The activation helpers can then be checked the same way as the other steps.
template <class T>
std::expected<T, AppError> windows_result(std::expected<T, HRESULT> r) {
    if (!r) return std::unexpected(AppError::windows(r.error()));
    return std::move(*r);
}

// Receive errors: an aborted operation ends the loop quietly.
ReceiveOutcome read_failure(HRESULT code) {
    AppError error = AppError::windows(code);  // also clears the thread's error information
    // The AppError is built before this test, so the thread's error information is cleared even
    // when the abort turns into ReceiveEnded and the error itself is dropped.
    if (code == HRESULT_OPERATION_ABORTED) return ReceiveEnded{};
    return error;
}

void report_attempt(const AppError& error) {
    // One write per line, so lines of concurrent connects do not mix.
    std::cerr << (error.to_string() + "\n") << std::flush;
}

}  // namespace

// Each constructed Connection draws a new id here; the defaulted moves carry id_ and shared_ along
// instead of drawing another.
Connection::Connection(ComPtr<IBluetoothDevice> device, ComPtr<IStreamSocket> socket, ComPtr<IDataReader> reader,
                       ComPtr<IDataWriter> writer)
    : device_(std::move(device)),
      socket_(std::move(socket)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      id_(g_next_connection_id.fetch_add(1, std::memory_order_relaxed)),
      shared_(std::make_unique<Shared>()) {}

// Implicit member destruction runs in reverse declaration order, writer first and after shared_.
// These resets release device, socket, reader and writer in declaration order before any member is
// destroyed.
Connection::~Connection() {
    device_.reset();
    socket_.reset();
    reader_.reset();
    writer_.reset();
}

// closing is set before the cast and Close are tried and stays set even if either fails. Any
// receive pending or started afterwards therefore reports ReceiveEnded instead of the error that
// the close provokes.
std::expected<void, AppError> Connection::close() const {
    shared_->closing.store(true);
    ComPtr<IClosable> closable;
    if (HRESULT r = socket_.as(closable); failed(r)) return std::unexpected(AppError::windows(r));
    if (HRESULT r = closable->Close(); failed(r)) return std::unexpected(AppError::windows(r));
    return {};
}

// The status is checked before the lock is taken, so a send to a disconnected device fails at once
// with kDisconnectedMessage rather than waiting behind another send.
tasks::Task<std::expected<void, AppError>> Connection::send_message(std::string_view text) const {
    BluetoothConnectionStatus status{};
    if (HRESULT r = device_->get_ConnectionStatus(&status); failed(r)) {
        co_return std::unexpected(AppError::windows(r));
    }
    if (status == BluetoothConnectionStatus::Disconnected) {
        co_return std::unexpected(AppError::general(std::string(kDisconnectedMessage)));
    }
    // The guard lives until the coroutine returns, so it covers WriteString and the awaited
    // StoreAsync. A second send suspends here until the first store has finished or failed.
    auto serialised = co_await shared_->send_lock.lock();
    {
        // The HString is released at the end of this block, before the store is started and
        // awaited.
        HString value = HString::from_utf8(text);
        UINT32 appended = 0;
        if (HRESULT r = writer_->WriteString(value.get(), &appended); failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
    }
    ComPtr<DataWriterStoreOperation> store;
    if (HRESULT r = writer_->StoreAsync(store.put()); failed(r)) co_return std::unexpected(AppError::windows(r));
    if (!store) co_return std::unexpected(no_object());
    // Only a failure of the store is reported; the number of stored bytes is not checked.
    auto stored = co_await await_async(std::move(store));
    if (!stored) co_return std::unexpected(AppError::windows(stored.error()));
    co_return std::expected<void, AppError>{};
}

// A receive after our close or on a disconnected device ends before any load. Otherwise one
// LoadAsync of up to size bytes is awaited, and exactly the loaded count is read back.
tasks::Task<ReceiveOutcome> Connection::receive_message(std::uint32_t size) const {
    // A close of ours can come between two loads as well as during one; a
    // load started on the closed socket fails with another code than an
    // aborted one, but ends the link just as quietly.
    const auto failure = [this](HRESULT code) -> ReceiveOutcome {
        auto outcome = read_failure(code);
        // The error is still built first so the thread's error information is cleared. The closing
        // flag then overrides any code, aborted or not.
        if (shared_->closing.load()) return ReceiveEnded{};
        return outcome;
    };
    if (shared_->closing.load()) co_return ReceiveEnded{};
    BluetoothConnectionStatus status{};
    if (HRESULT r = device_->get_ConnectionStatus(&status); failed(r)) co_return failure(r);
    if (status == BluetoothConnectionStatus::Disconnected) co_return ReceiveEnded{};

    ComPtr<DataReaderLoadOperation> load;
    if (HRESULT r = reader_->LoadAsync(size, load.put()); failed(r)) co_return failure(r);
    // A null operation skips the failure lambda, so it is reported as an error even while closing.
    if (!load) co_return no_object();
    auto loaded = co_await await_async(std::move(load));
    if (!loaded) co_return failure(loaded.error());

    HString value;
    if (HRESULT r = reader_->ReadString(*loaded, value.put()); failed(r)) co_return failure(r);
    // ReadString gives an HSTRING that is converted here to UTF-8. A load of zero bytes gives an
    // empty string.
    co_return text::utf16_to_utf8(value.view());
}

// A failed services request is passed on unchanged. Otherwise every attempt awaits the operation
// it was given and takes the service at index. An index past the end of the list fails in GetAt,
// which ends that attempt with an error.
tasks::Task<std::expected<Connection, AppError>> connect_rfcomm_service(ServicesRequest services,
                                                                       const ComPtr<IBluetoothDevice>& device,
                                                                       std::uint32_t index) {
    if (!services) co_return std::unexpected(std::move(services.error()));

    ComPtr<IRfcommDeviceService> service;
    {
        auto result = co_await await_async(std::move(*services));
        if (!result) co_return std::unexpected(AppError::windows(result.error()));
        if (!*result) co_return std::unexpected(no_object());
        ComPtr<IVectorView<IRfcommDeviceService*>> list;
        if (HRESULT r = (*result)->get_Services(list.put()); failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
        if (!list) co_return std::unexpected(no_object());
        if (HRESULT r = list->GetAt(index, service.put()); failed(r)) co_return std::unexpected(AppError::windows(r));
        if (!service) co_return std::unexpected(no_object());
    }

    // Each attempt activates its own socket. If a later step fails, the socket is released when
    // this coroutine returns.
    auto socket = windows_result(activate_instance<IStreamSocket>(kStreamSocketClass));
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    if (!*socket) co_return std::unexpected(no_object());

    {
        ComPtr<IHostName> host;
        if (HRESULT r = service->get_ConnectionHostName(host.put()); failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
        if (!host) co_return std::unexpected(no_object());
        HString service_name;
        if (HRESULT r = service->get_ConnectionServiceName(service_name.put()); failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
        ComPtr<IAsyncAction> connect;
        if (HRESULT r = (*socket)->ConnectAsync(host.get(), service_name.get(), connect.put()); failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
        if (!connect) co_return std::unexpected(no_object());
        auto connected = co_await await_async(std::move(connect));
        if (!connected) co_return std::unexpected(AppError::windows(connected.error()));
    }

    ComPtr<IDataReader> reader;
    {
        ComPtr<IInputStream> input;
        if (HRESULT r = (*socket)->get_InputStream(input.put()); failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
        if (!input) co_return std::unexpected(no_object());
        auto factory = windows_result(get_activation_factory<IDataReaderFactory>(kDataReaderClass));
        if (!factory) co_return std::unexpected(std::move(factory.error()));
        if (!*factory) co_return std::unexpected(no_object());
        if (HRESULT r = (*factory)->CreateDataReader(input.get(), reader.put()); failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
        if (!reader) co_return std::unexpected(no_object());
        // With Partial, receive_message's load of up to size bytes completes with whatever has
        // arrived instead of waiting for the full size.
        if (HRESULT r = reader->put_InputStreamOptions(InputStreamOptions::Partial); failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
    }

    ComPtr<IDataWriter> writer;
    {
        ComPtr<IOutputStream> output;
        if (HRESULT r = (*socket)->get_OutputStream(output.put()); failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
        if (!output) co_return std::unexpected(no_object());
        auto factory = windows_result(get_activation_factory<IDataWriterFactory>(kDataWriterClass));
        if (!factory) co_return std::unexpected(std::move(factory.error()));
        if (!*factory) co_return std::unexpected(no_object());
        if (HRESULT r = (*factory)->CreateDataWriter(output.get(), writer.put()); failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
        if (!writer) co_return std::unexpected(no_object());
    }

    // device is copied, not moved, because it is a const reference: the caller keeps its reference
    // for further attempts.
    co_return Connection(device, std::move(*socket), std::move(reader), std::move(writer));
}

tasks::Task<std::expected<Connection, AppError>> open_connection(std::string device_id) {
    ComPtr<IBluetoothDevice> device;
    {
        const HString id = HString::from_utf8(device_id);
        auto statics = windows_result(get_activation_factory<IBluetoothDeviceStatics>(kBluetoothDeviceClass));
        if (!statics) co_return std::unexpected(std::move(statics.error()));
        if (!*statics) co_return std::unexpected(no_object());
        ComPtr<IAsyncOperation<IBluetoothDevice*>> lookup;
        if (HRESULT r = (*statics)->FromIdAsync(id.get(), lookup.put()); failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
        if (!lookup) co_return std::unexpected(no_object());
        auto found = co_await await_async(std::move(lookup));
        if (!found) co_return std::unexpected(AppError::windows(found.error()));
        if (!*found) co_return std::unexpected(no_object());
        device = std::move(*found);
    }

    ComPtr<IRfcommServiceId> service_id;
    {
        auto statics = windows_result(get_activation_factory<IRfcommServiceIdStatics>(kRfcommServiceIdClass));
        if (!statics) co_return std::unexpected(std::move(statics.error()));
        if (!*statics) co_return std::unexpected(no_object());
        // This UUID selects the services tried first; the full RFCOMM listing below is the
        // fallback.
        if (HRESULT r = (*statics)->FromUuid(kSerialPortServiceUuid, service_id.put()); failed(r)) {
            co_return std::unexpected(AppError::windows(r));
        }
        if (!service_id) co_return std::unexpected(no_object());
    }

    // The service lookup lives on IBluetoothDevice3; a device without it
    // fails each request as the call itself would.
    ComPtr<IBluetoothDevice3> lookup;
    const HRESULT lookup_result = device.as(lookup);

    // Each request starts a new services operation through call. A failed cast of the device, a
    // failing call and a null operation all become a ServicesRequest error. connect_rfcomm_service
    // returns that error unchanged, so it is reported like any failed attempt.
    auto request = [&](auto call) -> ServicesRequest {
        if (failed(lookup_result)) return std::unexpected(AppError::windows(lookup_result));
        ComPtr<ServicesOperation> operation;
        if (HRESULT r = call(operation); failed(r)) return std::unexpected(AppError::windows(r));
        if (!operation) return std::unexpected(no_object());
        return operation;
    };

    ServicesRequest serial_port = request([&](ComPtr<ServicesOperation>& op) {
        return lookup->GetRfcommServicesForIdAsync(service_id.get(), op.put());
    });
    // The first attempt uses index 0 of the serial-port services. Any failure, including a failed
    // request, is reported and falls through to the full list.
    auto first = co_await connect_rfcomm_service(std::move(serial_port), device, 0);
    if (first) co_return std::move(*first);
    report_attempt(first.error());

    const ServicesRequest all = request(
        [&](ComPtr<ServicesOperation>& op) { return lookup->GetRfcommServicesAsync(op.put()); });
    // Indexes 0 through 20 inclusive make 21 attempts. With the serial-port attempt, that is at
    // most 22 lines on standard error before kNoServiceMessage. Each call gets a copy of all, so
    // every attempt awaits the same operation object.
    for (std::uint32_t index = 0; index <= 20; ++index) {
        auto attempt = co_await connect_rfcomm_service(all, device, index);
        if (attempt) co_return std::move(*attempt);
        report_attempt(attempt.error());
    }
    co_return std::unexpected(AppError::general(std::string(kNoServiceMessage)));
}

}  // namespace vestoro::bluetooth
