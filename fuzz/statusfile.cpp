// Feeds arbitrary bytes to the bounded reader of dpkg's status file, as the file it reads: the
// bound check and the bounded read agree, and no stanza past the bound is handed over.
#include "debian/ZPStatusFile.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const int file = ::memfd_create("status", 0);
    if (file < 0 || ::ftruncate(file, 0) != 0 || ::pwrite(file, data + 2, size - 2, 0) != static_cast<ssize_t>(size - 2))
        return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(file);
    const ZPStatusFile::Bounds bounds { std::uint64_t(data[0]) * 16, std::size_t(data[1] % 16) };
    const auto violation = ZPStatusFile::boundsViolation(path, bounds);
    std::size_t handedOver = 0;
    std::string reason;
    const bool within = ZPStatusFile::enumerate(path, [&](Dictionary&& stanza) { handedOver += !stanza.empty(); }, bounds, &reason);
    if (handedOver > bounds.maximumStanzas)
        std::abort();
    if (within != !violation.has_value() || (!within && reason != *violation))
        std::abort();
    return 0;
}
