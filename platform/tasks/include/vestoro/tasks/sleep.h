// sleep: a one-shot timer; the task is suspended, not its thread.
#pragma once

#include "vestoro/tasks/task.h"

#include <chrono>

namespace vestoro::tasks {

Task<void> sleep(std::chrono::steady_clock::duration d);

}  // namespace vestoro::tasks
