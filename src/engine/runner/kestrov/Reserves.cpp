/*
 * Keeps inodes and disk space from a command by using them up beforehand with real files in the
 * device root's top folder, reached through g_root's descriptor. Each take() first removes what
 * lies at its name, since mkdirat and O_EXCL fail on an existing entry. A take() that fails
 * partway is undone by release(), which the destructors also call; m_fd at -1 means nothing is
 * open.
 */
#include "engine/runner/kestrov/Reserves.h"

#include "engine/runner/kestrov/Runner.h"
#include "engine/runner/kestrov/Supervision.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline::kestrov {

bool InodeReserve::take(unsigned long long inodes)
{
    // A folder left by a runner that was killed, or one a package put at its name, goes first.
    g_root->removeAll(std::string("/") + kName);
    if (::mkdirat(g_root->descriptor(), kName, 0700) != 0)
        return false;
    m_fd = ::openat(g_root->descriptor(), kName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // m_held counts only the files that were made, so release() knows their names even after a
    // failure: if creating "5" fails, m_held is 5 and files 0 to 4 are unlinked.
    for (m_held = 0; m_fd >= 0 && m_held < std::min(inodes, kHeld); ++m_held) {
        const int file = ::openat(m_fd, std::to_string(m_held).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0)
            return false;
        ::close(file);
    }
    return m_fd >= 0;
}

void InodeReserve::release()
{
    if (m_fd < 0)
        return;
    for (unsigned long long index = 0; index < m_held; ++index)
        ::unlinkat(m_fd, std::to_string(index).c_str(), 0);
    ::close(m_fd);
    m_fd = -1;
    if (::unlinkat(g_root->descriptor(), kName, AT_REMOVEDIR) != 0)
        g_root->removeAll(std::string("/") + kName);
}

bool SpaceReserve::take(unsigned long long bytes, std::string& problem)
{
    // A file left by a runner that was killed, or anything a package put at its name, goes.
    g_root->removeAll(std::string("/") + kName);
    const unsigned long long available = freeBytes(g_rootPath);
    // Twice the reserve must be free, so that as much again remains once it is taken: a reserve of
    // 100 MiB needs 200 MiB.
    if (available < bytes * 2) {
        problem = "the device root's file system has only " + mebibytes(available) + " free, and " + mebibytes(bytes)
            + " must stay free for the store; free some space";
        return false;
    }
    m_fd = ::openat(g_root->descriptor(), kName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0 || ::posix_fallocate(m_fd, 0, static_cast<off_t>(bytes)) != 0) {
        problem = std::string("cannot keep free space on the device root's file system: ") + std::strerror(errno);
        release();
        return false;
    }
    return true;
}

void SpaceReserve::release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    ::unlinkat(g_root->descriptor(), kName, 0);
}

} // namespace tessaline::kestrov
