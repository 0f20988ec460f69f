#include "engine/postinstall/ZPPostInstallActions.h"

#include "database/packages/ZPRPackages.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/apt/ZPCommandLine.h"
#include "engine/local/ZPPackageDPKGInstallTask.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "engine/tasks/ZPPackageAPTOperationTask.h"
#include "framework/ZPPlatform.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/RootDirectory.h"
#include "platform/Strings.h"
#include "platform/UserPrompts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>


namespace tessaline {

namespace {
constexpr const char* kUICache = "/usr/bin/uicache";
constexpr const char* kKillall = "/usr/bin/killall";
constexpr const char* kSbreload = "/usr/bin/sbreload";
constexpr const char* kRebootProgram = "/sbin/reboot";
constexpr const char* kLaunchctl = "/bin/launchctl";
constexpr const char* kLdid = "/usr/bin/ldid";
constexpr const char* kCommandLog = "/var/log/post-install-commands.log";
// The runner's status for a command it stopped at one of its limits.
constexpr int kRunnerStopped = 124;
// How long past a command's time limit the runner itself is waited for before it is killed.
constexpr long kRunnerGraceSeconds = 5;
constexpr long kDefaultRespringTimeLimit = 15;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool hasControlCharacter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// For the log: a control character could forge lines of its own.
std::string printable(std::string text)
{
    std::replace_if(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
    return text;
}

// Whether the device path names anything in the root, resolved from the root's open folder
// (a link inside it leads within it).
bool existsInRoot(std::string_view devicePath)
{
    struct stat info;
    const auto root = DeviceRoot::directory();
    return root->valid() && root->stat(devicePath, info);
}

// A device executable as one shell word: the root's own file, named by the host path at which the
// runner's sandbox shows the root.
std::string executable(const char* devicePath) { return ZPCommandLine::shellQuoted(DeviceRoot::path(devicePath)); }

// "kill A", "kill A; kill B", "kill -9 A": one killall per "kill", every name quoted. Nothing when
// a word holds control characters or is an option other than a signal ("-9", "-HUP").
std::optional<std::string> killCommand(const std::string& action)
{
    std::string words = action;
    std::replace_if(words.begin(), words.end(), [](char c) { return c == ';' || c == '&' || c == ' ' || c == '\t'; }, ' ');
    std::vector<std::vector<std::string>> commands;
    size_t start = 0;
    while (start < words.size()) {
        size_t end = words.find(' ', start);
        if (end == std::string::npos)
            end = words.size();
        std::string word = words.substr(start, end - start);
        start = end + 1;
        if (word.empty())
            continue;
        if (word == "kill") {
            commands.emplace_back();
            continue;
        }
        if (commands.empty() || hasControlCharacter(word))
            return std::nullopt;
        if (word.front() == '-' && (word.size() < 2 || !std::all_of(word.begin() + 1, word.end(), [](unsigned char c) { return std::isalnum(c); })))
            return std::nullopt;
        commands.back().push_back(word);
    }
    std::string line;
    for (const auto& arguments : commands) {
        if (std::none_of(arguments.begin(), arguments.end(), [](const std::string& word) { return word.front() != '-'; }))
            return std::nullopt;
        if (!line.empty())
            line += "; ";
        line += executable(kKillall);
        for (const auto& argument : arguments)
            line += " " + ZPCommandLine::shellQuoted(argument);
    }
    if (line.empty())
        return std::nullopt;
    return line;
}

std::string standInScript(const std::string& name)
{
    // A maintainer script calls it inside dpkg's change of root, where the root's log has its
    // device path; the runner's own command line sees the root at its host path.
    const std::string record = "{ printf '%s' " + ZPCommandLine::shellQuoted(name)
        + "; for argument in \"$@\"; do printf ' %s' \"$argument\"; done; printf '\\n'; }";
    return "#!/bin/sh\n"
           "# Stand-in for the device's " + name + ": it records the call and changes nothing.\n"
        + record + " 2>/dev/null >> " + ZPCommandLine::shellQuoted(ZPPostInstallActions::commandLogPath()) + " || " + record + " 2>/dev/null >> "
        + ZPCommandLine::shellQuoted(kCommandLog) + "\n"
           "exit 0\n";
}
} // namespace

std::vector<std::string> ZPPostInstallActions::actionsForTask(const std::shared_ptr<ZPTask>& task)
{
    // Only the apt operation task installs from the queue; the local archive install shares its
    // pipeline but never acts.
    if (!task || task->pipelineID() != ZPPipelinePackageAPTInstallOperation || dynamic_cast<ZPPackageDPKGInstallTask*>(task.get()))
        return {};
    // Only what the run actually set up or removed asks for an action: a queue apt refused
    // changed nothing.
    if (auto operation = dynamic_cast<ZPPackageAPTOperationTask*>(task.get()))
        return actionsForIdentifiers(operation->changedIdentifiers());
    return actionsForIdentifiers(ZPAPTManager::queueArray());
}

std::vector<std::string> ZPPostInstallActions::actionsForIdentifiers(const std::vector<std::string>& identifiers)
{
    std::set<std::string> actions;
    for (const auto& identifier : identifiers) {
        auto package = ZPRPackages::sharedPackages().packageWithIdentifier(identifier);
        if (!package)
            continue;
        for (auto& action : actionsForPackage(*package))
            actions.insert(std::move(action));
    }
    return { actions.begin(), actions.end() };
}

std::vector<std::string> ZPPostInstallActions::actionsForPackage(const ZPRPackage& package)
{
    std::vector<std::string> actions;
    if (package.postinstallaction && !package.postinstallaction->empty() && *package.postinstallaction != "uicache")
        actions.push_back(*package.postinstallaction);
    for (const auto& file : package.installedFiles) {
        if (contains(file, "/Library/MobileSubstrate") || contains(file, "/Applications/Tessaline")) {
            actions.push_back(kRespring);
            break;
        }
    }
    for (const auto& file : package.installedFiles) {
        if (contains(file, "/Applications") && contains(file, ".app")) {
            actions.push_back(kUICachePrefix + file.substr(0, file.find(".app") + 4));
            break;
        }
    }
    return actions;
}

bool ZPPostInstallActions::isAcceptableBundlePath(const std::string& devicePath)
{
    if (devicePath.empty() || devicePath.front() != '/' || hasControlCharacter(devicePath))
        return false;
    // A ".." could name a folder outside the device root that happens to exist.
    if (contains(devicePath + "/", "/../"))
        return false;
    return existsInRoot(devicePath);
}

std::optional<std::string> ZPPostInstallActions::commandForAction(const std::string& action)
{
    if (action.rfind("uicache", 0) == 0) {
        const auto tool = ZPPlatform::jailbreakTool();
        if (tool < ZPJailbreakToolUnc0ver || tool > ZPJailbreakToolCheckra1n || action.rfind(kUICachePrefix, 0) != 0)
            return executable(kUICache);
        const std::string path = action.substr(std::string(kUICachePrefix).size());
        if (!isAcceptableBundlePath(path)) {
            ZPLog("Refusing the icon-cache rebuild of a path that is not an application of the device: %s", printable(path).c_str());
            return std::nullopt;
        }
        return executable(kUICache) + " -p " + ZPCommandLine::shellQuoted(path);
    }
    if (action.rfind("kill ", 0) == 0) {
        auto command = killCommand(action);
        if (!command)
            ZPLog("Refusing the post-install action %s", printable(action).c_str());
        return command;
    }
    // Anything else, among it an action that only mentions "uicache" somewhere, runs nothing.
    return std::nullopt;
}

std::string ZPPostInstallActions::respringCommand()
{
    if (existsInRoot(kSbreload))
        return executable(kSbreload);
    return executable(kKillall) + " SpringBoard";
}

std::string ZPPostInstallActions::rebootCommand()
{
    return executable(kRebootProgram);
}

long ZPPostInstallActions::respringTimeLimit()
{
    if (const char* setting = std::getenv("TESSALINE_RESPRING_TIME_LIMIT")) {
        char* end = nullptr;
        const long seconds = std::strtol(setting, &end, 10);
        if (*setting && *end == '\0' && seconds > 0)
            return seconds;
    }
    return kDefaultRespringTimeLimit;
}

std::string ZPPostInstallActions::respringOutcomeText(int status)
{
    if (status == 0)
        return ZPLocalizedString("The desktop shell was restarted.");
    if (status == kNotStarted)
        return ZPLocalizedString("The desktop shell could not be restarted: its command could not be started.");
    if (status == kDidNotFinish)
        return stringWithFormatArguments(ZPLocalizedString("The desktop shell could not be restarted: its command did not finish within %@ seconds and was stopped."),
            { std::to_string(respringTimeLimit()) });
    return stringWithFormatArguments(ZPLocalizedString("The desktop shell could not be restarted: its command ended with status %@."),
        { std::to_string(status) });
}

void ZPPostInstallActions::launchRespringCommand(std::function<int(const std::string&)> run, std::function<void(int)> completion)
{
    // The root's command is a file a package wrote: it may take as long as it likes, and the
    // window must not wait for it.
    Dispatch::global().async([command = respringCommand(), limit = respringTimeLimit(), run = std::move(run), completion = std::move(completion)]() mutable {
        const int status = run ? run(command) : runCommand(command, limit);
        Dispatch::main().async([status, completion = std::move(completion)] {
            // The shell going away and coming back is all a person would otherwise see, or nothing
            // at all when it failed: the outcome is said on the console and in an alert.
            const std::string text = respringOutcomeText(status);
            ZPLog("Respring: %s", text.c_str());
            ZPVerboseLog::postMessage(text, status != 0);
            UserPrompts::showAlert({ ZPLocalizedString("Respring"), text, ZPLocalizedString("OK") });
            if (completion)
                completion(status);
        });
    });
}

void ZPPostInstallActions::launchRebootCommand(std::function<int(const std::string&)> run)
{
    Dispatch::global().async([command = rebootCommand(), limit = respringTimeLimit(), run = std::move(run)] {
        const int status = run ? run(command) : runCommand(command, limit);
        if (status != 0)
            ZPLog("Reboot: the command ended with status %d", status);
    });
}

namespace {
// Waits for the child until `deadline`; kills it when it is still running then. Its wait status,
// and whether it ended by itself.
bool waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status)
{
    const int pidDescriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = true;
    if (pidDescriptor >= 0) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                ended = false;
                break;
            }
            pollfd descriptor { pidDescriptor, POLLIN, 0 };
            const int ready = ::poll(&descriptor, 1, static_cast<int>(std::min<long long>(left, 60'000)));
            if (ready > 0)
                break;
            if (ready < 0 && errno != EINTR)
                break;
        }
        ::close(pidDescriptor);
    }
    if (!ended)
        ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return ended;
}
} // namespace

int ZPPostInstallActions::runCommand(const std::string& commandLine, long timeLimitSeconds)
{
    // Always the runner, never a shell of our own: the root's commands are files a package can
    // replace, and only the runner's sandbox keeps what they do inside the device root.
    // Nothing here reports on a status descriptor, and the runner gets its fixed environment.
    auto words = ZPAPTManager::runnerArguments(commandLine, -1);
    auto environment = ZPAPTManager::runnerEnvironment();
    if (timeLimitSeconds > 0) {
        // The runner stops the command (and all it started) at its own time limit.
        std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("TESSALINE_RUNNER_TIME_LIMIT="); });
        environment.push_back("TESSALINE_RUNNER_TIME_LIMIT=" + std::to_string(timeLimitSeconds));
    }
    std::vector<char*> environmentPointers;
    for (auto& entry : environment)
        environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);
    const std::string runner = words.front();
    std::vector<char*> arguments;
    for (auto& word : words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (int error = ::posix_spawn(&pid, runner.c_str(), nullptr, nullptr, arguments.data(), environmentPointers.data()); error != 0) {
        ZPLog("Cannot start the runner %s: %s", runner.c_str(), std::strerror(error));
        return kNotStarted;
    }
    int status = 0;
    if (timeLimitSeconds > 0) {
        if (!waitUntil(pid, started + std::chrono::seconds(timeLimitSeconds + kRunnerGraceSeconds), status)) {
            ZPLog("The post-install command %s was still running %ld seconds after its time limit; the runner was killed",
                printable(commandLine).c_str(), kRunnerGraceSeconds);
            return kDidNotFinish;
        }
    } else {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }
    int result = WIFEXITED(status) ? WEXITSTATUS(status) : kNotStarted;
    // The runner's stop at the time limit, not a command that chose that status early.
    if (timeLimitSeconds > 0 && result == kRunnerStopped && std::chrono::steady_clock::now() - started >= std::chrono::seconds(timeLimitSeconds))
        result = kDidNotFinish;
    if (result != 0)
        ZPLog("The post-install command %s ended with status %d", printable(commandLine).c_str(), result);
    return result;
}

