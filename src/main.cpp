// Process entry: hands run_app to the start routine and returns its status.
#include "command_interface/run_app.h"

#include <cstdio>
#include <unistd.h>

int main() {
    const int status = vestoro::command_interface::start(&vestoro::command_interface::run_app);
    // The shell has ended the application; tasks still suspended (a pending
    // read, a running watcher) end with the process.
    std::fflush(nullptr);
    _exit(status);
}
