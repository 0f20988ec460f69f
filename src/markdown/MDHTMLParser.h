#pragma once
// Finds where raw HTML in Markdown begins and ends, without building any HTML tree: block
// elements at the start of a line, single tags and comments in running text. Every piece it
// recognises becomes an element of type MDElementTypeHTML whose range the generator copies.

#include "markdown/MDScanner.h"

namespace tessaline {

// Where the last "-->" of a whole text starts, looked for once, from the text's end, the first
// time a comment's close is searched for. A comment whose search starts after it finds no close
// on any scanner's lines (each of them a stretch of the text, in its order), and is refused
// without a search: a paragraph of "<!--" was otherwise read to its end by the block rule, by
// the inline rule and for the lines a comment takes.
class MDCommentCloses {
public:
    // The text the parse reads (its scanners' string) and, when it is all ASCII, the bytes it
    // was converted from (read instead of its units); null for none.
    void setText(const std::u16string* text, std::string_view asciiBytes)
    {
        m_text = text;
        m_asciiBytes = text && asciiBytes.size() == text->size() ? asciiBytes : std::string_view();
        m_known = false;
    }
    // Whether no "-->" of `text` starts at `from` or after it; false for any other text than
    // the one set.
    bool noneFrom(const std::u16string& text, std::size_t from);

private:
    const std::u16string* m_text = nullptr;
    std::string_view m_asciiBytes;
    bool m_known = false;
    // The start of the last "-->", or npos.
    std::size_t m_last = 0;
};

class MDHTMLParser {
public:
    // What the text's comment closes are, for the texts it names; null for none.
    void setCommentCloses(MDCommentCloses* closes) { m_commentCloses = closes; }

    std::unique_ptr<MDElement> parseCommentWithScanner(MDScanner& scanner) const;
    // The strict form (matching end tag, nested blocks) first, else the lenient form that
    // runs to the next empty line.
    std::unique_ptr<MDElement> parseBlockTagWithScanner(MDScanner& scanner) const;
    // stringValue of the element is the tag name.
    std::unique_ptr<MDElement> parseInlineTagWithScanner(MDScanner& scanner) const;

    static bool isBlockTagName(std::u16string_view name);
    // The index of a block tag name given in ASCII (as the end tag records count them), or -1.
    static int blockTagIndexOfASCII(std::string_view name);
    // The name of each index, for MDScannerMemo::kBlockTagNames of them.
    static std::u16string_view blockTagName(std::size_t index);
    // Whether the comment whose "<!--" is at the cursor is known to find no close: an earlier
    // search from before it ran off the end of the text.
    static bool commentKnownUnclosed(MDScanner& scanner);

private:
    bool parseComment(MDScanner& scanner) const;
    bool parseStrictBlockTag(MDScanner& scanner) const;
    // Where the last "</" of the scanner's lines stands (MDScanner::positionKey), or kNone.
    static std::uint64_t lastEndTagOpening(MDScanner& scanner);
    // Where the last end tag of the block tag name with this index stands, or kNone.
    std::uint64_t lastEndTagOf(MDScanner& scanner, int name) const;
    int parseAnyBlockEndTag(MDScanner& scanner) const;
    bool parseLenientBlockTag(MDScanner& scanner) const;
    bool parseBlockTagOpening(MDScanner& scanner, int* nameIndex) const;
    bool parseFullBlockTagOpening(MDScanner& scanner, int* nameIndex) const;
    bool parseInlineTag(MDScanner& scanner, MDRange* name) const;
    MDRange parseName(MDScanner& scanner) const;
    bool parseString(MDScanner& scanner) const;
    bool parseAttributeValue(MDScanner& scanner) const;
    void parseAttributes(MDScanner& scanner) const;

    MDCommentCloses* m_commentCloses = nullptr;
};

} // namespace tessaline
