#include "triangulate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory_resource>
#include <set>
#include <utility>

// The sweep runs from the top down (greater y first, then smaller x, then
// the ring order for points in one place), which makes every vertex one of
// five kinds (start, end, split, merge, regular) and needs no special case
// for horizontal edges. Split and merge vertices get diagonals to the
// "helper" vertex of the edge to their west, after which every piece is
// monotone in the sweep order; that includes the diagonal that joins each
// hole to the rest. All decisions are exact orientation tests, so the sweep
// sees one consistent picture of the outline.
//
// The outline is checked on the way (edges that cross, vertices that cross
// an edge, rings that cross in a shared point, pieces that are not
// monotone, triangles that turn the wrong way or reach out of their
// vertex's wedge, and finally the area), and anything that fails gives no
// triangles.

namespace vestoro::dwg_importer::detail {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// --- exact orientation ------------------------------------------------------------

void two_sum(double a, double b, double& sum, double& error) {
    sum = a + b;
    const double b_virtual = sum - a;
    error = (a - (sum - b_virtual)) + (b - b_virtual);
}

// The sign of the exact sum of `terms`, kept as a growing expansion of
// non-overlapping parts, smallest first; the largest part gives the sign.
int exact_sign(const double* terms, int count) {
    double parts[16];
    int n = 0;
    for (int t = 0; t < count; ++t) {
        double q = terms[t];
        int m = 0;
        for (int i = 0; i < n; ++i) {
            double sum, error;
            two_sum(q, parts[i], sum, error);
            if (error != 0) parts[m++] = error;
            q = sum;
        }
        if (q != 0) parts[m++] = q;
        n = m;
    }
    return n == 0 ? 0 : parts[n - 1] > 0 ? 1 : -1;
}

bool same_place(const Point2& a, const Point2& b) { return a.x == b.x && a.y == b.y; }

// det = bx*cy - bx*ay - ax*cy - by*cx + by*ax + ay*cx, each product split
// exactly into its rounded value and its rounding error.
[[gnu::noinline]] int orient_exact(const Point2& a, const Point2& b, const Point2& c) {
    double terms[12];
    int k = 0;
    auto product = [&](double x, double y) {
        const double p = x * y;
        terms[k++] = p;
        terms[k++] = std::fma(x, y, -p);
    };
    product(b.x, c.y);
    product(-b.x, a.y);
    product(-a.x, c.y);
    product(-b.y, c.x);
    product(b.y, a.x);
    product(a.y, c.x);
    return exact_sign(terms, k);
}

// 1 when a, b, c turn counter-clockwise, -1 clockwise, 0 on one line; exact.
// The floating-point determinant decides unless it is within its error bound.
inline int orient(const Point2& a, const Point2& b, const Point2& c) {
    const double left = (b.x - a.x) * (c.y - a.y);
    const double right = (b.y - a.y) * (c.x - a.x);
    const double det = left - right;
    constexpr double kEpsilon = 0x1p-53;
    constexpr double kBound = (3.0 + 16.0 * kEpsilon) * kEpsilon;
    const double bound = kBound * (std::abs(left) + std::abs(right));
    if (det > bound) return 1;
    if (-det > bound) return -1;
    // Edges that share an end ask this with two points in one place.
    if (same_place(a, c) || same_place(b, c) || same_place(a, b)) return 0;
    return orient_exact(a, b, c);
}

int sign_of(double d) { return (d > 0) - (d < 0); }

// For a, b, c on one line: whether the way from a to b and on to c turns back.
bool turns_back(const Point2& a, const Point2& b, const Point2& c) {
    return sign_of(b.x - a.x) * sign_of(c.x - b.x) < 0 || sign_of(b.y - a.y) * sign_of(c.y - b.y) < 0 ||
           same_place(a, c);
}

// Whether q lies in the half turn [0, pi) counter-clockwise from the ray
// from `at` through `ref`.
bool in_first_half(const Point2& at, const Point2& ref, const Point2& q) {
    const int o = orient(at, ref, q);
    if (o != 0) return o > 0;
    return sign_of(q.x - at.x) == sign_of(ref.x - at.x) && sign_of(q.y - at.y) == sign_of(ref.y - at.y);
}

// Counter-clockwise order of directions from `at`, starting at the ray through `ref`.
bool turns_before(const Point2& at, const Point2& ref, const Point2& a, const Point2& b) {
    const bool ha = in_first_half(at, ref, a), hb = in_first_half(at, ref, b);
    if (ha != hb) return ha;
    return orient(at, a, b) > 0;
}

// The same order, starting at the ray due east.
bool turns_before_from_east(const Point2& at, const Point2& a, const Point2& b) {
    auto first_half = [&](const Point2& q) { return q.y > at.y || (q.y == at.y && q.x > at.x); };
    const bool ha = first_half(a), hb = first_half(b);
    if (ha != hb) return ha;
    return orient(at, a, b) > 0;
}

// The terms of the shoelace sum (twice a ring's signed area), and twice a
// triangle's signed area, as the ring check, the outline's area and the
// triangles' area compute them: the small-polygon path must round alike.
inline double shoelace_term(const Point2& a, const Point2& b) { return a.x * b.y - b.x * a.y; }

inline double twice_triangle_area(const Point2& a, const Point2& b, const Point2& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// The sweep order of vertices a and b: greater y first, then smaller x, then
// the ring order.
inline bool sweeps_before(const Point2& pa, const Point2& pb, std::uint32_t a, std::uint32_t b) {
    if (pa.y != pb.y) return pa.y > pb.y;
    if (pa.x != pb.x) return pa.x < pb.x;
    return a < b;
}

// The triangles' area must be the outline's (to this share of it).
inline bool areas_agree(double triangles, double outline) {
    return outline > 0 && !(std::abs(triangles - outline) > 1e-9 * outline);
}

bool properly_cross(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
    return orient(a, b, c) * orient(a, b, d) < 0 && orient(c, d, a) * orient(c, d, b) < 0;
}

struct Node {
    Point2 p;
    std::uint32_t id;    // index into the caller's points
    std::uint32_t prev;  // ring neighbours; the polygon lies to the left of prev -> this -> next
    std::uint32_t next;
    std::uint32_t component;
    bool alive;
    bool outer_edge;  // the edge to next comes from the outer ring
};

}  // namespace

struct Triangulator::Work {
    std::vector<Node> nodes;
    std::vector<std::uint32_t> order;  // alive nodes in sweep order
    std::vector<std::uint32_t> rank;   // node -> place in `order`
    std::vector<std::uint32_t> pending;

