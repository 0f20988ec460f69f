#pragma once
// What every database object class shares: its row in the default store, conversion to and from
// store values, and the class-level queries on the default store (empty results, with a log
// line, while no default store is open).

#include "database/model/ObjectCoding.h"
#include "platform/Log.h"
#include "platform/store/ObjectStore.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tessaline {

template<typename T> class ObjectClass {
public:
    // The store row the object was read from; 0 for an object made in memory.
    std::int64_t rowId = 0;

    Dictionary toDictionary() const { return ObjectCoding::toDictionary(static_cast<const T&>(*this)); }
    static T fromStored(const StoredObject& stored)
    {
        T object = ObjectCoding::fromDictionary<T>(stored.values);
        object.rowId = stored.rowId;
        return object;
    }
    // The same, taking the texts out of a record read for this object alone.
    static T fromStored(StoredObject&& stored)
    {
        T object = ObjectCoding::fromDictionary<T>(std::move(stored.values));
        object.rowId = stored.rowId;
        return object;
    }

    static Results<T> allObjects()
    {
        if (auto store = defaultStore())
            return store->template objects<T>();
        return {};
    }
    static Results<T> objectsWhere(std::string_view format, std::vector<Value> arguments = {})
    {
        if (auto store = defaultStore())
            return store->template objects<T>(format, std::move(arguments));
        return {};
    }
    static std::optional<T> objectForPrimaryKey(const Value& key)
    {
        if (auto store = defaultStore())
            return store->template objectForPrimaryKey<T>(key);
        return std::nullopt;
    }

private:
    static std::shared_ptr<ObjectStore> defaultStore()
    {
        auto store = ObjectStore::defaultStore();
        if (!store)
            ZPLog("The database is not open; %s has no objects", T::className());
        return store;
    }
};

} // namespace tessaline
