#pragma once
// Parses the inline content of one block (a header, paragraph, tight list item, link text or
// table cell) handed over as a scanner over exactly its content pieces: text runs, emphasis,
// strikethrough, code spans, breaks, escapes, entities, inline HTML, links and images.

#include "markdown/MDHTMLParser.h"
#include "markdown/MDMarkdown.h"

#include <array>
#include <optional>
#include <vector>

namespace tessaline {

class MDSpanParser {
public:
    explicit MDSpanParser(MDExtensionFlags extensions);

    MDElementList parseSpansInBlockElement(MDElement* blockElement, MDScanner& scanner);
    // The cells of one table row, or none when the line does not give every column a cell.
    std::optional<MDElementList> parseSpansInTableColumns(const std::vector<MDTableCellAlignment>& columns,
                                                          MDScanner& scanner);

    // Whether any reference link or image was found since creation: without one there is
    // nothing to resolve.
    bool foundReferences() const { return m_foundReferences; }
    // The bytes of the text at `units` (one per unit, all ASCII), which the parser may read
    // instead of the units for what needs only ASCII: the same characters from half the
    // memory. Scanners over any other text read their units. Null and empty for none.
    void setASCIISource(const char16_t* units, std::string_view bytes)
    {
        m_asciiUnits = units;
        m_asciiBytes = bytes;
    }
    // What the text's comment closes are (MDHTMLParser::setCommentCloses); null for none.
    void setCommentCloses(MDCommentCloses* closes) { m_htmlParser.setCommentCloses(closes); }

    static bool isEscapableCharacter(char16_t c);
    static std::u16string stringWithBackslashEscapesRemoved(std::u16string_view text);

private:
    enum class TestKind { EndOfString, Strikethrough, Emphasis, TableCell };
    struct CloseTest {
        TestKind kind;
        char16_t delimiter = 0;
        int remaining = 0;
    };

    std::optional<MDElementList> parseWithScanner(MDScanner& scanner, CloseTest& test);
    bool runTest(MDScanner& scanner, CloseTest& test) const;
    std::uint32_t loopMemoKey(const CloseTest& test) const;
    bool isSpecial(char16_t c) const { return c < 128 && m_special[c]; }
    std::unique_ptr<MDElement> parseNextElement(MDScanner& scanner);
    bool isPlainLeftAngleBracket(MDScanner& scanner) const;
    static bool isPlainBeforeUnit(char16_t next);

    std::unique_ptr<MDElement> parseStrikethrough(MDScanner& scanner);
    static std::uint64_t lastStrikethroughClose(MDScanner& scanner);
    std::unique_ptr<MDElement> parseEmAndStrong(MDScanner& scanner);
    std::unique_ptr<MDElement> parseCodeSpan(MDScanner& scanner);
    std::unique_ptr<MDElement> parseLineBreak(MDScanner& scanner);
    std::unique_ptr<MDElement> parseBackslashEscape(MDScanner& scanner);
    std::unique_ptr<MDElement> parseAmpersand(MDScanner& scanner);
    std::unique_ptr<MDElement> parseLeftAngleBracket(MDScanner& scanner);

