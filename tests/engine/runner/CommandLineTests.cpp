/*
 * Checks the two steps that keep caller text from being read as shell syntax: the check of a queue
 * string and the quoting of a single word.
 */
#include "engine/apt/ZPCommandLine.h"

#include <gtest/gtest.h>

using namespace tessaline;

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
        // A real shell parses the quoted text, and printf %s prints its argument without reading
        // escapes, so the backslash ending the fourth text comes back as it went in.
        FILE* pipe = ::popen(("printf %s " + ZPCommandLine::shellQuoted(text)).c_str(), "r");
        ASSERT_TRUE(pipe);
        char buffer[256] = {};
        size_t count = std::fread(buffer, 1, sizeof buffer - 1, pipe);
        ::pclose(pipe);
        EXPECT_EQ(std::string(buffer, count), text);
    }
}
