// The shell's own page-side modules, without a toolkit: scope matching, the
// window request table, the file-system requests and the transport helpers
// that every backend shares. Requests arrive under the reserved command
// prefix "shell|<module>|<operation>" and never reach the command handler.
#pragma once

#include "vestoro/window_shell/context.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestoro::shell::modules {

inline constexpr std::string_view kRequestPrefix = "shell|";

// Splits "shell|fs|exists" into {"fs", "exists"}; nothing for a name
// without the prefix or without both parts.
struct RequestName {
    std::string_view module, operation;
};
std::optional<RequestName> parse_request_name(std::string_view name);

// --- scopes ---------------------------------------------------------------

// Glob match of a whole subject: "**" matches any run of characters, "/"
// included; "*" any run within one "/"-separated segment; "?" one character
// other than "/"; everything else itself.
bool glob_match(std::string_view pattern, std::string_view subject);
bool scope_allows(const std::vector<std::string>& patterns, std::string_view subject);

// An absolute path made lexically normal and checked against the scope, both
// as written and with its symbolic links resolved (the final component's
// link only when `follow_final_link`). The result is the path to act on:
// the resolved one when following, otherwise the resolved parent joined
// with the final name.
std::expected<std::filesystem::path, std::string> resolve_scoped_path(const std::vector<std::string>& scope,
                                                                      std::string_view path,
                                                                      bool follow_final_link = true);

// "scheme://authority/path..." with the scheme lower-cased and an empty
// path written as "/"; nothing for text that is no absolute URL.
std::optional<std::string> normalize_url(std::string_view url);
std::expected<std::string, std::string> scoped_url(const std::vector<std::string>& scope, std::string_view url);

// --- window ---------------------------------------------------------------

enum class WindowRequestKind { query, refused, unknown };
struct WindowRequest {
    WindowRequestKind kind;
    std::string refusal;  // the rejection text when refused
};
// The window queries the shell answers.
bool is_window_query(std::string_view operation);
// A page request that changes the window is refused with the not-allowed
// text when its name is among `denied` ("window > " + name + " not allowed...").
WindowRequest classify_window_request(std::string_view operation, const std::vector<std::string>& denied);
std::string window_not_allowed(std::string_view permission);
// The page's names of the window queries and of the window changes.
std::vector<std::string_view> window_query_names();
std::vector<std::string_view> window_change_names();

// --- file system, path, process --------------------------------------------

// "exists" {path} -> bool, "createDir" {path} (with parents) -> null,
// "writeFile" {path, data: base64} -> null, "removeFile" {path} -> null.
// Blocking: callers run it away from the event loop.
std::expected<nlohmann::json, std::string> file_system_request(const Scopes& scopes, std::string_view operation,
                                                               const nlohmann::json& args);
std::string temp_dir();
// Starting programs: every program outside the allowed list is refused.
std::string process_refusal(const Scopes& scopes, const nlohmann::json& args);

// --- transport helpers ---------------------------------------------------------

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// "%XX" escapes decoded (a NUL included); a "%" that starts no escape stays as it is.
std::string percent_decode(std::string_view text);
// Event names: non-empty, letters, digits and "-/:_".
bool valid_event_name(std::string_view name);
// A required string argument, or the rejection text.
std::expected<std::string, std::string> string_arg(const nlohmann::json& args, std::string_view key);

}  // namespace vestoro::shell::modules
