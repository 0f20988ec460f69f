// Links a package's script planted in the device root, pointing at the host: the application's
// reads and writes through FileSystem, the store and the device profile stay inside the root.
#include "platform/DeviceProfile.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/PropertyList.h"
#include "platform/store/ObjectStore.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

using namespace tessaline;
namespace fs = std::filesystem;

namespace {
// Every file under a folder with its contents, links as "-> target".
std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink())
            files[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            files[name] = std::string(std::istreambuf_iterator<char>(in), {});
        } else
            files[name] = "folder";
    }
    return files;
}

class DeviceRootLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousRoot = DeviceRoot::root();
        root = folder.path() / "device";
        host = folder.path() / "host";
        DeviceRoot::setRoot(root.string());
        ASSERT_FALSE(DeviceRoot::seed());
        fs::create_directories(host / "data");
        std::ofstream(host / "data/secret.txt") << "host secret\n";
        std::ofstream(host / "data/keep.deb") << "host archive\n";
        ASSERT_FALSE(PropertyList::writeFile((host / "profile.plist").string(),
            Value(Dictionary { { "UniqueDeviceID", "0123456789abcdef0123456789abcdef01234567" }, { "ProductVersion", "99.9" } })));
        before = snapshot(host);
    }
    void TearDown() override
    {
        EXPECT_EQ(snapshot(host), before) << "nothing outside the root was written or deleted";
        DeviceRoot::setRoot(previousRoot);
    }
    // Replaces a path of the root with a link to `target`.
    void plant(const std::string& devicePath, const fs::path& target)
    {
        const fs::path at = root / fs::path(devicePath).relative_path();
        fs::remove_all(at);
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    }

    test::TemporaryFolder folder;
    fs::path root, host;
    std::string previousRoot;
    std::map<std::string, std::string> before;
};
} // namespace

TEST_F(DeviceRootLinks, AptTreeLinkedToAHostFolder)
{
    plant(DeviceRoot::kAPTTree, host / "data");
    const std::string support = DeviceRoot::path(DeviceRoot::kAPTTree);
    // Reads find nothing, writes and removals reach nothing of the host.
    EXPECT_FALSE(FileSystem::readFile(support + "/secret.txt"));
    EXPECT_FALSE(FileSystem::exists(support + "/secret.txt"));
    EXPECT_TRUE(FileSystem::contentsOfDirectory(support).empty());
    EXPECT_TRUE(FileSystem::writeAtomically(support + "/me.quorvan.tessaline.plist", "x"));
    EXPECT_TRUE(FileSystem::writeInPlace(support + "/secret.txt", "overwritten"));
    EXPECT_FALSE(FileSystem::createDirectories(support + "/archives"));
    FileSystem::removeAll(support + "/keep.deb");
    FileSystem::removeFile(support + "/keep.deb");
    FileSystem::moveItem(support + "/secret.txt", DeviceRoot::path("/var/tmp/stolen"));
    EXPECT_FALSE(FileSystem::exists(DeviceRoot::path("/var/tmp/stolen")));
    EXPECT_FALSE(FileSystem::setMode(support + "/secret.txt", 0666));

    // The store does not open behind the link, and says why.
    StoreConfiguration configuration;
    configuration.path = support + "/Tessaline.sqlite";
    auto opened = ObjectStore::open(configuration);
    ASSERT_TRUE(std::holds_alternative<ZPError>(opened));
    EXPECT_NE(std::get<ZPError>(opened).localizedDescription.find("behind a link inside the device root"), std::string::npos)
        << std::get<ZPError>(opened).localizedDescription;
    EXPECT_FALSE(fs::exists(host / "data/Tessaline.sqlite"));

    // Once the link is gone, the store opens where it belongs.
    fs::remove(support);
    ASSERT_TRUE(FileSystem::createDirectories(support));
    opened = ObjectStore::open(configuration);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(opened));
}

TEST_F(DeviceRootLinks, StoreCompanionFileLinkedToAHostFile)
{
    ASSERT_TRUE(FileSystem::createDirectories(DeviceRoot::path(DeviceRoot::kAPTTree)));
    const std::string path = DeviceRoot::path(DeviceRoot::kAPTTree) + "/Tessaline.sqlite";
    fs::create_symlink(host / "data/secret.txt", path + "-wal");
    StoreConfiguration configuration;
    configuration.path = path;
    EXPECT_TRUE(std::holds_alternative<ZPError>(ObjectStore::open(configuration)));
    // Deleting the store's files removes the link, not the host file.
    ObjectStore::deleteFiles(path);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + "-wal")));
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(ObjectStore::open(configuration)));
}

