#pragma once
// Addresses as the transfers read them: the parts of a URL by libcurl's own parser (so what is
// checked is what a request goes to), and host names shown so that one cannot pass for another.

#include <optional>
#include <string>

namespace tessaline {

struct URLParts {
    std::string scheme; // lower case
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string host; // as written, IPv6 literals with their brackets
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The parts of an absolute URL with a host, as libcurl reads it; nullopt when it reads none.
std::optional<URLParts> parseURLParts(const std::string& url);

// The Punycode form of one label's code points (without the "xn--" prefix); nullopt on overflow.
std::optional<std::string> punycodeEncode(const std::u32string& label);

// Whether the letters of a host name belong to more than one script (Latin with Cyrillic, say):
// such a name can be drawn like another one. Digits, "-", "_" and "." belong to every script.
bool hostMixesScripts(const std::string& host);

// The host in its ASCII form: each label with letters beyond ASCII normalised (NFC, lower
// case) and written "xn--" and its Punycode; nullopt for malformed UTF-8.
std::optional<std::string> asciiHostName(const std::string& host);

// The host to show: its ASCII form when it mixes scripts, as it is otherwise.
std::string displayedHostName(const std::string& host);

} // namespace tessaline
