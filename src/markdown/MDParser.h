#pragma once
// Turns Markdown source into the block tree of an MDDocument: headers, quotes, code blocks,
// rules, lists, tables, link definitions, raw HTML blocks and paragraphs. The inline content
// of each block goes to the span parser; reference links are resolved at the end.

#include "markdown/MDDocument.h"
#include "markdown/MDHTMLParser.h"
#include "markdown/MDMarkdown.h"
#include "markdown/MDSpanParser.h"

#include <compare>
#include <functional>
#include <unordered_map>

namespace tessaline {

class MDParser {
public:
    // Quotes and lists nest at most this deep; deeper markers are text, so no input can
    // exhaust the stack.
    static constexpr unsigned kMaximumNestingDepth = 32;

    explicit MDParser(MDExtensionFlags extensions);

    // Never fails: whatever matches no rule is text.
    std::unique_ptr<MDDocument> parseMarkdown(std::u16string_view markdown);
    // The same for a text the caller gives up: a text without tabs becomes the document's
    // source as it is, without a copy.
    std::unique_ptr<MDDocument> parseMarkdown(std::u16string&& markdown);
    std::unique_ptr<MDDocument> parseMarkdown(const char16_t* markdown) { return parseMarkdown(std::u16string_view(markdown)); }

    // For a caller that writes each top-level block as soon as it is parsed, so that the tree
    // of the whole text never has to exist at once: `write` gets, in order, every block that is
    // final when parsed (no reference link met so far in the text), and the memory of the
    // current element arena is used again after each. From the first block with a reference
    // link on, the blocks stay in the returned document, resolved against every definition of
    // the text, for the caller to write after them. A long table comes in parts, a stretch of
    // rows each, whose `level` says which of the table's markup a part leaves out
    // (MDTableOpeningWritten, MDTableClosingLeft); its last part may be among the blocks kept.
    using BlockWriter = std::function<void(const MDDocument& document, const MDElement& block)>;
    std::unique_ptr<MDDocument> parseMarkdown(std::u16string&& markdown, const BlockWriter& write);
    // The same for a text without tabs whose lines the caller found as
    // MDScanner::lineRangesOfString finds them; they are read where they are, until this returns.
    // `facts`, when given, are what the caller learnt of the text on the way.
    std::unique_ptr<MDDocument> parseMarkdown(std::u16string&& markdown, std::span<const MDRange> lines, const BlockWriter& write,
                                              const MDTextFacts* facts = nullptr);

    MDExtensionFlags extensions() const { return m_extensions; }

    // Tabs become 1 to 4 spaces, up to the next multiple of 4 columns; only LF restarts the
    // column count.
    static std::u16string removeTabsFromString(std::u16string_view text);
    static std::u16string removeTabsFromString(std::u16string&& text);

private:
    std::unique_ptr<MDDocument> parseDocument(std::unique_ptr<MDDocument> document);
    std::unique_ptr<MDDocument> parseBlocks(std::unique_ptr<MDDocument> document, MDScanner& scanner, const BlockWriter& write);

    enum class ListType { Bulleted = 0, Numbered = 1 };

