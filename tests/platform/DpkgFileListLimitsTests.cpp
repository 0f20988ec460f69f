// Reading dpkg's lists of installed files within their limits: at each limit a list is read
// whole, one byte or line past it nothing is; what one synchronisation reads together stays
// within its allowance, refused lists included.

#include "platform/DpkgFileListLimits.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace tessaline;

namespace {

std::string linesOf(std::size_t count, const std::string& line)
{
    std::string text;
    for (std::size_t index = 0; index < count; ++index)
        text += line + "\n";
    return text;
}

TEST(DpkgFileListLimits, ListsAtTheLimitsAreReadAndOnePastThemAreNot)
{
    test::TemporaryFolder folder;
    using namespace DpkgFileListLimits;
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::size_t> lines; // nothing when the list is refused
        std::string reason;
    };
    const std::string longest(kMaximumLineBytes, 'x');
    const Row rows[] = {
        { "an empty list", "", 1, "" },
        { "no line feed at the end", "/a\n/b", 2, "" },
        { "the longest line", longest + "\n", 2, "" },
        { "a line one byte longer", longest + "x\n", std::nullopt, "a line of it is longer than 4096 bytes" },
        { "the longest line without a line feed", longest, 1, "" },
        { "as many lines as a list may hold", linesOf(kMaximumLines - 1, "/f"), kMaximumLines, "" },
        { "one line more", linesOf(kMaximumLines, "/f"), std::nullopt, "it holds more than 250000 lines" },
        { "a list of zeros", std::string(300000, '\0'), std::nullopt, "a line of it is longer than 4096 bytes" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = folder.file("row.list");
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary) << row.text;
        std::string refusal;
        const auto lines = readList(path, &refusal);
        EXPECT_EQ(lines ? std::optional(lines->size()) : std::nullopt, row.lines);
        EXPECT_EQ(refusal, row.reason);
    }
}

TEST(DpkgFileListLimits, OneReadsAllowanceBoundsEveryListItTakes)
{
    test::TemporaryFolder folder;
    using namespace DpkgFileListLimits;
    const std::string path = folder.file("a.list");
    std::ofstream(path) << "/usr/bin/a\n/usr/lib/a.so\n"; // 25 bytes, 3 lines
    auto read = [&](Allowance& allowance, std::vector<std::string>& lines) -> std::optional<std::string> {
        const int fd = openList(path);
        EXPECT_GE(fd, 0);
        struct stat info {};
        EXPECT_EQ(::fstat(fd, &info), 0);
        auto reason = refusalOf(info, allowance);
        if (!reason)
            reason = readLines(fd, lines, allowance);
        ::close(fd);
        return reason;
    };
    std::vector<std::string> lines;
    Allowance allowance { 60, 100 };
    EXPECT_FALSE(read(allowance, lines));
    EXPECT_EQ(lines, (std::vector<std::string> { "/usr/bin/a", "/usr/lib/a.so", "" }));
    EXPECT_EQ(allowance.bytes, 35u);
    EXPECT_EQ(allowance.lines, 97u);
    EXPECT_FALSE(read(allowance, lines));
    EXPECT_EQ(allowance.bytes, 10u);
    // The third no longer fits: refused from its size, before it is read.
    auto reason = read(allowance, lines);
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("the lists read before it leave 10 of the"), std::string::npos) << *reason;
    EXPECT_EQ(allowance.bytes, 10u);

    // Out of lines: refused while read, and what was read still counts.
    Allowance fewLines { 1000, 2 };
    reason = read(fewLines, lines);
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("leave room for 2 more lines"), std::string::npos) << *reason;
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(fewLines.bytes, 1000u - 25u);
    EXPECT_EQ(fewLines.lines, 2u);
}

} // namespace
