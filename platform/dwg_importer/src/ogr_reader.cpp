// Reading a drawing with OGR: features become elements (see dwg_file.h).

#include "import_state.h"
#include "style.h"
#include "triangulate.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <strings.h>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vestoro::dwg_importer::detail {

namespace {

constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint32_t>::max();

void register_drivers() {
    static const bool registered = [] {
        RegisterOGRDXF();
        RegisterOGRCAD();
        RegisterOGRDGN();
        return true;
    }();
    (void)registered;
}

// OGR reports damaged input through its error handler; the library has no
// error channel, and the program writes nothing of it to standard error.
class QuietErrors {
public:
    QuietErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~QuietErrors() { CPLPopErrorHandler(); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
};

// A reader option for this thread only, restored afterwards: loads of other
// drawings on other threads keep their own.
class ThreadOption {
public:
    ThreadOption(const char* key, const char* value) : key_(key) {
        if (const char* old = CPLGetThreadLocalConfigOption(key, nullptr)) old_ = old;
        CPLSetThreadLocalConfigOption(key, value);
    }
    ~ThreadOption() { CPLSetThreadLocalConfigOption(key_, old_ ? old_->c_str() : nullptr); }
    ThreadOption(const ThreadOption&) = delete;
    ThreadOption& operator=(const ThreadOption&) = delete;

private:
    const char* key_;
    std::optional<std::string> old_;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A drawing is a local file. GDAL reads names such as "/vsicurl/http://…",
// "/vsizip/…", "/vsimem/…" or "/vsistdin/" through its virtual file systems,
// so the name is resolved first and GDAL gets the canonical path of an
// existing regular file (opened without blocking, so a FIFO or a device is
// turned away rather than waited on), and the start of the file for
// dxf_text_is_utf8. Anything else is no drawing.
struct LocalFile {
    std::string path;
    std::string head;
};

std::optional<LocalFile> local_file(const char* name) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(name, nullptr), &std::free);
    if (!resolved) return std::nullopt;
    LocalFile file{resolved.get(), {}};
    // A real folder at the root named like a virtual file system would still be read as one.
    if (strncasecmp(file.path.c_str(), "/vsi", 4) == 0) return std::nullopt;
    const int fd = open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        file.head.resize(16384);
        const ssize_t n = pread(fd, file.head.data(), file.head.size(), 0);
        file.head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    close(fd);
    if (!regular) return std::nullopt;
    return file;
}

// DXF files of version R2007 (AC1021) and later hold UTF-8 text whatever
// their $DWGCODEPAGE says; OGR would decode them by the code page. The
// header variable comes first in the file.
bool dxf_text_is_utf8(std::string_view head) {
    std::size_t at = head.find("$ACADVER");
    if (at == std::string_view::npos) return false;
    auto next_line = [&]() -> std::optional<std::string_view> {
        const std::size_t eol = head.find('\n', at);
        if (eol == std::string_view::npos) return std::nullopt;
        at = eol + 1;
        const std::size_t end = head.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        return trim(head.substr(at, end - at));
    };
    const auto code = next_line();
    const auto value = next_line();
    if (!code || !value || *code != "1" || !value->starts_with("AC")) return false;
    int version = 0;
    const auto digits = value->substr(2);
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    return r.ec == std::errc{} && version >= 1021;
}

enum class Source { Dxf, Cad, Dgn };

struct Vec3 {
    double x, y, z;
};

class FeatureReader {
public:
    FeatureReader(DrawingState& state, Source source, bool several_layers)
        : state_(state), source_(source), several_layers_(several_layers) {}

