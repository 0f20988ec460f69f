#include "platform/DisplayText.h"

#include "platform/Strings.h"

#include <cstdint>
#include <cstdio>

namespace tessaline {

namespace {

constexpr char32_t kZeroWidthSpace = 0x200B;
constexpr std::string_view kZeroWidthSpaceUTF8 = "\xE2\x80\x8B";

// The length of the well-formed UTF-8 sequence at `at` and its code point, or 0 when there is none.
size_t decode(std::string_view text, size_t at, char32_t& codePoint)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    return decodeUTF8(bytes + at, bytes + text.size(), codePoint);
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
        || (c >= 0x206A && c <= 0x206F) // the deprecated shaping and digit-shape controls
        || c == 0xFEFF // zero width no-break space
        || (c >= 0xFFF9 && c <= 0xFFFB) // interlinear annotation
        || (c >= 0x1BCA0 && c <= 0x1BCA3) // shorthand format controls
        || (c >= 0x1D173 && c <= 0x1D17A) // musical format controls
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

bool isHiddenForDisplay(char32_t codePoint)
{
    return isHiddenCodePoint(codePoint);
}

bool isHiddenForLabel(char32_t codePoint)
{
    return codePoint != kZeroWidthSpace && isHiddenCodePoint(codePoint);
}

std::string escapedForLabel(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    // Each piece between two zero width spaces is escaped on its own; the spaces stay.
    for (size_t start = 0;;) {
        const size_t end = text.find(kZeroWidthSpaceUTF8, start);
        const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string lines;
        lines.reserve(piece.size());
        for (size_t at = 0; at < piece.size(); ++at) {
            if (piece[at] != '\r')
                lines += piece[at];
            else if (at + 1 == piece.size() || piece[at + 1] != '\n')
                lines += '\n';
        }
        shown += escapedForDisplay(lines);
        if (end == std::string_view::npos)
            return shown;
        shown += kZeroWidthSpaceUTF8;
        start = end + kZeroWidthSpaceUTF8.size();
    }
}

} // namespace tessaline
