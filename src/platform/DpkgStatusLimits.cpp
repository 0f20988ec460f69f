#include "platform/DpkgStatusLimits.h"

#include "platform/FileSystem.h"

#include <algorithm>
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
        // Read straight into the text, with room for the stated size and one byte more (so the
        // end shows as a read of nothing); a file that grows meanwhile gets more room, up to one
        // byte past the limit, which is where reading stops.
        std::string text;
        std::size_t used = 0;
        if (!large)
            text.resize(std::size_t(info.st_size) + 1);
        while (!large) {
            if (used == text.size()) {
                large = text.size() > kMaximumBytes;
                if (large)
                    break;
                text.resize(std::size_t(std::min<std::uint64_t>(std::uint64_t(text.size()) * 2 + 65536, kMaximumBytes + 1)));
            }
            const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            if (got == 0) {
                text.resize(used);
                result = std::move(text);
                break;
            }
            used += std::size_t(got);
        }
    }
    ::close(fd);
    if (tooLarge)
        *tooLarge = large;
    return result;
}

} // namespace tessaline::DpkgStatusLimits
