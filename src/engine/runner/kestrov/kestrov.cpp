// kestrov: the privileged runner. It receives one command line and runs it with /bin/bash -c,
// passing on standard output, standard error and the exit status, with LC_ALL=C.
//
//   <device root>/usr/libexec/tessaline/kestrov 'COMMAND LINE'
//
// The runner finds its device root from where it is installed. On a device root other than the
// host's "/" it confines the packaging tools to that root before running the command:
// - dpkg, dpkg-query and dpkg-deb read DPKG_ROOT and DPKG_ADMINDIR, so the dpkg database and the
//   installed files live under the root; dpkg changes root into it for maintainer scripts, which
//   get a minimal shell (a static busybox) when the root has none.
// - dpkg's log would go to the host's /var/log/dpkg.log (the host's dpkg.cfg names it): a dpkg
//   wrapper first on the PATH, and apt's DPkg::Options, send it to the root's /var/log.
// - apt-get, apt-mark, apt-cache and apt-config read APT_CONFIG first, which sets Dir to the
//   root: apt's state, caches, logs and locks live under it, with the architecture the device
//   profile names (iphoneos-arm unless it names another). That file, like the dpkg wrapper, lies
//   outside the root, read-only in the sandbox alone, and it turns off every configuration file
//   of the root's (apt.conf, apt.conf.d, preferences, source parts): a package's file there could
//   otherwise make every install a simulation, pin packages away, or add hooks that run outside
//   dpkg's change of root with apt's status descriptor open.
// - The command runs inside a bubblewrap sandbox: the host's file system read-only, the device
//   root the only writable tree, a private /tmp, fresh /proc and /dev, a PID namespace of its
//   own, no network, and it ends with the runner. dpkg's change of root alone holds neither a
//   script running as root (it can reach the host through /proc) nor an unpack that follows a
//   symlink a package shipped; the read-only host does. /run is hidden, no unix socket can be
//   opened and no descriptor of the application is passed on but the write end of its status
//   pipe ("--status-fd"), so no host service can be asked to act on the command's behalf.
// - apt and dpkg report their status on that descriptor, and the runner its own stops and
//   refusals ("kestrov-error: MESSAGE"): the application takes an operation's error from there,
//   never from a line a package's script printed.
// - An ordinary user runs the sandbox in a user namespace where the user is root with only the
//   capabilities dpkg needs. That namespace maps no other user, so a change of owner dpkg makes
//   (an archive's files of uid 501 "mobile") could only fail: a seccomp filter makes changes of
//   owner succeed without effect there, and the files stay the user's own.
// When the sandbox cannot be created the runner says why and how to fix it, and runs nothing.
//
// Where each concern lives:
// - Runner.h: what the parts share (the root, the state folder, the status descriptor, errors);
// - RootPreparation: the root's folders and files, the bootstrap shell, apt's configuration;
// - SandboxArguments and Sandbox: bubblewrap's command line and the command run in it;
// - SystemCallFilter: the seccomp filter (libseccomp); Capabilities: what the command keeps (libcap);
// - Supervision and Reserves: the limits while the command runs;
// - RootRepair: set-id bits and the root folder's owner after it.

#include "engine/runner/kestrov/Capabilities.h"
#include "engine/runner/kestrov/RootPreparation.h"
#include "engine/runner/kestrov/Runner.h"
#include "engine/runner/kestrov/Sandbox.h"
#include "platform/DevicePaths.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace tessaline::kestrov;

