/*
 * Runs real shell commands and dpkg through ZPAPTManager's static calls, then compares the
 * returned result, the streamed chunks, the stored status and output, and the files left on disk.
 * The process has one command slot, so a call made while another command runs comes back at once
 * as busy. The stored status and output belong to the latest run, which is why tests read them
 * before starting another command. Values that fail their check are refused before a shell sees
 * them, yet the caller's block still gets its final call.
 */
#include "engine/apt/ZPAPTManager.h"
#include "engine/fixtures/EngineFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

using namespace tessaline;
using namespace tessaline::test;

namespace {

class RunnerTest : public DeviceRootTest { };

TEST_F(RunnerTest, CommandOutputAndStatusPassThroughTheRunner)
{
    std::vector<std::string> chunks;
    int finalStatus = -1;
    bool completionRan = false;
    // Writing to both streams and ending with 3 shows in one run that standard error is merged
    // into the output in order, that the locale is forced to C, and that the exit status is kept.
    auto result = ZPAPTManager::runAsRoot("echo one; echo two >&2; echo \"LC_ALL=$LC_ALL\"; exit 3",
        [&](const std::string& chunk, const std::string&, bool finished, int status) {
            if (finished)
                finalStatus = status;
            else
                chunks.push_back(chunk);
        },
        [&] { completionRan = true; });
    EXPECT_FALSE(result.busy);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.output, "one\ntwo\nLC_ALL=C\n");
    EXPECT_EQ(finalStatus, 3);
    EXPECT_TRUE(completionRan);
    EXPECT_EQ(ZPAPTManager::status(), 3);
    EXPECT_EQ(ZPAPTManager::output(), "one\ntwo\nLC_ALL=C\n");
    std::string joined;
    // A chunk comes without its final newline, so one is put back. The comparison then holds
    // however many lines a chunk spans.
    for (auto& chunk : chunks)
        joined += chunk + "\n";
    EXPECT_EQ(joined, "one\ntwo\nLC_ALL=C\n");

    // A silent success gives an empty string, which callers can tell from the nullopt of a busy
    // slot.
    EXPECT_EQ(ZPAPTManager::resultsForCommandAsRoot("true"), "");
}

TEST_F(RunnerTest, ASecondCommandGetsTheBusyTextAtOnceAndNeverRuns)
{
    const std::string marker = (m_folder.path() / "second-ran").string();
    // Set from the first command's update block while this thread polls it, hence atomic.
    std::atomic<bool> firstStarted = false;
    std::thread first([&] {
        // The echo signals that the command holds the slot. The sleep leaves about a second for
        // the checks before the join, and 4 is a status that can be recognised afterwards.
        ZPAPTManager::runAsRoot("echo started; sleep 1; exit 4",
            [&](const std::string&, const std::string&, bool finished, int) {
                if (!finished)
                    firstStarted = true;
            });
    });
    while (!firstStarted)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    EXPECT_TRUE(ZPAPTManager::running());
    EXPECT_EQ(ZPAPTManager::status(), ZPAPTManager::kStatusRunning);

    auto busy = ZPAPTManager::runAsRoot("touch '" + marker + "'");
    EXPECT_TRUE(busy.busy);
    EXPECT_EQ(busy.output, std::string("APT is busy, you can only run one APT operation at a time.") + std::string(32, ' ')
            + "Please wait for the process to finish before starting a new one");
    EXPECT_EQ(ZPAPTManager::resultsForCommandAsRoot("true"), std::nullopt);

    // An operation's caller waiting for the final call is released, and sees the slot was busy.
    bool finalCall = false;
    // Starts at 0, so the check below fails unless the block was handed a nonzero status.
    int finalStatus = 0;
    auto outcome = ZPAPTManager::hold("a", [&](const std::string&, const std::string&, bool finished, int status) {
        finalCall = finished;
        finalStatus = status;
    });
    EXPECT_EQ(outcome, ZPAPTOutcome::Busy);
    EXPECT_TRUE(finalCall);
    EXPECT_NE(finalStatus, 0);

    // With the slot taken, the tree is still filled from the queue string: "a" becomes a download,
    // and "b-" loses its minus and becomes a removal of "b". It stays unresolved.
    auto tree = ZPAPTManager::unmetDependenciesForPackages("a b-");
    EXPECT_FALSE(tree.resolved);
    EXPECT_EQ(tree.downloads, std::vector<std::string> { "a" });
    EXPECT_EQ(tree.removes, std::vector<std::string> { "b" });

    first.join();
    EXPECT_FALSE(ZPAPTManager::running());
    // Still the first command's status: the calls turned away in between must not overwrite it.
    EXPECT_EQ(ZPAPTManager::status(), 4);
    EXPECT_FALSE(FileSystem::exists(marker));
}

