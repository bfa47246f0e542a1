#include "authentication/authentication.h"

#include "authentication/vendor_auth_data.h"

#include "vestoro/text/unicode.h"
#include "vestoro/vendor_auth/vendor_auth.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#ifdef VESTORO_TEST_BUILD
#include <atomic>
#endif

namespace vestoro::authentication {

namespace {

constexpr std::size_t kKeyBufferSize = 100;
static_assert(kKeyBufferSize == VENDOR_AUTH_KEY_BUFFER_SIZE);
static_assert(kVendorAuthDataSize == VENDOR_AUTH_DATA_SIZE);

constexpr std::string_view kNoKey = "Authentication succeeded, but no authentication key was returned";

#ifdef VESTORO_TEST_BUILD
std::atomic<bool> g_fail_key_buffer{false};
#endif

struct FreeBuffer {
    void operator()(char* p) const { std::free(p); }
};
using KeyBuffer = std::unique_ptr<char, FreeBuffer>;

KeyBuffer obtain_key_buffer() {
#ifdef VESTORO_TEST_BUILD
    if (g_fail_key_buffer.load()) return nullptr;
#endif
    return KeyBuffer(static_cast<char*>(std::malloc(kKeyBufferSize)));
}

// Ends the accessor when it goes out of scope, so that every path after a
// successful CreateAccessor deletes it exactly once.
struct AccessorScope {
    AccessorScope() = default;
    AccessorScope(const AccessorScope&) = delete;
    AccessorScope& operator=(const AccessorScope&) = delete;
    ~AccessorScope() { (void)DeleteAccessor(); }
};

std::unexpected<std::string> failed(std::string_view function, std::int32_t code) {
    return std::unexpected(std::string(function) + " failed with error code " + std::to_string(code));
}

}  // namespace

std::expected<std::string, std::string> create_leica_auth_string(std::int32_t session_id) {
    if (const std::int32_t code = CreateAccessor(session_id); code != 0) return failed("CreateAccessor", code);
    // Declared before the accessor scope: the accessor is deleted first, then
    // the buffer is freed.
    KeyBuffer buffer;
    const AccessorScope accessor;

    if (const std::int32_t code = CompileAuthenticationData(vendor_auth_data.data()); code != 0) {
        return failed("CompileAuthenticationData", code);
    }
    buffer = obtain_key_buffer();
    if (!buffer) return std::unexpected(std::string(kNoKey));
    if (const std::int32_t code = GetAuthenticationData(buffer.get()); code != 0) {
        return failed("GetAuthenticationData", code);
    }

    // Never read past the buffer: without a NUL in it there is no key.
    const void* nul = std::memchr(buffer.get(), '\0', kKeyBufferSize);
    if (!nul) return std::unexpected(std::string(kNoKey));
    const std::string_view key(buffer.get(), static_cast<const char*>(nul) - buffer.get());
    if (!text::is_valid_utf8(key) || text::trim_white_space(key).empty()) {
        return std::unexpected(std::string(kNoKey));
    }
    return std::string(key);
}

#ifdef VESTORO_TEST_BUILD
namespace test {
void fail_key_buffer(bool fail) { g_fail_key_buffer.store(fail); }
}  // namespace test
#endif

}  // namespace vestoro::authentication