namespace {

// The runner ends with the application that started it: a command must never go on unseen,
// holding dpkg's lock, after the application quit or was killed. The kernel sends SIGKILL when the
// parent goes; a parent already gone before the request ends the runner at once. bubblewrap ends
// with the runner ("--die-with-parent"), and the sandbox's first process with bubblewrap, which
// ends every process of its PID namespace.
void endWithParent()
{
    const pid_t parent = ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != parent)
        ::_exit(kRefused);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], kCapabilitiesStep) == 0)
        return runWithCapabilitiesKept(argv[2]);
    endWithParent();
    // "kestrov --root DIR [--state DIR] [--status-fd N] COMMAND-LINE" is how the application runs
    // its own installed runner; "kestrov COMMAND-LINE" finds the root from where the runner lies.
    std::string root;
    bool rootGiven = false;
    const char* commandLine = nullptr;
    int statusFd = -1;
    int index = 1;
    for (; index + 1 < argc; index += 2) {
        if (std::strcmp(argv[index], "--root") == 0) {
            root = argv[index + 1];
            rootGiven = true;
        } else if (std::strcmp(argv[index], "--state") == 0) {
            g_statePath = argv[index + 1];
        } else if (std::strcmp(argv[index], "--status-fd") == 0) {
            char* end = nullptr;
            const long fd = std::strtol(argv[index + 1], &end, 10);
            if (*end != '\0' || fd < 3 || fd > 1023 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) {
                std::fprintf(stderr, "kestrov: --status-fd needs an open descriptor above 2\n");
                return 2;
            }
            statusFd = static_cast<int>(fd);
            g_statusFd = statusFd;
        } else {
            break;
        }
    }
    if (index + 1 != argc) {
        std::fprintf(stderr, "usage: kestrov [--root DEVICE-ROOT] [--state STATE-FOLDER] [--status-fd N] COMMAND-LINE\n");
        return 2;
    }
    commandLine = argv[index];
    if (rootGiven) {
        if (root.empty() || root.front() != '/') {
            std::fprintf(stderr, "kestrov: the device root must be an absolute path\n");
            return 2;
        }
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        if (root == "/")
            root.clear();
    } else if (!deviceRootOfRunner(root)) {
        std::fprintf(stderr, "kestrov: not installed at <device root>%s; refusing to run\n", tessaline::devicepaths::kRunner);
        return 126;
    }
    if (!g_statePath.empty() && g_statePath.front() != '/') {
        std::fprintf(stderr, "kestrov: the state folder must be an absolute path\n");
        return 2;
    }
    // Descriptors the application left open (its database, its display's socket) must not
    // reach the command: only standard input, output and error go on, and the descriptor on
    // which apt and dpkg report their status to the application.
    const auto closeRange = [](unsigned first, unsigned last) {
        if (first > last)
            return;
        if (::syscall(SYS_close_range, first, last, 0u) != 0) {
            for (unsigned fd = first; fd <= last && fd < 1024; ++fd)
                ::close(static_cast<int>(fd));
        }
    };
    if (statusFd < 0) {
        closeRange(3, ~0u);
    } else {
        closeRange(3, static_cast<unsigned>(statusFd) - 1);
        closeRange(static_cast<unsigned>(statusFd) + 1, ~0u);
        ::fcntl(statusFd, F_SETFD, 0);
    }
    ::setenv("LC_ALL", "C", 1);
    if (!root.empty()) {
        char resolved[PATH_MAX];
        if (!::realpath(root.c_str(), resolved)) {
            std::fprintf(stderr, "kestrov: the device root %s cannot be opened: %s\n", root.c_str(), std::strerror(errno));
            return kRefused;
        }
        g_rootPath = resolved;
        g_root = std::make_unique<tessaline::RootDirectory>(g_rootPath);
        if (!g_root->valid() || g_rootPath == "/") {
            std::fprintf(stderr, "kestrov: the device root %s cannot be opened: %s\n", root.c_str(), std::strerror(errno));
            return kRefused;
        }
        if (!confineToRoot(g_rootPath))
            return kRefused;
        return runSandboxed(g_rootPath, commandLine);
    }
    // On the host's own root nothing is confined, but the command still gets the fixed
    // environment.
    std::vector<std::string> environment = { "PATH=" + std::string(kSearchPath) };
    for (const auto& [name, value] : g_commandEnvironment)
        environment.push_back(name + "=" + value);
    std::vector<char*> environmentPointers;
    for (auto& entry : environment)
        environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);
    ::execle("/bin/bash", "bash", "-c", commandLine, static_cast<char*>(nullptr), environmentPointers.data());
    std::fprintf(stderr, "kestrov: cannot run /bin/bash: %s\n", std::strerror(errno));
    return 127;
}
