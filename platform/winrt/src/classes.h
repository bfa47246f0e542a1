// Internal: how activation reaches this layer's classes.
#pragma once

#include "vestoro/winrt/devices.h"
#include "vestoro/winrt/networking.h"

#include <string>
#include <vector>

namespace vestoro::winrt::impl {

// Factories and statics, as their identity.
ComPtr<IInspectable> device_information_statics();
ComPtr<IInspectable> bluetooth_device_statics();
ComPtr<IInspectable> rfcomm_service_id_statics();
ComPtr<IInspectable> data_reader_factory();
ComPtr<IInspectable> data_writer_factory();

ComPtr<IInspectable> new_stream_socket();
ComPtr<IHostName> new_host_name(std::u16string raw_name);

// A new watcher in the status Created, made known to the simulation.
ComPtr<IDeviceWatcher> new_watcher(std::u16string filter, std::vector<std::u16string> properties,
                                   ComPtr<IIterable<HSTRING>> iterable);

}  // namespace vestoro::winrt::impl
