/*
 * Runs file operations either through an open device root folder or directly on host paths, a
 * choice made by inDeviceRoot. A location that carries its own root, or whose path lies under the
 * configured one, becomes a RootDirectory and an inner path; otherwise the system calls get the
 * path as it stands. Failures come back as false, -1, an empty optional or a ZPError built from
 * errno, which is why several functions save errno around close. The path helpers at the end work
 * on text alone and also serve the temporary names and the recursive creation of folders.
 */
#include "platform/FileSystem.h"

#include "platform/DeviceRoot.h"
#include "platform/RootDirectory.h"

#include <memory>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline::FileSystem {

namespace {
// Reads errno, so it has to be called before another system call, such as a close, can replace the
// value.
ZPError systemError(const std::string& what, const std::string& path)
{
    ZPError error = ZPError::make(errno, what + " " + path + ": " + std::strerror(errno), "NSPOSIXErrorDomain");
    return error;
}

// A write may take fewer bytes than offered, so the loop advances by what was taken until nothing
// is left. A signal that interrupts a write before it moves data leads to a retry; other errors
// end the loop with errno set and part of the bytes possibly written.
bool writeAll(int fd, std::string_view bytes)
{
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// Joins seconds and nanoseconds into fractional seconds: 10 s and 500000000 ns give 10.5. A double
// cannot hold present-day times to the nanosecond, so close timestamps may compare equal.
Date dateOf(const struct timespec& time)
{
    return Date { static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9 };
}

// A path inside the device root: the root's open folder and the path below it.
struct InRoot {
    std::shared_ptr<const RootDirectory> root;
    std::string inner;
};

// Decides which side an operation runs on. A location with its own root is taken as it is, its
// path already being relative to that root. Otherwise the prefix must end at a component boundary:
// with the root "/srv/dev", "/srv/dev/etc" gives the inner path "/etc" and "/srv/dev" gives an
// empty one, while "/srv/device" stays a host path. The comparison is on text, so ".." and links
// are not resolved here.
std::optional<InRoot> inDeviceRoot(const Location& location)
{
    if (location.root())
        return InRoot { location.root(), location.path() };
    const std::string& path = location.path();
    const std::string root = DeviceRoot::root();
    // The host's own "/" is the device itself: its links are the system's own.
    if (root.empty() || path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
        return std::nullopt;
    return InRoot { DeviceRoot::directory(), path.substr(root.size()) };
}

// With followLastLink false a link is described itself, so a dangling one still succeeds; with
// true the result is about its target.
bool statOf(const Location& location, struct stat& info, bool followLastLink)
{
    const std::string& path = location.path();
    if (auto rooted = inDeviceRoot(location))
        return rooted->root->stat(rooted->inner, info, followLastLink);
    return (followLastLink ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) == 0;
}
} // namespace

// The root is carried along, so the longer location resolves on the same side as this one.
Location Location::appending(std::string_view name) const
{
    return Location(m_root, joinPath(m_path, std::string(name)));
}

std::optional<ZPError> writeAtomically(const Location& location, std::string_view bytes, unsigned mode)
{
    const std::string& path = location.path();
    if (auto rooted = inDeviceRoot(location)) {
        if (!rooted->root->writeFile(rooted->inner, bytes, mode))
            return systemError("Cannot write", path);
        return std::nullopt;
    }
    std::string temporary = deletingLastPathComponent(path);
    // The temporary file lies beside its target because rename cannot cross file systems. For
    // "/etc/a.conf" the template is "/etc/.a.conf.XXXXXX"; a bare name gets "." as its folder.
    // mkstemp replaces the six X characters in place, so the string then holds the real name.
    temporary = joinPath(temporary.empty() ? "." : temporary, "." + lastPathComponent(path) + ".XXXXXX");
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return systemError("Cannot create a temporary file for", path);
    // mkstemp creates the file closed to other users, hence the explicit mode. The fsync comes
    // before the rename so that the new name is not given to data that has yet to reach the disk.
    const bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (ok)
            errno = savedErrno;
        auto error = systemError("Cannot write", path);
        ::unlink(temporary.c_str());
        return error;
    }
    return std::nullopt;
}

// Opening truncates the file first, so a failure part way leaves short contents, unlike
// writeAtomically. In exchange an existing file keeps its inode, its mode and its other hard
// links; 0644, less the umask, applies to a new one.
std::optional<ZPError> writeInPlace(const Location& location, std::string_view bytes)
{
    const std::string& path = location.path();
    const int fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return systemError("Cannot open", path);
    const bool ok = writeAll(fd, bytes);
    // The error is built before the close, while errno still belongs to the failed write.
    auto error = ok ? std::nullopt : std::optional(systemError("Cannot write", path));
    ::close(fd);
    return error;
}

namespace {
// O_NONBLOCK keeps the open from waiting on a FIFO. The reading is left to readRegularFile, and
// its errno is put back after the close so that callers see why it failed.
std::optional<std::string> readHostFile(const std::string& path, std::size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string contents;
    const bool read = readRegularFile(fd, contents, limit);
    const int error = errno;
    ::close(fd);
    if (!read) {
        errno = error;
        return std::nullopt;
    }
    return contents;
}
} // namespace

std::optional<std::string> readFile(const Location& location)
{
    const std::string& path = location.path();
    if (auto rooted = inDeviceRoot(location)) {
        std::string contents;
        if (!rooted->root->readFile(rooted->inner, contents))
            return std::nullopt;
        return contents;
    }
    // The largest size_t stands for no limit on the host side; callers reading files of unknown
    // size have the overload with a limit.
    return readHostFile(path, std::numeric_limits<std::size_t>::max());
}

std::optional<std::string> readFile(const Location& location, std::size_t limit)
{
    const std::string& path = location.path();
    if (auto rooted = inDeviceRoot(location)) {
        std::string contents;
        if (!rooted->root->readFile(rooted->inner, contents, limit))
            return std::nullopt;
        return contents;
    }
    return readHostFile(path, limit);
}

// The caller owns the descriptor and closes it. On the host side O_CLOEXEC is added whatever the
// flags, so programs started later do not inherit it.
int openFile(const Location& location, int flags, unsigned mode)
{
    const std::string& path = location.path();
    if (auto rooted = inDeviceRoot(location))
        return rooted->root->open(rooted->inner, flags, mode);
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

bool removeFile(const Location& location)
{
    const std::string& path = location.path();
    if (auto rooted = inDeviceRoot(location))
        return rooted->root->remove(rooted->inner);
    // unlink refuses a folder with EISDIR on Linux and EPERM under POSIX, and those two lead to
    // rmdir. As rmdir takes empty folders only, a folder with contents stays; removeAll is for
    // those.
    return ::unlink(path.c_str()) == 0 || ((errno == EISDIR || errno == EPERM) && ::rmdir(path.c_str()) == 0);
}

// Uses rename in all three cases, with no fallback to copying, so a move between file systems
// fails. An existing file at the destination is replaced.
bool moveItem(const Location& from, const Location& to)
{
    auto fromRoot = inDeviceRoot(from);
    auto toRoot = inDeviceRoot(to);
    if (fromRoot && toRoot)
        return fromRoot->root->rename(fromRoot->inner, toRoot->inner);
    if (fromRoot || toRoot) {
        // One side in the root and one outside: pin the root side's folder and rename by name.
        auto& rooted = fromRoot ? *fromRoot : *toRoot;
        std::string name;
        // Yields an open parent folder and the last component in `name`. renameat then works
        // relative to that folder, so swapping a component above it for a link cannot redirect the
        // move.
        const int folder = rooted.root->openParent(rooted.inner, name);
        if (folder < 0)
            return false;
        const bool moved = fromRoot ? ::renameat(folder, name.c_str(), AT_FDCWD, to.path().c_str()) == 0
                                    : ::renameat(AT_FDCWD, from.path().c_str(), folder, name.c_str()) == 0;
        const int saved = errno;
        ::close(folder);
        // close may change errno, so the value left by the rename is put back for the caller.
        errno = saved;
        return moved;
    }
    return ::rename(from.path().c_str(), to.path().c_str()) == 0;
}

namespace {
// Puts six characters between prefix and suffix, one for each random byte. The size of `letters`
// includes its closing zero byte, hence the subtraction: the divisor is 62, and byte 65 gives
// index 3, "d". A name may still be taken, so callers create exclusively and try again.
std::string uniqueName(const std::string& prefix, const std::string& suffix)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        static std::atomic<unsigned> counter { 0 };
        // When random bytes are unavailable, a counter separates names within the process and the
        // shifted process id separates processes. The value fills the first four bytes; the other
        // two keep what they held.
        const unsigned value = ++counter ^ static_cast<unsigned>(::getpid()) << 8;
        std::memcpy(random, &value, sizeof value);
    }
    std::string name = prefix;
    for (unsigned char byte : random)
        name += letters[byte % (sizeof letters - 1)];
    return name + suffix;
}
} // namespace

