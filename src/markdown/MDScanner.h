#pragma once
// The cursor every Markdown rule moves over the source. It sees the source as a list of line
// ranges, so a block that has gathered its content lines (without markers or indentation)
// hands exactly those to a new scanner and nested constructs parse as if the markers were not
// there. Rules try a match inside a transaction and put the cursor back when it fails.

#include "markdown/MDCharacterSet.h"
#include "markdown/MDElement.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <span>
#include <vector>

namespace tessaline {

// The first of `items` (sorted by key) whose key is at least `key`. The search starts where
// the last one ended (`cursor`) and gallops on from there: lookups mostly come in the text's
// order, and a binary search over the whole list for each would miss the cache every time.
template <typename T, typename Key, typename KeyOf>
std::size_t MDSeekAtLeast(const std::vector<T>& items, std::size_t& cursor, Key key, KeyOf keyOf)
{
    const std::size_t count = items.size();
    std::size_t low = 0, high = std::min(cursor, count);
    if (high == 0 || keyOf(items[high - 1]) < key) {
        low = high;
        std::size_t step = 1;
        while (high < count && keyOf(items[high]) < key) {
            low = high + 1;
            high = std::min(count, high + step);
            step *= 2;
        }
    }
    const auto at = std::partition_point(items.begin() + std::ptrdiff_t(low), items.begin() + std::ptrdiff_t(high),
                                         [&](const T& item) { return keyOf(item) < key; });
    cursor = std::size_t(at - items.begin());
    return cursor;
}

// Values by text position (MDScanner::positionKey) in one flat table with open addressing:
// the memos below hold up to one entry per few characters of a crafted text, where a node per
// entry would cost more than the parse itself.
template <typename Value>
class MDPositionMap {
public:
    Value* find(std::uint64_t key)
    {
        if (m_slots.empty())
            return nullptr;
        for (std::size_t at = slotOf(key);; at = (at + 1) & (m_slots.size() - 1)) {
            Slot& slot = m_slots[at];
            if (slot.key == key)
                return &slot.value;
            if (slot.key == kEmpty)
                return nullptr;
        }
    }
    // The value at `key`, made (value-initialised) when there is none.
    Value& operator[](std::uint64_t key)
    {
        if ((m_count + 1) * 2 > m_slots.size())
            grow();
        for (std::size_t at = slotOf(key);; at = (at + 1) & (m_slots.size() - 1)) {
            Slot& slot = m_slots[at];
            if (slot.key == key)
                return slot.value;
            if (slot.key == kEmpty) {
                slot.key = key;
                ++m_count;
                return slot.value;
            }
        }
    }
    std::size_t size() const { return m_count; }

private:
    static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
    struct Slot {
        std::uint64_t key = kEmpty;
        Value value {};
    };
    std::size_t slotOf(std::uint64_t key) const
    {
        // A position is its own hash: entries are made and looked up in
        // the text's order, so they walk the table rather than jump about it.
        return std::size_t(std::uint32_t(key) + (key >> 32) * 0x9E3779B9ULL) & (m_slots.size() - 1);
    }
    void grow()
    {
        std::vector<Slot> old = std::move(m_slots);
        m_slots.assign(old.empty() ? 64 : old.size() * 2, Slot {});
        m_count = 0;
        for (Slot& slot : old)
            if (slot.key != kEmpty)
                (*this)[slot.key] = std::move(slot.value);
    }
    std::vector<Slot> m_slots;
    std::size_t m_count = 0;
};

// What the rules have learnt about this scanner's text: failures that a later attempt from
// the same place would only repeat. Without it crafted inputs (runs of "~~ ", "[" or "<!--")
// make the backtracking rules rescan the rest of the text from every position.
struct MDScannerMemo {
    // Inline loops that ran to the end without their closing test passing, per kind of loop:
    // every position such a loop passed through leads to the same failure. One bit per code
    // unit of the scanner's extent, for positions inside a line (a location there belongs to
    // exactly one line range): a table of positions would cost tens of bytes for each
    // character of a run of openers.
    class PositionBits {
    public:
        PositionBits(std::size_t base, std::size_t extent) : m_base(base), m_words((extent + 64) / 64, 0) {}
        bool test(std::size_t location) const
        {
            const std::size_t at = location - m_base;
            return (m_words[at / 64] >> (at % 64)) & 1;
        }
        void set(std::size_t location)
        {
            const std::size_t at = location - m_base;
            m_words[at / 64] |= std::uint64_t(1) << (at % 64);
        }
        // Copies the bits of `from` in [first, last] into these, or (with `from` null) clears
        // these there.
        void assignRange(const PositionBits* from, std::size_t first, std::size_t last, bool orWith)
        {
            const std::size_t a = first - m_base, b = last - m_base;
            for (std::size_t word = a / 64; word <= b / 64; ++word) {
                std::uint64_t mask = ~std::uint64_t(0);
                if (word == a / 64)
                    mask &= ~std::uint64_t(0) << (a % 64);
                if (word == b / 64 && b % 64 != 63)
                    mask &= (std::uint64_t(1) << (b % 64 + 1)) - 1;
                if (orWith)
                    m_words[word] |= from->m_words[word] & mask;
                else
                    m_words[word] &= ~mask;
            }
        }

