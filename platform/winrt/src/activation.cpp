/*
 * Resolves activatable class names to this layer's objects. RoGetActivationFactory compares the
 * name with five known classes and asks the chosen statics or factory object for the requested
 * interface. RoActivateInstance accepts only the stream socket class and returns a new socket. Any
 * other name fails with REGDB_E_CLASSNOTREG through impl::raise.
 */
#include "vestoro/winrt/activation.h"

#include "classes.h"
#include "sim_core.h"

namespace vestoro::winrt {

using sim::detail::Entry;

HRESULT RoGetActivationFactory(HSTRING activatable_class_id, const IID* iid, void** factory) {
    Entry e("RoGetActivationFactory");
    if (e.fails_now()) return e.raise();
    // The null checks come after the simulated failure, so a failure the Entry reports is returned
    // even when the arguments are null.
    if (!iid || !factory) return E_POINTER;
    *factory = nullptr;
    const auto name = view(activatable_class_id);
    ComPtr<IInspectable> f;
    if (name == kDeviceInformationClass) f = impl::device_information_statics();
    else if (name == kBluetoothDeviceClass) f = impl::bluetooth_device_statics();
    else if (name == kRfcommServiceIdClass) f = impl::rfcomm_service_id_statics();
    else if (name == kDataReaderClass) f = impl::data_reader_factory();
    else if (name == kDataWriterClass) f = impl::data_writer_factory();
    else return impl::raise(REGDB_E_CLASSNOTREG);
    // The requested interface is resolved by the object's own QueryInterface, so an IID it does
    // not implement fails here rather than above.
    return f->QueryInterface(iid, factory);
}

// The caller owns the reference that detach hands over; *instance stays null on every failure path
// after the null check.
HRESULT RoActivateInstance(HSTRING activatable_class_id, IInspectable** instance) {
    Entry e("RoActivateInstance");
    if (e.fails_now()) return e.raise();
    if (!instance) return E_POINTER;
    *instance = nullptr;
    if (view(activatable_class_id) != kStreamSocketClass) return impl::raise(REGDB_E_CLASSNOTREG);
    *instance = impl::new_stream_socket().detach();
    return S_OK;
}

}  // namespace vestoro::winrt
