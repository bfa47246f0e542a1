// The link state: no link, or one open Connection to the instrument.
#pragma once

namespace vestoro::bluetooth {

class BluetoothState {
public:
    BluetoothState() = default;
};

}  // namespace vestoro::bluetooth
