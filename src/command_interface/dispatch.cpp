#include "command_interface/dispatch.h"

#include "command_interface/command_layer.h"
#include "command_interface/commands.h"

#include <array>
#include <string_view>

namespace vestoro::command_interface {

namespace {

struct TaskCommand {
    std::string_view name;
    CommandTask task;
};

// The task commands whose bodies are built in, matched by exact comparison.
constexpr std::array<TaskCommand, 0> kTaskCommands{};

}  // namespace

void dispatch_command(shell::CommandCall call) {
    const std::string_view name = call.message.name;
    for (const auto& c : kTaskCommands) {
        if (c.name == name) {
            spawn_detached(c.task(std::move(call)));
            return;
        }
    }
    call.reply.reject_text("command " + call.message.name + " not found");
}

}  // namespace vestoro::command_interface
