#pragma once
// What a source location must look like before it is stored or written into the source list.

#include <string>

namespace tessaline {

// An http or https URL with a host and nothing that could break a source-list line or a
// command line: no whitespace, control characters or quotes. The host is a name (letters,
// digits, "-", "_", ".", international letters) or a bracketed IPv6 address, the port, when
// given, a number from 1 to 65535, and nothing in it would be drawn other than it is
// (direction overrides, invisible characters, malformed UTF-8).
bool isAcceptableSourceLocation(const std::string& location);

// The location with its scheme and host in lower case (the rest as it is), so that one
// repository typed in two ways is one source and a known repository is known whatever its
// capitals.
std::string canonicalSourceLocation(std::string location);

} // namespace tessaline
