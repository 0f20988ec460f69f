// Markdown to exact HTML, through the public entry point.

#include "markdown/MDMarkdown.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using namespace tessaline;

namespace {

// Checks that converting Markdown gives exactly the expected HTML, down to the last newline. Rows
// of input, extension flags and expected output sit in constant tables; runTable sends each row
// through convert, compares the whole result and names the row that differs. Mail links come out
// in a random spelling, so results holding them go through decodeCharacterReferences first. The
// later tests call the entry points directly for what a row cannot express: null input, unknown
// flag bits, malformed bytes, and long tables whose UTF-8 and UTF-16 results must agree. The tests
// share only constant data here, so none depends on another having run.
struct Case {
    const char* name;
    // Bits to be combined with |; 0 turns every extension off and gives plain Markdown.
    MDExtensionFlags extensions;
    // Becomes a std::string at its first NUL character, so a row cannot hold a NUL inside its
    // text.
    const char* markdown;
    // Compared character for character, so attribute order, quote style and newlines all count.
    // For a table run with decoding, this is the text after decoding.
    const char* html;
};

// Character references of e-mail links are random: decode them before comparing.
std::string decodeCharacterReferences(const std::string& html)
{
    // Static, so the pattern is compiled on the first call only. Group 1 is x for a hexadecimal
    // reference and empty for a decimal one; group 2 holds the digits. Named references such as
    // &amp; do not match and stay as they are.
    static const std::regex reference("&#(x?)([0-9a-fA-F]+);");
    std::string result;
    // The iterator refers to html and to the pattern without copying them, so both must outlive
    // the loop.
    auto begin = std::sregex_iterator(html.begin(), html.end(), reference);
    // Index just past the last reference handled; the text from here on has not been copied yet.
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        // Copies the plain text between two references. In "a&#64;b" the match is at 1 with length
        // 5: "a" is copied, "@" is added, last becomes 6, and the final append brings "b".
        result.append(html, last, std::size_t(it->position()) - last);
        // The base follows the x: "&#x40;" is read in base 16 and "&#64;" in base 10, and both
        // give 64, the at sign.
        const long code = std::stol((*it)[2].str(), nullptr, (*it)[1].length() ? 16 : 10);
        // Adds a single byte, which is enough because the addresses in these tests are plain
        // ASCII. A reference above 127 would not come out as UTF-8.
        result.push_back(char(code));
        last = std::size_t(it->position() + it->length());
    }
    // Takes the tail after the last reference. Without any match last is still 0, so the whole
    // text is copied unchanged.
    result.append(html, last, std::string::npos);
    return result;
}

// Literals and strings alike become a std::string here and reach the UTF-8 overload. Tests of the
// UTF-16 overload call HTMLString themselves.
std::string convert(const std::string& markdown, MDExtensionFlags extensions)
{
    return MDMarkdown::HTMLString(markdown, extensions);
}

