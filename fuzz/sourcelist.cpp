// Feeds arbitrary bytes to the reader of other package managers' source lists, as the file it
// reads, and checks what it hands on is a location the import can judge.
#include "database/parsing/ZPParsingUtility.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int file = ::memfd_create("sourcelist", 0);
    if (file < 0 || ::ftruncate(file, 0) != 0 || ::pwrite(file, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(file);
    for (const auto& url : ZPParsingUtility::sourceURLsFromSourceListAtPath(path)) {
        if (url.size() < 9 || url.back() != '/' || url.find("://") == std::string::npos)
            std::abort();
        if (url.find_first_of(" \t\n") != std::string::npos)
            std::abort();
    }
    return 0;
}
