// The drawing bridge: loading by extension, releasing, entity batches over a
// test double of the library state, and the JSON text of batches.

#include "drawing_fixtures.h"
#include "number_reference.h"

#include "drawing_bridge/drawing_bridge.h"
#include "dwg/dwg_entity_stream.h"
#include "vestoro/dwg_importer/test_double.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace db = vestoro::drawing_bridge;
using number_reference::reference_number;
using vestoro::dwg::DwgEntityStream;
using vestoro::dwg_importer::DwgFile;
using vestoro::dwg_importer::ElementPtr;

namespace {

// --- test double --------------------------------------------------------------

// An element owned by the test; its record points into it.
struct Element {
    // Fields default to id "e" and layer "1", "Layer", so elements differ only in the fields a
    // case sets.
    std::string id = "e";
    std::string layer_id = "1";
    std::string layer_name = "Layer";
    std::vector<double> mesh_vertices;
    std::vector<float> mesh_normals;
    std::vector<std::uint32_t> mesh_indices;
    std::vector<std::uint32_t> mesh_faces;
    std::vector<double> line_vertices;
    std::vector<std::uint32_t> line_indices;
    std::array<std::uint8_t, 3> mesh_color{};
    std::array<std::uint8_t, 3> line_color{};
    std::int16_t width = 0;
    std::uint16_t pattern = 0;
    std::uint32_t draw_order = 0;

    template <class T>
    static const T* data(const std::vector<T>& v) {
        return v.empty() ? nullptr : v.data();  // a length of 0 beside null
    }
    // Builds the library's record for this element: texts are c_str pointers and lists are
    // pointers with lengths into this element, so the element must outlive the record; the two
    // colours are copied as three bytes each.
    ElementPtr record() const {
        ElementPtr e{};
        e.dbId = id.c_str();
        e.meshVertices = data(mesh_vertices);
        e.meshVerticesLen = static_cast<std::uint32_t>(mesh_vertices.size());
        e.meshNormals = data(mesh_normals);
        e.meshNormalsLen = static_cast<std::uint32_t>(mesh_normals.size());
        e.meshIndices = data(mesh_indices);
        e.meshIndicesLen = static_cast<std::uint32_t>(mesh_indices.size());
        e.meshFaces = data(mesh_faces);
        e.meshFacesLen = static_cast<std::uint32_t>(mesh_faces.size());
        std::memcpy(e.meshColor, mesh_color.data(), 3);
        e.lineVertices = data(line_vertices);
        e.lineVerticesLen = static_cast<std::uint32_t>(line_vertices.size());
        e.lineIndices = data(line_indices);
        e.lineIndicesLen = static_cast<std::uint32_t>(line_indices.size());
        e.lineWidth = width;
        e.linePattern = pattern;
        std::memcpy(e.lineColor, line_color.data(), 3);
        e.layerId = layer_id.c_str();
        e.layerName = layer_name.c_str();
        e.drawOrder = draw_order;
        return e;
    }
};

db::DrawingFile file_of(std::vector<Element> elements) {
    // The elements go into shared storage handed to install with the records, and the records are
    // built from the stored elements, so their pointers stay valid while the file's library state
    // holds that storage.
    auto storage = std::make_shared<std::vector<Element>>(std::move(elements));
    std::vector<ElementPtr> records;
    for (const Element& e : *storage) records.push_back(e.record());
    // The DrawingFile owns the new DwgFile; install then fills its library state with the records.
    db::DrawingFile f(new DwgFile());
    vestoro::dwg_importer::test_double::install(*f, std::move(records), storage);
    return f;
}

// Element i has id "i", draw order i and one segment from (i,0,0) to (i,1,0), so batches can be
// checked by their ids.
std::vector<Element> numbered(std::size_t n) {
    std::vector<Element> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i].id = std::to_string(i);
        v[i].draw_order = static_cast<std::uint32_t>(i);
        v[i].line_vertices = {double(i), 0, 0, double(i), 1, 0};
        v[i].line_indices = {0, 1};
    }
    return v;
}

// A stream that starts reading at position 0.
DwgEntityStream stream_of(std::vector<Element> elements) { return DwgEntityStream{0, file_of(std::move(elements))}; }

// --- loading by extension --------------------------------------------------------

