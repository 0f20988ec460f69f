/*
 * Opens, reads, writes, lists and removes files beneath one host folder, which is held as a
 * descriptor that paths are resolved against. Resolution is the work of open, which asks the
 * kernel's openat2 and falls back to walk where that call is missing. Operations that change an
 * entry first call openParent and then act on the last name relative to the returned descriptor,
 * so the folder that was resolved is the one used even if its path changes meanwhile. Failures
 * come back as false or -1 with the reason in errno.
 */
#include "platform/RootDirectory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessaline {

namespace {
// Shared by all objects in the process; when true, open goes straight to walk, even on a kernel
// that has openat2.
std::atomic<bool> walkOnly { false };
// The kernel's own limit on links followed in one resolution.
constexpr int kMaximumLinks = 40;
// Deeper trees than this are not ours: removal refuses them rather than run out of descriptors.
constexpr int kMaximumDepth = 256;

// Closes a descriptor on every way out.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value = -1) : fd(value) { }
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset(int value = -1)
    {
        if (fd >= 0) {
            // Closing may change errno, and callers read it after a Descriptor has gone out of
            // scope.
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
        fd = value;
    }
    int release()
    {
        const int value = fd;
        fd = -1;
        return value;
    }
};

// Empty parts vanish, so "/a//b/" gives a and b, and "/" gives nothing; "." and ".." are kept for
// the caller to handle.
std::deque<std::string> components(std::string_view path)
{
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// "/a/b" becomes "a/b". An empty path or "/" becomes ".", since the kernel refuses an empty path
// with ENOENT.
std::string relative(std::string_view path)
{
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return path.empty() ? std::string(".") : std::string(path);
}

// Resolution by hand where openat2 is missing: one component at a time from the root, each
// opened with O_NOFOLLOW; a link is read and its target resolved again from the root (absolute)
// or from its folder (relative), with ".." never leaving the root.
int walk(int root, std::string_view path, int flags, mode_t mode, RootDirectory::Links links)
{
    // A stack of open folders with a duplicate of the root at the bottom. ".." returns to the
    // descriptor the walk came through instead of asking the kernel for the parent, so a folder
    // moved elsewhere meanwhile does not lead outside.
    std::vector<int> folders { ::dup(root) };
    if (folders.back() < 0)
        return -1;
    auto closeAll = [&folders] {
        const int saved = errno;
        for (int fd : folders)
            ::close(fd);
        folders.clear();
        errno = saved;
    };
    std::deque<std::string> pending = components(path);
    int linksFollowed = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "." || name == "..") {
            if (name == ".." && folders.size() > 1) {
                ::close(folders.back());
                folders.pop_back();
            }
            if (!pending.empty())
                continue;
            const int fd = ::openat(folders.back(), ".", flags | O_CLOEXEC, mode);
            closeAll();
            return fd;
        }
        const bool last = pending.empty();
        const int folder = folders.back();
        struct stat info;
        // A failed lookup falls through to the opens below, which report the error or, for a last
        // name under O_CREAT, create the file.
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)
            && !(last && (flags & O_NOFOLLOW))) {
            if (links == RootDirectory::Links::Refuse || ++linksFollowed > kMaximumLinks) {
                closeAll();
                errno = ELOOP;
                return -1;
            }
            std::string target(4096, '\0');
            const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
            // A completely filled buffer may hold a cut-off target, so it is refused.
            if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
                closeAll();
                errno = length == 0 ? ENOENT : (length > 0 ? ENAMETOOLONG : errno);
                return -1;
            }
            target.resize(static_cast<size_t>(length));
            if (target.front() == '/') {
                while (folders.size() > 1) {
                    ::close(folders.back());
                    folders.pop_back();
                }
            }
            // The target's parts go in front of what is left: for a/d where a links to /b/c,
            // pending goes from d to b, c, d. A target of "/" has no parts, so "." stands in for
            // it and the root gets opened.
            auto targetParts = components(target);
            if (targetParts.empty())
                targetParts.push_back(".");
            pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
            continue;
        }
        if (last) {
            const int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            closeAll();
            return fd;
        }
        // O_PATH needs no read permission on the folder. O_DIRECTORY with O_NOFOLLOW makes the
        // open fail if a link took the name's place after the check above.
        const int next = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            closeAll();
            return -1;
        }
        folders.push_back(next);
    }
    // An empty path: the root itself.
    const int fd = ::openat(folders.back(), ".", flags | O_CLOEXEC, mode);
    closeAll();
    return fd;
}

