// Feeds arbitrary bytes to the reader of a repository's Release file: every field it gives is a
// name and a value of one line each.
#include "debian/ZPReleaseFile.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto fields = ZPReleaseFile::fieldsFromText(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& [name, value] : fields) {
        if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
            std::abort();
        if (value.find(": ") != std::string::npos)
            std::abort();
    }
    return 0;
}
