#include "import_state.h"
#include "vestoro/dwg_importer/test_double.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace vestoro::dwg_importer {

namespace detail {

namespace {

constexpr char kEmptyText[] = "";

bool fits(std::size_t n) { return n <= std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

ElementPtr empty_element() noexcept {
    ElementPtr e{};
    e.dbId = kEmptyText;
    e.layerId = kEmptyText;
    e.layerName = kEmptyText;
    e.lineWidth = -1;
    return e;
}

void ElementDraft::clear() {
    mesh_vertices.clear();
    mesh_normals.clear();
    mesh_indices.clear();
    mesh_faces.clear();
    line_vertices.clear();
    line_indices.clear();
    polygons = 0;
}

ElementPtr DrawingState::at(std::size_t index) const noexcept {
    return index < count_ ? blocks_[index / kBlock][index % kBlock] : empty_element();
}

void* Arena::allocate(std::size_t bytes, std::size_t align) {
    const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    if (!next_ || pad + bytes > left_) {
        // Large arrays get a chunk of their own; the current one stays open.
        const std::size_t size = std::max(bytes, kChunk);
        chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
        std::byte* chunk = chunks_.back().get();  // aligned for any scalar
        if (size > kChunk) return chunk;
        next_ = chunk;
        left_ = size;
        return allocate(bytes, align);
    }
    std::byte* at = next_ + pad;
    next_ = at + bytes;
    left_ -= pad + bytes;
    return at;
}

const char* Arena::text(std::string_view s) {
    auto* at = static_cast<char*>(allocate(s.size() + 1, 1));
    std::memcpy(at, s.data(), s.size());
    at[s.size()] = '\0';
    return at;
}

const char* DrawingState::interned(std::string_view s) {
    if (auto it = interned_.find(s); it != interned_.end()) return it->second;
    const char* at = arena_.text(s);
    interned_.emplace(std::string_view(at, s.size()), at);
    return at;
}

bool DrawingState::add(const ElementDraft& d, const ElementAttributes& a) {
    if (!fits(d.mesh_vertices.size()) || !fits(d.mesh_normals.size()) || !fits(d.mesh_indices.size()) ||
        !fits(d.mesh_faces.size()) || !fits(d.line_vertices.size()) || !fits(d.line_indices.size()) ||
        !fits(count_ + 1)) {
        return false;
    }
    // Arena memory an interrupted element leaves is only unused, never wrong.
    ElementPtr e{};
    e.layerId = interned(a.layer_id);
    e.layerName = interned(a.layer_name);
    e.dbId = arena_.text(a.id);
    e.meshVertices = arena_.copy(d.mesh_vertices);
    e.meshVerticesLen = static_cast<std::uint32_t>(d.mesh_vertices.size());
    e.meshNormals = arena_.copy(d.mesh_normals);
    e.meshNormalsLen = static_cast<std::uint32_t>(d.mesh_normals.size());
    e.meshIndices = arena_.copy(d.mesh_indices);
    e.meshIndicesLen = static_cast<std::uint32_t>(d.mesh_indices.size());
    e.meshFaces = arena_.copy(d.mesh_faces);
    e.meshFacesLen = static_cast<std::uint32_t>(d.mesh_faces.size());
    std::memcpy(e.meshColor, a.mesh_color.data(), 3);
    e.lineVertices = arena_.copy(d.line_vertices);
    e.lineVerticesLen = static_cast<std::uint32_t>(d.line_vertices.size());
    e.lineIndices = arena_.copy(d.line_indices);
    e.lineIndicesLen = static_cast<std::uint32_t>(d.line_indices.size());
    e.lineWidth = a.line_width;
    e.linePattern = a.line_pattern;
    std::memcpy(e.lineColor, a.line_color.data(), 3);
    e.drawOrder = static_cast<std::uint32_t>(count_);
    if (count_ % kBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<ElementPtr[]>(kBlock));
    blocks_.back()[count_ % kBlock] = e;
    ++count_;
    return true;
}

namespace {

// Reads into a fresh state that becomes the file's state even when reading
// stops early, so the elements read so far stay available.
void load(std::shared_ptr<ImportState>& slot, const char* path, DrawingKind kind) noexcept {
    try {
        slot.reset();
        auto state = std::make_shared<DrawingState>();
        slot = state;
        if (path) read_drawing(path, kind, *state);
    } catch (...) {
        // The library has no error channel: what was read stays, the rest is lost.
    }
}

#ifdef VESTORO_TEST_BUILD
class RecordState final : public ImportState {
public:
    RecordState(std::vector<ElementPtr> records, std::shared_ptr<const void> storage)
        : records_(std::move(records)), storage_(std::move(storage)) {}
    std::size_t size() const noexcept override { return records_.size(); }
    ElementPtr at(std::size_t index) const noexcept override {
        return index < records_.size() ? records_[index] : empty_element();
    }

private:
    std::vector<ElementPtr> records_;
    std::shared_ptr<const void> storage_;
};
#endif

}  // namespace

}  // namespace detail

void DwgFile::loadDwg(const char* path) noexcept { detail::load(state_, path, detail::DrawingKind::DwgOrDxf); }

void DwgFile::loadDgn(const char* path) noexcept { detail::load(state_, path, detail::DrawingKind::Dgn); }

std::size_t DwgFile::size() const noexcept { return state_ ? state_->size() : 0; }

ElementPtr DwgFile::at(std::size_t index) const noexcept {
    return state_ ? state_->at(index) : detail::empty_element();
}

#ifdef VESTORO_TEST_BUILD
void test_double::install(DwgFile& file, std::vector<ElementPtr> records, std::shared_ptr<const void> storage) {
    detail::StateAccess::of(file) = std::make_shared<detail::RecordState>(std::move(records), std::move(storage));
}
#endif

}  // namespace vestoro::dwg_importer
