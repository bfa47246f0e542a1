// The drawing library's outline triangulation on its own: generated outlines
// from ten to a hundred thousand vertices, holes, collinear runs, rings that
// touch, and outlines it must refuse. Every mesh is checked to cover the
// polygon exactly: triangles counter-clockwise, their area the polygon's,
// none outside it, and every sample point under exactly as many triangles
// as the polygon covers it (one inside, none in holes and outside).

#include "triangulate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using vestoro::dwg_importer::detail::Point2;
using vestoro::dwg_importer::detail::triangulate;
using vestoro::dwg_importer::detail::triangulate_small;
using vestoro::dwg_importer::detail::Triangulator;

namespace {

// Holds all rings of one polygon in one flat point list. Ring 0 is taken as the outline and the
// others as holes, as `area_of` and the checks treat them. Each entry of `starts` is the index of
// a ring's first point. Example: adding a ring of 4 points and then one of 3 gives starts {0, 4},
// and ring 1 spans points 4 to 6.
struct Shape {
    std::vector<Point2> points;
    std::vector<std::uint32_t> starts;

    void add_ring(const std::vector<Point2>& ring) {
        // The start is recorded before the insert, so it is the index the ring's first point gets.
        starts.push_back(static_cast<std::uint32_t>(points.size()));
        points.insert(points.end(), ring.begin(), ring.end());
    }
    std::size_t rings() const { return starts.size(); }
    std::size_t ring_begin(std::size_t r) const { return starts[r]; }
    // The last ring has no following start, so it ends at the end of the point list; with starts
    // {0, 4} and 7 points, ring 1 ends at 7.
    std::size_t ring_end(std::size_t r) const { return r + 1 < starts.size() ? starts[r + 1] : points.size(); }
};

// Shoelace sum, positive for a counter-clockwise ring. `j` trails `i` and starts at the last
// point, so the closing edge back to the first point is counted. Example: square(0, 0, 1) sums 0 +
// 0 + 1 + 1 = 2, giving area 1. An empty ring never enters the loop and gives 0.
double signed_area(const std::vector<Point2>& ring) {
    double twice = 0;
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        twice += ring[j].x * ring[i].y - ring[i].x * ring[j].y;
    }
    return twice / 2;
}

std::vector<Point2> reversed(std::vector<Point2> ring) {
    std::reverse(ring.begin(), ring.end());
    return ring;
}

// Counter-clockwise from the lower-left corner, so its signed area is positive.
std::vector<Point2> square(double x, double y, double size) {
    return {{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}};
}

// Places `n` corners counter-clockwise on a circle. `turn` shifts them by that fraction of one
// step. Example: n = 4 with turn 0.25 puts the first corner at 22.5 degrees, not on an axis.
std::vector<Point2> regular(double cx, double cy, double r, int n, double turn = 0) {
    std::vector<Point2> ring;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * (i + turn) / n;
        ring.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return ring;
}

// A star-shaped outline with random radii between r/2 and r: simple, and
// concave at about half its vertices.
std::vector<Point2> jagged(int n, double r, unsigned seed) {
    // A fixed seed makes each outline reproducible from its seed alone.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> radius(0.5 * r, r);
    std::vector<Point2> ring;
    for (int i = 0; i < n; ++i) {
        // Angles strictly increase round the origin with one vertex per angle, which is what keeps
        // the ring simple and counter-clockwise whatever radii are drawn.
        const double a = 2 * std::numbers::pi * i / n;
        const double q = radius(rng);
        ring.push_back({q * std::cos(a), q * std::sin(a)});
    }
    return ring;
}

// An outline of `outer` vertices with `holes` regular holes of `hole_size`
// vertices in a grid inside its inner half; half the rings run the other way.
Shape generated(int outer, int holes, int hole_size, unsigned seed) {
    Shape s;
    s.add_ring(jagged(outer, 1000, seed));
    // The holes sit in a side-by-side grid of cells over the square from -300 to 300. Example: 10
    // holes give side 4 and 150-unit cells.
    const int side = static_cast<int>(std::ceil(std::sqrt(holes)));
    const double cell = 600.0 / side;
    for (int h = 0; h < holes; ++h) {
        // Each hole's radius is 0.3 of a cell, so neighbouring holes stay apart. The farthest hole
        // point is under 300·√2 ≈ 424 from the origin, inside the outline's least radius of 500.
        // Example: hole 5 of 10 sits in column 1, row 1, centred at (-75, -75) with radius 45.
        auto ring = regular(-300 + cell * (h % side + 0.5), -300 + cell * (h / side + 0.5), cell * 0.3, hole_size, 0.25);
        // Odd-numbered holes are reversed, so they run clockwise and the others counter-clockwise.
        s.add_ring(h % 2 ? reversed(ring) : ring);
    }
    return s;
}

// --- the checks -------------------------------------------------------------------

// Items (edges or triangles) by the horizontal bands their y range meets.
class Bands {
public:
    // The y range is split into max(1, ⌊√items⌋) equal bands. Example: 10,000 edges give 100
    // bands.
    Bands(double y0, double y1, std::size_t items)
        : y0_(y0), height_((y1 - y0) / count_for(items)), bands_(count_for(items)) {}
    void add(double lo, double hi, std::uint32_t item) {
        // An item goes into every band its y range meets. Example: with bands 1 unit high from 0,
        // an edge from y 2.5 to 4.2 is listed in bands 2, 3 and 4.
        for (std::size_t b = band(lo); b <= band(hi); ++b) bands_[b].push_back(item);
    }
    // Any edge that a horizontal line at `y` crosses has `y` in its range, so it is listed in that
    // band and no crossing is lost.
    const std::vector<std::uint32_t>& at(double y) const { return bands_[band(y)]; }

private:
    static std::size_t count_for(std::size_t items) {
        return std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(items)));
    }
    std::size_t band(double y) const {
        const double b = std::floor((y - y0_) / height_);
        // Clamping puts `y` values at or past the top (floor gives the band count) into the last
        // band, and values below `y0_` into band 0.
        return static_cast<std::size_t>(std::clamp(b, 0.0, static_cast<double>(bands_.size() - 1)));
    }
    double y0_, height_;
    // One list of item indices per band.
    std::vector<std::vector<std::uint32_t>> bands_;
};

