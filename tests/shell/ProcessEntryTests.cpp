// The application executable itself: its log file after a start on a fresh device root and
// after a start with a long log.

#include "shell/ZPLogFile.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tessaline;

namespace {
// The path comes from the running test binary, so the working directory does not matter. For
// /b/tests/t, taking the parent twice gives /b, and the result is /b/src/shell/tessaline.
std::string executable()
{
    // The tests live in <build>/tests, the application in <build>/src/shell.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "src" / "shell" / "tessaline").string();
}

// A log that does not exist yet reads as empty, which lets runUntilUp poll for it from the moment
// the application is started.
std::string read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Starts the application on the root with its state folder, waits until its log shows it is
// up, then stops it.
bool runUntilUp(const std::string& root, const std::string& state, const std::string& log)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // Set in the child, so the application needs no display and the environment of the test
        // process stays as it was.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const std::string program = executable();
        execl(program.c_str(), program.c_str(), "--root", root.c_str(), "--state", state.c_str(), static_cast<char*>(nullptr));
        // Reached when the program could not be started. The parent watches the log and not the
        // child, so such a failure shows as a false result after the full wait.
        _exit(127);
    }
    bool up = false;
    // 1200 rounds of 50 milliseconds make about a minute. The loop ends as soon as the line
    // appears.
    for (int wait = 0; wait < 1200 && !up; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        up = read(log).find("- Tessaline 5 is up and running\n") != std::string::npos;
    }
    // The application gets no chance to shut down in its own way, so what the tests read is what
    // it had written while running. Waiting for it afterwards clears the process entry.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return up;
}
} // namespace

TEST(ProcessEntry, AFreshDeviceGetsItsLogFileWithPrefixedLines)
{
    if (!std::filesystem::exists(executable()))
        GTEST_SKIP() << "the application is not built: " << executable();
    // The device root and the state folder are separate, and the log is expected under the state
    // folder. Its Logs folder is left for the application to create.
    test::TemporaryFolder root, state;
    const std::string log = state.file("Logs/tessaline.log");
    ASSERT_TRUE(runUntilUp(root.path().string(), state.path().string(), log)) << read(log);
    const auto lines = ZPLogFile::splitLines(read(log));
    size_t prefixed = 0, plain = 0;
    for (const auto& line : lines) {
        // The prefix is tested first, so a line counts as plain if it begins directly with "- ".
        if (line.starts_with("(*** Tessaline 5 ***) "))
            ++prefixed;
        else if (line.starts_with("- "))
            ++plain;
    }
    // The exact number catches a third unprefixed line as well as a missing one. The next two
    // checks then identify the two lines by their text.
    EXPECT_EQ(plain, 2u) << "the two start-up lines carry no prefix";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("- ") && line.ends_with(" jailbreak detected"); }));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "- Tessaline 5 is up and running"), lines.end());
}

TEST(ProcessEntry, ALongLogIsCutBackAtStart)
{
    if (!std::filesystem::exists(executable()))
        GTEST_SKIP() << "the application is not built: " << executable();
    test::TemporaryFolder root, state;
    const std::string directory = state.file("Logs");
    std::filesystem::create_directories(directory);
    const std::string log = directory + "/tessaline.log";
    {
        std::ofstream out(log);
        // 7000 lines are well over the trim's limit, and the word "old" sets them apart from what
        // the new start writes.
        for (int line = 1; line <= 7000; ++line)
            out << "old " << line << "\n";
    }
    ASSERT_TRUE(runUntilUp(root.path().string(), state.path().string(), log));
    // The trim runs beside the start-up; give it the moment it needs.
    for (int wait = 0; wait < 1200 && read(log).find("old 1\n") != std::string::npos; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string text = read(log);
    EXPECT_EQ(text.find("old 1\n"), std::string::npos);
    EXPECT_EQ(text.find("old 3001\n"), std::string::npos);
    EXPECT_NE(text.find("old 3002\n"), std::string::npos) << "the last 4000 lines of the old log stay";
    EXPECT_NE(text.find("- Tessaline 5 is up and running\n"), std::string::npos) << "and the new start follows them";
}
