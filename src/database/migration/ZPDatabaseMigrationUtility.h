#pragma once
// Opening the application's database: its configuration (file, schema version, migration and
// compaction rules), the migration of a store written by an older schema, the reset of a store
// that cannot be opened, and the removal of an installation too old to migrate.

#include "platform/UserPrompts.h"
#include "platform/store/ObjectStore.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tessaline {

class ZPDatabaseMigrationUtility {
public:
    static std::string applicationSupportPath();
    // "default.realm" in the Application Support folder.
    static std::string storePath();

    // Creates the Application Support folder when missing; the store file with the current
    // schema and version, without migration or compaction rule.
    static StoreConfiguration defaultConfiguration();
    // The configuration with the migration rule (and the forced reset) and the compaction rule.
    static StoreConfiguration migratingConfiguration(bool forced, bool& shouldRefresh);

    // Opens the store as the process's default store, migrating an older one. YES when it
    // opened; NO when it could not and was replaced by an empty store (show
    // didResetDatabaseAlert then). `shouldRefresh` is set when every source must be refreshed.
    static bool migrateDatabaseForced(bool forced, bool& shouldRefresh);
    // Deletes the store file and its companions and opens an empty store in their place. A
    // store found damaged while the application runs goes the same way, by itself, and the
    // user gets didResetDatabaseAlert through the user prompts.
    static std::shared_ptr<ObjectStore> resetStore();
    // Removes the whole Application Support folder when the store predates 2019-10-28.
    static bool deleteDatabaseIfOutdated();

    static std::string resetAlertMessage();
    static UserAlertRequest didResetDatabaseAlert();

    // Compacts files larger than 20 MiB of which less than 80% is used.
    static bool shouldCompactOnLaunch(std::uint64_t totalBytes, std::uint64_t usedBytes);

    // A migration throws away the private APT tree; the engine rebuilds it. The application
    // installs ZPAPTManager::createAPTSandboxIfNeeded here at start-up.
    static void setAPTTreeBuilder(std::function<void()> builder);
};

} // namespace tessaline
