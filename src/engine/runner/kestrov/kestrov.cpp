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
#include "platform/DevicePaths.h"
#include "platform/RootDirectory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <memory>
#include <plist/plist.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <string>
#include <utility>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kRunnerDevicePath = tessaline::devicepaths::kRunner;
constexpr const char* kDeviceProfilePath = tessaline::devicepaths::kDeviceProfile;
constexpr const char* kDefaultArchitecture = "iphoneos-arm";
constexpr const char* kStaticShell = "/bin/busybox";
// Files of the application's state folder the command reads.
constexpr const char* kStateDeviceProfile = tessaline::devicepaths::kStateDeviceProfile;
constexpr const char* kStateAPTFiles[] = { tessaline::devicepaths::kStateAPTConfiguration, tessaline::devicepaths::kStateSourcesList };
constexpr size_t kLargestReadFile = 16 * 1024 * 1024;
// The size of each /dev/shm of the sandbox.
constexpr unsigned long long kSharedMemoryBytes = 64ull * 1024 * 1024;
// Where the runner lies inside the sandbox, and the mode in which it is the sandbox's first step.
constexpr const char* kSandboxRunnerPath = "/.kestrov";
constexpr const char* kCapabilitiesStep = "--run-with-kept-capabilities";
// apt's configuration and the dpkg wrapper: made by the runner for each command and shown to it
// read-only at these places of the sandbox, outside the device root, where nothing the command
// runs can change them before a later apt or dpkg of the same command line reads them.
constexpr const char* kSandboxAPTConfiguration = "/.kestrov-apt.conf";
constexpr const char* kSandboxWrappers = "/.kestrov-bin";
// The capabilities a command keeps, the only ones left in its bounding set: only what dpkg and
// maintainer scripts need. Never CAP_SYS_ADMIN (a remount would make the host writable again),
// CAP_DAC_READ_SEARCH (opening files by handle), CAP_MKNOD, CAP_SYS_MODULE, CAP_SYS_PTRACE or
// CAP_NET_*; nor CAP_FSETID, since no file keeps a set-id bit in the root.
constexpr std::pair<int, const char*> kKeptCapabilities[] = { { CAP_CHOWN, "CAP_CHOWN" }, { CAP_DAC_OVERRIDE, "CAP_DAC_OVERRIDE" },
    { CAP_FOWNER, "CAP_FOWNER" }, { CAP_SETUID, "CAP_SETUID" }, { CAP_SETGID, "CAP_SETGID" }, { CAP_SYS_CHROOT, "CAP_SYS_CHROOT" },
    { CAP_KILL, "CAP_KILL" } };

// The device root: every path of the root the runner reads or writes before the sandbox starts is
// resolved from a descriptor of it, within it, so a link a package planted never leads out.
std::unique_ptr<tessaline::RootDirectory> g_root;
std::string g_rootPath;
// The application's own state folder (outside the root): the device profile and apt's
// configuration and source list, which the command may read but never change.
std::string g_statePath;
// The application's status descriptor ("--status-fd"), -1 when none was given. apt and dpkg inside
// the sandbox report on it (bubblewrap passes inherited descriptors on), and the runner reports
// its own stops and refusals there, where no line of a package's output can pass for them.
int g_statusFd = -1;
// The contents of apt's configuration and of the dpkg wrapper the sandbox shows the command.
std::string g_aptConfiguration;
std::string g_dpkgWrapper;

// An error of the runner's own: on standard error for the console and the log, and on the status
// descriptor as "kestrov-error: MESSAGE" for the operation's error.
void reportError(const std::string& message)
{
    std::fprintf(stderr, "E: %s\n", message.c_str());
    if (g_statusFd < 0)
        return;
    std::string line = "kestrov-error: " + message;
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    line += '\n';
    for (size_t written = 0; written < line.size();) {
        const ssize_t count = ::write(g_statusFd, line.data() + written, line.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        written += static_cast<size_t>(count);
    }
}

// The command's whole environment: nothing of the caller's (its tokens, proxies, display and
// session bus addresses, home) reaches a package's scripts.
constexpr const char* kSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
std::vector<std::pair<std::string, std::string>> g_commandEnvironment = {
    { "LC_ALL", "C" },
    { "HOME", "/root" },
    { "TERM", "dumb" },
    { "DEBIAN_FRONTEND", "noninteractive" },
    { "DEBCONF_NONINTERACTIVE_SEEN", "true" },
};

// A file of the host (the runner's own environment), never one of the root.
bool readHostFile(const char* path, std::string& contents)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[4096];
    contents.clear();
    for (ssize_t count; ok && (count = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno == EINTR)
            continue;
        ok = count > 0 && contents.size() + static_cast<size_t>(count) <= kLargestReadFile;
        if (ok)
            contents.append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    return ok;
}

bool readFile(const std::string& devicePath, std::string& contents) { return g_root->readFile(devicePath, contents, kLargestReadFile); }

// Replaces the file (through a temporary one beside it; a link at its name is replaced, never
// written through) when its contents or mode change.
bool writeFileIfChanged(const std::string& devicePath, const std::string& contents, mode_t mode = 0644)
{
    std::string existing;
    struct stat info;
    if (readFile(devicePath, existing) && existing == contents && g_root->stat(devicePath, info, false) && S_ISREG(info.st_mode)
        && (info.st_mode & 07777) == mode)
        return true;
    return g_root->writeFile(devicePath, contents, mode);
}

void makeDirectories(const std::string& devicePath) { g_root->makeDirectories(devicePath); }

const char* kindOfFile(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return "a file";
    case S_IFDIR: return "a folder";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "an unknown kind of file";
    }
}

