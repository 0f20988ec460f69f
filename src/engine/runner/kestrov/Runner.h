#pragma once
// What every part of the runner shares: the device root it was started for, the application's
// state folder and status descriptor, the command's environment, and how the runner reports its
// own errors.

#include "platform/RootDirectory.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::kestrov {

// The exit status of a runner that ran nothing because it could not confine the command.
inline constexpr int kRefused = 126;
// The exit status of a command the runner stopped at one of its limits.
inline constexpr int kStopped = 124;
// The largest file of the root or the host the runner reads before the sandbox starts.
inline constexpr std::size_t kLargestReadFile = 16 * 1024 * 1024;

// Where the runner lies inside the sandbox, and the mode in which it is the sandbox's first step.
inline constexpr const char* kSandboxRunnerPath = "/.kestrov";
inline constexpr const char* kCapabilitiesStep = "--run-with-kept-capabilities";
// apt's configuration and the dpkg wrapper: made by the runner for each command and shown to it
// read-only at these places of the sandbox, outside the device root, where nothing the command
// runs can change them before a later apt or dpkg of the same command line reads them.
inline constexpr const char* kSandboxAPTConfiguration = "/.kestrov-apt.conf";
inline constexpr const char* kSandboxWrappers = "/.kestrov-bin";
// The command's search path, never the caller's: an ordinary user's has no sbin folders, where
// dpkg expects ldconfig and start-stop-daemon.
inline constexpr const char* kSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The device root: every path of the root the runner reads or writes before the sandbox starts is
// resolved from a descriptor of it, within it, so a link a package planted never leads out.
extern std::unique_ptr<RootDirectory> g_root;
extern std::string g_rootPath;
// The application's own state folder (outside the root): the device profile and apt's
// configuration and source list, which the command may read but never change.
extern std::string g_statePath;
// The application's status descriptor ("--status-fd"), -1 when none was given. apt and dpkg inside
// the sandbox report on it (bubblewrap passes inherited descriptors on), and the runner reports
// its own stops and refusals there, where no line of a package's output can pass for them.
extern int g_statusFd;
// The contents of apt's configuration and of the dpkg wrapper the sandbox shows the command.
extern std::string g_aptConfiguration;
extern std::string g_dpkgWrapper;
// The command's whole environment: nothing of the caller's (its tokens, proxies, display and
// session bus addresses, home) reaches a package's scripts.
extern std::vector<std::pair<std::string, std::string>> g_commandEnvironment;

// An error of the runner's own: on standard error for the console and the log, and on the status
// descriptor as "kestrov-error: MESSAGE" for the operation's error.
void reportError(const std::string& message);
// The sandbox could not be created, and why: nothing runs.
void refuse(const std::string& cause);

// A file of the host (the runner's own environment), never one of the root.
bool readHostFile(const char* path, std::string& contents);

} // namespace tessaline::kestrov
