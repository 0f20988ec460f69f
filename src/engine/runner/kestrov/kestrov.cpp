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
//   root: apt's state, caches, logs, locks, preferences and configuration parts all live under
//   it, with the architecture the device profile names (iphoneos-arm unless it names another).
// - The command runs inside a bubblewrap sandbox: the host's file system read-only, the device
//   root the only writable tree, a private /tmp, fresh /proc and /dev, a PID namespace of its
//   own, no network, and it ends with the runner. dpkg's change of root alone holds neither a
//   script running as root (it can reach the host through /proc) nor an unpack that follows a
//   symlink a package shipped; the read-only host does. /run is hidden, no unix socket can be
//   opened and no descriptor of the application is passed on, so no host service can be asked
//   to act on the command's behalf.
// - An ordinary user runs the sandbox in a user namespace where the user is root with only the
//   capabilities dpkg needs. That namespace maps no other user, so a change of owner dpkg makes
//   (an archive's files of uid 501 "mobile") could only fail: a seccomp filter makes changes of
//   owner succeed without effect there, and the files stay the user's own.
// When the sandbox cannot be created the runner says why and how to fix it, and runs nothing.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <plist/plist.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kRunnerDevicePath = "/usr/libexec/tessaline/kestrov";
constexpr const char* kDefaultArchitecture = "iphoneos-arm";
constexpr const char* kDeviceProfilePath = "/etc/tessaline/device-profile.plist";
constexpr const char* kStaticShell = "/bin/busybox";

bool readFile(const std::string& path, std::string& contents)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    char buffer[4096];
    size_t count;
    contents.clear();
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        contents.append(buffer, count);
    std::fclose(file);
    return true;
}

// Replaces the file through a temporary one, and only when its contents change.
bool writeFileIfChanged(const std::string& path, const std::string& contents, mode_t mode = 0644)
{
    std::string existing;
    if (readFile(path, existing) && existing == contents)
        return true;
    const std::string temporary = path + ".kestrov-tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void makeDirectories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        ::mkdir(prefix.c_str(), 0755);
        if (slash == std::string::npos)
            break;
    }
}

// The device root is the folder the runner is installed in, less the runner's device path;
// "" for the host's own "/". Nothing when the runner was started from anywhere else.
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

bool copyExecutable(const char* from, const std::string& to)
{
    std::string contents;
    if (!readFile(from, contents))
        return false;
    return writeFileIfChanged(to, contents, 0755);
}

// Gives maintainer scripts, which dpkg runs chrooted into the root, a shell to run in.
void provideShell(const std::string& root)
{
    struct stat info;
    if (::lstat((root + "/bin/sh").c_str(), &info) == 0)
        return;
    makeDirectories(root + "/bin");
    if (::lstat((root + "/bin/busybox").c_str(), &info) != 0 && !copyExecutable(kStaticShell, root + "/bin/busybox")) {
        std::fprintf(stderr, "kestrov: %s is missing: package scripts in %s cannot run\n", kStaticShell, root.c_str());
        return;
    }
    if (::symlink("busybox", (root + "/bin/sh").c_str()) != 0)
        std::fprintf(stderr, "kestrov: cannot link %s/bin/sh: %s\n", root.c_str(), std::strerror(errno));
}

