#pragma once
// The package sandbox: bubblewrap's command line (namespaces, the host's system read-only, the
// device root the only writable tree, apt's configuration and the dpkg wrapper handed over
// read-only, the system-call filter and the kept capabilities), and the command run in it under
// the runner's limits.

#include <string>

namespace tessaline::kestrov {

// Runs the command line in the sandbox on the device root (opened as g_root and prepared by
// confineToRoot) and returns its exit status, kStopped when the runner stopped it at a limit, or
// kRefused when the sandbox could not be created.
int runSandboxed(const std::string& root, const std::string& commandLine);

} // namespace tessaline::kestrov
