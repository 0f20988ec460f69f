// The package sandbox's system-call filter, exported as bubblewrap receives it and loaded into a
// process of the test's own: call by call and family by family, what it refuses (and with which
// error) and what it lets through as the kernel would answer it without the filter.

#include "engine/runner/kestrov/SystemCallFilter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

using tessaline::kestrov::sandboxFilterProgram;

namespace {

// How a call ended in a process: its errno (0 when it succeeded), or the signal that ended the
// process.
struct Outcome {
    // Both fields at zero mean success, which is why a default Outcome can serve as an expected
    // value.
    int error = 0;
    int signal = 0;
    bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& outcome)
{
    if (outcome.signal)
        return "killed by signal " + std::to_string(outcome.signal);
    return outcome.error ? std::string("error ") + std::to_string(outcome.error) + " (" + strerrorname_np(outcome.error) + ")" : "success";
}

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages in place of
// raw bytes.
void PrintTo(const Outcome& outcome, std::ostream* stream) { *stream << describe(outcome); }

// Runs `call` in a process of its own, with the filter loaded first when `program` is not empty.
Outcome runCall(const std::vector<unsigned char>& program, const std::function<long()>& call)
{
    // Carries the errno back as a whole int, which leaves the exit status free to tell that the
    // filter did not load.
    int report[2];
    if (::pipe(report) != 0)
        return { EIO, 0 };
    // A loaded filter cannot be removed again, so it is loaded only in the child and the test
    // process stays unfiltered for the next call.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (!program.empty()) {
            // The length counts instructions, not bytes: 80 bytes are 10 entries of 8. The cast
            // drops const only because the struct's pointer lacks it; the kernel just reads the
            // program.
            sock_fprog filter { static_cast<unsigned short>(program.size() / sizeof(sock_filter)),
                reinterpret_cast<sock_filter*>(const_cast<unsigned char*>(program.data())) };
            // Without CAP_SYS_ADMIN the kernel accepts a filter only after no_new_privs is set, so
            // the order matters.
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
                ::_exit(120);
        }
        errno = 0;
        const long result = call();
        // errno means something only after a failure, and it is saved before write can change it.
        // _exit then skips the exit handlers and buffered output inherited from the test process.
        const int error = result < 0 ? errno : 0;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(0);
    }
    ::close(report[1]);
    int error = -1;
    // The parent has closed its write end by now, so a child that dies without reporting gives end
    // of file here instead of a read that never returns.
    const bool reported = ::read(report[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 120)
        ADD_FAILURE() << "the exported filter could not be loaded";
    if (WIFSIGNALED(status) && !reported)
        return { 0, WTERMSIG(status) };
    // EIO stands for a run that broke down, such as a failed load or a missing report; no row of
    // the table expects it as a refusal.
    return { reported ? error : EIO, 0 };
}

struct CallCase {
    const char* name;
    std::function<long()> call;
    // The error the filter answers with; 0 when it lets the call reach the kernel.
    int refusedWith;
};

// Makes the raw system call with a family of full register width, since the C library's socket()
// takes an int and would drop the high bits that two of the rows set. The descriptor is closed
// before returning, so only the sign of the result is of use.
long socketOf(unsigned long family, int type = SOCK_STREAM)
{
    const long fd = ::syscall(SYS_socket, family, type, 0);
    if (fd >= 0)
        ::close(static_cast<int>(fd));
    return fd;
}

long socketPairOf(int family)
{
    int pair[2];
    const int result = ::socketpair(family, SOCK_STREAM, 0, pair);
    if (result == 0) {
        ::close(pair[0]);
        ::close(pair[1]);
    }
    return result;
}

