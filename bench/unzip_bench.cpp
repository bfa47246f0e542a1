// Unpacking a 200 MB archive of 4,000 deflate entries: our unpacker from
// memory (one thread and the automatic choice), the whole open_local_model
// body (reading the file too), and bsdtar and unzip on the same file, each
// into a fresh folder. The archive is made once into the build folder.
//
//   unzip_bench                      the benchmarks
//   unzip_bench --archive            makes the archive if needed, prints its path
//   unzip_bench --open ARCHIVE       runs the open_local_model body once on
//                                    ARCHIVE, unpacking into ARCHIVE.extract
//                                    (for whole-command timing)
#include "local_model/local_model.h"

#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <iostream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace fs = std::filesystem;
namespace lm = vestoro::local_model;

namespace {

constexpr int kEntries = 4000;
constexpr int kFolders = 40;

const fs::path kDataDir = VESTORO_BENCH_DATA_DIR;
const fs::path kArchive = kDataDir / "model-4000x100k-v1.vqx";

std::uint64_t g_seed = 0x9E3779B97F4A7C15ull;
std::uint64_t next_random() {
    g_seed ^= g_seed << 13;
    g_seed ^= g_seed >> 7;
    g_seed ^= g_seed << 17;
    return g_seed;
}

// Something like model data: runs of low-entropy bytes between repeated
// phrases, about 2:1 under deflate.
std::string entry_content(std::size_t size) {
    static const char* const phrases[] = {"IfcBuildingStorey", "vertices", "normals", "indices", "layer 0",
                                          "IfcWallStandardCase", "0.000000", "1.000000", "{\"id\":"};
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        if (next_random() % 4 == 0) {
            s += phrases[next_random() % std::size(phrases)];
        } else {
            std::uint64_t r = next_random();
            for (int i = 0; i < 16; ++i, r >>= 4) s += static_cast<char>('0' + (r & 0x0F));
        }
    }
    s.resize(size);
    return s;
}

void make_archive() {
    if (fs::exists(kArchive)) return;
    fs::create_directories(kDataDir);
    const fs::path partial = kArchive.string() + ".partial";
    int err = 0;
    zip_t* za = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("cannot create the benchmark archive");
    std::vector<std::string> contents;
    contents.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
        contents.push_back(entry_content(20'000 + next_random() % 160'000));
        char name[64];
        std::snprintf(name, sizeof name, "model/batch%02d/entry%04d.bin", i % kFolders, i);
        zip_source_t* src = zip_source_buffer(za, contents.back().data(), contents.back().size(), 0);
        const zip_int64_t index = src ? zip_file_add(za, name, src, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0 || zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6) != 0) {
            throw std::runtime_error(zip_strerror(za));
        }
    }
    if (zip_close(za) != 0) throw std::runtime_error(zip_strerror(za));
    fs::rename(partial, kArchive);
}

// The archive in memory, read as the command reads it (no zero filling first).
struct Image {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};

Image read_image(const fs::path& path) {
    Image image{std::make_unique_for_overwrite<std::uint8_t[]>(fs::file_size(path)), fs::file_size(path)};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(image.data.get()), static_cast<std::streamsize>(image.size));
    return image;
}

std::span<const std::uint8_t> archive_image() {
    static const Image image = [] {
        make_archive();
        return read_image(kArchive);
    }();
    return image.bytes();
}

int spawn_wait(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh, empty folder for each iteration; cleaning up is not timed.
class FreshFolder {
public:
    explicit FreshFolder(std::string name) : path_(kDataDir / "out" / name) {}
    const fs::path& next(benchmark::State& state) {
        state.PauseTiming();
        fs::remove_all(path_);
        fs::create_directories(path_);
        state.ResumeTiming();
        return path_;
    }
    ~FreshFolder() { fs::remove_all(path_); }

private:
    fs::path path_;
};

void set_counters(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive_image().size()));
}

void BM_UnpackFromMemory(benchmark::State& state) {
    const auto image = archive_image();
    FreshFolder out("ours");
    for (auto _ : state) {
        const fs::path& dir = out.next(state);
        auto r = lm::unpack_archive(image, (dir / "model.vqx.extract").string(),
                                    {.threads = static_cast<unsigned>(state.range(0))});
        if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    set_counters(state);
}

#ifdef VESTORO_TEST_BUILD
void BM_OpenLocalModelBody(benchmark::State& state) {
    archive_image();
    FreshFolder out("body");
    for (auto _ : state) {
        const fs::path& dir = out.next(state);
        state.PauseTiming();
        fs::copy_file(kArchive, dir / "model.vqx");
        lm::set_arguments_for_testing(std::vector<std::string>{"vestoro", (dir / "model.vqx").string()});
        state.ResumeTiming();
        auto r = lm::open_local_model();
        if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    lm::set_arguments_for_testing(std::nullopt);
    set_counters(state);
}
BENCHMARK(BM_OpenLocalModelBody)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
#endif

void BM_Bsdtar(benchmark::State& state) {
    archive_image();
    FreshFolder out("bsdtar");
    for (auto _ : state) {
        const fs::path& dir = out.next(state);
        if (spawn_wait({"bsdtar", "-xf", kArchive.string(), "-C", dir.string()}) != 0) state.SkipWithError("bsdtar failed");
    }
    set_counters(state);
}

void BM_Unzip(benchmark::State& state) {
    archive_image();
    FreshFolder out("unzip");
    for (auto _ : state) {
        const fs::path& dir = out.next(state);
        if (spawn_wait({"unzip", "-o", "-q", kArchive.string(), "-d", dir.string()}) != 0) state.SkipWithError("unzip failed");
    }
    set_counters(state);
}

BENCHMARK(BM_UnpackFromMemory)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--archive") == 0) {
        make_archive();
        std::cout << kArchive.string() << '\n';
        return 0;
    }
#ifdef VESTORO_TEST_BUILD
    if (argc == 3 && std::strcmp(argv[1], "--open") == 0) {
        lm::set_arguments_for_testing(std::vector<std::string>{"vestoro", argv[2]});
        auto r = lm::open_local_model();
        if (!r) std::cerr << r.error().to_string() << '\n';
        return r ? 0 : 1;
    }
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
