/*
 * Tests the command layer of the app built by build_app, driven through a headless shell: dispatch
 * by name, argument decoding with decode_arg, the states registered at start-up, the exit status
 * of start and the fault for a state the app does not manage. decode_arg results for three target
 * types are turned into text, so one parameterised table covers decoded values and rejection texts
 * alike.
 */
#include "command_interface/command_layer.h"
#include "command_interface/dispatch.h"
#include "command_interface/run_app.h"
#include "command_interface/states.h"

#include "vestoro/window_shell/headless.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using nlohmann::json;
using vestoro::command_interface::build_app;
using vestoro::command_interface::decode_arg;
using vestoro::shell::headless::HeadlessApp;
namespace ci = vestoro::command_interface;

namespace {

// A message for a command named "cmd" from the window "main" with a default app handle, carrying
// args as given.
vestoro::shell::CommandMessage message_with(json args) {
    return vestoro::shell::CommandMessage{{"main", {}}, "cmd", std::move(args)};
}

// Turns a decoded number into its decimal text and passes an error text through, so numeric and
// string results fit one std::expected<std::string, std::string>.
template <class T>
std::expected<std::string, std::string> as_text(const std::expected<T, std::string>& v) {
    if (!v) return std::unexpected(v.error());
    return std::to_string(*v);
}

}  // namespace

TEST(Dispatch, UnknownNamesAreRejectedWithTheNameAsReceived) {
    HeadlessApp app(build_app());
    // Names that differ from a command only in case or surrounding spaces are refused like unknown
    // ones, and the error text repeats the name exactly, spaces and the empty name included.
    for (const std::string name : {"DWG_IMPORT", " dwg_import", "dwg_import ", "", "no_such_command", "Open_Local_Model"}) {
        auto r = app->call(name, json::object());
        EXPECT_FALSE(r.success) << name;
        EXPECT_EQ(r.text(), "command " + name + " not found");
    }
}

TEST(Dispatch, ManyQuickCallsAreEachAnsweredOnce) {
    HeadlessApp app(build_app());
    std::vector<std::future<vestoro::shell::headless::Reply>> replies;
    // All 500 calls are sent before any reply is awaited, so they are in flight together.
    for (int i = 0; i < 500; ++i) replies.push_back(app->invoke("nope" + std::to_string(i), json::object()));
    for (int i = 0; i < 500; ++i) {
        // Each future must be ready within ten seconds and carry its own name, so no reply is lost
        // or swapped.
        ASSERT_EQ(replies[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(replies[i].get().text(), "command nope" + std::to_string(i) + " not found");
    }
}

struct DecodeCase {
    const char* name;
    json args;
    const char* key;
    int type;  // 0 string, 1 u64, 2 i32
    bool ok;
    std::string expected;  // decoded value as text, or the whole rejection text
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesTheValueOrTheDecodingText) {
    const auto& c = GetParam();
    const auto m = message_with(c.args);
    std::expected<std::string, std::string> got;
    switch (c.type) {
        case 0: got = decode_arg<std::string>(m, "cmd", c.key); break;
        case 1: got = as_text(decode_arg<std::uint64_t>(m, "cmd", c.key)); break;
        default: got = as_text(decode_arg<std::int32_t>(m, "cmd", c.key)); break;
    }
    // On a mismatch the message shows the value or the error that was actually returned.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    EXPECT_EQ(c.ok ? *got : got.error(), c.expected);
}

// Every rejection starts with this prefix naming the key and the command, followed by the
// decoder's own text.
const std::string kWrapK = "invalid args `k` for command `cmd`: ";

// Arguments that are not an object, such as an array or a number, are reported as a missing key;
// keys match case-sensitively; 1e2 counts as floating point, so it is refused as an unsigned
// integer although its value is whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    testing::Values(
        DecodeCase{"StringTakenUnchanged", {{"k", "  a b  "}}, "k", 0, true, "  a b  "},
        DecodeCase{"EmptyString", {{"k", ""}}, "k", 0, true, ""},
        DecodeCase{"MissingKey", {{"other", 1}}, "k", 0, false, kWrapK + "command cmd missing required key k"},
        DecodeCase{"KeyInOtherCase", {{"K", "x"}}, "k", 0, false, kWrapK + "command cmd missing required key k"},
        DecodeCase{"ArrayIsNoObject", json::array({1}), "k", 1, false, kWrapK + "command cmd missing required key k"},
        DecodeCase{"NumberIsNoObject", 5, "k", 2, false, kWrapK + "command cmd missing required key k"},
        DecodeCase{"NullForString", {{"k", nullptr}}, "k", 0, false, kWrapK + "invalid type: null, expected a string"},
        DecodeCase{"NumberForString", {{"k", 3}}, "k", 0, false, kWrapK + "invalid type: integer `3`, expected a string"},
        DecodeCase{"U64Zero", {{"k", 0}}, "k", 1, true, "0"},
        DecodeCase{"U64Max", json::parse(R"({"k":18446744073709551615})"), "k", 1, true, "18446744073709551615"},
        DecodeCase{"U64Negative", {{"k", -1}}, "k", 1, false,
                   kWrapK + "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        DecodeCase{"U64Fraction", {{"k", 2.5}}, "k", 1, false,
                   kWrapK + "invalid type: floating point `2.5`, expected an unsigned 64-bit integer"},
        DecodeCase{"U64Exponent", json::parse(R"({"k":1e2})"), "k", 1, false,
                   kWrapK + "invalid type: floating point `100.0`, expected an unsigned 64-bit integer"},
        DecodeCase{"U64String", {{"k", "5"}}, "k", 1, false,
                   kWrapK + "invalid type: string \"5\", expected an unsigned 64-bit integer"},
        DecodeCase{"I32Max", {{"k", 2147483647}}, "k", 2, true, "2147483647"},
        DecodeCase{"I32Min", {{"k", -2147483648LL}}, "k", 2, true, "-2147483648"},
        DecodeCase{"I32TooLarge", {{"k", 2147483648LL}}, "k", 2, false,
                   kWrapK + "invalid value: integer `2147483648`, expected a signed 32-bit integer"},
        DecodeCase{"I32TooSmall", {{"k", -2147483649LL}}, "k", 2, false,
                   kWrapK + "invalid value: integer `-2147483649`, expected a signed 32-bit integer"},
        DecodeCase{"I32Fraction", {{"k", 1.5}}, "k", 2, false,
                   kWrapK + "invalid type: floating point `1.5`, expected a signed 32-bit integer"},
        DecodeCase{"I32Bool", {{"k", true}}, "k", 2, false,
                   kWrapK + "invalid type: boolean `true`, expected a signed 32-bit integer"}),
    [](const auto& info) { return std::string(info.param.name); });

