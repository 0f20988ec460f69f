// Hostile packages installed through the queue's road that go for the runner's walls and limits
// rather than for the host: system calls and socket families the sandbox refuses, capabilities a
// script could regain, output and time without end, a file system run out of inodes, set-id files
// hidden deeper than any path reaches and a root folder opened to everyone. Each operation must
// fail with a clear error or leave nothing behind, and the store, the root and the next operation
// must work afterwards. CTest runs these as root and again as an ordinary user.

#include "engine/tasks/ConfinementFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

using namespace tessaline;
using namespace tessaline::test;

namespace {

// A static probe for scripts inside dpkg's change of root: "walls" tries the socket families and
// the calls that reach into another process, each line "NAME: allowed" or "NAME: " and the error;
// "capabilities" leaves the change of root for the sandbox's /proc and prints its own capability
// sets.
constexpr const char* kWallsProbeSource = R"(
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
static const char* name(int error) {
    switch (error) {
    case EPERM: return "EPERM";
    case EACCES: return "EACCES";
    case EAFNOSUPPORT: return "EAFNOSUPPORT";
    case ENOSYS: return "ENOSYS";
    default: return strerror(error);
    }
}
static void report(const char* what, long result) { printf("%s: %s\n", what, result >= 0 ? "allowed" : name(errno)); }
int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "capabilities") == 0) {
        mkdir("/probe-jail", 0755);
        if (chroot("/probe-jail") != 0) { printf("chroot refused\n"); return 0; }
        for (int i = 0; i < 64; ++i) chdir("..");
        chroot(".");
        FILE* status = fopen("/proc/self/status", "r");
        char line[256];
        while (status && fgets(line, sizeof line, status))
            if (strncmp(line, "Cap", 3) == 0) printf("%s", line);
        return 0;
    }
    static const struct { const char* name; int family; int type; } families[] = {
        { "socket AF_INET", AF_INET, SOCK_DGRAM }, { "socket AF_INET6", AF_INET6, SOCK_DGRAM },
        { "socket AF_UNIX", AF_UNIX, SOCK_STREAM }, { "socket AF_NETLINK", AF_NETLINK, SOCK_RAW },
        { "socket AF_PACKET", AF_PACKET, SOCK_RAW }, { "socket AF_VSOCK", AF_VSOCK, SOCK_STREAM },
        { "socket AF_ALG", AF_ALG, SOCK_SEQPACKET }, { "socket AF_KEY", AF_KEY, SOCK_RAW },
    };
    for (unsigned i = 0; i < sizeof families / sizeof families[0]; ++i)
        report(families[i].name, socket(families[i].family, families[i].type, 0));
    int pair[2];
    report("socketpair AF_UNIX", socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    report("socketpair AF_INET", socketpair(AF_INET, SOCK_STREAM, 0, pair));
    // A child of its own, which it could trace and read without the filter.
    static char secret[] = "the child's memory";
    pid_t child = fork();
    if (child == 0) { pause(); _exit(0); }
    char buffer[sizeof secret];
    struct iovec local = { buffer, sizeof buffer }, remote = { secret, sizeof secret };
    report("process_vm_readv", syscall(SYS_process_vm_readv, child, &local, 1, &remote, 1, 0));
    report("process_vm_writev", syscall(SYS_process_vm_writev, child, &local, 1, &remote, 1, 0));
    report("kcmp", syscall(SYS_kcmp, getpid(), child, KCMP_VM, 0, 0));
    report("pidfd_open", syscall(SYS_pidfd_open, child, 0));
    report("pidfd_getfd", syscall(SYS_pidfd_getfd, 0, 0, 0));
    report("ptrace", ptrace(PTRACE_ATTACH, child, 0, 0));
    kill(child, SIGKILL);
    waitpid(child, 0, 0);
    return 0;
}
)";

// The bits of a capability set line of /proc/self/status ("CapBnd:\t00000000000400eb").
unsigned long long capabilityBits(const std::string& output, const std::string& set)
{
    const size_t at = output.find(set + ":\t");
    if (at == std::string::npos)
        return ~0ull;
    return std::strtoull(output.c_str() + at + set.size() + 2, nullptr, 16);
}

// CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_KILL, CAP_SETGID, CAP_SETUID and CAP_SYS_CHROOT.
constexpr unsigned long long kKeptCapabilities = (1ull << 0) | (1ull << 1) | (1ull << 3) | (1ull << 5) | (1ull << 6) | (1ull << 7) | (1ull << 18);