std::vector<CallCase> callCases()
{
    // Captured by value, as the lambdas outlive this function; they are mutable because iovec
    // needs a pointer to non-const bytes.
    char buffer[8] = {};
    // Many rows pass null pointers or -1, so a call that got through would mostly fail on its
    // arguments. clone3 is answered with ENOSYS because its flags lie in memory that a filter
    // cannot read; the C library takes that as a missing call and falls back to clone, whose flags
    // are a plain argument.
    return {
        // Families of socket: only the internet ones reach the kernel.
        { "socket(AF_INET)", [] { return socketOf(AF_INET); }, 0 },
        { "socket(AF_INET6)", [] { return socketOf(AF_INET6); }, 0 },
        { "socket(AF_UNIX)", [] { return socketOf(AF_UNIX); }, EACCES },
        { "socket(AF_UNIX, datagram)", [] { return socketOf(AF_UNIX, SOCK_DGRAM); }, EACCES },
        { "socket(AF_UNSPEC)", [] { return socketOf(AF_UNSPEC); }, EAFNOSUPPORT },
        { "socket(AF_NETLINK)", [] { return socketOf(AF_NETLINK, SOCK_RAW); }, EAFNOSUPPORT },
        { "socket(AF_PACKET)", [] { return socketOf(AF_PACKET, SOCK_RAW); }, EAFNOSUPPORT },
        { "socket(AF_ALG)", [] { return socketOf(AF_ALG, SOCK_SEQPACKET); }, EAFNOSUPPORT },
        { "socket(AF_VSOCK)", [] { return socketOf(AF_VSOCK); }, EAFNOSUPPORT },
        { "socket(AF_AX25)", [] { return socketOf(AF_AX25, SOCK_SEQPACKET); }, EAFNOSUPPORT },
        // The kernel reads an int: high bits over AF_UNIX or AF_INET must not slip through.
        { "socket(AF_UNIX | 1 << 32)", [] { return socketOf(AF_UNIX | (1ul << 32)); }, EAFNOSUPPORT },
        { "socket(AF_INET | 1 << 32)", [] { return socketOf(AF_INET | (1ul << 32)); }, EAFNOSUPPORT },
        { "socketpair(AF_UNIX)", [] { return socketPairOf(AF_UNIX); }, 0 },
        { "socketpair(AF_INET)", [] { return socketPairOf(AF_INET); }, EAFNOSUPPORT },
        { "socketpair(AF_NETLINK)", [] { return socketPairOf(AF_NETLINK); }, EAFNOSUPPORT },
        // New user namespaces, by unshare and by clone; other namespaces are bubblewrap's business.
        { "unshare(CLONE_NEWUSER)", [] { return ::syscall(SYS_unshare, CLONE_NEWUSER); }, EPERM },
        { "unshare(CLONE_NEWUSER | CLONE_NEWNS)", [] { return ::syscall(SYS_unshare, CLONE_NEWUSER | CLONE_NEWNS); }, EPERM },
        { "clone(CLONE_NEWUSER)", [] {
             // A null stack makes clone behave like fork, with SIGCHLD as the exit signal. If a
             // child is created it must leave at once, or it would return into runCall and write a
             // second report.
             const long child = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
             if (child == 0)
                 ::_exit(0);
             return child;
         }, EPERM },
        { "clone3", [] { return ::syscall(SYS_clone3, nullptr, 0); }, ENOSYS },
        // Files by handle and the kernel's keyrings.
        { "open_by_handle_at", [] { return ::syscall(SYS_open_by_handle_at, AT_FDCWD, nullptr, O_RDONLY); }, EPERM },
        { "keyctl", [] { return ::syscall(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -3, 0); }, EPERM },
        { "add_key", [] { return ::syscall(SYS_add_key, "user", "k", "v", 1, -3); }, EPERM },
        { "request_key", [] { return ::syscall(SYS_request_key, "user", "k", nullptr, -3); }, EPERM },
        // Work the filter would never see, and the kernel's deepest parts.
        { "io_uring_setup", [] { return ::syscall(SYS_io_uring_setup, 1, nullptr); }, EPERM },
        { "io_uring_enter", [] { return ::syscall(SYS_io_uring_enter, -1, 0, 0, 0, nullptr, 0); }, EPERM },
        { "io_uring_register", [] { return ::syscall(SYS_io_uring_register, -1, 0, nullptr, 0); }, EPERM },
        { "bpf", [] { return ::syscall(SYS_bpf, 0, nullptr, 0); }, EPERM },
        { "userfaultfd", [] { return ::syscall(SYS_userfaultfd, 0); }, EPERM },
        { "perf_event_open", [] { return ::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }, EPERM },
        // Other processes' memory and descriptors.
        { "ptrace(PTRACE_TRACEME)", [] { return ::syscall(SYS_ptrace, 0 /* PTRACE_TRACEME */, 0, 0, 0); }, EPERM },
        { "process_vm_readv", [buffer]() mutable {
             // The process is a forked copy, so this address is also valid in its parent, and the
             // call would have real memory to reach if it were not refused.
             iovec local { buffer, sizeof buffer };
             iovec remote { buffer, sizeof buffer };
             return ::syscall(SYS_process_vm_readv, ::getppid(), &local, 1, &remote, 1, 0);
         }, EPERM },
        { "process_vm_writev", [buffer]() mutable {
             iovec local { buffer, sizeof buffer };
             iovec remote { buffer, sizeof buffer };
             return ::syscall(SYS_process_vm_writev, ::getppid(), &local, 1, &remote, 1, 0);
         }, EPERM },
        { "pidfd_getfd", [] { return ::syscall(SYS_pidfd_getfd, -1, 0, 0); }, EPERM },
        { "kcmp", [] { return ::syscall(SYS_kcmp, ::getpid(), ::getppid(), 0 /* KCMP_FILE */, 0, 0); }, EPERM },
        { "pidfd_open", [] { return ::syscall(SYS_pidfd_open, ::getppid(), 0); }, ENOSYS },
        // What every command does.
        { "getpid", [] { return ::syscall(SYS_getpid); }, 0 },
        { "openat(/dev/null)", [] {
             const long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
             if (fd >= 0)
                 ::close(static_cast<int>(fd));
             return fd;
         }, 0 },
        { "unshare(CLONE_NEWUTS)", [] { return ::syscall(SYS_unshare, CLONE_NEWUTS); }, 0 },
    };
}