// What the runner or dpkg needs at a path of the root but a package left as something else (a
// folder where a file belongs, a FIFO that would stall every reader, a link to anything) is never
// used: it is renamed beside itself, under a name that says so and is new, and the runner says
// where it went. Only when it cannot be moved is it removed. Returns whether the path is free or
// of the kind wanted.
bool setAsideUnless(const std::string& devicePath, mode_t wanted, bool linkAllowed = false)
{
    struct stat info;
    if (!g_root->stat(devicePath, info, false))
        return errno == ENOENT;
    if ((info.st_mode & S_IFMT) == wanted || (linkAllowed && S_ISLNK(info.st_mode)))
        return true;
    std::string name;
    const int folder = g_root->openParent(devicePath, name);
    if (folder < 0)
        return false;
    std::string aside;
    bool moved = false;
    for (int attempt = 1; attempt <= 1000 && !moved; ++attempt) {
        aside = name + ".set-aside-" + std::to_string(attempt);
        moved = ::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0;
        if (!moved && errno != EEXIST)
            break;
    }
    ::close(folder);
    const std::string asidePath = devicePath.substr(0, devicePath.size() - name.size()) + aside;
    if (moved) {
        std::fprintf(stderr, "W: %s%s was %s, not %s: it was set aside as %s%s.\n", g_rootPath.c_str(), devicePath.c_str(),
            kindOfFile(info.st_mode), kindOfFile(wanted), g_rootPath.c_str(), asidePath.c_str());
        return true;
    }
    const bool removed = g_root->removeAll(devicePath);
    std::fprintf(stderr, "W: %s%s was %s, not %s, and could not be set aside: it was %s.\n", g_rootPath.c_str(), devicePath.c_str(),
        kindOfFile(info.st_mode), kindOfFile(wanted), removed ? "removed" : "left, and cannot be removed either");
    return removed;
}

// The dpkg database is read by every command: when it is no regular file (a FIFO would stall
// apt and dpkg until the silence limit, a folder fail them), it is set aside and dpkg's own
// backup of it put in its place, or an empty database when there is none, so commands, among them
// the removal of the package that did it, run again. Nothing of it is lost: what was there keeps
// its set-aside name.
void keepPackageDatabaseUsable()
{
    const std::string status = tessaline::devicepaths::kDpkgStatus;
    struct stat info;
    if (!g_root->stat(status, info, false) || S_ISREG(info.st_mode))
        return;
    if (!setAsideUnless(status, S_IFREG))
        return;
    std::string backup;
    struct stat backupInfo;
    const bool hasBackup = g_root->stat(status + "-old", backupInfo, false) && S_ISREG(backupInfo.st_mode);
    const bool restored = hasBackup && g_root->readFile(status + "-old", backup);
    if (!g_root->writeFile(status, restored ? backup : std::string()))
        return;
    std::fprintf(stderr, "W: %s%s now holds %s.\n", g_rootPath.c_str(), status.c_str(),
        restored        ? "dpkg's backup of the package database (status-old)"
            : hasBackup ? "an empty package database: dpkg's backup of it (status-old) cannot be read"
                        : "an empty package database: dpkg keeps no backup of it");
}

bool entryExists(const std::string& devicePath)
{
    struct stat info;
    return g_root->stat(devicePath, info, false);
}

void makeLink(const std::string& target, const std::string& devicePath)
{
    if (!g_root->symlink(target, devicePath) && errno != EEXIST)
        std::fprintf(stderr, "kestrov: cannot link %s%s: %s\n", g_rootPath.c_str(), devicePath.c_str(), std::strerror(errno));
}

// The host path a device path resolves to within the root, free of links; "" when it does not
// exist.
std::string resolvedHostPath(const std::string& devicePath)
{
    const int fd = g_root->open(devicePath, O_PATH);
    if (fd < 0)
        return "";
    char resolved[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), resolved, sizeof resolved - 1);
    ::close(fd);
    if (length <= 0)
        return "";
    resolved[length] = '\0';
    const std::string path(resolved);
    if (path.compare(0, g_rootPath.size() + 1, g_rootPath + "/") != 0)
        return "";
    return path;
}

