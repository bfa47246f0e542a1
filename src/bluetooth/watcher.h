// The program's record around the platform's device watcher.
#pragma once

namespace vestoro::bluetooth {

struct Watcher {};

}  // namespace vestoro::bluetooth
