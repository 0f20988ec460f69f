/*
 * Converts between JSON text and the program's variant values, with an nlohmann tree as the step
 * in between. Reading checks the nesting depth, builds the tree and walks it with fromJson;
 * writing walks the value with toJson and dumps the tree. Both walkers recurse once per level. The
 * round trip does not keep types: data comes back as a string and a date as a number.
 */
#include "platform/Json.h"

#include <nlohmann/json.hpp>

namespace tessaline::Json {

namespace {
Value fromJson(const nlohmann::json& json)
{
    switch (json.type()) {
    case nlohmann::json::value_t::boolean:
        return Value(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return Value(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
        const auto u = json.get<std::uint64_t>();
        // The parser stores a non-negative integer as unsigned, so a plain 5 comes through here
        // and becomes an int64. Above INT64_MAX it no longer fits and becomes a double:
        // 18446744073709551615 turns into about 1.8446744073709552e19.
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return Value(static_cast<double>(u));
        return Value(static_cast<std::int64_t>(u));
    }
    case nlohmann::json::value_t::number_float:
        return Value(json.get<double>());
    case nlohmann::json::value_t::string:
        return Value(json.get<std::string>());
    case nlohmann::json::value_t::array: {
        Array array;
        array.reserve(json.size());
        for (const auto& item : json)
            array.push_back(fromJson(item));
        return Value(std::move(array));
    }
    case nlohmann::json::value_t::object: {
        Dictionary dictionary;
        for (auto it = json.begin(); it != json.end(); ++it)
            dictionary[it.key()] = fromJson(it.value());
        return Value(std::move(dictionary));
    }
    // A JSON null ends here, so parsing the text null succeeds with an empty Value, while invalid
    // text gives nullopt.
    default:
        return {};
    }
}

nlohmann::json toJson(const Value& value)
{
    return std::visit([](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> || std::is_same_v<T, std::string>)
            return v;
        else if constexpr (std::is_same_v<T, Value::Data>)
            return std::string(v.begin(), v.end());
        else if constexpr (std::is_same_v<T, Date>)
            return v.secondsSince1970;
        else if constexpr (std::is_same_v<T, Array>) {
            // Made explicitly an array because a default json is null: an empty Array would
            // otherwise be written as null, not [].
            auto array = nlohmann::json::array();
            for (const auto& item : v)
                array.push_back(toJson(item));
            return array;
        } else if constexpr (std::is_same_v<T, Dictionary>) {
            auto object = nlohmann::json::object();
            for (const auto& [key, item] : v)
                object[key] = toJson(item);
            return object;
        } else {
            return nullptr;
        }
    }, value.storage());
}
} // namespace

bool nestingDepthExceeds(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Steps over the escaped character, so in "a\"[" the middle quote does not close the
            // string and the bracket is not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            // A stray closing bracket can take the depth below zero; the parser, reading in order,
            // fails at that same bracket.
            --depth;
        }
    }
    return false;
}

std::optional<Value> parse(std::string_view text)
{
    // Depth is bounded before parsing so a hostile document cannot exhaust the stack. (The
    // parser's own callback would do it too, but then every closed object rescans its parent:
    // an answer of many thousand objects costs the square of its length.)
    if (nestingDepthExceeds(text, 512))
        return std::nullopt;
    auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return fromJson(json);
}

std::string serialize(const Value& value, bool pretty)
{
    // The default error handler throws on bytes that are not UTF-8, which a data value may well
    // hold.
    return toJson(value).dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace tessaline::Json
