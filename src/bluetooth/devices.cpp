/*
 * Lists the paired Bluetooth devices. It obtains a selector for paired devices, awaits an
 * enumeration by that selector, and copies each entry's name and id into DeviceEntry values as
 * UTF-8. Failures before the enumeration completes are errors; failures while reading the result
 * only shorten or thin the list.
 */
#include "bluetooth/devices.h"

#include "vestoro/winrt/activation.h"
#include "vestoro/winrt/async.h"
#include "vestoro/winrt/devices.h"
#include "vestoro/winrt/error_info.h"

namespace vestoro::bluetooth {

namespace {

using winrt::ComPtr;
using winrt::HString;

// A failure that is skipped must not leave its error information behind for
// the next failure on this thread to pick up.
void drop_error_info() { winrt::SetErrorInfo(0, nullptr); }

}  // namespace

tasks::Task<std::expected<std::vector<DeviceEntry>, AppError>> list_paired_devices() {
    HString selector;
    {
        auto bluetooth = winrt::get_activation_factory<winrt::IBluetoothDeviceStatics>(winrt::kBluetoothDeviceClass);
        if (!bluetooth) co_return std::unexpected(AppError::windows(bluetooth.error()));
        const winrt::HRESULT r = (*bluetooth)->GetDeviceSelectorFromPairingState(true, selector.put());
        if (winrt::failed(r)) co_return std::unexpected(AppError::windows(r));
    }

    ComPtr<winrt::IAsyncOperation<winrt::DeviceInformationCollection*>> operation;
    {
        auto enumeration =
            winrt::get_activation_factory<winrt::IDeviceInformationStatics>(winrt::kDeviceInformationClass);
        if (!enumeration) co_return std::unexpected(AppError::windows(enumeration.error()));
        const winrt::HRESULT r = (*enumeration)->FindAllAsync(selector.get(), operation.put());
        // The selector is released as soon as FindAllAsync has been called, whether or not the
        // call succeeded.
        selector.reset();
        if (winrt::failed(r)) co_return std::unexpected(AppError::windows(r));
    }
    auto collection = co_await winrt::await_async(std::move(operation));
    if (!collection) co_return std::unexpected(AppError::windows(collection.error()));

    std::vector<DeviceEntry> devices;
    ComPtr<winrt::IVectorView<winrt::IDeviceInformation*>> view;
    // A null collection, or one without the vector view, gives an empty list, not an error.
    if (!*collection || winrt::failed(collection->as(view)) || !view) {
        drop_error_info();
        co_return devices;
    }
    // No size is read: the walk ends at the first index that GetAt rejects or answers with null.
    // With three devices, for example, that happens at index 3.
    for (winrt::UINT32 index = 0;; ++index) {
        ComPtr<winrt::IDeviceInformation> info;
        if (winrt::failed(view->GetAt(index, info.put())) || !info) {
            drop_error_info();
            break;
        }
        HString name;
        HString id;
        if (winrt::failed(info->get_Name(name.put())) || winrt::failed(info->get_Id(id.put()))) {
            drop_error_info();
            continue;
        }
        devices.push_back(DeviceEntry{name.to_utf8(), id.to_utf8()});
    }
    co_return devices;
}

}  // namespace vestoro::bluetooth
