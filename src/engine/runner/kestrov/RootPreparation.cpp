#include "engine/runner/kestrov/RootPreparation.h"

#include "engine/runner/kestrov/Runner.h"
#include "platform/DevicePaths.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline::kestrov {

namespace {

constexpr const char* kStaticShell = "/bin/busybox";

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
    const std::string status = devicepaths::kDpkgStatus;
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
    const bool read = g_statePath.empty() ? readFile(devicepaths::kDeviceProfile, contents)
                                          : readHostFile((g_statePath + "/" + devicepaths::kStateDeviceProfile).c_str(), contents);
    if (!read || contents.empty() || contents.size() > 1024 * 1024)
        return devicepaths::kDefaultArchitecture;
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
    return devicepaths::isPlainArchitectureName(architecture) ? architecture : devicepaths::kDefaultArchitecture;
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

} // namespace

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

bool deviceRootOfRunner(std::string& root)
{
    char executable[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0)
        return false;
    executable[length] = '\0';
    std::string path(executable);
    const std::string suffix = devicepaths::kRunner;
    if (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    root = path.substr(0, path.size() - suffix.size());
    return true;
}

bool confineToRoot(const std::string& root)
{
    if (root.find_first_of("\"'\n\\") != std::string::npos) {
        std::fprintf(stderr, "kestrov: unusable device root %s\n", root.c_str());
        return false;
    }
    const std::string admindir = root + devicepaths::kDpkgAdmin;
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

} // namespace tessaline::kestrov
