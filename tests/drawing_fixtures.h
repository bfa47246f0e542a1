// The drawings the drawing tests read, made once per test program in a fresh
// folder by tests/fixtures/drawing/make_drawings.py (ezdxf and ogr2ogr), and
// the DWG R2000 files of the z88-data package.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace drawing_fixtures {

inline int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Folder {
public:
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vestoro-drawing-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a fixture folder");
        path_ = pattern;
        if (run({VESTORO_DRAWING_PYTHON, VESTORO_DRAWING_SCRIPT, path_.string()}) != 0) {
            throw std::runtime_error("the fixture script failed");
        }
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The folder of the generated drawings, removed when the program ends.
inline const std::filesystem::path& folder() {
    static const Folder f;
    return f.path();
}

inline std::string file(const std::string& name) { return (folder() / name).string(); }

// The entity handles that ezdxf gave the entities of plan.dxf, by role.
inline const nlohmann::json& manifest() {
    static const nlohmann::json m = [] {
        std::ifstream in(folder() / "manifest.json");
        return nlohmann::json::parse(in);
    }();
    return m;
}

// A DWG R2000 drawing with four layers, from the z88-data package.
inline const std::string kZ88Dwg = "/usr/share/z88/b16step5.dwg";
// The same package's DWG R2004 drawing, a version the DWG reader does not read.
inline const std::string kZ88DwgR2004 = "/usr/share/z88/b16_n.dwg";

}  // namespace drawing_fixtures
