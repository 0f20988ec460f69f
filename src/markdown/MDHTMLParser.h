#pragma once
// Finds where raw HTML in Markdown begins and ends, without building any HTML tree: block
// elements at the start of a line, single tags and comments in running text. Every piece it
// recognises becomes an element of type MDElementTypeHTML whose range the generator copies.

#include "markdown/MDScanner.h"

namespace tessaline {

class MDHTMLParser {
public:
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
};

} // namespace tessaline
