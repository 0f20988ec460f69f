#include "shell/ZPLogFile.h"

#include "platform/Dispatch.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {

namespace {

// Reads from `from` to the end of the file, at most `limit` bytes; false when it cannot read
// or there is more than that.
bool readAll(int fd, off_t from, std::string& out, size_t limit)
{
    char buffer[65536];
    off_t offset = from;
    size_t total = 0;
    while (true) {
        const ssize_t count = pread(fd, buffer, sizeof buffer, offset);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (count == 0)
            return true;
        total += size_t(count);
        if (total > limit)
            return false;
        out.append(buffer, size_t(count));
        offset += count;
    }
}

// Reads the bytes from `from` up to `to` (fewer when the file is shorter).
bool readRange(int fd, off_t from, off_t to, std::string& out)
{
    out.reserve(size_t(to - from));
    char buffer[65536];
    off_t offset = from;
    while (offset < to) {
        const ssize_t count = pread(fd, buffer, size_t(std::min<off_t>(off_t(sizeof buffer), to - offset)), offset);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (count == 0)
            return true;
        out.append(buffer, size_t(count));
        offset += count;
    }
    return true;
}

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t count = write(fd, data.data(), data.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(size_t(count));
    }
    return true;
}

bool sameFile(int fd, const struct stat& file)
{
    struct stat info {};
    return fstat(fd, &info) == 0 && info.st_dev == file.st_dev && info.st_ino == file.st_ino;
}

// A regular file with no other name: anything else at the log's name was not made by us.
bool isOwnRegularFile(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_nlink <= 1;
}

// Clears the way for a fresh log: a link goes; anything else is moved aside, replacing what
// an earlier start moved there, or removed when it cannot be moved.
void setAside(const std::string& path, const struct stat& info)
{
    if (S_ISLNK(info.st_mode)) {
        FileSystem::removeFile(path);
        return;
    }
    const std::string aside = path + ZPLogFile::kSetAsideSuffix;
    FileSystem::removeAll(aside);
    if (!FileSystem::moveItem(path, aside))
        FileSystem::removeAll(path);
}

} // namespace

std::vector<std::string> ZPLogFile::splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t separator = 0;
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r')
            separator = 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            separator = 2;
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
            && (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            separator = 3;
        if (separator) {
            lines.push_back(std::move(current));
            current.clear();
            i += separator - 1;
        } else {
            current.push_back(char(c));
        }
    }
    lines.push_back(std::move(current));
    return lines;
}

