/*
 * Checks how the log file is cut back, split into lines, opened at start and protected against odd
 * things found under its name. ZPLogFile::trim and splitLines are called directly on files and
 * strings built here. ZPLogFile::prepare sends the standard streams of the process into the log,
 * so it runs in a forked child, which reports through its exit code while the parent reads the
 * file afterwards. The arithmetic throughout is that text with more than 5000 pieces is cut to its
 * last 4000, and a trailing newline adds one empty piece.
 */
#include "shell/ZPLogFile.h"
#include "platform/DeviceRoot.h"
#include "platform/Log.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tessaline;

namespace {
std::string numbered(size_t count, bool trailingNewline)
{
    std::string text;
    for (size_t line = 1; line <= count; ++line) {
        text += "line " + std::to_string(line);
        if (line < count || trailingNewline)
            text += '\n';
    }
    return text;
}

// Replaces earlier content. The stream is a temporary, so the file is flushed and closed by the
// time the function returns and can be trimmed at once.
void write(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a caller cannot tell a missing file
// from an empty one. Binary mode and the raw buffer keep stray bytes and zeros as they are.
std::string read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}
} // namespace

TEST(LogFile, TrimKeepsTheLastFourThousandLinesFromFiveThousandAndOne)
{
    struct Row {
        const char* name;
        std::string text;
        bool trimmed;
        std::string expected; // when trimmed
    };
    std::string lines4000From1002;
    for (size_t line = 1002; line <= 5001; ++line)
        lines4000From1002 += (line > 1002 ? "\n" : "") + std::string("line ") + std::to_string(line);
    std::string lines4000From1003;
    for (size_t line = 1003; line <= 5001; ++line)
        lines4000From1003 += (line > 1003 ? "\n" : "") + std::string("line ") + std::to_string(line);
    lines4000From1003 += "\n"; // the empty last line after the trailing newline is kept
    std::string notUTF8 = numbered(6000, false) + "\xff\xfe";
    notUTF8.insert(notUTF8.find("line 11\n"), "\xc3(");
    notUTF8.insert(notUTF8.find("line 5999\n"), "\xed\xa0\x80 \x80");

    // The rows lie on both sides of the limit: 5000 pieces are left alone and 5001 are trimmed.
    // The third row crosses it through its trailing newline alone.
    const Row rows[] = {
        { "exactly 5000 lines", numbered(5000, false), false, {} },
        { "5001 lines", numbered(5001, false), true, lines4000From1002 },
        { "5000 lines and a trailing newline count 5001", numbered(5000, true), true, numbered(5000, true).substr(numbered(5000, true).find("line 1002\n")) },
        { "5001 lines and a trailing newline", numbered(5001, true), true, lines4000From1003 },
        // Bytes that are not UTF-8, among the lines cut and the lines kept, do not stop the trim.
        { "not UTF-8", notUTF8, true, notUTF8.substr(notUTF8.find("line 2001\n")) },
        { "empty", "", false, {} },
    };
    for (const auto& row : rows) {
        test::TemporaryFolder folder;
        const std::string path = folder.file("tessaline.log");
        write(path, row.text);
        EXPECT_EQ(ZPLogFile::trim(path), row.trimmed) << row.name;
        const std::string after = read(path);
        // An untrimmed file must keep its bytes exactly, so its input serves as the expected text.
        const std::string& expected = row.trimmed ? row.expected : row.text;
        EXPECT_TRUE(after == expected) << row.name << ": " << after.size() << " bytes, expected " << expected.size() << ", begins "
                                       << after.substr(0, 20);
    }
    // A path that does not exist gives false, the same answer as a file that needed no trimming.
    EXPECT_FALSE(ZPLogFile::trim("/nonexistent/tessaline.log"));
}