// A write may take just part of the bytes, so the rest is offered again until none is left.
bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Removes a name and, for a directory, what is below it first. A link is unlinked itself, not
// followed, and a name already gone counts as removed.
bool removeEntry(int folder, const std::string& name, int depth)
{
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (S_ISDIR(info.st_mode)) {
        if (depth >= kMaximumDepth) {
            errno = ELOOP;
            return false;
        }
        Descriptor child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.fd < 0)
            return false;
        // closedir closes the descriptor its stream was given, so the stream gets a duplicate and
        // child stays open for the removals below.
        DIR* entries = ::fdopendir(::dup(child.fd));
        if (!entries)
            return false;
        // Names are collected and the stream closed before descending, so entries are not removed
        // under a running readdir and each level keeps one descriptor open.
        std::vector<std::string> names;
        while (auto* entry = ::readdir(entries)) {
            const std::string entryName = entry->d_name;
            if (entryName != "." && entryName != "..")
                names.push_back(entryName);
        }
        ::closedir(entries);
        bool ok = true;
        // The call stands before ok so that the remaining siblings are still removed after a
        // failure.
        for (const auto& entryName : names)
            ok = removeEntry(child.fd, entryName, depth + 1) && ok;
        return ok && (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
    }
    return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
}
} // namespace

// An empty name means the host's "/". If this fails, m_fd is negative and open answers EBADF.
RootDirectory::RootDirectory(const std::string& hostFolder)
    : m_fd(::open(hostFolder.empty() ? "/" : hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
}

RootDirectory::~RootDirectory()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

RootDirectory::RootDirectory(RootDirectory&& other) noexcept
    : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

void RootDirectory::setWalkOnlyForTesting(bool value) { walkOnly = value; }

int RootDirectory::open(std::string_view path, int flags, mode_t mode, Links links) const
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    const std::string inner = relative(path);
    if (!walkOnly) {
        struct open_how how {};
        how.flags = static_cast<__u64>(flags | O_CLOEXEC);
        // openat2 rejects a nonzero mode unless a file may be created. O_TMPFILE contains the
        // O_DIRECTORY bit, so its bits are compared as a whole; a test for any of them would match
        // a plain directory open.
        how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
        how.resolve = RESOLVE_NO_MAGICLINKS
            | (links == Links::InRoot ? RESOLVE_IN_ROOT : RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
        for (int attempt = 0; attempt < 8; ++attempt) {
            const long fd = ::syscall(SYS_openat2, m_fd, inner.c_str(), &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            // EAGAIN: a rename elsewhere in the root raced the resolution; it is safe to retry.
            if (errno != EAGAIN)
                break;
        }
        // Just a missing system call leads to the fallback; any other refusal by the kernel is
        // final.
        if (errno != ENOSYS)
            return -1;
    }
    return walk(m_fd, inner, flags, mode, links);
}

// Splits "a/b/c" into a descriptor for a/b and the name c. A path that names the root or ends in
// ".." has no last name to act on and gives EINVAL. The last name is not resolved, so callers act
// on a link there itself.
int RootDirectory::openParent(std::string_view path, std::string& name, Links links) const
{
    auto parts = components(path);
    while (!parts.empty() && parts.back() == ".")
        parts.pop_back();
    if (parts.empty() || parts.back() == "..") {
        errno = EINVAL;
        return -1;
    }
    name = parts.back();
    parts.pop_back();
    std::string parent;
    for (const auto& part : parts)
        parent += part + "/";
    return open(parent, O_PATH | O_DIRECTORY, 0, links);
}

bool RootDirectory::readFile(std::string_view path, std::string& contents, std::size_t limit) const
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which readRegularFile
    // then turns down.
    Descriptor file(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    return file.fd >= 0 && readRegularFile(file.fd, contents, limit);
}

// Reads from the descriptor's current position and leaves it open. After a failure inside the
// loop, contents may hold part of the file.
bool readRegularFile(int fd, std::string& contents, std::size_t limit)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return false;
    if (!S_ISREG(info.st_mode)) {
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        errno = EFBIG;
        return false;
    }
    contents.clear();
    // The size it has now is the usual size it is read at; the read itself still stops at the limit.
    contents.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (count == 0)
            return true;
        // The file may have grown since fstat: with a limit of 100, 100 bytes pass and 101 give
        // EFBIG.
        if (contents.size() + static_cast<size_t>(count) > limit) {
            errno = EFBIG;
            return false;
        }
        contents.append(buffer, static_cast<size_t>(count));
    }
}

