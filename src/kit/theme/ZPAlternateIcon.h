#pragma once
// The application's icon: the primary one or the alternate "LegacyIcon". On the desktop the
// icon is the windows' icon, taken from the image resources.

#include <optional>
#include <string>

namespace tessaline {

class ZPAlternateIcon {
public:
    // Posted (no object) after the icon changed.
    static constexpr const char* kDidChangeNotification = "ZPAlternateIconDidChangeNotification";
    // Nothing: the primary icon. Answers an error text when the icon could not be set.
    static std::optional<std::string> setAlternateIconName(const std::optional<std::string>& name);
    static std::optional<std::string> alternateIconName();
};

} // namespace tessaline
