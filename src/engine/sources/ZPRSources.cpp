/*
 * Keeps the list of configured repositories in the object store and carries out their refreshing,
 * adding, importing and removal. Entry points check what they can at once and move database and
 * APT work to a background queue, so a true result means accepted, while the callbacks report the
 * outcome. A repository counts as the same under http and https, which is checked again inside
 * each inserting write. The mutex guards the state of the refresh run and the http location
 * awaiting approval. Removal is one ordered job: records, then files and caches, then the re-read
 * of the package status.
 */
#include "engine/sources/ZPRSources.h"

#include "database/compatibility/TweakCompatibilityManager.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRPackageVersion.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/refresh/ZPSourceRefresh.h"
#include "database/parsing/ZPParsingUtility.h"
#include "engine/sources/ZPSourceLocation.h"
#include "framework/ZPPlatform.h"
#include "platform/Clock.h"
#include "platform/DeviceProfile.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/OwnerAuthentication.h"
#include "platform/Reachability.h"
#include "platform/Strings.h"
#include "platform/UserPrompts.h"
#include "platform/store/ObjectStore.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

namespace tessaline {

namespace {

// This English text is also what ZPLocalizedString is given to look up, for both warning cards and
// httpWarningMessage, so editing it changes the lookup as well.
constexpr const char* kHTTPWarningMessage = "You are trying to add a source with http:// instead of default https://.\n"
                                            "As it is less secure, are you sure you want to add it?";

TessalinePersistentPreferences& preferences() { return TessalinePersistentPreferences::sharedInstance(); }

bool isNetworkReachable()
{
    const auto status = Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
    return status == ReachableViaWiFi || status == ReachableViaWWAN;
}

// The rest after the first "://", when there is one.
std::optional<std::string> restAfterScheme(const std::string& location)
{
    const auto separator = location.find("://");
    if (separator == std::string::npos)
        return std::nullopt;
    return location.substr(separator + 3);
}

bool existsUnderEitherScheme(const ObjectStore& store, const std::string& rest)
{
    // The rest is compared as exact text, trailing slash included, so callers bring the location
    // into its stored form first.
    return store.objectForPrimaryKey("ZPRSource", Value("https://" + rest)).has_value()
        || store.objectForPrimaryKey("ZPRSource", Value("http://" + rest)).has_value();
}

std::string replacingSlashes(std::string text)
{
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

void queueRefreshes(const std::vector<std::string>& locations)
{
    for (const auto& location : locations)
        ZPPipelineManager::sharedManager().queueTask(ZPSourceRefresh::make(location));
}

// A refused location may hold line breaks or terminal controls: never let it forge log lines.
std::string printable(const std::string& text)
{
    std::string result;
    // Read as unsigned char so that bytes from 0x80 up are not negative and mistaken for controls;
    // UTF-8 text passes unchanged, while a line feed becomes the four characters \x0a.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            result += escaped;
        } else {
            result += static_cast<char>(c);
        }
    }
    return result;
}

} // namespace

ZPRSources& ZPRSources::sharedSources()
{
    static ZPRSources* sources = [] {
        // The provider captures this pointer instead of calling sharedSources(), which would
        // re-enter the static's initialisation if it were asked during it. The object is never
        // deleted, so the pointer stays valid.
        auto* created = new ZPRSources();
        // The status synchronisation dates installs by the refresh under way.
        ZPPackageRecords::setRefreshDateProvider([created] { return created->currentRefreshDate(); });
        return created;
    }();
    return *sources;
}

std::size_t ZPRSources::count() const
{
    auto store = ObjectStore::defaultStore();
    return store ? store->objects("ZPRSource").count() : 0;
}

std::vector<std::string> ZPRSources::arrayOfConfiguredSources() const
{
    std::vector<std::string> locations;
    auto store = ObjectStore::defaultStore();
    if (!store)
        return locations;
    for (const auto& value : store->objects("ZPRSource").values("location")) {
        if (auto* location = value.string())
            locations.push_back(*location);
    }
    return locations;
}

