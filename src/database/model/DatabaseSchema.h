#pragma once
// The classes of the application's database and the schema version its file carries.

#include "platform/store/ObjectSchema.h"

#include <cstdint>

namespace tessaline {

// 26: string lists are kept packed in their owner's row (an older file's element rows move in at
// opening, and its sources are refreshed in full); an older build refuses the file.
// 27: developers' names (packages' maintainers, followed developers) are stored without a blank
// at either end; an older file's names are mended at opening.
// 28: packages carry dpkg's own state of their installation ("dpkgState"); an older file keeps
// its records, and the next status synchronisation fills the field.
inline constexpr std::uint64_t kDatabaseSchemaVersion = 28;

// ZPRSource, ZPRPackage, ZPRPackageVersion, ZPRDeveloper, ZPRSearchHistory.
const Schema& databaseSchema();

} // namespace tessaline
