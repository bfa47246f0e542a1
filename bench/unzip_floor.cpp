// The floor of unpacking an archive: libdeflate (deflate entries) or libzstd
// (zstd entries) on N threads, each claiming the next entry and creating and
// writing its own files, with none of the program's checks (no CRC, no size
// or consistency checks, no refusal of links, no libzip). The archive is
// mapped; an entry above 8 MiB is decompressed straight into its mapped
// output file (preallocated and populated: of the ways tried, the fastest
// here, ahead of a buffer and write() and of a mapping faulted in page by
// page), smaller ones into the thread's buffer and then written.
//
//   unzip_floor ARCHIVE OUTDIR [THREADS=4]
#include <libdeflate.h>
#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every failure ends the process with status 1 after a message on stderr, so no caller handles
// errors.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "unzip_floor: %s\n", what.c_str());
    std::exit(1);
}

// The mapped archive, set once in main before any reading; le checks every read against g_size.
const std::uint8_t* g_base = nullptr;
std::size_t g_size = 0;

// Builds a little-endian value from the high byte down: bytes 50 4B 05 06 give 0x06054B50. It dies
// if the field would run past the end.
std::uint64_t le(std::size_t at, int bytes) {
    if (at + static_cast<std::size_t>(bytes) > g_size) die("archive too short");
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | g_base[at + static_cast<std::size_t>(i)];
    return v;
}

// One file from the central directory. data points into the mapping at the first compressed byte,
// and both sizes come from the 32-bit fields.
struct Entry {
    std::string_view name;
    std::uint16_t method;
    std::uint64_t comp_size;
    std::uint64_t size;
    const std::uint8_t* data;
};

// Searches back from the last 22 bytes (the end record's fixed size) for the
// end-of-central-directory signature, giving up past the 65,535-byte comment limit. It then walks
// as many central headers as the record counts, starting at the offset it gives.
std::vector<Entry> read_directory() {
    if (g_size < 22) die("not a zip archive");
    std::size_t eocd = g_size - 22;
    while (le(eocd, 4) != 0x06054B50) {
        if (eocd == 0 || g_size - eocd > 22 + 0xFFFF) die("no end of central directory");
        --eocd;
    }
    const std::uint64_t count = le(eocd + 10, 2);
    std::size_t at = le(eocd + 16, 4);
    std::vector<Entry> entries;
    entries.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (le(at, 4) != 0x02014B50) die("bad central directory");
        const std::size_t name_length = le(at + 28, 2);
        const std::size_t local = le(at + 42, 4);
        // The data offset uses the local header's own name and extra lengths, which need not match
        // the central ones.
        const std::size_t data = local + 30 + le(local + 26, 2) + le(local + 28, 2);
        Entry e{{reinterpret_cast<const char*>(g_base) + at + 46, name_length}, static_cast<std::uint16_t>(le(at + 10, 2)),
                le(at + 20, 4), le(at + 24, 4), g_base + data};
        if (data + e.comp_size > g_size) die("entry out of the archive");
        entries.push_back(e);
        // The next header follows 46 fixed bytes plus the name, extra and comment.
        at += 46 + name_length + le(at + 30, 2) + le(at + 32, 2);
    }
    return entries;
}

// Creates every prefix that ends before a slash, then the path itself. Starting the search at 1
// skips a leading slash, and mkdir errors such as an existing folder are ignored.
void make_folders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0777);
    }
    ::mkdir(path.c_str(), 0777);
}

// Loops over short writes until all n bytes are out.
void write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) die("write failed");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// out must hold e.size bytes. With no actual-size pointer, libdeflate reports failure unless the
// data inflates to exactly e.size bytes.
void decompress(const Entry& e, libdeflate_decompressor* inflater, ZSTD_DCtx* zstd, std::uint8_t* out) {
    if (e.method == 8) {
        if (libdeflate_deflate_decompress(inflater, e.data, e.comp_size, out, e.size, nullptr) != LIBDEFLATE_SUCCESS) {
            die("bad deflate data");
        }
    } else if (e.method == 93) {
        if (ZSTD_isError(ZSTD_decompressDCtx(zstd, out, e.size, e.data, e.comp_size))) die("bad zstd data");
    } else if (e.method == 0) {
        std::memcpy(out, e.data, e.size);
    } else {
        die("method " + std::to_string(e.method));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: unzip_floor ARCHIVE OUTDIR [THREADS]");
    const std::string out = argv[2];
    // THREADS counts the main thread: 4 starts three pool threads, while 0, 1 or an unparsable
    // value leaves the main thread working alone.
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 4;
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) die("cannot open the archive");
    g_size = static_cast<std::size_t>(st.st_size);
    // MAP_POPULATE faults the whole archive in up front, so workers do not stall on page faults
    // while reading compressed data.
    void* map = ::mmap(nullptr, g_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) die("cannot map the archive");
    g_base = static_cast<const std::uint8_t*>(map);
    const std::vector<Entry> entries = read_directory();
    make_folders(out);

    std::atomic<std::size_t> next{0};
    auto work = [&] {
        libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
        ZSTD_DCtx* zstd = ZSTD_createDCtx();
        std::vector<std::uint8_t> buffer;
        std::string folder;
        // fetch_add hands out each index exactly once across threads; a thread stops at the first
        // index past the end.
        for (std::size_t i; (i = next.fetch_add(1)) < entries.size();) {
            const Entry& e = entries[i];
            const std::string path = out + "/" + std::string(e.name);
            const std::string parent = path.substr(0, path.rfind('/'));
            // folder caches the last parent made, so a run of entries in one folder skips mkdir. A
            // folder entry ending in a slash gets its own path made here and is then skipped.
            if (parent != folder) make_folders(folder = parent);
            if (e.name.ends_with('/')) continue;
            // Above 8 MiB (8 << 20 = 8,388,608 bytes) the file is sized with fallocate and mapped
            // shared, so decompression writes straight into the file's pages.
            if (e.size > (8u << 20)) {
                const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                if (f < 0 || ::fallocate(f, 0, 0, static_cast<off_t>(e.size)) != 0) die("cannot create " + path);
                void* o = ::mmap(nullptr, e.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, f, 0);
                if (o == MAP_FAILED) die("cannot map " + path);
                decompress(e, inflater, zstd, static_cast<std::uint8_t*>(o));
                ::munmap(o, e.size);
                ::close(f);
                continue;
            }
            // The buffer only grows, so each thread reuses the largest allocation it has needed so
            // far.
            if (buffer.size() < e.size) buffer.resize(e.size);
            decompress(e, inflater, zstd, buffer.data());
            const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (f < 0) die("cannot create " + path);
            write_all(f, buffer.data(), e.size);
            ::close(f);
        }
        ZSTD_freeDCtx(zstd);
        libdeflate_free_decompressor(inflater);
    };
    // The main thread does its share before joining the pool; each worker frees its own contexts
    // once the indices run out.
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    return 0;
}
