/*
 * Serves the embedded web assets from a table sorted by key, decompressing each entry with Brotli
 * at every lookup.
 */
#include "config/context.h"

#include <brotli/decode.h>

#include <algorithm>

namespace vestoro::config {

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
    // The buffer is sized to the recorded uncompressed size; a failed decode or a different output
    // length yields no asset.
    std::string out(asset.size, '\0');
    std::size_t n = out.size();
    const auto r = BrotliDecoderDecompress(asset.compressed.size(),
                                           reinterpret_cast<const std::uint8_t*>(asset.compressed.data()), &n,
                                           reinterpret_cast<std::uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || n != asset.size) return std::nullopt;
    return out;
}

shell::AssetLookup make_asset_lookup(AssetTable table) {
    return [entries = table.entries](std::string_view key) -> std::optional<std::string> {
        // Binary search: the entries must be sorted by key, or existing keys can be missed.
        const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                         [](const EmbeddedAsset& e, std::string_view k) { return e.key < k; });
        if (it == entries.end() || it->key != key) return std::nullopt;
        return decompress(*it);
    };
}

}  // namespace vestoro::config