    // Components (rings after the ones that touch are re-joined).
    std::vector<std::uint8_t> comp_has_outer, comp_started, comp_excluded;

    // The sweep: edges are named by their first node (edge v is v -> next).
    std::vector<std::uint32_t> helper;
    std::vector<std::uint8_t> merge_vertex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> diagonals;
    bool broken = false;

    // Pieces: per node its out-edge, then its diagonals counter-clockwise.
    std::vector<std::uint32_t> slot_begin;  // node -> its first half-edge
    std::vector<std::uint32_t> slot_end;    // half-edge -> diagonal end, kNone for the edge to next
    std::vector<std::uint32_t> end_slot;    // diagonal end -> half-edge
    std::vector<std::uint8_t> slot_done;
    std::vector<std::uint32_t> fill;
    std::vector<std::uint32_t> cycle, sorted, stack;
    std::vector<std::uint8_t> on_left;

    std::pmr::unsynchronized_pool_resource pool;

    void run(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts,
             std::vector<std::uint32_t>& triangles);

    const Point2& at(std::uint32_t v) const { return nodes[v].p; }
    bool down(std::uint32_t e) const { return rank[e] < rank[nodes[e].next]; }
    // Each edge's ends in sweep order, set before the sweep.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;
    std::uint32_t upper(std::uint32_t e) const { return ends[e].first; }
    std::uint32_t lower(std::uint32_t e) const { return ends[e].second; }

    bool build_rings(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts);
    void drop_spikes();
    bool join_touching_rings();
    void find_components();
    bool sweep();
    bool triangulate_pieces(std::vector<std::uint32_t>& triangles, double& area);
    bool triangulate_piece(std::vector<std::uint32_t>& triangles, double& area);
    double outline_area() const;

    // -1 when vertex v lies west of edge e, 1 when east. A vertex on the
    // edge's line takes the side of its own edges, those that go on below it
    // first (in the place of an end of e, its edges may lie on both sides of
    // the line: the polygon below the sweep is what counts). A vertex inside
    // the edge with edges on both sides is the outline crossing e there.
    int side(std::uint32_t v, std::uint32_t e) {
        if (upper(e) == v || lower(e) == v) return -1;  // only ever a neighbour check
        const Point2 &u = at(upper(e)), &l = at(lower(e)), &here = at(v);
        const int s = orient(u, l, here);
        if (s != 0) return s;
        const Node& node = nodes[v];
        const int s_prev = orient(u, l, at(node.prev));
        const int s_next = orient(u, l, at(node.next));
        if (s_prev != 0 && s_next != 0 && s_prev != s_next && !same_place(here, u) && !same_place(here, l)) {
            broken = true;
        }
        if (s_prev != 0 && rank[node.prev] > rank[v]) return s_prev;
        if (s_next != 0 && rank[node.next] > rank[v]) return s_next;
        return s_prev != 0 ? s_prev : s_next != 0 ? s_next : 1;
    }

