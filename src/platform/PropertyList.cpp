#include "platform/PropertyList.h"

#include "platform/FileSystem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <plist/plist.h>

namespace tessaline::PropertyList {

namespace {
// Property-list dates count from 2001-01-01 00:00:00 UTC.
constexpr double kReferenceDate = 978307200.0;

Value fromNode(plist_t node, int depth)
{
    if (!node || depth > 512)
        return {};
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value(b != 0);
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // Negative integers are kept as their two's complement.
        return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value(d);
    }
    case PLIST_STRING: {
        // A binary list can hold a string with a zero byte inside, which the library's copying
        // getter refuses by aborting the program; the string is read in place instead and,
        // like every other string here, ends at its first zero byte.
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        return Value(s ? std::string(s, ::strnlen(s, length)) : std::string());
    }
    case PLIST_KEY: {
        char* s = nullptr;
        plist_get_key_val(node, &s);
        Value value(std::string(s ? s : ""));
        std::free(s);
        return value;
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        Value::Data data(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
        std::free(bytes);
        return Value(std::move(data));
    }
    case PLIST_DATE: {
        int32_t seconds = 0, microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        return Value(Date { kReferenceDate + seconds + microseconds / 1e6 });
    }
    case PLIST_ARRAY: {
        Array array;
        const uint32_t count = plist_array_get_size(node);
        array.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
            array.push_back(fromNode(plist_array_get_item(node, i), depth + 1));
        return Value(std::move(array));
    }
    case PLIST_DICT: {
        Dictionary dictionary;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            if (key)
                dictionary[key] = fromNode(item, depth + 1);
            std::free(key);
        }
        std::free(iterator);
        return Value(std::move(dictionary));
    }
    default:
        return {};
    }
}

plist_t toNode(const Value& value)
{
    return std::visit([](const auto& v) -> plist_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>)
            return plist_new_bool(v ? 1 : 0);
        else if constexpr (std::is_same_v<T, std::int64_t>)
            return plist_new_uint(static_cast<uint64_t>(v));
        else if constexpr (std::is_same_v<T, double>)
            return plist_new_real(v);
        else if constexpr (std::is_same_v<T, std::string>)
            return plist_new_string(v.c_str());
        else if constexpr (std::is_same_v<T, Value::Data>)
            return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
        else if constexpr (std::is_same_v<T, Date>) {
            // A list holds whole seconds in 32 bits: dates beyond that range are written at its
            // ends (a date read from a list can land just past them once its fraction is added).
            double since = v.secondsSince1970 - kReferenceDate;
            since = std::isnan(since) ? 0 : std::clamp(since, double(INT32_MIN), double(INT32_MAX));
            const double whole = std::floor(since);
            return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>((since - whole) * 1e6));
        } else if constexpr (std::is_same_v<T, Array>) {
            plist_t array = plist_new_array();
            for (const auto& item : v) {
                if (plist_t child = toNode(item))
                    plist_array_append_item(array, child);
            }
            return array;
        } else if constexpr (std::is_same_v<T, Dictionary>) {
            plist_t dictionary = plist_new_dict();
            for (const auto& [key, item] : v) {
                if (plist_t child = toNode(item))
                    plist_dict_set_item(dictionary, key.c_str(), child);
            }
            return dictionary;
        } else {
            return nullptr;
        }
    }, value.storage());
}
} // namespace

std::optional<Value> parse(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > UINT32_MAX)
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root)
        return std::nullopt;
    // A binary list's UTF-16 strings may hold a zero character, and the library's key getter
    // aborts the program on such a key. Its XML form shows the zero byte; such a list is read
    // from that form instead, where every key and string ends at its first zero byte. Other
    // binary lists are read as they are (their XML form would round dates to the second).
    if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(root, &xml, &length);
        if (xml && std::memchr(xml, 0, length)) {
            plist_free(root);
            root = nullptr;
            plist_from_xml(xml, length, &root);
        }
        plist_to_xml_free(xml);
        if (!root)
            return std::nullopt;
    }
    Value value = fromNode(root, 0);
    plist_free(root);
    return value;
}

std::optional<Value> readFile(const std::string& path)
{
    auto bytes = FileSystem::readFile(path);
    if (!bytes)
        return std::nullopt;
    return parse(*bytes);
}

std::string toXML(const Value& value)
{
    plist_t root = toNode(value);
    if (!root)
        root = plist_new_dict();
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    std::string text(xml ? xml : "", length);
    plist_to_xml_free(xml);
    plist_free(root);
    return text;
}

std::optional<ZPError> writeFile(const std::string& path, const Value& value, bool atomically)
{
    const std::string xml = toXML(value);
    return atomically ? FileSystem::writeAtomically(path, xml) : FileSystem::writeInPlace(path, xml);
}

} // namespace tessaline::PropertyList
