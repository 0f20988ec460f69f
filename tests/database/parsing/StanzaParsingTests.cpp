/*
 * Checks how package index text is split into stanzas, each delivered as one dictionary of field
 * names to values. Most tests write text to a temporary folder, read it back through
 * ZPParsingUtility and compare the collected dictionaries with known values; one feeds
 * ZPStanzaReader directly, where feed calls must be followed by finish. fixtureIndex supplies the
 * shared text, toCRLF its other line ending and compressedCopy its packed forms. grepCount gives
 * an independent count, so the parser is not measured only against itself.
 */
#include "database/parsing/ZPParsingUtility.h"
#include "debian/ZPStanzaReader.h"

#include "support/TemporaryFolder.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>

using namespace tessaline;

namespace {

// The marker keeps a missing field apart from one that is present with an empty value, which a
// plain empty string would not.
std::string field(const Dictionary& stanza, const std::string& name)
{
    auto found = stanza.find(name);
    return found == stanza.end() ? std::string("<absent>") : found->second.stringValue();
}

using tessaline::test::writeFile;

// Collects the stanzas in the order the parser delivers them, so tests can index them by their
// place in the file. Each dictionary is moved out of the callback, not copied.
std::vector<Dictionary> streamed(const std::string& path)
{
    std::vector<Dictionary> stanzas;
    ZPParsingUtility::enumeratePackagesOfFileAtPath(path, [&](Dictionary&& stanza) { stanzas.push_back(std::move(stanza)); });
    return stanzas;
}

// What grep counts, as a person checking the file would.
int grepCount(const std::string& path)
{
    // Counts lines that start with "Package:", not stanzas, so the number equals the parser's only
    // when each stanza has exactly one such line. The path is wrapped in single quotes for the
    // shell and therefore must not contain one itself.
    std::string command = "grep -c '^Package:' '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    int count = -1;
    // With a missing file grep prints no number on its output, the scan fails and the result is
    // -1, which no stanza count can equal. A readable file without matches gives 0.
    if (std::fscanf(pipe, "%d", &count) != 1)
        count = -1;
    pclose(pipe);
    return count;
}

// Puts a carriage return before each newline, so "a\nb\n" grows from 4 to 6 characters. Existing
// carriage returns are not looked for: converting twice would give two in a row.
std::string toCRLF(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The whole line is 613 characters, longer than the largest piece of 513 used below, so it spans
// several feed calls at every piece size.
const std::string kLongDescription = "Description: " + std::string(600, 'x');
const std::string kDescriptionWithColons = "Description: Foo: the bar: and more";

// A small index with the lines that trouble simple parsers.
std::string fixtureIndex()
{
    // Three stanzas. Two blank lines follow the second and must not produce an empty stanza
    // between it and the third. The text ends without a blank line, so the last stanza is closed
    // by the end of input alone.
    return "Package: com.example.first\n"
           "Version: 1.0\n"
           + kDescriptionWithColons + "\n"
           " First long line.\n"
           "  Note: this line is part of the description.\n"
           " .\n"
           "Depends: firmware (>= 7.0), mobilesubstrate\n"
           "\n"
           "Package: com.example.long\n"
           "Version: 2.0-1\n"
           + kLongDescription + "\n"
           "Name: Long\n"
           "\n"
           "\n"
           "Package: com.example.third\n"
           "Version: 0.1~beta\n"
           "Maintainer: Jane Doe <jane@example.com>\n"
           "Tag: role::developer, purpose::x\n";
}

TEST(StanzaReader, ParsesTheFixtureWithFullValues)
{
    test::TemporaryFolder folder;
    // Both line endings are held to the same expected values, so a carriage return left at the end
    // of a value fails the second pass.
    for (bool crlf : {false, true}) {
        SCOPED_TRACE(crlf ? "CR LF" : "LF");
        std::string path = folder.file(crlf ? "Packages-crlf" : "Packages");
        writeFile(path, crlf ? toCRLF(fixtureIndex()) : fixtureIndex());
        auto stanzas = streamed(path);
        // These two stop the test on a wrong count, because the checks below index stanzas 0 to 2
        // directly.
        ASSERT_EQ(int(stanzas.size()), grepCount(path));
        ASSERT_EQ(stanzas.size(), 3u);
        // Only the first colon separates name from value; later ones stay in the value.
        // Continuation lines are joined with a newline and keep their leading blanks, and the " ."
        // line is not turned into an empty one.
        EXPECT_EQ(field(stanzas[0], "Description"),
            "Foo: the bar: and more\n First long line.\n  Note: this line is part of the description.\n .");
        EXPECT_EQ(field(stanzas[0], "Depends"), "firmware (>= 7.0), mobilesubstrate");
        EXPECT_EQ(field(stanzas[0], "  Note"), "<absent>");
        EXPECT_EQ(field(stanzas[1], "Description"), std::string(600, 'x'));
        EXPECT_EQ(field(stanzas[1], "Name"), "Long");
        EXPECT_EQ(field(stanzas[1], "Version"), "2.0-1");
        EXPECT_EQ(field(stanzas[2], "Maintainer"), "Jane Doe <jane@example.com>");
        EXPECT_EQ(field(stanzas[2], "Tag"), "role::developer, purpose::x");
        EXPECT_EQ(field(stanzas[2], "rawPackage"), "<absent>");
        // Package, Version, Maintainer and Tag: the parser adds no field of its own.
        EXPECT_EQ(stanzas[2].size(), 4u);
    }
}

TEST(StanzaReader, SurvivesHostileInputWithoutLosingNeighbours)
{
    // One letter followed by 5000 two-byte marks, 10001 bytes in all, valid UTF-8 that must come
    // back unchanged.
    const std::string zalgo = "Z" + [] {
        std::string marks;
        for (int i = 0; i < 5000; ++i)
            marks += "\xCC\x81"; // combining acute accent
        return marks;
    }();
    struct Row {
        const char* name;
        std::string middle;        // the troubled stanza between two good ones
        std::string checkField;    // a field of the troubled stanza
        std::string expectedValue; // its value
    };
    // Each middle must yield exactly one stanza. A line without a colon joins the value before it,
    // each invalid byte becomes the replacement character EF BF BD, and a continuation with no
    // field before it is dropped. The NUL row passes its length, 20, because a string built from
    // the bare literal would end at the NUL.
    const Row rows[] = {
        {"no Package", "Version: 3\nName: orphan", "Name", "orphan"},
        {"line without colon", "Package: b\nVersion: 1\njunk line here", "Version", "1\njunk line here"},
        {"invalid UTF-8", "Package: b\nName: caf\xE9 \xFF", "Name", "caf\xEF\xBF\xBD \xEF\xBF\xBD"},
        {"Zalgo name", "Package: b\nName: " + zalgo, "Name", zalgo},
        {"1 MB line", "Package: b\nDescription: " + std::string(1 << 20, 'y'), "Description", std::string(1 << 20, 'y')},
        {"continuation before any field", " stray continuation\nPackage: b", "Package", "b"},
        {"empty field name", ": value\nPackage: b", "", "value"},
        {"NUL bytes", std::string("Package: b\nName: a\0b", 20), "Name", std::string("a\0b", 3)},
        // dpkg status shape: a field whose value starts on the next line must not be glued
        // to the field before it.
        {"field with its value below", "Package: b\nDepends: libc6\nConffiles:\n /etc/b.conf 0123\nDescription: d", "Depends", "libc6"},
        {"value below kept", "Package: b\nDepends: libc6\nConffiles:\n /etc/b.conf 0123\nDescription: d", "Conffiles", "\n /etc/b.conf 0123"},
        {"no blank after the colon", "Package: b\nEssential:yes", "Essential", "yes"},
    };
    test::TemporaryFolder folder;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = folder.file("Packages");
        // The blank lines on both sides close the neighbours, so damage that leaks out of the
        // middle shows as a wrong count or a changed first or last stanza.
        writeFile(path, "Package: before\nVersion: 1\n\n" + row.middle + "\n\nPackage: after\nVersion: 2\n");
        auto stanzas = streamed(path);
        ASSERT_EQ(stanzas.size(), 3u);
        EXPECT_EQ(field(stanzas[0], "Package"), "before");
        EXPECT_EQ(field(stanzas[1], row.checkField), row.expectedValue);
        EXPECT_EQ(field(stanzas[2], "Package"), "after");
        EXPECT_EQ(field(stanzas[2], "Version"), "2");
    }
}

TEST(StanzaReader, PiecesOfAnySizeGiveTheSameStanzas)
{
    // The added newline is the blank line between the two copies. Without it the third stanza of
    // the first copy would run into the first of the second, giving 5 stanzas instead of 6.
    const std::string text = toCRLF(fixtureIndex()) + "\n" + fixtureIndex();
    std::vector<Dictionary> whole;
    ZPStanzaReader reader([&](Dictionary&& stanza) { whole.push_back(std::move(stanza)); });
    reader.feed(text.data(), text.size());
    // The text has no closing blank line, so the sixth stanza is still open after the last feed
    // and depends on this call.
    reader.finish();
    ASSERT_EQ(whole.size(), 6u);
    // Pieces of one byte put the carriage return and the newline in separate calls and cut every
    // name and value. The reader must carry its state across such cuts.
    for (std::size_t piece : {1, 2, 3, 7, 64, 511, 512, 513}) {
        std::vector<Dictionary> pieces;
        ZPStanzaReader pieceReader([&](Dictionary&& stanza) { pieces.push_back(std::move(stanza)); });
        for (std::size_t offset = 0; offset < text.size(); offset += piece)
            pieceReader.feed(text.data() + offset, std::min(piece, text.size() - offset));
        pieceReader.finish();
        EXPECT_TRUE(pieces == whole) << "pieces of " << piece << " bytes";
    }
}

TEST(StanzaReader, MissingFileGivesOneEmptyStanza)
{
    auto stanzas = streamed("/nonexistent/Packages");
    // A caller cannot tell a missing file by a count of zero; the sign is a single dictionary
    // without fields.
    ASSERT_EQ(stanzas.size(), 1u);
    EXPECT_TRUE(stanzas[0].empty());
}

// The machine's own Debian index is the biggest real input at hand.
TEST(StanzaReader, ParsesTheMachinesDebianIndex)
{
    std::string compressed;
    std::error_code error;
    // With the error code argument, a directory that cannot be opened gives an empty range instead
    // of an exception, and the test is skipped below.
    for (const auto& entry : std::filesystem::directory_iterator("/var/lib/apt/lists", error)) {
        std::string path = entry.path().string();
        // Keeps the largest matching list. The empty check comes first because asking for the size
        // of an empty path would throw.
        if (path.find("_main_binary-") != std::string::npos && path.ends_with("_Packages.lz4")
            && (compressed.empty() || entry.file_size() > std::filesystem::file_size(compressed)))
            compressed = path;
    }
    if (compressed.empty())
        GTEST_SKIP() << "no package lists (apt-get update has not run)";
    test::TemporaryFolder folder;
    std::string plain = folder.file("Packages");
    if (std::system(("lz4 -dcq '" + compressed + "' > '" + plain + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "lz4 is not installed";
    std::size_t count = 0;
    std::size_t withDescription = 0;
    // Counts on the fly, so the dictionaries of a large index are not all held in memory.
    ZPParsingUtility::enumeratePackagesOfFileAtPath(plain, [&](Dictionary&& stanza) {
        ++count;
        if (stanza.count("Package") && stanza.count("Version") && stanza.count("Description"))
            ++withDescription;
    });
    EXPECT_EQ(int(count), grepCount(plain));
    EXPECT_EQ(withDescription, count);
}

// Compressed copies of the fixture, written by the libraries the tools use.
std::string compressedCopy(const std::string& plain, const std::string& kind)
{
    // Kinds other than "gz", "bz2" and "lzma" fall through to the xz encoder.
    std::string out;
    if (kind == "gz") {
        z_stream stream {};
        // The window value 31 is 15, the largest window, plus 16, which asks zlib for a gzip
        // header and trailer instead of its own.
        deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        // Room for the worst case lets a single deflate call with Z_FINISH complete; the buffer is
        // cut to the real size afterwards.
        out.resize(deflateBound(&stream, plain.size()) + 64);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
        stream.avail_in = uInt(plain.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = uInt(out.size());
        deflate(&stream, Z_FINISH);
        out.resize(stream.total_out);
        deflateEnd(&stream);
    } else if (kind == "bz2") {
        out.resize(plain.size() + plain.size() / 100 + 1024);
        // Goes in as the capacity of the buffer and comes back as the compressed size.
        unsigned length = unsigned(out.size());
        BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(plain.data()), unsigned(plain.size()), 9, 0, 0);
        out.resize(length);
    } else {
        lzma_stream stream = LZMA_STREAM_INIT;
        if (kind == "lzma") {
            lzma_options_lzma options;
            lzma_lzma_preset(&options, 6);
            EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
        } else {
            EXPECT_EQ(lzma_easy_encoder(&stream, 6, LZMA_CHECK_CRC64), LZMA_OK);
        }
        out.resize(plain.size() + 4096);
        stream.next_in = reinterpret_cast<const uint8_t*>(plain.data());
        stream.avail_in = plain.size();
        stream.next_out = reinterpret_cast<uint8_t*>(out.data());
        stream.avail_out = out.size();
        EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
        out.resize(stream.total_out);
        lzma_end(&stream);
    }
    return out;
}

TEST(StanzaReader, CompressedIndexesStreamIntoTheParser)
{
    test::TemporaryFolder folder;
    std::string text;
    // The extra newline closes the third stanza of each copy, so 50 copies give 50 x 3 = 150
    // stanzas.
    for (int i = 0; i < 50; ++i)
        text += fixtureIndex() + "\n";
    writeFile(folder.file("Packages"), text);
    const auto expected = streamed(folder.file("Packages"));
    ASSERT_EQ(expected.size(), 150u);
    // "lzma-unnamed": lzma-alone has no magic number; it is recognised by its header too.
    for (std::string kind : {"xz", "lzma", "lzma-unnamed", "bz2", "gz", "plain"}) {
        SCOPED_TRACE(kind);
        std::string path = folder.file(kind == "lzma-unnamed" ? "Packages.download" : "Packages." + kind);
        // The file name is already chosen, so the kind can now become the one compressedCopy
        // knows. Left as it was, it would select xz.
        if (kind == "lzma-unnamed")
            kind = "lzma";
        writeFile(path, kind == "plain" ? text : compressedCopy(text, kind));
        std::vector<Dictionary> stanzas;
        // A leftover text shows that success clears the error and does not just leave it alone.
        std::string error = "stale";
        EXPECT_TRUE(ZPParsingUtility::enumeratePackagesOfCompressedFileAtPath(path,
            [&](Dictionary&& stanza) { stanzas.push_back(std::move(stanza)); }, &error));
        EXPECT_EQ(error, "");
        EXPECT_TRUE(stanzas == expected);

        // Half of a plain file is still readable text, so cutting it short is no decompression
        // error.
        if (kind == "plain")
            continue;
        std::string compressed = compressedCopy(text, kind);
        // Half a compressed stream never reaches its end marker, so the call must report failure
        // even if stanzas were delivered before the cut.
        writeFile(path, compressed.substr(0, compressed.size() / 2));
        error.clear();
        EXPECT_FALSE(ZPParsingUtility::enumeratePackagesOfCompressedFileAtPath(path, [](Dictionary&&) {}, &error));
        EXPECT_NE(error.find("Decompression stream failed with error code: ("), std::string::npos) << error;
    }
}

} // namespace
