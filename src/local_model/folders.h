// Inside the local model module: the target folder of an archive, and
// unpacking into it once it is open.
#pragma once

#include "error/app_error.h"
#include "local_model/fd.h"
#include "local_model/local_model.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace vestoro::local_model::detail {

// Opens the folder `path` (absolute, or relative to the working folder)
// without following a link at any step: each name is entered with
// O_NOFOLLOW, so a link, or anything that is not a folder, on the way or at
// the end fails with the system's error (ENOTDIR) instead of leading
// elsewhere. The names from index `create_from` on are made when missing.
std::expected<Fd, AppError> open_folder_path(std::string_view path, std::size_t create_from);

// The names of `path` as open_folder_path walks them ("" and "." skipped).
std::vector<std::string_view> folder_path_names(std::string_view path);

// unpack_archive into the open folder `root`.
std::expected<void, AppError> unpack_into(const ArchiveFile& archive, int root, UnpackOptions options);

}  // namespace vestoro::local_model::detail
