// kestrov: the privileged runner. It receives one command line and runs it with /bin/bash -c,
// passing on standard output, standard error and the exit status, with LC_ALL=C.
//
//   <device root>/usr/libexec/tessaline/kestrov 'COMMAND LINE'
//
// The runner finds its device root from where it is installed. On a device root other than the
// host's "/" it confines the packaging tools to that root before running the command:
// - dpkg, dpkg-query and dpkg-deb read DPKG_ROOT and DPKG_ADMINDIR, so the dpkg database and the
//   installed files live under the root; dpkg chroots into its root (the instdir) for package
//   maintainer scripts, so a script can never write outside it. The root gets a minimal shell
//   (a static busybox) for those scripts when it has none.
// - dpkg's log would go to the host's /var/log/dpkg.log (the host's dpkg.cfg names it): a dpkg
//   wrapper first on the PATH, and apt's DPkg::Options, send it to the root's /var/log.
// - apt-get, apt-mark, apt-cache and apt-config read APT_CONFIG first, which sets Dir to the
//   root: apt's state, caches, logs, locks, preferences and configuration parts all live under
//   it, and the root's architecture is iphoneos-arm.
// It writes nothing outside the device root.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kRunnerDevicePath = "/usr/libexec/tessaline/kestrov";
constexpr const char* kArchitecture = "iphoneos-arm";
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

void addArchitecture(const std::string& admindir)
{
    const std::string path = admindir + "/arch";
    std::string architectures;
    readFile(path, architectures);
    for (size_t start = 0; start < architectures.size();) {
        size_t end = architectures.find('\n', start);
        if (end == std::string::npos)
            end = architectures.size();
        if (architectures.compare(start, end - start, kArchitecture) == 0)
            return;
        start = end + 1;
    }
    if (!architectures.empty() && architectures.back() != '\n')
        architectures += '\n';
    architectures += std::string(kArchitecture) + "\n";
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
    addArchitecture(admindir);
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
        "APT::Architecture \"" + kArchitecture + "\";\n"
        "APT::Architectures { \"" + kArchitecture + "\"; };\n"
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
    ::setenv("LC_ALL", "C", 1);
    if (!root.empty() && !confineToRoot(root))
        return 126;
    ::execl("/bin/bash", "bash", "-c", argv[1], static_cast<char*>(nullptr));
    std::fprintf(stderr, "kestrov: cannot run /bin/bash: %s\n", std::strerror(errno));
    return 127;
}
