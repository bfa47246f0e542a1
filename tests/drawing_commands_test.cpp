// The drawing commands through the headless shell, called as the page calls
// them: import, size and batches, the table of open imports, rejections.

#include "drawing_fixtures.h"

#include "command_interface/dwg_commands.h"
#include "command_interface/run_app.h"
#include "vestoro/dwg_importer/test_double.h"
#include "vestoro/tasks/spawn.h"
#include "vestoro/window_shell/headless.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

using nlohmann::json;
using vestoro::shell::headless::HeadlessApp;

namespace {

class DrawingCommands : public ::testing::Test {
protected:
    json ok(const std::string& name, const json& args) {
        const auto r = app->call(name, args);
        EXPECT_TRUE(r.success) << name << " " << args.dump() << ": " << r.json;
        return r.value();
    }
    std::string rejection(const std::string& name, const json& args) {
        const auto r = app->call(name, args);
        EXPECT_FALSE(r.success) << name << " " << args.dump() << ": " << r.json;
        return r.text();
    }
    // dwg_import answers with the handle, and these tests rely on that handle being exactly the
    // filename string passed in, so later calls can address an import by its path alone.
    std::string import(const std::string& path) {
        const json handle = ok("dwg_import", {{"filename", path}});
        EXPECT_EQ(handle, path);
        return handle.get<std::string>();
    }
    // The count is requested as an unsigned 64-bit value, so any size up to the largest uint64
    // reaches the command unchanged.
    std::uint64_t size(const std::string& hnd) { return ok("dwg_import_size", {{"hnd", hnd}}).get<std::uint64_t>(); }
    json next(const std::string& hnd, std::uint64_t n) { return ok("dwg_import_next", {{"hnd", hnd}, {"size", n}}); }

    // Reads every batch of 100 until null, as the page's loader does.
    json read_all(const std::string& hnd) {
        json all = json::array();
        // A null reply marks the end of the stream and ends the loop.
        for (json batch = next(hnd, 100); !batch.is_null(); batch = next(hnd, 100)) {
            EXPECT_TRUE(batch.is_array());
            EXPECT_LE(batch.size(), 100u);
            // An empty array also ends the loop, so a reader that kept answering [] could not hang
            // the test.
            if (batch.empty()) break;
            for (auto& e : batch) all.push_back(e);
        }
        return all;
    }

    // Writes a copy under a name of the test's choice in a commands subfolder, overwriting an
    // earlier copy, so one path can later be made to name a different drawing.
    std::string copy_as(const std::string& from, const std::string& name) {
        const auto to = drawing_fixtures::folder() / "commands" / name;
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        return to.string();
    }

