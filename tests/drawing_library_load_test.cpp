// Loading the drawing-import library on the first drawing command: nothing of
// it is loaded before, and a library that cannot be loaded makes every import
// empty (the handle, 0 elements, null) with one line on standard error,
// never a crash. Each case runs in a process of its own, since the library is
// resolved once per process. This program does not link the library.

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
// in `search`; exits 0 when every answer is the empty import's.
[[noreturn]] void import_without_library(std::vector<std::string> search) {
    vestoro::drawing_bridge::testing::set_library_search(std::move(search));
    const std::string path = drawing_fixtures::file("lines250.dxf");
    bool ok = true;
    {
        HeadlessApp app(vestoro::command_interface::build_app());
        for (int round = 0; round < 2; ++round) {  // and again, once it is known to be missing
            const Imported r = import(app, path);
            ok = ok && r.handle == path && r.size == 0 && r.batch.is_null();
        }
        ok = ok && app->call("dwg_import_size", {{"hnd", "never imported"}}).value() == 0;
    }
    std::cerr << (ok ? "empty imports" : "unexpected answers") << std::endl;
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

TEST(DrawingLibraryLoadDeathTest, MissingOrBrokenLibraryGivesEmptyImports) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string not_a_library = (drawing_fixtures::folder() / "not-a-library.so").string();
    std::ofstream(not_a_library) << "not an ELF file";
    const struct {
        const char* name;
        std::vector<std::string> search;
        const char* diagnostic;
    } cases[] = {
        {"nowhere to be found", {"/nonexistent/libvestoro_dwg_importer.so"}, "cannot be loaded: not found"},
        {"not a shared library", {not_a_library}, "cannot be loaded; .*not-a-library.so"},
        {"a library without the methods", {path_of("libz.so.1")}, "lacks a DwgFile method"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(import_without_library(c.search), ::testing::ExitedWithCode(0),
                    std::string(c.diagnostic) + "(.|\n)*empty imports");
    }
}