TEST(LogFile, EveryNewlineCharacterSplitsLines)
{
    const auto lines = ZPLogFile::splitLines("a\nb\rc\r\nd\u2028e\u0085f\u2029g");
    // Carriage return and newline split separately, so "\r\n" leaves an empty piece between "c"
    // and "d". Seven separators therefore give eight pieces.
    EXPECT_EQ(lines, (std::vector<std::string> { "a", "b", "c", "", "d", "e", "f", "g" }));
    // Empty text is one empty line, not zero lines.
    EXPECT_EQ(ZPLogFile::splitLines("").size(), 1u);
    // Bytes that are not UTF-8 pass through unchanged and do not hide the newline next to them.
    EXPECT_EQ(ZPLogFile::splitLines("\xc3(\n\xff"), (std::vector<std::string> { "\xc3(", "\xff" }));
}

namespace {
// Runs `body` in a child process (whose standard streams it may redirect) and waits for it. A
// child that hangs is ended by its alarm (a fail-safe far beyond what any case needs).
int inChild(const std::function<int()>& body)
{
    // Buffered output is copied by the fork. Without these flushes, the child's own fflush could
    // write the parent's pending text a second time, into the log under test.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(300);
        // _exit skips the exit handlers and the flushing of stdio that belong to the parent's test
        // run. A body that uses printf therefore has to flush stdout itself, or its text is lost.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal, the alarm included, gives -1, which differs from the exit codes
    // the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

TEST(LogFile, FirstRunCreatesTheDirectoryAndTheStreamsAppendToTheFile)
{
    test::TemporaryFolder folder;
    // The folder is named but not created, since creating it is part of what prepare is tested
    // for.
    const std::string directory = folder.file("me.quorvan.tessaline");
    const int status = inChild([&] {
        const std::string path = ZPLogFile::prepare(directory);
        ZPLog("Error : %s", "first");
        std::printf("plain output\n");
        std::fflush(stdout);
        // The result travels as an exit code, because a failed expectation inside the child would
        // not reach the parent's test result.
        return path == directory + "/tessaline.log" ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    const std::string text = read(directory + "/tessaline.log");
    EXPECT_NE(text.find("(*** Tessaline 5 ***) "), std::string::npos) << text;
    EXPECT_NE(text.find("[Line "), std::string::npos) << text;
    EXPECT_NE(text.find("] Error : first\n"), std::string::npos) << text;
    EXPECT_NE(text.find("plain output\n"), std::string::npos) << text;
}

TEST(LogFile, TrimAtStartKeepsTheLinesWrittenMeanwhileAfterTheKeptOnes)
{
    test::TemporaryFolder folder;
    const std::string directory = folder.path().string();
    const std::string path = directory + "/tessaline.log";
    // 6001 pieces are over the limit, so this start has to trim.
    write(path, numbered(6000, true));
    const int status = inChild([&] {
        ZPLogFile::prepare(directory);
        for (int index = 0; index < 200; ++index) {
            // stderr is unbuffered, so the lines reach the file as they are written. With the
            // pauses the writing takes at least 40 milliseconds, which gives the background trim a
            // chance to run among the writes.
            std::fprintf(stderr, "new %d\n", index);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Wait for the background trim to finish before the process ends.
        for (int wait = 0; wait < 6000; ++wait) {
            if (read(path).find("line 1\n") == std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::fprintf(stderr, "after trim\n");
        struct stat a {}, b {};
        fstat(2, &a);
        stat(path.c_str(), &b);
        // Equal inodes show that descriptor 2 now refers to the file standing at the path. If the
        // trim swapped the file without moving the stream, later output would go to a file that no
        // longer has this name. Code 3 marks that case.
        return a.st_ino == b.st_ino ? 0 : 3;
    });
    ASSERT_EQ(status, 0);
    const auto lines = ZPLogFile::splitLines(read(path));
    // The last 4000 lines of what the trim read (new lines written before it read the file
    // among them), then every line written after.
    ASSERT_GT(lines.size(), 4000u);
    // If the trim read the file before the first new line, 3999 old lines stay, followed by 200
    // new ones, "after trim" and the empty last piece: 4201, just within the bound.
    EXPECT_LE(lines.size(), 4000u + 202u);
    ASSERT_TRUE(lines.front().starts_with("line ")) << lines.front();
    EXPECT_GE(std::stoi(lines.front().substr(5)), 2002);
    size_t next = 0;
    for (const auto& line : lines) {
        if (line.starts_with("new ")) {
            // The counter is the number expected next, so a lost, repeated or misplaced line shows
            // up at the first line that differs.
            EXPECT_EQ(line, "new " + std::to_string(next)) << "new lines in order, each once";
            ++next;
        }
    }
    EXPECT_EQ(next, 200u) << "every line written during the trim survives; the file ends "
                          << read(path).substr(read(path).size() > 300 ? read(path).size() - 300 : 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "after trim"), lines.end());
    // The last old line lies where the kept part meets the appended one; a second copy would mean
    // that the trim had carried it over twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "line 6000"), 1);
}

TEST(LogFile, LinksPlantedInTheDeviceRootReachNothingOutsideIt)
{
    namespace fs = std::filesystem;
    test::TemporaryFolder folder;
    // The device root is shared by the process, so the old value is kept here and set again at the
    // end for the tests that follow.
    const std::string previousRoot = DeviceRoot::root();
    DeviceRoot::setRoot(folder.file("device"));
    ASSERT_FALSE(DeviceRoot::seed());
    const std::string directory = DeviceRoot::path(DeviceRoot::kLogs);
    const std::string log = directory + "/tessaline.log";
    const std::string hostFile = folder.file("host-file");
    fs::create_directories(folder.file("host-folder"));
    write(hostFile, "host\n");

    // The trim's temporary name links to a host file: the trim makes its own file.
    write(log, numbered(6000, true));
    fs::create_symlink(hostFile, log + ".trim");
    EXPECT_TRUE(ZPLogFile::trim(log));
    // A trim that wrote through the planted link and then renamed it over the log would leave a
    // link at the log's name, so its absence is checked along with the line count.
    EXPECT_FALSE(fs::is_symlink(log));
    EXPECT_EQ(ZPLogFile::splitLines(read(log)).size(), 4000u);

    // The log's own name links to a host file: the next start logs into a file of its own.
    fs::remove(log);
    // The old log was removed first because a link cannot be created under a name in use. A start
    // that opened the log by name and followed this link would write into the host file.
    fs::create_symlink(hostFile, log);
    EXPECT_EQ(inChild([&] {
        ZPLogFile::prepare(directory);
        std::fprintf(stderr, "after start\n");
        return 0;
    }), 0);
    EXPECT_FALSE(fs::is_symlink(log));
    EXPECT_NE(read(log).find("after start\n"), std::string::npos);

    // Where an older version kept the log in the root, a package links the folder to a host
    // folder: the log lies in the state folder, so nothing is written there.
    const fs::path oldFolder = fs::path(DeviceRoot::root()) / "var/mobile/Library/Logs/me.quorvan.tessaline";
    // The name is freed and its parent made before the link is planted, whether or not seeding
    // created this folder.
    fs::remove_all(oldFolder);
    fs::create_directories(oldFolder.parent_path());
    fs::create_symlink(folder.file("host-folder"), oldFolder);
    EXPECT_EQ(inChild([&] {
        ZPLogFile::prepare(directory);
        std::fprintf(stderr, "after start\n");
        return 0;
    }), 0);
    EXPECT_TRUE(fs::is_empty(folder.file("host-folder")));
    // One check at the end covers both file links, the one at the trim's temporary name and the
    // one at the log's name: a write through either would have changed these five bytes.
    EXPECT_EQ(read(hostFile), "host\n");
    DeviceRoot::setRoot(previousRoot);
}

namespace {
// Things other than a plain file of the log's own that can stand at its name. Some could block
// whoever opens them, others would lead the output somewhere else.
enum class Planted { FIFO, Folder, Socket, LinkToFIFO, SecondNameOfAHostFile, Device };

// Puts what a row names at `path`; false when this user cannot make it.
bool plant(Planted what, const std::string& path, const std::string& hostFile)
{
    namespace fs = std::filesystem;
    switch (what) {
    case Planted::FIFO:
        // Opening a FIFO for reading normally blocks until a writer appears, so a careless open
        // would show as a hang.
        return mkfifo(path.c_str(), 0644) == 0;
    case Planted::Folder:
        fs::create_directories(path + "/inside");
        // The file inside lets the test confirm later that the folder was moved with its contents.
        write(path + "/inside/kept", "kept\n");
        return true;
    case Planted::Socket: {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The socket address has a fixed-size path field, and the copy below needs room for the
        // terminating zero as well, so a path that just fills the field is refused.
        if (fd < 0 || path.size() >= sizeof address.sun_path)
            return false;
        std::strcpy(address.sun_path, path.c_str());
        // Binding creates the entry in the file system, and the entry stays after the descriptor
        // is closed.
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return bound;
    }
    case Planted::LinkToFIFO:
        return mkfifo((path + "-fifo").c_str(), 0644) == 0 && symlink((path + "-fifo").c_str(), path.c_str()) == 0;
    case Planted::SecondNameOfAHostFile:
        // A hard link is a regular file by type, so the type alone does not give it away; its link
        // count of 2 does.
        return link(hostFile.c_str(), path.c_str()) == 0;
    case Planted::Device:
        return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; // the null device, root only
    }
    return false;
}
} // namespace

TEST(LogFile, WhatStandsAtTheLogsNameIsSetAsideAndTheStartGoesOnWithAFreshFile)
{
    namespace fs = std::filesystem;
    struct Row {
        const char* name;
        Planted what;
        bool setAside; // moved to the set-aside name, else removed
    };
    const Row rows[] = {
        { "a FIFO", Planted::FIFO, true },
        { "a folder with files", Planted::Folder, true },
        { "a socket", Planted::Socket, true },
        { "a link to a FIFO", Planted::LinkToFIFO, false },
        { "a second name of a host file", Planted::SecondNameOfAHostFile, true },
        { "a device", Planted::Device, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TemporaryFolder folder;
        const std::string directory = folder.file("logs");
        fs::create_directories(directory);
        const std::string log = directory + "/tessaline.log";
        const std::string hostFile = folder.file("host-file");
        write(hostFile, "host\n");
        // Making a device node needs privileges, so an ordinary user skips that row. For root, a
        // failure to plant counts as a test failure.
        if (!plant(row.what, log, hostFile)) {
            EXPECT_NE(geteuid(), 0u) << "only a device needs root";
            continue;
        }
        // lstat describes the entry itself. For the link to a FIFO, stat would follow it and
        // record the FIFO instead.
        struct stat planted {};
        ASSERT_EQ(lstat(log.c_str(), &planted), 0);

        // The trim reads nothing but a regular file, and never waits on what it finds.
        EXPECT_FALSE(ZPLogFile::trim(log));
        // The next start neither hangs nor writes into what was there; its log works.
        const int status = inChild([&] {
            ZPLogFile::prepare(directory);
            ZPLog("after start");
            std::printf("plain output\n");
            std::fflush(stdout);
            return 0;
        });
        // If opening the planted object blocks, the alarm ends the child and the status is -1.
        ASSERT_EQ(status, 0) << "the start hung or failed";
        struct stat after {};
        ASSERT_EQ(lstat(log.c_str(), &after), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        // A count of 1 shows that the new log is not another name of some existing file, such as
        // the host file from the hard link row.
        EXPECT_EQ(after.st_nlink, 1u);
        const std::string text = read(log);
        EXPECT_NE(text.find("] after start\n"), std::string::npos) << text;
        EXPECT_NE(text.find("plain output\n"), std::string::npos) << text;

        const std::string aside = log + ZPLogFile::kSetAsideSuffix;
        struct stat moved {};
        if (row.setAside) {
            ASSERT_EQ(lstat(aside.c_str(), &moved), 0);
            // The same inode means the object was renamed, not copied or made anew.
            EXPECT_EQ(moved.st_ino, planted.st_ino) << "what was there is kept under another name";
        } else {
            // A link is simply removed, and nothing may appear under the set-aside name for it.
            EXPECT_NE(lstat(aside.c_str(), &moved), 0);
        }
        EXPECT_EQ(read(hostFile), "host\n");
        if (row.what == Planted::Folder) {
            EXPECT_EQ(read(aside + "/inside/kept"), "kept\n");
        }

        // A second start with a fresh file keeps appending to it.
        ASSERT_EQ(inChild([&] {
            // The log is now a regular file with one name, so this start must accept it. Setting
            // it aside again would lose "after start" from the file read below.
            ZPLogFile::prepare(directory);
            ZPLog("second start");
            return 0;
        }), 0);
        EXPECT_NE(read(log).find("] after start\n"), std::string::npos);
        EXPECT_NE(read(log).find("] second start\n"), std::string::npos);
    }
}

TEST(LogFile, AHugeSparseLogIsTrimmedFromItsTailWithoutBeingReadWhole)
{
    // The cast comes before the shift because 8 << 30 does not fit in a 32-bit int.
    constexpr off_t kEightGiB = off_t(8) << 30;
    struct Row {
        const char* name;
        off_t size;          // the file's length, mostly a hole
        std::string tail;    // the bytes that end it
        std::string expected;
    };
    std::string lines;
    for (int line = 1; line <= 10; ++line)
        lines += "line " + std::to_string(line) + "\n";
    // The hole's zeros and "line 1" form a piece of a line in the tail: it goes.
    const std::string afterFirst = lines.substr(lines.find("line 2"));
    const std::string manyLines = numbered(600000, true); // over the tail's length: the last 4000 lines stay
    // The second row has no line break to cut at, so the whole tail of kTailBytes zeros is kept
    // instead of nothing.
    const Row rows[] = {
        { "8 GiB of hole, then ten lines", kEightGiB, lines, afterFirst },
        { "8 GiB of hole and no line end", kEightGiB, "", std::string(ZPLogFile::kTailBytes, '\0') },
        { "a log longer than the tail, of short lines", off_t(manyLines.size()), manyLines,
            manyLines.substr(manyLines.find("line 596002\n")) },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TemporaryFolder folder;
        const std::string path = folder.file("tessaline.log");
        {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            // Extending an empty file leaves a hole that reads as zeros and normally takes no disk
            // space. The tail is then written so that it ends exactly at row.size; in the last row
            // the hole has length 0.
            ASSERT_EQ(ftruncate(fd, row.size - off_t(row.tail.size())), 0);
            ASSERT_EQ(pwrite(fd, row.tail.data(), row.tail.size(), row.size - off_t(row.tail.size())), ssize_t(row.tail.size()));
            close(fd);
        }
        ASSERT_EQ(std::filesystem::file_size(path), std::uintmax_t(row.size));
        rusage before {};
        getrusage(RUSAGE_SELF, &before);
        EXPECT_TRUE(ZPLogFile::trim(path));
        rusage after {};
        // On Linux ru_maxrss is the peak in kilobytes and does not fall again, so the difference
        // shows growth beyond the earlier peak. The bound of 512 * 1024 is 512 MiB, far below the
        // 8 GiB file.
        getrusage(RUSAGE_SELF, &after);
        // Reading the file whole would take gigabytes; the tail takes a few megabytes.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 512L * 1024) << "kilobytes more at the peak";
        EXPECT_EQ(std::filesystem::file_size(path), row.expected.size());
        const std::string text = read(path);
        EXPECT_TRUE(text == row.expected) << text.size() << " bytes, begins " << text.substr(0, 20);
    }
}

TEST(LogFile, LinesAPackagePrintedReachTheFileWithTheirControlsWrittenOut)
{
    test::TemporaryFolder folder;
    const std::string directory = folder.path().string();
    ASSERT_EQ(inChild([&] {
        ZPLogFile::prepare(directory);
        // The argument holds two terminal sequences, a bell, a line break and a character that
        // reverses the direction of text, which would make the name after it display backwards.
        ZPLog("FULL OUTPUT: \n%s", "\x1b[2J\x1b]0;title\x07\n\u202Egnp.exe");
        return 0;
    }), 0);
    const std::string bytes = read(directory + "/tessaline.log");
    // The line breaks stay real, those of the format and the argument alike. Control bytes become
    // \x and two hex digits, and the direction character becomes its code point in angle brackets.
    EXPECT_NE(bytes.find("FULL OUTPUT: \n\\x1b[2J\\x1b]0;title\\x07\n<U+202E>gnp.exe\n"), std::string::npos) << bytes;
    for (const char* raw : { "\x1b", "\x07", "\u202E" })
        EXPECT_EQ(bytes.find(raw), std::string::npos) << bytes;
}
