#pragma once
// Runs one program from an argument vector with an environment of the caller's choosing (never
// the application's own), hands its output (standard output and standard error through one
// pipe) to a block while it runs, and returns when the program has exited. No shell stands
// between the caller and the program.
//
// Output is handed on in whole lines: bytes are gathered until a line break, decoded as UTF-8
// (invalid sequences become U+FFFD), and a read that ends inside a line waits for the rest of it,
// so a line is never split in two however the program writes it, unless it grows past
// kLongestLine bytes: such a line is handed on in pieces of that size.
//
// The output kept for the caller is bounded: the last kKeptOutputBytes of it, appended in place,
// whatever the program prints.
//
// A program that reports its progress on a descriptor of its own (the runner's "--status-fd")
// gets one end of a pair of connected sockets as that descriptor (a pipe could be opened again
// through /proc by a maintainer script; a socket cannot); each line read from it goes to the
// status block, on the thread that runs the program, before the output read with it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tessaline {

// The last `limit` bytes of a text that only grows at its end, cut at a line break where it can
// be. Appending costs no copy of what is kept: the front is dropped a quarter of the bound at a
// time.
class ZPOutputTail {
public:
    explicit ZPOutputTail(size_t limit) : m_limit(limit) { }

    void append(std::string_view text);
    void clear();
    const std::string& text() const { return m_text; }
    size_t limit() const { return m_limit; }
    // True once anything was dropped from the front.
    bool truncated() const { return m_truncated; }

private:
    size_t m_limit;
    std::string m_text;
    bool m_truncated = false;
};

class ZPStreamingTask {
public:
    // (chunk, complete output so far, finished, status): for each chunk (chunk, complete, NO, 1);
    // once at the end ("", complete, YES, exit status). A chunk is one or more whole lines
    // without the final line break; the complete output is the chunks joined with "\n", its last
    // kKeptOutputBytes when it is longer. The complete output is handed by reference, never
    // copied: copy it to keep it past the call.
    using DidReceiveDataBlock = std::function<void(const std::string& chunk, const std::string& completeOutput, bool finished, int status)>;
    // One line of the status descriptor, without its line break.
    using StatusLineBlock = std::function<void(const std::string& line)>;

    static constexpr size_t kKeptOutputBytes = 4 * 1024 * 1024;
    static constexpr size_t kLongestLine = 64 * 1024;
    static constexpr size_t kLongestStatusLine = 4096;

    struct Command {
        // The program's absolute path first, then its arguments.
        std::vector<std::string> arguments {};
        // "NAME=value" entries: the program's whole environment.
        std::vector<std::string> environment {};
        // The descriptor number (3 or above) under which the program finds its end of the status
        // channel; -1 for none.
        int statusDescriptor = -1;
        StatusLineBlock statusBlock {};
    };

    // Runs the command to its end on a new instance and returns the instance.
    static std::shared_ptr<ZPStreamingTask> streamingTaskForCommand(const Command& command, DidReceiveDataBlock block);

    // Runs one command on this instance. False, running nothing, while another command runs on
    // it: concurrent commands need their own instances.
    bool runStreamingCommand(const Command& command, DidReceiveDataBlock block);

    // The running process, 0 when no command runs.
    pid_t task() const { return m_pid; }
    std::string availableOutput() const;
    std::string completeOutput() const;

private:
    void deliver(std::string& pending, bool flushAll, const DidReceiveDataBlock& block);
    void deliverStatus(std::string& pending, bool flushAll, const StatusLineBlock& block);

    std::atomic<pid_t> m_pid { 0 };
    std::atomic<bool> m_running { false };
    mutable std::mutex m_mutex;
    std::string m_availableOutput;
    ZPOutputTail m_completeOutput { kKeptOutputBytes };
    bool m_hasOutput = false;
};

} // namespace tessaline
