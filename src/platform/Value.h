#pragma once
// A variant value: what property lists, JSON documents, preferences and notification userInfo
// dictionaries hold. Opaque application objects (a task, an error) travel as std::any.

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaline {

struct Date {
    double secondsSince1970 = 0;
    static Date now();
    auto operator<=>(const Date&) const = default;
};

class Value {
public:
    using Array = std::vector<Value>;
    using Dictionary = std::map<std::string, Value>;
    using Data = std::vector<std::uint8_t>;
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date, Array, Dictionary, std::any>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : m_storage(b) {}
    Value(int i) : m_storage(std::int64_t(i)) {}
    Value(long i) : m_storage(std::int64_t(i)) {}
    Value(long long i) : m_storage(std::int64_t(i)) {}
    Value(unsigned i) : m_storage(std::int64_t(i)) {}
    Value(unsigned long i) : m_storage(std::int64_t(i)) {}
    Value(unsigned long long i) : m_storage(std::int64_t(i)) {}
    Value(double d) : m_storage(d) {}
    Value(const char* s) : m_storage(std::string(s)) {}
    Value(std::string s) : m_storage(std::move(s)) {}
    Value(std::string_view s) : m_storage(std::string(s)) {}
    Value(Data d) : m_storage(std::move(d)) {}
    Value(Date d) : m_storage(d) {}
    Value(Array a) : m_storage(std::move(a)) {}
    Value(Dictionary d) : m_storage(std::move(d)) {}
    // An opaque object; the receiver takes it back with object<T>().
    static Value fromObject(std::any object);

    bool isNull() const { return std::holds_alternative<std::monostate>(m_storage); }
    bool isBool() const { return std::holds_alternative<bool>(m_storage); }
    bool isInteger() const { return std::holds_alternative<std::int64_t>(m_storage); }
    bool isReal() const { return std::holds_alternative<double>(m_storage); }
    bool isNumber() const { return isBool() || isInteger() || isReal(); }
    bool isString() const { return std::holds_alternative<std::string>(m_storage); }
    bool isData() const { return std::holds_alternative<Data>(m_storage); }
    bool isDate() const { return std::holds_alternative<Date>(m_storage); }
    bool isArray() const { return std::holds_alternative<Array>(m_storage); }
    bool isDictionary() const { return std::holds_alternative<Dictionary>(m_storage); }
    bool isObject() const { return std::holds_alternative<std::any>(m_storage); }

    // Numeric readings as the phone's number and string classes give them: numbers convert,
    // strings are read from their leading digits ("YES"/"true" count as true), anything
    // else reads NO or 0.
    bool boolValue() const;
    std::int64_t integerValue() const;
    double doubleValue() const;
    // The string itself; numbers are written in decimal, anything else gives "".
    std::string stringValue() const;

    const std::string* string() const { return std::get_if<std::string>(&m_storage); }
    std::string* string() { return std::get_if<std::string>(&m_storage); }
    const Data* data() const { return std::get_if<Data>(&m_storage); }
    const Date* date() const { return std::get_if<Date>(&m_storage); }
    const Array* array() const { return std::get_if<Array>(&m_storage); }
    Array* array() { return std::get_if<Array>(&m_storage); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&m_storage); }
    Dictionary* dictionary() { return std::get_if<Dictionary>(&m_storage); }
    template<typename T> std::optional<T> object() const
    {
        if (auto* any = std::get_if<std::any>(&m_storage)) {
            if (auto* value = std::any_cast<T>(any))
                return *value;
        }
        return std::nullopt;
    }

    // Dictionary look-up; a missing key or a non-dictionary gives a null value.
    const Value& operator[](const std::string& key) const;
    // Dictionary access that makes this value a dictionary when it is null.
    Value& operator[](const std::string& key);
    bool contains(const std::string& key) const;

    const Storage& storage() const { return m_storage; }
    bool operator==(const Value& other) const;

private:
    Storage m_storage;
};

using Dictionary = Value::Dictionary;
using Array = Value::Array;

} // namespace tessaline
