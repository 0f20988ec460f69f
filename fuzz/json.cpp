// Feeds arbitrary bytes to the JSON reader every service answer goes through: it reads them or
// refuses them, and what it reads serializes to text it reads again.
#include "platform/Json.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Json::nestingDepthExceeds(text, 64);
    const auto value = Json::parse(text);
    if (!value)
        return 0;
    if (!Json::parse(Json::serialize(*value)))
        std::abort();
    return 0;
}
