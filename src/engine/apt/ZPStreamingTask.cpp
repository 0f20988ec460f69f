#include "engine/apt/ZPStreamingTask.h"

#include "framework/data/StringEncoding.h"
#include "platform/Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaline {

void ZPOutputTail::append(std::string_view text)
{
    if (text.size() >= m_limit) {
        // Only the end of it stays.
        text.remove_prefix(text.size() - m_limit);
        m_text.assign(text);
        m_truncated = true;
    } else {
        m_text.append(text);
    }
    if (m_text.size() <= m_limit)
        return;
    // Drop the front down to three quarters of the bound, up to the next line break when one
    // follows within the rest, so the kept text starts at a line.
    size_t cut = m_text.size() - m_limit / 4 * 3;
    if (const size_t lineBreak = m_text.find('\n', cut); lineBreak != std::string::npos && lineBreak + 1 < m_text.size())
        cut = lineBreak + 1;
    m_text.erase(0, cut);
    m_truncated = true;
}

void ZPOutputTail::clear()
{
    m_text.clear();
    m_truncated = false;
}

namespace {
int statusFromWait(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus); // as the shell reports a command killed by a signal
    return 1;
}

// Where a line longer than `longest` is cut: not inside a UTF-8 sequence.
size_t pieceEnd(const std::string& text, size_t longest)
{
    size_t end = longest;
    for (int back = 0; back < 3 && end > 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back)
        --end;
    return end;
}

// A pipe whose ends lie at descriptor 10 or above, both closed on exec: the numbers the child
// gets through dup2 (1, 2 and the status descriptor) are never one of them.
bool highPipe(int ends[2], bool socket = false)
{
    int raw[2];
    if (socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw) != 0 : ::pipe2(raw, O_CLOEXEC) != 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        ends[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
        ::close(raw[i]);
    }
    if (ends[0] >= 0 && ends[1] >= 0)
        return true;
    for (int i = 0; i < 2; ++i)
        if (ends[i] >= 0)
            ::close(ends[i]);
    return false;
}

// The status descriptor is one end of a pair of connected sockets rather than a pipe: a pipe can
// be opened again through /proc/PID/fd/N by any process of the same user, so a maintainer script
// running as root in the sandbox could write status lines in apt's or dpkg's name; a socket cannot
// be opened that way (ENXIO), and only a process that inherited it can write on it. Data goes one
// way only: from the program to the application.
bool statusChannel(int ends[2])
{
    if (!highPipe(ends, true))
        return false;
    ::shutdown(ends[0], SHUT_WR);
    ::shutdown(ends[1], SHUT_RD);
    return true;
}

void readAvailable(int fd, std::string& into)
{
    char buffer[16384];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
        if (count > 0)
            into.append(buffer, static_cast<size_t>(count));
    }
}
} // namespace

std::shared_ptr<ZPStreamingTask> ZPStreamingTask::streamingTaskForCommand(const Command& command, DidReceiveDataBlock block)
{
    auto task = std::make_shared<ZPStreamingTask>();
    task->runStreamingCommand(command, std::move(block));
    return task;
}

std::string ZPStreamingTask::availableOutput() const
{
    std::lock_guard lock(m_mutex);
    return m_availableOutput;
}

std::string ZPStreamingTask::completeOutput() const
{
    std::lock_guard lock(m_mutex);
    return m_completeOutput.text();
}

void ZPStreamingTask::deliver(std::string& pending, bool flushAll, const DidReceiveDataBlock& block)
{
    size_t end = flushAll ? pending.size() : pending.rfind('\n');
    size_t skip = flushAll ? 0 : 1;
    if (end == std::string::npos) {
        // A line that never ends is handed on in pieces rather than kept whole.
        if (pending.size() < kLongestLine)
            return;
        end = pieceEnd(pending, kLongestLine);
        skip = 0;
    }
    if (end == 0 && skip == 0)
        return;
    std::string chunk = StringEncoding::repairedUTF8(std::string_view(pending).substr(0, end));
    pending.erase(0, end + skip);
    {
        std::lock_guard lock(m_mutex);
        m_availableOutput = chunk;
        if (m_hasOutput)
            m_completeOutput.append("\n");
        m_completeOutput.append(chunk);
        m_hasOutput = true;
    }
    // Only this thread changes the complete output: it is handed on without a copy.
    if (block)
        block(chunk, m_completeOutput.text(), false, 1);
}

void ZPStreamingTask::deliverStatus(std::string& pending, bool flushAll, const StatusLineBlock& block)
{
    size_t start = 0;
    while (start < pending.size()) {
        size_t end = pending.find('\n', start);
        if (end == std::string::npos) {
            if (!flushAll)
                break;
            end = pending.size();
        }
        // A status line is short: one longer than the bound is cut, never split into two.
        const size_t length = std::min(end - start, kLongestStatusLine);
        if (block)
            block(StringEncoding::repairedUTF8(std::string_view(pending).substr(start, length)));
        start = end + 1;
    }
    pending.erase(0, std::min(start, pending.size()));
    // An unfinished line already past the bound keeps only its bound.
    if (pending.size() > kLongestStatusLine * 2)
        pending.erase(kLongestStatusLine);
}

