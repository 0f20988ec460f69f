// The decode pipeline of a refresh on its own: a real xz index decompressed, filtered into the
// list file and parsed into stanzas on their threads, as a refresh runs them.

#include "engine/refresh/ZPIndexDecodePipeline.h"
#include "platform/FileSystem.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaline::test {
namespace {

// `text` compressed by the system's xz, in a file beside it.
std::string xzFile(const TemporaryFolder& folder, const std::string& text)
{
    const std::string plain = folder.file("Packages");
    writeFile(plain, text);
    const std::string command = "xz -kf '" + plain + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return plain + ".xz";
}

std::string stanza(const std::string& package)
{
    return "Package: " + package + "\nVersion: 1.0\nArchitecture: all\nFilename: pool/" + package
        + "_1.0_all.deb\nDepends: libc6 (>= 2.36), zlib1g | libz\nDescription: fixture " + package + "\n a longer line of the description\n\n";
}

struct Index {
    std::string text;               // as served
    std::string kept;               // what the list file must hold
    std::vector<std::string> names; // the kept packages, in order
    std::size_t refused = 0, overLong = 0;
};

// Several hundred kilobytes, so the text crosses many hand-overs between the threads; a refused
// stanza now and then (a relation apt cannot read, a name with shell syntax) and an over-long one.
Index hostileIndex()
{
    Index index;
    for (int i = 0; i < 6000; ++i) {
        const std::string name = "pkg" + std::to_string(i);
        std::string one = stanza(name);
        if (i % 97 == 5) {
            one = "Package: bad" + std::to_string(i) + ";rm\nVersion: 1.0\n\n";
            ++index.refused;
        } else if (i % 89 == 7) {
            one = "Package: " + name + "\nVersion: 1.0\nDepends: (((\n\n";
            ++index.refused;
        } else if (i == 3000) {
            one = "Package: " + name + "\nVersion: 1.0\nDescription: " + std::string(refresh::kMaximumLineLength + 10, 'x') + "\n\n";
            ++index.overLong;
        } else {
            index.kept += one;
            index.names.push_back(name);
        }
        index.text += one;
    }
    return index;
}

TEST(IndexDecodePipeline, KeepsEveryAcceptedStanzaInOrderInTheListAndTheParse)
{
    TemporaryFolder folder;
    const Index index = hostileIndex();
    const std::string download = xzFile(folder, index.text);
    auto decoded = std::make_shared<refresh::DecodedIndex>(folder.file("list.partial"));
    std::vector<std::string> parsed;
    {
        refresh::IndexReader reader(decoded, refresh::StanzaPreparation { false, "https://example.invalid/", "14.4", "amd64" });
        refresh::IndexDecoder decoder(CompressionFormat::XZ, download, decoded);
        while (auto batch = reader.stanzas.pop()) {
            for (const auto& stanza : *batch)
                parsed.push_back(stanza.record.identifier);
            reader.giveBack(std::move(*batch));
        }
        EXPECT_EQ(decoder.join(), "");
        EXPECT_FALSE(reader.decodingFailed());
    }
    EXPECT_EQ(parsed, index.names);
    EXPECT_EQ(decoded->refusedStanzas(), index.refused);
    EXPECT_EQ(decoded->overLongStanzas(), index.overLong);
    const std::string list = FileSystem::readFile(decoded->currentPath()).value_or("");
    EXPECT_EQ(list.size(), index.kept.size());
    EXPECT_TRUE(list == index.kept);
}

// The list file cannot grow past 64 KiB (a full disk): the decoding stops at once, fails, and
// leaves no file; the parse ends too. In a child process, whose file size limit is its own.
TEST(IndexDecodePipeline, AListFileThatCannotBeWrittenStopsTheDecoding)
{
    TemporaryFolder folder;
    const Index index = hostileIndex();
    const std::string download = xzFile(folder, index.text);
    const std::string partial = folder.file("list.partial");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit { 64 << 10, 64 << 10 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto decoded = std::make_shared<refresh::DecodedIndex>(partial);
        int code = 0;
        {
            refresh::IndexReader reader(decoded, refresh::StanzaPreparation { false, "https://example.invalid/", "14.4", "amd64" });
            refresh::IndexDecoder decoder(CompressionFormat::XZ, download, decoded);
            while (auto batch = reader.stanzas.pop())
                reader.giveBack(std::move(*batch));
            if (decoder.join() != "Cannot write the index file")
                code = 2;
            else if (!reader.decodingFailed())
                code = 3;
        }
        ::_exit(code);
    }
    // A child that hangs is stopped, and the test fails.
    auto ended = std::async(std::launch::async, [&] {
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    });
    if (ended.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ::kill(child, SIGKILL);
        ended.wait();
        FAIL() << "the decoding did not stop";
    }
    const int status = ended.get();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(FileSystem::exists(partial));
}

} // namespace
} // namespace tessaline::test