// Tabs fill up to the next multiple of four columns: in "ab\tc" two characters precede the tab, so
// two spaces replace it. In "a\rb\tc" the count is not restarted by the CR, so three characters
// precede it and one space is left. Newlines in the expected text are part of the rule: a
// paragraph ends with one, a rule also starts with one, and a div block or comment closed by its
// end mark gets none, so the next block follows on the same line.
const Case kBlocks[] = {
    {"empty text", 0, "", ""},
    {"blank lines only", 0, "\n\n  \n", ""},
    {"paragraph lines joined by newline", 0, "one\ntwo\n", "<p>one\ntwo</p>\n"},
    {"CR, CR LF and LF all end lines", 0, "a\rb\r\nc\n", "<p>a\nb\nc</p>\n"},
    {"prefix header with closing hashes", 0, "## Title ##\n", "<h2>Title</h2>\n"},
    {"six hashes are a header", 0, "###### six\n", "<h6>six</h6>\n"},
    {"seven hashes are text", 0, "####### seven\n", "<p>####### seven</p>\n"},
    {"hash without space is text", 0, "#tag\n", "<p>#tag</p>\n"},
    {"setext level 1", 0, "Title\n=====\n", "<h1>Title</h1>\n"},
    {"setext underline may end in spaces", 0, "Title\n=== \n", "<h1>Title</h1>\n"},
    {"setext underline with inner space is not one", 0, "Title\n= =\n", "<p>Title\n= =</p>\n"},
    {"setext wins over list item", 0, "- item\n---\n", "<h2>- item</h2>\n"},
    {"tab at line start is four spaces of code", 0, "\tcode\n", "<pre><code>code\n</code></pre>\n"},
    {"tab after two characters expands to two spaces", 0, "ab\tc\n", "<p>ab  c</p>\n"},
    {"tab after CR keeps counting from the last LF", 0, "a\rb\tc\n", "<p>a\nb c</p>\n"},
    {"code block ends at last non-blank line", 0, "    one\n\n    two\n\n\npara\n",
     "<pre><code>one\n\ntwo\n</code></pre>\n<p>para</p>\n"},
    {"code block escapes", 0, "    a < b && c > d\n", "<pre><code>a &lt; b &amp;&amp; c &gt; d\n</code></pre>\n"},
    {"fenced code with language", MDFencedCodeExtension, "```ruby\nputs 1\n```\n",
     "<pre><code class=\"ruby\">puts 1\n</code></pre>\n"},
    {"fence followed by two words is text", MDFencedCodeExtension, "```ruby on rails\nx\n```\n",
     "<p>```ruby on rails\nx</p>\n<pre><code></code></pre>\n"},
    {"unclosed fence takes the rest", MDFencedCodeExtension, "```\na\n\nb\n", "<pre><code>a\n\nb\n</code></pre>\n"},
    {"fences need the extension", 0, "```\na\n```\n", "<p><code>\na</code></p>\n"},
    {"rules", 0, "* * *\n___\n- - -\n", "\n<hr />\n\n<hr />\n\n<hr />\n"},
    {"rule characters two spaces apart are no rule", 0, "*  *  *\n", "<ul>\n<li></li>\n<li>*</li>\n</ul>\n"},
    {"rule characters followed by text are list markers", 0, "- - - a\n", "<ul>\n<li></li>\n<li></li>\n<li>a</li>\n</ul>\n"},
    {"an unclosed backquote run gives up one backquote at a time", 0, "``a`\n", "<p>`<code>a</code></p>\n"},
    {"a shorter opening inside an unclosed run still closes", 0, "```a``b`\n", "<p>`<code>a</code>b`</p>\n"},
    {"quote with lazy continuation", 0, "> one\ntwo\n\nafter\n",
     "<blockquote>\n<p>one\ntwo</p>\n</blockquote>\n<p>after</p>\n"},
    {"quote ends at a list marker", 0, "> quote\n- item\n",
     "<blockquote>\n<p>quote</p>\n</blockquote>\n<ul>\n<li>item</li>\n</ul>\n"},
    {"nested quotes", 0, "> > inner\n", "<blockquote>\n<blockquote>\n<p>inner</p>\n</blockquote>\n</blockquote>\n"},
    {"quote holds a header", 0, "> # H\n", "<blockquote>\n<h1>H</h1>\n</blockquote>\n"},
    {"link definition writes nothing", 0, "[id]: http://x.org \"T\"\n", ""},
    {"definition with title on next line", 0, "[a]: http://x.org\n  'The title'\n\n[x][a]\n",
     "<p><a title=\"The title\" href=\"http://x.org\">x</a></p>\n"},
    {"title quote with trailing space refuses the definition", 0, "[a]: http://x.org \"t\" \n",
     "<p>[a]: http://x.org \"t\" </p>\n"},
    {"paragraph ends before a header", 0, "text\n# H\n", "<p>text</p>\n<h1>H</h1>\n"},
    {"indented marker after a quote starts a list", 0, "> q\n      - item\n",
     "<blockquote>\n<p>q</p>\n</blockquote>\n<ul>\n<li>item</li>\n</ul>\n"},
    {"indented line without marker joins the paragraph", 0, "para\n      more\n", "<p>para\nmore</p>\n"},
    {"indented marker after paragraph starts a list", 0, "para\n      - item\n",
     "<p>para</p>\n<ul>\n<li>item</li>\n</ul>\n"},
    {"unclosed comment swallows following lines", 0, "a <!-- open\n\nstill -->\nnext\n",
     "<p>a <!-- open\n\nstill -->\nnext</p>\n"},
    {"block comment", 0, "<!-- note -->\n", "<!-- note -->"},
    {"div block with end tag", 0, "<div>\n*x*\n</div>\n", "<div>\n*x*\n</div>"},
    {"text after the end tag starts the next block", 0, "<div>\nx\n</div> tail\n", "<div>\nx\n</div><p>tail</p>\n"},
    {"div without end tag runs to the empty line", 0, "<div>\nx\n\npara\n", "<div>\nx\n<p>para</p>\n"},
    {"upper-case block name is an inline tag", 0, "<DIV>x</DIV>\n", "<p><DIV>x</DIV></p>\n"},
    {"p with a bare < is taken leniently", 0, "<p>a < b</p>\nmore\n\nz\n", "<p>a < b</p>\nmore\n<p>z</p>\n"},
    {"nested block tags", 0, "<div><div>in</div> <p>x</p></div>\n", "<div><div>in</div> <p>x</p></div>"},
    {"unclosed inner tag passes as plain tag", 0, "<div><p>x</div>\n", "<div><p>x</div>"},
};

