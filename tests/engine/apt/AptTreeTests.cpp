#include "engine/apt/ZPAPTManager.h"
#include "engine/fixtures/EngineFixtures.h"

#include <gtest/gtest.h>

#include <sys/time.h>

using namespace tessaline;
using namespace tessaline::test;

namespace {

class AptTreeTest : public DeviceRootTest {
protected:
    std::string sourceList() { return FileSystem::readFile(ZPAPTManager::sourcesListPath()).value_or("<missing>"); }
};

TEST_F(AptTreeTest, ConfigurationHoldsTheSixteenLinesThenTheDeviceRootLines)
{
    const std::string apt = DeviceRoot::path(DeviceRoot::kAPTTree);
    EXPECT_EQ(apt, DeviceRoot::root() + "/var/mobile/Library/Application Support/Tessaline/APT");
    EXPECT_EQ(ZPAPTManager::sourcesListPath(), DeviceRoot::stateFolder() + "/APT/sources.list");
    EXPECT_EQ(ZPAPTManager::configurationPath(), DeviceRoot::stateFolder() + "/APT/tessaline.config");
    const std::string expected = "Dir::Etc::SourceList \"" + ZPAPTManager::sourcesListPath() + "\";\n"
        "Dir::Etc::SourceParts \"\";\n"
        "Dir::State::lists \"" + apt + "/lists\";\n"
        "Dir::Cache::srcpkgcache \"" + apt + "/srcpkgcache.bin\";\n"
        "Dir::Cache::pkgcache \"" + apt + "/pkgcache.bin\";\n"
        "Dir::Cache::archives \"" + apt + "/archives\";\n"
        "Binary::apt::APT::Cmd::Show-Update-Stats \"0\";\n"
        "Binary::apt::APT::Get::Show-Upgraded \"0\";\n"
        "Binary::apt::APT::Get::Show-Versions \"0\";\n"
        "APT::Cmd::Show-Update-Stats \"0\";\n"
        "APT::Get::Show-Upgraded \"0\";\n"
        "APT::Get::Show-Versions \"0\";\n"
        "APT::Keep-Downloaded-Packages \"1\";\n"
        "APT::Get::Update::InteractiveReleaseInfoChanges \"0\";\n"
        "DPkg::Progress-Fancy \"0\";\n"
        "APT::Sandbox::User \"root\";\n"
        "Dir \"" + DeviceRoot::root() + "/\";\n"
        "Dir::Etc::Preferences \"/dev/null\";\n"
        "Dir::Etc::PreferencesParts \"/dev/null\";\n"
        "Dir::State::status \"" + DeviceRoot::root() + "/var/lib/dpkg/status\";\n"
        "APT::Architecture \"iphoneos-arm\";\n"
        "APT::Architectures { \"iphoneos-arm\"; };\n";
    EXPECT_EQ(FileSystem::readFile(ZPAPTManager::configurationPath()), expected);

    // Created again: the folders stay, the configuration is written anew.
    FileSystem::writeAtomically(ZPAPTManager::configurationPath(), "changed");
    FileSystem::writeAtomically(ZPAPTManager::listsPath() + "/kept", "x");
    ZPAPTManager::createAPTSandboxIfNeeded();
    EXPECT_EQ(FileSystem::readFile(ZPAPTManager::configurationPath()), expected);
    EXPECT_TRUE(FileSystem::exists(ZPAPTManager::listsPath() + "/kept"));
    for (auto folder : { "lists/partial", "archives/partial" })
        EXPECT_TRUE(FileSystem::isDirectory(apt + "/" + folder)) << folder;
}

TEST_F(AptTreeTest, SourceLinesAndIndexFileNames)
{
    struct Row {
        std::string location;
        std::string line;
        std::string release;
        std::string packages;
    } rows[] = {
        { "https://repo.example.org/", "deb https://repo.example.org/ ./\n", "repo.example.org_._Release", "repo.example.org_._Packages" },
        { "http://127.0.0.1:8080/deep/path/", "deb http://127.0.0.1:8080/deep/path/ ./\n", "127.0.0.1:8080_deep_path_._Release",
            "127.0.0.1:8080_deep_path_._Packages" },
        { kBigBossRepository, "deb http://apt.thebigboss.org/repofiles/cydia/ stable main\n",
            "apt.thebigboss.org_repofiles_cydia_dists_stable_Release",
            "apt.thebigboss.org_repofiles_cydia_dists_stable_main_binary-iphoneos-arm_Packages" },
        { kModMyiRepository, "deb http://apt.modmyi.com/ stable main\n", "apt.modmyi.com_dists_stable_Release",
            "apt.modmyi.com_dists_stable_main_binary-iphoneos-arm_Packages" },
        { kBootstrapRepositoryHTTP, "deb https://apt.bingner.com/ ios/1443.00 main\n",
            "apt.bingner.com_dists_ios_1443.00_Release", "apt.bingner.com_dists_ios_1443.00_main_binary-iphoneos-arm_Packages" },
        { kBootstrapRepositoryHTTPS, "deb https://apt.bingner.com/ ios/1443.00 main\n",
            "apt.bingner.com_dists_ios_1443.00_Release", "apt.bingner.com_dists_ios_1443.00_main_binary-iphoneos-arm_Packages" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.location);
        EXPECT_EQ(ZPAPTManager::debSourceForSource(row.location), row.line);
        EXPECT_EQ(ZPAPTManager::releasePathForSource(row.location), ZPAPTManager::listsPath() + "/" + row.release);
        EXPECT_EQ(ZPAPTManager::packagesPathForSource(row.location), ZPAPTManager::listsPath() + "/" + row.packages);
        EXPECT_EQ(ZPAPTManager::filePathForSource(row.location, 0), ZPAPTManager::releasePathForSource(row.location));
        EXPECT_EQ(ZPAPTManager::filePathForSource(row.location, 1), ZPAPTManager::packagesPathForSource(row.location));
    }
}

TEST_F(AptTreeTest, SourceListKeepsOneLinePerSource)
{
    const std::string a = "https://a.example/", b = "https://b.example/";
    EXPECT_FALSE(ZPAPTManager::writeSourceToListIfNeeded(a));
    EXPECT_FALSE(ZPAPTManager::writeSourceToListIfNeeded(a));
    EXPECT_TRUE(ZPAPTManager::writeReleaseContents("Origin: b\n", b)); // a Release text adds its source's line
    EXPECT_EQ(sourceList(), "deb https://a.example/ ./\ndeb https://b.example/ ./\n");
    EXPECT_EQ(FileSystem::readFile(ZPAPTManager::releasePathForSource(b)), "Origin: b\n");
    EXPECT_TRUE(ZPAPTManager::writePackagesContents("Package: b\nName: Caf\xC3\xA9\n", TextEncoding::ISOLatin1, b));
    EXPECT_EQ(FileSystem::readFile(ZPAPTManager::packagesPathForSource(b)), "Package: b\nName: Caf\xE9\n");
    EXPECT_FALSE(ZPAPTManager::writePackagesContents("Name: \xE2\x82\xAC\n", TextEncoding::ASCII, b)) << "the euro sign has no ASCII form";

    // Removing a source whose line is not listed deletes its index files and leaves the list alone.
    const std::string c = "https://c.example/";
    ZPAPTManager::writePackagesContents("Package: c\n", c);
    EXPECT_FALSE(ZPAPTManager::purgeSourceFromSandbox(c));
    EXPECT_FALSE(FileSystem::exists(ZPAPTManager::packagesPathForSource(c)));
    EXPECT_EQ(sourceList(), "deb https://a.example/ ./\ndeb https://b.example/ ./\n");

    EXPECT_FALSE(ZPAPTManager::purgeSourcesFromSandbox({ a, b }));
    EXPECT_EQ(sourceList(), "");
    EXPECT_FALSE(FileSystem::exists(ZPAPTManager::releasePathForSource(b)));

    // A location that would break the list into more lines never gets in.
    EXPECT_TRUE(ZPAPTManager::writeSourceToListIfNeeded("https://x.example/ ./\ndeb https://evil.example/"));
    EXPECT_EQ(sourceList(), "");
}

TEST_F(AptTreeTest, AnUnreadableSourceListIsLeftAloneAndReported)
{
    const std::string garbage = "deb https://kept.example/ ./\n\xff\xfe broken\n";
    FileSystem::writeAtomically(ZPAPTManager::sourcesListPath(), garbage);
    EXPECT_TRUE(ZPAPTManager::writeSourceToListIfNeeded("https://new.example/"));
    EXPECT_TRUE(ZPAPTManager::purgeSourceFromSandbox("https://kept.example/"));
    EXPECT_EQ(sourceList(), garbage);
}

TEST_F(AptTreeTest, CleaningTheArchivesRemovesPlantedLinksNotTheirTargets)
{
    namespace fs = std::filesystem;
    const fs::path host = m_folder.path() / "host";
    fs::create_directories(host / "folder");
    FileSystem::writeAtomically((host / "folder/kept.deb").string(), "host archive");
    FileSystem::writeAtomically((host / "file.deb").string(), "host file");
    const std::string archives = ZPAPTManager::archivesPath();
    fs::create_symlink(host / "file.deb", archives + "/linked.deb");
    fs::create_symlink(host / "folder", archives + "/partial/linked-folder");
    ZPAPTManager::cleanUpArchivesIfNeeded();
    EXPECT_TRUE(FileSystem::contentsOfDirectory(archives).empty());
    EXPECT_EQ(FileSystem::readFile((host / "file.deb").string()), "host file");
    EXPECT_EQ(FileSystem::readFile((host / "folder/kept.deb").string()), "host archive");

    // The whole APT folder linked to a host folder: cleaning and purging touch nothing there.
    fs::remove_all(ZPAPTManager::aptPath());
    fs::create_symlink(host / "folder", ZPAPTManager::aptPath());
    ZPAPTManager::cleanUpArchivesIfNeeded();
    ZPAPTManager::createAPTSandboxIfNeeded();
    EXPECT_EQ(FileSystem::contentsOfDirectory((host / "folder").string()), std::vector<std::string> { "kept.deb" });
    EXPECT_EQ(FileSystem::readFile((host / "folder/kept.deb").string()), "host archive");
    ZPAPTManager::purgeSandbox();
    EXPECT_EQ(FileSystem::readFile((host / "folder/kept.deb").string()), "host archive");
    // Purging removed the link, and the tree is made anew inside the root.
    EXPECT_FALSE(FileSystem::isSymlink(ZPAPTManager::aptPath()));
    EXPECT_TRUE(FileSystem::isDirectory(archives));
}

// If-Modified-Since comes from the application's own record of the last fetch, in English,
// never from the list file's date (anything run in the root can set it) and never after now.
TEST_F(AptTreeTest, LastModifiedIsTheRecordedFetchAsAnEnglishHTTPDate)
{
    const std::string location = "https://a.example/";
    EXPECT_EQ(ZPAPTManager::safeLastModifiedDateStringForSource(location, 1), "Mon, 01 Jan 0001 00:00:00 GMT");
    ZPAPTManager::writePackagesContents("Package: a\n", location);
    const std::string list = ZPAPTManager::packagesPathForSource(location);
    const std::string record = DeviceRoot::statePath("FetchDates/" + list.substr(list.rfind('/') + 1));
    ASSERT_TRUE(FileSystem::exists(record)) << "the fetch was not recorded";
    ASSERT_FALSE(FileSystem::writeAtomically(record, "1781251007\n")); // 2026-06-12 07:56:47 UTC
    EXPECT_EQ(ZPAPTManager::safeLastModifiedDateStringForSource(location, 1), "Fri, 12 Jun 2026 07:56:47 GMT");

    // A list dated 2099 by a package's script changes nothing.
    timeval future[2] = { { 4070908800, 0 }, { 4070908800, 0 } };
    ASSERT_EQ(::utimes(list.c_str(), future), 0);
    EXPECT_EQ(ZPAPTManager::safeLastModifiedDateStringForSource(location, 1), "Fri, 12 Jun 2026 07:56:47 GMT");
    // A record after now is taken as now.
    ASSERT_FALSE(FileSystem::writeAtomically(record, "4070908800\n"));
    const std::string clamped = ZPAPTManager::safeLastModifiedDateStringForSource(location, 1);
    EXPECT_EQ(clamped.find("2099"), std::string::npos) << clamped;
    // Without the list file itself there is nothing an unchanged answer could keep.
    ASSERT_TRUE(FileSystem::removeFile(list));
    EXPECT_EQ(ZPAPTManager::safeLastModifiedDateStringForSource(location, 1), "Mon, 01 Jan 0001 00:00:00 GMT");
}

TEST_F(AptTreeTest, ArchivesAreNamedFromTheirCheckedFields)
{
    auto plain = buildDeb(m_folder.path(), { .package = "tweak", .version = "1:2.0-1" });
    ZPError error;
    auto moved = ZPAPTManager::copyDebToSandboxFromPath(plain, &error);
    ASSERT_TRUE(moved) << error.localizedDescription;
    EXPECT_EQ(*moved, ZPAPTManager::archivesPath() + "/tweak_1%3a2.0-1_iphoneos-arm.deb");
    EXPECT_TRUE(FileSystem::exists(*moved));
    EXPECT_FALSE(FileSystem::exists(plain));
    EXPECT_FALSE(FileSystem::exists(ZPAPTManager::archivesPath() + "/_tmp.deb"));

    auto hostile = buildDeb(m_folder.path(), { .package = "../../x;touch pwned", .version = "1.0", .nocheck = true });
    EXPECT_FALSE(ZPAPTManager::copyDebToSandboxFromPath(hostile));
    FileSystem::writeAtomically((m_folder.path() / "not-a.deb").string(), "garbage");
    EXPECT_FALSE(ZPAPTManager::copyDebToSandboxFromPath((m_folder.path() / "not-a.deb").string()));
    EXPECT_EQ(FileSystem::contentsOfDirectory(ZPAPTManager::archivesPath()),
        (std::vector<std::string> { "partial", "tweak_1%3a2.0-1_iphoneos-arm.deb" }));

    ZPAPTManager::cleanUpArchivesIfNeeded();
    EXPECT_TRUE(FileSystem::isDirectory(ZPAPTManager::archivesPath()));
    EXPECT_TRUE(FileSystem::contentsOfDirectory(ZPAPTManager::archivesPath()).empty());
}

} // namespace
