/*
 * Moves a cursor over a text seen as a list of line ranges, so that rules read only what the
 * ranges cover. The state is the range index, the location and the cached end of the current
 * range; enterRange sets index and end together, and the location has to follow it. Character
 * skips and matches stop at the current line's end, and crossing to another line is a separate
 * step. Tentative steps run between beginTransaction and commitTransaction, where false restores
 * line and location. Search results worth keeping go into the memo, which is made on first use.
 */
#include "markdown/MDScanner.h"

#include "markdown/MDSearch.h"

#include <algorithm>

namespace tessaline {

// "a\r\nb\n" gives {0, 1} and {3, 1}. An empty text gives no range, which the constructors replace
// by one empty line.
std::vector<MDRange> MDScanner::lineRangesOfString(const std::u16string& string)
{
    std::vector<MDRange> ranges;
    std::size_t start = 0;
    const std::size_t length = string.size();
    const char16_t* text = string.data();
    for (;;) {
        const std::size_t end = MDFindEitherUnit(text, start, length, u'\n', u'\r');
        if (end >= length)
            break;
        ranges.push_back({start, end - start});
        start = end + 1;
        // CR LF is one terminator: without this step the LF would end an extra, empty line.
        if (text[end] == u'\r' && start < length && text[start] == u'\n')
            ++start;
    }
    if (start < length)
        ranges.push_back({start, length - start});
    return ranges;
}

MDScanner::MDScanner(const std::u16string& string) : MDScanner(string, lineRangesOfString(string)) {}

MDScanner::MDScanner(const std::u16string& string, std::vector<MDRange> lineRanges)
    : m_string(&string), m_ownRanges(std::move(lineRanges))
{
    // The cursor reads its current range unchecked, so one range has to exist. The view is taken
    // after the push_back, which may move the elements.
    if (m_ownRanges.empty())
        m_ownRanges.push_back({0, 0});
    m_lineRangesOf = m_ownRanges;
    enterRange(0);
    m_location = m_ownRanges[0].location;
}

MDScanner::MDScanner(const std::u16string& string, std::span<const MDRange> lineRanges, BorrowRanges)
    : m_string(&string)
{
    if (lineRanges.empty()) {
        m_ownRanges.push_back({0, 0});
        m_lineRangesOf = m_ownRanges;
    } else {
        m_lineRangesOf = lineRanges;
    }
    enterRange(0);
    m_location = m_lineRangesOf[0].location;
}

MDRange MDScanner::nextWordWithCharactersFromSet(MDCharacterPredicate set) const
{
    std::size_t end = m_location;
    while (end < m_lineEnd && set((*m_string)[end]))
        ++end;
    return {m_location, end - m_location};
}

MDRange MDScanner::previousWordWithCharactersFromSet(MDCharacterPredicate set) const
{
    // The start of the open transaction is a limit too, so the word takes in nothing consumed
    // before it.
    std::size_t limit = std::max(m_lineRangesOf[m_rangeIndex].location, m_startLocation);
    std::size_t start = m_location;
    while (start > limit && set((*m_string)[start - 1]))
        --start;
    return {start, m_location - start};
}

std::size_t MDScanner::locationOfCharacter(char16_t c, MDRange range) const
{
    const std::size_t end = std::min(range.end(), m_string->size());
    if (range.location >= end)
        return npos;
    const std::size_t found = MDFindUnit(m_string->data(), range.location, end, c);
    return found < end ? found : npos;
}

std::size_t MDScanner::locationOfCharacterInRestOfLine(char16_t c)
{
    MDScannerMemo::CharacterSearch& last = memo().lastSearch;
    // A search from 5 that found the character at 20 answers for every cursor from 5 to 20 on that
    // line; from 21 on a new one is needed. A failed search holds for the rest of the line.
    if (last.valid && last.character == c && last.rangeIndex == m_rangeIndex && m_location >= last.from
        && (last.found == npos || last.found >= m_location))
        return last.found;
    const std::size_t found = locationOfCharacter(c, currentRange());
    last = {c, m_rangeIndex, m_location, found, true};
    return found;
}

MDScannerMemo::LoopBits& MDScanner::failedLoopBits(std::uint32_t kind)
{
    auto& kinds = memo().failedLoops;
    for (auto& entry : kinds)
        if (entry.first == kind)
            return *entry.second;
    // The bits span the lowest start to the highest end, whatever order the ranges are in: {4, 6}
    // and {12, 8} give base 4 and extent 16.
    std::size_t low = m_lineRangesOf.front().location;
    std::size_t high = m_lineRangesOf.front().end();
    for (const MDRange& range : m_lineRangesOf) {
        low = std::min(low, range.location);
        high = std::max(high, range.end());
    }
    // Held by pointer, so references handed out earlier stay valid when the list grows.
    kinds.emplace_back(kind, std::make_unique<MDScannerMemo::LoopBits>(low, high - low));
    return *kinds.back().second;
}

void MDScanner::pushTransaction(const Transaction& t)
{
    m_moreTransactions.push_back(t);
}

MDScanner::Transaction MDScanner::popTransaction()
{
    const Transaction t = m_moreTransactions.back();
    m_moreTransactions.pop_back();
    return t;
}

void MDScanner::advanceToNextLine()
{
    if (m_rangeIndex + 1 < m_lineRangesOf.size()) {
        enterRange(m_rangeIndex + 1);
        m_location = m_lineRangesOf[m_rangeIndex].location;
    } else {
        // On the last line the cursor goes to its end, which makes atEndOfString true and lets
        // loops over lines finish.
        m_location = m_lineEnd;
    }
}

void MDScanner::setLocation(std::size_t location)
{
    const MDRange current = m_lineRangesOf[m_rangeIndex];
    if (location >= current.location && location < current.end()) {
        m_location = location;
        return;
    }
    // The current line's end is looked up here as well. With touching ranges the first match wins:
    // for {0, 3} and {3, 2}, location 3 is the end of the first line, unless the cursor is already
    // on the second. A location in no range selects the last line.
    std::size_t found = m_lineRangesOf.size() - 1;
    for (std::size_t i = 0; i < m_lineRangesOf.size(); ++i) {
        const MDRange r = m_lineRangesOf[i];
        if (location >= r.location && location <= r.end()) {
            found = i;
            break;
        }
    }
    enterRange(found);
    m_location = location;
}

void MDScanner::setPosition(std::size_t rangeIndex, std::size_t location)
{
    enterRange(rangeIndex < m_lineRangesOf.size() ? rangeIndex : m_lineRangesOf.size() - 1);
    m_location = location;
}

bool MDScanner::matchString(std::u16string_view text)
{
    // The subtraction is unsigned and relies on the cursor not being past the line's end. Testing
    // the length first keeps the comparison inside the line.
    if (m_lineEnd - m_location < text.size())
        return false;
    if (std::u16string_view(m_string->data() + m_location, text.size()) != text)
        return false;
    m_location += text.size();
    return true;
}

std::size_t MDScanner::skipCharactersFromSet(MDCharacterPredicate set)
{
    std::size_t start = m_location;
    while (m_location < m_lineEnd && set((*m_string)[m_location]))
        ++m_location;
    return m_location - start;
}

std::size_t MDScanner::skipCharactersFromSet(MDCharacterPredicate set, std::size_t max)
{
    std::size_t count = 0;
    while (count < max && m_location < m_lineEnd && set((*m_string)[m_location])) {
        ++m_location;
        ++count;
    }
    return count;
}

// A change of line counts as one, however long its terminator: two blanks, a line end and one
// blank give 4.
std::size_t MDScanner::skipWhitespaceAndNewlines()
{
    std::size_t count = 0;
    while (!atEndOfString()) {
        if (atEndOfLine()) {
            advanceToNextLine();
            ++count;
            continue;
        }
        std::size_t skipped = skipWhitespace();
        if (skipped == 0)
            break;
        count += skipped;
    }
    return count;
}

std::size_t MDScanner::skipEmptyLines()
{
    std::size_t lines = 0;
    while (!atEndOfString()) {
        beginTransaction();
        skipWhitespace();
        if (atEndOfLine()) {
            commitTransaction(true);
            advanceToNextLine();
            ++lines;
        } else {
            // Puts the indentation of the first non-blank line back, for the rule that reads it
            // next.
            commitTransaction(false);
            break;
        }
    }
    return lines;
}

std::size_t MDScanner::skipIndentationUpTo(std::size_t max)
{
    beginTransaction();
    std::size_t count = 0;
    while (count < max && m_location < m_lineEnd) {
        char16_t c = (*m_string)[m_location];
        if (c == u' ')
            count += 1;
        else if (c == u'\t')
            count += 4 - count % 4;
        else
            break;
        ++m_location;
    }
    // A tab can overshoot: with `max` 2 a leading tab counts 4, so the cursor goes back while 4 is
    // still returned. A result above `max` therefore means that nothing was skipped.
    commitTransaction(count <= max);
    return count;
}

// Either bracket of a pair names it, but the cursor must be on the opening one. The result
// includes both outer brackets: "(a(b)c)" gives 7. A pair not closed on its line gives 0 and
// leaves the cursor in place.
std::size_t MDScanner::skipNestedBracketsWithDelimiter(char16_t delimiter)
{
    char16_t open, close;
    switch (delimiter) {
    case u'(': case u')': open = u'('; close = u')'; break;
    case u'<': case u'>': open = u'<'; close = u'>'; break;
    case u'[': case u']': open = u'['; close = u']'; break;
    case u'{': case u'}': open = u'{'; close = u'}'; break;
    default: return 0;
    }
    if (nextCharacter() != open)
        return 0;
    beginTransaction();
    std::size_t start = m_location;
    ++m_location;
    std::size_t depth = 1;
    for (;;) {
        if (atEndOfLine()) {
            commitTransaction(false);
            return 0;
        }
        skipUntil([open, close](char16_t c) { return c == open || c == close || c == u'\\'; });
        if (atEndOfLine())
            continue;
        char16_t c = (*m_string)[m_location++];
        if (c == open) {
            ++depth;
        } else if (c == close) {
            if (--depth == 0)
                break;
        } else {
            // The character after a backslash is passed over, so an escaped bracket does not
            // change the depth.
            advance();
        }
    }
    commitTransaction(true);
    return m_location - start;
}

std::size_t MDScanner::skipToEndOfLine()
{
    std::size_t skipped = m_lineEnd - m_location;
    m_location = m_lineEnd;
    return skipped;
}

std::size_t MDScanner::skipToLastCharacterOfLine()
{
    // An empty rest of line has no last character, and the subtractions below would step back
    // before the cursor. From 3 with the line's end at 8, the cursor goes to 7 and 4 is returned.
    if (m_location >= m_lineEnd)
        return 0;
    std::size_t skipped = m_lineEnd - m_location - 1;
    m_location = m_lineEnd - 1;
    return skipped;
}

} // namespace tessaline
