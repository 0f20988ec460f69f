// Compares two arbitrary byte strings as versions and checks that the ordering is one:
// reflexive and antisymmetric, whatever the bytes.
#include "debian/VersionCompare.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tessaline;

namespace {
int sign(int value) { return (value > 0) - (value < 0); }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t split = text.find('\n');
    std::string_view a = text.substr(0, split);
    std::string_view b = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    if (VersionCompare::compareVersion(a, a) != 0 || VersionCompare::compareVersion(b, b) != 0)
        std::abort();
    if (sign(VersionCompare::compareVersion(a, b)) != -sign(VersionCompare::compareVersion(b, a)))
        std::abort();
    for (int op = -1; op <= 6; ++op) {
        if (op == -1 || op == 6)
            continue; // unknown codes log a line each; covered by the tests
        VersionCompare::compareTo(a, b, op);
    }
    return 0;
}