std::vector<unsigned char> exportedFilter(bool ownershipShim)
{
    std::string problem;
    auto program = sandboxFilterProgram(ownershipShim, problem);
    EXPECT_FALSE(program.empty()) << problem;
    // runCall divides by the instruction size, so a leftover part of an instruction would be
    // dropped unnoticed.
    EXPECT_EQ(program.size() % sizeof(sock_filter), 0u);
    return program;
}

TEST(SystemCallFilter, RefusesEachCallWithItsErrorAndLetsTheOthersReachTheKernel)
{
    for (bool ownershipShim : { false, true }) {
        const auto program = exportedFilter(ownershipShim);
        // An empty program makes runCall load no filter at all, and the calls below would then be
        // tested unfiltered.
        ASSERT_FALSE(program.empty());
        for (const CallCase& entry : callCases()) {
            SCOPED_TRACE(std::string(entry.name) + (ownershipShim ? " (ordinary user's filter)" : " (root's filter)"));
            const Outcome filtered = runCall(program, entry.call);
            if (entry.refusedWith) {
                EXPECT_EQ(filtered, (Outcome { entry.refusedWith, 0 })) << describe(filtered);
            } else {
                // What the kernel answers depends on who runs the test: unshare(CLONE_NEWUTS), for
                // one, needs privilege. So the same call without the filter supplies the expected
                // outcome, which need not be success.
                const Outcome unfiltered = runCall({}, entry.call);
                EXPECT_EQ(filtered, unfiltered) << describe(filtered) << " with the filter, " << describe(unfiltered) << " without";
            }
        }
    }
}

#ifdef __x86_64__
// x32 calls are numbered apart from x86_64's and would slip past every rule above.
TEST(SystemCallFilter, AnotherArchitecturesCallEndsTheProcess)
{
    const auto program = exportedFilter(false);
    ASSERT_FALSE(program.empty());
    // Bit 30 marks an x32 call number. The process is ended before the call returns, so nothing is
    // reported and runCall gives the signal.
    const Outcome outcome = runCall(program, [] { return ::syscall(0x40000000 | SYS_getpid); });
    EXPECT_EQ(outcome.signal, SIGSYS) << describe(outcome);
}
#endif

// An ordinary user's sandbox maps no other user: changes of owner succeed and change nothing.
// root's sandbox changes owners for real.
TEST(SystemCallFilter, ChangesOfOwnerSucceedWithoutEffectOnlyInTheOrdinaryUsersFilter)
{
    char folder[] = "/tmp/filter-owner-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/file";
    const std::string link = std::string(folder) + "/link";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(::symlink("file", link.c_str()), 0);
    const uid_t owner = ::getuid();
    // Has to differ from the current owner, or a real change would not show. User 1000 giving a
    // file to 1001 is normally refused by the kernel, so success there comes from the filter.
    const uid_t other = owner == 0 ? 4242 : owner + 1;

    struct OwnerCall {
        const char* name;
        std::function<long()> call;
    };
    // The -1 passed as group leaves the group as it is.
    const OwnerCall calls[] = {
        { "chown", [&] { return ::syscall(SYS_chown, file.c_str(), other, -1); } },
        { "lchown", [&] { return ::syscall(SYS_lchown, link.c_str(), other, -1); } },
        { "fchownat", [&] { return ::syscall(SYS_fchownat, AT_FDCWD, file.c_str(), other, -1, 0); } },
        { "fchown", [&] {
             const int fd = ::open(file.c_str(), O_RDONLY);
             const long result = ::syscall(SYS_fchown, fd, other, -1);
             ::close(fd);
             return result;
         } },
    };
    // lstat looks at the link itself, as lchown changes the link and not the file it points to.
    const auto ownerOf = [](const std::string& path) {
        struct stat info {};
        ::lstat(path.c_str(), &info);
        return info.st_uid;
    };
    for (const OwnerCall& entry : calls) {
        SCOPED_TRACE(entry.name);
        const std::string& target = std::string(entry.name) == "lchown" ? link : file;
        // Puts the owner back before each measurement, since an earlier call may have changed it.
        ASSERT_EQ(::lchown(target.c_str(), owner, -1), 0);
        const Outcome shimmed = runCall(exportedFilter(true), entry.call);
        EXPECT_EQ(shimmed, Outcome {}) << describe(shimmed);
        EXPECT_EQ(ownerOf(target), owner);

        ASSERT_EQ(::lchown(target.c_str(), owner, -1), 0);
        // The kernel's own answer is measured first. For a privileged root the owner goes from 0
        // to 4242, is put back to 0, and must reach 4242 again under root's filter; an ordinary
        // user must get the same refusal both times.
        const Outcome unfiltered = runCall({}, entry.call);
        const uid_t ownerWithout = ownerOf(target);
        ASSERT_EQ(::lchown(target.c_str(), owner, -1), 0);
        const Outcome filtered = runCall(exportedFilter(false), entry.call);
        EXPECT_EQ(filtered, unfiltered) << describe(filtered);
        EXPECT_EQ(ownerOf(target), ownerWithout);
    }
    ::unlink(link.c_str());
    ::unlink(file.c_str());
    ::rmdir(folder);
}

} // namespace
