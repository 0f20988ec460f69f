#pragma once
// The web links of a text, in the order they occur.

#include <string>
#include <vector>

namespace tessaline {

// Each match of "https?://host(:port)(/path(?query))" (any case) that parses as a URL with a
// scheme and a host, as written in the text.
std::vector<std::string> URLsFromString(const std::string& text);

} // namespace tessaline
