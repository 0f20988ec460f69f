// Reading pages into documents: the empty-input rules, the byte limits of data, the shortcuts
// to html/head/body and the life of a document that nodes still use.

#include "markdown/HTMLParser.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace tessaline;

namespace {

// Well formed, with the parts that html, head and body look up. The tests below rely on its texts
// "Tweak" and "Hello world".
const char* const page = "<!DOCTYPE html><html><head><title>Tweak</title></head>"
                         "<body><p>Hello <b>world</b></p></body></html>";

using tessaline::test::writeFile;

} // namespace

TEST(HTMLParser, EmptyOrAbsentTextIsRefusedWithTheEmptyInputError)
{
    // For text, absent and empty are the same mistake; data draws a line between them, as the next
    // test shows.
    const std::vector<std::pair<const char*, std::optional<std::string_view>>> rows = {
        {"absent", std::nullopt},
        {"empty", std::string_view("")},
    };
    for (const auto& [name, text] : rows) {
        std::optional<HTMLParserError> error;
        HTMLParser parser = HTMLParser::initWithString(text, &error);
        ASSERT_TRUE(error.has_value()) << name;
        // Domain and code are spelled out as literals, so changing the constants behind them fails
        // here.
        EXPECT_EQ(error->domain, "HTMLParserdomain") << name;
        EXPECT_EQ(error->code, 1) << name;
        EXPECT_FALSE(error->localizedDescription.empty()) << name;
        // A refused parser is still an object that can be asked: it has no document, and the
        // lookups give nothing.
        EXPECT_EQ(parser.document(), nullptr) << name;
        EXPECT_FALSE(parser.doc()) << name;
        EXPECT_FALSE(parser.body()) << name;
    }
}

TEST(HTMLParser, EmptyDataIsParsedWithoutErrorButAbsentDataIsRefused)
{
    struct Row {
        const char* name;
        std::string_view bytes;
    };
    // The NUL row passes its length, 9, to keep the markup after the NUL in the view; since
    // reading ends at the NUL, nothing is left to parse. The last row differs from the first in
    // that its data pointer is null.
    const std::vector<Row> rows = {
        {"empty", std::string_view("")},
        {"only a NUL", std::string_view("\0<p>x</p>", 9)},
        {"no bytes at all", std::string_view()},
    };
    for (const Row& row : rows) {
        std::optional<HTMLParserError> error;
        HTMLParser parser = HTMLParser::initWithData(row.bytes, &error);
        EXPECT_FALSE(error.has_value()) << row.name;
        // libxml2 builds no document from no bytes; nothing may be found in it either way.
        EXPECT_FALSE(parser.body()) << row.name;
    }

    std::optional<HTMLParserError> emptyVectorError;
    // The same rule for the byte overload, where an empty vector is present data of length zero
    // and not absent data.
    const std::vector<std::uint8_t> noBytes;
    EXPECT_FALSE(HTMLParser::initWithData(std::span<const std::uint8_t>(noBytes), &emptyVectorError).body());
    EXPECT_FALSE(emptyVectorError.has_value());

    std::optional<HTMLParserError> error;
    // This optional holds no view at all, unlike the empty views above, and that is what makes the
    // data absent.
    HTMLParser parser = HTMLParser::initWithData(std::optional<std::string_view>(), &error);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, HTMLParserErrorDomain);
    EXPECT_EQ(error->code, HTMLParserEmptyInputError);
    EXPECT_FALSE(parser.doc());
}

TEST(HTMLParser, DataIsReadUpToTheFirstNulAndNeverBeyondItsLength)
{
    // The length has to be given, as the literal would otherwise end at its NUL: 11 bytes of the
    // first paragraph, the NUL and 14 bytes of the second make 26.
    const std::string withNul("<p>kept</p>\0<p>dropped</p>", 26);
    EXPECT_EQ(HTMLParser::initWithData(std::string_view(withNul)).body()->allContents(), "kept");

    // A view into a longer buffer with no NUL of its own: what follows the view is not data.
    const std::string buffer = "<p>abc</p><p>beyond</p>";
    // Ten bytes cover exactly "<p>abc</p>". Reading on to the end of the buffer, as code relying
    // on a terminator would, brings in "beyond".
    const std::string_view view(buffer.data(), 10);
    EXPECT_EQ(HTMLParser::initWithData(view).body()->allContents(), "abc");

    // The vector ends at its last tag without a terminator, so its size is the one limit there is.
    const std::vector<std::uint8_t> bytes = {'<', 'p', '>', 'v', '<', '/', 'p', '>'};
    EXPECT_EQ(HTMLParser::initWithData(std::span<const std::uint8_t>(bytes)).body()->allContents(), "v");

    // Text stops at the first NUL just as data does: 10 bytes, the NUL and 10 more make 21.
    const std::string textWithNul("<p>one</p>\0<p>two</p>", 21);
    EXPECT_EQ(HTMLParser::initWithString(std::string_view(textWithNul)).body()->allContents(), "one");
}

TEST(HTMLParser, AByteThatIsNotUTF8DoesNotCutThePageShort)
{
    // "Café" in Latin-1, then more of the page.
    const std::string latin1 = "<html><body><p>Caf\xe9 menu</p><p>second paragraph</p></body></html>";
    // The parser is a temporary that is gone after this statement; the body stays usable because a
    // node keeps its document alive.
    const auto body = HTMLParser::initWithData(std::string_view(latin1)).body();
    ASSERT_TRUE(body);
    // How the odd byte itself reads is left open. What matters is that the paragraph after it is
    // still there.
    EXPECT_NE(body->allContents().find("second paragraph"), std::string::npos) << body->allContents();
}

