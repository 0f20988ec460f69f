/*
 * Watches a running sandbox: it passes the command's output on, checks the limits between reads
 * and kills the sandbox when one is exceeded. supervise is a single poll loop that learns the
 * sandbox's first process from bubblewrap's status report, and from it the PID namespace by which
 * the helpers find the sandbox's processes in /proc. Until that namespace is known, only the
 * output limit applies. A stop does not leave the loop; it records the reason, kills, and goes on
 * draining until the pipes close. The limits come from configuredLimits, which lets environment
 * variables replace the defaults.
 */
#include "engine/runner/kestrov/Supervision.h"

#include "engine/runner/kestrov/Runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace tessaline::kestrov {

namespace {

// Unset, empty, zero, negative or partly numeric text gives the fallback: "900" is taken, while
// "15m" and "0" are not.
long long positiveNumber(const char* name, long long fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return *end == '\0' && value > 0 ? value : fallback;
}

// A limit in bytes as people write it: "32 MiB", "64 KiB", "1000 bytes".
std::string sizeText(unsigned long long bytes)
{
    // A larger unit is used only when it divides evenly, so the text stays exact: 33554432 becomes
    // "32 MiB", 1572864 becomes "1536 KiB" and 1500 stays "1500 bytes".
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// A limit in seconds as people write it: "2 hours", "10 minutes", "5 seconds".
std::string durationText(long seconds)
{
    // Same rule as for sizes: 7200 gives "2 hours", 5400 gives "90 minutes" and 90 gives "90
    // seconds".
    const auto counted = [](long count, const char* unit) { return std::to_string(count) + " " + unit + (count == 1 ? "" : "s"); };
    if (seconds >= 3600 && seconds % 3600 == 0)
        return counted(seconds / 3600, "hour");
    if (seconds >= 60 && seconds % 60 == 0)
        return counted(seconds / 60, "minute");
    return counted(seconds, "second");
}

// The number of processes and threads of the whole machine, cheap enough to read every tick.
long machineProcesses()
{
    std::string text;
    if (!readHostFile("/proc/loadavg", text))
        return 0;
    // The fourth field of /proc/loadavg reads like "1/80", runnable over existing, and the number
    // after the slash is the one wanted. A failure gives 0, which supervise takes as no growth.
    const size_t slash = text.find('/');
    return slash == std::string::npos ? 0 : std::strtol(text.c_str() + slash + 1, nullptr, 10);
}

// The link's text looks like "pid:[4026531836]", and equal text means the same namespace. The
// result is empty when the process is gone or its link may not be read.
std::string namespaceOf(pid_t pid)
{
    char target[64];
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/pid";
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return "";
    target[length] = '\0';
    return target;
}

// The processes of the sandbox (its PID namespace); at most `limit` + 1 are looked at.
std::vector<pid_t> sandboxProcesses(const std::string& pidNamespace, size_t limit)
{
    std::vector<pid_t> processes;
    DIR* folder = ::opendir("/proc");
    if (!folder)
        return processes;
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (namespaceOf(pid) == pidNamespace) {
            processes.push_back(pid);
            // One more than the limit already proves it exceeded, so the scan need not go on.
            if (processes.size() > limit)
                break;
        }
    }
    ::closedir(folder);
    return processes;
}

// The maintainer script a process of the sandbox runs ("/var/lib/dpkg/info/NAME.postinst"), for
// an error that names it.
std::string runningScript(const std::vector<pid_t>& processes)
{
    for (pid_t pid : processes) {
        std::string commandLine;
        if (!readHostFile(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), commandLine))
            continue;
        // The arguments in cmdline are separated by null bytes. For "/bin/sh",
        // "/var/lib/dpkg/info/foo.postinst", "configure", the second word matches.
        for (size_t start = 0; start < commandLine.size();) {
            const size_t end = std::min(commandLine.find('\0', start), commandLine.size());
            const std::string word = commandLine.substr(start, end - start);
            const size_t info = word.find("/var/lib/dpkg/info/");
            // The word ends up in an error message, so line breaks and very long words are passed
            // over. The result starts at the marker, which drops any root path before it.
            if (info != std::string::npos && word.find_first_of("\n\r") == std::string::npos && word.size() < 512)
                return word.substr(info);
            start = end + 1;
        }
    }
    return "";
}

