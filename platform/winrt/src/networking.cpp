// HostName, StreamSocket with its streams, DataReader and DataWriter over
// the simulation's links.
#include "async_impl.h"
#include "classes.h"
#include "sim_core.h"

#include "vestoro/text/unicode.h"
#include "vestoro/winrt/activation.h"

#include <charconv>

namespace vestoro::winrt::impl {

using sim::detail::DeviceRecord;
using sim::detail::Entry;
using sim::detail::Link;
using sim::detail::Sim;

namespace {

class HostName final : public Object<IHostName> {
public:
    explicit HostName(std::u16string raw) : raw_(std::move(raw)) {}
    HRESULT get_RawName(HSTRING* raw_name) override {
        Entry e("HostName.get_RawName");
        if (e.fails_now()) return e.raise();
        return hand_out_string(raw_, raw_name);
    }
    const std::u16string& raw() const { return raw_; }

private:
    std::u16string_view runtime_class_name() const override { return u"Windows.Networking.HostName"; }
    const std::u16string raw_;
};

class InputStream final : public Object<IInputStream> {
public:
    explicit InputStream(std::shared_ptr<Link> link) : link(std::move(link)) {}
    const std::shared_ptr<Link> link;

private:
    std::u16string_view runtime_class_name() const override { return u"Windows.Storage.Streams.IInputStream"; }
};

class OutputStream final : public Object<IOutputStream> {
public:
    explicit OutputStream(std::shared_ptr<Link> link) : link(std::move(link)) {}
    const std::shared_ptr<Link> link;

private:
    std::u16string_view runtime_class_name() const override { return u"Windows.Storage.Streams.IOutputStream"; }
};

// What a socket shares with its connect in progress.
struct SocketCore {
    // Moves from Idle to Connecting in ConnectAsync, then on to Connected, or back to Idle on
    // failure. close moves any state to Closed.
    enum class State { Idle, Connecting, Connected, Closed };
    std::mutex m;
    State state = State::Idle;
    std::shared_ptr<Link> link;
    ComPtr<IInputStream> input;
    ComPtr<IOutputStream> output;

    // The link is copied under `m` but closed after `m` is released, so the link's lock is never
    // taken while `m` is held.
    void close() {
        std::shared_ptr<Link> l;
        {
            std::lock_guard lk(m);
            state = State::Closed;
            l = link;
        }
        if (l) l->close_local();
    }
};

// The device and service that a host name and service name designate.
struct Target {
    std::shared_ptr<DeviceRecord> device;
    sim::ServiceSpec service;
};

std::optional<Target> resolve(std::u16string_view host, std::u16string_view service) {
    // Service names are "RFCOMM:<index>:<uuid>" (see BluetoothDevice).
    if (host.size() < 2 || host.front() != u'(' || host.back() != u')') return std::nullopt;
    // The surrounding parentheses are stripped, so "(x)" becomes "x".
    host = host.substr(1, host.size() - 2);
    constexpr std::u16string_view prefix = u"RFCOMM:";
    if (!service.starts_with(prefix)) return std::nullopt;
    const std::string rest = text::utf16_to_utf8(service.substr(prefix.size()));
    std::size_t index = 0;
    // The index is a decimal number. With "RFCOMM:2:...", index is 2, and the text after the
    // second colon is not checked.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
    // If the digits run to the end of the text, *end reads the string's terminating NUL, so
    // "RFCOMM:2" without a second colon is rejected.
    if (ec != std::errc() || end == rest.data() || *end != ':') return std::nullopt;
    auto& sim = Sim::get();
    std::lock_guard lk(sim.m);
    for (const auto& d : sim.devices) {
        // The first device with a matching address decides the result. An index out of range fails
        // without trying other devices.
        if (d->address != host) continue;
        if (index >= d->spec.services.size()) return std::nullopt;
        return Target{d, d->spec.services[index]};
    }
    return std::nullopt;
}

class StreamSocket final : public Object<IStreamSocket, IClosable> {
public:
    ~StreamSocket() override { core_->close(); }  // the last reference closes, as on the platform