TEST_F(RunnerTest, ManyThreadsRacingForTheSlotRunOneCommandAtATime)
{
    const std::string counter = (m_folder.path() / "overlap").string();
    // Each command notes if another one was running at the same time.
    const std::string inner = "if [ -e '" + counter + ".lock' ]; then echo overlap >> '" + counter + "'; fi; touch '" + counter
        + ".lock'; sleep 0.2; rm -f '" + counter + ".lock'";
    std::atomic<int> ran = 0, refused = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto result = ZPAPTManager::runAsRoot(inner);
            (result.busy ? refused : ran)++;
        });
    }
    for (auto& thread : threads)
        thread.join();
    // How many commands run depends on scheduling, since a late thread may find the slot free
    // again. One run and seven refusals is as valid as two and six, so only the sum is fixed.
    EXPECT_GE(ran, 1);
    EXPECT_EQ(ran + refused, 8);
    EXPECT_FALSE(FileSystem::exists(counter)) << "two commands ran at once";
}

TEST_F(RunnerTest, AValueFailingItsCheckNeverReachesTheShell)
{
    const std::string marker = (m_folder.path() / "pwned").string();
    // Pasted unquoted into a command line, this would be two commands, and the second would create
    // the marker.
    const std::string evil = "x;touch " + marker;
    // The second value holds no space, so it is a single entry whose version part carries the
    // semicolon. It has to fail on that character and not on how the string is split.
    std::vector<std::function<ZPAPTOutcome(ZPAPTManager::UpdateBlock)>> operations {
        [&](auto block) { return ZPAPTManager::install(evil, block); },
        [&](auto block) { return ZPAPTManager::install("a=1.0;touch" + marker, block); },
        [&](auto block) { return ZPAPTManager::remove(evil, block); },
        [&](auto block) { return ZPAPTManager::hold(evil, block); },
        [&](auto block) { return ZPAPTManager::unhold("a$(touch " + marker + ")", block); },
    };
    for (size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE("operation " + std::to_string(i));
        bool finalCall = false;
        // A refusal still makes the final call with a nonzero status, so a caller waiting for it
        // is released.
        EXPECT_EQ(operations[i]([&](const std::string&, const std::string&, bool finished, int status) {
            finalCall = finished;
            EXPECT_NE(status, 0);
        }),
            ZPAPTOutcome::Refused);
        EXPECT_TRUE(finalCall);
    }
    // Unlike the busy case, a queue string that fails its check is not split into names, so the
    // download list stays empty.
    auto tree = ZPAPTManager::unmetDependenciesForPackages(evil);
    EXPECT_FALSE(tree.resolved);
    EXPECT_TRUE(tree.downloads.empty());
    EXPECT_TRUE(ZPAPTManager::depends(evil).empty());

    // A path is quoted, so whatever it holds is one argument to dpkg.
    const std::string oddPath = (m_folder.path() / "odd $(touch x) `id`'s.deb").string();
    // No such archive was created, so the install fails, and finding the exact name in the output
    // shows that the shell expanded none of it.
    EXPECT_EQ(ZPAPTManager::installDPKG(oddPath, nullptr), ZPAPTOutcome::Failed);
    EXPECT_NE(ZPAPTManager::output().find("odd $(touch x) `id`'s.deb"), std::string::npos) << ZPAPTManager::output();
    EXPECT_FALSE(FileSystem::exists(marker));
}