    void read_layer(OGRLayer& layer, int layer_number) {
        layer.ResetReading();
        OGRFeatureDefn* defn = layer.GetLayerDefn();
        const int handle_field = source_ == Source::Dxf ? defn->GetFieldIndex("EntityHandle") : -1;
        const int layer_field = source_ == Source::Dxf ? defn->GetFieldIndex("Layer") : -1;
        const int level_field = source_ == Source::Dgn ? defn->GetFieldIndex("Level") : -1;
        const std::string ogr_layer_name = layer.GetName() ? layer.GetName() : "";
        std::optional<std::uint32_t> cad_layer;  // the state's number for this layer

        while (OGRFeatureUniquePtr feature{layer.GetNextFeature()}) {
            const OGRGeometry* geometry = feature->GetGeometryRef();
            if (!geometry) continue;
            std::unique_ptr<OGRGeometry> linear;
            if (geometry->hasCurveGeometry(TRUE)) {
                linear.reset(geometry->getLinearGeometry());
                if (!linear) continue;
                geometry = linear.get();
            }
            const FeatureStyle& style = style_of(feature->GetStyleString());
            // DXF and DWG polygons are surfaces (faces, solids, hatches); a
            // DGN shape is filled only when its style has a brush.
            draft_.clear();
            add_geometry(*geometry, source_ != Source::Dgn || style.has_brush);
            if (draft_.empty()) continue;

            const char* handle = handle_field >= 0 && feature->IsFieldSetAndNotNull(handle_field)
                                     ? feature->GetFieldAsString(handle_field)
                                     : nullptr;
            std::string_view id;
            if (handle && *handle) {
                id = handle;
            } else {
                id_ = several_layers_ ? std::to_string(layer_number) + ":" : std::string();
                id_ += std::to_string(feature->GetFID());
                id = id_;
            }

            std::uint32_t layer = 0;
            switch (source_) {
                case Source::Dxf: {
                    const char* name = layer_field >= 0 && feature->IsFieldSetAndNotNull(layer_field)
                                           ? feature->GetFieldAsString(layer_field)
                                           : "0";
                    // OGR does not give the layer table; layers are numbered
                    // as they first appear.
                    auto it = dxf_layers_.find(std::string_view(name));
                    if (it == dxf_layers_.end()) {
                        const std::uint32_t added = state_.add_layer(std::to_string(dxf_layers_.size()), name);
                        it = dxf_layers_.emplace(name, added).first;
                    }
                    layer = it->second;
                    break;
                }
                case Source::Cad:
                    if (!cad_layer) cad_layer = state_.add_layer(std::to_string(layer_number), ogr_layer_name);
                    layer = *cad_layer;
                    break;
                case Source::Dgn: {
                    const int level = level_field >= 0 && feature->IsFieldSetAndNotNull(level_field)
                                          ? feature->GetFieldAsInteger(level_field)
                                          : 0;
                    auto it = dgn_levels_.find(level);
                    if (it == dgn_levels_.end()) {
                        const std::string number = std::to_string(level);
                        const std::uint32_t added = state_.add_layer(number, "Level " + number);
                        it = dgn_levels_.emplace(level, added).first;
                    }
                    layer = it->second;
                    break;
                }
            }

            ElementAttributes a;
            a.id = id;
            a.layer = layer;
            a.line_color = style.has_pen_color ? style.pen_color : style.has_brush ? style.brush_color : Rgb{};
            a.mesh_color = style.has_brush ? style.brush_color : style.has_pen_color ? style.pen_color : Rgb{};
            a.line_width = style.width;
            a.line_pattern = style.pattern;
            state_.add(draft_, a);
        }
    }

private:
    // Drawings use a few styles over and over: each is parsed once.
    const FeatureStyle& style_of(const char* style_string) {
        const std::string_view key = style_string ? style_string : "";
        if (auto it = styles_.find(key); it != styles_.end()) return it->second;
        return styles_.emplace(std::string(key), parse_style(style_string)).first->second;
    }

    void add_geometry(const OGRGeometry& g, bool polygons_as_mesh) {
        switch (wkbFlatten(g.getGeometryType())) {
            case wkbLineString:
            case wkbLinearRing:
                add_line(*g.toSimpleCurve());
                break;
            case wkbPolygon:
            case wkbTriangle: {
                const OGRPolygon& p = *g.toPolygon();
                if (polygons_as_mesh) {
                    add_polygon(p);
                } else {
                    if (const OGRLinearRing* r = p.getExteriorRing()) add_line(*r);
                    for (int i = 0; i < p.getNumInteriorRings(); ++i) {
                        if (const OGRLinearRing* r = p.getInteriorRing(i)) add_line(*r);
                    }
                }
                break;
            }
            case wkbMultiLineString:
            case wkbMultiPolygon:
            case wkbMultiCurve:
            case wkbMultiSurface:
            case wkbGeometryCollection: {
                const OGRGeometryCollection& c = *g.toGeometryCollection();
                for (int i = 0; i < c.getNumGeometries(); ++i) {
                    if (const OGRGeometry* part = c.getGeometryRef(i)) add_geometry(*part, polygons_as_mesh);
                }
                break;
            }
            case wkbPolyhedralSurface:
            case wkbTIN: {
                const OGRPolyhedralSurface& s = *g.toPolyhedralSurface();
                for (int i = 0; i < s.getNumGeometries(); ++i) {
                    if (const OGRGeometry* patch = s.getGeometryRef(i)) add_geometry(*patch, true);
                }
                break;
            }
            default:
                break;  // points carry nothing to draw as a line or a mesh
        }
    }

