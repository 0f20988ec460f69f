/*
 * The schema builder and both conversions pass a generic lambda to T::visitProperties, which calls
 * it with each property's name and member; that name is the key in the schema and in the
 * dictionaries alike. At compile time a member type with a Kind goes through encode and decode,
 * while any other is taken as a vector of another object class and handled by recursion. Reading
 * from an rvalue dictionary moves the texts out, so the caller must not rely on its contents
 * afterwards.
 */
#pragma once
// Turns the object classes' members into store schemas and values and back. Each class lists
// its persisted properties once, in visitProperties(); the member's C++ type says the
// property's kind: std::optional for optional values, plain types for required ones.

#include "platform/Value.h"
#include "platform/store/ObjectSchema.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessaline::ObjectCoding {

// Left undefined on purpose: the `requires` tests below are false for a type without a
// specialisation, which sends it to the object-list branch. A new scalar type such as double
// therefore needs its Kind, encode and decode here, or it fails to compile there for want of a
// value_type.
template<typename T> struct Kind;
template<> struct Kind<std::optional<std::string>> { static constexpr PropertyType type = PropertyType::String; static constexpr bool optional = true; };
template<> struct Kind<std::string> { static constexpr PropertyType type = PropertyType::String; static constexpr bool optional = false; };
template<> struct Kind<std::optional<bool>> { static constexpr PropertyType type = PropertyType::Bool; static constexpr bool optional = true; };
template<> struct Kind<bool> { static constexpr PropertyType type = PropertyType::Bool; static constexpr bool optional = false; };
template<> struct Kind<std::optional<std::int64_t>> { static constexpr PropertyType type = PropertyType::Int; static constexpr bool optional = true; };
template<> struct Kind<std::int32_t> { static constexpr PropertyType type = PropertyType::Int; static constexpr bool optional = false; };
template<> struct Kind<std::optional<Date>> { static constexpr PropertyType type = PropertyType::Date; static constexpr bool optional = true; };
template<> struct Kind<Date> { static constexpr PropertyType type = PropertyType::Date; static constexpr bool optional = false; };
// Optional although the member is a plain vector: a list has no separate absent state in memory,
// and a missing one is read back as empty.
template<> struct Kind<std::vector<std::string>> { static constexpr PropertyType type = PropertyType::StringList; static constexpr bool optional = true; };

