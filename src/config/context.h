// The fixed context: everything the shell receives at start-up besides the
// command handler and the states, with the embedded asset table that a
// build-time generator makes from the web folder. Nothing is read at run time.
#pragma once

#include "vestoro/window_shell/context.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vestoro::config {

inline constexpr std::string_view kProductName = "Vestoro";
inline constexpr std::string_view kVersion = "1.1.1";

// One entry of a generated table: the key ("/index.html"), the Brotli
// stream, and the size of the decompressed bytes.
struct EmbeddedAsset {
    std::string_view key;
    std::string_view compressed;
    std::size_t size;
};

// A generated table: entries sorted by key, and the hashes of its scripts.
struct AssetTable {
    std::span<const EmbeddedAsset> entries;
    std::span<const std::string_view> script_hashes;
};

namespace generated {
AssetTable web_assets();  // the program's web folder
}

// Decompresses one entry; nothing if its stream is damaged.
std::optional<std::string> decompress(const EmbeddedAsset& asset);

// Exact key lookup; each call decompresses its own copy, nothing is cached.
shell::AssetLookup make_asset_lookup(AssetTable table);

// The default window icon: 32 x 32 pixels, 8-bit RGBA.
shell::Icon default_window_icon();

// The fixed context over a given asset table, and over the program's own.
shell::Context build_context(AssetTable table);
shell::Context build_context();

}  // namespace vestoro::config