    void add_line(const OGRSimpleCurve& c) {
        const int n = c.getNumPoints();
        if (n < 2) return;
        const std::uint64_t base = draft_.line_vertices.size() / 3;
        if (base + static_cast<std::uint64_t>(n) > kMaxIndex) return;
        for (int i = 0; i < n; ++i) {
            draft_.line_vertices.push_back(c.getX(i));
            draft_.line_vertices.push_back(c.getY(i));
            draft_.line_vertices.push_back(c.getZ(i));
        }
        for (int i = 0; i + 1 < n; ++i) {
            draft_.line_indices.push_back(static_cast<std::uint32_t>(base + i));
            draft_.line_indices.push_back(static_cast<std::uint32_t>(base + i + 1));
        }
    }

    // Collects a ring's corners: no repeated neighbours, no closing point.
    void collect_ring(const OGRLinearRing& ring) {
        const std::size_t first = corners_.size();
        const int n = ring.getNumPoints();
        for (int i = 0; i < n; ++i) {
            const Vec3 v{ring.getX(i), ring.getY(i), ring.getZ(i)};
            if (corners_.size() > first) {
                const Vec3& last = corners_.back();
                if (last.x == v.x && last.y == v.y && last.z == v.z) continue;
            }
            corners_.push_back(v);
        }
        while (corners_.size() > first + 1) {
            const Vec3 &a = corners_[first], &b = corners_.back();
            if (a.x != b.x || a.y != b.y || a.z != b.z) break;
            corners_.pop_back();
        }
        if (corners_.size() - first < 3) corners_.resize(first);
    }

    void add_polygon(const OGRPolygon& p) {
        corners_.clear();
        ring_starts_.clear();
        const OGRLinearRing* outer = p.getExteriorRing();
        if (!outer) return;
        collect_ring(*outer);
        if (corners_.empty()) return;
        ring_starts_.push_back(0);
        for (int i = 0; i < p.getNumInteriorRings(); ++i) {
            const OGRLinearRing* hole = p.getInteriorRing(i);
            if (!hole) continue;
            const std::size_t before = corners_.size();
            collect_ring(*hole);
            if (corners_.size() > before) ring_starts_.push_back(static_cast<std::uint32_t>(before));
        }

        // Newell's normal of the outer ring, about its first corner for precision.
        const Vec3 origin = corners_[0];
        const std::size_t outer_end = ring_starts_.size() > 1 ? ring_starts_[1] : corners_.size();
        double nx = 0, ny = 0, nz = 0;
        for (std::size_t i = 0; i < outer_end; ++i) {
            const Vec3& a = corners_[i];
            const Vec3& b = corners_[i + 1 < outer_end ? i + 1 : 0];
            const double ax = a.x - origin.x, ay = a.y - origin.y, az = a.z - origin.z;
            const double bx = b.x - origin.x, by = b.y - origin.y, bz = b.z - origin.z;
            nx += (ay - by) * (az + bz);
            ny += (az - bz) * (ax + bx);
            nz += (ax - bx) * (ay + by);
        }
        const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
        if (!(length > 0) || !std::isfinite(length)) return;
        const std::array<double, 3> normal{nx / length, ny / length, nz / length};

        // Project onto the plane of the two axes the normal leans on least,
        // in cyclic order, so that counter-clockwise there faces +axis.
        int axis = 0;
        if (std::abs(normal[1]) > std::abs(normal[axis])) axis = 1;
        if (std::abs(normal[2]) > std::abs(normal[axis])) axis = 2;
        const int u = (axis + 1) % 3, v = (axis + 2) % 3;
        flat_.clear();
        for (const Vec3& c : corners_) {
            const std::array<double, 3> r{c.x - origin.x, c.y - origin.y, c.z - origin.z};
            flat_.push_back({r[u], r[v]});
        }
        triangles_.clear();
        triangulator_.run(flat_, ring_starts_, triangles_);
        if (triangles_.empty()) return;

        const std::uint64_t base = draft_.mesh_vertices.size() / 3;
        if (base + corners_.size() > kMaxIndex) return;
        for (const Vec3& c : corners_) {
            draft_.mesh_vertices.push_back(c.x);
            draft_.mesh_vertices.push_back(c.y);
            draft_.mesh_vertices.push_back(c.z);
            draft_.mesh_normals.push_back(static_cast<float>(normal[0]));
            draft_.mesh_normals.push_back(static_cast<float>(normal[1]));
            draft_.mesh_normals.push_back(static_cast<float>(normal[2]));
        }
        const bool flip = normal[axis] < 0;
        for (std::size_t t = 0; t < triangles_.size(); t += 3) {
            draft_.mesh_indices.push_back(static_cast<std::uint32_t>(base + triangles_[t]));
            draft_.mesh_indices.push_back(static_cast<std::uint32_t>(base + triangles_[t + (flip ? 2 : 1)]));
            draft_.mesh_indices.push_back(static_cast<std::uint32_t>(base + triangles_[t + (flip ? 1 : 2)]));
            draft_.mesh_faces.push_back(draft_.polygons);
        }
        ++draft_.polygons;
    }

