// Reading an opened archive's control data: the real dpkg-deb, archives built on the spot.

#include "engine/apt/ZPCommandLine.h"
#include "engine/fixtures/EngineFixtures.h"
#include "engine/local/ZPLocalArchive.h"

#include <gtest/gtest.h>

using namespace tessaline;
using namespace tessaline::test;

namespace {

// An archive whose control file is exactly `control`, built without dpkg-deb's checks.
std::string archiveWithControl(TemporaryFolder& folder, const std::string& name, const std::string& control)
{
    // The archive's name is part of the folder's name, so the trees of two archives cannot mix.
    const auto tree = folder.path() / ("tree-" + name);
    std::filesystem::create_directories(tree / "DEBIAN");
    // writeAtomically gives back an error, so false means that the file was written.
    EXPECT_FALSE(FileSystem::writeAtomically((tree / "DEBIAN/control").string(), control));
    const std::string deb = folder.file(name);
    // The names hold blanks, quotes and "$(...)", so both paths must be quoted before they reach
    // the shell.
    EXPECT_TRUE(hostCommand("dpkg-deb --nocheck --root-owner-group --build " + ZPCommandLine::shellQuoted(tree.string()) + " "
        + ZPCommandLine::shellQuoted(deb)));
    std::filesystem::remove_all(tree);
    return deb;
}

TEST(LocalArchiveControl, ReadsTheControlFileAndRefusesWhatIsTooLargeOrNoArchive)
{
    TemporaryFolder folder;
    // The markup and quotes must come back unchanged: the reader returns the raw text and leaves
    // any escaping to whoever shows it.
    const std::string control = "Package: x-shown\nVersion: 1.0\nArchitecture: all\nName: <b>Bold</b> & \"quoted\"\nDescription: fixture\n";
    const std::string plain = archiveWithControl(folder, "a b 'c' $(touch pwned).deb", control);
    // The description alone exceeds the limit by 1024 characters. The archive is otherwise well
    // formed, so its size is the only ground for refusing it.
    const std::string huge = archiveWithControl(folder, "huge.deb",
        "Package: x-huge\nVersion: 1.0\nArchitecture: all\nDescription: " + std::string(ZPLocalArchive::kMaximumControlSize + 1024, 'x') + "\n");
    // The upper-case ending passes the check of the name, so this file fails later, in dpkg-deb,
    // and gets a different message from the last two rows.
    ASSERT_FALSE(FileSystem::writeAtomically(folder.file("upper.DEB"), "not an archive"));

    struct Row {
        std::string path;
        std::string text;
        std::string error;
    };
    const Row rows[] = {
        { plain, control, "" },
        { huge, "", "The archive's control data is too large" },
        { folder.file("upper.DEB"), "", "dpkg-deb could not read the archive" },
        { folder.file("a b 'c' $(touch pwned).deb/.."), "", "The file is not a Debian archive" },
        { "-rf.deb", "", "The file is not a Debian archive" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const auto read = ZPLocalArchive::controlOfArchiveAtPath(row.path);
        EXPECT_EQ(read.text, row.text);
        EXPECT_EQ(read.error, row.error);
    }
    // An expanded "$(touch pwned)" would leave its file in the shell's working directory, so both
    // the archive's folder and the test's own directory are looked at.
    EXPECT_FALSE(FileSystem::exists(folder.file("pwned")));
    EXPECT_FALSE(FileSystem::exists("pwned"));
}

} // namespace