std::optional<ZPRSource> ZPRSources::sourceWithLocation(const std::string& location) const
{
    auto store = ObjectStore::defaultStore();
    return store ? store->objectForPrimaryKey<ZPRSource>(Value(location)) : std::nullopt;
}

Image ZPRSources::iconForLocation(const std::string& location) const
{
    return ZPIconProvider::sourceIconForLocation(location);
}

void ZPRSources::removeIconForLocation(const std::string& location) const
{
    ZPIconProvider::removeSourceIconWithLocation(location);
}

std::optional<std::string> ZPRSources::storedLocation(const std::string& location)
{
    const std::string canonical = canonicalSourceLocation(location);
    const std::string slashed = canonical.empty() || canonical.back() != '/' ? canonical + '/' : canonical;
    auto rest = restAfterScheme(slashed);
    auto store = ObjectStore::defaultStore();
    if (!rest || !store)
        return std::nullopt;
    // The location as given too: a source stored before its host was written in ASCII form.
    for (const std::string& candidate : { canonical, slashed, "https://" + *rest, "http://" + *rest, location })
        if (store->objectForPrimaryKey("ZPRSource", Value(candidate)))
            return candidate;
    return std::nullopt;
}

bool ZPRSources::sourceExists(const std::string& location)
{
    auto rest = restAfterScheme(location);
    // Text without "://" is answered as existing, so a caller that adds only what does not exist
    // leaves it alone.
    if (!rest)
        return true;
    auto store = ObjectStore::defaultStore();
    return store && existsUnderEitherScheme(*store, *rest);
}

bool ZPRSources::isAcceptableLocation(const std::string& location)
{
    return isAcceptableSourceLocation(location);
}

std::optional<std::string> ZPRSources::refusalForNewLocation(const std::string& location)
{
    return sourceLocationRefusal(location);
}

std::string ZPRSources::displayedLocation(const std::string& location)
{
    return displayedSourceLocation(location);
}

// --- Refreshing ------------------------------------------------------------------------------

bool ZPRSources::refreshAllSources()
{
    // Both conditions are checked before anything is marked, so a call turned down here leaves the
    // run state and the stored refresh date as they were.
    if (!preferences().boolForKey("setupDone"))
        return false;
    if (!isNetworkReachable())
        return false;
    performOnDefaultThread([this] {
        const auto locations = arrayOfConfiguredSources();
        // Marked before any task is queued: a quick task could otherwise end the run first, and
        // the mark set after it would have nothing left to clear it.
        setIsRefreshInProgress(true, true);
        // With nothing to refresh and nothing running, no task would ever end the run.
        if (locations.empty()) {
            // If some source is still being refreshed, ending the run is left to that task.
            if (ZPPipelineManager::sharedManager().sourceRefreshCount() == 0)
                sourceRefreshesEnded();
            return;
        }
        queueRefreshes(locations);
    });
    return true;
}

void ZPRSources::refreshSource(const std::string& location)
{
    refreshSources({ location });
}

void ZPRSources::refreshSources(const std::vector<std::string>& locations)
{
    // Unlike refreshAllSources, this does not ask for the network. An empty list must stop here,
    // since marking a run without queueing a task would leave it open.
    if (!preferences().boolForKey("setupDone") || locations.empty())
        return;
    // Passing false for `forAll` leaves lastRefreshDate alone: refreshing a few sources must not
    // put off the next full refresh.
    setIsRefreshInProgress(true, false);
    queueRefreshes(locations);
}

bool ZPRSources::isRefreshInProgress() const
{
    std::lock_guard lock(m_mutex);
    return m_isRefreshInProgress;
}

std::optional<Date> ZPRSources::currentRefreshDate() const
{
    std::lock_guard lock(m_mutex);
    return m_currentRefreshDate;
}