    // West-to-east order of edges that the sweep line meets at once: the
    // upper end of the one that starts later is placed against the other.
    bool west_of(std::uint32_t e, std::uint32_t f) const {
        if (e == f) return false;
        const std::uint32_t ue = upper(e), uf = upper(f);
        if (rank[ue] <= rank[uf]) {
            int s = orient(at(ue), at(lower(e)), at(uf));
            if (s == 0) s = orient(at(ue), at(lower(e)), at(lower(f)));
            return s != 0 ? s > 0 : e < f;
        }
        int s = orient(at(uf), at(lower(f)), at(ue));
        if (s == 0) s = orient(at(uf), at(lower(f)), at(lower(e)));
        return s != 0 ? s < 0 : e < f;
    }

    struct Vertex {
        std::uint32_t v;
    };

    // The sweep line's edges, west to east; a vertex finds its place by side().
    // The sweep line's edges, west to east; a vertex finds its place by side().
    // (Edges are always erased and inserted anew: at a touch or along a
    // collinear overlap an edge's place is a tie-break, and the next edge of
    // its chain must find its own.)
    struct EdgeOrder {
        using is_transparent = void;
        Work* w;
        bool operator()(std::uint32_t e, std::uint32_t f) const { return w->west_of(e, f); }
        bool operator()(std::uint32_t e, Vertex q) const { return w->side(q.v, e) > 0; }
        bool operator()(Vertex q, std::uint32_t e) const { return w->side(q.v, e) < 0; }
    };
};

bool Triangulator::Work::build_rings(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts) {
    nodes.clear();
    nodes.reserve(points.size());
    for (std::size_t r = 0; r < ring_starts.size(); ++r) {
        const std::size_t begin = ring_starts[r];
        const std::size_t end = r + 1 < ring_starts.size() ? ring_starts[r + 1] : points.size();
        bool usable = begin <= end && end <= points.size() && end - begin >= 3;
        double area = 0;
        for (std::size_t i = begin; usable && i < end; ++i) {
            const Point2 &a = points[i], &b = points[i + 1 < end ? i + 1 : begin];
            usable = std::isfinite(a.x) && std::isfinite(a.y);
            area += shoelace_term(a, b);
        }
        if (!usable || area == 0 || !std::isfinite(area)) {
            if (r == 0) return false;
            continue;
        }
        // The polygon to the left of every edge: the outer ring
        // counter-clockwise, holes clockwise.
        const bool reverse = (area > 0) != (r == 0);
        const auto first = static_cast<std::uint32_t>(nodes.size());
        const auto count = static_cast<std::uint32_t>(end - begin);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t index = reverse ? end - 1 - i : begin + i;
            nodes.push_back({points[index], static_cast<std::uint32_t>(index), first + (i + count - 1) % count,
                             first + (i + 1) % count, 0, true, r == 0});
        }
    }
    return true;
}

// Repeated points and spikes (a ring that runs out and back on one line)
// enclose nothing; without them every vertex has a clear turn.
void Triangulator::Work::drop_spikes() {
    pending.resize(nodes.size());
    for (std::uint32_t v = 0; v < nodes.size(); ++v) pending[v] = v;
    while (!pending.empty()) {
        const std::uint32_t v = pending.back();
        pending.pop_back();
        Node& node = nodes[v];
        if (!node.alive) continue;
        const std::uint32_t p = node.prev, n = node.next;
        if (p == v || p == n) {
            // One or two points left: no area, the rest of the ring goes.
            for (std::uint32_t x : {v, p, n}) nodes[x].alive = false;
            continue;
        }
        const bool repeated = same_place(node.p, at(n));
        if (!repeated && !(orient(at(p), node.p, at(n)) == 0 && turns_back(at(p), node.p, at(n)))) continue;
        nodes[p].next = n;
        nodes[n].prev = p;
        if (repeated) nodes[p].outer_edge = nodes[p].outer_edge || node.outer_edge;
        node.alive = false;
        pending.push_back(p);
        pending.push_back(n);
    }
}

