#include "engine/apt/ZPAPTManager.h"

#include "engine/apt/ZPCommandLine.h"
#include "platform/DevicePackages.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unistd.h>

extern char** environ;

namespace tessaline {

namespace {
struct RunnerState {
    std::atomic<bool> running { false };
    std::mutex mutex;
    // The running or last command's output, bounded as the streaming task bounds its own.
    ZPOutputTail output { ZPStreamingTask::kKeptOutputBytes };
    std::optional<std::string> packaging;
    int status = 0;
};

RunnerState& runner()
{
    static RunnerState* state = new RunnerState;
    return *state;
}

// Hands each line of a chunk to the block.
template <typename Block>
void forEachLine(std::string_view chunk, Block block)
{
    while (true) {
        const size_t end = chunk.find('\n');
        block(chunk.substr(0, end));
        if (end == std::string_view::npos)
            return;
        chunk.remove_prefix(end + 1);
    }
}
} // namespace

ZPAPTManager::RunResult ZPAPTManager::runAsRoot(const std::string& innerCommand, UpdateBlock updateBlock, CompletionBlock completion)
{
    auto& state = runner();
    // Taking the slot is one atomic step: two callers can never both see it free.
    bool expected = false;
    if (!state.running.compare_exchange_strong(expected, true)) {
        if (updateBlock)
            updateBlock(kBusyText, kBusyText, true, kStatusRunning);
        return { true, kBusyText, kStatusRunning, {} };
    }
    {
        std::lock_guard lock(state.mutex);
        state.output.clear();
        state.packaging.reset();
    }
    // The profile may have changed since the last command: apt and dpkg must see the device's
    // own packages as the profile describes them. Holding the slot, no command of ours runs meanwhile.
    bool wroteStatus = false;
    if (auto error = DevicePackages::synchronize(&wroteStatus))
        ZPLog("The device's own packages could not be written: %s", error->localizedDescription.c_str());
    // A status of the same size written within the second of apt's cache would pass for cached.
    if (wroteStatus)
        discardPackageCache();

    RunResult result;
    ZPStreamingTask::Command command;
    command.arguments = runnerArguments(innerCommand);
    command.environment = runnerEnvironment();
    command.statusDescriptor = kStatusDescriptor;
    command.statusBlock = [&](const std::string& line) {
        result.report.addStatusLine(line);
        if (result.report.packagingRan()) {
            std::lock_guard lock(state.mutex);
            state.packaging = result.report.currentPackage();
        }
    };
    ZPStreamingTask::streamingTaskForCommand(command, [&](const std::string& chunk, const std::string& complete, bool finished, int status) {
        if (!finished || !chunk.empty()) {
            forEachLine(chunk, [&](std::string_view line) { result.report.addOutputLine(line); });
            // Appended in place: the output is never copied per chunk.
            std::lock_guard lock(state.mutex);
            state.output.append(chunk);
            state.output.append("\n");
        }
        if (finished) {
            {
                std::lock_guard lock(state.mutex);
                result.output = state.output.text();
                state.status = status;
            }
            ZPLog("FULL OUTPUT: \n%s", result.output.c_str());
            for (const auto& error : result.report.errors())
                ZPLog("The command reported: %s", error.c_str());
            result.status = status;
            if (completion)
                completion();
            state.running = false;
        }
        if (updateBlock)
            updateBlock(chunk, complete, finished, status);
    });
    return result;
}

std::string ZPAPTManager::resultsForCommandAsRoot(const std::string& innerCommand, UpdateBlock updateBlock, CompletionBlock completion)
{
    return runAsRoot(innerCommand, std::move(updateBlock), std::move(completion)).output;
}

std::optional<std::string> ZPAPTManager::resultsForCommandAsRoot(const std::string& innerCommand)
{
    auto result = runAsRoot(innerCommand);
    if (result.busy)
        return std::nullopt;
    return result.output;
}

void ZPAPTManager::runCommandAsRoot(const std::string& innerCommand, UpdateBlock updateBlock, CompletionBlock completion)
{
    runAsRoot(innerCommand, std::move(updateBlock), std::move(completion));
}

std::string ZPAPTManager::output()
{
    std::lock_guard lock(runner().mutex);
    return runner().output.text();
}

std::optional<std::string> ZPAPTManager::packagingPackage()
{
    std::lock_guard lock(runner().mutex);
    return runner().packaging;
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

std::vector<std::string> ZPAPTManager::runnerArguments(const std::string& innerCommand, int statusDescriptor)
{
    const std::string root = DeviceRoot::root();
    std::vector<std::string> arguments = { runnerPath(), "--root", root.empty() ? "/" : root, "--state", DeviceRoot::stateFolder() };
    if (statusDescriptor >= 0) {
        arguments.emplace_back("--status-fd");
        arguments.push_back(std::to_string(statusDescriptor));
    }
    arguments.push_back(innerCommand);
    return arguments;
}

std::vector<std::string> ZPAPTManager::runnerEnvironment()
{
    std::vector<std::string> environment = { "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C" };
    // The runner's own settings, when they are set: its limits, and the bubblewrap it uses.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view variable(*entry);
        if (variable.starts_with("TESSALINE_RUNNER_") || variable.starts_with("TESSALINE_BWRAP="))
            environment.emplace_back(variable);
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    // A build checked by the sanitizers runs a checked runner, which reads their settings.
    for (const char* name : { "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS" }) {
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
#endif
    return environment;
}

std::string ZPAPTManager::displayCommandForInnerCommand(const std::string& innerCommand)
{
    std::string command;
    for (const auto& word : runnerArguments(innerCommand)) {
        const bool plain = word.starts_with("--") || word == std::to_string(kStatusDescriptor);
        command += (command.empty() ? "" : " ") + (plain ? word : ZPCommandLine::shellQuoted(word));
    }
    return command;
}

std::optional<ZPError> ZPAPTManager::installRunner()
{
    // The phone keeps its runner inside the root; a copy is kept there too, but the runner that
    // runs is always the application's own.
    const std::string installed = runnerPath();
    if (installed.empty())
        return ZPError::make(1, "The privileged runner kestrov was not found");
    const auto destination = DeviceRoot::location(DeviceRoot::kRunner);
    auto bytes = FileSystem::readFile(installed);
    if (!bytes)
        return ZPError::make(1, "The privileged runner kestrov cannot be read");
    // The copy in the root is compared, never read past the size of ours: a package may have put
    // anything there.
    if (auto existing = FileSystem::readFile(destination, bytes->size()); existing && *existing == *bytes)
        return std::nullopt;
    FileSystem::createDirectories(DeviceRoot::location(FileSystem::deletingLastPathComponent(DeviceRoot::kRunner)));
    return FileSystem::writeAtomically(destination, *bytes, 0755);
}

} // namespace tessaline
