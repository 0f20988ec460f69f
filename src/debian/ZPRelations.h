#pragma once
// Relation fields of Debian control data ("Depends: a (>= 1.0) | b:any, c"): groups separated by
// ",", alternatives within a group by "|", each alternative a name with an optional
// ":architecture" and an optional "(operation version)". The store reads them leniently for
// display and the firmware range; the list handed to apt keeps a stanza only when every relation
// field is well formed, because apt refuses a whole list for one it cannot read.

#include <optional>
#include <string_view>
#include <vector>

namespace tessaline {

struct ZPRelations {
    // One alternative as written, cut without judging it.
    struct Alternative {
        std::string_view qualifiedName; // up to the first blank or "(": "name" or "name:architecture"
        std::string_view name; // the qualified name before any ":"
        std::optional<std::string_view> architecture; // after the ":", when there is one
        std::optional<std::string_view> range; // between the "(" and the next ")", when both are there
        std::string_view rest; // what follows the qualified name, without blanks at either end
    };

    // The field split at "," (empty groups included).
    static std::vector<std::string_view> groups(std::string_view value);
    // A group split at "|".
    static std::vector<std::string_view> alternatives(std::string_view group);
    static Alternative alternative(std::string_view text);

    // The relation operations apt reads.
    static bool isOperation(std::string_view operation);
    // Whether every alternative names a valid package (in any case), an optional valid
    // architecture and an optional "(operation version)" with a valid version, and nothing else.
    static bool isWellFormed(std::string_view value);
    // Whether a field of that name (in any case) holds relations.
    static bool isRelationField(std::string_view name);
};

} // namespace tessaline
