// Texts of many blocks: each top-level block is written as soon as it is parsed and its memory
// then serves the next, references resolve against definitions anywhere in the text, and the
// scanning done a group of characters at a time agrees with the plain rules at every offset.

#include "markdown/MDElement.h"
#include "markdown/MDGenerator.h"
#include "markdown/MDMarkdown.h"
#include "markdown/MDParser.h"
#include "markdown/MDScanner.h"
#include "MDTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace tessaline;
using tessaline::test::asVector;

namespace {

struct Case {
    const char* name;
    const char* markdown;
    const char* html;
};

// Of two definitions of one name the later in a breadth-first walk of the document wins: the
// deeper one, or at one depth the later in the text, whether it came before the reference
// (and its block was written already) or after.
const Case kReferences[] = {
    {"definition in a block written before the reference", "[a]: /one\n\npara\n\n- item\n\n[x][a]\n",
     "<p>para</p>\n<ul>\n<li>item</li>\n</ul>\n<p><a href=\"/one\">x</a></p>\n"},
    {"a quoted definition beats an earlier top-level one", "[a]: /top\n\n> [a]: /deep\n\n[x][a]\n",
     "<blockquote>\n</blockquote>\n<p><a href=\"/deep\">x</a></p>\n"},
    {"a quoted definition beats a later top-level one", "> [a]: /deep\n\n[a]: /top\n\n[x][a]\n",
     "<blockquote>\n</blockquote>\n<p><a href=\"/deep\">x</a></p>\n"},
    {"at one depth the later definition wins", "[a]: /first\n\n[a]: /second\n\n[x][a]\n", "<p><a href=\"/second\">x</a></p>\n"},
    {"a definition after the reference beats one before it", "[a]: /first\n\n[x][a]\n\n[a]: /second\n",
     "<p><a href=\"/second\">x</a></p>\n"},
    {"a quoted definition written early beats a later top-level one", "> [a]: /deep\n\n[x][a]\n\n[a]: /top\n",
     "<blockquote>\n</blockquote>\n<p><a href=\"/deep\">x</a></p>\n"},
    {"a quoted definition after the reference", "[a]: /top\n\n[x][a]\n\n> [a]: /deep\n",
     "<p><a href=\"/deep\">x</a></p>\n<blockquote>\n</blockquote>\n"},
    {"names match without case, titles come along", "[A]: /up \"T\"\n\ntext\n\n[x][a]\n",
     "<p>text</p>\n<p><a title=\"T\" href=\"/up\">x</a></p>\n"},
    {"a definition of another name resolves nothing", "[b]: /b\n\ntext\n\n[x][a]\n", "<p>text</p>\n<p>[x][a]</p>\n"},
    {"links and images resolve against later definitions", "text\n\n[x][a] and ![i][b]\n\n> [b]: /i.png\n\n[a]: /a\n",
     "<p>text</p>\n<p><a href=\"/a\">x</a> and <img src=\"/i.png\" alt=\"i\" /></p>\n<blockquote>\n</blockquote>\n"},
};

// A text of every kind of block, long enough that its elements fill several of the arena's
// blocks, with blocks much larger than their neighbours now and then. No e-mail addresses:
// their encoding is random.
std::string manyBlocks(int blocks, bool withReferences)
{
    std::string text;
    for (int i = 0; i < blocks; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 9) {
        case 0: text += "## Header " + n + " *em* `code`\n\n"; break;
        case 1: text += "A paragraph with **strong**, _em_, [a link](http://x.org/" + n + " \"t\") and AT&T < x.\nSecond line  \nthird.\n\n"; break;
        case 2: text += "- item " + n + "\n- item with ~~gone~~ and www.x.org/" + n + "\n  - nested\n\n"; break;
        case 3: text += "> quoted " + n + "\n> > deeper *and* more\n\n"; break;
        case 4: text += "    code " + n + " <&>\n\tmore code\n\n"; break;
        case 5: text += "| a | b |\n|:--|--:|\n| " + n + " | *c* |\n\n"; break;
        case 6: text += "```sh\necho " + n + "\n```\n\n<div>\n<p>raw " + n + "</p>\n</div>\n\n"; break;
        case 7:
            if (i % 63 == 7) {
                // One block far larger than the rest: the arena grows for it, and the blocks
                // after it reuse that memory.
                for (int line = 0; line < 400; ++line)
                    text += "long paragraph line " + std::to_string(line) + " with *emphasis* and [text](u) ";
                text += "\n\n";
            } else {
                text += "1. first " + n + "\n2. second\n\n* * *\n\n";
            }
            break;
        default:
            text += withReferences && i % 27 == 8 ? "See [the manual][m" + n + "] here.\n\n[m" + n + "]: http://m.org/" + n + "\n\n"
                                                  : "Plain text " + n + " with \\*escapes\\* and &amp; entities.\n\n";
            break;
        }
    }
    if (withReferences)
        text += "[x][late]\n\n[late]: /late\n";
    return text;
}