    private:
        std::size_t m_base;
        std::vector<std::uint64_t> m_words;
    };
    // The positions where a loop of the kind is known to fail, and those that the loops of the
    // kind now under way passed through: a loop that fails adds its own to the first.
    struct LoopBits {
        LoopBits(std::size_t base, std::size_t extent) : failed(base, extent), visited(base, extent) {}
        PositionBits failed;
        PositionBits visited;
    };
    // Loops of one kind hold on to their bits while loops of other kinds add theirs.
    std::vector<std::pair<std::uint32_t, std::unique_ptr<LoopBits>>> failedLoops;
    struct BracketMatch {
        bool closed = false;
        std::size_t rangeIndex = 0;
        std::size_t location = 0; // of the closing "]"
    };
    // Bracketed texts by the position of their "[", in two lists in the text's order: the
    // closed ones with where they close, the unclosed ones by position alone. A text of "[a]"
    // or "![" holds one per two to four characters, so an entry costs its own bytes and no
    // empty slots. A pass of matchBracketsFrom adds its entries as it settles them; they are
    // sorted into place at the next lookup, which gallops on from where the last one ended.
    class BracketTable {
    public:
        std::optional<BracketMatch> find(std::uint64_t key)
        {
            settle();
            const std::size_t closed = MDSeekAtLeast(m_closed, m_closedCursor, key, [](const Closed& entry) { return entry.key; });
            if (closed < m_closed.size() && m_closed[closed].key == key)
                return BracketMatch {true, m_closed[closed].rangeIndex, m_closed[closed].location};
            const std::size_t unclosed = MDSeekAtLeast(m_unclosed, m_unclosedCursor, key, [](std::uint64_t entry) { return entry; });
            if (unclosed < m_unclosed.size() && m_unclosed[unclosed] == key)
                return BracketMatch {};
            return std::nullopt;
        }
        void addClosed(std::uint64_t key, std::size_t rangeIndex, std::size_t location)
        {
            m_newClosed.push_back({key, std::uint32_t(rangeIndex), std::uint32_t(location)});
        }
        // Brackets a pass left open, taken whole: a text of "![" leaves one for every two
        // characters, and a copy would hold them twice.
        void addUnclosed(std::vector<std::uint64_t>&& keys)
        {
            if (m_newUnclosed.empty())
                m_newUnclosed.swap(keys);
            else
                m_newUnclosed.insert(m_newUnclosed.end(), keys.begin(), keys.end());
            keys.clear();
        }