    HeadlessApp app{vestoro::command_interface::build_app()};
};

// Iterating a null json yields nothing, so a null batch gives an empty vector; comparing with
// range(0, 0) therefore only shows that no element came back, whether the reply was [] or null.
std::vector<std::uint32_t> draw_orders(const json& batch) {
    std::vector<std::uint32_t> v;
    for (const auto& e : batch) v.push_back(e["drawOrder"]);
    return v;
}

// Half-open: range(240, 250) gives the ten values 240 to 249, and from >= to gives an empty
// vector.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

// The size stays 250 after every batch is read, so it is the total count, not what remains. A
// request for zero elements does not advance the position. After the short last batch (200 to
// 249), even a zero-size request answers null.
TEST_F(DrawingCommands, TwoHundredFiftyElementsInBatchesOfOneHundred) {
    const std::string hnd = import(drawing_fixtures::file("lines250.dxf"));
    EXPECT_EQ(size(hnd), 250u);
    EXPECT_EQ(draw_orders(next(hnd, 100)), range(0, 100));
    EXPECT_EQ(draw_orders(next(hnd, 0)), range(0, 0));  // nothing asked, nothing moves
    EXPECT_EQ(draw_orders(next(hnd, 100)), range(100, 200));
    EXPECT_EQ(draw_orders(next(hnd, 100)), range(200, 250));
    EXPECT_TRUE(next(hnd, 100).is_null());
    EXPECT_TRUE(next(hnd, 0).is_null());
    EXPECT_EQ(size(hnd), 250u);
}

TEST_F(DrawingCommands, RequestLargerThanWhatRemains) {
    const std::string hnd = import(drawing_fixtures::file("lines250.dxf"));
    EXPECT_EQ(next(hnd, 240).size(), 240u);
    // The largest uint64 is clamped to what remains: 250 - 240 = 10 elements, 240 to 249, with no
    // rejection.
    EXPECT_EQ(draw_orders(next(hnd, 18446744073709551615ull)), range(240, 250));
}

// A handle that was never imported, including the empty string, is not rejected; it reads as an
// empty import.
TEST_F(DrawingCommands, HandlesThatAreNotOpen) {
    for (const std::string hnd : {"", "never imported", "/no/such/plan.dxf"}) {
        SCOPED_TRACE(hnd);
        EXPECT_EQ(size(hnd), 0u);
        EXPECT_TRUE(next(hnd, 100).is_null());
    }
}

// Import still answers the path as the handle when nothing loads. Here that is a DXF's bytes under
// an upper-case .DWG name, and a missing file. Both then report size 0 and null.
TEST_F(DrawingCommands, NamesThatLoadNothingStillAnswerTheirHandle) {
    for (const std::string& path : {copy_as(drawing_fixtures::file("plan.dxf"), "PLAN.DWG"),
                                   (drawing_fixtures::folder() / "missing.dxf").string()}) {
        SCOPED_TRACE(path);
        const std::string hnd = import(path);
        EXPECT_EQ(size(hnd), 0u);
        EXPECT_TRUE(next(hnd, 100).is_null());
    }
}

// Re-importing a path replaces its stream. The count is the new drawing's (fewer than 250), and
// reading restarts at 0 instead of continuing at 100. The Walls layer on the first element shows
// it is plan.dxf.
TEST_F(DrawingCommands, ImportUnderTheSameNameReplacesTheFirst) {
    const std::string path = copy_as(drawing_fixtures::file("lines250.dxf"), "replaced.dxf");
    import(path);
    EXPECT_EQ(next(path, 100).size(), 100u);
    // The same name again, now naming another drawing: its count, from its start.
    copy_as(drawing_fixtures::file("plan.dxf"), "replaced.dxf");
    import(path);
    const std::uint64_t count = size(path);
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, 250u);
    const json batch = next(path, 1000);
    // count was just checked to be below 250, so the narrowing cast keeps its value.
    EXPECT_EQ(draw_orders(batch), range(0, static_cast<std::uint32_t>(count)));
    EXPECT_EQ(batch[0]["layer"]["name"], "Walls");
}

// Drives dwg_import directly on a DwgDb, without the shell. A former entry is planted in the table
// under the path. Its library state carries a deleter that sets released. Importing the same
// absent path must destroy that entry before dwg_import returns.
TEST(DrawingImportBody, ReplacementReleasesTheFormerFileAtOnce) {
    namespace ci = vestoro::command_interface;
    using vestoro::tasks::block_on;
    const std::string path = (drawing_fixtures::folder() / "absent.dxf").string();
    // The former import's library state is a test double that tells when it goes.
    auto released = std::make_shared<std::atomic<bool>>(false);
    vestoro::drawing_bridge::DrawingFile former(new vestoro::dwg_importer::DwgFile());
    vestoro::dwg_importer::test_double::install(*former, {},
                                                std::shared_ptr<void>(nullptr, [released](void*) { *released = true; }));
    ci::DwgDb db;
    // Takes the table's lock inside a coroutine and stores the entry; block_on runs it to
    // completion before the check below.
    auto put = [](ci::DwgDb& d, std::string key, vestoro::drawing_bridge::DrawingFile f) -> vestoro::tasks::Task<void> {
        auto table = co_await d.lock();
        (*table)[key] = vestoro::dwg::DwgEntityStream{7, std::move(f)};
    };
    block_on(put(db, path, std::move(former)));
    // Makes sure the flag was not already set, so the later check shows the replacement itself
    // caused the release.
    ASSERT_FALSE(*released);

    EXPECT_EQ(block_on(ci::dwg_import(db, path)), path);
    EXPECT_TRUE(*released);  // by the time the import answers
    EXPECT_EQ(block_on(ci::dwg_import_size(db, path)), 0u);
    // The outer optional is present and the inner one empty: the direct-call form of the null the
    // page gets at the end of a stream.
    const auto batch = block_on(ci::dwg_import_next(db, path, 10));
    ASSERT_TRUE(batch.has_value());
    EXPECT_FALSE(batch->has_value());  // the new import, from its start: empty
}