std::string narrowed(const std::u16string& text)
{
    std::string result;
    for (char16_t c : text)
        result.push_back(c < 0x80 ? char(c) : '?');
    return result;
}

// Where a text's lines are, by the plain rule: LF, CR and CR LF end a line.
std::vector<MDRange> plainLineRanges(const std::u16string& text)
{
    std::vector<MDRange> ranges;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'\n' && text[i] != u'\r')
            continue;
        ranges.push_back({start, i - start});
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        ranges.push_back({start, text.size() - start});
    return ranges;
}

// Tabs by the plain rule: to the next multiple of four columns, counted from the last LF.
std::u16string plainTabExpansion(const std::u16string& text)
{
    std::u16string result;
    std::size_t column = 0;
    for (char16_t c : text) {
        if (c == u'\t') {
            result.append(4 - column % 4, u' ');
            column += 4 - column % 4;
        } else {
            result.push_back(c);
            column = c == u'\n' ? 0 : column + 1;
        }
    }
    return result;
}

} // namespace

TEST(MDLargeText, ReferencesResolveAgainstDefinitionsAnywhereInTheText)
{
    for (const Case& c : kReferences)
        EXPECT_EQ(MDMarkdown::HTMLString(c.markdown, 0), c.html) << "case: " << c.name;
}

TEST(MDLargeText, BlockByBlockWritingMatchesTheWholeDocument)
{
    for (const bool withReferences : {false, true}) {
        const std::string text = manyBlocks(700, withReferences);
        const std::u16string wide(text.begin(), text.end());
        for (MDExtensionFlags extensions : {MDExtensionFlags(0), MDAllExtensions}) {
            // The UTF-16 entry point parses the whole document before writing any of it.
            const std::string whole = narrowed(MDMarkdown::HTMLString(std::u16string_view(wide), extensions));
            ASSERT_GT(whole.size(), text.size() / 2);
            EXPECT_EQ(MDMarkdown::HTMLString(text, extensions), whole)
                << "references " << withReferences << ", extensions " << extensions;
        }
    }
    // The reference at the very end keeps the blocks from there on, and resolves.
    EXPECT_NE(MDMarkdown::HTMLString(manyBlocks(30, true), 0).find("<a href=\"/late\">x</a>"), std::string::npos);
}

// Texts large enough that their lines, elements and joined texts take memory of their own
// mappings, which a thread keeps for its next conversion: the same text converts the same the
// second time, a small text after a large one is unharmed, and a thread that ends holding
// such memory (its kept lines among it) ends cleanly.
TEST(MDLargeText, LargeTextsConvertTheSameAgainOnThreadsThatEnd)
{
    std::string shortLines, nested, emphasis;
    for (int i = 0; i < 200000; ++i)
        shortLines += "ab\n";
    for (int i = 0; i < 60000; ++i)
        nested += "- ";
    nested += "a\n";
    for (int i = 0; i < 150000; ++i)
        emphasis += "*a";
    for (const std::string* text : {&shortLines, &nested, &emphasis}) {
        const std::u16string wide(text->begin(), text->end());
        const std::string expected = narrowed(MDMarkdown::HTMLString(std::u16string_view(wide), MDAllExtensions));
        ASSERT_GT(expected.size(), text->size());
        std::thread worker([&] {
            EXPECT_EQ(MDMarkdown::HTMLString(*text, MDAllExtensions), expected);
            EXPECT_EQ(MDMarkdown::HTMLString(*text, MDAllExtensions), expected);
            EXPECT_EQ(MDMarkdown::HTMLString(std::string("*a* b"), 0), "<p><em>a</em> b</p>\n");
            EXPECT_EQ(MDMarkdown::HTMLString(*text, MDAllExtensions), expected);
        });
        worker.join();
    }
}

