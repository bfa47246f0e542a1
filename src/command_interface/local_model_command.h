// The command task of `open_local_model`: no parameters; answers the model
// file named on the command line as [path, format].
#pragma once

#include "vestoro/tasks/task.h"
#include "vestoro/window_shell/shell.h"

namespace vestoro::command_interface {

tasks::Task<void> open_local_model_task(shell::CommandCall call);

}  // namespace vestoro::command_interface
