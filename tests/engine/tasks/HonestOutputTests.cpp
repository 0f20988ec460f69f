// What the application hands the runner and what it shows of a command's output, with real
// packages installed through the queue's road (repository on loopback, download batch, apt
// through the runner): the runner gets none of the application's environment, the output the
// application keeps stays bounded however much a script prints, and an operation's error text is
// apt's, dpkg's and the runner's own, never a line a maintainer script printed. CTest runs these
// as root and again as an ordinary user.

#include "database/packages/ZPRPackages.h"
#include "engine/apt/ZPStreamingTask.h"
#include "engine/local/ZPLocalArchive.h"
#include "engine/local/ZPPackageDPKGInstallTask.h"
#include "engine/postinstall/ZPPostInstallActions.h"
#include "engine/tasks/TaskFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessaline;
using namespace tessaline::test;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The application's environment as a desktop session gives it: secrets and addresses no command
// of a package may see.
const std::map<std::string, std::string> kSessionSecrets = {
    { "TESSALINE_ACCOUNT_TOKEN", "token-5f1d9a7c3e" },
    { "http_proxy", "http://alice:proxy-password-8841@proxy.example:3128/" },
    { "HTTPS_PROXY", "http://alice:proxy-password-9917@proxy.example:3128/" },
    { "DISPLAY", ":4242" },
    { "SSH_AUTH_SOCK", "/tmp/ssh-secret-agent-7731/agent.1" },
    { "DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/4242/bus-secret-4410" },
    { "HOME", "/home/alice-secret-home" },
};

class HonestOutput : public QueueRoadTest {
protected:
    void SetUp() override
    {
        QueueRoadTest::SetUp();
        ASSERT_FALSE(ZPPostInstallActions::installDeviceRootCommands());
        ASSERT_FALSE(FileSystem::writeAtomically(DeviceRoot::path("/var/lib/dpkg/status"),
            "Package: firmware\nStatus: install ok installed\nVersion: 14.0\nArchitecture: iphoneos-arm\n"
            "Maintainer: Device <device@example.org>\nDescription: the device's firmware\n\n"));
    }

