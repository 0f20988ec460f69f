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

    // Bytes split anywhere, CR LF line ends and blank lines of either kind give the same list; a
    // zero byte inside a stanza refuses that stanza alone.
    using namespace std::string_literals;
    const std::string index
        = "Package: a\r\nVersion: 1.0\r\n\r\nPackage: z\nTag: \0x\r\nVersion: 1.0\n\nPackage: bad;\nVersion: 1\n\n\n\nPackage: c\nVersion: 2.0"s;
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
        EXPECT_EQ(filter.refusedStanzas(), 2u);
    }
}

// A long index, handed on in several pieces: the kept stanzas come out whole and in order,
// the refused and over-long ones leave nothing of themselves, whichever way the text is
// handed on (copied, or taken whole with other memory given back).
TEST(IndexFilter, HandsOnOnlyKeptStanzasAcrossItsPieces)
{
    const std::size_t maximumLine = 200, maximumStanza = 1000;
    std::string index, expected;
    std::size_t kept = 0, refused = 0, overLong = 0;
    for (int i = 0; i < 16000; ++i) {
        const std::string name = "Package: p" + std::to_string(i) + "\nVersion: 1." + std::to_string(i) + "\n";
        std::string stanza;
        switch (i % 5) {
        case 0:
        case 1:
            stanza = name + "Depends: a (>= 1), b | c\nDescription: d\n more text " + std::string(std::size_t(i % 90), 'x') + "\n";
            expected += stanza + "\n";
            ++kept;
            break;
        case 2:
            stanza = name + "Depends: b (=> 1)\n"; // a relation apt cannot read
            ++refused;
            break;
        case 3:
            stanza = name + "Description: long\n " + std::string(maximumLine + 1, 'y') + "\n"; // one line past its limit
            ++overLong;
            break;
        default:
            stanza = name; // past the stanza's limit a line at a time
            for (int line = 0; line < 8; ++line)
                stanza += " " + std::string(150, 'z') + "\n";
            ++overLong;
            break;
        }
        index += stanza + "\n";
    }
    ASSERT_GT(expected.size(), std::size_t(3) << 18) << "the kept text is handed on in several pieces";

    auto run = [&](ZPIndexFilter& filter, std::size_t piece) {
        for (std::size_t at = 0; at < index.size(); at += piece)
            EXPECT_TRUE(filter.feed(index.data() + at, std::min(piece, index.size() - at)));
        EXPECT_TRUE(filter.finish());
        EXPECT_EQ(filter.keptStanzas(), kept);
        EXPECT_EQ(filter.refusedStanzas(), refused);
        EXPECT_EQ(filter.overLongStanzas(), overLong);
    };
    for (std::size_t piece : { std::size_t(13), std::size_t(4096), index.size() }) {
        std::string copied;
        std::size_t copies = 0;
        ZPIndexFilter copying(maximumLine, maximumStanza, [&](const char* bytes, std::size_t size) {
            copied.append(bytes, size);
            ++copies;
            return true;
        });
        run(copying, piece);
        // Compared whole: a failure names the sizes rather than printing megabytes.
        EXPECT_TRUE(copied == expected) << "pieces of " << piece << ": " << copied.size() << " bytes handed on for " << expected.size();
        EXPECT_GT(copies, 1u);

        std::string taken;
        std::string given(std::size_t(300) << 10, 'w'); // memory that held another text
        ZPIndexFilter taking(maximumLine, maximumStanza, ZPIndexFilter::TextSink([&](std::string& text) {
            taken += text;
            given.clear();
            text.swap(given);
            return true;
        }));
        run(taking, piece);
        EXPECT_TRUE(taken == expected) << "pieces of " << piece << ": " << taken.size() << " bytes taken for " << expected.size();
    }
}