// On success the caller owns both the descriptor and the file named by `path`. After a failure
// `path` still holds the last name tried, so the return value has to be checked first.
int createTemporaryFile(const std::string& folder, const std::string& prefix, const std::string& suffix, std::string& path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = joinPath(folder, uniqueName(prefix, suffix));
        // O_EXCL makes the test for a free name and the creation one step, so another process
        // cannot slip a file or link in between. Mode 0600 keeps other users out.
        const int fd = openFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        // Only a taken name is worth another try; errors such as a missing folder or denied access
        // would repeat with every name.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

std::optional<std::string> createTemporaryFolder(const std::string& folder, const std::string& prefix)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = joinPath(folder, uniqueName(prefix, ""));
        if (auto rooted = inDeviceRoot(path)) {
            std::string name;
            const int parent = rooted->root->openParent(rooted->inner, name);
            if (parent < 0)
                return std::nullopt;
            const bool made = ::mkdirat(parent, name.c_str(), 0700) == 0;
            const int saved = errno;
            ::close(parent);
            if (made)
                return path;
            // Brings back the error of mkdirat, which the shared EEXIST test below relies on to
            // choose between another name and giving up.
            errno = saved;
        } else if (::mkdir(path.c_str(), 0700) == 0) {
            return path;
        }
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

// Copies contents only: the new file gets mode 0644, less the umask, and not the source's mode or
// times. The destination must not exist yet.
bool copyFile(const Location& from, const Location& to)
{
    const int in = openFile(from, O_RDONLY | O_NONBLOCK);
    if (in < 0)
        return false;
    struct stat info;
    // The type is taken from the open descriptor, so the check holds for what is read. Folders,
    // devices and FIFOs end here, before a destination is created.
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return false;
    }
    const int out = openFile(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    bool ok = out >= 0;
    char buffer[65536];
    while (ok) {
        const ssize_t count = ::read(in, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            ok = count == 0;
            break;
        }
        ok = writeAll(out, std::string_view(buffer, static_cast<size_t>(count)));
    }
    ::close(in);
    // A negative `out` means that this call created nothing, so a file already at the destination
    // is left alone.
    if (out >= 0) {
        // close stands first in the condition so that it runs even after a failed copy; it can
        // also report a late write error. In either case the partial copy is removed.
        ok = ::close(out) == 0 && ok;
        if (!ok)
            removeFile(to);
    }
    return ok;
}

bool status(const Location& location, struct stat& info, bool followLastLink)
{
    return statOf(location, info, followLastLink);
}

bool setMode(const Location& location, unsigned mode)
{
    const std::string& path = location.path();
    auto rooted = inDeviceRoot(location);
    if (!rooted)
        return ::chmod(path.c_str(), mode) == 0;
    // O_PATH needs no read permission on the file and does not start a device or wait on a FIFO.
    // It pins the file, so the type check and the chmod concern the same one.
    const int fd = rooted->root->open(rooted->inner, O_PATH);
    if (fd < 0)
        return false;
    struct stat info;
    // fchmod refuses a path descriptor; the descriptor's own entry in /proc names the same file.
    const bool ok = ::fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))
        && ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

