#include "platform/DevicePackages.h"
#include "platform/DeviceProfile.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/PropertyList.h"
#include "platform/Reachability.h"
#include "platform/UserDefaults.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

using namespace tessaline;

TEST(DeviceRoot, DevicePathsResolveUnderTheRoot)
{
    DeviceRoot::setRoot("/tmp/device/");
    EXPECT_EQ(DeviceRoot::path("/var/lib/dpkg/status"), "/tmp/device/var/lib/dpkg/status");
    DeviceRoot::setRoot("/");
    EXPECT_EQ(DeviceRoot::path("/var/lib/dpkg/status"), "/var/lib/dpkg/status");

    const char* arguments[] = { "tessaline", "--root", "/srv/phone" };
    DeviceRoot::configure(3, arguments);
    EXPECT_EQ(DeviceRoot::root(), "/srv/phone");
    const char* equals[] = { "tessaline", "--root=/srv/other" };
    DeviceRoot::configure(2, equals);
    EXPECT_EQ(DeviceRoot::root(), "/srv/other");
    setenv("TESSALINE_ROOT", "/srv/env", 1);
    DeviceRoot::configure(1, arguments);
    EXPECT_EQ(DeviceRoot::root(), "/srv/env");
    unsetenv("TESSALINE_ROOT");
    setenv("XDG_DATA_HOME", "/srv/xdg", 1);
    DeviceRoot::configure(1, arguments);
    EXPECT_EQ(DeviceRoot::root(), "/srv/xdg/tessaline/device");
}

TEST(DeviceRoot, SeedingCreatesAnEmptyDpkgDatabaseAndAProfileAndKeepsWhatExists)
{
    test::TemporaryFolder folder;
    DeviceRoot::setRoot(folder.path().string());
    ASSERT_FALSE(DeviceRoot::seed());
    // The database holds only the device's own packages.
    const auto devicePackages = DevicePackages::packagesForProfile(DeviceProfile::current());
    const std::string architecture = DeviceProfile::current().architecture;
    EXPECT_EQ(FileSystem::readFile(DeviceRoot::path("/var/lib/dpkg/status")), DevicePackages::statusWithDevicePackages("", devicePackages, architecture));
    EXPECT_TRUE(FileSystem::isDirectory(DeviceRoot::path("/var/lib/dpkg/info")));
    EXPECT_TRUE(FileSystem::isSymlink(DeviceRoot::path("/Library/dpkg")));
    EXPECT_TRUE(FileSystem::isDirectory(DeviceRoot::path("/Library/dpkg/info")));
    EXPECT_TRUE(FileSystem::isDirectory(DeviceRoot::path(DeviceRoot::kApplicationSupport)));
    EXPECT_TRUE(FileSystem::isDirectory(DeviceRoot::path(DeviceRoot::kLogs)));
    EXPECT_TRUE(PropertyList::readFile(DeviceRoot::path(DeviceRoot::kDeviceProfile)));

    ASSERT_FALSE(FileSystem::writeAtomically(DeviceRoot::path("/var/lib/dpkg/status"), "Package: a\n"));
    ASSERT_FALSE(DeviceRoot::seed());
    EXPECT_EQ(FileSystem::readFile(DeviceRoot::path("/var/lib/dpkg/status")),
        DevicePackages::statusWithDevicePackages("Package: a\n", devicePackages, architecture));
    EXPECT_EQ(FileSystem::readFile(DeviceRoot::path("/var/lib/dpkg/status"))->rfind("Package: a\n", 0), 0u);
}

TEST(DeviceProfile, IdentifierIsStablePerRootAndAbsentWithoutAMachineId)
{
    test::TemporaryFolder host;
    ASSERT_FALSE(FileSystem::writeAtomically(host.file("machine-id"), "0123456789abcdef0123456789abcdef\n"));
    const std::string machineId = host.file("machine-id");
    DeviceProfile::setMachineIdPaths({ machineId.c_str() });

    test::TemporaryFolder first, second;
    DeviceRoot::setRoot(first.path().string());
    ASSERT_FALSE(DeviceRoot::seed());
    const auto id = DeviceProfile::current().uniqueIdentifier;
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 40u);
    EXPECT_EQ(DeviceProfile::current().uniqueIdentifier, id);
    EXPECT_EQ(DeviceProfile::current().machineIdentifier, "iPhone10,3");
    DeviceRoot::setRoot(second.path().string());
    EXPECT_NE(DeviceProfile::current().uniqueIdentifier, id);

    // The profile's own values win.
    ASSERT_FALSE(PropertyList::writeFile(second.file("profile.plist"), Value(Dictionary {})));
    FileSystem::createDirectories(DeviceRoot::stateFolder());
    ASSERT_FALSE(PropertyList::writeFile(DeviceRoot::path(DeviceRoot::kDeviceProfile),
        Value(Dictionary { { "UniqueDeviceID", "00112233445566778899aabbccddeeff00112233" }, { "ProductVersion", "13.5" }, { "ProductType", "iPad7,5" } })));
    EXPECT_EQ(DeviceProfile::current().uniqueIdentifier, "00112233445566778899aabbccddeeff00112233");
    EXPECT_EQ(DeviceProfile::current().systemVersion, "13.5");
    EXPECT_EQ(DeviceProfile::current().machineIdentifier, "iPad7,5");

    DeviceRoot::setRoot(first.path().string());
    DeviceProfile::setMachineIdPaths({ "/nonexistent/machine-id" });
    EXPECT_FALSE(DeviceProfile::current().uniqueIdentifier);
}

