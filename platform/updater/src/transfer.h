// HTTPS transfers of the updater (libcurl). They block: callers run them on
// a thread of their own, never on a runtime worker.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vestoro::updater {

inline constexpr std::string_view kUserAgent = "vestoro-updater/1.0";

struct TransferOptions {
    std::string ca_file;  // empty: the system's trust store
};

// Receives the body piece by piece; an error ends the transfer.
using BodySink = std::function<std::expected<void, std::string>(std::span<const std::byte>)>;

// GET with the given Accept header; any status outside 2xx fails.
std::expected<void, std::string> http_get(const std::string& url, std::string_view accept, const BodySink& sink,
                                          const TransferOptions& options);

std::expected<std::string, std::string> http_get_text(const std::string& url, std::string_view accept,
                                                      const TransferOptions& options);

bool is_https(std::string_view url);

}  // namespace vestoro::updater
