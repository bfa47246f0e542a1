#include "drawing_bridge/drawing_bridge.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vestoro::drawing_bridge {

namespace {

// The library pulls in GDAL and some sixty further shared objects, so it is
// loaded on the first drawing command rather than with the program, and kept
// for the life of the process: the import states it hands out live in it.
constexpr const char* kLibraryName = "libvestoro_dwg_importer.so";

// Its four methods, by their mangled names. A non-virtual member function
// pointer is {address, this-adjustment 0} in the Itanium C++ ABI, so the
// calls below are ordinary member calls.
using LoadMethod = void (DwgFile::*)(const char*) noexcept;
using SizeMethod = std::size_t (DwgFile::*)() const noexcept;
using AtMethod = ElementPtr (DwgFile::*)(std::size_t) const noexcept;

struct Library {
    LoadMethod load_dwg = nullptr;
    LoadMethod load_dgn = nullptr;
    SizeMethod size = nullptr;
    AtMethod at = nullptr;
    bool loaded = false;
    // Why it is not loaded, for the import's rejection.
    std::string error;
};

std::string dl_reason(const std::string& fallback) {
    const char* why = ::dlerror();
    return why ? std::string(why) : fallback;
}

template <class Method>
bool resolve(void* handle, const char* symbol, Method& out, std::string& error) {
    static_assert(sizeof(Method) == 2 * sizeof(void*));
    ::dlerror();
    void* address = ::dlsym(handle, symbol);
    if (!address) {
        error = dl_reason(std::string("undefined symbol: ") + symbol);
        return false;
    }
    const struct {
        void* ptr;
        std::ptrdiff_t adj;
    } parts{address, 0};
    std::memcpy(&out, &parts, sizeof out);
    return true;
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

#ifdef VESTORO_TEST_BUILD
std::optional<std::vector<std::string>>& search_override() {
    static std::optional<std::vector<std::string>> paths;
    return paths;
}
#endif

// Where the library may lie, in this order: already loaded (a program that
// links it), beside the executable, in the installed layout relative to the
// executable, and, in test builds, where this build tree made it.
std::vector<std::string> candidates() {
#ifdef VESTORO_TEST_BUILD
    if (search_override()) return *search_override();
#endif
    std::vector<std::string> out;
    if (const auto dir = executable_dir(); !dir.empty()) {
        out.push_back((dir / kLibraryName).string());
#ifdef VESTORO_DWG_IMPORTER_INSTALL_DIR
        out.push_back((dir / VESTORO_DWG_IMPORTER_INSTALL_DIR / kLibraryName).lexically_normal().string());
#endif
    }
#ifdef VESTORO_DWG_IMPORTER_BUILD_PATH
    out.emplace_back(VESTORO_DWG_IMPORTER_BUILD_PATH);
#endif
    return out;
}

Library open_library() {
    Library lib;
    void* handle = nullptr;
#ifdef VESTORO_TEST_BUILD
    if (!search_override())
#endif
        handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_NOLOAD);
    std::string errors;
    for (const std::string& path : candidates()) {
        if (handle) break;
        if (::access(path.c_str(), F_OK) != 0) continue;
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) errors += (errors.empty() ? "" : "; ") + dl_reason(path);
    }
    std::string why;
    if (!handle) {
        why = errors.empty() ? std::string("not found") : errors;
    } else {
        lib.loaded = resolve(handle, "_ZN7vestoro12dwg_importer7DwgFile7loadDwgEPKc", lib.load_dwg, why) &&
                     resolve(handle, "_ZN7vestoro12dwg_importer7DwgFile7loadDgnEPKc", lib.load_dgn, why) &&
                     resolve(handle, "_ZNK7vestoro12dwg_importer7DwgFile4sizeEv", lib.size, why) &&
                     resolve(handle, "_ZNK7vestoro12dwg_importer7DwgFile2atEm", lib.at, why);
    }
    if (!lib.loaded) lib.error = std::string("drawing-import library ") + kLibraryName + " could not be loaded: " + why;
    return lib;
}

// Loaded and resolved once, by whichever thread asks first. Whether it could
// be is kept for the process: a second attempt would find the same.
const Library& library() {
    static const Library lib = open_library();
    return lib;
}

}  // namespace

std::optional<std::string_view> library_error() {
    const Library& lib = library();
    if (lib.loaded) return std::nullopt;
    return std::string_view(lib.error);
}

void DrawingFileRelease::operator()(DwgFile* file) const noexcept { delete file; }

DrawingFile load_drawing_file(const std::string& path) {
    DrawingFile file(new DwgFile());
    // A C string ends at the first NUL: the library would read another file
    // than the one named.
    if (path.find('\0') != std::string::npos) return file;
    const std::size_t dot = path.rfind('.');
    const std::string_view extension =
        dot == std::string::npos ? std::string_view(path) : std::string_view(path).substr(dot + 1);
    const bool dwg = extension == "dwg" || extension == "dxf";
    if (!dwg && extension != "dgn") return file;
    const Library& lib = library();
    if (!lib.loaded) return file;
    (file.get()->*(dwg ? lib.load_dwg : lib.load_dgn))(path.c_str());
    return file;
}

std::uint64_t size(const DwgFile& file) {
    const Library& lib = library();
    return lib.loaded ? (file.*lib.size)() : 0;
}

ElementPtr at(const DwgFile& file, std::uint64_t index) {
    const Library& lib = library();
    if (lib.loaded) return (file.*lib.at)(index);
    static constexpr char kEmpty[] = "";
    ElementPtr e{};
    e.dbId = e.layerId = e.layerName = kEmpty;
    return e;
}

void drop_drawing_file(DrawingFile file) noexcept { file.reset(); }

#ifdef VESTORO_TEST_BUILD
void testing::set_library_search(std::vector<std::string> paths) { search_override() = std::move(paths); }
#endif

}  // namespace vestoro::drawing_bridge
