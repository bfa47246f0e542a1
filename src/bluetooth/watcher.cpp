/*
 * Creates the platform device watcher for paired Bluetooth classic devices. It builds the
 * property-name list and the filter text, gets the device-enumeration activation factory, and asks
 * it for a watcher. Any failure becomes an AppError.
 */
#include "bluetooth/watcher.h"

#include "bluetooth/iterable.h"

#include "vestoro/winrt/activation.h"

#include <vector>

namespace vestoro::bluetooth {

std::expected<winrt::ComPtr<winrt::IDeviceWatcher>, AppError> create_device_watcher() {
    std::vector<winrt::HString> properties;
    properties.emplace_back(kSignalStrengthProperty);
    auto iterable = make_string_iterable(std::move(properties));
    winrt::HString filter(kWatcherFilter);

    auto enumeration = winrt::get_activation_factory<winrt::IDeviceInformationStatics>(winrt::kDeviceInformationClass);
    if (!enumeration) return std::unexpected(AppError::windows(enumeration.error()));
    winrt::ComPtr<winrt::IDeviceWatcher> watcher;
    // The call's result is kept and checked only after the local references are dropped.
    const winrt::HRESULT r = (*enumeration)->CreateWatcher(filter.get(), iterable.get(), watcher.put());
    // From here on the iterable lives as long as the platform keeps it.
    filter.reset();
    iterable.reset();
    if (winrt::failed(r)) return std::unexpected(AppError::windows(r));
    return watcher;
}

}  // namespace vestoro::bluetooth
