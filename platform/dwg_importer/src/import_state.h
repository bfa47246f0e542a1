// The library's import state behind a DwgFile, and the drawing state that a
// load fills: every array and text of every element in a few shared pools,
// so that a load makes few allocations and `at` is a few additions.
#pragma once

#include "vestoro/dwg_importer/dwg_file.h"

#include <array>
#include <cstddef>
#include <cstdint>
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
    std::string_view layer_id;
    std::string_view layer_name;
    Rgb mesh_color{};
    Rgb line_color{};
    std::int16_t line_width = -1;
    std::uint16_t line_pattern = 0;
};

class DrawingState final : public ImportState {
public:
    std::size_t size() const noexcept override { return slots_.size(); }
    ElementPtr at(std::size_t index) const noexcept override;

    // Appends one element; all or nothing. False (and nothing added) when an
    // array is too long for the record's 32-bit lengths.
    bool add(const ElementDraft& draft, const ElementAttributes& attributes);

private:
    struct Span {
        std::size_t offset = 0;
        std::uint32_t length = 0;
    };
    struct Slot {
        std::size_t id = 0;
        Span mesh_vertices, mesh_normals, mesh_indices, mesh_faces;
        Span line_vertices, line_indices;
        std::size_t layer_id = 0;
        std::size_t layer_name = 0;
        Rgb mesh_color{};
        Rgb line_color{};
        std::int16_t line_width = -1;
        std::uint16_t line_pattern = 0;
    };

    std::size_t text(std::string_view s);
    // Layer texts repeat on many elements: stored once.
    std::size_t interned(std::string_view s);

    std::vector<double> doubles_;
    std::vector<float> floats_;
    std::vector<std::uint32_t> uints_;
    std::string texts_;
    std::vector<Slot> slots_;
    std::unordered_map<std::string, std::size_t> interned_;
};

enum class DrawingKind { DwgOrDxf, Dgn };

// Reads `path` into `state`, adding the elements as they are read. May throw
// (allocation); what was added before stays.
void read_drawing(const char* path, DrawingKind kind, DrawingState& state);

}  // namespace vestoro::dwg_importer::detail