void ZPRSources::setIsRefreshInProgress(bool inProgress, bool forAll)
{
    // Filled under the lock and used after it, so that saving the preferences file does not hold
    // up threads asking for the refresh state.
    std::optional<Date> startDate;
    {
        std::lock_guard lock(m_mutex);
        // A run already under way keeps the date it started with.
        if (!m_isRefreshInProgress || !m_currentRefreshDate)
            m_currentRefreshDate = Clock::now();
        // Assigned only after the test above, which needs the old flag to tell a new run from one
        // already under way.
        m_isRefreshInProgress = inProgress;
        // The date saved is the run's start. If a single source's refresh began at 100 and a full
        // one joins at 130, lastRefreshDate becomes 100.
        if (inProgress && forAll)
            startDate = m_currentRefreshDate;
    }
    if (startDate) {
        preferences().setObject("lastRefreshDate", *startDate);
        preferences().saveToFile();
    }
}

void ZPRSources::sourceRefreshesEnded()
{
    // Flag and date change under one lock, so no reader sees an ended run with its date still set,
    // and the next run takes a fresh one.
    std::lock_guard lock(m_mutex);
    m_isRefreshInProgress = false;
    m_currentRefreshDate.reset();
}

// --- Adding ----------------------------------------------------------------------------------

bool ZPRSources::addSourceWithLocation(const std::string& givenLocation, bool httpApproval, bool showOriginalDepictions,
    std::function<void(bool)> done)
{
    // A refusal is reported twice, through `done` on the caller's thread and through the false
    // result. A true result only says that the work was scheduled; `done` then tells whether the
    // source was inserted.
    auto refuse = [&] {
        if (done)
            done(false);
        return false;
    };
    // A bare scheme has to be caught here: it already ends in "/" and its rest is an empty string
    // rather than nullopt, so neither of the next two steps is meant to stop it.
    if (givenLocation == "http://" || givenLocation == "https://")
        return refuse();
    std::string location = canonicalSourceLocation(givenLocation);
    if (location.empty() || location.back() != '/')
        location += '/';
    auto rest = restAfterScheme(location);
    if (!rest)
        return refuse();
    if (auto refusal = sourceLocationRefusal(location)) {
        // Never the address itself: it may hold a password.
        ZPLog("Refused a source location: %s", refusal->c_str());
        return refuse();
    }
    if (sourceExists(location))
        return refuse();

    // The separator is known to be present, because restAfterScheme found one above.
    const std::string scheme = location.substr(0, location.find("://"));
    // Without approval nothing is inserted on this path. The caller is told false at once, while
    // the card may still lead to an insertion later.
    if (!httpApproval && scheme != "https") {
        {
            std::lock_guard lock(m_mutex);
            // Remembered for addHTTPSource, the other way to approve. A later warning overwrites
            // it, whereas each card's action carries its own copy.
            m_pendingHTTPLocation = location;
        }
        UserCardRequest card;
        card.title = ZPLocalizedString("Warning");
        card.message = ZPLocalizedString(kHTTPWarningMessage);
        card.numberOfButtons = 2;
        card.closeText = ZPLocalizedString("Cancel");
        card.otherText = ZPLocalizedString("Continue");
        // Each card adds its own location: two warnings shown together both add what they named.
        card.otherAction = [this, location, showOriginalDepictions] {
            {
                std::lock_guard lock(m_mutex);
                // Cleared only if it still names this card's location, so approving one card does
                // not drop the address a newer card left here.
                if (m_pendingHTTPLocation == location)
                    m_pendingHTTPLocation.clear();
            }
            // Goes through the whole method again with approval given, so existence and
            // authentication are checked at the time of the answer. No `done` is passed, because
            // the original one has already been called with false.
            addSourceWithLocation(location, true, showOriginalDepictions);
        };
        UserPrompts::showCard(std::move(card));
        if (done)
            done(false);
        return false;
    }

    // Comes after every refusal and the http warning, so the user is asked to authenticate only
    // for a location that could be added now.
    if (preferences().boolForKey("AuthenticationForPackagesManagementTasks")) {
        performOnDefaultThread([this, location, showOriginalDepictions, done] {
            const std::string reason = stringWithFormatArguments(ZPLocalizedString("Please authenticate yourself to add %@"), { location });
            OwnerAuthentication::evaluatePolicy(reason, [this, location, showOriginalDepictions, done](OwnerAuthenticationResult result) {
                switch (result) {
                case OwnerAuthenticationResult::Succeeded:
                    // insertSource writes to the store, so it goes to the background queue
                    // whatever thread the answer arrives on. It calls `done` itself, hence the
                    // return; the other two results fall through to done(false).
                    performOnDefaultThread([this, location, showOriginalDepictions, done] { insertSource(location, showOriginalDepictions, done); });
                    return;
                case OwnerAuthenticationResult::CannotEvaluate:
                    UserPrompts::showAlert({ ZPLocalizedString("Tessaline Authentication"), OwnerAuthentication::refusalMessage(),
                        ZPLocalizedString("Close") });
                    break;
                case OwnerAuthenticationResult::Failed:
                    UserPrompts::showAlert({ "Tessaline Authentication", "Failed to authenticate yourself. Try again.", "Close" });
                    break;
                }
                if (done)
                    done(false);
            });
        });
        return true;
    }

    performOnDefaultThread([this, location, showOriginalDepictions, done] { insertSource(location, showOriginalDepictions, done); });
    return true;
}

