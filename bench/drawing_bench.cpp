// Drawing import throughput.
//
// Batches: `dwg_import_next`-style batches of 100 over a synthetic drawing of
// 100,000 line and 100,000 mesh elements (a test double of the library
// state), converted into entity records and written as JSON by our writer,
// side by side with the same records written by nlohmann-json (document
// built from the records, then dump). Items are entities, bytes JSON text.
//
// Whole import: a 200,000-entity DXF (written by
// tests/fixtures/drawing/make_large_dxf.py into the build folder on first
// run) loaded, sized and read in batches of 100 with JSON, beside the load
// alone and OGR's bare reading of the same file. The commands row does it as
// the page does, through dwg_import, dwg_import_size and dwg_import_next of
// the headless shell, in rounds paired with OGR's bare read (the order
// alternating); its counters are medians over the rounds, and the ratio's
// median and range.
//
// Large outlines: an 80,000-vertex jagged ring, and one of 90,000 with 100
// holes of 100, each loaded as a solid hatch (read and triangulated) and as
// the same rings as closed polylines (read only), written by
// tests/fixtures/drawing/make_outline_dxf.py on first run.

#include "command_interface/run_app.h"
#include "drawing_bridge/drawing_bridge.h"
#include "dwg/dwg_entity_stream.h"
#include "vestoro/dwg_importer/test_double.h"
#include "vestoro/window_shell/headless.h"

#include <benchmark/benchmark.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <nlohmann/json.hpp>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace db = vestoro::drawing_bridge;
using vestoro::dwg::DwgEntityStream;
using vestoro::dwg_importer::DwgFile;
using vestoro::dwg_importer::ElementPtr;

