/*
 * Checks that limits on a status file's bytes and stanzas hold in both ways of reading it. Each
 * row is written to a fresh folder, then passed to boundsViolation, which only reports, and to
 * enumerate, which also hands stanzas over. Both must reach the same verdict. A file over the byte
 * limit hands over nothing, while one over the stanza limit hands over stanzas up to that limit
 * first.
 */
#include "debian/ZPStatusFile.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace tessaline;

namespace {

// The marker keeps a missing field apart from one whose value is empty.
std::string field(const Dictionary& stanza, const std::string& name)
{
    auto found = stanza.find(name);
    return found == stanza.end() ? std::string("<absent>") : found->second.stringValue();
}

void writeFile(const std::string& path, const std::string& content)
{
    // Binary mode keeps CR LF and zero bytes as given. The temporary stream closes at the end of
    // the statement, so the file is complete before it is read.
    std::ofstream(path, std::ios::binary) << content;
}

} // namespace

TEST(StatusFile, BoundsStopAFileBeforeItIsReadWholeOrParsedPastThem)
{
    struct Row {
        const char* name;
        std::string text;
        std::uint64_t maximumBytes;
        std::size_t maximumStanzas;
        std::string violation; // empty: within the bounds
        size_t handedOver;
    };
    // This text has 70 bytes, so a limit of 70 passes and 69 is refused with both numbers in the
    // message.
    const std::string three = "Package: a\nVersion: 1\n\nPackage: b\nVersion: 1\n\n\n\nPackage: c\nVersion: 1\n";
    const std::string crlf = "Package: a\r\n\r\nPackage: b\r\n\r\nPackage: c\r\n";
    const Row rows[] = {
        { "within both", three, 1000, 3, "", 3 },
        { "one stanza too many", three, 1000, 2, "lists more than 2 packages", 2 },
        { "blank lines between stanzas count no stanza", "\n\n\nPackage: a\n\n\n\n\nPackage: b\n\n\n", 1000, 2, "", 2 },
        { "CR LF stanzas count as stanzas", crlf, 1000, 2, "lists more than 2 packages", 2 },
        { "a byte too many", three, three.size() - 1, 3, "holds " + std::to_string(three.size()) + " bytes, more than the "
            + std::to_string(three.size() - 1), 0 },
        { "exactly the size", three, three.size(), 3, "", 3 },
        // Stanzas without a field line hold no package: the check counts them no more than the read does.
        { "lines without a colon make no stanza", std::string("\0\0\0\0\0\r", 6) + "\n\njunk\n  continued\n\nPackage: a\n", 1000, 1, "", 1 },
        { "a stanza counts at its first field line", "junk\n  Note: continued\nPackage: a\n\nPackage: b\n", 1000, 1,
            "lists more than 1 packages", 1 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TemporaryFolder folder;
        const std::string path = folder.file("status");
        writeFile(path, row.text);
        const ZPStatusFile::Bounds bounds { row.maximumBytes, row.maximumStanzas };
        const auto checked = ZPStatusFile::boundsViolation(path, bounds);
        EXPECT_EQ(checked.has_value(), !row.violation.empty()) << checked.value_or("");
        if (checked) {
            // The text must name the file and then the broken limit, joined in this order.
            EXPECT_NE(checked->find("The file " + path + " " + row.violation), std::string::npos) << *checked;
        }
        std::vector<std::string> names;
        std::string violation;
        // The callback runs before the verdict is known, so names already collected stay when
        // enumerate returns false.
        const bool within = ZPStatusFile::enumerate(path, [&](Dictionary&& stanza) { names.push_back(field(stanza, "Package")); },
            bounds, &violation);
        EXPECT_EQ(within, row.violation.empty());
        EXPECT_EQ(names.size(), row.handedOver);
        if (!within) {
            EXPECT_NE(violation.find(row.violation), std::string::npos) << violation;
        }
    }
    // A FIFO where the file is expected is neither waited on nor read.
    test::TemporaryFolder folder;
    // Opening a FIFO to read normally blocks until a writer appears, and none does here, so a
    // plain open would hang the test. The expected answer is no violation.
    const std::string fifo = folder.file("status");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_FALSE(ZPStatusFile::boundsViolation(fifo, { 10, 1 }));
}
