/*
 * Turns the text of a Release file into a map in one pass: each line is cut out, trimmed at both
 * ends and split at its first ": ".
 */
#include "debian/ZPReleaseFile.h"

namespace tessaline {

std::map<std::string, std::string> ZPReleaseFile::fieldsFromText(std::string_view text)
{
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Moved on before any continue, so a skipped line cannot be read again; after the last
        // line it passes text.size() and ends the loop.
        start = end + 1;
        auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
        while (!line.empty() && isSpace(line.front()))
            line.remove_prefix(1);
        while (!line.empty() && isSpace(line.back()))
            line.remove_suffix(1);
        // The trimming has already taken a trailing blank, so "Label: " without a value holds no
        // separator and adds no field.
        const std::size_t separator = line.find(": ");
        if (separator == std::string_view::npos)
            continue;
        std::string_view value = line.substr(separator + 2);
        // "Label: A: B" stores "A" under "Label".
        const std::size_t second = value.find(": ");
        if (second != std::string_view::npos)
            value = value.substr(0, second);
        fields[std::string(line.substr(0, separator))] = std::string(value);
        if (end == text.size())
            break;
    }
    return fields;
}

} // namespace tessaline