TEST(MDLargeText, BlocksWrittenAsParsedKeepTheirOrder)
{
    MDElementArena arena;
    MDElementArena::Scope scope(arena);
    MDParser parser(0);
    std::vector<int> written;
    const std::u16string text = u"# h\n\npara\n\n- item\n\n[x][r]\n\n> quote\n\n[r]: /r\n";
    auto rest = parser.parseMarkdown(std::u16string(text), [&](const MDDocument& document, const MDElement& block) {
        EXPECT_LE(block.range.end(), document.markdown().size());
        written.push_back(block.type);
    });
    // Up to the paragraph with the reference, blocks go as they are parsed; that one and those
    // after it stay for the caller, resolved.
    EXPECT_EQ(written, (std::vector<int>{MDElementTypeHeader, MDElementTypeParagraph, MDElementTypeBulletedList}));
    ASSERT_EQ(rest->elements().size(), 3u);
    EXPECT_EQ(rest->elements()[0]->type, MDElementTypeParagraph);
    EXPECT_EQ(rest->elements()[1]->type, MDElementTypeBlockquote);
    EXPECT_EQ(rest->elements()[2]->type, MDElementTypeDefinition);
    const MDElement& link = *rest->elements()[0]->children().front();
    EXPECT_EQ(link.type, MDElementTypeLink);
    EXPECT_EQ(link.href(), std::optional<std::u16string>(u"/r"));
}

TEST(MDElementArena, RewindHandsTheSameMemoryOutAgain)
{
    constexpr std::size_t kMB = 1024 * 1024;
    MDElementArena arena;
    // Marked before any block exists: everything after it is free again on rewind.
    const MDElementArena::Mark empty = arena.mark();
    void* first = arena.allocate(10 * 1024);
    void* second = arena.allocate(10 * 1024); // no room left in the first block
    void* third = arena.allocate(3 * kMB);    // nor in the second
    EXPECT_NE(first, second);
    EXPECT_NE(third, second);
    // Blocks past the first are whole huge pages, on a huge page's boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % (2 * kMB), 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(third) % (2 * kMB), 0u);
    arena.rewind(empty);
    EXPECT_EQ(arena.allocate(10 * 1024), first);
    EXPECT_EQ(arena.allocate(10 * 1024), second);

    const MDElementArena::Mark middle = arena.mark();
    EXPECT_EQ(arena.allocate(3 * kMB), third);
    // Larger than every block there is: a new one.
    void* large = arena.allocate(16 * kMB);
    EXPECT_NE(large, first);
    EXPECT_NE(large, second);
    EXPECT_NE(large, third);
    arena.rewind(middle);
    // A block too small for a request is passed over, and the large one serves it.
    EXPECT_EQ(arena.allocate(5 * kMB), large);
    arena.rewind(middle);
    EXPECT_EQ(arena.allocate(3 * kMB), third);
    // What is handed out can be written to its last byte.
    static_cast<char*>(large)[16 * kMB - 1] = 1;

    // The last piece handed out goes back at once; any other stays until the arena goes.
    void* last = arena.allocate(64);
    arena.release(last, 64);
    EXPECT_EQ(arena.allocate(64), last);
}

TEST(MDScanner, LinesSplitTheSameAtEveryOffset)
{
    // Terminators at every offset of the eight-unit groups, CR LF across a group's end, and
    // texts ending with and without one.
    const std::u16string terminators[] = {u"\n", u"\r", u"\r\n", u"\n\r", u"\n\n"};
    for (const std::u16string& terminator : terminators) {
        for (std::size_t at = 0; at < 20; ++at) {
            for (std::size_t length : {at, at + 1, std::size_t(24), std::size_t(33)}) {
                std::u16string text(length, u'a');
                text.insert(std::min(at, text.size()), terminator);
                EXPECT_EQ(asVector(MDScanner(text).lineRanges()), plainLineRanges(text))
                    << "terminator length " << terminator.size() << " at " << at << " of " << length;
            }
        }
    }
    std::u16string mixed;
    for (int i = 0; i < 200; ++i)
        mixed += std::u16string(std::size_t(i % 13), u'x') + (i % 3 == 0 ? u"\r\n" : i % 3 == 1 ? u"\r" : u"\n");
    EXPECT_EQ(asVector(MDScanner(mixed).lineRanges()), plainLineRanges(mixed));
}

