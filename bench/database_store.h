#pragma once
// A fresh store with the application's schema for the database benchmarks.

#include "database/model/DatabaseSchema.h"
#include "platform/store/ObjectStore.h"

#include <cstdio>
#include <memory>
#include <string>

namespace bench {

// Deletes whatever store lies at `path` and opens a new one; null (the error printed) on failure.
inline std::shared_ptr<tessaline::ObjectStore> openFreshDatabaseStore(const std::string& path)
{
    using namespace tessaline;
    ObjectStore::deleteFiles(path);
    StoreConfiguration configuration;
    configuration.path = path;
    configuration.schemaVersion = kDatabaseSchemaVersion;
    configuration.schema = databaseSchema();
    auto opened = ObjectStore::open(configuration);
    if (auto* error = std::get_if<ZPError>(&opened)) {
        std::fprintf(stderr, "%s\n", error->localizedDescription.c_str());
        return nullptr;
    }
    return std::get<std::shared_ptr<ObjectStore>>(opened);
}

} // namespace bench