// Where several vertices lie in one place, each is given the edges that
// bound one wedge of the polygon there, so no two wedges overlap: a ring that
// touches itself splits into rings that only share the point, and a hole that
// touches another ring joins it. Wedges that cannot be told apart so (rings
// that cross at the point) break the outline.
bool Triangulator::Work::join_touching_rings() {
    struct Ray {
        std::uint32_t node;
        bool out;  // the edge to next, else the one to prev
    };
    std::vector<Ray> rays;
    for (std::size_t begin = 0; begin < order.size();) {
        std::size_t end = begin + 1;
        while (end < order.size() && same_place(at(order[begin]), at(order[end]))) ++end;
        if (end - begin > 1) {
            const Point2 here = at(order[begin]);
            rays.clear();
            for (std::size_t i = begin; i < end; ++i) {
                rays.push_back({order[i], true});
                rays.push_back({order[i], false});
            }
            auto tip = [&](const Ray& r) -> const Point2& { return at(r.out ? nodes[r.node].next : nodes[r.node].prev); };
            std::sort(rays.begin(), rays.end(), [&](const Ray& a, const Ray& b) {
                if (turns_before_from_east(here, tip(a), tip(b))) return true;
                if (turns_before_from_east(here, tip(b), tip(a))) return false;
                if (a.out != b.out) return !a.out;  // along one line: an edge in before an edge out
                return a.node < b.node;
            });
            const std::size_t k = rays.size();
            std::size_t first_out = rays[0].out ? 0 : 1;
            for (std::size_t i = 0; i < k; ++i) {
                if (rays[i].out == rays[(i + 1) % k].out) return false;
            }
            // The polygon's wedge at a vertex runs counter-clockwise from its
            // edge out to its edge in: pair every edge out with the edge in
            // that follows it.
            pending.clear();
            for (std::size_t i = first_out; i < k; i += 2) {
                const Ray& out = rays[i];
                const Ray& in = rays[(i + 1) % k];
                pending.push_back(in.node);
                pending.push_back(nodes[out.node].next);
                pending.push_back(nodes[out.node].outer_edge);
            }
            for (std::size_t i = 0; i < pending.size(); i += 3) {
                Node& v = nodes[pending[i]];
                v.next = pending[i + 1];
                v.outer_edge = pending[i + 2] != 0;
                nodes[v.next].prev = pending[i];
            }
        }
        begin = end;
    }
    return true;
}

void Triangulator::Work::find_components() {
    std::uint32_t count = 0;
    for (Node& n : nodes) n.component = kNone;
    comp_has_outer.clear();
    for (std::uint32_t v : order) {
        if (nodes[v].component != kNone) continue;
        bool outer = false;
        std::uint32_t x = v;
        do {
            nodes[x].component = count;
            outer = outer || nodes[x].outer_edge;
            x = nodes[x].next;
        } while (x != v && nodes[x].component == kNone);
        comp_has_outer.push_back(outer);
        ++count;
    }
    comp_started.assign(count, 0);
    comp_excluded.assign(count, 0);
}

