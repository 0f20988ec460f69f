#pragma once
// Source lists of other package managers ("deb URL suite" lines of sources.list, "URIs: URL"
// lines of deb822 .sources files): the repository locations they name.

#include <set>
#include <string>
#include <string_view>

namespace tessaline {

struct ZPSourceList {
    // Repository URLs of "deb " and "URIs: " lines (the first URI of a line, after any
    // "[options]"), each ending in "/"; words without "://" are no locations.
    static std::set<std::string> repositoryURLs(std::string_view text);
};

} // namespace tessaline
