#include "engine/apt/ZPAPTManager.h"

#include "engine/apt/ZPCommandLine.h"
#include "platform/DevicePackages.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace tessaline {

namespace {
struct RunnerState {
    std::atomic<bool> running { false };
    std::mutex mutex;
    std::string output;
    int status = 0;
};

RunnerState& runner()
{
    static RunnerState* state = new RunnerState;
    return *state;
}
} // namespace

ZPAPTManager::RunResult ZPAPTManager::runAsRoot(const std::string& command, UpdateBlock updateBlock, CompletionBlock completion)
{
    auto& state = runner();
    // Taking the slot is one atomic step: two callers can never both see it free.
    bool expected = false;
    if (!state.running.compare_exchange_strong(expected, true)) {
        if (updateBlock)
            updateBlock(kBusyText, kBusyText, true, kStatusRunning);
        return { true, kBusyText, kStatusRunning };
    }
    {
        std::lock_guard lock(state.mutex);
        state.output.clear();
    }
    // The profile may have changed since the last command: apt and dpkg must see the device's
    // own packages as the profile describes them. Holding the slot, no command of ours runs meanwhile.
    if (auto error = DevicePackages::synchronize())
        ZPLog("The device's own packages could not be written: %s", error->localizedDescription.c_str());

    std::string accumulated;
    bool first = true;
    int exitStatus = 0;
    ZPStreamingTask::streamingTaskForCommand(command, [&](const std::string& chunk, const std::string& complete, bool finished, int status) {
        accumulated = first ? chunk : accumulated + "\n" + chunk;
        first = false;
        {
            std::lock_guard lock(state.mutex);
            state.output = accumulated;
        }
        if (finished) {
            ZPLog("FULL OUTPUT: \n%s", accumulated.c_str());
            {
                std::lock_guard lock(state.mutex);
                state.status = status;
            }
            exitStatus = status;
            if (completion)
                completion();
            state.running = false;
        }
        if (updateBlock)
            updateBlock(chunk, complete, finished, status);
    });
    return { false, accumulated, exitStatus };
}

std::string ZPAPTManager::resultsForCommandAsRoot(const std::string& command, UpdateBlock updateBlock, CompletionBlock completion)
{
    return runAsRoot(command, std::move(updateBlock), std::move(completion)).output;
}

std::optional<std::string> ZPAPTManager::resultsForCommandAsRoot(const std::string& command)
{
    auto result = runAsRoot(command);
    if (result.busy)
        return std::nullopt;
    return result.output;
}

void ZPAPTManager::runCommandAsRoot(const std::string& command, UpdateBlock updateBlock, CompletionBlock completion)
{
    runAsRoot(command, std::move(updateBlock), std::move(completion));
}

std::string ZPAPTManager::output()
{
    std::lock_guard lock(runner().mutex);
    return runner().output;
}

int ZPAPTManager::status()
{
    if (runner().running)
        return kStatusRunning;
    std::lock_guard lock(runner().mutex);
    return runner().status;
}

bool ZPAPTManager::running()
{
    return runner().running;
}

namespace {
// Where the application's own runner lies: $TESSALINE_KESTROV, else a "kestrov" beside the running
// program or in its prefix's libexec folder, else where the build put it. Never a file inside the
// device root, which a package could have written.
std::vector<std::string> runnerCandidates()
{
    std::vector<std::string> candidates;
    if (const char* configured = std::getenv("TESSALINE_KESTROV"); configured && *configured)
        candidates.emplace_back(configured);
    char executable[4096];
    if (ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1); length > 0) {
        executable[length] = '\0';
        const std::string folder = FileSystem::deletingLastPathComponent(executable);
        candidates.push_back(FileSystem::joinPath(folder, "kestrov"));
        candidates.push_back(FileSystem::joinPath(folder, "../libexec/tessaline/kestrov"));
    }
#ifdef TESSALINE_KESTROV_BUILD_PATH
    candidates.emplace_back(TESSALINE_KESTROV_BUILD_PATH);
#endif
    return candidates;
}

bool insideDeviceRoot(const std::string& path)
{
    const std::string root = DeviceRoot::root();
    if (root.empty())
        return false;
    char resolvedRoot[4096];
    char resolvedPath[4096];
    const std::string realRoot = ::realpath(root.c_str(), resolvedRoot) ? resolvedRoot : root;
    const std::string realPath = ::realpath(path.c_str(), resolvedPath) ? resolvedPath : path;
    return realPath.compare(0, realRoot.size() + 1, realRoot + "/") == 0;
}
} // namespace

std::string ZPAPTManager::runnerPath()
{
    for (const auto& candidate : runnerCandidates()) {
        if (!insideDeviceRoot(candidate) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

std::string ZPAPTManager::deviceRunnerPath()
{
    return DeviceRoot::path(DeviceRoot::kRunner);
}

std::vector<std::string> ZPAPTManager::runnerArguments(const std::string& innerCommand)
{
    const std::string root = DeviceRoot::root();
    return { runnerPath(), "--root", root.empty() ? "/" : root, "--state", DeviceRoot::stateFolder(), innerCommand };
}

std::string ZPAPTManager::commandForInnerCommand(const std::string& innerCommand)
{
    // Every word is single-quoted: inside double quotes the outer shell would still expand "$"
    // and "`" from a path before the runner ever saw the line.
    std::string command;
    for (const auto& word : runnerArguments(innerCommand))
        command += (command.empty() ? "" : " ") + (word == "--root" || word == "--state" ? word : ZPCommandLine::shellQuoted(word));
    return command;
}

std::optional<ZPError> ZPAPTManager::installRunner()
{
    // The phone keeps its runner inside the root; a copy is kept there too, but the runner that
    // runs is always the application's own.
    const std::string installed = runnerPath();
    if (installed.empty())
        return ZPError::make(1, "The privileged runner kestrov was not found");
    const std::string destination = deviceRunnerPath();
    auto bytes = FileSystem::readFile(installed);
    if (!bytes)
        return ZPError::make(1, "The privileged runner kestrov cannot be read");
    if (auto existing = FileSystem::readFile(destination); existing && *existing == *bytes)
        return std::nullopt;
    FileSystem::createDirectories(FileSystem::deletingLastPathComponent(destination));
    return FileSystem::writeAtomically(destination, *bytes, 0755);
}

} // namespace tessaline
