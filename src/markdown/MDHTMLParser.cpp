#include "markdown/MDHTMLParser.h"

#include <algorithm>
#include <array>

namespace tessaline {

namespace {

bool isNameCharacter(char16_t c)
{
    return MDIsAlphanumeric(c) || c == u':' || c == u'-';
}

std::unique_ptr<MDElement> htmlElement(const MDScanner& scanner, std::size_t start)
{
    return std::make_unique<MDElement>(MDElementTypeHTML, MDRange{start, scanner.location() - start});
}

} // namespace

namespace {

constexpr std::array<std::u16string_view, MDScannerMemo::kBlockTagNames> kBlockTagNames = {
    u"p", u"div", u"h1", u"h2", u"h3", u"h4", u"h5", u"h6", u"blockquote", u"pre", u"table",
    u"dl", u"ol", u"ul", u"script", u"noscript", u"form", u"fieldset", u"iframe", u"math",
    u"ins", u"del"};

int blockTagIndex(std::u16string_view name)
{
    for (std::size_t i = 0; i < kBlockTagNames.size(); ++i)
        if (kBlockTagNames[i] == name)
            return int(i);
    return -1;
}

void moveTo(MDScanner& scanner, std::uint64_t key)
{
    scanner.setPosition(std::size_t(key >> 32), std::size_t(key & 0xFFFFFFFFu));
}

} // namespace

bool MDHTMLParser::isBlockTagName(std::u16string_view name)
{
    return blockTagIndex(name) >= 0;
}

std::unique_ptr<MDElement> MDHTMLParser::parseCommentWithScanner(MDScanner& scanner) const
{
    std::size_t start = scanner.location();
    scanner.beginTransaction();
    bool found = parseComment(scanner);
    scanner.commitTransaction(found);
    return found ? htmlElement(scanner, start) : nullptr;
}

bool MDHTMLParser::parseComment(MDScanner& scanner) const
{
    if (!scanner.matchString(u"<!--"))
        return false;
    if (scanner.atEndOfString())
        return false;
    // Once a search has run off the end, no later comment can close either.
    MDScannerMemo& memo = scanner.memo();
    const std::uint64_t from = scanner.positionKey();
    if (memo.commentCloseMissing && from >= memo.commentCloseMissingFrom)
        return false;
    for (;;) {
        if (scanner.atEndOfLine()) {
            if (scanner.atEndOfString())
                break;
            scanner.advanceToNextLine();
            continue;
        }
        scanner.skipUntil([](char16_t c) { return c == u'-'; });
        if (scanner.atEndOfLine())
            continue;
        if (scanner.matchString(u"-->"))
            return true;
        scanner.advance();
    }
    if (!memo.commentCloseMissing || from < memo.commentCloseMissingFrom) {
        memo.commentCloseMissing = true;
        memo.commentCloseMissingFrom = from;
    }
    return false;
}

std::unique_ptr<MDElement> MDHTMLParser::parseBlockTagWithScanner(MDScanner& scanner) const
{
    std::size_t start = scanner.location();
    scanner.beginTransaction();
    if (parseStrictBlockTag(scanner)) {
        scanner.commitTransaction(true);
        return htmlElement(scanner, start);
    }
    scanner.commitTransaction(false);
    scanner.beginTransaction();
    if (parseLenientBlockTag(scanner)) {
        scanner.commitTransaction(true);
        return htmlElement(scanner, start);
    }
    scanner.commitTransaction(false);
    return nullptr;
}

std::unique_ptr<MDElement> MDHTMLParser::parseInlineTagWithScanner(MDScanner& scanner) const
{
    std::size_t start = scanner.location();
    scanner.beginTransaction();
    MDRange name;
    bool found = parseInlineTag(scanner, &name);
    scanner.commitTransaction(found);
    if (!found)
        return nullptr;
    auto element = htmlElement(scanner, start);
    element->stringValue = scanner.string().substr(name.location, name.length);
    return element;
}

bool MDHTMLParser::parseBlockTagOpening(MDScanner& scanner, int* nameIndex) const
{
    if (!scanner.matchCharacter(u'<'))
        return false;
    MDRange word = scanner.nextWord();
    *nameIndex = blockTagIndex(std::u16string_view(scanner.string().data() + word.location, word.length));
    if (*nameIndex < 0)
        return false;
    scanner.setPosition(scanner.rangeIndex(), word.end());
    return true;
}

bool MDHTMLParser::parseFullBlockTagOpening(MDScanner& scanner, int* nameIndex) const
{
    if (!parseBlockTagOpening(scanner, nameIndex))
        return false;
    parseAttributes(scanner);
    scanner.skipWhitespace();
    return scanner.matchCharacter(u'>');
}

// "<", "/", optional whitespace, a block tag name, optional whitespace, ">": the name's index.
int MDHTMLParser::parseAnyBlockEndTag(MDScanner& scanner) const
{
    if (!scanner.matchString(u"</"))
        return -1;
    scanner.skipWhitespace();
    MDRange word = scanner.nextWord();
    int index = blockTagIndex(std::u16string_view(scanner.string().data() + word.location, word.length));
    if (index < 0)
        return -1;
    scanner.setPosition(scanner.rangeIndex(), word.end());
    scanner.skipWhitespace();
    return scanner.matchCharacter(u'>') ? index : -1;
}

// A block tag ends at its matching end tag; nested block tags with their own end tags,
// comments and any other tags are stepped over, and a "<" that starts none of these fails it.
// A nested tag without its end tag is taken as a plain tag, after which the enclosing tag
// scans the very path the nested one scanned: so the nesting is followed with a stack of its
// own, and an unclosed tag hands the end tags it saw on to the tag around it.
bool MDHTMLParser::parseStrictBlockTag(MDScanner& scanner) const
{
    MDScannerMemo& memo = scanner.memo();
    const std::uint64_t firstKey = scanner.positionKey();
    if (auto it = memo.strictBlockTags.find(firstKey); it != memo.strictBlockTags.end()) {
        if (it->second.kind != MDScannerMemo::StrictBlockTag::Closed)
            return false;
        moveTo(scanner, it->second.end);
        return true;
    }
    struct Frame {
        int name;
        std::uint64_t key;
        MDScannerMemo::EndTagRecord seen;
    };
    std::vector<Frame> frames;
    auto push = [&](int name, std::uint64_t key) {
        Frame frame{name, key, {}};
        frame.seen.fill(MDScannerMemo::kNone);
        frames.push_back(frame);
    };
    int name = -1;
    if (!parseFullBlockTagOpening(scanner, &name)) {
        memo.strictBlockTags[firstKey] = {MDScannerMemo::StrictBlockTag::NotATag, MDScannerMemo::kNone, 0};
        return false;
    }
    push(name, firstKey);

    // The innermost frame closed at `end`: the frame around it goes on from there.
    auto close = [&](std::uint64_t end) {
        memo.strictBlockTags[frames.back().key] = {MDScannerMemo::StrictBlockTag::Closed, end, 0};
        frames.pop_back();
        moveTo(scanner, end);
    };
    // The innermost frame (or a nested tag known to be unclosed, `record` being what it saw)
    // runs off without its end tag: each enclosing frame ends at its own name's first end tag
    // on that path, or fails in turn.
    auto fail = [&](MDScannerMemo::EndTagRecord record, bool innermostIsFrame) {
        if (innermostIsFrame) {
            memo.endTagRecords.push_back(record);
            memo.strictBlockTags[frames.back().key] = {MDScannerMemo::StrictBlockTag::Unclosed, MDScannerMemo::kNone,
                                                       memo.endTagRecords.size() - 1};
            frames.pop_back();
        }
        while (!frames.empty()) {
            Frame& frame = frames.back();
            if (record[frame.name] != MDScannerMemo::kNone) {
                close(record[frame.name]);
                return;
            }
            for (std::size_t i = 0; i < record.size(); ++i)
                if (frame.seen[i] == MDScannerMemo::kNone)
                    frame.seen[i] = record[i];
            record = frame.seen;
            memo.endTagRecords.push_back(record);
            memo.strictBlockTags[frame.key] = {MDScannerMemo::StrictBlockTag::Unclosed, MDScannerMemo::kNone,
                                               memo.endTagRecords.size() - 1};
            frames.pop_back();
        }
    };

    while (!frames.empty()) {
        scanner.skipUntil([](char16_t c) { return c == u'<'; });
        if (scanner.atEndOfLine()) {
            if (scanner.atEndOfString())
                fail(frames.back().seen, true);
            else
                scanner.advanceToNextLine();
            continue;
        }
        const std::uint64_t key = scanner.positionKey();
        scanner.beginTransaction();
        int endName = parseAnyBlockEndTag(scanner);
        const std::uint64_t afterEndTag = scanner.positionKey();
        scanner.commitTransaction(false);
        if (endName >= 0) {
            if (endName == frames.back().name) {
                close(afterEndTag);
                continue;
            }
            if (frames.back().seen[endName] == MDScannerMemo::kNone)
                frames.back().seen[endName] = afterEndTag;
        }
        auto known = memo.strictBlockTags.find(key);
        if (known != memo.strictBlockTags.end()) {
            if (known->second.kind == MDScannerMemo::StrictBlockTag::Closed) {
                moveTo(scanner, known->second.end);
                continue;
            }
            if (known->second.kind == MDScannerMemo::StrictBlockTag::Unclosed) {
                fail(memo.endTagRecords[known->second.record], false);
                continue;
            }
        } else {
            scanner.beginTransaction();
            int nested = -1;
            if (parseFullBlockTagOpening(scanner, &nested)) {
                scanner.commitTransaction(true);
                push(nested, key);
                continue;
            }
            scanner.commitTransaction(false);
            memo.strictBlockTags[key] = {MDScannerMemo::StrictBlockTag::NotATag, MDScannerMemo::kNone, 0};
        }
        scanner.beginTransaction();
        if (parseComment(scanner)) {
            scanner.commitTransaction(true);
            continue;
        }
        scanner.commitTransaction(false);
        scanner.beginTransaction();
        MDRange tagName;
        if (parseInlineTag(scanner, &tagName)) {
            scanner.commitTransaction(true);
            continue;
        }
        scanner.commitTransaction(false);
        fail(frames.back().seen, true);
    }
    const MDScannerMemo::StrictBlockTag& result = memo.strictBlockTags[firstKey];
    if (result.kind != MDScannerMemo::StrictBlockTag::Closed)
        return false;
    moveTo(scanner, result.end);
    return true;
}

bool MDHTMLParser::parseLenientBlockTag(MDScanner& scanner) const
{
    int name = -1;
    if (!parseBlockTagOpening(scanner, &name))
        return false;
    if (scanner.nextCharacter() != u'>') {
        // Once a search has run off the end, no later block tag finds a ">" either.
        MDScannerMemo& memo = scanner.memo();
        const std::uint64_t from = scanner.positionKey();
        if (memo.greaterThanMissingFrom != MDScannerMemo::kNone && from >= memo.greaterThanMissingFrom)
            return false;
        for (;;) {
            scanner.skipUntil([](char16_t c) { return c == u'>'; });
            if (!scanner.atEndOfLine())
                break;
            if (scanner.atEndOfString()) {
                memo.greaterThanMissingFrom = std::min(memo.greaterThanMissingFrom, from);
                return false;
            }
            scanner.advanceToNextLine();
        }
    }
    for (;;) {
        if (scanner.isLastLine()) {
            scanner.skipToEndOfLine();
            return true;
        }
        scanner.advanceToNextLine();
        if (scanner.currentLineRange().length == 0)
            return true;
    }
}

bool MDHTMLParser::parseInlineTag(MDScanner& scanner, MDRange* name) const
{
    if (!scanner.matchCharacter(u'<'))
        return false;
    scanner.matchCharacter(u'/');
    *name = parseName(scanner);
    if (name->length == 0)
        return false;
    parseAttributes(scanner);
    scanner.skipWhitespace();
    scanner.matchCharacter(u'/');
    return scanner.matchCharacter(u'>');
}

MDRange MDHTMLParser::parseName(MDScanner& scanner) const
{
    std::size_t start = scanner.location();
    scanner.skipCharactersFromSet(isNameCharacter);
    return {start, scanner.location() - start};
}

bool MDHTMLParser::parseString(MDScanner& scanner) const
{
    char16_t quote = scanner.nextCharacter();
    if (quote != u'"' && quote != u'\'')
        return false;
    scanner.advance();
    for (;;) {
        scanner.skipUntil([quote](char16_t c) { return c == quote; });
        if (scanner.atEndOfLine()) {
            if (scanner.atEndOfString())
                return false;
            scanner.advanceToNextLine();
            continue;
        }
        scanner.advance();
        return true;
    }
}

bool MDHTMLParser::parseAttributeValue(MDScanner& scanner) const
{
    std::size_t skipped = scanner.skipUntil([](char16_t c) {
        return MDIsWhitespaceOrNewline(c) || c == u'"' || c == u'\'' || c == u'=' || c == u'>' || c == u'<'
            || c == u'`';
    });
    return skipped > 0;
}

void MDHTMLParser::parseAttributes(MDScanner& scanner) const
{
    if (scanner.skipWhitespaceAndNewlines() == 0)
        return;
    for (;;) {
        if (parseName(scanner).length == 0)
            return;
        scanner.beginTransaction();
        scanner.skipWhitespace();
        if (scanner.matchCharacter(u'=')) {
            scanner.commitTransaction(true);
            scanner.skipWhitespace();
            scanner.beginTransaction();
            bool quoted = parseString(scanner);
            scanner.commitTransaction(quoted);
            if (!quoted && !parseAttributeValue(scanner))
                return;
        } else {
            scanner.commitTransaction(false);
        }
        if (scanner.skipWhitespaceAndNewlines() == 0)
            return;
    }
}

} // namespace tessaline
