#include "platform/DisplayText.h"

#include <cstdint>
#include <cstdio>

namespace tessaline {

namespace {

// The length of the well-formed UTF-8 sequence at `at` and its code point, or 0 when the bytes
// there are not one (overlong forms, surrogates, values past U+10FFFF, cut-off sequences).
size_t decode(std::string_view text, size_t at, char32_t& codePoint)
{
    const auto byte = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char first = byte(at);
    size_t length = 0;
    char32_t value = 0;
    char32_t lowest = 0;
    if (first < 0x80) {
        codePoint = first;
        return 1;
    } else if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        value = first & 0x1F;
        lowest = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        value = first & 0x0F;
        lowest = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        value = first & 0x07;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t index = 1; index < length; ++index) {
        const unsigned char next = byte(at + index);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    codePoint = value;
    return length;
}

bool isHiddenCodePoint(char32_t c)
{
    return (c >= 0x80 && c <= 0x9F) // C1 controls
        || c == 0x00AD // soft hyphen
        || c == 0x061C // Arabic letter mark
        || c == 0x180E // Mongolian vowel separator
        || c == 0x200B // zero width space
        || c == 0x200E || c == 0x200F // left-to-right and right-to-left marks
        || (c >= 0x2028 && c <= 0x202E) // line and paragraph separators, embeddings and overrides
        || (c >= 0x2060 && c <= 0x2064) // word joiner, invisible operators
        || (c >= 0x2066 && c <= 0x2069) // isolates
        || c == 0xFEFF // zero width no-break space
        || (c >= 0xFFF9 && c <= 0xFFFB) // interlinear annotation
        || (c >= 0xE0000 && c <= 0xE007F); // tags
}

bool isEscapedByte(unsigned char c)
{
    return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F;
}

void appendByte(std::string& out, unsigned char byte)
{
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    out += text;
}

void appendCodePoint(std::string& out, char32_t c)
{
    char text[12];
    std::snprintf(text, sizeof text, "<U+%04X>", static_cast<unsigned>(c));
    out += text;
}

} // namespace

bool needsEscapingForDisplay(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (isEscapedByte(c))
                return true;
            ++at;
            continue;
        }
        char32_t codePoint = 0;
        const size_t length = decode(text, at, codePoint);
        if (length == 0 || isHiddenCodePoint(codePoint))
            return true;
        at += length;
    }
    return false;
}

std::string escapedForDisplay(std::string_view text)
{
    // Most text (apt's own lines, the application's log messages) needs nothing.
    if (!needsEscapingForDisplay(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (isEscapedByte(c))
                appendByte(out, c);
            else
                out += char(c);
            ++at;
            continue;
        }
        char32_t codePoint = 0;
        const size_t length = decode(text, at, codePoint);
        if (length == 0) {
            appendByte(out, c);
            ++at;
        } else {
            if (isHiddenCodePoint(codePoint))
                appendCodePoint(out, codePoint);
            else
                out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

} // namespace tessaline
