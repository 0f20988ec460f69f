#pragma once
// The device root made ready for a command before the sandbox starts: the folders and files apt and
// dpkg need, of their kind whatever a package left at their names; the shell maintainer scripts
// expect; the device's architecture; and apt's configuration and the dpkg wrapper the sandbox shows.

#include <string>

namespace tessaline::kestrov {

// The device root the runner was started for when no "--root DIR" was given: the folder the
// runner is installed in, less the runner's device path ("" for the host's own "/").
bool deviceRootOfRunner(std::string& root);

// Prepares the root at `root` (opened as g_root) and fills in apt's configuration, the dpkg wrapper
// and the command's environment. False when the root cannot be used.
bool confineToRoot(const std::string& root);

// The host path a device path resolves to within the root, free of links; "" when it does not
// exist.
std::string resolvedHostPath(const std::string& devicePath);

} // namespace tessaline::kestrov
