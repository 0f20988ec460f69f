/*
 * Captures standard error to check what the two logging calls write: ZPLog adds a prefix, the
 * calling function and its position, while logPlain adds none of these. Control characters in
 * logged text must come out as visible text.
 */
#include "platform/Log.h"

#include <gtest/gtest.h>

namespace {
void reportSomething(int count)
{
    ZPLog("Refreshed %d sources", count);
}
} // namespace

TEST(Log, EveryLineCarriesThePrefixTheFunctionAndTheLine)
{
    testing::internal::CaptureStderr();
    reportSomething(3);
    tessaline::logPlain("- Tessaline 5 is up and running");
    const std::string output = testing::internal::GetCapturedStderr();
    const std::string expectedStart = "(*** Tessaline 5 ***) ";
    ASSERT_EQ(output.rfind(expectedStart, 0), 0u) << output;
    // The number is the position of the ZPLog call in its source file, so it has to follow when
    // lines are added above that call.
    EXPECT_NE(output.find("reportSomething(int) [Line 8] Refreshed 3 sources\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\n- Tessaline 5 is up and running\n"), std::string::npos) << output;
}

TEST(Log, WhatACommandPrintedCannotActOnATerminalShowingTheLog)
{
    testing::internal::CaptureStderr();
    ZPLog("FULL OUTPUT: \n%s", "Setting up evil (1.0) ...\n\x1b[2J\x1b]0;title\x07\r\u202Egnp.exe\n\tdone");
    tessaline::logPlain("%s", "\x1b[31mplain\x1b[0m");
    const std::string output = testing::internal::GetCapturedStderr();
    // Newlines and tabs stay as they are; the other control characters here are spelled out.
    EXPECT_NE(output.find("] FULL OUTPUT: \nSetting up evil (1.0) ...\n\\x1b[2J\\x1b]0;title\\x07\\x0d<U+202E>gnp.exe\n\tdone\n"),
        std::string::npos)
        << output;
    EXPECT_NE(output.find("\n\\x1b[31mplain\\x1b[0m\n"), std::string::npos) << output;
    for (const char* raw : { "\x1b", "\x07", "\r", "\u202E" })
        EXPECT_EQ(output.find(raw), std::string::npos) << output;
}