void ZPRSources::addHTTPSource()
{
    std::string location;
    {
        std::lock_guard lock(m_mutex);
        // The swap takes and clears the pending location in one step, so a second call finds it
        // empty and adds nothing.
        location.swap(m_pendingHTTPLocation);
    }
    if (location.empty())
        return;
    addSourceWithLocation(location, true, false);
}

void ZPRSources::insertSource(const std::string& location, bool showOriginalDepictions, std::function<void(bool)> done)
{
    bool inserted = false;
    if (auto store = ObjectStore::defaultStore()) {
        const std::string rest = restAfterScheme(location).value_or(location);
        auto error = store->write([&](WriteTransaction& transaction) {
            // Checked again inside the transaction: two quick adds of one location (or of its
            // other scheme) must not both insert.
            if (existsUnderEitherScheme(*store, rest))
                return;
            auto source = ZPRSource::newSourceWithLocation(location);
            source.seeOriginalDepictions = showOriginalDepictions;
            // The result of add tests true when it failed, hence the negation;
            // insertImportedSources skips a location on the same result.
            inserted = !transaction.add(source);
        });
        if (error) {
            ZPLog("Cannot add the source %s: %s", location.c_str(), error->localizedDescription.c_str());
            // The flag was set inside the write, before it was committed. A failed write has to
            // take it back, or a refresh would be queued for a source that is not stored.
            inserted = false;
        }
    }
    // Must follow the write, since it queues a refresh of a source expected in the store. Before
    // setup is done refreshSources returns early, and the source is stored without being
    // refreshed.
    if (inserted)
        refreshSource(location);
    if (done)
        done(inserted);
}

// --- Importing -------------------------------------------------------------------------------

namespace {

// The location with its scheme and host in lower case and a trailing "/", or nothing when it has no
// "://" or is not an acceptable http(s) location.
std::optional<std::string> importableLocation(std::string location)
{
    // Tested first because insertImportedSources later dereferences the rest after the scheme
    // without checking it.
    if (location.find("://") == std::string::npos)
        return std::nullopt;
    location = canonicalSourceLocation(std::move(location));
    if (location.back() != '/')
        location += '/';
    if (location == "http:///" || location == "https:///" || sourceLocationRefusal(location))
        return std::nullopt;
    return location;
}

} // namespace

std::vector<std::string> ZPRSources::insertImportedSources(const std::vector<std::string>& locations)
{
    std::vector<std::string> inserted;
    auto store = ObjectStore::defaultStore();
    if (!store || locations.empty())
        return inserted;
    auto error = store->write([&](WriteTransaction& transaction) {
        std::set<std::string> added;
        for (const auto& location : locations) {
            // Every location must contain "://", which importableLocation has ensured for the
            // lists passed in here.
            const std::string rest = *restAfterScheme(location);
            // Checked inside the write: an add or another import that landed meanwhile wins.
            if (added.count(rest) || existsUnderEitherScheme(*store, rest))
                continue;
            if (transaction.add(ZPRSource::newSourceWithLocation(location)))
                continue;
            added.insert(rest);
            inserted.push_back(location);
        }
    });
    if (error) {
        ZPLog("Cannot import sources: %s", error->localizedDescription.c_str());
        // The list was filled while the write was still open. After a failure none of it may be
        // reported, as callers refresh or announce what is returned.
        inserted.clear();
    }
    return inserted;
}

