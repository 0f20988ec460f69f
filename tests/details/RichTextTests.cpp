// Descriptions and release notes as a person reads them: paragraphs, bullets, styles and links
// from Markdown and from repository HTML, with nothing of the input run or fetched.

#include "kit/extensions/RichText.h"
#include "platform/ui/View.h"

#include <gtest/gtest.h>

using namespace tessaline;

namespace {

TEST(RichText, MarkdownParagraphsAndLists)
{
    // Each row gives the exact text, separators included. Blocks are parted by two line feeds, and
    // list items count as blocks even in a tight list. A soft line break becomes a space, while
    // two trailing spaces make a single line feed.
    struct Case {
        const char* markdown;
        const char* plain;
    } cases[] = {
        { "First paragraph\nstill first.\n\nSecond paragraph.\n", "First paragraph still first.\n\nSecond paragraph." },
        { "Changes:\n\n- one\n- two **bold**\n\n1. numbered\n", "Changes:\n\n\u2022 one\n\n\u2022 two bold\n\n1. numbered" },
        { "- loose item\n\n  second paragraph of it\n- next\n", "\u2022 loose item\n\nsecond paragraph of it\n\n\u2022 next" },
        { "# Title\n\n    code  kept\n", "Title\n\ncode  kept" },
        { "line one  \nline two", "line one\nline two" },
        { "", "" },
        { "<script>alert(1)</script>Visible <img src=\"http://127.0.0.1:9/x.png\" alt=\"[logo]\">", "Visible [logo]" },
    };
    for (const auto& c : cases) {
        const RichText text = richTextFromMarkdown(c.markdown);
        EXPECT_EQ(text.plainText(), c.plain) << c.markdown;
    }
    const RichText two = richTextFromMarkdown("One.\n\nTwo.");
    // The count is asserted because both sentences must be separate entries in the model, although
    // html() joins them into one p element with two br tags between them.
    ASSERT_EQ(two.paragraphs.size(), 2u);
    EXPECT_EQ(two.html(), "<p>One.<br><br>Two.</p>");
}

TEST(RichText, OnlyWebAndMailLinksKeepTheirTarget)
{
    const RichText text = richTextFromMarkdown(
        "[site](https://example.com/a?b=1&c=2) [mail](mailto:dev@example.com) [evil](javascript:alert(1)) "
        "[data](data:text/html,hi) [file](file:///etc/passwd) [caps](HTTP://EXAMPLE.COM)");
    // A refused link loses only its target; its label stays in the text, so all six labels are
    // expected here.
    EXPECT_EQ(text.plainText(), "site mail evil data file caps");
    // Targets come back in document order and as written: the capital scheme passes the check but
    // is not lowered, and the ampersand is plain here while html() writes it as &amp;.
    EXPECT_EQ(text.links(), (std::vector<std::string> { "https://example.com/a?b=1&c=2", "mailto:dev@example.com", "HTTP://EXAMPLE.COM" }));
    const std::string html = text.html();
    // No label contains the word javascript, so a hit could only come from a target. The next two
    // searches include the colon because the labels "data" and "file" do remain in the HTML.
    EXPECT_EQ(html.find("javascript"), std::string::npos);
    EXPECT_EQ(html.find("data:"), std::string::npos);
    EXPECT_EQ(html.find("file:"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"https://example.com/a?b=1&amp;c=2\">site</a>"), std::string::npos);

    // A raw HTML link with an odd scheme spelling is still no link.
    const RichText raw = richTextFromHTML("<p><a href=\" JavaScript:alert(1)\" onclick=\"x()\">tap</a></p>");
    // The scheme here has a leading space and mixed case. The whole anchor goes, its onclick with
    // it, and only the word inside is kept.
    EXPECT_TRUE(raw.links().empty());
    EXPECT_EQ(raw.html(), "<p>tap</p>");

    // What the label shows reads exactly as the plain text: two line feeds between paragraphs.
    for (const char* markdown : { "One.\n\nTwo.", "- a\n- b\n\nafter  \nbreak" }) {
        ui::Label label;
        const RichText text = richTextFromMarkdown(markdown);
        label.setAttributedTextFromHTML(text.html());
        EXPECT_EQ(label.text(), text.plainText()) << markdown;
    }
}

TEST(RichText, RepositoryHTMLIsTextNeverMarkup)
{
    const RichText text = richTextFromHTML(
        "<html><head><title>T</title><style>p{}</style></head><body>"
        "<div class=\"panel\"><p>A &amp; B <b>bold <i>both</i></b></p>"
        "<p>&lt;script&gt; shown</p><iframe src=\"http://127.0.0.1:9/\"></iframe>"
        "<ul><li>x<ul><li>y</li></ul></li></ul></div></body></html>");
    // Title, style and iframe leave nothing behind, entities are decoded to plain characters, and
    // the inner list item gets four spaces before its bullet.
    EXPECT_EQ(text.plainText(), "A & B bold both\n\n<script> shown\n\n\u2022 x\n\n    \u2022 y");
    ASSERT_GE(text.paragraphs.size(), 1u);
    // A new run begins where the style changes, and a space stays with the run it was written in,
    // as in "bold " before the italic part.
    EXPECT_EQ(text.paragraphs[0].runs, (std::vector<RichTextRun> { { "A & B ", false, false, false, {} }, { "bold ", true, false, false, {} }, { "both", true, true, false, {} } }));
    // The decoded angle brackets must be escaped again on the way out, or the shown text would
    // turn into a tag.
    EXPECT_NE(text.html().find("&lt;script&gt; shown"), std::string::npos);

    // Deep nesting ends in text, not in a crash.
    std::string deep;
    // The loop opens 10000 elements and closes none, so the parser also has to cope with the input
    // ending inside all of them.
    for (int i = 0; i < 5000; ++i)
        deep += "<div><b>";
    deep += "bottom";
    EXPECT_NO_FATAL_FAILURE(richTextFromHTML(deep).plainText());
}

TEST(RichText, LabelShowsTheParagraphs)
{
    ui::Label label;
    label.setAttributedTextFromHTML(richTextFromMarkdown("One.\n\n- item").html());
    EXPECT_TRUE(label.hasAttributedText());
    EXPECT_NE(label.text().find("\u2022 item"), std::string::npos);
}

} // namespace

