#pragma once
// Turns Markdown source into the block tree of an MDDocument: headers, quotes, code blocks,
// rules, lists, tables, link definitions, raw HTML blocks and paragraphs. The inline content
// of each block goes to the span parser; reference links are resolved at the end.

#include "markdown/MDDocument.h"
#include "markdown/MDHTMLParser.h"
#include "markdown/MDMarkdown.h"
#include "markdown/MDSpanParser.h"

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

    MDExtensionFlags extensions() const { return m_extensions; }

    // Tabs become 1 to 4 spaces, up to the next multiple of 4 columns; only LF restarts the
    // column count.
    static std::u16string removeTabsFromString(std::u16string_view text);
    static std::u16string removeTabsFromString(std::u16string&& text);

private:
    std::unique_ptr<MDDocument> parseDocument(std::unique_ptr<MDDocument> document);

    enum class ListType { Bulleted = 0, Numbered = 1 };

    MDElementList parseElementsWithScanner(MDScanner& scanner);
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
    void updateLinksFromDefinitionsInDocument(MDDocument& document);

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
    MDElementList parseNestedBlocks(const std::u16string& text, const std::vector<MDRange>& ranges);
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
    // The line of the table row being read, kept so that each row does not allocate its own.
    std::vector<MDRange> m_rowLine;
};

} // namespace tessaline