TEST_F(RunnerTest, PackagesInstallIntoTheDeviceRootAndScriptsStayInside)
{
    // The process id keeps runs apart. The unlink clears a leftover of an earlier process with the
    // same id, which would make the host check below fail.
    const std::string markerName = "tessaline-marker-" + std::to_string(::getpid());
    ::unlink(("/tmp/" + markerName).c_str());
    // A name of this run alone, so the host's dpkg log can be searched for it.
    const std::string goodName = "good" + std::to_string(::getpid());
    // Archives reach the runner from inside the device root, as the application hands them over.
    const auto archives = m_root / "var/tmp";
    // The script names plain /tmp, so where the marker lands tells which root it ran in.
    auto good = buildDeb(archives, { .package = goodName, .postinst = "echo inside > /tmp/" + markerName });
    auto bad = buildDeb(archives, { .package = "bad", .postinst = "echo failing; exit 1" });

    std::string streamed;
    EXPECT_EQ(ZPAPTManager::installDPKG(good, [&](const std::string& chunk, const std::string&, bool, int) { streamed += chunk; }),
        ZPAPTOutcome::Succeeded)
        << ZPAPTManager::output();
    EXPECT_NE(streamed.find("Setting up " + goodName), std::string::npos) << streamed;
    EXPECT_TRUE(FileSystem::exists(DeviceRoot::path("/usr/share/" + goodName + "/README")));
    EXPECT_NE(FileSystem::readFile(DeviceRoot::path("/var/log/dpkg.log")).value_or("").find("install " + goodName), std::string::npos);
    // A host without a dpkg log gives an empty string here and passes.
    EXPECT_EQ(FileSystem::readFile("/var/log/dpkg.log").value_or("").find(goodName), std::string::npos) << "dpkg logged on the host";
    EXPECT_EQ(FileSystem::readFile(DeviceRoot::path("/tmp/" + markerName)).value_or(""), "inside\n");
    EXPECT_FALSE(FileSystem::exists("/tmp/" + markerName)) << "a package script wrote outside the device root";

    EXPECT_EQ(ZPAPTManager::installDPKG(bad, nullptr), ZPAPTOutcome::Failed);
    EXPECT_NE(ZPAPTManager::output().find("failing"), std::string::npos) << ZPAPTManager::output();

    const std::string installed = installedOnRoot();
    EXPECT_NE(installed.find(goodName + " install ok installed"), std::string::npos) << installed;
    // A failing postinst leaves the package unpacked but not configured, so dpkg keeps it in the
    // database and the listing below includes it too.
    EXPECT_NE(installed.find("bad install ok half-configured"), std::string::npos) << installed;
    // The host's own dpkg database never hears of them.
    int hostStatus = 0;
    EXPECT_NE(hostCommand("dpkg-query -W " + goodName, &hostStatus).value_or("").find("no packages found"), std::string::npos);
    EXPECT_NE(hostStatus, 0);

    // dpkg-query through the runner sees the root's database, not the host's.
    auto listed = ZPAPTManager::resultsForCommandAsRoot("dpkg-query -W -f='${Package}\\n'");
    ASSERT_TRUE(listed);
    // The list is ordered by name, so "bad" comes before "good" and its process id.
    EXPECT_EQ(withoutDevicePackages(*listed), "bad\n" + goodName + "\n");
}

TEST_F(RunnerTest, AptConfigThroughTheRunnerReadsThePrivateConfiguration)
{
    auto dump = ZPAPTManager::resultsForCommandAsRoot(
        "apt-config --config-file " + ZPAPTManager::configurationArgument() + " dump");
    ASSERT_TRUE(dump);
    EXPECT_NE(dump->find("Dir::Etc::sourcelist \"" + ZPAPTManager::sourcesListPath() + "\";"), std::string::npos) << *dump;
    // If this pointed outside the device root, apt would work from another system's list of
    // installed packages.
    EXPECT_NE(dump->find("Dir::State::status \"" + DeviceRoot::path("/var/lib/dpkg/status") + "\";"), std::string::npos) << *dump;
    EXPECT_NE(dump->find("APT::Architecture \"iphoneos-arm\";"), std::string::npos) << *dump;
    EXPECT_NE(dump->find("Dir::Log \"" + DeviceRoot::root() + "/var/log/apt\";"), std::string::npos) << *dump;
}

