#pragma once
// A fresh store with the application's schema, for tests of the database layer and above.

#include "database/model/DatabaseSchema.h"
#include "platform/DeviceRoot.h"
#include "platform/store/ObjectStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessaline::test {

// Opens (creating) the store at `path`; null, with the error reported to the test, on failure.
inline std::shared_ptr<ObjectStore> openDatabaseStore(const std::string& path)
{
    StoreConfiguration configuration;
    configuration.path = path;
    configuration.schemaVersion = kDatabaseSchemaVersion;
    configuration.schema = databaseSchema();
    auto opened = ObjectStore::open(configuration);
    if (auto* error = std::get_if<ZPError>(&opened)) {
        ADD_FAILURE() << error->localizedDescription;
        return nullptr;
    }
    return std::get<std::shared_ptr<ObjectStore>>(opened);
}

// A seeded device root at `root` with the store in it made the default, as the application
// starts; null, with the error reported to the test, on failure.
inline std::shared_ptr<ObjectStore> openDefaultStoreInSeededRoot(const std::string& root)
{
    DeviceRoot::setRoot(root);
    if (auto error = DeviceRoot::seed()) {
        ADD_FAILURE() << error->localizedDescription;
        return nullptr;
    }
    auto store = openDatabaseStore(root + "/store.sqlite");
    ObjectStore::setDefaultStore(store);
    return store;
}

} // namespace tessaline::test
