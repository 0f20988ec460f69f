/*
 * Tests what happens to a database file at start: it is opened as it is, migrated to the current
 * schema, or replaced by an empty one. The helpers build files of older schemas, of earlier
 * layouts or with damaged pages, and let the store close before the utility opens the same path.
 * The tests then read the utility's result, its refresh flag and the new default store. The
 * default store, device root and preferences belong to the whole process, so the fixture resets
 * them before each test, and loops over several files reset what they share before each row.
 */
#include "database/developers/ZPRDevelopers.h"
#include "database/migration/ZPDatabaseMigrationUtility.h"
#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRDeveloper.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSearchHistory.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/UserPrompts.h"
#include "support/MainLoop.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <random>
#include <thread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/time.h>

namespace tessaline::test {
namespace {

// The classes as a store of an older schema wrote them: before version 24 packages had no
// "updated" dates, before version 28 no dpkg state.
Schema schemaOfVersion(std::uint64_t version)
{
    // Starts from the current schema and takes properties away, so the steps add up: version 23
    // loses the dpkg state and both dates, version 25 just the dpkg state. A property added to the
    // schema later also appears in these older ones until a step here removes it.
    Schema schema = databaseSchema();
    if (version < 28) {
        for (auto& classSchema : schema)
            if (classSchema.name == "ZPRPackage")
                std::erase_if(classSchema.properties, [](const PropertySchema& property) { return property.name == "dpkgState"; });
    }
    if (version < 24) {
        for (auto& classSchema : schema) {
            if (classSchema.name != "ZPRPackage")
                continue;
            std::erase_if(classSchema.properties, [](const PropertySchema& property) {
                return property.name == "updatedDate" || property.name == "updatedDateStr";
            });
        }
    }
    return schema;
}

// Sets the device root every test of this process uses, always at one path: the shared
// preferences keep the path of the support folder they were first opened in, and the next start
// reads them from there. Each test gets the root and its support folder (kept apart from the
// root, under a name made from its path) empty: the previous test's are moved aside, so whatever
// still holds their files (a checkpoint on a background thread) keeps them.
void useFreshDeviceRoot()
{
    // Static, so the folder lasts for the whole process and every call arrives at the same device
    // path.
    static TemporaryFolder base;
    static int earlier = 0;
    const std::filesystem::path root = base.path() / "device";
    // Set before the loop, because the support folder's path depends on the current root.
    DeviceRoot::setRoot(root.string());
    ++earlier;
    for (const std::filesystem::path& folder : { root, std::filesystem::path(DeviceRoot::path(DeviceRoot::kApplicationSupport)) }) {
        std::error_code error;
        // The counter keeps the names apart: the first call finds nothing to move, the second
        // renames "device" to "device earlier 2". The new name has the same parent, so this is a
        // plain rename, and files that are still open stay valid under it.
        if (std::filesystem::exists(folder, error))
            std::filesystem::rename(folder, folder.parent_path() / (folder.filename().string() + " earlier " + std::to_string(earlier)), error);
        EXPECT_FALSE(error) << folder << ": " << error.message();
    }
}

class DatabaseMigrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        useFreshDeviceRoot();
        // Seeding follows the move, so the standard folders are created in the empty root and not
        // in the one that was set aside.
        ASSERT_FALSE(DeviceRoot::seed());
        ObjectStore::setDefaultStore(nullptr);
        // The preferences object is shared by the whole process. A flag left on by an earlier test
        // would otherwise look like the work of the migration under test.
        TessalinePersistentPreferences::sharedInstance().setObject("NeedsFullRefresh", false);
        // Stands in for the real builder: it counts the calls and recreates the lists folder. It
        // captures this, so TearDown has to unregister it before the fixture goes away.
        ZPDatabaseMigrationUtility::setAPTTreeBuilder([this] {
            ++m_aptTreeBuilds;
            FileSystem::createDirectories(ZPDatabaseMigrationUtility::applicationSupportPath() + "/APT/lists");
        });
    }
    void TearDown() override
    {
        ObjectStore::setDefaultStore(nullptr);
        ZPDatabaseMigrationUtility::setAPTTreeBuilder(nullptr);
    }

    // A store file of the given schema version holding one source, one package of it with one
    // available version, and the stale raw index and list files of earlier refreshes.
    void writeFixtureStore(std::uint64_t version)
    {
        // Starts from the configuration the application uses, so the file lies where the migration
        // will look for it. Only the version and the classes are older.
        StoreConfiguration configuration = ZPDatabaseMigrationUtility::defaultConfiguration();
        configuration.schemaVersion = version;
        configuration.schema = schemaOfVersion(version);
        auto opened = ObjectStore::open(configuration);
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(opened));
        // The handle is local, so the store is released at the end of this function, before a test
        // asks the utility to open the same file.
        auto store = std::get<std::shared_ptr<ObjectStore>>(opened);

        ZPRPackage package;
        package.identifier = "com.example.a";
        package.name = "A";
        package.sourceLocation = "https://repo.example/";
        package.initialDate = Date { 1.6e9 };
        package.initialDateStr = "2020-09-13 12:26";
        package.updatedDateStr = "kept when already there";
        package.availableVersions.push_back({});
        package.availableVersions.back().source = "https://repo.example/";
        package.availableVersions.back().version = "1.0";
        package.availableVersions.back().fileLocation = "https://repo.example/a.deb";
        // Goes in as a dictionary because the typed form would also carry properties that the
        // older classes do not have. The keys erased here must match those that schemaOfVersion()
        // takes away.
        Dictionary values = package.toDictionary();
        if (version < 28)
            values.erase("dpkgState");
        if (version < 24) {
            values.erase("updatedDate");
            values.erase("updatedDateStr");
        }
        // The error comes back from the write as a whole, so a failed row and a failed commit are
        // both seen by the assertion after it.
        auto error = store->write([&](WriteTransaction& transaction) {
            transaction.add(ZPRSource::newSourceWithLocation("https://repo.example/"));
            transaction.add("ZPRPackage", values);
        });
        ASSERT_FALSE(error) << error->localizedDescription;
        // The available version is a row of its own class. Counting it here gives the later check
        // for zero rows something to differ from.
        ASSERT_EQ(store->objects("ZPRPackageVersion").count(), 1u);