    DrawingState& state_;
    const Source source_;
    const bool several_layers_;
    ElementDraft draft_;
    std::string id_;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // The state's numbers for the layers seen so far.
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> dxf_layers_;
    std::unordered_map<int, std::uint32_t> dgn_levels_;
    std::unordered_map<std::string, FeatureStyle, TextHash, std::equal_to<>> styles_;
    std::vector<Vec3> corners_;
    std::vector<std::uint32_t> ring_starts_;
    std::vector<Point2> flat_;
    std::vector<std::uint32_t> triangles_;
    Triangulator triangulator_;
};

}  // namespace

void read_drawing(const char* name, DrawingKind kind, DrawingState& state) {
    const std::optional<LocalFile> file = local_file(name);
    if (!file) return;
    register_drivers();
    QuietErrors quiet;
    // Nothing but the one file is read: no listing of its folder for
    // siblings, and the curl-based file systems open no name at all.
    const ThreadOption no_listing("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR");
    const ThreadOption no_curl("CPL_VSIL_CURL_ALLOWED_FILENAME", "/nothing/");
    std::optional<ThreadOption> merge, encoding;
    static constexpr const char* kDwgDrivers[] = {"DXF", "CAD", nullptr};
    static constexpr const char* kDgnDrivers[] = {"DGN", nullptr};
    if (kind == DrawingKind::DwgOrDxf) {
        // Each entity of an inserted block becomes its own element, with its
        // own layer and colour (they share the insert's handle).
        merge.emplace("DXF_MERGE_BLOCK_GEOMETRIES", "FALSE");
        if (dxf_text_is_utf8(file->head)) encoding.emplace("DXF_ENCODING", "UTF-8");
    }
    GDALDatasetUniquePtr dataset(GDALDataset::Open(file->path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                                   kind == DrawingKind::Dgn ? kDgnDrivers : kDwgDrivers,
                                                   nullptr, nullptr));
    if (!dataset) return;
    const std::string driver = dataset->GetDriver() ? dataset->GetDriver()->GetDescription() : "";
    const Source source = driver == "DGN" ? Source::Dgn : driver == "CAD" ? Source::Cad : Source::Dxf;
    const int layers = dataset->GetLayerCount();
    FeatureReader reader(state, source, layers > 1);
    for (int i = 0; i < layers; ++i) {
        if (OGRLayer* layer = dataset->GetLayer(i)) reader.read_layer(*layer, i);
    }
}

}  // namespace vestoro::dwg_importer::detail
