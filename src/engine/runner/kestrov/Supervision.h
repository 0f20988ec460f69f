#pragma once
// The command's bounds while it runs: the processes it runs at once, the time it may spend without
// printing anything and in all, the output it may print, and the free space and free inodes it
// must leave on the root's file system; and the supervision that passes its output on and stops
// the whole sandbox at a limit.

#include <string>
#include <sys/types.h>

namespace tessaline::kestrov {

// Every operation is bounded: the processes it runs at once, the time it may spend without
// printing anything and in all, the output it may print, and the free space and free inodes it
// must leave on the root's file system (the store and the preferences live there too and must
// open afterwards). The environment sets other limits.
struct Limits {
    long processes = 512;
    long idleSeconds = 900;
    long totalSeconds = 2 * 60 * 60;
    unsigned long long outputBytes = 32ull * 1024 * 1024;
    unsigned long long freeSpace = 64ull * 1024 * 1024;
    unsigned long long freeInodes = 8192;
};

// The limits, as the environment's TESSALINE_RUNNER_* settings change them.
Limits configuredLimits();

unsigned long long freeBytes(const std::string& path);
// The inodes (files, folders, links) that can still be made on the file system; "unlimited" for a
// file system that counts none (f_files is 0: btrfs, some network file systems).
unsigned long long freeInodes(const std::string& path);
// "12.5 MiB".
std::string mebibytes(unsigned long long bytes);

struct Stop {
    std::string report; // what bubblewrap wrote on its status descriptor
    std::string reason; // why the runner stopped the command; "" when it ended by itself
};

// Passes the command's output on while it runs and stops the whole sandbox at a limit: killing the
// first process of its PID namespace ends every process in it.
Stop supervise(pid_t bubblewrap, int statusFd, int outputFd, int errorFd, const Limits& limits);

} // namespace tessaline::kestrov
