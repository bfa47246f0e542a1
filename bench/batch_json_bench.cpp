// Our batch JSON writer on the data the two peer writers use (a serde_json
// program and a nlohmann-json program, kept outside this tree): 200,000
// entities from the same xorshift64 generator in the same draw order, each
// batch of 100 written to its own string. Run by batch_json_peers.sh beside
// the peers; its output line has their form.
//
//   batch_json_bench             one untimed warm-up pass, then one timed pass
//   batch_json_bench passes N    N timed passes after the warm-up (profiling)
//   batch_json_bench dump FILE   every batch's text, one line each
//
// Generating the records is not timed, nor is cutting them into batches:
// the peers serialize slices of one list, our writer takes a batch.

#include "drawing_bridge/drawing_bridge.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace db = vestoro::drawing_bridge;

namespace {

constexpr std::size_t kEntities = 200000, kBatch = 100;

struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

constexpr double kPow10[8] = {1.0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};

std::uint64_t ipow10(unsigned d) {
    std::uint64_t p = 1;
    while (d--) p *= 10;
    return p;
}

// x: 6 whole digits and 4 to 7 places; y: 7 whole digits and 3 to 6; z: 3 places.
void coordinate(Rng& r, std::vector<double>& v) {
    unsigned d = 4 + static_cast<unsigned>(r.below(4));
    std::uint64_t n = 500000123ull * ipow10(d - 3);
    n += r.below(ipow10(d + 3));
    v.push_back(static_cast<double>(n) / kPow10[d]);
    d = 3 + static_cast<unsigned>(r.below(4));
    n = 5400000456ull * ipow10(d - 3);
    n += r.below(ipow10(d + 3));
    v.push_back(static_cast<double>(n) / kPow10[d]);
    n = 300000 + r.below(100000);
    v.push_back(static_cast<double>(n) / 1000.0);
}

db::EntityColor color(Rng& r) {
    db::EntityColor c;
    c.r = static_cast<std::uint8_t>(r.below(256));
    c.g = static_cast<std::uint8_t>(r.below(256));
    c.b = static_cast<std::uint8_t>(r.below(256));
    return c;
}

const char* const kLayerNames[16] = {"0",      "A-WALL", "A-DOOR",  "A-GLAZ",  "S-COLS",           "S-BEAM",
                                     "C-TOPO", "C-ROAD", "E-LITE",  "P-PIPE",  "M-DUCT",           "Gel\xC3\xA4nde",
                                     "B\xC3\xA4ume \"alt\"", "DIM", "TEXT", "HATCH"};

std::string hex(std::uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(v));
    return b;
}

// Even entities are lines, odd ones meshes; every draw from the generator in
// the peers' order.
std::vector<std::optional<db::EntityBatch>> generate() {
    std::vector<db::Layer> layers;
    for (int k = 0; k < 16; ++k) layers.push_back({hex(0x10 + k), kLayerNames[k]});
    Rng r{0x9E3779B97F4A7C15ull};
    std::vector<std::optional<db::EntityBatch>> batches;
    batches.reserve(kEntities / kBatch);
    for (std::size_t i = 0; i < kEntities; ++i) {
        if (i % kBatch == 0) batches.emplace_back(db::EntityBatch{}).value().reserve(kBatch);
        db::Entity e;
        e.layer = layers[r.below(16)];
        e.drawOrder = static_cast<std::uint32_t>(r.below(1000000));
        e.id = hex(0x1A2F + i);
        const db::EntityColor c = color(r);
        if (i % 2 == 0) {
            db::LineGeometry l;
            l.color = c;
            const std::size_t nv = 2 + r.below(9);
            l.vertices.reserve(3 * nv);
            for (std::size_t v = 0; v < nv; ++v) coordinate(r, l.vertices);
            for (std::uint32_t s = 0; s + 1 < nv; ++s) l.indices.insert(l.indices.end(), {s, s + 1});
            l.pattern = static_cast<std::uint16_t>(r.below(65536));
            l.width = static_cast<std::int16_t>(static_cast<int>(r.below(212)) - 3);
            e.line = std::move(l);
        } else {
            db::MeshGeometry m;
            m.color = c;
            const std::size_t nv = 12 + r.below(25);
            m.vertices.reserve(3 * nv);
            for (std::size_t v = 0; v < nv; ++v) coordinate(r, m.vertices);
            m.normals.reserve(3 * nv);
            for (std::size_t k = 0; k < 3 * nv; ++k) {
                const std::int64_t q = static_cast<std::int64_t>(r.below(2000001)) - 1000000;
                m.normals.push_back(static_cast<float>(q) / 1.0e6f);
            }
            const std::size_t triangles = 2 * nv - 4;
            for (std::size_t k = 0; k < 3 * triangles; ++k) m.indices.push_back(static_cast<std::uint32_t>(r.below(nv)));
            for (std::uint32_t t = 0; t < triangles; ++t) m.faces.push_back(t / 2);
            e.mesh = std::move(m);
        }
        batches.back()->push_back(std::move(e));
    }
    return batches;
}

std::size_t pass(const std::vector<std::optional<db::EntityBatch>>& batches) {
    std::size_t bytes = 0;
    for (const auto& b : batches) {
        const std::string text = db::batch_json(b);  // one reply string per batch
        bytes += text.size();
        asm volatile("" : : "r"(text.data()) : "memory");
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const auto batches = generate();
    if (argc > 2 && std::strcmp(argv[1], "dump") == 0) {
        std::FILE* f = std::fopen(argv[2], "wb");
        if (!f) {
            std::perror(argv[2]);
            return 1;
        }
        for (const auto& b : batches) {
            const std::string text = db::batch_json(b);
            std::fwrite(text.data(), 1, text.size(), f);
            std::fputc('\n', f);
        }
        return std::fclose(f) == 0 ? 0 : 1;
    }
    const int passes = argc > 2 && std::strcmp(argv[1], "passes") == 0 ? std::atoi(argv[2]) : 1;
    pass(batches);  // warm-up: allocator, caches
    for (int p = 0; p < passes; ++p) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t bytes = pass(batches);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("RESULT vestoro secs=%.4f bytes=%zu MBps=%.1f entps=%.0f\n", secs, bytes, bytes / secs / 1e6,
                    kEntities / secs);
    }
    return 0;
}