        const std::string support = ZPDatabaseMigrationUtility::applicationSupportPath();
        FileSystem::createDirectories(support + "/SourcesFiles");
        // Leftovers of a refresh, in two places. The migration is expected to clear both, since
        // they describe what the old store had already read.
        FileSystem::writeAtomically(support + "/SourcesFiles/https:__repo.example_-Packages", "Package: com.example.a\n");
        FileSystem::createDirectories(support + "/APT/lists");
        FileSystem::writeAtomically(support + "/APT/lists/repo.example_._Packages", "Package: com.example.a\n");
    }

    TemporaryFolder m_folder;
    int m_aptTreeBuilds = 0;
};

TEST_F(DatabaseMigrationTest, OlderStoresMigrateByTheirSchemaVersion)
{
    // The rows mark the limits. A kept package from before 24 gets its first-seen date as its
    // updated date, while from 24 on the stored text stays. Version 17 is old enough to lose its
    // packages but not its source, and forcing removes both even from a version that would
    // otherwise keep them.
    const struct {
        const char* name;
        std::uint64_t version;
        bool forced;
        bool keepsSources;
        bool keepsPackages;
        const char* updatedDateStr; // nullptr: no package to look at
        bool migrates;
    } rows[] = {
        { "schema 23", 23, false, true, true, "2020-09-13 12:26", true },
        { "schema 24 keeps its own updated date", 24, false, true, true, "kept when already there", true },
        { "schema 20", 20, false, true, true, "2020-09-13 12:26", true },
        { "schema 17 loses its packages", 17, false, true, false, nullptr, true },
        { "schema 23 forced loses everything", 23, true, false, false, nullptr, true },
        { "schema 25 (lists as element rows) keeps everything", 25, false, true, true, "kept when already there", true },
        { "schema 26 (names with blanks) keeps everything", 26, false, true, true, "kept when already there", true },
        { "schema 27 (no dpkg state) keeps everything", 27, false, true, true, "kept when already there", true },
        { "current schema", kDatabaseSchemaVersion, false, true, true, "kept when already there", false },
    };
    int rowNumber = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Releases the previous row's store before the root changes, so the next opening cannot be
        // answered by a store from another device folder.
        ObjectStore::setDefaultStore(nullptr);
        // Each row gets a device root of its own: the previous row's store may still be open in
        // the background (a pending checkpoint), and its files must not be swapped under it.
        DeviceRoot::setRoot((m_folder.path() / ("device-" + std::to_string(++rowNumber))).string());
        ASSERT_FALSE(DeviceRoot::seed());
        TessalinePersistentPreferences::sharedInstance().setObject("NeedsFullRefresh", false);
        m_aptTreeBuilds = 0;
        writeFixtureStore(row.version);

        bool shouldRefresh = !row.migrates; // cleared first, whatever it held
        // True means that a usable store was opened, whether or not anything had to be migrated.
        // Whether it was is told by the flag, which the caller takes as the order to refresh.
        EXPECT_TRUE(ZPDatabaseMigrationUtility::migrateDatabaseForced(row.forced, shouldRefresh));
        auto store = ObjectStore::defaultStore();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->schemaVersion(), kDatabaseSchemaVersion);
        EXPECT_EQ(shouldRefresh, row.migrates);
        EXPECT_EQ(TessalinePersistentPreferences::sharedInstance().boolForKey("NeedsFullRefresh"), row.migrates);
        EXPECT_EQ(store->objects("ZPRSource").count(), row.keepsSources ? 1u : 0u);
        EXPECT_EQ(store->objects("ZPRPackage").count(), row.keepsPackages ? 1u : 0u);
        // Available versions go in every migration, even where their package stays. The refresh
        // that the flag asks for brings them back.
        EXPECT_EQ(store->objects("ZPRPackageVersion").count(), row.migrates ? 0u : 1u);
        if (row.updatedDateStr) {
            auto package = store->objectForPrimaryKey<ZPRPackage>(Value("com.example.a"));
            ASSERT_TRUE(package);
            EXPECT_EQ(package->updatedDateStr, std::optional<std::string>(row.updatedDateStr));
            // From 24 on the fixture stores the updated text without a date beside it, so there is
            // nothing to compare with in those rows.
            if (row.version < 24) {
                EXPECT_EQ(package->updatedDate, package->initialDate);
            }
            EXPECT_EQ(package->availableVersions.empty(), row.migrates);
        }

        const std::string support = ZPDatabaseMigrationUtility::applicationSupportPath();
        EXPECT_TRUE(FileSystem::isDirectory(support + "/SourcesFiles"));
        // The folder itself has to remain, and only its contents go. Without a migration the raw
        // files are kept.
        EXPECT_EQ(FileSystem::contentsOfDirectory(support + "/SourcesFiles").empty(), row.migrates);
        EXPECT_EQ(FileSystem::exists(support + "/APT/lists/repo.example_._Packages"), !row.migrates);
        // A migration removes the lists and then has the tree built again, once. A second call
        // would mean that the clean-up ran twice for one opening.
        EXPECT_EQ(m_aptTreeBuilds, row.migrates ? 1 : 0);
    }
}

