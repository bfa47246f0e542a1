// The command tasks, one per task command. Each takes the whole call, obtains
// its parameters in table order, runs the body and sends the one reply.
#pragma once

#include "vestoro/tasks/task.h"
#include "vestoro/window_shell/shell.h"

namespace vestoro::command_interface {

using CommandTask = tasks::Task<void> (*)(shell::CommandCall);

}  // namespace vestoro::command_interface
