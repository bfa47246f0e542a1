// Loading the drawing-import library on the first drawing command: nothing of
// it is loaded before, and a library that cannot be loaded is dwg_import's
// error, saying why, never a crash and nothing on standard error; the other
// two commands answer as for a handle that is not open. Each case runs in a
// process of its own, since the library is resolved once per process. This
// program does not link the library.

#include "drawing_fixtures.h"

#include "command_interface/run_app.h"
#include "drawing_bridge/drawing_bridge.h"
#include "vestoro/window_shell/headless.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using nlohmann::json;
using vestoro::shell::headless::HeadlessApp;

namespace {

constexpr const char* kLibrary = "libvestoro_dwg_importer.so";

bool library_loaded() { return ::dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

// Where a shared library that the system has lies.
std::string path_of(const char* soname) {
    void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    link_map* map = nullptr;
    if (!h || ::dlinfo(h, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
    return map->l_name;
}

struct Imported {
    json handle, size, batch;
};

Imported import(HeadlessApp& app, const std::string& path) {
    Imported r;
    r.handle = app->call("dwg_import", {{"filename", path}}).value();
    r.size = app->call("dwg_import_size", {{"hnd", path}}).value();
    r.batch = app->call("dwg_import_next", {{"hnd", path}, {"size", 100}}).value();
    return r;
}

// In the child: an import of a real drawing with the library looked for only
// in `search`. Writes the rejection text alone to standard error and exits 0
// when every answer is as expected.
[[noreturn]] void import_without_library(std::vector<std::string> search) {
    vestoro::drawing_bridge::testing::set_library_search(std::move(search));
    const std::string path = drawing_fixtures::file("lines250.dxf");
    bool ok = true;
    std::string rejection;
    {
        HeadlessApp app(vestoro::command_interface::build_app());
        for (int round = 0; round < 2; ++round) {  // and again, once it is known to be missing
            const auto handle = app->call("dwg_import", {{"filename", path}});
            ok = ok && !handle.success && (round == 0 || handle.text() == rejection);
            rejection = handle.text();
            ok = ok && app->call("dwg_import_size", {{"hnd", path}}).value() == 0;
            ok = ok && app->call("dwg_import_next", {{"hnd", path}, {"size", 100}}).value().is_null();
        }
        // Argument errors come first, as for every command.
        ok = ok && app->call("dwg_import", json::object()).text() ==
                       "invalid args `filename` for command `dwg_import`: command dwg_import missing required key filename";
        ok = ok && app->call("dwg_import_size", {{"hnd", "never imported"}}).value() == 0;
    }
    std::cerr << (ok ? rejection : "unexpected answers") << std::flush;
    std::_Exit(ok ? 0 : 1);
}

}  // namespace

TEST(DrawingLibraryLoad, LoadedByTheFirstDrawingCommandAndNotBefore) {
    HeadlessApp app(vestoro::command_interface::build_app());
    EXPECT_FALSE(library_loaded()) << "loaded with the program";
    // A command that needs no library does not load it.
    EXPECT_EQ(app->call("open_local_model", json::object()).text(), "Missing path as first argument.");
    EXPECT_FALSE(library_loaded());
    const Imported r = import(app, drawing_fixtures::file("lines250.dxf"));
    EXPECT_TRUE(library_loaded());
    EXPECT_EQ(r.size, 250);
    ASSERT_TRUE(r.batch.is_array());
    EXPECT_EQ(r.batch.size(), 100u);
}

TEST(DrawingLibraryLoadDeathTest, MissingOrBrokenLibraryIsTheImportsError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string not_a_library = (drawing_fixtures::folder() / "not-a-library.so").string();
    std::ofstream(not_a_library) << "not an ELF file";
    const std::string prefix = "^drawing-import library libvestoro_dwg_importer\\.so could not be loaded: ";
    const struct {
        const char* name;
        std::vector<std::string> search;
        std::string reason;  // a pattern of the loader's reason
    } cases[] = {
        {"nowhere to be found", {"/nonexistent/libvestoro_dwg_importer.so"}, "not found"},
        {"not a shared library", {not_a_library}, ".*not-a-library\\.so: [^;]+"},
        {"a library without the methods", {path_of("libz.so.1")},
         ".*libz\\.so\\.1: undefined symbol: _ZN7vestoro12dwg_importer7DwgFile7loadDwgEPKc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole of standard error is the rejection text: no diagnostic line.
        EXPECT_EXIT(import_without_library(c.search), ::testing::ExitedWithCode(0), prefix + c.reason + "$");
    }
}
