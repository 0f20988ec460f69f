/*
 * Puts the age of a date into words, and splits a text at its bars into a ZPDependencyDescription.
 * The two functions are independent. A date that cannot be read gives nothing, whereas a
 * dependency text without usable bars still gives a description, with the whole text as its
 * identifier.
 */
#include "database/parsing/ZPStringExtensions.h"

#include "framework/data/DateFormatter.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace tessaline {

namespace {

std::string_view trimmedWhitespace(std::string_view text)
{
    // The cast is needed because std::isspace is undefined for negative values, which a char above
    // 127 may have.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<std::string> ZPStringExtensions::timeSince(std::string_view dateText, Date now)
{
    if (dateText.empty())
        return std::nullopt;
    static const DateFormatter formatter("yyyy-MM-dd'T'HH:mm:ss'Z'", DateFormatter::TimeZone::System);
    auto date = formatter.dateFromString(dateText);
    if (!date)
        return std::nullopt;
    double s = now.secondsSince1970 - date->secondsSince1970;
    // The unit follows the ranges; its word follows the number shown, which is rounded: 90 s
    // reads "2 minutes ago", never "2 minute ago".
    const char* unit;
    double shown;
    // A date in the future gives a negative number and stays in this branch, whatever its size:
    // -120 reads "-120 seconds ago". Near the upper end of a range, rounding can show the full
    // count: 3599 s reads "60 minutes ago".
    if (s < 60) {
        unit = "second";
        shown = s;
    } else if (s < 3600) {
        unit = "minute";
        shown = s / 60;
    } else if (s < 86400) {
        unit = "hour";
        shown = s / 3600;
    } else {
        unit = "day";
        shown = s / 86400;
    }
    char number[48];
    std::snprintf(number, sizeof number, "%.0f", shown);
    const bool one = std::string_view(number) == "1" || std::string_view(number) == "-1";
    char text[96];
    std::snprintf(text, sizeof text, "%s %s%s ago", number, unit, one ? "" : "s");
    return std::string(text);
}

ZPDependencyDescription ZPStringExtensions::dependencyDescription(std::string_view text)
{
    std::size_t firstBar = text.find('|');
    if (firstBar == std::string_view::npos || firstBar + 1 == text.size())
        return ZPDependencyDescription::dependencyDescriptionWithIdentifier(std::string(text), {}, {}, {});
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = text.find('|', start);
        parts.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos)
            break;
        start = bar + 1;
    }
    // In "foo|>= 1.2|repo" the requirement is ">= 1.2": the first digit is at 3, so the operation
    // is ">=" and the version "1.2". Without a digit all of it is the operation and the version is
    // empty.
    std::string_view requirement = parts[1];
    std::size_t digit = 0;
    while (digit < requirement.size() && !std::isdigit(static_cast<unsigned char>(requirement[digit])))
        ++digit;
    std::string operation(trimmedWhitespace(requirement.substr(0, digit)));
    for (char& c : operation)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string version(trimmedWhitespace(requirement.substr(digit)));
    // The last part is the repository, so with more than three parts those in between are ignored.
    std::string repository = parts.size() >= 3 ? std::string(parts.back()) : std::string();
    return ZPDependencyDescription::dependencyDescriptionWithIdentifier(std::string(parts[0]), version, operation, repository);
}

} // namespace tessaline
