// Pages come from the network: huge, deeply nested, broken or malicious input must neither
// crash nor hang, every text handed out stays UTF-8, and nothing is ever fetched.

#include "markdown/HTMLParser.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace tessaline;

namespace {

// Takes the text one sequence at a time: the lead byte decides the length, the checks below reject
// what that length alone would let through, and the index then jumps past the whole sequence.
// Empty text counts as valid, so a value_or("") at the callers passes.
bool isUTF8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length: 0xC3 shifted right by 5 is 0x6, so 2
        // bytes; 0xE2 shifted by 4 is 0xE, so 3. A continuation byte such as 0x80 fits no pattern
        // and yields 0, which is refused.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        // The bounds test has to come before the loop, which reads up to text[i + length - 1].
        // Leads 0xC0 and 0xC1 could only spell ASCII in two bytes, and leads above 0xF4 lie past
        // U+10FFFF.
        if (length == 0 || i + length > text.size() || (length == 2 && lead < 0xC2) || lead > 0xF4)
            return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        // The last byte of the text has no successor and falls back to itself. That cannot disturb
        // the test below, whose four leads start sequences of three or four bytes already known to
        // fit.
        const auto second = static_cast<unsigned char>(text[i + 1 < text.size() ? i + 1 : i]);
        // These leads allow a narrower second byte: E0 80 and F0 80 would be overlong, ED A0 80
        // would be the surrogate U+D800, and F4 90 80 80 would be U+110000.
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
            (lead == 0xF4 && second > 0x8F))
            return false;
        i += length;
    }
    return true;
}

// Runs every read operation over the whole tree, the way the depiction readers might.
void exercise(const HTMLParser& parser, const std::string& row)
{
    // Input that yields no document is an acceptable outcome here; there is then nothing to read.
    std::optional<HTMLNode> document = parser.doc();
    if (!document)
        return;
    EXPECT_TRUE(isUTF8(document->allContents())) << row;
    EXPECT_TRUE(isUTF8(document->rawContents().value_or(""))) << row;
    // Text and comment nodes are searched by the names they report, so the loop reaches nodes that
    // are not elements. Those have no attributes, and value_or turns the missing value into empty
    // text.
    for (const char* tag : {"p", "div", "a", "text", "comment"}) {
        for (const HTMLNode& node : document->findChildTags(tag)) {
            EXPECT_TRUE(isUTF8(node.tagName().value_or(""))) << row;
            EXPECT_TRUE(isUTF8(node.contents().value_or(""))) << row;
            EXPECT_TRUE(isUTF8(node.getAttributeNamed("title").value_or(""))) << row;
        }
    }
    // The result is dropped on purpose: the search merely has to finish on a hostile tree.
    document->findChildrenWithAttribute("class", "x", true);
    std::string collected;
    document->appendChildContentsToString(collected, document->node());
    EXPECT_TRUE(isUTF8(collected)) << row;
}

// Reserves the final size first, so building megabytes of markup does not reallocate along the
// way.
std::string repeated(const std::string& piece, size_t count)
{
    std::string text;
    text.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

} // namespace

TEST(HTMLHostileInput, BrokenPagesNeitherCrashNorHang)
{
    // The piece in the second row opens two elements, so 50,000 repeats make 100,000. The NUL row
    // passes its length, 19, because a std::string built from the bare literal would end after
    // "<p>before".
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"10,000 nested elements", repeated("<div>", 10000) + "deep" + repeated("</div>", 10000)},
        {"100,000 unclosed elements", repeated("<div><span title=x>", 50000)},
        {"invalid UTF-8", "<p title=\"\xFF\xFE\">caf\xC3 \xC3\xA9 \xED\xA0\x80 \xF4\x90\x80\x80 \xC0\xAF end\xE2\x82</p>"},
        {"NUL byte", std::string("<p>before\0after</p>", 19)},
        {"unterminated comment", "<p>text</p><!-- never closed <p>more</p>"},
        {"unterminated tag", "<p>text</p><a href=\"x"},
        {"unterminated attribute", "<div title='abc"},
        {"stray closing tags", "</p></div></body></html><p>x</p></table>"},
        {"only markup characters", "<<<>>>&&&;;;</</</!--<!"},
        {"entity soup", "<p>&amp &#xFFFFFFFF; &#0; &#55296; &#x110000; &unknown; &#x41;</p>"},
    };
    // Both ways of reading get the same bytes, and the row name says which of them failed.
    for (const auto& [name, bytes] : rows) {
        exercise(HTMLParser::initWithString(bytes), name + " as text");
        exercise(HTMLParser::initWithData(bytes), name + " as data");
    }
}

// Large pages are read once, the way downloads arrive; each on its own, so that a busy machine
// runs them side by side.
TEST(HTMLHostileInput, ATwentyMegabytePageOfParagraphsIsReadWhole)
{
    // One paragraph with its line break is 49 bytes, so 400,000 of them make 19.6 million bytes
    // spread over many small nodes.
    exercise(HTMLParser::initWithData("<html><body>" + repeated("<p class=\"x\" title=\"t\">paragraph <b>bold</b></p>\n", 400000)),
        "20 MB page");
}

TEST(HTMLHostileInput, ATwentyMegabyteTextIsReadWhole)
{
    // The opposite shape to the page above: 20,971,520 bytes in a single run of text, with no
    // markup to break it up.
    exercise(HTMLParser::initWithData("<p>" + std::string(20 * 1024 * 1024, 'a') + "</p>"), "one 20 MB text");
}

