#pragma once
// The names of the four styles. The first launch's appearance choice and the Settings switches
// both take them from here, so a style is called the same wherever it is offered.

#include <array>
#include <string_view>

namespace tessaline {

struct StyleName {
    // The Settings switch that turns the style on; empty for the light style, which is what
    // remains when every switch is off.
    std::string_view preferenceKey;
    // The English name, shown through the localisation table.
    std::string_view title;
};

// In the order of the appearance choice: 0 light, 1 grey dark, 2 true black, 3 blue dark.
inline constexpr std::array<StyleName, 4> kStyleNames { {
    { "", "Light" },
    { "AppleDarkMode", "Grey Dark Mode" },
    { "TrueDarkMode", "True Black Dark Mode" },
    { "DarkMode", "Blue Dark Mode" },
} };

// The name of the style a Settings switch turns on; empty for any other key.
inline std::string_view styleTitleForPreferenceKey(std::string_view key)
{
    if (key.empty())
        return {};
    for (const auto& style : kStyleNames)
        if (style.preferenceKey == key)
            return style.title;
    return {};
}

} // namespace tessaline
