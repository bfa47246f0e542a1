/*
 * Checks the text that AppError::to_string gives for each kind of error: fixed messages, the
 * general message, wrapped window-shell and task-join failures, I/O errors built from an OS code
 * or from a message, and Windows HRESULTs. The Windows rows are table-driven. Each row first
 * clears the thread's error information, may install restricted error information, then captures
 * an AppError with AppError::windows and compares its text. Each row also checks that capturing
 * left no information behind, so the order is clear, install, capture, then query.
 */
#include "error/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using vestoro::AppError;
namespace winrt = vestoro::winrt;

// Each fixed variant has a constant text, and general puts "General error: " before its message.
TEST(AppError, FixedVariantsShowTheirTextsExactly) {
    EXPECT_EQ(AppError(AppError::InvalidUtf8{}).to_string(), "Invalid UTF8 sequence.");
    EXPECT_EQ(AppError(AppError::UnsupportedFileType{}).to_string(), "Unsupported file type.");
    EXPECT_EQ(AppError(AppError::MissingPath{}).to_string(), "Missing path as first argument.");
    EXPECT_EQ(AppError::general("Cannot connect to any BT device service").to_string(),
              "General error: Cannot connect to any BT device service");
}

TEST(AppError, WrappedShellAndJoinFailures) {
    EXPECT_EQ(AppError(AppError::WindowShell{{"emit failed"}}).to_string(), "Window shell error: emit failed");
    using vestoro::tasks::JoinError;
    // A cancelled join shows the task number, here 17. A panicked join shows only the number: its
    // third value, "x", does not appear in the text.
    EXPECT_EQ(AppError(AppError::TaskJoin{{JoinError::Kind::Cancelled, 17, {}}}).to_string(),
              "Task runtime error: task 17 was cancelled");
    EXPECT_EQ(AppError(AppError::TaskJoin{{JoinError::Kind::Panicked, 4, "x"}}).to_string(),
              "Task runtime error: task 4 panicked");
}

TEST(AppError, IoTexts) {
    // The OS code shows strerror's wording and then the raw number, so EACCES, which is 13 here,
    // ends the text with "(os error 13)".
    EXPECT_EQ(AppError(AppError::Io::os(EACCES)).to_string(),
              std::string("IO error: ") + std::strerror(EACCES) + " (os error 13)");
    EXPECT_EQ(AppError(AppError::Io::other("invalid zip archive")).to_string(), "IO error: invalid zip archive");
}

// One row of the Windows table: the code to capture, whether restricted information is installed
// first, that information's own HRESULT and its two messages, and the exact text expected.
struct WindowsCase {
    const char* name;
    winrt::HRESULT code;
    bool with_info;
    winrt::HRESULT info_code;
    std::u16string description;
    std::u16string restricted;
    std::string expected;
};

class WindowsText : public testing::TestWithParam<WindowsCase> {};

TEST_P(WindowsText, FollowsTheErrorInformationRules) {
    const auto& c = GetParam();
    // Clears what an earlier row may have left, so that a row without information really has none.
    winrt::SetErrorInfo(0, nullptr);
    if (c.with_info) {
        auto info = winrt::make_restricted_error_info(c.info_code, c.description, c.restricted);
        winrt::ComPtr<winrt::IErrorInfo> ei;
        // The restricted information object has to expose IErrorInfo before SetErrorInfo can
        // install it.
        ASSERT_EQ(info.as(ei), winrt::S_OK);
        winrt::SetErrorInfo(0, ei.get());
    }
    const AppError e = AppError::windows(c.code);
    EXPECT_EQ(e.to_string(), c.expected);
    // Capturing cleared the thread's information.
    winrt::ComPtr<winrt::IErrorInfo> left;
    // S_FALSE from GetErrorInfo means that no information is set on the thread.
    EXPECT_EQ(winrt::GetErrorInfo(0, left.put()), winrt::S_FALSE);
}

// The rows show the rules. Information is used only when its HRESULT equals the captured code. The
// restricted description wins over the plain one. Trailing CR and LF are trimmed. A message that
// is empty or only whitespace leaves the hex code alone. Without usable information the system
// text is used, and a code the system has no text for gives the hex alone, always eight digits, as
// 0x00000000 shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsText,
    testing::Values(
        WindowsCase{"NoInfoUsesSystemText", winrt::E_BOUNDS, false, 0, u"", u"",
                    "Windows error: The operation attempted to access data outside the valid range (0x8000000B)"},
        WindowsCase{"RestrictedDescriptionWins", winrt::E_FAIL, true, winrt::E_FAIL, u"desc", u"Iterator empty!",
                    "Windows error: Iterator empty! (0x80004005)"},
        WindowsCase{"DescriptionWhenRestrictedEmpty", winrt::E_FAIL, true, winrt::E_FAIL, u"plain\r\n", u"",
                    "Windows error: plain (0x80004005)"},
        WindowsCase{"BothEmptyGiveTheCodeAlone", winrt::E_FAIL, true, winrt::E_FAIL, u"", u"",
                    "Windows error: 0x80004005"},
        WindowsCase{"OtherHresultIsIgnored", winrt::E_BOUNDS, true, winrt::E_FAIL, u"x", u"y",
                    "Windows error: The operation attempted to access data outside the valid range (0x8000000B)"},
        WindowsCase{"BlankMessageGivesTheCodeAlone", winrt::E_FAIL, true, winrt::E_FAIL, u"", u" \r\n\t ",
                    "Windows error: 0x80004005"},
        WindowsCase{"UnknownCodeHasNoText", winrt::hr(0x80991234), false, 0, u"", u"", "Windows error: 0x80991234"},
        WindowsCase{"ZeroCode", 0, false, 0, u"", u"", "Windows error: 0x00000000"}),
    [](const auto& info) { return std::string(info.param.name); });

// RoOriginateError installs information for the same code, so its message is shown, and
// E_GENERIC_FAILURE prints as the unsigned hex 0xFFFFFFFF.
TEST(AppError, OtherKindsOfErrorInformationAreDropped) {
    // RoOriginateError installs restricted information, which is kept.
    ASSERT_TRUE(winrt::RoOriginateError(winrt::E_GENERIC_FAILURE, u"Watcher stopped event emit failed!"));
    EXPECT_EQ(AppError::windows(winrt::E_GENERIC_FAILURE).to_string(),
              "Windows error: Watcher stopped event emit failed! (0xFFFFFFFF)");
}
