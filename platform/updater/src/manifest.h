// The update manifest: which version is offered, with its notes and, for
// this platform, the package address and its signature.
#pragma once

#include "vestoro/window_shell/context.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vestoro::updater {

// What the placeholders of an endpoint and the manifest's platform key say
// on this build.
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct Release {
    shell::SemVer version;
    std::string notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // base64 of the .minisig text
    bool with_elevated_task = false;
};

// Replaces "{{current_version}}", "{{target}}" and "{{arch}}".
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version);

// A manifest that names no package for `platform_key` gives nullopt (no
// update); anything malformed gives the reason.
std::expected<std::optional<Release>, std::string> parse_manifest(std::string_view body,
                                                                  std::string_view platform_key = kPlatformKey);

bool is_update(const Release& release, const shell::SemVer& current);

std::string question_title(std::string_view product);
std::string question_text(std::string_view product, const Release& release, const shell::SemVer& current);

}  // namespace vestoro::updater
