#include "platform/DpkgStatusLimits.h"

#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline::DpkgStatusLimits {

std::optional<std::string> readStatusFile(const FileSystem::Location& path, bool* tooLarge)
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

std::optional<std::uint64_t> statusFileDigest(const FileSystem::Location& path)
{
    const int fd = FileSystem::openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || std::uint64_t(info.st_size) > kMaximumBytes) {
        ::close(fd);
        return std::nullopt;
    }
    // Each full block (the last one as long as it is) is hashed and folded into the digest, with
    // the length at the end; blocks are filled whatever sizes the reads come in.
    constexpr std::size_t kBlock = 64 * 1024;
    const auto block = std::make_unique_for_overwrite<char[]>(kBlock);
    std::uint64_t digest = 0xcbf29ce484222325ull, total = 0;
    bool ended = false, failed = false;
    while (!ended && !failed) {
        std::size_t used = 0;
        while (used < kBlock) {
            const ssize_t got = ::read(fd, block.get() + used, kBlock - used);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                failed = got < 0;
                ended = true;
                break;
            }
            used += std::size_t(got);
        }
        total += used;
        if (total > kMaximumBytes)
            failed = true;
        else if (used > 0)
            digest = (digest ^ std::hash<std::string_view> {}(std::string_view(block.get(), used))) * 0x100000001b3ull;
    }
    ::close(fd);
    if (failed)
        return std::nullopt;
    return (digest ^ total) * 0x100000001b3ull;
}

} // namespace tessaline::DpkgStatusLimits
