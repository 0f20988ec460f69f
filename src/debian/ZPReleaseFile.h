#pragma once
// A repository's Release file, as far as the source's record reads it: its "Name: value" lines.

#include <map>
#include <string>
#include <string_view>

namespace tessaline {

struct ZPReleaseFile {
    // The fields of a Release text: "Name: value" lines (blanks around the line ignored), later
    // lines winning; text after a second ": " is dropped, lines without ": " are skipped.
    static std::map<std::string, std::string> fieldsFromText(std::string_view text);
};

} // namespace tessaline
