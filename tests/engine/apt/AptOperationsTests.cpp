// apt-get and dpkg for real, through the runner, on a device root in a temporary folder, with a
// flat repository served on loopback.

#include "engine/apt/ZPAPTManager.h"
#include "engine/fixtures/EngineFixtures.h"
#include "platform/Value.h"
#include "platform/PropertyList.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include <sys/stat.h>

using namespace tessaline;
using namespace tessaline::test;

namespace {

class AptOperationsTest : public DeviceRootTest {
protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        m_repository = m_folder.path() / "repository";
        std::filesystem::create_directories(m_repository);
    }

    void TearDown() override
    {
        if (m_server) {
            m_server->stop();
            m_thread.join();
        }
        // The host's own dpkg database never hears of the fixtures.
        for (const auto& package : m_packages) {
            int status = 0;
            hostCommand("dpkg-query -W " + package, &status);
            EXPECT_NE(status, 0) << package << " is known to the host's dpkg";
        }
    }

    void addToRepository(const DebFixture& fixture)
    {
        m_packages.push_back(fixture.package);
        auto deb = buildDeb(m_folder.path(), fixture);
        std::filesystem::rename(deb, m_repository / (fixture.package + ".deb"));
    }

    // Serves the repository and writes its index files into the private tree, as a refresh does.
    void publish(const std::string& extraStanzas = "")
    {
        ASSERT_TRUE(hostCommand("cd '" + m_repository.string() + "' && { dpkg-scanpackages -m . /dev/null > ../Packages; }"));
        auto packages = FileSystem::readFile((m_folder.path() / "Packages").string());
        ASSERT_TRUE(packages);
        m_server = std::make_unique<httplib::Server>();
        m_server->set_mount_point("/", m_repository.string());
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        while (m_port > 0 && !m_server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_location = "http://127.0.0.1:" + std::to_string(m_port) + "/";
        EXPECT_TRUE(ZPAPTManager::writeReleaseContents("Origin: Fixture\nLabel: Fixture\n", m_location));
        EXPECT_TRUE(ZPAPTManager::writePackagesContents(*packages + extraStanzas, m_location));
        // The runner's sandbox has no network: the application downloads archives before apt
        // runs, and so does this repository.
        for (const auto& entry : std::filesystem::directory_iterator(m_repository)) {
            const auto staged = m_folder.path() / entry.path().filename();
            std::filesystem::copy_file(entry.path(), staged);
            ZPError error;
            EXPECT_TRUE(ZPAPTManager::copyDebToSandboxFromPath(staged.string(), &error)) << error.localizedDescription;
        }
    }

    std::filesystem::path m_repository;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::string m_location;
    std::vector<std::string> m_packages;
};

TEST_F(AptOperationsTest, ADryRunOfTwoNamedPackagesNeitherInstallsKeptArchivesNorFailsWithoutThem)
{
    // Two packages that need nothing else: apt has no question to answer with no.
    addToRepository({ .package = "a", .version = "1.0" });
    addToRepository({ .package = "b", .version = "1.0" });
    publish();

    // Their archives are kept from an earlier download: the dry run still installs nothing.
    auto tree = ZPAPTManager::unmetDependenciesForPackages("a b");
    EXPECT_TRUE(tree.resolved) << ZPAPTManager::output();
    EXPECT_EQ(tree.installs, (std::vector<std::string> { "a", "b" })) << ZPAPTManager::output();
    EXPECT_EQ(installedOnRoot(), "") << "the dry run installed the queue:\n" << ZPAPTManager::output();

    // Not yet downloaded, as when a person opens the queue: apt has nothing to complain of.
    for (const auto& entry : std::filesystem::directory_iterator(ZPAPTManager::archivesPath()))
        if (entry.path().extension() == ".deb")
            std::filesystem::remove(entry.path());
    tree = ZPAPTManager::unmetDependenciesForPackages("a b");
    EXPECT_TRUE(tree.resolved);
    EXPECT_TRUE(tree.errors.empty());
    EXPECT_EQ(tree.installs, (std::vector<std::string> { "a", "b" })) << ZPAPTManager::output();
    EXPECT_EQ(ZPAPTManager::output().find("E: "), std::string::npos) << ZPAPTManager::output();
    EXPECT_EQ(installedOnRoot(), "");
}

TEST_F(AptOperationsTest, DryRunResolvesAndInstallPutsBothIntoTheDeviceRoot)
{
    addToRepository({ .package = "a", .version = "1.0", .depends = "b (>= 1.0)" });
    addToRepository({ .package = "b", .version = "2.0" });
    // A stanza whose name would run a command never reaches a command line.
    publish("\nPackage: x;touch /tmp/pwned\nVersion: 1.0\nArchitecture: iphoneos-arm\nFilename: ./a.deb\nSize: 1\nDescription: bad\n");

    APTDependsTree seen;
    auto tree = ZPAPTManager::unmetDependenciesForPackages("a", [&](const APTDependsTree& copy) { seen = copy; });
    EXPECT_TRUE(tree.resolved);
    EXPECT_EQ(tree.downloads, (std::vector<std::string> { "a", "b" })) << ZPAPTManager::output();
    EXPECT_EQ(tree.depends, std::vector<std::string> { "b" });
    EXPECT_EQ(tree.installs, (std::vector<std::string> { "a", "b" }));
    EXPECT_TRUE(tree.incompatible.empty());
    EXPECT_EQ(seen.downloads, tree.downloads);
    EXPECT_EQ(installedOnRoot(), "") << "the dry run changed nothing";

    std::vector<std::string> chunks;
    EXPECT_EQ(ZPAPTManager::install("a", [&](const std::string& chunk, const std::string&, bool finished, int) {
        if (!finished)
            chunks.push_back(chunk);
    }),
        ZPAPTOutcome::Succeeded)
        << ZPAPTManager::output();
    EXPECT_FALSE(chunks.empty());
    const std::string installed = installedOnRoot();
    EXPECT_NE(installed.find("a install ok installed"), std::string::npos) << installed;
    EXPECT_NE(installed.find("b install ok installed"), std::string::npos) << installed;
    EXPECT_TRUE(FileSystem::exists(DeviceRoot::path("/usr/share/b/README")));
    EXPECT_NE(FileSystem::readFile(DeviceRoot::path("/var/log/dpkg.log")).value_or("").find("status installed b:iphoneos-arm 2.0"), std::string::npos);
    EXPECT_EQ(ZPAPTManager::availableVersionsForIdentifier("b"), std::set<std::string> { "2.0" }) << ZPAPTManager::output();
    EXPECT_EQ(ZPAPTManager::unmetDependenciesFromArrayOfDependencies({ "a", "absent", "b", "b;id" }),
        (std::vector<std::string> { "absent", "b;id" }));
    EXPECT_EQ(ZPAPTManager::depends("a"), std::vector<std::string> { "b" }) << ZPAPTManager::output();

    EXPECT_EQ(ZPAPTManager::install("x;touch /tmp/pwned", nullptr), ZPAPTOutcome::Refused);
    EXPECT_FALSE(FileSystem::exists("/tmp/pwned"));

    // Held, then removed through apt, all on the device root.
    EXPECT_EQ(ZPAPTManager::hold("b", nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
    auto held = ZPAPTManager::resultsForCommandAsRoot("apt-mark showhold --config-file " + ZPAPTManager::configurationArgument());
    EXPECT_EQ(held, "b\n");
    EXPECT_EQ(ZPAPTManager::unhold("b", nullptr), ZPAPTOutcome::Succeeded);
    EXPECT_EQ(ZPAPTManager::install("a-", nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
    EXPECT_EQ(installedOnRoot().find("a install ok installed"), std::string::npos);

    EXPECT_TRUE(ZPAPTManager::generateCaches());
    EXPECT_TRUE(FileSystem::exists(ZPAPTManager::aptPath() + "/pkgcache.bin"));
}

// apt takes its cache for current while an index keeps its size and its modification second: a
// new version written within the same second at the same size must still reach apt.
TEST_F(AptOperationsTest, AnIndexRewrittenWithinTheSecondAtTheSameSizeIsReadAfresh)
{
    const std::string location = "http://127.0.0.1:9/";
    auto stanza = [](const char* version) {
        return std::string("Package: b\nVersion: ") + version + "\nArchitecture: iphoneos-arm\nFilename: ./b.deb\nSize: 1\nDescription: b\n";
    };
    ASSERT_TRUE(ZPAPTManager::writeReleaseContents("Origin: Fixture\nLabel: Fixture\n", location));
    ASSERT_TRUE(ZPAPTManager::writePackagesContents(stanza("1.0"), location));
    ASSERT_TRUE(ZPAPTManager::generateCaches()) << ZPAPTManager::output();
    ASSERT_EQ(ZPAPTManager::availableVersionsForIdentifier("b"), std::set<std::string> { "1.0" }) << ZPAPTManager::output();
    const std::string index = ZPAPTManager::packagesPathForSource(location);
    struct stat before {};
    ASSERT_EQ(::stat(index.c_str(), &before), 0);

    ASSERT_TRUE(ZPAPTManager::writePackagesContents(stanza("2.0"), location));
    // The same second as the index apt cached, and the same size.
    const struct timespec times[2] = { before.st_atim, before.st_mtim };
    ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(index.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);

    EXPECT_EQ(ZPAPTManager::availableVersionsForIdentifier("b"), std::set<std::string> { "2.0" }) << ZPAPTManager::output();
}

// The same for the status file: the device's own packages rewritten for a new system version,
// within the second of the status apt cached and at the same size.
TEST_F(AptOperationsTest, TheDevicesOwnPackagesRewrittenWithinTheSecondAreReadAfresh)
{
    auto setSystem = [](const char* version) {
        ASSERT_FALSE(PropertyList::writeFile(DeviceRoot::path(DeviceRoot::kDeviceProfile),
            Value(Dictionary { { "ProductVersion", version }, { "ProductType", "iPhone10,3" } })));
    };
    const std::string status = DeviceRoot::path(DeviceRoot::kDpkgStatus);
    const char* versions[] = { "14.5", "14.6", "14.7" };
    bool sameSecond = false;
    setSystem("14.4");
    for (const char* version : versions) {
        ASSERT_EQ(ZPAPTManager::availableVersionsForIdentifier("firmware").size(), 1u) << ZPAPTManager::output();
        // apt caches a status stamped with a second just ahead; the next runner command rewrites
        // it in that very second.
        const auto second = static_cast<std::time_t>(Date::now().secondsSince1970) + 2;
        const struct timespec stamp[2] = { { second, 0 }, { second, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, status.c_str(), stamp, 0), 0);
        ASSERT_TRUE(ZPAPTManager::generateCaches()) << ZPAPTManager::output();
        struct stat cached {};
        ASSERT_EQ(::stat(status.c_str(), &cached), 0);
        setSystem(version);
        // A little into it: file times come from the kernel's coarse clock, a tick behind.
        while (Date::now().secondsSince1970 < static_cast<double>(second) + 0.05)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto seen = ZPAPTManager::availableVersionsForIdentifier("firmware");
        struct stat rewritten {};
        ASSERT_EQ(::stat(status.c_str(), &rewritten), 0);
        ASSERT_EQ(rewritten.st_size, cached.st_size);
        EXPECT_EQ(seen, std::set<std::string> { version }) << ZPAPTManager::output();
        // A busy machine may have crossed into the next second; then the case was not met.
        if (rewritten.st_mtim.tv_sec == second) {
            sameSecond = true;
            break;
        }
    }
    EXPECT_TRUE(sameSecond) << "the status was never rewritten within the cached second";
}

TEST_F(AptOperationsTest, FailingScriptMakesInstallFailWithAptsErrorLines)
{
    const std::string markerName = "tessaline-apt-marker-" + std::to_string(::getpid());
    addToRepository({ .package = "broken", .version = "1.0", .postinst = "echo broken postinst; exit 1" });
    addToRepository({ .package = "marker", .version = "1.0", .postinst = "echo marked > /tmp/" + markerName });
    publish();

    EXPECT_EQ(ZPAPTManager::install("marker", nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
    EXPECT_EQ(FileSystem::readFile(DeviceRoot::path("/tmp/" + markerName)).value_or(""), "marked\n");
    EXPECT_FALSE(FileSystem::exists("/tmp/" + markerName));

    EXPECT_EQ(ZPAPTManager::install("broken", nullptr), ZPAPTOutcome::Failed);
    const std::string output = ZPAPTManager::output();
    EXPECT_NE(output.find("\nE: "), std::string::npos) << output;
    EXPECT_NE(output.find("broken postinst"), std::string::npos) << output;

    // Repair what the failed script left half-configured, as the launch does; it fails again the same way.
    ZPAPTManager::fixPartiallyInstalledPackages();
    EXPECT_NE(ZPAPTManager::status(), 0);
}

TEST_F(AptOperationsTest, UnmetDependencyMakesThePackageIncompatible)
{
    addToRepository({ .package = "needy", .version = "1.0", .depends = "absent (>= 3)" });
    publish();
    auto tree = ZPAPTManager::unmetDependenciesForPackages("needy");
    EXPECT_EQ(tree.incompatible, std::vector<std::string> { "needy" }) << ZPAPTManager::output();
    EXPECT_EQ(tree.downloads, std::vector<std::string> { "needy" });
}

} // namespace
