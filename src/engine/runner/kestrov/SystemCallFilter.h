#pragma once
// The seccomp filter of the package sandbox, built with libseccomp and handed to bubblewrap as
// classic BPF. What it refuses, and why:
// - No unix socket can be opened: the host's file system is read-only, but a socket on it (the
//   session or system bus, a container daemon's) would still answer a connect, and abstract ones
//   ignore the file system altogether. Of the other families only AF_INET and AF_INET6 remain.
// - No process traces another or reaches into its memory or descriptors.
// - No file is opened by handle (that reaches any file of the device root's file system through
//   the writable mount), no kernel keyring is touched (the host's root shares them), and no user
//   namespace is created (its root could mount a /proc of its own).
// - Another architecture's calls (i386 and x32 on x86_64), numbered differently, end the process.
// - For an ordinary user, every change of owner succeeds without doing anything: in that user
//   namespace the only id is the user's own, so a change of owner either changes nothing or fails
//   because the id is not mapped.

#include <string>
#include <vector>

namespace tessaline::kestrov {

// The filter as a classic BPF program (an array of struct sock_filter), as bubblewrap's
// "--seccomp FD" and the kernel's SECCOMP_SET_MODE_FILTER take it; empty, with `problem` saying
// why, when libseccomp cannot build it.
std::vector<unsigned char> sandboxFilterProgram(bool ownershipShim, std::string& problem);

} // namespace tessaline::kestrov