    private:
        struct Closed {
            std::uint64_t key;
            std::uint32_t rangeIndex;
            std::uint32_t location; // of the closing "]"
        };
        // Moves the new entries into their lists. A pass starts at a "[" no earlier pass met,
        // so its entries almost always follow every earlier one; where they do not, the lists
        // are merged. A "[" met by two passes was settled alike by both.
        template <typename T, typename KeyOf>
        static void mergeInto(std::vector<T>& list, std::vector<T>& added, KeyOf keyOf)
        {
            if (added.empty())
                return;
            const auto byKey = [&](const T& a, const T& b) { return keyOf(a) < keyOf(b); };
            if (!std::is_sorted(added.begin(), added.end(), byKey))
                std::sort(added.begin(), added.end(), byKey);
            if (list.empty()) {
                list.swap(added);
            } else {
                const bool inOrder = keyOf(list.back()) < keyOf(added.front());
                const auto middle = list.insert(list.end(), added.begin(), added.end());
                if (!inOrder) {
                    // Only the entries from the first new key on take part.
                    const auto from = std::partition_point(list.begin(), middle, [&](const T& entry) { return keyOf(entry) < keyOf(*middle); });
                    std::inplace_merge(from, middle, list.end(), byKey);
                    list.erase(std::unique(from, list.end(), [&](const T& a, const T& b) { return keyOf(a) == keyOf(b); }), list.end());
                }
            }
            added.clear();
        }
        void settle()
        {
            mergeInto(m_closed, m_newClosed, [](const Closed& entry) { return entry.key; });
            mergeInto(m_unclosed, m_newUnclosed, [](std::uint64_t entry) { return entry; });
        }
        std::vector<Closed> m_closed, m_newClosed;
        std::vector<std::uint64_t> m_unclosed, m_newUnclosed;
        std::size_t m_closedCursor = 0, m_unclosedCursor = 0;
    };
    BracketTable brackets;
    // From this position on no "-->" follows.
    bool commentCloseMissing = false;
    std::uint64_t commentCloseMissingFrom = 0;
    // Strict HTML block tags by the line at whose start their "<" stands: only there does a
    // block begin, so only there is a tag asked for again. An unclosed one keeps, for each
    // block tag name, the first end tag of that name on the path it scanned: an enclosing tag
    // that reaches it follows the same path and ends at its own name's entry.
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::size_t kBlockTagNames = 22;
    using EndTagRecord = std::array<std::uint64_t, kBlockTagNames>;
    struct StrictBlockTag {
        enum Kind { NotATag, Closed, Unclosed } kind = NotATag;
        std::uint64_t end = kNone; // Closed: the position after its end tag
        std::size_t record = 0;    // Unclosed: its number (endTagRecord)
    };
    // Twelve bytes a line, zeroed by the system as pages are first used: a text of many short
    // lines of tags holds one entry per line, where a table of positions would cost several
    // times that.
    class LineStartTags {
    public:
        std::optional<StrictBlockTag> find(std::size_t line) const
        {
            if (!m_entries || line >= m_lines || m_entries[line].kind == 0)
                return std::nullopt;
            const Entry& entry = m_entries[line];
            switch (entry.kind) {
            case 1: return StrictBlockTag {StrictBlockTag::NotATag, kNone, 0};
            case 2: return StrictBlockTag {StrictBlockTag::Closed, (std::uint64_t(entry.high) << 32) | entry.low, 0};
            default: return StrictBlockTag {StrictBlockTag::Unclosed, kNone, (std::size_t(entry.high) << 32) | entry.low};
            }
        }
        void set(std::size_t line, std::size_t lines, const StrictBlockTag& tag)
        {
            if (!m_entries) {
                m_entries.reset(static_cast<Entry*>(std::calloc(lines, sizeof(Entry))));
                if (!m_entries)
                    return;
                m_lines = lines;
            }
            if (line >= m_lines)
                return;
            const std::uint64_t value = tag.kind == StrictBlockTag::Closed ? tag.end : std::uint64_t(tag.record);
            m_entries[line] = {std::uint32_t(tag.kind == StrictBlockTag::NotATag ? 1 : tag.kind == StrictBlockTag::Closed ? 2 : 3),
                               std::uint32_t(value >> 32), std::uint32_t(value)};
        }

