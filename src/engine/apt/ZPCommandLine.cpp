/*
 * Vets package text bound for a command line and turns any text into a single shell word. The
 * queue check splits at blanks and hands each piece to the entry check, which relies on the
 * identifier and version checks. Nothing here keeps state.
 */
#include "engine/apt/ZPCommandLine.h"

#include "debian/ZPPackageName.h"

namespace tessaline::ZPCommandLine {

bool isValidPackageIdentifier(std::string_view identifier)
{
    return ZPPackageName::isValidIdentifier(identifier);
}

bool isValidPackageVersion(std::string_view version)
{
    return ZPPackageName::isValidVersion(version);
}

bool isValidArchitecture(std::string_view architecture)
{
    return ZPPackageName::isValidArchitecture(architecture);
}

bool isValidQueueEntry(std::string_view entry)
{
    if (entry.empty())
        return false;
    // The first "=" splits the entry, so "foo=1.0-" has "foo" and "1.0" checked.
    if (auto equals = entry.find('='); equals != std::string_view::npos) {
        std::string_view version = entry.substr(equals + 1);
        // A version never ends in "-" (the revision would be empty), so a final "-" asks for removal.
        if (!version.empty() && version.back() == '-')
            version.remove_suffix(1);
        return isValidPackageIdentifier(entry.substr(0, equals)) && isValidPackageVersion(version);
    }
    // Tried whole before a marker is cut, since a Debian name may itself end in "+", like "g++".
    if (isValidPackageIdentifier(entry))
        return true;
    // "name-" or "name+": the marker must leave a valid identifier behind.
    const char marker = entry.back();
    return (marker == '-' || marker == '+') && isValidPackageIdentifier(entry.substr(0, entry.size() - 1));
}

bool isValidQueueString(std::string_view queue)
{
    if (queue.empty())
        return true;
    size_t start = 0;
    while (true) {
        size_t blank = queue.find(' ', start);
        std::string_view entry = queue.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
        // A leading, trailing or doubled blank yields an empty entry, which is refused: "a "
        // leaves start at 2, the size.
        if (!isValidQueueEntry(entry))
            return false;
        if (blank == std::string_view::npos)
            return true;
        start = blank + 1;
    }
}

std::string shellQuoted(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the word is closed and reopened around
        // the quote.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

} // namespace tessaline::ZPCommandLine
