#include "vestoro/vendor_auth/vendor_auth.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

struct Accessor {
    std::int32_t session_id = 0;
    std::optional<std::array<unsigned char, VENDOR_AUTH_DATA_SIZE>> data;
};

// The library's one accessor. Callers serialise their use of it; the mutex
// only keeps the test hooks, which run on other threads, consistent.
std::mutex g_mutex;
std::optional<Accessor> g_accessor;

#ifdef VESTORO_TEST_BUILD
using vestoro::vendor_auth::test::Call;
using vestoro::vendor_auth::test::CallRecord;

struct Hooks {
    std::array<std::int32_t, 3> codes{};  // by Call, DeleteAccessor excluded
    std::optional<std::string> key;
    std::vector<CallRecord> calls;
    int deletes = 0;
    std::optional<std::int32_t> session_id;
    std::optional<std::string> compiled;
};
Hooks g_hooks;

void record(Call call) { g_hooks.calls.push_back({call, std::this_thread::get_id()}); }
std::int32_t chosen_code(Call call) { return g_hooks.codes[static_cast<std::size_t>(call)]; }
#endif

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// 32 lowercase hex digits from the session id and the data.
void compute_key(std::int32_t session_id, const std::array<unsigned char, VENDOR_AUTH_DATA_SIZE>& data,
                 char* out) {
    const auto sid = static_cast<std::uint64_t>(static_cast<std::uint32_t>(session_id));
    std::uint64_t a = mix(0x6a09e667f3bcc908ULL ^ sid);
    std::uint64_t b = mix(0xbb67ae8584caa73bULL ^ (sid << 32));
    for (std::size_t i = 0; i < data.size(); i += 8) {
        std::uint64_t word = 0;
        for (std::size_t j = 0; j < 8; ++j) word |= static_cast<std::uint64_t>(data[i + j]) << (8 * j);
        a = mix(a ^ word);
        b = mix(b + word + a);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const std::uint64_t halves[2] = {a, b};
    for (std::size_t h = 0; h < 2; ++h) {
        for (std::size_t k = 0; k < 16; ++k) *out++ = kHex[(halves[h] >> (60 - 4 * k)) & 0xF];
    }
    *out = '\0';
}

}  // namespace

extern "C" {

int32_t CreateAccessor(int32_t session_id) {
    std::lock_guard lk(g_mutex);
#ifdef VESTORO_TEST_BUILD
    record(Call::CreateAccessor);
    g_hooks.session_id = session_id;
    if (auto code = chosen_code(Call::CreateAccessor)) return code;
#endif
    if (g_accessor) return VENDOR_AUTH_ACCESSOR_EXISTS;
    g_accessor = Accessor{session_id, std::nullopt};
    return 0;
}

int32_t CompileAuthenticationData(const void* data) {
    std::lock_guard lk(g_mutex);
#ifdef VESTORO_TEST_BUILD
    record(Call::CompileAuthenticationData);
    if (auto code = chosen_code(Call::CompileAuthenticationData)) return code;
#endif
    if (!g_accessor) return VENDOR_AUTH_NO_ACCESSOR;
    if (!data) return VENDOR_AUTH_NULL_ADDRESS;
    auto& copy = g_accessor->data.emplace();
    std::memcpy(copy.data(), data, copy.size());
#ifdef VESTORO_TEST_BUILD
    g_hooks.compiled.emplace(reinterpret_cast<const char*>(copy.data()), copy.size());
#endif
    return 0;
}

int32_t GetAuthenticationData(void* buffer) {
    std::lock_guard lk(g_mutex);
#ifdef VESTORO_TEST_BUILD
    record(Call::GetAuthenticationData);
    if (auto code = chosen_code(Call::GetAuthenticationData)) return code;
#endif
    if (!g_accessor) return VENDOR_AUTH_NO_ACCESSOR;
    if (!buffer) return VENDOR_AUTH_NULL_ADDRESS;
    if (!g_accessor->data) return VENDOR_AUTH_NOT_COMPILED;
#ifdef VESTORO_TEST_BUILD
    if (g_hooks.key) {
        const std::string& key = *g_hooks.key;
        std::memcpy(buffer, key.data(), key.size());
        if (key.size() < VENDOR_AUTH_KEY_BUFFER_SIZE) static_cast<char*>(buffer)[key.size()] = '\0';
        return 0;
    }
#endif
    compute_key(g_accessor->session_id, *g_accessor->data, static_cast<char*>(buffer));
    return 0;
}

int32_t DeleteAccessor(void) {
    std::lock_guard lk(g_mutex);
#ifdef VESTORO_TEST_BUILD
    record(Call::DeleteAccessor);
    ++g_hooks.deletes;
#endif
    if (!g_accessor) return VENDOR_AUTH_NO_ACCESSOR;
    g_accessor.reset();
    return 0;
}

}  // extern "C"

#ifdef VESTORO_TEST_BUILD
namespace vestoro::vendor_auth::test {

void reset() {
    std::lock_guard lk(g_mutex);
    g_accessor.reset();
    g_hooks = Hooks{};
}

void fail_with(Call call, int32_t code) {
    if (call == Call::DeleteAccessor) return;
    std::lock_guard lk(g_mutex);
    g_hooks.codes[static_cast<std::size_t>(call)] = code;
}

void write_key(std::string bytes) {
    if (bytes.size() > VENDOR_AUTH_KEY_BUFFER_SIZE) bytes.resize(VENDOR_AUTH_KEY_BUFFER_SIZE);
    std::lock_guard lk(g_mutex);
    g_hooks.key = std::move(bytes);
}

std::vector<CallRecord> calls() {
    std::lock_guard lk(g_mutex);
    return g_hooks.calls;
}

int delete_count() {
    std::lock_guard lk(g_mutex);
    return g_hooks.deletes;
}

std::optional<int32_t> session_id() {
    std::lock_guard lk(g_mutex);
    return g_hooks.session_id;
}

std::optional<std::string> compiled_data() {
    std::lock_guard lk(g_mutex);
    return g_hooks.compiled;
}

}  // namespace vestoro::vendor_auth::test
#endif
