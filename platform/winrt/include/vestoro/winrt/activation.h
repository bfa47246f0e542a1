// Activation of the stand-in Windows Runtime's classes by runtime class
// name: factories and statics through RoGetActivationFactory, plain
// objects through RoActivateInstance. An unknown name fails with
// REGDB_E_CLASSNOTREG.
#pragma once

#include "vestoro/winrt/com.h"
#include "vestoro/winrt/hstring.h"

#include <expected>
#include <string_view>

namespace vestoro::winrt {

// Runtime class names. Factories: DeviceInformation (IDeviceInformationStatics),
// BluetoothDevice (IBluetoothDeviceStatics), RfcommServiceId
// (IRfcommServiceIdStatics), DataReader (IDataReaderFactory), DataWriter
// (IDataWriterFactory). Activatable: StreamSocket.
inline constexpr std::u16string_view kDeviceInformationClass = u"Windows.Devices.Enumeration.DeviceInformation";
inline constexpr std::u16string_view kBluetoothDeviceClass = u"Windows.Devices.Bluetooth.BluetoothDevice";
inline constexpr std::u16string_view kRfcommServiceIdClass = u"Windows.Devices.Bluetooth.Rfcomm.RfcommServiceId";
inline constexpr std::u16string_view kStreamSocketClass = u"Windows.Networking.Sockets.StreamSocket";
inline constexpr std::u16string_view kDataReaderClass = u"Windows.Storage.Streams.DataReader";
inline constexpr std::u16string_view kDataWriterClass = u"Windows.Storage.Streams.DataWriter";

HRESULT RoGetActivationFactory(HSTRING activatable_class_id, const IID* iid, void** factory);
HRESULT RoActivateInstance(HSTRING activatable_class_id, IInspectable** instance);

// Typed helpers over the two calls.
template <class I>
std::expected<ComPtr<I>, HRESULT> get_activation_factory(std::u16string_view class_name) {
    HString name(class_name);
    ComPtr<I> factory;
    const HRESULT r = RoGetActivationFactory(name.get(), &I::iid, factory.put_void());
    if (failed(r)) return std::unexpected(r);
    return factory;
}

template <class I>
std::expected<ComPtr<I>, HRESULT> activate_instance(std::u16string_view class_name) {
    HString name(class_name);
    ComPtr<IInspectable> instance;
    HRESULT r = RoActivateInstance(name.get(), instance.put());
    if (failed(r)) return std::unexpected(r);
    ComPtr<I> typed;
    r = instance.as(typed);
    if (failed(r)) return std::unexpected(r);
    return typed;
}

}  // namespace vestoro::winrt
