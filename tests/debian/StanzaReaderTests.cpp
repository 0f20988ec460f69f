/*
 * Tests the path from raw bytes to Debian control stanzas, one stage at a time. ZPStanzaLines cuts
 * fed bytes into lines and stanza ends, ZPControlLine sorts a single line into field, continuation
 * or other, and the two readers gather lines into whole stanzas for a callback. Input may arrive
 * in pieces of any size, so results must not depend on where a piece ends. After the last feed
 * comes finish(), which releases a final line or stanza that the text left open.
 */
#include "debian/ZPStanzaReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessaline;

namespace {

// What the cutter hands on, written out: each line, "#" for an over-long line, "|" for a stanza end.
struct Recorder : ZPStanzaLines::Receiver {
    std::string events;
    void line(std::string_view text) override { events.append(text).push_back('\n'); }
    void overLongLine() override { events += "#\n"; }
    void stanzaEnd() override { events += "|\n"; }
};

// Feeds the text in steps of the given size and returns the recorded events. The step must be
// above zero or the loop would not advance; the last step is shortened to the bytes that remain.
std::string cut(const std::string& text, std::size_t piece, std::size_t maximumLine)
{
    Recorder recorder;
    ZPStanzaLines lines(recorder, maximumLine);
    for (std::size_t at = 0; at < text.size(); at += piece)
        lines.feed(text.data() + at, std::min(piece, text.size() - at));
    lines.finish();
    return recorder.events;
}

} // namespace

TEST(StanzaLines, CutsLinesAndStanzasAlikeForAnyPieceSize)
{
    struct Row {
        const char* name;
        std::string text;
        std::size_t maximumLine;
        std::string events;
    };
    // The limit is compared with the line's length before its CR is removed: "A: 12" has 5 bytes
    // and passes a limit of 5, but with a CR it has 6 and is skipped. A skipped line still belongs
    // to its stanza, so the stanza end follows even when no other line was handed on.
    const Row rows[] = {
        { "plain", "A: 1\nB: 2\n\nC: 3\n", 100, "A: 1\nB: 2\n|\nC: 3\n|\n" },
        { "CR LF and a lone CR as the blank line", "A: 1\r\n\r\nB: 2\r\n", 100, "A: 1\n|\nB: 2\n|\n" },
        { "no last line end", "A: 1\n\nB: 2", 100, "A: 1\n|\nB: 2\n|\n" },
        { "only the last CR goes", "A: 1\r\r\n", 100, "A: 1\r\n|\n" },
        { "a line at the limit stays", "A: 12\n", 5, "A: 12\n|\n" },
        { "a line past the limit is skipped, not its neighbours", "A: 1\nB: 123456789\nC: 2\n", 6, "A: 1\n#\nC: 2\n|\n" },
        { "an over-long last line without its end", "A: 1\nB: 123456789", 6, "A: 1\n#\n|\n" },
        { "a CR counts toward the limit", "A: 12\r\n", 5, "#\n|\n" },
    };
    // One-byte pieces part a CR from its LF and one line end from the next, so the cutter has to
    // carry its state from feed to feed.
    for (const auto& row : rows)
        for (std::size_t piece : { std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), row.text.size() })
            EXPECT_EQ(cut(row.text, piece, row.maximumLine), row.events) << row.name << ", pieces of " << piece;
}

TEST(ControlLine, TellsFieldsContinuationsAndOtherLines)
{
    // Blanks go from both ends of the value, while those inside it stay.
    const ZPControlLine field = ZPControlLine::parse("Depends:  a, b \t");
    EXPECT_EQ(field.kind, ZPControlLine::Kind::Field);
    EXPECT_EQ(field.name, "Depends");
    EXPECT_EQ(field.value, "a, b");
    // The leading blank decides before the colon is looked for, so a colon in a description starts
    // no new field.
    EXPECT_EQ(ZPControlLine::parse(" Note: inside a description").kind, ZPControlLine::Kind::Continuation);
    EXPECT_EQ(ZPControlLine::parse("\t.").kind, ZPControlLine::Kind::Continuation);
    EXPECT_EQ(ZPControlLine::parse("no colon").kind, ZPControlLine::Kind::Other);
    // A colon alone is enough for a field, even with nothing before it.
    const ZPControlLine empty = ZPControlLine::parse(":");
    EXPECT_EQ(empty.kind, ZPControlLine::Kind::Field);
    EXPECT_EQ(empty.name, "");
}