namespace {

// --- the synthetic drawing -------------------------------------------------------

struct Pools {
    std::vector<double> doubles;
    std::vector<float> floats;
    std::vector<std::uint32_t> uints;
    std::string texts;
};

constexpr std::size_t kLines = 100000, kMeshes = 100000;
constexpr std::size_t kLineVertices = 8, kMeshVertices = 12, kMeshTriangles = 10;

db::DrawingFile synthetic_drawing() {
    auto pools = std::make_shared<Pools>();
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> offset(0, 1000);
    auto coordinate = [&](double base) { return std::round((base + offset(rng)) * 1000) / 1000; };
    struct Offsets {
        std::size_t id, layer_id, layer_name, vertices, normals, indices, faces;
    };
    std::vector<Offsets> offsets;
    for (std::size_t i = 0; i < kLines + kMeshes; ++i) {
        Offsets o{};
        const bool mesh = i % 2 == 1;
        o.id = pools->texts.size();
        pools->texts += std::to_string(0x3A0 + i) + '\0';
        o.layer_id = pools->texts.size();
        pools->texts += std::to_string(i % 10) + '\0';
        o.layer_name = pools->texts.size();
        pools->texts += "Layer " + std::to_string(i % 10) + '\0';
        o.vertices = pools->doubles.size();
        for (std::size_t v = 0; v < (mesh ? kMeshVertices : kLineVertices); ++v) {
            pools->doubles.push_back(coordinate(2600000));
            pools->doubles.push_back(coordinate(1200000));
            pools->doubles.push_back(coordinate(400));
        }
        o.indices = pools->uints.size();
        if (mesh) {
            o.normals = pools->floats.size();
            for (std::size_t v = 0; v < kMeshVertices; ++v) {
                const float a = static_cast<float>(offset(rng) / 160);
                pools->floats.insert(pools->floats.end(), {std::cos(a) * 0.6f, std::sin(a) * 0.6f, 0.8f});
            }
            for (std::uint32_t t = 0; t < kMeshTriangles; ++t) pools->uints.insert(pools->uints.end(), {0, t + 1, t + 2});
            o.faces = pools->uints.size();
            for (std::uint32_t t = 0; t < kMeshTriangles; ++t) pools->uints.push_back(t / 2);
        } else {
            for (std::uint32_t v = 0; v + 1 < kLineVertices; ++v) pools->uints.insert(pools->uints.end(), {v, v + 1});
        }
        offsets.push_back(o);
    }
    std::vector<ElementPtr> records;
    records.reserve(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const Offsets& o = offsets[i];
        const bool mesh = i % 2 == 1;
        ElementPtr e{};
        e.dbId = pools->texts.data() + o.id;
        e.layerId = pools->texts.data() + o.layer_id;
        e.layerName = pools->texts.data() + o.layer_name;
        e.drawOrder = static_cast<std::uint32_t>(i);
        if (mesh) {
            e.meshVertices = pools->doubles.data() + o.vertices;
            e.meshVerticesLen = 3 * kMeshVertices;
            e.meshNormals = pools->floats.data() + o.normals;
            e.meshNormalsLen = 3 * kMeshVertices;
            e.meshIndices = pools->uints.data() + o.indices;
            e.meshIndicesLen = 3 * kMeshTriangles;
            e.meshFaces = pools->uints.data() + o.faces;
            e.meshFacesLen = kMeshTriangles;
            e.meshColor[0] = 200;
        } else {
            e.lineVertices = pools->doubles.data() + o.vertices;
            e.lineVerticesLen = 3 * kLineVertices;
            e.lineIndices = pools->uints.data() + o.indices;
            e.lineIndicesLen = 2 * (kLineVertices - 1);
            e.lineWidth = -1;
            e.lineColor[2] = 255;
        }
        records.push_back(e);
    }
    db::DrawingFile f(new DwgFile());
    vestoro::dwg_importer::test_double::install(*f, std::move(records), pools);
    return f;
}

DwgEntityStream& synthetic_stream() {
    static DwgEntityStream s{0, synthetic_drawing()};
    return s;
}

// The next batch of 100, starting over at the end.
db::EntityBatch next_hundred(DwgEntityStream& s) {
    auto batch = s.next_batch(100);
    if (batch && !batch->has_value()) {
        s.nextIndex = 0;
        batch = s.next_batch(100);
    }
    if (!batch || !batch->has_value()) throw std::runtime_error("no batch");
    return std::move(**batch);
}

// --- nlohmann-json, the same records and the same value --------------------------

nlohmann::json color_json(const db::EntityColor& c) { return {{"r", c.r}, {"g", c.g}, {"b", c.b}}; }

template <class T>
nlohmann::json numbers_json(const std::vector<T>& values) {
    nlohmann::json a = nlohmann::json::array();
    a.get_ref<nlohmann::json::array_t&>().reserve(values.size());
    for (T v : values) {
        const double d = static_cast<double>(v);
        a.push_back(std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr));
    }
    return a;
}

nlohmann::json batch_dom(const db::EntityBatch& batch) {
    nlohmann::json out = nlohmann::json::array();
    for (const db::Entity& e : batch) {
        nlohmann::json j;
        j["drawOrder"] = e.drawOrder;
        j["id"] = e.id;
        j["layer"] = {{"id", e.layer.id}, {"name", e.layer.name}};
        if (e.line) {
            j["line"] = {{"color", color_json(e.line->color)}, {"indices", e.line->indices}, {"pattern", e.line->pattern},
                         {"vertices", numbers_json(e.line->vertices)}, {"width", e.line->width}};
        } else {
            j["line"] = nullptr;
        }
        if (e.mesh) {
            j["mesh"] = {{"color", color_json(e.mesh->color)}, {"faces", e.mesh->faces},
                         {"indices", e.mesh->indices}, {"normals", numbers_json(e.mesh->normals)},
                         {"vertices", numbers_json(e.mesh->vertices)}};
        } else {
            j["mesh"] = nullptr;
        }
        out.push_back(std::move(j));
    }
    return out;
}

// --- batches ---------------------------------------------------------------------

