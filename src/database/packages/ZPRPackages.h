#pragma once
// The manager of package records: look-ups and counts on the default store, the install-queue
// marks kept on each record, the action-button title, bulk resets, and the lists the browsing
// screens show (categories with their special rows, new packages and new versions by day).
//
// Look-ups, counts and queue marks run on the calling thread (a mark opens its own write
// transaction, so never call it inside another). Resets and the category rebuild run on the
// default-priority global queue.
//
// The caches form one immutable snapshot. A rebuild builds a new one without any lock and
// swaps it in (on the main thread for the category rebuild); the lock is held only for taking
// or swapping the pointer, so a reader never waits for a rebuild.

#include "database/model/ZPRPackage.h"
#include "platform/Value.h"
#include "platform/ZPError.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class Image;

inline constexpr const char* kCategorySpecial_AllPackages = "__ALL_PACKAGES__";
inline constexpr const char* kCategorySpecial_InstalledPackages = "__INSTALLED_PACKAGES__";
inline constexpr const char* kDoneRebuildingPackagesCacheNotification = "DoneRebuildingPackagesCache";

enum ZPQueueOperation : std::uint64_t {
    ZPQueueOperationNone = 0,
    ZPQueueOperationInstall = 1,
    ZPQueueOperationUninstall = 2,
    ZPQueueOperationUpgrade = 3,
    ZPQueueOperationDowngrade = 4,
    ZPQueueOperationReinstall = 5,
};

class ZPRPackages {
public:
    // The process's manager; it rebuilds its category list after every dpkg status check.
    static ZPRPackages& sharedPackages();
    // "UpdateQueueStateNotification-" and the package identifier: posted when a package enters or
    // leaves the queue, or its operation ends, so every control showing it follows.
    static std::string queueStateNotificationName(const std::string& identifier);

    // Look-ups and counts.
    std::optional<ZPRPackage> packageWithIdentifier(const std::string& identifier) const;
    bool packageIsInstalled(const std::string& identifier) const;
    std::optional<std::string> installedVersionForPackage(const std::string& identifier) const;
    // Updates count only installed packages: a record that is not installed has nothing to update.
    static constexpr const char* kUpdatesPredicate = "isUpdated = 1 AND isHeld = 0 AND isInstalled = 1";
    std::size_t countOfUpdatedPackages() const;
    std::size_t countOfPackagesInCategory(const std::string& category) const;
    std::size_t countOfPackagesInWishlist() const;
    std::size_t countOfInstalledPackagesForSource(const std::string& sourceLocation) const;
    std::size_t countOfPackagesInSourceWithLocation(const std::string& sourceLocation) const;

    // Queue marks. Unmarking clears the operation but stores whatever version is given.
    void setPackage(const std::string& identifier, bool inTheQueue, const std::optional<std::string>& versionToQueue, std::uint64_t operation);
    void setPackageObject(const ZPRPackage& package, bool inTheQueue, const std::optional<std::string>& versionToQueue, std::uint64_t operation);
    void setPackagesWhere(const std::string& predicate, bool inTheQueue, const std::optional<std::string>& versionToQueue, std::uint64_t operation);
    // Marks every package of updatedPackages() with the operation derived for it.
    void queueUpdatedPackages();
    static std::uint64_t queueOperationForPackage(const ZPRPackage& package, const std::optional<std::string>& versionToQueue, std::uint64_t operation);

    // Bulk resets; `completion` (for callers that wait) runs on the background queue afterwards.
    void resetPackagesQueue(std::function<void()> completion = nullptr);
    void resetPackagesWishlist(std::function<void()> completion = nullptr);
    void resetInstalledPackages(std::function<void()> completion = nullptr);

    // Hands the identifier to the download queuer the engine installs (the download task lives
    // above this layer); nothing happens for an empty identifier or while none is installed.
    void downloadPackageWithIdentifier(const std::string& identifier);
    static void setDownloadQueuer(std::function<void(const std::string& identifier)> queuer);

    // Action-button titles.
    static std::string getButtonTitleForPackage(const std::optional<ZPRPackage>& package, bool showsPrice, bool available, bool owned,
        const std::optional<std::string>& price);
    std::string getButtonTitleForPackageIdentifier(const std::string& identifier, bool showsPrice, bool available, bool owned,
        const std::optional<std::string>& price) const;
    static std::string getButtonTitleForPackage(const std::optional<ZPRPackage>& package, bool showsPrice);
    std::string getButtonTitleForPackageIdentifier(const std::string& identifier, bool showsPrice) const;

