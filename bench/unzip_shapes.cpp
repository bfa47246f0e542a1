/*
 * Builds the benchmark archives from a shape name. plan lists each entry's name, size and seed,
 * and compress generates the bytes from the seed and packs them with zlib's raw deflate or with
 * zstd. ZipWriter then lays them out as a zip file. write_shape drives all three, compressing
 * batches on worker threads but handing entries to the writer strictly in entry order, because the
 * writer records each entry's offset as it goes. The writer keeps the central directory in memory
 * and only emits it, with the end record, in finish, which must come after the last add.
 */
#include "unzip_shapes.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

namespace unzip_shapes {

namespace {

constexpr std::uint16_t kStored = 0, kDeflate = 8, kZstd = 93;

// A splitmix64 step, used only to spread the seed before it starts the generator.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

class Random {
public:
    // The state is forced odd, hence nonzero, because a xorshift state of zero returns zero
    // forever.
    explicit Random(std::uint64_t seed) : s_(splitmix(seed) | 1) {}
    std::uint64_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }

private:
    std::uint64_t s_;
};

// Each round appends a whole phrase one time in four; otherwise it appends 16 characters from the
// nibbles of one random number, each '0' plus a value from 0 to 15, so a nibble of 0xA gives ':'.
// The last round can overshoot by up to 18 characters (the 19-letter phrase), which fits in the
// extra 32 reserved, and resize trims the result to size.
std::string content(std::uint64_t seed, std::size_t size) {
    static const char* const phrases[] = {"IfcBuildingStorey", "vertices", "normals", "indices", "layer 0",
                                          "IfcWallStandardCase", "0.000000", "1.000000", "{\"id\":"};
    Random random(seed);
    std::string s;
    s.reserve(size + 32);
    while (s.size() < size) {
        if (random.next() % 4 == 0) {
            s += phrases[random.next() % std::size(phrases)];
        } else {
            std::uint64_t r = random.next();
            for (int i = 0; i < 16; ++i, r >>= 4) s += static_cast<char>('0' + (r & 0x0F));
        }
    }
    s.resize(size);
    return s;
}

struct Planned {
    std::string name;
    std::size_t size;
    std::uint64_t seed;
};

struct Compressed {
    std::string name;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint64_t size;
    std::string data;
};

Compressed compress(const Planned& p, std::uint16_t method) {
    const std::string body = content(p.seed, p.size);
    // The CRC and uncompressed size are taken from the generated body before compression, as the
    // zip headers need.
    Compressed c{p.name, method, static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(body.data()), body.size())), body.size(), {}};
    if (method == kDeflate) {
        // zlib at its default level, as the usual writers of archives do.
        z_stream z{};
        // Level 6 with negative window bits (-15) gives raw deflate without the zlib header and
        // trailer, the form that zip entries store.
        if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate failed");
        // deflateBound sizes the output so that one Z_FINISH call ends the stream; the buffer is
        // then cut to what was written.
        c.data.resize(deflateBound(&z, body.size()));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        z.avail_in = static_cast<uInt>(body.size());
        z.next_out = reinterpret_cast<Bytef*>(c.data.data());
        z.avail_out = static_cast<uInt>(c.data.size());
        const int r = ::deflate(&z, Z_FINISH);
        c.data.resize(z.total_out);
        deflateEnd(&z);
        if (r != Z_STREAM_END) throw std::runtime_error("deflate failed");
    } else if (method == kZstd) {
        c.data.resize(ZSTD_compressBound(body.size()));
        // zstd at level 3; ZSTD_compressBound likewise lets one call fit.
        const std::size_t n = ZSTD_compress(c.data.data(), c.data.size(), body.data(), body.size(), 3);
        if (ZSTD_isError(n)) throw std::runtime_error("zstd failed");
        c.data.resize(n);
    } else {
        c.data = body;
    }
    return c;
}

// A plain zip writer: no zip64 (every shape stays below its limits).
class ZipWriter {
public:
    explicit ZipWriter(const std::string& path) : out_(std::fopen(path.c_str(), "wb")) {
        if (!out_) throw std::runtime_error("cannot create " + path);
    }
    ~ZipWriter() {
        if (out_) std::fclose(out_);
    }

    void add(const Compressed& c) {
        // Every size and offset must fit a 32-bit field because no zip64 records are written, so
        // the check happens before any byte of the entry goes out.
        if (c.size >= 0xFFFFFFFFu || c.data.size() >= 0xFFFFFFFFu || offset_ >= 0xFFFFFFFFu) {
            throw std::runtime_error("the shape needs zip64");
        }
        // The local header's offset, which the central record points back to.
        const std::uint64_t at = offset_;
        std::string header;
        // The local file header has 30 fixed bytes, then the name and no extra field. The CRC and
        // sizes are filled in up front, so no data descriptor follows.
        u32(header, 0x04034B50);
        u16(header, 20);
        u16(header, 0);
        u16(header, c.method);
        u16(header, 0);       // time
        u16(header, 0x5A21);  // date
        u32(header, c.crc);
        u32(header, static_cast<std::uint32_t>(c.data.size()));
        u32(header, static_cast<std::uint32_t>(c.size));
        u16(header, static_cast<std::uint16_t>(c.name.size()));
        u16(header, 0);
        header += c.name;
        write(header);
        write(c.data);

        // The matching central record is kept in memory; the trailing zeros are the extra,
        // comment, disk and attribute fields.
        u32(directory_, 0x02014B50);
        u16(directory_, 20);
        u16(directory_, 20);
        u16(directory_, 0);
        u16(directory_, c.method);
        u16(directory_, 0);
        u16(directory_, 0x5A21);
        u32(directory_, c.crc);
        u32(directory_, static_cast<std::uint32_t>(c.data.size()));
        u32(directory_, static_cast<std::uint32_t>(c.size));
        u16(directory_, static_cast<std::uint16_t>(c.name.size()));
        u16(directory_, 0);
        u16(directory_, 0);
        u16(directory_, 0);
        u16(directory_, 0);
        u32(directory_, 0);
        u32(directory_, static_cast<std::uint32_t>(at));
        directory_ += c.name;
        ++count_;
    }

