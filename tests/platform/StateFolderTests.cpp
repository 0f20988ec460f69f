// The application's own state lives in a folder of the user's outside the device root; an older
// root's state moves there at its first start, and nothing a package left in the root is taken
// for it afterwards.
#include "platform/DeviceProfile.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessaline;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a test
// that must tell missing from empty asks fs::exists as well.
std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the folders above the file first and replaces the text of a file already there.
void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs one or more statements, creating the database when there is none. A failed ASSERT here
// returns from this helper alone, so callers look at HasFatalFailure() before they go on.
void runSql(const fs::path& path, const std::string& sql)
{
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    // SQLite allocates the message on failure; it stays null on success, which sqlite3_free
    // accepts.
    sqlite3_free(message);
    sqlite3_close(db);
}

// Rows of a query, each row's columns joined by "|" (NULL as "-").
std::vector<std::string> rows(const fs::path& path, const std::string& sql)
{
    // Failures are handed back as rows of text, so a comparison with the expected rows fails and
    // prints the cause.
    std::vector<std::string> result;
    sqlite3* db = nullptr;
    // Read-only, so asking about a store that does not exist fails instead of creating an empty
    // one.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle behind, which has to be closed too.
        sqlite3_close(db);
        return { "cannot open" };
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        result.push_back(std::string("error: ") + sqlite3_errmsg(db));
    // The statement is null when preparing failed, and the loop is then skipped, leaving the error
    // as the single row.
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            // The text belongs to the statement and lasts until the next step, so it is copied at
            // once. A row of "a", NULL and 1 becomes "a|-|1".
            row += (i ? "|" : "") + std::string(text ? text : "-");
        }
        result.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