// Times `make_text()`, which gives the JSON text of 100 entities.
template <class MakeText>
void time_texts(benchmark::State& state, MakeText make_text) {
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const std::string text = make_text();
        bytes += static_cast<std::int64_t>(text.size());
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * 100);
    state.SetBytesProcessed(bytes);
}

// Conversion and JSON, over ever new batches.
void BM_Batch100_OwnWriter(benchmark::State& state) {
    DwgEntityStream& s = synthetic_stream();
    s.nextIndex = 0;
    time_texts(state, [&] { return db::batch_json(next_hundred(s)); });
}
BENCHMARK(BM_Batch100_OwnWriter);

void BM_Batch100_Nlohmann(benchmark::State& state) {
    DwgEntityStream& s = synthetic_stream();
    s.nextIndex = 0;
    time_texts(state, [&] { return batch_dom(next_hundred(s)).dump(); });
}
BENCHMARK(BM_Batch100_Nlohmann);

// The conversion alone: records into entities, no JSON.
void BM_Batch100_ConvertOnly(benchmark::State& state) {
    DwgEntityStream& s = synthetic_stream();
    s.nextIndex = 0;
    for (auto _ : state) {
        const db::EntityBatch batch = next_hundred(s);
        benchmark::DoNotOptimize(batch.data());
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Batch100_ConvertOnly);

// The writers alone, over the same converted batch.
void BM_Json100_OwnWriter(benchmark::State& state) {
    DwgEntityStream& s = synthetic_stream();
    s.nextIndex = 0;
    const std::optional<db::EntityBatch> batch = next_hundred(s);
    time_texts(state, [&] { return db::batch_json(batch); });
}
BENCHMARK(BM_Json100_OwnWriter);

void BM_Json100_NlohmannBuildAndDump(benchmark::State& state) {
    DwgEntityStream& s = synthetic_stream();
    s.nextIndex = 0;
    const db::EntityBatch batch = next_hundred(s);
    time_texts(state, [&] { return batch_dom(batch).dump(); });
}
BENCHMARK(BM_Json100_NlohmannBuildAndDump);

void BM_Json100_NlohmannDumpOnly(benchmark::State& state) {
    DwgEntityStream& s = synthetic_stream();
    s.nextIndex = 0;
    const nlohmann::json dom = batch_dom(next_hundred(s));
    time_texts(state, [&] { return dom.dump(); });
}
BENCHMARK(BM_Json100_NlohmannDumpOnly);

// --- whole import -------------------------------------------------------------------

void run_script(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("cannot write the benchmark drawing");
    }
}

const std::string& large_dxf() {
    static const std::string path = [] {
        const std::filesystem::path p = std::filesystem::path(VESTORO_BENCH_DATA_DIR) / "large-200k.dxf";
        if (!std::filesystem::exists(p)) {
            std::filesystem::create_directories(p.parent_path());
            const std::string tmp = p.string() + ".part";
            run_script({VESTORO_DRAWING_PYTHON, VESTORO_LARGE_DXF_SCRIPT, tmp, "200000"});
            std::filesystem::rename(tmp, p);
        }
        return p.string();
    }();
    return path;
}

struct Outline {
    std::string hatch, polylines;
};

// The outline of `name`, written on first use: `vertices` in the outer ring
// and `holes` holes of 100 vertices.
Outline outline(const std::string& name, int vertices, int holes) {
    const std::filesystem::path dir(VESTORO_BENCH_DATA_DIR);
    const Outline o{(dir / (name + "-hatch.dxf")).string(), (dir / (name + "-polylines.dxf")).string()};
    if (!std::filesystem::exists(o.hatch) || !std::filesystem::exists(o.polylines)) {
        std::filesystem::create_directories(dir);
        const std::string hatch_tmp = o.hatch + ".part", polylines_tmp = o.polylines + ".part";
        run_script({VESTORO_DRAWING_PYTHON, VESTORO_OUTLINE_DXF_SCRIPT, hatch_tmp, polylines_tmp,
                    std::to_string(vertices), std::to_string(holes), "100"});
        std::filesystem::rename(hatch_tmp, o.hatch);
        std::filesystem::rename(polylines_tmp, o.polylines);
    }
    return o;
}

