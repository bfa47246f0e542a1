/*
 * Runs one blocking HTTPS GET with libcurl and streams the body to a caller's sink, enforcing a
 * byte limit and an overall time limit. get configures the transfer, on_body counts each piece and
 * records in WriteContext why it stopped, and after curl_easy_perform that recorded reason wins
 * over curl's own result code. http_get and http_get_text turn allocation failures into error
 * texts; http_get_text gathers the body into one string.
 */
#include "transfer.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <new>

namespace vestoro::updater {

namespace {

// How early curl's overall time limit may fire by our clock.
constexpr std::chrono::milliseconds kClockSlack{50};

void ensure_curl() {
    static std::once_flag once;
    // Run once per process, before the first easy handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

enum class Stop { None, Sink, TooLarge, OutOfMemory, Failed };

// received never exceeds max_bytes, since on_body checks before it adds.
struct WriteContext {
    const BodySink* sink;
    std::uint64_t max_bytes;
    std::uint64_t received = 0;
    Stop stop = Stop::None;
    std::string error;  // the sink's reason, for Stop::Sink
};

// Nothing may unwind through libcurl: every failure is recorded without
// allocating and ends the transfer (anything but n aborts it).
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* ctx = static_cast<WriteContext*>(user);
    const std::size_t n = size * count;
    // Written as a subtraction so nothing overflows: with max_bytes 100 and received 90, a 20-byte
    // piece gives 20 > 10 and stops the transfer before the sink sees it.
    if (n > ctx->max_bytes - ctx->received) {
        ctx->stop = Stop::TooLarge;
        // Returning anything but n makes curl abort; stop tells get why.
        return 0;
    }
    ctx->received += n;
    try {
        if (auto ok = (*ctx->sink)(std::as_bytes(std::span(data, n))); !ok) {
            ctx->error = std::move(ok.error());
            ctx->stop = Stop::Sink;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        ctx->stop = Stop::OutOfMemory;
        return 0;
    } catch (...) {
        ctx->stop = Stop::Failed;
        return 0;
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

std::string size_limit_text(std::uint64_t max_bytes) {
    return "the response is larger than the size limit of " + std::to_string(max_bytes) + " bytes";
}

std::string time_limit_text(std::chrono::milliseconds time_limit) {
    const auto ms = time_limit.count();
    // A whole number of seconds reads as seconds: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
    return "the transfer did not end within the time limit of " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

namespace {

std::expected<void, std::string> get(const std::string& url, std::string_view accept, const BodySink& sink,
                                     const TransferOptions& options) {
    if (!is_https(url)) return std::unexpected("not an https address: " + url);
    const TransferLimits& limits = options.limits;
    // A zero byte limit or a non-positive time limit refuses the transfer instead of leaving it
    // unbounded.
    if (limits.max_bytes == 0 || limits.time_limit <= std::chrono::milliseconds::zero()) {
        return std::unexpected(std::string("the transfer has no limits"));
    }
    ensure_curl();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("cannot start a transfer"));
    std::unique_ptr<curl_slist, SlistFree> headers(
        curl_slist_append(nullptr, ("Accept: " + std::string(accept)).c_str()));
    if (!headers) return std::unexpected(std::string("cannot start a transfer"));

    // ctx and error_buffer live on this frame, and curl uses them through pointers until
    // curl_easy_perform returns.
    WriteContext ctx{&sink, limits.max_bytes, 0, Stop::None, {}};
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
    // With this, a status of 400 or above fails the transfer instead of delivering the error page
    // as a body.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Keeps curl from using signals for its timeouts, as needed when it runs on a thread of its
    // own.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The whole transfer is bounded, and a stalled one ends early. A declared
    // length past the limit fails before the body; the write callback counts
    // what actually arrives.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.time_limit.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());

    const auto started = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(c);
    const auto took = std::chrono::steady_clock::now() - started;
    // A stop recorded by on_body is checked first, since curl then reports only a write error
    // without the reason.
    switch (ctx.stop) {
        case Stop::None: break;
        case Stop::Sink: return std::unexpected(std::move(ctx.error));
        case Stop::TooLarge: return std::unexpected(size_limit_text(limits.max_bytes));
        case Stop::OutOfMemory: return std::unexpected(std::string(kOutOfMemory));
        case Stop::Failed: return std::unexpected(std::string("the body could not be stored"));
    }
    // curl itself hits the size limit when the declared length exceeds CURLOPT_MAXFILESIZE_LARGE,
    // before any body arrives.
    if (rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(size_limit_text(limits.max_bytes));
    // Connection and stall timeouts end earlier, with curl's own text. curl's
    // clock counts whole milliseconds from a later start, so the overall limit
    // may fire a moment before ours reaches it.
    if (rc == CURLE_OPERATION_TIMEDOUT && took + kClockSlack >= limits.time_limit) {
        return std::unexpected(time_limit_text(limits.time_limit));
    }
    if (rc != CURLE_OK) {
        // curl's detailed message is used when it filled the buffer, else the generic text for the
        // code.
        return std::unexpected(std::string(error_buffer[0] ? error_buffer : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are followed, so this is the final response's status; anything outside 2xx is
    // refused even when curl reported success.
    if (status < 200 || status > 299) return std::unexpected("status " + std::to_string(status));
    return {};
}

}  // namespace

std::expected<void, std::string> http_get(const std::string& url, std::string_view accept, const BodySink& sink,
                                          const TransferOptions& options) {
    try {
        return get(url, accept, sink, options);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kOutOfMemory));
    }
}

std::expected<std::string, std::string> http_get_text(const std::string& url, std::string_view accept,
                                                      const TransferOptions& options) {
    try {
        std::string body;
        auto ok = http_get(url, accept,
                           [&body](std::span<const std::byte> piece) -> std::expected<void, std::string> {
                               // The body grows at most to max_bytes, since on_body stops the
                               // transfer before a piece would pass the limit.
                               body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                               return {};
                           },
                           options);
        if (!ok) return std::unexpected(std::move(ok.error()));
        return body;
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kOutOfMemory));
    }
}

}  // namespace vestoro::updater
