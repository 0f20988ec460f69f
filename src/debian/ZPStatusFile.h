#pragma once
// dpkg's status file of the device root: control data in a place a package may have written, so
// it is read within bounds of size and stanzas.

#include "platform/FileSystem.h"
#include "platform/Value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tessaline {

struct ZPStatusFile {
    using Block = std::function<void(Dictionary&& stanza)>;

    struct Bounds {
        std::uint64_t maximumBytes = 0;
        std::size_t maximumStanzas = 0;
    };

    // Why the file goes past its bounds, in words, or nothing when it stays within them (or
    // cannot be opened). The size is taken from the open file first, so a file too large is
    // refused without being read; the stanzas are then counted (not parsed) in one streaming
    // pass that stops at the first one past the bound.
    static std::optional<std::string> boundsViolation(const FileSystem::Location& path, const Bounds& bounds);

    // The stanzas of the file, stopping at the bounds (the file may change after it was
    // checked): false, with the reason in `violation`, when it stopped; the stanzas handed over
    // before stay handed over, none past the bound is. A file that cannot be opened gives one
    // empty dictionary.
    static bool enumerate(const FileSystem::Location& path, const Block& block, const Bounds& bounds, std::string* violation);
};

} // namespace tessaline