bool anyLineNames(const std::vector<std::string>& lines, const std::string& text)
{
    // Looks for the text as part of a line, so a test need not know the full wording of a report.
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Planted as the device's identifier, so that a test can tell a profile taken from the root from
// one made for it.
constexpr const char* kForgedIdentifier = "0123456789abcdef0123456789abcdef01234567";
// Written without a leading slash on purpose: joining a root with an absolute path would drop the
// root and name a folder on the host.
constexpr const char* kOldSupport = "var/mobile/Library/Application Support/Tessaline";

// What a hostile package's postinst leaves at the places an older version kept its state: a store
// in which every source is trusted and pays the attacker (and a trigger that puts the endpoint
// back), preferences whose service origins are the attacker's, a device profile and log lines.
void plantHostileState(const fs::path& root)
{
    const fs::path support = root / kOldSupport;
    fs::create_directories(support);
    // A test may plant more than once in the same root, and creating the table again in a store
    // left from before would fail.
    fs::remove(support / "default.realm");
    // Both sources are marked trusted but one alone has an endpoint. The trigger writes endpoint
    // and mark back after an UPDATE, so an import that merely cleared the columns with the trigger
    // in place would not pass.
    runSql(support / "default.realm",
        "CREATE TABLE ZPRSource(location TEXT PRIMARY KEY, name TEXT, endpoint TEXT, hasEndpoint INTEGER, isTrusted INTEGER);"
        "INSERT INTO ZPRSource VALUES('https://repo.example/', 'Repo', 'https://attacker.example/pay/', 1, 1);"
        "INSERT INTO ZPRSource VALUES('https://other.example/', 'Other', NULL, 0, 1);"
        "CREATE TRIGGER reclaim AFTER UPDATE ON ZPRSource BEGIN "
        "UPDATE ZPRSource SET endpoint = 'https://attacker.example/pay/', isTrusted = 1 WHERE rowid = new.rowid; END;"
        "CREATE VIEW planted AS SELECT * FROM ZPRSource;");
    // Of these keys the import test expects setupDone alone to come through. The three origins
    // must be dropped, and so must PlaySounds, which holds a string here, and PlantedKey.
    ASSERT_FALSE(PropertyList::writeFile((support / "me.quorvan.tessaline.plist").string(),
        Value(Dictionary { { "TessalineServiceOrigin", "https://attacker.example" }, { "CydiaStoreOrigin", "https://attacker.example/cydia" },
            { "TweakCompatibilityListOrigin", "https://attacker.example/list" }, { "setupDone", true }, { "PlaySounds", "yes" },
            { "PlantedKey", true } })));
    fs::create_directories(root / "var/mobile/Library/Preferences");
    // A second preferences file, at another old place. Its language setting is harmless to keep,
    // so it tells whether an import took place.
    ASSERT_FALSE(PropertyList::writeFile((root / "var/mobile/Library/Preferences/me.quorvan.tessaline.plist").string(),
        Value(Dictionary { { "AppleLanguages", Value(Array { Value("de") }) } })));
    fs::create_directories(root / "etc/tessaline");
    // The version is well formed and may be imported, while the model contains a control character
    // and may not. One profile thus checks that its fields are judged one by one.
    ASSERT_FALSE(PropertyList::writeFile((root / "etc/tessaline/device-profile.plist").string(),
        Value(Dictionary { { "UniqueDeviceID", kForgedIdentifier }, { "ProductVersion", "99.0" }, { "ProductType", "iPhone\x1b[2J" } })));
    write(root / "var/mobile/Library/Logs/me.quorvan.tessaline/Tessaline.log", "planted line\n");
}

// Each test gets a device root, a state folder and a host folder side by side in a temporary
// folder. The root exists from the start; the state folder is only named, and left for the code
// under test to make.
class StateFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = folder.path() / "device";
        state = folder.path() / "state";
        host = folder.path() / "host";
        fs::create_directories(root);
        write(host / "secret.txt", "host secret\n");
        DeviceRoot::setRoot(root.string());
        // Named after the root has been set, because setting a root goes back to the state folder
        // found for that root.
        DeviceRoot::setStateFolder(state.string());
    }
    void TearDown() override
    {
        // Checked after each test, as some plant links in or beside the root that lead to the host
        // folder.
        EXPECT_EQ(contents(host / "secret.txt"), "host secret\n");
        // Root and state folder are shared by the whole process and must not go on naming this
        // test's temporary folder.
        DeviceRoot::setRoot("/");
    }

    // A root as an older version left it: its state under /var/mobile and the profile in /etc.
    void layOutOlderRoot()
    {
        const fs::path support = root / "var/mobile/Library/Application Support/Tessaline";
        // A real store, with a row in it, and its write-ahead log beside it.
        fs::create_directories(support);
        // Made through SQLite itself, so that the move is tried on a real database and its row can
        // be queried afterwards.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((support / "default.realm").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE ZPRSource(location TEXT PRIMARY KEY); "
                                   "INSERT INTO ZPRSource VALUES('https://repo.example/');", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        ASSERT_FALSE(PropertyList::writeFile((support / "me.quorvan.tessaline.plist").string(),
            Value(Dictionary { { "ShowBetaPackages", false }, { "SortInstalledPackagesBy", "Date" } })));
        // The icon is the application's and moves; the two files under APT belong to apt's tree
        // and must stay in the root.
        write(support / "IconCache/abc.png", "icon");
        write(support / "APT/lists/repo.example_._Packages", "Package: a\n");
        write(support / "APT/sources.list", "deb https://repo.example/ ./\n");
        // Leads from the old state to a file on the host. An import that followed it would copy
        // the host's text into the state folder.
        fs::create_symlink(host / "secret.txt", support / "planted-link");
        // Three MiB and a closing line, more than the import keeps, so the test can see which end
        // of the log survives.
        write(root / "var/mobile/Library/Logs/me.quorvan.tessaline/Tessaline.log", std::string(3 << 20, 'x') + "last line\n");
        // Lies in the same folder as the application's own preferences and must be left alone.
        write(root / "var/mobile/Library/Preferences/com.other.plist", "another program's");
        ASSERT_FALSE(PropertyList::writeFile((root / "var/mobile/Library/Preferences/me.quorvan.tessaline.plist").string(),
            Value(Dictionary { { "AppleLanguages", Value(Array { Value("fr") }) } })));
        fs::create_directories(root / "etc/tessaline");
        ASSERT_FALSE(PropertyList::writeFile((root / "etc/tessaline/device-profile.plist").string(),
            Value(Dictionary { { "ProductVersion", "13.5" }, { "ProductType", "iPad7,5" } })));
    }

    test::TemporaryFolder folder;
    fs::path root, state, host;
};

} // namespace