std::string ZPRSources::httpWarningMessage()
{
    return ZPLocalizedString(kHTTPWarningMessage);
}

void ZPRSources::importSourcesWithLocations(const std::vector<std::string>& givenLocations,
    std::function<void(std::vector<std::string>)> done, bool httpApproved, std::function<void(std::vector<std::string>)> awaitingApproval)
{
    performOnDefaultThread([this, givenLocations, done = std::move(done), httpApproved, awaitingApproval = std::move(awaitingApproval)] {
        // One candidate per repository whatever its scheme, https preferred.
        std::map<std::string, std::string> byRest;
        // Keeps the order in which repositories were first given; the map alone would yield them
        // sorted by address.
        std::vector<std::string> order;
        for (const auto& given : givenLocations) {
            auto location = importableLocation(given);
            if (!location) {
                ZPLog("Not importing the source location %s", printable(displayedSourceLocation(given)).c_str());
                continue;
            }
            const std::string rest = *restAfterScheme(*location);
            auto found = byRest.find(rest);
            if (found == byRest.end()) {
                byRest.emplace(rest, *location);
                order.push_back(rest);
            } else if (location->rfind("https://", 0) == 0) {
                found->second = *location;
            }
        }
        std::vector<std::string> secure;
        std::vector<std::string> plain;
        // `secure` is really the list to insert without asking: with httpApproved set it takes the
        // http locations too, and `plain` stays empty.
        for (const auto& rest : order) {
            const std::string& location = byRest.at(rest);
            if (sourceExists(location))
                continue;
            (location.rfind("https://", 0) == 0 || httpApproved ? secure : plain).push_back(location);
        }
        // Not refreshed here: the inserted locations go to `done`, and what to do with them is up
        // to the caller.
        const auto inserted = insertImportedSources(secure);
        if (!plain.empty()) {
            // A caller that supplies awaitingApproval takes over the asking; otherwise one card is
            // shown here. Either way `done` does not wait for the answer and lists only what was
            // inserted now.
            if (awaitingApproval)
                awaitingApproval(plain);
            else
                askApprovalForSources(plain);
        }
        if (done)
            done(inserted);
    });
}

void ZPRSources::askApprovalForSources(const std::vector<std::string>& plain)
{
    if (plain.empty())
        return;
    UserCardRequest card;
    card.title = ZPLocalizedString("Warning");
    card.message = ZPLocalizedString(kHTTPWarningMessage);
    // One card covers the whole list, so Continue approves every address shown on it.
    for (const auto& location : plain)
        card.message += "\n" + location;
    card.numberOfButtons = 2;
    card.closeText = ZPLocalizedString("Cancel");
    card.otherText = ZPLocalizedString("Continue");
    // The list is captured by copy, because the card can be answered long after the caller's
    // vector is gone.
    card.otherAction = [this, plain] {
        performOnDefaultThread([this, plain] {
            const auto approved = insertImportedSources(plain);
            // These locations were not in the list given to the import's `done`, so their refresh
            // is started here, and only for those really inserted.
            refreshSources(approved);
        });
    };
    UserPrompts::showCard(std::move(card));
}

// --- Removing --------------------------------------------------------------------------------

