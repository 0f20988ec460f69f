#include "debian/ZPIndexFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace tessaline;

// What the list handed to apt keeps of single stanzas.
TEST(IndexFilter, KeepsOnlyStanzasAptAndTheStoreCanRead)
{
    struct Row {
        const char* stanza;
        bool kept;
    };
    const Row rows[] = {
        { "Package: a\nVersion: 1:2.0-1~b\nArchitecture: iphoneos-arm\n", true },
        { "Package: A.b+c\nVersion: 1.0\nDescription: x\n  Note: y\n .\n", true },
        { "Package: a\nVersion: 1.0\nDepends: b (>= 1.0), c:any | d (<< 2), e\nProvides: f (= 1.0)\n", true },
        { "Package: a\nVersion: 1.0\nPre-Depends: b,\n c (>= 1)\n", true },
        { "Package: a\nversion: 1.0\ndepends: b\n", true },
        { "Package: x;touch /tmp/pwned\nVersion: 1.0\n", false },
        { "Package: $(reboot)\nVersion: 1.0\n", false },
        { "Package: a\nVersion: 1.0;ls\n", false },
        { "Package: a\n", false },
        { "Version: 1.0\n", false },
        { "Package: a\nPackage: b\nVersion: 1.0\n", false },
        { "Package: a\nVersion: 1.0\nDepends: b (>> \n", false },
        { "Package: a\nVersion: 1.0\nDepends: b (=> 1.0)\n", false },
        { "Package: a\nVersion: 1.0\nDepends: b, , c\n", false },
        { "Package: a\nVersion: 1.0\nConflicts: b [amd64]\n", false },
        { "Package: a\nVersion: 1.0\nBreaks: `id`\n", false },
        { "Package: a\nVersion: 1.0\nArchitecture: arm 64\n", false },
        { "Package: a\nVersion: 1.0\nno colon here\n", false },
        { " continued\nPackage: a\nVersion: 1.0\n", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPIndexFilter::isAcceptableStanza(row.stanza), row.kept) << row.stanza;
    EXPECT_FALSE(ZPIndexFilter::isAcceptableStanza(std::string("Package: a\nVersion: 1.0\nTag: \0\n", 30)));

    // Bytes split anywhere, CR LF line ends and blank lines of either kind give the same list.
    const std::string index = "Package: a\r\nVersion: 1.0\r\n\r\nPackage: bad;\nVersion: 1\n\n\n\nPackage: c\nVersion: 2.0";
    for (std::size_t piece : { std::size_t(1), std::size_t(3), index.size() }) {
        std::string out;
        ZPIndexFilter filter(64, 128, [&](const char* bytes, std::size_t size) {
            out.append(bytes, size);
            return true;
        });
        for (std::size_t at = 0; at < index.size(); at += piece)
            filter.feed(index.data() + at, std::min(piece, index.size() - at));
        EXPECT_TRUE(filter.finish());
        EXPECT_EQ(out, "Package: a\nVersion: 1.0\n\nPackage: c\nVersion: 2.0\n\n") << piece;
        EXPECT_EQ(filter.keptStanzas(), 2u);
        EXPECT_EQ(filter.refusedStanzas(), 1u);
    }
}