// Invalid UTF-8 is repaired, continuation lines join their field, a line before any field is
// dropped and a stanza without fields is never handed over.
TEST(StanzaReader, BuildsDictionariesFromTheLines)
{
    std::vector<Dictionary> stanzas;
    ZPStanzaReader reader([&](Dictionary&& stanza) { stanzas.push_back(std::move(stanza)); });
    // The line holding one blank is a continuation and not a stanza end. It stands between two
    // blank lines with no field before it, so it makes an empty stanza and two stanzas remain in
    // all.
    const std::string text = " orphan\nPackage: a\nDescription: x\n more\n .\n\n \n\nPackage: b\xff\nno colon\n";
    reader.feed(text.data(), text.size());
    reader.finish();
    ASSERT_EQ(stanzas.size(), 2u);
    EXPECT_EQ(stanzas[0].at("Description").stringValue(), "x\n more\n .");
    EXPECT_EQ(stanzas[0].size(), 2u);
    // The byte FF becomes U+FFFD, three bytes in UTF-8, and a line without a colon joins the field
    // above it just as a continuation does.
    EXPECT_EQ(stanzas[1].at("Package").stringValue(), "b\xEF\xBF\xBD\nno colon");
}

// The view reader is the dictionary reader without the dictionaries: for hostile text too, every
// stanza it hands over holds what the dictionary reader's holds, however the bytes arrive.
TEST(StanzaViewReader, HoldsWhatTheDictionaryReaderHolds)
{
    struct Row {
        const char* name;
        std::string text;
    };
    // The literal "Pack\xff" "age" is split because a hex escape takes every hex digit that
    // follows, and the "a" would become part of it.
    const Row rows[] = {
        { "continuations, an orphan line and blank-only lines",
            " orphan\nPackage: a\nDescription: x\n more\n .\n\n \n\nPackage: b\nno colon\n\tcontinued: too\n" },
        { "a repeated field keeps its last value", "Package: a\nDepends: x\nDepends: y\n z\nPackage: b\n" },
        { "names differ in case only", "Tag: one\ntag: two\nTAG: three\n" },
        { "invalid UTF-8 in a name, a value and a continuation",
            "Pack\xff" "age: a\nPackage: b\xc3\x28\nDescription: \xe2\x82\n \xf0\x9f\x98\n" },
        { "CR LF lines, blanks at the ends, an empty value", "Package:   a \t\r\nVersion:\r\nEmpty: \t \r\nX: 1\r\n\r\nPackage: c\r\n" },
        { "a colon in the value and an empty name", "Depiction: http://x/y:z\n: nameless\n::\n" },
        { "no last line end", "Package: a\n\nPackage: b\nDescription: d\n more" },
    };
    for (const auto& row : rows) {
        std::vector<Dictionary> expected;
        ZPStanzaReader dictionaries([&](Dictionary&& stanza) { expected.push_back(std::move(stanza)); });
        dictionaries.feed(row.text.data(), row.text.size());
        dictionaries.finish();
        // Without this, two readers that both hand over nothing would count as agreeing.
        ASSERT_FALSE(expected.empty()) << row.name;
        for (std::size_t piece : { std::size_t(1), std::size_t(3), row.text.size() }) {
            std::vector<Dictionary> viewed;
            std::vector<std::optional<std::string>> packages;
            // The dictionary and the package name are both copied inside the callback, so the
            // later comparisons do not depend on the view. Asking find() as well checks the direct
            // lookup apart from the conversion to a dictionary.
            ZPStanzaViewReader views([&](const ZPStanzaView& stanza) {
                viewed.push_back(stanza.dictionary());
                const auto package = stanza.find("Package");
                packages.push_back(package ? std::optional<std::string>(*package) : std::nullopt);
            });
            for (std::size_t at = 0; at < row.text.size(); at += piece)
                views.feed(row.text.data() + at, std::min(piece, row.text.size() - at));
            views.finish();
            EXPECT_EQ(viewed, expected) << row.name << ", pieces of " << piece;
            // Fatal, because the loop below indexes packages by the positions of expected.
            ASSERT_EQ(packages.size(), expected.size()) << row.name;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                const auto found = expected[i].find("Package");
                // Some rows have no Package field, such as the one with three spellings of Tag;
                // there find() must give nothing rather than an empty string.
                EXPECT_EQ(packages[i], found == expected[i].end() ? std::nullopt : std::optional<std::string>(found->second.stringValue()))
                    << row.name << ", stanza " << i;
            }
        }
    }
}