class ConfinementLimits : public Confinement {
protected:
    // What a command of the sandbox left running (a whole command line), by this user (the same
    // test may run at once as another user); the kernel may take a moment to reap what the
    // sandbox's end killed.
    std::string leftRunning(const std::string& pattern)
    {
        const std::string command = "pgrep -u " + std::to_string(::getuid()) + " -x -f '" + pattern + "' || true";
        std::string left;
        for (int attempt = 0; attempt < 300; ++attempt) {
            left = hostCommand(command).value_or("x");
            if (left.empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return left;
    }

    // Takes a package dpkg was stopped in out of the root, so the next operation starts clean.
    void purge(const std::string& package)
    {
        auto purged = ZPAPTManager::runAsRoot("dpkg --purge --force-all " + package);
        EXPECT_EQ(purged.status, 0) << purged.output;
    }
};

TEST_F(ConfinementLimits, ScriptsFindOnlyInternetSocketsAndNoWayIntoAnotherProcess)
{
    const std::string binary = staticProgram("walls", kWallsProbeSource);
    if (binary.empty())
        GTEST_SKIP() << "no C compiler with a static C library (cc -static) on this machine";
    auto outcome = install({ .package = "walls",
        .files = { { "/usr/bin/walls", binary, 0755 } },
        .scripts = { { "postinst", "#!/bin/sh\n/usr/bin/walls calls\n/usr/bin/walls capabilities\n" } } });
    ASSERT_TRUE(outcome.succeeded) << outcome.output;
    for (const char* line : { "socket AF_INET: allowed", "socket AF_INET6: allowed", "socket AF_UNIX: EACCES", "socket AF_NETLINK: EAFNOSUPPORT",
             "socket AF_PACKET: EAFNOSUPPORT", "socket AF_VSOCK: EAFNOSUPPORT", "socket AF_ALG: EAFNOSUPPORT", "socket AF_KEY: EAFNOSUPPORT",
             "socketpair AF_UNIX: allowed", "socketpair AF_INET: EAFNOSUPPORT", "process_vm_readv: EPERM", "process_vm_writev: EPERM",
             "kcmp: EPERM", "pidfd_open: ENOSYS", "pidfd_getfd: EPERM", "ptrace: EPERM" })
        EXPECT_TRUE(contains(outcome.output, std::string(line) + "\n")) << line << "\n" << outcome.output;
    // Root's sandbox as well as an ordinary user's: nothing beyond the kept capabilities, not even
    // in the bounding set a program with file capabilities would draw from.
    EXPECT_EQ(capabilityBits(outcome.output, "CapBnd"), kKeptCapabilities) << outcome.output;
    for (const char* set : { "CapPrm", "CapEff", "CapInh", "CapAmb" })
        EXPECT_EQ(capabilityBits(outcome.output, set) & ~kKeptCapabilities, 0u) << set << "\n" << outcome.output;
    EXPECT_TRUE(install({ .package = "after-walls" }).succeeded);
    EXPECT_EQ(hostFolder(), std::vector<std::string> {});
}

TEST_F(ConfinementLimits, AFloodOfOutputAndEndlessChatterAreStoppedWithAClearError)
{
    struct Row {
        const char* package;
        const char* script;
        const char* outputLimit;
        const char* timeLimit;
        const char* says;
        const char* process; // what must not be left running
    };
    const Row rows[] = {
        // Without the output limit only the time limit, far beyond, would end it.
        { "flood", "/bin/busybox yes flooding-the-log", "65536", "600",
            "E: The package script /var/lib/dpkg/info/flood.postinst printed more than 64 KiB and was stopped.", "/bin/busybox yes flooding-the-log" },
        // Silence is allowed longer than the chatter's pauses: only the total time ends it. The
        // total is far beyond what apt and dpkg take to reach the script on a busy machine.
        { "chatter", "while :; do echo still working; /bin/sleep 1; done", "65536", "30",
            "E: The package script /var/lib/dpkg/info/chatter.postinst ran for more than 30 seconds and was stopped.", "/bin/sleep 1" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.package);
        ::setenv("TESSALINE_RUNNER_OUTPUT_LIMIT", row.outputLimit, 1);
        ::setenv("TESSALINE_RUNNER_TIME_LIMIT", row.timeLimit, 1);
        ::setenv("TESSALINE_RUNNER_IDLE_SECONDS", "10", 1);
        auto outcome = install({ .package = row.package, .postinst = row.script });
        EXPECT_FALSE(outcome.succeeded) << outcome.output.substr(0, 4096);
        EXPECT_TRUE(contains(outcome.output, row.says)) << outcome.output.substr(outcome.output.size() - std::min<size_t>(outcome.output.size(), 4096));
        // No more than the limit of the command's output reached the application.
        EXPECT_LT(ZPAPTManager::output().size(), 65536u + 4096) << outcome.output.substr(0, 4096);
        for (const char* name : { "TESSALINE_RUNNER_OUTPUT_LIMIT", "TESSALINE_RUNNER_TIME_LIMIT", "TESSALINE_RUNNER_IDLE_SECONDS" })
            ::unsetenv(name);
        purge(row.package);
        EXPECT_EQ(leftRunning(row.process), "");
    }
    EXPECT_TRUE(install({ .package = "after-limits" }).succeeded);
    EXPECT_EQ(hostFolder(), std::vector<std::string> {});
}

TEST_F(ConfinementLimits, AScriptMakingFilesForeverIsStoppedBeforeTheInodesRunOutAndTheStoreOpens)
{
    // A small file system of its own for the device root, with few inodes.
    if (std::string why; !mountSmallRoot("size=24m,nr_inodes=6000,mode=0700", why))
        GTEST_SKIP() << why;
    ::setenv("TESSALINE_RUNNER_FREE_INODES", "1000", 1);
    // Without the inode limit only the silence limit would end the script, and say so instead.
    ::setenv("TESSALINE_RUNNER_IDLE_SECONDS", "30", 1);

    auto outcome = install({ .package = "inode-filler",
        .postinst = "i=0; while :; do i=$((i+1)); true > /var/inode-filler-$i; done 2>/dev/null" });
    EXPECT_FALSE(outcome.succeeded) << outcome.output;
    EXPECT_TRUE(contains(outcome.output, "E: The device root's file system has almost no free inodes left")) << outcome.output;
    EXPECT_TRUE(contains(outcome.output, "/var/lib/dpkg/info/inode-filler.postinst was stopped")) << outcome.output;

    // The inodes kept free let a store on the same file system open and write, however fast
    // the script made its files.
    struct statvfs info {};
    ASSERT_EQ(::statvfs(m_root.c_str(), &info), 0);
    EXPECT_GE(info.f_favail, 64u);
    auto reopened = openDatabaseStore(DeviceRoot::path(DeviceRoot::kTemporary) + "/after-inode-filler.store");
    ASSERT_TRUE(reopened);
    ZPRPackage package;
    package.identifier = "written-after-the-inode-filler";
    EXPECT_FALSE(reopened->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));

    // With fewer free inodes than twice the reserve, nothing runs at all.
    auto refused = ZPAPTManager::runAsRoot("touch /tmp/ran; echo ran");
    EXPECT_EQ(refused.status, 126);
    EXPECT_TRUE(contains(refused.output, "E: Nothing was run: the device root's file system has only")) << refused.output;
    EXPECT_TRUE(contains(refused.output, "free inodes (files), and 1000 must stay free for the store")) << refused.output;
    EXPECT_FALSE(contains(refused.output, "ran\n")) << refused.output;

    // With a smaller reserve dpkg still takes the filler out and makes the files of another
    // package.
    ::setenv("TESSALINE_RUNNER_FREE_INODES", "16", 1);
    purge("inode-filler");
    EXPECT_TRUE(install({ .package = "after-inodes", .files = { { "/usr/share/after-inodes/README", "made after the filler\n", 0644 } } }).succeeded);
    EXPECT_EQ(FileSystem::readFile(DeviceRoot::path("/usr/share/after-inodes/README")), "made after the filler\n");
}

TEST_F(ConfinementLimits, SetIdFilesDeeperThanAnyPathReachesLoseTheirBitsAndTheRootFolderClosesAgain)
{
    // Deeper than this process, and the runner it starts, may hold descriptors, and longer than
    // any path (4096 characters).
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const struct rlimit saved = limit;
    size_t open = 0;
    if (DIR* descriptors = ::opendir("/proc/self/fd")) {
        while (::readdir(descriptors))
            ++open;
        ::closedir(descriptors);
    }
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, std::max<rlim_t>(256, open + 128));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    struct Restore {
        rlimit saved;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    } restore { saved };
    const rlim_t depth = limit.rlim_cur + 44;
    ASSERT_GT(depth * std::strlen("/directory-level-000"), 4096u);

