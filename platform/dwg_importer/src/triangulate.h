// Triangulation of a planar polygon with holes (hatches, faces, solids) in
// O(n log n): a plane sweep cuts the polygon into monotone pieces along
// diagonals, and each piece is triangulated in linear time.
#pragma once

#include <cstdint>
#include <memory>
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
//
// The triangles cover the polygon exactly (holes left empty), or none are
// appended: an outer ring of no area, rings that cross themselves or each
// other, or any other outline the sweep cannot make sense of gives no
// triangles rather than wrong ones. Rings may touch themselves and each other
// at points; collinear and repeated points are fine. A hole of no area is
// ignored, and so is a hole whose topmost point lies outside the polygon
// (outside the outer ring, or inside another hole).
class Triangulator {
public:
    Triangulator();
    ~Triangulator();
    Triangulator(const Triangulator&) = delete;
    Triangulator& operator=(const Triangulator&) = delete;

    void run(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts,
             std::vector<std::uint32_t>& triangles);
    // The same by the sweep alone, without the small-polygon path.
    void run_sweep(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts,
                   std::vector<std::uint32_t>& triangles);

private:
    struct Work;
    std::unique_ptr<Work> work_;  // buffers reused from call to call
};

// Triangles and quads, most of what drawings fill, without the sweep: one
// ring of three or four points that is strictly convex. Appends exactly what
// the sweep appends and returns true; returns false, appending nothing, for
// anything else (the sweep's to decide). Triangulator::run tries it first.
bool triangulate_small(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts,
                       std::vector<std::uint32_t>& triangles);

// The same as Triangulator::run, with buffers of its own.
void triangulate(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts,
                 std::vector<std::uint32_t>& triangles);

}  // namespace vestoro::dwg_importer::detail