bool Triangulator::Work::sweep() {
    using Tree = std::pmr::set<std::uint32_t, EdgeOrder>;
    Tree tree(EdgeOrder{this}, &pool);
    std::vector<Tree::iterator> where(nodes.size(), tree.end());
    ends.resize(nodes.size());
    for (const std::uint32_t v : order) {
        const std::uint32_t n = nodes[v].next;
        ends[v] = down(v) ? std::pair{v, n} : std::pair{n, v};
    }
    helper.assign(nodes.size(), kNone);
    merge_vertex.assign(nodes.size(), 0);
    diagonals.clear();
    broken = false;

    auto check = [&](Tree::iterator a, Tree::iterator b) {
        if (a == tree.end() || b == tree.end()) return;
        if (properly_cross(at(*a), at(nodes[*a].next), at(*b), at(nodes[*b].next))) broken = true;
    };
    // The vertex being swept, against the edges next to where its own
    // edges come and go: side() marks the outline broken where the vertex
    // lies inside such an edge and its ring passes through it.
    std::uint32_t current = kNone;
    auto touch = [&](Tree::iterator it) {
        if (it != tree.end()) side(current, *it);
    };
    auto check_around = [&](Tree::iterator it) {
        if (it != tree.begin()) {
            check(std::prev(it), it);
            touch(std::prev(it));
        }
        check(it, std::next(it));
        touch(std::next(it));
    };
    auto insert = [&](std::uint32_t e) {
        const auto it = tree.insert(e).first;
        where[e] = it;
        check_around(it);
    };
    auto erase = [&](std::uint32_t e) {
        if (where[e] == tree.end()) {
            broken = true;
            return;
        }
        const auto next = tree.erase(where[e]);
        where[e] = tree.end();
        touch(next);
        if (next != tree.begin()) {
            check(std::prev(next), next);
            touch(std::prev(next));
        }
    };
    // The down edge directly west of v, or none when v is outside the polygon.
    auto west_edge = [&](std::uint32_t v) -> std::uint32_t {
        const auto it = tree.lower_bound(Vertex{v});
        if (it == tree.begin()) return kNone;
        const std::uint32_t e = *std::prev(it);
        return down(e) ? e : kNone;
    };
    auto diagonal = [&](std::uint32_t v, std::uint32_t h) {
        if (h == kNone) broken = true;
        else diagonals.emplace_back(v, h);
    };
    auto fix_merge_helper = [&](std::uint32_t v, std::uint32_t e) {
        if (merge_vertex[helper[e]]) diagonal(v, helper[e]);
    };

    for (const std::uint32_t v : order) {
        const Node& node = nodes[v];
        const std::uint32_t c = node.component;
        if (comp_excluded[c]) continue;
        current = v;
        const bool first_of_component = !comp_started[c];
        comp_started[c] = 1;
        const std::uint32_t p = node.prev, n = node.next;
        const bool p_below = rank[p] > rank[v], n_below = rank[n] > rank[v];
        const int turn = orient(at(p), node.p, at(n));
        if (p_below && n_below) {
            if (turn == 0) return false;
            if (turn < 0) {  // split
                const std::uint32_t e = west_edge(v);
                if (e == kNone) {
                    // The top of a hole that lies outside the polygon.
                    if (first_of_component && !comp_has_outer[c]) {
                        comp_excluded[c] = 1;
                        continue;
                    }
                    return false;
                }
                diagonal(v, helper[e]);
                helper[e] = v;
            }
            helper[v] = v;
            insert(v);
            insert(p);
        } else if (!p_below && !n_below) {
            if (turn == 0) return false;
            if (helper[p] == kNone) return false;
            fix_merge_helper(v, p);
            erase(p);
            erase(v);
            if (turn < 0) {  // merge
                const std::uint32_t e = west_edge(v);
                if (e == kNone) return false;
                fix_merge_helper(v, e);
                helper[e] = v;
                merge_vertex[v] = 1;
            }
        } else if (!p_below) {  // regular, the polygon to the east
            if (helper[p] == kNone) return false;
            fix_merge_helper(v, p);
            helper[v] = v;
            erase(p);
            insert(v);
        } else {  // regular, the polygon to the west
            erase(v);
            const std::uint32_t e = west_edge(v);
            if (e == kNone) return false;
            fix_merge_helper(v, e);
            helper[e] = v;
            insert(p);
        }
        if (broken) return false;
    }
    return !broken && tree.empty();
}

double Triangulator::Work::outline_area() const {
    double twice = 0;
    for (const std::uint32_t v : order) {
        if (comp_excluded[nodes[v].component]) continue;
        twice += shoelace_term(at(v), at(nodes[v].next));
    }
    return twice / 2;
}

bool Triangulator::Work::triangulate_pieces(std::vector<std::uint32_t>& triangles, double& area) {
    // Half-edges out of every vertex: its edge to next, then its diagonals
    // counter-clockwise from there (all of them inside its wedge). A
    // diagonal's two ends are 2d and 2d + 1.
    const auto n = static_cast<std::uint32_t>(nodes.size());
    slot_begin.assign(n + 1, 0);
    for (const auto& [a, b] : diagonals) {
        ++slot_begin[a + 1];
        ++slot_begin[b + 1];
    }
    for (std::uint32_t v = 0; v < n; ++v) slot_begin[v + 1] += slot_begin[v] + 1;
    const std::uint32_t slots = slot_begin[n];
    slot_end.assign(slots, kNone);
    end_slot.assign(2 * diagonals.size(), kNone);
    slot_done.assign(slots, 1);
    fill.assign(n, 1);
    for (std::uint32_t d = 0; d < diagonals.size(); ++d) {
        const auto [a, b] = diagonals[d];
        slot_end[slot_begin[a] + fill[a]++] = 2 * d;
        slot_end[slot_begin[b] + fill[b]++] = 2 * d + 1;
    }
    auto target = [&](std::uint32_t v, std::uint32_t s) {
        if (slot_end[s] == kNone) return nodes[v].next;
        const auto& d = diagonals[slot_end[s] / 2];
        return slot_end[s] % 2 == 0 ? d.second : d.first;
    };
    for (std::uint32_t v = 0; v < n; ++v) {
        if (!nodes[v].alive || comp_excluded[nodes[v].component]) continue;
        const std::uint32_t first = slot_begin[v] + 1, last = slot_begin[v + 1];
        const Point2 &here = at(v), &ref = at(nodes[v].next);
        std::sort(slot_end.begin() + first, slot_end.begin() + last, [&](std::uint32_t a, std::uint32_t b) {
            const auto& da = diagonals[a / 2];
            const auto& db = diagonals[b / 2];
            return turns_before(here, ref, at(a % 2 == 0 ? da.second : da.first), at(b % 2 == 0 ? db.second : db.first));
        });
        for (std::uint32_t s = slot_begin[v]; s < last; ++s) {
            slot_done[s] = 0;
            if (slot_end[s] != kNone) end_slot[slot_end[s]] = s;
        }
    }

    for (std::uint32_t v = 0; v < n; ++v) {
        for (std::uint32_t start = slot_begin[v]; start < slot_begin[v + 1]; ++start) {
            if (slot_done[start]) continue;
            cycle.clear();
            std::uint32_t s = start, from = v;
            while (!slot_done[s]) {
                slot_done[s] = 1;
                cycle.push_back(from);
                const std::uint32_t to = target(from, s);
                // Keep the piece on the left: at `to`, take the next
                // half-edge clockwise from the way back to `from`.
                const std::uint32_t back = slot_end[s] == kNone ? slot_begin[to + 1] : end_slot[slot_end[s] ^ 1];
                s = back - 1;
                from = to;
            }
            if (s != start || from != v) return false;
            if (!triangulate_piece(triangles, area)) return false;
        }
    }
    return true;
}

