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
    // The most of the file the trim reads: its tail. A file longer than this is cut back to
    // the whole lines of its last kTailBytes (at most kKeptLines of them) whatever its line
    // count, so a huge or sparse file is never read whole.
    static constexpr size_t kTailBytes = 4 * 1024 * 1024;
    // The name a FIFO, socket, device, folder or hard link found at the log's name is moved
    // to before a fresh file takes its place.
    static constexpr const char* kSetAsideSuffix = ".set-aside";

    // The start-up of the log: creates the directory when missing (no parents; a failure is
    // ignored); when it existed and holds the file, starts the trim on a background queue;
    // then points standard error and standard output at the file, opened for reading and
    // appending (when `redirect`). The log is only ever a regular file of its own: a link at
    // its name is removed, and a FIFO, socket, device, folder or second name of another file
    // is moved aside (removed when it cannot be) for a fresh file; opening never waits on what
    // stands there. Inside the device root nothing here follows a link out of it. Returns the
    // file's path.
    static std::string prepare(const std::string& directory, bool redirect = true);

    // Opens the log at `path` as a regular file of its own (see prepare), created when missing
    // and `create`: a blocking descriptor (close-on-exec) opened with `access` and O_APPEND, or
    // -1 with errno set.
    static int openRegularFile(const std::string& path, int access, bool create);

    // Cuts a file of kTrimThreshold lines or more back to its last kKeptLines lines, keeping
    // what the process appends meanwhile after them. Only the file's last kTailBytes are read.
    // True when it cut the file.
    static bool trim(const std::string& path);

    // The lines of a text split at every newline character (LF, VT, FF, CR, NEL, LS, PS). Bytes
    // that are not UTF-8 stay as they are, in their line: one bad byte must not keep the log
    // from ever being trimmed again.
    static std::vector<std::string> splitLines(const std::string& text);
};

} // namespace tessaline