// Writes a temporary file in the target's own folder and renames it over the name, so readers see
// the old contents or the new. An existing link under that name is replaced, not written through.
bool RootDirectory::writeFile(std::string_view path, std::string_view bytes, mode_t mode) const
{
    std::string name;
    Descriptor folder(openParent(path, name));
    if (folder.fd < 0)
        return false;
    std::string temporary;
    Descriptor file;
    for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
        unsigned long long random = 0;
        if (::getrandom(&random, sizeof random, 0) != sizeof random)
            random = static_cast<unsigned long long>(::getpid()) * 7919u + static_cast<unsigned>(attempt);
        // At most 1 + 200 + 1 + 9 + 4 = 215 bytes, within the usual limit of 255 for a name.
        temporary = "." + name.substr(0, 200) + "." + std::to_string(random % 1000000000ull) + ".tmp";
        file.reset(::openat(folder.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
        if (file.fd < 0 && errno != EEXIST)
            return false;
    }
    if (file.fd < 0)
        return false;
    // fchmod undoes the umask, which would turn 0666 into 0644 under 022. fsync comes before the
    // rename so that the name does not point at data not yet on disk.
    const bool ok = ::fchmod(file.fd, mode & 07777) == 0 && writeAll(file.fd, bytes) && ::fsync(file.fd) == 0;
    file.reset();
    if (!ok || ::renameat(folder.fd, temporary.c_str(), folder.fd, name.c_str()) != 0) {
        const int saved = errno;
        ::unlinkat(folder.fd, temporary.c_str(), 0);
        errno = saved;
        return false;
    }
    return true;
}

// For "a/b/c" this checks or makes a/, a/b/ and a/b/c/ in turn; folders already there keep their
// mode.
bool RootDirectory::makeDirectories(std::string_view path, mode_t mode) const
{
    const auto parts = components(path);
    std::string prefix;
    for (const auto& part : parts) {
        prefix += part + "/";
        Descriptor existing(open(prefix, O_PATH | O_DIRECTORY));
        if (existing.fd >= 0)
            continue;
        if (errno != ENOENT)
            return false;
        std::string name;
        Descriptor parent(openParent(prefix, name));
        if (parent.fd < 0)
            return false;
        // Another process may have made the folder meanwhile, so EEXIST is accepted. The open that
        // follows confirms that the name leads to a directory.
        if (::mkdirat(parent.fd, name.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        Descriptor made(open(prefix, O_PATH | O_DIRECTORY));
        if (made.fd < 0)
            return false;
    }
    return m_fd >= 0;
}

bool RootDirectory::stat(std::string_view path, struct stat& info, bool followLastLink) const
{
    // O_PATH needs no read permission on the entry, and with O_NOFOLLOW it opens a last link
    // itself; the empty path below then describes that very descriptor.
    Descriptor file(open(path, O_PATH | (followLastLink ? 0 : O_NOFOLLOW)));
    return file.fd >= 0 && ::fstatat(file.fd, "", &info, AT_EMPTY_PATH) == 0;
}

bool RootDirectory::list(std::string_view path, std::vector<std::string>& names) const
{
    names.clear();
    const int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    // On success the stream owns fd and closedir closes it; on failure it must be closed here.
    DIR* entries = ::fdopendir(fd);
    if (!entries) {
        ::close(fd);
        return false;
    }
    while (auto* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(entries);
    std::sort(names.begin(), names.end());
    return true;
}

bool RootDirectory::remove(std::string_view path) const
{
    std::string name;
    Descriptor folder(openParent(path, name));
    if (folder.fd < 0)
        return false;
    // Linux refuses to unlink a directory with EISDIR, POSIX names EPERM; the second call removes
    // it if it is empty.
    if (::unlinkat(folder.fd, name.c_str(), 0) == 0)
        return true;
    return (errno == EISDIR || errno == EPERM) && ::unlinkat(folder.fd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool RootDirectory::removeAll(std::string_view path) const
{
    std::string name;
    Descriptor folder(openParent(path, name));
    // A missing parent means there is nothing to remove, which is a success here but a failure in
    // remove.
    if (folder.fd < 0)
        return errno == ENOENT;
    return removeEntry(folder.fd, name, 0);
}

bool RootDirectory::rename(std::string_view from, std::string_view to) const
{
    std::string fromName, toName;
    Descriptor fromFolder(openParent(from, fromName));
    Descriptor toFolder(openParent(to, toName));
    return fromFolder.fd >= 0 && toFolder.fd >= 0
        && ::renameat(fromFolder.fd, fromName.c_str(), toFolder.fd, toName.c_str()) == 0;
}

// The target is stored as given; it is confined when open later resolves the link.
bool RootDirectory::symlink(const std::string& target, std::string_view path) const
{
    std::string name;
    Descriptor folder(openParent(path, name));
    return folder.fd >= 0 && ::symlinkat(target.c_str(), folder.fd, name.c_str()) == 0;
}

} // namespace tessaline
