#pragma once
// Shared set-up of the application's tests: a device root in a temporary folder (so the
// preferences file is the test's own), Qt's offscreen platform, and preference helpers.

#include "platform/ui/Color.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace tessaline::test {

// Sets the preferences the themed screens and the palette manager read; unlisted keys keep
// their defaults ("UseTranslucentBars" and "prefersLargeTitles" YES, the rest NO).
void setThemePreferences(const std::map<std::string, bool>& values);
// Activates a style the way the settings screens do: its preference, then an update.
void activateStyleFromSettings(std::uint64_t style, std::map<std::string, bool> others = {});
// Equal within what an 8-bit pixel keeps.
inline bool nearlyEqual(const ui::Color& a, const ui::Color& b)
{
    const double e = 1.0 / 255 + 1e-9;
    return std::abs(a.red - b.red) <= e && std::abs(a.green - b.green) <= e && std::abs(a.blue - b.blue) <= e && std::abs(a.alpha - b.alpha) <= e;
}

// The folder screenshots go into (created inside the build folder).
std::string snapshotFolder();
// The maker's service origin app tests use when they serve none: loopback, refused at once.
inline constexpr const char* kUnservedServiceOrigin = "http://127.0.0.1:9";

} // namespace tessaline::test

namespace tessaline::ui {
inline void PrintTo(const Color& color, std::ostream* out)
{
    *out << color.description();
}
} // namespace tessaline::ui