// Checks a triangle list against the polygon it came from, using the polygon's own edges for
// inside tests and its rings for edge pairing.
class Checker {
public:
    // Computes the bounding box of every point; the edge bands and the sample points both use it.
    explicit Checker(const Shape& shape) : s_(shape) {
        x0_ = y0_ = std::numeric_limits<double>::infinity();
        x1_ = y1_ = -x0_;
        for (const Point2& p : s_.points) {
            x0_ = std::min(x0_, p.x), x1_ = std::max(x1_, p.x);
            y0_ = std::min(y0_, p.y), y1_ = std::max(y1_, p.y);
        }
        for (std::size_t r = 0; r < s_.rings(); ++r) {
            for (std::size_t i = s_.ring_begin(r); i < s_.ring_end(r); ++i) {
                // `next_[i]` is the point after `i` in its own ring, wrapping to the ring's first
                // point. Example: starts {0, 4} and 7 points give 1, 2, 3, 0, 5, 6, 4.
                next_.push_back(static_cast<std::uint32_t>(i + 1 < s_.ring_end(r) ? i + 1 : s_.ring_begin(r)));
            }
        }
    }

    // Even-odd rule over the rings given in `rings`.
    bool inside(double x, double y, const Bands& edges) const {
        // Casts a ray towards +x and flips at each crossing, so a point inside a hole crosses an
        // even count and comes out outside.
        bool in = false;
        for (std::uint32_t i : edges.at(y)) {
            const Point2 &a = s_.points[i], &b = s_.points[next(i)];
            // The half-open test (one end above `y`, the other not) counts a vertex on the ray
            // once and skips horizontal edges, so the division never has `b.y == a.y`.
            if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
        }
        return in;
    }

    // With `paired`, also the exact test for outlines that have no three
    // corners on a line and no two in one place: every triangle edge is
    // either an edge of the polygon, run the polygon's way round (outer ring
    // counter-clockwise, holes clockwise), or has its reverse in the next
    // triangle; with every triangle counter-clockwise, that makes the
    // triangles cover each point as often as the polygon winds round it.
    ::testing::AssertionResult covers(const std::vector<std::uint32_t>& t, double area, bool paired = false) const {
        // An empty list or a leftover partial triangle fails before any index is read.
        if (t.empty() || t.size() % 3 != 0) return ::testing::AssertionFailure() << t.size() << " indices";
        // Every polygon edge, from every ring, goes into the bands once, keyed by its starting
        // point.
        Bands edges(y0_, y1_, s_.points.size());
        for (std::uint32_t i = 0; i < s_.points.size(); ++i) {
            const Point2 &a = s_.points[i], &b = s_.points[next(i)];
            edges.add(std::min(a.y, b.y), std::max(a.y, b.y), i);
        }
        double sum = 0;
        for (std::uint32_t k = 0; k < t.size(); k += 3) {
            for (int j = 0; j < 3; ++j) {
                // Indices are range-checked before use, so a triangle on points the checker does
                // not know fails here.
                if (t[k + j] >= s_.points.size()) return ::testing::AssertionFailure() << "index " << t[k + j];
            }
            const Point2 &a = s_.points[t[k]], &b = s_.points[t[k + 1]], &c = s_.points[t[k + 2]];
            // Twice the signed area from the cross product of two sides.
            const double twice = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
            // Written as `!(twice > 0)` so that zero-area and NaN triangles fail along with
            // clockwise ones.
            if (!(twice > 0)) return ::testing::AssertionFailure() << "triangle " << k / 3 << " turns clockwise";
            sum += twice / 2;
            if (paired) continue;  // the pairing below is the stronger test
            // A point well inside, but off the lines of a grid, where a
            // centroid can lie on an edge the outline runs along twice.
            const double cx = 0.2718 * a.x + 0.3141 * b.x + 0.4141 * c.x;
            // The weights 0.2718 + 0.3141 + 0.4141 add to 1 and are all positive, so the point
            // lies strictly inside the triangle.
            const double cy = 0.2718 * a.y + 0.3141 * b.y + 0.4141 * c.y;
            // Only one point per triangle is tried here; overlaps and triangles that stick partly
            // out are left to the sampling below.
            if (!inside(cx, cy, edges)) {
                return ::testing::AssertionFailure() << "triangle " << k / 3 << " lies outside, at " << cx << ", " << cy;
            }
        }
        // The tolerance is relative. Example: an area of 84 allows 8.4e-8. Areas scaled by 2^112
        // get a tolerance scaled the same way.
        if (std::abs(sum - area) > 1e-9 * area) {
            return ::testing::AssertionFailure() << "triangles cover " << sum << ", the polygon " << area;
        }
        if (paired) {
            if (auto r = edges_pair_up(t); !r) return r;
        }
        // Sample points, as many as a brute-force count affords.
        const int samples = static_cast<int>(std::clamp<std::size_t>(6000000 / t.size(), 20, 4000));
        // A fixed seed gives the same sample points on every run, so a failure repeats.
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> ux(x0_, x1_), uy(y0_, y1_);
        for (int i = 0; i < samples; ++i) {
            const double x = ux(rng), y = uy(rng);
            int n = 0;
            for (std::uint32_t k = 0; k < t.size(); k += 3) {
                const Point2 &a = s_.points[t[k]], &b = s_.points[t[k + 1]], &c = s_.points[t[k + 2]];
                auto turn = [&](const Point2& p, const Point2& q) {
                    return (q.x - p.x) * (y - p.y) - (q.y - p.y) * (x - p.x);
                };
                // Strict tests count only points strictly inside a counter-clockwise triangle.
                if (turn(a, b) > 0 && turn(b, c) > 0 && turn(c, a) > 0) ++n;
            }
            // A point inside the polygon must be under exactly one triangle and a point outside
            // under none; a count of 2 means an overlap and 0 inside means a gap.
            if (n != (inside(x, y, edges) ? 1 : 0)) {
                return ::testing::AssertionFailure() << x << ", " << y << " is under " << n << " triangles";
            }
        }
        return ::testing::AssertionSuccess();
    }

private:
    std::uint32_t next(std::uint32_t i) const { return next_[i]; }

