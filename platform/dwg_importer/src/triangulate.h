// Triangulation of a planar polygon with holes (hatches, faces, solids) by
// ear clipping after the holes are bridged into the outer ring.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vestoro::dwg_importer::detail {

struct Point2 {
    double x = 0;
    double y = 0;
};

// `points` holds the rings one after another, without closing points; ring r
// is [ring_starts[r], ring_starts[r + 1]) (the last one ends at points.size()).
// Ring 0 is the outer ring, the others are holes; orientation does not matter.
// Appends index triples into `points`, counter-clockwise, to `triangles`.
// Degenerate input gives fewer triangles, never an error.
void triangulate(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts,
                 std::vector<std::uint32_t>& triangles);

}  // namespace vestoro::dwg_importer::detail
