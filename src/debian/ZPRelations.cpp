#include "debian/ZPRelations.h"

#include "debian/ZPPackageName.h"
#include "debian/ZPStanzaReader.h"

#include <algorithm>
#include <string>

namespace tessaline {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Continuation lines of a field read from a CR LF file may bring their "\r" along.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, found - start));
        start = found + 1;
    }
}

bool isWellFormedAlternative(std::string_view text)
{
    const ZPRelations::Alternative alternative = ZPRelations::alternative(trimmed(text));
    if (alternative.architecture && !ZPPackageName::isValidArchitecture(*alternative.architecture))
        return false;
    if (!ZPPackageName::isValidIdentifierInAnyCase(alternative.name))
        return false;
    if (alternative.rest.empty())
        return true;
    // The range must be all that follows the name.
    if (!alternative.range || alternative.rest.front() != '(' || alternative.rest.size() != alternative.range->size() + 2)
        return false;
    const std::string_view range = trimmed(*alternative.range);
    std::size_t operationLength = 0;
    while (operationLength < range.size() && (range[operationLength] == '<' || range[operationLength] == '>' || range[operationLength] == '='))
        ++operationLength;
    return ZPRelations::isOperation(range.substr(0, operationLength))
        && ZPPackageName::isValidVersion(trimmed(range.substr(operationLength)));
}

} // namespace

std::vector<std::string_view> ZPRelations::groups(std::string_view value)
{
    return split(value, ',');
}

std::vector<std::string_view> ZPRelations::alternatives(std::string_view group)
{
    return split(group, '|');
}

ZPRelations::Alternative ZPRelations::alternative(std::string_view text)
{
    Alternative alternative;
    std::size_t at = 0;
    while (at < text.size() && !isBlank(text[at]) && text[at] != '(')
        ++at;
    alternative.qualifiedName = text.substr(0, at);
    alternative.name = alternative.qualifiedName;
    if (const std::size_t colon = alternative.name.find(':'); colon != std::string_view::npos) {
        alternative.architecture = alternative.name.substr(colon + 1);
        alternative.name = alternative.name.substr(0, colon);
    }
    alternative.rest = trimmed(text.substr(at));
    if (const std::size_t open = text.find('(', at); open != std::string_view::npos)
        if (const std::size_t close = text.find(')', open + 1); close != std::string_view::npos)
            alternative.range = text.substr(open + 1, close - open - 1);
    return alternative;
}

bool ZPRelations::isOperation(std::string_view operation)
{
    for (const char* known : { "<<", "<=", "=", ">=", ">>", "<", ">" })
        if (operation == known)
            return true;
    return false;
}

bool ZPRelations::isWellFormed(std::string_view value)
{
    // Every alternative of every group, cut where groups() and alternatives() cut them: at
    // each "," and "|" (a "|" never belongs to a group's edge, so one cut at both serves).
    // The cuts are looked for a byte at a time: find_first_of searches its set once per byte.
    for (std::size_t start = 0;;) {
        std::size_t end = start;
        while (end < value.size() && value[end] != ',' && value[end] != '|')
            ++end;
        if (!isWellFormedAlternative(value.substr(start, end - start)))
            return false;
        if (end == value.size())
            return true;
        start = end + 1;
    }
}

bool ZPRelations::isRelationField(std::string_view name)
{
    // Views of known length: most names are told apart by their length alone.
    static constexpr std::string_view kFields[] = { "Depends", "Pre-Depends", "Recommends", "Suggests", "Enhances", "Conflicts", "Breaks",
        "Replaces", "Provides", "Obsoletes" };
    for (std::string_view field : kFields)
        if (ZPControlLine::isNamed(name, field))
            return true;
    return false;
}

} // namespace tessaline
