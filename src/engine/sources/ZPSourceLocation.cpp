#include "engine/sources/ZPSourceLocation.h"

#include <string_view>

namespace tessaline {

bool isAcceptableSourceLocation(const std::string& location)
{
    for (unsigned char c : location) {
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '`')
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
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos || close == 1)
            return false;
        host = host.substr(1, close - 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty())
        return false;
    for (char c : host) {
        if (c == '\\' || c == '<' || c == '>' || c == '{' || c == '}' || c == '|' || c == '^')
            return false;
    }
    return true;
}

} // namespace tessaline
