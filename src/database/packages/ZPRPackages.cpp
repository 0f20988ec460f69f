/*
 * Answers the app's questions about stored packages and writes its marks: queue, wishlist, rating,
 * payment and screenshots. Reads build a predicate and return store results, counts or identifier
 * lists, while changes go through one write transaction per call. The category and day lists are
 * costly, so a background rebuild makes them and publishes them as an immutable snapshot that
 * readers take under a short lock. Rebuild requests made during a run are folded into one further
 * run. The last category list is also kept as a note in the store, so that the next start has
 * something to show.
 */
#include "database/packages/ZPRPackages.h"

#include "database/packages/ZPPackageRecords.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "debian/VersionCompare.h"
#include "framework/callbacks/StepProbe.h"
#include "platform/Dispatch.h"
#include "platform/Json.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

namespace tessaline {
namespace {

// Guards gDownloadQueuer and gBadgeHandler, which may be set on one thread and used on another.
// Users copy the hook under the lock and call it after letting go, so a hook may itself set a hook
// without deadlock.
std::mutex gHooksMutex;
std::function<void(const std::string&)> gDownloadQueuer;
std::function<void(const std::optional<std::string>&)> gBadgeHandler;
// Run in each background rebuild that has a store, after the two counts are taken and before the
// category list is put together.
StepProbe gRebuildProbe;

// The last category list, kept in the store it was built from.
constexpr const char* kCategoriesNoteKey = "package categories";
// A kept list larger than this is not read back (the rebuild makes a new one anyway).
constexpr std::size_t kCategoriesNoteLimit = 1 << 20;

// Callers must test the result: null means that no default store is open, which is logged here, so
// they need not log it again.
std::shared_ptr<ObjectStore> store()
{
    auto store = ObjectStore::defaultStore();
    if (!store)
        ZPLog("The database is not open");
    return store;
}

std::size_t countWhere(std::string_view format, std::vector<Value> arguments = {})
{
    return ZPRPackage::objectsWhere(format, std::move(arguments)).count();
}

// Records that can no longer be read at their index are skipped, so the list may be shorter than
// the count.
std::vector<std::string> identifiersOf(const Results<ZPRPackage>& results)
{
    std::vector<std::string> identifiers;
    for (std::size_t i = 0; i < results.count(); ++i)
        if (auto package = results.at(i))
            identifiers.push_back(package->identifier);
    return identifiers;
}

// Distinct texts (without the empty one unless asked for), sorted ascending.
std::vector<std::string> sortedDistinctTexts(const Results<ZPRPackage>& results, const std::string& property, bool keepEmpty = false)
{
    // The set removes duplicates and sorts in one step. Its order is by byte value, so "Zoo" comes
    // before "apps"; values that are not text are passed over.
    std::set<std::string> texts;
    for (const auto& value : results.values(property))
        if (const auto* text = value.string(); text && (keepEmpty || !text->empty()))
            texts.insert(*text);
    return { texts.begin(), texts.end() };
}

// The condition that leaves out the packages known not to work on this device.
constexpr const char* kCompatibleCondition = "tweakCompatibleStatus != 1";
// dpkg's pseudo-packages for the device's capabilities ("cy+cpu.arm64", ...): no list shows them.
constexpr const char* kNotPseudoPackageCondition = "NOT name BEGINSWITH[cd] 'cy+'";

// The packages matching `format` (every package for an empty one), without the incompatible
// ones unless asked for. `format` is always one of this file's constant texts; what a caller
// gives goes into `arguments`.
Results<ZPRPackage> packagesWhere(std::string format, std::vector<Value> arguments, bool includeIncompatible = true)
{
    // The condition is added as plain text: "category = %@" becomes "category = %@ AND
    // tweakCompatibleStatus != 1". AND binds tighter than OR, so a format with an OR at its top
    // level would need brackets before it could be passed with incompatible packages left out.
    if (!includeIncompatible)
        format += format.empty() ? kCompatibleCondition : std::string(" AND ") + kCompatibleCondition;
    return format.empty() ? ZPRPackage::allObjects() : ZPRPackage::objectsWhere(format, std::move(arguments));
}

Array textArray(const std::vector<std::string>& texts) { return Array(texts.begin(), texts.end()); }

// One write of the given properties of one stored package.
std::optional<ZPError> updatePackage(const std::string& identifier, const Dictionary& changes)
{
    // A closed store comes back as an error, not just a log line, so that the setters built on
    // this can tell their caller that nothing was kept.
    auto database = store();
    if (!database)
        return makeStoreError(ObjectStoreError::WriteFailed, "The database is not open");
    return database->write([&](WriteTransaction& transaction) { transaction.update(ZPRPackage::className(), Value(identifier), changes); });
}

// The per-package notification that every mark of a package follows.

std::string localized(const char* key) { return LocalizedBundle::localizedString(key); }

std::string formatCount(const std::string& format, std::size_t count)
{
    // The localised format carries one "%lu"; anything else in a translation is kept as text.
    std::string text = format;
    // With a count of 3, "Updated Packages (%lu)" gives "Updated Packages (3)". The text is never
    // used as a printf format, so a stray percent sign in a translation does no harm; without the
    // placeholder the text comes back unchanged and the count is not shown.
    auto at = text.find("%lu");
    if (at != std::string::npos)
        text.replace(at, 3, std::to_string(count));
    return text;
}

void runReset(std::function<void(WriteTransaction&, ObjectStore&)> change, std::function<void()> completion)
{
    // The work is handed to the default queue and the caller does not wait. Both functions are
    // moved into the task, so whatever they capture must stay valid until it has run.
    performOnDefaultThread([change = std::move(change), completion = std::move(completion)] {
        if (auto database = store()) {
            if (auto error = database->write([&](WriteTransaction& transaction) { change(transaction, *database); }))
                ZPLog("The reset was not stored: %s", error->localizedDescription.c_str());
        }
        // Runs also when the store is closed or the write failed, so a waiting caller is not left
        // hanging. It gets no result, and it runs on the default queue rather than the main
        // thread.
        if (completion)
            completion();
    });
}

} // namespace

std::string ZPRPackages::queueStateNotificationName(const std::string& identifier)
{
    return "UpdateQueueStateNotification-" + identifier;
}

ZPRPackages& ZPRPackages::sharedPackages()
{
    // Created once, by the thread-safe start of a local static, and never deleted. Tasks queued by
    // the rebuild capture the bare pointer and depend on that lifetime.
    static ZPRPackages* packages = [] {
        auto* created = new ZPRPackages();
        ZPPackageRecords::setCategoriesRebuildHandler([created] { created->rebuildPackagesCategoriesCache(); });
        return created;
    }();
    return *packages;
}

std::optional<ZPRPackage> ZPRPackages::packageWithIdentifier(const std::string& identifier) const
{
    return ZPRPackage::objectForPrimaryKey(Value(identifier));
}

bool ZPRPackages::packageIsInstalled(const std::string& identifier) const
{
    // Both a missing record and a record whose isInstalled was never set count as not installed.
    auto package = packageWithIdentifier(identifier);
    return package && package->isInstalled.value_or(false);
}

std::optional<std::string> ZPRPackages::installedVersionForPackage(const std::string& identifier) const
{
    auto first = ZPRPackage::objectsWhere("identifier contains[cd] %@ AND isInstalled = %@", { Value(identifier), Value(true) }).at(0);
    return first ? first->version : std::nullopt;
}

std::size_t ZPRPackages::countOfUpdatedPackages() const { return countWhere(kUpdatesPredicate); }
std::size_t ZPRPackages::countOfPackagesInCategory(const std::string& category) const { return countWhere("category = %@", { Value(category) }); }
std::size_t ZPRPackages::countOfPackagesInWishlist() const { return countWhere("isInWishlist = %@", { Value(true) }); }
std::size_t ZPRPackages::countOfInstalledPackagesForSource(const std::string& sourceLocation) const
{
    return countWhere("sourceLocation = %@ AND isInstalled = 1", { Value(sourceLocation) });
}
std::size_t ZPRPackages::countOfPackagesInSourceWithLocation(const std::string& sourceLocation) const
{
    return countWhere("sourceLocation = %@", { Value(sourceLocation) });
}

// Chooses what a queue mark will do from the stored state of the package. The tests go from the
// most specific to the most general, so their order matters.
std::uint64_t ZPRPackages::queueOperationForPackage(const ZPRPackage& package, const std::optional<std::string>& versionToQueue, std::uint64_t operation)
{
    // An operation named by the caller wins over everything worked out below; ZPQueueOperationNone
    // means "decide for me".
    if (operation != ZPQueueOperationNone)
        return operation;
    const bool installed = package.isInstalled.value_or(false);
    // With 1.2 installed, asking for 1.3 gives an upgrade and 1.1 a downgrade. Asking for 1.2
    // again also counts as a downgrade, since only a strictly greater version is an upgrade. For a
    // package that is not installed the version is ignored here and the result is an install.
    if (versionToQueue && !versionToQueue->empty() && installed)
        return VersionCompare::isGreaterThan(*versionToQueue, package.installedVersion.value_or("")) ? ZPQueueOperationUpgrade
                                                                                                     : ZPQueueOperationDowngrade;
    // With no version named, an installed package is upgraded only if it has an update and is not
    // held. A held one is treated like one without an update: queueing it means uninstalling it.
    if (installed) {
        if (package.isUpdated.value_or(false))
            return package.isHeld.value_or(false) ? ZPQueueOperationUninstall : ZPQueueOperationUpgrade;
        return ZPQueueOperationUninstall;
    }
    return ZPQueueOperationInstall;
}

// The one place where queue marks are written. The first argument is a predicate or an identifier,
// as byPredicate says; an identifier without a record writes nothing and reports no error.
void ZPRPackages::applyMark(const std::string& predicateOrKey, bool byPredicate, bool inTheQueue,
    const std::optional<std::string>& versionToQueue, std::uint64_t operation)
{
    auto database = store();
    if (!database)
        return;
    auto error = database->write([&](WriteTransaction& transaction) {
        // The matches are copied out before the first update, because the updates change queue
        // properties that the predicate itself may test.
        std::vector<ZPRPackage> packages;
        if (byPredicate) {
            for (const auto& package : database->objects<ZPRPackage>(predicateOrKey))
                packages.push_back(package);
        } else if (auto package = database->objectForPrimaryKey<ZPRPackage>(Value(predicateOrKey))) {
            packages.push_back(std::move(*package));
        }
        // Each package gets its own operation, so one call over several packages may mark some for
        // upgrade and others for removal. Taking a mark away stores a null operation, while
        // queuedVersion follows the argument in both cases.
        for (const auto& package : packages) {
            Dictionary changes {
                { "isInTheQueue", inTheQueue },
                { "queuedVersion", versionToQueue ? Value(*versionToQueue) : Value() },
                { "queueOperation", inTheQueue ? Value(queueOperationForPackage(package, versionToQueue, operation)) : Value() },
            };
            transaction.update(ZPRPackage::className(), Value(package.identifier), changes);
        }
    });
    if (error)
        ZPLog("The queue mark was not stored: %s", error->localizedDescription.c_str());
}

void ZPRPackages::setPackage(const std::string& identifier, bool inTheQueue, const std::optional<std::string>& versionToQueue, std::uint64_t operation)
{
    applyMark(identifier, false, inTheQueue, versionToQueue, operation);
}

void ZPRPackages::setPackageObject(const ZPRPackage& package, bool inTheQueue, const std::optional<std::string>& versionToQueue, std::uint64_t operation)
{
    // The stored record, not the caller's copy, decides the operation: the copy may be stale.
    applyMark(package.identifier, false, inTheQueue, versionToQueue, operation);
}

void ZPRPackages::setPackagesWhere(const std::string& predicate, bool inTheQueue, const std::optional<std::string>& versionToQueue, std::uint64_t operation)
{
    applyMark(predicate, true, inTheQueue, versionToQueue, operation);
}

void ZPRPackages::queueUpdatedPackages() { setPackagesWhere(kUpdatesPredicate, true, std::nullopt, ZPQueueOperationNone); }

void ZPRPackages::resetPackagesQueue(std::function<void()> completion)
{
    // Every screen that shows a mark of one of the unmarked packages is told, once the store
    // holds the change (what it reads then is the empty queue).
    auto unmarked = std::make_shared<std::vector<std::string>>();
    // The identifiers are gathered inside the transaction and before the update; afterwards the
    // same query would match nothing. The vector is shared because the completion below reads it
    // after this function has returned.
    runReset([unmarked](WriteTransaction& transaction, ObjectStore& database) {
        *unmarked = identifiersOf(database.objects<ZPRPackage>("isInTheQueue = 1"));
        // Only packages that hold a mark are written: no mark and a false one read alike, and
        // rewriting every package of a full source filled the log with tens of megabytes that
        // the next start had to read back.
        transaction.update(database.objects<ZPRPackage>("isInTheQueue = 1 OR queuedVersion != nil OR (queueOperation != nil AND queueOperation != 0)"),
            Dictionary { { "isInTheQueue", false }, { "queueOperation", 0 }, { "queuedVersion", Value() } });
    },
        [unmarked, completion = std::move(completion)] {
            if (!unmarked->empty())
                Dispatch::main().async([unmarked] {
                    for (const auto& identifier : *unmarked)
                        NotificationCenter::defaultCenter().post(queueStateNotificationName(identifier));
                });
            // The notifications are only queued on the main thread at this point, so the
            // completion may run before the screens have been told.
            if (completion)
                completion();
        });
}

void ZPRPackages::resetPackagesWishlist(std::function<void()> completion)
{
    // Only wishlisted packages are selected, so the write grows with the wishlist and not with the
    // number of packages.
    runReset([](WriteTransaction& transaction, ObjectStore& database) {
        transaction.update(database.objects<ZPRPackage>("isInWishlist = 1"), Dictionary { { "isInWishlist", false } });
    },
        std::move(completion));
}

void ZPRPackages::resetInstalledPackages(std::function<void()> completion)
{
    // Clears the four flags on every record, whether or not they were set. Other properties, such
    // as installedVersion, keep their values.
    runReset([](WriteTransaction& transaction, ObjectStore& database) {
        transaction.update(database.objects<ZPRPackage>(),
            Dictionary { { "isInstalled", false }, { "isInstalledUsingAnotherPM", false }, { "isUpdated", false }, { "isHeld", false } });
    },
        std::move(completion));
}

void ZPRPackages::setDownloadQueuer(std::function<void(const std::string&)> queuer)
{
    std::lock_guard lock(gHooksMutex);
    gDownloadQueuer = std::move(queuer);
}

void ZPRPackages::downloadPackageWithIdentifier(const std::string& identifier)
{
    if (identifier.empty())
        return;
    // Copied under the lock and called outside it, so a slow queuer does not block threads that
    // set or read the hooks.
    std::function<void(const std::string&)> queuer;
    {
        std::lock_guard lock(gHooksMutex);
        queuer = gDownloadQueuer;
    }
    if (queuer)
        queuer(identifier);
    else
        ZPLog("No download queue; %s is not downloaded", identifier.c_str());
}

// The first matching state gives the title, so the order is the rule: a queued package with an
// update reads as queued, and an installed one never shows a price.
std::string ZPRPackages::getButtonTitleForPackage(const std::optional<ZPRPackage>& package, bool showsPrice, bool available, bool owned,
    const std::optional<std::string>& price)
{
    if (package && package->isInTheQueue.value_or(false))
        return localized("QUEUED");
    // A held package with an update falls through to the next test and offers removal, matching
    // what queueOperationForPackage chooses for it.
    if (package && package->isUpdated.value_or(false) && !package->isHeld.value_or(false))
        return localized("UPDATE");
    if (package && package->isInstalled.value_or(false))
        return localized("UNINSTALL");
    // Unavailable needs both an unavailable offer and a package with no record or with isInstalled
    // unset. A record where isInstalled is false goes on to the ownership and price tests even
    // when available is false.
    if ((!package || !package->isInstalled.has_value()) && !available)
        return localized("UNAVAILABLE");
    if (owned)
        return localized("OWNED");
    // The price passed in goes before the one in the record. If neither is there the title is
    // empty, not the free title.
    if (showsPrice && package && !package->isFree()) {
        if (price && !price->empty())
            return *price;
        return package->price.value_or("");
    }
    return localized("GET");
}

std::string ZPRPackages::getButtonTitleForPackageIdentifier(const std::string& identifier, bool showsPrice, bool available, bool owned,
    const std::optional<std::string>& price) const
{
    return getButtonTitleForPackage(packageWithIdentifier(identifier), showsPrice, available, owned, price);
}

std::string ZPRPackages::getButtonTitleForPackage(const std::optional<ZPRPackage>& package, bool showsPrice)
{
    // The short form assumes a package that is available, not owned and without a price of its
    // own, so a paid package shows the price in its record.
    return getButtonTitleForPackage(package, showsPrice, true, false, std::nullopt);
}

std::string ZPRPackages::getButtonTitleForPackageIdentifier(const std::string& identifier, bool showsPrice) const
{
    return getButtonTitleForPackage(packageWithIdentifier(identifier), showsPrice);
}

Results<ZPRPackage> ZPRPackages::allPackages(bool includeIncompatible) const { return packagesWhere("", {}, includeIncompatible); }

Results<ZPRPackage> ZPRPackages::packagesInCategory(const std::string& category, bool includeIncompatible) const
{
    return packagesWhere("category = %@", { Value(category) }, includeIncompatible);
}

Results<ZPRPackage> ZPRPackages::packagesInSubcategory(const std::string& category, const std::string& subcategory, bool includeIncompatible) const
{
    return packagesWhere("category = %@ AND subcategory = %@", { Value(category), Value(subcategory) }, includeIncompatible);
}

Results<ZPRPackage> ZPRPackages::packagesInSource(const std::string& sourceLocation, bool includeIncompatible) const
{
    return packagesWhere("sourceLocation = %@", { Value(sourceLocation) }, includeIncompatible);
}

Results<ZPRPackage> ZPRPackages::packagesInSourceCategory(const std::string& sourceLocation, const std::string& category, bool includeIncompatible) const
{
    return packagesWhere("sourceLocation = %@ AND category = %@", { Value(sourceLocation), Value(category) }, includeIncompatible);
}

Results<ZPRPackage> ZPRPackages::packagesByMaintainer(const std::string& maintainer, bool includeIncompatible,
    const std::optional<std::string>& excluding) const
{
    // The excluded identifier leaves one package out, for example the one whose page lists others
    // by the same maintainer.
    if (excluding)
        return packagesWhere("maintainer = %@ AND identifier != %@", { Value(maintainer), Value(*excluding) }, includeIncompatible);
    return packagesWhere("maintainer = %@", { Value(maintainer) }, includeIncompatible);
}

Results<ZPRPackage> ZPRPackages::packagesUpdatedOn(const std::string& dayStamp, bool includeIncompatible) const
{
    return packagesWhere("updatedDateStr = %@", { Value(dayStamp) }, includeIncompatible);
}

Results<ZPRPackage> ZPRPackages::searchPackages(const std::string& text, SearchMatch match, bool includeIncompatible) const
{
    // The text is passed as an argument and never joined into the predicate, so quotes in it stay
    // plain characters. For a search anywhere the first query reads "name CONTAINS[cd] %@ AND NOT
    // name BEGINSWITH[cd] 'cy+'", which ignores case and accents.
    const std::string comparison = match == SearchMatch::Anywhere ? " CONTAINS[cd] %@ AND " : " BEGINSWITH[cd] %@ AND ";
    auto found = packagesWhere("name" + comparison + kNotPseudoPackageCondition, { Value(text) }, includeIncompatible);
    // Names win; only when no name matches do maintainers count.
    if (found.empty())
        found = packagesWhere("maintainer" + comparison + kNotPseudoPackageCondition, { Value(text) }, includeIncompatible);
    return found;
}

Results<ZPRPackage> ZPRPackages::installedPackages() const { return packagesWhere("isInstalled = 1", {}); }
Results<ZPRPackage> ZPRPackages::listedInstalledPackages() const { return packagesWhere(std::string("isInstalled = 1 AND ") + kNotPseudoPackageCondition, {}); }
Results<ZPRPackage> ZPRPackages::updatedPackages() const { return packagesWhere(kUpdatesPredicate, {}); }
Results<ZPRPackage> ZPRPackages::installedPackagesMarkedUpdated() const { return packagesWhere("isUpdated = 1 AND isInstalled = 1", {}); }
Results<ZPRPackage> ZPRPackages::queuedPackages() const { return packagesWhere("isInTheQueue = 1", {}); }
Results<ZPRPackage> ZPRPackages::wishlistedPackages() const { return packagesWhere("isInWishlist = 1", {}); }
Results<ZPRPackage> ZPRPackages::packagesPaidThroughCydia() const { return packagesWhere("isPaidThroughCydia = 1", {}); }

Results<ZPRPackage> ZPRPackages::packagesPaidThroughSileo(const std::optional<std::string>& sourceLocation) const
{
    if (sourceLocation)
        return packagesWhere("sourceLocation = %@ AND isPaidThroughSileo = 1", { Value(*sourceLocation) });
    return packagesWhere("isPaidThroughSileo = 1", {});
}

std::optional<ZPRPackage> ZPRPackages::packageWithIdentifierIgnoringCase(const std::string& identifier) const
{
    // "Com.Foo" finds "com.foo" here, whereas packageWithIdentifier looks up the primary key with
    // the exact text it is given.
    return packagesWhere("identifier ==[c] %@", { Value(identifier) }).at(0);
}

std::optional<ZPError> ZPRPackages::setRating(const std::string& identifier, std::int64_t rating)
{
    return updatePackage(identifier, { { "myRating", rating } });
}

std::optional<ZPError> ZPRPackages::setWishlisted(const std::string& identifier, bool wishlisted)
{
    return updatePackage(identifier, { { "isInWishlist", wishlisted } });
}

std::optional<ZPError> ZPRPackages::setScreenshots(const std::string& identifier, const std::vector<std::string>& addresses,
    const std::vector<std::string>& localPaths)
{
    return updatePackage(identifier, { { "screenshots", textArray(addresses) }, { "screenshotsLocalPaths", textArray(localPaths) } });
}

std::optional<ZPError> ZPRPackages::clearScreenshotsLocalPaths(const std::string& identifier)
{
    // Stores an empty array and leaves the screenshot addresses alone; clearScreenshots does the
    // reverse and leaves the local paths.
    return updatePackage(identifier, { { "screenshotsLocalPaths", Array() } });
}

std::optional<ZPError> ZPRPackages::clearScreenshots(const std::string& identifier) { return updatePackage(identifier, { { "screenshots", Array() } }); }

std::optional<ZPError> ZPRPackages::setPaidThroughSileo(const std::string& identifier)
{
    auto database = store();
    if (!database)
        return makeStoreError(ObjectStoreError::WriteFailed, "The database is not open");
    // Only the one property: the queue mark of the same package may be written at the same time.
    return database->write([&](WriteTransaction& transaction) {
        // Looked up inside the transaction, so the test and the update see the same state. An
        // identifier without a record is no error; nothing is written for it.
        if (database->objectForPrimaryKey<ZPRPackage>(Value(identifier)))
            transaction.update(ZPRPackage::className(), Value(identifier), Dictionary { { "isPaidThroughSileo", true } });
    });
}

// The list replaces the earlier one: packages not named lose the flag, and an empty list clears it
// everywhere. Identifiers without a record are dropped.
std::optional<ZPError> ZPRPackages::setPaidThroughCydia(const std::vector<std::string>& identifiers)
{
    auto database = store();
    if (!database)
        return makeStoreError(ObjectStoreError::WriteFailed, "The database is not open");
    std::vector<std::string> stored;
    for (const auto& identifier : identifiers)
        if (database->objectForPrimaryKey<ZPRPackage>(Value(identifier)))
            stored.push_back(identifier);
    return database->write([&](WriteTransaction& transaction) {
        // Clearing must come before setting, or the flags just set would be wiped. Both are in one
        // transaction, so a package that stays paid is not seen as unpaid in between.
        transaction.update(database->objects<ZPRPackage>("isPaidThroughCydia = 1"), Dictionary { { "isPaidThroughCydia", false } });
        for (const auto& identifier : stored)
            transaction.update(ZPRPackage::className(), Value(identifier), Dictionary { { "isPaidThroughCydia", true } });
    });
}

std::vector<std::string> ZPRPackages::arrayOfPackagesInWishlist() const { return identifiersOf(ZPRPackage::objectsWhere("isInWishlist = 1")); }
std::vector<std::string> ZPRPackages::arrayOfInstalledPackagesByIdentifier() const { return identifiersOf(ZPRPackage::objectsWhere("isInstalled = 1")); }

std::vector<std::pair<std::string, std::string>> ZPRPackages::packagesNeedingRepair() const
{
    std::vector<std::pair<std::string, std::string>> found;
    // The query only narrows the candidates to installed packages in some other dpkg state;
    // needsRepair has the final say on each.
    for (const auto& package : ZPRPackage::objectsWhere("isInstalled = 1 AND dpkgState != %@", { Value("installed") }).sorted("identifier"))
        if (package.needsRepair())
            found.emplace_back(package.identifier, *package.dpkgState);
    return found;
}

std::vector<std::string> ZPRPackages::arrayOfSubcategoriesOfCategory(const std::string& category) const
{
    return sortedDistinctTexts(ZPRPackage::objectsWhere("category = %@ AND subcategory != nil", { Value(category) }), "subcategory");
}

std::vector<std::string> ZPRPackages::arrayOfSourceCategories(const std::string& sourceLocation) const
{
    // Unlike the subcategory list, this one keeps an empty category, so packages without a
    // category name still have a row in their source.
    return sortedDistinctTexts(ZPRPackage::objectsWhere("sourceLocation = %@", { Value(sourceLocation) }), "category", true);
}

// Groups package identifiers by the day text of their last update. With versions set, only
// packages with hasNewVersion count; otherwise all do. Incompatible packages are left out unless
// the preference shows them. It changes no shared state, so the callers decide when the result is
// published.
ZPRPackages::NewByDay ZPRPackages::buildNewByDay(bool versions)
{
    NewByDay result;
    const bool showIncompatible = TessalinePersistentPreferences::sharedInstance().boolForKey("ShowIncompatiblePackages");
    std::string candidates = versions ? "hasNewVersion = 1" : "";
    if (!showIncompatible)
        candidates += candidates.empty() ? "tweakCompatibleStatus != 1" : " AND tweakCompatibleStatus != 1";
    auto all = candidates.empty() ? ZPRPackage::allObjects() : ZPRPackage::objectsWhere(candidates);
    // One pass over three columns instead of a query and whole records per day: with tens of
    // thousands of packages this is the difference between milliseconds and seconds.
    if (!versions)
        all = all.sorted({ { "updatedDateStr", false }, { "name", true } });
    // For the plain list the rows come by name within a day, and that order carries over into each
    // day's list. Rows without an identifier or a day are skipped.
    for (const auto& row : all.valueRows({ "identifier", "updatedDateStr" })) {
        const auto* identifier = row[0].string();
        const auto* day = row[1].string();
        if (!identifier || !day || day->empty())
            continue;
        // A day is noted when its first identifier arrives, so it appears once in days however
        // many packages it has, and no day has an empty list.
        auto& list = result.byDay[*day];
        if (list.empty())
            result.days.push_back(*day);
        list.push_back(*identifier);
    }
    // Descending text order, needed because the versions query is not sorted. The front entry is
    // the day whose packages startCategoriesRebuild counts as new.
    std::sort(result.days.begin(), result.days.end(), std::greater<>());
    return result;
}

// The lock covers only the copying of the pointer. A reader keeps its snapshot unchanged for as
// long as it holds it, even if a newer one is swapped in meanwhile.
std::shared_ptr<const ZPRPackages::Caches> ZPRPackages::snapshot() const
{
    std::lock_guard lock(m_lock);
    return m_caches;
}

void ZPRPackages::swapSnapshot(const std::function<void(Caches&)>& change)
{
    // Copied and changed outside the lock; only the pointer swap is inside. Two swaps racing
    // would lose one change, so swaps are serialised by the rebuild paths (the category list
    // on the main thread, the day lists on their caller's thread, each replacing its own part).
    auto next = std::make_shared<Caches>(*snapshot());
    // The copy shares the lists that do not change, since Caches holds pointers to them. A change
    // must replace a pointer and never alter the list behind it, which readers may be using.
    change(*next);
    std::shared_ptr<const Caches> previous;
    {
        std::lock_guard lock(m_lock);
        previous = std::exchange(m_caches, std::move(next));
    }
    // The last reference to a large old list is let go off the main thread: freeing tens of
    // thousands of names is a stall of its own.
    if (Dispatch::isMainThread())
        performOnDefaultThread([previous = std::move(previous)] { });
}

void ZPRPackages::rebuildDictOfNewPackages()
{
    auto built = buildNewByDay(false);
    // The days and their lists are replaced in one swap, so a single snapshot never pairs new days
    // with old lists.
    swapSnapshot([&](Caches& caches) {
        caches.initialDateStr = std::make_shared<const std::vector<std::string>>(std::move(built.days));
        caches.newPackagesByDateStr = std::make_shared<const DayLists>(std::move(built.byDay));
    });
}

void ZPRPackages::rebuildDictOfNewPackagesVersions()
{
    auto built = buildNewByDay(true);
    // Also replaces initialDateStr, which rebuildDictOfNewPackages writes too: it holds the days
    // of whichever build was published last.
    swapSnapshot([&](Caches& caches) {
        caches.initialDateStr = std::make_shared<const std::vector<std::string>>(std::move(built.days));
        caches.newPackagesVersionsByDateStr = std::make_shared<const DayLists>(std::move(built.byDay));
    });
}

void ZPRPackages::setUpdatesBadgeHandler(std::function<void(const std::optional<std::string>&)> handler)
{
    std::lock_guard lock(gHooksMutex);
    gBadgeHandler = std::move(handler);
}

void ZPRPackages::setCategoriesRebuildProbe(std::function<void()> probe)
{
    gRebuildProbe.set(std::move(probe));
}

std::size_t ZPRPackages::categoriesRebuildCount() const
{
    std::lock_guard lock(m_rebuildLock);
    return m_rebuildCount;
}

// Starts a rebuild, or notes that one more is wanted if one is running. Three calls during a run
// lead to one further run, not three, and that run sees the changes behind all of them.
void ZPRPackages::rebuildPackagesCategoriesCache()
{
    {
        std::lock_guard lock(m_rebuildLock);
        if (m_rebuildRunning) {
            m_rebuildAgain = true;
            return;
        }
        m_rebuildRunning = true;
    }
    startCategoriesRebuild();
}

void ZPRPackages::startCategoriesRebuild()
{
    {
        // Counts every start, including follow-up runs and runs that find no open store.
        std::lock_guard lock(m_rebuildLock);
        ++m_rebuildCount;
    }
    // The queries run off the main thread; only publishing the result goes back to it.
    performOnDefaultThread([this] {
        auto database = store();
        if (!database) {
            // Nothing to list before the database opens; the list kept by the last run (read
            // once it is open) must not give way to an empty one.
            performOnMainThread([this] { finishCategoriesRebuild(); });
            return;
        }
        const std::size_t updates = countOfUpdatedPackages();
        auto newByDay = buildNewByDay(false);
        // Only the newest day counts as new: if its list holds 12 packages the row reads "New
        // Packages (12)". Read here because the lists are moved away further down.
        const std::size_t newPackages = newByDay.days.empty() ? 0 : newByDay.byDay[newByDay.days.front()].size();
        gRebuildProbe.run();
        // These five rows must stay first and stay five, since arrayOfPackagesCategories refuses a
        // kept list with fewer entries. The distinct categories follow in sorted order.
        std::vector<std::string> categories = { kCategorySpecial_AllPackages, kCategorySpecial_InstalledPackages,
            formatCount(localized("Updated Packages (%lu)"), updates), formatCount(localized("New Packages (%lu)"), newPackages),
            localized("Browse Repositories") };
        auto distinct = sortedDistinctTexts(ZPRPackage::allObjects(), "category");
        categories.insert(categories.end(), distinct.begin(), distinct.end());
        auto list = std::make_shared<const std::vector<std::string>>(std::move(categories));
        auto days = std::make_shared<const std::vector<std::string>>(std::move(newByDay.days));
        auto byDay = std::make_shared<const DayLists>(std::move(newByDay.byDay));
        // Remembers which store the list came from without keeping that store open. A reader
        // compares it with the current store, so a list from a replaced store is not shown.
        std::weak_ptr<const void> builtFrom = database;
        // The order matters: the snapshot is swapped first, so whoever hears the badge handler or
        // the notification already reads the new lists. Finishing comes last, so a follow-up run
        // cannot start before this one is published.
        performOnMainThread([this, updates, list, days, byDay, builtFrom] {
            swapSnapshot([&](Caches& caches) {
                caches.categories = list;
                caches.categoriesStore = builtFrom;
                caches.initialDateStr = days;
                caches.newPackagesByDateStr = byDay;
            });
            std::function<void(const std::optional<std::string>&)> handler;
            {
                std::lock_guard lock(gHooksMutex);
                handler = gBadgeHandler;
            }
            // No updates gives no text rather than "0", so the handler can take the badge away; 3
            // updates give "3".
            if (handler)
                handler(updates ? std::optional<std::string>(std::to_string(updates)) : std::nullopt);
            NotificationCenter::defaultCenter().post(kDoneRebuildingPackagesCacheNotification);
            finishCategoriesRebuild();
        });
        Value::Array kept(list->begin(), list->end());
        const std::string text = Json::serialize(Value(std::move(kept)));
        // Written after the list was handed to the main thread, so the screens do not wait for the
        // disk. A failure costs only the list shown at the next start.
        if (auto error = database->write([&](WriteTransaction& transaction) { transaction.setNoteValue(kCategoriesNoteKey, text); }))
            ZPLog("The category list was not kept: %s", error->localizedDescription.c_str());
    });
}

bool ZPRPackages::isRebuildingPackagesCategoriesCache() const
{
    std::lock_guard lock(m_rebuildLock);
    // True from the first request until the last follow-up run has finished, so a waiting caller
    // sees no gap between two runs.
    return m_rebuildRunning || m_rebuildAgain;
}

void ZPRPackages::finishCategoriesRebuild()
{
    bool again = false;
    {
        std::lock_guard lock(m_rebuildLock);
        // The wish for another run is taken and cleared in one locked step, and the running flag
        // stays set if there was one. A request arriving before the next start is therefore noted
        // instead of starting a second run beside it.
        again = std::exchange(m_rebuildAgain, false);
        m_rebuildRunning = again;
    }
    if (again)
        startCategoriesRebuild();
}

std::vector<std::string> ZPRPackages::arrayOfPackagesCategories() const
{
    // Holding the snapshot in a local keeps its list alive while it is copied, even if a rebuild
    // swaps in another one.
    auto current = snapshot();
    auto database = ObjectStore::defaultStore();
    if (current->categories && current->categoriesStore.lock() == std::static_pointer_cast<const void>(database))
        return *current->categories;
    // Before the first rebuild of this run on this store: the list the last run kept in it.
    std::vector<std::string> kept;
    if (!database)
        return kept;
    const auto note = database->noteValue(kCategoriesNoteKey);
    // The size is tested before parsing, so an oversized note costs no parsing time. A missing,
    // oversized or unreadable note gives an empty list until the first rebuild is published.
    if (!note || note->size() > kCategoriesNoteLimit)
        return kept;
    const auto parsed = Json::parse(*note);
    if (!parsed || !parsed->array())
        return kept;
    for (const auto& entry : *parsed->array())
        if (const auto* text = entry.string())
            kept.push_back(*text);
    // The five fixed rows come first in every list; anything else is not a list of ours.
    if (kept.size() < 5)
        kept.clear();
    return kept;
}
std::vector<std::string> ZPRPackages::arrayOfInitialDateStr() const
{
    // The temporary snapshot lives until the copy is complete, so the caller gets its own list and
    // later swaps do not touch it. The two getters below work the same way.
    return *snapshot()->initialDateStr;
}
std::map<std::string, std::vector<std::string>> ZPRPackages::dictionaryOfNewPackagesByDateStr() const
{
    return *snapshot()->newPackagesByDateStr;
}
std::map<std::string, std::vector<std::string>> ZPRPackages::dictionaryOfNewPackagesVersionsByDateStr() const
{
    return *snapshot()->newPackagesVersionsByDateStr;
}

} // namespace tessaline