const Outline& outline_80k() {
    static const Outline o = outline("outline-80k", 80000, 0);
    return o;
}

const Outline& outline_100k_holes() {
    static const Outline o = outline("outline-90k-100-holes", 90000, 100);
    return o;
}

// What `dwg_import` does under the table's lock: the library's load.
void time_load(benchmark::State& state, const std::string& path) {
    std::uint64_t vertices = 0, elements = 0;
    for (auto _ : state) {
        const db::DrawingFile f = db::load_drawing_file(path);
        elements = db::size(*f);
        vertices = 0;
        for (std::uint64_t i = 0; i < elements; ++i) {
            const ElementPtr e = db::at(*f, i);
            vertices += (e.meshVerticesLen + e.lineVerticesLen) / 3;
        }
    }
    if (vertices == 0) throw std::runtime_error("the outline loads empty");
    state.counters["elements"] = static_cast<double>(elements);
    state.counters["vertices"] = static_cast<double>(vertices);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(vertices));
}

void BM_Load_Outline80k_Hatch(benchmark::State& state) { time_load(state, outline_80k().hatch); }
BENCHMARK(BM_Load_Outline80k_Hatch)->Unit(benchmark::kMillisecond);

void BM_Load_Outline80k_Polyline(benchmark::State& state) { time_load(state, outline_80k().polylines); }
BENCHMARK(BM_Load_Outline80k_Polyline)->Unit(benchmark::kMillisecond);

// 90,000 outer vertices and 100 holes of 100: one hatch, or 101 polylines.
void BM_Load_Outline100kHoles_Hatch(benchmark::State& state) { time_load(state, outline_100k_holes().hatch); }
BENCHMARK(BM_Load_Outline100kHoles_Hatch)->Unit(benchmark::kMillisecond);

void BM_Load_Outline100kHoles_Polylines(benchmark::State& state) {
    time_load(state, outline_100k_holes().polylines);
}
BENCHMARK(BM_Load_Outline100kHoles_Polylines)->Unit(benchmark::kMillisecond);

void BM_WholeImport_Dxf200k(benchmark::State& state) {
    const std::string& path = large_dxf();
    std::uint64_t entities = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        DwgEntityStream s{0, db::load_drawing_file(path)};
        entities = db::size(*s.file);
        for (auto batch = s.next_batch(100); batch && batch->has_value(); batch = s.next_batch(100)) {
            bytes += static_cast<std::int64_t>(db::batch_json(*batch).size());
        }
    }
    state.counters["entities"] = static_cast<double>(entities);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entities));
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_WholeImport_Dxf200k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadOnly_Dxf200k(benchmark::State& state) {
    const std::string& path = large_dxf();
    std::uint64_t entities = 0;
    for (auto _ : state) entities = db::size(*db::load_drawing_file(path));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entities));
}
BENCHMARK(BM_LoadOnly_Dxf200k)->Unit(benchmark::kMillisecond)->Iterations(3);

// OGR's own reading of the file: every feature with its geometry and style,
// with nothing made of them. Gives the number of features.
std::int64_t ogr_bare_read(const std::string& path) {
    const char* const drivers[] = {"DXF", nullptr};
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers));
    if (!ds) throw std::runtime_error("OGR cannot open the benchmark drawing");
    std::int64_t features = 0;
    for (int i = 0; i < ds->GetLayerCount(); ++i) {
        OGRLayer* layer = ds->GetLayer(i);
        while (OGRFeatureUniquePtr f{layer->GetNextFeature()}) {
            benchmark::DoNotOptimize(f->GetGeometryRef());
            benchmark::DoNotOptimize(f->GetStyleString());
            ++features;
        }
    }
    return features;
}