    // The directory starts where the last entry ended. The end record gives its size and start,
    // and gives the entry count twice, once per disk and once in total, for a one-disk archive.
    void finish() {
        const std::uint64_t start = offset_;
        write(directory_);
        std::string end;
        u32(end, 0x06054B50);
        u16(end, 0);
        u16(end, 0);
        u16(end, static_cast<std::uint16_t>(count_));
        u16(end, static_cast<std::uint16_t>(count_));
        u32(end, static_cast<std::uint32_t>(directory_.size()));
        u32(end, static_cast<std::uint32_t>(start));
        u16(end, 0);
        write(end);
        // exchange clears out_ so the destructor does not close the file again; a failing fclose
        // means buffered bytes were not written.
        if (std::fclose(std::exchange(out_, nullptr)) != 0) throw std::runtime_error("write failed");
    }

private:
    // Little-endian, as every zip field is: 0x1234 appends 34, then 12.
    static void u16(std::string& s, std::uint16_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    }
    static void u32(std::string& s, std::uint32_t v) {
        u16(s, static_cast<std::uint16_t>(v & 0xFFFF));
        u16(s, static_cast<std::uint16_t>(v >> 16));
    }
    void write(const std::string& s) {
        if (std::fwrite(s.data(), 1, s.size(), out_) != s.size()) throw std::runtime_error("write failed");
        offset_ += s.size();
    }

    std::FILE* out_;
    std::string directory_;
    std::uint64_t offset_ = 0;
    std::size_t count_ = 0;
};

std::vector<Planned> plan(std::string_view shape) {
    std::vector<Planned> entries;
    char name[64];
    if (shape == "deflate-4000" || shape == "zstd-4000") {
        // Both shapes draw sizes from one fixed seed, so zstd-4000 holds the same names, sizes and
        // contents as deflate-4000. Sizes run from 20,000 to 179,999 bytes, and i % 40 spreads the
        // entries over 40 folders.
        Random same(4000);  // both shapes hold the same entries
        for (int i = 0; i < 4000; ++i) {
            std::snprintf(name, sizeof name, "model/batch%02d/entry%04d.bin", i % 40, i);
            entries.push_back({name, 20'000 + same.next() % 160'000, 4000u * 1'000'000 + i});
        }
    } else if (shape == "deflate-1g") {
        entries.push_back({"model/geometry.bin", std::size_t{1} << 30, 1});
    } else if (shape == "tiny-50000") {
        Random sizes(50'000);
        for (int i = 0; i < 50'000; ++i) {
            std::snprintf(name, sizeof name, "model/part%03d/entry%05d.json", i / 200, i);
            // Sizes run from 64 to 1,023 bytes, and i / 200 makes 250 folders of 200 entries.
            entries.push_back({name, 64 + sizes.next() % 960, 50'000u * 1'000'000 + i});
        }
    } else {
        throw std::runtime_error("unknown shape " + std::string(shape));
    }
    return entries;
}

}  // namespace

void write_shape(std::string_view shape, const std::string& path) {
    const std::vector<Planned> entries = plan(shape);
    // Only a zstd prefix selects zstd; every other shape is deflate.
    const std::uint16_t method = shape.starts_with("zstd") ? kZstd : kDeflate;
    const std::string partial = path + ".partial";
    ZipWriter zip(partial);
    // Compressed in parallel a batch at a time, written in order.
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    const std::size_t batch = 256;
    for (std::size_t first = 0; first < entries.size(); first += batch) {
        const std::size_t count = std::min(batch, entries.size() - first);
        std::vector<Compressed> done(count);
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                // Worker t takes every threads-th entry of the batch starting at t: with 8
                // threads, worker 3 compresses 3, 11, 19 and so on up to 251.
                for (std::size_t i = t; i < count; i += threads) done[i] = compress(entries[first + i], method);
            });
        }
        // Clearing the jthreads joins them, so done is complete before its entries are added in
        // order. The last batch of 4,000 entries holds 4,000 − 15 × 256 = 160.
        workers.clear();
        for (const auto& c : done) zip.add(c);
    }
    zip.finish();
    // The rename happens only after finish succeeds, so path never names a partial archive.
    std::filesystem::rename(partial, path);
}

}  // namespace unzip_shapes
