// Feeds arbitrary bytes, split at an arbitrary point, to the filter of what a repository's index
// hands to apt, and checks that every stanza it lets through is one it judges acceptable on its
// own, each ended by one blank line, and that its counts add up.
#include "debian/ZPIndexFilter.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // Small limits, so the over-long paths are reached too.
    const std::size_t maximumLine = 1 + data[0] % 64;
    const std::size_t maximumStanza = 1 + data[1] % 256;
    std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
    std::string out;
    ZPIndexFilter filter(maximumLine, maximumStanza, [&](const char* bytes, std::size_t count) {
        out.append(bytes, count);
        return true;
    });
    filter.feed(text.data(), cut);
    filter.feed(text.data() + cut, text.size() - cut);
    if (!filter.finish())
        std::abort();
    std::size_t stanzas = 0;
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find("\n\n", start);
        if (end == std::string::npos)
            std::abort(); // a stanza without its blank line
        const std::string_view stanza(out.data() + start, end + 1 - start);
        if (!ZPIndexFilter::isAcceptableStanza(stanza) || stanza.size() > maximumStanza + 1)
            std::abort();
        ++stanzas;
        start = end + 2;
    }
    if (stanzas != filter.keptStanzas())
        std::abort();
    return 0;
}
