#include "engine/runner/kestrov/SystemCallFilter.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaline::kestrov {

namespace {

// A rule of the filter: the call, what it is answered with, and the condition on its first
// argument (none when `compare` is 0).
struct Rule {
    const char* call;
    uint32_t action;
    scmp_compare compare = static_cast<scmp_compare>(0);
    scmp_datum_t value = 0;
    scmp_datum_t mask = 0;
};

std::vector<Rule> rules(bool ownershipShim)
{
    const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
    std::vector<Rule> list;
    // Sockets of the internet families only (the sandbox's network has nothing but its own
    // loopback): unix sockets are refused as a lack of permission, and every other family
    // (netlink, packet, vsock, the kernel's crypto interface...) as one this kernel lacks, which
    // is what tools that merely try one (audit logging in useradd, getaddrinfo's netlink query)
    // expect and go on without. The whole 64-bit argument is compared: a family with high bits
    // set is refused too.
    list.push_back({ "socket", SCMP_ACT_ERRNO(EACCES), SCMP_CMP_EQ, AF_UNIX });
    list.push_back({ "socket", SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_CMP_EQ, AF_UNSPEC });
    for (scmp_datum_t family = AF_INET + 1; family < AF_INET6; ++family)
        list.push_back({ "socket", SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_CMP_EQ, family });
    list.push_back({ "socket", SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_CMP_GT, AF_INET6 });
    // A connected pair of unix sockets reaches nothing outside the sandbox; some tools use one.
    list.push_back({ "socketpair", SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_CMP_EQ, AF_UNSPEC });
    list.push_back({ "socketpair", SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_CMP_GT, AF_UNIX });
    list.push_back({ "unshare", refuse, SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER });
    list.push_back({ "clone", refuse, SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER });
    // clone3's flags lie in memory the filter cannot read: the C library falls back to clone.
    list.push_back({ "clone3", SCMP_ACT_ERRNO(ENOSYS) });
    for (const char* call : { "open_by_handle_at", "keyctl", "add_key", "request_key" })
        list.push_back({ call, refuse });
    // io_uring does its work in kernel threads the filter never sees (a unix socket among it);
    // the others reach the kernel's deepest parts and no package needs them.
    for (const char* call : { "io_uring_setup", "io_uring_enter", "io_uring_register", "bpf", "userfaultfd", "perf_event_open" })
        list.push_back({ call, refuse });
    // No process reads, writes, traces or compares another one's memory or descriptors, nor takes
    // a descriptor out of it: the sandbox's processes all run as the same root, so only the filter
    // keeps a maintainer script out of dpkg or apt. A process descriptor is answered as on a
    // kernel without them, so callers fall back to plain process ids.
    for (const char* call : { "ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd", "kcmp" })
        list.push_back({ call, refuse });
    list.push_back({ "pidfd_open", SCMP_ACT_ERRNO(ENOSYS) });
    // An answer of "error 0" skips the call and returns 0. Calls this architecture lacks (chown and
    // lchown on arm64) are left out by libseccomp.
    if (ownershipShim) {
        for (const char* call : { "chown", "fchown", "fchownat", "lchown" })
            list.push_back({ call, SCMP_ACT_ERRNO(0) });
    }
    return list;
}

} // namespace

std::vector<unsigned char> sandboxFilterProgram(bool ownershipShim, std::string& problem)
{
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    if (!filter) {
        problem = "libseccomp cannot start a filter";
        return {};
    }
    std::vector<unsigned char> program;
    const auto fail = [&](const std::string& what, int error) {
        problem = what + ": " + std::strerror(error < 0 ? -error : error);
        program.clear();
    };
    if (int error = ::seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); error != 0)
        fail("libseccomp refuses the action for other architectures", error);
    for (const Rule& rule : rules(ownershipShim)) {
        if (!problem.empty())
            break;
        const int call = ::seccomp_syscall_resolve_name(rule.call);
        if (call == __NR_SCMP_ERROR) {
            fail(std::string("libseccomp does not know the call ") + rule.call, EINVAL);
            break;
        }
        const int error = rule.compare == 0 ? ::seccomp_rule_add(filter, rule.action, call, 0)
                                            : ::seccomp_rule_add(filter, rule.action, call, 1,
                                                  scmp_arg_cmp { 0, rule.compare, rule.compare == SCMP_CMP_MASKED_EQ ? rule.mask : rule.value,
                                                      rule.compare == SCMP_CMP_MASKED_EQ ? rule.value : 0 });
        if (error != 0)
            fail(std::string("libseccomp refuses the rule for ") + rule.call, error);
    }
    if (problem.empty()) {
        // libseccomp writes the program to a descriptor: a file in memory, read back whole.
        const int fd = ::memfd_create("kestrov-seccomp", MFD_CLOEXEC);
        if (fd < 0) {
            fail("cannot hold the seccomp filter in memory", errno);
        } else if (int error = ::seccomp_export_bpf(filter, fd); error != 0) {
            fail("libseccomp cannot write the filter out", error);
        } else {
            const off_t size = ::lseek(fd, 0, SEEK_END);
            program.resize(size > 0 ? static_cast<size_t>(size) : 0);
            if (size <= 0 || ::pread(fd, program.data(), program.size(), 0) != size)
                fail("cannot read the seccomp filter back", errno ? errno : EIO);
        }
        if (fd >= 0)
            ::close(fd);
    }
    ::seccomp_release(filter);
    return program;
}

} // namespace tessaline::kestrov
