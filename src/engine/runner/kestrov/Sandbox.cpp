/*
 * Runs one command line in bubblewrap against the device root and turns the way it ended into a
 * single exit status. runSandboxed first makes sure the root's file system has room and takes the
 * space and inode reserves, which stay held for the whole run and are released only afterwards. In
 * between, runInSandbox builds the argument list, starts bubblewrap on a set of pipes, gives their
 * read ends to supervise and then reaps the child. Descriptors named by number in the arguments,
 * for the seccomp filter and the status report, must still be open when bubblewrap is executed.
 */
#include "engine/runner/kestrov/Sandbox.h"

#include "engine/runner/kestrov/Reserves.h"
#include "engine/runner/kestrov/SandboxArguments.h"
#include "engine/runner/kestrov/RootRepair.h"
#include "engine/runner/kestrov/Runner.h"
#include "engine/runner/kestrov/Supervision.h"
#include "engine/runner/kestrov/SystemCallFilter.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tessaline::kestrov {

namespace {

// The pipes between bubblewrap and the runner: its status report, the command's output and, where
// output and errors do not reach one pipe already, its errors (-1 otherwise).
struct SandboxPipes {
    // Index 0 is the read end and index 1 the write end. The -1 marks an end that was not opened,
    // which closeChildEnds and startBubblewrap test for.
    int status[2] = { -1, -1 };
    int output[2] = { -1, -1 };
    int errors[2] = { -1, -1 };

