#include "drawing_bridge/drawing_bridge.h"

namespace vestoro::drawing_bridge {

void DrawingFileRelease::operator()(DwgFile* file) const noexcept { delete file; }

DrawingFile load_drawing_file(const std::string& path) {
    DrawingFile file(new DwgFile());
    // A C string ends at the first NUL: the library would read another file
    // than the one named.
    if (path.find('\0') != std::string::npos) return file;
    const std::size_t dot = path.rfind('.');
    const std::string_view extension =
        dot == std::string::npos ? std::string_view(path) : std::string_view(path).substr(dot + 1);
    if (extension == "dwg" || extension == "dxf") {
        file->loadDwg(path.c_str());
    } else if (extension == "dgn") {
        file->loadDgn(path.c_str());
    }
    return file;
}

std::uint64_t size(const DwgFile& file) { return file.size(); }

ElementPtr at(const DwgFile& file, std::uint64_t index) { return file.at(index); }

void drop_drawing_file(DrawingFile file) noexcept { file.reset(); }

}  // namespace vestoro::drawing_bridge
