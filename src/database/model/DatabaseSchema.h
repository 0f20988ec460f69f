#pragma once
// The classes of the application's database and the schema version its file carries.

#include "platform/store/ObjectSchema.h"

#include <cstdint>

namespace tessaline {

inline constexpr std::uint64_t kDatabaseSchemaVersion = 25;

// ZPRSource, ZPRPackage, ZPRPackageVersion, ZPRDeveloper, ZPRSearchHistory.
const Schema& databaseSchema();

} // namespace tessaline
