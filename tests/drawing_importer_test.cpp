// The drawing-import library on real drawings: what becomes an element, with
// which layer, colours, width, pattern and geometry, and that it returns
// normally on anything it cannot read.

#include "drawing_fixtures.h"

#include "vestoro/dwg_importer/dwg_file.h"

#include <cpl_vsi.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using vestoro::dwg_importer::DwgFile;
using vestoro::dwg_importer::ElementPtr;

namespace {

// Whatever loadDwg does with the path, the file is returned as it is, so each test judges the load
// only by what size() and at() then report.
std::unique_ptr<DwgFile> load_dwg(const std::string& path) {
    auto f = std::make_unique<DwgFile>();
    f->loadDwg(path.c_str());
    return f;
}

// The DGN twin of load_dwg, for the same reason: success or failure is read from the returned file
// alone.
std::unique_ptr<DwgFile> load_dgn(const std::string& path) {
    auto f = std::make_unique<DwgFile>();
    f->loadDgn(path.c_str());
    return f;
}

// lineVerticesLen counts doubles, not points, so the copy holds x, y, z triples; a two-point line
// gives six numbers.
std::vector<double> line_vertices(const ElementPtr& e) {
    return {e.lineVertices, e.lineVertices + e.lineVerticesLen};
}
std::vector<std::uint32_t> line_indices(const ElementPtr& e) {
    return {e.lineIndices, e.lineIndices + e.lineIndicesLen};
}
// The colour bytes are widened to int so that a failed comparison prints numbers rather than raw
// characters.
std::array<int, 3> rgb(const std::uint8_t (&c)[3]) { return {c[0], c[1], c[2]}; }

// Segment pairs that chain the vertices one after another.
std::vector<std::uint32_t> chain(std::uint32_t vertices) {
    // For n vertices this gives n - 1 pairs, e.g. chain(4) is {0,1, 1,2, 2,3}. Writing the test as
    // i + 1 < vertices keeps chain(0) and chain(1) empty instead of wrapping the unsigned count
    // below zero.
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = 0; i + 1 < vertices; ++i) {
        v.push_back(i);
        v.push_back(i + 1);
    }
    return v;
}

