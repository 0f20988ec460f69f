/*
 * Converts, looks up and compares the variant's contents. The readings test the stored type in
 * turn and fall back to false, 0 or an empty string instead of failing. The two subscript
 * operators always return a usable reference, even when this value is no dictionary.
 */
#include "platform/Value.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cctype>

namespace tessaline {

Date Date::now()
{
    using namespace std::chrono;
    return Date { duration<double>(system_clock::now().time_since_epoch()).count() };
}

// The result counts as an object even when the std::any is empty, so isNull() is false for it.
Value Value::fromObject(std::any object)
{
    Value value;
    value.m_storage = std::move(object);
    return value;
}

namespace {
// Reads a string as NSString's boolValue does: skips leading blanks, then YES for Y, y, T, t
// or a digit 1-9 (after an optional sign and leading zeros).
bool stringBool(const std::string& s)
{
    // For " -007" the blank, the sign and both zeros are skipped and the 7 gives true; "0" runs
    // out of characters and "0x1" stops at the x, so both give false.
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    while (i < s.size() && s[i] == '0')
        ++i;
    if (i >= s.size())
        return false;
    const char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}
} // namespace

bool Value::boolValue() const
{
    if (auto* b = std::get_if<bool>(&m_storage))
        return *b;
    if (auto* i = std::get_if<std::int64_t>(&m_storage))
        return *i != 0;
    if (auto* d = std::get_if<double>(&m_storage))
        return *d != 0;
    if (auto* s = std::get_if<std::string>(&m_storage))
        return stringBool(*s);
    return false;
}

std::int64_t Value::integerValue() const
{
    if (auto* b = std::get_if<bool>(&m_storage))
        return *b ? 1 : 0;
    if (auto* i = std::get_if<std::int64_t>(&m_storage))
        return *i;
    if (auto* d = std::get_if<double>(&m_storage))
        return std::isfinite(*d) ? static_cast<std::int64_t>(*d) : 0;
    // Parsing stops at the first character that is no digit: "12abc" gives 12, "abc" gives 0.
    if (auto* s = std::get_if<std::string>(&m_storage))
        return std::strtoll(s->c_str(), nullptr, 10);
    return 0;
}

double Value::doubleValue() const
{
    if (auto* d = std::get_if<double>(&m_storage))
        return *d;
    if (auto* s = std::get_if<std::string>(&m_storage))
        return std::strtod(s->c_str(), nullptr);
    // Dates read as seconds here, while integerValue() gives 0 for them. Booleans and integers
    // take the last line.
    if (auto* date = std::get_if<Date>(&m_storage))
        return date->secondsSince1970;
    return static_cast<double>(integerValue());
}

std::string Value::stringValue() const
{
    if (auto* s = std::get_if<std::string>(&m_storage))
        return *s;
    if (auto* b = std::get_if<bool>(&m_storage))
        return *b ? "1" : "0";
    if (auto* i = std::get_if<std::int64_t>(&m_storage))
        return std::to_string(*i);
    if (auto* d = std::get_if<double>(&m_storage)) {
        char buffer[64];
        // 17 significant digits are enough to read the same double back, at the price of 0.1 being
        // written as 0.10000000000000001.
        std::snprintf(buffer, sizeof buffer, "%.17g", *d);
        return buffer;
    }
    return {};
}

const Value& Value::operator[](const std::string& key) const
{
    // A static, because the caller gets a reference that must outlive this call.
    static const Value null;
    if (auto* d = dictionary()) {
        auto it = d->find(key);
        if (it != d->end())
            return it->second;
    }
    return null;
}

Value& Value::operator[](const std::string& key)
{
    if (isNull())
        m_storage = Dictionary {};
    if (auto* d = dictionary())
        return (*d)[key];
    // A write to a value that is neither null nor a dictionary lands here and is dropped, leaving
    // the value as it was. It is cleared on each call so an earlier write does not show up.
    static thread_local Value scratch;
    scratch = Value();
    return scratch;
}

bool Value::contains(const std::string& key) const
{
    auto* d = dictionary();
    return d && d->count(key);
}

bool Value::operator==(const Value& other) const
{
    // Types must match before contents are compared, so the integer 1 differs from both 1.0 and
    // true. The std::get below relies on this check.
    if (m_storage.index() != other.m_storage.index())
        return false;
    return std::visit([&](const auto& mine) -> bool {
        using T = std::decay_t<decltype(mine)>;
        const auto& theirs = std::get<T>(other.m_storage);
        if constexpr (std::is_same_v<T, std::any>)
            return false; // opaque objects have no equality
        else if constexpr (std::is_same_v<T, std::monostate>)
            return true;
        else
            return mine == theirs;
    }, m_storage);
}

} // namespace tessaline
