#pragma once
// What a source location must look like before it is stored or written into the source list.

#include <optional>
#include <string>

namespace tessaline {

// An http or https URL with a host and nothing that could break a source-list line or a
// command line: no whitespace, control characters or quotes. The host is a name (letters,
// digits, "-", "_", ".", international letters) or a bracketed IPv6 address, the port, when
// given, a number from 1 to 65535, no "#" or "\\" (a "#" turns the rest of a source-list line
// into a comment), and nothing in it would be drawn other than it is
// (direction overrides, invisible characters, malformed UTF-8).
bool isAcceptableSourceLocation(const std::string& location);

// The location with its scheme and host in lower case (the rest as it is), so that one
// repository typed in two ways is one source and a known repository is known whatever its
// capitals. A host whose letters mix scripts (a Cyrillic "а" among Latin letters) takes its
// ASCII form ("xn--…"): the name the request really asks for, which no other name resembles.
std::string canonicalSourceLocation(std::string location);

// Why a new source cannot have this address, in words for the user; nullopt when it can. On
// top of what isAcceptableSourceLocation asks, a new source's address carries no user name or
// password (they would be stored and shown with the address) and reads the same to libcurl,
// which makes the requests, as to the checks here: its host is the host they read.
std::optional<std::string> sourceLocationRefusal(const std::string& location);

// The location as the screens show it: a host that mixes scripts in its ASCII form, and no
// password (a source stored with one keeps it, but it is never drawn).
std::string displayedSourceLocation(const std::string& location);

} // namespace tessaline
