// The update check's manifest transfer, made by the update helper
// (vestoro-update-fetch), a short-lived process of its own: the check at
// every start then never loads libcurl and its TLS libraries into the
// program. The transfer is http_get_text's, linked into the helper; these
// calls block, so callers run them on a thread of their own.
#pragma once

#include "transfer.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vestoro::updater {

inline constexpr std::string_view kFetchHelperName = "vestoro-update-fetch";

// How long past the transfer's time limit the helper may take to start and
// answer before it is killed.
inline constexpr std::chrono::milliseconds kFetchHelperSlack{5000};

// Where the helper lies: beside the executable, in the installed layout
// relative to it, and, in test builds, where this build tree made it.
std::expected<std::filesystem::path, std::string> find_fetch_helper();

// http_get_text(url, "application/json", options), made by the helper at
// `helper`. The answer is its body or the transfer's own failure text;
// otherwise a text that names the helper and what went wrong with it. The
// helper is waited for at most the time limit plus `slack`, killed beyond
// it, and reaped on every path; its answer is read up to the size limit.
std::expected<std::string, std::string> fetch_with_helper(const std::filesystem::path& helper,
                                                          const std::string& url, const TransferOptions& options,
                                                          std::chrono::milliseconds slack = kFetchHelperSlack);

// The same with the helper find_fetch_helper() finds (in test builds: the
// hooks' helper, if one is set).
std::expected<std::string, std::string> fetch_manifest(const std::string& url, const TransferOptions& options);

}  // namespace vestoro::updater