struct Vec {
    double x, y, z;
};
// Vertex i is the i-th triple of meshVertices; meshVerticesLen counts numbers, so a mesh has
// meshVerticesLen / 3 vertices.
Vec vertex(const ElementPtr& e, std::uint32_t i) {
    return {e.meshVertices[3 * i], e.meshVertices[3 * i + 1], e.meshVertices[3 * i + 2]};
}
Vec normal(const ElementPtr& e, std::uint32_t i) {
    return {e.meshNormals[3 * i], e.meshNormals[3 * i + 1], e.meshNormals[3 * i + 2]};
}
// covers and coverings read only the z of this product, which depends on x and y alone and is
// twice the signed area of the pair in the plane.
Vec cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec minus(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Checks the mesh's shape and returns its area, counted positive for
// triangles that wind counter-clockwise about their vertices' normals.
double mesh_area(const ElementPtr& e) {
    // One normal per vertex and one face number per triangle are the shape rules every mesh must
    // keep before its area is counted.
    EXPECT_EQ(e.meshVerticesLen % 3, 0u);
    EXPECT_EQ(e.meshNormalsLen, e.meshVerticesLen);
    EXPECT_EQ(e.meshIndicesLen % 3, 0u);
    EXPECT_EQ(e.meshFacesLen * 3, e.meshIndicesLen);
    double area = 0;
    // Each triangle adds half of its edge cross product projected on the normal of its first
    // vertex. For (0,0,0), (1,0,0), (0,1,0) with normal (0,0,1) that is 1 / 2 = 0.5; the same
    // triangle wound the other way subtracts 0.5, so a flipped triangle lowers the total.
    for (std::uint32_t t = 0; t < e.meshIndicesLen; t += 3) {
        const std::uint32_t a = e.meshIndices[t], b = e.meshIndices[t + 1], c = e.meshIndices[t + 2];
        EXPECT_LT(std::max({a, b, c}), e.meshVerticesLen / 3);
        const Vec n = cross(minus(vertex(e, b), vertex(e, a)), minus(vertex(e, c), vertex(e, a)));
        area += dot(n, normal(e, a)) / 2;
    }
    return area;
}

// The point counts as covered on either winding and on a triangle's edges too, since the sign
// tests accept zero.
bool covers(const ElementPtr& e, double x, double y) {
    for (std::uint32_t t = 0; t < e.meshIndicesLen; t += 3) {
        const Vec a = vertex(e, e.meshIndices[t]), b = vertex(e, e.meshIndices[t + 1]), c = vertex(e, e.meshIndices[t + 2]);
        const Vec p{x, y, a.z};
        const double d1 = cross(minus(b, a), minus(p, a)).z, d2 = cross(minus(c, b), minus(p, b)).z,
                     d3 = cross(minus(a, c), minus(p, c)).z;
        if ((d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0)) return true;
    }
    return false;
}

// The elements of a loaded file, by id (an insert's parts share one id).
std::multimap<std::string, ElementPtr> by_id(const DwgFile& f) {
    // A multimap keeps every part of an insert under its one id, and emplace adds equal keys at
    // the end of their range, so parts with one id stay in at() order.
    std::multimap<std::string, ElementPtr> m;
    for (std::size_t i = 0; i < f.size(); ++i) m.emplace(f.at(i).dbId, f.at(i));
    return m;
}

// The two byte arrays compare only when they have the same type, so this test compiles only while
// DwgFile is exactly 16 bytes; at(0) on an empty file is expected to give a blank element rather
// than fail.
TEST(DrawingImporter, FreshFileIsTwoZeroWordsAndEmpty) {
    const DwgFile f{};
    std::array<unsigned char, sizeof(DwgFile)> bytes{};
    std::memcpy(bytes.data(), static_cast<const void*>(&f), bytes.size());
    EXPECT_EQ(bytes, (std::array<unsigned char, 16>{}));
    EXPECT_EQ(f.size(), 0u);
    const ElementPtr e = f.at(0);
    EXPECT_STREQ(e.dbId, "");
    EXPECT_STREQ(e.layerId, "");
    EXPECT_STREQ(e.layerName, "");
    EXPECT_EQ(e.meshVerticesLen, 0u);
    EXPECT_EQ(e.lineVerticesLen, 0u);
}

TEST(DrawingImporter, DxfEntitiesBecomeLinesAndMeshes) {
    const auto f = load_dwg(drawing_fixtures::file("plan.dxf"));
    const auto& h = drawing_fixtures::manifest()["plan"];
    const auto elements = by_id(*f);

    // Every line or surface entity is an element; the point and the text are not.
    std::multiset<std::string> ids;
    for (const auto& [id, e] : elements) ids.insert(id);
    std::multiset<std::string> expected;
    // Every role of the manifest gives one handle; the insert's handle is added once more because
    // its block yields two elements, a line and a circle, under that one id.
    for (const auto& [role, handle] : h.items()) expected.insert(handle.get<std::string>());
    expected.insert(h["insert"].get<std::string>());  // the block's line and circle
    ASSERT_EQ(ids, expected);
    // drawOrder is expected to equal the element's position in the file, starting at zero.
    for (std::size_t i = 0; i < f->size(); ++i) EXPECT_EQ(f->at(i).drawOrder, i);
    // One id per layer name, numbered as the layers first appear.
    std::map<std::string, std::string> layer_ids;
    std::set<std::string> distinct_ids;
    for (std::size_t i = 0; i < f->size(); ++i) {
        // try_emplace returns the id already stored for a known name, so a name that later shows
        // up with another id fails. A new name must take the next number: layers met as Walls,
        // Doors, Walls, Slabs get "0", "1", "0", "2".
        const auto [it, added] = layer_ids.try_emplace(f->at(i).layerName, f->at(i).layerId);
        EXPECT_EQ(it->second, f->at(i).layerId);
        if (added) {
            EXPECT_EQ(f->at(i).layerId, std::to_string(distinct_ids.size()));
            distinct_ids.insert(f->at(i).layerId);
        }
    }

    {
        SCOPED_TRACE("line: layer colour, lineweight");
        // The find is not checked against end() because the ASSERT_EQ on all ids above has already
        // shown that every manifest handle is present.
        const ElementPtr e = elements.find(h["line"].get<std::string>())->second;
        EXPECT_STREQ(e.layerId, "0");  // the first layer that appears
        EXPECT_STREQ(e.layerName, "Walls");
        EXPECT_EQ(rgb(e.lineColor), (std::array{255, 0, 0}));
        // By the DGN case below, where 0.71 mm is 71, lineWidth is in hundredths of a millimetre,
        // so 35 means 0.35 mm.
        EXPECT_EQ(e.lineWidth, 35);
        EXPECT_EQ(e.linePattern, 0);
        EXPECT_EQ(line_vertices(e), (std::vector<double>{0, 0, 0, 10, 0, 0}));
        EXPECT_EQ(line_indices(e), chain(2));
        EXPECT_EQ(e.meshVerticesLen, 0u);
    }
    {
        SCOPED_TRACE("closed polyline: dashed layer");
        const ElementPtr e = elements.find(h["polyline"].get<std::string>())->second;
        EXPECT_STREQ(e.layerName, "Doors");
        EXPECT_EQ(rgb(e.lineColor), (std::array{0, 0, 255}));
        EXPECT_EQ(e.lineWidth, -1);
        EXPECT_EQ(e.linePattern, 0x3FFF);  // DASHED: 1.27 on, 0.254 off
        // The closed outline repeats its first point as a fourth vertex, so closing it needs no
        // index back to 0 and chain(4) gives three segments.
        EXPECT_EQ(line_vertices(e), (std::vector<double>{0, 0, 0, 4, 0, 0, 4, 3, 0, 0, 0, 0}));
        EXPECT_EQ(line_indices(e), chain(4));
    }
    {
        SCOPED_TRACE("arc: stroked");
        const ElementPtr e = elements.find(h["arc"].get<std::string>())->second;
        EXPECT_EQ(rgb(e.lineColor), (std::array{255, 0, 0}));
        // Three points are the fewest that show the arc was stroked into segments and not kept as
        // its two ends.
        ASSERT_GE(e.lineVerticesLen, 9u);
        for (std::uint32_t i = 0; i < e.lineVerticesLen; i += 3) {
            EXPECT_NEAR(std::hypot(e.lineVertices[i], e.lineVertices[i + 1]), 5.0, 1e-9);
            EXPECT_EQ(e.lineVertices[i + 2], 0.0);
        }
        // From (5, 0) to (0, 5), in the direction OGR strokes it.
        const std::uint32_t last = e.lineVerticesLen - 3;
        // The direction of the stroke is left open, so the ends are checked without knowing which
        // comes first. On a radius-5 circle, x + y = 5 holds only at (5, 0) and (0, 5), and the
        // max and min of the two end x values require one end at each.
        EXPECT_NEAR(std::max(e.lineVertices[0], e.lineVertices[last]), 5.0, 1e-9);
        EXPECT_NEAR(std::min(e.lineVertices[0], e.lineVertices[last]), 0.0, 1e-9);
        EXPECT_NEAR(e.lineVertices[0] + e.lineVertices[1], 5.0, 1e-9);
        EXPECT_NEAR(e.lineVertices[last] + e.lineVertices[last + 1], 5.0, 1e-9);
        EXPECT_EQ(line_indices(e), chain(e.lineVerticesLen / 3));
    }
    {
        SCOPED_TRACE("3D face: two triangles facing up");
        const ElementPtr e = elements.find(h["face"].get<std::string>())->second;
        EXPECT_STREQ(e.layerName, "Slabs");
        EXPECT_EQ(rgb(e.meshColor), (std::array{0, 255, 0}));
        EXPECT_EQ(e.lineVerticesLen, 0u);
        // 12 numbers are four vertices, so the two triangles share the face's corners, and an area
        // of +1 shows both wind counter-clockwise seen from above.
        EXPECT_EQ(e.meshVerticesLen, 12u);
        EXPECT_NEAR(mesh_area(e), 1.0, 1e-6);
        for (std::uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(vertex(e, i).z, 2.0);
            EXPECT_EQ(normal(e, i).z, 1.0f);
        }
        // meshFaces names a source face for each triangle; both triangles come from the one 3D
        // face, hence two zeros.
        EXPECT_EQ(std::vector<std::uint32_t>(e.meshFaces, e.meshFaces + e.meshFacesLen),
                  (std::vector<std::uint32_t>{0, 0}));
    }
    {
        SCOPED_TRACE("hatch with a hole");
        const ElementPtr e = elements.find(h["hatch"].get<std::string>())->second;
        EXPECT_EQ(rgb(e.meshColor), (std::array{255, 255, 0}));
        // The area 96 is counted with the hole taken out; (25, 5) must lie in the hole and (21, 1)
        // and (29, 9) in the ring of fill around it.
        EXPECT_NEAR(mesh_area(e), 96.0, 1e-5);
        EXPECT_FALSE(covers(e, 25, 5));
        EXPECT_TRUE(covers(e, 21, 1));
        EXPECT_TRUE(covers(e, 29, 9));
    }
    {
        SCOPED_TRACE("polyface: one face number per source face");
        const ElementPtr e = elements.find(h["polyface"].get<std::string>())->second;
        // The second face has edges (0,1,1) and (1,1,0), whose cross product is (-1, 1, -1) with
        // length √3, giving an area of √3 / 2; the 0.5 is the first face's share.
        EXPECT_NEAR(mesh_area(e), 0.5 + std::sqrt(3.0) / 2, 1e-6);  // normals are 32-bit
        EXPECT_EQ(std::vector<std::uint32_t>(e.meshFaces, e.meshFaces + e.meshFacesLen),
                  (std::vector<std::uint32_t>{0, 1}));
        // The second face (0,0,0), (0,1,1), (1,1,0) leans; its normal is its own.
        const Vec n = normal(e, e.meshIndices[3]);
        EXPECT_NEAR(std::abs(n.x), 1 / std::sqrt(3.0), 1e-6);
        EXPECT_NEAR(std::abs(n.y), 1 / std::sqrt(3.0), 1e-6);
        EXPECT_NEAR(std::abs(n.z), 1 / std::sqrt(3.0), 1e-6);
    }
    {
        SCOPED_TRACE("code-page layer name arrives as UTF-8");
        EXPECT_STREQ(elements.find(h["umlaut"].get<std::string>())->second.layerName, "Gr\xC3\xBCn");
    }
    {
        SCOPED_TRACE("block parts keep their own colours on the insert's layer");
        // equal_range gathers every element made from the insert, and a set of colours shows that
        // the parts keep two different colours.
        auto [first, last] = elements.equal_range(h["insert"].get<std::string>());
        std::set<std::array<int, 3>> colors;
        for (auto it = first; it != last; ++it) {
            EXPECT_STREQ(it->second.layerName, "Blocks");
            colors.insert(rgb(it->second.lineColor));
        }
        EXPECT_EQ(colors, (std::set<std::array<int, 3>>{{255, 0, 0}, {0, 255, 0}}));
    }
}

// Even-odd rule over all rings: inside the outline and outside its holes.
bool inside(const nlohmann::json& rings, double x, double y) {
    bool in = false;
    for (const auto& ring : rings) {
        // j trails i by one, starting at the last point, so the edge from the last point back to
        // the first is tested too. An empty ring adds no crossing, because the loop test fails
        // before j is used.
        for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
            const double xi = ring[i][0], yi = ring[i][1], xj = ring[j][0], yj = ring[j][1];
            // The test toggles for each edge crossed by a ray running from the point toward +x; a
            // hole inside the outline toggles it back to outside.
            if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
        }
    }
    return in;
}