    HRESULT get_InputStream(IInputStream** stream) override {
        Entry e("StreamSocket.get_InputStream");
        if (e.fails_now()) return e.raise();
        if (!stream) return E_POINTER;
        std::lock_guard lk(core_->m);
        // Closed is tested first, so a closed socket reports RO_E_CLOSED rather than
        // E_ILLEGAL_METHOD_CALL.
        if (core_->state == SocketCore::State::Closed) return raise(RO_E_CLOSED);
        if (core_->state != SocketCore::State::Connected) return raise(E_ILLEGAL_METHOD_CALL);
        // Each call adds a reference to the same stream object.
        return hand_out(core_->input, stream);
    }
    HRESULT get_OutputStream(IOutputStream** stream) override {
        Entry e("StreamSocket.get_OutputStream");
        if (e.fails_now()) return e.raise();
        if (!stream) return E_POINTER;
        std::lock_guard lk(core_->m);
        if (core_->state == SocketCore::State::Closed) return raise(RO_E_CLOSED);
        if (core_->state != SocketCore::State::Connected) return raise(E_ILLEGAL_METHOD_CALL);
        return hand_out(core_->output, stream);
    }
    HRESULT ConnectAsync(IHostName* remote_host, HSTRING remote_service_name, IAsyncAction** action) override {
        Entry e("StreamSocket.ConnectAsync", Entry::Kind::Async);
        if (e.fails_now()) return e.raise();
        if (!action) return E_POINTER;
        // Only this layer's own HostName is accepted.
        auto* host = dynamic_cast<HostName*>(remote_host);
        if (!host) return raise(E_INVALIDARG);
        {
            std::lock_guard lk(core_->m);
            if (core_->state == SocketCore::State::Closed) return raise(RO_E_CLOSED);
            // A failed connect returns the socket to Idle, so a retry is accepted, but a socket
            // that is connecting or connected is refused.
            if (core_->state != SocketCore::State::Idle) return raise(E_ILLEGAL_METHOD_CALL);
            core_->state = SocketCore::State::Connecting;
        }
        // Resolution happens synchronously, and its result travels into the posted job.
        auto target = resolve(host->raw(), view(remote_service_name));
        auto op = make<AsyncAction>();
        // An injected failure is decided now and delivered later through the operation.
        const bool fails = e.fails_later();
        const HRESULT code = fails ? e.code() : S_OK;
        auto info = fails ? e.info() : nullptr;
        post([core = core_, op, target = std::move(target), fails, code, info] {
            // Resets Connecting to Idle, but leaves Closed alone if close ran in the meantime.
            auto give_up = [&](HRESULT r, ComPtr<IErrorInfo> i) {
                {
                    std::lock_guard lk(core->m);
                    if (core->state == SocketCore::State::Connecting) core->state = SocketCore::State::Idle;
                }
                op->finish_error(r, std::move(i));
            };
            if (fails) return give_up(code, info);
            // A host or service that does not resolve is reported as a timeout.
            if (!target) return give_up(HRESULT_TIMED_OUT, make_error_info(HRESULT_TIMED_OUT));
            if (failed(target->service.connect_result))
                return give_up(target->service.connect_result, make_error_info(target->service.connect_result));
            auto link = std::make_shared<Link>(target->device, target->device->spec.id);
            if (target->service.endpoint) {
                // A blocking connect to the loopback address, on this platform thread.
                const HRESULT r = link->connect_tcp(*target->service.endpoint);
                if (failed(r)) return give_up(r, make_error_info(r));
            }
            {
                std::lock_guard lk(core->m);
                // If close ran during the connect, the link is dropped. Its destructor closes any
                // socket it opened, because no I/O thread holds it yet.
                if (core->state != SocketCore::State::Connecting) {
                    // Closed while connecting.
                    core->state = SocketCore::State::Closed;
                    link.reset();
                } else {
                    core->link = link;
                    core->input = make<InputStream>(link);
                    core->output = make<OutputStream>(link);
                    core->state = SocketCore::State::Connected;
                }
            }
            if (!link) return op->finish_error(HRESULT_OPERATION_ABORTED, make_error_info(HRESULT_OPERATION_ABORTED));
            // open runs outside core->m, and starts io_loop for TCP links.
            link->open();
            {
                auto& sim = Sim::get();
                std::lock_guard lk(sim.m);
                // sim.links holds weak references, and expired ones are pruned on each connect.
                sim.links.push_back(link);
                std::erase_if(sim.links, [](const std::weak_ptr<Link>& w) { return w.expired(); });
                // Links without a TCP endpoint are queued in accept_queue under the device's id.
                if (!target->service.endpoint) sim.accept_queue[target->device->spec.id].push_back(link);
            }
            Sim::get().cv.notify_all();
            op->finish_ok();
        });
        return hand_out(op, action);
    }
    HRESULT Close() override {
        Entry e("StreamSocket.Close");
        if (e.fails_now()) return e.raise();
        core_->close();
        return S_OK;
    }

private:
    std::u16string_view runtime_class_name() const override { return kStreamSocketClass; }
    // The posted connect job shares the core, so the connect can finish or cancel after this
    // socket is released.
    const std::shared_ptr<SocketCore> core_ = std::make_shared<SocketCore>();
};

// ---- DataReader ----

class DataReader final : public Object<IDataReader> {
public:
    DataReader(ComPtr<IInputStream> stream, std::shared_ptr<Link> link)
        : stream_(std::move(stream)), link_(std::move(link)) {}

