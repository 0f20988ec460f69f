/*
 * Turns Markdown text into a tree of block elements and hands the text inside each block to a span
 * parser. Block rules try a line in a fixed order, each inside a scanner transaction, so a rule
 * that fails leaves no trace in the position. Quotes and lists collect line ranges of the one
 * shared text and parse those again one level deeper, so nothing is copied to nest. Reference
 * links are matched to definitions only after the last block, since a definition may follow its
 * use. With a block writer, blocks are written and freed as they are parsed until the first
 * reference link is met.
 */
#include "markdown/MDParser.h"

#include "markdown/MDSearch.h"

#include <unordered_map>

namespace tessaline {

namespace {

// Runs one block rule in a transaction: a null result puts the scanner back where it was, so a
// rule may return nullptr from any point after it has moved.
template <typename Rule>
std::unique_ptr<MDElement> attempt(MDScanner& scanner, Rule rule)
{
    scanner.beginTransaction();
    std::unique_ptr<MDElement> element = rule();
    scanner.commitTransaction(element != nullptr);
    return element;
}

// An empty range counts as blank, which the fence rule needs for a closing line of exactly three
// backticks.
bool isBlank(const std::u16string& text, MDRange range)
{
    for (std::size_t i = range.location; i < range.end(); ++i)
        if (!MDIsWhitespace(text[i]))
            return false;
    return true;
}

bool isLanguageCharacter(char16_t c)
{
    return MDIsAlphanumeric(c) || c == u'-' || c == u'_';
}

bool isDash(char16_t c)
{
    return c == u'-';
}

// Skips the pipes and padding around a table row, so "| a | b |" and "a | b" give the same cells.
bool isWhitespaceOrPipe(char16_t c)
{
    return c == u'|' || MDIsWhitespace(c);
}

bool isNotWhitespace(char16_t c)
{
    return !MDIsWhitespace(c);
}

// The first `what` that starts at or after `from` and ends by `end`, or npos. `what` is not empty.
// Looked for by the last unit of `what`: "-->" by its ">", where a text full of "-" would stop
// the search at each of them.
std::size_t findByLastUnit(const std::u16string& text, std::u16string_view what, std::size_t from, std::size_t end)
{
    if (end < from + what.size())
        return std::u16string::npos;
    // The search starts at the last unit of the earliest possible match. For "-->" from 4,
    // `before` is 2 and the first ">" looked at is at 6; one at 5 would belong to a match that
    // starts too early.
    const std::size_t before = what.size() - 1;
    for (std::size_t i = from + before;; ++i) {
        i = MDFindUnit(text.data(), i, end, what.back());
        if (i >= end)
            return std::u16string::npos;
        if (std::u16string_view(text.data() + i - before, what.size()) == what)
            return i - before;
    }
}

// The same, looked for by unit `k` of `what`: "<!--" by its "!", where a paragraph of tags
// would stop the search at each "<".
std::size_t findByUnit(const std::u16string& text, std::u16string_view what, std::size_t k, std::size_t from, std::size_t end)
{
    if (end < from + what.size())
        return std::u16string::npos;
    // One past the last place unit `k` can have in a match that still ends by `end`. For "<!--"
    // with k = 1 and end = 10 this is 8: the latest match starts at 6 with its "!" at 7, so the
    // comparison below stays inside the range.
    const std::size_t stop = end - what.size() + 1 + k;
    for (std::size_t i = from + k;; ++i) {
        i = MDFindUnit(text.data(), i, stop, what[k]);
        if (i >= stop)
            return std::u16string::npos;
        if (std::u16string_view(text.data() + i - k, what.size()) == what)
            return i - k;
    }
}

// An `end` before `start` gives an empty range instead of a wrapped length.
std::unique_ptr<MDElement> makeElement(MDElementType type, std::size_t start, std::size_t end)
{
    return std::make_unique<MDElement>(type, MDRange{start, end > start ? end - start : 0});
}

// A prefix header starts here: 1 to 6 "#" and whitespace (a seventh "#" is no whitespace).
bool startsWithPrefixHeader(MDScanner& scanner)
{
    std::size_t count = 0;
    while (count < 6 && scanner.characterAfter(count) == u'#' && scanner.location() + count < scanner.currentLineRange().end())
        ++count;
    return count > 0 && MDIsWhitespace(scanner.characterAfter(count));
}

// The rest of this line is text and the next line underlines it.
bool startsWithUnderlinedHeader(const MDScanner& scanner, unsigned* level)
{
    // `level` may be null for callers that only ask whether a header starts here. The test for the
    // last line comes before the line after it is indexed.
    const std::u16string& text = scanner.string();
    if (isBlank(text, scanner.currentRange()) || scanner.isLastLine())
        return false;
    const MDRange next = scanner.lineRanges()[scanner.rangeIndex() + 1];
    if (next.length == 0)
        return false;
    const char16_t c = text[next.location];
    if (c != u'=' && c != u'-')
        return false;
    // One underline character is enough, and only whitespace may follow the run: "--- "
    // underlines, while "- item" stops at the "i" and does not.
    std::size_t i = next.location;
    while (i < next.end() && text[i] == c)
        ++i;
    while (i < next.end() && MDIsWhitespace(text[i]))
        ++i;
    if (i != next.end())
        return false;
    if (level)
        *level = c == u'=' ? 1 : 2;
    return true;
}

// Accepts three backticks, an optional language word and nothing else on the line. "```cpp" opens
// a block; "```a b" does not, because "b" is left over, nor does a line that closes its backticks
// again. `language` may be null when only the answer matters, and its range is empty when no word
// is given.
bool parseFenceOpening(MDScanner& scanner, MDRange* language)
{
    if (!scanner.matchString(u"```"))
        return false;
    scanner.skipWhitespace();
    const std::size_t start = scanner.location();
    scanner.skipCharactersFromSet(isLanguageCharacter);
    if (language)
        *language = {start, scanner.location() - start};
    scanner.skipWhitespace();
    return scanner.atEndOfLine();
}

} // namespace

MDParser::MDParser(MDExtensionFlags extensions) : m_extensions(extensions), m_spanParser(extensions) {}

namespace {

bool containsTab(std::u16string_view text)
{
    return MDFindUnit(text.data(), 0, text.size(), u'\t') < text.size();
}

} // namespace

// Replaces each tab by the spaces up to the next multiple of four columns, so later rules can
// count indentation in spaces. In "ab\tc" the tab sits at column 2 and becomes two spaces; at
// column 4 it becomes four.
std::u16string MDParser::removeTabsFromString(std::u16string_view text)
{
    if (!containsTab(text))
        return std::u16string(text);
    std::u16string result;
    result.reserve(text.size() + text.size() / 4);
    // The text between tabs is copied as it is; the column of a tab counts from the last LF
    // written before it.
    std::size_t lineStart = 0; // in the result
    // Start of the stretch not yet copied; it moves to just behind each tab.
    std::size_t from = 0;
    for (;;) {
        const std::size_t tab = MDFindUnit(text.data(), from, text.size(), u'\t');
        result.append(text.data() + from, tab - from);
        // Looks back through the stretch just copied for its last LF. For "ab\ncd" before a tab at
        // 5, the LF is at 2, k is 3 and two units follow it, so the line starts two units before
        // the end of the result. With no LF in the stretch, the earlier line start still holds,
        // with the spaces already written counted in.
        for (std::size_t k = tab; k > from; --k) {
            if (text[k - 1] == u'\n') {
                lineStart = result.size() - (tab - k);
                break;
            }
        }
        // Tested after the append, so the text behind the last tab is copied too.
        if (tab >= text.size())
            break;
        const std::size_t column = result.size() - lineStart;
        result.append(4 - column % 4, u' ');
        from = tab + 1;
    }
    return result;
}

// A text without tabs is moved through rather than copied.
std::u16string MDParser::removeTabsFromString(std::u16string&& text)
{
    if (!containsTab(text))
        return std::move(text);
    return removeTabsFromString(std::u16string_view(text));
}

std::unique_ptr<MDDocument> MDParser::parseMarkdown(std::u16string_view markdown)
{
    return parseDocument(MDDocument::documentWithMarkdown(removeTabsFromString(markdown)));
}

std::unique_ptr<MDDocument> MDParser::parseMarkdown(std::u16string&& markdown)
{
    return parseDocument(MDDocument::documentWithMarkdown(removeTabsFromString(std::move(markdown))));
}

// Builds the whole tree first and resolves links afterwards; the walk for definitions is skipped
// when no reference link was met.
std::unique_ptr<MDDocument> MDParser::parseDocument(std::unique_ptr<MDDocument> document)
{
    MDScanner scanner(document->markdown());
    m_depth = 0;
    // The cached tail is recognised by the text's address and offsets alone. One kept from an
    // earlier text could match a new text that happens to lie at the same address.
    m_ruleTail = {};
    document->setElements(parseElementsWithScanner(scanner));
    if (m_spanParser.foundReferences()) {
        DefinitionTable definitions;
        updateLinksFromDefinitionsInDocument(*document, definitions, 0);
    }
    return document;
}

std::unique_ptr<MDDocument> MDParser::parseMarkdown(std::u16string&& markdown, const BlockWriter& write)
{
    auto document = MDDocument::documentWithMarkdown(removeTabsFromString(std::move(markdown)));
    MDScanner scanner(document->markdown());
    return parseBlocks(std::move(document), scanner, write);
}

// Takes lines that are already split. Tabs are not expanded here, because `lines` are positions in
// the text as given and an expansion would shift them. The ranges are borrowed, so they must stay
// alive and unchanged for the whole call.
std::unique_ptr<MDDocument> MDParser::parseMarkdown(std::u16string&& markdown, std::span<const MDRange> lines,
                                                    const BlockWriter& write, const MDTextFacts* facts)
{
    auto document = MDDocument::documentWithMarkdown(std::move(markdown));
    MDScanner scanner(document->markdown(), lines, MDScanner::BorrowRanges {});
    if (facts)
        scanner.learn(*facts);
    // Without facts a comment opening has to be assumed, so the search for one stays on.
    m_commentOpenings = !facts || facts->commentOpenings;
    // The byte form is used only when it has as many bytes as the text has units, so that one
    // index serves both.
    if (facts && facts->asciiBytes.size() == document->markdown().size())
        m_spanParser.setASCIISource(document->markdown().data(), facts->asciiBytes);
    m_commentCloses.setText(&document->markdown(), facts ? facts->asciiBytes : std::string_view());
    m_htmlParser.setCommentCloses(&m_commentCloses);
    m_spanParser.setCommentCloses(&m_commentCloses);
    auto result = parseBlocks(std::move(document), scanner, write);
    // The helpers point into this document's text and the caller's bytes, which need not outlive
    // the call, so they are detached before the result goes out. `m_commentOpenings` goes back to
    // true because the other overloads do not set it and would otherwise skip comments.
    m_spanParser.setCommentCloses(nullptr);
    m_htmlParser.setCommentCloses(nullptr);
    m_commentCloses.setText(nullptr, {});
    m_spanParser.setASCIISource(nullptr, {});
    m_commentOpenings = true;
    return result;
}

// Gives each top-level block to `write` as soon as it is parsed and frees it. From the first block
// with a reference link on, blocks are kept instead; the returned document holds just those, for
// the caller to write after the ones already written.
std::unique_ptr<MDDocument> MDParser::parseBlocks(std::unique_ptr<MDDocument> document, MDScanner& scanner,
                                                  const BlockWriter& write)
{
    m_depth = 0;
    m_ruleTail = {};
    MDElementArena* arena = MDElementArena::current();
    // Taken before any block exists, so each rewind goes back to the same place. Rewinding stops
    // for good once a block is kept, since that block's memory lies behind the mark.
    const std::optional<MDElementArena::Mark> start = arena ? std::optional(arena->mark()) : std::nullopt;
    DefinitionTable definitions;
    // Counts the blocks handed to the writer. Kept blocks are numbered on from it: after blocks 0
    // to 4 are written, the first kept one is block 5, and the ranks of its definitions compare
    // correctly with those already collected.
    std::size_t written = 0;
    // The counter is not reset between conversions, so only its change across a block tells
    // anything.
    std::size_t definitionsBefore = m_definitionsMade;
    MDElementList kept;
    // Lent to parseTable for the length of this call, so that it can write the rows of a long
    // table before the table is complete.
    m_blockWriter = &write;
    m_writtenDocument = document.get();
    forEachBlock(scanner, [&](std::unique_ptr<MDElement> element) {
        // A block after the first reference link of the text stays, as does that block: the
        // definition a reference names may come later.
        if (!kept.empty() || m_spanParser.foundReferences()) {
            kept.push_back(std::move(element));
            return;
        }
        write(*document, *element);
        // Only a block that made a definition (or a look-ahead that did) has one to keep.
        if (m_definitionsMade != definitionsBefore)
            addDefinitions(*element, written, definitions, nullptr);
        definitionsBefore = m_definitionsMade;
        ++written;
        // Nothing made in the arena since the start lives on once the block goes.
        element.reset();
        if (start)
            arena->rewind(*start);
    });
    m_blockWriter = nullptr;
    m_writtenDocument = nullptr;
    document->setElements(std::move(kept));
    if (m_spanParser.foundReferences())
        updateLinksFromDefinitionsInDocument(*document, definitions, written);
    return document;
}

// Parses the given lines of the text as blocks one level deeper. The ranges index the full text
// and already leave out quote marks or indentation. They are borrowed, so the element that owns
// them must not change them until this returns. The depth is what canNest goes by.
MDElementList MDParser::parseNestedBlocks(const std::u16string& text, std::span<const MDRange> ranges)
{
    if (ranges.empty())
        return {};
    MDScanner scanner(text, ranges, MDScanner::BorrowRanges {});
    ++m_depth;
    MDElementList elements = parseElementsWithScanner(scanner);
    --m_depth;
    return elements;
}

MDElementList MDParser::parseElementsWithScanner(MDScanner& scanner)
{
    MDElementList elements;
    forEachBlock(scanner, [&](std::unique_ptr<MDElement> element) { elements.push_back(std::move(element)); });
    return elements;
}

// Drives the block rules to the end of the scanner's lines and passes each block to `add` before
// the next is parsed. Every turn must move the scanner, or the loop would not end; the position
// key taken at the top shows whether it did.
template <typename Add>
void MDParser::forEachBlock(MDScanner& scanner, Add add)
{
    while (!scanner.atEndOfString()) {
        const std::uint64_t before = scanner.positionKey();
        if (auto element = parseBlockElementWithScanner(scanner)) {
            add(std::move(element));
            // A block that took nothing still costs one line.
            if (scanner.positionKey() == before)
                scanner.advanceToNextLine();
            continue;
        }
        // When whitespace was skipped and text remains, neither branch below applies: the next
        // turn tries all rules again from the first character that is not whitespace.
        scanner.skipWhitespace();
        if (scanner.atEndOfLine()) {
            scanner.advanceToNextLine();
        } else if (scanner.positionKey() == before) {
            // No rule took a line that is not blank (a marker the nesting limit turned into
            // text): it is a paragraph of its own rather than a loop without end.
            if (auto paragraph = attempt(scanner, [&] { return parseParagraph(scanner, true); }))
                add(std::move(paragraph));
            else
                scanner.advanceToNextLine();
        }
    }
}

// The order of the rules decides between readings of the same line. Text over "---" is a header
// before the dashes can be a rule, four spaces before "- a" make code before a list is tried, and
// the paragraph comes last because it takes ordinary text. Quotes and lists are the rules that
// open a new level, so they alone ask canNest; at the limit their markers fall through to the
// later rules.
std::unique_ptr<MDElement> MDParser::parseBlockElementWithScanner(MDScanner& scanner)
{
    std::unique_ptr<MDElement> element;
    const char16_t c = scanner.nextCharacter();
    if (c == u'<') {
        if ((element = m_htmlParser.parseCommentWithScanner(scanner)))
            return element;
        if (scanner.atBeginningOfLine() && (element = attempt(scanner, [&] { return parseHTML(scanner); })))
            return element;
    }
    if (c == u'#' && (element = attempt(scanner, [&] { return parsePrefixHeader(scanner); })))
        return element;
    if ((element = attempt(scanner, [&] { return parseUnderlinedHeader(scanner); })))
        return element;
    if (canNest() && (element = attempt(scanner, [&] { return parseBlockquote(scanner); })))
        return element;
    if ((element = attempt(scanner, [&] { return parseCodeBlock(scanner); })))
        return element;
    if ((m_extensions & MDFencedCodeExtension) && (element = attempt(scanner, [&] { return parseFencedCodeBlock(scanner); })))
        return element;
    if ((m_extensions & MDTableExtension) && (element = attempt(scanner, [&] { return parseTable(scanner); })))
        return element;
    // Tried before lists because "* * *" also begins with a valid list marker.
    if ((element = attempt(scanner, [&] { return parseHorizontalRule(scanner); })))
        return element;
    if (canNest() && (element = attempt(scanner, [&] { return parseList(scanner); })))
        return element;
    if ((element = attempt(scanner, [&] { return parseLinkDefinition(scanner); })))
        return element;
    return attempt(scanner, [&] { return parseParagraph(scanner, false); });
}

std::unique_ptr<MDElement> MDParser::parseHTML(MDScanner& scanner)
{
    return m_htmlParser.parseBlockTagWithScanner(scanner);
}

std::unique_ptr<MDElement> MDParser::parsePrefixHeader(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    if (!startsWithPrefixHeader(scanner))
        return nullptr;
    unsigned level = 0;
    while (level < 6 && scanner.matchCharacter(u'#'))
        ++level;
    scanner.skipWhitespace();
    const std::u16string& text = scanner.string();
    std::size_t contentStart = scanner.location();
    std::size_t contentEnd = scanner.currentLineRange().end();
    // Drops the closing run of "#" and then the whitespace before it: "## Title ##" gives level 2
    // and the content "Title". Both loops stop at `contentStart`, so a header with nothing in it
    // gets an empty range.
    while (contentEnd > contentStart && text[contentEnd - 1] == u'#')
        --contentEnd;
    while (contentEnd > contentStart && MDIsWhitespace(text[contentEnd - 1]))
        --contentEnd;
    scanner.skipToEndOfLine();
    // Made before the scanner advances, so the range ends with the header's own line.
    auto header = makeElement(MDElementTypeHeader, start, scanner.location());
    scanner.advanceToNextLine();
    header->level = level;
    header->addInnerRange({contentStart, contentEnd - contentStart});
    MDScanner content(text, header->innerRanges(), MDScanner::BorrowRanges {});
    header->setChildren(m_spanParser.parseSpansInBlockElement(header.get(), content));
    return header;
}

// The element's range covers the text line and its underline, while the inner range, which the
// spans are read from, holds the text alone.
std::unique_ptr<MDElement> MDParser::parseUnderlinedHeader(MDScanner& scanner)
{
    unsigned level = 0;
    if (!startsWithUnderlinedHeader(scanner, &level))
        return nullptr;
    const std::size_t start = scanner.location();
    auto header = std::make_unique<MDElement>(MDElementTypeHeader);
    header->level = level;
    header->addInnerRange(scanner.currentRange());
    scanner.advanceToNextLine();
    scanner.skipToEndOfLine();
    header->range = {start, scanner.location() - start};
    scanner.advanceToNextLine();
    MDScanner content(scanner.string(), header->innerRanges(), MDScanner::BorrowRanges {});
    header->setChildren(m_spanParser.parseSpansInBlockElement(header.get(), content));
    return header;
}

// Collects the quote's lines without their markers and parses them as nested blocks. After the
// first line a ">" is optional: a plain text line continues the quote, and a blank line without
// ">" ends it.
std::unique_ptr<MDElement> MDParser::parseBlockquote(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    scanner.skipCharactersFromSet([](char16_t c) { return c == u' '; }, 3);
    if (!scanner.matchCharacter(u'>'))
        return nullptr;
    scanner.matchCharacter(u' ');
    auto quote = std::make_unique<MDElement>(MDElementTypeBlockquote);
    quote->addInnerRange(scanner.currentRange());
    scanner.skipToEndOfLine();
    // Kept apart from the scanner, which moves on to the next line, so the quote's range ends with
    // its last line of text.
    std::size_t end = scanner.location();
    scanner.advanceToNextLine();
    while (!scanner.atEndOfString()) {
        scanner.beginTransaction();
        scanner.skipWhitespace();
        if (scanner.atEndOfLine()) {
            scanner.commitTransaction(false);
            break;
        }
        // The ">" is tested before the list marker, so "> - a" stays in the quote while a bare "-
        // a" ends it.
        if (scanner.matchCharacter(u'>')) {
            scanner.skipCharactersFromSet(MDIsWhitespace, 1);
        } else if (startsWithListMarker(scanner)) {
            // Committed although the line is not taken: the whitespace before the marker stays
            // consumed and the list that follows starts right at its marker.
            scanner.commitTransaction(true);
            break;
        }
        quote->addInnerRange(scanner.currentRange());
        scanner.skipToEndOfLine();
        end = scanner.location();
        scanner.advanceToNextLine();
        scanner.commitTransaction(true);
    }
    quote->range = {start, end - start};
    quote->setChildren(parseNestedBlocks(scanner.string(), quote->innerRanges()));
    return quote;
}

std::unique_ptr<MDElement> MDParser::parseCodeBlock(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    // Four spaces on a line with nothing behind them start no code block.
    if (scanner.skipIndentationUpTo(4) != 4 || scanner.atEndOfLine())
        return nullptr;
    auto code = std::make_unique<MDElement>(MDElementTypeCodeBlock);
    code->addInnerRange(scanner.currentRange());
    scanner.advanceToNextLine();
    while (!scanner.atEndOfString()) {
        // Each blank line becomes an empty range so that gaps inside the code survive. These are
        // added before it is known whether more code follows; the trimming after the loop removes
        // them when none does.
        const std::size_t empty = scanner.skipEmptyLines();
        for (std::size_t i = 0; i < empty; ++i)
            code->addInnerRange({scanner.location(), 0});
        scanner.beginTransaction();
        // The blank lines were skipped outside this transaction, so the rollback returns to the
        // start of the less indented line, which belongs to the next block.
        if (scanner.skipIndentationUpTo(4) < 4) {
            scanner.commitTransaction(false);
            break;
        }
        code->addInnerRange(scanner.currentRange());
        scanner.advanceToNextLine();
        scanner.commitTransaction(true);
    }
    // Trailing empty lines and the last line's trailing whitespace are no part of the code;
    // trimmed where the ranges are.
    while (!code->innerRanges().empty() && code->innerRanges().back().length == 0)
        code->removeLastInnerRange();
    const std::u16string& text = scanner.string();
    if (!code->innerRanges().empty()) {
        MDRange last = code->innerRanges().back();
        while (last.length > 0 && MDIsWhitespace(text[last.end() - 1]))
            --last.length;
        code->removeLastInnerRange();
        code->addInnerRange(last);
    }
    code->range = {start, scanner.location() - start};
    MDScanner content(text, code->innerRanges(), MDScanner::BorrowRanges {});
    code->setChildren(parseCodeLinesWithScanner(content));
    return code;
}

// Takes the lines up to the closing fence as they are, with no other block rule applied. Without a
// closing fence the block runs to the end of the scanner's lines.
std::unique_ptr<MDElement> MDParser::parseFencedCodeBlock(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    MDRange language;
    if (!parseFenceOpening(scanner, &language))
        return nullptr;
    scanner.advanceToNextLine();
    auto code = std::make_unique<MDElement>(MDElementTypeCodeBlock);
    const std::u16string& text = scanner.string();
    if (language.length > 0)
        code->setLanguage(text.substr(language.location, language.length));
    while (!scanner.atEndOfString()) {
        const MDRange line = scanner.currentRange();
        // The length is tested first, so that no unit past the line is compared. "```  " closes
        // the block; "```x" is another line of code.
        if (line.length >= 3 && std::u16string_view(text.data() + line.location, 3) == u"```"
            && isBlank(text, {line.location + 3, line.length - 3}))
            break;
        code->addInnerRange(line);
        scanner.advanceToNextLine();
    }
    scanner.skipToEndOfLine();
    code->range = {start, scanner.location() - start};
    scanner.advanceToNextLine();
    MDScanner content(text, code->innerRanges(), MDScanner::BorrowRanges {});
    // An empty fence has no line to read, and the element stays without children.
    if (!code->innerRanges().empty())
        code->setChildren(parseCodeLinesWithScanner(content));
    return code;
}

// Splits code into plain text runs and entities for the three characters HTML would misread. "a<b"
// becomes the text "a", the entity "&lt;" and the text "b". Nothing else is interpreted.
MDElementList MDParser::parseCodeLinesWithScanner(MDScanner& scanner)
{
    MDElementList lines;
    while (!scanner.atEndOfString()) {
        const std::size_t start = scanner.location();
        scanner.skipUntil([](char16_t c) { return c == u'&' || c == u'<' || c == u'>'; });
        if (scanner.location() > start)
            lines.push_back(makeElement(MDElementTypeNone, start, scanner.location()));
        if (scanner.atEndOfLine()) {
            scanner.advanceToNextLine();
            // An empty text stands for the line end.
            lines.push_back(makeElement(MDElementTypeNone, scanner.location(), scanner.location()));
            continue;
        }
        const char16_t c = scanner.nextCharacter();
        auto entity = makeElement(MDElementTypeEntity, scanner.location(), scanner.location() + 1);
        entity->setStringValue(c == u'&' ? u"&amp;" : c == u'<' ? u"&lt;" : u"&gt;");
        lines.push_back(std::move(entity));
        scanner.advance();
    }
    return lines;
}

// Accepts three or more of one character, "*", "-" or "_", with at most one space after each and
// whitespace at the end.
std::unique_ptr<MDElement> MDParser::parseHorizontalRule(MDScanner& scanner)
{
    const MDRange line = scanner.currentLineRange();
    scanner.skipWhitespace();
    const char16_t rule = scanner.nextCharacter();
    if (scanner.atEndOfLine() || (rule != u'*' && rule != u'-' && rule != u'_'))
        return nullptr;
    // Turns away most hopeless places before the line is read forward. One walk per line and
    // character answers for each place on it, which matters for a line of many list markers, where
    // every nested level asks again.
    if (!horizontalRuleCanStartAt(scanner, rule))
        return nullptr;
    std::size_t count = 0;
    // Each pass takes one rule character and at most one space. "* * *" counts 3; "*  * *" stops
    // at the second space with a count of 1 and is refused.
    do {
        scanner.advance();
        scanner.matchCharacter(u' ');
        ++count;
    } while (!scanner.atEndOfLine() && scanner.nextCharacter() == rule);
    scanner.skipWhitespace();
    if (count < 3 || !scanner.atEndOfLine())
        return nullptr;
    // Leaves the scanner at the end of its line rather than on the next one; forEachBlock moves on
    // from there. The range is the whole line, indentation included.
    return std::make_unique<MDElement>(MDElementTypeHorizontalRule, line);
}

std::unique_ptr<MDElement> MDParser::parseLinkDefinition(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    scanner.skipIndentationUpTo(3);
    const std::size_t bracket = scanner.location();
    // The length includes both brackets: for "[ab]:" it is 4, so the identifier is the 2 units
    // after the opening one.
    const std::size_t length = scanner.skipNestedBracketsWithDelimiter(u'[');
    if (length == 0 || !scanner.matchCharacter(u':'))
        return nullptr;
    const std::u16string& text = scanner.string();
    auto definition = std::make_unique<MDElement>(MDElementTypeDefinition);
    definition->setIdentifier(text.substr(bracket + 1, length - 2));
    scanner.skipWhitespace();
    const std::size_t urlStart = scanner.location();
    scanner.skipCharactersFromSet(isNotWhitespace);
    std::u16string_view url(text.data() + urlStart, scanner.location() - urlStart);
    // "<url>" loses its angle brackets. The size test also keeps front() and back() off an empty
    // address.
    if (url.size() >= 2 && url.front() == u'<' && url.back() == u'>')
        url = url.substr(1, url.size() - 2);
    definition->setHref(std::u16string(url));
    scanner.skipWhitespace();

    // The title may stand on the definition's line or on the next. Without one the rollback gives
    // the next line back, so it can start a block of its own.
    scanner.beginTransaction();
    if (scanner.atEndOfLine()) {
        scanner.advanceToNextLine();
        scanner.skipWhitespace();
    }
    bool titled = false;
    const char16_t opener = scanner.nextCharacter();
    if (!scanner.atEndOfLine() && (opener == u'"' || opener == u'\'' || opener == u'(')) {
        const char16_t closer = opener == u'(' ? u')' : opener;
        const MDRange line = scanner.currentLineRange();
        // Cannot wrap: the scanner is not at the line's end, so the line has at least one unit.
        const std::size_t last = line.end() - 1;
        // The closer must be the line's last unit and a different one from the opener, so a lone
        // quote mark is no title. Quote marks inside the title need no escape, since only the last
        // unit is compared.
        if (last > scanner.location() && text[last] == closer) {
            definition->setTitle(text.substr(scanner.location() + 1, last - scanner.location() - 1));
            scanner.setPosition(scanner.rangeIndex(), last + 1);
            titled = true;
        }
    }
    scanner.commitTransaction(titled);
    scanner.skipWhitespace();
    // Anything left on the line makes this no definition at all: "[a]: url more" is read as a
    // paragraph.
    if (!scanner.atEndOfLine())
        return nullptr;
    definition->range = {start, scanner.location() - start};
    // Counts look-aheads as well, so a change says only that a definition may be in the block;
    // addDefinitions then looks for real ones.
    ++m_definitionsMade;
    return definition;
}

// Gathers lines until a blank one or one that starts another block, then parses their spans
// together. `forced` skips the tests for the first line, so that text which looks like the start
// of a block, but which no rule took, is still accepted and the caller gets past it.
std::unique_ptr<MDElement> MDParser::parseParagraph(MDScanner& scanner, bool forced)
{
    const std::size_t start = scanner.location();
    auto paragraph = std::make_unique<MDElement>(MDElementTypeParagraph);
    std::size_t end = start;
    bool first = true;
    for (;;) {
        scanner.skipWhitespace();
        // The blank line is consumed with the paragraph. If it came first, there are no ranges and
        // the null result below gives it back.
        if (scanner.atEndOfLine()) {
            scanner.advanceToNextLine();
            break;
        }
        if (!(forced && first)) {
            const char16_t c = scanner.nextCharacter();
            if (c == u'>' && canNest())
                break;
            // The definition is parsed only to see whether it is one; the element is dropped and
            // the block loop parses it again.
            if (c == u'[' && lookAhead(scanner, [&] { return parseLinkDefinition(scanner) != nullptr; }))
                break;
            // Looks one line ahead: in "a", "b", "---" the paragraph ends before "b", which
            // becomes a header by itself.
            if (startsWithUnderlinedHeader(scanner, nullptr))
                break;
            if (c == u'#' && startsWithPrefixHeader(scanner))
                break;
            if ((m_extensions & MDFencedCodeExtension) && c == u'`'
                && lookAhead(scanner, [&] { return parseFenceOpening(scanner, nullptr); }))
                break;
            if (canNest() && startsWithListMarker(scanner))
                break;
        }
        first = false;
        addTextLineToElement(*paragraph, scanner);
        end = scanner.location();
        if (scanner.atEndOfString())
            break;
    }
    if (paragraph->innerRanges().empty())
        return nullptr;
    paragraph->range = {start, end - start};
    MDScanner content(scanner.string(), paragraph->innerRanges(), MDScanner::BorrowRanges {});
    paragraph->setChildren(m_spanParser.parseSpansInBlockElement(paragraph.get(), content));
    return paragraph;
}

// Adds the rest of the line; a comment opened on it and not closed takes the following lines
// (whole, without any block rule) up to the line that closes it.
void MDParser::addTextLineToElement(MDElement& element, MDScanner& scanner)
{
    const std::u16string& text = scanner.string();
    MDRange line = scanner.currentRange();
    element.addInnerRange(line);
    std::size_t from = line.location;
    std::size_t end = line.end();
    // Each round handles one comment. It is skipped altogether when the text is known to hold no
    // opening, which is why the flag must be true whenever that is uncertain.
    while (m_commentOpenings) {
        const std::size_t open = findByUnit(text, u"<!--", 1, from, end);
        if (open == std::u16string::npos)
            break;
        // With no "-->" left in the text, the comment takes every line after this one.
        const bool unclosed = m_commentCloses.noneFrom(text, open + 4);
        // Searched from behind the whole opening, so the dashes of "<!-->" do not close the
        // comment they open.
        const std::size_t close = unclosed ? std::u16string::npos : findByLastUnit(text, u"-->", open + 4, end);
        if (close != std::u16string::npos) {
            from = close + 3;
            continue;
        }
        bool closed = false;
        // For "a <!-- b", "- c", "d --> e" all three lines join the element and "- c" starts no
        // list. The lines are added from their very beginning, indentation included.
        while (!scanner.isLastLine()) {
            scanner.advanceToNextLine();
            line = scanner.currentLineRange();
            element.addInnerRange(line);
            const std::size_t found = unclosed ? std::u16string::npos : findByLastUnit(text, u"-->", line.location, line.end());
            if (found != std::u16string::npos) {
                // The search goes on behind the close on this later line, because another comment
                // may open there and carry the element further still.
                from = found + 3;
                end = line.end();
                closed = true;
                break;
            }
        }
        if (!closed)
            break;
    }
    scanner.skipToEndOfLine();
    scanner.advanceToNextLine();
}

namespace {

// Folds one unit at a time. Definitions are stored and references looked up in this form, so the
// case of a label does not matter.
std::u16string lowercased(const std::u16string& text)
{
    std::u16string result(text);
    for (char16_t& c : result)
        c = MDLowercase(c);
    return result;
}

} // namespace

// The definitions of one top-level block, walked breadth first; with `references`, also the
// reference links and images waiting for a definition, in the same order. Of two definitions
// of one name the later in a breadth-first walk of the whole document wins: the deeper one,
// or at one depth the later in the text.
void MDParser::addDefinitions(MDElement& block, std::size_t blockIndex, DefinitionTable& definitions,
                              std::vector<MDElement*>* references)
{
    std::vector<std::pair<MDElement*, std::size_t>> queue {{&block, 0}};
    std::size_t order = 0;
    for (std::size_t next = 0; next < queue.size(); ++next) {
        // Copied out of the queue, not referenced: adding the children below may move the queue's
        // storage.
        const auto [element, depth] = queue[next];
        if (references && (element->type == MDElementTypeLink || element->type == MDElementTypeImage)
            && element->identifier() && !element->href())
            references->push_back(element);
        if (element->type == MDElementTypeDefinition && element->identifier()) {
            // Blocks can arrive one at a time as they are written, which is not the breadth-first
            // order of the document. The rank makes the winner the same either way: a definition
            // at depth 1 of block 0 beats one at depth 0 of block 9.
            const DefinitionRank rank {depth, blockIndex, order++};
            auto [entry, added] = definitions.try_emplace(lowercased(*element->identifier()));
            if (added || entry->second.rank < rank)
                entry->second = {rank, element->href(), element->title()};
        }
        for (auto& child : element->children())
            queue.emplace_back(child.get(), depth + 1);
    }
}

void MDParser::updateLinksFromDefinitionsInDocument(MDDocument& document, DefinitionTable& definitions,
                                                    std::size_t firstBlockIndex)
{
    std::vector<MDElement*> references;
    std::size_t blockIndex = firstBlockIndex;
    for (auto& element : document.elements())
        addDefinitions(*element, blockIndex++, definitions, &references);
    // Children before their parents: an unresolved link drops its children, which may hold
    // further references (an image in the link text).
    for (auto it = references.rbegin(); it != references.rend(); ++it) {
        MDElement* reference = *it;
        // Most texts define nothing: no folded copy of every reference's label then.
        auto found = definitions.empty() ? definitions.end() : definitions.find(lowercased(*reference->identifier()));
        if (found != definitions.end()) {
            reference->setHref(found->second.href);
            reference->setTitle(found->second.title);
        } else {
            // Written as its source text, brackets and all.
            reference->type = MDElementTypeNone;
            reference->removeAllChildren();
            reference->setHref(std::nullopt);
            reference->setTitle(std::nullopt);
        }
    }
}

// Tells whether three or more rule characters run from the scanner's place to the line's end. In
// "- - - -" the dashes are at 0, 2, 4 and 6: the walk from the end sets the last start to 2 and
// the first to 0, so 4, with two dashes left, is refused. A yes is not final, since the forward
// reading still checks the details.
bool MDParser::horizontalRuleCanStartAt(const MDScanner& scanner, char16_t rule)
{
    const std::u16string& text = scanner.string();
    const MDRange line = scanner.currentLineRange();
    const std::size_t lineEnd = scanner.currentRange().end();
    RuleTail& tail = m_ruleTail;
    // The result is kept for one line and one character; any difference in text, line bounds or
    // character means a new walk.
    if (tail.text != text.data() || tail.lineStart != line.location || tail.lineEnd != lineEnd || tail.rule != rule) {
        // Walk back from the line's end over what a rule accepts: trailing whitespace, then rule
        // characters with at most one space between two of them.
        tail = RuleTail {text.data(), line.location, lineEnd, rule, lineEnd, 0, false};
        std::size_t end = lineEnd;
        while (end > line.location && MDIsWhitespace(text[end - 1]))
            --end;
        if (end > line.location && text[end - 1] == rule) {
            std::size_t start = end - 1;
            std::size_t count = 1;
            while (true) {
                // With three characters counted from the end, this is the latest place a rule can
                // begin. The walk goes on to find the earliest.
                if (count == 3) {
                    tail.lastStart = start;
                    tail.any = true;
                }
                if (start > line.location && text[start - 1] == rule)
                    start -= 1;
                else if (start > line.location + 1 && text[start - 1] == u' ' && text[start - 2] == rule)
                    start -= 2;
                else
                    break;
                ++count;
            }
            tail.firstStart = start;
        }
    }
    const std::size_t location = scanner.location();
    return tail.any && location >= tail.firstStart && location <= tail.lastStart;
}

// ---- Lists ----

bool MDParser::parseListMarker(MDScanner& scanner, ListType type)
{
    scanner.beginTransaction();
    bool matched = false;
    if (type == ListType::Bulleted) {
        const char16_t c = scanner.nextCharacter();
        matched = !scanner.atEndOfLine() && (c == u'*' || c == u'+' || c == u'-');
        if (matched) {
            scanner.advance();
            matched = scanner.matchCharacter(u' ');
        }
    } else {
        matched = scanner.skipCharactersFromSet(MDIsDecimalDigit) > 0 && scanner.matchCharacter(u'.')
            && scanner.matchCharacter(u' ');
    }
    scanner.commitTransaction(matched);
    return matched;
}

bool MDParser::startsWithListMarker(MDScanner& scanner)
{
    return lookAhead(scanner, [&] { return parseListMarker(scanner, ListType::Bulleted); })
        || lookAhead(scanner, [&] { return parseListMarker(scanner, ListType::Numbered); });
}

// The first marker fixes the type for the whole list, and a marker of the other type starts no
// further item.
std::unique_ptr<MDElement> MDParser::parseList(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    ListType type = ListType::Bulleted;
    // Only looks: the first item must still find its marker, because parseListItem reads it again.
    const bool found = lookAhead(scanner, [&] {
        scanner.skipIndentationUpTo(3);
        const char16_t c = scanner.nextCharacter();
        // Any other character is tried as a number, and parseListMarker decides whether it is one.
        type = (c == u'*' || c == u'+' || c == u'-') ? ListType::Bulleted : ListType::Numbered;
        return parseListMarker(scanner, type);
    });
    if (!found)
        return nullptr;
    auto list = std::make_unique<MDElement>(type == ListType::Bulleted ? MDElementTypeBulletedList
                                                                       : MDElementTypeNumberedList);
    while (!scanner.atEndOfString()) {
        // Looks past blank lines, because a rule such as "* * *" would otherwise be read as one
        // more item.
        if (lookAhead(scanner, [&] {
                scanner.skipEmptyLines();
                return parseHorizontalRule(scanner) != nullptr;
            }))
            break;
        auto item = attempt(scanner, [&] { return parseListItem(scanner, type); });
        if (!item)
            break;
        list->addChild(std::move(item));
    }
    if (list->children().empty())
        return nullptr;
    list->range = {start, scanner.location() - start};
    return list;
}

// Collects the item's lines in two parts: its own text first, then, from `nestedStart` on, the
// lines of a nested list and what follows it. An item is loose when a blank line separates it from
// a neighbour or parts its content; its own text is then parsed as blocks, otherwise directly as
// spans.
std::unique_ptr<MDElement> MDParser::parseListItem(MDScanner& scanner, ListType type)
{
    const std::size_t start = scanner.location();
    const std::size_t blanksBefore = scanner.skipEmptyLines();
    scanner.skipIndentationUpTo(3);
    if (!parseListMarker(scanner, type))
        return nullptr;
    bool loose = blanksBefore > 0;
    scanner.skipWhitespace();
    auto item = std::make_unique<MDElement>(MDElementTypeListItem);
    std::optional<std::size_t> nestedStart;
    std::size_t nestedIndentation = 0;

    while (!scanner.atEndOfString()) {
        // Covers the blank lines too, so when the item ends here they are given back. In "- a",
        // blank, "- b" the first item sees the blank and turns loose, and the second counts the
        // same blank through `blanksBefore`.
        scanner.beginTransaction();
        const std::size_t blank = scanner.skipEmptyLines();
        if (lookAhead(scanner, [&] { return parseHorizontalRule(scanner) != nullptr; })) {
            scanner.commitTransaction(false);
            break;
        }
        // A marker of the same type with at most one space before it is the next item of this
        // list. Two or more make it a nested one.
        if (lookAhead(scanner, [&] { return scanner.skipIndentationUpTo(1) <= 1 && parseListMarker(scanner, type); })) {
            scanner.commitTransaction(false);
            if (blank > 0)
                loose = true;
            break;
        }
        scanner.beginTransaction();
        const std::size_t indentation = scanner.skipIndentationUpTo(4);
        if (indentation >= 2 && !nestedStart && startsWithListMarker(scanner)) {
            scanner.commitTransaction(true);
            // Ends the item's own text with an empty range, placed before `nestedStart` is taken.
            // For "- a", "  - b", "  - c" the ranges are "a", empty, "- b", "- c" and the split is
            // at 2.
            item->addInnerRange({scanner.location(), 0});
            nestedStart = item->innerRanges().size();
            item->addInnerRange(scanner.currentRange());
            scanner.advanceToNextLine();
            nestedIndentation = indentation;
            scanner.commitTransaction(true);
            continue;
        }
        scanner.commitTransaction(false);
        if (blank > 0) {
            scanner.beginTransaction();
            // After a blank line only text indented by four still belongs to the item.
            if (scanner.skipIndentationUpTo(4) < 4) {
                scanner.commitTransaction(false);
                // Two rollbacks, one for the indentation and one for the blank lines, so the next
                // block starts from before the gap.
                scanner.commitTransaction(false);
                break;
            }
            scanner.commitTransaction(true);
            // Stands for the blank lines, however many there were, so that the parse of these
            // ranges sees a break between paragraphs.
            item->addInnerRange({scanner.location(), 0});
            loose = true;
        } else {
            // Removes the nested list's own indentation, so its later markers line up with the
            // first. Before a nested list begins this is zero and nothing is removed.
            scanner.skipIndentationUpTo(nestedIndentation);
        }
        if (nestedStart) {
            item->addInnerRange(scanner.currentRange());
            scanner.advanceToNextLine();
        } else {
            addTextLineToElement(*item, scanner);
        }
        scanner.commitTransaction(true);
        // A quote on the next line ends the item instead of joining its text.
        if (lookAhead(scanner, [&] { return scanner.skipIndentationUpTo(4) <= 4 && scanner.nextCharacter() == u'>'; }))
            break;
    }
    item->range = {start, scanner.location() - start};

    const std::u16string& text = scanner.string();
    const MDRangeList& ranges = item->innerRanges();
    const std::size_t split = nestedStart ? *nestedStart : ranges.size();
    // Read in place: the item's ranges do not change until it takes its children.
    const std::span<const MDRange> own = std::span<const MDRange>(ranges).first(split);
    const std::span<const MDRange> nested = std::span<const MDRange>(ranges).subspan(split);
    MDElementList children;
    if (!own.empty()) {
        if (loose) {
            children = parseNestedBlocks(text, own);
        } else {
            MDScanner content(text, own, MDScanner::BorrowRanges {});
            children = m_spanParser.parseSpansInBlockElement(item.get(), content);
        }
    }
    // Appended behind the item's own text. Without a nested list the span is empty and nothing is
    // added.
    for (auto& child : parseNestedBlocks(text, nested))
        children.push_back(std::move(child));
    item->setChildren(std::move(children));
    return item;
}

// ---- Tables ----

// How many rows of a long table are held before they are written (see parseTable).
constexpr std::size_t kTableRowsWrittenAtOnce = 256;

// The alignment line is read before the header row, because the row needs the columns it defines.
// The scanner then goes back to the first line.
std::unique_ptr<MDElement> MDParser::parseTable(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    const std::size_t firstLine = scanner.rangeIndex();
    if (scanner.isLastLine())
        return nullptr;
    scanner.advanceToNextLine();
    auto columns = parseTableHeader(scanner);
    if (!columns)
        return nullptr;
    scanner.setPosition(firstLine, start);
    auto header = parseTableRow(scanner, *columns);
    if (!header)
        return nullptr;
    header->type = MDElementTypeTableHeader;
    for (auto& cell : header->children())
        cell->type = MDElementTypeTableHeaderCell;
    // The header row left the scanner on the alignment line, which has been read already.
    scanner.advanceToNextLine();
    auto table = std::make_unique<MDElement>(MDElementTypeTable);
    // A top-level table whose blocks go to a writer as they are parsed is written a stretch of
    // rows at a time, once it is sure to be a table (a row after its header), as long as no
    // reference link was met (a row with one waits for the definitions, as a block does): the
    // rows written are dropped and their memory serves the next ones, so a long table never
    // holds all its rows at once. The element returned then writes what is left after them.
    MDElementArena* arena = MDElementArena::current();
    const bool streamed = m_blockWriter && m_depth == 0 && arena;
    // Taken after the table element is made, so a rewind frees rows but not the table they hang
    // from.
    const std::optional<MDElementArena::Mark> rowsStart = streamed ? std::optional(arena->mark()) : std::nullopt;
    bool opened = false;
    std::size_t rows = 0;
    table->addChild(std::move(header));
    while (!scanner.atEndOfString()) {
        scanner.beginTransaction();
        auto row = parseTableRow(scanner, *columns);
        scanner.commitTransaction(row != nullptr);
        if (!row)
            break;
        table->addChild(std::move(row));
        ++rows;
        // The header counts among the children: the first stretch is the header and 255 rows, each
        // later one 256 rows.
        if (rowsStart && table->children().size() >= kTableRowsWrittenAtOnce && !m_spanParser.foundReferences()) {
            // Tells the writer which ends of the table to leave out: the closing while rows may
            // follow, and the opening once an earlier stretch has written it.
            table->level = opened ? MDTableOpeningWritten | MDTableClosingLeft : MDTableClosingLeft;
            table->range = {start, scanner.location() - start};
            (*m_blockWriter)(*m_writtenDocument, *table);
            opened = true;
            // Everything made since the mark belongs to the rows just written.
            table->removeAllChildren();
            // Must follow the removal of the children: the rows have to be destroyed before their
            // memory is handed out again.
            arena->rewind(*rowsStart);
        }
    }
    // A header alone is no table, and the null result lets other rules read its lines. This cannot
    // happen after a stretch was written, since that takes at least one row.
    if (rows == 0)
        return nullptr;
    table->level = opened ? MDTableOpeningWritten : 0;
    table->range = {start, scanner.location() - start};
    return table;
}

// Reads the alignment line, one entry per column: "| :--- | ---: |" gives left and right. Outer
// pipes are optional, each column needs at least three dashes, and anything else on the line
// refuses the table.
std::optional<std::vector<MDTableCellAlignment>> MDParser::parseTableHeader(MDScanner& scanner)
{
    scanner.skipWhitespace();
    scanner.matchCharacter(u'|');
    scanner.skipWhitespace();
    std::vector<MDTableCellAlignment> columns;
    for (;;) {
        const bool left = scanner.matchCharacter(u':');
        if (scanner.skipCharactersFromSet(isDash) < 3)
            return std::nullopt;
        const bool right = scanner.matchCharacter(u':');
        scanner.skipWhitespace();
        columns.push_back(left && right ? MDTableCellAlignmentCenter
                              : left    ? MDTableCellAlignmentLeft
                              : right   ? MDTableCellAlignmentRight
                                        : MDTableCellAlignmentNone);
        if (!scanner.matchCharacter(u'|'))
            break;
        scanner.skipWhitespace();
        // A pipe at the very end closes the last column and opens no new one.
        if (scanner.atEndOfLine())
            break;
    }
    if (!scanner.atEndOfLine())
        return std::nullopt;
    return columns;
}

std::unique_ptr<MDElement> MDParser::parseTableRow(MDScanner& scanner, const std::vector<MDTableCellAlignment>& columns)
{
    const MDRange line = scanner.currentRange();
    // Held in a member because the scanner below borrows the list; its storage serves row after
    // row.
    m_rowLine.assign(1, line);
    MDScanner cellsScanner(scanner.string(), m_rowLine, MDScanner::BorrowRanges {});
    cellsScanner.skipCharactersFromSet(isWhitespaceOrPipe);
    auto cells = m_spanParser.parseSpansInTableColumns(columns, cellsScanner);
    if (!cells)
        return nullptr;
    cellsScanner.skipCharactersFromSet(isWhitespaceOrPipe);
    // Text left behind the last column means the line does not fit the table. The null result ends
    // the table there, and the line is read as another block.
    if (!cellsScanner.atEndOfString())
        return nullptr;
    auto row = std::make_unique<MDElement>(MDElementTypeTableRow, line);
    row->setChildren(std::move(*cells));
    // The cells were read with a scanner of their own, so the caller's moves only when the row is
    // accepted.
    scanner.advanceToNextLine();
    return row;
}

} // namespace tessaline