    std::unique_ptr<MDElement> parseLink(MDScanner& scanner);
    std::unique_ptr<MDElement> parseInlineLink(MDScanner& scanner);
    bool scanLinkDestination(MDScanner& scanner, std::size_t* urlEnd, std::optional<std::u16string>* title);
    bool scanLinkTitle(MDScanner& scanner, std::optional<std::u16string>* title);
    bool scanLinkDestinationOnLongLine(MDScanner& scanner, std::size_t* urlEnd, std::optional<std::u16string>* title);
    // Lines longer than this get an index for their inline links.
    static constexpr std::size_t kLongLine = 256;
    // Texts up to this long that follow an entity are copied into it rather than kept apart.
    static constexpr std::size_t kJoinedTextLength = 16;
    std::unique_ptr<MDElement> parseReferenceLink(MDScanner& scanner);
    std::optional<MDRangeList> parseLinkTextBody(MDScanner& scanner);
    MDScannerMemo::BracketMatch matchBracketsFrom(MDScanner& scanner);
    std::unique_ptr<MDElement> parseImage(MDScanner& scanner);
    std::unique_ptr<MDElement> parseAutomaticLink(MDScanner& scanner);
    std::unique_ptr<MDElement> parseAutomaticEmailLink(MDScanner& scanner);
    std::unique_ptr<MDElement> parseAutolinkEmailAddress(MDScanner& scanner);
    std::unique_ptr<MDElement> parseAutolinkURL(MDScanner& scanner);
    std::unique_ptr<MDElement> parseAutolinkWWWURL(MDScanner& scanner);
    bool parseAutolinkDomain(MDScanner& scanner) const;
    void parseAutolinkPath(MDScanner& scanner) const;

    MDExtensionFlags m_extensions;
    MDHTMLParser m_htmlParser;
    MDElement* m_blockElement = nullptr;
    bool m_parseEm = true;
    bool m_parseStrong = true;
    bool m_parseLinks = true;
    bool m_parseImages = true;
    // Strikethrough content is never searched for a further strikethrough: every failed inner
    // opener would otherwise rescan the rest of the text once per enclosing opener.
    bool m_parseStrikethrough = true;
    std::size_t m_textRunStart = 0;
    bool m_foundReferences = false;
    const char16_t* m_asciiUnits = nullptr;
    std::string_view m_asciiBytes;
    // What the last code span that found no close learnt: after the opening run that ends at
    // `runEnd`, no backquote run is longer than `longestAfter`. Every later try that starts
    // inside the same opening run (each one character further, as a failed try leaves one
    // character behind as text) is answered from it instead of rescanning the rest.
    struct UnclosedCodeSpan {
        const void* scanner = nullptr;
        const MDRange* ranges = nullptr;
        std::size_t rangeCount = 0;
        std::size_t rangeIndex = 0;
        std::size_t runStart = 0;
        std::size_t runEnd = 0;
        std::size_t longestAfter = 0;
    };
    UnclosedCodeSpan m_unclosedCodeSpan;

    std::array<bool, 128> m_special{};
    // Where a loop whose close needs a delimiter (or the end of the text) stops to try an
    // element or its close: at a special character, unless it is a single space, a "!" without
    // a "[" after it, a "~" without a second one or a "|" (which only a table cell's close
    // looks for), none of which can start or close anything there.
    // After the last place a strikethrough can close, no "~" opens or closes one, and none is
    // stopped at.
    struct RunningTextStop {
        const std::array<bool, 128>* special;
        bool operator()(char16_t c, char16_t next) const
        {
            return c < 128 && (*special)[c] && (c != u' ' || next == u' ') && (c != u'!' || next == u'[')
                && (c != u'~' || next == u'~');
        }
    };
    RunningTextStop runningTextStop(bool tildes = true) const { return {tildes ? &m_runningSpecial : &m_runningSpecialButTilde}; }
    // scanner.skipUntilPair(runningTextStop(tildes)), sixteen characters at a time along a long
    // stretch of text.
    std::size_t skipRunningText(MDScanner& scanner, bool tildes = true) const;
    // The running special characters that stop it alone, whatever follows them (not " ", "!"
    // or "~"), for the sixteen at a time.
    static constexpr std::size_t kRunningSingles = 12;
    std::array<char16_t, kRunningSingles> m_runningSingles {};
    std::size_t m_runningSingleCount = 0;
    // The special characters without "|", and without "~" as well.
    std::array<bool, 128> m_runningSpecial {};
    std::array<bool, 128> m_runningSpecialButTilde {};
    // The elements the inline loops now under way have gathered, innermost last; kept for the
    // whole parse so that no loop allocates a list of its own while it gathers.
    MDGatheredElements m_gathered;
    std::vector<std::uint64_t> m_openBrackets;
};

} // namespace tessaline
