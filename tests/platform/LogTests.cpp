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
    EXPECT_NE(output.find("reportSomething(int) [Line 8] Refreshed 3 sources\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\n- Tessaline 5 is up and running\n"), std::string::npos) << output;
}