void ZPPostInstallActions::launchPIA()
{
    auto& pipeline = ZPPipelineManager::sharedManager();
    auto actions = pipeline.piaArray();
    pipeline.setPiaArray({});
    launchActions(std::move(actions), pipeline.showPIAAlert());
}

void ZPPostInstallActions::launchActions(std::set<std::string> actions, bool showAlert)
{
    if (actions.count(kRespring) && actions.count(kReboot))
        actions.erase(kRespring);
    installDeviceRootCommands();

    bool respring = false;
    bool reboot = false;
    for (const auto& action : actions) {
        if (action == kRespring) {
            respring = true;
            continue;
        }
        if (action == kReboot) {
            reboot = true;
            continue;
        }
        if (auto command = commandForAction(action))
            runCommand(*command);
    }

    if (!showAlert) {
        ZPVerboseLog::postActionButton(reboot ? "Reboot" : respring ? "Respring" : "None");
        return;
    }
    if (!respring && !reboot)
        return;
    UserCardRequest card;
    card.title = ZPLocalizedString("Post Install Action");
    card.numberOfButtons = 2;
    card.closeText = ZPLocalizedString("Later");
    if (reboot) {
        card.message = ZPLocalizedString("Do you want to reboot now or later?");
        card.otherText = ZPLocalizedString("Reboot now");
        card.otherAction = [] { launchRebootCommand(); };
    } else {
        card.message = ZPLocalizedString("Do you want to respring now or later?");
        card.otherText = ZPLocalizedString("Respring now");
        card.otherAction = [] { launchRespringCommand(); };
    }
    UserPrompts::showCard(std::move(card));
}