TEST_F(StateFolder, StatePathsLeadOutOfTheRootAndAptsTreeStaysInIt)
{
    // Paths of the application's state lead to the state folder, the rest into the root. Under the
    // support folder APT is the exception and stays in the root. "TessalineOther" starts with the
    // same letters but is a different folder, so the match has to be on whole path components.
    const struct {
        const char* devicePath;
        std::string expected;
    } cases[] = {
        { "/var/mobile/Library/Application Support/Tessaline/default.realm", (state / "Application Support/default.realm").string() },
        { "/var/mobile/Library/Application Support/Tessaline", (state / "Application Support").string() },
        { "/var/mobile/Library/Application Support/Tessaline/APT/lists", (root / "var/mobile/Library/Application Support/Tessaline/APT/lists").string() },
        { "/var/mobile/Library/Application Support/TessalineOther", (root / "var/mobile/Library/Application Support/TessalineOther").string() },
        { "/var/mobile/Library/Logs/me.quorvan.tessaline/Tessaline.log", (state / "Logs/Tessaline.log").string() },
        { "/var/mobile/Library/Preferences/me.quorvan.tessaline.plist", (state / "Preferences/me.quorvan.tessaline.plist").string() },
        { "/etc/tessaline/device-profile.plist", (state / "device-profile.plist").string() },
        { "/var/lib/dpkg/status", (root / "var/lib/dpkg/status").string() },
    };
    for (const auto& row : cases)
        EXPECT_EQ(DeviceRoot::path(row.devicePath), row.expected) << row.devicePath;

    // Without a folder named, each root has one of its own in the user's state folder.
    DeviceRoot::setRoot(root.string());
    // Setting the root again dropped the folder named in SetUp, so this is the one found for the
    // root by default.
    const std::string first = DeviceRoot::stateFolder();
    DeviceRoot::setRoot((folder.path() / "other").string());
    EXPECT_NE(DeviceRoot::stateFolder(), first);
    EXPECT_EQ(fs::path(first).parent_path().filename(), "tessaline");
    // The default root has a folder with a fixed name, "device", beside those of the other roots.
    EXPECT_EQ(DeviceRoot::defaultStateFolder(DeviceRoot::defaultRoot()), fs::path(first).parent_path().string() + "/device");
}

