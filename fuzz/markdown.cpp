// Markdown from repositories and web services: no text may crash the converter, with or
// without extensions. The first byte picks the extension bits.

#include "markdown/MDMarkdown.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t selector = data[0];
    tessaline::MDExtensionFlags extensions = 0;
    if (selector & 1) extensions |= tessaline::MDAutolinkExtension;
    if (selector & 2) extensions |= tessaline::MDFencedCodeExtension;
    if (selector & 4) extensions |= tessaline::MDHardNewlineExtension;
    if (selector & 8) extensions |= tessaline::MDStrikethroughExtension;
    if (selector & 16) extensions |= tessaline::MDTableExtension;
    if (selector & 32) extensions |= tessaline::MDIntrawordUnderscoreExtension;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    tessaline::MDMarkdown::HTMLString(text, extensions);
    return 0;
}
