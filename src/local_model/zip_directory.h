// Inside the local model module: the stored entry names of a zip archive's
// central directory, read by hand because libzip hands out names with every
// NUL replaced by a blank.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vestoro::local_model::detail {

// The names of the central directory in its order, byte for byte (zip64
// aware), viewing into `image`; none when no consistent directory is found.
std::optional<std::vector<std::string_view>> central_directory_names(std::span<const std::uint8_t> image);

}  // namespace vestoro::local_model::detail