// The device root the runner was started for: "--root DIR", else the folder the runner is
// installed in, less the runner's device path ("" for the host's own "/").
bool deviceRootOfRunner(std::string& root)
{
    char executable[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0)
        return false;
    executable[length] = '\0';
    std::string path(executable);
    const std::string suffix = kRunnerDevicePath;
    if (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    root = path.substr(0, path.size() - suffix.size());
    return true;
}

// The commands maintainer scripts expect of a device's bootstrap. They run inside dpkg's change
// of root, so they come from the static busybox: nothing there may need the host's libraries.
constexpr const char* kBootstrapApplets[] = { "sh", "ash", "killall", "chown", "chgrp", "chmod", "mkdir", "rmdir", "rm", "cp", "mv", "ln",
    "sed", "grep", "egrep", "fgrep", "find", "xargs", "cat", "echo", "printf", "true", "false", "test", "[", "ls", "touch", "sleep",
    "head", "tail", "cut", "tr", "sort", "uniq", "wc", "awk", "basename", "dirname", "readlink", "realpath", "env", "id", "kill",
    "pidof", "ps", "uname", "which", "expr", "tee", "stat", "mktemp", "sync", "chroot", "date", "gzip", "gunzip", "tar" };

// Gives maintainer scripts, which dpkg runs chrooted into the root, the shell and commands a
// device's bootstrap gives them. Whatever is already there stays: a package may replace them.
void provideBootstrap()
{
    makeDirectories("/bin");
    if (!entryExists("/bin/busybox")) {
        std::string shell;
        if (!readHostFile(kStaticShell, shell) || !writeFileIfChanged("/bin/busybox", shell, 0755)) {
            std::fprintf(stderr, "kestrov: %s is missing: package scripts in %s cannot run\n", kStaticShell, g_rootPath.c_str());
            return;
        }
    }
    for (const char* applet : kBootstrapApplets) {
        if (!entryExists(std::string("/bin/") + applet))
            makeLink("busybox", std::string("/bin/") + applet);
    }
    // busybox has no bash of its own; its shell runs bash scripts' common subset.
    if (!entryExists("/bin/bash"))
        writeFileIfChanged("/bin/bash", "#!/bin/busybox sh\nexec /bin/busybox sh \"$@\"\n", 0755);
}

// The architecture the device profile names, when it is a plain Debian architecture name: the
// profile lies in the device root, where a package could have rewritten it, so nothing else of it
// reaches dpkg's or apt's configuration.
std::string deviceArchitecture()
{
    std::string contents;
    const bool read = g_statePath.empty() ? readFile(kDeviceProfilePath, contents)
                                          : readHostFile((g_statePath + "/" + kStateDeviceProfile).c_str(), contents);
    if (!read || contents.empty() || contents.size() > 1024 * 1024)
        return kDefaultArchitecture;
    plist_t profile = nullptr;
    plist_from_memory(contents.data(), static_cast<uint32_t>(contents.size()), &profile);
    std::string architecture;
    if (profile && plist_get_node_type(profile) == PLIST_DICT) {
        plist_t node = plist_dict_get_item(profile, "Architecture");
        if (node && plist_get_node_type(node) == PLIST_STRING) {
            char* value = nullptr;
            plist_get_string_val(node, &value);
            if (value)
                architecture = value;
            std::free(value);
        }
    }
    if (profile)
        plist_free(profile);
    if (architecture.empty() || architecture.size() > 64)
        return kDefaultArchitecture;
    for (char c : architecture)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return kDefaultArchitecture;
    return architecture;
}

void addArchitecture(const std::string& architecture)
{
    const std::string path = "/var/lib/dpkg/arch";
    std::string architectures;
    readFile(path, architectures);
    for (size_t start = 0; start < architectures.size();) {
        size_t end = architectures.find('\n', start);
        if (end == std::string::npos)
            end = architectures.size();
        if (architectures.compare(start, end - start, architecture) == 0)
            return;
        start = end + 1;
    }
    if (!architectures.empty() && architectures.back() != '\n')
        architectures += '\n';
    architectures += architecture + "\n";
    writeFileIfChanged(path, architectures);
}

bool confineToRoot(const std::string& root)
{
    if (root.find_first_of("\"'\n\\") != std::string::npos) {
        std::fprintf(stderr, "kestrov: unusable device root %s\n", root.c_str());
        return false;
    }
    const std::string admindir = root + tessaline::devicepaths::kDpkgAdmin;
    // The folders and files every command needs are of their kind, whatever a package left at
    // their names: a file or FIFO where a folder belongs, a folder or FIFO where dpkg reads or
    // writes a file, would make every later command fail or hang. A folder may be a link within
    // the root, as a device's /var is, or its dpkg folder where it keeps it in /Library.
    for (const char* folder : { "/bin", "/var", "/var/lib", "/var/log", "/tmp", "/dev", "/var/lib/dpkg", "/var/lib/dpkg/info",
             "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers", "/var/log/apt" })
        setAsideUnless(folder, S_IFDIR, true);
    for (const char* folder : { "/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers", "/var/lib/apt/lists/partial",
             "/var/cache/apt/archives/partial", "/var/log/apt", "/tmp", "/dev" }) {
        makeDirectories(folder);
    }
    keepPackageDatabaseUsable();
    for (const char* file : { "/var/lib/dpkg/available", "/var/lib/dpkg/arch", "/var/lib/dpkg/lock", "/var/lib/dpkg/lock-frontend",
             "/var/lib/dpkg/triggers/Lock", "/var/log/dpkg.log", "/var/log/apt/term.log", "/var/log/apt/history.log",
             "/var/log/apt/eipp.log.xz" })
        setAsideUnless(file, S_IFREG);
    for (const char* file : { "/var/lib/dpkg/status", "/var/lib/dpkg/available" }) {
        if (!entryExists(file))
            writeFileIfChanged(file, "");
    }
    const std::string architecture = deviceArchitecture();
    addArchitecture(architecture);
    provideBootstrap();

    // dpkg's log file comes from the host's dpkg.cfg, not from the root: every dpkg, whether apt
    // runs it or the command line does, is told to log inside the root.
    const std::string dpkgLog = root + "/var/log/dpkg.log";
    g_dpkgWrapper = "#!/bin/sh\nexec /usr/bin/dpkg --log='" + dpkgLog + "' \"$@\"\n";
    // A fixed search path, never the caller's: an ordinary user's has no sbin folders, where
    // dpkg expects ldconfig and start-stop-daemon.
    g_commandEnvironment.emplace_back("PATH", std::string(kSandboxWrappers) + ":" + kSearchPath);

    // apt reads this file first, then the main file and the parts folder it names, then the
    // application's own configuration (--config-file). None of the root's configuration is read:
    // neither apt.conf nor apt.conf.d (options, DPkg::Pre-Invoke and Post-Invoke hooks,
    // APT::Keep-Fds), nor preferences or preferences.d (pins), nor the root's source parts.
    // "/dev/null" is apt's own word for "none".
    g_aptConfiguration =
        "Dir \"" + root + "/\";\n"
        "Dir::State::status \"" + admindir + "/status\";\n"
        "Dir::Etc::Main \"/dev/null\";\n"
        "Dir::Etc::Parts \"/dev/null\";\n"
        "Dir::Etc::Preferences \"/dev/null\";\n"
        "Dir::Etc::PreferencesParts \"/dev/null\";\n"
        "Dir::Etc::SourceParts \"/dev/null\";\n"
        "Dir::Log \"" + root + "/var/log/apt\";\n"
        "APT::Architecture \"" + architecture + "\";\n"
        "APT::Architectures { \"" + architecture + "\"; };\n"
        "APT::Sandbox::User \"root\";\n"
        "DPkg::Options:: \"--log=" + dpkgLog + "\";\n";
    g_commandEnvironment.emplace_back("DPKG_ROOT", root);
    g_commandEnvironment.emplace_back("DPKG_ADMINDIR", admindir);
    g_commandEnvironment.emplace_back("APT_CONFIG", kSandboxAPTConfiguration);
    g_commandEnvironment.emplace_back("TMPDIR", root + "/tmp");
    return true;
}


// The exit status of a runner that ran nothing because it could not confine the command.
constexpr int kRefused = 126;

std::string findBubblewrap()
{
    // Tests name a bubblewrap that is missing or broken to see the refusal.
    if (const char* configured = std::getenv("TESSALINE_BWRAP"); configured && *configured)
        return ::access(configured, X_OK) == 0 ? configured : "";
    for (const char* candidate : { "/usr/bin/bwrap", "/usr/local/bin/bwrap", "/bin/bwrap" }) {
        if (::access(candidate, X_OK) == 0)
            return candidate;
    }
    return "";
}

std::string firstLine(const char* path)
{
    std::string text;
    if (!readHostFile(path, text))
        return "";
    return text.substr(0, text.find('\n'));
}

// Why the kernel would refuse an ordinary user a user namespace, or "" when nothing says it does.
std::string userNamespaceRefusal()
{
    if (firstLine("/proc/sys/kernel/unprivileged_userns_clone") == "0")
        return "the kernel refuses user namespaces to ordinary users (kernel.unprivileged_userns_clone is 0); allow them with "
               "'sysctl kernel.unprivileged_userns_clone=1'";
    if (firstLine("/proc/sys/user/max_user_namespaces") == "0")
        return "the kernel allows no user namespaces (user.max_user_namespaces is 0); allow them with 'sysctl user.max_user_namespaces=10000'";
    if (firstLine("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1")
        return "AppArmor refuses user namespaces to ordinary users (kernel.apparmor_restrict_unprivileged_userns is 1); give bwrap an "
               "AppArmor profile that allows userns, or set 'sysctl kernel.apparmor_restrict_unprivileged_userns=0'";
    return "";
}

void refuse(const std::string& cause)
{
    reportError("The package sandbox cannot be created: " + cause + ". Nothing was run.");
}

// The seccomp program of the sandbox.
// - No unix socket can be opened: the host's file system is read-only, but a socket on it (the
//   session or system bus, a container daemon's) would still answer a connect, and abstract ones
//   ignore the file system altogether. Of the other families only AF_INET and AF_INET6 remain.
// - No process traces another or reaches into its memory or descriptors.
// - No file is opened by handle (that reaches any file of the device root's file system through
//   the writable mount), no kernel keyring is touched (the host's root shares them), and no user
//   namespace is created (its root could mount a /proc of its own).
// - For an ordinary user, every change of owner succeeds without doing anything: in that user
//   namespace the only id is the user's own, so a change of owner either changes nothing or fails
//   because the id is not mapped.
std::vector<sock_filter> sandboxFilter(bool ownershipShim)
{
#if defined(__x86_64__)
    constexpr unsigned architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned architecture = AUDIT_ARCH_AARCH64;
#else
#error "kestrov needs the audit architecture of this machine"
#endif
    constexpr unsigned kRefuse = SECCOMP_RET_ERRNO | EPERM;
    std::vector<sock_filter> program;
    auto loadNumber = [&] { program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))); };
    auto loadFirstArgument = [&] { program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]))); };
    // Another architecture's calls (i386, x32 on x86_64) are numbered differently: refused outright.
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    loadNumber();
#ifdef __x86_64__
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u /* __X32_SYSCALL_BIT */, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
#endif
    // A call answered with `result` whatever its arguments, without being made.
    auto answerCall = [&](long call, unsigned result) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, result));
    };
    // A call refused when its first argument is `value` (`exact`) or has one of its bits.
    auto refuseCallWithFirstArgument = [&](long call, unsigned value, bool exact, unsigned result) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 3));
        loadFirstArgument();
        program.push_back(BPF_JUMP(BPF_JMP | (exact ? BPF_JEQ : BPF_JSET) | BPF_K, value, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, result));
        loadNumber();
    };
    // Sockets of the internet families only (the sandbox's network has nothing but its own
    // loopback): unix sockets are refused as a lack of permission, and every other family
    // (netlink, packet, vsock, the kernel's crypto interface...) as one this kernel lacks, which
    // is what tools that merely try one (audit logging in useradd, getaddrinfo's netlink query)
    // expect and go on without.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_socket), 0, 7));
    loadFirstArgument();
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 4, 0));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 3, 0));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // A connected pair of unix sockets reaches nothing outside the sandbox; some tools use one.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_socketpair), 0, 4));
    loadFirstArgument();
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    refuseCallWithFirstArgument(SYS_unshare, CLONE_NEWUSER, false, kRefuse);
    refuseCallWithFirstArgument(SYS_clone, CLONE_NEWUSER, false, kRefuse);
    // clone3's flags lie in memory the filter cannot read: the C library falls back to clone.
    answerCall(SYS_clone3, SECCOMP_RET_ERRNO | ENOSYS);
    answerCall(SYS_open_by_handle_at, kRefuse);
    answerCall(SYS_keyctl, kRefuse);
    answerCall(SYS_add_key, kRefuse);
    answerCall(SYS_request_key, kRefuse);
    // io_uring does its work in kernel threads the filter never sees (a unix socket among it);
    // the others reach the kernel's deepest parts and no package needs them.
    for (long call : { SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register, SYS_bpf, SYS_userfaultfd, SYS_perf_event_open })
        answerCall(call, kRefuse);
    // No process reads, writes, traces or compares another one's memory or descriptors, nor takes
    // a descriptor out of it: the sandbox's processes all run as the same root, so only the filter
    // keeps a maintainer script out of dpkg or apt. A process descriptor is answered as on a
    // kernel without them, so callers fall back to plain process ids.
    for (long call : { SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_pidfd_getfd, SYS_kcmp })
        answerCall(call, kRefuse);
    answerCall(SYS_pidfd_open, SECCOMP_RET_ERRNO | ENOSYS);
    if (ownershipShim) {
        std::vector<long> ownerCalls = { SYS_fchown, SYS_fchownat };
#ifdef SYS_chown
        ownerCalls.push_back(SYS_chown);
#endif
#ifdef SYS_lchown
        ownerCalls.push_back(SYS_lchown);
#endif
        // SECCOMP_RET_ERRNO with 0 skips the call and returns 0.
        for (long call : ownerCalls)
            answerCall(call, SECCOMP_RET_ERRNO | 0);
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

// A pipe whose read end holds `bytes`; -1 when it cannot be made.
int pipeHolding(const void* bytes, size_t size)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return -1;
    const bool written = ::write(ends[1], bytes, size) == static_cast<ssize_t>(size);
    ::close(ends[1]);
    if (!written) {
        ::close(ends[0]);
        return -1;
    }
    return ends[0];
}

