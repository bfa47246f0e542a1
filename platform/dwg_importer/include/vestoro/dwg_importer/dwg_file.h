// The drawing-import library: `DwgFile` reads a DWG, DXF or DGN drawing with
// GDAL/OGR and hands its elements out as fixed `ElementPtr` records.
//
// What the library makes of a drawing:
// - One element per OGR feature that has line or surface geometry, in the
//   order OGR reads them (layer by layer, feature by feature); `drawOrder` is
//   that position, from 0. Points and texts carry no line or mesh, so they
//   become no element.
// - Lines: line strings, multi-line strings and curves (stroked by OGR) give
//   `lineVertices` (x, y, z; z 0 for 2D) and `lineIndices` as pairs of vertex
//   indices, one pair per segment.
// - Meshes: 3D faces, solids, hatches, polyface meshes, TIN surfaces and other
//   polygons give triangles (in O(n log n) for n corners; a polygon whose
//   rings cross themselves or each other gives none, and a hole outside it
//   is left out): `meshVertices` are the polygon corners (x, y, z),
//   `meshIndices` three per triangle (counter-clockwise seen from the normal),
//   `meshNormals` one flat unit normal (x, y, z) per vertex, and `meshFaces`
//   one value per triangle: the number (from 0) of the polygon of the element
//   it belongs to. A DGN shape without a fill is an outline, so it becomes a line.
// - `dbId`: the entity handle where the format has one (DXF "EntityHandle"),
//   else the OGR feature id in decimal, prefixed with the OGR layer's number
//   and ":" when the dataset has several OGR layers (their feature ids restart).
//   Each entity of an inserted DXF block is an element of its own, with its
//   own layer and colour and the insert's handle.
// - Layers: the name is the DXF entity's layer name ("0" when it has none),
//   the DWG layer's name, or "Level N" for DGN level N. The id is a decimal
//   number: the DGN level; the DWG layer's place (from 0) in OGR's layer
//   list; for DXF the layer's place (from 0) in the order layers first
//   appear, since OGR does not give the layer table.
// - From the OGR style string: `lineColor` is the pen colour, `meshColor` the
//   brush colour, each falling back to the other, then to black;
//   `lineWidth` is the pen width in hundredths of a millimetre (the pen's unit
//   is set to ground units at 1000 per metre, since the DXF reader writes
//   lineweights in millimetres as ground units), -1 when the style gives none;
//   `linePattern` is a 16-bit on/off mask over one period of the dash pattern,
//   bit 0 first, 0 for a continuous line.
// - Texts are the bytes OGR reports (UTF-8 for DXF; R2007 and later DXF files
//   are read as UTF-8 whatever their code page says).
// - OGR 3.6 gives no feature for DXF MESH entities, polygon (grid) meshes and
//   splines defined only by fit points, and reads DWG only up to R2000.
//
// A drawing is read only from a local file: the path (links followed) must
// name an existing regular file. Any other name (a folder, a device, a FIFO,
// GDAL's virtual file systems such as /vsicurl/, /vsizip/, /vsimem/ or
// /vsistdin/) gives no elements, and the library never reaches the network.
//
// Every method returns normally: a file that cannot be opened or read leaves
// the elements read so far, or none. The memory behind a record stays valid
// and unchanged until the DwgFile is released; `at` is O(1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#define VESTORO_DWG_IMPORTER_API __attribute__((visibility("default")))

namespace vestoro::dwg_importer {

namespace detail {
class ImportState;
struct StateAccess;
}  // namespace detail

// One element as `DwgFile::at` returns it: 136 bytes of pointers into the
// library's memory and their lengths. Lengths count values, not vertices.
struct ElementPtr {
    const char* dbId;
    const double* meshVertices;
    std::uint32_t meshVerticesLen;
    const float* meshNormals;
    std::uint32_t meshNormalsLen;
    const std::uint32_t* meshIndices;
    std::uint32_t meshIndicesLen;
    const std::uint32_t* meshFaces;
    std::uint32_t meshFacesLen;
    std::uint8_t meshColor[3];
    const double* lineVertices;
    std::uint32_t lineVerticesLen;
    const std::uint32_t* lineIndices;
    std::uint32_t lineIndicesLen;
    std::int16_t lineWidth;
    std::uint16_t linePattern;
    std::uint8_t lineColor[3];
    const char* layerId;
    const char* layerName;
    std::uint32_t drawOrder;
};

static_assert(std::is_standard_layout_v<ElementPtr> && std::is_trivially_copyable_v<ElementPtr>);
static_assert(sizeof(ElementPtr) == 136 && alignof(ElementPtr) == 8);
static_assert(offsetof(ElementPtr, dbId) == 0x00);
static_assert(offsetof(ElementPtr, meshVertices) == 0x08);
static_assert(offsetof(ElementPtr, meshVerticesLen) == 0x10);
static_assert(offsetof(ElementPtr, meshNormals) == 0x18);
static_assert(offsetof(ElementPtr, meshNormalsLen) == 0x20);
static_assert(offsetof(ElementPtr, meshIndices) == 0x28);
static_assert(offsetof(ElementPtr, meshIndicesLen) == 0x30);
static_assert(offsetof(ElementPtr, meshFaces) == 0x38);
static_assert(offsetof(ElementPtr, meshFacesLen) == 0x40);
static_assert(offsetof(ElementPtr, meshColor) == 0x44);
static_assert(offsetof(ElementPtr, lineVertices) == 0x48);
static_assert(offsetof(ElementPtr, lineVerticesLen) == 0x50);
static_assert(offsetof(ElementPtr, lineIndices) == 0x58);
static_assert(offsetof(ElementPtr, lineIndicesLen) == 0x60);
static_assert(offsetof(ElementPtr, lineWidth) == 0x64);
static_assert(offsetof(ElementPtr, linePattern) == 0x66);
static_assert(offsetof(ElementPtr, lineColor) == 0x68);
static_assert(offsetof(ElementPtr, layerId) == 0x70);
static_assert(offsetof(ElementPtr, layerName) == 0x78);
static_assert(offsetof(ElementPtr, drawOrder) == 0x80);

// A loaded drawing. Its only member is the shared pointer to the library's
// import state; the library exports no constructor or destructor: the owner
// creates it value-initialised (both words zero: no drawing) and destroying
// it releases that pointer the standard way. Load once, then query.
class DwgFile {
public:
    // Reads a DWG (R2000) or DXF drawing; other DWG versions give no elements.
    VESTORO_DWG_IMPORTER_API void loadDwg(const char* path) noexcept;
    // Reads a DGN (v7) drawing.
    VESTORO_DWG_IMPORTER_API void loadDgn(const char* path) noexcept;
    // Number of elements; 0 before a load. Never changes after the load.
    VESTORO_DWG_IMPORTER_API std::size_t size() const noexcept;
    // Element `index`; an index at or past size() gives a record with no
    // arrays and empty texts.
    VESTORO_DWG_IMPORTER_API ElementPtr at(std::size_t index) const noexcept;

private:
    friend struct detail::StateAccess;
    std::shared_ptr<detail::ImportState> state_;
};

static_assert(sizeof(DwgFile) == 16 && alignof(DwgFile) == 8);
static_assert(sizeof(std::size_t) == 8);

}  // namespace vestoro::dwg_importer
