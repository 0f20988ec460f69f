/*
 * Checks names, versions and architectures against fixed ASCII character sets, without changing or
 * copying the text. Names and architectures need one set for the whole text and a narrower one for
 * its first character. A version is cut into epoch, upstream part and revision, and each part is
 * held to its own set. Empty text is refused throughout.
 */
#include "debian/ZPPackageName.h"

#include <algorithm>
#include <string>

namespace tessaline::ZPPackageName {

namespace {
// Plain ranges keep the answer independent of the locale, and bytes of non-ASCII characters fall
// outside them.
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

bool isValidIdentifier(std::string_view identifier)
{
    if (identifier.empty() || !isLowerAlnum(identifier.front()))
        return false;
    return allOf(identifier, [](char c) { return isLowerAlnum(c) || c == '+' || c == '.' || c == '-'; });
}

bool isValidIdentifierInAnyCase(std::string_view identifier)
{
    // isValidIdentifier of the name lower-cased, without a lower-cased copy.
    auto lowered = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (identifier.empty() || !isLowerAlnum(lowered(identifier.front())))
        return false;
    return std::all_of(identifier.begin(), identifier.end(), [&](char c) {
        c = lowered(c);
        return isLowerAlnum(c) || c == '+' || c == '.' || c == '-';
    });
}

bool isValidVersion(std::string_view version)
{
    if (version.empty())
        return false;
    std::string_view rest = version;
    bool hasEpoch = false;
    // The first colon ends the epoch: "1:2:3" has epoch "1" and leaves "2:3", whose own colon is
    // then allowed in the upstream part.
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        std::string_view epoch = rest.substr(0, colon);
        if (epoch.empty() || !allOf(epoch, [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        rest = rest.substr(colon + 1);
        hasEpoch = true;
    }
    std::string_view upstream = rest;
    std::string_view revision;
    // The last dash starts the revision, so "1.0-rc-2" splits into "1.0-rc" and "2". "1.0-" is
    // refused for its empty revision.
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

} // namespace tessaline::ZPPackageName
