#pragma once
// Values that reach a root shell: package identifiers, versions and architectures from
// repositories are checked against the Debian grammar (debian/ZPPackageName) and refused
// otherwise; install queue strings are checked entry by entry; paths are quoted.

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::ZPCommandLine {

// The Debian grammar, as the runner's callers name it (see ZPPackageName).
bool isValidPackageIdentifier(std::string_view identifier);
bool isValidPackageVersion(std::string_view version);
bool isValidArchitecture(std::string_view architecture);
// One entry of an install queue string: an identifier, optionally "=" and a version, optionally
// a trailing "-" (remove) or "+" (install).
bool isValidQueueEntry(std::string_view entry);
// An install queue string: entries separated by single blanks; the empty string is valid.
bool isValidQueueString(std::string_view queue);

// The text as one shell word: single quotes, each inner "'" written as '\''.
std::string shellQuoted(std::string_view text);

} // namespace tessaline::ZPCommandLine
