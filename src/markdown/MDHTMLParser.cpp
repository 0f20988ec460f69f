#include "markdown/MDHTMLParser.h"

#include "markdown/MDSearch.h"

#include <algorithm>
#include <array>
#include <deque>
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

// The names of each length (none is longer than "blockquote"), as indexes into kBlockTagNames
// ending with -1: a text of tags asks for every tag's name.
constexpr std::array<std::array<signed char, 10>, 11> kBlockTagNamesByLength = [] {
    std::array<std::array<signed char, 10>, 11> table {};
    for (auto& names : table)
        names.fill(-1);
    for (std::size_t i = 0; i < kBlockTagNames.size(); ++i) {
        auto& names = table[kBlockTagNames[i].size()];
        std::size_t slot = 0;
        while (names[slot] >= 0)
            ++slot;
        names[slot] = static_cast<signed char>(i);
    }
    return table;
}();

int blockTagIndex(std::u16string_view name)
{
    if (name.empty() || name.size() >= kBlockTagNamesByLength.size())
        return -1;
    for (const signed char i : kBlockTagNamesByLength[name.size()]) {
        if (i < 0)
            break;
        const std::u16string_view candidate = kBlockTagNames[std::size_t(i)];
        if (candidate[0] == name[0] && candidate == name)
            return i;
    }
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

namespace {

// Each name of up to eight characters as one number, a byte per character from the lowest:
// a text of end tags asks for every tag's name.
constexpr std::uint64_t packedName(std::u16string_view name)
{
    std::uint64_t key = 0;
    for (std::size_t k = 0; k < name.size() && k < 8; ++k)
        key |= std::uint64_t(name[k] & 0xFF) << (8 * k);
    return key;
}

constexpr std::array<std::uint64_t, MDScannerMemo::kBlockTagNames> kPackedBlockTagNames = [] {
    std::array<std::uint64_t, MDScannerMemo::kBlockTagNames> keys {};
    for (std::size_t i = 0; i < kBlockTagNames.size(); ++i)
        keys[i] = packedName(kBlockTagNames[i]);
    return keys;
}();

} // namespace

std::u16string_view MDHTMLParser::blockTagName(std::size_t index)
{
    return index < kBlockTagNames.size() ? kBlockTagNames[index] : std::u16string_view();
}

int MDHTMLParser::blockTagIndexOfASCII(std::string_view name)
{
    const std::size_t length = name.size();
    if (length == 0 || length >= kBlockTagNamesByLength.size())
        return -1;
    if (length > 8) {
        for (const signed char i : kBlockTagNamesByLength[length]) {
            if (i < 0)
                break;
            const std::u16string_view candidate = kBlockTagNames[std::size_t(i)];
            std::size_t k = 0;
            while (k < length && candidate[k] == char16_t(static_cast<unsigned char>(name[k])))
                ++k;
            if (k == length)
                return i;
        }
        return -1;
    }
    std::uint64_t key = 0;
    for (std::size_t k = 0; k < length; ++k)
        key |= std::uint64_t(static_cast<unsigned char>(name[k])) << (8 * k);
    for (const signed char i : kBlockTagNamesByLength[length]) {
        if (i < 0)
            break;
        if (kPackedBlockTagNames[std::size_t(i)] == key)
            return i;
    }
    return -1;
}

std::unique_ptr<MDElement> MDHTMLParser::parseCommentWithScanner(MDScanner& scanner) const
{
    std::size_t start = scanner.location();
    scanner.beginTransaction();
    bool found = parseComment(scanner);
    scanner.commitTransaction(found);
    return found ? htmlElement(scanner, start) : nullptr;
}

bool MDHTMLParser::commentKnownUnclosed(MDScanner& scanner)
{
    const std::size_t afterOpening = scanner.location() + 4;
    // The search starts after the "<!--" (on this line) and only once the text goes on there.
    if (afterOpening >= scanner.currentLineRange().end() && scanner.isLastLine())
        return false;
    const MDScannerMemo& memo = scanner.memo();
    return memo.commentCloseMissing
        && ((std::uint64_t(scanner.rangeIndex()) << 32) | std::uint32_t(afterOpening)) >= memo.commentCloseMissingFrom;
}

namespace {

// The start of the last "-->" in `text`, or npos: sixteen bytes (eight units) at a time from
// the end, each ">" with the two before it.
template <typename Unit>
std::size_t lastCommentCloseStart(const Unit* text, std::size_t length)
{
    std::size_t i = length;
#if defined(__SSE2__)
    constexpr std::size_t kBlock = 16 / sizeof(Unit);
    const auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)); };
    const auto equal = [](__m128i units, Unit c) {
        if constexpr (sizeof(Unit) == 1)
            return _mm_cmpeq_epi8(units, _mm_set1_epi8(char(c)));
        else
            return _mm_cmpeq_epi16(units, _mm_set1_epi16(short(c)));
    };
    // Block [i - kBlock, i) holds the ">"s; the "-"s are read one and two units before them.
    for (; i >= kBlock + 2; i -= kBlock) {
        const __m128i closes = _mm_and_si128(equal(load(i - kBlock), Unit('>')),
                                             _mm_and_si128(equal(load(i - kBlock - 1), Unit('-')), equal(load(i - kBlock - 2), Unit('-'))));
        if (const unsigned mask = unsigned(_mm_movemask_epi8(closes)))
            return i - kBlock + (31u - unsigned(__builtin_clz(mask))) / sizeof(Unit) - 2;
    }