TEST(DeviceProfile, ValuesNotOfTheirKindGiveWayToTheDefaults)
{
    test::TemporaryFolder host, root;
    ASSERT_FALSE(FileSystem::writeAtomically(host.file("machine-id"), "0123456789abcdef0123456789abcdef\n"));
    const std::string machineId = host.file("machine-id");
    DeviceProfile::setMachineIdPaths({ machineId.c_str() });
    DeviceRoot::setRoot(root.path().string());
    ASSERT_FALSE(DeviceRoot::seed());
    const std::string derived = *DeviceProfile::current().uniqueIdentifier;
    const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n";
    struct Row {
        const char* key;
        std::string value;
        bool usable;
    };
    const Row rows[] = {
        { "UniqueDeviceID", "00112233445566778899AABBCCDDEEFF00112233", true },
        { "UniqueDeviceID", secret, false },
        { "UniqueDeviceID", "00112233445566778899aabbccddeeff0011223", false },
        { "UniqueDeviceID", "00112233445566778899aabbccddeeff0011223g", false },
        { "ProductVersion", "14.4.1", true },
        { "ProductVersion", "15", true },
        { "ProductVersion", "14.4\r\nX-Injected: 1", false },
        { "ProductVersion", "14..4", false },
        { "ProductVersion", "1.2.3.4.5", false },
        { "ProductName", "iPhone", true },
        { "ProductName", std::string(65, 'a'), false },
        { "ProductType", "iPad7,5", true },
        { "ProductType", "iPad7,5\n", false },
        { "ProductType", "\x1b[31m", false },
        { "DeviceName", "J\xc3\xb6ns's iPhone", true },
        { "DeviceName", "bad \xc3(", false },
        { "DeviceName", "c1 \xc2\x85 control", false },
        { "Architecture", "iphoneos-arm64", true },
        { "Architecture", "-arm", false },
        { "Architecture", "arm; rm -rf /", false },
    };
    const DeviceProfile defaults = DeviceProfile::current();
    auto field = [&](const DeviceProfile& profile, const std::string& key) -> std::string {
        if (key == "UniqueDeviceID")
            return profile.uniqueIdentifier.value_or("");
        if (key == "ProductVersion")
            return profile.systemVersion;
        if (key == "ProductName")
            return profile.modelName;
        if (key == "ProductType")
            return profile.machineIdentifier;
        if (key == "DeviceName")
            return profile.deviceName;
        return profile.architecture;
    };
    for (const auto& row : rows) {
        ASSERT_FALSE(PropertyList::writeFile(DeviceRoot::path(DeviceRoot::kDeviceProfile), Value(Dictionary { { row.key, row.value } })));
        const DeviceProfile profile = DeviceProfile::current();
        EXPECT_EQ(field(profile, row.key), row.usable ? row.value : field(defaults, row.key)) << row.key << " = " << row.value;
        // The version read alone (as the status synchronisation reads it) is the profile's.
        EXPECT_EQ(DeviceProfile::currentSystemVersion(), profile.systemVersion) << row.key << " = " << row.value;
    }
    EXPECT_EQ(defaults.uniqueIdentifier, derived);
}

