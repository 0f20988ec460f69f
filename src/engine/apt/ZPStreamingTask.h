#pragma once
// Runs one command line with "/bin/bash" "-c", hands its output (standard output and standard
// error through one pipe) to a block while it runs, and returns when the command has exited.
//
// Output is handed on in whole lines: bytes are gathered until a line break, decoded as UTF-8
// (invalid sequences become U+FFFD), and a read that ends inside a line waits for the rest of it,
// so a line is never split in two however the command writes it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace tessaline {

class ZPStreamingTask {
public:
    // (chunk, complete output so far, finished, status): for each chunk (chunk, complete, NO, 1);
    // once at the end ("", complete, YES, exit status). A chunk is one or more whole lines
    // without the final line break; the complete output is the chunks joined with "\n".
    using DidReceiveDataBlock = std::function<void(const std::string& chunk, const std::string& completeOutput, bool finished, int status)>;

    // Runs the command to its end on a new instance and returns the instance.
    static std::shared_ptr<ZPStreamingTask> streamingTaskForCommand(const std::string& command, DidReceiveDataBlock block);

    // Runs one command on this instance. False, running nothing, while another command runs on
    // it: concurrent commands need their own instances.
    bool runStreamingCommand(const std::string& command, DidReceiveDataBlock block);

    // The running process, 0 when no command runs.
    pid_t task() const { return m_pid; }
    std::string availableOutput() const;
    std::string completeOutput() const;

private:
    void deliver(std::string& pending, bool flushAll, const DidReceiveDataBlock& block);

    std::atomic<pid_t> m_pid { 0 };
    std::atomic<bool> m_running { false };
    mutable std::mutex m_mutex;
    std::string m_availableOutput;
    std::string m_completeOutput;
    bool m_hasOutput = false;
};

} // namespace tessaline