    private:
        struct Entry {
            std::uint32_t kind; // 0 unknown, 1 not a tag, 2 closed, 3 unclosed
            std::uint32_t high;
            std::uint32_t low;
        };
        struct Free {
            void operator()(Entry* entries) const { std::free(entries); }
        };
        std::unique_ptr<Entry[], Free> m_entries;
        std::size_t m_lines = 0;
    };
    LineStartTags strictBlockTags;
    // Strict block tags inside a line, kept only once a parse has gone back over a stretch it
    // had scanned: an enclosing tag that ends at an end tag a nested, unclosed one saw goes on
    // from there, past tags whose scans are done. Kept from then on, they are not scanned again
    // (nested tags of several names interleaved with their end tags would otherwise be scanned
    // anew at every level, a few kilobytes taking seconds); a text that never goes back keeps
    // none of them.
    std::unordered_map<std::uint64_t, StrictBlockTag> innerBlockTags;
    bool keepInnerBlockTags = false;
    // Where a scan inside a block tag comes to from a closed tag, when only text and more
    // closed tags follow it there: a parse that goes back over a chain of closed tags again and
    // again (each "<div>" of "<div><p></div>" repeated ends at its own end tag, and each "<p>"
    // goes on over all those after it) passes the chain at once. Kept for a chain's first tag.
    std::unordered_map<std::uint64_t, std::uint64_t> closedRunEnds;
    // The last search for a character on a line: no occurrence lies between `from` and
    // `found` (npos when the line has none after `from`).
    struct CharacterSearch {
        char16_t character = 0;
        std::size_t rangeIndex = 0;
        std::size_t from = 0;
        std::size_t found = 0;
        bool valid = false;
    };
    CharacterSearch lastSearch;
    // Strikethroughs: the last place of the text (MDScanner::positionKey) where one can close,
    // a "~~" after a character that is no whitespace on its line (kNone when there is none),
    // once looked for. A strikethrough that opens after it finds no close.
    bool lastStrikethroughCloseKnown = false;
    std::uint64_t lastStrikethroughClose = kNone;
    // Strict HTML blocks: the position of the last "</" of the text (kNone when there is none),
    // once looked for. A block tag after it closes neither itself nor any tag it holds.
    bool lastEndTagOpeningKnown = false;
    std::uint64_t lastEndTagOpening = kNone;
    // And where the last end tag of each block tag name stands (kNone for a name with none),
    // once looked for: a block tag closes only at an end tag of its own name after it.
    bool lastEndTagsKnown = false;
    std::array<std::uint64_t, 22> lastEndTags {};
    // Lenient HTML blocks: the earliest position from which no ">" follows.
    std::uint64_t greaterThanMissingFrom = kNone;
    // Long lines with inline links: where each URL would end, computed once per line. Only the
    // places a URL can start, the spaces and the title ends are kept (a few bytes for each of
    // them, not sixteen for every character of the line), each list in the line's order.
    struct LineLinkIndex {
        struct Start {
            std::uint32_t offset;  // the first non-blank after a "(" that follows a "]"
            std::uint32_t closing; // offset of the ")" that closes a URL starting here
            std::int32_t depth;    // parentheses open before it
        };
        struct Space {
            std::uint32_t offset; // an unescaped space or tab
            std::int32_t depth;
        };
        std::vector<Start> starts;
        std::vector<Space> spaces;
        std::vector<std::uint32_t> titleEnds; // double quotes followed by ")"
        // Where the last lookup in each list ended: lookups mostly come in the line's order.
        std::size_t startCursor = 0, spaceCursor = 0, titleEndCursor = 0;
    };
    std::unordered_map<std::size_t, LineLinkIndex> lineLinkIndexes;
    static constexpr std::uint32_t kNoOffset = std::numeric_limits<std::uint32_t>::max();

