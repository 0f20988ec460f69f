// Feeds arbitrary bytes to the reader of a package's native depiction (a JSON document from the
// package's own server): it reads them or refuses them, and what it reads is only what the
// document holds, its release notes newest version first, each shown as rich text.
#include "debian/VersionCompare.h"
#include "details/depiction/DepictionText.h"
#include "details/depiction/NativeDepiction.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto depiction = parseNativeDepiction(body);
    if (!depiction)
        return 0;
    if (depiction->headerImage && depiction->headerImage->empty())
        std::abort();
    for (const auto& url : depiction->screenshotURLs)
        if (url.empty() || url.size() > size)
            std::abort();
    if (!depiction->hasChangelogTab && !depiction->changelog.empty())
        std::abort();
    for (std::size_t i = 1; i < depiction->changelog.size(); ++i)
        if (VersionCompare::compareVersion(depiction->changelog[i - 1].first, depiction->changelog[i].first) < 0)
            std::abort();
    depiction->changelogText();
    depictionChangelogText(depiction->changelog);
    depiction->packageInfo(depiction->changelogText());
    return 0;
}