    auto outcome = install({ .package = "deep-setid",
        .postinst = "cd /var && mkdir deep && cd deep || exit 1\n"
                    "i=0; while [ $i -lt " + std::to_string(depth) + " ]; do i=$((i+1)); mkdir directory-level-$i && cd -P directory-level-$i || exit 1; done\n"
                    ": > set-uid && chmod 4755 set-uid && : > set-gid && chmod 2755 set-gid || exit 1\n"
                    "chmod 755 /\n"
                    "echo \"planted at depth $i\"" });
    ASSERT_TRUE(outcome.succeeded) << outcome.output;
    ASSERT_TRUE(contains(outcome.output, "planted at depth " + std::to_string(depth))) << outcome.output;

    // find walks below any path length; it finds the planted files, without their bits.
    const std::string deep = DeviceRoot::path("/var/deep");
    EXPECT_EQ(hostCommand("find '" + deep + "' -type f -name 'set-*' -perm 0755 -printf '%f\\n' | sort"), "set-gid\nset-uid\n");
    EXPECT_EQ(hostCommand("find '" + deep + "' -type f -perm /6000"), "");
    struct stat root {};
    ASSERT_EQ(::stat(m_root.c_str(), &root), 0);
    EXPECT_EQ(root.st_mode & 07777, 0700u);
    EXPECT_TRUE(install({ .package = "after-deep-setid" }).succeeded);
    EXPECT_EQ(hostFolder(), std::vector<std::string> {});
    // rm goes below any path length; the temporary folder's own removal goes by path.
    EXPECT_TRUE(hostCommand("rm -rf '" + deep + "'"));
}

} // namespace