// A store the application wrote before string lists were packed into their owner's row (no
// column for them, one row per element in the class's lists table, schema version 25) opens
// through the start's path with every bit of what the user made of it: the wishlist, the queue,
// purchases, installed packages with their files, sources, the search history, preferences.
TEST_F(DatabaseMigrationTest, AStoreWithListsAsElementRowsKeepsTheUsersData)
{
    // Fills the fields that all packages share, so each package below differs just in the user
    // data it stands for.
    auto package = [](const char* identifier) {
        ZPRPackage package;
        package.identifier = identifier;
        package.name = std::string("Name of ") + identifier;
        package.sourceLocation = "https://repo.example/";
        package.version = "1.0";
        package.initialDate = Date { 1.6e9 };
        package.initialDateStr = "2020-09-13 12:26";
        package.updatedDate = Date { 1.7e9 };
        package.updatedDateStr = "2023-11-14 22:13";
        return package;
    };
    std::vector<ZPRPackage> packages;
    packages.push_back(package("com.example.wished"));
    packages.back().isInWishlist = true;
    // These values test the packing of lists: blanks, brackets and a bar inside an element, and an
    // empty last element that must not be dropped.
    packages.back().dependencies = { "libc6 (>= 2.36)", "bash | dash", "" };
    packages.back().screenshots = { "https://repo.example/1.png", "https://repo.example/2.png" };
    packages.back().iPadScreenshots = { "https://repo.example/ipad.png" };
    packages.push_back(package("com.example.queued"));
    packages.back().isInTheQueue = true;
    packages.back().queueOperation = 1;
    packages.back().queuedVersion = "2.0";
    packages.back().conflicts = { "com.example.old" };
    packages.push_back(package("com.example.bought"));
    packages.back().isPaidThroughSileo = true;
    packages.back().price = "$1.99";
    packages.back().provides = { "virtual-thing" };
    packages.push_back(package("com.example.cydia"));
    packages.back().isPaidThroughCydia = true;
    packages.back().myRating = 4;
    packages.push_back(package("com.example.installed"));
    packages.back().isInstalled = true;
    packages.back().isHeld = true;
    packages.back().installedVersion = "0.9";
    packages.back().installDate = Date { 1.65e9 };
    // The last path is more than 300 characters long, so a length limit in the packed form would
    // show up as a changed value.
    packages.back().installedFiles = { "/usr/bin/thing", "/usr/share/doc/thing/copyright", "/usr/share/thing/" + std::string(300, 'x') };
    packages.back().replaces = { "thing-legacy (<< 0.5)" };
    packages.back().screenshotsLocalPaths = { "/var/mobile/Library/Caches/thing.png" };

    std::vector<ZPRSource> sources { ZPRSource::newSourceWithLocation("https://repo.example/"), ZPRSource::newSourceWithLocation("https://other.example/") };
    sources[0].name = "Example";
    sources[0].isTrusted = true;
    sources[1].name = "Other";
    sources[1].hasErrors = true;
    ZPRSearchHistory search;
    search.date = Date { 1.69e9 };
    search.search = "thing";

    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setObject("SortInstalledPackagesBy", "Date");
    preferences.setObject("DarkMode", true);
    // Written to disk before the migration, so the preferences file is already there when the
    // start's path runs.
    preferences.saveToFile();

    // Kept because the test later opens the same file twice through SQLite itself, past the store.
    const std::string path = ZPDatabaseMigrationUtility::storePath();
    {
        // The data is first written in the current layout. The next block turns the file into the
        // older one, which needs the store closed, hence the scope.
        auto opened = ObjectStore::open(ZPDatabaseMigrationUtility::defaultConfiguration());
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(opened));
        auto error = std::get<std::shared_ptr<ObjectStore>>(opened)->write([&](WriteTransaction& transaction) {
            for (const auto& source : sources)
                transaction.add(source);
            for (const auto& package : packages)
                transaction.add(package);
            transaction.add(search);
        });
        ASSERT_FALSE(error) << error->localizedDescription;
    }
    // The earlier layout, as its writer left it.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // Waits up to ten seconds for a lock, because the store that was just closed may still be
        // finishing a checkpoint in the background.
        sqlite3_busy_timeout(db, 10000);
        // Takes the write lock at the start, so the changes below cannot fail halfway on a lock.
        // Rows, columns and version number change together at the COMMIT.
        ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* insert = nullptr;
        // The owner of a list element is the row id of its package, which the SELECT finds by
        // identifier. Each execution therefore adds one element to one package.
        ASSERT_EQ(sqlite3_prepare_v2(db,
                      "INSERT INTO ZPRPackage__lists (owner, property, position, value) SELECT rowid, ?, ?, ? FROM ZPRPackage WHERE identifier = ?", -1,
                      &insert, nullptr),
            SQLITE_OK);
        for (const auto& package : packages) {
            ZPRPackage::visitProperties(package, [&](const char* name, const auto& member) {
                // The visitor is called with members of many types. For all but string lists the
                // body is discarded at compile time, so size() and c_str() need not exist for
                // them.
                if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::vector<std::string>>) {
                    for (std::size_t position = 0; position < member.size(); ++position) {
                        // A statement that has been stepped must be reset before new values can be
                        // bound to it.
                        sqlite3_reset(insert);
                        sqlite3_bind_text(insert, 1, name, -1, SQLITE_TRANSIENT);
                        // Positions count from 0 and carry the order of the list, since the rows
                        // of a table have none of their own.
                        sqlite3_bind_int64(insert, 2, std::int64_t(position));
                        sqlite3_bind_text(insert, 3, member[position].c_str(), -1, SQLITE_TRANSIENT);
                        sqlite3_bind_text(insert, 4, package.identifier.c_str(), -1, SQLITE_TRANSIENT);
                        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
                    }
                }
            });
        }
        // Done before the table is altered and the connection closed: sqlite3_close() refuses to
        // close while a prepared statement is left.
        sqlite3_finalize(insert);
        std::string drops;
        // Builds one command for each string list in the schema, such as ALTER TABLE ZPRPackage
        // DROP COLUMN "dependencies". Taking the names from the schema lets a list property added
        // later join in by itself.
        for (const auto& property : ZPRPackage::schema().properties) {
            if (property.type == PropertyType::StringList)
                drops += "ALTER TABLE ZPRPackage DROP COLUMN \"" + property.name + "\";";
        }
        ASSERT_FALSE(drops.empty());
        // The version is set inside the same transaction, so the file cannot claim version 25
        // while it still has the newer columns.
        ASSERT_EQ(sqlite3_exec(db, (drops + "PRAGMA user_version = 25; COMMIT").c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    // What the application's start does with the file.
    EXPECT_FALSE(ZPDatabaseMigrationUtility::deleteDatabaseIfOutdated());
    bool shouldRefresh = false;
    ASSERT_TRUE(ZPDatabaseMigrationUtility::migrateDatabaseForced(false, shouldRefresh));
    EXPECT_TRUE(shouldRefresh) << "the sources are refreshed in full in the new layout";
    auto store = ObjectStore::defaultStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schemaVersion(), kDatabaseSchemaVersion);

    for (const auto& expected : packages) {
        SCOPED_TRACE(expected.identifier);
        const auto stored = store->objectForPrimaryKey<ZPRPackage>(Value(expected.identifier));
        ASSERT_TRUE(stored);
        // Compares whole dictionaries property by property, so the message names the one that
        // changed. The size check after the loop catches properties that the stored package has in
        // addition.
        const Dictionary got = stored->toDictionary(), want = expected.toDictionary();
        for (const auto& [property, value] : want) {
            auto found = got.find(property);
            EXPECT_TRUE(found != got.end() && found->second == value) << property << " changed";
        }
        EXPECT_EQ(got.size(), want.size());
    }
    // The screens' own queries find them.
    EXPECT_EQ(store->objects<ZPRPackage>("isInWishlist = 1").count(), 1u);
    // Each flag was set on exactly one of the five packages, so a count of 1 shows that it was
    // neither lost nor spread to others.
    EXPECT_EQ(store->objects<ZPRPackage>("isInTheQueue = 1 AND queueOperation = 1").count(), 1u);
    EXPECT_EQ(store->objects<ZPRPackage>("isPaidThroughSileo = 1 AND sourceLocation = %@", { Value("https://repo.example/") }).count(), 1u);
    EXPECT_EQ(store->objects<ZPRPackage>("isInstalled = 1").count(), 1u);
    EXPECT_EQ(store->objects<ZPRPackage>("name contains[cd] 'installed'").count(), 1u);

    auto storedSources = store->objects<ZPRSource>().sorted("location");
    ASSERT_EQ(storedSources.count(), sources.size());
    EXPECT_EQ(storedSources.at(0)->toDictionary(), sources[1].toDictionary());
    EXPECT_EQ(storedSources.at(1)->toDictionary(), sources[0].toDictionary());
    ASSERT_EQ(store->objects<ZPRSearchHistory>().count(), 1u);
    EXPECT_EQ(store->objects<ZPRSearchHistory>().at(0)->toDictionary(), search.toDictionary());

    // The preferences file, as the next start reads it.
    preferences.saveToFile();
    // A separate dictionary reads the file from disk, because the shared object would answer from
    // memory even if nothing had been saved.
    PersistentDictionary reread(TessalinePersistentPreferences::preferencesPath());
    EXPECT_EQ(reread.stringForKey("SortInstalledPackagesBy"), "Date");
    EXPECT_TRUE(reread.boolForKey("DarkMode"));

    // No element row is left to be read a second time.
    sqlite3* db = nullptr;
    // Opened for reading only, so this look at the table cannot change the file that the default
    // store still has open.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM ZPRPackage__lists", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(count, 0), 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
}

