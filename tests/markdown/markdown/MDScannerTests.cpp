// The scanner's cursor rules and the element tree, which every parsing rule builds on.

#include "markdown/MDDocument.h"
#include "markdown/MDParser.h"
#include "markdown/MDScanner.h"
#include "MDTestSupport.h"

#include <gtest/gtest.h>

#include <regex>

using namespace tessaline;

using tessaline::test::asVector;

// Checks that text is cut into line ranges of start and length that leave out the line breaks, and
// that a cursor moves over those ranges while still reporting a newline at each line end.
// Transactions save the cursor so that a failed attempt can be rolled back. Elements are then
// moved in and out of a parent to follow ownership and the back pointer. The last test parses a
// small document, whose element ranges must fit the text the document stores, not the text passed
// in.
TEST(MDScanner, SplitsLinesAtLFCRAndCRLF)
{
    // The CRLF at 1 and 2 is a single break, so b starts at 3. The final newline opens no fourth,
    // empty line.
    const std::u16string text = u"a\r\nb\rc\n";
    MDScanner scanner(text);
    EXPECT_EQ(asVector(scanner.lineRanges()), (std::vector<MDRange>{{0, 1}, {3, 1}, {5, 1}}));

    const std::u16string newline = u"\n";
    // asVector copies the ranges while the temporary scanner is still alive; a lone newline gives
    // one empty line.
    EXPECT_EQ(asVector(MDScanner(newline).lineRanges()), (std::vector<MDRange>{{0, 0}}));
    const std::u16string unterminated = u"a\n\nb";
    EXPECT_EQ(asVector(MDScanner(unterminated).lineRanges()), (std::vector<MDRange>{{0, 1}, {2, 0}, {3, 1}}));
}

TEST(MDScanner, LineEndsAndTheEndOfTheString)
{
    const std::u16string text = u"ab\ncd";
    MDScanner scanner(text);
    scanner.skipToEndOfLine();
    EXPECT_EQ(scanner.nextCharacter(), u'\n');
    EXPECT_FALSE(scanner.atEndOfString());
    scanner.advanceToNextLine();
    EXPECT_TRUE(scanner.atBeginningOfLine());
    // At the start of a line the previous character is 0, not the newline at offset 2 that ended
    // the line before.
    EXPECT_EQ(scanner.previousCharacter(), 0);
    scanner.skipToEndOfLine();
    // The text has no final newline, yet its last line end also reads as one, so a rule need not
    // treat the last line specially. Advancing there leaves the cursor at 5, the length.
    EXPECT_EQ(scanner.nextCharacter(), u'\n');
    scanner.advance();
    EXPECT_EQ(scanner.location(), 5u);

    MDScanner last(text);
    last.advanceToNextLine();
    last.advanceToNextLine();
    EXPECT_EQ(last.location(), 5u);
    EXPECT_TRUE(last.atEndOfString());
}

TEST(MDScanner, IndentationCountsTabsToTheNextMultipleOfFour)
{
    const std::u16string spaceTab = u" \tx";
    MDScanner keeps(spaceTab);
    // The space reaches column 1 and the tab goes on to column 4, so two characters count as 4.
    EXPECT_EQ(keeps.skipIndentationUpTo(4), 4u);
    EXPECT_EQ(keeps.nextCharacter(), u'x');

    const std::u16string tab = u"\tx";
    MDScanner undoes(tab);
    // The tab alone reaches 4, past the limit of 2. The width is still returned but the cursor
    // goes back, so a caller must compare the result with its limit.
    EXPECT_EQ(undoes.skipIndentationUpTo(2), 4u);
    EXPECT_EQ(undoes.location(), 0u);
}

TEST(MDScanner, NestedBracketsStayOnTheLineAndHonourEscapes)
{
    const std::u16string text = u"[a[b]\\]c]d";
    MDScanner scanner(text);
    // The inner pair closes at 4 and the escaped bracket at 6 does not count, so the match ends
    // with the bracket at 8, nine characters in.
    EXPECT_EQ(scanner.skipNestedBracketsWithDelimiter(u']'), 9u);
    EXPECT_EQ(scanner.nextCharacter(), u'd');

    const std::u16string open = u"[a\nb]";
    MDScanner unclosed(open);
    EXPECT_EQ(unclosed.skipNestedBracketsWithDelimiter(u'['), 0u);
    EXPECT_EQ(unclosed.location(), 0u);
    EXPECT_EQ(unclosed.skipNestedBracketsWithDelimiter(u'x'), 0u);
}

TEST(MDScanner, SetLocationAtALineEndKeepsThatLine)
{
    const std::u16string text = u"ab\ncd";
    MDScanner scanner(text);
    scanner.advanceToNextLine();
    scanner.setLocation(2);
    EXPECT_EQ(scanner.rangeIndex(), 0u);
    EXPECT_TRUE(scanner.atEndOfLine());
    scanner.setLocation(4);
    EXPECT_EQ(scanner.rangeIndex(), 1u);
    EXPECT_EQ(scanner.nextCharacter(), u'd');
}

