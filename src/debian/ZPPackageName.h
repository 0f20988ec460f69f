#pragma once
// The Debian grammar of package names, versions and architectures. Values from repositories and
// packages reach apt, dpkg and a root shell only when they follow it.

#include <string_view>

namespace tessaline::ZPPackageName {

// Lower-case letters, digits and "+.-", starting with a letter or digit.
bool isValidIdentifier(std::string_view identifier);
// The same with upper-case letters read as lower-case ones, as apt reads names in indexes.
bool isValidIdentifierInAnyCase(std::string_view identifier);
// [epoch:]upstream[-revision]: a numeric epoch; an upstream part of letters, digits and ".+~-"
// (":" only after an epoch) starting with a letter or digit; a revision of letters, digits and ".+~".
bool isValidVersion(std::string_view version);
// Lower-case letters, digits and "-" ("iphoneos-arm", "all").
bool isValidArchitecture(std::string_view architecture);

} // namespace tessaline::ZPPackageName
