// Build-time generator of an embedded asset table: every file under a web
// folder, compressed with Brotli, keyed by its absolute path ("/index.html"),
// in a sorted array, plus the CSP hash of every script.
//
//   vestoro_asset_table_gen <web-folder> <output.cpp> <function-name>
//
// The output defines `vestoro::config::AssetTable
// vestoro::config::generated::<function-name>()` (see config/context.h).
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string key;
    std::string compressed;
    std::size_t size = 0;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t n = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &n,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(n);
    return out;
}

// "'sha256-" + base64(SHA-256(bytes)) + "'"
std::string script_hash(const std::string& bytes) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    std::string out = "'sha256-" + std::string(b64) + "'";
    g_free(b64);
    return out;
}

// A C++ string literal body: printable ASCII as is, every other byte as a
// three-digit octal escape (which never swallows a following digit).
void append_literal(std::string& out, std::string_view bytes) {
    static const char* digits = "01234567";
    std::size_t line = 0;
    out += '"';
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
            ++line;
        } else {
            out += '\\';
            out += digits[(c >> 6) & 7];
            out += digits[(c >> 3) & 7];
            out += digits[c & 7];
            line += 4;
        }
        if (line >= 200) {
            out += "\"\n    \"";
            line = 0;
        }
    }
    out += '"';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " <web-folder> <output.cpp> <function-name>\n";
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path output = argv[2];
    const std::string function = argv[3];
    try {
        if (!fs::is_directory(root)) throw std::runtime_error("not a folder: " + root.string());
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.is_regular_file()) files.push_back(e.path());
        }
        std::vector<Entry> entries;
        std::vector<std::pair<std::string, std::string>> hashes;  // key, hash
        for (const auto& f : files) {
            const std::string key = "/" + f.lexically_relative(root).generic_string();
            const std::string bytes = read_file(f);
            entries.push_back({key, compress(bytes), bytes.size()});
            if (key.ends_with(".js")) hashes.emplace_back(key, script_hash(bytes));
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        std::sort(hashes.begin(), hashes.end());

        std::string src;
        src += "// Generated from " + root.generic_string() + " by vestoro_asset_table_gen; do not edit.\n";
        src += "#include \"config/context.h\"\n\nnamespace vestoro::config::generated {\nnamespace {\n\n";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            src += "constexpr char kData" + std::to_string(i) + "[] =\n    ";
            append_literal(src, entries[i].compressed);
            src += ";\n";
        }
        if (!entries.empty()) {
            src += "\nconstexpr EmbeddedAsset kEntries[] = {\n";
            for (std::size_t i = 0; i < entries.size(); ++i) {
                src += "    {";
                append_literal(src, entries[i].key);
                src += ", {kData" + std::to_string(i) + ", " + std::to_string(entries[i].compressed.size()) + "}, " +
                       std::to_string(entries[i].size) + "},\n";
            }
            src += "};\n";
        }
        if (!hashes.empty()) {
            src += "\nconstexpr std::string_view kScriptHashes[] = {\n";
            for (const auto& [key, hash] : hashes) {
                const bool plain = std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
                src += "    \"" + hash + "\"," + (plain ? "  // " + key : std::string()) + "\n";
            }
            src += "};\n";
        }
        src += "\n}  // namespace\n\nAssetTable " + function + "() {\n";
        src += entries.empty() ? "    return {{}, " : "    return {kEntries, ";
        src += hashes.empty() ? "{}};\n" : "kScriptHashes};\n";
        src += "}\n\n}  // namespace vestoro::config::generated\n";

        fs::create_directories(output.parent_path());
        const fs::path tmp = output.string() + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary);
            out << src;
            if (!out) throw std::runtime_error("cannot write " + tmp.string());
        }
        fs::rename(tmp, output);
    } catch (const std::exception& e) {
        std::cerr << "vestoro_asset_table_gen: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