// Whether an item is loose is settled item by item: with a blank line inside the first item only,
// "a" is wrapped in a paragraph while "b" stays bare. Indentation decides where a marker belongs:
// one column makes it the next item, two columns a nested list. After a blank line a continuation
// needs four columns, and with two the list ends and a paragraph starts. A marker of the other
// type does not start a new list on the following line; it becomes text of the current item.
const Case kLists[] = {
    {"tight list", 0, "- a\n- b\n", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
    {"loose list", 0, "- a\n\n- b\n", "<ul>\n<li><p>a</p>\n</li>\n<li><p>b</p>\n</li>\n</ul>\n"},
    {"numbered list", 0, "1. a\n2. b\n", "<ol>\n<li>a</li>\n<li>b</li>\n</ol>\n"},
    {"marker needs a space", 0, "*a\n1.b\n", "<p>*a\n1.b</p>\n"},
    {"parenthesis is no numbered marker", 0, "1) a\n", "<p>1) a</p>\n"},
    {"nested list inside the item", 0, "- a\n  - b\n  - c\n- d\n",
     "<ul>\n<li>a\n<ul>\n<li>b</li>\n<li>c</li>\n</ul>\n</li>\n<li>d</li>\n</ul>\n"},
    {"one nested list per item: a second marker joins it", 0, "- a\n  - b\n  1. c\n- d\n",
     "<ul>\n<li>a\n<ul>\n<li>b\n1. c</li>\n</ul>\n</li>\n<li>d</li>\n</ul>\n"},
    {"marker indented one column starts the next item", 0, "- a\n - b\n", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
    {"nested list of the other type", 0, "- a\n  1. b\n",
     "<ul>\n<li>a\n<ol>\n<li>b</li>\n</ol>\n</li>\n</ul>\n"},
    {"continuation after blank needs four columns", 0, "- a\n\n    more\n- b\n",
     "<ul>\n<li><p>a</p>\n<p>more</p>\n</li>\n<li>b</li>\n</ul>\n"},
    {"shallow continuation after blank ends the list", 0, "- a\n\n  text\n",
     "<ul>\n<li>a</li>\n</ul>\n<p>text</p>\n"},
    {"quote line ends the item", 0, "- a\n> q\n", "<ul>\n<li>a</li>\n</ul>\n<blockquote>\n<p>q</p>\n</blockquote>\n"},
    {"rule after a list ends it", 0, "- a\n\n* * *\n", "<ul>\n<li>a</li>\n</ul>\n\n<hr />\n"},
    {"marker then marker gives an empty item", 0, "* * word\n", "<ul>\n<li></li>\n<li>word</li>\n</ul>\n"},
    {"marker then rule gives an empty item and the rule", 0, "- * * *\n", "<ul>\n<li></li>\n</ul>\n\n<hr />\n"},
    {"numbered item does not continue a bulleted list", 0, "- a\n1. b\n", "<ul>\n<li>a\n1. b</li>\n</ul>\n"},
};

// The header fixes the number of cells. With two header cells, a row of three or of one closes the
// table and is written as a paragraph, while "1||3" counts as three cells with an empty middle
// one. Colons in the separator choose the alignment: ":---" left, "---:" right, ":---:" center,
// and plain dashes write no attribute. A table has no newline inside or after it, so a following
// paragraph starts right behind the closing tag.
const Case kTables[] = {
    {"table with alignment, no final newline", MDTableExtension, "a | b\n---|:---:\n1 | 2\n",
     "<table><thead><tr><th>a</th><th align='center'>b</th></tr></thead><tbody>"
     "<tr><td>1</td><td align='center'>2</td></tr></tbody></table>"},
    {"outer pipes and left/right alignment", MDTableExtension, "| x | y |\n|:---|---:|\n| *1* | 2 |\n",
     "<table><thead><tr><th align='left'>x</th><th align='right'>y</th></tr></thead><tbody>"
     "<tr><td align='left'><em>1</em></td><td align='right'>2</td></tr></tbody></table>"},
    {"empty cell between pipes", MDTableExtension, "a|b|c\n---|---|---\n1||3\n",
     "<table><thead><tr><th>a</th><th>b</th><th>c</th></tr></thead><tbody>"
     "<tr><td>1</td><td></td><td>3</td></tr></tbody></table>"},
    {"a table needs a body row", MDTableExtension, "a | b\n---|---\n", "<p>a | b\n---|---</p>\n"},
    {"two dashes are no separator", MDTableExtension, "a | b\n--|--\n1 | 2\n", "<p>a | b\n--|--\n1 | 2</p>\n"},
    {"row with an extra cell ends the table", MDTableExtension, "a | b\n---|---\n1 | 2\n1 | 2 | 3\n",
     "<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>"
     "<p>1 | 2 | 3</p>\n"},
    {"short row ends the table", MDTableExtension, "a | b\n---|---\n1 | 2\n1\n",
     "<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>"
     "<p>1</p>\n"},
    {"tables need the extension", 0, "a | b\n---|---\n1 | 2\n", "<p>a | b\n---|---\n1 | 2</p>\n"},
};

// With three opening delimiters the first closer decides the nesting: in "***a* b**" the single
// star closes first, so em is inside strong, and in "***a** b*" it is the reverse. Two trailing
// spaces turn into one space and a break, so adding the hard newline extension yields two breaks.
// A reference passes only when complete: "&amp;" is kept, while "&lt" without its semicolon has
// its ampersand escaped.
const Case kSpans[] = {
    {"emphasis and strong", 0, "*a* _b_ **c** __d__\n",
     "<p><em>a</em> <em>b</em> <strong>c</strong> <strong>d</strong></p>\n"},
    {"three delimiters closed at once", 0, "***a***\n", "<p><strong><em>a</em></strong></p>\n"},
    {"three then one then two", 0, "***a* b**\n", "<p><strong><em>a</em> b</strong></p>\n"},
    {"three then two then one", 0, "***a** b*\n", "<p><em><strong>a</strong> b</em></p>\n"},
    {"four delimiters are text", 0, "****a****\n", "<p>****a****</p>\n"},
    {"closer after space does not close", 0, "*a *\n", "<p>*a *</p>\n"},
    {"intraword underscore without the extension", 0, "snake_case_word\n", "<p>snake<em>case</em>word</p>\n"},
    {"intraword underscore with the extension", MDIntrawordUnderscoreExtension, "snake_case_word _em_\n",
     "<p>snake_case_word <em>em</em></p>\n"},
    {"strikethrough", MDStrikethroughExtension, "~~gone~~ ~~ no~~\n", "<p><del>gone</del> <del> no</del></p>\n"},
    {"strikethrough closer after space", MDStrikethroughExtension, "~~a ~~\n", "<p>~~a ~~</p>\n"},
    {"strikethrough needs the extension", 0, "~~a~~\n", "<p>~~a~~</p>\n"},
    {"code span", 0, "`a < b & c`\n", "<p><code>a &lt; b &amp; c</code></p>\n"},
    {"double backquotes hold a single one", 0, "``a ` b``\n", "<p><code>a ` b</code></p>\n"},
    {"unclosed backquote is text", 0, "`a\n", "<p>`a</p>\n"},
    {"code span ending in an entity and spaces", 0, "`a & `\n", "<p><code>a &amp;</code></p>\n"},
    {"code span takes in the quote marker", 0, "> `a\n> b`\n", "<blockquote>\n<p><code>a\n> b</code></p>\n</blockquote>\n"},
    {"two trailing spaces break", 0, "a  \nb\n", "<p>a <br />\nb</p>\n"},
    {"trailing spaces on the last line give nothing", 0, "a  \n", "<p>a  </p>\n"},
    {"hard newlines", MDHardNewlineExtension, "a\nb\n", "<p>a<br />\nb</p>\n"},
    {"hard newline after two spaces breaks twice", MDHardNewlineExtension, "a  \nb\n", "<p>a <br /><br />\nb</p>\n"},
    {"hard newlines only in paragraphs", MDHardNewlineExtension, "- a\n  b\n", "<ul>\n<li>a\n  b</li>\n</ul>\n"},
    {"escapes", 0, "\\*a\\* \\q\n", "<p>*a* \\q</p>\n"},
    {"character references pass", 0, "&amp; &#169; &copy; a&b <x &lt\n", "<p>&amp; &#169; &copy; a&amp;b &lt;x &amp;lt</p>\n"},
    {"greater-than stays", 0, "a > b\n", "<p>a > b</p>\n"},
    {"inline tag", 0, "a <span class=\"x\">b</span>\n", "<p>a <span class=\"x\">b</span></p>\n"},
    {"tag attribute value over two lines", 0, "<a title='one\ntwo'>x</a>\n", "<p><a title='one\ntwo'>x</a></p>\n"},
    {"unquoted backquote refuses the tag", 0, "<a b=c`d>\n", "<p>&lt;a b=c`d></p>\n"},
    {"unclosed comment is text", 0, "a <!-- b\n", "<p>a &lt;!-- b</p>\n"},
};

const Case kLinks[] = {
    {"inline link with title", 0, "[a](http://x.org \"T\")\n", "<p><a title=\"T\" href=\"http://x.org\">a</a></p>\n"},
    {"link text over two lines", 0, "[a\nb](u)\n", "<p><a href=\"u\">a\nb</a></p>\n"},
    {"balanced brackets in link text", 0, "[a [b] c](u)\n", "<p><a href=\"u\">a [b] c</a></p>\n"},
    {"unclosed bracket is text", 0, "[a\n", "<p>[a</p>\n"},
    {"parentheses in the URL", 0, "[a](http://x.org/a_(b))\n", "<p><a href=\"http://x.org/a_(b)\">a</a></p>\n"},
    {"escaped parenthesis in the URL", 0, "[a](u\\)v)\n", "<p><a href=\"u)v\">a</a></p>\n"},
    {"angle brackets around the URL", 0, "[a](<u>)\n", "<p><a href=\"u\">a</a></p>\n"},
    {"single-quoted title is no inline link", 0, "[a](u 'T')\n", "<p>[a](u 'T')</p>\n"},
    {"space before the parenthesis", 0, "[a] (u)\n", "<p>[a] (u)</p>\n"},
    {"attribute escaping", 0, "[a](u?x=1&y=\"2\")\n", "<p><a href=\"u?x=1&amp;y=&quot;2&quot;\">a</a></p>\n"},
    {"reference link, case-insensitive", 0, "[text][Foo]\n\n[foo]: http://f.org\n", "<p><a href=\"http://f.org\">text</a></p>\n"},
    {"empty reference uses the text", 0, "[Foo][]\n\n[foo]: http://f.org\n", "<p><a href=\"http://f.org\">Foo</a></p>\n"},
    {"two spaces break the reference", 0, "[a]  [b]\n\n[b]: u\n", "<p>[a]  [b]</p>\n"},
    {"unresolved reference written verbatim", 0, "see [a *b*][nowhere] here\n", "<p>see [a *b*][nowhere] here</p>\n"},
    {"image", 0, "![alt *x*](i.png \"T\")\n", "<p><img src=\"i.png\" alt=\"alt *x*\" title=\"T\" /></p>\n"},
    {"alt text keeps backslashes as written", 0, "![a\\_b](i.png)\n", "<p><img src=\"i.png\" alt=\"a\\_b\" /></p>\n"},
    {"image escaping", 0, "![a\"b](i.png?a&b)\n", "<p><img src=\"i.png?a&amp;b\" alt=\"a&quot;b\" /></p>\n"},
    {"reference image", 0, "![pic][p]\n\n[p]: p.png\n", "<p><img src=\"p.png\" alt=\"pic\" /></p>\n"},
    {"unresolved link holding an unresolved image", 0, "[![i][x] t][y]\n", "<p>[![i][x] t][y]</p>\n"},
    {"unresolved link holding a resolved image", 0, "[![i][x] t][y]\n\n[x]: i.png\n", "<p>[![i][x] t][y]</p>\n"},
    {"automatic link", 0, "<http://x.org/?a&b>\n", "<p><a href=\"http://x.org/?a&amp;b\">http://x.org/?a&amp;b</a></p>\n"},
    {"automatic link with adjacent ampersands", 0, "<http://x.org/?a&&b>\n",
     "<p><a href=\"http://x.org/?a&amp;&amp;b\">http://x.org/?a&amp;&amp;b</a></p>\n"},
    {"host without scheme is no link", 0, "<www.x.org>\n", "<p>&lt;www.x.org></p>\n"},
    {"no link inside link text", MDAutolinkExtension, "[see http://x.org](u)\n", "<p><a href=\"u\">see http://x.org</a></p>\n"},
    {"bare URL stops before a full stop", MDAutolinkExtension, "Go to http://x.org/a.\n",
     "<p>Go to <a href=\"http://x.org/a\">http://x.org/a</a>.</p>\n"},
    {"bare URL inside parentheses", MDAutolinkExtension, "(see https://x.org/a)\n",
     "<p>(see <a href=\"https://x.org/a\">https://x.org/a</a>)</p>\n"},
    {"balanced parentheses stay in the URL", MDAutolinkExtension, "http://x.org/a_(b)\n",
     "<p><a href=\"http://x.org/a_(b)\">http://x.org/a_(b)</a></p>\n"},
    {"www address", MDAutolinkExtension, "visit www.x.org now\n",
     "<p>visit <a href=\"http://www.x.org\">www.x.org</a> now</p>\n"},
    {"other schemes stay text", MDAutolinkExtension, "mailto://x.org\n", "<p>mailto://x.org</p>\n"},
    {"bare URLs need the extension", 0, "http://x.org\n", "<p>http://x.org</p>\n"},
    {"domain without dot stays text", MDAutolinkExtension, "me@localhost\n", "<p>me@localhost</p>\n"},
};

// E-mail links, compared after decoding their character references.
const Case kEmail[] = {
    {"automatic e-mail link", 0, "<me@x.org>\n", "<p><a href=\"mailto:me@x.org\">me@x.org</a></p>\n"},
    {"bare address", MDAutolinkExtension, "write to me.you@x.org.\n",
     "<p>write to <a href=\"mailto:me.you@x.org\">me.you@x.org</a>.</p>\n"},
    {"address after an escaped full stop", MDAutolinkExtension, "a\\.b@x.org\n",
     "<p>a.<a href=\"mailto:b@x.org\">b@x.org</a></p>\n"},
};

// Runs the rows from begin up to, but not including, end. Decoding applies to a whole table, which
// is why mail links have their own. It must stay off elsewhere: the row expecting "&#169;" in
// kSpans would fail if its output were decoded.
void runTable(const Case* begin, const Case* end, bool decode)
{
    for (const Case* c = begin; c != end; ++c) {
        std::string html = convert(c->markdown, c->extensions);
        // Only the output is decoded; the expected text in the table is already written in plain
        // characters.
        if (decode)
            html = decodeCharacterReferences(html);
        // A std::string compared with a C string compares contents, not addresses. EXPECT lets the
        // loop go on after a failure, and the name is needed because every row reports the same
        // source position.
        EXPECT_EQ(html, c->html) << "case: " << c->name;
    }
}

} // namespace

TEST(MDMarkdown, Blocks)
{
    // std::begin and std::end take the length from the array type, so a row added to the table
    // runs without any count to update.
    runTable(std::begin(kBlocks), std::end(kBlocks), false);
}

TEST(MDMarkdown, ListsAndTables)
{
    runTable(std::begin(kLists), std::end(kLists), false);
    runTable(std::begin(kTables), std::end(kTables), false);
}

TEST(MDMarkdown, Spans)
{
    runTable(std::begin(kSpans), std::end(kSpans), false);
}

TEST(MDMarkdown, LinksAndImages)
{
    // No decoding here: the one address in this table, "me@localhost", is expected to stay text
    // with its at sign visible.
    runTable(std::begin(kLinks), std::end(kLinks), false);
    // Both the href and the link text of a mail link are spelled with random references, so the
    // raw output cannot be compared with a fixed string.
    runTable(std::begin(kEmail), std::end(kEmail), true);
}

TEST(MDMarkdown, EmailLinksNeverShowThePlainAtSign)
{
    // The spelling changes from one conversion to the next, so a single pass could miss an at sign
    // that is left plain only now and then.
    for (int i = 0; i < 20; ++i) {
        const std::string html = convert("<someone@example.org>", 0);
        // Searches the whole output, which covers the address in the href and in the link text.
        // The HTML is printed on failure because the same random spelling may not come back in
        // another run.
        EXPECT_EQ(html.find('@'), std::string::npos) << html;
        // Hiding the at sign is not enough: the decoded text must still be the exact address. The
        // input has no final newline, yet the paragraph ends with one.
        EXPECT_EQ(decodeCharacterReferences(html),
                  "<p><a href=\"mailto:someone@example.org\">someone@example.org</a></p>\n");
    }
}

TEST(MDMarkdown, MissingTextIsRefusedAndEmptyGivesEmpty)
{
    // Reused by the calls below, so each check of a field must directly follow the call that
    // filled it.
    MDError error;
    // A refusal is an optional without a value. An optional holding an empty string would count as
    // true and fail this check.
    EXPECT_FALSE(MDMarkdown::HTMLStringWithMarkdown(nullptr, &error));
    EXPECT_EQ(error.name, "NSInvalidArgumentException");
    // The reason names the overload that was called: this one has no extensions part, while the
    // call with MDAllExtensions below must report the longer name.
    EXPECT_EQ(error.reason, "[MDMarkdown HTMLStringWithMarkdown:error:]: nil argument for markdown");
    EXPECT_FALSE(MDMarkdown::HTMLStringWithMarkdown(nullptr, MDAllExtensions, &error));
    EXPECT_EQ(error.reason, "[MDMarkdown HTMLStringWithMarkdown:extensions:error:]: nil argument for markdown");
    // The caller may pass no error object; the refusal then shows only in the missing result.
    EXPECT_FALSE(MDMarkdown::HTMLStringWithMarkdown(nullptr, 0, nullptr));

    const std::string empty;
    // The expected value is an optional that holds "", so empty input has to succeed rather than
    // be treated like null.
    EXPECT_EQ(MDMarkdown::HTMLStringWithMarkdown(&empty, &error), std::optional<std::string>(""));
    const std::string text = "*hi*";
    EXPECT_EQ(MDMarkdown::HTMLStringWithMarkdown(&text, &error), std::optional<std::string>("<p><em>hi</em></p>\n"));
}

TEST(MDMarkdown, UnknownExtensionBitsChangeNothing)
{
    // Gives the extensions something to act on: bare addresses, struck text, an underscore inside
    // a word, a line break within a paragraph, a fenced block and a table. An extension without
    // matching text here could be switched by a stray bit unnoticed.
    const std::string text =
        "# Tweak\n\nSee http://x.org and www.y.com, ~~old~~ snake_case.\nnext line\n\n```sh\nmake\n```\n\n"
        "a | b\n:---|---:\n1 | 2\n\nwrite to me@x.org\n";
    // The text holds a mail address, so two conversions with equal flags can still differ in
    // spelling. Both sides are therefore decoded before they are compared.
    const std::string all = decodeCharacterReferences(convert(text, MDAllExtensions));
    // The cast comes before the complement, so every bit of the flag type itself is set.
    EXPECT_EQ(decodeCharacterReferences(convert(text, ~MDExtensionFlags(0))), all);
    // The shift is done in the flag type, because a plain int has no bit 40. Together with 2 and 4
    // it must leave the result as it was.
    EXPECT_EQ(decodeCharacterReferences(convert(text, MDAllExtensions | (MDExtensionFlags(1) << 40) | 2 | 4)), all);
    // Proves that the flags matter for this text. Without it the two comparisons above would also
    // hold if the converter ignored its extensions altogether.
    EXPECT_NE(convert(text, 0), all);
}

TEST(MDMarkdown, TextsArriveAsUTF8AndMalformedBytesAreReplaced)
{
    // Covers sequences of two, four and three bytes, the last inside emphasis, so delimiters next
    // to multibyte characters are tried too.
    EXPECT_EQ(convert("caf\xC3\xA9 \xF0\x9F\x98\x80 *\xE6\x97\xA5*", 0), "<p>caf\xC3\xA9 \xF0\x9F\x98\x80 <em>\xE6\x97\xA5</em></p>\n");
    // FF never occurs in UTF-8, and C3 opens a two-byte sequence that the end of the text cuts
    // off; each gives one U+FFFD, bytes EF BF BD. The literals are split before "b" because a
    // hexadecimal escape takes in every hex digit that follows, and b is one.
    EXPECT_EQ(convert("a\xFF" "b\xC3", 0), "<p>a\xEF\xBF\xBD" "b\xEF\xBF\xBD</p>\n");
    // An emphasis closed between the halves of a surrogate pair must not split the character.
    EXPECT_EQ(MDMarkdown::HTMLString(std::u16string_view(u"\xD83D*a*"), 0), u"<p>\xFFFD<em>a</em></p>\n");
}

// A long table is written a stretch of rows at a time as it is parsed; what it writes must be
// the table written whole: the same as the text's tree written at once (the UTF-16 entry point
// writes the whole tree), and for the plainest table the HTML built here row by row.
TEST(MDMarkdown, LongTablesWriteAsTheWholeTable)
{
    // Builds the Markdown of a table with the given number of body rows. The prefix goes before
    // every line, header included, so "> " puts the whole table in a quote and two spaces put it
    // in a list item. referenceRow picks the row that gets a reference link; -1 matches none,
    // since rows count from 0.
    const auto table = [](int rows, const char* prefix, int referenceRow) {
        std::string text = std::string(prefix) + "| h | k |\n" + prefix + "|---|---:|\n";
        for (int i = 0; i < rows; ++i) {
            // For row 3 with referenceRow 3 this gives "| r3 *e3* | `c3` [x][] |". The row number
            // is in each piece, so a lost, repeated or swapped row changes the result.
            text += std::string(prefix) + "| r" + std::to_string(i) + " *e" + std::to_string(i) + "* | `c" + std::to_string(i)
                + "` " + (i == referenceRow ? "[x][] " : "") + "|\n";
        }
        return text;
    };
    // Built without the converter, so it checks the result independently. The separator
    // "|---|---:|" leaves the first column without an attribute and aligns the second to the
    // right.
    std::string whole = "<table><thead><tr><th>h</th><th align='right'>k</th></tr></thead><tbody>";
    // Must use the same count as the tables converted below, and the same row pattern as the
    // lambda above.
    for (int i = 0; i < 700; ++i) {
        whole += "<tr><td>r" + std::to_string(i) + " <em>e" + std::to_string(i) + "</em></td><td align='right'><code>c"
            + std::to_string(i) + "</code></td></tr>";
    }
    whole += "</tbody></table>";
    // Compared as a whole: a difference would print two texts of 40 KB.
    EXPECT_TRUE(convert(table(700, "", -1), MDAllExtensions) == whole);
    // Blocks around the table must keep their places when rows are written early: the paragraph
    // before comes first, and the one after follows the closing tag without a newline.
    EXPECT_TRUE(convert("para\n\n" + table(700, "", -1) + "\nafter\n", MDAllExtensions)
                == "<p>para</p>\n" + whole + "<p>after</p>\n");

    // These cases carry no expected HTML, since the UTF-16 result serves as the reference. The
    // inputs are std::string because they are assembled at run time.
    const struct {
        const char* name;
        std::string markdown;
    } cases[] = {
        // Row counts around the stretches, the last stretch empty or not.
        {"one row", table(1, "", -1)},
        {"255 rows", table(255, "", -1)},
        {"256 rows", table(256, "", -1)},
        {"512 rows", table(512, "", -1)},
        {"513 rows", table(513, "", -1)},
        {"two long tables", table(600, "", -1) + "\n" + table(300, "", -1)},
        {"a table ended by text", table(600, "", -1) + "not a row\n"},
        // A reference link past the first stretch, defined after the table: the rows from its
        // stretch on wait for the definition.
        {"reference in a later row", table(900, "", 600) + "\n[x]: /defined \"t\"\n"},
        {"reference in the first stretch", table(900, "", 3) + "\n[x]: /defined\n"},
        {"reference before the table", "see [x][]\n\n" + table(600, "", -1) + "\n[x]: /defined\n"},
        {"reference in a table after one", table(600, "", -1) + "\n" + table(600, "", 500) + "\n[x]: /defined\n"},
        // Inside a quote or a list the table is not a top-level block.
        {"table in a quote", table(600, "> ", -1)},
        {"table in a list item", "- item\n\n" + table(600, "  ", -1)},
        {"CRLF lines", std::regex_replace(table(600, "", -1), std::regex("\n"), "\r\n")},
        {"non-ASCII cells", std::regex_replace(table(600, "", 400), std::regex("e1"), "\xC3\xA9\xE6\x97\xA5")
                                 + "\n[x]: /d\n"},
    };
    // The characters of these texts are all in the Basic Multilingual Plane.
    const auto toUTF16 = [](const std::string& text) {
        std::u16string units;
        // The header has no increment because the step depends on the length of each sequence and
        // is taken at the end of the body.
        for (std::size_t i = 0; i < text.size();) {
            // Plain char may be signed, and then bytes from 0x80 up would be negative and pass the
            // test for a one-byte character.
            const unsigned char c = static_cast<unsigned char>(text[i]);
            // The lead byte tells the length: C3 is below E0 and gives 2, E6 gives 3. Four-byte
            // sequences are not told apart, so no text used here may contain one.
            const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
            // Removes the length bits from the lead byte; each further byte then adds six bits.
            // For C3 A9 this is 3, then 3 * 64 + 0x29 = 0xE9.
            char32_t code = length == 1 ? c : length == 2 ? c & 0x1F : c & 0x0F;
            for (int k = 1; k < length; ++k)
                code = (code << 6) | (static_cast<unsigned char>(text[i + std::size_t(k)]) & 0x3F);
            // One unit per character is enough below 0x10000, so no surrogate pairs are made.
            units.push_back(char16_t(code));
            i += std::size_t(length);
        }
        return units;
    };
    for (const auto& c : cases) {
        const std::string html = convert(c.markdown, MDAllExtensions);
        // The temporary UTF-16 text lives until the end of the full expression, so the view stays
        // valid during the call. None of these inputs holds a mail address, so no random spelling
        // gets in the way and nothing needs decoding.
        EXPECT_TRUE(toUTF16(html) == MDMarkdown::HTMLString(std::u16string_view(toUTF16(c.markdown)), MDAllExtensions))
            << "case: " << c.name;
        // Two equal results could both lack the table. Finding the first body cell shows that rows
        // were really written as cells; the tag is bare because the first column has no alignment.
        EXPECT_NE(html.find("<td>r0 "), std::string::npos) << "case: " << c.name;
    }
}
