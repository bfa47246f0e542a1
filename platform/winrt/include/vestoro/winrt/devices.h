// Device enumeration and Bluetooth classic of the stand-in Windows Runtime:
// DeviceInformation (statics, objects, collections, updates), DeviceWatcher,
// BluetoothDevice and the RFCOMM service lookup.
#pragma once

#include "vestoro/winrt/foundation.h"

namespace vestoro::winrt {

struct IDeviceInformation;
struct IDeviceInformationUpdate;
struct IDeviceWatcher;
struct IBluetoothDevice;
struct IRfcommServiceId;
struct IRfcommDeviceService;
struct IRfcommDeviceServicesResult;
struct IHostName;

// ---- Windows.Devices.Enumeration ----

struct IDeviceInformation : IInspectable {
    static constexpr IID iid = make_guid("F3B14905-19D2-4DCE-965B-0AE25A90BEF7");
    virtual HRESULT get_Id(HSTRING* id) = 0;
    virtual HRESULT get_Name(HSTRING* name) = 0;

protected:
    ~IDeviceInformation() = default;
};

struct IDeviceInformationUpdate : IInspectable {
    static constexpr IID iid = make_guid("FB6D22C5-2835-41F7-B339-F267569FBACB");
    virtual HRESULT get_Id(HSTRING* id) = 0;

protected:
    ~IDeviceInformationUpdate() = default;
};

// The collection that FindAllAsync yields is this vector view.
using DeviceInformationCollection = IVectorView<IDeviceInformation*>;

template <>
struct VectorViewIid<IDeviceInformation*> {
    static constexpr IID value = make_guid("58C64292-6929-491B-AC98-55C7251276C3");
};
template <>
struct AsyncOperationIid<DeviceInformationCollection*> {
    static constexpr IID value = make_guid("0AF921DB-DF56-4E11-B783-FE54FB1FFBA9");
};
template <>
struct AsyncOperationCompletedHandlerIid<DeviceInformationCollection*> {
    static constexpr IID value = make_guid("DF89C6BA-CAFA-4F24-82B7-F7D712765A03");
};

enum class DeviceWatcherStatus : std::int32_t {
    Created = 0,
    Started = 1,
    EnumerationCompleted = 2,
    Stopping = 3,
    Stopped = 4,
    Aborted = 5,
};

using DeviceWatcherUpdatedHandler = TypedEventHandler<IDeviceWatcher*, IDeviceInformationUpdate*>;
using DeviceWatcherStoppedHandler = TypedEventHandler<IDeviceWatcher*, IInspectable*>;

template <>
struct TypedEventHandlerIid<IDeviceWatcher*, IDeviceInformationUpdate*> {
    static constexpr IID value = make_guid("906F1254-79AD-54FC-93C4-CDB99B437899");
};
template <>
struct TypedEventHandlerIid<IDeviceWatcher*, IInspectable*> {
    static constexpr IID value = make_guid("9234630F-1FF4-54F6-9E3F-AC20369B7725");
};

// Events are raised on platform threads; one watcher's notifications are
// delivered one at a time. Start is allowed in Created, Stopped and Aborted;
// elsewhere it fails with E_ILLEGAL_METHOD_CALL. Stop is allowed in Started
// and EnumerationCompleted (elsewhere E_ILLEGAL_METHOD_CALL); it moves the
// watcher to Stopping and later to Stopped, raising Stopped.
struct IDeviceWatcher : IInspectable {
    static constexpr IID iid = make_guid("9B16834F-CE99-42AE-84E4-341A091B465B");
    virtual HRESULT add_Updated(DeviceWatcherUpdatedHandler* handler, EventRegistrationToken* token) = 0;
    // A token that is not registered is ignored (S_OK).
    virtual HRESULT remove_Updated(EventRegistrationToken token) = 0;
    virtual HRESULT add_Stopped(DeviceWatcherStoppedHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT get_Status(DeviceWatcherStatus* status) = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;

protected:
    ~IDeviceWatcher() = default;
};

// Reached through RoGetActivationFactory("Windows.Devices.Enumeration.DeviceInformation").
struct IDeviceInformationStatics : IInspectable {
    static constexpr IID iid = make_guid("28081F8C-6F88-4685-ADFA-6C839D7EE411");
    // The devices that match an AQS filter.
    virtual HRESULT FindAllAsync(HSTRING aqs_filter,
                                 IAsyncOperation<DeviceInformationCollection*>** operation) = 0;
    // A new watcher in the status Created. The additional property names
    // are read by walking the iterable (First, HasCurrent, Current,
    // MoveNext); the watcher keeps a reference to it for its life.
    virtual HRESULT CreateWatcher(HSTRING aqs_filter, IIterable<HSTRING>* additional_properties,
                                  IDeviceWatcher** watcher) = 0;

protected:
    ~IDeviceInformationStatics() = default;
};

// ---- Windows.Devices.Bluetooth ----

enum class BluetoothConnectionStatus : std::int32_t { Disconnected = 0, Connected = 1 };

struct IBluetoothDevice : IInspectable {
    static constexpr IID iid = make_guid("EA677AA7-9622-4BB1-9914-36FB6138DB65");
    virtual HRESULT get_ConnectionStatus(BluetoothConnectionStatus* status) = 0;

protected:
    ~IBluetoothDevice() = default;
};

template <>
struct AsyncOperationIid<IBluetoothDevice*> {
    static constexpr IID value = make_guid("221CA8F6-32AB-437E-9D04-D8CEB29FB684");
};
template <>
struct AsyncOperationCompletedHandlerIid<IBluetoothDevice*> {
    static constexpr IID value = make_guid("042524B7-2FB3-4B1B-8067-A9B270630520");
};
template <>
struct AsyncOperationIid<IRfcommDeviceServicesResult*> {
    static constexpr IID value = make_guid("7BAF6AD2-A81B-4F61-96A4-76B931A237B3");
};
template <>
struct AsyncOperationCompletedHandlerIid<IRfcommDeviceServicesResult*> {
    static constexpr IID value = make_guid("6A48F5CD-D890-490B-AC87-8F1F9066F8A8");
};

// The RFCOMM service lookup of a device (QueryInterface from IBluetoothDevice).
struct IBluetoothDevice3 : IInspectable {
    static constexpr IID iid = make_guid("05DF53B5-68DD-4063-8CFD-54C19C7D8153");
    // All RFCOMM services of the device.
    virtual HRESULT GetRfcommServicesAsync(IAsyncOperation<IRfcommDeviceServicesResult*>** operation) = 0;
    // The RFCOMM services of the device with this service id.
    virtual HRESULT GetRfcommServicesForIdAsync(IRfcommServiceId* service_id,
                                                IAsyncOperation<IRfcommDeviceServicesResult*>** operation) = 0;

protected:
    ~IBluetoothDevice3() = default;
};

// Reached through RoGetActivationFactory("Windows.Devices.Bluetooth.BluetoothDevice").
struct IBluetoothDeviceStatics : IInspectable {
    static constexpr IID iid = make_guid("4E758FC7-281B-45CD-9300-B8EAAE913106");
    // Completes with the device, or with null when no device has this id.
    virtual HRESULT FromIdAsync(HSTRING device_id, IAsyncOperation<IBluetoothDevice*>** operation) = 0;
    // An AQS selector for the Bluetooth devices that are (or are not) paired.
    virtual HRESULT GetDeviceSelectorFromPairingState(bool paired, HSTRING* selector) = 0;

protected:
    ~IBluetoothDeviceStatics() = default;
};

// ---- Windows.Devices.Bluetooth.Rfcomm ----

struct IRfcommServiceId : IInspectable {
    static constexpr IID iid = make_guid("53A1CCF4-2A95-4BF9-B30C-2437C2FC9E99");
    virtual HRESULT get_Uuid(GUID* uuid) = 0;

protected:
    ~IRfcommServiceId() = default;
};

// Reached through RoGetActivationFactory("Windows.Devices.Bluetooth.Rfcomm.RfcommServiceId").
struct IRfcommServiceIdStatics : IInspectable {
    static constexpr IID iid = make_guid("63A0DB35-FA10-49AD-B527-31FA9CA42447");
    virtual HRESULT FromUuid(GUID uuid, IRfcommServiceId** service_id) = 0;

protected:
    ~IRfcommServiceIdStatics() = default;
};

// The Serial Port Profile's service class.
inline constexpr GUID kSerialPortServiceUuid = make_guid("00001101-0000-1000-8000-00805F9B34FB");

struct IRfcommDeviceService : IInspectable {
    static constexpr IID iid = make_guid("DF6875D3-8D7B-4DA4-8571-4FC8DB31064A");
    virtual HRESULT get_ConnectionHostName(IHostName** host_name) = 0;
    virtual HRESULT get_ConnectionServiceName(HSTRING* service_name) = 0;

protected:
    ~IRfcommDeviceService() = default;
};

template <>
struct VectorViewIid<IRfcommDeviceService*> {
    static constexpr IID value = make_guid("19F4049A-F169-4AD3-BE97-8E8C94D8D300");
};

struct IRfcommDeviceServicesResult : IInspectable {
    static constexpr IID iid = make_guid("57107D5F-0E96-44E9-954F-188D94BBF50C");
    virtual HRESULT get_Services(IVectorView<IRfcommDeviceService*>** services) = 0;

protected:
    ~IRfcommDeviceServicesResult() = default;
};

}  // namespace vestoro::winrt