#endif
    for (; i >= 3; --i) {
        if (text[i - 1] == Unit('>') && text[i - 2] == Unit('-') && text[i - 3] == Unit('-'))
            return i - 3;
    }
    return std::u16string::npos;
}

} // namespace

bool MDCommentCloses::noneFrom(const std::u16string& text, std::size_t from)
{
    if (&text != m_text)
        return false;
    if (!m_known) {
        m_known = true;
        m_last = m_asciiBytes.data() ? lastCommentCloseStart(m_asciiBytes.data(), m_asciiBytes.size())
                                     : lastCommentCloseStart(text.data(), text.size());
    }
    return m_last == std::u16string::npos || m_last < from;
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
    // The close is looked for by its ">", far rarer than "-" in most texts and in a run of
    // "<!--": a "-->" starts no earlier than `first` on its line.
    const char16_t* const text = scanner.string().data();
    std::size_t first = scanner.location();
    // With no "-->" left in the text from here, the search would run to the end of the last
    // line.
    if (m_commentCloses && m_commentCloses->noneFrom(scanner.string(), first)) {
        const std::span<const MDRange> lines = scanner.lineRanges();
        scanner.setPosition(lines.size() - 1, lines.back().end());
    }
    while (!scanner.atEndOfString()) {
        if (scanner.atEndOfLine()) {
            scanner.advanceToNextLine();
            first = scanner.location();
            continue;
        }
        const std::size_t lineEnd = scanner.currentLineRange().end();
        const std::size_t at = MDFindUnit(text, scanner.location(), lineEnd, u'>');
        if (at == lineEnd) {
            scanner.setPosition(scanner.rangeIndex(), lineEnd);
            continue;
        }
        scanner.setPosition(scanner.rangeIndex(), at + 1);
        if (at >= first + 2 && text[at - 1] == u'-' && text[at - 2] == u'-')
            return true;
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
    element->setStringValue(scanner.string().substr(name.location, name.length));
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

namespace {

// The block tags a strict parse is inside, innermost last, with what became of each: where it
// closed, that it runs off unclosed (and the end tags it saw), or that it is no tag, remembered
// by line for every later parse that meets the same place.
//
// The end tags a frame saw (the first of each name) are kept apart, on a stack of their own: a
// frame adds to it only while it is the innermost one, so each frame's entries lie together,
// from its `seenFrom` to the next frame's, and go with it. A run of nested tags that each see an
// end tag of another name then costs one entry per tag, not a record of every name per tag.
class NestedBlockTags {
public:
    using StrictBlockTag = MDScannerMemo::StrictBlockTag;
    using EndTagRecord = MDScannerMemo::EndTagRecord;

    explicit NestedBlockTags(MDScanner& scanner)
        : m_scanner(scanner)
        , m_memo(scanner.memo())
        , m_lines(scanner.lineRanges())
        , m_firstKey(scanner.positionKey())
    {
    }

    bool empty() const { return m_frames.empty(); }
    int innermostName() const { return m_frames.back().name; }
    // What became of the tag the parse began with, whether or not its place is remembered.
    const StrictBlockTag& outcome() const { return m_outcome; }

    // What is known of a tag at `key`: tags at a line's start, and those inside a line once
    // a parse has gone back over them.
    std::optional<StrictBlockTag> recall(std::uint64_t key) const
    {
        if (atLineStart(key))
            return m_memo.strictBlockTags.find(std::size_t(key >> 32));
        if (m_memo.innerBlockTags.empty())
            return std::nullopt;
        const auto found = m_memo.innerBlockTags.find(key);
        return found == m_memo.innerBlockTags.end() ? std::nullopt : std::optional(found->second);
    }
    void remember(std::uint64_t key, const StrictBlockTag& tag)
    {
        if (key == m_firstKey)
            m_outcome = tag;
        if (atLineStart(key))
            m_memo.strictBlockTags.set(std::size_t(key >> 32), m_lines.size(), tag);
        else if (m_memo.keepInnerBlockTags && tag.kind != StrictBlockTag::NotATag)
            m_memo.innerBlockTags[key] = tag;
    }
    void rememberNotATag(std::uint64_t key) { remember(key, {StrictBlockTag::NotATag, MDScannerMemo::kNone, 0}); }

    void open(int name, std::uint64_t key) { m_frames.push_back({name, std::uint32_t(m_seen.size()), key}); }

    // The innermost frame saw an end tag of another name, ending at `end`.
    void seeEndTag(int name, std::uint64_t end)
    {
        if (seenEnd(m_frames.size() - 1, name) == MDScannerMemo::kNone)
            m_seen.push_back({std::uint64_t(name), end});
    }

    // A closed tag at `key`, ending at `end`, met by the innermost frame: it goes on from the
    // end of the chain of closed tags and text that the tag starts, where that is known.
    void passClosed(std::uint64_t key, std::uint64_t end)
    {
        if (m_chainStart == MDScannerMemo::kNone) {
            m_chainStart = key;
            m_chainStartEnd = end;
        }
        const auto run = m_memo.closedRunEnds.find(key);
        moveTo(m_scanner, run == m_memo.closedRunEnds.end() ? end : run->second);
    }
    // The innermost frame meets something other than text or a closed tag at `reached`: the
    // chain of closed tags it passed ends there.
    void endChain(std::uint64_t reached)
    {
        if (m_chainStart == MDScannerMemo::kNone)
            return;
        if (reached != m_chainStartEnd)
            m_memo.closedRunEnds[m_chainStart] = reached;
        m_chainStart = MDScannerMemo::kNone;
    }

    // The innermost frame closed at `end`: the frame around it goes on from there.
    void close(std::uint64_t end)
    {
        remember(m_frames.back().key, {StrictBlockTag::Closed, end, 0});
        pop();
        moveTo(m_scanner, end);
    }

    // The innermost frame runs off without its end tag.
    void failInnermost() { fail(seenBy(m_frames.size() - 1), true); }
    // A nested tag known to be unclosed, `record` being what it saw, runs off.
    void failNested(EndTagRecord record) { fail(std::move(record), false); }

private:
    struct Frame {
        std::int32_t name;
        std::uint32_t seenFrom;
        std::uint64_t key;
    };
    struct Seen {
        std::uint64_t name;
        std::uint64_t end;
    };
    static constexpr std::size_t kNoRecord = std::numeric_limits<std::size_t>::max();

    bool atLineStart(std::uint64_t key) const
    {
        return std::size_t(key & 0xFFFFFFFFu) == m_lines[std::size_t(key >> 32)].location;
    }
    std::size_t seenTo(std::size_t frame) const { return frame + 1 < m_frames.size() ? m_frames[frame + 1].seenFrom : m_seen.size(); }
    std::uint64_t seenEnd(std::size_t frame, int endName) const
    {
        for (std::size_t i = m_frames[frame].seenFrom, to = seenTo(frame); i < to; ++i)
            if (m_seen[i].name == std::uint64_t(endName))
                return m_seen[i].end;
        return MDScannerMemo::kNone;
    }
    EndTagRecord seenBy(std::size_t frame) const
    {
        EndTagRecord record = MDScannerMemo::emptyEndTagRecord();
        for (std::size_t i = m_frames[frame].seenFrom, to = seenTo(frame); i < to; ++i)
            record[m_seen[i].name] = m_seen[i].end;
        return record;
    }
    void pop()
    {
        m_seen.resize(m_frames.back().seenFrom);
        m_frames.pop_back();
    }

    // Each enclosing frame ends at its own name's first end tag on the failed path, or fails in
    // turn. Frames that fail one after another mostly share what they saw: the record is stored
    // once and again only when a frame adds end tags of its own to it, rather than copied for
    // each frame of a run of unclosed tags.
    void fail(EndTagRecord record, bool innermostIsFrame)
    {
        // A frame that ends here sends the parse back to its end tag, over tags scanned already:
        // from now on they are kept wherever they stand.
        if (!m_memo.keepInnerBlockTags && failureEndsAFrame(record, innermostIsFrame))
            m_memo.keepInnerBlockTags = true;
        std::size_t stored = kNoRecord;
        // The record is made only for a tag whose place is remembered.
        auto rememberUnclosed = [&](std::uint64_t key) {
            std::size_t index = 0;
            if (atLineStart(key) || m_memo.keepInnerBlockTags) {
                if (stored == kNoRecord)
                    stored = m_memo.storeEndTagRecord(record);
                index = stored;
            }
            remember(key, {StrictBlockTag::Unclosed, MDScannerMemo::kNone, index});
        };
        if (innermostIsFrame) {
            rememberUnclosed(m_frames.back().key);
            pop();
        }
        while (!m_frames.empty()) {
            Frame& frame = m_frames.back();
            if (record[frame.name] != MDScannerMemo::kNone) {
                close(record[frame.name]);
                return;
            }
            for (std::size_t i = frame.seenFrom; i < m_seen.size(); ++i) {
                if (record[m_seen[i].name] != m_seen[i].end) {
                    record[m_seen[i].name] = m_seen[i].end;
                    stored = kNoRecord;
                }
            }
            rememberUnclosed(frame.key);
            pop();
        }
    }

    // Whether `fail` with this record ends at an enclosing frame rather than running off with
    // all of them: the names the record holds grow frame by frame, outwards, as they do there.
    bool failureEndsAFrame(const EndTagRecord& record, bool innermostIsFrame) const
    {
        std::uint32_t names = 0;
        for (std::size_t name = 0; name < record.size(); ++name)
            if (record[name] != MDScannerMemo::kNone)
                names |= std::uint32_t(1) << name;
        for (std::size_t frame = m_frames.size() - (innermostIsFrame ? 1 : 0); frame-- > 0;) {
            if ((names >> m_frames[frame].name) & 1)
                return true;
            for (std::size_t i = m_frames[frame].seenFrom, to = seenTo(frame); i < to; ++i)
                names |= std::uint32_t(1) << m_seen[i].name;
        }
        return false;
    }

    MDScanner& m_scanner;
    MDScannerMemo& m_memo;
    const std::span<const MDRange> m_lines;
    const std::uint64_t m_firstKey;
    StrictBlockTag m_outcome;
    std::uint64_t m_chainStart = MDScannerMemo::kNone;
    std::uint64_t m_chainStartEnd = MDScannerMemo::kNone;
    // In blocks rather than one array: a text of a million nested tags would otherwise double
    // an array past the size the allocator maps afresh (and faults in again) on each conversion.
    std::deque<Frame> m_frames;
    std::deque<Seen> m_seen;
};

} // namespace

// A block tag ends at its matching end tag; nested block tags with their own end tags,
// comments and any other tags are stepped over, and a "<" that starts none of these fails it.
// A nested tag without its end tag is taken as a plain tag, after which the enclosing tag
// scans the very path the nested one scanned: so the nesting is followed with a stack of its
// own, and an unclosed tag hands the end tags it saw on to the tag around it.
bool MDHTMLParser::parseStrictBlockTag(MDScanner& scanner) const
{
    using StrictBlockTag = MDScannerMemo::StrictBlockTag;
    const std::uint64_t firstKey = scanner.positionKey();
    NestedBlockTags tags(scanner);
    if (const std::optional<StrictBlockTag> known = tags.recall(firstKey)) {
        if (known->kind != StrictBlockTag::Closed)
            return false;
        moveTo(scanner, known->end);
        return true;
    }
    int name = -1;
    if (!parseFullBlockTagOpening(scanner, &name)) {
        tags.rememberNotATag(firstKey);
        return false;
    }
    // Whether it closes itself or an unclosed tag inside it hands it the end tag it saw, the
    // end tag is one of its own name after it: with none (a run of opening tags, or of other
    // end tags), the scan of its content is spared. Whether any "</" follows at all is quicker
    // to tell, from the text's end.
    const std::uint64_t lastEndTag = lastEndTagOpening(scanner);
    if (lastEndTag == MDScannerMemo::kNone || lastEndTag < firstKey)
        return false;
    const std::uint64_t lastOwnEndTag = lastEndTagOf(scanner, name);
    if (lastOwnEndTag == MDScannerMemo::kNone || lastOwnEndTag < firstKey)
        return false;
    tags.open(name, firstKey);

    while (!tags.empty()) {
        scanner.skipUntil([](char16_t c) { return c == u'<'; });
        if (scanner.atEndOfLine()) {
            if (scanner.atEndOfString()) {
                tags.endChain(scanner.positionKey());
                tags.failInnermost();
            } else {
                scanner.advanceToNextLine();
            }
            continue;
        }
        const std::uint64_t key = scanner.positionKey();
        scanner.beginTransaction();
        int endName = parseAnyBlockEndTag(scanner);
        const std::uint64_t afterEndTag = scanner.positionKey();
        scanner.commitTransaction(false);
        if (endName >= 0) {
            tags.endChain(key);
            if (endName == tags.innermostName()) {
                tags.close(afterEndTag);
                continue;
            }
            tags.seeEndTag(endName, afterEndTag);
        }
        const std::optional<StrictBlockTag> known = tags.recall(key);
        if (known && known->kind == StrictBlockTag::Closed) {
            tags.passClosed(key, known->end);
            continue;
        }
        if (known && known->kind == StrictBlockTag::Unclosed) {
            tags.endChain(key);
            tags.failNested(scanner.memo().endTagRecord(known->record));
            continue;
        }
        if (!known) {
            scanner.beginTransaction();
            int nested = -1;
            if (parseFullBlockTagOpening(scanner, &nested)) {
                scanner.commitTransaction(true);
                // A nested tag with no end tag of its name after it cannot close: it would fail,
                // and the tag around it would then scan the very path it scanned, as past a
                // plain tag. It is passed as one at once, like the tags below, without a frame
                // of its own (a run of "<div><p></div>" would otherwise nest every "<p>" to the
                // text's end and unwind them all).
                const std::uint64_t lastOwn = lastEndTagOf(scanner, nested);
                if (lastOwn == MDScannerMemo::kNone || lastOwn < key)
                    continue;
                tags.endChain(key);
                tags.open(nested, key);
                continue;
            }
            scanner.commitTransaction(false);
            tags.rememberNotATag(key);
        }
        // Comments and other tags change nothing for the frame: a chain of closed tags goes on
        // past them.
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
        tags.endChain(key);
        tags.failInnermost();
    }
    if (tags.outcome().kind != StrictBlockTag::Closed)
        return false;
    moveTo(scanner, tags.outcome().end);
    return true;
}

std::uint64_t MDHTMLParser::lastEndTagOpening(MDScanner& scanner)
{
    MDScannerMemo& memo = scanner.memo();
    if (!memo.lastEndTagOpeningKnown) {
        memo.lastEndTagOpeningKnown = true;
        const std::u16string& text = scanner.string();
        const std::span<const MDRange> lines = scanner.lineRanges();
        for (std::size_t line = lines.size(); line-- > 0 && memo.lastEndTagOpening == MDScannerMemo::kNone;) {
            const MDRange range = lines[line];
            // The slashes from the line's end back, each seen once.
            for (std::size_t to = range.end(); to > range.location + 1;) {
                const std::size_t slash = MDFindLastUnit(text.data(), range.location + 1, to, u'/');
                if (slash == to)
                    break;
                if (text[slash - 1] == u'<') {
                    memo.lastEndTagOpening = (std::uint64_t(line) << 32) | std::uint32_t(slash - 1);
                    break;
                }
                to = slash;
            }
        }
    }
    return memo.lastEndTagOpening;
}

std::uint64_t MDHTMLParser::lastEndTagOf(MDScanner& scanner, int name) const
{
    MDScannerMemo& memo = scanner.memo();
    static_assert(std::tuple_size_v<decltype(memo.lastEndTags)> == MDScannerMemo::kBlockTagNames);
    if (!memo.lastEndTagsKnown) {
        memo.lastEndTagsKnown = true;
        memo.lastEndTags.fill(MDScannerMemo::kNone);
        const std::size_t rangeIndex = scanner.rangeIndex(), location = scanner.location();
        const char16_t* text = scanner.string().data();
        const std::span<const MDRange> lines = scanner.lineRanges();
        for (std::size_t line = 0; line < lines.size(); ++line) {
            const std::size_t end = lines[line].end();
            const std::size_t from = lines[line].location;
            const auto slashAt = [&](std::size_t slash) {
                if (slash == from || text[slash - 1] != u'<')
                    return;
                const std::size_t at = slash - 1;
                // Most end tags are "</name>" in ASCII: read here, without the scanner.
                std::size_t word = at + 2;
                while (word < end && word - at <= 12
                       && (char16_t((text[word] | 0x20) - u'a') < 26 || char16_t(text[word] - u'0') < 10))
                    ++word;
                if (word < end && text[word] == u'>' && word > at + 2) {
                    const int found = blockTagIndex(std::u16string_view(text + at + 2, word - at - 2));
                    if (found >= 0)
                        memo.lastEndTags[std::size_t(found)] = (std::uint64_t(line) << 32) | std::uint32_t(at);
                    return;
                }
                scanner.setPosition(line, at);
                const int found = parseAnyBlockEndTag(scanner);
                if (found >= 0)
                    memo.lastEndTags[std::size_t(found)] = (std::uint64_t(line) << 32) | std::uint32_t(at);
            };
            // Found by their "/", rarer than "<" in a text of tags: every "/" of a group of
            // eight is taken from one comparison (a text of end tags has one in most groups).
            std::size_t i = from;
#if defined(__SSE2__)
            const __m128i slashes = _mm_set1_epi16(short(u'/'));
            for (; i + 8 <= end; i += 8) {
                for (unsigned mask = mdsearch::matchMask(text + i, slashes, slashes); mask;) {
                    const unsigned bit = unsigned(__builtin_ctz(mask));
                    mask &= ~(3u << bit);
                    slashAt(i + bit / 2);
                }
            }
#endif
            for (; i < end; ++i)
                if (text[i] == u'/')
                    slashAt(i);
        }
        scanner.setPosition(rangeIndex, location);
    }
    return memo.lastEndTags[std::size_t(name)];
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
