#pragma once
// bubblewrap's command line for the package sandbox: the namespaces and kept capabilities, the
// host's system folders read-only, the sandbox's own file systems and the device root.

#include <string>
#include <vector>

namespace tessaline::kestrov {

// The bubblewrap the sandbox is made with (TESSALINE_BWRAP, else the system's); "" when there is none.
std::string findBubblewrap();

// Why the kernel would refuse an ordinary user a user namespace, or "" when nothing says it does.
std::string userNamespaceRefusal();

// A pipe whose read end holds `bytes`; -1 when it cannot be made.
int pipeHolding(const void* bytes, size_t size);

// The runner's own program, which the sandbox runs as its first step; empty when it cannot be found.
std::string runnerProgram();

// New namespaces for everything but the mounts bubblewrap makes, and the capabilities the command
// keeps.
void addIsolation(std::vector<std::string>& arguments, bool ordinaryUser);

// The host's system folders that apt, dpkg and the host's shell need, read-only, and nothing
// else of the host: a script that leaves dpkg's change of root (chroot is among the capabilities
// dpkg needs) finds no home folder, no /root, /run, /srv, /mnt, /media and no host /var. /etc
// gives only what programs need to start and to name users.
void addHostSystem(std::vector<std::string>& arguments);

// The sandbox's own file systems and the device root: /proc with the host's kernel settings
// read-only, a private /tmp, fresh devices, the root itself, the application's apt files and the
// runner, then the whole tree made read-only at its top.
bool addFileSystems(std::vector<std::string>& arguments, std::vector<int>& inherited, const std::string& root, const std::string& runnerExecutable);

} // namespace tessaline::kestrov
