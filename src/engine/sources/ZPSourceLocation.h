#pragma once
// What a source location must look like before it is stored or written into the source list.

#include <string>

namespace tessaline {

// An http or https URL with a host and nothing that could break a source-list line or a
// command line: no whitespace, control characters or quotes.
bool isAcceptableSourceLocation(const std::string& location);

} // namespace tessaline
