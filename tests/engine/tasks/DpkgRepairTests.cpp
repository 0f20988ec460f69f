// A package whose maintainer script fails, through the queue's road on a real device root with
// the real apt-get and dpkg: the record says it needs repair, every error that dpkg's half-done
// package causes names it, and the repair task ("dpkg --configure -a" through the runner) finishes
// it once its script can run. CTest runs these as root and again as an ordinary user.

#include "database/packages/ZPRPackages.h"
#include "engine/apt/ZPCommandLine.h"
#include "engine/tasks/ConfinementFixture.h"
#include "engine/tasks/ZPPackageRepairTask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

using namespace tessaline;
using namespace tessaline::test;

namespace {

// The postinst fails until the marker exists inside the device root.
constexpr const char* kMarker = "/etc/flaky-may-start";
const std::string kFlakyPostinst = std::string("if [ ! -e ") + kMarker + " ]; then echo 'flaky is not ready'; exit 1; fi; echo 'flaky started'";

class DpkgRepair : public Confinement {
protected:
    struct Repair {
        bool succeeded = false;
        std::string console;
        std::string error;
    };

    // Queues the repair task as the details page does and waits for its end.
    Repair repair()
    {
        Repair outcome;
        auto console = NotificationCenter::defaultCenter().addObserver("UpdateVerboseView", [&](const Notification& n) {
            if (n.userInfo.count("Message"))
                outcome.console += n.userInfo.at("Message").stringValue() + "\n";
        });
        const size_t before = notifications(ZPPipelineTaskFinishedNotification, "Repair-").size();
        EXPECT_TRUE(ZPPackageRepairTask::queueRepair("flaky"));
        EXPECT_TRUE(runMainLoopUntil([&] { return notifications(ZPPipelineTaskFinishedNotification, "Repair-").size() > before; }, 120))
            << "the repair never ended";
        runMainLoopFor(0.1);
        NotificationCenter::defaultCenter().removeObserver(console);
        auto finished = notifications(ZPPipelineTaskFinishedNotification, "Repair-");
        if (finished.size() <= before)
            return outcome;
        outcome.succeeded = finished.back().userInfo.at(ZPPipelineUserInfoSuccess).boolValue();
        if (finished.back().userInfo.count(ZPPipelineUserInfoError))
            if (auto error = finished.back().userInfo.at(ZPPipelineUserInfoError).object<ZPError>())
                outcome.error = error->localizedDescription;
        return outcome;
    }

    std::optional<ZPRPackage> record(const std::string& identifier) { return ZPRPackages::sharedPackages().packageWithIdentifier(identifier); }
};

} // namespace

TEST_F(DpkgRepair, AFailedScriptIsNamedInEveryLaterErrorAndTheRepairFinishesThePackage)
{
    const std::string subprocessOnly = "Sub-process /usr/bin/dpkg returned an error code (1)";

    // The package's own install: its script fails, and the error names it.
    auto first = install({ .package = "flaky", .version = "1.0", .postinst = kFlakyPostinst });
    EXPECT_FALSE(first.succeeded);
    EXPECT_TRUE(contains(first.error, "flaky: ")) << first.error;
    EXPECT_TRUE(contains(installedOnRoot(), "flaky install ok half-configured")) << installedOnRoot();
    ASSERT_TRUE(record("flaky"));
    EXPECT_EQ(record("flaky")->isInstalled, true);
    EXPECT_EQ(record("flaky")->dpkgState, "half-configured");
    EXPECT_TRUE(record("flaky")->needsRepair());

    // A later install of another package: apt has dpkg try the half-done one again, and the
    // error names that package, not only apt's line about dpkg's exit status.
    auto later = install({ .package = "bystander", .version = "1.0" });
    EXPECT_TRUE(contains(installedOnRoot(), "bystander install ok installed")) << installedOnRoot() << later.output;
    if (!later.succeeded) {
        EXPECT_TRUE(contains(later.error, "flaky")) << later.error;
        EXPECT_TRUE(contains(later.error, "\nflaky: ")) << "the package's own line: " << later.error;
    }
    ASSERT_TRUE(record("bystander"));
    EXPECT_FALSE(record("bystander")->needsRepair());
    EXPECT_EQ(record("bystander")->dpkgState, "installed");

    // A repair while the script still fails: the error names the package and its state stays.
    auto failed = repair();
    EXPECT_FALSE(failed.succeeded);
    EXPECT_TRUE(contains(failed.error, "flaky: ")) << failed.error;
    EXPECT_FALSE(contains(failed.error, subprocessOnly)) << failed.error;
    EXPECT_TRUE(contains(failed.console, "flaky is not ready")) << "the console shows dpkg's run live:\n" << failed.console;
    EXPECT_TRUE(record("flaky")->needsRepair());

    // Once the script can run, the repair configures it and the record says it is installed.
    ASSERT_TRUE(FileSystem::createDirectories(DeviceRoot::path("/etc")));
    ASSERT_FALSE(FileSystem::writeAtomically(DeviceRoot::path(kMarker), "ready\n"));
    auto repaired = repair();
    EXPECT_TRUE(repaired.succeeded) << repaired.error << repaired.console;
    EXPECT_TRUE(contains(repaired.console, "flaky started")) << repaired.console;
    EXPECT_TRUE(contains(repaired.console, ZPPackageRepairTask::kDoneText)) << repaired.console;
    EXPECT_TRUE(contains(installedOnRoot(), "flaky install ok installed")) << installedOnRoot();
    ASSERT_TRUE(record("flaky"));
    EXPECT_EQ(record("flaky")->dpkgState, "installed");
    EXPECT_FALSE(record("flaky")->needsRepair());
    EXPECT_EQ(record("flaky")->isInstalled, true);
}

