// Installing a package on this platform: the package is the new executable.
// It is written beside the installed one, verified, and renamed over it in
// one step; until then the installed program stays as it was.
#pragma once

#include "minisign.h"
#include "transfer.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vestoro::updater {

struct InstallRequest {
    std::string url;
    minisign::PublicKey key;
    minisign::Signature signature;
    std::filesystem::path target;  // the executable to replace
    TransferOptions transfer;
};

// Blocking: downloads, verifies and installs. On any failure the target is
// untouched and nothing of the download is left behind.
std::expected<void, std::string> download_verify_install(const InstallRequest& request);

// The running program's executable, resolved before anything replaces it.
std::expected<std::filesystem::path, std::string> running_executable();

// The arguments this process was started with (argv[0] included).
std::vector<std::string> own_arguments();

// Replaces this process by `executable` with `args`; returns only on failure.
std::string exec_program(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace vestoro::updater
