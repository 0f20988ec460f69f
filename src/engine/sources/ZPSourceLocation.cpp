#include "engine/sources/ZPSourceLocation.h"

#include "platform/DisplayText.h"
#include "platform/net/HostNames.h"

#include <cctype>

#include <string_view>

namespace tessaline {

bool isAcceptableSourceLocation(const std::string& location)
{
    for (unsigned char c : location) {
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '`' || c == '#' || c == '\\')
            return false;
    }
    std::string_view rest;
    const std::string_view text(location);
    for (std::string_view scheme : { "https://", "http://" }) {
        if (text.size() >= scheme.size()) {
            std::string lowered(text.substr(0, scheme.size()));
            for (auto& c : lowered)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (lowered == scheme) {
                rest = text.substr(scheme.size());
                break;
            }
        }
    }
    if (rest.empty())
        return false;
    // The authority ends at the first "/", "?" or "#"; without user information and port it
    // must still name a host.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    const bool literal = !host.empty() && host.front() == '[';
    if (literal) {
        // An IPv6 literal: hexadecimal digits, colons and the dots of an embedded IPv4 address.
        const auto close = host.find(']');
        if (close == std::string_view::npos || close == 1)
            return false;
        const std::string_view after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        for (char c : host)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return false;
        if (!after.empty()) {
            if (after.front() != ':')
                return false;
            hasPort = true;
            port = after.substr(1);
        }
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        hasPort = true;
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty())
        return false;
    // A port is a number from 1 to 65535: "javascript:alert(1)" read as a host and a port is
    // no location.
    if (hasPort) {
        if (port.empty() || port.size() > 5)
            return false;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535)
            return false;
    }
    // A host name is letters, digits, hyphens, dots and underscores, or an international
    // name's UTF-8 letters; never an empty label.
    if (!literal && (host.front() == '.' || host.find("..") != std::string_view::npos))
        return false;
    for (char c : literal ? std::string_view() : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(std::isalnum(byte) || c == '-' || c == '.' || c == '_' || byte >= 0x80))
            return false;
    }
    // Nothing that would show the location other than it is: direction overrides, invisible
    // characters, malformed UTF-8.
    if (needsEscapingForDisplay(location))
        return false;
    return true;
}

std::string canonicalSourceLocation(std::string location)
{
    const auto separator = location.find("://");
    if (separator == std::string::npos)
        return location;
    const auto authorityEnd = location.find_first_of("/?#", separator + 3);
    const auto end = authorityEnd == std::string::npos ? location.size() : authorityEnd;
    // User information keeps its case; the host after it does not.
    auto hostStart = location.rfind('@', end);
    hostStart = hostStart == std::string::npos || hostStart < separator ? separator + 3 : hostStart + 1;
    auto lower = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (location[i] >= 'A' && location[i] <= 'Z')
                location[i] = static_cast<char>(location[i] - 'A' + 'a');
    };
    lower(0, separator);
    lower(hostStart, end);
    // The host ends before the port; a bracketed address has no letters to mix.
    if (hostStart < end && location[hostStart] != '[') {
        const auto colon = location.find(':', hostStart);
        const size_t hostEnd = colon == std::string::npos || colon > end ? end : colon;
        const std::string host = location.substr(hostStart, hostEnd - hostStart);
        const std::string shown = displayedHostName(host);
        if (shown != host)
            location.replace(hostStart, hostEnd - hostStart, shown);
    }
    return location;
}

std::optional<std::string> sourceLocationRefusal(const std::string& location)
{
    static const std::string invalid
        = "This is not a source address. A source address starts with https:// (or http://) and names a host, with a port from 1 to 65535 if any, such as https://repo.example.org/.";
    // A backslash is a "/" to a browser and part of a user name to libcurl: no address of a source.
    const auto parts = parseURLParts(location);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || location.find('\\') != std::string::npos)
        return invalid;
    // Checked before the rest: "http://127.0.0.1:443@evil.example/" is no port but a user.
    if (parts->user || parts->password)
        return std::string("A source address cannot contain a user name or password.");
    if (parts->fragment || location.find('#') != std::string::npos)
        return std::string("A source address cannot contain a \"#\".");
    if (!isAcceptableSourceLocation(location))
        return invalid;
    // The host the checks above read is the one libcurl connects to.
    const auto authorityStart = location.find("://") + 3;
    const auto authorityEnd = location.find_first_of("/?", authorityStart);
    std::string authority = location.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
    if (authority.compare(0, parts->host.size(), parts->host) != 0)
        return invalid;
    return std::nullopt;
}

std::string displayedSourceLocation(const std::string& location)
{
    const auto separator = location.find("://");
    if (separator == std::string::npos)
        return location;
    const auto authorityEnd = location.find_first_of("/?#", separator + 3);
    const auto end = authorityEnd == std::string::npos ? location.size() : authorityEnd;
    std::string shown = location;
    // "user:password@" becomes "user@".
    if (const auto at = location.rfind('@', end); at != std::string::npos && at > separator) {
        const auto colon = location.find(':', separator + 3);
        if (colon != std::string::npos && colon < at)
            shown.erase(colon, at - colon);
    }
    return canonicalSourceLocation(std::move(shown));
}

} // namespace tessaline
