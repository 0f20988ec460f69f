#include "app/shell/ZPLogFile.h"

#include "platform/Dispatch.h"
#include "platform/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {

namespace {

bool readAll(int fd, off_t from, std::string& out)
{
    char buffer[65536];
    off_t offset = from;
    while (true) {
        const ssize_t count = pread(fd, buffer, sizeof buffer, offset);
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
    const int fd = FileSystem::openFile(path, O_RDONLY);
    if (fd < 0)
        return false;
    struct stat original {};
    std::string text;
    if (fstat(fd, &original) != 0 || !readAll(fd, 0, text)) {
        close(fd);
        return false;
    }
    const off_t readUpTo = off_t(text.size());
    const auto lines = splitLines(text);
    if (lines.size() < kTrimThreshold || !S_ISREG(original.st_mode)) {
        close(fd);
        return false;
    }
    std::string kept;
    const size_t first = lines.size() - kKeptLines;
    for (size_t index = first; index < lines.size(); ++index) {
        if (index != first)
            kept += '\n';
        kept += lines[index];
    }
    // The streams keep appending to the file while this runs. The kept lines go to a new file;
    // whatever the streams appended meanwhile follows them; the streams then move over to the
    // new file, the last bytes that reached the old one are carried over, and only then does
    // the new file take the old one's name, complete.
    // The temporary is made anew (whatever a package left at its name goes first), never opened
    // through a link.
    const std::string temporary = path + ".trim";
    FileSystem::removeFile(temporary);
    const int out = FileSystem::openFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND, original.st_mode & 0777);
    if (out < 0) {
        close(fd);
        return false;
    }
    std::string appended;
    if (!writeAll(out, kept) || !readAll(fd, readUpTo, appended) || !writeAll(out, appended)) {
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
    if (readAll(fd, readUpTo + off_t(appended.size()), late))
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

std::string ZPLogFile::prepare(const std::string& directory, bool redirect)
{
    const std::string path = directory + "/" + kFileName;
    if (!FileSystem::isDirectory(directory)) {
        FileSystem::createDirectory(directory); // a failure shows as a log that cannot be opened
    } else if (FileSystem::exists(path)) {
        // The log is ours alone: a link at its name was put there by someone else, and goes.
        if (FileSystem::isSymlink(path))
            FileSystem::removeFile(path);
        else
            Dispatch::global(DispatchPriority::Background).async([path] { trim(path); });
    }
    if (redirect) {
        // The file is opened once, without following a link at its name, and the standard
        // streams are pointed at it; they keep the original streams when it cannot be opened.
        const int fd = FileSystem::openFile(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
        if (fd < 0)
            return path;
        std::fflush(stdout);
        std::fflush(stderr);
        // Standard error stays unbuffered and standard output goes out line by line, so a crash
        // loses nothing already written.
        if (dup2(fd, STDERR_FILENO) >= 0)
            std::setvbuf(stderr, nullptr, _IONBF, 0);
        if (dup2(fd, STDOUT_FILENO) >= 0)
            std::setvbuf(stdout, nullptr, _IOLBF, 0);
        close(fd);
    }
    return path;
}

} // namespace tessaline