// The architecture the device profile names, when it is a plain Debian architecture name: the
// profile lies in the device root, where a package could have rewritten it, so nothing else of it
// reaches dpkg's or apt's configuration.
std::string deviceArchitecture(const std::string& root)
{
    std::string contents;
    if (!readFile(root + kDeviceProfilePath, contents) || contents.empty() || contents.size() > 1024 * 1024)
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

void addArchitecture(const std::string& admindir, const std::string& architecture)
{
    const std::string path = admindir + "/arch";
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
    const std::string admindir = root + "/var/lib/dpkg";
    for (const char* folder : { "/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers", "/etc/apt/apt.conf.d",
             "/etc/apt/preferences.d", "/etc/apt/trusted.gpg.d", "/var/lib/apt/lists/partial", "/var/cache/apt/archives/partial",
             "/var/log/apt", "/tmp" }) {
        makeDirectories(root + folder);
    }
    for (const char* file : { "/var/lib/dpkg/status", "/var/lib/dpkg/available" }) {
        struct stat info;
        if (::stat((root + file).c_str(), &info) != 0)
            writeFileIfChanged(root + file, "");
    }
    const std::string architecture = deviceArchitecture(root);
    addArchitecture(admindir, architecture);
    provideShell(root);

    // dpkg's log file comes from the host's dpkg.cfg, not from the root: every dpkg, whether apt
    // runs it or the command line does, is told to log inside the root.
    const std::string dpkgLog = root + "/var/log/dpkg.log";
    const std::string wrappers = root + "/usr/libexec/tessaline/bin";
    makeDirectories(wrappers);
    if (!writeFileIfChanged(wrappers + "/dpkg", "#!/bin/sh\nexec /usr/bin/dpkg --log='" + dpkgLog + "' \"$@\"\n", 0755)) {
        std::fprintf(stderr, "kestrov: cannot write %s/dpkg: %s\n", wrappers.c_str(), std::strerror(errno));
        return false;
    }
    const char* path = std::getenv("PATH");
    const std::string searchPath = wrappers + ":" + (path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    ::setenv("PATH", searchPath.c_str(), 1);

    const std::string aptConfig = root + "/etc/apt/kestrov.conf";
    const std::string configuration =
        "Dir \"" + root + "/\";\n"
        "Dir::State::status \"" + admindir + "/status\";\n"
        "Dir::Etc::Parts \"" + root + "/etc/apt/apt.conf.d\";\n"
        "Dir::Etc::Main \"" + root + "/etc/apt/apt.conf\";\n"
        "Dir::Log \"" + root + "/var/log/apt\";\n"
        "APT::Architecture \"" + architecture + "\";\n"
        "APT::Architectures { \"" + architecture + "\"; };\n"
        "APT::Sandbox::User \"root\";\n"
        "DPkg::Options:: \"--log=" + dpkgLog + "\";\n";
    if (!writeFileIfChanged(aptConfig, configuration)) {
        std::fprintf(stderr, "kestrov: cannot write %s: %s\n", aptConfig.c_str(), std::strerror(errno));
        return false;
    }
    ::setenv("DPKG_ROOT", root.c_str(), 1);
    ::setenv("DPKG_ADMINDIR", admindir.c_str(), 1);
    ::setenv("APT_CONFIG", aptConfig.c_str(), 1);
    ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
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
    if (!readFile(path, text))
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
    // "E: " lines are what the application shows as an operation's error.
    std::fprintf(stderr, "E: The package sandbox cannot be created: %s. Nothing was run.\n", cause.c_str());
}

// The seccomp program of the sandbox.
// - No unix socket can be opened: the host's file system is read-only, but a socket on it (the
//   session or system bus, a container daemon's) would still answer a connect, and abstract ones
//   ignore the file system altogether.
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
    refuseCallWithFirstArgument(SYS_socket, AF_UNIX, true, SECCOMP_RET_ERRNO | EACCES);
    refuseCallWithFirstArgument(SYS_unshare, CLONE_NEWUSER, false, kRefuse);
    refuseCallWithFirstArgument(SYS_clone, CLONE_NEWUSER, false, kRefuse);
    // clone3's flags lie in memory the filter cannot read: the C library falls back to clone.
    answerCall(SYS_clone3, SECCOMP_RET_ERRNO | ENOSYS);
    answerCall(SYS_open_by_handle_at, kRefuse);
    answerCall(SYS_keyctl, kRefuse);
    answerCall(SYS_add_key, kRefuse);
    answerCall(SYS_request_key, kRefuse);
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

// Runs the command line in the sandbox and returns its exit status, or kRefused when the sandbox
// could not be created.
int runSandboxed(const std::string& root, const std::string& commandLine)
{
    const std::string bubblewrap = findBubblewrap();
    if (bubblewrap.empty()) {
        refuse("bubblewrap (bwrap) is not installed; install the package bubblewrap ('apt-get install bubblewrap')");
        return kRefused;
    }
    const bool ordinaryUser = ::geteuid() != 0;

    std::vector<std::string> arguments = { bubblewrap, "--die-with-parent", "--new-session", "--unshare-pid", "--unshare-net", "--unshare-ipc",
        "--unshare-uts", "--unshare-cgroup-try" };
    if (ordinaryUser) {
        // Root inside, the user outside; no namespace of its own below this one.
        for (const char* argument : { "--unshare-user", "--disable-userns", "--uid", "0", "--gid", "0" })
            arguments.emplace_back(argument);
    }
    // Only what dpkg and maintainer scripts need: never CAP_SYS_ADMIN (a remount would make the
    // host writable again), CAP_DAC_READ_SEARCH (opening files by handle), CAP_MKNOD,
    // CAP_SYS_MODULE, CAP_SYS_PTRACE or CAP_NET_*.
    arguments.emplace_back("--cap-drop");
    arguments.emplace_back("ALL");
    for (const char* capability : { "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FOWNER", "CAP_FSETID", "CAP_SETUID", "CAP_SETGID", "CAP_SYS_CHROOT", "CAP_KILL" }) {
        arguments.emplace_back("--cap-add");
        arguments.emplace_back(capability);
    }
    // The private /tmp comes before the device root, which may itself lie in the host's /tmp.
    // The kernel's settings in /proc/sys are the host's own: root could otherwise set
    // kernel.core_pattern to a program of the device root, which the kernel would then run
    // unconfined. /run goes too: it holds the host's service sockets and the session's runtime
    // folder.
    for (const char* argument : { "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--ro-bind", "/proc/sys", "/proc/sys", "--tmpfs",
             "/tmp", "--tmpfs", "/run" })
        arguments.emplace_back(argument);
    arguments.emplace_back("--bind");
    arguments.emplace_back(root);
    arguments.emplace_back(root);

    std::vector<int> inherited;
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
    // bubblewrap reports the command's start here: without that report nothing ran.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        refuse(std::string("cannot create a pipe: ") + std::strerror(errno));
        return kRefused;
    }
    arguments.emplace_back("--json-status-fd");
    arguments.push_back(std::to_string(status[1]));
    for (const char* argument : { "--", "/bin/bash", "-c" })
        arguments.emplace_back(argument);
    arguments.push_back(commandLine);

    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0) {
        refuse(std::string("cannot start bubblewrap: ") + std::strerror(errno));
        return kRefused;
    }
    if (child == 0) {
        ::fcntl(status[1], F_SETFD, 0);
        ::execv(bubblewrap.c_str(), argv.data());
        std::fprintf(stderr, "kestrov: cannot run %s: %s\n", bubblewrap.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::close(status[1]);
    for (int fd : inherited)
        ::close(fd);

    // The runner's own end must not keep the command alive, nor be killed before its child: a
    // signal ends bubblewrap, whose command dies with it.
    ::signal(SIGPIPE, SIG_IGN);
    std::string report;
    char buffer[512];
    for (ssize_t count; (count = ::read(status[0], buffer, sizeof buffer)) != 0;) {
        if (count < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        report.append(buffer, static_cast<size_t>(count));
    }
    ::close(status[0]);
    int result = 0;
    while (::waitpid(child, &result, 0) < 0 && errno == EINTR) { }
    if (report.find("\"child-pid\"") == std::string::npos) {
        const std::string refusal = ordinaryUser ? userNamespaceRefusal() : "";
        refuse(refusal.empty() ? "bubblewrap (" + bubblewrap + ") could not set it up; its own message is above" : refusal);
        return kRefused;
    }
    if (WIFSIGNALED(result))
        return 128 + WTERMSIG(result);
    return WIFEXITED(result) ? WEXITSTATUS(result) : kRefused;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrov COMMAND-LINE\n");
        return 2;
    }
    std::string root;
    if (!deviceRootOfRunner(root)) {
        std::fprintf(stderr, "kestrov: not installed at <device root>%s; refusing to run\n", kRunnerDevicePath);
        return 126;
    }
    // Descriptors the application left open (its database, its display's socket) must not
    // reach the command: only standard input, output and error go on.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
    }
    ::setenv("LC_ALL", "C", 1);
    if (!root.empty()) {
        if (!confineToRoot(root))
            return kRefused;
        return runSandboxed(root, argv[1]);
    }
    ::execl("/bin/bash", "bash", "-c", argv[1], static_cast<char*>(nullptr));
    std::fprintf(stderr, "kestrov: cannot run /bin/bash: %s\n", std::strerror(errno));
    return 127;
}