    // Options are read when LoadAsync starts, so a change affects only later loads.
    HRESULT put_InputStreamOptions(InputStreamOptions options) override {
        Entry e("DataReader.put_InputStreamOptions");
        if (e.fails_now()) return e.raise();
        std::lock_guard lk(state_->m);
        state_->options = options;
        return S_OK;
    }
    HRESULT LoadAsync(UINT32 count, DataReaderLoadOperation** operation) override {
        Entry e("DataReader.LoadAsync", Entry::Kind::Async);
        if (e.fails_now()) return e.raise();
        if (!operation) return E_POINTER;
        auto op = make<AsyncOperation<UINT32>>();
        if (e.fails_later()) {
            // With an injected failure, no load is started on the link.
            post([op, code = e.code(), info = e.info()] { op->finish_error(code, info); });
            return hand_out(op, operation);
        }
        bool partial = false;
        {
            std::lock_guard lk(state_->m);
            partial = (static_cast<std::uint32_t>(state_->options) & static_cast<std::uint32_t>(InputStreamOptions::Partial)) != 0;
        }
        // The callback captures state_ rather than this, so it can outlive the DataReader. n
        // counts the bytes delivered, which can be fewer than count with Partial or after a
        // hang-up.
        const HRESULT r = link_->start_load(count, partial, [state = state_, op](std::expected<std::string, HRESULT> bytes) {
            if (!bytes) return op->finish_error(bytes.error());
            const auto n = static_cast<UINT32>(bytes->size());
            {
                std::lock_guard lk(state->m);
                state->buffer += *bytes;
            }
            op->finish_ok(n);
        });
        // start_load fails synchronously when the link is closed or a load is already pending, and
        // the operation is then discarded.
        if (failed(r)) return r;
        return hand_out(op, operation);
    }
    HRESULT ReadString(UINT32 byte_count, HSTRING* value) override {
        Entry e("DataReader.ReadString");
        if (e.fails_now()) return e.raise();
        if (!value) return E_POINTER;
        std::lock_guard lk(state_->m);
        // byte_count is in bytes. Asking for more than is buffered consumes nothing.
        if (byte_count > state_->buffer.size()) return raise(E_BOUNDS);
        const std::string_view bytes(state_->buffer.data(), byte_count);
        // The platform's decoder refuses ill-formed UTF-8 rather than replacing it.
        if (!text::is_valid_utf8(bytes)) return raise(HRESULT_NO_UNICODE_TRANSLATION);
        // A count that splits a multi-byte character fails the check above. For example, reading 1
        // byte of a buffered 2-byte "é" is refused.
        const std::u16string units = text::utf8_to_utf16(bytes);
        const HRESULT r = hand_out_string(units, value);
        if (failed(r)) return r;
        // Bytes are consumed only after the string is handed out, so a failed read leaves the
        // buffer intact.
        state_->buffer.erase(0, byte_count);
        return S_OK;
    }
private:
    struct State {
        std::mutex m;
        std::string buffer;  // loaded, not yet read
        InputStreamOptions options = InputStreamOptions::None;
    };
    std::u16string_view runtime_class_name() const override { return kDataReaderClass; }
    const ComPtr<IInputStream> stream_;
    const std::shared_ptr<Link> link_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

class DataReaderFactory final : public Object<IDataReaderFactory> {
public:
    HRESULT CreateDataReader(IInputStream* input_stream, IDataReader** reader) override {
        Entry e("DataReader.CreateDataReader");
        if (e.fails_now()) return e.raise();
        if (!reader) return E_POINTER;
        auto* stream = dynamic_cast<InputStream*>(input_stream);
        if (!stream) return raise(E_INVALIDARG);
        *reader = new DataReader(ComPtr<IInputStream>::copy(input_stream), stream->link);
        return S_OK;
    }

private:
    std::u16string_view runtime_class_name() const override { return kDataReaderClass; }
};

// ---- DataWriter ----

class DataWriter final : public Object<IDataWriter> {
public:
    DataWriter(ComPtr<IOutputStream> stream, std::shared_ptr<Link> link)
        : stream_(std::move(stream)), link_(std::move(link)) {}