// A store written before developers' names were trimmed: packages whose maintainer kept the blank
// of a "Name <mail>" field, and the followed developer stored from it beside the same developer
// as the directory spells them (the row an unfollow from the followed list made). Opened by the
// start's path, the names lose their blanks and the two developers become one, still followed.
TEST_F(DatabaseMigrationTest, AnOlderStoresDevelopersNamesLoseTheirBlanks)
{
    auto package = [](const char* identifier, std::optional<std::string> maintainer) {
        ZPRPackage made;
        made.identifier = identifier;
        made.name = std::string("Name of ") + identifier;
        made.sourceLocation = "https://repo.example/";
        made.version = "1.0";
        made.maintainer = std::move(maintainer);
        return made;
    };
    // The blanks stand behind, in front and as a tab. A name that needs nothing and a package with
    // no maintainer at all must come through unchanged, the latter without turning into an empty
    // name.
    std::vector<ZPRPackage> packages { package("com.example.audit-one", "Audit Dev "), package("com.example.audit-two", "Audit Dev"),
        package("com.example.jane", " Jane Dev\t"), package("com.example.generic", "Generic"), package("com.example.nobody", std::nullopt) };
    packages[0].isInWishlist = true;
    packages[0].contact = "audit@example.org";
    auto developer = [](const char* name, bool followed, std::int32_t count) {
        ZPRDeveloper made;
        made.name = name;
        made.isFollowed = followed;
        made.packagesCount = count;
        return made;
    };
    // The first two names become equal once trimmed, so they have to be merged. "jane dev " and "
    // solo dev " are only renamed, which shows that both followed and unfollowed rows survive
    // this, and "kept dev" needs no change.
    const std::vector<ZPRDeveloper> developers { developer("audit dev ", true, 2), developer("audit dev", false, 0), developer("jane dev ", true, 1),
        developer(" solo dev ", false, 3), developer("kept dev", true, 4) };
    {
        StoreConfiguration configuration = ZPDatabaseMigrationUtility::defaultConfiguration();
        // Only the version number is older here; the classes are the current ones. It is the names
        // that the migration has to change, not the columns.
        configuration.schemaVersion = 26;
        auto opened = ObjectStore::open(configuration);
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(opened));
        auto error = std::get<std::shared_ptr<ObjectStore>>(opened)->write([&](WriteTransaction& transaction) {
            for (const auto& each : packages)
                transaction.add(each);
            for (const auto& each : developers)
                transaction.add(each);
        });
        ASSERT_FALSE(error) << error->localizedDescription;
    }

    bool shouldRefresh = false;
    ASSERT_TRUE(ZPDatabaseMigrationUtility::migrateDatabaseForced(false, shouldRefresh));
    auto store = ObjectStore::defaultStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schemaVersion(), kDatabaseSchemaVersion);

    struct Expected {
        const char* identifier;
        std::optional<std::string> maintainer;
    };
    for (const Expected& expected : { Expected { "com.example.audit-one", "Audit Dev" }, Expected { "com.example.audit-two", "Audit Dev" },
             Expected { "com.example.jane", "Jane Dev" }, Expected { "com.example.generic", "Generic" }, Expected { "com.example.nobody", std::nullopt } }) {
        auto stored = store->objectForPrimaryKey<ZPRPackage>(Value(expected.identifier));
        ASSERT_TRUE(stored) << expected.identifier;
        EXPECT_EQ(stored->maintainer, expected.maintainer) << expected.identifier;
    }
    auto mended = store->objectForPrimaryKey<ZPRPackage>(Value("com.example.audit-one"));
    EXPECT_TRUE(mended->isInWishlist) << "nothing else of the package changes";
    EXPECT_EQ(mended->contact, "audit@example.org");
    // The screens' queries: the developer's page lists both packages, the search finds no blank.
    EXPECT_EQ(store->objects<ZPRPackage>("maintainer = %@", { Value("Audit Dev") }).count(), 2u);
    // This query can no longer match anything, while the two around it still find both packages of
    // the developer, the exact one and the one that ignores case.
    EXPECT_EQ(store->objects<ZPRPackage>("maintainer ENDSWITH[cd] %@", { Value(" ") }).count(), 0u);
    EXPECT_EQ(store->objects<ZPRPackage>("maintainer CONTAINS[cd] %@", { Value("audit dev") }).count(), 2u);

    // The map alone would hide a duplicate, because a second row of the same name overwrites the
    // first. The rows are therefore counted separately.
    std::map<std::string, std::pair<bool, std::int32_t>> stored;
    std::size_t rows = 0;
    for (const ZPRDeveloper& each : store->objects<ZPRDeveloper>()) {
        ++rows;
        stored[each.name] = { each.isFollowed, each.packagesCount };
    }
    EXPECT_EQ(rows, 4u) << "one row a developer";
    // The merged "audit dev" comes from a followed row with 2 packages and an unfollowed one with
    // 0. It keeps the follow and the count, so the user's choice does not depend on which of the
    // two is read first.
    const std::map<std::string, std::pair<bool, std::int32_t>> expected {
        { "audit dev", { true, 2 } }, { "jane dev", { true, 1 } }, { "solo dev", { false, 3 } }, { "kept dev", { true, 4 } } };
    EXPECT_EQ(stored, expected);
    // The name is given as a package spells it, and the stored row is in lower case, so the
    // look-up must bring both to one form.
    EXPECT_TRUE(ZPRDevelopers().isDeveloperFollowed("Audit Dev"));
    auto followed = ZPRDevelopers().arrayOfFollowedDevelopers();
    // Sorted here because the order of the followed developers is not what this test is about.
    std::sort(followed.begin(), followed.end());
    EXPECT_EQ(followed, (std::vector<std::string> { "audit dev", "jane dev", "kept dev" }));

    // Opened again, nothing is migrated a second time.
    ObjectStore::setDefaultStore(nullptr);
    // The flag is still what the first call left, so the false expected below has to be written by
    // this second call. The default store was cleared first to make the utility read the file
    // again.
    ASSERT_TRUE(ZPDatabaseMigrationUtility::migrateDatabaseForced(false, shouldRefresh));
    EXPECT_FALSE(shouldRefresh);
    EXPECT_EQ(ObjectStore::defaultStore()->objects<ZPRDeveloper>().count(), 4u);
}