TEST_F(DpkgRepair, ADpkgStoppedBeforeItsReportStillHasThePackageNamedAndRepaired)
{
    // The script ends dpkg itself (as a crash or a power cut would): dpkg reports no error, the
    // package stays half done, and apt's next run refuses to start. The error names the package
    // from the status read after the run, and points at the repair.
    const std::string postinst = std::string("if [ ! -e ") + kMarker + " ]; then kill -9 $PPID; exit 1; fi; echo 'flaky started'";
    auto first = install({ .package = "flaky", .version = "1.0", .postinst = postinst });
    EXPECT_FALSE(first.succeeded);
    EXPECT_TRUE(contains(installedOnRoot(), "flaky install ok half-configured")) << installedOnRoot() << first.output;
    EXPECT_TRUE(contains(first.error, "\nflaky: needs repair (dpkg left it ")) << first.error;
    EXPECT_TRUE(contains(first.error, "Press Repair")) << first.error;
    ASSERT_TRUE(record("flaky"));
    EXPECT_TRUE(record("flaky")->needsRepair());

    auto later = install({ .package = "bystander", .version = "1.0" });
    EXPECT_FALSE(later.succeeded) << later.output;
    EXPECT_TRUE(contains(later.error, "\nflaky: needs repair (dpkg left it ")) << later.error;

    ASSERT_TRUE(FileSystem::createDirectories(DeviceRoot::path("/etc")));
    ASSERT_FALSE(FileSystem::writeAtomically(DeviceRoot::path(kMarker), "ready\n"));
    auto repaired = repair();
    EXPECT_TRUE(repaired.succeeded) << repaired.error << repaired.console;
    EXPECT_TRUE(contains(installedOnRoot(), "flaky install ok installed")) << installedOnRoot();
    EXPECT_FALSE(record("flaky")->needsRepair());

    // With nothing left half done, the next operation runs.
    auto after = install({ .package = "latecomer", .version = "1.0" });
    EXPECT_TRUE(after.succeeded) << after.error << after.output;
    EXPECT_FALSE(contains(after.error, "needs repair")) << after.error;
    EXPECT_TRUE(contains(installedOnRoot(), "latecomer install ok installed")) << installedOnRoot();
}

// The application killed while a package's script runs (as a crash, a forced quit or a logout
// would): the runner it started ends with it, and so do bubblewrap and the script, rather than
// going on unseen and holding dpkg's lock. The next command finishes what dpkg left.
TEST_F(DpkgRepair, TheRunnerEndsWithTheApplicationAndDpkgsLockIsFree)
{
    const std::string started = "/var/sleeper-started";
    const std::string finished = "/var/sleeper-finished";
    const std::string postinst = "[ -e " + started + " ] && exit 0; touch " + started + "; /bin/sleep 3617; touch " + finished;
    const std::string archive = buildDeb(m_folder.path(), { .package = "sleeper", .postinst = postinst });
    ASSERT_TRUE(FileSystem::createDirectories(DeviceRoot::path(DeviceRoot::kTemporary)));
    ASSERT_TRUE(FileSystem::copyFile(archive, DeviceRoot::path("/var/tmp/sleeper.deb")));

    // The stand-in for the application: a shell that starts the runner as the application does
    // (its argument vector, its environment) and waits for it.
    std::vector<std::string> arguments = { "/bin/sh", "-c", "\"$@\"; exit $?", "sh" };
    for (auto& argument : ZPAPTManager::runnerArguments("dpkg -i " + ZPCommandLine::shellQuoted(DeviceRoot::path("/var/tmp/sleeper.deb")), -1))
        arguments.push_back(argument);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    auto environment = ZPAPTManager::runnerEnvironment();
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t application = 0;
    ASSERT_EQ(::posix_spawn(&application, "/bin/sh", nullptr, nullptr, argv.data(), envp.data()), 0);

    const bool scriptRuns = runMainLoopUntil([&] { return FileSystem::exists(DeviceRoot::path(started)); }, 120);
    ::kill(application, SIGKILL);
    int ignored = 0;
    ::waitpid(application, &ignored, 0);
    ASSERT_TRUE(scriptRuns) << "the package's script never started";

    // Only this user's processes: the same test may run at once as another user.
    const std::string leftRunning = "pgrep -u " + std::to_string(::getuid()) + " -f '/bin/[s]leep 3617|[s]leeper[.]deb' || true";
    std::string left = "x";
    EXPECT_TRUE(runMainLoopUntil([&] { left = hostCommand(leftRunning).value_or("x"); return left.empty(); }, 60))
        << "still running after the application ended: " << left;

    // What the next start looks for: dpkg left the package half done.
    const auto unfinished = ZPAPTManager::unfinishedPackages();
    EXPECT_NE(std::find(unfinished.begin(), unfinished.end(), std::pair<std::string, std::string>("sleeper", "half-configured")), unfinished.end())
        << installedOnRoot();

    // dpkg's lock is free: the next command finishes the package's setup, which the script
    // never did itself.
    auto configured = ZPAPTManager::runAsRoot("dpkg --status-fd 3 --configure -a");
    EXPECT_EQ(configured.status, 0) << configured.output;
    EXPECT_TRUE(contains(installedOnRoot(), "sleeper install ok installed")) << installedOnRoot();
    EXPECT_FALSE(FileSystem::exists(DeviceRoot::path(finished)));
    EXPECT_TRUE(ZPAPTManager::unfinishedPackages().empty());
    EXPECT_FALSE(ZPAPTManager::dpkgWasInterrupted());
}