// Unlike covers, the tests are strict, so only counter-clockwise triangles count and a point on an
// edge counts for none; a hatch made of triangles wound the wrong way or laid over each other
// fails the exactly-once check.
int coverings(const ElementPtr& e, double x, double y) {
    int n = 0;
    for (std::uint32_t t = 0; t < e.meshIndicesLen; t += 3) {
        const Vec a = vertex(e, e.meshIndices[t]), b = vertex(e, e.meshIndices[t + 1]), c = vertex(e, e.meshIndices[t + 2]);
        const Vec p{x, y, 0};
        if (cross(minus(b, a), minus(p, a)).z > 0 && cross(minus(c, b), minus(p, b)).z > 0 &&
            cross(minus(a, c), minus(p, c)).z > 0) {
            ++n;
        }
    }
    return n;
}

TEST(DrawingImporter, HatchesAreCoveredExactlyOnce) {
    const auto f = load_dwg(drawing_fixtures::file("shapes.dxf"));
    const auto elements = by_id(*f);
    for (const auto& shape : drawing_fixtures::manifest()["shapes"]) {
        SCOPED_TRACE(shape["name"].get<std::string>());
        const auto found = elements.find(shape["handle"].get<std::string>());
        if (shape["area"].is_null()) {
            // Crosses itself or its hole: no mesh rather than a wrong one,
            // and with nothing else to draw, no element.
            EXPECT_EQ(found, elements.end());
            continue;
        }
        ASSERT_NE(found, elements.end());
        const ElementPtr& e = found->second;
        const double area = shape["area"];
        EXPECT_NEAR(mesh_area(e), area, area * 1e-6);
        for (std::uint32_t i = 0; i < e.meshNormalsLen / 3; ++i) EXPECT_EQ(normal(e, i).z, 1.0f);

        // Every sample point of the outline is under exactly one triangle.
        const auto& outer = shape["rings"][0];
        // The ±1e300 starting values are replaced by the first point, leaving the bounding box of
        // the outline alone, since holes lie inside it.
        double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
        for (const auto& p : outer) {
            x0 = std::min(x0, p[0].get<double>());
            x1 = std::max(x1, p[0].get<double>());
            y0 = std::min(y0, p[1].get<double>());
            y1 = std::max(y1, p[1].get<double>());
        }
        // 60 × 60 = 3600 samples, each at 0.5123 and 0.4871 of its cell rather than at the centre.
        // With x0 = 0 and x1 = 60, the first column sits at x = 0.5123.
        for (int i = 0; i < 60; ++i) {
            for (int j = 0; j < 60; ++j) {
                const double x = x0 + (x1 - x0) * (i + 0.5123) / 60, y = y0 + (y1 - y0) * (j + 0.4871) / 60;
                // ASSERT_EQ leaves the test at the first sample that fails instead of reporting
                // thousands.
                ASSERT_EQ(coverings(e, x, y), inside(shape["rings"], x, y) ? 1 : 0) << x << ", " << y;
            }
        }
    }
}