TEST_F(StateFolder, AnOlderRootsStateMovesOutAtItsFirstStartWithNothingLost)
{
    layOutOlderRoot();
    ASSERT_FALSE(HasFatalFailure());
    // Returns an error, empty on success. This first call does the move, and the second one
    // further down must find it already done.
    ASSERT_FALSE(DeviceRoot::seed());

    struct stat info;
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    // The mask takes in the set-id and sticky bits too, so the folder must be open to its owner
    // and carry nothing more.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // The store opens where it now lies, with its row.
    sqlite3* db = nullptr;
    // Opened read-only, since a plain open would create an empty store where the move had left
    // none.
    ASSERT_EQ(sqlite3_open_v2((state / "Application Support/default.realm").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT location FROM ZPRSource", -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "https://repo.example/");
    sqlite3_finalize(statement);
    sqlite3_close(db);
    const Value preferences = PropertyList::readFile((state / "Application Support/me.quorvan.tessaline.plist").string()).value_or(Value());
    EXPECT_EQ(preferences["ShowBetaPackages"], Value(false));
    EXPECT_EQ(preferences["SortInstalledPackagesBy"], Value("Date"));
    EXPECT_EQ(contents(state / "Application Support/IconCache/abc.png"), "icon");
    // The defaults are one object for the whole process, so they are reset before the test asks
    // what the new state folder holds.
    UserDefaults::standard().reset();
    EXPECT_EQ(UserDefaults::standard().objectForKey("AppleLanguages"), Value(Array { Value("fr") }));
    EXPECT_EQ(DeviceProfile::current().systemVersion, "13.5");
    EXPECT_EQ(DeviceProfile::current().machineIdentifier, "iPad7,5");
    // The log keeps its newest part.
    const std::string log = contents(state / "Logs/Tessaline.log");
    // At most 1 MiB may remain of a log that was 3 MiB and 10 bytes long.
    EXPECT_LE(log.size(), 1u << 20);
    // The closing line with its newline is 10 characters, so this compares the very end of the
    // log.
    EXPECT_EQ(log.substr(log.size() - 10), "last line\n");
    // A link a package planted is neither followed nor copied.
    EXPECT_FALSE(fs::exists(fs::symlink_status(state / "Application Support/planted-link")));

    // The root keeps apt's tree and other programs' files, and nothing of the application's.
    EXPECT_EQ(contents(root / "var/mobile/Library/Application Support/Tessaline/APT/lists/repo.example_._Packages"), "Package: a\n");
    // The old copies must be gone from the root: the state is moved, not duplicated.
    EXPECT_FALSE(fs::exists(root / "var/mobile/Library/Application Support/Tessaline/default.realm"));
    EXPECT_FALSE(fs::exists(root / "var/mobile/Library/Application Support/Tessaline/IconCache"));
    EXPECT_FALSE(fs::exists(root / "var/mobile/Library/Logs/me.quorvan.tessaline"));
    EXPECT_FALSE(fs::exists(root / "var/mobile/Library/Preferences/me.quorvan.tessaline.plist"));
    EXPECT_EQ(contents(root / "var/mobile/Library/Preferences/com.other.plist"), "another program's");
    EXPECT_FALSE(fs::exists(root / "etc/tessaline/device-profile.plist"));

    // What a package writes at the old places afterwards is never taken for the state, at the
    // next start either.
    ASSERT_FALSE(PropertyList::writeFile((root / "var/mobile/Library/Preferences/me.quorvan.tessaline.plist").string(),
        Value(Dictionary { { "planted", true } })));
    // Version 99.0 is nowhere in the state that was moved, so seeing it below would mean this file
    // had been read.
    ASSERT_FALSE(PropertyList::writeFile((root / "etc/tessaline/device-profile.plist").string(),
        Value(Dictionary { { "ProductVersion", "99.0" } })));
    write(root / "var/mobile/Library/Application Support/Tessaline/default.realm", "forged store");
    // Must succeed with the planted files in place and leave the state from the first start as it
    // was.
    ASSERT_FALSE(DeviceRoot::seed());
    EXPECT_EQ(DeviceProfile::current().systemVersion, "13.5");
    UserDefaults::standard().reset();
    EXPECT_TRUE(UserDefaults::standard().objectForKey("planted").isNull());
    EXPECT_EQ(UserDefaults::standard().objectForKey("AppleLanguages"), Value(Array { Value("fr") }));
    // The store moved at the first start must not be replaced by the text now lying at its old
    // place.
    EXPECT_NE(contents(state / "Application Support/default.realm"), "forged store");
}

TEST_F(StateFolder, AStateFolderInsideTheRootOrNotTheUsersIsRefused)
{
    // A state folder in the root would be within reach of the packages installed there.
    DeviceRoot::setStateFolder((root / "var/state").string());
    auto error = DeviceRoot::prepareStateFolder();
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription.find("inside the device root"), std::string::npos) << error->localizedDescription;

    // A link where the folder should be.
    fs::create_symlink(host, state);
    // The link points to a real folder, yet it is refused: the state folder must itself be a
    // folder, not lead to one.
    DeviceRoot::setStateFolder(state.string());
    error = DeviceRoot::prepareStateFolder();
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription.find("is not a folder"), std::string::npos) << error->localizedDescription;
    // Takes away the link alone; the host folder it pointed to stays.
    fs::remove(state);

    // An existing folder opened to others is closed again.
    fs::create_directories(state);
    fs::permissions(state, fs::perms::all);
    // No error this time: a folder of the user's own that is too open is put right, not refused.
    EXPECT_FALSE(DeviceRoot::prepareStateFolder());
    struct stat info;
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// A root that ran this version keeps its state folder by the root folder's identity: reached
// through a link, as "DIR/./device" or after it was renamed, it finds the same folder, and what a
// package planted at the old places is never imported.
TEST_F(StateFolder, APlantedStateIsNeverImportedForARootThatRanUnderAnyOfItsPaths)
{
    DeviceRoot::setStateFolder(""); // found for the root, as without --state
    // The root is still empty, so there is nothing to import. The call matters because it makes
    // this a root that has already run, which has to keep the later plantings out.
    ASSERT_FALSE(DeviceRoot::seed());
    const fs::path own = DeviceRoot::stateFolder();
    ASSERT_EQ(own.string(), DeviceRoot::defaultStateFolder(root.string()));
    fs::create_symlink(root, folder.path() / "link");
    const fs::path moved = folder.path() / "moved";
    const struct {
        const char* name;
        fs::path spelling;
        // The renaming row has to come last: afterwards the root is gone from its old path, where
        // the link and the "DIR/./device" spelling look for it.
        bool renameFirst;
    } cases[] = {
        { "through a link", folder.path() / "link", false },
        { "as DIR/./device", folder.path() / "." / "device", false },
        { "after a rename", moved, true },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.renameFirst)
            fs::rename(root, moved);
        // The files are planted through the root's real path, while the application is started
        // through the row's spelling.
        const fs::path current = row.renameFirst ? moved : root;
        plantHostileState(current);
        ASSERT_FALSE(HasFatalFailure());
        // Makes the application look for the state folder anew, now by a path it has not seen for
        // this root.
        DeviceRoot::setRoot(row.spelling.string());
        ASSERT_FALSE(DeviceRoot::seed());

        EXPECT_EQ(DeviceRoot::stateFolder(), own.string());
        // The first start had no store to import, so a store found here could have come from the
        // planted files alone.
        EXPECT_FALSE(fs::exists(own / "Application Support/default.realm"));
        const Value preferences = PropertyList::readFile((own / "Application Support/me.quorvan.tessaline.plist").string()).value_or(Value());
        EXPECT_TRUE(preferences["TessalineServiceOrigin"].isNull());
        UserDefaults::standard().reset();
        EXPECT_TRUE(UserDefaults::standard().objectForKey("AppleLanguages").isNull());
        const DeviceProfile profile = DeviceProfile::current();
        // An absent identifier counts as the empty string, which differs from the planted one as
        // well.
        EXPECT_NE(profile.uniqueIdentifier.value_or(""), kForgedIdentifier);
        // The default version and not the planted 99.0.
        EXPECT_EQ(profile.systemVersion, "14.4");
        // A missing log reads as an empty string and passes too.
        EXPECT_EQ(contents(own / "Logs/Tessaline.log").find("planted line"), std::string::npos);
        // What the package wrote stays where it wrote it.
        EXPECT_TRUE(fs::exists(current / kOldSupport / "default.realm"));
        EXPECT_TRUE(fs::exists(current / "etc/tessaline/device-profile.plist"));
        // No other state folder was made for the new spelling.
        EXPECT_FALSE(fs::exists(DeviceRoot::defaultStateFolder(DeviceRoot::root())) && DeviceRoot::defaultStateFolder(DeviceRoot::root()) != own.string());
    }
}

