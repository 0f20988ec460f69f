#pragma once
// The log file: "tessaline.log" in the log directory, holding everything the process writes to
// standard output and standard error, bounded in length at each start.

#include <string>
#include <vector>

namespace tessaline {

class ZPLogFile {
public:
    static constexpr const char* kFileName = "tessaline.log";
    static constexpr size_t kTrimThreshold = 5001; // lines at which the file is cut back
    static constexpr size_t kKeptLines = 4000;

    // The start-up of the log: creates the directory when missing (no parents; a failure is
    // ignored); when it existed and holds the file, starts the trim on a background queue;
    // then points standard error and standard output at the file, opened for reading and
    // appending (when `redirect`). Inside the device root nothing here follows a link out of it,
    // and a link at the log's own name is removed. Returns the file's path.
    static std::string prepare(const std::string& directory, bool redirect = true);

    // Cuts a file of kTrimThreshold lines or more back to its last kKeptLines lines, keeping
    // what the process appends meanwhile after them. True when it cut the file.
    static bool trim(const std::string& path);

    // The lines of a text split at every newline character (LF, VT, FF, CR, NEL, LS, PS). Bytes
    // that are not UTF-8 stay as they are, in their line: one bad byte must not keep the log
    // from ever being trimmed again.
    static std::vector<std::string> splitLines(const std::string& text);
};

} // namespace tessaline
