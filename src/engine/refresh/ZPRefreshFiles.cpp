#include "engine/refresh/ZPRefreshFiles.h"

#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessaline::refresh {

FILE* openForReading(const std::string& path)
{
    // apt's lists lie in the root, where a package may put a FIFO (which would hold the refresh
    // for ever) or a device in place of a file: only a regular file is read, and the open never
    // waits.
    int descriptor = FileSystem::openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat info {};
    if (descriptor >= 0 && (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(descriptor);
        descriptor = -1;
    }
    FILE* file = descriptor >= 0 ? ::fdopen(descriptor, "rb") : nullptr;
    if (!file && descriptor >= 0)
        ::close(descriptor);
    return file;
}

// Whether the first bytes of an answer are an HTML (or XML) document rather than a control file
// or a compressed index. Control files begin with a field name and every compression format with
// its magic number, none with a markup tag; the tag names are looked for as well so that a
// compressed stream whose first byte happens to be "<" is not taken for a page.
bool looksLikeWebPage(std::string_view head)
{
    if (head.size() >= 3 && head.substr(0, 3) == "\xEF\xBB\xBF")
        head.remove_prefix(3);
    while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\r' || head.front() == '\n'))
        head.remove_prefix(1);
    if (head.empty() || head.front() != '<')
        return false;
    std::string lower(head.substr(0, 2048));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const char* tag : { "<!doctype html", "<html", "<head", "<body", "<title", "<meta", "<?xml", "<!--", "<script", "<div" })
        if (lower.find(tag) != std::string::npos)
            return true;
    return false;
}

// The first bytes of a downloaded file, for looksLikeWebPage.
std::string headOfFile(const std::string& path)
{
    std::string head;
    if (FILE* file = openForReading(path)) {
        head.resize(2048);
        head.resize(std::fread(head.data(), 1, head.size(), file));
        std::fclose(file);
    }
    return head;
}

std::string downloadPath(const std::string& name)
{
    const std::string folder = DeviceRoot::supportPath("Downloads");
    FileSystem::createDirectories(folder, 0700);
    return folder + "/" + name;
}

bool writeDownload(const std::string& path, const std::string& body)
{
    // A leftover (or a planted link) is removed, never followed; the new file is created exclusively.
    FileSystem::removeFile(path);
    const int fd = FileSystem::openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
        ZPLog("Cannot create the download file %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    std::size_t written = 0;
    while (written < body.size()) {
        const ssize_t n = ::write(fd, body.data() + written, body.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            FileSystem::removeFile(path);
            return false;
        }
        written += std::size_t(n);
    }
    ::close(fd);
    return true;
}

bool keepDownload(const std::string& path, const std::string& downloadedPath)
{
    // rename replaces a leftover (or a planted link) itself and never follows it.
    if (FileSystem::moveItem(downloadedPath, path))
        return true;
    // Another file system: copied into a file created exclusively.
    FileSystem::removeFile(path);
    const int out = FileSystem::openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    FILE* in = openForReading(downloadedPath);
    bool ok = out >= 0 && in;
    std::vector<char> buffer(1 << 16);
    std::size_t read;
    while (ok && (read = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
        std::size_t written = 0;
        while (ok && written < read) {
            const ssize_t n = ::write(out, buffer.data() + written, read - written);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok)
                written += std::size_t(n);
        }
    }
    if (in) {
        ok = ok && !std::ferror(in);
        std::fclose(in);
    }
    if (out >= 0 && ::close(out) != 0)
        ok = false;
    FileSystem::removeFile(downloadedPath);
    if (!ok) {
        ZPLog("Cannot keep the download %s: %s", path.c_str(), std::strerror(errno));
        FileSystem::removeFile(path);
        return false;
    }
    return true;
}

// The identifiers a previous index file listed (its "Package" lines only).
std::set<std::string> identifiersOfIndexFile(const std::string& path)
{
    std::set<std::string> identifiers;
    FILE* file = openForReading(path);
    if (!file)
        return identifiers;
    char buffer[1 << 16];
    bool atLineStart = true;
    std::size_t read;
    std::string pending;
    // A line longer than any stanza's field is no "Package" line: it is skipped as it goes by,
    // never held whole.
    constexpr std::size_t kLongestLine = 1 << 20;
    bool skipping = false;
    while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        std::string_view block(buffer, read);
        if (skipping) {
            const auto newline = block.find('\n');
            if (newline == std::string_view::npos)
                continue;
            block.remove_prefix(newline + 1);
            skipping = false;
        }
        pending.append(block);
        std::size_t start = 0;
        for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
            std::string_view view(pending.data() + start, newline - start);
            if (atLineStart && view.size() > 8 && view.substr(0, 8) == "Package:") {
                view.remove_prefix(8);
                while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
                    view.remove_prefix(1);
                while (!view.empty() && (view.back() == '\r' || view.back() == ' ' || view.back() == '\t'))
                    view.remove_suffix(1);
                std::string identifier(view);
                std::transform(identifier.begin(), identifier.end(), identifier.begin(), [](unsigned char c) { return std::tolower(c); });
                if (!identifier.empty())
                    identifiers.insert(std::move(identifier));
            }
            atLineStart = true;
        }
        pending.erase(0, start);
        if (pending.size() > kLongestLine) {
            pending.clear();
            skipping = true;
        }
    }
    std::fclose(file);
    return identifiers;
}

// Whether two files hold the same bytes, read a block at a time.
bool sameContents(const std::string& a, const std::string& b)
{
    if (FileSystem::fileSize(a) != FileSystem::fileSize(b))
        return false;
    FILE* first = openForReading(a);
    FILE* second = openForReading(b);
    bool same = first && second;
    std::vector<char> one(1 << 16), two(1 << 16);
    while (same) {
        const std::size_t got = std::fread(one.data(), 1, one.size(), first);
        same = std::fread(two.data(), 1, two.size(), second) == got && std::memcmp(one.data(), two.data(), got) == 0;
        if (got == 0)
            break;
    }
    if (first)
        std::fclose(first);
    if (second)
        std::fclose(second);
    return same;
}

} // namespace tessaline::refresh