TEST(DeviceRoot, TheRootIsClosedToOtherUsersAtEveryStart)
{
    test::TemporaryFolder folder;
    const std::string root = folder.file("device");
    DeviceRoot::setRoot(root);
    ASSERT_FALSE(DeviceRoot::seed());
    struct stat info;
    ASSERT_EQ(::stat(root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Opened by someone, or by a package's script: closed again at the next start.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_FALSE(DeviceRoot::seed());
    ASSERT_EQ(::stat(root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

class LocalizedBundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeviceRoot::setRoot(root.path().string());
        UserDefaults::standard().reset();
        FileSystem::createDirectories(resources.file("en.lproj"));
        FileSystem::createDirectories(resources.file("de.lproj"));
        FileSystem::writeAtomically(resources.file("en.lproj/Localizable.strings"), "\"Cancel\" = \"Cancel\";\n");
        FileSystem::writeAtomically(resources.file("de.lproj/Localizable.strings"),
            "/* German */\n\"Cancel\" = \"Abbrechen\";\n// line comment\n\"Say \\\"hi\\\"\" = \"Sag \\\"hallo\\\"\";\n");
        FileSystem::writeAtomically(resources.file("de.lproj/Errors.strings"), "\"32\" = \"Keine Verbindung\";\n");
        LocalizedBundle::setResourcesPath(resources.path().string());
        setenv("LANGUAGE", "en_GB.UTF-8", 1);
    }
    void TearDown() override { LocalizedBundle::setLanguage(std::nullopt); }
    test::TemporaryFolder root, resources;
};

TEST_F(LocalizedBundleTest, SwitchingLanguageAtRunTime)
{
    EXPECT_EQ(ZPLocalizedString("Cancel"), "Cancel");
    EXPECT_EQ(ZPLocalizedString("Untranslated"), "Untranslated");

    LocalizedBundle::setLanguage("de");
    EXPECT_EQ(ZPLocalizedString("Cancel"), "Abbrechen");
    EXPECT_EQ(ZPLocalizedString("Say \"hi\""), "Sag \"hallo\"");
    EXPECT_EQ(ZPLocalizedErrorString(32), "Keine Verbindung");
    EXPECT_EQ(UserDefaults::standard().objectForKey("AppleLanguages"), Value(Array { "de" }));

    // A language without a folder leaves lookups on the system's choice but is still stored.
    LocalizedBundle::setLanguage("fr");
    EXPECT_FALSE(LocalizedBundle::attachedLanguage());
    EXPECT_EQ(ZPLocalizedString("Cancel"), "Cancel");
    EXPECT_EQ(UserDefaults::standard().objectForKey("AppleLanguages"), Value(Array { "fr" }));

    LocalizedBundle::setLanguage("de");
    LocalizedBundle::setLanguage(std::nullopt);
    EXPECT_EQ(ZPLocalizedString("Cancel"), "Cancel");
    EXPECT_TRUE(UserDefaults::standard().objectForKey("AppleLanguages").isNull());

    setenv("LANGUAGE", "de_AT.UTF-8", 1);
    EXPECT_EQ(ZPLocalizedString("Cancel"), "Abbrechen");
}

class ReachabilityTest : public ::testing::Test {
protected:
    void TearDown() override { Reachability::setTestFlags(std::nullopt); }
};

TEST_F(ReachabilityTest, StatusFromFlags)
{
    using R = Reachability;
    struct Row { std::uint32_t flags; bool onWWAN; NetworkStatus status; const char* text; };
    const Row rows[] = {
        { 0, true, NotReachable, "-- -------" },
        { R::Reachable, true, ReachableViaWiFi, "-R -------" },
        { R::Reachable | R::IsWWAN, true, ReachableViaWWAN, "WR -------" },
        { R::Reachable | R::IsWWAN, false, NotReachable, "WR -------" },
        { R::Reachable | R::TransientConnection | R::ConnectionRequired, true, NotReachable, "-R ct-----" },
        { R::Reachable | R::ConnectionRequired, true, ReachableViaWiFi, "-R c------" },
        { R::IsLocalAddress | R::IsDirect, true, NotReachable, "-- -----ld" },
    };
    for (const auto& row : rows) {
        Reachability::setTestFlags(row.flags);
        auto reachability = Reachability::reachabilityForInternetConnection();
        reachability->reachableOnWWAN = row.onWWAN;
        EXPECT_EQ(reachability->currentReachabilityStatus(), row.status) << row.text;
        EXPECT_EQ(reachability->currentReachabilityFlags(), row.text);
    }
    Reachability::setTestFlags(0);
    EXPECT_EQ(Reachability::reachabilityForInternetConnection()->currentReachabilityString(), "No Connection");
}

TEST_F(ReachabilityTest, ReadsTheHostWithoutFailing)
{
    auto reachability = Reachability::reachabilityForInternetConnection();
    const auto status = reachability->currentReachabilityStatus();
    EXPECT_TRUE(status == NotReachable || status == ReachableViaWWAN || status == ReachableViaWiFi);
    EXPECT_NE(reachability->description().find("Reachability"), std::string::npos);
}
