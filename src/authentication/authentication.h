// The instrument authentication string: the vendor library's key for an
// instrument session, as the command `create_leica_auth_string` answers it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vestoro::authentication {

// Runs the vendor library's accessor sequence for `session_id` and gives the
// key text unchanged, or the failure's message text. Synchronous: the
// library's one accessor must not be used by two calls at once.
std::expected<std::string, std::string> create_leica_auth_string(std::int32_t session_id);

#ifdef VESTORO_TEST_BUILD
namespace test {
// While set, obtaining the key buffer fails.
void fail_key_buffer(bool fail);
}  // namespace test
#endif

}  // namespace vestoro::authentication
