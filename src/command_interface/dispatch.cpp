/*
 * Routes each command call from the page by name. create_leica_auth_string is decoded and answered
 * synchronously. A name found in kTaskCommands starts its command task detached. Any other name is
 * rejected with a not-found text.
 */
#include "command_interface/dispatch.h"

#include "authentication/authentication.h"
#include "command_interface/command_layer.h"
#include "command_interface/commands.h"
#include "command_interface/dwg_commands.h"
#include "command_interface/link_commands.h"
#include "command_interface/local_model_command.h"
#include "command_interface/watcher_commands.h"

#include <array>
#include <string_view>

namespace vestoro::command_interface {

namespace {

// Pairs a command name with the function that builds its task from the whole call.
struct TaskCommand {
    std::string_view name;
    CommandTask task;
};

// The task commands whose bodies are built in, matched by exact comparison.
constexpr std::array<TaskCommand, 9> kTaskCommands{{
    {"open_local_model", &open_local_model_task},
    {"dwg_import", &dwg_import_task},
    {"dwg_import_size", &dwg_import_size_task},
    {"dwg_import_next", &dwg_import_next_task},
    {"connect_bluetooth_device", &connect_bluetooth_device_task},
    {"send_bluetooth_message", &send_bluetooth_message_task},
    {"disconnect_bluetooth", &disconnect_bluetooth_task},
    {"start_bluetooth_watcher", &start_bluetooth_watcher_task},
    {"stop_bluetooth_watcher", &stop_bluetooth_watcher_task},
}};

}  // namespace

void dispatch_command(shell::CommandCall call) {
    const std::string_view name = call.message.name;
    if (name == "create_leica_auth_string") {
        // The one inline command: answered here, on the main thread.
        auto session_id = decode_arg<std::int32_t>(call.message, "create_leica_auth_string", "sessionId");
        // A bad or missing sessionId is rejected with the decoding text before any key is made.
        if (!session_id) {
            call.reply.reject_text(session_id.error());
            return;
        }
        auto key = authentication::create_leica_auth_string(*session_id);
        if (key) call.reply.resolve(shell::JsonText::string(*key));
        else call.reply.reject_text(key.error());
        return;
    }
    for (const auto& c : kTaskCommands) {
        if (c.name == name) {
            // The call is moved into the task, which owns the reply from here. Returning at once
            // keeps the moved-from call from being used again.
            spawn_detached(c.task(std::move(call)));
            return;
        }
    }
    // Example: the name foo gives "command foo not found".
    call.reply.reject_text("command " + call.message.name + " not found");
}

}  // namespace vestoro::command_interface