namespace {

// The package identifiers an index file lists, lower-cased, whatever its stanzas' architectures.
std::set<std::string> identifiersOfIndex(const std::string& path)
{
    std::set<std::string> identifiers;
    ZPParsingUtility::enumeratePackagesOfFileAtPath(path, [&](Dictionary&& stanza) {
        auto found = stanza.find("Package");
        if (found == stanza.end() || !found->second.string())
            return;
        std::string identifier = *found->second.string();
        // Lower case because the identifiers are compared with those of stored records and used as
        // their primary keys. The lambda takes unsigned char since std::tolower is undefined for
        // negative values.
        std::transform(identifier.begin(), identifier.end(), identifier.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!identifier.empty())
            identifiers.insert(std::move(identifier));
    });
    return identifiers;
}

// Deletes what only the removed source offered and gives every package that another source
// still lists back to that source: its newest version there, with that stanza's location, read
// from the other source's stored index (no network). One write, so no screen sees the package
// missing in between.
std::optional<ZPError> removeSourceRecords(ObjectStore& store, const std::string& location, const std::set<std::string>& listedByRemoved)
{
    const bool showIncompatible = preferences().boolForKey("ShowIncompatiblePackages");
    const std::string deviceVersion = ZPPlatform::firmwareVersion();
    const std::string architecture = DeviceProfile::current().architecture;
    // Collected before the write, without the source being removed, so its own index cannot bring
    // its packages back.
    std::vector<std::string> others;
    for (const auto& value : store.objects("ZPRSource").values("location"))
        if (const auto* other = value.string(); other && *other != location)
            others.push_back(*other);

    return store.write([&](WriteTransaction& transaction) {
        // Records the removed source owns are rebuilt below from the others; records others own
        // only lose the removed source's versions.
        std::set<std::string> owned;
        // Has to be read before the deletions below, after which no record would name this source
        // any more.
        for (const auto& value : store.objects("ZPRPackage", "sourceLocation = %@", { Value(location) }).values("identifier"))
            if (const auto* identifier = value.string())
                owned.insert(*identifier);
        for (const auto& identifier : listedByRemoved) {
            if (owned.count(identifier))
                continue;
            auto package = store.objectForPrimaryKey<ZPRPackage>(Value(identifier));
            if (!package)
                continue;
            auto versions = package->availableVersions;
            // The size tells whether anything was erased, so records without a version from this
            // source are not rewritten. A package owned by B with versions from A and B keeps only
            // B's when A is removed.
            const auto before = versions.size();
            std::erase_if(versions, [&](const ZPRPackageVersion& version) { return version.source.value_or("") == location; });
            if (versions.size() != before) {
                ZPRPackage changed = *package;
                changed.availableVersions = std::move(versions);
                transaction.addOrUpdate(changed);
            }
        }
        // Covers the version entries of both kinds of record. The owned packages are deleted next
        // and before the rebuild, so the removed source's version is not what the others have to
        // beat.
        transaction.remove(store.objects("ZPRPackageVersion", "source = %@", { Value(location) }));
        transaction.remove(store.objects("ZPRPackage", "sourceLocation = %@", { Value(location) }));
        if (store.objectForPrimaryKey("ZPRSource", Value(location)))
            transaction.remove("ZPRSource", Value(location));
        // Leaves only the lambda, keeping the deletions above; with no owned package there is no
        // reason to read the other indexes.
        if (owned.empty())
            return;

        std::map<std::string, std::vector<ZPRPackageVersion>> versions;
        for (const auto& other : others) {
            const std::string index = ZPAPTManager::packagesPathForSource(other);
            // A source that has no stored index, such as one not refreshed yet, has nothing to
            // offer here.
            if (!FileSystem::exists(index))
                continue;
            ZPParsingUtility::enumeratePackagesOfFileAtPath(index, [&](Dictionary&& stanza) {
                if (!ZPPackageRecords::isStanzaForArchitecture(stanza, architecture))
                    return;
                auto record = ZPPackageRecords::recordOfStanza(stanza, showIncompatible, other, deviceVersion);
                // The other sources' indexes list far more than is needed: only packages that lost
                // their record above are rebuilt.
                if (record.identifier.empty() || !owned.count(record.identifier))
                    return;
                // Both values are copied because the record is moved into the call below, while
                // its callback and arguments still need them.
                const std::string identifier = record.identifier;
                const std::string version = record.version;
                auto fileName = stanza.find("Filename");
                auto entry = ZPRPackageVersion::packageVersionWithSourceLocation(other,
                    fileName != stanza.end() && fileName->second.string() ? std::optional<std::string>(*fileName->second.string()) : std::nullopt,
                    std::optional<std::string>(version));
                if (entry)
                    versions[identifier].push_back(*entry);
                // The greater version wins, as between sources at refresh time.
                ZPPackageRecords::addOrUpdatePackageWithDescriptor(transaction, std::move(record), showIncompatible, other, false,
                    store.objectForPrimaryKey<ZPRPackage>(Value(identifier)), [&](ZPRPackage& package) {
                        package.sourceLocation = other;
                        package.tweakCompatibleStatus = TweakCompatibilityManager::compatibilityForBundleShared(identifier, version);
                    });
            });
        }
        // Written once all indexes are read, so the list spans every source. If B lists 1.0 and
        // 1.2 and C lists 1.1, the record comes from B's 1.2 and its list holds all three. A
        // package no other source lists has no entry here and stays deleted.
        for (auto& [identifier, entries] : versions) {
            Value::Array list;
            for (const auto& entry : entries)
                list.emplace_back(entry.toDictionary());
            transaction.update("ZPRPackage", Value(identifier), { { "availableVersions", Value(std::move(list)) } });
        }
    });
}

} // namespace

