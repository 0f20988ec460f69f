#include "engine/runner/kestrov/RootRepair.h"

#include "engine/runner/kestrov/Runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessaline::kestrov {

namespace {

// The walk of the whole root after a command. The sandbox has ended, so nothing changes the tree
// while it is walked. The walk goes by descriptors, never by path: a tree of any depth, its paths
// of any length, is reached, no link is followed and no other file system mounted inside the root
// is entered.
class SetIdWalk {
public:
    void run()
    {
        const int top = ::openat(g_root->descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat info;
        if (top < 0 || ::fstat(top, &info) != 0) {
            if (top >= 0)
                ::close(top);
            return;
        }
        m_device = info.st_dev;
        m_levels.push_back({ top, info.st_ino, {} });
        list(m_levels.back());
        while (!m_levels.empty()) {
            Level& level = m_levels.back();
            if (level.folders.empty()) {
                leave();
                continue;
            }
            const std::string name = std::move(level.folders.back());
            level.folders.pop_back();
            enter(name);
        }
    }

private:
    // A folder on the way down: its descriptor (-1 while it is closed to keep few open), its inode
    // to recognise it when it is opened again, and the folders in it still to be walked.
    struct Level {
        int fd;
        ino_t inode;
        std::vector<std::string> folders;
    };
    // Descriptors held at once, however deep the tree: the deeper ones close and open again.
    static constexpr size_t kOpenLevels = 32;

    void enter(const std::string& name)
    {
        const int fd = ::openat(m_levels.back().fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info;
        if (fd < 0)
            return;
        if (::fstat(fd, &info) != 0 || info.st_dev != m_device) {
            ::close(fd);
            return;
        }
        if (m_levels.size() >= kOpenLevels) {
            Level& closing = m_levels[m_levels.size() - kOpenLevels];
            if (closing.fd >= 0) {
                ::close(closing.fd);
                closing.fd = -1;
            }
        }
        m_levels.push_back({ fd, info.st_ino, {} });
        list(m_levels.back());
    }

    // Back up one level; a parent whose descriptor was closed is opened again through "..", and
    // the walk ends there when it is no longer the folder it was.
    void leave()
    {
        Level done = std::move(m_levels.back());
        m_levels.pop_back();
        if (!m_levels.empty() && m_levels.back().fd < 0) {
            Level& parent = m_levels.back();
            parent.fd = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat info;
            if (parent.fd < 0 || ::fstat(parent.fd, &info) != 0 || info.st_dev != m_device || info.st_ino != parent.inode) {
                for (Level& level : m_levels) {
                    if (level.fd >= 0)
                        ::close(level.fd);
                }
                m_levels.clear();
            }
        }
        ::close(done.fd);
    }

    // Clears the bits of the folder's files and notes its folders.
    void list(Level& level)
    {
        const int listing = ::dup(level.fd);
        DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!folder) {
            if (listing >= 0)
                ::close(listing);
            return;
        }
        while (const dirent* entry = ::readdir(folder)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            if (entry->d_type == DT_DIR) {
                level.folders.emplace_back(name);
                continue;
            }
            if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
                continue;
            struct stat info;
            if (::fstatat(level.fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(info.st_mode))
                level.folders.emplace_back(name);
            else if (S_ISREG(info.st_mode) && (info.st_mode & (S_ISUID | S_ISGID)))
                clear(level.fd, name, info);
        }
        ::closedir(folder);
    }

    // The file is opened without following a link and changed through its descriptor, whatever
    // its mode lets its owner open.
    static void clear(int folder, const char* name, const struct stat& seen)
    {
        const int fd = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat current;
        if (::fstat(fd, &current) == 0 && S_ISREG(current.st_mode) && current.st_ino == seen.st_ino && current.st_dev == seen.st_dev) {
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            ::chmod(path.c_str(), current.st_mode & 01777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
        }
        ::close(fd);
    }

    dev_t m_device = 0;
    std::vector<Level> m_levels;
};

} // namespace

void clearSetIdBits() { SetIdWalk().run(); }

void closeRootFolder()
{
    const int fd = g_root->descriptor();
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    if (info.st_uid != ::getuid() && ::fchown(fd, ::getuid(), ::getgid()) != 0)
        std::fprintf(stderr, "kestrov: cannot give the device root %s back to its user: %s\n", g_rootPath.c_str(), std::strerror(errno));
    if ((info.st_mode & 07777) != 0700)
        ::fchmod(fd, 0700);
}

} // namespace tessaline::kestrov