// Handles are compared as strings, not as resolved paths. The plain and dotted spellings of one
// file keep separate read positions: dotted starts at 0 while plain continues at 100.
TEST_F(DrawingCommands, TwoSpellingsOfOnePathAreTwoImports) {
    const std::string plain = drawing_fixtures::file("lines250.dxf");
    const std::string dotted = (drawing_fixtures::folder() / "." / "lines250.dxf").string();
    import(plain);
    import(dotted);
    EXPECT_EQ(next(plain, 100).size(), 100u);
    EXPECT_EQ(draw_orders(next(dotted, 3)), range(0, 3));
    EXPECT_EQ(draw_orders(next(plain, 3)), range(100, 103));
}

// The page names a drawing file; names that GDAL would read from the
// network or an archive, and files that are no regular file, import nothing,
// answer at once, and nobody is asked for anything.
TEST_F(DrawingCommands, OnlyLocalDrawingFilesAreImported) {
    // Once the server is shown to answer, forget clears its log, so any request counted below came
    // from the imports.
    drawing_fixtures::RecordingServer server(drawing_fixtures::bytes_of(drawing_fixtures::file("plan.dxf")));
    ASSERT_TRUE(server.answers("/check"));
    server.forget();
    const auto fifo = drawing_fixtures::folder() / "commands" / "pipe.dxf";
    std::filesystem::create_directories(fifo.parent_path());
    // Removing an earlier pipe first keeps mkfifo from failing on a rerun.
    std::filesystem::remove(fifo);
    // Opening this FIFO for reading would wait for a writer, so the import must refuse it without
    // opening it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The local /vsizip/ name shows archive paths are refused even when nothing remote is
    // involved.
    const std::string names[] = {
        "/vsicurl/" + server.url("/plan.dxf"),
        "/vsicurl_streaming/" + server.url("/plan.dgn"),
        "/vsizip/vsicurl/" + server.url("/plans.zip") + "/plan.dxf",
        "/vsizip/" + drawing_fixtures::file("plans.zip") + "/plan.dxf",
        fifo.string(),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string hnd = import(name);
        EXPECT_EQ(size(hnd), 0u);
        EXPECT_TRUE(next(hnd, 100).is_null());
    }
    // No request at all reached the server, not even a probe.
    EXPECT_EQ(server.requests(), std::vector<std::string>{});
}

// bad_layer.dxf has three elements, and the first reads fine. Each batch that reaches the bad
// layer name is rejected whole, with the same message every time, and the position stays after the
// first element.
TEST_F(DrawingCommands, NonUtf8LayerNameRejectsEveryTime) {
    const std::string hnd = import(drawing_fixtures::file("bad_layer.dxf"));
    EXPECT_EQ(size(hnd), 3u);
    EXPECT_EQ(next(hnd, 1).size(), 1u);
    EXPECT_EQ(rejection("dwg_import_next", {{"hnd", hnd}, {"size", 100}}), "Bad layer name");
    EXPECT_EQ(rejection("dwg_import_next", {{"hnd", hnd}, {"size", 100}}), "Bad layer name");
    EXPECT_EQ(draw_orders(next(hnd, 0)), range(0, 0));  // still before the bad element
}

