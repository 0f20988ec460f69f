/*
 * Turns a compatibility status number into the colour of a row's dot, and answers for a package
 * and version by sending the shared list's status through the same mapping.
 */
#include "kit/cells/CompatibilityColors.h"

#include "database/compatibility/TweakCompatibilityManager.h"

namespace tessaline {

ui::Color compatibilityColorForStatus(int status)
{
    switch (status) {
    case 0:
        return ui::Color::rgb(52 / 255.0, 199 / 255.0, 89 / 255.0); // system green
    case 1:
        return ui::Color::rgb(255 / 255.0, 59 / 255.0, 48 / 255.0); // system red
    // Takes in every status but 0 and 1, negative numbers included.
    default:
        return ui::Color::rgb(255 / 255.0, 204 / 255.0, 0 / 255.0); // system yellow
    }
}

ui::Color compatibilityColorForBundle(const std::string& identifier, const std::string& version)
{
    return compatibilityColorForStatus(TweakCompatibilityManager::compatibilityForBundleShared(identifier, version));
}

} // namespace tessaline
