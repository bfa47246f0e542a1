// DeviceInformation, BluetoothDevice and the RFCOMM classes over the
// simulation's device registry.
#include "async_impl.h"
#include "classes.h"
#include "sim_core.h"

#include "vestoro/text/unicode.h"
#include "vestoro/winrt/activation.h"

#include <charconv>

namespace vestoro::winrt::impl {

using sim::detail::DeviceRecord;
using sim::detail::complete_later;
using sim::detail::Entry;
using sim::detail::Sim;

namespace {

// The protocol id a protocol clause must name; the clause's value is compared with it without
// regard to case, with or without surrounding double quotes.
constexpr std::u16string_view kBluetoothProtocolId = u"{E0CBF06C-CD8B-4647-BB8A-263B43F0F974}";
// The object type clause is accepted and ignored, but only when it matches this text exactly.
constexpr std::u16string_view kObjectTypeClause = u"System.Devices.DevObjectType:=5";
constexpr std::u16string_view kProtocolPrefix = u"System.Devices.Aep.ProtocolId:=";
// The pairing clause's prefix; the text after it must be exactly True or False.
constexpr std::u16string_view kPairedPrefix = u"System.Devices.Aep.IsPaired:=System.StructuredQueryType.Boolean#";

// Folds only ASCII A to Z to lower case, so letters outside that range must match exactly; strings
// of different lengths are unequal at once.
bool equal_ignoring_case(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The AQS filters this platform understands: clauses joined by " AND " on
// the object type, the Bluetooth classic protocol and the pairing state.
struct Filter {
    // Empty when the selector has no pairing clause, in which case devices are not filtered by
    // pairing state.
    std::optional<bool> paired;
};

// Checks every clause in turn and rejects the whole selector with nullopt on any clause of unknown
// form, any other protocol id or any other pairing value. An empty selector gives a Filter with no
// pairing constraint, and a later pairing clause overwrites an earlier one. Example: "A AND "
// stops after A, so a trailing separator is accepted, while an empty clause between two separators
// is rejected.
std::optional<Filter> parse_filter(std::u16string_view aqs) {
    Filter f;
    while (!aqs.empty()) {
        const auto cut = aqs.find(u" AND ");
        const std::u16string_view clause = aqs.substr(0, cut);
        // 5 is the length of " AND "; when no separator is left, this clause was the last one and
        // the loop ends.
        aqs = cut == std::u16string_view::npos ? std::u16string_view{} : aqs.substr(cut + 5);
        if (clause == kObjectTypeClause) continue;
        if (clause.starts_with(kProtocolPrefix)) {
            auto value = clause.substr(kProtocolPrefix.size());
            // Quotes are stripped only when both ends carry one, so a value quoted on one side
            // only then fails the comparison.
            if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"')
                value = value.substr(1, value.size() - 2);
            if (!equal_ignoring_case(value, kBluetoothProtocolId)) return std::nullopt;
            continue;
        }
        if (clause.starts_with(kPairedPrefix)) {
            const auto value = clause.substr(kPairedPrefix.size());
            if (value == u"True") f.paired = true;
            else if (value == u"False") f.paired = false;
            else return std::nullopt;
            continue;
        }
        return std::nullopt;
    }
    return f;
}

// Formats an index in decimal, so 12 becomes u"12". The 24-byte buffer exceeds the 20 digits of
// the largest 64-bit value.
std::u16string index_text(std::size_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    return text::utf8_to_utf16(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// ---- DeviceInformation ----

class DeviceInformation final : public Object<IDeviceInformation> {
public:
    // Copies the id, the name and any configured read failures out of the spec into const members,
    // so the object never changes after construction.
    explicit DeviceInformation(const sim::DeviceSpec& spec)
        : id_(spec.id), name_(spec.name), id_failure_(spec.id_read_failure), name_failure_(spec.name_read_failure) {}

    HRESULT get_Id(HSTRING* id) override {
        Entry e("DeviceInformation.get_Id");
        if (e.fails_now()) return e.raise();
        // A configured failure takes the place of the id on every call, reported with its
        // configured code and message.
        if (id_failure_) return raise(id_failure_->code, id_failure_->message);
        return hand_out_string(id_, id);
    }
    HRESULT get_Name(HSTRING* name) override {
        Entry e("DeviceInformation.get_Name");
        if (e.fails_now()) return e.raise();
        if (name_failure_) return raise(name_failure_->code, name_failure_->message);
        return hand_out_string(name_, name);
    }

private:
    std::u16string_view runtime_class_name() const override { return kDeviceInformationClass; }
    const std::u16string id_, name_;
    const std::optional<sim::ReadFailure> id_failure_, name_failure_;
};

// A read-only list; `name` is the class name its calls are counted under.
template <class I>
class VectorView final : public Object<IVectorView<I*>> {
public:
    // The counted names are built once here, such as "DeviceInformationCollection.GetAt".
    // class_name is kept only as a view, so it must outlive the list; every caller here passes a
    // string literal.
    VectorView(std::vector<ComPtr<I>> items, const char* name, std::u16string_view class_name)
        : items_(std::move(items)), get_at_(std::string(name) + ".GetAt"), get_size_(std::string(name) + ".get_Size"),
          class_name_(class_name) {}

    HRESULT GetAt(UINT32 index, I** item) override {
        Entry e(get_at_);
        if (e.fails_now()) return e.raise();
        if (!item) return E_POINTER;
        // An index at or past the end clears the out pointer and raises E_BOUNDS; with 2 items,
        // index 2 is the first that fails.
        if (index >= items_.size()) {
            *item = nullptr;
            return raise(E_BOUNDS);
        }
        return hand_out(items_[index], item);
    }
    HRESULT get_Size(UINT32* size) override {
        Entry e(get_size_);
        if (e.fails_now()) return e.raise();
        if (!size) return E_POINTER;
        *size = static_cast<UINT32>(items_.size());
        return S_OK;
    }

private:
    std::u16string_view runtime_class_name() const override { return class_name_; }
    const std::vector<ComPtr<I>> items_;
    const std::string get_at_, get_size_;
    const std::u16string_view class_name_;
};

class DeviceInformationStatics final : public Object<IDeviceInformationStatics> {
public:
    // A selector that cannot be parsed fails at once with E_INVALIDARG rather than through the
    // operation. Matching devices are copied under the simulation lock at call time, so devices
    // added or re-paired afterwards do not change the result. The operation is then finished later
    // through complete_later.
    HRESULT FindAllAsync(HSTRING aqs_filter, IAsyncOperation<DeviceInformationCollection*>** operation) override {
        Entry e("DeviceInformation.FindAllAsync", Entry::Kind::Async);
        if (e.fails_now()) return e.raise();
        if (!operation) return E_POINTER;
        const auto filter = parse_filter(view(aqs_filter));
        if (!filter) return raise(E_INVALIDARG, u"The device selector is not understood.");
        std::vector<ComPtr<IDeviceInformation>> found;
        {
            auto& sim = Sim::get();
            std::lock_guard lk(sim.m);
            for (const auto& d : sim.devices) {
                // Without a pairing clause every device matches; with one, only devices whose
                // current paired flag equals it.
                if (filter->paired && *filter->paired != d->paired.load()) continue;
                found.push_back(make<DeviceInformation>(d->spec));
            }
        }
        auto op = make<AsyncOperation<DeviceInformationCollection*>>();
        ComPtr<DeviceInformationCollection> collection = make<VectorView<IDeviceInformation>>(
            std::move(found), "DeviceInformationCollection", u"Windows.Devices.Enumeration.DeviceInformationCollection");
        complete_later(op, e, std::move(collection));
        return hand_out(op, operation);
    }

    // The selector is only validated here; the watcher gets its raw text, the collected property
    // names and a reference to the caller's iterable.
    HRESULT CreateWatcher(HSTRING aqs_filter, IIterable<HSTRING>* additional_properties,
                          IDeviceWatcher** watcher) override {
        Entry e("DeviceInformation.CreateWatcher");
        if (e.fails_now()) return e.raise();
        if (!watcher) return E_POINTER;
        *watcher = nullptr;
        if (!parse_filter(view(aqs_filter))) return raise(E_INVALIDARG, u"The device selector is not understood.");
        std::vector<std::u16string> properties;
        if (additional_properties) {
            // Walked the way the platform does; a failure of the program's
            // iterator fails the creation with the iterator's error.
            ComPtr<IIterator<HSTRING>> it;
            HRESULT r = additional_properties->First(it.put());
            if (failed(r)) return r;
            // A First call that succeeds but gives no iterator is reported as E_POINTER.
            if (!it) return raise(E_POINTER);
            bool has = false;
            if (failed(r = it->HasCurrent(&has))) return r;
            while (has) {
                HString current;
                if (failed(r = it->Current(current.put()))) return r;
                // Each name is copied out before MoveNext, because current is released at the end
                // of the loop body.
                properties.emplace_back(current.view());
                if (failed(r = it->MoveNext(&has))) return r;
            }
        }
        auto w = new_watcher(std::u16string(view(aqs_filter)), std::move(properties),
                             ComPtr<IIterable<HSTRING>>::copy(additional_properties));
        *watcher = w.detach();
        return S_OK;
    }

private:
    std::u16string_view runtime_class_name() const override { return kDeviceInformationClass; }
};

// ---- RFCOMM ----

class RfcommServiceId final : public Object<IRfcommServiceId> {
public:
    // uuid() lets BluetoothDevice read the stored GUID directly, without creating an Entry as
    // get_Uuid does.
    explicit RfcommServiceId(GUID uuid) : uuid_(uuid) {}
    HRESULT get_Uuid(GUID* uuid) override {
        Entry e("RfcommServiceId.get_Uuid");
        if (e.fails_now()) return e.raise();
        if (!uuid) return E_POINTER;
        *uuid = uuid_;
        return S_OK;
    }
    GUID uuid() const { return uuid_; }

private:
    std::u16string_view runtime_class_name() const override { return kRfcommServiceIdClass; }
    const GUID uuid_;
};

class RfcommServiceIdStatics final : public Object<IRfcommServiceIdStatics> {
public:
    // Any GUID is accepted, and each call makes a new object.
    HRESULT FromUuid(GUID uuid, IRfcommServiceId** service_id) override {
        Entry e("RfcommServiceId.FromUuid");
        if (e.fails_now()) return e.raise();
        if (!service_id) return E_POINTER;
        *service_id = make<RfcommServiceId>(uuid).detach();
        return S_OK;
    }

private:
    std::u16string_view runtime_class_name() const override { return kRfcommServiceIdClass; }
};

class RfcommDeviceService final : public Object<IRfcommDeviceService> {
public:
    // get_ConnectionHostName builds a new host name object from host_ on each call instead of
    // keeping one.
    RfcommDeviceService(std::u16string host, std::u16string service) : host_(std::move(host)), service_(std::move(service)) {}
    HRESULT get_ConnectionHostName(IHostName** host_name) override {
        Entry e("RfcommDeviceService.get_ConnectionHostName");
        if (e.fails_now()) return e.raise();
        if (!host_name) return E_POINTER;
        *host_name = new_host_name(host_).detach();
        return S_OK;
    }
    HRESULT get_ConnectionServiceName(HSTRING* service_name) override {
        Entry e("RfcommDeviceService.get_ConnectionServiceName");
        if (e.fails_now()) return e.raise();
        return hand_out_string(service_, service_name);
    }

private:
    std::u16string_view runtime_class_name() const override {
        return u"Windows.Devices.Bluetooth.Rfcomm.RfcommDeviceService";
    }
    const std::u16string host_, service_;
};

class RfcommDeviceServicesResult final : public Object<IRfcommDeviceServicesResult> {
public:
    // The services are wrapped once in a list counted under RfcommDeviceServiceList, and
    // get_Services hands out that same list every time.
    explicit RfcommDeviceServicesResult(std::vector<ComPtr<IRfcommDeviceService>> services)
        : services_(make<VectorView<IRfcommDeviceService>>(std::move(services), "RfcommDeviceServiceList",
                                                           u"Windows.Foundation.Collections.IVectorView`1")) {}
    HRESULT get_Services(IVectorView<IRfcommDeviceService*>** services) override {
        Entry e("RfcommDeviceServicesResult.get_Services");
        if (e.fails_now()) return e.raise();
        return hand_out(services_, services);
    }

private:
    std::u16string_view runtime_class_name() const override {
        return u"Windows.Devices.Bluetooth.Rfcomm.RfcommDeviceServicesResult";
    }
    const ComPtr<IVectorView<IRfcommDeviceService*>> services_;
};

// ---- BluetoothDevice ----

class BluetoothDevice final : public Object<IBluetoothDevice, IBluetoothDevice3> {
public:
    // Shares the simulation's device record, so get_ConnectionStatus reads the record's state at
    // the time of each call.
    explicit BluetoothDevice(std::shared_ptr<DeviceRecord> record) : record_(std::move(record)) {}

    HRESULT get_ConnectionStatus(BluetoothConnectionStatus* status) override {
        Entry e("BluetoothDevice.get_ConnectionStatus");
        if (e.fails_now()) return e.raise();
        if (!status) return E_POINTER;
        *status = record_->status();
        return S_OK;
    }
    HRESULT GetRfcommServicesAsync(IAsyncOperation<IRfcommDeviceServicesResult*>** operation) override {
        Entry e("BluetoothDevice.GetRfcommServicesAsync", Entry::Kind::Async);
        if (e.fails_now()) return e.raise();
        if (!operation) return E_POINTER;
        return start_lookup(e, std::nullopt, operation);
    }
    HRESULT GetRfcommServicesForIdAsync(IRfcommServiceId* service_id,
                                        IAsyncOperation<IRfcommDeviceServicesResult*>** operation) override {
        Entry e("BluetoothDevice.GetRfcommServicesForIdAsync", Entry::Kind::Async);
        if (e.fails_now()) return e.raise();
        if (!operation) return E_POINTER;
        // Only service ids made by this layer's FromUuid pass; another implementation, or a null
        // pointer, fails with E_INVALIDARG.
        auto* id = dynamic_cast<RfcommServiceId*>(service_id);
        if (!id) return raise(E_INVALIDARG);
        return start_lookup(e, id->uuid(), operation);
    }

private:
    // Makes one service for each spec entry that passes the optional UUID filter. Each service
    // name holds the entry's position in the full spec list, not in the filtered result, followed
    // by its UUID text. Example: with specs [A, B] and a filter for B, the only service is named
    // "RFCOMM:1:" followed by B's braced UUID.
    HRESULT start_lookup(const Entry& e, std::optional<GUID> uuid,
                         IAsyncOperation<IRfcommDeviceServicesResult*>** operation) {
        // The service names identify the service within the device for ConnectAsync.
        std::vector<ComPtr<IRfcommDeviceService>> services;
        // Every service of the device gets the same host: the record's address in parentheses.
        const std::u16string host = u"(" + record_->address + u")";
        const auto& specs = record_->spec.services;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            if (uuid && !(specs[i].uuid == *uuid)) continue;
            services.push_back(make<RfcommDeviceService>(
                host, u"RFCOMM:" + index_text(i) + u":" + text::utf8_to_utf16(to_string(specs[i].uuid))));
        }
        // The service list is fixed now, and only its delivery through complete_later happens
        // later.
        auto op = make<AsyncOperation<IRfcommDeviceServicesResult*>>();
        ComPtr<IRfcommDeviceServicesResult> result = make<RfcommDeviceServicesResult>(std::move(services));
        complete_later(op, e, std::move(result));
        return hand_out(op, operation);
    }
    std::u16string_view runtime_class_name() const override { return kBluetoothDeviceClass; }
    const std::shared_ptr<DeviceRecord> record_;
};

class BluetoothDeviceStatics final : public Object<IBluetoothDeviceStatics> {
public:
    // An empty id fails at once with E_INVALIDARG. Otherwise the device is looked up now, under
    // the simulation lock, and only the result is delivered asynchronously.
    HRESULT FromIdAsync(HSTRING device_id, IAsyncOperation<IBluetoothDevice*>** operation) override {
        Entry e("BluetoothDevice.FromIdAsync", Entry::Kind::Async);
        if (e.fails_now()) return e.raise();
        if (!operation) return E_POINTER;
        if (WindowsGetStringLen(device_id) == 0) return raise(E_INVALIDARG);
        std::shared_ptr<DeviceRecord> record;
        {
            auto& sim = Sim::get();
            std::lock_guard lk(sim.m);
            record = sim.find_locked(view(device_id));
        }
        auto op = make<AsyncOperation<IBluetoothDevice*>>();
        // The unpaired branch is skipped when e.fails_later() reports true; the operation then
        // goes through complete_later like the other cases.
        if (record && !record->paired.load() && !e.fails_later()) {
            // Only paired devices are found by id; the platform fails the
            // lookup of any other as an element it cannot find.
            post([op] { op->finish_error(HRESULT_ELEMENT_NOT_FOUND); });
            return hand_out(op, operation);
        }
        // An id that names no device completes with no device.
        ComPtr<IBluetoothDevice> device;
        if (record) device = make<BluetoothDevice>(std::move(record));
        // An unknown id completes successfully with a null device, so callers must check the
        // result for null, not just the status.
        complete_later(op, e, std::move(device));
        return hand_out(op, operation);
    }
    // Builds the one selector form that parse_filter accepts in full: the quoted protocol clause
    // and the pairing clause joined by " AND ", ending in #True or #False.
    HRESULT GetDeviceSelectorFromPairingState(bool paired, HSTRING* selector) override {
        Entry e("BluetoothDevice.GetDeviceSelectorFromPairingState");
        if (e.fails_now()) return e.raise();
        std::u16string s = std::u16string(kProtocolPrefix) + u"\"" + std::u16string(kBluetoothProtocolId) + u"\" AND " +
                           std::u16string(kPairedPrefix) + (paired ? u"True" : u"False");
        return hand_out_string(s, selector);
    }

private:
    std::u16string_view runtime_class_name() const override { return kBluetoothDeviceClass; }
};

}  // namespace

// Each call makes a new statics object; attach adopts the new object's reference without adding
// another.
ComPtr<IInspectable> device_information_statics() {
    return ComPtr<IInspectable>::attach(new DeviceInformationStatics());
}
ComPtr<IInspectable> bluetooth_device_statics() { return ComPtr<IInspectable>::attach(new BluetoothDeviceStatics()); }
ComPtr<IInspectable> rfcomm_service_id_statics() { return ComPtr<IInspectable>::attach(new RfcommServiceIdStatics()); }

}  // namespace vestoro::winrt::impl
