// The async runtime, all of it.
#pragma once

#include "vestoro/tasks/completion.h"
#include "vestoro/tasks/runtime.h"
#include "vestoro/tasks/sleep.h"
#include "vestoro/tasks/spawn.h"
#include "vestoro/tasks/sync.h"
#include "vestoro/tasks/task.h"
