/*
 * Reads untrusted file lists under fixed limits, with readList chaining the steps: open the path,
 * examine the descriptor with fstat, refuse by status, then read lines. Working on one descriptor
 * throughout means that the file examined is the file read, even if the path is replaced
 * meanwhile. A caller with several lists can run the steps itself and pass one Allowance along,
 * which readLines reduces. Refusals travel as optional strings, where an empty optional means that
 * the list was accepted.
 */
#include "platform/DpkgFileListLimits.h"

#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline::DpkgFileListLimits {

namespace {
// Below this length a file's blocks say little: small files may live inside their entry.
constexpr std::uint64_t kSparseCheckFrom = 256 * 1024;
// A compressing file system stores text in a fraction of its length, but not in a sixty-fourth.
constexpr std::uint64_t kSparseRatio = 64;
} // namespace

int openList(const FileSystem::Location& path)
{
    // O_NOFOLLOW turns a link in the last place into ELOOP, which readList reports as a link.
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, so refusalOf gets the
    // chance to refuse it by type.
    return FileSystem::openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
}

std::optional<std::string> refusalOf(const struct stat& info, const Allowance& allowance)
{
    if (!S_ISREG(info.st_mode))
        return std::string("it is not a regular file");
    if (info.st_nlink != 1)
        return "it is linked under " + std::to_string(info.st_nlink) + " names";
    const std::uint64_t size = std::uint64_t(info.st_size);
    if (size > kMaximumBytes)
        return "it holds " + std::to_string(size) + " bytes, more than the " + std::to_string(kMaximumBytes) + " a list may hold";
    if (size > allowance.bytes)
        return "the lists read before it leave " + std::to_string(allowance.bytes) + " of the " + std::to_string(kMaximumBytesPerRead)
            + " bytes all lists may hold together, and it holds " + std::to_string(size);
    // st_blocks counts units of 512 bytes whatever the file system's own block size. A list of 16
    // MiB therefore needs 512 blocks, since 512 * 512 * 64 is exactly its length; with 511 it is
    // refused.
    if (size >= kSparseCheckFrom && std::uint64_t(info.st_blocks) * 512 * kSparseRatio < size)
        return "it is sparse (" + std::to_string(size) + " bytes long, " + std::to_string(std::uint64_t(info.st_blocks) * 512)
            + " of them stored)";
    return std::nullopt;
}

std::optional<std::string> readLines(int fd, std::vector<std::string>& lines, Allowance& allowance)
{
    lines.clear();
    // The tighter of the two limits rules; comparing it with the constant later tells which one
    // the message should blame.
    const std::uint64_t byteLimit = std::min(kMaximumBytes, allowance.bytes);
    const std::size_t lineLimit = std::min(kMaximumLines, allowance.lines);
    constexpr std::size_t kBlock = 64 * 1024;
    const auto block = std::make_unique_for_overwrite<char[]>(kBlock);
    std::uint64_t total = 0;
    std::string line;
    auto fail = [&](std::string reason) {
        // What was read counts against the allowance even when the list is refused: a run
        // reads no more than the allowance, whatever the lists hold.
        allowance.bytes -= std::min(allowance.bytes, total);
        lines.clear();
        lines.shrink_to_fit();
        return std::optional<std::string>(std::move(reason));
    };
    auto tooManyLines = [&] {
        return lineLimit < kMaximumLines ? "the lists read before it leave room for " + std::to_string(lineLimit) + " more lines"
                                         : "it holds more than " + std::to_string(kMaximumLines) + " lines";
    };
    // At the top of each pass total is at most byteLimit, so the subtraction in the read size
    // cannot wrap. `line` lives outside the loop because a path may be split between two blocks.
    while (true) {
        // One byte past the limit at most, to see that the file goes on.
        const ssize_t got = ::read(fd, block.get(), std::size_t(std::min<std::uint64_t>(kBlock, byteLimit - total + 1)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(std::string("it cannot be read: ") + std::strerror(errno));
        if (got == 0)
            break;
        total += std::uint64_t(got);
        // The file grew past its length when it was opened.
        if (total > byteLimit)
            return fail(byteLimit < kMaximumBytes ? "the lists read before it leave " + std::to_string(byteLimit) + " bytes, and it holds more"
                                                  : "it holds more than " + std::to_string(kMaximumBytes) + " bytes");
        std::string_view rest(block.get(), std::size_t(got));
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view piece = rest.substr(0, end);
            // Tested before appending, so a file without line feeds cannot grow the pending line
            // past the limit.
            if (line.size() + piece.size() > kMaximumLineBytes)
                return fail("a line of it is longer than " + std::to_string(kMaximumLineBytes) + " bytes");
            line.append(piece);
            if (end == std::string_view::npos)
                break;
            // One place stays reserved for the text after the last line feed. With a limit of 3,
            // "a\nb\nc" passes as three lines, while "a\nb\nc\n" stops at its third line feed
            // because the empty tail would be a fourth.
            if (lines.size() + 1 >= lineLimit)
                return fail(tooManyLines());
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is emptied before the next line
            // is gathered.
            line.clear();
            rest.remove_prefix(end + 1);
        }
    }
    // The check in the loop already leaves room for the tail unless the limit is 0; this one
    // refuses even an empty file then.
    if (lines.size() + 1 > lineLimit)
        return fail(tooManyLines());
    lines.push_back(std::move(line));
    allowance.bytes -= std::min(allowance.bytes, total);
    allowance.lines -= std::min(allowance.lines, lines.size());
    return std::nullopt;
}

std::optional<Date> creationDate(int fd)
{
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_CTIME, &info) != 0)
        return std::nullopt;
    // The kernel sets the mask bit when it filled in the birth time; without the bit that field
    // means nothing.
    const auto& time = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime;
    return Date { static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9 };
}

std::optional<std::vector<std::string>> readList(const FileSystem::Location& path, std::string* refusal)
{
    if (refusal)
        refusal->clear();
    const int fd = openList(path);
    if (fd < 0) {
        // A missing list leaves the refusal empty, which lets callers tell absence from rejection.
        if (refusal && errno != ENOENT)
            *refusal = errno == ELOOP ? "it is a link" : std::string("it cannot be opened: ") + std::strerror(errno);
        return std::nullopt;
    }
    // A fresh allowance is larger than one list's limits, so those limits decide here.
    Allowance allowance;
    std::vector<std::string> lines;
    struct stat info {};
    std::optional<std::string> reason;
    if (::fstat(fd, &info) != 0)
        reason = std::string("it cannot be examined: ") + std::strerror(errno);
    else if (!(reason = refusalOf(info, allowance)))
        reason = readLines(fd, lines, allowance);
    ::close(fd);
    if (reason) {
        if (refusal)
            *refusal = std::move(*reason);
        return std::nullopt;
    }
    return lines;
}

} // namespace tessaline::DpkgFileListLimits
