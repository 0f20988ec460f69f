/*
 * Answers the icon lookups of ZPRPackages by passing the identifier and any override on unchanged
 * to ZPIconProvider, which alone picks the image, for an absent identifier too; nothing is cached
 * or checked here.
 */
#include "database/icons/ZPIconProvider.h"
#include "database/packages/ZPRPackages.h"

namespace tessaline {

Image ZPRPackages::iconForIdentifier(const std::optional<std::string>& identifier) { return ZPIconProvider::packageIconForIdentifier(identifier); }
Image ZPRPackages::iconForIdentifier(const std::optional<std::string>& identifier, const std::optional<std::string>& overrideURL)
{
    return ZPIconProvider::packageIconForIdentifier(identifier, overrideURL);
}
Image ZPRPackages::getCategoryIconForIdentifier(const std::optional<std::string>& identifier)
{
    return ZPIconProvider::packageCategoryIconForIdentifier(identifier);
}

} // namespace tessaline
