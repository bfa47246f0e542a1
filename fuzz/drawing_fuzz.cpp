// Entity batches and their JSON over arbitrary element records: texts of any
// bytes (invalid UTF-8, NUL), NaN, infinities, empty and null arrays. Each
// batch either fails with one of the three texts and keeps its position, or
// gives JSON that nlohmann-json reads back to the same records; the records
// read without copies give the same failures, positions and bytes. Every float
// and double of the input is also written alone and compared byte for byte
// with std::to_chars's shortest digits in the writer's layout.
//
// The rest of the input is a ring of three or four corners (small integers,
// one-ulp steps off them, repeats and raw doubles), triangulated by the
// library's small-polygon path and by its sweep alone: where the small path
// takes the ring, the triangles must be the same.

#include "drawing_bridge/drawing_bridge.h"
#include "dwg/dwg_entity_stream.h"
#include "vestoro/dwg_importer/test_double.h"

#include "number_reference.h"
#include "triangulate.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace db = vestoro::drawing_bridge;
using number_reference::reference_number;
using vestoro::dwg::DwgEntityStream;
using vestoro::dwg_importer::ElementPtr;

// Built with GCC, the target has no compiler coverage for libFuzzer to
// follow; it reports what it saw itself through 8-bit counters (outcomes,
// record shapes, the forms of the numbers written), which is guidance
// enough for these inputs.
extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);

