/*
 * Converts bytes to hexadecimal digits and back, and writes text as the hexadecimal values of its
 * UTF-16 units. The text form has no separators and its groups vary in length, so
 * dataWithHexString does not reverse it in general.
 */
#include "framework/data/Hex.h"

#include "framework/data/StringEncoding.h"
#include "platform/Log.h"
#include "platform/Strings.h"

#include <cstdio>

namespace tessaline {

std::string Hex::hexValue(const std::uint8_t* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.resize(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0x4F gives "4" and then "f".
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return text;
}

std::string Hex::hexValueOfString(std::string_view text)
{
    std::string result;
    for (char16_t unit : StringEncoding::utf16CodeUnits(text)) {
        // A unit needs at most four digits and the terminator. U+00E9 gives "e9" and U+20AC gives
        // "20ac".
        char digits[8];
        std::snprintf(digits, sizeof digits, "%02x", unsigned(unit));
        result += digits;
    }
    return result;
}

std::optional<std::vector<std::uint8_t>> Hex::dataWithHexString(std::string_view text)
{
    // The log calls need a zero-terminated string, which a string_view does not promise.
    std::string copy(text);
    if (text.size() % 2 != 0) {
        ZPLog("Hex strings should have an even number of digits (%s)", copy.c_str());
        return std::nullopt;
    }
    std::vector<std::uint8_t> data;
    data.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigitValue(text[i]);
        // The even length checked above keeps i + 1 inside the text.
        int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            ZPLog("String should be all hex digits: %s (bad digit around %ld)", copy.c_str(), long(i / 2));
            return std::nullopt;
        }
        data.push_back(std::uint8_t(high << 4 | low));
    }
    return data;
}

} // namespace tessaline