    // Named queries: live results on the default store (empty, with a log line, while none is
    // open), in the store's order until the caller sorts them. With `includeIncompatible` false
    // the packages known not to work on this device (tweakCompatibleStatus 1) are left out. Every
    // text a caller gives is bound as an argument of the predicate, never made part of its text.
    Results<ZPRPackage> allPackages(bool includeIncompatible) const;
    Results<ZPRPackage> packagesInCategory(const std::string& category, bool includeIncompatible) const;
    Results<ZPRPackage> packagesInSubcategory(const std::string& category, const std::string& subcategory, bool includeIncompatible) const;
    Results<ZPRPackage> packagesInSource(const std::string& sourceLocation, bool includeIncompatible) const;
    // A source's packages of one category.
    Results<ZPRPackage> packagesInSourceCategory(const std::string& sourceLocation, const std::string& category, bool includeIncompatible) const;
    // The packages whose maintainer field is exactly `maintainer`, without the one `excluding`
    // names (the package whose screen lists its maintainer's others).
    Results<ZPRPackage> packagesByMaintainer(const std::string& maintainer, bool includeIncompatible,
        const std::optional<std::string>& excluding = std::nullopt) const;
    // The packages stamped with the day of their last new version ("updatedDateStr").
    Results<ZPRPackage> packagesUpdatedOn(const std::string& dayStamp, bool includeIncompatible) const;
    // The search of the package lists, ignoring letter case and diacritics: names that begin with
    // the text (or hold it anywhere), or, when no name matches, maintainers that do. dpkg's
    // "cy+" pseudo-packages (the device's capabilities) never match.
    enum class SearchMatch { Prefix, Anywhere };
    Results<ZPRPackage> searchPackages(const std::string& text, SearchMatch match, bool includeIncompatible) const;
    Results<ZPRPackage> installedPackages() const;
    // The installed packages a list shows: without dpkg's "cy+" pseudo-packages.
    Results<ZPRPackage> listedInstalledPackages() const;
    // The updates that count (kUpdatesPredicate).
    Results<ZPRPackage> updatedPackages() const;
    // Every installed package marked as updated, held ones too.
    Results<ZPRPackage> installedPackagesMarkedUpdated() const;
    Results<ZPRPackage> queuedPackages() const;
    Results<ZPRPackage> wishlistedPackages() const;
    Results<ZPRPackage> packagesPaidThroughCydia() const;
    // Bought through a source's payment provider: one source's, or every source's.
    Results<ZPRPackage> packagesPaidThroughSileo(const std::optional<std::string>& sourceLocation = std::nullopt) const;
    // The package whose identifier equals `identifier` in any letter case (APT reports names as
    // the control data spells them); the first stored one when several do.
    std::optional<ZPRPackage> packageWithIdentifierIgnoringCase(const std::string& identifier) const;

    // Single changes of one package, each in a write transaction of its own on the calling
    // thread (never inside another). Each returns the store's failure: a package that is not
    // stored is one.
    std::optional<ZPError> setRating(const std::string& identifier, std::int64_t rating);
    std::optional<ZPError> setWishlisted(const std::string& identifier, bool wishlisted);
    // The screenshots' addresses and the files they were saved to, stored together so that the
    // files are reused only for the very list they were made from.
    std::optional<ZPError> setScreenshots(const std::string& identifier, const std::vector<std::string>& addresses,
        const std::vector<std::string>& localPaths);
    // Forgets the saved files (the addresses stay), or the addresses (none of them gave an image).
    std::optional<ZPError> clearScreenshotsLocalPaths(const std::string& identifier);
    std::optional<ZPError> clearScreenshots(const std::string& identifier);
    // Marks the package bought through its source's payment provider; nothing for a package
    // that is not stored.
    std::optional<ZPError> setPaidThroughSileo(const std::string& identifier);
    // Makes exactly the stored ones of `identifiers` the packages bought through the Cydia
    // Store, in one write; the others' marks are cleared. An empty list clears every mark.
    std::optional<ZPError> setPaidThroughCydia(const std::vector<std::string>& identifiers);
    std::optional<ZPError> clearPaidThroughCydia() { return setPaidThroughCydia({}); }

