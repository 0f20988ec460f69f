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

    // The file handed over is the user's own (a download, a file in a home folder): it is never
    // changed or removed. What is read and installed is a private copy inside the device root
    // ("/var/tmp/tessaline-import-XXXXXX/<name>"), whose host path this returns; nothing when
    // the copy could not be made (the root's folders are not plain folders, no space).
    static std::optional<std::string> makePrivateCopy(const std::string& path);
    // Removes a copy made by makePrivateCopy with its folder; any other path is left alone.
    static void removePrivateCopy(const std::string& copyPath);
    static bool isPrivateCopy(const std::string& path);
};

} // namespace tessaline
