#include "import_state.h"
#include "vestoro/dwg_importer/test_double.h"

#include <limits>
#include <utility>

namespace vestoro::dwg_importer {

namespace detail {

namespace {

constexpr char kEmptyText[] = "";

template <class T>
const T* pointer(const std::vector<T>& pool, std::size_t offset, std::uint32_t length) {
    return length == 0 ? nullptr : pool.data() + offset;
}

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
    if (index >= slots_.size()) return empty_element();
    const Slot& s = slots_[index];
    ElementPtr e{};
    e.dbId = texts_.data() + s.id;
    e.meshVertices = pointer(doubles_, s.mesh_vertices.offset, s.mesh_vertices.length);
    e.meshVerticesLen = s.mesh_vertices.length;
    e.meshNormals = pointer(floats_, s.mesh_normals.offset, s.mesh_normals.length);
    e.meshNormalsLen = s.mesh_normals.length;
    e.meshIndices = pointer(uints_, s.mesh_indices.offset, s.mesh_indices.length);
    e.meshIndicesLen = s.mesh_indices.length;
    e.meshFaces = pointer(uints_, s.mesh_faces.offset, s.mesh_faces.length);
    e.meshFacesLen = s.mesh_faces.length;
    e.meshColor[0] = s.mesh_color[0];
    e.meshColor[1] = s.mesh_color[1];
    e.meshColor[2] = s.mesh_color[2];
    e.lineVertices = pointer(doubles_, s.line_vertices.offset, s.line_vertices.length);
    e.lineVerticesLen = s.line_vertices.length;
    e.lineIndices = pointer(uints_, s.line_indices.offset, s.line_indices.length);
    e.lineIndicesLen = s.line_indices.length;
    e.lineWidth = s.line_width;
    e.linePattern = s.line_pattern;
    e.lineColor[0] = s.line_color[0];
    e.lineColor[1] = s.line_color[1];
    e.lineColor[2] = s.line_color[2];
    e.layerId = texts_.data() + s.layer_id;
    e.layerName = texts_.data() + s.layer_name;
    e.drawOrder = static_cast<std::uint32_t>(index);
    return e;
}

std::size_t DrawingState::text(std::string_view s) {
    const std::size_t at = texts_.size();
    texts_.append(s);
    texts_.push_back('\0');
    return at;
}

std::size_t DrawingState::interned(std::string_view s) {
    if (auto it = interned_.find(std::string(s)); it != interned_.end()) return it->second;
    const std::size_t at = text(s);
    interned_.emplace(std::string(s), at);
    return at;
}

bool DrawingState::add(const ElementDraft& d, const ElementAttributes& a) {
    if (!fits(d.mesh_vertices.size()) || !fits(d.mesh_normals.size()) || !fits(d.mesh_indices.size()) ||
        !fits(d.mesh_faces.size()) || !fits(d.line_vertices.size()) || !fits(d.line_indices.size()) ||
        !fits(slots_.size() + 1)) {
        return false;
    }
    Slot s;
    // Interned texts stay valid even if the rest of this element is undone.
    s.layer_id = interned(a.layer_id);
    s.layer_name = interned(a.layer_name);

    const std::size_t doubles = doubles_.size(), floats = floats_.size(), uints = uints_.size(),
                      texts = texts_.size();
    auto append = [](auto& pool, const auto& values) {
        Span span{pool.size(), static_cast<std::uint32_t>(values.size())};
        pool.insert(pool.end(), values.begin(), values.end());
        return span;
    };
    try {
        s.id = text(a.id);
        s.mesh_vertices = append(doubles_, d.mesh_vertices);
        s.mesh_normals = append(floats_, d.mesh_normals);
        s.mesh_indices = append(uints_, d.mesh_indices);
        s.mesh_faces = append(uints_, d.mesh_faces);
        s.line_vertices = append(doubles_, d.line_vertices);
        s.line_indices = append(uints_, d.line_indices);
        s.mesh_color = a.mesh_color;
        s.line_color = a.line_color;
        s.line_width = a.line_width;
        s.line_pattern = a.line_pattern;
        slots_.push_back(s);
    } catch (...) {
        doubles_.resize(doubles);
        floats_.resize(floats);
        uints_.resize(uints);
        texts_.resize(texts);
        throw;
    }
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
