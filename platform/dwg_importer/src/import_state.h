// The library's import state behind a DwgFile, and the drawing state that a
// load fills: every array and text of every element in large chunks of
// memory that never move, so that a load makes few allocations and `at`
// makes a record from a compact stored one in O(1).
#pragma once

#include "vestoro/dwg_importer/dwg_file.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vestoro::dwg_importer::detail {

class ImportState {
public:
    virtual ~ImportState() = default;
    virtual std::size_t size() const noexcept = 0;
    virtual ElementPtr at(std::size_t index) const noexcept = 0;
};

struct StateAccess {
    static std::shared_ptr<ImportState>& of(DwgFile& file) { return file.state_; }
};

// A record with no arrays and empty texts.
ElementPtr empty_element() noexcept;

using Rgb = std::array<std::uint8_t, 3>;

// One element under construction; the reader reuses it for every feature.
struct ElementDraft {
    std::vector<double> mesh_vertices;
    std::vector<float> mesh_normals;
    std::vector<std::uint32_t> mesh_indices;
    std::vector<std::uint32_t> mesh_faces;
    std::vector<double> line_vertices;
    std::vector<std::uint32_t> line_indices;
    std::uint32_t polygons = 0;  // polygons meshed so far: the next face number

    bool empty() const { return mesh_vertices.empty() && line_vertices.empty(); }
    void clear();
};

struct ElementAttributes {
    std::string_view id;
    std::uint32_t layer = 0;  // from DrawingState::add_layer
    Rgb mesh_color{};
    Rgb line_color{};
    std::int16_t line_width = -1;
    std::uint16_t line_pattern = 0;
};

// Memory that never moves once handed out: records point straight into it.
// Chunks are mapped directly and grow geometrically; from 2 MiB on they ask
// for transparent huge pages, since a large drawing otherwise spends much of
// its load on first-touch page faults of memory it keeps.
class Arena {
public:
    Arena() = default;
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    void* allocate(std::size_t bytes, std::size_t align);
    const char* text(std::string_view s);

private:
    static constexpr std::size_t kFirstChunk = std::size_t{1} << 18;
    static constexpr std::size_t kLastChunk = std::size_t{1} << 23;

    struct Mapping {
        void* at;
        std::size_t size;
    };
    std::byte* map(std::size_t bytes);

    std::vector<Mapping> mappings_;
    std::size_t next_chunk_ = kFirstChunk;
    std::byte* next_ = nullptr;
    std::size_t left_ = 0;
};

class DrawingState final : public ImportState {
public:
    std::size_t size() const noexcept override { return count_; }
    ElementPtr at(std::size_t index) const noexcept override;

    // Appends one element; all or nothing. False (and nothing added) when an
    // array is too long for the record's 32-bit lengths, or the layer is not
    // one of add_layer's.
    bool add(const ElementDraft& draft, const ElementAttributes& attributes);

    // A layer's id and name, each text stored once however many layers
    // share it; elements name the layer by the number returned, which the
    // reader keeps per layer, so an element costs no lookup here.
    std::uint32_t add_layer(std::string_view id, std::string_view name);

private:
    const char* interned(std::string_view s);

    // What `at` makes a record of: its arrays and id lie in one piece of the
    // arena, in the order add writes them, so one pointer and the lengths
    // give every address. A third of a record's size: a load's memory is
    // fresh, and each byte of it costs a first-touch page fault.
    struct Stored {
        const std::byte* data;
        std::uint32_t mesh_vertices, mesh_normals, mesh_indices, mesh_faces, line_vertices, line_indices;
        std::uint32_t layer;
        std::int16_t line_width;
        std::uint16_t line_pattern;
        std::uint8_t mesh_color[3], line_color[3];
    };
    struct Layer {
        const char* id;
        const char* name;
    };

    static constexpr std::size_t kBlock = 4096;  // records per block

    Arena arena_;
    // Blocks of records in the arena: growing moves no record.
    std::vector<Stored*> blocks_;
    std::size_t count_ = 0;
    std::vector<Layer> layers_;
    // Keyed by the arena's own copies, so a lookup allocates nothing.
    std::unordered_map<std::string_view, const char*> interned_;
};

enum class DrawingKind { DwgOrDxf, Dgn };

// Reads the drawing `name` into `state`, adding the elements as they are
// read. The name must resolve to an existing local regular file; any other
// name reads nothing. May throw (allocation); what was added before stays.
void read_drawing(const char* name, DrawingKind kind, DrawingState& state);

}  // namespace vestoro::dwg_importer::detail