    ::testing::AssertionResult edges_pair_up(const std::vector<std::uint32_t>& t) const {
        // Packs a directed edge into one number, with its start in the high 32 bits, so sorting
        // and binary search work on plain integers.
        auto key = [](std::uint32_t a, std::uint32_t b) { return std::uint64_t{a} << 32 | b; };
        std::vector<std::uint64_t> used;
        used.reserve(t.size());
        for (std::size_t k = 0; k < t.size(); k += 3) {
            for (int j = 0; j < 3; ++j) used.push_back(key(t[k + j], t[k + (j + 1) % 3]));
        }
        std::sort(used.begin(), used.end());
        // After sorting, two equal neighbours mean two triangles use the same directed edge, which
        // can only happen when they lie on the same side of it.
        if (const auto twice = std::adjacent_find(used.begin(), used.end()); twice != used.end()) {
            return ::testing::AssertionFailure() << "edge " << (*twice >> 32) << "-" << (*twice & 0xffffffff) << " twice";
        }
        auto has = [&](std::uint64_t k) { return std::binary_search(used.begin(), used.end(), k); };
        std::vector<std::uint64_t> boundary;
        for (std::size_t r = 0; r < s_.rings(); ++r) {
            const std::vector<Point2> ring(s_.points.begin() + s_.ring_begin(r), s_.points.begin() + s_.ring_end(r));
            // The ring already runs the polygon's way when it is the outline and
            // counter-clockwise, or a hole and clockwise; otherwise its edges are expected
            // reversed. Example: an even-numbered hole from `generated` is counter-clockwise, so
            // `forward` is false and key(b, a) is looked for.
            const bool forward = (signed_area(ring) > 0) == (r == 0);
            for (std::size_t i = s_.ring_begin(r); i < s_.ring_end(r); ++i) {
                const auto a = static_cast<std::uint32_t>(i), b = next(a);
                boundary.push_back(forward ? key(a, b) : key(b, a));
                if (!has(boundary.back())) return ::testing::AssertionFailure() << "edge " << a << "-" << b << " unused";
            }
        }
        std::sort(boundary.begin(), boundary.end());
        for (const std::uint64_t k : used) {
            // Swapping the two halves reverses the edge: key(3, 7) becomes key(7, 3). An inner
            // edge must have that twin, and a boundary edge must match the list above.
            if (!std::binary_search(boundary.begin(), boundary.end(), k) && !has((k << 32) | (k >> 32))) {
                return ::testing::AssertionFailure() << "edge " << (k >> 32) << "-" << (k & 0xffffffff) << " unpaired";
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Held by reference, so the Shape must outlive the checker; the tests build both in one
    // expression or one scope.
    const Shape& s_;
    // Bounding box of all points: the band range and the sampling area.
    double x0_, y0_, x1_, y1_;
    std::vector<std::uint32_t> next_;
};

// The outer ring's area less the holes'.
double area_of(const Shape& s) {
    // Each ring's area is taken as a magnitude, so either orientation gives the same total. Holes
    // are subtracted, which presumes they lie inside the outline and apart from each other.
    double area = 0;
    for (std::size_t r = 0; r < s.rings(); ++r) {
        const std::vector<Point2> ring(s.points.begin() + s.ring_begin(r), s.points.begin() + s.ring_end(r));
        area += (r == 0 ? 1 : -1) * std::abs(signed_area(ring));
    }
    return area;
}

// The result starts empty, so the returned list holds only what `triangulate` appended.
std::vector<std::uint32_t> run(const Shape& s) {
    std::vector<std::uint32_t> t;
    triangulate(s.points, s.starts, t);
    return t;
}

// --- generated outlines ---------------------------------------------------------

TEST(Triangulation, GeneratedOutlinesWithHoles) {
    struct Case {
        const char* what;
        int outer, holes, hole_size;
    };
    const Case cases[] = {
        {"10 vertices: 7 and a triangle hole", 7, 1, 3},
        {"1,000 vertices: 900 and 10 holes", 900, 10, 10},
        {"100,000 vertices: 90,000 and 100 holes", 90000, 100, 100},
        {"100,000 vertices: 20,000 and 10,000 square holes", 20000, 20000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Five seeds when the total vertex count is under 10,000, otherwise one. Example: 900 +
        // 10·10 = 1,000 gives five; 90,000 + 100·100 = 100,000 gives one.
        for (unsigned seed = 1; seed <= (c.outer + c.holes * c.hole_size < 10000 ? 5u : 1u); ++seed) {
            const Shape s = generated(c.outer, c.holes, c.hole_size, seed);
            const auto t = run(s);
            // The exact pairing test applies here because these rings are generated with random
            // radii and separated holes. The count check below expects 10 + 2 − 2 = 10 triangles
            // for the first case.
            EXPECT_TRUE(Checker(s).covers(t, area_of(s), true));
            // n vertices and h holes: n + 2h - 2 triangles, unless three
            // corners lie on one line.
            EXPECT_EQ(t.size() / 3, s.points.size() + 2 * (s.rings() - 1) - 2);
        }
    }
}

TEST(Triangulation, EitherOrientationOfEveryRing) {
    // Ring 0 and holes at odd `h` (rings 2 and 4) run opposite to the rest in `generated`.
    Shape a = generated(200, 4, 12, 3);
    Shape b;
    for (std::size_t r = 0; r < a.rings(); ++r) {
        const std::vector<Point2> ring(a.points.begin() + a.ring_begin(r), a.points.begin() + a.ring_end(r));
        // Reversing every even-numbered ring leaves the outline clockwise and all four holes
        // counter-clockwise, each ring against the polygon's way.
        b.add_ring(r % 2 == 0 ? reversed(ring) : ring);
    }
    EXPECT_TRUE(Checker(b).covers(run(b), area_of(b), true));
}

TEST(Triangulation, ConcaveOutlines) {
    // A comb: 400 teeth, a reflex vertex at the foot of each.
    std::vector<Point2> comb{{0, 0}, {800, 0}, {800, 2}};
    // Teeth are added from right to left, each 1 wide and 4 tall, standing on the strip from y 0
    // to 2. The area is 800·2 + 400·4 = 3,200.
    for (int i = 400; i > 0; --i) {
        comb.insert(comb.end(), {{2.0 * i - 0.5, 2}, {2.0 * i - 0.5, 6}, {2.0 * i - 1.5, 6}, {2.0 * i - 1.5, 2}});
    }
    comb.push_back({0, 2});
    // A spiral corridor, which winds round ten times.
    std::vector<Point2> spiral, inner;
    // 401 points over angles stepping by 1/40 of a turn: 400 steps, ten turns. The radius grows by
    // 40 per turn, against a corridor 5 wide, so turns never meet.
    for (int i = 0; i <= 400; ++i) {
        const double a = 2 * std::numbers::pi * i / 40, r = 10 + i;
        spiral.push_back({r * std::cos(a), r * std::sin(a)});
        inner.push_back({(r - 5) * std::cos(a), (r - 5) * std::sin(a)});
    }
    // The inner wall is appended in reverse, so the corridor closes into one ring from the outer
    // end back along the inside.
    spiral.insert(spiral.end(), inner.rbegin(), inner.rend());
    // A saw with vertical teeth edges and far-off coordinates.
    std::vector<Point2> saw;
    // Each tooth has a vertical edge from y+1 to y+2 at every whole x from 2,600,000, then a
    // slanted edge down to the next x. The coordinates stay exact whole numbers in a double.
    for (int i = 0; i < 300; ++i) saw.insert(saw.end(), {{2600000.0 + i, 1200000.0 + 1}, {2600000.0 + i, 1200000.0 + 2}});
    saw.insert(saw.end(), {{2600300.0, 1200000.0}, {2600000.0, 1200000.0}});
    // The points are laid out along the top left to right and then back along the bottom, which is
    // clockwise; reversing makes the saw counter-clockwise.
    std::reverse(saw.begin(), saw.end());

    for (const auto& ring : {comb, spiral, saw}) {
        Shape s;
        s.add_ring(ring);
        // Collinear and touching points are possible here, so only the centroid and sampling
        // checks run, not the pairing.
        EXPECT_TRUE(Checker(s).covers(run(s), std::abs(signed_area(ring))));
    }
}

// --- collinear runs -----------------------------------------------------------------

// `ring` with `extra` points evenly on every edge.
std::vector<Point2> subdivided(const std::vector<Point2>& ring, int extra) {
    std::vector<Point2> out;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Point2 &a = ring[i], &b = ring[(i + 1) % ring.size()];
        for (int k = 0; k <= extra; ++k) {
            // A point sits at each fraction k/(extra+1) from `a`; `b` starts the next edge.
            // Example: a side of 1,000 with 999 extra gives a point at every unit, 4,000 points in
            // all.
            const double f = static_cast<double>(k) / (extra + 1);
            out.push_back({a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f});
        }
    }
    return out;
}

TEST(Triangulation, CollinearRuns) {
    struct Case {
        const char* what;
        Shape shape;
    };
    std::vector<Case> cases;
    {
        Shape s;
        s.add_ring(subdivided(square(0, 0, 1000), 999));
        cases.push_back({"a square with 1,000 points a side", s});
    }
    {
        Shape s;
        s.add_ring(subdivided(square(0, 0, 64), 63));
        // The hole's points fall on the same unit lattice as the outline's, so many points of both
        // rings share each horizontal line.
        s.add_ring(subdivided(square(16, 16, 32), 31));
        cases.push_back({"a square hole, both with points on every unit", s});
    }
    {
        // Exact integer points on slanted lines, and runs that meet a
        // hole's runs on one line.
        Shape s;
        std::vector<Point2> diamond;
        // Four runs of 100 points each, stepping one unit at a time along the diamond's slanted
        // sides, so every point is an exact integer.
        for (int i = 0; i < 100; ++i) diamond.push_back({100.0 + i, 0.0 + i});
        for (int i = 0; i < 100; ++i) diamond.push_back({200.0 - i, 100.0 + i});
        for (int i = 0; i < 100; ++i) diamond.push_back({100.0 - i, 200.0 - i});
        for (int i = 0; i < 100; ++i) diamond.push_back({0.0 + i, 100.0 - i});
        s.add_ring(diamond);
        // The hole's vertex (80, 120) lies on the line x − y = −40 through its neighbours (100,
        // 140) and (60, 100).
        s.add_ring({{60, 100}, {100, 60}, {140, 100}, {100, 140}, {80, 120}});
        cases.push_back({"slanted runs and a hole on their lines", s});
    }
    {
        Shape s;
        // The outline's area is 3·1 + 1·1 = 4, with extra points along its bottom and right runs.
        s.add_ring({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}, {2, 2}, {2, 1}, {1, 1}, {0, 1}});
        s.add_ring({{0.25, 0.25}, {0.5, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}});
        cases.push_back({"an L with a run along each edge", s});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(Checker(c.shape).covers(run(c.shape), area_of(c.shape)));
    }
}

// --- rings that touch ---------------------------------------------------------------

TEST(Triangulation, RingsThatTouch) {
    struct Case {
        const char* what;
        Shape shape;
        double area;
    };
    std::vector<Case> cases;
    // Builds a shape from an outline and any number of holes, in that order.
    auto one = [](std::vector<Point2> outer, std::vector<std::vector<Point2>> holes = {}) {
        Shape s;
        s.add_ring(outer);
        for (auto& h : holes) s.add_ring(h);
        return s;
    };
    // The outline runs into itself at (5, 10) and leaves a notch as a hole.
    cases.push_back({"a ring that touches itself round a hole",
                     one({{0, 0}, {10, 0}, {10, 10}, {5, 10}, {6, 6}, {4, 6}, {5, 10}, {0, 10}}), 96});
    // Two 2-by-2 squares joined only at (2, 2): 4 + 4 = 8.
    cases.push_back({"two squares of one ring meeting at a corner",
                     one({{0, 0}, {2, 0}, {2, 2}, {4, 2}, {4, 4}, {2, 4}, {2, 2}, {0, 2}}), 8});
    // At (0, 0) a square starts downwards; the other part of the ring passes
    // through the same point with edges on both sides of the square's.
    cases.push_back({"one part starting where another passes",
                     one({{4, 0}, {0, 0}, {3, 3}, {-3, 5}, {-5, -1}, {-3, -3}, {0, 0}, {0, -4}, {4, -4}}), 48});
    // Lobes of area 1, 1.5 and 1 meet at the origin, 3.5 in all.
    cases.push_back({"three lobes of one ring meeting in one point",
                     one({{0, 0}, {2, 0}, {2, 1}, {0, 0}, {-1, 2}, {-2, 1}, {0, 0}, {-1, -2}, {0, -2}}), 3.5});
    // The hole triangle has area |(−2)(−2) − (−5)(−5)| / 2 = 10.5 and shares the corner (10, 10).
    cases.push_back({"a hole touching a corner of the outline",
                     one(square(0, 0, 10), {{{10, 10}, {8, 5}, {5, 8}}}), 100 - 10.5});
    // The hole has a base of 4 and a height of 3, so area 6, and it touches the bottom edge at (5,
    // 0).
    cases.push_back({"a hole touching an edge of the outline in one vertex",
                     one(square(0, 0, 10), {{{5, 0}, {7, 3}, {3, 3}}}), 100 - 6});
    // A diamond with diagonals 10 and 4 (area 20) touches the bottom at (5, 0) and the top at (5,
    // 10), leaving two separate halves to mesh.
    cases.push_back({"a hole touching the outline twice, cutting it in two",
                     one(square(0, 0, 10), {{{5, 0}, {7, 5}, {5, 10}, {3, 5}}}), 100 - 20});
    // Two 3-by-3 holes meet at (5, 5): 9 + 9 = 18.
    cases.push_back({"two holes touching at a corner",
                     one(square(0, 0, 10), {square(2, 2, 3), square(5, 5, 3)}), 100 - 18});
    // The triangle's vertex (5, 3) lies on the right edge of the first hole, x = 5. Its area is
    // base 5 by height 3 over 2, 7.5.
    cases.push_back({"a hole with a vertex on another hole's edge",
                     one(square(0, 0, 10), {square(2, 2, 3), {{5, 3}, {8, 1}, {8, 6}}}), 100 - 9 - 7.5});
    // The 10-by-4 rectangle loses a notch of base 2 and height 4 (area 4) whose tip (5, 0) lies on
    // its own bottom edge: 40 − 4 = 36.
    cases.push_back({"an outline with a vertex on its own edge, cut in two",
                     one({{0, 0}, {10, 0}, {10, 4}, {6, 4}, {5, 0}, {4, 4}, {0, 4}}), 36});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(Checker(c.shape).covers(run(c.shape), c.area));
        // The same, exactly, at coordinates where adding 1 changes nothing.
        Shape far = c.shape;
        // Multiplying by a power of two is exact, so every orientation sign and every touching
        // point is kept. The area scales by the square, 2^112.
        for (Point2& p : far.points) p = {std::ldexp(p.x, 56), std::ldexp(p.y, 56)};
        EXPECT_TRUE(Checker(far).covers(run(far), std::ldexp(c.area, 112))) << "scaled by 2^56";
    }
}

// Regions of grid cells: their boundaries touch themselves wherever two cells
// meet at a corner only, have holes, runs of collinear points and many
// points on one horizontal line. Each ring is traced with a random choice
// at every such corner; only regions with one outer boundary are kept.
TEST(Triangulation, RegionsOfGridCells) {
    std::mt19937 rng(11);
    int kept = 0;
    // Stops once 1,000 regions are kept, or after 20,000 trials if fewer qualify.
    for (int trial = 0; kept < 1000 && trial < 20000; ++trial) {
        // Widths cycle through 3 to 7 and heights through 3 to 6.
        const int w = 3 + trial % 5, h = 3 + (trial / 5) % 4;
        std::vector<std::uint8_t> cell(w * h);
        int filled = 0;
        // Each cell is filled with 60% chance; the assigned bool adds 0 or 1 to `filled`.
        for (auto& c : cell) filled += c = rng() % 100 < 60;
        // Cells outside the grid count as empty, so filled cells on the border give boundary
        // edges.
        auto full = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h && cell[y * w + x]; };
        // Boundary edges, counter-clockwise round the filled cells.
        struct Edge {
            int x0, y0, x1, y1;
            bool used = false;
        };
        std::vector<Edge> edges;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                if (!full(x, y)) continue;
                // Each side facing an empty cell is an edge, directed with the filled cell on its
                // left (y up). Outer boundaries then run counter-clockwise and holes clockwise.
                if (!full(x, y - 1)) edges.push_back({x, y, x + 1, y});
                if (!full(x + 1, y)) edges.push_back({x + 1, y, x + 1, y + 1});
                if (!full(x, y + 1)) edges.push_back({x + 1, y + 1, x, y + 1});
                if (!full(x - 1, y)) edges.push_back({x, y + 1, x, y});
            }
        }
        std::vector<std::vector<Point2>> outer, holes;
        // An exact shear for every other trial, so that edges also run slanted.
        const bool sheared = trial % 2;
        auto point = [&](int x, int y) {
            return sheared ? Point2{2.0 * x + y, 1.0 * x + 3 * y} : Point2{1.0 * x, 1.0 * y};
        };
        for (std::size_t first = 0; first < edges.size(); ++first) {
            if (edges[first].used) continue;
            std::vector<Point2> ring;
            std::size_t e = first;
            // Each boundary point has as many unused edges leaving as arriving, so the walk can
            // stop only back at its first point.
            while (true) {
                edges[e].used = true;
                ring.push_back(point(edges[e].x0, edges[e].y0));
                std::vector<std::size_t> next;
                for (std::size_t f = 0; f < edges.size(); ++f) {
                    if (!edges[f].used && edges[f].x0 == edges[e].x1 && edges[f].y0 == edges[e].y1) next.push_back(f);
                }
                if (next.empty()) break;
                // Two candidates arise only where cells meet at a corner alone. The random pick
                // either passes through that point, making the ring touch itself, or turns,
                // keeping the parts apart.
                e = next[rng() % next.size()];
            }
            // Drop some of the points inside straight runs.
            std::vector<Point2> kept_points;
            for (std::size_t i = 0; i < ring.size(); ++i) {
                const Point2 &a = ring[(i + ring.size() - 1) % ring.size()], &b = ring[i], &c = ring[(i + 1) % ring.size()];
                // A zero cross product of the two edges at `b`, exact for these integer-valued
                // points, means `b` lies on a straight run; dropping it leaves the shape
                // unchanged.
                const bool straight = (b.x - a.x) * (c.y - b.y) == (b.y - a.y) * (c.x - b.x);
                if (!straight || rng() % 2) kept_points.push_back(b);
            }
            // A random reversal means orientation alone cannot tell an outline from a hole.
            if (rng() % 2) std::reverse(kept_points.begin(), kept_points.end());
            // Classification uses the traced ring, before any reversal, where counter-clockwise
            // means an outer boundary.
            const bool is_outer = (signed_area(ring) > 0);
            (is_outer ? outer : holes).push_back(kept_points);
        }
        // More than one outer boundary means separate pieces, which one Shape cannot describe, so
        // the trial is skipped.
        if (outer.size() != 1) continue;
        ++kept;
        Shape s;
        s.add_ring(outer[0]);
        for (const auto& hole : holes) s.add_ring(hole);
        // Each cell has area 1, or 5 after the shear.
        const double area = filled * (sheared ? 5.0 : 1.0);
        const auto t = run(s);
        // Stops at the first failing trial, whose number leads back to the random choices through
        // the fixed seed.
        ASSERT_TRUE(Checker(s).covers(t, area)) << "trial " << trial;
    }
    EXPECT_EQ(kept, 1000);
}