TEST_F(RunnerTest, ACommandsOutputAndTimeAreBoundedAndTheErrorSaysWhich)
{
    struct Row {
        const char* limit;
        const char* command;
        std::string passedOn;    // the command's own output that reached the application
        const char* says;
    };
    // In the first row tr turns zero bytes into x, and 65536 of them are the 64 KiB the message
    // names. In the second, a tick every quarter second gives about eight before the limit.
    const Row rows[] = {
        // Only the bytes within the limit are passed on.
        { "TESSALINE_RUNNER_OUTPUT_LIMIT=65536", "head -c 10000000 /dev/zero | tr '\\0' x; echo never", std::string(65536, 'x'),
            "E: The command printed more than 64 KiB and was stopped.\n" },
        // Never silent for long, but it never ends.
        { "TESSALINE_RUNNER_TIME_LIMIT=2", "while :; do echo tick; sleep 0.25; done", "tick\n", "E: The command ran for more than 2 seconds and was stopped.\n" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.limit);
        const std::string assignment = row.limit;
        // For example, "TESSALINE_RUNNER_TIME_LIMIT=2" splits into the name and "2". The variable
        // is unset right after the command, so a limit does not carry over to the next row.
        const std::string name = assignment.substr(0, assignment.find('='));
        ::setenv(name.c_str(), assignment.substr(name.size() + 1).c_str(), 1);
        auto result = ZPAPTManager::runAsRoot(row.command);
        ::unsetenv(name.c_str());
        // Both limits end with 124, so the closing text is what tells them apart.
        EXPECT_EQ(result.status, 124);
        const std::string says = row.says;
        // Shorter output would make the subtraction below wrap around and substr throw, so the
        // test stops here first.
        ASSERT_GE(result.output.size(), says.size()) << result.output;
        EXPECT_EQ(result.output.substr(result.output.size() - says.size()), says) << result.output.substr(0, 512);
        std::string passed = result.output.substr(0, result.output.size() - says.size());
        // The runner's error starts a line of its own after output cut in the middle of one.
        if (!passed.empty() && passed.back() == '\n' && row.passedOn.back() != '\n')
            passed.pop_back();
        // The long output is compared whole, but through a plain boolean, so a failure prints a
        // byte count and not two strings of 64 KiB.
        if (row.passedOn.size() > 1000) {
            EXPECT_TRUE(passed == row.passedOn) << passed.size() << " bytes passed on";
        } else {
            // The number of ticks depends on timing, so only the first one is required.
            EXPECT_EQ(passed.substr(0, row.passedOn.size()), row.passedOn);
        }
        EXPECT_EQ(passed.find("never"), std::string::npos);
    }
    // The next command runs as ever.
    auto next = ZPAPTManager::runAsRoot("echo next");
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.output, "next\n");
}

TEST_F(RunnerTest, RefusesToRunWhenNotInstalledInADeviceRoot)
{
    const std::string copy = (m_folder.path() / "kestrov").string();
    // The copy keeps the runner's bytes and is executable, so its place outside a device root is
    // what differs. The write returns a value that tests false on success.
    ASSERT_FALSE(FileSystem::writeAtomically(copy, FileSystem::readFile(ZPAPTManager::runnerPath()).value_or(""), 0755));
    int status = 0;
    auto output = hostCommand("'" + copy + "' 'echo ran'", &status);
    EXPECT_EQ(status, 126);
    // The newline matters: it matches what echo would print, but not a message that merely quotes
    // the command.
    EXPECT_EQ(output.value_or("").find("ran\n"), std::string::npos);
}

} // namespace