class Cwd {
public:
    // Switches the working directory for the object's lifetime and restores the old one on
    // destruction, so bare relative names resolve inside the test folder.
    explicit Cwd(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(to);
    }
    ~Cwd() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

TEST(DrawingBridge, LoadsByTheExactExtensionAfterTheLastDot) {
    // A DXF drawing loads through loadDwg only, a DGN drawing through loadDgn
    // only, so a copy's element count shows which method the name chose.
    const auto dir = drawing_fixtures::folder() / "names";
    // A directory whose name holds a dot, for the case where the last dot of the path lies in a
    // folder name.
    std::filesystem::create_directories(dir / "plans.old");
    const std::string dxf = drawing_fixtures::file("plan.dxf"), dgn = drawing_fixtures::file("plan.dgn");
    // Element counts of both fixtures; requiring them nonzero means a count of 0 can only mean
    // nothing was loaded.
    const std::uint64_t dxf_count = db::size(*db::load_drawing_file(dxf));
    const std::uint64_t dgn_count = db::size(*db::load_drawing_file(dgn));
    ASSERT_GT(dxf_count, 0u);
    ASSERT_GT(dgn_count, 0u);

    struct Case {
        std::string name;  // relative to `dir`
        const std::string* content;
        bool loads;
    };
    // Extensions are matched case-sensitively and whole: "site.dgn.dxf" goes by dxf,
    // "plans.old/site" has its last dot in the folder name and loads nothing, and "site." has an
    // empty extension.
    const Case cases[] = {
        {"site.dwg", &dxf, true},
        {"site.dxf", &dxf, true},
        {"site.dgn", &dgn, true},
        {"site.v2.dwg", &dxf, true},
        {"site.dgn.dxf", &dxf, true},
        {"SITE.DWG", &dxf, false},
        {"site.Dxf", &dxf, false},
        {"site.Dgn", &dgn, false},
        {"site.dwgx", &dxf, false},
        {"site.dwg2", &dxf, false},
        {"site.", &dxf, false},
        {"plans.old/site", &dxf, false},
        {"site.dgn", &dxf, false},  // DGN by name, DXF inside: the DGN reader finds nothing
        {"dwg", &dxf, true},        // no "." at all: the path is its own extension
        {"dxf", &dxf, true},
        {"dgn", &dgn, true},
    };
    const Cwd cwd(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::copy_file(*c.content, dir / c.name, std::filesystem::copy_options::overwrite_existing);
        // Bare names are relative paths; the others are given whole.
        const std::string path = c.name.find('.') == std::string::npos && c.name.find('/') == std::string::npos
                                     ? c.name
                                     : (dir / c.name).string();
        const db::DrawingFile f = db::load_drawing_file(path);
        // load_drawing_file returns a file even when nothing loads; only the element count tells
        // the outcome.
        ASSERT_TRUE(f);
        // A name that loads expects the count of the format inside the file; a refused name
        // expects 0.
        EXPECT_EQ(db::size(*f), c.loads ? (c.content == &dxf ? dxf_count : dgn_count) : 0u);
    }
    // An empty path loads nothing.
    EXPECT_EQ(db::size(*db::load_drawing_file("")), 0u);
}

TEST(DrawingBridge, PathWithNulByteLoadsNothing) {
    // Without the check the library would read "plan.dxf", not the file named.
    const std::string named = drawing_fixtures::file("plan.dxf") + std::string(1, '\0') + ".dxf";
    EXPECT_EQ(db::size(*db::load_drawing_file(named)), 0u);
}

TEST(DrawingBridge, DropReleasesTheLibraryState) {
    bool released = false;
    db::DrawingFile f(new DwgFile());
    {
        // The deleter records the moment the last holder of the storage lets go.
        auto storage = std::shared_ptr<int>(new int(0), [&](int* p) {
            released = true;
            delete p;
        });
        vestoro::dwg_importer::test_double::install(*f, {}, storage);
    }
    // The local shared pointer is gone, yet the storage lives on, held by the installed library
    // state.
    EXPECT_FALSE(released);
    db::drop_drawing_file(std::move(f));
    // Dropping the file releases the library state and with it the storage.
    EXPECT_TRUE(released);
    db::drop_drawing_file(db::DrawingFile{});  // an empty owner: nothing happens
}

// --- batches ---------------------------------------------------------------------

std::vector<std::string> ids_of(const db::EntityBatch& batch) {
    std::vector<std::string> v;
    for (const auto& e : batch) v.push_back(e.id);
    return v;
}

// Ids from `from` up to but not including `to`, matching the ids numbered gives.
std::vector<std::string> id_range(std::size_t from, std::size_t to) {
    std::vector<std::string> v;
    for (std::size_t i = from; i < to; ++i) v.push_back(std::to_string(i));
    return v;
}

TEST(DrawingBatches, ReadInRunsUntilNone) {
    // One call: the count requested, the expected ids as a range [first, second) or none for no
    // batch, and nextIndex afterwards.
    struct Step {
        std::uint64_t requested;
        std::optional<std::pair<std::size_t, std::size_t>> ids;  // none: no batch
        std::uint64_t position_after;
    };
    const struct {
        std::string what;
        std::size_t elements;
        std::vector<Step> steps;
    } cases[] = {
        {"250 by 100", 250, {{100, {{0, 100}}, 100}, {100, {{100, 200}}, 200}, {100, {{200, 250}}, 250}, {100, {}, 250}}},
        {"0 before the end, then the rest", 3, {{0, {{0, 0}}, 0}, {5, {{0, 3}}, 3}, {0, {}, 3}}},
        {"more than remains", 5, {{2, {{0, 2}}, 2}, {std::numeric_limits<std::uint64_t>::max(), {{2, 5}}, 5}}},
        {"empty drawing", 0, {{0, {}, 0}, {100, {}, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DwgEntityStream s = stream_of(numbered(c.elements));
        for (const Step& step : c.steps) {
            auto batch = s.next_batch(step.requested);
            // The outer expected is success; the optional inside tells whether there was a batch.
            ASSERT_TRUE(batch.has_value());
            if (step.ids) {
                ASSERT_TRUE(batch->has_value());
                EXPECT_EQ(ids_of(**batch), id_range(step.ids->first, step.ids->second));
            } else {
                EXPECT_FALSE(batch->has_value());
            }
            EXPECT_EQ(s.nextIndex, step.position_after);
        }
    }
    // A stream without a file succeeds with no batch.
    DwgEntityStream without_file;
    const auto none = without_file.next_batch(10);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST(DrawingBatches, ElementsBecomeOwnedEntities) {
    const double nan = std::bit_cast<double>(0x7FF8000000000123ull);  // a NaN with a payload
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Element> elements(6);
    // 0: mesh and line together, every field distinct
    elements[0].mesh_vertices = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    elements[0].mesh_normals = {0.1f, 0.5f, 1};
    elements[0].mesh_indices = {0, 1, 2};
    elements[0].mesh_faces = {7};
    elements[0].mesh_color = {1, 2, 3};
    // Values whose bits must survive: NaN, both infinities, negative zero, the smallest subnormal
    // and a value near the top of the range.
    elements[0].line_vertices = {nan, inf, -inf, -0.0, 5e-324, 1e308};
    elements[0].line_indices = {0, 1};
    elements[0].line_color = {250, 251, 252};
    elements[0].width = -3;
    elements[0].pattern = 0xF0F0;
    elements[0].draw_order = 4294967295u;
    // 1: mesh fields without mesh vertices: no mesh; no line either
    elements[1].mesh_normals = {1, 0, 0};
    elements[1].mesh_indices = {0, 1, 2};
    elements[1].mesh_faces = {0};
    elements[1].line_indices = {0, 1};
    elements[1].draw_order = 9;
    // 2: a mesh without normals has an empty normal list
    elements[2].mesh_vertices = {0, 0, 0};
    // 3: texts end at their first NUL
    elements[3].id = std::string("ab\0cd", 5);
    elements[3].layer_id = std::string("\0x", 2);
    elements[3].layer_name = "Gr\xC3\xBCn \xF0\x9F\x98\x80";
    // 4: empty texts are valid
    elements[4].id = elements[4].layer_id = elements[4].layer_name = "";
    // 5: only a line
    elements[5].line_vertices = {1, 1, 1};

    DwgEntityStream s = stream_of(elements);
    auto batch = s.next_batch(10);
    ASSERT_TRUE(batch.has_value() && batch->has_value());
    const db::EntityBatch& b = **batch;
    // All six elements become entities, even those without geometry.
    ASSERT_EQ(b.size(), 6u);

    ASSERT_TRUE(b[0].mesh && b[0].line);
    EXPECT_EQ(b[0].mesh->vertices, elements[0].mesh_vertices);
    EXPECT_EQ(b[0].mesh->normals, elements[0].mesh_normals);
    EXPECT_EQ(b[0].mesh->indices, elements[0].mesh_indices);
    EXPECT_EQ(b[0].mesh->faces, elements[0].mesh_faces);
    EXPECT_EQ(b[0].mesh->color, (db::EntityColor{1, 2, 3}));
    ASSERT_EQ(b[0].line->vertices.size(), 6u);
    // Bytes are compared because NaN never equals itself under ==, and so that the NaN payload and
    // the sign of zero are checked as well.
    EXPECT_EQ(std::memcmp(b[0].line->vertices.data(), elements[0].line_vertices.data(), 6 * sizeof(double)), 0);
    EXPECT_EQ(b[0].line->indices, elements[0].line_indices);
    EXPECT_EQ(b[0].line->color, (db::EntityColor{250, 251, 252}));
    EXPECT_EQ(b[0].line->width, -3);
    EXPECT_EQ(b[0].line->pattern, 0xF0F0);
    EXPECT_EQ(b[0].drawOrder, 4294967295u);
    EXPECT_EQ(b[0].id, "e");
    EXPECT_EQ(b[0].layer.id, "1");
    EXPECT_EQ(b[0].layer.name, "Layer");

    // Element 1 has neither geometry, since its mesh and line fields come without vertices; its id
    // and draw order are still kept.
    EXPECT_FALSE(b[1].mesh);
    EXPECT_FALSE(b[1].line);
    EXPECT_EQ(b[1].id, "e");
    EXPECT_EQ(b[1].drawOrder, 9u);

    ASSERT_TRUE(b[2].mesh);
    EXPECT_TRUE(b[2].mesh->normals.empty());
    EXPECT_TRUE(b[2].mesh->faces.empty());

    EXPECT_EQ(b[3].id, "ab");
    // A text that starts with NUL reads as empty.
    EXPECT_EQ(b[3].layer.id, "");
    EXPECT_EQ(b[3].layer.name, "Gr\xC3\xBCn \xF0\x9F\x98\x80");

    EXPECT_EQ(b[4].id, "");
    EXPECT_EQ(b[4].layer.name, "");

    EXPECT_FALSE(b[5].mesh);
    ASSERT_TRUE(b[5].line);
    // A line given without indices still exists, with an empty index list.
    EXPECT_TRUE(b[5].line->indices.empty());

    // The entities own their copies.
    elements.clear();
    EXPECT_EQ(b[0].mesh->vertices[8], 9.0);
}

TEST(DrawingBatches, TextThatIsNotUtf8FailsTheBatchAndKeepsThePosition) {
    // Each case puts bad text into element 3 and names the expected failure; when several fields
    // are bad the id is checked before the layer id, and the layer id before the layer name, while
    // an overlong encoding, an encoded surrogate, a code point above U+10FFFF and a cut-off
    // sequence are all refused.
    const struct {
        std::string what;
        std::string id, layer_id, layer_name;
        std::string_view failure;
    } cases[] = {
        {"lone E9 in the id", "\xE9", "1", "n", db::kBadDbId},
        {"bad layer id", "ok", "\xC3", "n", db::kBadLayerId},
        {"bad layer name", "ok", "1", "Bad\xE9", db::kBadLayerName},
        {"id before layer name", "\xFF", "1", "\xFF", db::kBadDbId},
        {"layer id before layer name", "ok", "\x80", "\xFF", db::kBadLayerId},
        {"overlong NUL", "\xC0\x80", "1", "n", db::kBadDbId},
        {"surrogate code point", "ok", "\xED\xA0\x80", "n", db::kBadLayerId},
        {"above U+10FFFF", "ok", "1", "\xF4\x90\x80\x80", db::kBadLayerName},
        {"cut-off sequence", "ok", "1", "\xE2\x82", db::kBadLayerName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto elements = numbered(5);
        elements[3].id = c.id;
        elements[3].layer_id = c.layer_id;
        elements[3].layer_name = c.layer_name;
        DwgEntityStream s = stream_of(elements);
        // Reads element 0, so the failing batches start at position 1.
        ASSERT_TRUE(s.next_batch(1).has_value());
        // Tried twice: a failed batch neither moves the position nor changes the failure.
        for (int again = 0; again < 2; ++again) {
            const auto batch = s.next_batch(10);
            ASSERT_FALSE(batch.has_value());
            EXPECT_EQ(batch.error().text, c.failure);
            EXPECT_EQ(s.nextIndex, 1u);
        }
        // The elements before the bad one still read.
        auto before = s.next_batch(2);
        ASSERT_TRUE(before.has_value() && before->has_value());
        EXPECT_EQ(ids_of(**before), id_range(1, 3));
    }
}

// The commands read records instead of entities: the same elements, checks,
// failures and positions, and the same JSON text.
TEST(DrawingBatches, RecordsReadLikeEntitiesAndWriteTheSameText) {
    std::vector<Element> elements = numbered(12);
    elements[1].mesh_vertices = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    elements[1].mesh_normals = {0.1f, 0.5f, 1};
    elements[1].mesh_indices = {0, 1, 2};
    elements[1].mesh_faces = {7};
    elements[1].mesh_color = {1, 2, 3};
    elements[1].line_vertices = {std::nan(""), std::numeric_limits<double>::infinity(), -0.0, 5e-324, 1e308, 1e16};
    elements[1].line_color = {250, 251, 252};
    elements[1].width = -3;
    elements[1].pattern = 0xF0F0;
    elements[2].line_vertices.clear();  // index, normal and face lists without vertices are not read
    elements[2].mesh_normals = {1, 0, 0};
    elements[2].mesh_faces = {0};
    elements[3].mesh_vertices = {0, 0, 0};
    // A quote that must be escaped, and a NUL at which the id ends.
    elements[4].id = std::string("a\"b\0cd", 6);
    elements[4].layer_name = "Gr\xC3\xBCn\n\t\x01";
    elements[5].id = elements[5].layer_id = elements[5].layer_name = "";
    elements[9].layer_name = "Bad\xE9";
    elements[11].draw_order = 4294967295u;

    // Two streams over equal copies of the elements, one read as entities and one as records.
    DwgEntityStream entities = stream_of(elements), records = stream_of(elements);
    // The last two runs meet the bad layer name at 9 and stay there.
    for (const std::uint64_t requested : {0, 4, 5, 2, 10}) {
        SCOPED_TRACE(requested);
        // From position 0 the requests read nothing, then 0 to 3, then 4 to 8, leaving position 9
        // where both remaining requests fail.
        const auto a = entities.next_batch(requested);
        const auto b = records.next_records(requested);
        ASSERT_EQ(a.has_value(), b.has_value());
        EXPECT_EQ(records.nextIndex, entities.nextIndex);
        if (!a) {
            // Failures must match in full, not just in kind.
            EXPECT_EQ(b.error(), a.error());
            continue;
        }
        // records_json on the records must give the same text as batch_json on the entities.
        EXPECT_EQ(db::records_json(*b), db::batch_json(*a));
    }
    EXPECT_EQ(records.nextIndex, 9u);
}

TEST(DrawingBatches, RecordBatchKeepsTheLibraryStateItPointsInto) {
    bool released = false;
    db::DrawingFile f(new DwgFile());
    std::vector<Element> elements = numbered(3);
    std::vector<ElementPtr> recs;
    for (const Element& e : elements) recs.push_back(e.record());
    vestoro::dwg_importer::test_double::install(
        *f, recs, std::shared_ptr<int>(new int(0), [&](int* p) { released = true; delete p; }));
    // The stream takes ownership of the file.
    DwgEntityStream s{0, std::move(f)};
    auto batch = s.next_records(2);
    ASSERT_TRUE(batch.has_value() && batch->has_value());
    const std::string before = db::records_json(*batch);
    s.file.reset();  // the import replaced while its batch is written
    // The record batch still holds the library state after the stream's file is gone, and writes
    // the same text.
    EXPECT_FALSE(released);
    EXPECT_EQ(db::records_json(*batch), before);
    batch = std::nullopt;
    // The batch was the last holder, so dropping it releases the library state.
    EXPECT_TRUE(released);
}

// --- JSON ------------------------------------------------------------------------

std::string number(double v) {
    // The text append_json_number writes for one number on an empty string.
    std::string s;
    db::append_json_number(s, v);
    return s;
}

TEST(DrawingJson, NumberForms) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {-1.7976931348623157e308, "-1.7976931348623157e308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.234e16, "1.234e16"},
        {1e16, "1e16"},
        {1e21, "1e21"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {2.718281828459045, "2.718281828459045"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {0.1, "0.1"},
        {1.0, "1.0"},
        {0.5, "0.5"},
        {-1.0, "-1.0"},
        {100.0, "100.0"},
        {2600000.125, "2600000.125"},
        {0.001, "0.001"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {9.99e-6, "9.99e-6"},
        {1.5e-7, "1.5e-7"},
        {-2.5e-300, "-2.5e-300"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(number(c.value), c.text) << c.text;
}

// Significant digits of a number's text: mantissa digits without leading
// and trailing zeros.
std::string significant(std::string_view s) {
    std::string digits;
    for (char c : s.substr(0, s.find('e'))) {
        if (c >= '0' && c <= '9') digits += c;
    }
    // "0.0000125" and "1.25e-5" both reduce to "125", so the two layouts can be compared by their
    // digits.
    const auto first = digits.find_first_not_of('0');
    const auto last = digits.find_last_not_of('0');
    return first == std::string::npos ? "" : digits.substr(first, last - first + 1);
}

bool well_formed(std::string_view s, double v) {
    // Zero must be "0.0" or "-0.0", matching the sign bit.
    if (v == 0) return s == (std::signbit(v) ? "-0.0" : "0.0");
    const double magnitude = std::abs(v);
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    const auto e = s.find('e');
    auto all_digits = [](std::string_view d) {
        return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // Outside the plain range the text needs one nonzero leading digit, optionally a point and
    // digits not ending in 0, then an exponent.
    if (magnitude >= 1e16 || magnitude < 1e-5) {
        if (e == std::string_view::npos) return false;
        std::string_view mantissa = s.substr(0, e), exponent = s.substr(e + 1);
        if (!exponent.empty() && exponent.front() == '-') exponent.remove_prefix(1);
        // all_digits already refused an empty exponent, so front is safe to read; a leading zero
        // such as "e05" is refused.
        if (!all_digits(exponent) || exponent.front() == '0') return false;
        if (mantissa.size() < 1 || mantissa[0] < '1' || mantissa[0] > '9') return false;
        if (mantissa.size() == 1) return true;
        return mantissa[1] == '.' && all_digits(mantissa.substr(2)) && mantissa.back() != '0';
    }
    const auto dot = s.find('.');
    if (e != std::string_view::npos || dot == std::string_view::npos) return false;
    const std::string_view whole = s.substr(0, dot), fraction = s.substr(dot + 1);
    if (!all_digits(whole) || !all_digits(fraction)) return false;
    // "0.5" passes, while a whole part such as "05" does not.
    if (whole.size() > 1 && whole.front() == '0') return false;
    // A fraction of exactly "0" is allowed, as in "100.0"; any other fraction ending in 0, as in
    // "1.50", fails.
    return fraction == "0" || fraction.back() != '0';
}

// The number's text reads back to it, has the layout of its magnitude, and
// carries std::to_chars's shortest digits, no fewer being enough.
void check_number(double v) {
    const std::string s = number(v);
    char* end = nullptr;
    // strtod must consume the whole text and give the same bits, which also tells -0.0 from 0.0.
    const double back = std::strtod(s.c_str(), &end);
    ASSERT_EQ(end, s.c_str() + s.size()) << s;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << s;
    ASSERT_TRUE(well_formed(s, v)) << s;
    char chars[64];
    // std::to_chars in scientific form without a precision gives the shortest digits that read
    // back, the reference for the digits compared here.
    const std::string_view reference(chars, std::to_chars(chars, chars + sizeof chars, v, std::chars_format::scientific).ptr);
    ASSERT_EQ(significant(s), significant(reference)) << s << " against " << reference;
    const int digits = static_cast<int>(significant(s).size());
    if (digits > 1) {
        char shorter[64];
        // Precision digits - 2 writes digits - 1 significant digits; that rounded text must not
        // read back to v, or a shorter text would have done. "2.718281828459045" has 16 digits, so
        // "%.14e" writes 15 and must differ.
        std::snprintf(shorter, sizeof shorter, "%.*e", digits - 2, v);
        ASSERT_NE(std::strtod(shorter, nullptr), v) << s << " could be " << shorter;
    }
}

TEST(DrawingJson, NumbersAreTheShortestThatReadBack) {
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> log_magnitude(-8, 18);
    for (int i = 0; i < 200000; ++i) {
        double v = 0;
        // Four kinds in turn: raw bits, magnitudes spread evenly in log scale across both layout
        // switches with either sign, widened floats, and short decimals.
        switch (i % 4) {
            case 0: v = std::bit_cast<double>(rng()); break;  // any exponent
            case 1: v = std::pow(10.0, log_magnitude(rng)) * (rng() % 2 ? 1 : -1); break;
            case 2: v = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(rng()))); break;
            case 3: {
                // Decimals of 1 to 17 digits with 0 to 20 places, as drawings hold them.
                const int digits = 1 + static_cast<int>(rng() % 17);
                const std::uint64_t mantissa = rng() % static_cast<std::uint64_t>(std::pow(10.0, digits));
                v = static_cast<double>(mantissa) / std::pow(10.0, static_cast<double>(rng() % 21));
                break;
            }
        }
        // Raw bits can be NaN or an infinity, which have no digits to check.
        if (!std::isfinite(v)) continue;
        // ASSERT_NO_FATAL_FAILURE stops the loop at the first failing value instead of reporting
        // thousands.
        ASSERT_NO_FATAL_FAILURE(check_number(v));
    }
}

TEST(DrawingJson, NumbersAtTheEdgesOfTheirForms) {
    // Powers of two (a narrower gap below), powers of ten and their
    // neighbours, the ends of the range written without an exponent.
    std::vector<double> values;
    for (int e = -20; e <= 52; ++e) values.push_back(std::ldexp(1.0, e));
    for (int e = -7; e <= 17; ++e) values.push_back(std::pow(10.0, e));
    for (double x : {1e-5, 1e15, 1e16, 0.1, 0.3, 1.0 / 3, 2.0 / 3, 9007199254740991.0}) values.push_back(x);
    // n is taken before the loop, so the neighbours appended below are not expanded again.
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i) {
        double up = values[i], down = values[i];
        for (int step = 0; step < 3; ++step) {
            up = std::nextafter(up, INFINITY);
            // down moves toward zero, below these positive values; check_number later runs every
            // value negated as well.
            down = std::nextafter(down, 0.0);
            values.push_back(up);
            values.push_back(down);
        }
    }
    for (double v : values) {
        ASSERT_NO_FATAL_FAILURE(check_number(v));
        ASSERT_NO_FATAL_FAILURE(check_number(-v));
    }
}

TEST(DrawingJson, NumbersMatchTheReferenceByteForByte) {
    // Random doubles of every shape that reaches the writer, each against
    // the reference text, with the sign flipped too.
    std::mt19937_64 rng(0x5EED5EED);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto below = [&](std::uint64_t n) { return rng() % n; };
    const struct {
        const char* what;
        int count;
        std::function<double()> make;
    } kinds[] = {
        {"any bits: every exponent, subnormals", 100000, [&] { return std::bit_cast<double>(rng()); }},
        {"any float widened", 100000,
         [&] { return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(rng()))); }},
        {"magnitudes 1e-8 to 1e18", 100000, [&] { return std::pow(10.0, uniform(-8, 18)); }},
        {"decimals of 1 to 17 digits, 0 to 22 places", 100000,
         [&] {
             // A mantissa below 10^k for k from 1 to 17, divided by 10^p for p from 0 to 22.
             const std::uint64_t mantissa = below(static_cast<std::uint64_t>(std::pow(10.0, 1 + below(17))));
             return static_cast<double>(mantissa) / std::pow(10.0, static_cast<double>(below(23)));
         }},
        {"few binary digits: exact decimals, ties between neighbours", 100000,
         [&] {
             // Shifting by 11 to 63 leaves from 53 down to 1 random bits; or-ing 1 keeps the
             // mantissa nonzero, and scaling by a power of two keeps the value exact in binary.
             const std::uint64_t mantissa = rng() >> (11 + below(53));
             return std::ldexp(static_cast<double>(mantissa | 1), -static_cast<int>(below(90)) + 10);
         }},
        {"coordinates of 3 to 7 places", 50000,
         [&] {
             const int places = 3 + static_cast<int>(below(5));
             // A whole number below 1e13 divided by 10^3 to 10^7.
             return static_cast<double>(below(static_cast<std::uint64_t>(1e13))) / std::pow(10.0, places);
         }},
        {"unit normals in millionths", 50000,
         [&] { return static_cast<double>(static_cast<float>(static_cast<std::int64_t>(below(2000001)) - 1000000) / 1e6f); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        for (int i = 0; i < kind.count; ++i) {
            const double v = kind.make();
            for (const double x : {v, -v}) {
                const std::string expected = reference_number(x);
                // A failure prints the value's bits, from which it can be rebuilt exactly.
                ASSERT_EQ(number(x), expected) << std::bit_cast<std::uint64_t>(x);
            }
        }
    }
}

TEST(DrawingJson, NumbersAtLayoutSwitchesMatchTheReference) {
    // Where the layout or the digit count changes: powers of ten and two with
    // their neighbours (1e-5 and 1e16 switch the layout), the ends of the
    // subnormals and of the range, whole numbers around 2^53.
    std::vector<double> centres = {5e-324, 2.2250738585072009e-308, 2.2250738585072014e-308,
                                   1.7976931348623157e308, 9007199254740992.0, 9007199254740993.0,
                                   0.1, 0.2, 0.3, 1.0 / 3, 123456789012345.6, 999999999999999.9};
    // Powers of ten over the whole double range, then every power of two from 2^-1074 to 2^1023.
    for (int e = -325; e <= 308; ++e) centres.push_back(std::pow(10.0, e));
    for (int e = -1074; e <= 1023; ++e) centres.push_back(std::ldexp(1.0, e));
    // Whole numbers from repeated multiplication by 7, of every size below 1e17.
    for (double whole = 1; whole < 1e17; whole *= 7) centres.push_back(std::floor(whole));
    std::vector<double> values = {0.0, -0.0};
    for (const double c : centres) {
        double up = c, down = c;
        values.push_back(c);
        // Four neighbours on each side of every centre.
        for (int step = 0; step < 4; ++step) {
            up = std::nextafter(up, INFINITY);
            down = std::nextafter(down, 0.0);
            values.push_back(up);
            values.push_back(down);
        }
    }
    for (const double v : values) {
        for (const double x : {v, -v}) ASSERT_EQ(number(x), reference_number(x)) << std::bit_cast<std::uint64_t>(x);
    }
}

TEST(DrawingJson, StringEscapes) {
    const struct {
        std::string text, json;
    } cases[] = {
        {"Walls", R"("Walls")"},
        {"", R"("")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"line\nbreak", R"("line\nbreak")"},
        {"\t\r\b\f", R"("\t\r\b\f")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f/<>", "\"\x7f/<>\""},
        {"Gr\xC3\xBCn \xE2\x82\xAC \xF0\x9F\x98\x80", "\"Gr\xC3\xBCn \xE2\x82\xAC \xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        // out starts with "x", so the test shows the text is appended rather than written over.
        std::string out = "x";
        db::append_json_string(out, c.text);
        EXPECT_EQ(out, "x" + c.json);
        // Each expected JSON also parses back with nlohmann to the original text.
        EXPECT_EQ(nlohmann::json::parse(c.json).get<std::string>(), c.text);
    }
}

// A base entity: a red line of one segment, 10.5 long, with width -1.
db::Entity line_entity() {
    db::Entity e;
    e.id = "2A7";
    e.layer = {"12", "Walls"};
    e.drawOrder = 3;
    // LineGeometry takes vertices, indices, colour, width and pattern, in that order.
    e.line = db::LineGeometry{{0, 0, 0, 10.5, 0, 0}, {0, 1}, {255, 0, 0}, -1, 0};
    return e;
}

TEST(DrawingJson, BatchTextByteForByte) {
    // No batch writes null, an empty batch an empty array.
    EXPECT_EQ(db::batch_json(std::nullopt), "null");
    EXPECT_EQ(db::batch_json(db::EntityBatch{}), "[]");

    // Keys come in alphabetical order, colour channels as b, g, r, and an absent geometry is null.
    EXPECT_EQ(db::batch_json(db::EntityBatch{line_entity()}),
              R"([{"drawOrder":3,"id":"2A7","layer":{"id":"12","name":"Walls"},"line":{"color":{"b":0,"g":0,"r":255},)"
              R"("indices":[0,1],"pattern":0,"vertices":[0.0,0.0,0.0,10.5,0.0,0.0],"width":-1},"mesh":null}])");

    db::Entity mesh;
    mesh.id = "m";
    mesh.layer = {"", "a\"b\nc"};
    mesh.drawOrder = 4294967295u;
    // NaN and infinity among the vertices, and the float -inf among the normals, all become null;
    // 0.1f appears as its widened double's digits.
    mesh.mesh = db::MeshGeometry{{std::nan(""), 1e16, -1.5e-7, std::numeric_limits<double>::infinity()},
                                 {0.1f, 0.5f, 1.0f, -std::numeric_limits<float>::infinity()},
                                 {0, 1, 2},
                                 {},
                                 {1, 2, 3}};
    db::Entity bare;
    bare.id = "b";
    bare.line = db::LineGeometry{{1}, {}, {0, 0, 0}, 32767, 65535};
    // The width is then lowered to the smallest int16.
    bare.line->width = -32768;
    db::Entity neither;
    // An entity left at its defaults writes an empty id, draw order 0 and null for both
    // geometries.
    EXPECT_EQ(db::batch_json(db::EntityBatch{mesh, bare, neither}),
              R"([{"drawOrder":4294967295,"id":"m","layer":{"id":"","name":"a\"b\nc"},"line":null,)"
              R"("mesh":{"color":{"b":3,"g":2,"r":1},"faces":[],"indices":[0,1,2],)"
              R"("normals":[0.10000000149011612,0.5,1.0,null],"vertices":[null,1e16,-1.5e-7,null]}},)"
              R"({"drawOrder":0,"id":"b","layer":{"id":"","name":""},"line":{"color":{"b":0,"g":0,"r":0},)"
              R"("indices":[],"pattern":65535,"vertices":[1.0],"width":-32768},"mesh":null},)"
              R"({"drawOrder":0,"id":"","layer":{"id":"","name":""},"line":null,"mesh":null}])");
}

TEST(DrawingJson, IntegersOfEveryDigitCount) {
    // Every value below 2000 (small ones come from a table) and the edges of
    // each digit count up to the largest, as indices, colours and widths.
    std::vector<std::uint32_t> values;
    // Every number below 2000, then for each power of ten from 10 to 10^10 the values p - 1, p and
    // p + 1 that fit in 32 bits, then the largest uint32.
    for (std::uint32_t v = 0; v < 2000; ++v) values.push_back(v);
    for (std::uint64_t p = 10; p <= 10000000000ull; p *= 10) {
        for (std::uint64_t v : {p - 1, p, p + 1}) {
            if (v <= 4294967295u) values.push_back(static_cast<std::uint32_t>(v));
        }
    }
    values.push_back(4294967295u);
    db::Entity e = line_entity();
    e.line->indices = values;
    std::string expected = "[";
    for (std::size_t i = 0; i < values.size(); ++i) expected += (i ? "," : "") + std::to_string(values[i]);
    expected += "]";
    const std::string text = db::batch_json(db::EntityBatch{e});
    // The index text is found between "indices": and ,"pattern", so it must match in full.
    EXPECT_NE(text.find(R"("indices":)" + expected + R"(,"pattern")"), std::string::npos);

    for (int width : {-32768, -1000, -999, -100, -99, -10, -9, -1, 0, 9, 10, 99, 100, 999, 1000, 32767}) {
        for (int c : {0, 9, 10, 99, 100, 255}) {
            e.line->width = static_cast<std::int16_t>(width);
            e.line->color = {static_cast<std::uint8_t>(c), 0, 255};
            e.line->indices = {};
            const std::string one = db::batch_json(db::EntityBatch{e});
            // width is the last key of the line object, so the closing brace after it checks the
            // whole number.
            EXPECT_NE(one.find(R"("color":{"b":255,"g":0,"r":)" + std::to_string(c) + "}"), std::string::npos) << one;
            EXPECT_NE(one.find(R"("width":)" + std::to_string(width) + "}"), std::string::npos) << one;
        }
    }
}

TEST(DrawingJson, LargeBatchParsesBackToTheRecords) {
    // Long texts full of escapes and many full-length numbers: the text must
    // fit the size bound the writer reserves, and read back exactly.
    db::EntityBatch batch;
    for (int i = 0; i < 50; ++i) {
        db::Entity e = line_entity();
        // Each newline escapes to two bytes and each 0x01 to six, pushing the text far past its
        // raw length.
        e.id = std::string(200, '\n');
        e.layer.name = std::string(100, '\x01') + "\"\\";
        e.line->vertices.assign(300, -2.2250738585072014e-308);
        e.line->indices.assign(100, 4294967295u);
        // -0.000012345678901234567 is above 1e-5 in magnitude, so it takes the long plain layout.
        e.mesh = db::MeshGeometry{std::vector<double>(90, -0.000012345678901234567), std::vector<float>(90, -1e-30f),
                                  std::vector<std::uint32_t>(30, 4294967295u), std::vector<std::uint32_t>(10, 1),
                                  {255, 255, 255}};
        batch.push_back(e);
    }
    const auto parsed = nlohmann::json::parse(db::batch_json(batch));
    ASSERT_EQ(parsed.size(), batch.size());
    // The last entity is checked: its escaped texts, a vertex near the smallest normal magnitude,
    // a widened float and the largest index.
    EXPECT_EQ(parsed[49]["id"], batch[49].id);
    EXPECT_EQ(parsed[49]["layer"]["name"], batch[49].layer.name);
    EXPECT_EQ(parsed[49]["line"]["vertices"][299].get<double>(), -2.2250738585072014e-308);
    EXPECT_EQ(parsed[49]["mesh"]["normals"][0].get<double>(), static_cast<double>(-1e-30f));
    EXPECT_EQ(parsed[49]["mesh"]["indices"][29].get<std::uint32_t>(), 4294967295u);
}

}  // namespace
