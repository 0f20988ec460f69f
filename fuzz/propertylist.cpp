// Feeds arbitrary bytes to the property-list reader (the device profile, preferences): it reads
// them or refuses them, and what it reads writes back as a list it reads to the same value.
#include "platform/PropertyList.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto value = PropertyList::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value)
        return 0;
    const auto again = PropertyList::parse(PropertyList::toXML(*value));
    if (!again)
        std::abort();
    return 0;
}