namespace {

TEST(RichText, NestedListsAndQuotesKeepTheirIndentationInTheLabel)
{
    // A step is four spaces. The outermost list item has none, but a quote is indented from its
    // first level, so a list in a quote starts at four.
    struct Case {
        const char* markdown;
        const char* plain;
    } cases[] = {
        { "- outer\n    - inner\n        - innermost\n- back out\n",
            "\u2022 outer\n\n    \u2022 inner\n\n        \u2022 innermost\n\n\u2022 back out" },
        { "Before.\n\n> Quoted.\n>\n> > Quoted twice.\n\nAfter.\n", "Before.\n\n    Quoted.\n\n        Quoted twice.\n\nAfter." },
        { "> - listed in a quote\n", "    \u2022 listed in a quote" },
    };
    // Nesting past what a line can spare stays at eight steps.
    std::string deep;
    for (int level = 0; level < 40; ++level)
        deep += "<blockquote>";
    // Forty levels would give 160 spaces; the limit of eight steps gives 8 * 4 = 32.
    EXPECT_EQ(richTextFromHTML(deep + "deep").plainText(), std::string(32, ' ') + "deep");
    for (const auto& c : cases) {
        const RichText text = richTextFromMarkdown(c.markdown);
        EXPECT_EQ(text.plainText(), c.plain) << c.markdown;
        // What the label shows (and a person copies out of it) has the same steps in.
        ui::Label label;
        label.setNumberOfLines(0);
        label.setAttributedTextFromHTML(text.html());
        // The label is compared with the row's own text, not with plainText(), so it is held to
        // the expected spaces directly. Ordinary HTML spaces may collapse, so the indentation has
        // to survive the trip through html().
        EXPECT_EQ(label.text(), c.plain) << c.markdown;
    }
}

} // namespace