bool ZPStreamingTask::runStreamingCommand(const Command& command, DidReceiveDataBlock block)
{
    bool expected = false;
    if (!m_running.compare_exchange_strong(expected, true)) {
        ZPLog("you can only run a single command at a time with ZPStreamingTask. If you need to run a concurent command, then create a new instance of ZPStreamingTask");
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        m_availableOutput.clear();
        m_completeOutput.clear();
        m_hasOutput = false;
    }

    int status = 127;
    int output[2] = { -1, -1 };
    int statusPipe[2] = { -1, -1 };
    const bool wantsStatus = command.statusDescriptor >= 3;
    if (command.arguments.empty() || command.arguments.front().empty() || command.arguments.front().front() != '/') {
        ZPLog("Cannot run a command without an absolute program path");
    } else if (!highPipe(output) || (wantsStatus && !statusChannel(statusPipe))) {
        ZPLog("Cannot create a pipe: %s", std::strerror(errno));
    } else {
        std::vector<char*> argv;
        for (const auto& argument : command.arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> environment;
        for (const auto& entry : command.environment)
            environment.push_back(const_cast<char*>(entry.c_str()));
        environment.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
        // dup2 leaves the new descriptor open across exec. Nothing else the application holds
        // open reaches the program, not even a descriptor someone opened without O_CLOEXEC.
        int firstClosed = STDERR_FILENO + 1;
        if (wantsStatus) {
            posix_spawn_file_actions_adddup2(&actions, statusPipe[1], command.statusDescriptor);
            for (int fd = firstClosed; fd < command.statusDescriptor; ++fd)
                posix_spawn_file_actions_addclose(&actions, fd);
            firstClosed = command.statusDescriptor + 1;
        }
        posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);
        pid_t pid = 0;
        const int spawnError = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        output[1] = -1;
        if (statusPipe[1] >= 0) {
            ::close(statusPipe[1]);
            statusPipe[1] = -1;
        }
        if (spawnError != 0) {
            ZPLog("Cannot run %s: %s", argv[0], std::strerror(spawnError));
        } else {
            m_pid = pid;
            std::string pending;
            std::string pendingStatus;
            char buffer[16384];
            int waitStatus = 0;
            bool reaped = false;
            bool outputOpen = true;
            bool statusOpen = statusPipe[0] >= 0;
            // Read until both pipes close; when the program has exited but something it left
            // running still holds a pipe open, take what is there and stop.
            while (outputOpen || statusOpen) {
                pollfd readable[2] = { { statusOpen ? statusPipe[0] : -1, POLLIN, 0 }, { outputOpen ? output[0] : -1, POLLIN, 0 } };
                const int ready = ::poll(readable, 2, 200);
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready == 0) {
                    if (::waitpid(pid, &waitStatus, WNOHANG) == pid) {
                        reaped = true;
                        for (int fd : { statusOpen ? statusPipe[0] : -1, outputOpen ? output[0] : -1 }) {
                            if (fd >= 0)
                                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                        }
                        if (statusOpen)
                            readAvailable(statusPipe[0], pendingStatus);
                        if (outputOpen)
                            readAvailable(output[0], pending);
                        break;
                    }
                    continue;
                }
                if (ready < 0)
                    break;
                // The status first: what it reports was written before the output read with it.
                if (statusOpen && (readable[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t count = ::read(statusPipe[0], buffer, sizeof buffer);
                    if (count > 0) {
                        pendingStatus.append(buffer, static_cast<size_t>(count));
                        deliverStatus(pendingStatus, false, command.statusBlock);
                    } else if (count == 0 || errno != EINTR) {
                        statusOpen = false;
                    }
                }
                if (outputOpen && (readable[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t count = ::read(output[0], buffer, sizeof buffer);
                    if (count > 0) {
                        pending.append(buffer, static_cast<size_t>(count));
                        deliver(pending, false, block);
                        while (pending.size() >= kLongestLine)
                            deliver(pending, false, block);
                    } else if (count == 0 || errno != EINTR) {
                        outputOpen = false;
                    }
                }
            }
            deliverStatus(pendingStatus, true, command.statusBlock);
            deliver(pending, false, block);
            while (pending.size() >= kLongestLine)
                deliver(pending, false, block);
            deliver(pending, true, block);
            while (!reaped && ::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) { }
            status = statusFromWait(waitStatus);
        }
    }
    for (int fd : { output[0], output[1], statusPipe[0], statusPipe[1] }) {
        if (fd >= 0)
            ::close(fd);
    }

    if (block)
        block("", m_completeOutput.text(), true, status);
    m_pid = 0;
    m_running = false;
    return true;
}

} // namespace tessaline