    HRESULT WriteString(HSTRING value, UINT32* byte_count) override {
        Entry e("DataWriter.WriteString");
        if (e.fails_now()) return e.raise();
        if (!byte_count) return E_POINTER;
        const std::string bytes = to_utf8(value);
        std::lock_guard lk(m_);
        buffer_ += bytes;
        *byte_count = static_cast<UINT32>(bytes.size());
        return S_OK;
    }
    HRESULT StoreAsync(DataWriterStoreOperation** operation) override {
        Entry e("DataWriter.StoreAsync", Entry::Kind::Async);
        if (e.fails_now()) return e.raise();
        if (!operation) return E_POINTER;
        std::string bytes;
        {
            std::lock_guard lk(m_);
            // Swapping empties the buffer first, so writes made during the store go to the next
            // one.
            bytes.swap(buffer_);
        }
        auto op = make<AsyncOperation<UINT32>>();
        if (e.fails_later()) {
            post([op, code = e.code(), info = e.info()] { op->finish_error(code, info); });
            return hand_out(op, operation);
        }
        std::string kept = bytes;
        const HRESULT r = link_->store(std::move(bytes), [op](std::expected<UINT32, HRESULT> stored) {
            if (stored) op->finish_ok(*stored);
            else op->finish_error(stored.error());
        });
        if (failed(r)) {
            // A call that fails leaves the buffered bytes in place.
            std::lock_guard lk(m_);
            // Inserting at the front keeps the restored bytes ahead of any written since the swap.
            buffer_.insert(0, kept);
            return r;
        }
        return hand_out(op, operation);
    }
private:
    std::u16string_view runtime_class_name() const override { return kDataWriterClass; }
    const ComPtr<IOutputStream> stream_;
    const std::shared_ptr<Link> link_;
    std::mutex m_;
    std::string buffer_;  // written, not yet stored
};

class DataWriterFactory final : public Object<IDataWriterFactory> {
public:
    HRESULT CreateDataWriter(IOutputStream* output_stream, IDataWriter** writer) override {
        Entry e("DataWriter.CreateDataWriter");
        if (e.fails_now()) return e.raise();
        if (!writer) return E_POINTER;
        auto* stream = dynamic_cast<OutputStream*>(output_stream);
        if (!stream) return raise(E_INVALIDARG);
        *writer = new DataWriter(ComPtr<IOutputStream>::copy(output_stream), stream->link);
        return S_OK;
    }

private:
    std::u16string_view runtime_class_name() const override { return kDataWriterClass; }
};

}  // namespace

// attach takes over the object's initial reference.
ComPtr<IInspectable> data_reader_factory() { return ComPtr<IInspectable>::attach(new DataReaderFactory()); }
ComPtr<IInspectable> data_writer_factory() { return ComPtr<IInspectable>::attach(new DataWriterFactory()); }

ComPtr<IInspectable> new_stream_socket() {
    // The cast picks the IStreamSocket base, which is the identity QueryInterface reports, because
    // the object has more than one path to IInspectable.
    return ComPtr<IInspectable>::attach(static_cast<IStreamSocket*>(new StreamSocket()));
}

ComPtr<IHostName> new_host_name(std::u16string raw_name) {
    return ComPtr<IHostName>::attach(new HostName(std::move(raw_name)));
}

}  // namespace vestoro::winrt::impl