// The test fixes the record's layout by offset: the line colour is taken from bytes 0x68 to 0x6A,
// and drawOrder from the four bytes at 128 of an element at least 136 bytes long.
TEST(DrawingImporter, RecordBytesFollowTheLayout) {
    const auto f = load_dwg(drawing_fixtures::file("plan.dxf"));
    ASSERT_GT(f->size(), 0u);
    const ElementPtr e = f->at(0);  // the red line
    std::array<unsigned char, 136> bytes;
    std::memcpy(bytes.data(), &e, bytes.size());
    EXPECT_EQ(bytes[0x68], 255);
    EXPECT_EQ(bytes[0x69], 0);
    EXPECT_EQ(bytes[0x6A], 0);
    // The 1 is overwritten by the copy, so the test passes only if the record really holds zero
    // there.
    std::uint32_t draw_order = 1;
    std::memcpy(&draw_order, bytes.data() + 128, 4);
    EXPECT_EQ(draw_order, 0u);
}

TEST(DrawingImporter, Utf8DxfLayerNamesAndTrueColours) {
    const auto f = load_dwg(drawing_fixtures::file("utf8.dxf"));
    ASSERT_EQ(f->size(), 2u);
    // The literal is split so that the hex escape ends at \x9F; written together, the e would be
    // read as a third hex digit of the escape.
    EXPECT_STREQ(f->at(0).layerName, "Stra\xC3\x9F" "e");
    EXPECT_EQ(rgb(f->at(1).lineColor), (std::array{10, 20, 30}));
}

