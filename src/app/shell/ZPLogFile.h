#pragma once
// The log file: "tessaline.log" in the log directory, holding everything the process writes to
// standard output and standard error, bounded in length at each start.

#include <optional>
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
    // then reopens standard error and standard output onto the file in mode "a+" (when
    // `redirect`). Returns the file's path.
    static std::string prepare(const std::string& directory, bool redirect = true);

    // Cuts a file of kTrimThreshold lines or more back to its last kKeptLines lines, keeping
    // what the process appends meanwhile after them. True when it cut the file.
    static bool trim(const std::string& path);

    // The lines of a UTF-8 text split at every newline character (LF, VT, FF, CR, NEL, LS, PS);
    // nothing when the text is not valid UTF-8.
    static std::optional<std::vector<std::string>> splitLines(const std::string& text);
};

} // namespace tessaline