TEST(MDParser, TabsExpandTheSameAtEveryColumn)
{
    for (std::size_t before = 0; before < 20; ++before) {
        for (const std::u16string& after : {std::u16string(u"b"), std::u16string(u"\tb\n\tc"), std::u16string(u"\r\tx\t"), std::u16string(u"")}) {
            const std::u16string text = std::u16string(before, u'a') + u"\t" + after;
            EXPECT_EQ(MDParser::removeTabsFromString(text), plainTabExpansion(text)) << "tab after " << before;
            EXPECT_EQ(MDParser::removeTabsFromString(std::u16string(text)), plainTabExpansion(text)) << "tab after " << before;
        }
    }
    EXPECT_EQ(MDParser::removeTabsFromString(std::u16string_view(u"a\n\tb")), u"a\n    b");
    EXPECT_EQ(MDParser::removeTabsFromString(std::u16string_view(u"\t\t")), u"        ");
    EXPECT_EQ(MDParser::removeTabsFromString(std::u16string_view(u"no tabs at all, a line longer than a group")),
              u"no tabs at all, a line longer than a group");
}

TEST(MDGenerator, EmailEncodingFollowsTheDraws)
{
    // Scripted draws: one per unit, taken in order.
    std::vector<unsigned> draws;
    std::size_t next = 0;
    const MDGenerator generator([&](unsigned bound) {
        const unsigned draw = draws.at(next++);
        EXPECT_LT(draw, bound);
        return draw;
    });
    // Below 45 decimal, 45 to 89 hexadecimal, 90 and up the unit itself; "@" decimal on 0,
    // hexadecimal on 1, and never itself.
    draws = {10, 1, 95, 44, 45, 89, 90};
    EXPECT_EQ(generator.obfuscatedEmailAddress(u"a@b\u00E9xyz"), u"&#97;&#x40;b&#233;&#x78;&#x79;z");
    EXPECT_EQ(next, draws.size());

    // Through a whole document, the link's target and its text each draw their own.
    draws.assign(64, 0);
    next = 0;
    MDParser parser(0);
    auto document = parser.parseMarkdown(u"<me@x.org>\n");
    EXPECT_EQ(generator.generateHTML(*document),
              "<p><a href=\"&#109;&#97;&#105;&#108;&#116;&#111;&#58;&#109;&#101;&#64;&#120;&#46;&#111;&#114;&#103;\">"
              "&#109;&#101;&#64;&#120;&#46;&#111;&#114;&#103;</a></p>\n");
    EXPECT_EQ(next, 23u);
}

TEST(MDGenerator, DefaultEmailEncodingDrawsUniformly)
{
    // Ten units in a hundred come out as themselves, the rest split evenly between the two
    // forms; "@" never comes out as itself. Bounds many standard deviations wide.
    const MDGenerator generator;
    const std::u16string address(20000, u'a');
    const std::u16string encoded = generator.obfuscatedEmailAddress(address + u"@@@@@@@@@@@@@@@@@@@@");
    std::size_t plain = 0, decimal = 0, hexadecimal = 0;
    for (std::size_t i = 0; i < encoded.size();) {
        if (encoded.compare(i, 5, u"&#97;") == 0) {
            ++decimal;
            i += 5;
        } else if (encoded.compare(i, 6, u"&#x61;") == 0) {
            ++hexadecimal;
            i += 6;
        } else if (encoded[i] == u'a') {
            ++plain;
            ++i;
        } else {
            ASSERT_TRUE(encoded.compare(i, 5, u"&#64;") == 0 || encoded.compare(i, 6, u"&#x40;") == 0) << i;
            i += encoded[i + 2] == u'x' ? 6 : 5;
        }
    }
    EXPECT_EQ(plain + decimal + hexadecimal, address.size());
    EXPECT_GT(plain, 1500u);
    EXPECT_LT(plain, 2500u);
    EXPECT_GT(decimal, 8400u);
    EXPECT_LT(decimal, 9600u);
    EXPECT_GT(hexadecimal, 8400u);
    EXPECT_LT(hexadecimal, 9600u);
}

