/*
 * Stores a drawing's elements in a bump arena of anonymous memory mappings and hands them back as
 * ElementPtr records. DrawingState::add packs each element's arrays and id into one arena piece
 * and records its lengths in a fixed-size Stored entry; the entries sit in blocks of kBlock, also
 * taken from the arena, and `at` walks the piece in the same order to rebuild the pointers. Layer
 * ids and names are interned, so equal texts share one copy. `load` gives a DwgFile a fresh
 * DrawingState before reading, and test builds can install a RecordState that answers given
 * records.
 */
#include "import_state.h"
#include "vestoro/dwg_importer/test_double.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace vestoro::dwg_importer {

namespace detail {

namespace {

// Empty texts point here, so every text field of a record is a valid C string even when there is
// nothing in it.
constexpr char kEmptyText[] = "";

// Every stored length is a uint32_t; `add` refuses any array, or an element count, larger than
// that.
bool fits(std::size_t n) { return n <= std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

// The record for an index out of range or a missing state: null arrays with length 0, empty texts,
// and lineWidth -1, the value for no width.
ElementPtr empty_element() noexcept {
    ElementPtr e{};
    e.dbId = kEmptyText;
    e.layerId = kEmptyText;
    e.layerName = kEmptyText;
    e.lineWidth = -1;
    return e;
}

// The vectors keep their capacity, so the next element can reuse the same buffers.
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
    if (index >= count_) return empty_element();
    // index / kBlock picks the block and index % kBlock the slot, the same split that add uses to
    // fill them.
    const Stored& s = blocks_[index / kBlock][index % kBlock];
    const std::byte* at = s.data;
    // Returns the next array of `length` values of T from the element's piece and steps past it; a
    // zero length gives null and consumes no bytes, which matches add writing nothing for an empty
    // vector.
    auto next = [&at]<class T>(std::uint32_t length) -> const T* {
        if (length == 0) return nullptr;
        const auto* values = reinterpret_cast<const T*>(at);
        at += std::size_t{length} * sizeof(T);
        return values;
    };
    ElementPtr e{};
    // This order must match the puts in add: mesh vertices, line vertices, normals, mesh indices,
    // faces, line indices, then the id; changing one side without the other misreads every later
    // field.
    e.meshVertices = next.operator()<double>(s.mesh_vertices);
    e.meshVerticesLen = s.mesh_vertices;
    e.lineVertices = next.operator()<double>(s.line_vertices);
    e.lineVerticesLen = s.line_vertices;
    e.meshNormals = next.operator()<float>(s.mesh_normals);
    e.meshNormalsLen = s.mesh_normals;
    e.meshIndices = next.operator()<std::uint32_t>(s.mesh_indices);
    e.meshIndicesLen = s.mesh_indices;
    e.meshFaces = next.operator()<std::uint32_t>(s.mesh_faces);
    e.meshFacesLen = s.mesh_faces;
    e.lineIndices = next.operator()<std::uint32_t>(s.line_indices);
    e.lineIndicesLen = s.line_indices;
    // The id's bytes and their terminating zero follow the last array.
    e.dbId = reinterpret_cast<const char*>(at);
    std::memcpy(e.meshColor, s.mesh_color, 3);
    e.lineWidth = s.line_width;
    e.linePattern = s.line_pattern;
    std::memcpy(e.lineColor, s.line_color, 3);
    e.layerId = layers_[s.layer].id;
    e.layerName = layers_[s.layer].name;
    // The draw order is the index; add refuses a count that would not fit in 32 bits, so the cast
    // keeps the value.
    e.drawOrder = static_cast<std::uint32_t>(index);
    return e;
}

namespace {

constexpr std::size_t kPage = 4096;
// 2 MiB, the huge-page size that large mappings are aligned to.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Rounds n up to a multiple of `to`; 5000 with 4096 gives 8192.
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// Unmaps every chunk and large array the arena made, which ends the memory of every record taken
// from this state.
Arena::~Arena() {
    for (const Mapping& m : mappings_) ::munmap(m.at, m.size);
}

// A mapping of at least `bytes`; those of a huge page or more start on a
// huge-page boundary, so that all of them can be backed by huge pages.
std::byte* Arena::map(std::size_t bytes) {
    // Reserving first means push_back cannot throw once mmap has succeeded, so no mapping goes
    // unrecorded.
    mappings_.reserve(mappings_.size() + 1);
    if (bytes < kHugePage) {
        const std::size_t size = round_up(bytes, kPage);
        void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        mappings_.push_back({at, size});
        return static_cast<std::byte*>(at);
    }
    const std::size_t size = round_up(bytes, kHugePage);
    // Maps one huge page extra so that an aligned start lies inside. For example, base
    // 0x7f0000100000 and size 2 MiB give at 0x7f0000200000; the 1 MiB head before it and the 1 MiB
    // beyond at + size are unmapped.
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto* base = static_cast<std::byte*>(raw);
    auto* at = reinterpret_cast<std::byte*>(round_up(reinterpret_cast<std::uintptr_t>(base), kHugePage));
    if (at != base) ::munmap(base, static_cast<std::size_t>(at - base));
    if (const std::size_t tail = static_cast<std::size_t>(base + size + kHugePage - (at + size))) {
        ::munmap(at + size, tail);
    }
    // Advice only: without huge pages the memory is the same, only slower.
    ::madvise(at, size, MADV_HUGEPAGE);
    mappings_.push_back({at, size});
    return at;
}

void* Arena::allocate(std::size_t bytes, std::size_t align) {
    // Bytes needed to bring next_ up to `align`; next_ at 0x1003 with align 8 gives pad 5.
    const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    // A null next_ means no chunk has been mapped yet.
    if (!next_ || pad + bytes > left_) {
        // Large arrays get a mapping of their own; the current chunk stays open.
        if (bytes > next_chunk_ / 2) return map(bytes);  // page-aligned, aligned for any scalar
        // A new chunk gives up what was left of the old one; chunk sizes double up to kLastChunk,
        // so a few mappings serve many small elements.
        next_ = map(next_chunk_);
        left_ = next_chunk_;
        next_chunk_ = std::min(next_chunk_ * 2, kLastChunk);
        // The fresh chunk is page-aligned and bytes is at most half of it, so the retry succeeds
        // on the fast path.
        return allocate(bytes, align);
    }
    std::byte* at = next_ + pad;
    next_ = at + bytes;
    left_ -= pad + bytes;
    return at;
}

// Copies s with a terminating zero into the arena, with no alignment; the copy lives as long as
// the arena.
const char* Arena::text(std::string_view s) {
    auto* at = static_cast<char*>(allocate(s.size() + 1, 1));
    std::memcpy(at, s.data(), s.size());
    at[s.size()] = '\0';
    return at;
}

// The map's keys view the arena copy, not s, so they stay valid after the caller's string is gone.
const char* DrawingState::interned(std::string_view s) {
    if (auto it = interned_.find(s); it != interned_.end()) return it->second;
    const char* at = arena_.text(s);
    interned_.emplace(std::string_view(at, s.size()), at);
    return at;
}

// Layers are numbered in the order they are added; ElementAttributes::layer holds that number, and
// add checks it against the list.
std::uint32_t DrawingState::add_layer(std::string_view id, std::string_view name) {
    const Layer layer{interned(id), interned(name)};
    layers_.push_back(layer);
    return static_cast<std::uint32_t>(layers_.size() - 1);
}

bool DrawingState::add(const ElementDraft& d, const ElementAttributes& a) {
    // Every check comes before any allocation, so a refused element leaves the state unchanged.
    if (!fits(d.mesh_vertices.size()) || !fits(d.mesh_normals.size()) || !fits(d.mesh_indices.size()) ||
        !fits(d.mesh_faces.size()) || !fits(d.line_vertices.size()) || !fits(d.line_indices.size()) ||
        !fits(count_ + 1) || a.layer >= layers_.size()) {
        return false;
    }
    // The element's arrays and its id in one piece of the arena, the widest
    // values first so that none needs padding, in the order `at` reads them.
    // Arena memory an interrupted element leaves is only unused, never wrong.
    const std::size_t doubles = d.mesh_vertices.size() + d.line_vertices.size();
    const std::size_t floats = d.mesh_normals.size();
    const std::size_t uints = d.mesh_indices.size() + d.mesh_faces.size() + d.line_indices.size();
    static_assert(alignof(double) >= alignof(float) && alignof(float) == alignof(std::uint32_t));
    // One allocation for the whole element: 12 mesh-vertex doubles, 12 normals, 6 indices, 2 faces
    // and the id "1A" need 96 + 48 + 32 + 3 = 179 bytes.
    auto* const data = static_cast<std::byte*>(arena_.allocate(
        doubles * sizeof(double) + floats * sizeof(float) + uints * sizeof(std::uint32_t) + a.id.size() + 1,
        alignof(double)));
    std::byte* at = data;
    auto put = [&at]<class T>(const std::vector<T>& values) {
        if (values.empty()) return;
        std::memcpy(at, values.data(), values.size() * sizeof(T));
        at += values.size() * sizeof(T);
    };
    put(d.mesh_vertices);
    put(d.line_vertices);
    put(d.mesh_normals);
    put(d.mesh_indices);
    put(d.mesh_faces);
    put(d.line_indices);
    // An empty id still gets its terminator, so dbId is an empty C string.
    if (!a.id.empty()) std::memcpy(at, a.id.data(), a.id.size());
    at[a.id.size()] = std::byte{0};

    // A new block starts each time the count reaches a multiple of kBlock; blocks never move, so
    // `at` can index them directly, and the reserve keeps push_back from throwing after the arena
    // allocation.
    if (count_ % kBlock == 0) {
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(static_cast<Stored*>(arena_.allocate(kBlock * sizeof(Stored), alignof(Stored))));
    }
    Stored& s = blocks_.back()[count_ % kBlock];
    s.data = data;
    s.mesh_vertices = static_cast<std::uint32_t>(d.mesh_vertices.size());
    s.mesh_normals = static_cast<std::uint32_t>(d.mesh_normals.size());
    s.mesh_indices = static_cast<std::uint32_t>(d.mesh_indices.size());
    s.mesh_faces = static_cast<std::uint32_t>(d.mesh_faces.size());
    s.line_vertices = static_cast<std::uint32_t>(d.line_vertices.size());
    s.line_indices = static_cast<std::uint32_t>(d.line_indices.size());
    s.layer = a.layer;
    s.line_width = a.line_width;
    s.line_pattern = a.line_pattern;
    std::memcpy(s.mesh_color, a.mesh_color.data(), 3);
    std::memcpy(s.line_color, a.line_color.data(), 3);
    // Only now does the entry come inside the range that at() answers, so the count never covers a
    // half-filled entry.
    ++count_;
    return true;
}

namespace {

// Reads into a fresh state that becomes the file's state even when reading
// stops early, so the elements read so far stay available.
void load(std::shared_ptr<ImportState>& slot, const char* path, DrawingKind kind) noexcept {
    try {
        // The old drawing is dropped before the new one takes memory, unless another owner still
        // shares it.
        slot.reset();
        auto state = std::make_shared<DrawingState>();
        slot = state;
        // With a null path nothing is read, leaving an empty state of size 0.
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
    // Holds the memory the records point into; it is never read, only kept alive.
    std::shared_ptr<const void> storage_;
};
#endif

}  // namespace

}  // namespace detail

void DwgFile::loadDwg(const char* path) noexcept { detail::load(state_, path, detail::DrawingKind::DwgOrDxf); }

void DwgFile::loadDgn(const char* path) noexcept { detail::load(state_, path, detail::DrawingKind::Dgn); }

// A value-initialised DwgFile has no state, so it answers 0 and empty records before any load.
std::size_t DwgFile::size() const noexcept { return state_ ? state_->size() : 0; }

ElementPtr DwgFile::at(std::size_t index) const noexcept {
    return state_ ? state_->at(index) : detail::empty_element();
}

#ifdef VESTORO_TEST_BUILD
void test_double::install(DwgFile& file, std::vector<ElementPtr> records, std::shared_ptr<const void> storage) {
    // StateAccess reaches the private state_; the state it replaces, with its memory, is released
    // once nothing else shares it.
    detail::StateAccess::of(file) = std::make_shared<detail::RecordState>(std::move(records), std::move(storage));
}
#endif

}  // namespace vestoro::dwg_importer
