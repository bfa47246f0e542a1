/*
 * Drives the auth-string command through a headless app from build_app, while vendor_auth's test
 * hooks record each library call, inject error codes and write the key buffer. Each check compares
 * the reply, the recorded call sequence and the accessor delete count. Hooks and the key-buffer
 * failure switch are global, so the fixture resets them around every test, and each table case
 * resets again before arranging. Cases cover failing steps, key text handling, the build's vendor
 * data file, the session id range, argument decoding and the thread the calls run on.
 */
#include "authentication/authentication.h"
#include "authentication/vendor_auth_data.h"
#include "command_interface/run_app.h"

#include "vestoro/vendor_auth/vendor_auth.h"
#include "vestoro/window_shell/headless.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using vestoro::shell::headless::HeadlessApp;
using vestoro::shell::headless::Reply;
namespace hooks = vestoro::vendor_auth::test;
using Call = hooks::Call;

constexpr const char* kCommand = "create_leica_auth_string";
// Shared rejection for every case where the library calls succeed but the key is unusable: no
// buffer, invalid UTF-8, empty, white space only, or no NUL.
constexpr const char* kNoKey = "Authentication succeeded, but no authentication key was returned";

// A failed creation leaves nothing to delete, so only one call is recorded.
const std::vector<Call> kCreateOnly = {Call::CreateAccessor};
// Once the accessor exists, a failed compile still ends with DeleteAccessor.
const std::vector<Call> kUpToCompile = {Call::CreateAccessor, Call::CompileAuthenticationData,
                                        Call::DeleteAccessor};
const std::vector<Call> kAll = {Call::CreateAccessor, Call::CompileAuthenticationData,
                                Call::GetAuthenticationData, Call::DeleteAccessor};

// Keeps only the kind of each recorded call so it can be compared with the sequences above.
std::vector<Call> call_sequence() {
    std::vector<Call> out;
    for (const auto& r : hooks::calls()) out.push_back(r.call);
    return out;
}

class AuthCommandTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset() {
        hooks::reset();
        vestoro::authentication::test::fail_key_buffer(false);
    }

    Reply call(json args) { return app_->call(kCommand, std::move(args)); }

    // Built fresh for each test, so no command state carries between tests.
    HeadlessApp app_{vestoro::command_interface::build_app()};
};

struct FailureCase {
    const char* name;
    std::function<void()> arrange;
    std::string rejection;
    std::vector<Call> calls;
};

// The expected delete count is 1 exactly when more than one call was recorded, which means
// creation succeeded.
TEST_F(AuthCommandTest, EachFailingStepRejectsWithItsTextAndDeletesTheAccessorOnlyAfterCreation) {
    const FailureCase cases[] = {
        {"create negative", [] { hooks::fail_with(Call::CreateAccessor, -3); },
         "CreateAccessor failed with error code -3", kCreateOnly},
        {"create minimum", [] { hooks::fail_with(Call::CreateAccessor, std::numeric_limits<std::int32_t>::min()); },
         "CreateAccessor failed with error code -2147483648", kCreateOnly},
        {"create positive", [] { hooks::fail_with(Call::CreateAccessor, 7); },
         "CreateAccessor failed with error code 7", kCreateOnly},
        {"compile", [] { hooks::fail_with(Call::CompileAuthenticationData, 12); },
         "CompileAuthenticationData failed with error code 12", kUpToCompile},
        {"compile negative", [] { hooks::fail_with(Call::CompileAuthenticationData, -1); },
         "CompileAuthenticationData failed with error code -1", kUpToCompile},
        {"no buffer", [] { vestoro::authentication::test::fail_key_buffer(true); }, kNoKey, kUpToCompile},
        {"get maximum", [] { hooks::fail_with(Call::GetAuthenticationData, std::numeric_limits<std::int32_t>::max()); },
         "GetAuthenticationData failed with error code 2147483647", kAll},
        {"get negative", [] { hooks::fail_with(Call::GetAuthenticationData, -40); },
         "GetAuthenticationData failed with error code -40", kAll},
        {"invalid byte", [] { hooks::write_key("ab\xff"); }, kNoKey, kAll},
        {"overlong form", [] { hooks::write_key("\xc0\xaf"); }, kNoKey, kAll},
        {"surrogate", [] { hooks::write_key("key\xed\xa0\x80"); }, kNoKey, kAll},
        {"truncated sequence", [] { hooks::write_key("key\xe2\x82"); }, kNoKey, kAll},
        {"empty", [] { hooks::write_key(""); }, kNoKey, kAll},
        {"spaces tabs line breaks", [] { hooks::write_key(" \t\r\n\v\f "); }, kNoKey, kAll},
        {"unicode white space", [] { hooks::write_key("\u00a0\u3000\u2028\u0085\u2009"); }, kNoKey, kAll},
        {"no NUL in the buffer", [] { hooks::write_key(std::string(100, 'k')); }, kNoKey, kAll},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed because the fixture resets only at test boundaries, and one case's injected
        // failure must not reach the next.
        reset();
        c.arrange();
        const Reply r = call({{"sessionId", 5}});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.value(), json(c.rejection));
        EXPECT_EQ(call_sequence(), c.calls);
        EXPECT_EQ(hooks::delete_count(), c.calls.size() > 1 ? 1 : 0);
    }
}