// A store written before packages carried dpkg's state keeps its installed packages as they
// were, and the first status synchronisation after it opens fills the state in.
TEST_F(DatabaseMigrationTest, AStoreWithoutDpkgsStateKeepsItsInstalledPackagesAndTheNextSyncFillsIt)
{
    auto installed = [](const char* identifier) {
        ZPRPackage made;
        made.identifier = identifier;
        made.name = std::string("Name of ") + identifier;
        made.sourceLocation = "https://repo.example/";
        made.version = "1.0";
        made.installedVersion = "1.0";
        made.isInstalled = true;
        made.isUpdated = false;
        made.isHeld = false;
        made.isEssential = false;
        made.isInWishlist = true;
        // The empty second element shows that lists of installed files keep empty entries through
        // this migration.
        made.installedFiles = { "/usr/share/" + std::string(identifier), "" };
        return made;
    };
    {
        StoreConfiguration configuration = ZPDatabaseMigrationUtility::defaultConfiguration();
        configuration.schemaVersion = 27;
        configuration.schema = schemaOfVersion(27);
        auto opened = ObjectStore::open(configuration);
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(opened));
        auto error = std::get<std::shared_ptr<ObjectStore>>(opened)->write([&](WriteTransaction& transaction) {
            // Both packages go in with the same values apart from what follows from the
            // identifier. What sets them apart later can come only from the status file.
            for (const char* identifier : { "com.example.fine", "com.example.broken" }) {
                Dictionary values = installed(identifier).toDictionary();
                // The schema of version 27 has no such property, so the key has to go before the
                // dictionary is stored.
                values.erase("dpkgState");
                transaction.add("ZPRPackage", values);
            }
        });
        ASSERT_FALSE(error) << error->localizedDescription;
    }

    bool shouldRefresh = false;
    ASSERT_TRUE(ZPDatabaseMigrationUtility::migrateDatabaseForced(false, shouldRefresh));
    auto store = ObjectStore::defaultStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schemaVersion(), kDatabaseSchemaVersion);
    for (const char* identifier : { "com.example.fine", "com.example.broken" }) {
        SCOPED_TRACE(identifier);
        auto stored = store->objectForPrimaryKey<ZPRPackage>(Value(identifier));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->isInstalled, true);
        EXPECT_EQ(stored->installedVersion, "1.0");
        EXPECT_EQ(stored->isInWishlist, true);
        EXPECT_EQ(stored->installedFiles, (std::vector<std::string> { "/usr/share/" + std::string(identifier), "" }));
        // An unknown state stays empty instead of being guessed from isInstalled, and a package in
        // that state does not count as needing repair.
        EXPECT_EQ(stored->dpkgState, std::nullopt) << "not read yet";
        EXPECT_FALSE(stored->needsRepair());
    }

    FileSystem::createDirectories(DeviceRoot::path(DeviceRoot::kDpkgInfo));
    // Two entries separated by a blank line. The last word of the Status field is what becomes the
    // stored state, so "install ok half-configured" is expected as "half-configured".
    ASSERT_FALSE(FileSystem::writeAtomically(DeviceRoot::path(DeviceRoot::kDpkgStatus),
        "Package: com.example.fine\nStatus: install ok installed\nVersion: 1.0\n\n"
        "Package: com.example.broken\nStatus: install ok half-configured\nVersion: 1.0\n\n"));
    ASSERT_TRUE(ZPPackageRecords::synchroniseWithStatusFile(*store, DeviceRoot::path(DeviceRoot::kDpkgStatus), DeviceRoot::path(DeviceRoot::kDpkgInfo)));
    auto fine = store->objectForPrimaryKey<ZPRPackage>(Value("com.example.fine"));
    auto broken = store->objectForPrimaryKey<ZPRPackage>(Value("com.example.broken"));
    ASSERT_TRUE(fine && broken);
    EXPECT_EQ(fine->dpkgState, "installed");
    EXPECT_FALSE(fine->needsRepair());
    EXPECT_EQ(broken->dpkgState, "half-configured");
    EXPECT_TRUE(broken->needsRepair());
    // The synchronisation rewrites what dpkg knows about the package but must leave the user's own
    // marks alone.
    EXPECT_EQ(broken->isInWishlist, true);
}