// One monotone piece, its vertices in `cycle` counter-clockwise.
bool Triangulator::Work::triangulate_piece(std::vector<std::uint32_t>& triangles, double& area) {
    const std::size_t k = cycle.size();
    if (k < 3) return false;
    std::size_t top = 0, bottom = 0;
    for (std::size_t i = 1; i < k; ++i) {
        if (rank[cycle[i]] < rank[cycle[top]]) top = i;
        if (rank[cycle[i]] > rank[cycle[bottom]]) bottom = i;
    }
    // Merge the west chain (forward from the top) and the east chain
    // (backward from the top), each of which must run down.
    sorted.clear();
    on_left.clear();
    sorted.push_back(cycle[top]);
    on_left.push_back(1);
    std::size_t l = (top + 1) % k, r = (top + k - 1) % k;
    std::uint32_t last_l = cycle[top], last_r = cycle[top];
    while (l != bottom || r != bottom) {
        bool take_left;
        if (l == bottom) take_left = false;
        else if (r == bottom) take_left = true;
        else take_left = rank[cycle[l]] < rank[cycle[r]];
        if (take_left) {
            if (rank[cycle[l]] < rank[last_l]) return false;
            last_l = cycle[l];
            sorted.push_back(cycle[l]);
            on_left.push_back(1);
            l = (l + 1) % k;
        } else {
            if (rank[cycle[r]] < rank[last_r]) return false;
            last_r = cycle[r];
            sorted.push_back(cycle[r]);
            on_left.push_back(0);
            r = (r + k - 1) % k;
        }
    }
    if (rank[cycle[bottom]] < rank[last_l] || rank[cycle[bottom]] < rank[last_r]) return false;
    sorted.push_back(cycle[bottom]);
    on_left.push_back(1);
    if (sorted.size() != k) return false;

    bool ok = true;
    // The triangles at a vertex fan out from its edge out to its edge in,
    // inside its wedge; one that reaches past the edge out again means the
    // outline winds round twice there, and the mesh would overlap itself.
    auto within_wedge = [&](std::uint32_t v, std::uint32_t from, std::uint32_t to) {
        const Point2 &here = at(v), &out = at(nodes[v].next), &a = at(from), &b = at(to);
        if (orient(here, a, out) > 0 && orient(here, out, b) > 0) return false;
        return !(orient(here, out, b) == 0 && in_first_half(here, out, b) && orient(here, a, out) >= 0);
    };
    auto emit = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        const int o = orient(at(a), at(b), at(c));
        if (o < 0) ok = false;
        if (o <= 0) return;  // three points on a line cover nothing
        if (!within_wedge(a, b, c) || !within_wedge(b, c, a) || !within_wedge(c, a, b)) ok = false;
        area += twice_triangle_area(at(a), at(b), at(c)) / 2;
        triangles.push_back(nodes[a].id);
        triangles.push_back(nodes[b].id);
        triangles.push_back(nodes[c].id);
    };
    // Index stack over `sorted`.
    stack.clear();
    stack.push_back(0);
    stack.push_back(1);
    for (std::size_t j = 2; j + 1 < k && ok; ++j) {
        const std::uint32_t u = sorted[j];
        const bool left = on_left[j];
        if (left != static_cast<bool>(on_left[stack.back()])) {
            for (std::size_t i = 0; i + 1 < stack.size(); ++i) {
                const std::uint32_t hi = sorted[stack[i]], lo = sorted[stack[i + 1]];
                if (left) emit(u, lo, hi);
                else emit(hi, lo, u);
            }
            const std::uint32_t previous = stack.back();
            stack.clear();
            stack.push_back(previous);
            stack.push_back(static_cast<std::uint32_t>(j));
        } else {
            std::uint32_t last = stack.back();
            stack.pop_back();
            while (!stack.empty()) {
                const std::uint32_t t = sorted[stack.back()], m = sorted[last];
                const bool ear = left ? orient(at(t), at(m), at(u)) > 0 : orient(at(u), at(m), at(t)) > 0;
                if (!ear) break;
                if (left) emit(t, m, u);
                else emit(u, m, t);
                last = stack.back();
                stack.pop_back();
            }
            stack.push_back(last);
            stack.push_back(static_cast<std::uint32_t>(j));
        }
    }
    const std::uint32_t b = sorted[k - 1];
    const bool left = on_left[stack.back()];
    for (std::size_t i = 0; i + 1 < stack.size() && ok; ++i) {
        const std::uint32_t hi = sorted[stack[i]], lo = sorted[stack[i + 1]];
        if (left) emit(hi, lo, b);
        else emit(b, lo, hi);
    }
    return ok;
}

