#include "triangulate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vestoro::dwg_importer::detail {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

struct Node {
    std::uint32_t id;  // index into the caller's points
    double x, y;
    std::uint32_t prev, next;
};

// > 0 when a, b, c turn counter-clockwise.
double cross(const Node& a, const Node& b, const Node& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

bool same_place(const Node& a, const Node& b) { return a.x == b.x && a.y == b.y; }

// Inside or on the edges of triangle a, b, c of either orientation.
bool in_triangle(const Node& a, const Node& b, const Node& c, const Node& p) {
    const double d1 = cross(a, b, p), d2 = cross(b, c, p), d3 = cross(c, a, p);
    const bool negative = d1 < 0 || d2 < 0 || d3 < 0;
    const bool positive = d1 > 0 || d2 > 0 || d3 > 0;
    return !(negative && positive);
}

double signed_area(std::span<const Point2> pts, std::uint32_t begin, std::uint32_t end) {
    double sum = 0;
    for (std::uint32_t i = begin, j = end - 1; i < end; j = i++) sum += (pts[j].x - pts[i].x) * (pts[j].y + pts[i].y);
    return sum / 2;  // > 0 counter-clockwise
}

class Clipper {
public:
    explicit Clipper(std::size_t capacity) { nodes_.reserve(capacity); }

    // Links ring [begin, end) with the given orientation; returns one of its nodes.
    std::uint32_t ring(std::span<const Point2> pts, std::uint32_t begin, std::uint32_t end, bool ccw) {
        if (end - begin < 3) return kNone;
        const double area = signed_area(pts, begin, end);
        if (area == 0 || !std::isfinite(area)) return kNone;
        std::uint32_t last = kNone;
        auto link = [&](std::uint32_t i) { last = insert(i, pts[i].x, pts[i].y, last); };
        if ((area > 0) == ccw) {
            for (std::uint32_t i = begin; i < end; ++i) link(i);
        } else {
            for (std::uint32_t i = end; i-- > begin;) link(i);
        }
        return last;
    }

    // Joins a clockwise hole into the counter-clockwise outer list through a
    // bridge from the hole's rightmost vertex to a vertex it can see.
    void bridge_hole(std::uint32_t outer, std::uint32_t hole) {
        std::uint32_t m = hole;
        for (std::uint32_t p = n(hole).next; p != hole; p = n(p).next) {
            if (n(p).x > n(m).x || (n(p).x == n(m).x && n(p).y < n(m).y)) m = p;
        }
        const std::uint32_t b = find_bridge(m, outer);
        if (b == kNone) return;  // a hole outside the outer ring is left out
        split(b, m);
    }

    void clip(std::uint32_t start, std::vector<std::uint32_t>& out) {
        std::size_t count = 1;
        for (std::uint32_t p = n(start).next; p != start; p = n(p).next) ++count;
        std::uint32_t ear = start;
        std::size_t fails = 0;
        while (count > 3) {
            const std::uint32_t a = n(ear).prev, c = n(ear).next;
            const double turn = cross(n(a), n(ear), n(c));
            if (turn == 0 || !std::isfinite(turn)) {
                // A collinear or repeated vertex adds no area.
                remove(ear);
                --count;
                ear = c;
                fails = 0;
            } else if (turn > 0 && is_ear(a, ear, c)) {
                emit(a, ear, c, out);
                remove(ear);
                --count;
                ear = c;
                fails = 0;
            } else if (++fails >= count) {
                // No ear left (self-intersecting rings): clip anyway so that
                // the loop ends.
                if (turn > 0) emit(a, ear, c, out);
                remove(ear);
                --count;
                ear = c;
                fails = 0;
            } else {
                ear = c;
            }
        }
        if (count == 3) {
            const std::uint32_t a = n(ear).prev, c = n(ear).next;
            if (cross(n(a), n(ear), n(c)) > 0) emit(a, ear, c, out);
        }
    }

private:
    Node& n(std::uint32_t i) { return nodes_[i]; }

    std::uint32_t insert(std::uint32_t id, double x, double y, std::uint32_t after) {
        const auto i = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back({id, x, y, i, i});
        if (after != kNone) {
            Node& node = nodes_[i];
            node.prev = after;
            node.next = nodes_[after].next;
            nodes_[nodes_[after].next].prev = i;
            nodes_[after].next = i;
        }
        return i;
    }

    void remove(std::uint32_t i) {
        n(n(i).prev).next = n(i).next;
        n(n(i).next).prev = n(i).prev;
    }

    void emit(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::vector<std::uint32_t>& out) {
        out.push_back(n(a).id);
        out.push_back(n(b).id);
        out.push_back(n(c).id);
    }

    bool is_ear(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        for (std::uint32_t p = n(c).next; p != a; p = n(p).next) {
            const Node& q = n(p);
            if (same_place(q, n(a)) || same_place(q, n(b)) || same_place(q, n(c))) continue;
            if (in_triangle(n(a), n(b), n(c), q)) return false;
        }
        return true;
    }

    // Whether the diagonal a -> b starts into the polygon's inside at a.
    bool locally_inside(std::uint32_t a, std::uint32_t b) {
        const Node &pa = n(a), &prev = n(pa.prev), &next = n(pa.next), &pb = n(b);
        if (cross(prev, pa, next) >= 0) return cross(pa, next, pb) >= 0 && cross(pa, pb, prev) >= 0;
        return cross(pa, next, pb) >= 0 || cross(pa, pb, prev) >= 0;
    }

    // The outer vertex that hole vertex m connects to: cast a ray from m to
    // the right, take the nearest edge it hits, then the vertex of that edge,
    // or a vertex inside the triangle so formed that is nearer the ray.
    std::uint32_t find_bridge(std::uint32_t m, std::uint32_t outer) {
        const double mx = n(m).x, my = n(m).y;
        double best_x = std::numeric_limits<double>::infinity();
        std::uint32_t candidate = kNone;
        std::uint32_t p = outer;
        do {
            const Node &a = n(p), &b = n(a.next);
            if (a.y <= my && my <= b.y && a.y != b.y) {
                const double x = a.x + (my - a.y) * (b.x - a.x) / (b.y - a.y);
                if (x >= mx && x < best_x) {
                    best_x = x;
                    if (x == mx) return my == a.y ? p : my == b.y ? a.next : (a.x > b.x ? p : a.next);
                    candidate = my == a.y ? p : my == b.y ? a.next : (a.x > b.x ? p : a.next);
                }
            }
            p = a.next;
        } while (p != outer);
        if (candidate == kNone) return kNone;

        const Node hit{0, best_x, my, 0, 0};
        const Node corner = n(candidate);
        std::uint32_t chosen = candidate;
        double best_tan = std::numeric_limits<double>::infinity();
        double best_dist = std::numeric_limits<double>::infinity();
        p = candidate;
        do {
            const Node& r = n(p);
            if (p != candidate && r.x > mx && in_triangle(n(m), hit, corner, r) && locally_inside(p, m)) {
                const double tan = std::abs(r.y - my) / (r.x - mx);
                const double dist = (r.x - mx) * (r.x - mx) + (r.y - my) * (r.y - my);
                if (tan < best_tan || (tan == best_tan && dist < best_dist)) {
                    chosen = p;
                    best_tan = tan;
                    best_dist = dist;
                }
            }
            p = r.next;
        } while (p != candidate);
        return chosen;
    }

    // Links a -> b and b' -> a' with copies, making one ring of two.
    void split(std::uint32_t a, std::uint32_t b) {
        const std::uint32_t a2 = insert(n(a).id, n(a).x, n(a).y, kNone);
        const std::uint32_t b2 = insert(n(b).id, n(b).x, n(b).y, kNone);
        const std::uint32_t an = n(a).next, bp = n(b).prev;
        n(a).next = b;
        n(b).prev = a;
        n(a2).next = an;
        n(an).prev = a2;
        n(b2).next = a2;
        n(a2).prev = b2;
        n(bp).next = b2;
        n(b2).prev = bp;
    }

    std::vector<Node> nodes_;
};

}  // namespace

