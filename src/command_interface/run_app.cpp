/*
 * Builds the shell with the command dispatcher and one empty instance of each shared state, runs
 * it with the fixed context, and turns start-up failures into FatalError, which start reports on
 * standard error as exit status 101.
 */
#include "command_interface/run_app.h"

#include "command_interface/dispatch.h"
#include "command_interface/states.h"
#include "config/context.h"

#include <cstdio>
#include <iostream>

namespace vestoro::command_interface {

namespace {

template <class T>
void register_state(shell::Builder& builder) {
    // A state that the builder refuses to manage stops start-up with FatalError, carrying the
    // builder's error.
    if (auto r = builder.manage(std::make_unique<T>()); !r) throw FatalError(r.error());
}

}  // namespace

shell::Builder build_app() {
    shell::Builder builder;
    builder.invoke_handler(&dispatch_command);
    register_state<ConnectionState>(builder);
    register_state<ReceiveLoopHandle>(builder);
    register_state<SendLoopHandle>(builder);
    register_state<WatcherState>(builder);
    register_state<TokenState>(builder);
    register_state<DwgDb>(builder);
    return builder;
}

void run_app() {
    shell::Builder builder = build_app();
    shell::Context context = config::build_context();
    if (auto r = builder.run(std::move(context)); !r) {
        throw FatalError(std::string(kStartupFailure) + ": " + r.error().description);
    }
}

// Only FatalError is caught and turned into 101; any other exception leaves start.
int start(void (*app)()) {
    try {
        app();
    } catch (const FatalError& e) {
        std::cerr << e.what() << '\n';
        return 101;
    }
    return 0;
}

}  // namespace vestoro::command_interface
