#include "engine/runner/kestrov/SandboxArguments.h"

#include "engine/runner/kestrov/Capabilities.h"
#include "engine/runner/kestrov/Reserves.h"
#include "engine/runner/kestrov/RootPreparation.h"
#include "engine/runner/kestrov/Runner.h"
#include "platform/DevicePaths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline::kestrov {

namespace {

// The size of each /dev/shm of the sandbox.
constexpr unsigned long long kSharedMemoryBytes = 64ull * 1024 * 1024;
// Files of the application's state folder the command reads.
constexpr const char* kStateAPTFiles[] = { devicepaths::kStateAPTConfiguration, devicepaths::kStateSourcesList };

std::string firstLine(const char* path)
{
    std::string text;
    if (!readHostFile(path, text))
        return "";
    return text.substr(0, text.find('\n'));
}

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

} // namespace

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

std::string runnerProgram()
{
    char executable[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0)
        return {};
    return std::string(executable, static_cast<size_t>(length));
}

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
    addCapabilityArguments(arguments);
}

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

} // namespace tessaline::kestrov