void BM_OgrReadOnly_Dxf200k(benchmark::State& state) {
    const std::string& path = large_dxf();
    RegisterOGRDXF();
    CPLPushErrorHandler(CPLQuietErrorHandler);  // 3D faces warn of open rings
    std::int64_t features = 0;
    for (auto _ : state) features += ogr_bare_read(path);
    CPLPopErrorHandler();
    state.SetItemsProcessed(features);
}
BENCHMARK(BM_OgrReadOnly_Dxf200k)->Unit(benchmark::kMillisecond)->Iterations(3);

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct CommandImport {
    double load_ms = 0;     // dwg_import and dwg_import_size
    double batches_ms = 0;  // every dwg_import_next, the final null included
    std::uint64_t entities = 0;
    std::uint64_t bytes = 0;
};

// What the page's loader does: import, size, then batches of 100 until null.
// The shell is made before and dropped after the timed part, so that each
// import is the first of its program and no replaced drawing is released
// inside the time.
CommandImport import_through_commands(const std::string& path) {
    vestoro::shell::headless::HeadlessApp app(vestoro::command_interface::build_app());
    CommandImport r;
    const Clock::time_point start = Clock::now();
    const auto handle = app->call("dwg_import", {{"filename", path}});
    const auto size = app->call("dwg_import_size", {{"hnd", path}});
    r.load_ms = ms_since(start);
    if (!handle.success || !size.success) throw std::runtime_error("the import was rejected");
    r.entities = std::stoull(size.json);
    const Clock::time_point batches = Clock::now();
    for (;;) {
        const auto batch = app->call("dwg_import_next", {{"hnd", path}, {"size", 100}});
        if (!batch.success) throw std::runtime_error("a batch was rejected: " + batch.json);
        if (batch.json == "null") break;
        r.bytes += batch.json.size();
    }
    r.batches_ms = ms_since(batches);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The iteration time is the import through the commands; the counters give
// the medians of both and of their per-round ratio, with its range.
void BM_WholeImportCommandsVsOgrRead_Dxf200k(benchmark::State& state) {
    const std::string& path = large_dxf();
    RegisterOGRDXF();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    // A round that is not counted: the library's first load, the page cache.
    const CommandImport warm = import_through_commands(path);
    if (ogr_bare_read(path) != static_cast<std::int64_t>(warm.entities)) {
        throw std::runtime_error("the import and OGR see different numbers of entities");
    }
    std::vector<double> ogr, whole, load, batches, ratio;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const bool ogr_first = ogr.size() % 2 == 0;
        double ogr_ms = 0;
        CommandImport r;
        if (ogr_first) {
            const Clock::time_point t = Clock::now();
            benchmark::DoNotOptimize(ogr_bare_read(path));
            ogr_ms = ms_since(t);
        }
        r = import_through_commands(path);
        if (!ogr_first) {
            const Clock::time_point t = Clock::now();
            benchmark::DoNotOptimize(ogr_bare_read(path));
            ogr_ms = ms_since(t);
        }
        const double whole_ms = r.load_ms + r.batches_ms;
        state.SetIterationTime(whole_ms / 1000);
        ogr.push_back(ogr_ms);
        whole.push_back(whole_ms);
        load.push_back(r.load_ms);
        batches.push_back(r.batches_ms);
        ratio.push_back(whole_ms / ogr_ms);
        bytes += r.bytes;
    }
    CPLPopErrorHandler();
    state.counters["ogr_ms"] = median(ogr);
    state.counters["whole_ms"] = median(whole);
    state.counters["load_ms"] = median(load);
    state.counters["batches_ms"] = median(batches);
    state.counters["ratio"] = median(ratio);
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(warm.entities));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WholeImportCommandsVsOgrRead_Dxf200k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