// The exit status of a command the runner stopped at one of its limits.
constexpr int kStopped = 124;

// Every operation is bounded: the processes it runs at once, the time it may spend without
// printing anything and in all, the output it may print, and the free space and free inodes it
// must leave on the root's file system (the store and the preferences live there too and must
// open afterwards). The environment sets other limits.
struct Limits {
    long processes = 512;
    long idleSeconds = 900;
    long totalSeconds = 2 * 60 * 60;
    unsigned long long outputBytes = 32ull * 1024 * 1024;
    unsigned long long freeSpace = 64ull * 1024 * 1024;
    unsigned long long freeInodes = 8192;
};

long long positiveNumber(const char* name, long long fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return *end == '\0' && value > 0 ? value : fallback;
}

Limits configuredLimits()
{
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
    if (::statvfs(path.c_str(), &info) != 0)
        return ~0ull;
    return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
}

// The inodes (files, folders, links) that can still be made on the file system; "unlimited" for a
// file system that counts none (f_files is 0: btrfs, some network file systems).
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

// A limit in bytes as people write it: "32 MiB", "64 KiB", "1000 bytes".
std::string sizeText(unsigned long long bytes)
{
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// A limit in seconds as people write it: "2 hours", "10 minutes", "5 seconds".
std::string durationText(long seconds)
{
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
    const size_t slash = text.find('/');
    return slash == std::string::npos ? 0 : std::strtol(text.c_str() + slash + 1, nullptr, 10);
}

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
        for (size_t start = 0; start < commandLine.size();) {
            const size_t end = std::min(commandLine.find('\0', start), commandLine.size());
            const std::string word = commandLine.substr(start, end - start);
            const size_t info = word.find("/var/lib/dpkg/info/");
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

struct Stop {
    std::string report; // what bubblewrap wrote on its status descriptor
    std::string reason; // why the runner stopped the command; "" when it ended by itself
};

// Passes the command's output on while it runs and stops the whole sandbox at a limit: killing the
// first process of its PID namespace ends every process in it.
Stop supervise(pid_t bubblewrap, int statusFd, int outputFd, int errorFd, const Limits& limits)
{
    using Clock = std::chrono::steady_clock;
    Stop stop;
    pid_t sandboxInit = 0;
    std::string pidNamespace;
    const long machineBaseline = machineProcesses();
    const auto started = Clock::now();
    auto lastOutput = started;
    // Output beyond the limit is never passed on; what came before it is.
    unsigned long long forwarded = 0;
    bool outputCapped = false;
    pollfd descriptors[3] = { { statusFd, POLLIN, 0 }, { outputFd, POLLIN, 0 }, { errorFd, POLLIN, 0 } };
    const int forwardTo[3] = { -1, STDOUT_FILENO, STDERR_FILENO };
    int open = errorFd >= 0 ? 3 : 2;
    const unsigned long long fullAt = std::min(limits.freeSpace / 8, 256ull * 1024);
    auto end = [&](std::string reason) {
        stop.reason = std::move(reason);
        if (sandboxInit > 0)
            ::kill(sandboxInit, SIGKILL);
        ::kill(bubblewrap, SIGKILL);
    };
    while (open > 0) {
        if (::poll(descriptors, 3, 50) < 0 && errno != EINTR)
            break;
        for (int index = 0; index < 3; ++index) {
            pollfd& descriptor = descriptors[index];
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
                stop.report.append(buffer, static_cast<size_t>(count));
                const size_t at = stop.report.find("\"child-pid\"");
                if (!sandboxInit && at != std::string::npos) {
                    sandboxInit = static_cast<pid_t>(std::strtol(stop.report.c_str() + stop.report.find(':', at) + 1, nullptr, 10));
                    pidNamespace = namespaceOf(sandboxInit);
                }
                continue;
            }
            lastOutput = Clock::now();
            if (outputCapped)
                continue;
            size_t passed = static_cast<size_t>(count);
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
        if (machineProcesses() - machineBaseline > limits.processes) {
            const auto processes = sandboxProcesses(pidNamespace, static_cast<size_t>(limits.processes));
            if (processes.size() > static_cast<size_t>(limits.processes)) {
                end(whatRuns(runningScript(processes)) + " started more than " + std::to_string(limits.processes)
                    + " processes at once and was stopped.");
                continue;
            }
        }
        if (Clock::now() - lastOutput > std::chrono::seconds(limits.idleSeconds)) {
            end(whatRuns(runningScript(sandboxProcesses(pidNamespace, 4096))) + " neither ended nor printed anything for "
                + std::to_string(limits.idleSeconds) + " seconds and was stopped.");
        }
    }
    for (auto& descriptor : descriptors) {
        if (descriptor.fd >= 0)
            ::close(descriptor.fd);
    }
    return stop;
}

// Holds a part of the free inodes the command must leave while it runs, as empty files in a folder
// of the root, released when the command has ended: a command can make thousands of files between
// two looks at the free count, so without them it could take the last inode before it is
// stopped. The sandbox sees the folder read-only.
class InodeReserve {
public:
    static constexpr const char* kName = ".kestrov-free-inodes";
    // Enough for the store to open and write, and for dpkg to finish or take out a package.
    static constexpr unsigned long long kHeld = 64;

    bool take(unsigned long long inodes)
    {
        // A folder left by a runner that was killed, or one a package put at its name, goes first.
        g_root->removeAll(std::string("/") + kName);
        if (::mkdirat(g_root->descriptor(), kName, 0700) != 0)
            return false;
        m_fd = ::openat(g_root->descriptor(), kName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        for (m_held = 0; m_fd >= 0 && m_held < std::min(inodes, kHeld); ++m_held) {
            const int file = ::openat(m_fd, std::to_string(m_held).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (file < 0)
                return false;
            ::close(file);
        }
        return m_fd >= 0;
    }

    // The sandbox saw the folder read-only: it holds the files made here and nothing else.
    void release()
    {
        if (m_fd < 0)
            return;
        for (unsigned long long index = 0; index < m_held; ++index)
            ::unlinkat(m_fd, std::to_string(index).c_str(), 0);
        ::close(m_fd);
        m_fd = -1;
        if (::unlinkat(g_root->descriptor(), kName, AT_REMOVEDIR) != 0)
            g_root->removeAll(std::string("/") + kName);
    }

    ~InodeReserve() { release(); }

private:
    int m_fd = -1;
    unsigned long long m_held = 0;
};

// Holds the free space the command must leave while it runs: a file of that size beside the
// root, released when the command has ended, so a command that fills the file system still
// leaves room for the store. Hidden from the sandbox.
class SpaceReserve {
public:
    static constexpr const char* kName = ".kestrov-free-space";

    bool take(unsigned long long bytes, std::string& problem)
    {
        // A file left by a runner that was killed, or anything a package put at its name, goes.
        g_root->removeAll(std::string("/") + kName);
        const unsigned long long available = freeBytes(g_rootPath);
        if (available < bytes * 2) {
            problem = "the device root's file system has only " + mebibytes(available) + " free, and " + mebibytes(bytes)
                + " must stay free for the store; free some space";
            return false;
        }
        m_fd = ::openat(g_root->descriptor(), kName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0 || ::posix_fallocate(m_fd, 0, static_cast<off_t>(bytes)) != 0) {
            problem = std::string("cannot keep free space on the device root's file system: ") + std::strerror(errno);
            release();
            return false;
        }
        return true;
    }

    void release()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        ::unlinkat(g_root->descriptor(), kName, 0);
    }

    ~SpaceReserve() { release(); }

private:
    int m_fd = -1;
};

// No file keeps a set-user-id or set-group-id bit in the root: the sandbox mounts it nosuid, but
// outside it such a file would run with its owner's rights. The sandbox has ended, so nothing
// changes the tree while it is walked. The walk goes by descriptors, never by path: a tree of any
// depth, its paths of any length, is reached, no link is followed and no other file system
// mounted inside the root is entered.
class SetIdWalk {
public:
    void run()
    {
        const int top = ::openat(g_root->descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat info;
        if (top < 0 || ::fstat(top, &info) != 0) {
            if (top >= 0)
                ::close(top);
            return;
        }
        m_device = info.st_dev;
        m_levels.push_back({ top, info.st_ino, {} });
        list(m_levels.back());
        while (!m_levels.empty()) {
            Level& level = m_levels.back();
            if (level.folders.empty()) {
                leave();
                continue;
            }
            const std::string name = std::move(level.folders.back());
            level.folders.pop_back();
            enter(name);
        }
    }

private:
    // A folder on the way down: its descriptor (-1 while it is closed to keep few open), its inode
    // to recognise it when it is opened again, and the folders in it still to be walked.
    struct Level {
        int fd;
        ino_t inode;
        std::vector<std::string> folders;
    };
    // Descriptors held at once, however deep the tree: the deeper ones close and open again.
    static constexpr size_t kOpenLevels = 32;

    void enter(const std::string& name)
    {
        const int fd = ::openat(m_levels.back().fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info;
        if (fd < 0)
            return;
        if (::fstat(fd, &info) != 0 || info.st_dev != m_device) {
            ::close(fd);
            return;
        }
        if (m_levels.size() >= kOpenLevels) {
            Level& closing = m_levels[m_levels.size() - kOpenLevels];
            if (closing.fd >= 0) {
                ::close(closing.fd);
                closing.fd = -1;
            }
        }
        m_levels.push_back({ fd, info.st_ino, {} });
        list(m_levels.back());
    }

    // Back up one level; a parent whose descriptor was closed is opened again through "..", and
    // the walk ends there when it is no longer the folder it was.
    void leave()
    {
        Level done = std::move(m_levels.back());
        m_levels.pop_back();
        if (!m_levels.empty() && m_levels.back().fd < 0) {
            Level& parent = m_levels.back();
            parent.fd = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat info;
            if (parent.fd < 0 || ::fstat(parent.fd, &info) != 0 || info.st_dev != m_device || info.st_ino != parent.inode) {
                for (Level& level : m_levels) {
                    if (level.fd >= 0)
                        ::close(level.fd);
                }
                m_levels.clear();
            }
        }
        ::close(done.fd);
    }

    // Clears the bits of the folder's files and notes its folders.
    void list(Level& level)
    {
        const int listing = ::dup(level.fd);
        DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!folder) {
            if (listing >= 0)
                ::close(listing);
            return;
        }
        while (const dirent* entry = ::readdir(folder)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            if (entry->d_type == DT_DIR) {
                level.folders.emplace_back(name);
                continue;
            }
            if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
                continue;
            struct stat info;
            if (::fstatat(level.fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(info.st_mode))
                level.folders.emplace_back(name);
            else if (S_ISREG(info.st_mode) && (info.st_mode & (S_ISUID | S_ISGID)))
                clear(level.fd, name, info);
        }
        ::closedir(folder);
    }

    // The file is opened without following a link and changed through its descriptor, whatever
    // its mode lets its owner open.
    static void clear(int folder, const char* name, const struct stat& seen)
    {
        const int fd = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat current;
        if (::fstat(fd, &current) == 0 && S_ISREG(current.st_mode) && current.st_ino == seen.st_ino && current.st_dev == seen.st_dev) {
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            ::chmod(path.c_str(), current.st_mode & 01777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
        }
        ::close(fd);
    }

    dev_t m_device = 0;
    std::vector<Level> m_levels;
};

void clearSetIdBits() { SetIdWalk().run(); }

// The root's own folder stays the application's user's and closed to other users: a script's
// "chmod 755 /" or "chown 65534:65534 /" inside dpkg's change of root is undone as soon as the
// command ends (otherwise that user could write the root's top folder and rename what lies in
// it). The user is the one who started the runner: the application, as root or as an ordinary
// user. A group of the user's other than the first is kept while the owner is right.
void closeRootFolder()
{
    const int fd = g_root->descriptor();
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    if (info.st_uid != ::getuid() && ::fchown(fd, ::getuid(), ::getgid()) != 0)
        std::fprintf(stderr, "kestrov: cannot give the device root %s back to its user: %s\n", g_rootPath.c_str(), std::strerror(errno));
    if ((info.st_mode & 07777) != 0700)
        ::fchmod(fd, 0700);
}

int runInSandbox(const std::string& root, const std::string& commandLine, const Limits& limits);

// A fresh /dev at `path`: bubblewrap's devices (null, zero, full, random, urandom, tty), its
// terminals and links, a /dev/shm of 64 MiB, and nothing else writable: the tmpfs bubblewrap makes
// for it has no size of its own, so it is made read-only (a device stays writable on a read-only
// mount).
void addDevices(std::vector<std::string>& arguments, const std::string& path)
{
    for (const std::string& argument : { std::string("--dev"), path, std::string("--size"), std::to_string(kSharedMemoryBytes),
             std::string("--tmpfs"), path + "/shm", std::string("--remount-ro"), path })
        arguments.push_back(argument);
}

// Runs the command line in the sandbox and returns its exit status, or kRefused when the sandbox
// could not be created.
int runSandboxed(const std::string& root, const std::string& commandLine)
{
    const Limits limits = configuredLimits();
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

// The runner's own program, which the sandbox runs as its first step; empty when it cannot be found.
std::string runnerProgram()
{
    char executable[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0)
        return {};
    return std::string(executable, static_cast<size_t>(length));
}

// New namespaces for everything but the mounts bubblewrap makes, and the capabilities the command
// keeps.
void addIsolation(std::vector<std::string>& arguments, bool ordinaryUser)
{
    for (const char* argument : { "--die-with-parent", "--new-session", "--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts",
             "--unshare-cgroup-try" })
        arguments.emplace_back(argument);
    if (ordinaryUser) {
        // Root inside, the user outside; no namespace of its own below this one.
        for (const char* argument : { "--unshare-user", "--disable-userns", "--uid", "0", "--gid", "0" })
            arguments.emplace_back(argument);
    }
    // bubblewrap run by root keeps every capability in the bounding set, where a program with file
    // capabilities could regain them: the sandbox's first step (this runner, see
    // runWithCapabilitiesKept) also takes CAP_SETPCAP, drops the bounding set to the kept ones and
    // then CAP_SETPCAP itself.
    arguments.emplace_back("--cap-drop");
    arguments.emplace_back("ALL");
    for (const auto& [capability, name] : kKeptCapabilities) {
        arguments.emplace_back("--cap-add");
        arguments.emplace_back(name);
    }
    arguments.emplace_back("--cap-add");
    arguments.emplace_back("CAP_SETPCAP");
}

// The host's system folders that apt, dpkg and the host's shell need, read-only, and nothing
// else of the host: a script that leaves dpkg's change of root (chroot is among the capabilities
// dpkg needs) finds no home folder, no /root, /run, /srv, /mnt, /media and no host /var. /etc
// gives only what programs need to start and to name users.
void addHostSystem(std::vector<std::string>& arguments)
{
    for (const char* folder : { "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32" }) {
        struct stat info;
        if (::lstat(folder, &info) != 0)
            continue;
        if (S_ISLNK(info.st_mode)) {
            char target[PATH_MAX];
            const ssize_t length = ::readlink(folder, target, sizeof target - 1);
            if (length <= 0)
                continue;
            target[length] = '\0';
            for (const char* argument : { "--symlink", static_cast<const char*>(target), folder })
                arguments.emplace_back(argument);
        } else if (S_ISDIR(info.st_mode)) {
            for (const char* argument : { "--ro-bind", folder, folder })
                arguments.emplace_back(argument);
        }
    }
    for (const char* file : { "/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d",
             "/etc/alternatives", "/etc/dpkg", "/etc/localtime", "/etc/perl" }) {
        for (const char* argument : { "--ro-bind-try", file, file })
            arguments.emplace_back(argument);
    }
}

// The sandbox's own file systems and the device root: /proc with the host's kernel settings
// read-only, a private /tmp, fresh devices, the root itself, the application's apt files and the
// runner, then the whole tree made read-only at its top.
bool addFileSystems(std::vector<std::string>& arguments, std::vector<int>& inherited, const std::string& root, const std::string& runnerExecutable)
{
    // The kernel's settings in /proc/sys are the host's own: root could otherwise set
    // kernel.core_pattern to a program of the device root, which the kernel would then run
    // unconfined. The private /tmp comes before the device root, which may itself lie in /tmp.
    // The sandbox's own file systems live in memory: each is small, and its top is read-only.
    // /dev is read-only but for its devices, its terminals (/dev/pts) and a small /dev/shm.
    for (const char* argument : { "--proc", "/proc", "--ro-bind", "/proc/sys", "/proc/sys", "--size", "67108864", "--tmpfs", "/tmp", "--dir", "/var/tmp" })
        arguments.emplace_back(argument);
    addDevices(arguments, "/dev");
    arguments.emplace_back("--bind");
    arguments.emplace_back(root);
    arguments.emplace_back(root);
    // The application's own state lives outside the root; of it, the command reads apt's
    // configuration and source list, read-only, where the application's command line names them.
    if (!g_statePath.empty()) {
        for (const char* file : kStateAPTFiles) {
            const std::string path = g_statePath + "/" + file;
            struct stat info;
            if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                for (const std::string& argument : { std::string("--ro-bind"), path, path })
                    arguments.push_back(argument);
            }
        }
    }
    // Scripts in dpkg's change of root expect /dev/null and its kind: the root's /dev is a fresh
    // one too.
    if (const std::string devices = resolvedHostPath("/dev"); !devices.empty())
        addDevices(arguments, devices);
    for (const std::string& argument : { std::string("--ro-bind"), std::string("/dev/null"), g_rootPath + "/" + SpaceReserve::kName,
             std::string("--ro-bind"), g_rootPath + "/" + InodeReserve::kName, g_rootPath + "/" + InodeReserve::kName })
        arguments.push_back(argument);

    // The runner itself, read-only at a fixed place, for the sandbox's first step.
    for (const std::string& argument : { std::string("--ro-bind"), runnerExecutable, std::string(kSandboxRunnerPath) })
        arguments.push_back(argument);
    // apt's configuration and the dpkg wrapper, handed over through pipes: they exist in this
    // sandbox only, read-only, and nowhere in the root.
    const std::pair<const std::string&, std::string> files[] = { { g_aptConfiguration, std::string(kSandboxAPTConfiguration) },
        { g_dpkgWrapper, std::string(kSandboxWrappers) + "/dpkg" } };
    for (const std::string& argument : { std::string("--perms"), std::string("0755"), std::string("--dir"), std::string(kSandboxWrappers) })
        arguments.push_back(argument);
    for (const auto& [contents, path] : files) {
        const int fd = pipeHolding(contents.data(), contents.size());
        if (fd < 0)
            return false;
        inherited.push_back(fd);
        for (const std::string& argument : { std::string("--perms"), std::string("0755"), std::string("--ro-bind-data"), std::to_string(fd), path })
            arguments.push_back(argument);
    }

    arguments.emplace_back("--remount-ro");
    arguments.emplace_back("/");
    return true;
}

// The pipes between bubblewrap and the runner: its status report, the command's output and, where
// output and errors do not reach one pipe already, its errors (-1 otherwise).
struct SandboxPipes {
    int status[2] = { -1, -1 };
    int output[2] = { -1, -1 };
    int errors[2] = { -1, -1 };

    bool open()
    {
        // Output and errors that reach one pipe (the application's) keep their order through one.
        struct stat outputInfo, errorInfo;
        const bool onePipe = ::fstat(STDOUT_FILENO, &outputInfo) == 0 && ::fstat(STDERR_FILENO, &errorInfo) == 0
            && outputInfo.st_dev == errorInfo.st_dev && outputInfo.st_ino == errorInfo.st_ino;
        return ::pipe2(status, O_CLOEXEC) == 0 && ::pipe2(output, O_CLOEXEC) == 0 && (onePipe || ::pipe2(errors, O_CLOEXEC) == 0);
    }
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
    const auto closeInherited = [&] {
        for (int fd : inherited)
            ::close(fd);
    };
    addIsolation(arguments, ordinaryUser);
    addHostSystem(arguments);
    if (!addFileSystems(arguments, inherited, root, runnerExecutable)) {
        refuse(std::string("cannot hand apt's configuration to bubblewrap: ") + std::strerror(errno));
        closeInherited();
        return kRefused;
    }
    {
        const auto program = sandboxFilter(ordinaryUser);
        const int filter = pipeHolding(program.data(), program.size() * sizeof(sock_filter));
        if (filter < 0) {
            refuse(std::string("cannot hand the seccomp filter to bubblewrap: ") + std::strerror(errno));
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
    const Stop stop = supervise(child, pipes.status[0], pipes.output[0], pipes.errors[0], limits);
    int result = 0;
    while (::waitpid(child, &result, 0) < 0 && errno == EINTR) { }
    if (stop.report.find("\"child-pid\"") == std::string::npos) {
        const std::string refusal = ordinaryUser ? userNamespaceRefusal() : "";
        refuse(refusal.empty() ? "bubblewrap (" + bubblewrap + ") could not set it up; its own message is above" : refusal);
        return kRefused;
    }
    if (!stop.reason.empty()) {
        reportError(stop.reason);
        return kStopped;
    }
    if (WIFSIGNALED(result))
        return 128 + WTERMSIG(result);
    return WIFEXITED(result) ? WEXITSTATUS(result) : kRefused;
}

// The sandbox's first step, run by bubblewrap in place of the command: leaves in the bounding set
// only the capabilities the command keeps, gives up CAP_SETPCAP, which doing so took, and runs
// the command with /bin/bash -c. Nothing runs when a capability cannot be dropped.
int runWithCapabilitiesKept(const char* commandLine)
{
    const auto kept = [](int capability) {
        for (const auto& [keptCapability, name] : kKeptCapabilities) {
            if (keptCapability == capability)
                return true;
        }
        return false;
    };
    const auto fail = [](const char* what) {
        std::fprintf(stderr, "E: The package sandbox cannot be created: cannot %s: %s. Nothing was run.\n", what, std::strerror(errno));
        return kRefused;
    };
    // The kernel answers EINVAL past its last capability.
    for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
        if (capability != CAP_SETPCAP && !kept(capability) && ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            return fail("limit the capabilities' bounding set");
    }
    if (::prctl(PR_CAPBSET_DROP, CAP_SETPCAP, 0, 0, 0) != 0)
        return fail("limit the capabilities' bounding set");
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SETPCAP, 0, 0);
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capget, &header, sets) != 0)
        return fail("read the capabilities");
    const unsigned bit = 1u << (CAP_SETPCAP % 32);
    sets[CAP_SETPCAP / 32].effective &= ~bit;
    sets[CAP_SETPCAP / 32].permitted &= ~bit;
    sets[CAP_SETPCAP / 32].inheritable &= ~bit;
    if (::syscall(SYS_capset, &header, sets) != 0)
        return fail("give up CAP_SETPCAP");
    char shell[] = "/bin/bash";
    char option[] = "-c";
    char* arguments[] = { shell, option, const_cast<char*>(commandLine), nullptr };
    ::execv(shell, arguments);
    std::fprintf(stderr, "kestrov: cannot run /bin/bash: %s\n", std::strerror(errno));
    return 127;
}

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
        std::fprintf(stderr, "kestrov: not installed at <device root>%s; refusing to run\n", kRunnerDevicePath);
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
