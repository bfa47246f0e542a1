#include "config/context.h"

namespace vestoro::config {

shell::Context build_context() {
    shell::Context c;
    c.product_name = std::string(kProductName);
    c.version = *shell::SemVer::parse(kVersion);
    c.identifier = "com.quimbel.vestoro";
    shell::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = std::string(kProductName);
    w.width = 1280;
    w.height = 720;
    w.maximized = true;
    w.file_drop_handled = false;
    c.windows.push_back(std::move(w));
    c.package = {std::string(kProductName), std::string(kVersion), "you", "A Vestoro desktop application"};
    c.assets = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return c;
}

}  // namespace vestoro::config