TEST(HTMLParser, StringAndDataGiveTheDocumentWithItsHtmlHeadAndBody)
{
    // Both ways of reading must give the same structure, so the checks are shared and the name
    // tells which way failed.
    for (int way = 0; way < 2; ++way) {
        std::optional<HTMLParserError> error;
        HTMLParser parser = way == 0 ? HTMLParser::initWithString(page, &error) : HTMLParser::initWithData(page, &error);
        const char* name = way == 0 ? "string" : "data";
        EXPECT_FALSE(error.has_value()) << name;
        ASSERT_TRUE(parser.doc()) << name;
        EXPECT_EQ(parser.doc()->node()->type, XML_HTML_DOCUMENT_NODE) << name;

        // The document type declaration is also named "html"; it must not stand in for the element.
        ASSERT_TRUE(parser.html()) << name;
        EXPECT_EQ(parser.html()->node()->type, XML_ELEMENT_NODE) << name;
        EXPECT_TRUE(parser.html()->findChildTag("body")) << name;

        ASSERT_TRUE(parser.head()) << name;
        EXPECT_EQ(parser.head()->findChildTag("title")->allContents(), "Tweak") << name;
        ASSERT_TRUE(parser.body()) << name;
        EXPECT_EQ(parser.body()->allContents(), "Hello world") << name;
    }
}

TEST(HTMLParser, MissingPartsOfThePageYieldNothing)
{
    // libxml2 supplies the html and body elements that a bare paragraph lacks, but no head, so
    // head finds nothing while body works.
    HTMLParser parser = HTMLParser::initWithString("<p>no head here</p>");
    EXPECT_FALSE(parser.head());
    ASSERT_TRUE(parser.body());
    EXPECT_EQ(parser.body()->allContents(), "no head here");
}

TEST(HTMLParser, NodesKeepTheirDocumentAliveAfterTheParserIsGone)
{
    // Declared outside the block, so that they outlive the parser they came from.
    std::optional<HTMLNode> bold;
    std::optional<HTMLNode> body;
    {
        HTMLParser parser = HTMLParser::initWithData(page);
        body = parser.body();
        bold = body->findChildTag("b");
    }
    ASSERT_TRUE(bold);
    EXPECT_EQ(bold->allContents(), "world");
    // Moving from a kept node to its parent works too, so the whole tree has to survive and not
    // just the node in hand.
    EXPECT_EQ(bold->parent()->contents(), "Hello ");
    EXPECT_EQ(body->rawContents(), "<body><p>Hello <b>world</b></p></body>");

    HTMLParser original = HTMLParser::initWithString(page);
    HTMLParser copy = original;
    // Assigning an empty parser drops the original's hold on the document; the copy must not
    // depend on it.
    original = HTMLParser();
    EXPECT_EQ(copy.body()->allContents(), "Hello world");
}

TEST(HTMLParser, ContentsOfURLReadsLocalFilesAndReportsTheReaderError)
{
    test::TemporaryFolder folder;
    // The space in the name makes the path and its URL differ, which shows whether %20 is decoded.
    const std::string path = folder.file("my page.html");
    writeFile(path, page);
    const std::string encoded = "file://" + folder.path().string() + "/my%20page.html";

    // Three spellings of one file: a URL without a host, a plain path with the space unescaped,
    // and a URL naming localhost.
    for (const std::string& url : {encoded, path, "file://localhost" + folder.path().string() + "/my%20page.html"}) {
        std::optional<HTMLParserError> error;
        // Unlike the other two ways of reading, this one returns an optional: a file that cannot
        // be read yields no parser at all.
        std::optional<HTMLParser> parser = HTMLParser::initWithContentsOfURL(url, &error);
        ASSERT_TRUE(parser.has_value()) << url;
        EXPECT_FALSE(error.has_value()) << url;
        EXPECT_EQ(parser->body()->allContents(), "Hello world") << url;
    }

    writeFile(folder.file("empty.html"), "");
    std::optional<HTMLParserError> emptyError;
    // An empty file was read successfully, so it follows the rule for empty data: a parser without
    // a body, and no error.
    std::optional<HTMLParser> empty = HTMLParser::initWithContentsOfURL(folder.file("empty.html"), &emptyError);
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(emptyError.has_value());
    EXPECT_FALSE(empty->body());

    struct Row {
        std::string url;
        long code;
    };
    // A missing file gives 260 as a path and as a URL alike, a folder gives 256, and an http
    // address gives 262.
    const std::vector<Row> failures = {
        {folder.file("missing.html"), 260},
        {"file://" + folder.file("missing.html"), 260},
        {folder.path().string(), 256},
        {"http://127.0.0.1:1/page.html", 262},
    };
    for (const Row& row : failures) {
        std::optional<HTMLParserError> error;
        EXPECT_FALSE(HTMLParser::initWithContentsOfURL(row.url, &error).has_value()) << row.url;
        // ASSERT, because the lines below read the error and need it to be there.
        ASSERT_TRUE(error.has_value()) << row.url;
        EXPECT_EQ(error->domain, "NSCocoaErrorDomain") << row.url;
        EXPECT_EQ(error->code, row.code) << row.url;
    }
}