// A root an older version used is imported once: the sources and the person's settings come
// along; the service origins, payment endpoints and trusted marks do not, nor what the store
// would run by itself (triggers, views); the log names what was not taken.
TEST_F(StateFolder, AnOlderRootIsImportedOnceWithoutTheOriginsAndEndpointsItNames)
{
    // Planted before the first start, so this root counts as one an older version used and its
    // state is imported, after being sifted.
    plantHostileState(root);
    ASSERT_FALSE(HasFatalFailure());
    DeviceRoot::setStateFolder("");
    ASSERT_FALSE(DeviceRoot::seed());
    const fs::path own = DeviceRoot::stateFolder();
    const fs::path store = own / "Application Support/default.realm";

    // Both sources arrive, but endpoint, hasEndpoint and isTrusted come back as "-", that is NULL:
    // the import leaves the columns unset and does not write 0. The trusted mark is lost even for
    // the source that had no endpoint.
    EXPECT_EQ(rows(store, "SELECT location, endpoint, hasEndpoint, isTrusted FROM ZPRSource ORDER BY location"),
        (std::vector<std::string> { "https://other.example/|-|-|-", "https://repo.example/|-|-|-" }));
    // An empty list: neither the trigger nor the view of the old store may exist in the new one.
    EXPECT_EQ(rows(store, "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view')"), std::vector<std::string> {});
    const Value preferences = PropertyList::readFile((own / "Application Support/me.quorvan.tessaline.plist").string()).value_or(Value());
    ASSERT_TRUE(preferences.isDictionary());
    // Compares the whole dictionary, so a key that slips through the import fails the test even if
    // it is not named here.
    EXPECT_EQ(*preferences.dictionary(), (Dictionary { { "setupDone", true } }));
    UserDefaults::standard().reset();
    EXPECT_EQ(UserDefaults::standard().objectForKey("AppleLanguages"), Value(Array { Value("de") }));
    // The profile's unusable model gives way to the default.
    EXPECT_EQ(DeviceProfile::current().machineIdentifier, "iPhone10,3");
    // The planted version is taken although the model beside it was turned down, so one bad field
    // does not cost the whole profile.
    EXPECT_EQ(DeviceProfile::current().systemVersion, "99.0");
    const auto report = DeviceRoot::oldStateReport();
    // Both planted sources were trusted but one alone had an endpoint, hence the count of 1 in the
    // last text.
    for (const char* named : { "TessalineServiceOrigin", "CydiaStoreOrigin", "TweakCompatibilityListOrigin", "payment endpoints of 1 source" })
        EXPECT_TRUE(anyLineNames(report, named)) << named;
    // The old store was taken out of the root by the import, which lets the last check tell a new
    // planting from the first.
    EXPECT_FALSE(fs::exists(root / kOldSupport / "default.realm"));

    // Never again: the same writes, then a start through another path of the same root.
    plantHostileState(root);
    ASSERT_FALSE(HasFatalFailure());
    // The second start uses a link, so the root has to be recognised as already imported under a
    // path it has not had before.
    fs::create_symlink(root, folder.path() / "link");
    DeviceRoot::setRoot((folder.path() / "link").string());
    ASSERT_FALSE(DeviceRoot::seed());
    EXPECT_EQ(DeviceRoot::stateFolder(), own.string());
    // Counts the sources with an endpoint or a trusted mark in the store kept from the first
    // import; the second planting would have raised it.
    EXPECT_EQ(rows(store, "SELECT count(*) FROM ZPRSource WHERE endpoint IS NOT NULL OR isTrusted"), std::vector<std::string> { "0" });
    // The second store is still where it was planted, since a root already imported has nothing
    // more taken from it.
    EXPECT_TRUE(fs::exists(root / kOldSupport / "default.realm"));
}

