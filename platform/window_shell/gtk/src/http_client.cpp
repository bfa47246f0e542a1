#include "internal.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace vestoro::shell::gtk {

namespace {

struct Response {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<Response*>(out)->body.append(data, size * n);
    return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* out) {
    auto* r = static_cast<Response*>(out);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        r->headers.clear();  // a new response (after 100 Continue)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        r->headers.emplace_back(std::move(name), std::string(value));
    }
    return size * n;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// Redirects are followed here rather than by curl, so that every address on
// the way is checked against the scope.
std::expected<nlohmann::json, std::string> http_fetch(const std::vector<std::string>& scope, HttpRequest request) {
    if (!is_token(request.method)) return std::unexpected("invalid HTTP method " + request.method);
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || has_line_break(value)) return std::unexpected("invalid HTTP header " + name);
    }
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("cannot start an HTTP request"));
    std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, curl_easy_cleanup);
    curl_slist* header_list = nullptr;
    for (const auto& [name, value] : request.headers) header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_guard(header_list, curl_slist_free_all);

    std::string url = request.url;
    for (int hop = 0; hop <= 10; ++hop) {
        auto checked = modules::scoped_url(scope, url);
        if (!checked) return std::unexpected(checked.error());
        Response response;
        char error[CURL_ERROR_SIZE] = {};
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, checked->c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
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
        if (rc != CURLE_OK) {
            return std::unexpected("HTTP request to " + url + " failed: " + (error[0] ? error : curl_easy_strerror(rc)));
        }
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect && location) {
            url = location;
            if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
                request.method = "GET";
                request.body.reset();
            }
            continue;
        }
        nlohmann::json headers = nlohmann::json::object();
        for (auto& [name, value] : response.headers) {
            auto& slot = headers[name];
            slot = slot.is_string() ? slot.get<std::string>() + ", " + value : value;
        }
        return nlohmann::json{{"status", status}, {"url", *checked}, {"headers", std::move(headers)},
                              {"body", modules::base64_encode(response.body)}};
    }
    return std::unexpected("HTTP request to " + request.url + " failed: too many redirects");
}

}  // namespace vestoro::shell::gtk
