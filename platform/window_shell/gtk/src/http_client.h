// The page's HTTP requests through the shell (libcurl).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vestoro::shell::gtk {

// The bounds of one request. The whole answer is held in memory and handed
// to the page as base64 text, so its body is bounded; a server that trickles
// is bounded by the time limit, which covers every redirect.
struct HttpLimits {
    std::uint64_t max_bytes = std::uint64_t(256) << 20;
    std::chrono::milliseconds time_limit = std::chrono::minutes(15);
};

// One HTTP request through the shell, on the calling (worker) thread.
struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    HttpLimits limits;
};

// Never throws: running out of memory rejects like any other failure.
std::expected<nlohmann::json, std::string> http_fetch(const std::vector<std::string>& scope, HttpRequest request);

}  // namespace vestoro::shell::gtk
