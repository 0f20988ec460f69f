#include "markdown/MDHTMLParser.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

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
    using StrictBlockTag = MDScannerMemo::StrictBlockTag;
    using EndTagRecord = MDScannerMemo::EndTagRecord;
    MDScannerMemo& memo = scanner.memo();
    const std::uint64_t firstKey = scanner.positionKey();
    if (const StrictBlockTag* known = memo.strictBlockTags.find(firstKey)) {
        if (known->kind != StrictBlockTag::Closed)
            return false;
        moveTo(scanner, known->end);
        return true;
    }
    // The end tags a frame saw are kept apart, on a stack of their own, and only once it sees
    // one: a run of nested tags mostly sees none, and a record per frame would make each
    // "<div>" of such a run cost a record's size. A frame gets its record while it is the
    // innermost one, so records come and go in the order of the frames.
    struct Frame {
        int name;
        std::uint64_t key;
        std::size_t seen; // index into `records`, or kNoRecord
    };
    constexpr std::size_t kNoRecord = std::numeric_limits<std::size_t>::max();
    const EndTagRecord empty = MDScannerMemo::emptyEndTagRecord();
    std::vector<Frame> frames;
    std::vector<EndTagRecord> records;
    auto seenBy = [&](const Frame& frame) -> const EndTagRecord& {
        return frame.seen == kNoRecord ? empty : records[frame.seen];
    };
    auto ownRecord = [&](Frame& frame) -> EndTagRecord& {
        if (frame.seen == kNoRecord) {
            records.push_back(empty);
            frame.seen = records.size() - 1;
        }
        return records[frame.seen];
    };
    auto pop = [&]() {
        if (frames.back().seen != kNoRecord)
            records.pop_back();
        frames.pop_back();
    };
    int name = -1;
    if (!parseFullBlockTagOpening(scanner, &name)) {
        memo.strictBlockTags[firstKey] = {StrictBlockTag::NotATag, MDScannerMemo::kNone, 0};
        return false;
    }
    frames.push_back({name, firstKey, kNoRecord});

    // The innermost frame closed at `end`: the frame around it goes on from there.
    auto close = [&](std::uint64_t end) {
        memo.strictBlockTags[frames.back().key] = {StrictBlockTag::Closed, end, 0};
        pop();
        moveTo(scanner, end);
    };
    // The innermost frame (or a nested tag known to be unclosed, `record` being what it saw)
    // runs off without its end tag: each enclosing frame ends at its own name's first end tag
    // on that path, or fails in turn.
    auto fail = [&](EndTagRecord record, bool innermostIsFrame) {
        if (innermostIsFrame) {
            memo.strictBlockTags[frames.back().key] = {StrictBlockTag::Unclosed, MDScannerMemo::kNone,
                                                       memo.storeEndTagRecord(record)};
            pop();
        }
        while (!frames.empty()) {
            Frame& frame = frames.back();
            if (record[frame.name] != MDScannerMemo::kNone) {
                close(record[frame.name]);
                return;
            }
            if (frame.seen != kNoRecord) {
                const EndTagRecord& seen = records[frame.seen];
                for (std::size_t i = 0; i < record.size(); ++i)
                    if (seen[i] != MDScannerMemo::kNone)
                        record[i] = seen[i];
            }
            memo.strictBlockTags[frame.key] = {StrictBlockTag::Unclosed, MDScannerMemo::kNone,
                                               memo.storeEndTagRecord(record)};
            pop();
        }
    };

    while (!frames.empty()) {
        scanner.skipUntil([](char16_t c) { return c == u'<'; });
        if (scanner.atEndOfLine()) {
            if (scanner.atEndOfString())
                fail(seenBy(frames.back()), true);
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
            if (seenBy(frames.back())[endName] == MDScannerMemo::kNone)
                ownRecord(frames.back())[endName] = afterEndTag;
        }
        if (const StrictBlockTag* known = memo.strictBlockTags.find(key)) {
            if (known->kind == StrictBlockTag::Closed) {
                moveTo(scanner, known->end);
                continue;
            }
            if (known->kind == StrictBlockTag::Unclosed) {
                fail(memo.endTagRecords[known->record], false);
                continue;
            }
        } else {
            scanner.beginTransaction();
            int nested = -1;
            if (parseFullBlockTagOpening(scanner, &nested)) {
                scanner.commitTransaction(true);
                frames.push_back({nested, key, kNoRecord});
                continue;
            }
            scanner.commitTransaction(false);
            memo.strictBlockTags[key] = {StrictBlockTag::NotATag, MDScannerMemo::kNone, 0};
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
        fail(seenBy(frames.back()), true);
    }
    const StrictBlockTag& result = memo.strictBlockTags[firstKey];
    if (result.kind != StrictBlockTag::Closed)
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