// An empty optional becomes a null Value, which toDictionary leaves out of its result.
inline Value encode(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
inline Value encode(const std::string& v) { return Value(v); }
inline Value encode(const std::optional<bool>& v) { return v ? Value(*v) : Value(); }
inline Value encode(bool v) { return Value(v); }
inline Value encode(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }
inline Value encode(std::int32_t v) { return Value(v); }
inline Value encode(const std::optional<Date>& v) { return v ? Value(*v) : Value(); }
inline Value encode(const Date& v) { return Value(v); }
// An empty vector gives an empty array, not null, so its key still appears in the dictionary.
inline Value encode(const std::vector<std::string>& v)
{
    Array array;
    array.reserve(v.size());
    for (const auto& s : v)
        array.emplace_back(s);
    return Value(std::move(array));
}

// Strict about type: a number stored here reads as nullopt, whereas the required string below
// converts it through stringValue().
inline void decode(const Value& value, std::optional<std::string>& out) { out = value.isString() ? std::optional<std::string>(*value.string()) : std::nullopt; }
inline void decode(const Value& value, std::string& out) { out = value.stringValue(); }
inline void decode(const Value& value, std::optional<bool>& out) { out = value.isNull() ? std::nullopt : std::optional<bool>(value.boolValue()); }
inline void decode(const Value& value, bool& out) { out = value.boolValue(); }
inline void decode(const Value& value, std::optional<std::int64_t>& out) { out = value.isNull() ? std::nullopt : std::optional<std::int64_t>(value.integerValue()); }
// Narrows without a range check: only the low 32 bits survive, so 4294967297 would be read as 1.
inline void decode(const Value& value, std::int32_t& out) { out = static_cast<std::int32_t>(value.integerValue()); }
inline void decode(const Value& value, std::optional<Date>& out)
{
    // A bare number is accepted as well and becomes the Date's value; anything else, null
    // included, gives nullopt.
    if (auto* date = value.date())
        out = *date;
    else
        out = value.isNumber() ? std::optional<Date>(Date { value.doubleValue() }) : std::nullopt;
}
inline void decode(const Value& value, Date& out)
{
    std::optional<Date> date;
    decode(value, date);
    out = date.value_or(Date {});
}
// Null or a non-array leaves the list empty. Elements that are not strings are converted rather
// than dropped, so the count and order stay those of the array.
inline void decode(const Value& value, std::vector<std::string>& out)
{
    out.clear();
    if (auto* array = value.array()) {
        for (const auto& element : *array)
            out.push_back(element.stringValue());
    }
}

// Builds the schema of class T from a default object: its defaults are the schema's defaults.
template<typename T> ClassSchema schemaOf(const char* className, std::string primaryKey, const std::set<std::string>& folded = {}, const std::set<std::string>& indexed = {},
    const std::set<std::string>& mirrored = {})
{
    ClassSchema schema;
    schema.name = className;
    schema.primaryKey = std::move(primaryKey);
    // Being const, it makes visitProperties hand out const members, hence the decay before Kind is
    // looked up.
    const T defaults;
    T::visitProperties(defaults, [&](const char* name, const auto& member) {
        using Member = std::decay_t<decltype(member)>;
        PropertySchema property;
        property.name = name;
        if constexpr (requires { Kind<Member>::type; }) {
            property.type = Kind<Member>::type;
            property.optional = Kind<Member>::optional;
            // Required properties and lists record no default. For ZPRPackage, isHeld records
            // false, while isEssential, which has no initialiser, records null.
            if constexpr (Kind<Member>::optional && Kind<Member>::type != PropertyType::StringList)
                property.defaultValue = encode(member);
        } else {
            // A list of objects of another class.
            property.type = PropertyType::ObjectList;
            // Only the element class's name is needed, so its own schema is not built from here.
            property.objectClass = Member::value_type::className();
        }
        // The sets are matched by the exact visited name; an entry that matches no property has no
        // effect.
        property.folded = folded.count(name) > 0;
        property.indexed = indexed.count(name) > 0;
        property.mirrored = mirrored.count(name) > 0;
        schema.properties.push_back(std::move(property));
    });
    return schema;
}

template<typename T> Dictionary toDictionary(const T& object)
{
    Dictionary values;
    T::visitProperties(object, [&](const char* name, const auto& member) {
        using Member = std::decay_t<decltype(member)>;
        if constexpr (requires { Kind<Member>::type; }) {
            Value value = encode(member);
            // A ZPRPackageVersion with only its version set yields a single entry; fromDictionary
            // reads the missing keys back as null, so the round trip holds.
            if (!value.isNull())
                values.emplace(name, std::move(value));
        } else {
            // Object lists are written even when empty. Each element returns to this function
            // through ObjectClass; its rowId is not a visited property and so is not carried.
            Array elements;
            for (const auto& element : member)
                elements.emplace_back(element.toDictionary());
            values.emplace(name, Value(std::move(elements)));
        }
    });
    return values;
}

template<typename T> T fromDictionary(const Dictionary& values)
{
    T object;
    T::visitProperties(object, [&](const char* name, auto& member) {
        using Member = std::decay_t<decltype(member)>;
        // A missing key is decoded as null rather than skipped, so member initialisers do not
        // survive: ZPRPackage::isHeld starts as false and ends as nullopt when its key is absent.
        auto it = values.find(name);
        static const Value null;
        const Value& value = it == values.end() ? null : it->second;
        if constexpr (requires { Kind<Member>::type; }) {
            decode(value, member);
        } else {
            member.clear();
            if (auto* array = value.array()) {
                for (const auto& element : *array) {
                    // Elements that are not dictionaries are dropped. Nested objects are built
                    // here directly, not through fromStored, so their rowId stays 0.
                    if (auto* dictionary = element.dictionary())
                        member.push_back(fromDictionary<typename Member::value_type>(*dictionary));
                }
            }
        }
    });
    return object;
}

// The same, taking the texts out of `values` instead of copying them; what is not a text is
// decoded as above.
inline void decodeTaking(Value& value, std::optional<std::string>& out)
{
    if (auto* text = value.string())
        out = std::move(*text);
    else
        out = std::nullopt;
}
inline void decodeTaking(Value& value, std::string& out)
{
    if (auto* text = value.string())
        out = std::move(*text);
    else
        out = value.stringValue();
}
inline void decodeTaking(Value& value, std::vector<std::string>& out)
{
    out.clear();
    if (auto* array = value.array()) {
        out.reserve(array->size());
        for (auto& element : *array) {
            if (auto* text = element.string())
                out.push_back(std::move(*text));
            else
                out.push_back(element.stringValue());
        }
    }
}
// Catches the types with no text to move. For strings and string lists the non-template overloads
// above match equally well and are preferred.
template<typename Member> void decodeTaking(Value& value, Member& out) { decode(value, out); }

template<typename T> T fromDictionary(Dictionary&& values)
{
    T object;
    T::visitProperties(object, [&](const char* name, auto& member) {
        using Member = std::decay_t<decltype(member)>;
        auto it = values.find(name);
        // A fresh local, not the shared static of the copying version, because decodeTaking needs
        // a Value it may modify.
        Value null;
        Value& value = it == values.end() ? null : it->second;
        if constexpr (requires { Kind<Member>::type; }) {
            decodeTaking(value, member);
        } else {
            member.clear();
            if (auto* array = value.array()) {
                for (auto& element : *array) {
                    // The move selects this same overload for the nested object, so its texts are
                    // taken too.
                    if (auto* dictionary = element.dictionary())
                        member.push_back(fromDictionary<typename Member::value_type>(std::move(*dictionary)));
                }
            }
        }
    });
    return object;
}

} // namespace tessaline::ObjectCoding
