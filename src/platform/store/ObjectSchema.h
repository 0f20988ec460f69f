#pragma once
// The shape of the object classes kept in an ObjectStore: their persisted properties, types,
// primary key and defaults. The store builds its tables from it and checks predicates against it.

#include "platform/Value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessaline {

enum class PropertyType {
    String,
    Bool,
    Int,
    Double,
    Date,
    Data,
    StringList, // ordered strings, kept packed in one column of the owner's row
    ObjectList, // ordered objects of `objectClass`, owned by the list: replacing or deleting the owner deletes them
};

struct PropertySchema {
    std::string name;
    PropertyType type = PropertyType::String;
    // An optional property may be absent (NULL); a required one always holds a value.
    bool optional = true;
    // The value a new object gets when the caller gives none.
    Value defaultValue;
    // For ObjectList: the class of the elements.
    std::string objectClass;
    // Keeps a case- and diacritic-folded copy of a string so "[cd]" searches over it scan
    // plain text instead of folding every row on every query.
    bool folded = false;
    // Kept in an index, for properties that queries select by equality on large classes.
    bool indexed = false;
    // Copied (String, Int or Bool) into the narrow table beside the folded texts, so that a
    // search filtering or sorting on it is answered from that table alone, in memory.
    bool mirrored = false;

    bool isList() const { return type == PropertyType::StringList || type == PropertyType::ObjectList; }
};

struct ClassSchema {
    std::string name;
    std::string primaryKey; // empty: objects are told apart by a hidden row id
    std::vector<PropertySchema> properties;

    const PropertySchema* property(const std::string& propertyName) const
    {
        for (const auto& property : properties) {
            if (property.name == propertyName)
                return &property;
        }
        return nullptr;
    }
};

using Schema = std::vector<ClassSchema>;

// An object as the store hands it out: its row id (0 for an object not read from a store) and
// its property values by name. Lists are arrays (of strings, or of dictionaries for object lists);
// an absent optional value has no entry.
struct StoredObject {
    std::int64_t rowId = 0;
    Dictionary values;
};

} // namespace tessaline
