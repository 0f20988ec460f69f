#pragma once
// JSON documents through nlohmann-json, as variant values.

#include "platform/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::Json {

// Whether arrays and objects nest deeper than `limit` anywhere outside strings (one pass, so a
// hostile text can be refused before a parser recurses into it).
bool nestingDepthExceeds(std::string_view text, int limit);
// Parses a JSON text; nothing when it is not valid JSON.
std::optional<Value> parse(std::string_view text);
// Writes the value as JSON: data as a string of its bytes, dates as seconds since 1970,
// opaque objects as null; invalid UTF-8 is replaced.
std::string serialize(const Value& value, bool pretty = false);

} // namespace tessaline::Json
