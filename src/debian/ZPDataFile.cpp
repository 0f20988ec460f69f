/*
 * Opens regular files for reading and streams their bytes to a callback; the descriptor passes
 * into a File whose deleter closes it.
 */
#include "debian/ZPDataFile.h"

#include "platform/FileSystem.h"

#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline::ZPDataFile {

File open(const FileSystem::Location& path)
{
    const int descriptor = FileSystem::openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0)
        return File(nullptr, std::fclose);
    struct stat status {};
    FILE* file = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) ? ::fdopen(descriptor, "rb") : nullptr;
    // After a successful fdopen, fclose closes the descriptor too; without a stream it must be
    // closed here.
    if (!file)
        ::close(descriptor);
    return File(file, std::fclose);
}

bool read(FILE* file, const std::function<bool(const char* bytes, std::size_t size)>& take)
{
    std::vector<char> buffer(1 << 18);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        // An empty file, or one of exactly 262144 bytes, ends with a call of zero bytes.
        if (!take(buffer.data(), got))
            return false;
        if (got < buffer.size())
            return true;
    }
}

} // namespace tessaline::ZPDataFile