    // Records of unclosed tags by number; number 0 is the empty record, shared by every tag
    // that saw no end tag at all, as each tag of a run of unclosed ones does, and stored
    // nowhere: most texts never need a record. A record keeps only the names it holds (mostly
    // one or two of the block tag names), its entries one after another in one list: a text
    // whose unclosed tags each see another end tag stores a record per tag.
    struct RecordedEndTag {
        std::uint64_t end;
        std::uint32_t name;
    };
    std::vector<RecordedEndTag> recordedEndTags;
    std::vector<std::size_t> endTagRecordStarts; // record n spans [starts[n - 1], starts[n])
    static EndTagRecord emptyEndTagRecord()
    {
        EndTagRecord record;
        record.fill(kNone);
        return record;
    }
    EndTagRecord endTagRecord(std::size_t number) const
    {
        EndTagRecord record = emptyEndTagRecord();
        if (number != 0)
            for (std::size_t i = endTagRecordStarts[number - 1]; i < endTagRecordStarts[number]; ++i)
                record[recordedEndTags[i].name] = recordedEndTags[i].end;
        return record;
    }
    std::size_t storeEndTagRecord(const EndTagRecord& record)
    {
        const std::size_t first = recordedEndTags.size();
        for (std::size_t name = 0; name < record.size(); ++name)
            if (record[name] != kNone)
                recordedEndTags.push_back({record[name], std::uint32_t(name)});
        if (recordedEndTags.size() == first)
            return 0;
        if (endTagRecordStarts.empty())
            endTagRecordStarts.push_back(first);
        endTagRecordStarts.push_back(recordedEndTags.size());
        return endTagRecordStarts.size() - 1;
    }
};

// What the conversion of a text to UTF-16 learnt of it on the way, for its top-level scanner (over
// every line of the text): the memos of the HTML rules it fills ahead, without a pass of their
// own over the text.
struct MDTextFacts {
    // The end tags below hold: every "</" of the text was read (none needed the scanner).
    bool endTagsKnown = false;
    std::uint64_t lastEndTagOpening = MDScannerMemo::kNone;
    std::array<std::uint64_t, MDScannerMemo::kBlockTagNames> lastEndTags {};
    // Whether "<!" occurs anywhere in the text: without it no line opens a comment.
    bool commentOpenings = true;
    // The bytes the text was converted from when it is all ASCII without tabs (a unit for each
    // byte, at the same place), else empty.
    std::string_view asciiBytes;
};

class MDScanner {
public:
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    // Splits the text at every LF, CR and CR LF; a last line without terminator only counts
    // when it is not empty.
    explicit MDScanner(const std::u16string& string);
    // The string must outlive the scanner. An empty list is taken as one empty line at 0.
    MDScanner(const std::u16string& string, std::vector<MDRange> lineRanges);
    // Over line ranges that outlive the scanner and do not change while it lives (a block's
    // inner ranges), which are then not copied. The list must not be empty.
    struct BorrowRanges {};
    MDScanner(const std::u16string& string, std::span<const MDRange> lineRanges, BorrowRanges);
    MDScanner(const MDScanner&) = delete;
    MDScanner& operator=(const MDScanner&) = delete;

    static std::vector<MDRange> lineRangesOfString(const std::u16string& string);

    const std::u16string& string() const { return *m_string; }
    std::span<const MDRange> lineRanges() const { return m_lineRangesOf; }
    std::size_t rangeIndex() const { return m_rangeIndex; }
    MDRange currentRange() const { return {m_location, m_lineEnd - m_location}; }
    std::size_t location() const { return m_location; }
    std::size_t startLocation() const { return m_startLocation; }