// Paths outside the device root count as free of links, since their links belong to the host.
// Inside it the whole path is opened with links refused.
bool isFreeOfLinks(const std::string& path)
{
    auto rooted = inDeviceRoot(path);
    if (!rooted)
        return true;
    int fd = rooted->root->open(rooted->inner, O_PATH, 0, RootDirectory::Links::Refuse);
    // A file about to be created does not exist yet, so its parent is checked in its place.
    if (fd < 0 && errno == ENOENT) {
        std::string name;
        fd = rooted->root->openParent(rooted->inner, name, RootDirectory::Links::Refuse);
    }
    // ELOOP and EXDEV are taken as signs of a link or of a way out of the root. Other failures,
    // such as a missing parent folder, say nothing about links and give true.
    if (fd < 0)
        return errno != ELOOP && errno != EXDEV;
    ::close(fd);
    return true;
}

bool exists(const Location& location)
{
    struct stat info;
    // The last link is not followed, so a dangling link counts as existing and its name as taken.
    return statOf(location, info, false);
}

bool isDirectory(const Location& location)
{
    struct stat info;
    return statOf(location, info, true) && S_ISDIR(info.st_mode);
}

bool isSymlink(const Location& location)
{
    struct stat info;
    return statOf(location, info, false) && S_ISLNK(info.st_mode);
}

bool createDirectory(const Location& location, unsigned mode)
{
    const std::string& path = location.path();
    if (auto rooted = inDeviceRoot(location)) {
        std::string name;
        const int folder = rooted->root->openParent(rooted->inner, name);
        if (folder < 0)
            return false;
        ::mkdirat(folder, name.c_str(), mode);
        ::close(folder);
        // The result of mkdirat is not looked at: what counts is whether a folder is there now, so
        // one that existed before is a success too, with its old mode.
        return isDirectory(location);
    }
    return ::mkdir(path.c_str(), mode) == 0 || isDirectory(path);
}

