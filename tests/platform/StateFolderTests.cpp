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
#include <sqlite3.h>
#include <sys/stat.h>

using namespace tessaline;
namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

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
        DeviceRoot::setStateFolder(state.string());
    }
    void TearDown() override
    {
        EXPECT_EQ(contents(host / "secret.txt"), "host secret\n");
        DeviceRoot::setRoot("/");
    }

    // A root as an older version left it: its state under /var/mobile and the profile in /etc.
    void layOutOlderRoot()
    {
        const fs::path support = root / "var/mobile/Library/Application Support/Tessaline";
        // A real store, with a row in it, and its write-ahead log beside it.
        fs::create_directories(support);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((support / "default.realm").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE ZPRSource(location TEXT PRIMARY KEY); "
                                   "INSERT INTO ZPRSource VALUES('https://repo.example/');", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        write(support / "me.quorvan.tessaline.plist", "persistent preferences");
        write(support / "IconCache/abc.png", "icon");
        write(support / "APT/lists/repo.example_._Packages", "Package: a\n");
        write(support / "APT/sources.list", "deb https://repo.example/ ./\n");
        fs::create_symlink(host / "secret.txt", support / "planted-link");
        write(root / "var/mobile/Library/Logs/me.quorvan.tessaline/Tessaline.log", std::string(3 << 20, 'x') + "last line\n");
        write(root / "var/mobile/Library/Preferences/com.other.plist", "another program's");
        ASSERT_FALSE(PropertyList::writeFile((root / "var/mobile/Library/Preferences/me.quorvan.tessaline.plist").string(),
            Value(Dictionary { { "darkMode", true } })));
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
    const std::string first = DeviceRoot::stateFolder();
    DeviceRoot::setRoot((folder.path() / "other").string());
    EXPECT_NE(DeviceRoot::stateFolder(), first);
    EXPECT_EQ(fs::path(first).parent_path().filename(), "tessaline");
    EXPECT_EQ(DeviceRoot::defaultStateFolder(DeviceRoot::defaultRoot()), fs::path(first).parent_path().string() + "/device");
}

TEST_F(StateFolder, AnOlderRootsStateMovesOutAtItsFirstStartWithNothingLost)
{
    layOutOlderRoot();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(DeviceRoot::seed());

    struct stat info;
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // The store opens where it now lies, with its row.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((state / "Application Support/default.realm").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT location FROM ZPRSource", -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "https://repo.example/");
    sqlite3_finalize(statement);
    sqlite3_close(db);
    EXPECT_EQ(contents(state / "Application Support/me.quorvan.tessaline.plist"), "persistent preferences");
    EXPECT_EQ(contents(state / "Application Support/IconCache/abc.png"), "icon");
    UserDefaults::standard().reset();
    EXPECT_EQ(UserDefaults::standard().objectForKey("darkMode"), Value(true));
    EXPECT_EQ(DeviceProfile::current().systemVersion, "13.5");
    EXPECT_EQ(DeviceProfile::current().machineIdentifier, "iPad7,5");
    // The log keeps its newest part.
    const std::string log = contents(state / "Logs/Tessaline.log");
    EXPECT_LE(log.size(), 1u << 20);
    EXPECT_EQ(log.substr(log.size() - 10), "last line\n");
    // A link a package planted is neither followed nor copied.
    EXPECT_FALSE(fs::exists(fs::symlink_status(state / "Application Support/planted-link")));

    // The root keeps apt's tree and other programs' files, and nothing of the application's.
    EXPECT_EQ(contents(root / "var/mobile/Library/Application Support/Tessaline/APT/lists/repo.example_._Packages"), "Package: a\n");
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
    ASSERT_FALSE(PropertyList::writeFile((root / "etc/tessaline/device-profile.plist").string(),
        Value(Dictionary { { "ProductVersion", "99.0" } })));
    write(root / "var/mobile/Library/Application Support/Tessaline/default.realm", "forged store");
    ASSERT_FALSE(DeviceRoot::seed());
    EXPECT_EQ(DeviceProfile::current().systemVersion, "13.5");
    UserDefaults::standard().reset();
    EXPECT_TRUE(UserDefaults::standard().objectForKey("planted").isNull());
    EXPECT_EQ(UserDefaults::standard().objectForKey("darkMode"), Value(true));
    EXPECT_NE(contents(state / "Application Support/default.realm"), "forged store");
}

TEST_F(StateFolder, AStateFolderInsideTheRootOrNotTheUsersIsRefused)
{
    DeviceRoot::setStateFolder((root / "var/state").string());
    auto error = DeviceRoot::prepareStateFolder();
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription.find("inside the device root"), std::string::npos) << error->localizedDescription;

    // A link where the folder should be.
    fs::create_symlink(host, state);
    DeviceRoot::setStateFolder(state.string());
    error = DeviceRoot::prepareStateFolder();
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription.find("is not a folder"), std::string::npos) << error->localizedDescription;
    fs::remove(state);

    // An existing folder opened to others is closed again.
    fs::create_directories(state);
    fs::permissions(state, fs::perms::all);
    EXPECT_FALSE(DeviceRoot::prepareStateFolder());
    struct stat info;
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}
