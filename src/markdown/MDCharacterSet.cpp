/*
 * Answers which class a UTF-16 code unit belongs to, and maps a unit to lower case. Units below
 * 128 are settled by a small flag table built at compile time or by plain comparisons, which keeps
 * common text fast; the others go to a binary search in the generated-style range tables or to a
 * short list of spaces.
 */
#include "markdown/MDCharacterSet.h"

#include "markdown/MDCharacterTables.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace tessaline {

namespace {

template <std::size_t N>
bool inTable(const mdtables::MDCharacterRange (&table)[N], char16_t c)
{
    // Needs ranges sorted by first and not overlapping. The search finds the first range that
    // starts after c, so the one before it is the sole candidate: with 10-20 and 30-40, 25 steps
    // back to 10-20 and fails on its end.
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char16_t value, const mdtables::MDCharacterRange& r) { return value < r.first; });
    // c lies before the first range, and stepping back would leave the table.
    if (it == std::begin(table))
        return false;
    --it;
    return c <= it->last;
}

enum : unsigned char { kAlnum = 1, kLetter = 2, kDigit = 4, kSpace = 8 };

constexpr std::array<unsigned char, 128> makeAsciiClasses()
{
    std::array<unsigned char, 128> classes{};
    for (int c = '0'; c <= '9'; ++c)
        classes[c] = kAlnum | kDigit;
    for (int c = 'a'; c <= 'z'; ++c)
        classes[c] = kAlnum | kLetter;
    for (int c = 'A'; c <= 'Z'; ++c)
        classes[c] = kAlnum | kLetter;
    // Line terminators get no flag here; MDIsWhitespaceOrNewline tests them itself before asking
    // MDIsWhitespace.
    classes[' '] = kSpace;
    classes['\t'] = kSpace;
    return classes;
}

constexpr std::array<unsigned char, 128> kAscii = makeAsciiClasses();

} // namespace

bool MDIsAlphanumeric(char16_t c)
{
    if (c < 128)
        return kAscii[c] & kAlnum;
    return inTable(mdtables::kAlphanumeric, c);
}

bool MDIsLetter(char16_t c)
{
    if (c < 128)
        return kAscii[c] & kLetter;
    return inTable(mdtables::kLetter, c);
}

bool MDIsDecimalDigit(char16_t c)
{
    if (c < 128)
        return kAscii[c] & kDigit;
    return inTable(mdtables::kDecimalDigit, c);
}

bool MDIsWhitespace(char16_t c)
{
    if (c < 128)
        return kAscii[c] & kSpace;
    return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

bool MDIsWhitespaceOrNewline(char16_t c)
{
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029)
        return true;
    return MDIsWhitespace(c);
}

char16_t MDLowercase(char16_t c)
{
    if (c < 128)
        return (c >= 'A' && c <= 'Z') ? char16_t(c + 32) : c;
    auto it = std::lower_bound(std::begin(mdtables::kLowercase), std::end(mdtables::kLowercase), c,
                               [](const mdtables::MDCaseMapping& m, char16_t value) { return m.upper < value; });
    // lower_bound gives the first entry not below c, which may belong to a larger unit, so
    // equality is checked; a unit without an entry is returned unchanged.
    if (it != std::end(mdtables::kLowercase) && it->upper == c)
        return it->lower;
    return c;
}

} // namespace tessaline
