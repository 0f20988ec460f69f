/*
 * Defines the state the runner's parts share and how its errors are reported. refuse() words a
 * sandbox failure and passes it to reportError(), which writes to standard error first and then to
 * the status descriptor, if there is one. The environment starts with fixed values, to which
 * confineToRoot() appends those that depend on the root.
 */
#include "engine/runner/kestrov/Runner.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline::kestrov {

std::unique_ptr<RootDirectory> g_root;
std::string g_rootPath;
std::string g_statePath;
int g_statusFd = -1;
std::string g_aptConfiguration;
std::string g_dpkgWrapper;
std::vector<std::pair<std::string, std::string>> g_commandEnvironment = {
    { "LC_ALL", "C" },
    { "HOME", "/root" },
    { "TERM", "dumb" },
    { "DEBIAN_FRONTEND", "noninteractive" },
    { "DEBCONF_NONINTERACTIVE_SEEN", "true" },
};

void reportError(const std::string& message)
{
    std::fprintf(stderr, "E: %s\n", message.c_str());
    if (g_statusFd < 0)
        return;
    std::string line = "kestrov-error: " + message;
    // A message must stay one line on the status descriptor: a line break inside it would start a
    // second record.
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    line += '\n';
    for (size_t written = 0; written < line.size();) {
        const ssize_t count = ::write(g_statusFd, line.data() + written, line.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        written += static_cast<size_t>(count);
    }
}

bool readHostFile(const char* path, std::string& contents)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the S_ISREG test then
    // turns it away.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[4096];
    contents.clear();
    for (ssize_t count; ok && (count = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno == EINTR)
            continue;
        // The size is tested before appending: exactly 16 MiB passes, one byte more fails and
        // leaves contents partly filled.
        ok = count > 0 && contents.size() + static_cast<size_t>(count) <= kLargestReadFile;
        if (ok)
            contents.append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    return ok;
}

void refuse(const std::string& cause)
{
    reportError("The package sandbox cannot be created: " + cause + ". Nothing was run.");
}

} // namespace tessaline::kestrov
