#include "app/shell/ZPLogFile.h"

#include "platform/Dispatch.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {

namespace {

bool validUTF8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        unsigned minimum = 0;
        unsigned code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, code = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, code = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, code = c & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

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

std::optional<std::vector<std::string>> ZPLogFile::splitLines(const std::string& text)
{
    if (!validUTF8(text))
        return std::nullopt;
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
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat original {};
    std::string text;
    if (fstat(fd, &original) != 0 || !readAll(fd, 0, text)) {
        close(fd);
        return false;
    }
    const off_t readUpTo = off_t(text.size());
    auto lines = splitLines(text);
    if (!lines || lines->size() < kTrimThreshold) {
        close(fd);
        return false;
    }
    std::string kept;
    const size_t first = lines->size() - kKeptLines;
    for (size_t index = first; index < lines->size(); ++index) {
        if (index != first)
            kept += '\n';
        kept += (*lines)[index];
    }
    // The streams keep appending to the file while this runs. The kept lines go to a new file;
    // whatever the streams appended meanwhile follows them; the streams then move over to the
    // new file, the last bytes that reached the old one are carried over, and only then does
    // the new file take the old one's name, complete.
    const std::string temporary = path + ".trim";
    const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, original.st_mode & 0777);
    if (out < 0) {
        close(fd);
        return false;
    }
    std::string appended;
    if (!writeAll(out, kept) || !readAll(fd, readUpTo, appended) || !writeAll(out, appended)) {
        close(out);
        unlink(temporary.c_str());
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
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        // Back to the old file, which keeps everything but the trim.
        const int back = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (int stream : moved) {
            if (back >= 0)
                dup2(back, stream);
        }
        if (back >= 0)
            close(back);
        close(out);
        unlink(temporary.c_str());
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
    struct stat info {};
    if (stat(directory.c_str(), &info) != 0) {
        mkdir(directory.c_str(), 0755); // a failure shows as a log that cannot be opened
    } else if (stat(path.c_str(), &info) == 0) {
        Dispatch::global(DispatchPriority::Background).async([path] { trim(path); });
    }
    if (redirect) {
        // A stream that fails to reopen is closed for good; keep the original streams when the
        // file cannot be opened at all.
        const int probe = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (probe < 0)
            return path;
        close(probe);
        // Reopened streams are fully buffered; standard error stays unbuffered and standard
        // output goes out line by line, so a crash loses nothing already written.
        if (std::freopen(path.c_str(), "a+", stderr))
            std::setvbuf(stderr, nullptr, _IONBF, 0);
        if (std::freopen(path.c_str(), "a+", stdout))
            std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    return path;
}

} // namespace tessaline
