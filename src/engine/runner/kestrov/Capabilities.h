#pragma once
// The capabilities a command keeps, the only ones left in its bounding set: only what dpkg and
// maintainer scripts need. Never CAP_SYS_ADMIN (a remount would make the host writable again),
// CAP_DAC_READ_SEARCH (opening files by handle), CAP_MKNOD, CAP_SYS_MODULE, CAP_SYS_PTRACE or
// CAP_NET_*; nor CAP_FSETID, since no file keeps a set-id bit in the root.

#include <string>
#include <vector>

namespace tessaline::kestrov {

// bubblewrap's arguments that give the sandbox's first step the kept capabilities and CAP_SETPCAP,
// which it needs to narrow the bounding set (see runWithCapabilitiesKept).
void addCapabilityArguments(std::vector<std::string>& arguments);

// The sandbox's first step, run by bubblewrap in place of the command: leaves in the bounding set
// only the capabilities the command keeps, gives up CAP_SETPCAP, which doing so took, and runs
// the command with /bin/bash -c. Nothing runs when a capability cannot be dropped.
int runWithCapabilitiesKept(const char* commandLine);

} // namespace tessaline::kestrov
