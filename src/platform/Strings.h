#pragma once
// Small text helpers shared by every layer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// The length of the well-formed UTF-8 sequence at `p` (before `end`) and its code point in `c`,
// or 0 when the bytes there are not one: overlong forms, surrogates, values past U+10FFFF and
// cut-off sequences are refused.
inline std::size_t decodeUTF8(const unsigned char* p, const unsigned char* end, char32_t& c)
{
    const unsigned char b = p[0];
    if (b < 0x80) {
        c = b;
        return 1;
    }
    std::size_t length;
    char32_t minimum;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        c = b & 0x1F;
        minimum = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        c = b & 0x0F;
        minimum = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        c = b & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (std::size_t(end - p) < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return length;
}

// The pieces between separators, empty ones included ("a;;b" gives "a", "", "b"; "" gives "").
inline std::vector<std::string> componentsSeparatedBy(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        pieces.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return pieces;
        start = at + 1;
    }
}

// The text without any of `characters` at either end ("" when nothing else is left).
inline std::string trimmedText(std::string_view text, std::string_view characters = " \t\n\r\v\f")
{
    const size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(characters) - first + 1));
}

// At most `maximumBytes` of UTF-8 text, cut before a whole character and marked with "…" when
// anything was left out.
inline std::string boundedText(std::string_view text, std::size_t maximumBytes)
{
    if (text.size() <= maximumBytes)
        return std::string(text);
    std::size_t end = maximumBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end)) + "\u2026";
}

// A short, stable name for a text that is our own (not a defence against chosen input): its
// 64-bit FNV-1a digest as 16 hexadecimal digits.
inline std::string shortDigestOfOwnText(std::string_view text)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// The value of one hexadecimal digit (either case), or -1 for any other character.
inline int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The format with its "%@" placeholders replaced by the arguments in order; the inserted text is
// never scanned again, and placeholders beyond the arguments stay as they are.
inline std::string stringWithFormatArguments(std::string format, const std::vector<std::string>& arguments)
{
    size_t from = 0;
    for (const auto& argument : arguments) {
        const auto at = format.find("%@", from);
        if (at == std::string::npos)
            break;
        format.replace(at, 2, argument);
        from = at + argument.size();
    }
    return format;
}

} // namespace tessaline
