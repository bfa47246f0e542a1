/*
 * Builds the fixed shell context: product identity, the single main window, package data, access
 * scopes, security switches, updater settings, the denied window operations, and the embedded
 * asset lookup with its script hashes.
 */
#include "config/context.h"

#include "vestoro/updater/updater.h"

namespace vestoro::config {

shell::Context build_context(AssetTable table) {
    shell::Context c;
    c.product_name = std::string(kProductName);
    // The parse result is dereferenced unchecked, so kVersion must parse as a semantic version.
    c.version = *shell::SemVer::parse(kVersion);
    c.identifier = "com.quimbel.vestoro";

    shell::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = std::string(kProductName);
    w.width = 1280;
    w.height = 720;
    w.maximized = true;
    w.file_drop_handled = false;  // dropped files are the page's
    c.windows.push_back(std::move(w));

    c.default_window_icon = default_window_icon();
    c.package = {std::string(kProductName), std::string(kVersion), "you", "A Vestoro desktop application"};

    // Scopes: every file system and asset path, any http or https URL, and no shell programs.
    c.scopes.file_system = {"**"};
    c.scopes.asset_protocol = {"**"};
    c.scopes.http = {"http://**/*", "https://**/*"};
    c.scopes.shell_programs = {};

    c.security.content_security_policy = std::nullopt;
    c.security.freeze_prototype = false;

    // Endpoint, key and switches come from the build settings.
    c.updater = updater::build_settings();

    c.denied_window_operations = {
        "requestUserAttention",
        "setResizable",
        "setTitle",
        "maximize",
        "unmaximize",
        "minimize",
        "unminimize",
        "maximize and window > unmaximize",
        "setDecorations",
        "setAlwaysOnTop",
        "setContentProtected",
        "setSize",
        "setMinSize",
        "setMaxSize",
        "setPosition",
        "setFullscreen",
        "setIcon",
        "setSkipTaskbar",
        "setCursorGrab",
        "setCursorVisible",
        "setCursorIcon",
        "setCursorPosition",
        "setIgnoreCursorEvents",
        "startDragging",
    };

    c.assets = make_asset_lookup(table);
    c.script_hashes.assign(table.script_hashes.begin(), table.script_hashes.end());
    return c;
}

// The no-argument form uses the generated embedded assets; the other form takes any table, whose
// entries must be sorted by key for the lookup.
shell::Context build_context() { return build_context(generated::web_assets()); }

}  // namespace vestoro::config
