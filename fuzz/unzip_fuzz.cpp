// Arbitrary bytes as an archive, from memory or from a file: the unpacker
// never crashes, writes nothing outside its target folder, follows no link
// planted inside it, and ends in success or an IO rejection.
#include "local_model/local_model.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

// Coverage: GCC's trace-pc calls from the unpacker's sources are wrapped
// (-Wl,--wrap) into this hook; its call site picks one of libFuzzer's inline
// 8-bit counters.
extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = 1 << 16;
alignas(64) std::uint8_t g_counters[kCounters];

}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++g_counters[(pc ^ (pc >> 16)) % kCounters];
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kCounters);
    return 0;
}

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "unzip_fuzz: %s\n", what.c_str());
    std::abort();
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// root/outside/file, and root/target with links that lead into outside.
class Sandbox {
public:
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "vestoro-unzip-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fail("mkdtemp failed");
        // The unpacker follows no link on the way to its target either.
        root_ = fs::canonical(pattern);
        fs::create_directories(root_ / "outside");
        std::ofstream(root_ / "outside" / "file") << "outside";
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path fresh_target() {
        const fs::path target = root_ / "target";
        fs::remove_all(target);
        fs::create_directories(target);
        fs::create_directory_symlink("../outside", target / "dirlink");
        fs::create_symlink("../outside/file", target / "filelink");
        return target;
    }

    fs::path archive_path() const { return root_ / "archive.vqx"; }

    void check() const {
        for (const auto& e : fs::directory_iterator(root_)) {
            const auto name = e.path().filename();
            if (name != "outside" && name != "target" && name != "archive.vqx") {
                fail("wrote beside the target: " + name.string());
            }
        }
        for (const auto& e : fs::directory_iterator(root_ / "outside")) {
            if (e.path().filename() != "file") fail("wrote through a link: " + e.path().string());
        }
        if (read_file(root_ / "outside" / "file") != "outside") fail("overwrote a file through a link");
        if (!fs::is_symlink(root_ / "target" / "dirlink") || !fs::is_symlink(root_ / "target" / "filelink")) {
            fail("replaced a planted link");
        }
    }

private:
    fs::path root_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Sandbox sandbox;
    const fs::path target = sandbox.fresh_target();
    // One thread or several, from memory or from a file (read entry by
    // entry); the size picks.
    const unsigned threads = size % 2 ? 1 : 3;
    const bool from_file = (size / 2) % 2 == 1;
    std::expected<void, vestoro::AppError> r;
    if (from_file) {
        const fs::path archive = sandbox.archive_path();
        std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                         static_cast<std::streamsize>(size));
        auto file = vestoro::local_model::open_archive_file(archive.string());
        if (!file) fail("cannot open the archive written: " + file.error().to_string());
        r = vestoro::local_model::unpack_archive(*file, target.string(), {.threads = threads});
    } else {
        r = vestoro::local_model::unpack_archive({data, size}, target.string(), {.threads = threads});
    }
    if (!r && !r.error().is<vestoro::AppError::Io>()) fail("a rejection that is no IO error: " + r.error().to_string());
    sandbox.check();
    return 0;
}
