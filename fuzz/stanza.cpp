// Feeds arbitrary bytes to both control-data parsers, split into pieces at an arbitrary point
// so lines cross the boundaries between reads.
#include "database/parsing/ZPParsingUtility.h"
#include "debian/ZPStanzaReader.h"
#include "framework/data/StringEncoding.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t cut = size ? data[0] % (size + 1) : 0;

    std::size_t stanzas = 0;
    ZPStanzaReader reader([&](Dictionary&& stanza) {
        if (stanza.empty())
            std::abort(); // empty stanzas are never handed over
        for (const auto& [name, value] : stanza) {
            if (!StringEncoding::isValidUTF8(name) || !value.string() || !StringEncoding::isValidUTF8(*value.string()))
                std::abort();
        }
        ++stanzas;
    });
    reader.feed(text.data(), cut);
    reader.feed(text.data() + cut, size - cut);
    reader.finish();

    auto all = ZPParsingUtility::arrayFromPackagesFromString(text);
    ZPParsingUtility::latestVersionsOfPackagesFromArray(all);
    ZPParsingUtility::arrayOfDependenciesFromControlField(ZPParsingUtility::componentsOfControlField(text), false,
        "13.0", nullptr, nullptr, nullptr);
    ZPParsingUtility::arrayOfItemsFromControlField(ZPParsingUtility::componentsOfControlField(text));
    (void)stanzas;
    return 0;
}