// --- outlines it leaves out -----------------------------------------------------------

TEST(Triangulation, HolesOutsideThePolygonAreLeftOut) {
    struct Case {
        const char* what;
        std::vector<Point2> hole;
    };
    // Every case adds, as ring 2, a hole that covers no part of the polygon.
    const Case cases[] = {
        {"to the west", square(-5, 2, 2)},   {"to the east", square(12, 2, 2)}, {"above", square(2, 12, 2)},
        {"below", square(2, -5, 2)},         {"inside another hole", square(3, 3, 1)},
        {"of no area", {{6, 6}, {7, 7}, {8, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shape s;
        s.add_ring(square(0, 0, 10));
        s.add_ring(square(2, 2, 4));
        s.add_ring(c.hole);
        // Ring 2's points come last, so indices into the first two rings mean the same in both
        // shapes. A triangle using any point of ring 2 fails the index check in `covers`.
        Shape expected;
        expected.add_ring(square(0, 0, 10));
        expected.add_ring(square(2, 2, 4));
        EXPECT_TRUE(Checker(expected).covers(run(s), 100 - 16));
    }
}

TEST(Triangulation, OutlinesThatGiveNoTriangles) {
    struct Case {
        const char* what;
        std::vector<std::vector<Point2>> rings;
    };
    std::vector<Point2> pentagram;
    // Taking every second corner of a regular pentagon draws the five-pointed star, whose edges
    // cross each other.
    for (int i = 0; i < 5; ++i) pentagram.push_back(regular(0, 0, 10, 5)[(2 * i) % 5]);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"nothing", {}},
        {"two points", {{{0, 0}, {1, 1}}}},
        {"all on one line", {{{0, 0}, {1, 1}, {2, 2}, {3, 3}}}},
        {"a spike only", {{{0, 0}, {2, 0}, {1, 0}}}},
        {"a bow tie", {{{0, 0}, {4, 4}, {4, 0}, {0, 1}}}},
        {"a star drawn in one stroke", {pentagram}},
        {"a loop round twice", {{{0, 0}, {4, 0}, {4, 4}, {1, 1}, {3, 1}, {0, 4}}}},
        {"a hole crossing the outline", {square(0, 0, 10), square(8, 4, 4)}},
        {"two holes crossing", {square(0, 0, 10), square(2, 2, 4), square(4, 4, 4)}},
        {"a hole crossing itself", {square(0, 0, 10), {{2, 2}, {6, 6}, {6, 2}, {2, 5}}}},
        {"a figure eight crossing in a vertex", {{{0, 0}, {2, 2}, {5, 5}, {-1, 5}, {2, 2}, {4, 0}}}},
        {"a NaN corner", {{{0, 0}, {1, 0}, {nan, 1}}}},
        {"an infinite corner", {{{0, 0}, {1, 0}, {1, inf}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shape s;
        for (const auto& r : c.rings) s.add_ring(r);
        // A non-empty output list shows that a refused outline leaves earlier content alone rather
        // than clearing it.
        std::vector<std::uint32_t> t{7, 8, 9};  // what was there stays
        triangulate(s.points, s.starts, t);
        EXPECT_EQ(t, (std::vector<std::uint32_t>{7, 8, 9}));
    }
}

// Random rings of a few points on a small grid: most cross themselves, many
// have points in one place or on one line. Whatever comes out must be
// exact; no triangles is the answer for the ones that cross.
TEST(Triangulation, RandomRingsAreExactOrEmpty) {
    std::mt19937 rng(3);
    int meshed = 0;
    for (int trial = 0; trial < 12000; ++trial) {
        // The grid is 3 to 6 points wide, so repeated and collinear points are common.
        const int grid = 3 + trial % 4;
        std::vector<Point2> ring(3 + rng() % 10);
        for (Point2& p : ring) p = {static_cast<double>(rng() % grid), static_cast<double>(rng() % grid)};
        Shape s;
        s.add_ring(ring);
        const auto t = run(s);
        // An empty result is accepted unchecked; only a non-empty mesh has to be exact.
        if (t.empty()) continue;
        ++meshed;
        ASSERT_TRUE(Checker(s).covers(t, std::abs(signed_area(ring)))) << "trial " << trial;
    }
    // At least 1,000 of the 12,000 rings must be meshed, so the exactness check runs on a real
    // share of them.
    EXPECT_GT(meshed, 1000);
}

TEST(Triangulation, OneTriangulatorForManyOutlines) {
    // One instance is reused, so anything it keeps from one run must not change the next. Sizes
    // run from 87 to 790 outer vertices with 0 to 4 holes.
    Triangulator triangulator;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        const Shape s = generated(50 + 37 * seed, seed % 5, 3 + seed % 7, seed);
        std::vector<std::uint32_t> t;
        triangulator.run(s.points, s.starts, t);
        EXPECT_TRUE(Checker(s).covers(t, area_of(s), true)) << "seed " << seed;
    }
}

// --- the small-polygon path against the sweep ---------------------------------------

// Runs both on one input: the small-polygon path must append exactly what the
// sweep appends, or nothing and say so; Triangulator::run (which tries it
// first) must give the sweep's result either way. Returns whether the small
// path took the input.
bool same_as_sweep(const std::vector<Point2>& points, const std::vector<std::uint32_t>& starts,
                   Triangulator& triangulator, const std::string& what) {
    // A non-empty starting list tells appending apart from overwriting.
    const std::vector<std::uint32_t> before{5, 6, 7};
    std::vector<std::uint32_t> sweep = before, small = before, both = before;
    // The sweep result is the reference for both other calls.
    triangulator.run_sweep(points, starts, sweep);
    const bool taken = triangulate_small(points, starts, small);
    triangulator.run(points, starts, both);
    if (taken) {
        EXPECT_EQ(small, sweep) << what;
    } else {
        // When the small path declines, its output list must stay exactly as it was.
        EXPECT_EQ(small, before) << what;
    }
    EXPECT_EQ(both, sweep) << what;
    return taken;
}

std::string describe(const std::vector<Point2>& points, const std::vector<std::uint32_t>& starts) {
    std::string s = "points";
    char buffer[64];
    for (const Point2& p : points) {
        // %a prints each double exactly in hexadecimal, so a failing input can be rebuilt bit for
        // bit.
        std::snprintf(buffer, sizeof buffer, " (%a, %a)", p.x, p.y);
        s += buffer;
    }
    s += ", rings from";
    for (std::uint32_t r : starts) s += " " + std::to_string(r);
    return s;
}

TEST(SmallPolygons, HandPickedCasesAsTheSweep) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 2^1000 puts the triangle's area past the largest double; 2^-1070 is a subnormal.
    const double big = 0x1p1000, tiny = 0x1p-1070;
    // The doubles just above and just below 1.
    const double one_up = std::nextafter(1.0, 2.0), one_down = std::nextafter(1.0, 0.0);
    const double x0 = 2600000.125, y0 = 1200000.5;  // survey-scale
    struct Case {
        const char* what;
        std::vector<Point2> points;
        // Whether the small path answers for the ring as given. Rotated or reversed copies are
        // only compared with the sweep.
        bool taken;  // whether the small path decides it
        // Most cases are one ring from point 0. The last few give an empty second ring, an empty
        // first ring, or a ring that skips point 0.
        std::vector<std::uint32_t> starts{0};
    };
    const Case cases[] = {
        {"a triangle counter-clockwise", {{0, 0}, {4, 0}, {0, 3}}, true},
        {"a triangle clockwise", {{0, 0}, {0, 3}, {4, 0}}, true},
        {"a triangle with its top first", {{1, 5}, {0, 0}, {4, 1}}, true},
        {"a triangle with a flat top", {{0, 3}, {0, 0}, {4, 3}}, true},
        {"a triangle with a flat bottom", {{2, 3}, {0, 0}, {4, 0}}, true},
        {"a triangle with an upright edge", {{0, 0}, {0, 3}, {-4, 1}}, true},
        // The reader hands over corners less the first one; whole survey
        // coordinates leave too few digits for the area check.
        {"a sliver about its first corner", {{0, 0}, {1000, 0.001}, {500, 0.0010001}}, true},
        {"a sliver at whole survey coordinates", {{x0, y0}, {x0 + 1000, y0 + 0.001}, {x0 + 500, y0 + 0.0010001}}, false},
        {"a square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, true},
        {"a square clockwise", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, true},
        {"a square from each corner", {{1, 1}, {0, 1}, {0, 0}, {1, 0}}, true},
        {"a diamond", {{0, -2}, {3, 0}, {0, 2}, {-3, 0}}, true},
        {"a diamond clockwise", {{0, -2}, {-3, 0}, {0, 2}, {3, 0}}, true},
        {"a kite with its top on the right", {{0, 0}, {5, 4}, {1, 3}, {-1, 2}}, true},
        {"a trapezium", {{0, 0}, {6, 0}, {4, 2}, {1, 2}}, true},
        {"a 3D face at survey scale", {{x0, y0}, {x0 + 1, y0}, {x0 + 1, y0 + 1}, {x0, y0 + 1}}, true},
        {"a parallelogram", {{0, 0}, {4, 1}, {5, 3}, {1, 2}}, true},
        {"three on a line", {{0, 0}, {1, 1}, {2, 2}}, false},
        {"three on a line, the middle last", {{0, 0}, {2, 2}, {1, 1}}, false},
        {"three in one place", {{1, 1}, {1, 1}, {1, 1}}, false},
        {"a repeated corner", {{0, 0}, {0, 0}, {1, 1}}, false},
        {"a quad with a repeated corner", {{0, 0}, {4, 0}, {4, 0}, {0, 3}}, false},
        {"a quad with its first corner again", {{0, 0}, {4, 0}, {0, 3}, {0, 0}}, false},
        {"opposite corners in one place", {{0, 0}, {4, 0}, {0, 0}, {0, 3}}, false},
        {"a quad with a corner on an edge", {{0, 0}, {2, 0}, {4, 0}, {0, 3}}, false},
        {"a quad with a spike", {{0, 0}, {4, 0}, {2, 0}, {0, 3}}, false},
        {"four on a line", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, false},
        {"a dart pointing up (split)", {{0, 0}, {2, 4}, {4, 0}, {2, 1}}, false},
        {"a dart pointing down (merge)", {{0, 4}, {2, 3}, {4, 4}, {2, 0}}, false},
        {"a dart pointing sideways", {{0, 0}, {4, 2}, {0, 4}, {1, 2}}, false},
        {"a dart clockwise", {{0, 0}, {2, 1}, {4, 0}, {2, 4}}, false},
        {"a bow tie", {{0, 0}, {4, 4}, {4, 0}, {0, 4}}, false},
        {"a bow tie, crossed the other way", {{0, 0}, {4, 0}, {0, 4}, {4, 4}}, false},
        {"a NaN corner", {{0, 0}, {1, 0}, {nan, 1}}, false},
        {"a NaN quad corner", {{0, 0}, {1, 0}, {1, 1}, {0, nan}}, false},
        {"an infinite corner", {{0, 0}, {1, 0}, {1, inf}}, false},
        {"a corner at minus infinity", {{0, 0}, {1, 0}, {1, 1}, {-inf, 1}}, false},
        {"an area past the largest double", {{-big, -big}, {big, -big}, {big, big}}, false},
        {"corners of subnormal size", {{0, 0}, {tiny, 0}, {0, tiny}}, false},
        {"corners of tiny size", {{0, 0}, {1e-150, 0}, {0, 1e-150}}, true},
        {"an area below the smallest double", {{0, 0}, {tiny, 0}, {tiny, tiny}, {0, tiny}}, false},
        {"nearly on a line, turning left", {{0, 0}, {1, 1}, {2, std::nextafter(2.0, 3.0)}}, true},
        {"nearly on a line, turning right", {{0, 0}, {1, 1}, {2, std::nextafter(2.0, 1.0)}}, true},
        {"a quad with a corner one step off an edge", {{0, 0}, {1, one_down}, {2, 2}, {0, 2}}, true},
        {"a quad with a corner one step inside an edge", {{0, 0}, {1, one_up}, {2, 2}, {0, 2}}, false},
        {"nearly on a line at survey scale",
         {{x0, y0}, {x0 + 0.5, y0 + 0.5}, {x0 + 1, std::nextafter(y0 + 1, 2 * y0)}}, false},
        {"a triangle as one ring of two", {{0, 0}, {4, 0}, {0, 3}}, false, {0, 3}},
        {"a triangle after an empty ring", {{0, 0}, {4, 0}, {0, 3}}, false, {0, 0}},
        {"a triangle starting late", {{9, 9}, {0, 0}, {4, 0}, {0, 3}}, false, {1}},
        {"a pentagon", {{0, 0}, {2, -1}, {4, 0}, {3, 2}, {1, 2}}, false},
    };
    Triangulator triangulator;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(same_as_sweep(c.points, c.starts, triangulator, describe(c.points, c.starts)), c.taken);
        // Either orientation, from every corner.
        if (c.starts.size() == 1 && c.starts[0] == 0) {
            std::vector<Point2> ring = c.points;
            for (int flip = 0; flip < 2; ++flip) {
                for (std::size_t turn = 0; turn < ring.size(); ++turn) {
                    std::rotate(ring.begin(), ring.begin() + 1, ring.end());
                    same_as_sweep(ring, c.starts, triangulator, describe(ring, c.starts));
                }
                std::reverse(ring.begin(), ring.end());
            }
        }
    }
    // What the small path gives, spelled out: counter-clockwise triangles in
    // the caller's indices.
    std::vector<std::uint32_t> t;
    // The input runs clockwise.
    ASSERT_TRUE(triangulate_small(std::vector<Point2>{{0, 0}, {0, 3}, {4, 0}}, std::vector<std::uint32_t>{0}, t));
    // (0, 3), (0, 0), (4, 0) has twice-area (0)(−3) − (−3)(4) = 12 > 0, so the triangle is
    // counter-clockwise, given in the caller's indices.
    EXPECT_EQ(t, (std::vector<std::uint32_t>{1, 0, 2}));
}

// Many thousands of small rings, each from one of several makers; every one
// through both paths. Each maker must give the small path cases it takes and
// cases it leaves to the sweep.
TEST(SmallPolygons, RandomRingsAsTheSweep) {
    std::mt19937_64 rng(18);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    // Integers from −n/2 to n − 1 − n/2. Example: n = 4 gives −2 to 1, and n = 5 gives −2 to 2.
    auto grid = [&](int n) { return static_cast<double>(static_cast<int>(rng() % n) - n / 2); };
    // Steps of a few ulps either way.
    auto nudge = [&](double v) {
        // Takes |i| steps of one ulp in the direction of i's sign, with i drawn from −3 to 3; 0
        // leaves the value alone.
        for (int i = static_cast<int>(rng() % 7) - 3; i != 0; i += i > 0 ? -1 : 1) {
            v = std::nextafter(v, i > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
        }
        return v;
    };
    // Both zeros, a tiny normal, the smallest subnormal, two huge values, both infinities and NaN.
    const double specials[] = {0.0, -0.0, 1e-300, 0x1p-1074, 1e300, 0x1p1023,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    constexpr int kMakers = 6;
    const char* const names[kMakers] = {"small grid", "grid at survey scale", "floats near one line",
                                        "survey floats less the first", "3D-face-like quads", "special values"};
    std::array<int, kMakers> taken{}, left{};
    Triangulator triangulator;
    std::vector<Point2> ring;
    for (int trial = 0; trial < 240000; ++trial) {
        // The makers take turns, so each sees 40,000 trials.
        const int maker = trial % kMakers;
        // Rings of 3 or 4 points, the sizes the small path can take.
        ring.resize(3 + rng() % 2);
        switch (maker) {
            case 0:  // many repeats, lines, darts and bow ties
                for (Point2& p : ring) p = {grid(4), grid(4)};
                break;
            case 1: {
                // Whole-number bases near survey scale plus small integer offsets keep every
                // coordinate exact.
                const double x0 = 2600000 + std::floor(uniform(0, 1000)), y0 = 1200000 + std::floor(uniform(0, 1000));
                for (Point2& p : ring) p = {x0 + grid(5), y0 + grid(5)};
                break;
            }
            case 2: {  // on a line through a and b, a few ulps off it
                const Point2 a{uniform(-10, 10), uniform(-10, 10)}, b{uniform(-10, 10), uniform(-10, 10)};
                for (Point2& p : ring) {
                    // A third of the time the parameter is a whole number from 0 to 3, which
                    // repeats `a` or `b` or lands on evenly spaced points of the line, before the
                    // nudge.
                    const double t = rng() % 3 == 0 ? static_cast<double>(rng() % 4) : uniform(-2, 3);
                    p = {nudge(a.x + t * (b.x - a.x)), nudge(a.y + t * (b.y - a.y))};
                }
                break;
            }
            case 3: {  // as the reader hands them over: less the first corner
                const double x0 = 2600000 + uniform(0, 1000), y0 = 1200000 + uniform(0, 1000);
                // Face sizes range over ten orders of magnitude, from 1e-9 to 10.
                const double size = std::pow(10.0, uniform(-9, 1));
                Point2 first{};
                for (std::size_t i = 0; i < ring.size(); ++i) {
                    const Point2 at{x0 + size * uniform(-1, 1), y0 + size * uniform(-1, 1)};
                    if (i == 0) first = at;
                    // Each corner is made relative to the first, so ring[0] is always (0, 0).
                    ring[i] = {at.x - first.x, at.y - first.y};
                }
                break;
            }
            case 4: {  // a unit face, sometimes skewed, turned, folded or with a corner twice
                // The base point is rounded to thousandths.
                const double x0 = std::round(uniform(0, 1000) * 1000) / 1000, y0 = std::round(uniform(0, 1000) * 1000) / 1000;
                ring.resize(4);
                ring = {{x0, y0}, {x0 + 1, y0}, {x0 + 1, y0 + 1}, {x0, y0 + 1}};
                // Shape 0 keeps the unit square. Shape 1 skews a corner, 2 swaps two corners into
                // a bow tie, 3 repeats a corner, 4 moves a corner to a random point, and 5 drops
                // to a triangle.
                const int shape = static_cast<int>(rng() % 6);
                if (shape == 1) ring[2].x += uniform(-3, 3);
                if (shape == 2) std::swap(ring[1], ring[2]);
                if (shape == 3) ring[3] = ring[2];
                if (shape == 4) ring[2] = {x0 + uniform(0, 1), y0 + uniform(0, 1)};
                if (shape == 5) ring.pop_back();
                if (rng() % 2) std::reverse(ring.begin(), ring.end());
                break;
            }
            default:
                for (Point2& p : ring) {
                    p = {grid(3), grid(3)};
                    // Each coordinate is replaced by a special value with chance 1/3.
                    if (rng() % 3 == 0) p.x = specials[rng() % std::size(specials)];
                    if (rng() % 3 == 0) p.y = specials[rng() % std::size(specials)];
                }
                break;
        }
        const std::vector<std::uint32_t> starts{0};
        if (same_as_sweep(ring, starts, triangulator, std::string(names[maker]) + ", trial " +
                                                          std::to_string(trial) + ": " + describe(ring, starts))) {
            ++taken[maker];
        } else {
            ++left[maker];
        }
        // Stops at the first mismatch, so one failure does not repeat through the trials that
        // remain.
        if (::testing::Test::HasFailure()) break;
    }
    for (int m = 0; m < kMakers; ++m) {
        // Each maker must send more than 1,000 rings to the small path and more than 100 to the
        // sweep, so both branches are exercised for every kind of input.
        EXPECT_GT(taken[m], 1000) << names[m];
        EXPECT_GT(left[m], 100) << names[m];
    }
}

}  // namespace
