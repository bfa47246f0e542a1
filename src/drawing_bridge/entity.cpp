/*
 * Turns a library element into an Entity that owns copies of all its data. check_texts validates
 * the three texts as UTF-8 in a fixed order, and to_entity runs it first, then copies the mesh and
 * line arrays and the texts. A mesh or line is made only when its vertex count is not 0; its other
 * arrays may still be empty.
 */
#include "drawing_bridge/drawing_bridge.h"

#include "vestoro/text/unicode.h"

namespace vestoro::drawing_bridge {

namespace {

// One allocation and one block copy; a pointer beside a length of 0 is not read.
template <class T>
std::vector<T> copy_array(const T* values, std::uint32_t length) {
    // Returning before the pointer is touched lets values be null when length is 0.
    if (length == 0) return {};
    return std::vector<T>(values, values + length);
}

EntityColor color_of(const std::uint8_t (&rgb)[3]) { return {rgb[0], rgb[1], rgb[2]}; }

}  // namespace

std::expected<void, BatchFailure> check_texts(const ElementPtr& e) {
    // The first failing text decides the error: an element whose id and layer name are both
    // invalid fails with kBadDbId. Each text must be a non-null, NUL-terminated pointer, as a
    // string_view built from a char pointer requires.
    if (!text::is_valid_utf8(std::string_view(e.dbId))) return std::unexpected(BatchFailure{kBadDbId});
    if (!text::is_valid_utf8(std::string_view(e.layerId))) return std::unexpected(BatchFailure{kBadLayerId});
    if (!text::is_valid_utf8(std::string_view(e.layerName))) return std::unexpected(BatchFailure{kBadLayerName});
    return {};
}

std::expected<Entity, BatchFailure> to_entity(const ElementPtr& e) {
    // The texts are checked before anything is copied: a failing element
    // costs no copies, and the failure is the same.
    if (auto checked = check_texts(e); !checked) return std::unexpected(checked.error());
    // These views measure the texts up to their first NUL; the copies below stop there too.
    const std::string_view id(e.dbId);
    const std::string_view layer_id(e.layerId);
    const std::string_view layer_name(e.layerName);

    Entity entity;
    // The vertex count alone decides: meshVerticesLen 0 with meshIndicesLen 6 gives no mesh, and
    // the indices are never read.
    if (e.meshVerticesLen != 0) {
        entity.mesh.emplace(MeshGeometry{
            .vertices = copy_array(e.meshVertices, e.meshVerticesLen),
            .normals = copy_array(e.meshNormals, e.meshNormalsLen),
            .indices = copy_array(e.meshIndices, e.meshIndicesLen),
            .faces = copy_array(e.meshFaces, e.meshFacesLen),
            .color = color_of(e.meshColor),
        });
    }
    if (e.lineVerticesLen != 0) {
        entity.line.emplace(LineGeometry{
            .vertices = copy_array(e.lineVertices, e.lineVerticesLen),
            .indices = copy_array(e.lineIndices, e.lineIndicesLen),
            .color = color_of(e.lineColor),
            .width = e.lineWidth,
            .pattern = e.linePattern,
        });
    }
    entity.id.assign(id);
    entity.layer.id.assign(layer_id);
    entity.layer.name.assign(layer_name);
    entity.drawOrder = e.drawOrder;
    return entity;
}

}  // namespace vestoro::drawing_bridge