TEST(DrawingImporter, NonUtf8TextIsPassedOnAsItIs) {
    const auto f = load_dwg(drawing_fixtures::file("bad_layer.dxf"));
    ASSERT_EQ(f->size(), 3u);
    // The non-UTF-8 byte of the layer name is expected back unchanged, neither replaced nor
    // converted.
    EXPECT_STREQ(f->at(1).layerName, "Bad\xE9");
}

TEST(DrawingImporter, DgnLevelsColoursWeightsAndStyles) {
    const auto f = load_dgn(drawing_fixtures::file("plan.dgn"));
    ASSERT_EQ(f->size(), 3u);
    std::set<std::string> ids;
    for (std::size_t i = 0; i < f->size(); ++i) ids.insert(f->at(i).dbId);
    EXPECT_EQ(ids.size(), 3u);

    const ElementPtr weighted = f->at(0);
    // Here the layer id carries the level number, "3" for Level 3, not the first-appearance
    // numbering that the DXF test checks.
    EXPECT_STREQ(weighted.layerId, "3");
    EXPECT_STREQ(weighted.layerName, "Level 3");
    EXPECT_EQ(rgb(weighted.lineColor), (std::array{0, 0, 255}));
    EXPECT_EQ(weighted.lineWidth, 71);  // weight 2: 2 px = 0.71 mm
    EXPECT_EQ(weighted.linePattern, 0);
    // The second point has z = 1, so DGN lines keep their third coordinate.
    EXPECT_EQ(line_vertices(weighted), (std::vector<double>{0, 0, 0, 10, 0, 1}));

    const ElementPtr dashed = f->at(1);
    EXPECT_STREQ(dashed.layerName, "Level 7");
    EXPECT_EQ(rgb(dashed.lineColor), (std::array{255, 0, 0}));
    EXPECT_EQ(dashed.lineWidth, -1);
    EXPECT_EQ(dashed.linePattern, 0x00FF);
    EXPECT_EQ(line_indices(dashed), chain(3));

    // An unfilled shape is its outline.
    const ElementPtr shape = f->at(2);
    EXPECT_EQ(shape.meshVerticesLen, 0u);
    EXPECT_EQ(rgb(shape.lineColor), (std::array{0, 255, 0}));
    // As with the DXF polyline, the square is closed by repeating (0,0,0) as a fifth vertex, which
    // chain(5) joins with four segments.
    EXPECT_EQ(line_vertices(shape), (std::vector<double>{0, 0, 0, 4, 0, 0, 4, 4, 0, 0, 4, 0, 0, 0, 0}));
    EXPECT_EQ(line_indices(shape), chain(5));
}

