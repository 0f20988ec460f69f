// Reading the device root's dpkg status file within its byte limit: whole up to the limit,
// nothing past it (stated or found while reading), nothing from what is no regular file.

#include "platform/DpkgStatusLimits.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessaline;

namespace {

TEST(DpkgStatusLimits, ReadsWholeFilesWithinTheLimitAndNothingPastIt)
{
    test::TemporaryFolder folder;
    const std::uint64_t limit = DpkgStatusLimits::kMaximumBytes;
    struct Row {
        const char* name;
        std::function<std::string()> make; // the file's path
        std::optional<std::uint64_t> size; // of the text read; nothing when nothing is read
        bool tooLarge;
    };
    auto file = [&](const std::string& name, const std::string& text, std::uint64_t length = 0) {
        const std::string path = folder.file(name);
        std::ofstream(path, std::ios::binary) << text;
        if (length)
            std::filesystem::resize_file(path, length); // the rest a hole
        return path;
    };
    const std::string stanza = "Package: a\nStatus: install ok installed\nVersion: 1\n\n";
    const Row rows[] = {
        { "an empty file", [&] { return file("empty", ""); }, 0, false },
        { "a small file", [&] { return file("small", stanza); }, stanza.size(), false },
        { "a file at the limit", [&] { return file("at", stanza, limit); }, limit, false },
        { "a file one byte past the limit", [&] { return file("past", stanza, limit + 1); }, std::nullopt, true },
        { "a folder", [&] {
             std::filesystem::create_directories(folder.file("folder"));
             return folder.file("folder");
         }, std::nullopt, false },
        { "a FIFO", [&] {
             const std::string path = folder.file("fifo");
             mkfifo(path.c_str(), 0600);
             return path;
         }, std::nullopt, false },
        { "nothing at all", [&] { return folder.file("missing"); }, std::nullopt, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.make();
        bool tooLarge = !row.tooLarge;
        const auto text = DpkgStatusLimits::readStatusFile(path, &tooLarge);
        EXPECT_EQ(tooLarge, row.tooLarge);
        ASSERT_EQ(text.has_value(), row.size.has_value());
        EXPECT_EQ(DpkgStatusLimits::statusFileDigest(path).has_value(), row.size.has_value()) << "the digest reads what the text reads";
        if (!text)
            continue;
        EXPECT_EQ(text->size(), *row.size);
        if (*row.size) {
            EXPECT_EQ(text->substr(0, stanza.size()), stanza);
        }
    }
}

// A file whose stated size is not its length (the system's own files state none) is read to
// its end all the same.
TEST(DpkgStatusLimits, AFileLongerThanItsStatedSizeIsReadToItsEnd)
{
    const std::string path = "/proc/" + std::to_string(getpid()) + "/maps";
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    ASSERT_EQ(info.st_size, 0) << "this file states no size";
    std::ifstream in(path);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(expected.size(), 4096u);
    const auto text = DpkgStatusLimits::readStatusFile(path);
    ASSERT_TRUE(text);
    // The process's maps may change a little between the two readings; their first line stays.
    EXPECT_GT(text->size(), 4096u);
    EXPECT_EQ(text->substr(0, text->find('\n')), expected.substr(0, expected.find('\n')));
}

// The digest tells apart files that differ in one byte wherever it lies (in the first or last
// byte of a block, past the last full block) or in their length, and is the same for the same
// bytes in another file.
TEST(DpkgStatusLimits, TheDigestFollowsEveryByteAndTheLength)
{
    test::TemporaryFolder folder;
    std::string base;
    for (int i = 0; base.size() < 200000; ++i)
        base += "Package: package" + std::to_string(i) + "\nStatus: install ok installed\nVersion: 1." + std::to_string(i) + "\n\n";
    int written = 0;
    auto digestOf = [&](const std::string& text) {
        const std::string path = folder.file("status" + std::to_string(written++));
        std::ofstream(path, std::ios::binary) << text;
        return DpkgStatusLimits::statusFileDigest(path);
    };
    const auto original = digestOf(base);
    ASSERT_TRUE(original);
    EXPECT_EQ(digestOf(base), original) << "the same bytes in another file";
    for (std::size_t at : { std::size_t(0), std::size_t(65535), std::size_t(65536), std::size_t(131071), base.size() - 1 }) {
        SCOPED_TRACE("byte " + std::to_string(at));
        std::string changed = base;
        changed[at] = static_cast<char>(changed[at] ^ 0x20);
        EXPECT_NE(digestOf(changed), original);
    }
    EXPECT_NE(digestOf(base + "\n"), original) << "one byte longer";
    EXPECT_NE(digestOf(base.substr(0, 131072)), digestOf(base.substr(0, 131072) + std::string(1, '\0'))) << "a trailing zero byte";
    EXPECT_NE(digestOf(""), digestOf(std::string(1, '\0')));
}

} // namespace

