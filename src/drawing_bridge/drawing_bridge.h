// The bridge to the drawing-import library (creating, querying and releasing
// DwgFile objects), the entity records its elements become, and the JSON
// text of a batch of them, written directly without a JSON document.
#pragma once

#include "vestoro/dwg_importer/dwg_file.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestoro::drawing_bridge {

using dwg_importer::DwgFile;
using dwg_importer::ElementPtr;

// --- the library object ---------------------------------------------------

// The library is loaded on the first call that needs it, and resolved once.
// When it cannot be loaded, every file loads nothing and counts 0 elements.

// Loads the library if that was not tried yet; when it cannot be loaded (or
// lacks one of the four methods), the text that says so, naming the library
// and the loader's reason.
std::optional<std::string_view> library_error();

// Releases a DwgFile made by load_drawing_file: drops its shared pointer to
// the library's state the standard way, then frees the 16 bytes.
struct DrawingFileRelease {
    void operator()(DwgFile* file) const noexcept;
};

// Sole owner of a DwgFile; dropping it releases the file.
using DrawingFile = std::unique_ptr<DwgFile, DrawingFileRelease>;

// Creates a DwgFile (both words zero) and loads `path` by the extension after
// its last "." (the whole path when it has none), compared exactly: "dwg" and
// "dxf" with loadDwg, "dgn" with loadDgn, anything else loads nothing. A path
// with a NUL byte names no file and loads nothing. Never empty.
DrawingFile load_drawing_file(const std::string& path);

std::uint64_t size(const DwgFile& file);

// Element `index` (below size(file)), copied out whole.
ElementPtr at(const DwgFile& file, std::uint64_t index);

// Releases the file; an empty owner does nothing.
void drop_drawing_file(DrawingFile file) noexcept;

#ifdef VESTORO_TEST_BUILD
namespace testing {
// Test builds: the only places the library is looked for, in order; takes
// effect only before the library's first use in the process.
void set_library_search(std::vector<std::string> paths);
}  // namespace testing
#endif

// --- entity records ---------------------------------------------------------

struct EntityColor {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const EntityColor&) const = default;
};

struct MeshGeometry {
    std::vector<double> vertices;
    std::vector<float> normals;
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> faces;
    EntityColor color;
};

struct LineGeometry {
    std::vector<double> vertices;
    std::vector<std::uint32_t> indices;
    EntityColor color;
    std::int16_t width = 0;
    std::uint16_t pattern = 0;
};

struct Layer {
    std::string id;
    std::string name;
};

struct Entity {
    std::string id;
    std::optional<MeshGeometry> mesh;
    std::optional<LineGeometry> line;
    Layer layer;
    std::uint32_t drawOrder = 0;
};

using EntityBatch = std::vector<Entity>;

// A batch fails on the first text that is not valid UTF-8 (RFC 3629), with
// one of these three texts.
inline constexpr std::string_view kBadDbId = "no db id";
inline constexpr std::string_view kBadLayerId = "Bad layer id";
inline constexpr std::string_view kBadLayerName = "Bad layer name";

struct BatchFailure {
    std::string_view text;
    bool operator==(const BatchFailure&) const = default;
};

// Copies one element into an entity that owns all its arrays and texts. An
// array is read only when its length is not 0; the texts always are.
std::expected<Entity, BatchFailure> to_entity(const ElementPtr& element);

// The check to_entity makes first: the id, the layer id and the layer name,
// in this order, each valid UTF-8.
std::expected<void, BatchFailure> check_texts(const ElementPtr& element);

// A batch as the drawing commands read it, without copying the elements:
// their records, already checked, and a share of the library state they point
// into, which keeps that memory as it is until the batch is dropped, even
// when the import is replaced meanwhile. Its JSON is that of the entities
// to_entity would make of the records.
struct RecordBatch {
    DwgFile keep;
    std::vector<ElementPtr> records;
};

// --- JSON ----------------------------------------------------------------------

// Compact JSON with every object's keys in byte order: null for no batch, else
// an array of entity objects.
std::string batch_json(const std::optional<EntityBatch>& batch);
std::string records_json(const std::optional<RecordBatch>& batch);

// A finite double as the shortest decimal that reads back to it: "1.0" for a
// whole number, an exponent ("1e16", "1.5e-7") from 1e16 up and below 1e-5;
// null for NaN and infinities.
void append_json_number(std::string& out, double value);

// A JSON string: quote, backslash and control characters escaped, all other
// bytes as they are (the text is UTF-8).
void append_json_string(std::string& out, std::string_view utf8);

}  // namespace vestoro::drawing_bridge
