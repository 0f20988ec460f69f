/*
 * Turns dates into text and back by walking one list of tokens, which tokenize builds afresh from
 * the stored pattern on each call. Formatting breaks the time into calendar fields and prints one
 * token after another. Parsing moves a position through the text, fills the same calendar fields
 * and lets the C library turn them into seconds. Both directions choose between UTC and the system
 * zone at the point where they call the C library.
 */
#include "framework/data/DateFormatter.h"

#include <cmath>
#include <ctime>
#include <vector>

namespace tessaline {

namespace {

struct Token {
    char letter = 0; // 0: literal text
    int width = 0;
    std::string literal;
};

// A run of one pattern letter becomes one field token whose width is the run's length, and
// everything else becomes literal text. For example "yyyy-MM'T'" gives y with width 4, "-", M with
// width 2, "T".
std::vector<Token> tokenize(const std::string& format)
{
    std::vector<Token> tokens;
    auto addLiteral = [&](char c) {
        // Neighbouring literal characters share one token, so quoted and unquoted text in a row is
        // compared and printed as one piece.
        if (tokens.empty() || tokens.back().letter != 0)
            tokens.push_back({});
        tokens.back().literal += c;
    };
    for (std::size_t i = 0; i < format.size();) {
        char c = format[i];
        if (c == '\'') {
            if (i + 1 < format.size() && format[i + 1] == '\'') {
                addLiteral('\'');
                i += 2;
                continue;
            }
            std::size_t close = format.find('\'', i + 1);
            // A quote that is never closed runs to the end of the pattern; i then passes the end
            // and the loop stops.
            if (close == std::string::npos)
                close = format.size();
            for (std::size_t j = i + 1; j < close; ++j)
                addLiteral(format[j]);
            i = close + 1;
        } else if (c == 'y' || c == 'M' || c == 'd' || c == 'H' || c == 'm' || c == 's') {
            std::size_t j = i;
            while (j < format.size() && format[j] == c)
                ++j;
            tokens.push_back({c, int(j - i), {}});
            i = j;
        } else {
            addLiteral(c);
            ++i;
        }
    }
    return tokens;
}

} // namespace

DateFormatter::DateFormatter(std::string format, TimeZone timeZone)
    : m_format(std::move(format))
    , m_timeZone(timeZone)
{
}

std::string DateFormatter::stringFromDate(Date date) const
{
    // Rounding down keeps times before 1970 in the right second: -0.5 becomes -1, where a plain
    // cast would give 0.
    std::time_t seconds = std::time_t(std::floor(date.secondsSince1970));
    std::tm parts {};
    if (m_timeZone == TimeZone::UTC)
        gmtime_r(&seconds, &parts);
    else
        localtime_r(&seconds, &parts);
    std::string out;
    for (const Token& token : tokenize(m_format)) {
        if (!token.letter) {
            out += token.literal;
            continue;
        }
        int value = 0;
        switch (token.letter) {
        case 'y':
            value = parts.tm_year + 1900;
            break;
        case 'M':
            value = parts.tm_mon + 1;
            break;
        case 'd':
            value = parts.tm_mday;
            break;
        case 'H':
            value = parts.tm_hour;
            break;
        case 'm':
            value = parts.tm_min;
            break;
        case 's':
            value = parts.tm_sec;
            break;
        }
        std::string digits = std::to_string(value);
        // Width 2 keeps the last two digits of the year, so 2024 prints as "24".
        if (token.letter == 'y' && token.width == 2)
            digits = digits.substr(digits.size() >= 2 ? digits.size() - 2 : 0);
        // The width is a minimum: 7 with "MM" gives "07", while 12 with "M" stays "12".
        while (int(digits.size()) < token.width)
            digits.insert(digits.begin(), '0');
        out += digits;
    }
    return out;
}

std::optional<Date> DateFormatter::dateFromString(std::string_view text) const
{
    // Fields the pattern lacks keep these defaults, midnight on 1 January 1970, so "HH:mm" yields
    // a time on that day.
    std::tm parts {};
    parts.tm_mday = 1;
    parts.tm_year = 70;
    std::size_t position = 0;
    for (const Token& token : tokenize(m_format)) {
        if (!token.letter) {
            if (text.substr(position, token.literal.size()) != token.literal)
                return std::nullopt;
            position += token.literal.size();
            continue;
        }
        // The limit lets fields stand without separators: "yyyyMMdd" splits "20240315" into 2024,
        // 03 and 15. Fewer digits are accepted too, but at least one is required.
        std::size_t maximum = token.letter == 'y' ? std::max(token.width, 4) : 2;
        std::size_t start = position;
        int value = 0;
        while (position < text.size() && position - start < maximum && text[position] >= '0' && text[position] <= '9')
            value = value * 10 + (text[position++] - '0');
        if (position == start)
            return std::nullopt;
        switch (token.letter) {
        case 'y':
            parts.tm_year = value - 1900;
            break;
        case 'M':
            if (value < 1 || value > 12)
                return std::nullopt;
            parts.tm_mon = value - 1;
            break;
        case 'd':
            if (value < 1 || value > 31)
                return std::nullopt;
            parts.tm_mday = value;
            break;
        case 'H':
            if (value > 23)
                return std::nullopt;
            parts.tm_hour = value;
            break;
        case 'm':
            if (value > 59)
                return std::nullopt;
            parts.tm_min = value;
            break;
        case 's':
            // 60 is let through because tm_sec leaves room for a leap second.
            if (value > 60)
                return std::nullopt;
            parts.tm_sec = value;
            break;
        }
    }
    if (position != text.size())
        return std::nullopt;
    // A negative value makes mktime work out for itself whether daylight saving time applies at
    // that local time.
    parts.tm_isdst = -1;
    std::time_t seconds = m_timeZone == TimeZone::UTC ? timegm(&parts) : std::mktime(&parts);
    // -1 is the library's failure value but also the real result for 1969-12-31 23:59:59 UTC, so
    // that date is exempt from the failure test.
    if (seconds == std::time_t(-1) && !(parts.tm_year == 69 && parts.tm_mon == 11 && parts.tm_mday == 31))
        return std::nullopt;
    return Date {double(seconds)};
}

} // namespace tessaline