struct KeyCase {
    const char* name;
    std::string written;
    std::string answer;
};

// The answer is the buffer up to its first NUL, with no trimming of any white space.
TEST_F(AuthCommandTest, AnswersTheTextUpToItsNulUntrimmed) {
    const KeyCase cases[] = {
        {"surrounding blanks kept", "  key with blanks \t", "  key with blanks \t"},
        {"unicode white space kept", "\u00a0KEY\u3000", "\u00a0KEY\u3000"},
        {"zero width space is no white space", "\u200b", "\u200b"},
        {"bytes after the NUL ignored", std::string("abc\0\xff\xfe", 6), "abc"},
        {"longest text fits with its NUL", std::string(99, 'z'), std::string(99, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        hooks::write_key(c.written);
        const Reply r = call({{"sessionId", 5}});
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.value(), json(c.answer));
        EXPECT_EQ(call_sequence(), kAll);
        EXPECT_EQ(hooks::delete_count(), 1);
    }
}

TEST_F(AuthCommandTest, HandsTheLibraryTheDataOfTheBuildSettingAndAnswersItsKey) {
    // VESTORO_VENDOR_AUTH_DATA_FILE comes from the build; the bytes the library receives must
    // equal this file.
    std::ifstream in(VESTORO_VENDOR_AUTH_DATA_FILE, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), vestoro::authentication::kVendorAuthDataSize);

    const Reply first = call({{"sessionId", 5}});
    ASSERT_TRUE(first.success) << first.text();
    EXPECT_EQ(hooks::compiled_data(), file);
    // The hook's key is expected to be 32 lowercase hex characters.
    EXPECT_EQ(first.text().size(), 32u);
    EXPECT_EQ(first.text().find_first_not_of("0123456789abcdef"), std::string::npos) << first.text();

    // The accessor was deleted, so the next session can have one.
    const Reply again = call({{"sessionId", 5}});
    const Reply other = call({{"sessionId", 6}});
    ASSERT_TRUE(again.success && other.success) << again.text() << ' ' << other.text();
    // Same session gives the same key and a different session a different one, as the hooks are
    // expected to derive it.
    EXPECT_EQ(again.text(), first.text());
    EXPECT_NE(other.text(), first.text());
    // No reset between the three calls, so each one deleted its accessor once.
    EXPECT_EQ(hooks::delete_count(), 3);
}

TEST_F(AuthCommandTest, SignedThirtyTwoBitSessionIdsReachTheLibraryUnchanged) {
    // Both int32 limits, zero and -1 must arrive unchanged.
    for (const std::int32_t id : {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(),
                                  0, -1}) {
        SCOPED_TRACE(id);
        reset();
        const Reply r = call({{"sessionId", id}});
        EXPECT_TRUE(r.success) << r.text();
        EXPECT_EQ(hooks::session_id(), id);
    }
}

struct ArgCase {
    const char* name;
    json args;
    std::string rejection_prefix;
};

TEST_F(AuthCommandTest, OtherSessionIdsAreRejectedWithTheDecodingTextBeforeAnyLibraryCall) {
    const std::string wrapper = "invalid args `sessionId` for command `create_leica_auth_string`: ";
    const std::string missing = wrapper + "command create_leica_auth_string missing required key sessionId";
    const ArgCase cases[] = {
        {"just above the range", {{"sessionId", 2147483648LL}}, wrapper + "invalid value"},
        {"just below the range", {{"sessionId", -2147483649LL}}, wrapper + "invalid value"},
        {"wraps to a valid id", {{"sessionId", 4294967301LL}}, wrapper + "invalid value"},
        {"fraction", {{"sessionId", 1.5}}, wrapper + "invalid type"},
        {"integral float", {{"sessionId", 5.0}}, wrapper + "invalid type"},
        {"string", {{"sessionId", "5"}}, wrapper + "invalid type"},
        {"null", {{"sessionId", nullptr}}, wrapper + "invalid type"},
        {"missing key", json::object(), missing},
        {"key in another form", {{"session_id", 5}, {"SessionId", 5}}, missing},
        {"arguments not an object", json::array({5}), missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const Reply r = call(c.args);
        EXPECT_FALSE(r.success);
        ASSERT_TRUE(r.value().is_string()) << r.json;
        // rfind at position 0 is a starts-with test; the missing-key cases are then checked for
        // the whole text.
        EXPECT_EQ(r.text().rfind(c.rejection_prefix, 0), 0u) << r.text();
        if (c.rejection_prefix == missing) {
            EXPECT_EQ(r.text(), missing);
        }
        // Decoding fails before any library call is recorded.
        EXPECT_TRUE(hooks::calls().empty());
    }
}

TEST_F(AuthCommandTest, RunsOnTheMainThread) {
    hooks::write_key("key");
    ASSERT_TRUE(call({{"sessionId", 1}}).success);
    const auto records = hooks::calls();
    ASSERT_EQ(records.size(), kAll.size());
    // Every library call runs on the app's loop thread, which must differ from the test's own
    // thread.
    for (const auto& r : records) EXPECT_EQ(r.thread, app_->loop_thread());
    EXPECT_NE(app_->loop_thread(), std::this_thread::get_id());
}

}  // namespace
