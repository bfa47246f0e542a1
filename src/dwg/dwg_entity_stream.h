// DwgEntityStream: one open drawing import, its library object and the
// position of the next element to read.
#pragma once

#include <cstdint>

namespace vestoro::dwg {

struct DwgEntityStream {
    std::uint64_t nextIndex = 0;
};

}  // namespace vestoro::dwg