bool ZPLogFile::trim(const std::string& path)
{
    // Only a regular file is opened (never a device), without waiting and without following
    // a link, and only a regular file is read.
    struct stat found {};
    if (!FileSystem::status(path, found, false) || !S_ISREG(found.st_mode))
        return false;
    const int fd = FileSystem::openFile(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat original {};
    if (fstat(fd, &original) != 0 || !S_ISREG(original.st_mode)) {
        close(fd);
        return false;
    }
    // Only the tail is read. A file longer than the tail is cut whatever its line count; its
    // first line in the tail is a piece of a line and goes.
    const off_t size = original.st_size;
    const off_t from = size > off_t(kTailBytes) ? size - off_t(kTailBytes) : 0;
    std::string text;
    if (!readRange(fd, from, size, text)) {
        close(fd);
        return false;
    }
    const off_t readUpTo = from + off_t(text.size());
    auto lines = splitLines(text);
    text = std::string();
    const bool cutByLength = from > 0;
    if (cutByLength && lines.size() > 1)
        lines.erase(lines.begin());
    if (!cutByLength && lines.size() < kTrimThreshold) {
        close(fd);
        return false;
    }
    std::string kept;
    const size_t first = lines.size() > kKeptLines ? lines.size() - kKeptLines : 0;
    for (size_t index = first; index < lines.size(); ++index) {
        if (index != first)
            kept += '\n';
        kept += lines[index];
    }
    lines = {};
    // The streams keep appending to the file while this runs. The kept lines go to a new file;
    // whatever the streams appended meanwhile follows them; the streams then move over to the
    // new file, the last bytes that reached the old one are carried over, and only then does
    // the new file take the old one's name, complete.
    // The temporary is made anew (whatever a package left at its name goes first), never opened
    // through a link.
    const std::string temporary = path + ".trim";
    FileSystem::removeAll(temporary);
    const int out = FileSystem::openFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND, original.st_mode & 0777);
    if (out < 0) {
        close(fd);
        return false;
    }
    std::string appended;
    if (!writeAll(out, kept) || !readAll(fd, readUpTo, appended, kTailBytes) || !writeAll(out, appended)) {
        close(out);
        FileSystem::removeFile(temporary);
        close(fd);
        return false;
    }
    // While the last bytes move over and the streams switch files, writers through the
    // standard streams wait, so no line lands after one written later.
    std::vector<int> moved;
    for (int stream : { STDERR_FILENO, STDOUT_FILENO }) {
        if (sameFile(stream, original))
            moved.push_back(stream);
    }
    flockfile(stderr);
    flockfile(stdout);
    std::fflush(stdout);
    std::fflush(stderr);
    std::string late;
    if (readAll(fd, readUpTo + off_t(appended.size()), late, kTailBytes))
        writeAll(out, late);
    for (int stream : moved)
        dup2(out, stream);
    funlockfile(stdout);
    funlockfile(stderr);
    if (!FileSystem::moveItem(temporary, path)) {
        // Back to the old file, which keeps everything but the trim.
        const int back = FileSystem::openFile(path, O_WRONLY | O_APPEND);
        for (int stream : moved) {
            if (back >= 0)
                dup2(back, stream);
        }
        if (back >= 0)
            close(back);
        close(out);
        FileSystem::removeFile(temporary);
        close(fd);
        return false;
    }
    close(out);
    close(fd);
    return true;
}

int ZPLogFile::openRegularFile(const std::string& path, int access, bool create)
{
    // What stands at the name is looked at before it is opened, so a device is never opened;
    // the open itself never waits (a FIFO would hold it until a writer came) and never follows
    // a link, and what it opened is checked again, since the name may have changed meanwhile.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat found {};
        if (FileSystem::status(path, found, false) && !isOwnRegularFile(found))
            setAside(path, found);
        const int fd = FileSystem::openFile(path, access | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | (create ? O_CREAT : 0), 0644);
        if (fd < 0) {
            if (errno == ENOENT && !create)
                return -1;
            if (FileSystem::status(path, found, false) && !isOwnRegularFile(found))
                continue;
            return -1;
        }
        struct stat opened {};
        if (fstat(fd, &opened) != 0 || !isOwnRegularFile(opened)) {
            close(fd);
            if (FileSystem::status(path, found, false) && !isOwnRegularFile(found))
                setAside(path, found);
            continue;
        }
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

std::string ZPLogFile::prepare(const std::string& directory, bool redirect)
{
    const std::string path = directory + "/" + kFileName;
    bool trimmable = false;
    if (!FileSystem::isDirectory(directory)) {
        FileSystem::createDirectory(directory); // a failure shows as a log that cannot be opened
    } else {
        struct stat found {};
        trimmable = FileSystem::status(path, found, false) && isOwnRegularFile(found);
    }
    // The file is opened once and the standard streams are pointed at it; they keep the
    // original streams when it cannot be opened. Without the redirection the file is still
    // made sure of, but not created.
    const int fd = openRegularFile(path, O_RDWR, redirect);
    if (fd < 0)
        return path;
    if (redirect) {
        std::fflush(stdout);
        std::fflush(stderr);
        // Standard error stays unbuffered and standard output goes out line by line, so a crash
        // loses nothing already written.
        if (dup2(fd, STDERR_FILENO) >= 0)
            std::setvbuf(stderr, nullptr, _IONBF, 0);
        if (dup2(fd, STDOUT_FILENO) >= 0)
            std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    close(fd);
    // The trim starts once the streams point at the file, so it finds them there and moves
    // them to the file it makes.
    if (trimmable)
        Dispatch::global(DispatchPriority::Background).async([path] { trim(path); });
    return path;
}

} // namespace tessaline
