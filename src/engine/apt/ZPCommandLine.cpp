#include "engine/apt/ZPCommandLine.h"

#include <algorithm>

namespace tessaline::ZPCommandLine {

namespace {
bool isLowerAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isAlnum(char c)
{
    return isLowerAlnum(c) || (c >= 'A' && c <= 'Z');
}

bool allOf(std::string_view text, bool (*accept)(char))
{
    return std::all_of(text.begin(), text.end(), accept);
}
} // namespace

bool isValidPackageIdentifier(std::string_view identifier)
{
    if (identifier.empty() || !isLowerAlnum(identifier.front()))
        return false;
    return allOf(identifier, [](char c) { return isLowerAlnum(c) || c == '+' || c == '.' || c == '-'; });
}

bool isValidPackageVersion(std::string_view version)
{
    if (version.empty())
        return false;
    std::string_view rest = version;
    bool hasEpoch = false;
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        std::string_view epoch = rest.substr(0, colon);
        if (epoch.empty() || !allOf(epoch, [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        rest = rest.substr(colon + 1);
        hasEpoch = true;
    }
    std::string_view upstream = rest;
    std::string_view revision;
    if (auto dash = rest.rfind('-'); dash != std::string_view::npos) {
        upstream = rest.substr(0, dash);
        revision = rest.substr(dash + 1);
        if (revision.empty() || !allOf(revision, [](char c) { return isAlnum(c) || c == '.' || c == '+' || c == '~'; }))
            return false;
    }
    if (upstream.empty() || !isAlnum(upstream.front()))
        return false;
    if (!hasEpoch && upstream.find(':') != std::string_view::npos)
        return false;
    return allOf(upstream, [](char c) { return isAlnum(c) || c == '.' || c == '+' || c == '~' || c == '-' || c == ':'; });
}

bool isValidArchitecture(std::string_view architecture)
{
    if (architecture.empty() || !isLowerAlnum(architecture.front()))
        return false;
    return allOf(architecture, [](char c) { return isLowerAlnum(c) || c == '-'; });
}

bool isValidQueueEntry(std::string_view entry)
{
    if (entry.empty())
        return false;
    if (auto equals = entry.find('='); equals != std::string_view::npos) {
        std::string_view version = entry.substr(equals + 1);
        // A version never ends in "-" (the revision would be empty), so a final "-" asks for removal.
        if (!version.empty() && version.back() == '-')
            version.remove_suffix(1);
        return isValidPackageIdentifier(entry.substr(0, equals)) && isValidPackageVersion(version);
    }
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
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

} // namespace tessaline::ZPCommandLine