TEST_F(DatabaseMigrationTest, AFirstStartOpensAnEmptyStoreWithoutMigrating)
{
    // Starts as true so that the check below proves the call clears it. Forcing has no effect when
    // there is no file yet: there is nothing to migrate or to refresh.
    bool shouldRefresh = true;
    EXPECT_TRUE(ZPDatabaseMigrationUtility::migrateDatabaseForced(true, shouldRefresh));
    EXPECT_FALSE(shouldRefresh);
    auto store = ObjectStore::defaultStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->path(), ZPDatabaseMigrationUtility::storePath());
    EXPECT_EQ(store->objects("ZPRSource").count(), 0u);
    // The tree builder belongs to the clean-up after a migration, so an untouched first start must
    // not call it.
    EXPECT_EQ(m_aptTreeBuilds, 0);
    EXPECT_FALSE(TessalinePersistentPreferences::sharedInstance().boolForKey("NeedsFullRefresh"));
}

TEST_F(DatabaseMigrationTest, AStoreThatCannotBeOpenedIsResetWithItsCompanions)
{
    const std::string path = ZPDatabaseMigrationUtility::storePath();
    // The first file fails because it is not SQLite at all. The second is a sound database that is
    // refused for its version alone, so both kinds of failure are shown to end in the same reset.
    const struct {
        const char* name;
        std::function<void()> write;
    } rows[] = {
        { "not a database", [&] { std::ofstream(path, std::ios::binary) << std::string(8192, 'x'); } },
        { "written by a newer schema", [&] {
             StoreConfiguration configuration = ZPDatabaseMigrationUtility::defaultConfiguration();
             configuration.schemaVersion = kDatabaseSchemaVersion + 1;
             // The opened store is a temporary and is released at the end of this statement, which
             // leaves a closed file one version ahead of the application.
             ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(ObjectStore::open(configuration)));
         } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ObjectStore::setDefaultStore(nullptr);
        // Removes the store that the previous row's reset had put there, so that each writer
        // starts without a file.
        FileSystem::removeAll(path);
        row.write();
        for (const char* companion : { ".lock", ".note", ".management", "-wal" })
            std::ofstream(path + companion) << "stale";

        bool shouldRefresh = true;
        // False reports that the old data is gone. The flag is false as well, as an empty store
        // has no sources to refresh.
        EXPECT_FALSE(ZPDatabaseMigrationUtility::migrateDatabaseForced(false, shouldRefresh));
        EXPECT_FALSE(shouldRefresh);
        // The log is missing from this list because the new store may have one of its own at the
        // same path.
        for (const char* companion : { ".lock", ".note", ".management" })
            EXPECT_FALSE(FileSystem::exists(path + companion)) << companion;
        auto store = ObjectStore::defaultStore();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->schemaVersion(), kDatabaseSchemaVersion);
        EXPECT_EQ(store->objects("ZPRSource").count(), 0u);
        // A write returns an error or nothing, so false means success here: the replacement must
        // take data, not merely open.
        EXPECT_FALSE(store->write([](WriteTransaction& transaction) { transaction.add(ZPRSource::newSourceWithLocation("https://a.example/")); }));
    }

    // The alert text pads its sentences with blanks. The parts have 80, 48 and 60 characters and
    // the two gaps 95 each, so the size checked below comes to 378.
    const std::string blanks(95, ' ');
    const std::string expected = "Due to changes in the database schema, your database was not able to be updated." + blanks
        + "Your database has been reset to prevent crashes." + blanks + "You can reimport your sources from Tessalines Settings page.";
    const auto alert = ZPDatabaseMigrationUtility::didResetDatabaseAlert();
    EXPECT_EQ(alert.title, "Reset Database");
    EXPECT_EQ(alert.message, expected);
    EXPECT_EQ(alert.message.size(), 80u + 48u + 60u + 2 * 95u);
    EXPECT_EQ(alert.cancelText, "Ok");
}

// 3,000 packages, as a source refresh writes them, in the store the application opens.
void writePackages(ObjectStore& store)
{
    ASSERT_FALSE(store.write([](WriteTransaction& transaction) {
        // The 400-character description alone brings the file above 1.2 million bytes. A quarter
        // is then far larger than the part of the first quarter that is left intact, so each
        // quarter has a range to damage. The names repeat after 40 makers, which gives 75 packages
        // each.
        for (int i = 0; i < 3000; ++i) {
            ZPRPackage package;
            package.identifier = "com.example.package" + std::to_string(i);
            package.name = "Package " + std::to_string(i);
            package.maintainer = "Maker " + std::to_string(i % 40);
            package.Description = "A package that does thing number " + std::to_string(i);
            package.rawPackage = "Package: " + package.identifier + "\nDescription: " + std::string(400, 'd');
            transaction.addOrUpdate(package);
        }
    }));
}

