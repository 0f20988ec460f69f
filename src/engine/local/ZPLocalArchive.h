#pragma once
// Reads the control data of a Debian archive another application handed over, for the screen
// that shows it before it is installed. The file is outside data: only a regular file named
// ".deb" is read, by dpkg-deb run from an argument list (no shell sees the path), with a limit
// on its output and on its time.

#include <optional>
#include <string>

namespace tessaline {

class ZPLocalArchive {
public:
    static constexpr std::size_t kMaximumControlSize = 1024 * 1024;
    static constexpr int kTimeoutSeconds = 20;

    struct Control {
        // The archive's control file as dpkg-deb prints it; empty when it could not be read.
        std::string text;
        // Why it could not be read; empty when it was.
        std::string error;
    };

    // Blocks while dpkg-deb runs: call it off the main thread.
    static Control controlOfArchiveAtPath(const std::string& path);
    // An absolute path of an existing regular file (links followed) whose name ends in ".deb".
    static bool isArchivePath(const std::string& path);
};

} // namespace tessaline