// Only message prefixes are compared. A size of -1 is an invalid value but 2.5 an invalid type.
// When hnd and size are both wrong, as in the last case, hnd is reported.
TEST_F(DrawingCommands, ArgumentRejections) {
    const struct {
        std::string command;
        json args;
        std::string starts_with;
    } cases[] = {
        {"dwg_import", json::object(),
         "invalid args `filename` for command `dwg_import`: command dwg_import missing required key filename"},
        {"dwg_import", {{"filename", nullptr}}, "invalid args `filename` for command `dwg_import`: invalid type"},
        {"dwg_import_size", json::array(),
         "invalid args `hnd` for command `dwg_import_size`: command dwg_import_size missing required key hnd"},
        {"dwg_import_next", json::object(),
         "invalid args `hnd` for command `dwg_import_next`: command dwg_import_next missing required key hnd"},
        {"dwg_import_next", {{"hnd", "x"}},
         "invalid args `size` for command `dwg_import_next`: command dwg_import_next missing required key size"},
        {"dwg_import_next", {{"hnd", "x"}, {"size", -1}}, "invalid args `size` for command `dwg_import_next`: invalid value"},
        {"dwg_import_next", {{"hnd", "x"}, {"size", 2.5}}, "invalid args `size` for command `dwg_import_next`: invalid type"},
        {"dwg_import_next", {{"hnd", 7}, {"size", -1}}, "invalid args `hnd` for command `dwg_import_next`: invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_TRUE(rejection(c.command, c.args).starts_with(c.starts_with));
    }
}

// The first entity whose layer has this name.
json on_layer(const json& entities, const std::string& layer) {
    // Linear scan returning the first match. With no match, it records a non-fatal failure and
    // returns an empty object so the test carries on.
    for (const auto& e : entities) {
        if (e["layer"]["name"] == layer) return e;
    }
    ADD_FAILURE() << "no entity on layer " << layer;
    return json::object();
}

// nlohmann's default object keeps keys sorted, so key order here does not affect comparison.
json rgb(int r, int g, int b) { return {{"b", b}, {"g", g}, {"r", r}}; }

// Each record carries either a line or a mesh, with the other null. Vertices are flat x, y, z
// triples: a two-point line has six numbers and indices 0 and 1, and the four mesh corners at z =
// 2 give twelve numbers, as do the normals.
TEST_F(DrawingCommands, DxfImportsIntoEntityRecords) {
    const std::string hnd = import(drawing_fixtures::file("plan.dxf"));
    const json all = read_all(hnd);
    ASSERT_EQ(all.size(), size(hnd));

    const json wall = on_layer(all, "Walls");
    EXPECT_EQ(wall["id"], drawing_fixtures::manifest()["plan"]["line"]);
    EXPECT_EQ(wall["layer"]["id"], "0");
    EXPECT_TRUE(wall["mesh"].is_null());
    EXPECT_EQ(wall["line"],
              (json{{"color", rgb(255, 0, 0)}, {"indices", {0, 1}}, {"pattern", 0},
                    {"vertices", {0.0, 0.0, 0.0, 10.0, 0.0, 0.0}}, {"width", 35}}));
    const json slab = on_layer(all, "Slabs");
    EXPECT_TRUE(slab["line"].is_null());
    EXPECT_EQ(slab["mesh"]["color"], rgb(0, 255, 0));
    EXPECT_EQ(slab["mesh"]["vertices"], (json{0.0, 0.0, 2.0, 1.0, 0.0, 2.0, 1.0, 1.0, 2.0, 0.0, 1.0, 2.0}));
    EXPECT_EQ(slab["mesh"]["normals"].size(), 12u);
    EXPECT_EQ(slab["mesh"]["faces"], (json{0, 0}));
    EXPECT_EQ(on_layer(all, "Fill")["mesh"]["color"], rgb(255, 255, 0));
    EXPECT_EQ(on_layer(all, "Gr\xC3\xBCn")["line"]["color"], rgb(0, 255, 255));
}

// Compares the raw reply text: keys sorted at every level, no whitespace, and whole floats written
// with .0.
TEST_F(DrawingCommands, DxfBatchTextIsWrittenByTheRules) {
    const std::string hnd = import(drawing_fixtures::file("plan.dxf"));
    const auto r = app->call("dwg_import_next", {{"hnd", hnd}, {"size", 1}});
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.json, "[{\"drawOrder\":0,\"id\":\"" + drawing_fixtures::manifest()["plan"]["line"].get<std::string>() +
                          R"(","layer":{"id":"0","name":"Walls"},"line":{"color":{"b":0,"g":0,"r":255},)"
                          R"("indices":[0,1],"pattern":0,"vertices":[0.0,0.0,0.0,10.0,0.0,0.0],"width":35},)"
                          R"("mesh":null}])");
}