TEST(MDGenerator, AttributesEscapeAmpersandsAndDoubleQuotesOnly)
{
    EXPECT_EQ(MDGenerator::HTMLEscapedString(u"a&b\"c<d>'e"), u"a&amp;b&quot;c<d>'e");
    MDParser parser(0);
    auto document = parser.parseMarkdown(u"[t](u?a=1&b=\"\u00E9\" \"x&y\") ![a&\"b](i)\n");
    EXPECT_EQ(MDGenerator().generateHTML(*document),
              "<p><a title=\"x&amp;y\" href=\"u?a=1&amp;b=&quot;\xC3\xA9&quot;\">t</a> "
              "<img src=\"i\" alt=\"a&amp;&quot;b\" /></p>\n");
}

TEST(MDLargeText, UTF8SequencesDecodeWholeAtEveryOffset)
{
    // Texts are widened a stretch of 32 KB at a time: sequences that start just before a
    // stretch ends, and malformed ones there, read the same as anywhere else.
    for (std::size_t offset = 32 * 1024 - 8; offset <= 32 * 1024 + 4; ++offset) {
        const std::string prefix(offset, 'a');
        const std::string valid = prefix + "\xF0\x9F\x98\x80\xC3\xA9\xE6\x97\xA5" "b";
        EXPECT_EQ(MDMarkdown::HTMLString(valid, 0), "<p>" + valid + "</p>\n") << "offset " << offset;
        const std::string truncated = prefix + "\xE6\x97" "x\xF0\x9F\x98";
        EXPECT_EQ(MDMarkdown::HTMLString(truncated, 0), "<p>" + prefix + "\xEF\xBF\xBDx\xEF\xBF\xBD</p>\n") << "offset " << offset;
    }
}

namespace {

// UTF-8 and UTF-16 for texts of the Basic Multilingual Plane, as plainly as it can be written.
std::u16string widenedBMP(const std::string& text)
{
    std::u16string result;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            result.push_back(b);
            i += 1;
        } else if (b < 0xE0) {
            result.push_back(char16_t(((b & 0x1F) << 6) | (text[i + 1] & 0x3F)));
            i += 2;
        } else {
            result.push_back(char16_t(((b & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F)));
            i += 3;
        }
    }
    return result;
}

std::string narrowedBMP(const std::u16string& text)
{
    std::string result;
    for (const char16_t c : text) {
        if (c < 0x80) {
            result.push_back(char(c));
        } else if (c < 0x800) {
            result.push_back(char(0xC0 | (c >> 6)));
            result.push_back(char(0x80 | (c & 0x3F)));
        } else {
            result.push_back(char(0xE0 | (c >> 12)));
            result.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            result.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return result;
}

} // namespace

TEST(MDLargeText, UTF8TextsSplitIntoTheLinesOfTheirUTF16)
{
    // A UTF-8 text has its lines and tabs found while it is widened, sixteen bytes at a time
    // and a stretch of 32 KB at a time; the UTF-16 entry point finds them by the plain rules
    // on the widened text. Line ends of every kind at every offset of a group (CR LF across a
    // group's end among them), after two- and three-byte sequences that shift the UTF-16
    // offsets, with and without tabs, and across a stretch's end, convert the same either way.
    const std::string terminators[] = {"\n", "\r", "\r\n", "\n\r", "\r\r\n", "\n\n"};
    const std::string befores[] = {"", "\xC3\xA9", "\xE6\x97\xA5\xC3\xA9", "\t"};
    const std::string tail = "=\n# h\r\n    code\r- item\n> q\r\n\n|a|b|\n|-|-|\n|c|d|";
    // Near a stretch's end, each text is 32 KB long: fewer of them.
    for (const std::size_t base : {std::size_t(0), std::size_t(32 * 1024 - 8)}) {
        for (const std::string& terminator : terminators) {
            for (const std::string& before : befores) {
                if (base && before.size() == 1)
                    continue;
                for (std::size_t at = 0; at < (base ? 12 : 34); at += base ? 3 : 1) {
                    const std::string text = std::string(base + at, 'a') + before + terminator + tail;
                    for (MDExtensionFlags extensions : {MDExtensionFlags(0), base ? MDExtensionFlags(0) : MDAllExtensions}) {
                        const std::string expected = narrowedBMP(MDMarkdown::HTMLString(std::u16string_view(widenedBMP(text)), extensions));
                        ASSERT_EQ(MDMarkdown::HTMLString(text, extensions), expected)
                            << "terminator length " << terminator.size() << ", " << before.size() << " bytes before it at "
                            << base + at << ", extensions " << extensions;
                    }
                }
            }
        }
    }
}
