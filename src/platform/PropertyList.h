#pragma once
// Property lists through libplist: XML and binary are read, XML is written.

#include "platform/Value.h"
#include "platform/ZPError.h"

#include <optional>
#include <string>

namespace tessaline::PropertyList {

// Parses XML or binary property-list bytes; nothing when they are not a property list.
std::optional<Value> parse(std::string_view bytes);
std::optional<Value> readFile(const std::string& path);
// The XML form. Opaque objects and nulls have no property-list form and are left out.
std::string toXML(const Value& value);
std::optional<ZPError> writeFile(const std::string& path, const Value& value, bool atomically = true);

} // namespace tessaline::PropertyList