// Closing the last connection moves everything from the log into the file; a checkpoint on a
// background thread may hold the store a moment longer.
bool waitForTheLogToEmpty(const std::string& path)
{
    // Waits at most 6000 times 10 ms, one minute. The damage must not come earlier: pages still in
    // the log would be used instead of those in the file and could hide it.
    for (int i = 0; i < 6000 && std::filesystem::exists(path + "-wal"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !std::filesystem::exists(path + "-wal");
}

// Overwrites one quarter of the file with noise; the first quarter's first page (the header)
// stays as it was, so the file still looks like a database.
void overwriteQuarter(const std::string& path, int quarter)
{
    const auto size = std::filesystem::file_size(path);
    // For a file of 1,600,000 bytes, quarter 0 covers 16,384 to 400,000 and quarter 1 covers
    // 400,000 to 800,000. The lower bound matters for quarter 0 only, where it spares the header.
    const std::uint64_t from = std::max<std::uint64_t>(size * quarter / 4, 16384);
    const std::uint64_t to = size * (quarter + 1) / 4;
    ASSERT_LT(from, to);
    std::string noise(to - from, '\0');
    // The seed is fixed for each quarter, so a failing run meets the same bytes when it is
    // repeated.
    std::mt19937 random(static_cast<unsigned>(quarter + 1));
    for (auto& c : noise)
        c = static_cast<char>(random());
    // Opened for reading and writing together, because an output stream on its own would empty the
    // file first.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(from));
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    ASSERT_TRUE(file.good());
}

TEST_F(DatabaseMigrationTest, AStoreDamagedPastItsHeaderIsResetAtOpening)
{
    const std::string path = ZPDatabaseMigrationUtility::storePath();
    // The position of the damage decides which tables or indexes it hits, so every quarter is
    // tried. Each time the store is built anew after its files, companions included, are deleted.
    for (int quarter : { 0, 1, 2, 3 }) {
        SCOPED_TRACE("quarter " + std::to_string(quarter));
        ObjectStore::setDefaultStore(nullptr);
        ObjectStore::deleteFiles(path);
        {
            // The scope closes the store. Without that the log would not empty, and the damage
            // would be written under an open connection.
            auto opened = ObjectStore::open(ZPDatabaseMigrationUtility::defaultConfiguration());
            ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(opened));
            writePackages(*std::get<std::shared_ptr<ObjectStore>>(opened));
        }
        ASSERT_TRUE(waitForTheLogToEmpty(path));
        overwriteQuarter(path, quarter);

        bool shouldRefresh = true;
        EXPECT_FALSE(ZPDatabaseMigrationUtility::migrateDatabaseForced(false, shouldRefresh)) << "the damaged store takes the reset path";
        auto store = ObjectStore::defaultStore();
        ASSERT_TRUE(store);
        EXPECT_FALSE(store->isDamaged());
        EXPECT_EQ(store->objects("ZPRPackage").count(), 0u);
        // A query on a damaged store also counts 0 rows. The missing error is what shows that this
        // store is really empty.
        EXPECT_FALSE(store->objects("ZPRPackage").error());
        EXPECT_FALSE(store->write([](WriteTransaction& transaction) { transaction.add(ZPRSource::newSourceWithLocation("https://a.example/")); }));
    }
}

TEST_F(DatabaseMigrationTest, AStoreFoundDamagedWhileRunningIsResetWithTheAlert)
{
    std::vector<UserAlertRequest> alerts;
    // The request is recorded instead of shown. The lambda refers to a local list, so the
    // presenter is replaced at the end of the test.
    UserPrompts::setPresenter({ nullptr, [&](const UserAlertRequest& request) { alerts.push_back(request); } });
    const std::string path = ZPDatabaseMigrationUtility::storePath();
    {
        auto opened = ObjectStore::open(ZPDatabaseMigrationUtility::defaultConfiguration());
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(opened));
        writePackages(*std::get<std::shared_ptr<ObjectStore>>(opened));
    }
    ASSERT_TRUE(waitForTheLogToEmpty(path));
    bool shouldRefresh = false;
    // The file is still whole here, so this opening and the count below succeed. The damage has to
    // be found by a later query, not at the start.
    ASSERT_TRUE(ZPDatabaseMigrationUtility::migrateDatabaseForced(false, shouldRefresh));
    auto damaged = ObjectStore::defaultStore();
    ASSERT_EQ(damaged->objects("ZPRPackage").count(), 3000u);

    // The file is damaged under the running application.
    overwriteQuarter(path, 1);
    // Both conditions match all 3000 packages, so any count other than 0 or 3000 would be a
    // partial answer.
    auto all = damaged->objects("ZPRPackage", "maintainer != nil");
    auto searched = damaged->objects("ZPRPackage", "name CONTAINS[cd] 'package'");
    const auto counted = all.count();
    const auto found = searched.count();
    // Either query may meet the damage first; neither answers with part of its rows.
    EXPECT_TRUE(counted == 0u || counted == 3000u) << counted;
    EXPECT_TRUE(found == 0u || found == 3000u) << found;
    EXPECT_TRUE(counted == 0u || found == 0u) << "the damage is met by one of them";
    EXPECT_TRUE(damaged->isDamaged());
    // The damage applies to the whole store once it is known. A query that answered 3000 a moment
    // ago now counts 0 as well, and its error tells this apart from an empty result.
    EXPECT_EQ(all.count(), 0u);
    ASSERT_TRUE(all.error());
    EXPECT_EQ(all.error()->code, static_cast<long>(ObjectStoreError::Damaged));
    EXPECT_TRUE(damaged->write([](WriteTransaction& transaction) { transaction.add(ZPRSource::newSourceWithLocation("https://b.example/")); }))
        << "a damaged store takes no writes";

    // The reset path: an empty, working store in its place and the reset alert.
    ASSERT_TRUE(runMainLoopUntil([&] { return !alerts.empty(); }));
    // Both queries and the refused write met the damaged store, yet the user is told once.
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Reset Database");
    EXPECT_EQ(alerts[0].message, ZPDatabaseMigrationUtility::resetAlertMessage());
    auto fresh = ObjectStore::defaultStore();
    ASSERT_TRUE(fresh);
    // The default store has been exchanged, not repaired in place: the test still holds the old
    // object, which stays damaged.
    EXPECT_NE(fresh, damaged);
    EXPECT_FALSE(fresh->isDamaged());
    EXPECT_EQ(fresh->objects("ZPRPackage").count(), 0u);
    EXPECT_FALSE(fresh->write([](WriteTransaction& transaction) { transaction.add(ZPRSource::newSourceWithLocation("https://a.example/")); }));
    EXPECT_EQ(fresh->objects("ZPRSource").count(), 1u);

    // The damaged store going away later leaves the new store's files alone.
    all = ObjectResults();
    searched = ObjectResults();
    // The two results were emptied first so that nothing in this test refers to the damaged store
    // any longer. Releasing the handle then closes its connection while the new store is open at
    // the same path.
    damaged.reset();
    EXPECT_FALSE(fresh->write([](WriteTransaction& transaction) { transaction.add(ZPRSource::newSourceWithLocation("https://b.example/")); }));
    // SQLite deletes the log and the shared memory file when it closes the last connection to a
    // database. Both names now belong to the new store, so they have to be there still.
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    EXPECT_TRUE(std::filesystem::exists(path + "-shm"));
    {
        auto other = ObjectStore::open(ZPDatabaseMigrationUtility::defaultConfiguration());
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(other));
        // The second connection reads the file and log by their names. Finding both sources shows
        // that the new store is still writing to those same files.
        EXPECT_EQ(std::get<std::shared_ptr<ObjectStore>>(other)->objects("ZPRSource").count(), 2u) << "another connection sees both writes";
    }
    UserPrompts::setPresenter({});
}