TEST_F(DeviceRootLinks, TemporaryFolderLinkedToAHostFolder)
{
    plant(DeviceRoot::kTemporary, host / "data");
    const std::string temporary = DeviceRoot::path(DeviceRoot::kTemporary);
    std::string path;
    EXPECT_LT(FileSystem::createTemporaryFile(temporary, "CFNetworkDownload_", ".tmp", path), 0);
    EXPECT_FALSE(FileSystem::createTemporaryFolder(temporary, "tessaline-archive-"));
    EXPECT_FALSE(FileSystem::copyFile((host / "data/keep.deb").string(), temporary + "/copy.deb"));

    // Where the folder is real, a download and a local archive's copy land in it.
    fs::remove(root / "var/tmp");
    ASSERT_TRUE(FileSystem::createDirectories(temporary));
    const int fd = FileSystem::createTemporaryFile(temporary, "CFNetworkDownload_", ".tmp", path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(fs::path(path).parent_path(), root / "var/tmp");
    const auto copies = FileSystem::createTemporaryFolder(temporary, "tessaline-archive-");
    ASSERT_TRUE(copies);
    EXPECT_TRUE(FileSystem::copyFile((host / "data/keep.deb").string(), *copies + "/keep.deb"));
    EXPECT_EQ(FileSystem::readFile(*copies + "/keep.deb"), "host archive\n");
    // A link where the copy goes is not written through.
    fs::create_symlink(host / "data/secret.txt", *copies + "/planted.deb");
    EXPECT_FALSE(FileSystem::copyFile((host / "data/keep.deb").string(), *copies + "/planted.deb"));
}

// The profile lives in the state folder; a link where an older version kept it in the root is
// never read.
TEST_F(DeviceRootLinks, DeviceProfileLinkedToAHostPlist)
{
    plant(DeviceRoot::kDeviceProfile, host / "profile.plist");
    const DeviceProfile profile = DeviceProfile::current();
    EXPECT_EQ(profile.systemVersion, "14.4");
    EXPECT_NE(profile.uniqueIdentifier, "0123456789abcdef0123456789abcdef01234567");
    // The same holds for a link to the host's file through a relative climb.
    plant(DeviceRoot::kDeviceProfile, fs::path("../../../../../../../../..") / host.relative_path() / "profile.plist");
    EXPECT_EQ(DeviceProfile::current().systemVersion, "14.4");
}

TEST_F(DeviceRootLinks, FormerRunnerFilesLeaveTheRootWithoutFollowingLinks)
{
    const fs::path configuration = root / "etc/apt/kestrov.conf";
    const fs::path wrappers = root / fs::path(devicepaths::kRunnerWrappers).relative_path();
    const auto gone = [](const fs::path& path) { return !fs::exists(fs::symlink_status(path)); };
    const auto write = [](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };

    // What an older runner wrote goes; what stands beside it stays.
    write(configuration, "Dir::State \"/var/lib/apt\";\n");
    write(wrappers / "dpkg", "#!/bin/sh\nexec /usr/bin/dpkg \"$@\"\n");
    write(root / "etc/apt/sources.list.d/mine.list", "deb https://repo.example/ ./\n");
    ASSERT_FALSE(DeviceRoot::seed());
    EXPECT_TRUE(gone(configuration));
    EXPECT_TRUE(gone(wrappers));
    EXPECT_TRUE(fs::is_regular_file(root / "etc/apt/sources.list.d/mine.list"));
    EXPECT_TRUE(fs::is_directory(root / "usr/libexec/tessaline"));

    // Links at those names pointing at the host are removed as links.
    plant("/etc/apt/kestrov.conf", host / "data/secret.txt");
    plant(devicepaths::kRunnerWrappers, host / "data");
    ASSERT_FALSE(DeviceRoot::seed());
    EXPECT_TRUE(gone(configuration));
    EXPECT_TRUE(gone(wrappers));

    // In the wrappers' folder files and links go; a folder a package put there keeps it.
    write(wrappers / "dpkg", "#!/bin/sh\n");
    fs::create_symlink(host / "data/keep.deb", wrappers / "apt");
    write(wrappers / "package/tool", "a package's\n");
    // A folder at the configuration's name is none of ours.
    write(configuration / "x", "a package's\n");
    ASSERT_FALSE(DeviceRoot::seed());
    EXPECT_TRUE(gone(wrappers / "dpkg"));
    EXPECT_TRUE(gone(wrappers / "apt"));
    EXPECT_TRUE(fs::is_regular_file(wrappers / "package/tool"));
    EXPECT_TRUE(fs::is_regular_file(configuration / "x"));
    fs::remove_all(configuration);
    fs::remove_all(wrappers);

    // Folders on the way that are links to host folders holding the same names are never entered.
    write(host / "etc-apt/kestrov.conf", "the host's\n");
    write(host / "libexec/bin/dpkg", "the host's\n");
    before = snapshot(host);
    plant("/etc/apt", host / "etc-apt");
    ASSERT_FALSE(DeviceRoot::seed());
    plant("/usr/libexec/tessaline", host / "libexec");
    // Seeding refuses a root whose runner folder is a link; the host's folder is untouched all the same.
    EXPECT_TRUE(DeviceRoot::seed());
}
