// dispatch_command: the one entry point of the page's command calls, on the
// main thread. The inline command is answered at once; every other command
// becomes a detached task; an unknown name is rejected.
#pragma once

#include "vestoro/window_shell/shell.h"

namespace vestoro::command_interface {

void dispatch_command(shell::CommandCall call);

}  // namespace vestoro::command_interface