void Triangulator::Work::run(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts,
                             std::vector<std::uint32_t>& triangles) {
    if (ring_starts.empty() || points.size() < 3 || points.size() >= kNone) return;
    if (!build_rings(points, ring_starts)) return;
    drop_spikes();

    order.clear();
    for (std::uint32_t v = 0; v < nodes.size(); ++v) {
        if (nodes[v].alive) order.push_back(v);
    }
    if (order.size() < 3) return;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return sweeps_before(at(a), at(b), a, b); });
    rank.assign(nodes.size(), kNone);
    for (std::uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;

    if (!join_touching_rings()) return;
    find_components();
    if (!sweep()) return;

    const std::size_t before = triangles.size();
    double area = 0;
    const double expected = outline_area();
    if (!triangulate_pieces(triangles, area) || !areas_agree(area, expected)) {
        triangles.resize(before);
    }
}

namespace {

// A strictly convex outline is one monotone piece to the sweep: no repeated
// point or spike to drop, no split or merge vertex and so no diagonal, no
// crossing, every piece check passed, and the piece's cycle starts at node 0.
// What is left of Work::run is done here in its own order and arithmetic:
// the ring oriented by its shoelace sign, the sweep order, the two chains
// merged, the triangles fanned from the stack, the area check. Every check
// that fails gives up, and the sweep decides. (Within a strictly convex
// outline every counter-clockwise triangle lies within its vertices' wedges,
// so that check cannot fail.)
template <std::uint32_t k>
bool triangulate_convex(std::span<const Point2> points, std::vector<std::uint32_t>& triangles) {
    double ring_area = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const Point2 &a = points[i], &b = points[i + 1 < k ? i + 1 : 0];
        if (!std::isfinite(a.x) || !std::isfinite(a.y)) return false;
        ring_area += shoelace_term(a, b);
    }
    if (ring_area == 0 || !std::isfinite(ring_area)) return false;
    const bool reverse = !(ring_area > 0);
    std::uint32_t id[k];
    Point2 p[k];
    for (std::uint32_t i = 0; i < k; ++i) {
        id[i] = reverse ? static_cast<std::uint32_t>(k - 1 - i) : i;
        p[i] = points[id[i]];
    }
    // Every turn strictly counter-clockwise: strictly convex, all points apart.
    for (std::size_t i = 0; i < k; ++i) {
        if (orient(p[(i + k - 1) % k], p[i], p[(i + 1) % k]) <= 0) return false;
    }

    std::uint32_t order[4] = {0, 1, 2, 3};
    std::sort(order, order + k, [&](std::uint32_t a, std::uint32_t b) { return sweeps_before(p[a], p[b], a, b); });
    std::uint32_t rank[k];
    for (std::uint32_t i = 0; i < k; ++i) rank[order[i]] = i;