TEST(DrawingImporter, DwgR2000Layers) {
    if (!std::filesystem::exists(drawing_fixtures::kZ88Dwg)) GTEST_SKIP() << "z88-data is not installed";
    const auto f = load_dwg(drawing_fixtures::kZ88Dwg);
    ASSERT_GT(f->size(), 0u);
    // The drawing's first entity: a white line of layer "0".
    const ElementPtr first = f->at(0);
    EXPECT_STREQ(first.dbId, "0:0");
    EXPECT_STREQ(first.layerName, "0");
    EXPECT_EQ(rgb(first.lineColor), (std::array{255, 255, 255}));
    EXPECT_EQ(line_vertices(first), (std::vector<double>{200, 125, 0, 200, 175, 0}));

    bool net_seen = false;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < f->size(); ++i) {
        const ElementPtr e = f->at(i);
        ids.insert(e.dbId);
        // Every element of this drawing must carry line vertices, and the id check after the loop
        // requires each element to have an id of its own.
        EXPECT_GT(e.lineVerticesLen, 0u);  // its points and texts are no elements
        if (std::string_view(e.layerName) == "Z88NET" && !net_seen) {
            net_seen = true;
            EXPECT_EQ(rgb(e.lineColor), (std::array{255, 0, 0}));
            EXPECT_EQ(line_vertices(e)[0], 100.0);
            EXPECT_EQ(line_vertices(e)[1], 125.0);
        }
    }
    EXPECT_TRUE(net_seen);
    EXPECT_EQ(ids.size(), f->size());
}

