// A root whose links were planted by a hostile package: every path resolves inside it, whether
// the kernel resolves it (openat2) or the walk by hand does.
#include "platform/RootDirectory.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessaline;
namespace fs = std::filesystem;

namespace {
std::string contentsOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A device root beside a host folder holding a secret, with links from the root to the host.
class RootDirectoryTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        RootDirectory::setWalkOnlyForTesting(GetParam());
        root = folder.path() / "root";
        host = folder.path() / "host";
        fs::create_directories(root / "var/lib/dpkg");
        fs::create_directories(root / "Library");
        fs::create_directories(host / "folder");
        put(host / "secret", "host secret\n");
        put(host / "folder/kept", "kept\n");
        put(root / "var/lib/dpkg/status", "Package: a\n");
        fs::create_symlink("../var/lib/dpkg", root / "Library/dpkg");
        fs::create_symlink(host / "secret", root / "absolute");
        fs::create_symlink("../host/secret", root / "relative");
        fs::create_symlink("../../../../../../../../../../.." + (host / "secret").string(), root / "climbing");
        fs::create_symlink(host / "folder", root / "var/folder");
    }
    void TearDown() override { RootDirectory::setWalkOnlyForTesting(false); }

    // The host side is exactly as the test made it.
    void expectHostUntouched()
    {
        EXPECT_EQ(contentsOf(host / "secret"), "host secret\n");
        EXPECT_EQ(contentsOf(host / "folder/kept"), "kept\n");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(host / "folder"))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string> { "kept" });
    }

    test::TemporaryFolder folder;
    fs::path root, host;
};
} // namespace

TEST_P(RootDirectoryTest, LinksResolveAsIfTheRootWereSlash)
{
    RootDirectory directory(root.string());
    ASSERT_TRUE(directory.valid());
    std::string text;
    // A link inside the root still works, also from an absolute path and with "..".
    EXPECT_TRUE(directory.readFile("/Library/dpkg/status", text));
    EXPECT_EQ(text, "Package: a\n");
    EXPECT_TRUE(directory.readFile("var/../../../Library/./dpkg/status", text));
    EXPECT_EQ(text, "Package: a\n");
    // Links and ".." that point out of the root find nothing there.
    for (const char* path : { "absolute", "relative", "climbing", "var/folder/kept", "../host/secret", "/../../host/secret" }) {
        errno = 0;
        EXPECT_FALSE(directory.readFile(path, text)) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
    // When the link's target exists inside the root, that is what is read.
    put(root / (host / "secret").relative_path(), "the root's own\n");
    EXPECT_TRUE(directory.readFile("absolute", text));
    EXPECT_EQ(text, "the root's own\n");
    // Refusing links refuses even those inside the root.
    errno = 0;
    EXPECT_LT(directory.open("Library/dpkg/status", O_RDONLY, 0, RootDirectory::Links::Refuse), 0);
    EXPECT_EQ(errno, ELOOP);
    expectHostUntouched();
}

TEST_P(RootDirectoryTest, WritesNeverReachTheHost)
{
    RootDirectory directory(root.string());
    // An atomic write replaces the link itself.
    ASSERT_TRUE(directory.writeFile("absolute", "written\n", 0600));
    EXPECT_FALSE(fs::is_symlink(root / "absolute"));
    EXPECT_EQ(contentsOf(root / "absolute"), "written\n");
    EXPECT_EQ(fs::status(root / "absolute").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Appending through a link opens the link's target inside the root, which does not exist.
    for (const char* path : { "relative", "climbing", "var/folder/new" }) {
        const int fd = directory.open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        EXPECT_LT(fd, 0) << path;
        if (fd >= 0)
            ::close(fd);
    }
    // A folder under a link to a host folder is not created on the host.
    EXPECT_FALSE(directory.makeDirectories("var/folder/sub"));
    EXPECT_FALSE(directory.writeFile("var/folder/kept", "overwritten"));
    EXPECT_TRUE(directory.makeDirectories("/var/mobile/Library/Logs"));
    EXPECT_TRUE(fs::is_directory(root / "var/mobile/Library/Logs"));
    // Links are made and moved as links.
    EXPECT_TRUE(directory.symlink((host / "secret").string(), "var/lib/dpkg/made"));
    EXPECT_TRUE(fs::is_symlink(root / "var/lib/dpkg/made"));
    EXPECT_TRUE(directory.rename("var/lib/dpkg/made", "moved"));
    EXPECT_TRUE(fs::is_symlink(root / "moved"));
    expectHostUntouched();
}

TEST_P(RootDirectoryTest, RemovalNeverFollowsALink)
{
    RootDirectory directory(root.string());
    fs::create_directories(root / "cache/inner");
    put(root / "cache/inner/file", "x");
    fs::create_symlink(host / "folder", root / "cache/inner/link");
    fs::create_symlink(host / "folder", root / "cache/link");
    ASSERT_TRUE(directory.removeAll("cache"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "cache")));
    // A link named as the thing to remove is removed itself, not what it points at.
    EXPECT_TRUE(directory.removeAll("var/folder"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "var/folder")));
    EXPECT_TRUE(directory.remove("absolute"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "absolute")));
    EXPECT_TRUE(directory.removeAll("missing/entirely"));
    expectHostUntouched();
}

TEST_P(RootDirectoryTest, ListsAndStatsWithinTheRoot)
{
    RootDirectory directory(root.string());
    std::vector<std::string> names;
    EXPECT_TRUE(directory.list("Library/dpkg", names));
    EXPECT_EQ(names, std::vector<std::string> { "status" });
    EXPECT_FALSE(directory.list("var/folder", names));
    struct stat info;
    EXPECT_TRUE(directory.stat("absolute", info, false));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_FALSE(directory.stat("absolute", info, true));
    EXPECT_TRUE(directory.stat("/", info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // A FIFO planted where a file is expected does not block the reader.
    ASSERT_EQ(::mkfifo((root / "var/lib/dpkg/fifo").c_str(), 0644), 0);
    std::string text;
    EXPECT_FALSE(directory.readFile("var/lib/dpkg/fifo", text));
    // Nor is a large file read past the limit.
    put(root / "big", std::string(1000, 'x'));
    EXPECT_FALSE(directory.readFile("big", text, 999));
    EXPECT_TRUE(directory.readFile("big", text, 1000));
}

INSTANTIATE_TEST_SUITE_P(Resolution, RootDirectoryTest, ::testing::Values(false, true),
    [](const auto& info) { return info.param ? std::string("WalkByHand") : std::string("Openat2"); });
