// The archives the unpacking benchmarks run on, generated (never committed):
//
//   deflate-4000  4,000 deflate entries of 20-180 kB in 40 folders (~207 MB -> ~400 MB)
//   deflate-1g    one deflate entry of 1 GiB
//   tiny-50000    50,000 deflate entries of 64-1,023 bytes in 250 folders
//   zstd-4000     the entries of deflate-4000 as zstd (method 93)
//
// The content is like model data (runs of digits between repeated phrases,
// about 1.9:1 under zlib's deflate) from a fixed seed, so every run sees the
// same bytes. Deflate entries are compressed by zlib at its default level,
// as the usual writers of archives do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace unzip_shapes {

inline const std::vector<std::string_view> kShapes = {"deflate-4000", "deflate-1g", "tiny-50000", "zstd-4000"};

// Writes the archive of `shape` to `path` (through a temporary name, so a
// half-written archive never stands at `path`). Throws on failure.
void write_shape(std::string_view shape, const std::string& path);

}  // namespace unzip_shapes
