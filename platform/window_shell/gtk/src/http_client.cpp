/*
 * Performs one HTTP request with libcurl within a byte limit and an overall time limit. Redirects
 * are followed in a loop rather than by curl, so that each hop's address is checked through
 * `scoped_url`. Every hop resets the same easy handle and collects into a fresh `Response` through
 * `on_body` and `on_header`, which stop the transfer by returning 0 and record why. The result is
 * a JSON object with the status, final address, lowercased headers and base64 body. `http_fetch`
 * turns memory exhaustion inside `fetch` into error text.
 */
#include "http_client.h"
#include "page_modules.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <new>

namespace vestoro::shell::gtk {

namespace {

// How early curl's overall time limit may fire by our clock.
constexpr std::chrono::milliseconds kClockSlack{50};

// Records why a callback ended the transfer, since curl reports only a write error.
enum class Stop { None, TooLarge, OutOfMemory };

struct Response {
    std::uint64_t max_bytes;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Stop stop = Stop::None;
};

// Nothing may unwind through libcurl: a failure is recorded and ends the
// transfer (anything but the size given aborts it).
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) noexcept {
    auto* r = static_cast<Response*>(out);
    const std::size_t len = size * n;
    // The body never exceeds `max_bytes`, so the subtraction cannot wrap. With a limit of 100, 90
    // bytes kept and a 20-byte chunk, 20 > 10 and the transfer stops.
    if (len > r->max_bytes - r->body.size()) {
        r->stop = Stop::TooLarge;
        return 0;
    }
    try {
        r->body.append(data, len);
    } catch (...) {
        r->stop = Stop::OutOfMemory;
        return 0;
    }
    return len;
}

// Called once per header line, including the status line and the blank line that ends the headers.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* out) noexcept {
    auto* r = static_cast<Response*>(out);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    try {
        if (line.starts_with("HTTP/")) {
            r->headers.clear();  // a new response (after 100 Continue)
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
            std::string name(line.substr(0, colon));
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            r->headers.emplace_back(std::move(name), std::string(value));
        }
    } catch (...) {
        r->stop = Stop::OutOfMemory;
        return 0;
    }
    return size * n;
}

// Accepts only the token characters of HTTP (letters, digits and the listed symbols), which rules
// out spaces and separators in methods and header names.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// A CR or LF in a value would start another header line.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string size_limit_text(std::uint64_t max_bytes) {
    return "the response is larger than the size limit of " + std::to_string(max_bytes) + " bytes";
}

std::string time_limit_text(std::chrono::milliseconds time_limit) {
    const auto ms = time_limit.count();
    // A limit of 30000 ms reads "30 s", and 1500 ms reads "1500 ms".
    return "the request did not end within the time limit of " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

// Redirects are followed here rather than by curl, so that every address on
// the way is checked against the scope.
std::expected<nlohmann::json, std::string> fetch(const std::vector<std::string>& scope, HttpRequest& request) {
    if (!is_token(request.method)) return std::unexpected("invalid HTTP method " + request.method);
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || has_line_break(value)) return std::unexpected("invalid HTTP header " + name);
    }
    const HttpLimits limits = request.limits;
    // One deadline covers every hop together, not each request separately.
    const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("cannot start an HTTP request"));
    std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, curl_easy_cleanup);
    curl_slist* header_list = nullptr;
    // The list is built once and sent on every hop, including to redirect targets.
    for (const auto& [name, value] : request.headers) header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_guard(header_list, curl_slist_free_all);

    std::string url = request.url;
    // Hop 0 is the original address, so at most 10 redirects are followed before the loop gives
    // up.
    for (int hop = 0; hop <= 10; ++hop) {
        auto checked = modules::scoped_url(scope, url);
        if (!checked) return std::unexpected(checked.error());
        // Rounding up keeps 0.4 ms of remaining time as 1 ms rather than 0, which would end the
        // request early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto failed = [&url](std::string_view why) {
            return std::unexpected("HTTP request to " + url + " failed: " + std::string(why));
        };
        if (left <= std::chrono::milliseconds::zero()) return failed(time_limit_text(limits.time_limit));
        Response response{limits.max_bytes, {}, {}, Stop::None};
        char error[CURL_ERROR_SIZE] = {};
        // Clears the previous hop's options, including the method and body it may have set.
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, checked->c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // The empty string makes curl offer and decode every encoding it supports.
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        // The size is counted after decoding, as it is kept; a declared
        // length past the limit fails before the body.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
        if (request.method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (request.method != "GET" || request.body) {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            if (request.body) {
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            }
        }
        const CURLcode rc = curl_easy_perform(curl);
        // A declared length over the limit and a body that outgrows it produce the same text.
        if (response.stop == Stop::TooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
            return failed(size_limit_text(limits.max_bytes));
        }
        // Caught in `http_fetch`, after this function's memory has been freed.
        if (response.stop == Stop::OutOfMemory) throw std::bad_alloc();
        // curl's clock counts whole milliseconds, so its limit may fire a
        // moment before our deadline.
        if (rc == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() + kClockSlack >= deadline) {
            return failed(time_limit_text(limits.time_limit));
        }
        if (rc != CURLE_OK) return failed(error[0] ? error : curl_easy_strerror(rc));
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        // A redirect status without a location is returned as the final response.
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect && location) {
            url = location;
            // A 303 always becomes a bodiless GET, and a 301 or 302 does so only for POST; 307 and
            // 308 keep the method and body.
            if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
                request.method = "GET";
                request.body.reset();
            }
            continue;
        }
        nlohmann::json headers = nlohmann::json::object();
        for (auto& [name, value] : response.headers) {
            auto& slot = headers[name];
            // Repeated headers are joined: two `set-cookie` lines `a` and `b` give `a, b`.
            slot = slot.is_string() ? slot.get<std::string>() + ", " + value : value;
        }
        std::string body = modules::base64_encode(response.body);
        // Frees the raw bytes before the JSON object is built, so both copies are not held at
        // once.
        response.body = std::string();  // the answer needs only the base64 form
        // `url` is the checked address of the last hop, not the one first requested.
        return nlohmann::json{{"status", status}, {"url", *checked}, {"headers", std::move(headers)},
                              {"body", std::move(body)}};
    }
    return std::unexpected("HTTP request to " + request.url + " failed: too many redirects");
}

}  // namespace

// The request is taken by value because `fetch` changes its method and body across redirects.
std::expected<nlohmann::json, std::string> http_fetch(const std::vector<std::string>& scope, HttpRequest request) {
    try {
        return fetch(scope, request);
    } catch (const std::bad_alloc&) {
    }
    // The request's memory is free again; the short texts need none.
    try {
        return std::unexpected("HTTP request to " + request.url + " failed: out of memory");
    } catch (const std::bad_alloc&) {
        // Used when even the longer message cannot be allocated.
        return std::unexpected(std::string("out of memory"));
    }
}

}  // namespace vestoro::shell::gtk
