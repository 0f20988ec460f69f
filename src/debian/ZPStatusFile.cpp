/*
 * Reads a status file either to check it against limits or to hand its stanzas to a caller. Both
 * ways apply the byte limit twice, first to the size the open file states and then to the bytes
 * that really arrive. The check only counts stanzas, while the enumeration builds each one and
 * passes it on. Both feed their reader through the same bounded loop, which ends early once the
 * stanza limit has set a stop reason, and both flush the reader only after a read that stayed
 * within the limits.
 */
#include "debian/ZPStatusFile.h"

#include "debian/ZPDataFile.h"
#include "debian/ZPStanzaReader.h"

#include <sys/stat.h>

namespace tessaline {

namespace {

std::string sizeViolation(const std::string& path, std::uint64_t size, std::uint64_t limit)
{
    return "The file " + path + " holds " + std::to_string(size) + " bytes, more than the " + std::to_string(limit)
        + " it may hold";
}

std::string countViolation(const std::string& path, std::size_t limit)
{
    return "The file " + path + " lists more than " + std::to_string(limit) + " packages";
}

// The size the open file says it has, when it says more than the bound.
std::optional<std::string> statedSizeViolation(FILE* file, const std::string& path, std::uint64_t limit)
{
    // A failed fstat reports no violation: the running total in readWithin() still holds the
    // limit. A file of exactly `limit` bytes passes.
    struct stat status {};
    if (::fstat(::fileno(file), &status) == 0 && static_cast<std::uint64_t>(status.st_size) > limit)
        return sizeViolation(path, static_cast<std::uint64_t>(status.st_size), limit);
    return std::nullopt;
}

// Hands the file to `feed` within the size bound, until `stopped` (the stanza bound's) is set.
std::optional<std::string> readWithin(FILE* file, const std::string& path, std::uint64_t limit,
    const std::function<void(const char*, std::size_t)>& feed, const std::optional<std::string>& stopped)
{
    std::uint64_t total = 0;
    std::optional<std::string> violation;
    ZPDataFile::read(file, [&](const char* bytes, std::size_t size) {
        // Added before the chunk is handed on, so the chunk that crosses the limit is dropped
        // whole: with a limit of 100 and two chunks of 64, `feed` sees the first and the second
        // ends the read at 128.
        total += size;
        if (total > limit) {
            violation = sizeViolation(path, total, limit);
            return false;
        }
        feed(bytes, size);
        // `stopped` refers to the caller's variable, which `feed` may have just set, so it is
        // looked at after the call.
        return !stopped;
    });
    return violation;
}

} // namespace

std::optional<std::string> ZPStatusFile::boundsViolation(const FileSystem::Location& path, const Bounds& bounds)
{
    ZPDataFile::File file = ZPDataFile::open(path);
    if (!file)
        return std::nullopt;
    if (auto violation = statedSizeViolation(file.get(), path.path(), bounds.maximumBytes))
        return violation;
    // Stanzas counted as the stanza reader cuts them, without storing their fields: a stanza
    // counts at its first field line, as the reader hands over only stanzas that hold a field
    // (lines without a colon or continuing nothing make no package).
    struct Counter : ZPStanzaLines::Receiver {
        std::size_t stanzas = 0, limit = 0;
        bool inStanza = false;
        std::optional<std::string> stopped;
        const std::string* path = nullptr;
        void line(std::string_view text) override
        {
            if (inStanza || stopped || ZPControlLine::parse(text).kind != ZPControlLine::Kind::Field)
                return;
            inStanza = true;
            if (++stanzas > limit)
                stopped = countViolation(*path, limit);
        }
        void stanzaEnd() override { inStanza = false; }
    } counter;
    counter.limit = bounds.maximumStanzas;
    counter.path = &path.path();
    ZPStanzaLines lines(counter);
    auto feed = [&](const char* bytes, std::size_t size) { lines.feed(bytes, size); };
    if (auto violation = readWithin(file.get(), path.path(), bounds.maximumBytes, feed, counter.stopped))
        return violation;
    if (!counter.stopped)
        lines.finish();
    // Read after finish(), which can still deliver a last line that opens one stanza too many.
    return counter.stopped;
}

bool ZPStatusFile::enumerate(const FileSystem::Location& path, const Block& block, const Bounds& bounds, std::string* violation)
{
    ZPDataFile::File file = ZPDataFile::open(path);
    if (!file) {
        block(Dictionary {});
        return true;
    }
    std::optional<std::string> stopped = statedSizeViolation(file.get(), path.path(), bounds.maximumBytes);
    if (!stopped) {
        std::size_t stanzas = 0;
        ZPStanzaReader reader([&](Dictionary&& stanza) {
            // One chunk can hold many stanzas and readWithin() looks at `stopped` only between
            // chunks, so the rest of the chunk is ignored here.
            if (stopped)
                return;
            if (++stanzas > bounds.maximumStanzas) {
                stopped = countViolation(path.path(), bounds.maximumStanzas);
                return;
            }
            block(std::move(stanza));
        });
        auto feed = [&](const char* bytes, std::size_t size) { reader.feed(bytes, size); };
        // After a stop the reader is not finished, so a stanza cut off by the limit is not handed
        // over as if it were whole.
        if (auto tooLarge = readWithin(file.get(), path.path(), bounds.maximumBytes, feed, stopped))
            stopped = tooLarge;
        else if (!stopped)
            reader.finish();
    }
    if (stopped && violation)
        *violation = *stopped;
    return !stopped;
}

} // namespace tessaline