std::string whatRuns(const std::string& script)
{
    return script.empty() ? "The command" : "The package script " + script;
}

// A write may take only part of the bytes, so the rest is offered again. supervise ignores a
// failure and keeps reading, so the command does not block on a full pipe.
bool writeAll(int fd, const char* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

Limits configuredLimits()
{
    // Starts with the defaults, each of which then serves as the fallback for its own variable.
    Limits limits;
    limits.processes = static_cast<long>(positiveNumber("TESSALINE_RUNNER_PROCESS_LIMIT", limits.processes));
    limits.idleSeconds = static_cast<long>(positiveNumber("TESSALINE_RUNNER_IDLE_SECONDS", limits.idleSeconds));
    limits.totalSeconds = static_cast<long>(positiveNumber("TESSALINE_RUNNER_TIME_LIMIT", limits.totalSeconds));
    limits.outputBytes = static_cast<unsigned long long>(positiveNumber("TESSALINE_RUNNER_OUTPUT_LIMIT", static_cast<long long>(limits.outputBytes)));
    limits.freeSpace = static_cast<unsigned long long>(positiveNumber("TESSALINE_RUNNER_FREE_SPACE", static_cast<long long>(limits.freeSpace)));
    limits.freeInodes = static_cast<unsigned long long>(positiveNumber("TESSALINE_RUNNER_FREE_INODES", static_cast<long long>(limits.freeInodes)));
    return limits;
}

unsigned long long freeBytes(const std::string& path)
{
    struct statvfs info;
    // A failed query counts as unlimited, so it cannot stop a command by itself.
    if (::statvfs(path.c_str(), &info) != 0)
        return ~0ull;
    // f_bavail leaves out the blocks kept for root, and it counts in units of f_frsize.
    return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
}

unsigned long long freeInodes(const std::string& path)
{
    struct statvfs info;
    if (::statvfs(path.c_str(), &info) != 0 || info.f_files == 0)
        return ~0ull;
    return static_cast<unsigned long long>(info.f_favail);
}

std::string mebibytes(unsigned long long bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

Stop supervise(pid_t bubblewrap, int statusFd, int outputFd, int errorFd, const Limits& limits)
{
    using Clock = std::chrono::steady_clock;
    Stop stop;
    pid_t sandboxInit = 0;
    std::string pidNamespace;
    // Growth is measured against this reading, because the number covers the whole machine.
    const long machineBaseline = machineProcesses();
    const auto started = Clock::now();
    auto lastOutput = started;
    // Output beyond the limit is never passed on; what came before it is.
    unsigned long long forwarded = 0;
    bool outputCapped = false;
    // poll skips negative descriptors, so an absent error pipe and closed entries can stay in the
    // array.
    pollfd descriptors[3] = { { statusFd, POLLIN, 0 }, { outputFd, POLLIN, 0 }, { errorFd, POLLIN, 0 } };
    const int forwardTo[3] = { -1, STDOUT_FILENO, STDERR_FILENO };
    int open = errorFd >= 0 ? 3 : 2;
    // With the default 64 MiB, an eighth is 8 MiB and the cap of 256 KiB applies; a setting of 1
    // MiB gives 128 KiB.
    const unsigned long long fullAt = std::min(limits.freeSpace / 8, 256ull * 1024);
    // Callers build the reason before the kill, while the script's name can still be read from
    // /proc. Before the report has named the first process, only bubblewrap can be killed.
    auto end = [&](std::string reason) {
        stop.reason = std::move(reason);
        if (sandboxInit > 0)
            ::kill(sandboxInit, SIGKILL);
        ::kill(bubblewrap, SIGKILL);
    };
    while (open > 0) {
        // Wakes at least about every 50 ms, so the limits are checked even when the command is
        // silent.
        if (::poll(descriptors, 3, 50) < 0 && errno != EINTR)
            break;
        for (int index = 0; index < 3; ++index) {
            pollfd& descriptor = descriptors[index];
            // A hang-up is read as well, since the pipe may still hold data; the descriptor is
            // closed only once read returns 0 or fails.
            if (descriptor.fd < 0 || !(descriptor.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[8192];
            const ssize_t count = ::read(descriptor.fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                ::close(descriptor.fd);
                descriptor.fd = -1;
                --open;
                continue;
            }
            if (forwardTo[index] < 0) {
                // The report can arrive in pieces, so it is collected and searched as a whole each
                // time.
                stop.report.append(buffer, static_cast<size_t>(count));
                const size_t at = stop.report.find("\"child-pid\"");
                if (!sandboxInit && at != std::string::npos) {
                    sandboxInit = static_cast<pid_t>(std::strtol(stop.report.c_str() + stop.report.find(':', at) + 1, nullptr, 10));
                    pidNamespace = namespaceOf(sandboxInit);
                }
                continue;
            }
            // Output on either stream restarts the idle clock, even when it is dropped below; the
            // status report does not.
            lastOutput = Clock::now();
            if (outputCapped)
                continue;
            size_t passed = static_cast<size_t>(count);
            // Both streams share one count. With a limit of 1000 and 900 passed on, a read of 300
            // forwards 100 and sets the cap; a read of exactly 100 does not.
            if (forwarded + passed > limits.outputBytes) {
                passed = static_cast<size_t>(limits.outputBytes - forwarded);
                outputCapped = true;
            }
            forwarded += passed;
            writeAll(forwardTo[index], buffer, passed);
            if (outputCapped && stop.reason.empty()) {
                end(whatRuns(runningScript(sandboxProcesses(pidNamespace, 4096))) + " printed more than " + sizeText(limits.outputBytes)
                    + " and was stopped.");
            }
        }
        // After a stop the loop only drains, which also keeps the first reason from being
        // replaced.
        if (!stop.reason.empty() || pidNamespace.empty())
            continue;
        if (freeBytes(g_rootPath) < fullAt) {
            end("The device root's file system is full (" + mebibytes(freeBytes(g_rootPath)) + " free besides the " + mebibytes(limits.freeSpace)
                + " kept for the store): " + whatRuns(runningScript(sandboxProcesses(pidNamespace, 4096))) + " was stopped.");
            continue;
        }
        if (const unsigned long long inodes = freeInodes(g_rootPath); inodes < limits.freeInodes) {
            end("The device root's file system has almost no free inodes left (" + std::to_string(inodes) + " free; "
                + std::to_string(limits.freeInodes) + " are kept for the store): " + whatRuns(runningScript(sandboxProcesses(pidNamespace, 4096)))
                + " was stopped.");
            continue;
        }
        if (Clock::now() - started > std::chrono::seconds(limits.totalSeconds)) {
            end(whatRuns(runningScript(sandboxProcesses(pidNamespace, 4096))) + " ran for more than " + durationText(limits.totalSeconds)
                + " and was stopped.");
            continue;
        }
        // The cheap count includes threads and the host's own processes, so it only decides
        // whether to scan /proc. With a baseline of 300 and a limit of 512, scanning starts at
        // 813, and the sandbox is stopped only if 513 processes are found in its namespace.
        if (machineProcesses() - machineBaseline > limits.processes) {
            const auto processes = sandboxProcesses(pidNamespace, static_cast<size_t>(limits.processes));
            if (processes.size() > static_cast<size_t>(limits.processes)) {
                end(whatRuns(runningScript(processes)) + " started more than " + std::to_string(limits.processes)
                    + " processes at once and was stopped.");
                continue;
            }
        }
        // Counts from the start when nothing has been printed yet.
        if (Clock::now() - lastOutput > std::chrono::seconds(limits.idleSeconds)) {
            end(whatRuns(runningScript(sandboxProcesses(pidNamespace, 4096))) + " neither ended nor printed anything for "
                + std::to_string(limits.idleSeconds) + " seconds and was stopped.");
        }
    }
    // Descriptors are still open here only when poll itself failed and broke the loop.
    for (auto& descriptor : descriptors) {
        if (descriptor.fd >= 0)
            ::close(descriptor.fd);
    }
    return stop;
}

} // namespace tessaline::kestrov