// The host path at which the commands, run in the runner's sandbox, append to the log.
std::string ZPPostInstallActions::commandLogPath()
{
    return DeviceRoot::path(kCommandLog);
}

std::optional<ZPError> ZPPostInstallActions::installDeviceRootCommands()
{
    if (DeviceRoot::root().empty())
        return std::nullopt;
    const std::pair<const char*, const char*> commands[] = {
        { kSbreload, "sbreload" }, { kUICache, "uicache" }, { kKillall, "killall" }, { kRebootProgram, "reboot" }, { kLaunchctl, "launchctl" },
        { kLdid, "ldid" },
    };
    FileSystem::createDirectories(DeviceRoot::location(FileSystem::deletingLastPathComponent(kCommandLog)));
    for (const auto& [devicePath, name] : commands) {
        if (existsInRoot(devicePath))
            continue;
        const auto root = DeviceRoot::directory();
        const std::string devicePathText = devicePath;
        const std::string folder = devicePathText.substr(0, devicePathText.rfind('/'));
        if (!root->makeDirectories(folder))
            return ZPError::make(1, std::string("Cannot create the folder of ") + devicePath);
        if (!root->writeFile(devicePath, standInScript(name), 0755))
            return ZPError::make(1, std::string("Cannot write ") + devicePath + ": " + std::strerror(errno));
    }
    return std::nullopt;
}

} // namespace tessaline
