// The benchmark page in the program itself: start-up, the dispatcher with the
// six states and the fixed context exactly as the program has them (updater
// included), linked like the program, with the benchmark page as its asset
// table. The page's two reporting calls are answered here; every other call
// goes to dispatch_command, so round trips run real task commands.
// Prints "first-script" when the page's first script has run and
// "result <n> <sequential ms> <concurrent ms>" before it quits.
#include "command_interface/dispatch.h"
#include "command_interface/run_app.h"
#include "config/context.h"
#include "vestoro/window_shell/gtk.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vestoro::config::generated {
AssetTable bench_page_assets();
}

namespace {

using namespace vestoro;

std::string g_query;

void run_bench_app() {
    shell::gtk::GtkBackend backend;
    shell::Builder builder = command_interface::build_app();
    builder.invoke_handler([&backend](shell::CommandCall call) {
        const auto& name = call.message.name;
        if (name == "bench_first") {
            call.reply.resolve(shell::JsonText::null());
            std::printf("first-script\n");
            std::fflush(stdout);
        } else if (name == "bench_report") {
            const auto& a = call.message.args;
            call.reply.resolve(shell::JsonText::null());
            std::printf("result %d %.3f %.3f\n", a["n"].get<int>(), a["sequential"].get<double>(),
                        a["concurrent"].get<double>());
            std::fflush(stdout);
            gtk_widget_destroy(backend.window_widget("main"));
        } else {
            command_interface::dispatch_command(std::move(call));
        }
    });
    shell::Context context = config::build_context(config::generated::bench_page_assets());
    if (!g_query.empty()) context.windows[0].url = "index.html?" + g_query;
    if (auto r = builder.run(std::move(context), backend); !r) {
        throw command_interface::FatalError(std::string(command_interface::kStartupFailure) + ": " +
                                            r.error().description);
    }
}

}  // namespace

// Arguments: the number of round trips, and the command the page calls.
int main(int argc, char** argv) {
    if (argc > 2) g_query = "n=" + std::string(argv[1]) + "&command=" + argv[2];
    else if (argc > 1) g_query = "n=" + std::string(argv[1]);
    const int status = command_interface::start(&run_bench_app);
    std::fflush(nullptr);
    std::_Exit(status);
}