TEST(MDScanner, NestedTransactions)
{
    const std::u16string text = u"abcdef";
    MDScanner scanner(text);
    scanner.advance();
    const std::size_t outerStart = scanner.startLocation();
    scanner.beginTransaction();
    EXPECT_EQ(scanner.startLocation(), 1u);
    scanner.advance();
    scanner.beginTransaction();
    EXPECT_EQ(scanner.startLocation(), 2u);
    scanner.advance();
    // Rolling back the inner transaction returns the cursor from 3 to 2, where it began. The outer
    // commit then keeps 2, but the start location returns to its value before both.
    EXPECT_TRUE(scanner.commitTransaction(false));
    EXPECT_EQ(scanner.location(), 2u);
    EXPECT_TRUE(scanner.commitTransaction(true));
    EXPECT_EQ(scanner.location(), 2u);
    EXPECT_EQ(scanner.startLocation(), outerStart);
    // An unbalanced commit is refused and changes nothing.
    EXPECT_FALSE(scanner.commitTransaction(true));
    EXPECT_EQ(scanner.location(), 2u);
}

TEST(MDScanner, SkipsEmptyAndWhitespaceLines)
{
    const std::u16string text = u"  \n\t\nx\n\n";
    MDScanner scanner(text);
    EXPECT_EQ(scanner.skipEmptyLines(), 2u);
    EXPECT_EQ(scanner.nextCharacter(), u'x');
    EXPECT_TRUE(scanner.matchString(u"x"));
    EXPECT_FALSE(scanner.matchString(u"y"));
    EXPECT_TRUE(scanner.matchString(u""));
    // Two newlines follow x, yet the result is 1 when the cursor reaches the end.
    EXPECT_EQ(scanner.skipWhitespaceAndNewlines(), 1u);
    EXPECT_TRUE(scanner.atEndOfString());
}

TEST(MDElement, ChildrenAreOwnedAndKnowTheirParent)
{
    MDElement parent(MDElementTypeParagraph);
    auto first = std::make_unique<MDElement>(MDElementTypeNone, MDRange{0, 1});
    // The raw pointer stays valid after the move, since only ownership of the heap element changes
    // hands.
    MDElement* firstPointer = first.get();
    parent.addChild(std::move(first));
    parent.addChild(std::make_unique<MDElement>(MDElementTypeEm));
    EXPECT_EQ(firstPointer->parent(), &parent);

    // An equal element that is not the child itself removes nothing.
    MDElement lookalike(MDElementTypeNone, MDRange{0, 1});
    EXPECT_EQ(parent.removeChild(&lookalike), nullptr);
    EXPECT_EQ(parent.children().size(), 2u);

    // Removal hands ownership back to the caller and clears the parent; setChildren below must set
    // it again.
    auto removed = parent.removeChild(firstPointer);
    ASSERT_EQ(removed.get(), firstPointer);
    EXPECT_EQ(removed->parent(), nullptr);
    auto last = parent.removeLastChild();
    EXPECT_EQ(last->type, MDElementTypeEm);
    EXPECT_EQ(last->parent(), nullptr);
    EXPECT_EQ(parent.removeLastChild(), nullptr);

    MDElementList replacement;
    replacement.push_back(std::move(removed));
    parent.setChildren(std::move(replacement));
    EXPECT_EQ(firstPointer->parent(), &parent);
}

TEST(MDElement, DescriptionAndTypeNames)
{
    MDElement header(MDElementTypeHeader, MDRange{2, 5});
    // The address differs from run to run, so a pattern stands in for it.
    EXPECT_TRUE(std::regex_match(header.description(), std::regex("<MDElement: 0x[0-9a-f]+; type=header; range=\\{2, 5\\}>")))
        << header.description();
    // Block and span share one name, and the table types get the same fallback as numbers outside
    // the enumeration, so a name does not identify a type.
    const std::pair<int, const char*> names[] = {
        {MDElementTypeNone, "none"}, {MDElementTypeNumberedList, "ol"}, {MDElementTypeBulletedList, "ul"},
        {MDElementTypeCodeBlock, "code"}, {MDElementTypeCodeSpan, "code"}, {MDElementTypeMailTo, "mailto"},
        {MDElementTypeEntity, "entity"}, {MDElementTypeTable, "unknown"}, {MDElementTypeTableRowCell, "unknown"},
        {99, "unknown"}, {-1, "unknown"}};
    for (auto [type, name] : names)
        EXPECT_STREQ(MDElementTypeName(type), name) << "type " << type;
}

TEST(MDParser, RangesCountUTF16UnitsOfTheTabExpandedText)
{
    MDParser parser(0);
    auto document = parser.parseMarkdown(u"a\tb\n\n# \U0001F600 x\n[r]: http://x.org 't'\n");
    EXPECT_EQ(document->markdown(), u"a   b\n\n# \U0001F600 x\n[r]: http://x.org 't'\n");
    ASSERT_EQ(document->elements().size(), 3u);
    const MDElement& header = *document->elements()[1];
    EXPECT_EQ(header.type, MDElementTypeHeader);
    EXPECT_EQ(header.level, 1u);
    // The tab after a becomes three spaces, which puts the emoji at 9 instead of 7. It takes two
    // UTF-16 units, so with the space and x the length is 4.
    EXPECT_EQ(asVector(header.innerRanges()), (std::vector<MDRange>{{9, 4}}));
    const MDElement& definition = *document->elements()[2];
    EXPECT_EQ(definition.type, MDElementTypeDefinition);
    EXPECT_EQ(definition.identifier(), std::optional<std::u16string>(u"r"));
    EXPECT_EQ(definition.href(), std::optional<std::u16string>(u"http://x.org"));
    EXPECT_EQ(definition.title(), std::optional<std::u16string>(u"t"));
}