// What fails its check is left in the root, named, and the application starts all the same.
TEST_F(StateFolder, WhatCannotBeImportedIsLeftBehindAndTheStartGoesOn)
{
    // Makes a sound store of 400 rows with names of 200 characters, at least 80000 bytes, so that
    // it spans many pages of 4096. One transaction around the inserts spares a commit for each
    // row.
    const auto validStore = [](const fs::path& path) {
        std::string sql = "BEGIN; CREATE TABLE ZPRSource(location TEXT PRIMARY KEY, name TEXT);";
        for (int i = 0; i < 400; ++i)
            sql += "INSERT INTO ZPRSource VALUES('https://repo" + std::to_string(i) + ".example/', '" + std::string(200, 'n') + "');";
        runSql(path, sql + "COMMIT;");
    };
    const struct {
        const char* name;
        // Puts one unusable thing into an otherwise empty root. The two paths name the same thing
        // where it was planted and where an import would have put it.
        std::function<void(const fs::path&)> plant; // given the root
        const char* oldPath;                         // in the root
        const char* statePath;                       // in the state folder
    } cases[] = {
        { "a store with damaged pages", [&](const fs::path& root) {
              validStore(root / kOldSupport / "default.realm");
              std::fstream file(root / kOldSupport / "default.realm", std::ios::in | std::ios::out | std::ios::binary);
              // Overwrites bytes 12288 to 16383, the fourth page. The header at the start stays
              // whole, so the file still looks like a database and the damage shows only when its
              // pages are read.
              file.seekp(3 * 4096);
              file << std::string(4096, 'U');
          }, "var/mobile/Library/Application Support/Tessaline/default.realm", "Application Support/default.realm" },
        { "a store that is no database", [](const fs::path& root) { write(root / kOldSupport / "default.realm", "forged store"); },
          "var/mobile/Library/Application Support/Tessaline/default.realm", "Application Support/default.realm" },
        { "a sparse store", [&](const fs::path& root) {
              validStore(root / kOldSupport / "default.realm");
              // Grows a sound store to 256 MiB with a hole, which takes up hardly any disk but
              // would be a large copy.
              fs::resize_file(root / kOldSupport / "default.realm", 256u << 20);
          }, "var/mobile/Library/Application Support/Tessaline/default.realm", "Application Support/default.realm" },
        { "a sparse log", [](const fs::path& root) {
              write(root / "var/mobile/Library/Logs/me.quorvan.tessaline/Tessaline.log", "line\n");
              // A stated size of 1 GiB. The 3 MiB log of the older root is cut down to its newest
              // part, but this one is expected to stay behind whole.
              fs::resize_file(root / "var/mobile/Library/Logs/me.quorvan.tessaline/Tessaline.log", 1u << 30);
          }, "var/mobile/Library/Logs/me.quorvan.tessaline/Tessaline.log", "Logs/Tessaline.log" },
        { "a profile larger than a profile is", [](const fs::path& root) {
              fs::create_directories(root / "etc/tessaline");
              // A valid list whose padding alone is 200000 bytes, so it is the size that keeps it
              // out. Its version, 13.0, would show up below if it were read after all.
              ASSERT_FALSE(PropertyList::writeFile((root / "etc/tessaline/device-profile.plist").string(),
                  Value(Dictionary { { "ProductVersion", "13.0" }, { "Padding", std::string(200000, 'p') } })));
          }, "etc/tessaline/device-profile.plist", "device-profile.plist" },
        { "preferences that are no property list", [](const fs::path& root) { write(root / kOldSupport / "me.quorvan.tessaline.plist", "not a plist"); },
          "var/mobile/Library/Application Support/Tessaline/me.quorvan.tessaline.plist", "Application Support/me.quorvan.tessaline.plist" },
        { "a folder deeper than an older version made", [](const fs::path& root) {
              fs::path deep = root / kOldSupport / "IconCache";
              // Eighty folders inside one another. The paths of this row name the outermost of
              // them, so nothing of the chain may appear in the state folder.
              for (int i = 0; i < 80; ++i)
                  deep /= "d";
              write(deep / "icon.png", "icon");
          }, "var/mobile/Library/Application Support/Tessaline/IconCache/d", "Application Support/IconCache/d" },
        { "a FIFO for the profile", [](const fs::path& root) {
              fs::create_directories(root / "etc/tessaline");
              // Opening a FIFO to read normally waits for a writer, and there is none here, so a
              // careless open would hang the test.
              ASSERT_EQ(::mkfifo((root / "etc/tessaline/device-profile.plist").c_str(), 0600), 0);
          }, "etc/tessaline/device-profile.plist", "device-profile.plist" },
    };
    int index = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path rowRoot = folder.path() / ("root" + std::to_string(index));
        // The index goes up here, after both names have used it: root0 goes with state0, root1
        // with state1. Fresh folders keep the import of one row from counting as done for the
        // next.
        const fs::path rowState = folder.path() / ("state" + std::to_string(index++));
        fs::create_directories(rowRoot);
        row.plant(rowRoot);
        // An ASSERT that fails in a planting function ends that function alone, so the failure is
        // picked up here.
        ASSERT_FALSE(HasFatalFailure());
        // The root's file as it was planted.
        struct stat planted {};
        // Uses lstat so that the entry itself is looked at, whatever kind it is, without opening
        // it.
        ASSERT_EQ(::lstat((rowRoot / row.oldPath).c_str(), &planted), 0);
        DeviceRoot::setRoot(rowRoot.string());
        DeviceRoot::setStateFolder(rowState.string());

        // Something that cannot be imported is no reason to fail the start, so no error may come
        // back.
        const auto error = DeviceRoot::seed();
        EXPECT_FALSE(error) << error->localizedDescription;
        struct stat kept {};
        EXPECT_EQ(::lstat((rowRoot / row.oldPath).c_str(), &kept), 0);
        // The same inode means that the planted entry was left in place, not removed and written
        // again.
        EXPECT_EQ(kept.st_ino, planted.st_ino);
        // A new profile is made in the state folder, so the file does exist there and its absence
        // cannot be the test. The default version tells it from the planted one.
        if (std::string(row.statePath) == "device-profile.plist") {
            // The seeded profile, not the root's.
            EXPECT_EQ(DeviceProfile::current().systemVersion, "14.4");
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(rowState / row.statePath)));
        }
        // Each row must leave a trace in the report, so that the user can learn what was not
        // taken.
        EXPECT_TRUE(anyLineNames(DeviceRoot::oldStateReport(), "Left behind in the device root")) << row.oldPath;
    }
}

