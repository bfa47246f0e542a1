// Stand-in for the instrument vendor's authentication library, written by us.
// It has the vendor library's C entry points and calling contract (one
// accessor held inside the library, no handle), but the key it produces is
// our own deterministic function of the session id and the 64-byte
// authentication data, not the vendor's algorithm; it protects nothing.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define VESTORO_VENDOR_AUTH_API __attribute__((visibility("default")))
#else
#define VESTORO_VENDOR_AUTH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Every function returns 0 on success. The stand-in's own failure codes:
enum {
    VENDOR_AUTH_NO_ACCESSOR = 1,       // no accessor exists
    VENDOR_AUTH_ACCESSOR_EXISTS = 2,   // CreateAccessor while one exists
    VENDOR_AUTH_NULL_ADDRESS = 3,      // a null data or buffer address
    VENDOR_AUTH_NOT_COMPILED = 4,      // GetAuthenticationData before CompileAuthenticationData
};

// Size of the authentication data that CompileAuthenticationData reads.
#define VENDOR_AUTH_DATA_SIZE 64
// Size of the key buffer that GetAuthenticationData may write, NUL included.
#define VENDOR_AUTH_KEY_BUFFER_SIZE 100

// Creates the library's one accessor for `session_id`.
VESTORO_VENDOR_AUTH_API int32_t CreateAccessor(int32_t session_id);
// Reads VENDOR_AUTH_DATA_SIZE bytes at `data` for the current accessor.
VESTORO_VENDOR_AUTH_API int32_t CompileAuthenticationData(const void* data);
// Writes the key as NUL-terminated text into `buffer`, which holds
// VENDOR_AUTH_KEY_BUFFER_SIZE bytes.
VESTORO_VENDOR_AUTH_API int32_t GetAuthenticationData(void* buffer);
// Ends the current accessor, if any.
VESTORO_VENDOR_AUTH_API int32_t DeleteAccessor(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#if defined(__cplusplus) && defined(VESTORO_TEST_BUILD)
// Test hooks (test builds only): chosen codes and key bytes, and a record of
// the calls with their threads.
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vestoro::vendor_auth::test {

enum class Call { CreateAccessor, CompileAuthenticationData, GetAuthenticationData, DeleteAccessor };

struct CallRecord {
    Call call;
    std::thread::id thread;
};

// Back to normal behaviour: no accessor, no chosen codes or key, no records.
VESTORO_VENDOR_AUTH_API void reset();
// From now on `call` returns `code` and does nothing else (0: normal behaviour).
// DeleteAccessor cannot be given a code.
VESTORO_VENDOR_AUTH_API void fail_with(Call call, int32_t code);
// GetAuthenticationData writes these bytes instead of the computed key: at
// most VENDOR_AUTH_KEY_BUFFER_SIZE of them, followed by a NUL when shorter.
VESTORO_VENDOR_AUTH_API void write_key(std::string bytes);

VESTORO_VENDOR_AUTH_API std::vector<CallRecord> calls();
VESTORO_VENDOR_AUTH_API int delete_count();
// The argument of the latest CreateAccessor call.
VESTORO_VENDOR_AUTH_API std::optional<int32_t> session_id();
// The bytes that the latest successful CompileAuthenticationData read.
VESTORO_VENDOR_AUTH_API std::optional<std::string> compiled_data();

}  // namespace vestoro::vendor_auth::test
#endif
