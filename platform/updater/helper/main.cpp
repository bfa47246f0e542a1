// vestoro-update-fetch: the update check's manifest transfer, in a process of
// its own so that the program never loads libcurl and its TLS libraries for
// the check it makes at every start. The program starts it with
//
//   vestoro-update-fetch --max-bytes N --time-limit-ms N [--ca-file PATH] -- URL
//
// (--ca-file in test builds only), and reads one answer frame from its
// standard output (helper_answer.h). It reads nothing from the environment
// itself.
#include "helper_answer.h"
#include "transfer.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

using namespace vestoro::updater;

std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

struct Arguments {
    std::string url;
    TransferOptions options;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments a;
    bool max_bytes = false, time_limit = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view value = argv[++i];
        if (arg == "--max-bytes") {
            const auto n = whole_number(value);
            if (!n) return std::nullopt;
            a.options.limits.max_bytes = *n;
            max_bytes = true;
        } else if (arg == "--time-limit-ms") {
            const auto n = whole_number(value);
            if (!n || *n > std::uint64_t(std::chrono::milliseconds::max().count())) return std::nullopt;
            a.options.limits.time_limit = std::chrono::milliseconds(static_cast<std::int64_t>(*n));
            time_limit = true;
#ifdef VESTORO_TEST_BUILD
        } else if (arg == "--ca-file") {
            a.options.ca_file = std::string(value);
#endif
        } else {
            return std::nullopt;
        }
    }
    if (!max_bytes || !time_limit || i != argc - 1) return std::nullopt;
    a.url = argv[i];
    return a;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The program waits for this process and kills it past the time limit;
    // a program that ends first takes it along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const auto args = parse(argc, argv);
    if (!args) {
        std::fputs("usage: vestoro-update-fetch --max-bytes N --time-limit-ms N -- URL\n", stderr);
        return 2;
    }
    const auto result = http_get_text(args->url, "application/json", args->options);
    std::string_view payload = result ? *result : result.error();
    if (!result) payload = payload.substr(0, helper_answer::kFailureMaxBytes);
    const auto header =
        helper_answer::header(result ? helper_answer::Kind::Body : helper_answer::Kind::Failure, payload.size());
    const bool sent = write_all(1, header.data(), header.size()) && write_all(1, payload.data(), payload.size());
    return sent ? 0 : 1;
}
