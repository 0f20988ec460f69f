#include "engine/apt/ZPStreamingTask.h"

#include "framework/data/StringEncoding.h"
#include "platform/Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessaline {

namespace {
int statusFromWait(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus); // as the shell reports a command killed by a signal
    return 1;
}
} // namespace

std::shared_ptr<ZPStreamingTask> ZPStreamingTask::streamingTaskForCommand(const std::string& command, DidReceiveDataBlock block)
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
    return m_completeOutput;
}

void ZPStreamingTask::deliver(std::string& pending, bool flushAll, const DidReceiveDataBlock& block)
{
    size_t end = flushAll ? pending.size() : pending.rfind('\n');
    if (end == std::string::npos || (end == 0 && flushAll))
        return;
    std::string lines = pending.substr(0, end);
    pending.erase(0, flushAll ? end : end + 1);
    std::string chunk = StringEncoding::repairedUTF8(lines);
    std::string complete;
    {
        std::lock_guard lock(m_mutex);
        m_availableOutput = chunk;
        m_completeOutput = m_hasOutput ? m_completeOutput + "\n" + chunk : chunk;
        m_hasOutput = true;
        complete = m_completeOutput;
    }
    if (block)
        block(chunk, complete, false, 1);
}

bool ZPStreamingTask::runStreamingCommand(const std::string& command, DidReceiveDataBlock block)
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
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ZPLog("Cannot create a pipe: %s", std::strerror(errno));
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        const char* argv[] = { "/bin/bash", "-c", command.c_str(), nullptr };
        pid_t pid = 0;
        const int spawnError = ::posix_spawn(&pid, "/bin/bash", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawnError != 0) {
            ZPLog("Cannot run /bin/bash: %s", std::strerror(spawnError));
        } else {
            m_pid = pid;
            std::string pending;
            char buffer[16384];
            int waitStatus = 0;
            bool reaped = false;
            // Read until the pipe closes; when the command has exited but something it left
            // running still holds the pipe open, take what is there and stop.
            while (true) {
                pollfd readable { fds[0], POLLIN, 0 };
                int ready = ::poll(&readable, 1, 200);
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready == 0) {
                    if (::waitpid(pid, &waitStatus, WNOHANG) == pid) {
                        reaped = true;
                        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
                        ssize_t count;
                        while ((count = ::read(fds[0], buffer, sizeof buffer)) > 0)
                            pending.append(buffer, static_cast<size_t>(count));
                        break;
                    }
                    continue;
                }
                ssize_t count = ::read(fds[0], buffer, sizeof buffer);
                if (count > 0) {
                    pending.append(buffer, static_cast<size_t>(count));
                    deliver(pending, false, block);
                } else if (count < 0 && errno == EINTR) {
                    continue;
                } else {
                    break;
                }
            }
            deliver(pending, true, block);
            while (!reaped && ::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) { }
            status = statusFromWait(waitStatus);
        }
        ::close(fds[0]);
    }

    std::string complete = completeOutput();
    if (block)
        block("", complete, true, status);
    m_pid = 0;
    m_running = false;
    return true;
}

} // namespace tessaline