bool ZPRSources::removeSourceWithLocation(const std::string& location, std::function<void()> done)
{
    // The APT work runs a command and the status re-read must follow the deletion (or it could
    // run first and leave installed packages unknown), so the whole removal is one ordered job.
    performOnDefaultThread([location, done] {
        // Read before the index goes: which packages carry this source's versions.
        const auto listed = identifiersOfIndex(ZPAPTManager::packagesPathForSource(location));
        // The user's own star ratings of the packages this source supplied: their records are
        // rebuilt from another source or from dpkg's status below, and a rebuilt record starts
        // without one.
        std::map<std::string, std::int64_t> ratings;
        // The records go before the files: a refresh of this source that commits after this
        // finds no source and stores no index, and one that committed before has its index
        // removed below.
        if (auto store = ObjectStore::defaultStore()) {
            // Must run before removeSourceRecords, which deletes these rows. Rows without a
            // numeric rating are skipped, so nothing is written back for them.
            for (const auto& row : store->objects<ZPRPackage>("sourceLocation = %@", { Value(location) }).valueRows({ "identifier", "myRating" }))
                if (row.size() == 2 && row[0].string() && row[1].isNumber())
                    ratings[*row[0].string()] = row[1].integerValue();
            if (auto error = removeSourceRecords(*store, location, listed))
                ZPLog("Cannot remove the source %s: %s", location.c_str(), error->localizedDescription.c_str());
        }
        FileSystem::removeAll(DeviceRoot::supportPath("SourcesFiles/" + replacingSlashes(location) + "-Packages"));
        // The source is purged before the caches are generated, so that they are built without it.
        ZPAPTManager::purgeSourceFromSandbox(location);
        ZPAPTManager::generateCaches();
        ZPPackageRecords::checkStatusFileWithCompletion([location, done, ratings = std::move(ratings)] {
            // Ratings can go back only now, when the status re-read has recreated the records of
            // installed packages. An identifier that still has no record is passed over instead of
            // being created.
            if (auto store = ObjectStore::defaultStore(); store && !ratings.empty()) {
                auto error = store->write([&](WriteTransaction& transaction) {
                    for (const auto& [identifier, rating] : ratings)
                        if (store->objectForPrimaryKey(ZPRPackage::className(), Value(identifier)))
                            transaction.update(ZPRPackage::className(), Value(identifier), { { "myRating", Value(rating) } });
                });
                if (error)
                    ZPLog("Cannot keep the ratings of the source %s's packages: %s", location.c_str(), error->localizedDescription.c_str());
            }
            // Sent after the ratings are back, so observers reading the store find the finished
            // state, and sent even if restoring them failed.
            NotificationCenter::defaultCenter().postOnMain(Notification { ZPRSourceUpdatedNotification, {}, {} });
            if (done)
                done();
        });
    });
    // Says only that the job was queued; failures inside it are logged, and `done` is called
    // without a result.
    return true;
}

} // namespace tessaline