void triangulate(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts,
                 std::vector<std::uint32_t>& triangles) {
    if (ring_starts.empty() || points.size() < 3) return;
    auto ring_end = [&](std::size_t r) {
        return r + 1 < ring_starts.size() ? ring_starts[r + 1] : static_cast<std::uint32_t>(points.size());
    };
    Clipper clipper(points.size() + 2 * ring_starts.size());
    const std::uint32_t outer = clipper.ring(points, ring_starts[0], ring_end(0), true);
    if (outer == kNone) return;

    struct Hole {
        std::uint32_t node;
        double max_x;
    };
    std::vector<Hole> holes;
    for (std::size_t r = 1; r < ring_starts.size(); ++r) {
        const std::uint32_t h = clipper.ring(points, ring_starts[r], ring_end(r), false);
        if (h == kNone) continue;
        double max_x = -std::numeric_limits<double>::infinity();
        for (std::uint32_t i = ring_starts[r]; i < ring_end(r); ++i) max_x = std::max(max_x, points[i].x);
        holes.push_back({h, max_x});
    }
    // Right to left, so that a hole can bridge through the ones joined before it.
    std::sort(holes.begin(), holes.end(), [](const Hole& a, const Hole& b) { return a.max_x > b.max_x; });
    for (const Hole& h : holes) clipper.bridge_hole(outer, h.node);
    clipper.clip(outer, triangles);
}

}  // namespace vestoro::dwg_importer::detail