    bool atBeginningOfLine() const { return m_location == m_lineRangesOf[m_rangeIndex].location; }
    bool atEndOfLine() const { return m_location >= m_lineEnd; }
    bool atEndOfString() const { return atEndOfLine() && m_rangeIndex + 1 >= m_lineRangesOf.size(); }
    bool isLastLine() const { return m_rangeIndex + 1 >= m_lineRangesOf.size(); }
    // "\n" at the end of the line.
    char16_t nextCharacter() const { return m_location < m_lineEnd ? (*m_string)[m_location] : u'\n'; }
    // The character `offset` places after the cursor, "\n" beyond the end of the line.
    char16_t characterAfter(std::size_t offset) const
    {
        return m_location + offset < m_lineEnd ? (*m_string)[m_location + offset] : u'\n';
    }
    // 0 at the beginning of the line.
    char16_t previousCharacter() const { return atBeginningOfLine() ? 0 : (*m_string)[m_location - 1]; }
    MDRange currentLineRange() const { return m_lineRangesOf[m_rangeIndex]; }

    MDRange nextWord() const { return nextWordWithCharactersFromSet(MDIsAlphanumeric); }
    MDRange previousWord() const { return previousWordWithCharactersFromSet(MDIsAlphanumeric); }
    MDRange nextWordWithCharactersFromSet(MDCharacterPredicate set) const;
    // Searched backwards no further than the later of the line start and startLocation.
    MDRange previousWordWithCharactersFromSet(MDCharacterPredicate set) const;
    std::size_t locationOfCharacter(char16_t c, MDRange range) const;
    // The first occurrence of the character from the cursor to the end of the line, or npos;
    // remembered, so a line full of openers is not searched again from each of them.
    std::size_t locationOfCharacterInRestOfLine(char16_t c);

    void advance()
    {
        if (m_location < m_lineEnd)
            ++m_location;
    }
    void advanceToNextLine();
    void setLocation(std::size_t location);
    // Puts the cursor on a known line without searching for it.
    void setPosition(std::size_t rangeIndex, std::size_t location);
    bool matchString(std::u16string_view text);
    bool matchCharacter(char16_t c)
    {
        if (m_location < m_lineEnd && (*m_string)[m_location] == c) {
            ++m_location;
            return true;
        }
        return false;
    }
    std::size_t skipCharactersFromSet(MDCharacterPredicate set);
    std::size_t skipCharactersFromSet(MDCharacterPredicate set, std::size_t max);
    std::size_t skipWhitespace() { return skipCharactersFromSet(MDIsWhitespace); }
    std::size_t skipWhitespaceAndNewlines();
    std::size_t skipEmptyLines();
    std::size_t skipIndentationUpTo(std::size_t max);
    // Returns 0 for a character that is not one of the brackets ()<>[]{}.
    std::size_t skipNestedBracketsWithDelimiter(char16_t delimiter);
    std::size_t skipToEndOfLine();
    std::size_t skipToLastCharacterOfLine();
    // Skips to the next occurrence of one of the characters in the line (or its end).
    // The cursor moves in a local and is stored once: stored at every character, it cost as
    // much as the test.
    template <typename Pred>
    std::size_t skipUntil(Pred stop)
    {
        const std::size_t start = m_location, end = m_lineEnd;
        const char16_t* s = m_string->data();
        std::size_t at = start;
        while (at < end && !stop(s[at]))
            ++at;
        m_location = at;
        return at - start;
    }

    // The same, with the character after each one (or "\n" at the end of the line) given too.
    template <typename Pred>
    std::size_t skipUntilPair(Pred stop)
    {
        const std::size_t start = m_location, end = m_lineEnd;
        const char16_t* s = m_string->data();
        std::size_t at = start;
        while (at < end && !stop(s[at], at + 1 < end ? s[at + 1] : u'\n'))
            ++at;
        m_location = at;
        return at - start;
    }

