#include "engine/apt/ZPCommandLine.h"

#include <gtest/gtest.h>

using namespace tessaline;

TEST(CommandLine, PackageIdentifiersFollowTheDebianGrammar)
{
    struct Row {
        const char* identifier;
        bool valid;
    } rows[] = {
        { "a", true }, { "com.example.tweak", true }, { "libstdc++6", true }, { "0ad", true }, { "x-y.z+1", true },
        { "", false }, { "Upper", false }, { "-lead", false }, { ".lead", false }, { "a b", false }, { "x;touch /tmp/pwned", false },
        { "a$(id)", false }, { "a`id`", false }, { "a'b", false }, { "a\nb", false }, { "a_b", false }, { "a/b", false }, { "a=1", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPCommandLine::isValidPackageIdentifier(row.identifier), row.valid) << "identifier \"" << row.identifier << "\"";
}

TEST(CommandLine, VersionsFollowTheDebianGrammar)
{
    struct Row {
        const char* version;
        bool valid;
    } rows[] = {
        { "1.0", true }, { "1:2.3-4", true }, { "2.0~beta1", true }, { "1.0+git20200101-1ubuntu1", true }, { "1.2-3-4", true },
        { "2:1.0:5-1", true }, { "v1.0", true },
        { "", false }, { ":1.0", false }, { "a:1.0", false }, { "1.0-", false }, { "1:0:x", true }, { "1.0:1", false },
        { "1.0 ;reboot", false }, { "1.0$(id)", false }, { "-1", false }, { "1.0-a_b", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPCommandLine::isValidPackageVersion(row.version), row.valid) << "version \"" << row.version << "\"";
}

TEST(CommandLine, QueueStringsAreCheckedEntryByEntry)
{
    struct Row {
        const char* queue;
        bool valid;
    } rows[] = {
        { "", true }, { "a", true }, { "a b-", true }, { "a=1.0-1 b=2:1.0- c+", true }, { "libstdc++", true },
        { "a  b", false }, { " a", false }, { "a ", false }, { "a=", false }, { "=1.0", false }, { "-", false },
        { "x;touch /tmp/pwned", false }, { "a=1.0;id", false }, { "a b;c", false }, { "a\tb", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPCommandLine::isValidQueueString(row.queue), row.valid) << "queue \"" << row.queue << "\"";
}

TEST(CommandLine, QuotedTextReachesTheShellAsOneUnchangedWord)
{
    for (std::string text : { "plain", "Application Support/x", "it's", "$(touch /tmp/x)`id`\"\\", "" }) {
        FILE* pipe = ::popen(("printf %s " + ZPCommandLine::shellQuoted(text)).c_str(), "r");
        ASSERT_TRUE(pipe);
        char buffer[256] = {};
        size_t count = std::fread(buffer, 1, sizeof buffer - 1, pipe);
        ::pclose(pipe);
        EXPECT_EQ(std::string(buffer, count), text);
    }
}