    // The chains from the top, forward (west) and backward (east), merged.
    const std::uint32_t top = order[0], bottom = order[k - 1];
    std::uint32_t sorted[k];
    bool on_left[k];
    std::size_t count = 0;
    sorted[count] = top;
    on_left[count++] = true;
    std::uint32_t l = static_cast<std::uint32_t>((top + 1) % k), r = static_cast<std::uint32_t>((top + k - 1) % k);
    std::uint32_t last_l = top, last_r = top;
    while (l != bottom || r != bottom) {
        const bool take_left = l == bottom ? false : r == bottom ? true : rank[l] < rank[r];
        if (take_left) {
            if (rank[l] < rank[last_l]) return false;
            last_l = l;
            sorted[count] = l;
            on_left[count++] = true;
            l = static_cast<std::uint32_t>((l + 1) % k);
        } else {
            if (rank[r] < rank[last_r]) return false;
            last_r = r;
            sorted[count] = r;
            on_left[count++] = false;
            r = static_cast<std::uint32_t>((r + k - 1) % k);
        }
    }
    if (rank[bottom] < rank[last_l] || rank[bottom] < rank[last_r]) return false;
    sorted[count] = bottom;
    on_left[count++] = true;
    if (count != k) return false;

    std::uint32_t out[3 * (k - 2)];
    std::size_t emitted = 0;
    double area = 0;
    auto emit = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        if (orient(p[a], p[b], p[c]) <= 0 || emitted == std::size(out)) return false;
        area += twice_triangle_area(p[a], p[b], p[c]) / 2;
        out[emitted++] = a;
        out[emitted++] = b;
        out[emitted++] = c;
        return true;
    };
    std::uint32_t stack[k];
    std::size_t depth = 0;
    stack[depth++] = 0;
    stack[depth++] = 1;
    for (std::uint32_t j = 2; j + 1 < k; ++j) {
        const std::uint32_t u = sorted[j];
        const bool left = on_left[j];
        if (left != on_left[stack[depth - 1]]) {
            for (std::size_t i = 0; i + 1 < depth; ++i) {
                const std::uint32_t hi = sorted[stack[i]], lo = sorted[stack[i + 1]];
                if (!(left ? emit(u, lo, hi) : emit(hi, lo, u))) return false;
            }
            const std::uint32_t previous = stack[depth - 1];
            depth = 0;
            stack[depth++] = previous;
            stack[depth++] = j;
        } else {
            std::uint32_t last = stack[--depth];
            while (depth > 0) {
                const std::uint32_t t = sorted[stack[depth - 1]], m = sorted[last];
                const bool ear = left ? orient(p[t], p[m], p[u]) > 0 : orient(p[u], p[m], p[t]) > 0;
                if (!ear) break;
                if (!(left ? emit(t, m, u) : emit(u, m, t))) return false;
                last = stack[--depth];
            }
            stack[depth++] = last;
            stack[depth++] = j;
        }
    }
    const std::uint32_t b = sorted[k - 1];
    const bool left = on_left[stack[depth - 1]];
    for (std::size_t i = 0; i + 1 < depth; ++i) {
        const std::uint32_t hi = sorted[stack[i]], lo = sorted[stack[i + 1]];
        if (!(left ? emit(hi, lo, b) : emit(b, lo, hi))) return false;
    }

    double twice = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const std::uint32_t v = order[i];
        twice += shoelace_term(p[v], p[(v + 1) % k]);
    }
    if (!areas_agree(area, twice / 2)) return false;
    for (std::size_t i = 0; i < emitted; ++i) triangles.push_back(id[out[i]]);
    return true;
}

}  // namespace

bool triangulate_small(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts,
                       std::vector<std::uint32_t>& triangles) {
    if (ring_starts.size() != 1 || ring_starts[0] != 0) return false;
    if (points.size() == 3) return triangulate_convex<3>(points, triangles);
    if (points.size() == 4) return triangulate_convex<4>(points, triangles);
    return false;
}

Triangulator::Triangulator() : work_(std::make_unique<Work>()) {}

Triangulator::~Triangulator() = default;

void Triangulator::run(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts,
                       std::vector<std::uint32_t>& triangles) {
    if (triangulate_small(points, ring_starts, triangles)) return;
    work_->run(points, ring_starts, triangles);
}

void Triangulator::run_sweep(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts,
                             std::vector<std::uint32_t>& triangles) {
    work_->run(points, ring_starts, triangles);
}

void triangulate(std::span<const Point2> points, std::span<const std::uint32_t> ring_starts,
                 std::vector<std::uint32_t>& triangles) {
    Triangulator().run(points, ring_starts, triangles);
}

}  // namespace vestoro::dwg_importer::detail
