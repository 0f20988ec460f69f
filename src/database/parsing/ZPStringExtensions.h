#pragma once
// Text helpers on strings the database hands around: the elapsed-time text of a date string
// and the "identifier|operation version|repository" form of a dependency.

#include "database/parsing/ZPDependencyDescription.h"
#include "platform/Clock.h"
#include "platform/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

struct ZPStringExtensions {
    // "5 minutes ago" and the like for a date text "yyyy-MM-ddTHH:mm:ssZ" (read in the system
    // time zone, the Z being a plain letter). Nothing for an empty text or one that is no date.
    static std::optional<std::string> timeSince(std::string_view dateText, Date now = Clock::now());

    // "identifier|>= 1.0|https://repo/" split into a dependency description.
    static ZPDependencyDescription dependencyDescription(std::string_view text);
};

} // namespace tessaline
