// Start-up: the way from the process entry to the running window shell.
#pragma once

#include "vestoro/window_shell/shell.h"

#include <stdexcept>

namespace vestoro::command_interface {

// A fatal error on the main thread at start-up; the process ends with 101.
struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kStartupFailure = "error while running the application";

// Steps 1 to 3 of start-up: the builder with the dispatcher installed and
// the six states registered, in order, all empty. Throws FatalError.
shell::Builder build_app();

// Builds the app and the fixed context and runs the shell until its event
// loop ends. Throws FatalError.
void run_app();

// The process's start routine: runs `run_app` and gives the exit status
// (0 after a normal return, 101 after a fatal error, whose text goes to
// standard error).
int start(void (*app)());

}  // namespace vestoro::command_interface
