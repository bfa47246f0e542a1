// HTTPS transfers of the updater (libcurl). They block: callers run them on
// a thread of their own, never on a runtime worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vestoro::updater {

inline constexpr std::string_view kUserAgent = "vestoro-updater/1.0";

// Both are required: a body past `max_bytes` or a transfer (connection and
// redirects included) that outlasts `time_limit` fails, naming the limit.
struct TransferLimits {
    std::uint64_t max_bytes = 0;
    std::chrono::milliseconds time_limit{0};
};

struct TransferOptions {
    std::string ca_file;  // empty: the system's trust store
    TransferLimits limits;
};

// Receives the body piece by piece; an error ends the transfer.
using BodySink = std::function<std::expected<void, std::string>(std::span<const std::byte>)>;

// GET with the given Accept header; any status outside 2xx fails. Never
// throws: running out of memory is a failure like any other.
std::expected<void, std::string> http_get(const std::string& url, std::string_view accept, const BodySink& sink,
                                          const TransferOptions& options);

std::expected<std::string, std::string> http_get_text(const std::string& url, std::string_view accept,
                                                      const TransferOptions& options);

bool is_https(std::string_view url);

// The failure texts that name a limit.
std::string size_limit_text(std::uint64_t max_bytes);
std::string time_limit_text(std::chrono::milliseconds time_limit);

inline constexpr std::string_view kOutOfMemory = "out of memory";  // short enough to need no allocation

}  // namespace vestoro::updater
