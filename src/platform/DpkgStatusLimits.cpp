#include "platform/DpkgStatusLimits.h"

#include "platform/FileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline::DpkgStatusLimits {

std::optional<std::string> readStatusFile(const std::string& path, bool* tooLarge)
{
    if (tooLarge)
        *tooLarge = false;
    const int fd = FileSystem::openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> result;
    struct stat info {};
    bool large = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        large = std::uint64_t(info.st_size) > kMaximumBytes;
        std::string text;
        if (!large)
            text.reserve(std::size_t(info.st_size));
        char buffer[65536];
        while (!large) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            if (got == 0) {
                result = std::move(text);
                break;
            }
            large = text.size() + std::size_t(got) > kMaximumBytes;
            if (!large)
                text.append(buffer, std::size_t(got));
        }
    }
    ::close(fd);
    if (tooLarge)
        *tooLarge = large;
    return result;
}

} // namespace tessaline::DpkgStatusLimits