    MDElementList parseElementsWithScanner(MDScanner& scanner);
    // Hands each block the scanner's lines make to `add`, in order.
    template <typename Add>
    void forEachBlock(MDScanner& scanner, Add add);
    std::unique_ptr<MDElement> parseBlockElementWithScanner(MDScanner& scanner);
    std::unique_ptr<MDElement> parseHTML(MDScanner& scanner);
    std::unique_ptr<MDElement> parsePrefixHeader(MDScanner& scanner);
    std::unique_ptr<MDElement> parseUnderlinedHeader(MDScanner& scanner);
    std::unique_ptr<MDElement> parseBlockquote(MDScanner& scanner);
    std::unique_ptr<MDElement> parseCodeBlock(MDScanner& scanner);
    std::unique_ptr<MDElement> parseFencedCodeBlock(MDScanner& scanner);
    std::unique_ptr<MDElement> parseHorizontalRule(MDScanner& scanner);
    std::unique_ptr<MDElement> parseLinkDefinition(MDScanner& scanner);
    std::unique_ptr<MDElement> parseParagraph(MDScanner& scanner, bool forced);
    void addTextLineToElement(MDElement& element, MDScanner& scanner);
    MDElementList parseCodeLinesWithScanner(MDScanner& scanner);
    // Where a definition stands in a breadth-first walk of the document: its depth, then its
    // top-level block and its place in that block's walk.
    struct DefinitionRank {
        std::size_t depth;
        std::size_t block;
        std::size_t order;
        auto operator<=>(const DefinitionRank&) const = default;
    };
    struct Definition {
        DefinitionRank rank;
        std::optional<std::u16string> href;
        std::optional<std::u16string> title;
    };
    // By lower-cased name.
    using DefinitionTable = std::unordered_map<std::u16string, Definition>;
    static void addDefinitions(MDElement& block, std::size_t blockIndex, DefinitionTable& definitions,
                               std::vector<MDElement*>* references);
    // Resolves the document's references against its definitions and those already in
    // `definitions`; the document's first block is top-level block `firstBlockIndex` of the text.
    void updateLinksFromDefinitionsInDocument(MDDocument& document, DefinitionTable& definitions,
                                              std::size_t firstBlockIndex);

    // Lists and tables.
    bool parseListMarker(MDScanner& scanner, ListType type);
    bool startsWithListMarker(MDScanner& scanner);
    std::unique_ptr<MDElement> parseList(MDScanner& scanner);
    std::unique_ptr<MDElement> parseListItem(MDScanner& scanner, ListType type);
    std::unique_ptr<MDElement> parseTable(MDScanner& scanner);
    std::optional<std::vector<MDTableCellAlignment>> parseTableHeader(MDScanner& scanner);
    std::unique_ptr<MDElement> parseTableRow(MDScanner& scanner, const std::vector<MDTableCellAlignment>& columns);

    // Whether a rule matches here, leaving the scanner as it was.
    template <typename Rule>
    bool lookAhead(MDScanner& scanner, Rule rule)
    {
        scanner.beginTransaction();
        bool matched = rule();
        scanner.commitTransaction(false);
        return matched;
    }
    // The blocks of a quote's or an item's content, read over its ranges where they lie.
    MDElementList parseNestedBlocks(const std::u16string& text, std::span<const MDRange> ranges);
    bool canNest() const { return m_depth < kMaximumNestingDepth; }

    // Where, on one line, a horizontal rule of one character could start: the rule is a
    // property of the line's tail, so it is worked out once per line rather than once per place
    // a rule is tried (a line of nested list markers tries one at every marker).
    struct RuleTail {
        const char16_t* text = nullptr;
        std::size_t lineStart = 0;
        std::size_t lineEnd = 0;
        char16_t rule = 0;
        std::size_t firstStart = 0; // the earliest start of a rule that runs to the line's end
        std::size_t lastStart = 0;  // the latest start that still has three rule characters
        bool any = false;
    };
    bool horizontalRuleCanStartAt(const MDScanner& scanner, char16_t rule);

    MDExtensionFlags m_extensions;
    RuleTail m_ruleTail;
    MDHTMLParser m_htmlParser;
    MDSpanParser m_spanParser;
    unsigned m_depth = 0;
    // Link definitions made so far, look-aheads included.
    std::size_t m_definitionsMade = 0;
    // The line of the table row being read, kept so that each row does not allocate its own.
    std::vector<MDRange> m_rowLine;
    // While top-level blocks are handed to a writer as they are parsed: the writer and the
    // document, so that a long table is written a stretch of rows at a time.
    const BlockWriter* m_blockWriter = nullptr;
    const MDDocument* m_writtenDocument = nullptr;
    // False once the text is known to hold no "<!": its lines are not searched for comments.
    bool m_commentOpenings = true;
    // Where the text's last comment close stands, for the parse of a text with its facts.
    MDCommentCloses m_commentCloses;
};

} // namespace tessaline
