/*
 * Builds schemas, opens stores and shortens the writing of objects for the store tests. The schema
 * from itemSchema is the default for openStore, and item makes dictionaries that fit its Item
 * class. The functions are inline so that more than one source file can include them without
 * duplicate definitions.
 */
#pragma once
// A small schema and a fresh store file in a temporary folder for the store's tests.

#include "platform/store/ObjectStore.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

namespace tessaline::test {

inline PropertySchema property(std::string name, PropertyType type, bool optional = true, Value defaultValue = Value(), std::string objectClass = "", bool folded = false)
{
    PropertySchema p;
    p.name = std::move(name);
    p.type = type;
    p.optional = optional;
    p.defaultValue = std::move(defaultValue);
    p.objectClass = std::move(objectClass);
    p.folded = folded;
    return p;
}

// The tests rely on these names, down to the tables and triggers named after them, so renaming a
// class or property here breaks SQL written out in the tests.
inline Schema itemSchema()
{
    ClassSchema item { "Item", "key", {} };
    item.properties = {
        property("key", PropertyType::String, false),
        property("title", PropertyType::String, true, Value(), "", true),
        property("note", PropertyType::String),
        property("rank", PropertyType::Int),
        property("flag", PropertyType::Bool, true, Value(false)),
        property("when", PropertyType::Date),
        property("tags", PropertyType::StringList),
        property("parts", PropertyType::ObjectList, true, Value(), "Part"),
    };
    ClassSchema part { "Part", "", { property("label", PropertyType::String) } };
    ClassSchema entry { "Entry", "", { property("text", PropertyType::String, false), property("count", PropertyType::Int, false) } };
    return { item, part, entry };
}

// Returns null after recording a failure. That failure does not stop the calling test, so callers
// assert on the pointer before they use it. Tests that expect an error call ObjectStore::open
// themselves.
inline std::shared_ptr<ObjectStore> openStore(const std::string& path, Schema schema = itemSchema(), std::uint64_t version = 1,
    std::function<void(Migration&)> migration = {})
{
    StoreConfiguration configuration;
    configuration.path = path;
    configuration.schemaVersion = version;
    configuration.schema = std::move(schema);
    configuration.migration = std::move(migration);
    auto opened = ObjectStore::open(std::move(configuration));
    if (auto* error = std::get_if<ZPError>(&opened)) {
        ADD_FAILURE() << "open failed: " << error->localizedDescription;
        return nullptr;
    }
    return std::get<std::shared_ptr<ObjectStore>>(opened);
}

// A null title or rank leaves its key out of the dictionary, so the object is added without that
// property rather than with an explicit null.
inline Dictionary item(std::string key, Value title = Value(), Value rank = Value())
{
    Dictionary values { { "key", Value(std::move(key)) } };
    if (!title.isNull())
        values["title"] = title;
    if (!rank.isNull())
        values["rank"] = rank;
    return values;
}

// Keeps the order of the results; a null value becomes a marker text, so it differs from an empty
// string.
inline std::vector<std::string> keysOf(const ObjectResults& results, const std::string& property = "key")
{
    std::vector<std::string> keys;
    for (const auto& value : results.values(property))
        keys.push_back(value.isNull() ? "<nil>" : value.stringValue());
    return keys;
}

} // namespace tessaline::test