// build_app registers six states; four of them are then locked in one coroutine, and each of those
// four must start empty.
TEST(StartUp, RegistersTheSixStatesEmpty) {
    auto builder = build_app();
    auto& s = builder.states();
    EXPECT_EQ(s.size(), 6u);
    ASSERT_NE(s.try_get<ci::ConnectionState>(), nullptr);
    ASSERT_NE(s.try_get<ci::ReceiveLoopHandle>(), nullptr);
    ASSERT_NE(s.try_get<ci::SendLoopHandle>(), nullptr);
    ASSERT_NE(s.try_get<ci::WatcherState>(), nullptr);
    ASSERT_NE(s.try_get<ci::TokenState>(), nullptr);
    ASSERT_NE(s.try_get<ci::DwgDb>(), nullptr);
    // block_on runs the coroutine to its bool result; the locks are taken one after another and
    // held until co_return.
    auto empty = vestoro::tasks::block_on([](vestoro::shell::StateContainer& s) -> vestoro::tasks::Task<bool> {
        auto r = co_await s.try_get<ci::ReceiveLoopHandle>()->lock();
        auto w = co_await s.try_get<ci::WatcherState>()->lock();
        auto t = co_await s.try_get<ci::TokenState>()->lock();
        auto d = co_await s.try_get<ci::DwgDb>()->lock();
        co_return !r->has_value() && !w->has_value() && !t->has_value() && d->empty();
    }(s));
    EXPECT_TRUE(empty);
}

TEST(StartUp, ASecondStateOfOneTypeIsRefusedWithItsTypeName) {
    auto builder = build_app();
    // manage refuses a second DwgDb and returns an error text naming the type with its full
    // namespace.
    auto r = builder.manage(std::make_unique<ci::DwgDb>());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "state for type 'vestoro::command_interface::DwgDb' is already being managed");
}

TEST(StartUp, ExitStatusIsZeroAfterAReturnAnd101AfterAFatalError) {
    // start gives 0 when its function returns normally and 101 when it throws FatalError, whose
    // text then appears on stderr followed by a newline.
    EXPECT_EQ(ci::start([] {}), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ci::start([] { throw ci::FatalError("error while running the application: no display"); }), 101);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error while running the application: no display\n");
}

TEST(CommandLayer, AMissingStateIsAnAssemblyFaultThatStopsTheTask) {
    vestoro::shell::StateContainer empty;
    // A message whose application has no states at all.
    struct NoCore : vestoro::shell::AppCore {
        std::expected<void, vestoro::shell::ShellError> emit_to_all(std::string_view, const vestoro::shell::JsonText&) override {
            return {};
        }
    };
    auto core = std::make_shared<NoCore>();
    vestoro::shell::CommandMessage m{{"main", vestoro::shell::AppHandle(core)}, "dwg_import", json::object()};
    testing::internal::CaptureStderr();
    // Asking the message for DwgDb throws StateNotManaged, and stderr names both the parameter
    // `db` and the command `dwg_import`.
    EXPECT_THROW((void)ci::state<ci::DwgDb>(m, "db", "dwg_import"), ci::StateNotManaged);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("`db`"), std::string::npos);
    EXPECT_NE(err.find("`dwg_import`"), std::string::npos);
}