    // Inlined: rules open one for almost every character they try.
    [[gnu::always_inline]] void beginTransaction()
    {
        const Transaction t {m_rangeIndex, m_location, m_startLocation};
        if (m_depth < kInlineTransactions) [[likely]]
            m_inlineTransactions[m_depth] = t;
        else
            pushTransaction(t);
        ++m_depth;
        m_startLocation = m_location;
    }
    // Returns false (and changes nothing) when no transaction is open.
    [[gnu::always_inline]] bool commitTransaction(bool keep)
    {
        if (m_depth == 0)
            return false;
        --m_depth;
        Transaction t;
        if (m_depth < kInlineTransactions) [[likely]]
            t = m_inlineTransactions[m_depth];
        else
            t = popTransaction();
        m_startLocation = t.startLocation;
        if (!keep) {
            enterRange(t.rangeIndex);
            m_location = t.location;
        }
        return true;
    }
    std::size_t transactionDepth() const { return m_depth; }
    // commitTransaction(true) and a new beginTransaction() in one: the open transaction now
    // starts at the cursor.
    void restartTransaction()
    {
        if (m_depth == 0) {
            beginTransaction();
            return;
        }
        Transaction& t = m_depth <= kInlineTransactions ? m_inlineTransactions[m_depth - 1] : m_moreTransactions.back();
        t.rangeIndex = m_rangeIndex;
        t.location = m_location;
        m_startLocation = m_location;
    }

    // Line and location in one ordered value (texts stay far below 4 Gi code units).
    std::uint64_t positionKey() const { return (std::uint64_t(m_rangeIndex) << 32) | std::uint32_t(m_location); }
    // The failed-loop bits of one kind of inline loop over this scanner's lines.
    MDScannerMemo::LoopBits& failedLoopBits(std::uint32_t kind);
    // The same when there are any yet, else null.
    MDScannerMemo::LoopBits* existingFailedLoopBits(std::uint32_t kind)
    {
        if (!m_memo)
            return nullptr;
        for (auto& entry : m_memo->failedLoops)
            if (entry.first == kind)
                return entry.second.get();
        return nullptr;
    }
    // Takes in what the text's conversion learnt (the scanner being over all its lines).
    void learn(const MDTextFacts& facts)
    {
        if (!facts.endTagsKnown)
            return;
        MDScannerMemo& known = memo();
        known.lastEndTagOpeningKnown = true;
        known.lastEndTagOpening = facts.lastEndTagOpening;
        known.lastEndTagsKnown = true;
        known.lastEndTags = facts.lastEndTags;
    }
    MDScannerMemo& memo()
    {
        if (!m_memo)
            m_memo = std::make_unique<MDScannerMemo>();
        return *m_memo;
    }

private:
    struct Transaction {
        std::size_t rangeIndex;
        std::size_t location;
        std::size_t startLocation;
    };

    // The transactions nested deeper than those the scanner holds itself.
    void pushTransaction(const Transaction& t);
    Transaction popTransaction();

    void enterRange(std::size_t index)
    {
        m_rangeIndex = index;
        m_lineEnd = m_lineRangesOf[index].end();
    }

    const std::u16string* m_string;
    // The line ranges: the scanner's own, or (see BorrowRanges) a list that outlives it.
    std::vector<MDRange> m_ownRanges;
    std::span<const MDRange> m_lineRangesOf;
    std::size_t m_rangeIndex = 0;
    std::size_t m_location = 0;
    std::size_t m_lineEnd = 0;
    std::size_t m_startLocation = 0;
    // Rules nest a handful of transactions deep: those live in the scanner itself, and a
    // scanner (one per block, link text and table row) allocates nothing for them.
    static constexpr std::size_t kInlineTransactions = 24;
    Transaction m_inlineTransactions[kInlineTransactions];
    std::vector<Transaction> m_moreTransactions;
    std::size_t m_depth = 0;
    std::unique_ptr<MDScannerMemo> m_memo;
};

} // namespace tessaline