bool createDirectories(const Location& location, unsigned mode)
{
    const std::string& path = location.path();
    if (path.empty())
        return false;
    if (auto rooted = inDeviceRoot(location)) {
        if (rooted->root->valid())
            return rooted->root->makeDirectories(rooted->inner, mode);
        // The root itself is the user's choice, not the root's content: made as any folder is,
        // closed to other users.
        const std::string root = DeviceRoot::root();
        const std::string parent = deletingLastPathComponent(root);
        // Folders above the root get 0755 so that others can pass through them, while the root
        // itself gets 0700. The comparison with `root` stops at "/", which is its own parent.
        if (!parent.empty() && parent != root && !isDirectory(parent))
            createDirectories(parent, 0755);
        if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        // The handle tested above was not valid, so a new one is opened now that the folder
        // exists.
        RootDirectory made(root);
        return made.valid() && made.makeDirectories(rooted->inner, mode);
    }
    if (isDirectory(path))
        return true;
    // Climbs until a folder exists, then creates on the way back. For "/a/b/c" with only "/a"
    // present, the call for "/a/b" runs first. Its result can be ignored because the mkdir below
    // fails when the parent is still missing.
    const std::string parent = deletingLastPathComponent(path);
    if (!parent.empty() && parent != path && !isDirectory(parent))
        createDirectories(parent, mode);
    return ::mkdir(path.c_str(), mode) == 0 || isDirectory(path);
}

bool removeAll(const Location& location)
{
    const std::string& path = location.path();
    if (auto rooted = inDeviceRoot(location)) {
        // An empty inner path and one made of slashes both name the root.
        if (rooted->inner.find_first_not_of('/') == std::string::npos)
            return false; // never the whole root
        return rooted->root->removeAll(rooted->inner);
    }
    std::error_code error;
    std::filesystem::remove_all(path, error);
    // Success means that nothing is left at the path, so one that was absent from the start also
    // gives true.
    return !exists(path);
}

// A folder that cannot be opened gives the same empty list as an empty folder, so callers that
// care have to ask isDirectory.
std::vector<std::string> contentsOfDirectory(const Location& location)
{
    const std::string& path = location.path();
    std::vector<std::string> names;
    if (auto rooted = inDeviceRoot(location)) {
        rooted->root->list(rooted->inner, names);
        return names;
    }
    DIR* directory = ::opendir(path.c_str());
    if (!directory)
        return names;
    while (auto* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(directory);
    // readdir returns entries in no set order; sorting by bytes makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<Date> modificationDate(const Location& location)
{
    struct stat info;
    if (!statOf(location, info, true))
        return std::nullopt;
    return dateOf(info.st_mtim);
}

std::optional<Date> creationDate(const Location& location)
{
    const std::string& path = location.path();
    struct statx info;
    if (auto rooted = inDeviceRoot(location)) {
        const int fd = rooted->root->open(rooted->inner, O_PATH);
        // An empty path with AT_EMPTY_PATH asks about the descriptor itself, so the path is not
        // resolved a second time.
        const bool ok = fd >= 0 && ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_CTIME, &info) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            return std::nullopt;
    } else if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &info) != 0) {
        return std::nullopt;
    }
    // Without a recorded birth time the status-change time stands in, which moves forward with
    // later changes of mode, owner or contents.
    const auto& time = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime;
    return Date { static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9 };
}

// Follows a final link, so the size is the target's and not the length of the link's text.
std::optional<std::uint64_t> fileSize(const Location& location)
{
    struct stat info;
    if (!statOf(location, info, true))
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

// A variable that is set but empty counts as unset. The folder is not created or checked here.
std::string userDataFolder()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return xdg;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share";
    return "/tmp";
}

// Puts one slash at the joint: "/a/" with "/b" gives "/a/b", and so does "/a" with "b". A name
// with a leading slash is appended and does not replace the folder, and ".." is kept as written.
std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (name.empty())
        return folder;
    const bool folderSlash = folder.back() == '/';
    const bool nameSlash = name.front() == '/';
    if (folderSlash && nameSlash)
        return folder + name.substr(1);
    if (folderSlash || nameSlash)
        return folder + name;
    return folder + "/" + name;
}

// Trailing slashes are dropped first, so "/a/b//" gives "b". "/" stays "/", and an empty path
// stays empty.
std::string lastPathComponent(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : (trimmed.size() == 1 ? trimmed : trimmed.substr(slash + 1));
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives an empty string, which callers read as
// the current folder or as having no parent. "/" gives itself, so loops and recursion that climb
// have to compare the result with their input.
std::string deletingLastPathComponent(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos)
        return "";
    if (slash == 0)
        return "/";
    return trimmed.substr(0, slash);
}

std::string pathExtension(const std::string& path)
{
    const std::string name = lastPathComponent(path);
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file and not an extension, so ".profile" gives nothing, while
    // "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0)
        return "";
    return name.substr(dot + 1);
}

} // namespace tessaline::FileSystem
