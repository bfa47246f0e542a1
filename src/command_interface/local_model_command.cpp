#include "command_interface/local_model_command.h"

#include "command_interface/command_layer.h"
#include "local_model/local_model.h"

namespace vestoro::command_interface {

tasks::Task<void> open_local_model_task(shell::CommandCall call) {
    // The body has no suspension point: reading and unpacking occupy this worker until done.
    auto model = local_model::open_local_model();
    if (!model) {
        reject(call.reply, model.error());
        co_return;
    }
    call.reply.resolve(shell::JsonText::from(nlohmann::json::array({model->path, model->format})));
}

}  // namespace vestoro::command_interface