TEST(DrawingImporter, NewerDwgVersionLoadsNothing) {
    if (!std::filesystem::exists(drawing_fixtures::kZ88DwgR2004)) GTEST_SKIP() << "z88-data is not installed";
    // A drawing of a version the reader does not read is expected to give an empty file, not an
    // error.
    EXPECT_EQ(load_dwg(drawing_fixtures::kZ88DwgR2004)->size(), 0u);
}

TEST(DrawingImporter, UnreadableInputReturnsNormally) {
    const auto dir = drawing_fixtures::folder() / "unreadable";
    std::filesystem::create_directories(dir);
    // The cases are written under the fixture folder, so they are removed with it when the program
    // ends.
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    std::string plan;
    {
        std::ifstream in(drawing_fixtures::file("plan.dxf"), std::ios::binary);
        plan.assign(std::istreambuf_iterator<char>(in), {});
    }
    struct Case {
        std::string what;
        std::string path;
        bool dgn;
    };
    // Each case, including a folder given as a file and each format read by the other's loader,
    // must leave the file empty.
    const Case cases[] = {
        {"missing file", (dir / "missing.dxf").string(), false},
        {"empty file", write("empty.dxf", ""), false},
        {"garbage", write("garbage.dwg", std::string(4096, '\x7f')), false},
        {"a folder", dir.string(), false},
        {"DGN read as DWG", drawing_fixtures::file("plan.dgn"), false},
        {"DXF read as DGN", drawing_fixtures::file("plan.dxf"), true},
        {"garbage DGN", write("garbage.dgn", std::string(4096, '\x08')), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto f = c.dgn ? load_dgn(c.path) : load_dwg(c.path);
        EXPECT_EQ(f->size(), 0u);
    }

    // A cut-off file keeps what was read before the cut.
    const auto cut = load_dwg(write("cut.dxf", plan.substr(0, plan.size() * 9 / 10)));
    EXPECT_LE(cut->size(), load_dwg(drawing_fixtures::file("plan.dxf"))->size());
    for (std::size_t i = 0; i < cut->size(); ++i) EXPECT_NE(cut->at(i).dbId, nullptr);

    DwgFile none{};
    // A null path must return and leave the file empty.
    none.loadDwg(nullptr);
    EXPECT_EQ(none.size(), 0u);
}

// Names that GDAL would read through its virtual file systems, from the
// network, an archive, memory or standard input, each of which holds or
// serves the plan: none is a local file, so none imports anything, and the
// server is asked for nothing.
TEST(DrawingImporter, VirtualFileSystemNamesReadNothing) {
    const std::string plan_path = drawing_fixtures::file("plan.dxf");
    const std::string plan = drawing_fixtures::bytes_of(plan_path);
    // Showing first that the plan loads as a local file means any empty result below comes from
    // the name, not from the content.
    const std::size_t plan_size = load_dwg(plan_path)->size();
    ASSERT_GT(plan_size, 0u);
    drawing_fixtures::RecordingServer server(plan);
    // The test's own request shows that the server is up and answering, and forget then drops it,
    // so the final check sees only requests made while importing.
    ASSERT_TRUE(server.answers("/check"));
    server.forget();

    // GDAL's API takes a non-const pointer, hence the const_cast; FALSE leaves the buffer with
    // plan, which outlives the memory file until VSIUnlink at the end.
    VSILFILE* memory = VSIFileFromMemBuffer("/vsimem/plan.dxf", reinterpret_cast<GByte*>(const_cast<char*>(plan.data())),
                                            plan.size(), FALSE);
    ASSERT_NE(memory, nullptr);
    VSIFCloseL(memory);
    // The plan on standard input, for the time of the test.
    const int saved_stdin = dup(0);
    const int plan_fd = open(plan_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plan_fd, 0);
    ASSERT_EQ(dup2(plan_fd, 0), 0);

    const std::string zip = drawing_fixtures::file("plans.zip");
    const std::string names[] = {
        "/vsicurl/" + server.url("/plan.dxf"),
        "/vsicurl_streaming/" + server.url("/plan.dxf"),
        "/vsicurl?list_dir=no&url=" + server.url("/plan.dxf"),
        "/vsizip/vsicurl/" + server.url("/plans.zip") + "/plan.dxf",
        "/vsizip/" + zip + "/plan.dxf",
        "/vsizip/{" + zip + "}/plan.dxf",
        "/vsimem/plan.dxf",
        "/vsimem\\plan.dxf",
        "/vsistdin/",
        "/vsistdin?buffer_limit=-1",
        "/vsisubfile/0_" + std::to_string(plan.size()) + "," + plan_path,
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Each name is tried with both loaders, and each must import nothing.
        EXPECT_EQ(load_dwg(name)->size(), 0u);
        EXPECT_EQ(load_dgn(name)->size(), 0u);
    }

    dup2(saved_stdin, 0);
    close(saved_stdin);
    close(plan_fd);
    VSIUnlink("/vsimem/plan.dxf");
    EXPECT_EQ(server.requests(), std::vector<std::string>{});
}

// A drawing is a regular file; links to one are followed, relative names
// are taken from the working folder. Anything else is no drawing, and
// nothing waits on it.
TEST(DrawingImporter, OnlyRegularFilesAreRead) {
    namespace fs = std::filesystem;
    const auto dir = drawing_fixtures::folder() / "kinds";
    fs::create_directories(dir);
    const fs::path plan = drawing_fixtures::file("plan.dxf");
    const std::size_t plan_size = load_dwg(plan.string())->size();
    // create_symlink, mkfifo and create_directory fail when the name exists, so fresh clears it
    // first, e.g. when the test is repeated in one run.
    auto fresh = [&](const std::string& name) {
        std::error_code ec;
        fs::remove(dir / name, ec);
        return dir / name;
    };
    fs::create_symlink(plan, fresh("link.dxf"));
    EXPECT_EQ(load_dwg((dir / "link.dxf").string())->size(), plan_size);
    // The relative name is resolved from the working folder, so it must load the same number of
    // elements as the full path.
    EXPECT_EQ(load_dwg(fs::relative(plan).string())->size(), plan_size);

    // A FIFO with no writer, /dev/zero's endless bytes, a folder and a link to one are none of
    // them regular files, and each must give an empty file without hanging the test.
    ASSERT_EQ(mkfifo(fresh("pipe.dxf").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", fresh("zero.dxf"));
    fs::create_directory(fresh("folder.dxf"));
    fs::create_directory_symlink(dir / "folder.dxf", fresh("folder-link.dxf"));
    for (const char* name : {"pipe.dxf", "zero.dxf", "folder.dxf", "folder-link.dxf"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(load_dwg((dir / name).string())->size(), 0u);
    }
    // The DGN loader is checked on the FIFO as well.
    EXPECT_EQ(load_dgn((dir / "pipe.dxf").string())->size(), 0u);
}

TEST(DrawingImporter, ReadOnAnotherThreadThanTheLoad) {
    std::unique_ptr<DwgFile> f;
    // Joining the loading thread before the second thread starts orders the load before every
    // later read, so the elements are read on a thread that did not make them.
    std::thread([&] { f = load_dwg(drawing_fixtures::file("lines250.dxf")); }).join();
    ASSERT_EQ(f->size(), 250u);
    std::thread([&] {
        // The last of the 250 lines is expected to run from (249, 0, 0) to (249, 1, 0).
        EXPECT_EQ(line_vertices(f->at(249)), (std::vector<double>{249, 0, 0, 249, 1, 0}));
    }).join();
}

}  // namespace
