#pragma once
// What an older version kept of the application's state inside the device root, brought into
// the state folder once. The root is a file system that packages write, so everything found at
// the old places is read as a package could have left it: only the files an older version wrote,
// each checked for its kind (a store that opens and passes SQLite's integrity check, preferences
// of known keys and values, a device profile of usable values), bounded in size and depth,
// sparse files refused, nothing reached through a link. Service origins and payment endpoints
// are never taken from it: they decide whom the account talks to, and the refresh asks each
// source for its endpoint again. What is not imported stays where it was and is named.

#include <string>
#include <vector>

namespace tessaline {

class RootDirectory;

struct OldStateImport {
    std::vector<std::string> imported;    // device paths brought into the state folder
    std::vector<std::string> dropped;     // values not taken from them, and why
    std::vector<std::string> leftBehind;  // device paths left in the root, and why

    // Imports into the state folder what `root` holds at the old places;
    // what was imported is removed from the root. Never fails as a whole: each part that cannot
    // be imported is left behind and named.
    static OldStateImport run(const RootDirectory& root, const std::string& stateFolder);
};

} // namespace tessaline
