// The benchmark page in the real shell: the GTK backend, the page globals,
// the relay and the embedded asset table, with a handler that answers at once.
// Prints "first-script" when the page's first script has run and
// "result <n> <sequential ms> <concurrent ms>" before it quits.
#include "config/context.h"
#include "vestoro/window_shell/gtk.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vestoro::config::generated {
AssetTable bench_page_assets();
}

int main(int argc, char** argv) {
    using namespace vestoro;
    shell::gtk::GtkBackend backend;
    shell::Builder builder;
    builder.invoke_handler([&](shell::CommandCall call) {
        const auto& name = call.message.name;
        if (name == "bench_echo") return call.reply.resolve(shell::JsonText::from(call.message.args));
        call.reply.resolve(shell::JsonText::null());
        if (name == "bench_first") {
            std::printf("first-script\n");
            std::fflush(stdout);
        } else if (name == "bench_report") {
            const auto& a = call.message.args;
            std::printf("result %d %.3f %.3f\n", a["n"].get<int>(), a["sequential"].get<double>(),
                        a["concurrent"].get<double>());
            std::fflush(stdout);
            gtk_widget_destroy(backend.window_widget("main"));
        }
    });
    auto context = config::build_context(config::generated::bench_page_assets());
    if (argc > 1) context.windows[0].url = "index.html?n=" + std::string(argv[1]);
    const auto r = builder.run(std::move(context), backend);
    std::fflush(stdout);
    std::_Exit(r ? 0 : 1);
}