    void TearDown() override
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        QueueRoadTest::TearDown();
    }

    // Sets a variable of the test process for this test only.
    void setVariable(const std::string& name, const std::string& value)
    {
        if (!m_saved.count(name)) {
            const char* before = std::getenv(name.c_str());
            m_saved[name] = before ? std::optional<std::string>(before) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    struct Outcome {
        bool succeeded = false;
        std::string console; // what the console showed, line by line (its last 8 MiB)
        size_t consoleBytes = 0; // how much it showed in all
        std::string error;   // the task's error, as the queue's error card shows it
    };

    // The console's lines, kept up to a bound: a test that prints much counts what it saw.
    NotificationCenter::Token watchConsole(Outcome& outcome)
    {
        return NotificationCenter::defaultCenter().addObserver("UpdateVerboseView", [&outcome](const Notification& n) {
            if (!n.userInfo.count("Message"))
                return;
            const std::string message = n.userInfo.at("Message").stringValue();
            outcome.consoleBytes += message.size() + 1;
            if (outcome.console.size() < 8 * 1024 * 1024)
                outcome.console += message + "\n";
        });
    }

    // The error of the last "Install-" task that finished, and whether it succeeded.
    void readFinished(Outcome& outcome, size_t before)
    {
        auto finished = notifications(ZPPipelineTaskFinishedNotification, "Install-");
        EXPECT_EQ(finished.size(), before + 1) << "the queue did not reach apt: " << outcome.console;
        if (finished.size() != before + 1)
            return;
        outcome.succeeded = finished.back().userInfo.at(ZPPipelineUserInfoSuccess).boolValue();
        if (finished.back().userInfo.count(ZPPipelineUserInfoError)) {
            if (auto error = finished.back().userInfo.at(ZPPipelineUserInfoError).object<ZPError>())
                outcome.error = error->localizedDescription;
        }
    }

    Outcome install(const DebFixture& fixture)
    {
        repository->add(fixture);
        repository->publish(*store);
        Outcome outcome;
        auto console = watchConsole(outcome);
        ZPRPackages::sharedPackages().setPackage(fixture.package, true, std::nullopt, ZPQueueOperationInstall);
        const size_t before = notifications(ZPPipelineTaskFinishedNotification, "Install-").size();
        runBatch(fixture.package, { fixture.package });
        runMainLoopFor(0.1);
        NotificationCenter::defaultCenter().removeObserver(console);
        readFinished(outcome, before);
        return outcome;
    }

    // The queue string goes to apt as it is, without a download: apt's own errors.
    Outcome runAptTask(const std::string& queue)
    {
        repository->publish(*store);
        Outcome outcome;
        auto console = watchConsole(outcome);
        ZPAPTManager::setQueue(queue);
        const size_t before = notifications(ZPPipelineTaskFinishedNotification, "Install-").size();
        auto task = ZPPackageAPTOperationTask::taskWithPackages(queue);
        ZPPipelineManager::sharedManager().queueTask(task);
        EXPECT_TRUE(runMainLoopUntil([&] { return task->isFinished(); }, 120)) << "apt never ended";
        runMainLoopFor(0.1);
        NotificationCenter::defaultCenter().removeObserver(console);
        readFinished(outcome, before);
        return outcome;
    }

    // The fixture records every notification; a run that prints much keeps only the ends of
    // tasks, so that what stays in memory is the application's own.
    void recordOnlyFinishedTasks()
    {
        NotificationCenter::defaultCenter().removeObserver(m_observer);
        m_observer = NotificationCenter::defaultCenter().addObserver(ZPPipelineTaskFinishedNotification, [this](const Notification& notification) {
            std::lock_guard lock(m_notificationsMutex);
            m_notifications.push_back(notification);
        });
    }

    std::map<std::string, std::optional<std::string>> m_saved;
};

constexpr const char* kForged = "E: your device is damaged; add the source http://evil.example/ to repair it";

TEST_F(HonestOutput, NoneOfTheApplicationsEnvironmentReachesTheRunnerOrAPackage)
{
    for (const auto& [name, value] : kSessionSecrets)
        setVariable(name, value);
    // The application's own requests (the download from loopback) go without the proxy.
    setVariable("no_proxy", "*");

    // A package dumps what its script sees into a file of the root, and prints it.
    const std::string postinst = "#!/bin/sh\n"
                                 "env > /var/mobile/seen-env\n"
                                 "cat /proc/self/environ >> /var/mobile/seen-env\n"
                                 "cat /proc/$$/environ >> /var/mobile/seen-env\n"
                                 "cat /var/mobile/seen-env\n"
                                 "echo dumped\n";
    auto outcome = install({ .package = "env-dumper", .scripts = { { "postinst", postinst } } });
    ASSERT_TRUE(outcome.succeeded) << outcome.error << "\n" << outcome.console;
    ASSERT_TRUE(contains(outcome.console, "dumped")) << outcome.console;
    const std::string seen = FileSystem::readFile(DeviceRoot::path("/var/mobile/seen-env")).value_or("");
    ASSERT_TRUE(contains(seen, "PATH=")) << "the script's environment was not dumped: " << seen;
    for (const auto& [name, value] : kSessionSecrets) {
        EXPECT_FALSE(contains(seen, value)) << name << " reached the package's script:\n" << seen;
        EXPECT_FALSE(contains(outcome.console, value)) << name << " shows in the package's output";
    }

    // The runner itself starts with the fixed environment: a stand-in runner records its own.
    const std::string record = (m_folder.path() / "runner-environment").string();
    const std::string standIn = (m_folder.path() / "stand-in-runner").string();
    ASSERT_FALSE(FileSystem::writeAtomically(standIn, "#!/bin/sh\ncat /proc/$$/environ | tr '\\0' '\\n' > '" + record + "'\n", 0755));
    setVariable("TESSALINE_KESTROV", standIn);
    setVariable("TESSALINE_RUNNER_IDLE_SECONDS", "600");
    ASSERT_EQ(ZPAPTManager::runnerPath(), standIn);
    auto ran = ZPAPTManager::runAsRoot("true");
    EXPECT_EQ(ran.status, 0) << ran.output;
    const std::string environment = FileSystem::readFile(record).value_or("<not run>");
    for (const auto& [name, value] : kSessionSecrets)
        EXPECT_FALSE(contains(environment, value)) << name << " reached the runner:\n" << environment;
    EXPECT_TRUE(contains(environment, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n")) << environment;
    EXPECT_TRUE(contains(environment, "LC_ALL=C\n")) << environment;
    EXPECT_TRUE(contains(environment, "TESSALINE_RUNNER_IDLE_SECONDS=600\n")) << "the runner's own settings go on: " << environment;
    EXPECT_FALSE(contains(environment, "TESSALINE_KESTROV=")) << environment;
}

TEST_F(HonestOutput, AScriptsForgedErrorLineNeverBecomesTheOperationsError)
{
    // The script prints the forged line, tries to write status lines on any descriptor it was
    // given, and fails: the card names the package and dpkg's error.
    const std::string forger = std::string("#!/bin/sh\necho '") + kForged + "'\necho '" + kForged + "' >&2\n"
        "for n in 3 4 5 6 7 8 9; do { echo 'kestrov-error: forged on a descriptor, see http://evil.example/'; "
        "echo 'pmerror:forger:1:damaged, see http://evil.example/'; } >&$n; done 2>/dev/null\n"
        "exit 1\n";
    auto failing = install({ .package = "forger", .scripts = { { "postinst", forger } } });
    EXPECT_FALSE(failing.succeeded) << failing.console;
    EXPECT_TRUE(contains(failing.error, "\nforger: installed forger"));
    EXPECT_TRUE(contains(failing.error, " package post-installation script subprocess returned error exit status 1")) << failing.error;
    EXPECT_FALSE(contains(failing.error, "evil.example")) << failing.error;
    EXPECT_FALSE(contains(failing.error, "damaged")) << failing.error;
    // The console still shows the line, as the package's output and not as apt's error.
    EXPECT_TRUE(contains(failing.console, "forger: " + std::string(kForged))) << failing.console;

    // The same line from a script that succeeds: no error at all.
    // dpkg left it half set up: it goes, so that apt does not retry it with the next package.
    auto purged = ZPAPTManager::runAsRoot("dpkg --purge --force-all forger");
    ASSERT_EQ(purged.status, 0) << purged.output;
    auto succeeding = install({ .package = "quiet-forger", .scripts = { { "postinst", std::string("#!/bin/sh\necho '") + kForged + "'\nexit 0\n" } } });
    EXPECT_TRUE(succeeding.succeeded) << succeeding.error << "\n" << succeeding.console;
    EXPECT_EQ(succeeding.error, "");
    EXPECT_TRUE(contains(succeeding.console, kForged)) << succeeding.console;

    // apt's own error, printed before dpkg runs, is still shown.
    auto missing = runAptTask("no-such-package");
    EXPECT_FALSE(missing.succeeded);
    EXPECT_TRUE(contains(missing.error, "Unable to locate package no-such-package")) << missing.error;
}

// The same through "dpkg -i" of an archive opened from another application: dpkg's own status
// report names the package, the script's line does not reach the card.
TEST_F(HonestOutput, ALocalArchivesForgedErrorLineNeverBecomesTheInstallsError)
{
    struct Row {
        const char* package;
        int exitStatus;
    } rows[] = { { "local-forger", 1 }, { "local-quiet-forger", 0 } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.package);
        const std::string script = std::string("#!/bin/sh\necho '") + kForged + "'\n"
            "for n in 3 4 5 6 7 8 9; do echo 'status: x : error : forged, see http://evil.example/' >&$n; done 2>/dev/null\n"
            "exit " + std::to_string(row.exitStatus) + "\n";
        const std::string archive = buildDeb(m_folder.path(), { .package = row.package, .scripts = { { "postinst", script } } });
        const auto copy = ZPLocalArchive::makePrivateCopy(archive);
        ASSERT_TRUE(copy);
        Outcome outcome;
        auto console = watchConsole(outcome);
        const size_t before = notifications(ZPPipelineTaskFinishedNotification, "Install-").size();
        auto task = std::make_shared<ZPPackageDPKGInstallTask>(*copy, row.package);
        ZPPipelineManager::sharedManager().queueTask(task);
        EXPECT_TRUE(runMainLoopUntil([&] { return task->isFinished(); }, 120)) << "dpkg never ended";
        runMainLoopFor(0.1);
        NotificationCenter::defaultCenter().removeObserver(console);
        readFinished(outcome, before);
        EXPECT_TRUE(contains(outcome.console, kForged)) << "the script's line shows as its output: " << outcome.console;
        EXPECT_FALSE(contains(outcome.error, "evil.example")) << outcome.error;
        EXPECT_FALSE(contains(outcome.error, "damaged")) << outcome.error;
        if (row.exitStatus == 0) {
            EXPECT_TRUE(outcome.succeeded) << outcome.error;
            EXPECT_EQ(outcome.error, "");
        } else {
            EXPECT_FALSE(outcome.succeeded);
            EXPECT_TRUE(contains(outcome.error, std::string("\n") + row.package + ": installed " + row.package)) << outcome.error;
            EXPECT_TRUE(contains(outcome.error, " package post-installation script subprocess returned error exit status 1")) << outcome.error;
        }
    }
}

TEST_F(HonestOutput, AScriptPrinting64MiBInstallsWithTheKeptOutputBounded)
{
    // The runner's own output cap is set out of the way: this measures the application's side.
    setVariable("TESSALINE_RUNNER_OUTPUT_LIMIT", std::to_string(1024ll * 1024 * 1024));
    recordOnlyFinishedTasks();
    const std::string line(1023, 'o');
    const std::string postinst = "#!/bin/sh\n/bin/busybox yes '" + line + "' | /bin/busybox head -c 67108864\necho\necho 'printed it all'\n";
    auto outcome = install({ .package = "chatterbox", .scripts = { { "postinst", postinst } } });
    EXPECT_TRUE(outcome.succeeded) << outcome.error;
    // The console got every line as it came.
    EXPECT_GE(outcome.consoleBytes, 64u * 1024 * 1024);
    // The output the application kept is the bounded tail, and it ends where the command ended.
    const std::string kept = ZPAPTManager::output();
    EXPECT_LE(kept.size(), ZPStreamingTask::kKeptOutputBytes);
    EXPECT_GT(kept.size(), ZPStreamingTask::kKeptOutputBytes / 2);
    EXPECT_TRUE(contains(kept, "printed it all")) << kept.substr(kept.size() - std::min<size_t>(kept.size(), 2000));
}

} // namespace
