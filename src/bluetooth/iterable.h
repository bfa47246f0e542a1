// A list of strings handed to the device enumeration as IIterable<HSTRING>
// (the names of a watcher's additional properties).
#pragma once

#include "vestoro/winrt/foundation.h"
#include "vestoro/winrt/hstring.h"

#include <vector>

namespace vestoro::bluetooth {

// A new StringIterable owning `strings`, in their order; the caller holds
// its one reference. Its iterators yield the strings from last to first.
winrt::ComPtr<winrt::IIterable<winrt::HSTRING>> make_string_iterable(std::vector<winrt::HString> strings);

}  // namespace vestoro::bluetooth