    // Lists.
    std::vector<std::string> arrayOfPackagesInWishlist() const;
    std::vector<std::string> arrayOfInstalledPackagesByIdentifier() const;
    // The installed packages dpkg holds half done (ZPRPackage::needsRepair), each with dpkg's state
    // word, by identifier.
    std::vector<std::pair<std::string, std::string>> packagesNeedingRepair() const;
    std::vector<std::string> arrayOfSubcategoriesOfCategory(const std::string& category) const;
    std::vector<std::string> arrayOfSourceCategories(const std::string& sourceLocation) const;

    // Rebuilds. The category rebuild works on the default-priority queue, then swaps the new
    // list in, sets the update badge and posts "DoneRebuildingPackagesCache" on the main thread.
    // Requests made while one runs are folded into one more run after it. The list is also kept
    // in the store, so the next start shows it before its first rebuild.
    void rebuildPackagesCategoriesCache();
    // Whether a rebuild of the category list runs or waits to run again.
    bool isRebuildingPackagesCategoriesCache() const;
    // Tests: runs on the rebuilding thread midway through every category rebuild.
    static void setCategoriesRebuildProbe(std::function<void()> probe);
    // Category rebuilds started so far (each coalesced batch counts once).
    std::size_t categoriesRebuildCount() const;
    void rebuildDictOfNewPackages();
    void rebuildDictOfNewPackagesVersions();
    // Receives the second tab's badge on the main thread: the update count, or nothing to clear it.
    static void setUpdatesBadgeHandler(std::function<void(const std::optional<std::string>& badge)> handler);

    // Copies of the caches, taken from the current snapshot.
    std::vector<std::string> arrayOfPackagesCategories() const;
    std::vector<std::string> arrayOfInitialDateStr() const;
    std::map<std::string, std::vector<std::string>> dictionaryOfNewPackagesByDateStr() const;
    std::map<std::string, std::vector<std::string>> dictionaryOfNewPackagesVersionsByDateStr() const;

    // Icons come from the icon provider (defined beside it, in ZPRPackagesIcons.cpp).
    static Image iconForIdentifier(const std::optional<std::string>& identifier);
    static Image iconForIdentifier(const std::optional<std::string>& identifier, const std::optional<std::string>& overrideURL);
    static Image getCategoryIconForIdentifier(const std::optional<std::string>& identifier);

    ZPRPackages() = default;

private:
    void applyMark(const std::string& predicateOrKey, bool byPredicate, bool inTheQueue, const std::optional<std::string>& versionToQueue,
        std::uint64_t operation);
    using DayLists = std::map<std::string, std::vector<std::string>>;
    // Each part shared, so that a swap copies four pointers, never tens of thousands of names.
    struct Caches {
        std::shared_ptr<const std::vector<std::string>> categories; // null until built
        // The store the category list was built from: another store (a reset database) shows
        // its own kept list, or asks for a rebuild, instead of this one.
        std::weak_ptr<const void> categoriesStore;
        std::shared_ptr<const std::vector<std::string>> initialDateStr = std::make_shared<const std::vector<std::string>>();
        std::shared_ptr<const DayLists> newPackagesByDateStr = std::make_shared<const DayLists>();
        std::shared_ptr<const DayLists> newPackagesVersionsByDateStr = std::make_shared<const DayLists>();
    };
    struct NewByDay {
        std::vector<std::string> days;
        std::map<std::string, std::vector<std::string>> byDay;
    };
    static NewByDay buildNewByDay(bool versions);
    std::shared_ptr<const Caches> snapshot() const;
    // Copies the current snapshot, lets `change` edit the copy, and makes the copy current.
    void swapSnapshot(const std::function<void(Caches&)>& change);
    void startCategoriesRebuild();
    // On the main thread after a category rebuild: starts the one asked for meanwhile, if any.
    void finishCategoriesRebuild();

    mutable std::mutex m_lock; // guards m_caches only: taken for a pointer copy or a swap
    std::shared_ptr<const Caches> m_caches = std::make_shared<const Caches>();
    mutable std::mutex m_rebuildLock;
    bool m_rebuildRunning = false;
    bool m_rebuildAgain = false;
    std::size_t m_rebuildCount = 0;
};

} // namespace tessaline
