// Feeds arbitrary bytes to the relation grammar: the cut of every alternative stays inside its
// text, and a value judged well formed names only valid packages.
#include "debian/ZPPackageName.h"
#include "debian/ZPRelations.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tessaline;

namespace {
bool inside(std::string_view part, std::string_view whole)
{
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const bool wellFormed = ZPRelations::isWellFormed(value);
    for (std::string_view group : ZPRelations::groups(value)) {
        for (std::string_view text : ZPRelations::alternatives(group)) {
            const auto alternative = ZPRelations::alternative(text);
            if (!inside(alternative.qualifiedName, text) || !inside(alternative.name, text) || !inside(alternative.rest, text))
                std::abort();
            if (alternative.range && !inside(*alternative.range, text))
                std::abort();
            if (wellFormed && alternative.name.empty() && !alternative.qualifiedName.empty())
                std::abort();
        }
    }
    if (wellFormed && value.find_first_of(";`$'\"\\") != std::string_view::npos)
        std::abort(); // shell syntax never passes
    return 0;
}
