/*
 * Computes the default window icon while compiling, as a constant 32 x 32 RGBA pixel array that
 * default_window_icon hands out with its side lengths. Nothing is drawn at run time.
 */
#include "config/context.h"

#include <array>
#include <cstdint>

namespace vestoro::config {

namespace {

constexpr int kSide = 32;

// Squared distance from (px, py) to the segment (ax, ay)-(bx, by).
constexpr double segment_distance2(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    // Projects the point onto the segment's line as a fraction t of its length; clamping t to 0..1
    // makes points beyond an end measure to that end.
    double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    const double ex = px - (ax + t * dx), ey = py - (ay + t * dy);
    return ex * ex + ey * ey;
}

// A rounded teal square with a white "V", drawn when the program is compiled.
constexpr std::array<std::uint8_t, kSide * kSide * 4> draw_icon() {
    std::array<std::uint8_t, kSide * kSide * 4> px{};
    constexpr double radius = 7;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            // How far the pixel centre lies inside a corner zone, per axis: pixel (0, 0) has
            // centre 0.5, so qx = qy = 6.5, and 42.25 + 42.25 = 84.5 > 49 puts it outside the
            // rounded square.
            const double qx = cx < radius ? radius - cx : (cx > kSide - radius ? cx - (kSide - radius) : 0);
            const double qy = cy < radius ? radius - cy : (cy > kSide - radius ? cy - (kSide - radius) : 0);
            const bool inside = qx * qx + qy * qy <= radius * radius;
            // A squared distance of 4.5 is about 2.12 pixels, so each stroke of the V is roughly
            // 4.2 pixels wide.
            const bool stroke = segment_distance2(cx, cy, 9, 8, 16, 25) <= 4.5 ||
                                segment_distance2(cx, cy, 23, 8, 16, 25) <= 4.5;
            std::uint8_t* p = &px[static_cast<std::size_t>((y * kSide + x) * 4)];
            // px starts zeroed, so skipped pixels keep alpha 0.
            if (!inside) continue;  // transparent corner
            if (stroke) {
                p[0] = p[1] = p[2] = 0xff;
            } else {
                p[0] = 0x1f;
                p[1] = 0x7a;
                p[2] = 0x8c;
            }
            p[3] = 0xff;
        }
    }
    return px;
}

constexpr auto kIcon = draw_icon();
// 32 * 32 pixels * 4 bytes.
static_assert(kIcon.size() == 4096);

}  // namespace

shell::Icon default_window_icon() { return {kSide, kSide, kIcon}; }

}  // namespace vestoro::config