namespace {

std::uint8_t g_counters[4096];

void saw(std::uint64_t what) {
    what ^= what >> 29;
    what *= 0xbf58476d1ce4e5b9ull;
    what ^= what >> 32;
    ++g_counters[what % sizeof g_counters];
}

// The form of each number in the text: length, sign, exponent, fraction.
void saw_numbers(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if ((c >= '0' && c <= '9') || c == '-') {
            std::size_t j = i;
            bool exponent = false, fraction = false;
            while (j < text.size() && std::strchr("0123456789-.e", text[j])) {
                exponent |= text[j] == 'e';
                fraction |= text[j] == '.';
                ++j;
            }
            saw(0x1000 + (j - i) * 8 + exponent * 4 + fraction * 2 + (c == '-'));
            i = j;
        } else {
            ++i;
        }
    }
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    template <class T>
    T value() {
        T v{};
        unsigned char bytes[sizeof(T)] = {};
        for (auto& b : bytes) b = byte();
        std::memcpy(&v, bytes, sizeof(T));
        return v;
    }
    std::string text() {
        std::string s(byte() % 12, '\0');
        for (char& c : s) c = static_cast<char>(byte());
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// What the records point into; kept alive by the file's state.
struct Storage {
    std::deque<std::string> texts;
    std::deque<std::vector<double>> doubles;
    std::deque<std::vector<float>> floats;
    std::deque<std::vector<std::uint32_t>> uints;
};

template <class T>
const T* array(Input& in, std::deque<std::vector<T>>& pool, std::uint32_t& length) {
    length = in.byte() % 10;
    auto& v = pool.emplace_back(length);
    for (T& x : v) x = in.value<T>();
    return length == 0 ? nullptr : v.data();
}

void check(bool ok) {
    if (!ok) std::abort();
}

void check_numbers(const nlohmann::json& j, const auto& values) {
    check(j.is_array() && j.size() == values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = static_cast<double>(values[i]);
        if (std::isfinite(v)) check(j[i].is_number() && j[i].get<double>() == v);
        else check(j[i].is_null());
    }
}

void check_integers(const nlohmann::json& j, const std::vector<std::uint32_t>& values) {
    check(j.is_array() && j.size() == values.size());
    for (std::size_t i = 0; i < values.size(); ++i) check(j[i].get<std::uint64_t>() == values[i]);
}

void check_color(const nlohmann::json& j, const db::EntityColor& c) {
    check(j.at("r") == c.r && j.at("g") == c.g && j.at("b") == c.b && j.size() == 3);
}

template <class T>
void check_number_texts(const std::deque<std::vector<T>>& pool) {
    for (const auto& values : pool) {
        for (const T x : values) {
            const double v = static_cast<double>(x);  // floats widened, as the writer does
            std::string text;
            db::append_json_number(text, v);
            check(text == reference_number(v));
        }
    }
}

void check_entity(const nlohmann::json& j, const db::Entity& e) {
    check(j.size() == 5 && j.at("drawOrder") == e.drawOrder && j.at("id") == e.id);
    check(j.at("layer").at("id") == e.layer.id && j.at("layer").at("name") == e.layer.name);
    if (e.line) {
        const auto& l = j.at("line");
        check_color(l.at("color"), e.line->color);
        check_integers(l.at("indices"), e.line->indices);
        check(l.at("pattern") == e.line->pattern && l.at("width") == e.line->width);
        check_numbers(l.at("vertices"), e.line->vertices);
    } else {
        check(j.at("line").is_null());
    }
    if (e.mesh) {
        const auto& m = j.at("mesh");
        check_color(m.at("color"), e.mesh->color);
        check_integers(m.at("faces"), e.mesh->faces);
        check_integers(m.at("indices"), e.mesh->indices);
        check_numbers(m.at("normals"), e.mesh->normals);
        check_numbers(m.at("vertices"), e.mesh->vertices);
    } else {
        check(j.at("mesh").is_null());
    }
}

// One coordinate: mostly values where rings turn degenerate.
double coordinate(Input& in, double previous) {
    const std::uint8_t kind = in.byte();
    const double small = static_cast<double>(static_cast<int>(in.byte() % 7) - 3);
    switch (kind % 4) {
        case 0:
            return small;
        case 1:
            return in.value<double>();
        case 2:
            return previous;
        default: {
            double v = small;
            for (int step = (kind >> 2) % 5 - 2; step != 0; step += step > 0 ? -1 : 1) {
                v = std::nextafter(v, step > 0 ? 1e300 : -1e300);
            }
            return v;
        }
    }
}

void check_small_polygon(Input& in) {
    namespace tri = vestoro::dwg_importer::detail;
    std::vector<tri::Point2> ring(3 + in.byte() % 2);
    tri::Point2 previous{};
    for (tri::Point2& p : ring) {
        p.x = coordinate(in, previous.x);
        p.y = coordinate(in, previous.y);
        previous = p;
    }
    const std::vector<std::uint32_t> starts{0};
    std::vector<std::uint32_t> sweep, small;
    static tri::Triangulator triangulator;
    triangulator.run_sweep(ring, starts, sweep);
    const bool taken = tri::triangulate_small(ring, starts, small);
    check(taken ? small == sweep : small.empty());
    saw(0x400 + ring.size() * 4 + taken * 2 + sweep.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_cov_8bit_counters_init(g_counters, g_counters + sizeof g_counters);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    auto storage = std::make_shared<Storage>();
    std::vector<ElementPtr> records(in.byte() % 8);
    for (ElementPtr& e : records) {
        e.dbId = storage->texts.emplace_back(in.text()).c_str();
        e.layerId = storage->texts.emplace_back(in.text()).c_str();
        e.layerName = storage->texts.emplace_back(in.text()).c_str();
        e.meshVertices = array(in, storage->doubles, e.meshVerticesLen);
        e.meshNormals = array(in, storage->floats, e.meshNormalsLen);
        e.meshIndices = array(in, storage->uints, e.meshIndicesLen);
        e.meshFaces = array(in, storage->uints, e.meshFacesLen);
        e.lineVertices = array(in, storage->doubles, e.lineVerticesLen);
        e.lineIndices = array(in, storage->uints, e.lineIndicesLen);
        for (auto& c : e.meshColor) c = in.byte();
        for (auto& c : e.lineColor) c = in.byte();
        e.lineWidth = in.value<std::int16_t>();
        e.linePattern = in.value<std::uint16_t>();
        e.drawOrder = in.value<std::uint32_t>();
    }
    check_number_texts(storage->doubles);
    check_number_texts(storage->floats);

    db::DrawingFile file(new vestoro::dwg_importer::DwgFile());
    vestoro::dwg_importer::test_double::install(*file, std::move(records), storage);
    // The commands' way over the same state: records instead of entities.
    DwgEntityStream twin{0, db::DrawingFile(new vestoro::dwg_importer::DwgFile(*file))};
    DwgEntityStream stream{0, std::move(file)};

    for (int call = 0; call < 4; ++call) {
        const std::uint64_t before = stream.nextIndex;
        const std::uint64_t requested = in.byte() % 5;
        const auto batch = stream.next_batch(requested);
        const auto records = twin.next_records(requested);
        check(records.has_value() == batch.has_value() && twin.nextIndex == stream.nextIndex);
        if (batch && records) check(db::records_json(*records) == db::batch_json(*batch));
        if (!batch && !records) check(records.error() == batch.error());
        if (!batch) {
            const std::string_view t = batch.error().text;
            check(t == db::kBadDbId || t == db::kBadLayerId || t == db::kBadLayerName);
            check(stream.nextIndex == before);
            saw(0x100 + call * 4 + (t == db::kBadDbId ? 1 : t == db::kBadLayerId ? 2 : 3));
            continue;
        }
        const std::string text = db::batch_json(*batch);
        const auto parsed = nlohmann::json::parse(text);  // throws, and so fails, on invalid JSON
        if (!batch->has_value()) {
            check(text == "null");
            saw(0x200 + call);
            continue;
        }
        saw_numbers(text);
        for (const db::Entity& e : **batch) saw(0x300 + (e.mesh ? 1 : 0) + (e.line ? 2 : 0) + 4 * (e.id.size() % 8));
        check(parsed.is_array() && parsed.size() == (*batch)->size());
        for (std::size_t i = 0; i < (*batch)->size(); ++i) check_entity(parsed[i], (**batch)[i]);
    }
    check_small_polygon(in);
    return 0;
}