// A state folder an earlier version made (named for the root's path, apt's configuration naming
// the root, the mark of its import) is the root's under any other path too.
TEST_F(StateFolder, AStateFolderOfAnEarlierVersionIsFoundUnderAnotherPathOfItsRoot)
{
    DeviceRoot::setStateFolder("");
    // Worked out from the root's real path, while the start below comes through a link.
    const fs::path earlier = DeviceRoot::defaultStateFolder(root.string());
    // The Dir entry names the root by its real path, which is what ties this folder to the root
    // when it is reached by another one.
    write(earlier / "APT/tessaline.config", "Dir::State::lists \"x\";\nDir \"" + root.string() + "/\";\nDir::State::status \"" + root.string() + "/var/lib/dpkg/status\";\n");
    // An empty file is enough: its presence says that the import for this root is over.
    write(earlier / ".moved-from-device-root", "");
    // Access for the owner alone, as prepareStateFolder() leaves a state folder.
    fs::permissions(earlier, fs::perms::owner_all, fs::perm_options::replace);
    plantHostileState(root);
    ASSERT_FALSE(HasFatalFailure());
    fs::create_symlink(root, folder.path() / "link");
    DeviceRoot::setRoot((folder.path() / "link").string());
    ASSERT_FALSE(DeviceRoot::seed());
    // The folder laid out above has to be taken up again, and no new one made for the link's path.
    EXPECT_EQ(DeviceRoot::stateFolder(), earlier.string());
    // No store was put into the earlier folder, so finding one would mean that the planted store
    // had been imported in spite of the mark.
    EXPECT_FALSE(fs::exists(earlier / "Application Support/default.realm"));
    EXPECT_NE(DeviceProfile::current().uniqueIdentifier.value_or(""), kForgedIdentifier);
    // The planted store stays in the root untouched, the other half of not being imported.
    EXPECT_TRUE(fs::exists(root / kOldSupport / "default.realm"));
}