TEST(HTMLHostileInput, DeepNestingIsCutAtLibxml2sDepthLimitAndSearchedCompletely)
{
    // libxml2 stops reading below a fixed depth (a few hundred levels) rather than exhaust
    // its stack; what it kept is searched and serialised in full.
    const std::string page = repeated("<div class=x>", 10000) + "deep" + repeated("</div>", 10000);
    HTMLParser parser = HTMLParser::initWithData(page);
    ASSERT_TRUE(parser.body());
    std::vector<HTMLNode> divisions = parser.body()->findChildTags("div");
    // The exact depth is left to libxml2. The lower bound shows that the search went deep, and the
    // upper one is the number of elements written.
    EXPECT_GE(divisions.size(), 200u);
    EXPECT_LE(divisions.size(), 10000u);
    EXPECT_EQ(parser.body()->findChildrenOfClass("x").size(), divisions.size());
    // Starts at 1 because the outermost division hangs from the body. Each later one is nested in
    // the one before, so document order means that entry i has entry i - 1 as its parent. ASSERT
    // stops at the first broken link instead of reporting thousands.
    for (size_t i = 1; i < divisions.size(); ++i)
        ASSERT_EQ(divisions[i].parent()->node(), divisions[i - 1].node()) << "document order at depth " << i;
    const std::string html = divisions.front().rawContents().value_or("");
    EXPECT_TRUE(html.starts_with("<div class=\"x\"><div class=\"x\">")) << html.substr(0, 80);
    // The body holds nothing but the outermost division, so its serialisation is longer by just
    // the 13 characters of its own two tags.
    EXPECT_EQ(html.size(), parser.body()->rawContents().value_or("").size() - std::string("<body></body>").size());
}

TEST(HTMLHostileInput, InvalidUTF8BecomesReplacementCharacters)
{
    // 0xFE occurs nowhere in UTF-8, and the 0xC3 after it is followed by a space instead of a
    // continuation byte. The two bytes become two separate U+FFFD, written EF BF BD.
    HTMLParser parser = HTMLParser::initWithString("<p title=t>caf\xC3\xA9 \xFE\xC3 ok</p>");
    HTMLNode paragraph = *parser.body()->findChildTag("p");
    EXPECT_EQ(paragraph.allContents(), "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD ok");
    EXPECT_EQ(paragraph.contents(), paragraph.allContents());
    EXPECT_EQ(paragraph.rawContents(), "<p title=\"t\">caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD ok</p>");

    // Whatever bytes end up in the tree, what leaves it is UTF-8: overlong forms, surrogates,
    // code points past U+10FFFF and cut-off sequences are each replaced.
    struct Row {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // Replacement goes byte by byte, not sequence by sequence: the three bytes ED A0 80 give three
    // replacement characters, and F4 90 80 80 gives four.
    const std::vector<Row> rows = {
        {"valid", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"stray bytes", "a\xFF\xFEz", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut off at the end", "end\xE2\x82", "end\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) {
        // Setting the content through libxml2 puts the raw bytes straight into the tree, past the
        // cleaning done when a page is read. The accessors therefore have to clean them on the way
        // out.
        xmlNodeSetContent(paragraph.firstChild()->node(), BAD_CAST row.bytes.c_str());
        EXPECT_EQ(paragraph.contents(), row.text) << row.name;
        EXPECT_EQ(paragraph.allContents(), row.text) << row.name;
        std::string appended;
        paragraph.appendChildContentsToString(appended, paragraph.firstChild()->node());
        EXPECT_EQ(appended, row.text) << row.name;
        // The same bytes again as an attribute value, which is read by a different route than
        // text.
        setAttributeNamed(paragraph.node(), "title", row.bytes);
        EXPECT_EQ(paragraph.getAttributeNamed("title"), row.text) << row.name;
        EXPECT_TRUE(isUTF8(paragraph.rawContents().value_or(""))) << row.name;
    }
}

TEST(HTMLHostileInput, ExternalEntitiesAndTheNetworkAreNeverReached)
{
    test::TemporaryFolder folder;
    const std::string secretPath = folder.file("secret.txt");
    // The temporary stream is closed at the end of this statement, so the marker is on disk before
    // any page is parsed.
    std::ofstream(secretPath) << "SECRET-MARKER";

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the initialiser, so the system picks a free one; getsockname
    // reads it back for the URLs below.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Once the socket listens, the kernel completes connections without an accept call, so even a
    // brief attempt leaves something for poll to find.
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string server = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // The routes tried are a document type on the server, entities naming the file and the server,
    // a document type in the file, and an XInclude element.
    const std::vector<std::string> pages = {
        "<!DOCTYPE html PUBLIC \"-//X//DTD X//EN\" \"" + server + "/x.dtd\"><p>a</p>",
        "<!DOCTYPE html [<!ENTITY s SYSTEM \"file://" + secretPath + "\"><!ENTITY n SYSTEM \"" + server +
            "/e\">]><p>&s;&n;</p>",
        "<!DOCTYPE html SYSTEM \"file://" + secretPath + "\"><p>&s;</p>",
        "<p><xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"" + server + "/i\"/></p>",
    };
    for (const std::string& page : pages) {
        for (int way = 0; way < 2; ++way) {
            HTMLParser parser = way == 0 ? HTMLParser::initWithString(page) : HTMLParser::initWithData(page);
            ASSERT_TRUE(parser.doc()) << page;
            EXPECT_EQ(parser.doc()->allContents().find("SECRET-MARKER"), std::string::npos) << page;
            EXPECT_EQ(parser.doc()->rawContents().value_or("").find("SECRET-MARKER"), std::string::npos) << page;
        }
    }
    // Asked once, after the last page: a pending connection makes the listener readable and poll
    // returns 1, while 0 means that 100 ms passed with none.
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 100), 0) << "the parser connected to the loopback server";
    close(listener);
}