TEST_F(DrawingCommands, DwgR2000ImportsIntoEntityRecords) {
    // The external DWG sample is optional, so the test is skipped rather than failed when it is
    // absent.
    if (!std::filesystem::exists(drawing_fixtures::kZ88Dwg)) GTEST_SKIP() << "z88-data is not installed";
    const std::string hnd = import(drawing_fixtures::kZ88Dwg);
    const json all = read_all(hnd);
    ASSERT_EQ(all.size(), size(hnd));
    // More than 100 elements means read_all crosses at least one batch boundary.
    ASSERT_GT(all.size(), 100u);  // more than one batch
    EXPECT_EQ(all[0]["layer"], (json{{"id", "0"}, {"name", "0"}}));
    EXPECT_EQ(on_layer(all, "Z88NET")["layer"]["id"], "3");
    EXPECT_EQ(all[0]["line"]["color"], rgb(255, 255, 255));
    EXPECT_EQ(all[0]["line"]["vertices"], (json{200.0, 125.0, 0.0, 200.0, 175.0, 0.0}));
    const json net = on_layer(all, "Z88NET");
    EXPECT_EQ(net["line"]["color"], rgb(255, 0, 0));
    EXPECT_EQ(net["line"]["vertices"][0], 100.0);
    std::set<std::string> layers;
    for (const auto& e : all) layers.insert(e["layer"]["name"]);
    EXPECT_TRUE(layers.contains("0") && layers.contains("Z88NET"));
}

// The three DGN elements come back in file order, each with a layer id and a name built from its
// level.
TEST_F(DrawingCommands, DgnImportsIntoEntityRecords) {
    const std::string hnd = import(drawing_fixtures::file("plan.dgn"));
    const json all = read_all(hnd);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["layer"], (json{{"id", "3"}, {"name", "Level 3"}}));
    EXPECT_EQ(all[0]["line"],
              (json{{"color", rgb(0, 0, 255)}, {"indices", {0, 1}}, {"pattern", 0},
                    {"vertices", {0.0, 0.0, 0.0, 10.0, 0.0, 1.0}}, {"width", 71}}));
    EXPECT_EQ(all[1]["layer"]["name"], "Level 7");
    EXPECT_EQ(all[1]["line"]["color"], rgb(255, 0, 0));
    EXPECT_EQ(all[1]["line"]["pattern"], 0x00FF);
    EXPECT_EQ(all[2]["line"]["color"], rgb(0, 255, 0));
}

// Thirty concurrent requests of 10 over 250 elements: 25 full batches and 5 nulls. The multiset
// must equal 0 to 249 exactly, so no element is repeated or skipped across threads.
TEST_F(DrawingCommands, ConcurrentBatchesShareOutEveryElementOnce) {
    const std::string hnd = import(drawing_fixtures::file("lines250.dxf"));
    std::vector<std::future<vestoro::shell::headless::Reply>> replies;
    for (int i = 0; i < 30; ++i) replies.push_back(app->invoke("dwg_import_next", {{"hnd", hnd}, {"size", 10}}));
    std::multiset<std::uint32_t> seen;
    int nulls = 0;
    for (auto& f : replies) {
        const auto r = f.get();
        ASSERT_TRUE(r.success) << r.json;
        const json batch = r.value();
        if (batch.is_null()) {
            ++nulls;
            continue;
        }
        ASSERT_EQ(batch.size(), 10u);
        // Each batch is a run of consecutive elements.
        const std::uint32_t first = batch[0]["drawOrder"];
        // A batch must be one consecutive run, so concurrent readers never interleave inside a
        // batch.
        EXPECT_EQ(draw_orders(batch), range(first, first + 10));
        for (std::uint32_t d : draw_orders(batch)) seen.insert(d);
    }
    EXPECT_EQ(nulls, 5);
    const auto all = range(0, 250);
    EXPECT_EQ(seen, std::multiset<std::uint32_t>(all.begin(), all.end()));
}

}  // namespace
