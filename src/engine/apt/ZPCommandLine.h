#pragma once
// Values that reach a root shell: package identifiers, versions and architectures from
// repositories are checked against the Debian grammar and refused otherwise; paths are quoted.

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::ZPCommandLine {

// Lower-case letters, digits and "+.-", starting with a letter or digit.
bool isValidPackageIdentifier(std::string_view identifier);
// [epoch:]upstream[-revision]: a numeric epoch; an upstream part of letters, digits and ".+~-"
// (":" only after an epoch) starting with a letter or digit; a revision of letters, digits and ".+~".
bool isValidPackageVersion(std::string_view version);
// Lower-case letters, digits and "-" ("iphoneos-arm", "all").
bool isValidArchitecture(std::string_view architecture);
// One entry of an install queue string: an identifier, optionally "=" and a version, optionally
// a trailing "-" (remove) or "+" (install).
bool isValidQueueEntry(std::string_view entry);
// An install queue string: entries separated by single blanks; the empty string is valid.
bool isValidQueueString(std::string_view queue);

// The text as one shell word: single quotes, each inner "'" written as '\''.
std::string shellQuoted(std::string_view text);

} // namespace tessaline::ZPCommandLine
