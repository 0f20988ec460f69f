// Texts built to make a backtracking converter rescan or recurse without end. They must come
// out right and in one piece; how fast is the benchmark's business.

#include "markdown/MDMarkdown.h"

#include <gtest/gtest.h>

using namespace tessaline;

namespace {

// Runs MDMarkdown::HTMLString on texts built by repetition and on short rows that sit next to
// them, and compares the result with HTML spelled out or assembled by the same repetition. This
// helper often builds both sides of a comparison, so an expected string shows how many units
// became markup and how many stayed text. Where the exact HTML is not stated, a counter of tags
// checks balance instead. The tests share no state and can run in any order. Rows carry a name or
// are quoted in the message, and a failed EXPECT lets the loop go on to the rows after it.
std::string repeated(const std::string& unit, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// Counts matches by restarting the search one character past the start of the last match, so
// overlapping ones count too: "aa" is found twice in "aaa". The tags looked for here hold a single
// "<" at their front and cannot overlap, so for them this is a plain count.
std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

} // namespace

// Pins the nesting limit for quotes at 32 levels. Of 100,000 marks the first 32 open blockquotes
// and the other 99,968 become the text of one paragraph inside the innermost. A change of the
// limit has to change all three uses of 32 in the expected string together. The ">" is written
// unescaped.
TEST(MDCraftedInput, DeepQuotesStopNestingAndBecomeText)
{
    const std::string html = MDMarkdown::HTMLString(repeated(">", 100000), MDAllExtensions);
    EXPECT_EQ(html, repeated("<blockquote>\n", 32) + "<p>" + repeated(">", 100000 - 32) + "</p>\n"
                        + repeated("</blockquote>\n", 32));
}

// Holds the output to balance: as many closing tags as opening ones for lists, quotes and items.
// It makes no statement about the depth at which nesting stops or about the order of the tags.
TEST(MDCraftedInput, DeepListsAndMixedNestingStayBalanced)
{
    std::string lists;
    // Item i is indented by 2 * i spaces, so each one sits a level deeper than the item before it,
    // down to 598 spaces for the last.
    for (int i = 0; i < 300; ++i)
        lists += std::string(std::size_t(i) * 2, ' ') + "- item\n";
    std::string mixed;
    for (int i = 0; i < 300; ++i)
        mixed += repeated("> ", std::size_t(i % 40)) + "- " + repeated("* ", std::size_t(i % 7)) + "x\n";
    // The third text puts 10,000 alternating list and quote markers on a single line, so the depth
    // comes from one line instead of from many. The braced list holds copies of the strings and
    // lives as long as the loop, which keeps the reference valid.
    for (const std::string& text : {lists, mixed, repeated("- > ", 5000) + "x\n"}) {
        const std::string html = MDMarkdown::HTMLString(text, 0);
        // Searching for the bare tag works because these elements are written without attributes;
        // an attribute on the opening tag would make its count drop to zero.
        EXPECT_EQ(occurrences(html, "<ul>"), occurrences(html, "</ul>"));
        EXPECT_EQ(occurrences(html, "<blockquote>"), occurrences(html, "</blockquote>"));
        EXPECT_EQ(occurrences(html, "<li>"), occurrences(html, "</li>"));
    }
}

// Repeats one opener thousands of times with no usable close, so each must fall back to text. The
// emphasis row is the contrast, where the openers do close one another.
TEST(MDCraftedInput, UnclosedOpenersStayText)
{
    struct Row {
        const char* name;
        std::string text;
        MDExtensionFlags extensions;
        // May be left empty when a row does not spell out its output; the loop then applies a
        // weaker check.
        std::string html;
    };
    // In the emphasis row two units make one element: "*a*a" gives "<em>a</em>a", so 10,000 units
    // give 5,000 elements. The "x " before the "** " run keeps the line from being read as a
    // horizontal rule. A failed comment opener has its "<" escaped, while unclosed block tags pass
    // through raw and get no paragraph around them.
    const Row rows[] = {
        {"strikethrough openers", repeated("~~ ", 10000), MDAllExtensions, "<p>" + repeated("~~ ", 10000) + "</p>\n"},
        {"brackets", repeated("[", 10000), 0, "<p>" + repeated("[", 10000) + "</p>\n"},
        {"emphasis pairs", repeated("*a", 10000), 0, "<p>" + repeated("<em>a</em>a", 5000) + "</p>\n"},
        {"strong openers", "x " + repeated("** ", 10000), 0, "<p>x " + repeated("** ", 10000) + "</p>\n"},
        {"underscore openers", "x " + repeated("_a ", 10000), MDAllExtensions, "<p>x " + repeated("_a ", 10000) + "</p>\n"},
        {"comment openers", repeated("<!--", 10000), 0, "<p>" + repeated("&lt;!--", 10000) + "</p>\n"},
        {"unclosed block tags", repeated("<div>", 10000), 0, repeated("<div>", 10000)},
        {"inline link openers", repeated("[a](", 3000), 0, "<p>" + repeated("[a](", 3000) + "</p>\n"},
        {"code span openers", repeated("`` `", 3000), 0, ""},
    };
    for (const Row& row : rows) {
        const std::string html = MDMarkdown::HTMLString(row.text, row.extensions);
        // An exact comparison if the row states its HTML, otherwise just the demand that the
        // converter wrote something and came back.
        if (!row.html.empty()) {
            EXPECT_EQ(html, row.html) << "row: " << row.name;
        } else {
            EXPECT_FALSE(html.empty()) << "row: " << row.name;
        }
    }
}

// Guards the converter's memory of failed closes: knowing that one delimiter could not close must
// not make it give up on a later one that can. Each row places a refused candidate or an unclosed
// opener before a close that has to be found.
TEST(MDCraftedInput, RememberedFailuresDoNotHideLaterCloses)
{
    struct Row {
        const char* name;
        const char* text;
        MDExtensionFlags extensions;
        const char* html;
    };
    // A closing run must not follow a space. In "~~ ~~ ~~a~~" the second and third runs do, so
    // they are refused, and the first run pairs with the last, which follows "a"; the two between
    // stay as text inside the one <del>. In "**a **b** c" the run before "b" is refused likewise
    // and the one after it closes. In the block row the outer <div> must reach the second </div>,
    // past an unclosed <p> and an inner <div> with its own end tag.
    const Row rows[] = {
        {"strikethrough holds no strikethrough", "~~a ~~b~~\n", MDStrikethroughExtension, "<p><del>a ~~b</del></p>\n"},
        {"failed strikethrough then a closed one", "~~ ~~ ~~a~~\n", MDStrikethroughExtension,
         "<p><del> ~~ ~~a</del></p>\n"},
        {"closing run after refused ones", "** ** **a**\n", 0, "<p><strong> ** **a</strong></p>\n"},
        {"emphasis inside strong after refused closers", "** a *b* **c**\n", 0,
         "<p><strong> a <em>b</em> **c</strong></p>\n"},
        {"strong closed past refused closers", "**a **b** c\n", 0, "<p><strong>a **b</strong> c</p>\n"},
        {"nested block tag closed after an unclosed one", "<div><p><div>x</div></div>\n", 0,
         "<div><p><div>x</div></div>"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(MDMarkdown::HTMLString(row.text, row.extensions), row.html) << "row: " << row.name;
}

// Uses the converter as its own reference: a snippet alone on a short line sets the expected HTML
// for the same snippet far along a long one. It therefore shows that the two agree, whatever
// either one writes, including for links that are malformed or cut off.
TEST(MDCraftedInput, InlineLinksReadTheSameOnLongLines)
{
    // Long lines take a different path to the end of each URL; the result must not differ.
    const char* snippets[] = {
        "[a](http://x.org/a_(b)) tail", "[a](u\\)v) tail", "[a](u \"T\") tail", "[a](u \"T \"x\" y\") tail",
        "[a](u 'T') tail", "[a](u (x) tail", "[a](<u>)", "[a](u\\", "[a]( u )", "[a](u \"T\"", "[a](u)(v)",
        "[a](u\\ v) tail", "[a](a(b c) d)", "[a](a(b)c \"t\")"};
    // Plain letters, so the padding comes out unchanged and can be pasted into the expected HTML
    // as it is.
    const std::string padding(400, 'x');
    for (const char* snippet : snippets) {
        const std::string shortLine = MDMarkdown::HTMLString(snippet, 0);
        // The next step cuts off the first three characters as the opening "<p>". An ASSERT ends
        // the test here if they are something else, since each comparison after it would be built
        // on a wrong string, and substr would throw on output shorter than that.
        ASSERT_EQ(shortLine.substr(0, 3), "<p>") << snippet;
        const std::string expected = "<p>" + padding + " " + shortLine.substr(3);
        EXPECT_EQ(MDMarkdown::HTMLString(padding + " " + snippet, 0), expected) << "snippet: " << snippet;
    }
    // Many links on one long line, each read from the same index of the line.
    const std::string unit = "[a](u) [b](v \"T\") [c](w(x)) [d](y z) [e](\\)) ";
    // One copy of the unit is converted to learn its HTML. The word "end" follows so that the
    // unit's last space lies inside the line, as it does between copies in the long text.
    const std::string one = MDMarkdown::HTMLString(unit + "end", 0);
    ASSERT_TRUE(one.starts_with("<p>") && one.ends_with("end</p>\n")) << one;
    // Strips the 3 characters of "<p>" in front and the 8 of "end</p>" and its newline behind.
    // What is left is the HTML of one unit with its trailing space, ready to be repeated.
    const std::string unitHTML = one.substr(3, one.size() - 3 - std::string("end</p>\n").size());
    // The unit is 45 characters long, so 40 copies and "end" make a line of 1,803 characters. Each
    // copy must give the same HTML as the single one, wherever on the line it stands.
    EXPECT_EQ(MDMarkdown::HTMLString(repeated(unit, 40) + "end", 0), "<p>" + repeated(unitHTML, 40) + "end</p>\n");
}

// Expects the input back unchanged inside one paragraph, as nothing in it needs escaping. A pair
// torn apart at a piece's end, or a character lost there, would show as a difference.
TEST(MDCraftedInput, LongTextsComeOutWholeWhateverFallsAtTheirPieces)
{
    // Text is written in pieces of 16,384 units: a character of two units may straddle two
    // pieces, and three-byte characters fill the output fastest.
    const std::string face = "\xF0\x9F\x98\x80"; // U+1F600, two UTF-16 units
    // At 40,000 units this run is longer than two pieces and takes 120,000 bytes of UTF-8. The
    // face needs 4 bytes for its 2 units, so it is the ideographs that reach the highest ratio of
    // bytes to units.
    const std::string ideographs = repeated("\xE6\x97\xA5", 40000); // U+65E5, three bytes each
    // Counted from zero, 16,383 letters put the pair at units 16,383 and 16,384, across the first
    // boundary. With 16,384 letters it starts the second piece whole, and with 32,767 it lies
    // across the second boundary, at 32,768.
    for (std::size_t before : {std::size_t(16383), std::size_t(16384), std::size_t(32767)}) {
        const std::string text = std::string(before, 'a') + face + ideographs + face;
        EXPECT_EQ(MDMarkdown::HTMLString(text, 0), "<p>" + text + "</p>\n") << before << " units before the first pair";
    }
}

// Mixes near, far and unclosed brackets in one text, so that looking up one kind cannot disturb
// the answer for another.
TEST(MDCraftedInput, BracketsMatchFarAndNear)
{
    // Brackets closed near their opening are matched again when asked for rather than kept;
    // those closed far away, or never, are kept. Either way a link reads the same.
    const std::string far(100, 'x');
    struct Row {
        std::string text, html;
    };
    // The 100 letters put a closing bracket far from its opening. In the second row the near pair
    // "[b]" lies inside the far one and has no target, so it stays text within the link. The
    // fourth reads a near link twice and ends with a bracket that has no close; the last has 300
    // labels that match but targets that do not end.
    const Row rows[] = {
        {"[" + far + "](u) and [b](v)", "<p><a href=\"u\">" + far + "</a> and <a href=\"v\">b</a></p>\n"},
        {"[a [b] " + far + "](u)", "<p><a href=\"u\">a [b] " + far + "</a></p>\n"},
        {"[a\nb](u) [c](v)", "<p><a href=\"u\">a\nb</a> <a href=\"v\">c</a></p>\n"},
        {"*[a](u)* [a](v) [" + far, "<p><em><a href=\"u\">a</a></em> <a href=\"v\">a</a> [" + far + "</p>\n"},
        {repeated("[a](", 300), "<p>" + repeated("[a](", 300) + "</p>\n"},
    };
    // The message quotes the first 60 characters, as these rows have no name and the longest text
    // has 1,200.
    for (const Row& row : rows)
        EXPECT_EQ(MDMarkdown::HTMLString(row.text, 0), row.html) << "text: " << row.text.substr(0, 60);
}

// Compares whole outputs of 5,000 repeated units, so an entity dropped, doubled or misplaced where
// runs are joined makes the row fail.
TEST(MDCraftedInput, RunsOfEntitiesAndTagsComeOutWhole)
{
    // Each of these once made the converter slow down per character as the text grew: one
    // element per "&" or "<", or a record per unclosed tag. Runs of entities now join into one
    // element; the text written must not change.
    struct Row {
        const char* name;
        std::string text;
        std::string html;
    };
    const std::size_t n = 5000;
    // For each unit "\*&<" the backslash is used up and the output is "*&amp;&lt;", 10 characters
    // for 4. References that are already complete stay, and a bare "&" after them is escaped. With
    // one tag per line the last newline is dropped, hence n - 1 units and a final "<div>". In the
    // last row a single end tag follows 5,000 openings, and the text after the blank line must
    // still become a paragraph of its own.
    const Row rows[] = {
        {"ampersands", repeated("&", n), "<p>" + repeated("&amp;", n) + "</p>\n"},
        {"ampersand then letter", "x " + repeated("&a", n), "<p>x " + repeated("&amp;a", n) + "</p>\n"},
        {"ampersands between words", repeated("a & b ", n), "<p>" + repeated("a &amp; b ", n) + "</p>\n"},
        {"escapes, ampersands and angle brackets", repeated("\\*&<", n), "<p>" + repeated("*&amp;&lt;", n) + "</p>\n"},
        {"entities between words", repeated("AT&T \\_x\\_ ", n), "<p>" + repeated("AT&amp;T _x_ ", n) + "</p>\n"},
        {"character references stay as they are", repeated("&amp;&#35;&", n), "<p>" + repeated("&amp;&#35;&amp;", n) + "</p>\n"},
        {"nested block tags", repeated("<div><p>", n), repeated("<div><p>", n)},
        {"nested block tags with foreign end tags", repeated("<div></p>", n), repeated("<div></p>", n)},
        {"one unclosed block tag per line", repeated("<div>\n", n), repeated("<div>\n", n - 1) + "<div>"},
        {"block tags closed after a run of unclosed ones", repeated("<div>", n) + "</div>\n\nx\n",
         repeated("<div>", n) + "</div>\n<p>x</p>\n"},
    };
    // The rows must give the same HTML with and without extensions, so a new row may not contain
    // syntax that an extension changes. The cast gives both values in the braced list one type,
    // which the loop needs to deduce it.
    for (MDExtensionFlags extensions : {MDExtensionFlags(0), MDAllExtensions})
        for (const Row& row : rows)
            EXPECT_EQ(MDMarkdown::HTMLString(row.text, extensions), row.html) << "row: " << row.name << ", flags " << extensions;
}

TEST(MDCraftedInput, NestedTagsThatEndAtAnInnerTagsEndTagComeOutWhole)
{
    // Each unclosed "<p>" sees the "</div>" after it. When the innermost one runs off, the
    // "<div>" around it ends at that end tag, and the "<p>" around the "<div>" goes on from
    // there, over tags it had scanned already: scanned anew at every level, forty of these
    // (560 bytes) kept the converter busy for seconds, and a thousand for good.
    const std::string unit = "<div><p></div>";
    const std::size_t n = 1000;
    // The first unit is a raw block that ends at its own </div>. The other 999 follow on the same
    // line and become one paragraph, with their tags passed through unescaped.
    const std::string html = unit + "<p>" + repeated(unit, n - 1) + "</p>\n";
    for (MDExtensionFlags extensions : {MDExtensionFlags(0), MDAllExtensions})
        EXPECT_EQ(MDMarkdown::HTMLString(repeated(unit, n), extensions), html) << "flags " << extensions;
}

// Spells out the HTML for each shortcut by hand, so an error in a shortcut cannot hide behind a
// matching error in the expected value.
TEST(MDCraftedInput, ShortcutsWriteWhatTheFullRulesWrite)
{
    // Where the converter decides without trying every rule (a "<" that nothing but "&lt;"
    // can come of, a comment or block tag with no close left, a "~" past the last place a
    // strikethrough can close, a "!" or a space that starts nothing, a run of "<" and raw HTML
    // joined into one element), the text written must be the one the rules give; each row is
    // next to a case that the rules decide otherwise.
    struct Row {
        const char* name;
        const char* text;
        MDExtensionFlags extensions;
        const char* html;
    };
    // In "~~ ~~~" the first two tildes of the second run follow a space and cannot close, but its
    // last two follow a tilde and do, which gives "<del> ~</del>". In "````a`` b ```" four
    // backquotes find no match, so the first stays text and the other three open a span that ends
    // at the next three. In "x <!--> *a*" the comment does not end in its own opener: it runs over
    // the blank line to the "-->" inside "<!--->", so "*a*" stays as it is while the later "*b*"
    // is emphasised.
    const Row rows[] = {
        {"a \"<\" before what no tag, link or comment starts", "a < b <\tc <= d <> e <\n<", 0, "<p>a &lt; b &lt; c &lt;= d &lt;> e &lt;\n&lt;</p>\n"},
        {"a \"<\" before what a tag or autolink may start", "<b>x</b> <-x> <.x> <_x> <+x> <:x> </x> <1> <é> <http://x.org/a> <ab:/x> <a_b://c> <x://y z> <://x> <hé://x>", 0, "<p><b>x</b> <-x> &lt;.x> &lt;_x> &lt;+x> <:x> </x> <1> <é> <a href=\"http://x.org/a\">http://x.org/a</a> &lt;ab:/x> <a href=\"a_b://c\">a_b://c</a> &lt;x://y z> &lt;://x> &lt;hé://x></p>\n"},
        {"comments closed, empty, split and unclosed", "<!-- a -- b --> <!--> <!---> <!----> <!-- x --\n> y --> <!-- a > b", 0, "<!-- a -- b --><p><!--> <!---> <!----> <!-- x --\n> y --> &lt;!-- a > b</p>\n"},
        {"comment openers whose dashes would end them", "x <!--> *a*\n\ny <!---> *b*\n\nz <!-->\n-->", 0, "<p>x <!--> *a*\n\ny <!---> <em>b</em></p>\n<p>z <!-->\n--></p>\n"},
        {"a comment left open takes the lines up to its close", "a <!-- b > c\n# d\n-->\n# e", 0, "<p>a <!-- b > c\n# d\n--></p>\n<h1>e</h1>\n"},
        {"a comment closed on a later line", "<!-- one\ntwo -->three <!--x", 0, "<!-- one\ntwo --><p>three &lt;!--x</p>\n"},
        {"a run of comment openers then a close", "<!--<!--<!---->a<!--", 0, "<!--<!--<!----><p>a&lt;!--</p>\n"},
        {"runs of one repeated unit up to what differs", "<!--x<!--x<!--x<!--x<!--x<b>x<!--x<!--x<!--x<!--x<!--http://y<!--x<!--x<!--x<!--x<!-- <!x<!x<!x<!x<!x<!x < < < < < <a", 0, "<p>&lt;!--x&lt;!--x&lt;!--x&lt;!--x&lt;!--x<b>x&lt;!--x&lt;!--x&lt;!--x&lt;!--x&lt;!--http://y&lt;!--x&lt;!--x&lt;!--x&lt;!--x&lt;!-- &lt;!x&lt;!x&lt;!x&lt;!x&lt;!x&lt;!x &lt; &lt; &lt; &lt; &lt; &lt;a</p>\n"},
        {"a comment opener at the end of the text", "x <!--", 0, "<p>x &lt;!--</p>\n"},
        {"angle brackets joined with entities, escapes and long words", "<!--&<!--\\*<!--&amp;<!--abcdefghijklmnopqrstuvwxyz<!--", 0, "<p>&lt;!--&amp;&lt;!--*&lt;!--&amp;&lt;!--abcdefghijklmnopqrstuvwxyz&lt;!--</p>\n"},
        {"angle brackets across lines", "a <!--\n<!--b\n  <!--\n\n<c", 0, "<p>a &lt;!--\n&lt;!--b\n  &lt;!--\n\n&lt;c</p>\n"},
        {"text after an angle bracket on the next line", "a <\nb <\n  c\n\n> d <\n> e", 0, "<p>a &lt;\nb &lt;\nc</p>\n<blockquote>\n<p>d &lt;\ne</p>\n</blockquote>\n"},
        {"angle brackets with a hard break", "a <!--  \n<!--b", MDAllExtensions, "<p>a &lt;!-- <br /><br />\n&lt;!--b</p>\n"},
        {"angle brackets inside emphasis and links", "*a <!-- b* [<!--<](u) **<<**", 0, "<p><em>a &lt;!-- b</em> <a href=\"u\">&lt;!--&lt;</a> <strong>&lt;&lt;</strong></p>\n"},
        {"exclamation marks with and without images", "a! !b !![a](u) ![a](u)! !\n!", 0, "<p>a! !b !<img src=\"u\" alt=\"a\" /> <img src=\"u\" alt=\"a\" />! !\n!</p>\n"},
        {"tildes after the last close", "~~a~~ ~ ~~ ~~~ x~~ ~~", MDAllExtensions, "<p><del>a</del> ~ <del> ~</del> x~~ ~~</p>\n"},
        {"tildes before a later close", "~a ~~ b ~~c~~ ~", MDAllExtensions, "<p>~a <del> b ~~c</del> ~</p>\n"},
        {"a close needs a character before it", "~~a ~~ ~~b~~ x ~~", MDAllExtensions, "<p><del>a ~~ ~~b</del> x ~~</p>\n"},
        {"tildes in emphasis", "*a ~~b~~ c* ~~*d*~~ *e ~ f*", MDAllExtensions, "<p><em>a <del>b</del> c</em> <del><em>d</em></del> <em>e ~ f</em></p>\n"},
        {"tildes without the extension", "~~a~~ ~~ b", 0, "<p>~~a~~ ~~ b</p>\n"},
        {"spaces inside emphasis and strikethrough", "*a b  c* **a  \nb** ~~a  b~~ _a b_", MDAllExtensions, "<p><em>a b  c</em> <strong>a <br /><br />\nb</strong> <del>a  b</del> <em>a b</em></p>\n"},
        {"table cells end before their spaces", "|a |b |\n|---|---|\n| c ~~ | d ! |\n|  e  |f|", MDAllExtensions, "<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>c ~~</td><td>d !</td></tr><tr><td>e</td><td>f</td></tr></tbody></table>"},
        {"code spans opening inside a refused run of backquotes", "````a`` b ```c` *```d` e*\n\n| ```f` | g |\n|---|---|\n| ``h` | i |", MDAllExtensions, "<p>`<code>a`` b</code>c<code>*</code>`<code>d</code> e*</p>\n<table><thead><tr><th>``<code>f</code></th><th>g</th></tr></thead><tbody><tr><td>`<code>h</code></td><td>i</td></tr></tbody></table>"},
        {"pipes in paragraphs, emphasis and cells", "a | b *c | d* |\n\n| *e | f* | ~~g|h~~ |\n|---|---|\n| i *|* j | k |", MDAllExtensions, "<p>a | b <em>c | d</em> |</p>\n<table><thead><tr><th><em>e | f</em></th><th><del>g|h</del></th></tr></thead><tbody><tr><td>i <em>|</em> j</td><td>k</td></tr></tbody></table>"},
        {"block tags closed by their own end tag", "<div>\n</div>\n\n<div>a</ div >\n\n<div>b</DIV>\n\n<div>c</div\n>\n", 0, "<div>\n</div><div>a</ div ><div>b</DIV>\n<div>c</div\n>"},
        {"block tags with end tags of other names only", "<div></p></pre>\n\n<p>a</div>\n\n</div><div>b\n", 0, "<div></p></pre>\n\n<p>a</div><p></div><div>b</p>\n"},
        {"block tags whose end tags come earlier", "</div>\n\n<div>x\n", 0, "<p></div></p>\n<div>x"},
        {"nested block tags ending at an inner end tag", "<div><p></div><div><p></div>\n\nx\n", 0, "<div><p></div><p><div><p></div></p>\n<p>x</p>\n"},
        {"nested block tags with and without an end tag of their name after them", "<div><p></div><div><p></div><p>\n\nx\n\n<div><p></p></div><p><div></div>\n\n<div><ins></div></ins><p></div>\n", 0, "<div><p></div><p><div><p></div><p></p>\n<p>x</p>\n<div><p></p></div><p><p><div></div></p>\n<div><ins></div></ins><p></div>"},
        {"plain tags after raw HTML, up to what is no plain tag", "a <b></b><br/></x/><a:b><--><1><i>x</i>\n<b>\n<b\n>c <b><i class=\"z\"></i><b/c></b><é></b>", 0, "<p>a <b></b><br/></x/><a:b><--><1><i>x</i>\n<b>\n&lt;b</p>\n<blockquote>\n<p>c <b><i class=\"z\"></i>&lt;b/c></b><é></b></p>\n</blockquote>\n"},
        {"inline tags next to each other", "a <b><i>x</i></b><!-- c --><br/> d <span>\n</span>", 0, "<p>a <b><i>x</i></b><!-- c --><br/> d <span>\n</span></p>\n"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(MDMarkdown::HTMLString(row.text, row.extensions), row.html) << "row: " << row.name;
}

// Pins the text at the joints between many small pieces: the newline or break between lines, the
// tags between rows, and long delimiter runs that open nothing.
TEST(MDCraftedInput, ManyLinesRowsAndDelimitersComeOutWhole)
{
    // Texts of many short lines or rows, or of long runs of one delimiter, once cost an
    // element or more per line or an allocation per row or per failed opener. What is
    // written must be the same however they are held.
    struct Row {
        const char* name;
        std::string text;
        MDExtensionFlags extensions;
        std::string html;
    };
    const std::size_t n = 3000;
    // The last line of a paragraph gets no newline and no break, so 3,000 lines give 2,999 of
    // them, hence n - 1. A line that ends in two spaces under the hard newline flag gets two
    // breaks, one for the spaces and one for the line end: "a <br /><br />". The "x " in front
    // keeps a long run of asterisks or underscores from being a horizontal rule.
    const Row rows[] = {
        {"paragraph of many lines", repeated("ab\n", n), 0, "<p>" + repeated("ab\n", n - 1) + "ab</p>\n"},
        {"paragraph of many breaking lines", repeated("ab\n", n), MDHardNewlineExtension,
         "<p>" + repeated("ab<br />\n", n - 1) + "ab</p>\n"},
        {"quote of many lazy lines", "> a\n" + repeated("b\n", n), 0,
         "<blockquote>\n<p>a\n" + repeated("b\n", n - 1) + "b</p>\n</blockquote>\n"},
        {"quote of many breaking lines", repeated("> b\n", n), MDHardNewlineExtension,
         "<blockquote>\n<p>" + repeated("b<br />\n", n - 1) + "b</p>\n</blockquote>\n"},
        {"breaking lines that end in two spaces", repeated("a  \n", 3) + "b\n", MDHardNewlineExtension,
         "<p>" + repeated("a <br /><br />\n", 3) + "b</p>\n"},
        {"lines that start with entities", repeated("&b\n", n), 0, "<p>" + repeated("&amp;b\n", n - 1) + "&amp;b</p>\n"},
        {"table of many rows", "|a|b|\n|---|---|\n" + repeated("|c|d|\n", n), MDTableExtension,
         "<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody>" + repeated("<tr><td>c</td><td>d</td></tr>", n)
             + "</tbody></table>"},
        {"run of asterisks", "x " + repeated("*", n) + " x", 0, "<p>x " + repeated("*", n) + " x</p>\n"},
        {"run of underscores", "x " + repeated("_", n) + " x", MDAllExtensions, "<p>x " + repeated("_", n) + " x</p>\n"},
        {"asterisks in a table cell", "|a|\n|---|\n|" + repeated("*", n) + "|\n", MDTableExtension,
         "<table><thead><tr><th>a</th></tr></thead><tbody><tr><td>" + repeated("*", n) + "</td></tr></tbody></table>"},
        {"emphasis after a run of asterisks", repeated("*", 5) + " *a*", 0, "<p>***** <em>a</em></p>\n"},
        {"strikethrough openers over many lines", repeated("~~ x\n", n), MDAllExtensions,
         "<p>" + repeated("~~ x<br />\n", n - 1) + "~~ x</p>\n"},
    };
    // Each row brings its own flags, since the same line end is a plain newline in one row and a
    // break in another.
    for (const Row& row : rows)
        EXPECT_EQ(MDMarkdown::HTMLString(row.text, row.extensions), row.html) << "row: " << row.name;
}
