/*
 * Opens the application's database at launch, carries older schemas forward, and replaces a store
 * that cannot be opened or is later found damaged with an empty one. Opening goes through one
 * helper that installs the damage handler, and the handler comes back to that helper through the
 * reset, so a replacement store is covered as well. The migration steps run as a callback while
 * the store opens and finish by rebuilding the folders kept beside it. The builder of the APT tree
 * is shared state that must be installed before a migration runs, or that tree is only removed.
 */
#include "database/migration/ZPDatabaseMigrationUtility.h"

#include "database/developers/ZPRDevelopers.h"
#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRDeveloper.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/Strings.h"
#include "platform/UserPrompts.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

namespace tessaline {

namespace {

struct Builder {
    std::mutex mutex;
    std::function<void()> aptTreeBuilder;
};

// The state is allocated once and never destroyed, so it stays usable even while other static
// objects are being torn down at exit.
Builder& builder()
{
    static Builder* state = new Builder;
    return *state;
}

void rebuildFolders()
{
    const std::string support = ZPDatabaseMigrationUtility::applicationSupportPath();
    FileSystem::removeAll(support + "/SourcesFiles");
    FileSystem::createDirectories(support + "/SourcesFiles");
    FileSystem::removeAll(support + "/APT");
    std::function<void()> aptTreeBuilder;
    {
        // The function is copied under the lock and called after it is released. Called under the
        // lock, a builder that installs another builder would deadlock, because std::mutex is not
        // recursive.
        std::lock_guard lock(builder().mutex);
        aptTreeBuilder = builder().aptTreeBuilder;
    }
    if (aptTreeBuilder)
        aptTreeBuilder();
    else
        ZPLog("No builder of the private APT tree is installed");
}

// Builds before schema 27 kept the blank that ends the name part of a "Name <mail>" field:
// "Jane Dev " as a package's maintainer, and "jane dev " as a followed developer, beside the
// "jane dev" that the developer directory's spelling stores. The names lose their blanks, and
// followed developers who thereby become one are merged: followed when either was, with the
// larger package count (so the next count announces nothing that was already there).
void trimDeveloperNames(Migration& migration)
{
    migration.replaceValues("ZPRPackage", "maintainer", [](const Value& value) {
        return value.isString() ? Value(trimmedText(value.stringValue())) : value;
    });

    struct Developer {
        bool isFollowed = false;
        std::int64_t packagesCount = 0;
    };
    // For example, "jane dev " followed with 3 packages and "jane dev" not followed with 5 become
    // one "jane dev", followed, with 5. The map finds duplicates, while the vector keeps the order
    // in which names were first met.
    std::map<std::string, Developer> merged;
    std::vector<std::string> order;
    bool changed = false;
    std::size_t rows = 0;
    migration.enumerateObjects("ZPRDeveloper", [&](const Dictionary&, Dictionary& object) {
        ++rows;
        auto field = [&](const char* key) {
            auto found = object.find(key);
            return found == object.end() ? Value() : found->second;
        };
        // A missing name or one that is not a string counts as empty text.
        const std::string stored = field("name").isString() ? field("name").stringValue() : std::string();
        const std::string name = ZPRDevelopers::storedName(stored);
        changed = changed || name != stored;
        auto [entry, added] = merged.try_emplace(name);
        if (added)
            order.push_back(name);
        entry->second.isFollowed = entry->second.isFollowed || field("isFollowed").boolValue();
        entry->second.packagesCount = std::max(entry->second.packagesCount, field("packagesCount").integerValue());
    });
    // Rows are rewritten if a name changed or if two rows already shared the same name, which
    // shows as fewer merged entries than rows.
    if (!changed && merged.size() == rows)
        return;
    // Everything needed from the old rows is in the map by now, so the table can be emptied and
    // refilled with one row per name.
    migration.deleteAll("ZPRDeveloper");
    for (const std::string& name : order) {
        ZPRDeveloper developer;
        developer.name = name;
        developer.isFollowed = merged[name].isFollowed;
        developer.packagesCount = static_cast<std::int32_t>(merged[name].packagesCount);
        migration.transaction().add(developer);
    }
}

// The version checks are cumulative, not exclusive. An unforced migration from schema 17 copies
// the dates, drops the packages but keeps the sources, and then trims the developer names; from
// schema 25 only the names are trimmed. Package versions are dropped in every case.
void migrate(Migration& migration, bool forced, bool& shouldRefresh)
{
    const std::uint64_t old = migration.oldSchemaVersion();
    migration.deleteAll("ZPRPackageVersion");
    if (old != kDatabaseSchemaVersion) {
        TessalinePersistentPreferences::sharedInstance().setObject("NeedsFullRefresh", true);
        shouldRefresh = true;
        if (old < 24) {
            migration.enumerateObjects("ZPRPackage", [](const Dictionary& oldObject, Dictionary& newObject) {
                auto copy = [&](const char* from, const char* to) {
                    auto found = oldObject.find(from);
                    // An object without the old field keeps whatever the new field already holds.
                    if (found != oldObject.end())
                        newObject[to] = found->second;
                };
                copy("initialDate", "updatedDate");
                copy("initialDateStr", "updatedDateStr");
            });
        }
    }
    if (forced) {
        migration.deleteAll("ZPRPackage");
        migration.deleteAll("ZPRSource");
        shouldRefresh = true;
    } else if (old < 18) {
        migration.deleteAll("ZPRPackage");
        shouldRefresh = true;
    } else if (old < 22) {
        migration.deleteAll("ZPRPackageVersion");
    }
    // This runs after the deletions above, so packages that were just dropped are not trimmed
    // first.
    if (old < 27)
        trimDeveloperNames(migration);
    rebuildFolders();
}

// Declared ahead because openStore installs it as handler, while its own body reaches openStore
// through resetStore.
void resetDamagedStore(const ZPError& damage);

// A null result always comes with `failure` filled in, which is why callers may read the error
// without testing it.
std::shared_ptr<ObjectStore> openStore(StoreConfiguration configuration, std::optional<ZPError>& failure)
{
    // Every store the application opens takes the reset path when it later turns out damaged.
    configuration.damageHandler = &resetDamagedStore;
    auto opened = ObjectStore::open(std::move(configuration));
    if (auto* error = std::get_if<ZPError>(&opened)) {
        failure = *error;
        return nullptr;
    }
    return std::get<std::shared_ptr<ObjectStore>>(opened);
}

// The store the application uses was found damaged while running: it is replaced by an empty
// one, as at start, and the user gets the same alert.
void resetDamagedStore(const ZPError& damage)
{
    static std::mutex mutex;
    // Reports are handled one at a time. A second report of the same damage waits here, then finds
    // the replacement store, or none, and leaves without another reset or alert.
    std::lock_guard lock(mutex);
    auto current = ObjectStore::defaultStore();
    if (!current || !current->isDamaged())
        return;
    ZPLog("Error: database damaged: (%s)", damage.localizedDescription.c_str());
    // The store is closed before resetStore deletes the files underneath it.
    current->closeDamagedStore();
    ObjectStore::setDefaultStore(ZPDatabaseMigrationUtility::resetStore());
    UserPrompts::showAlert(ZPDatabaseMigrationUtility::didResetDatabaseAlert());
}

} // namespace

// Removes the database with its companion files, then creates an empty one without a migration.
// Any store open on this path has to be closed first. The result is null when creation fails, and
// callers make that the default store as it is.
std::shared_ptr<ObjectStore> ZPDatabaseMigrationUtility::resetStore()
{
    const std::string path = storePath();
    ObjectStore::deleteFiles(path);
    for (const char* companion : { ".lock", ".note", ".management" })
        FileSystem::removeAll(path + companion);
    std::optional<ZPError> failure;
    auto store = openStore(defaultConfiguration(), failure);
    if (!store)
        ZPLog("Error: cannot create the database: (%s)", failure->localizedDescription.c_str());
    return store;
}

std::string ZPDatabaseMigrationUtility::applicationSupportPath()
{
    return DeviceRoot::supportPath();
}

std::string ZPDatabaseMigrationUtility::storePath()
{
    return applicationSupportPath() + "/default.realm";
}

void ZPDatabaseMigrationUtility::setAPTTreeBuilder(std::function<void()> aptTreeBuilder)
{
    std::lock_guard lock(builder().mutex);
    builder().aptTreeBuilder = std::move(aptTreeBuilder);
}

bool ZPDatabaseMigrationUtility::shouldCompactOnLaunch(std::uint64_t totalBytes, std::uint64_t usedBytes)
{
    // Compacts above 20 MiB when less than 80% is in use: 20,000,000 of 30,000,000 bytes (0.67)
    // compacts, 25,000,000 (0.83) does not. The size test also keeps a total of zero away from the
    // division, and the casts prevent an integer quotient of 0.
    return totalBytes > 20971520 && static_cast<double>(usedBytes) / static_cast<double>(totalBytes) < 0.8;
}

StoreConfiguration ZPDatabaseMigrationUtility::defaultConfiguration()
{
    const std::string support = applicationSupportPath();
    if (!FileSystem::exists(support))
        FileSystem::createDirectories(support);
    StoreConfiguration configuration;
    configuration.path = storePath();
    configuration.schemaVersion = kDatabaseSchemaVersion;
    configuration.schema = databaseSchema();
    return configuration;
}

// The callback keeps a reference to `shouldRefresh`, so the caller's variable must live at least
// until the store has been opened.
StoreConfiguration ZPDatabaseMigrationUtility::migratingConfiguration(bool forced, bool& shouldRefresh)
{
    StoreConfiguration configuration = defaultConfiguration();
    configuration.migration = [forced, &shouldRefresh](Migration& migration) { migrate(migration, forced, shouldRefresh); };
    configuration.shouldCompactOnLaunch = &ZPDatabaseMigrationUtility::shouldCompactOnLaunch;
    return configuration;
}

// False means the existing database could not be opened and its contents were given up for an
// empty store; `shouldRefresh` is then false, even if the migration had asked for a refresh.
bool ZPDatabaseMigrationUtility::migrateDatabaseForced(bool forced, bool& shouldRefresh)
{
    shouldRefresh = false;
    std::optional<ZPError> failure;
    if (!FileSystem::exists(storePath())) {
        auto store = openStore(defaultConfiguration(), failure);
        if (!store)
            ZPLog("Error: cannot create the database: (%s)", failure->localizedDescription.c_str());
        ObjectStore::setDefaultStore(store);
        return true;
    }

    // The migration's flag is only kept when the opening as a whole succeeded.
    bool migrationAskedForRefresh = false;
    auto store = openStore(migratingConfiguration(forced, migrationAskedForRefresh), failure);
    if (store) {
        shouldRefresh = migrationAskedForRefresh;
        ObjectStore::setDefaultStore(store);
        return true;
    }

    ZPLog("Error: database migration failed: (%s)", failure->localizedDescription.c_str());
    ObjectStore::setDefaultStore(resetStore());
    return false;
}

// Removes the whole support folder, not just the database, so it has to run before a store is
// opened there. Without a database file nothing is deleted.
bool ZPDatabaseMigrationUtility::deleteDatabaseIfOutdated()
{
    const auto modified = FileSystem::modificationDate(storePath());
    if (!modified)
        return false;
    // tm_year counts from 1900 and tm_mon from zero, hence the subtractions. The fields left at
    // zero make it midnight local time, and -1 lets mktime work out daylight saving.
    std::tm cutoff {};
    cutoff.tm_year = 2019 - 1900;
    cutoff.tm_mon = 10 - 1;
    cutoff.tm_mday = 28;
    cutoff.tm_isdst = -1;
    const double cutoffSeconds = static_cast<double>(std::mktime(&cutoff));
    if (modified->secondsSince1970 >= cutoffSeconds)
        return false;
    ZPLog("Resetting tessaline due to outdated database");
    FileSystem::removeAll(applicationSupportPath());
    return true;
}

// The complete text, runs of 95 blanks included, is what gets passed to the localization look-up,
// so a changed blank changes the text being looked up.
std::string ZPDatabaseMigrationUtility::resetAlertMessage()
{
    const std::string gap(95, ' ');
    return "Due to changes in the database schema, your database was not able to be updated." + gap
        + "Your database has been reset to prevent crashes." + gap + "You can reimport your sources from Tessalines Settings page.";
}

UserAlertRequest ZPDatabaseMigrationUtility::didResetDatabaseAlert()
{
    return { ZPLocalizedString("Reset Database"), ZPLocalizedString(resetAlertMessage()), ZPLocalizedString("Ok") };
}

} // namespace tessaline