TEST_F(DatabaseMigrationTest, OnlyLargeMostlyEmptyStoresAreCompacted)
{
    constexpr std::uint64_t MiB = 1024 * 1024;
    // Compaction needs more than 20 MiB and less than 0.8 of it in use. 20 of 30 MiB is 0.67 and
    // passes, 27 of 30 is 0.9 and does not, and 24 of 30 is exactly 0.8, which is already too
    // full. One byte above 20 MiB is enough for the size.
    const struct {
        std::uint64_t total;
        std::uint64_t used;
        bool compacts;
    } rows[] = {
        { 30 * MiB, 20 * MiB, true },
        { 30 * MiB, 27 * MiB, false },
        { 30 * MiB, 24 * MiB, false }, // exactly 0.8
        { 20 * MiB, 1 * MiB, false },  // never at 20 MiB
        { 20 * MiB + 1, 0, true },
    };
    // The call needs a flag to write to, but this test looks only at the rule, which can be called
    // with plain numbers and no store file.
    bool unused = false;
    const auto rule = ZPDatabaseMigrationUtility::migratingConfiguration(false, unused).shouldCompactOnLaunch;
    ASSERT_TRUE(rule);
    EXPECT_FALSE(ZPDatabaseMigrationUtility::defaultConfiguration().shouldCompactOnLaunch) << "a new store has no compaction rule";
    for (const auto& row : rows)
        EXPECT_EQ(rule(row.total, row.used), row.compacts) << row.total << " total, " << row.used << " used";
}

TEST_F(DatabaseMigrationTest, AnInstallationOlderThanTheCutOffIsDeleted)
{
    // Builds the time in the machine's own zone, so the rows mean the same hour wherever the test
    // runs. Years count from 1900 and months from 0, and -1 leaves it to the library whether
    // summer time applied on that day.
    auto localTime = [](int year, int month, int day, int hour) {
        std::tm parts {};
        parts.tm_year = year - 1900;
        parts.tm_mon = month - 1;
        parts.tm_mday = day;
        parts.tm_hour = hour;
        parts.tm_isdst = -1;
        return std::mktime(&parts);
    };
    // The first two rows lie one hour apart on either side of local midnight at the start of 28
    // October 2019. The limit itself is kept, since only files older than it are deleted.
    const struct {
        const char* name;
        std::optional<std::time_t> modified; // nothing: no store file
        bool deletes;
    } rows[] = {
        { "last evening before the cut-off", localTime(2019, 10, 27, 23), true },
        { "the cut-off's first hour", localTime(2019, 10, 28, 0), false },
        { "recent", std::time(nullptr), false },
        { "no store", std::nullopt, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string support = ZPDatabaseMigrationUtility::applicationSupportPath();
        // Made again for each row, because a row that deletes takes the whole support folder with
        // it. The extra folder makes sure that there is something to lose even without a store
        // file.
        FileSystem::createDirectories(support + "/IconCache");
        FileSystem::removeAll(ZPDatabaseMigrationUtility::storePath());
        if (row.modified) {
            std::ofstream(ZPDatabaseMigrationUtility::storePath()) << "store";
            // Sets both access and modification time. The stream above is a temporary that has
            // closed by now, so no late write can move the time forward again.
            const timeval times[2] = { { *row.modified, 0 }, { *row.modified, 0 } };
            ASSERT_EQ(::utimes(ZPDatabaseMigrationUtility::storePath().c_str(), times), 0);
        }
        EXPECT_EQ(ZPDatabaseMigrationUtility::deleteDatabaseIfOutdated(), row.deletes);
        // The whole support folder goes, not just the store. In the row without a store file it
        // has to stay, so a missing file is not taken for an old one.
        EXPECT_EQ(FileSystem::exists(support), !row.deletes);
    }
}

} // namespace
} // namespace tessaline::test