    bool open()
    {
        // Output and errors that reach one pipe (the application's) keep their order through one.
        struct stat outputInfo, errorInfo;
        // The same device and inode mean one open object, as after 2>&1. If either fstat fails,
        // the two count as separate and errors get a pipe of their own.
        const bool onePipe = ::fstat(STDOUT_FILENO, &outputInfo) == 0 && ::fstat(STDERR_FILENO, &errorInfo) == 0
            && outputInfo.st_dev == errorInfo.st_dev && outputInfo.st_ino == errorInfo.st_ino;
        // O_CLOEXEC keeps these ends out of bubblewrap by default. The child clears the flag on
        // status[1], and the copies dup2 makes do not carry it.
        return ::pipe2(status, O_CLOEXEC) == 0 && ::pipe2(output, O_CLOEXEC) == 0 && (onePipe || ::pipe2(errors, O_CLOEXEC) == 0);
    }
    // The parent must call this after the fork: while it holds a write end itself, the read end
    // never reports end of file and the loop in supervise would not finish.
    void closeChildEnds()
    {
        for (int fd : { status[1], output[1], errors[1] }) {
            if (fd >= 0)
                ::close(fd);
        }
    }
};

// Starts bubblewrap with the arguments, its output and errors on the pipes; -1 when it cannot
// be started.
pid_t startBubblewrap(const std::string& bubblewrap, std::vector<std::string>& arguments, const SandboxPipes& pipes)
{
    // The pointers lead into the strings of `arguments`, so that vector must stay unchanged until
    // execv. The array is built before the fork, which spares the child the allocation.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        ::fcntl(pipes.status[1], F_SETFD, 0);
        ::dup2(pipes.output[1], STDOUT_FILENO);
        ::dup2(pipes.errors[1] >= 0 ? pipes.errors[1] : pipes.output[1], STDERR_FILENO);
        ::execv(bubblewrap.c_str(), argv.data());
        // Standard error is already the pipe here, so supervise passes this message on. The status
        // pipe stays empty, so the caller sees kRefused and not 127. _exit leaves the stdio
        // buffers inherited from the parent unflushed.
        std::fprintf(stderr, "kestrov: cannot run %s: %s\n", bubblewrap.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    return child;
}

int runInSandbox(const std::string& root, const std::string& commandLine, const Limits& limits)
{
    const std::string bubblewrap = findBubblewrap();
    if (bubblewrap.empty()) {
        refuse("bubblewrap (bwrap) is not installed; install the package bubblewrap ('apt-get install bubblewrap')");
        return kRefused;
    }
    const bool ordinaryUser = ::geteuid() != 0;
    const std::string runnerExecutable = runnerProgram();
    if (runnerExecutable.empty()) {
        refuse(std::string("cannot find the runner's own program: ") + std::strerror(errno));
        return kRefused;
    }

    std::vector<std::string> arguments = { bubblewrap };
    std::vector<int> inherited;
    // Captures the list by reference, so descriptors added later are closed too.
    const auto closeInherited = [&] {
        for (int fd : inherited)
            ::close(fd);
    };
    addIsolation(arguments, ordinaryUser);
    addHostSystem(arguments);
    // Must follow the other mount arguments: bubblewrap carries out file system steps in order,
    // and this call ends by making / read-only.
    if (!addFileSystems(arguments, inherited, root, runnerExecutable)) {
        refuse(std::string("cannot hand apt's configuration to bubblewrap: ") + std::strerror(errno));
        closeInherited();
        return kRefused;
    }
    {
        std::string problem;
        const std::vector<unsigned char> program = sandboxFilterProgram(ordinaryUser, problem);
        if (program.empty()) {
            refuse("cannot build the seccomp filter: " + problem);
            closeInherited();
            return kRefused;
        }
        // pipeHolding makes its pipe without close-on-exec, so the number written after --seccomp
        // is still valid inside bubblewrap.
        const int filter = pipeHolding(program.data(), program.size());
        if (filter < 0) {
            refuse(std::string("cannot hand the seccomp filter to bubblewrap: ") + std::strerror(errno));
            closeInherited();
            return kRefused;
        }
        inherited.push_back(filter);
        arguments.emplace_back("--seccomp");
        arguments.push_back(std::to_string(filter));
    }
    // bubblewrap reports the command's start on the status pipe: without that report nothing ran.
    SandboxPipes pipes;
    if (!pipes.open()) {
        refuse(std::string("cannot create a pipe: ") + std::strerror(errno));
        return kRefused;
    }
    // Comes before the --setenv arguments, because bubblewrap applies these in order and would
    // otherwise wipe the variables again.
    arguments.emplace_back("--clearenv");
    for (const auto& [name, value] : g_commandEnvironment) {
        for (const std::string& argument : { std::string("--setenv"), name, value })
            arguments.push_back(argument);
    }
    arguments.emplace_back("--json-status-fd");
    arguments.push_back(std::to_string(pipes.status[1]));
    // The first step: this runner, in its mode that drops the capabilities and then runs
    // /bin/bash -c.
    for (const char* argument : { "--", kSandboxRunnerPath, kCapabilitiesStep })
        arguments.emplace_back(argument);
    // One argument, however many spaces or quotes it holds; nothing splits it before bash reads
    // it.
    arguments.push_back(commandLine);

    const pid_t child = startBubblewrap(bubblewrap, arguments, pipes);
    if (child < 0) {
        refuse(std::string("cannot start bubblewrap: ") + std::strerror(errno));
        return kRefused;
    }
    pipes.closeChildEnds();
    for (int fd : inherited)
        ::close(fd);

    // The runner's own end must not keep the command alive, nor be killed before its child: a
    // signal ends bubblewrap, whose command dies with it.
    ::signal(SIGPIPE, SIG_IGN);
    // supervise closes the three read ends itself, so they must not be used after this call.
    const Stop stop = supervise(child, pipes.status[0], pipes.output[0], pipes.errors[0], limits);
    int result = 0;
    // The end of the pipes is not yet the end of the process: this reaps bubblewrap and fetches
    // its status, trying again when a signal interrupts the wait.
    while (::waitpid(child, &result, 0) < 0 && errno == EINTR) { }
    // Tested first, because without a started command neither a stop reason nor an exit status
    // says anything about the command.
    if (stop.report.find("\"child-pid\"") == std::string::npos) {
        const std::string refusal = ordinaryUser ? userNamespaceRefusal() : "";
        refuse(refusal.empty() ? "bubblewrap (" + bubblewrap + ") could not set it up; its own message is above" : refusal);
        return kRefused;
    }
    // Comes before the signal test: supervise stops bubblewrap with SIGKILL, which would otherwise
    // be returned as 128 + 9 = 137.
    if (!stop.reason.empty()) {
        reportError(stop.reason);
        return kStopped;
    }
    if (WIFSIGNALED(result))
        return 128 + WTERMSIG(result);
    return WIFEXITED(result) ? WEXITSTATUS(result) : kRefused;
}

} // namespace

int runSandboxed(const std::string& root, const std::string& commandLine)
{
    const Limits limits = configuredLimits();
    // Asks for twice what supervise later insists on, so a run does not begin right at its
    // stopping point: with the default of 8192, fewer than 16384 free inodes refuse it. A file
    // system that counts no inodes reports the largest number and passes.
    if (const unsigned long long inodes = freeInodes(g_rootPath); inodes < limits.freeInodes * 2) {
        std::fprintf(stderr, "E: Nothing was run: the device root's file system has only %llu free inodes (files), and %llu must stay free for "
            "the store; remove some files.\n", inodes, limits.freeInodes);
        return kRefused;
    }
    SpaceReserve reserve;
    if (std::string problem; !reserve.take(limits.freeSpace, problem)) {
        reportError("Nothing was run: " + problem + ".");
        return kRefused;
    }
    closeRootFolder();
    InodeReserve inodes;
    if (!inodes.take(limits.freeInodes)) {
        std::fprintf(stderr, "E: Nothing was run: cannot keep inodes free on the device root's file system: %s.\n", std::strerror(errno));
        return kRefused;
    }
    const int result = runInSandbox(root, commandLine, limits);
    reserve.release();
    inodes.release();
    clearSetIdBits();
    closeRootFolder();
    return result;
}

} // namespace tessaline::kestrov
