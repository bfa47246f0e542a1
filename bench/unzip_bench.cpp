// Unpacking in process: our unpacker from memory (one thread and the
// automatic choice) and the whole open_local_model body (reading the file
// too), beside bsdtar and unzip, on the deflate-4000 archive (unzip_shapes.h),
// each into a fresh folder. The archive is made once into the build folder.
// The whole-command comparison on every shape is unzip_compare.py.
//
//   unzip_bench                      the benchmarks
//   unzip_bench --archive            makes the archive if needed, prints its path
//   unzip_bench --make SHAPE FILE    writes the archive of SHAPE to FILE
//   unzip_bench --open ARCHIVE       runs the open_local_model body once on
//                                    ARCHIVE, unpacking into ARCHIVE.extract
//                                    (for whole-command timing)
#include "local_model/local_model.h"
#include "unzip_shapes.h"

#include <benchmark/benchmark.h>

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

const fs::path kDataDir = VESTORO_BENCH_DATA_DIR;
const fs::path kArchive = kDataDir / "deflate-4000-v3.vqx";

void make_archive() {
    if (fs::exists(kArchive)) return;
    fs::create_directories(kDataDir);
    unzip_shapes::write_shape("deflate-4000", kArchive.string());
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
    if (argc == 4 && std::strcmp(argv[1], "--make") == 0) {
        try {
            unzip_shapes::write_shape(argv[2], argv[3]);
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            return 1;
        }
        return 0;
    }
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
