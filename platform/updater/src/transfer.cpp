#include "transfer.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vestoro::updater {

namespace {

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct WriteContext {
    const BodySink* sink;
    std::string error;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ctx = static_cast<WriteContext*>(user);
    const std::size_t n = size * count;
    if (auto ok = (*ctx->sink)(std::as_bytes(std::span(data, n))); !ok) {
        ctx->error = ok.error();
        return 0;  // anything but n aborts the transfer
    }
    return n;
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
    }
    return true;
}

std::expected<void, std::string> http_get(const std::string& url, std::string_view accept, const BodySink& sink,
                                          const TransferOptions& options) {
    if (!is_https(url)) return std::unexpected("not an https address: " + url);
    ensure_curl();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("cannot start a transfer"));
    std::unique_ptr<curl_slist, SlistFree> headers(
        curl_slist_append(nullptr, ("Accept: " + std::string(accept)).c_str()));
    if (!headers) return std::unexpected(std::string("cannot start a transfer"));

    WriteContext ctx{&sink, {}};
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    // https only, redirects included: the signature protects the package, the
    // transport protects the manifest.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // No overall limit (packages may be large), but a stalled transfer ends.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());

    const CURLcode rc = curl_easy_perform(c);
    if (!ctx.error.empty()) return std::unexpected(ctx.error);
    if (rc != CURLE_OK) {
        return std::unexpected(std::string(error_buffer[0] ? error_buffer : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return std::unexpected("status " + std::to_string(status));
    return {};
}

std::expected<std::string, std::string> http_get_text(const std::string& url, std::string_view accept,
                                                      const TransferOptions& options) {
    std::string body;
    auto ok = http_get(url, accept,
                       [&body](std::span<const std::byte> piece) -> std::expected<void, std::string> {
                           body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                           return {};
                       },
                       options);
    if (!ok) return std::unexpected(ok.error());
    return body;
}

}  // namespace vestoro::updater
