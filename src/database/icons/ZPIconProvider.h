#pragma once
// Icons of packages, sources and package categories. Every look-up answers with an image that
// is always there: the cached icon when the disk cache holds it, otherwise a placeholder from
// the resources. A missing icon is downloaded in the background (five at a time); once stored,
// the object's icon location is recorded and a change notification tells the screens to ask
// again. A look-up reads and decodes files, so screens run it through ZPIconImages, off the
// main thread and at the size they show; every decode is bounded by ImageLimits::icon().

#include "database/model/KnownRepositories.h"
#include "platform/NotificationCenter.h"
#include "platform/image/Image.h"

#include <functional>
#include <memory>

#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class OperationQueue;
class ZPRPackage;
class ZPRSource;

class ZPIconProvider {
public:
    static constexpr const char* kPackageIconChangedNotification = "ZPRPackageInfoIconChangedNotification";
    static constexpr const char* kSourceIconChangedNotification = "ZPRSourceInfoIconChangedNotification";
    static constexpr const char* kUseDefaultCategoriesMarker = "(USE_DEFAULT_CATEGORIES)";
    static constexpr const char* kIconFetchQueueName = "ZPIconProviderQueue";
    // A "file:///" icon larger than this is refused.
    static constexpr std::size_t kMaximumLocalIconSize = 1024 * 1024;
    // The largest icon body accepted from the network.
    static constexpr std::int64_t kMaximumIconSize = std::int64_t(4) << 20;

    ZPIconProvider() = delete;

    static Image packageIconForIdentifier(const std::optional<std::string>& identifier);
    static Image packageIconForIdentifier(const std::optional<std::string>& identifier, const std::optional<std::string>& overrideURL);
    static Image packageCategoryIconForIdentifier(const std::optional<std::string>& identifier);
    // The icon a list row shows: the package's own, or, while its list moves and that icon is not
    // cached yet, its category's picture, so that a row passing by starts no download.
    static Image packageIconForListRow(const ZPRPackage& package, bool listMoving);
    static Image packageCategoryIconForCategory(const std::optional<std::string>& category);
    static Image sourceIconForLocation(const std::optional<std::string>& location);
    static void removeSourceIconWithLocation(const std::string& location);

    static Image packageIconForPackage(const ZPRPackage& package);
    static Image packageIconForPackage(const ZPRPackage& package, const std::optional<std::string>& overrideURL);
    static Image packageCategoryIconForPackage(const ZPRPackage& package);
    static Image sourceIconForSource(const ZPRSource& source);

    // The resource name of a category's image ("iTunesArtwork" without a category).
    static std::string categoryImageNameForCategory(const std::optional<std::string>& category);
    // A source location without "https://" and "http://", so both schemes share one key.
    static std::string sourceKeyForLocation(const std::string& location);
    // The resource name of a source's default icon.
    static std::string defaultSourceImageNameForKey(const std::string& key);
    // The host path of the icon cache folder and of one cached icon.
    static std::string iconCachePath();
    static std::string iconPathWithKey(const std::string& key);
    static std::string iconPathWithHash(const std::string& hash);
    static bool iconWithIdentifierIsQueued(const std::string& urlString);
    // Digests of the placeholder icons some icon services answer with for packages that have
    // no icon of their own.
    static const std::vector<std::string>& defaultKelbrinIconHashes();
    static bool isDefaultIconHash(const std::string& hash);

    // Calls `changed` on the main thread with the identifier of each package whose icon was
    // stored, for as long as the token lives.
    static ObserverToken observePackageIconChanges(std::function<void(const std::string& identifier)> changed);
    // The same for a screen's own handler, while the screen lives.
    template<typename Screen>
    static ObserverToken observePackageIconChanges(std::weak_ptr<Screen> screen, void (Screen::*changed)(const std::string&))
    {
        return observePackageIconChanges([screen = std::move(screen), changed](const std::string& identifier) {
            if (auto alive = screen.lock())
                ((*alive).*changed)(identifier);
        });
    }

    static OperationQueue& iconFetchQueue();
    // Blocks until the one-time removal of cached placeholder icons has run (tests, shutdown).
    static void waitForCachePurge();
    // Tests only: treat this digest as a placeholder icon too.
    static void addDefaultIconHashForTesting(const std::string& hash);
};

} // namespace tessaline
