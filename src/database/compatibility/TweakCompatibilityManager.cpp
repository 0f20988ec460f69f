/*
 * Keeps a table of package identifier, version and status, and copies the resulting status onto
 * the stored package records. updateList fills the table from a recent property list on disk or
 * else from a downloaded JSON document, which it then writes to disk for the next start. Either
 * way the list is set first, then marked complete, and then listDidChange judges the stored
 * records. The list is an immutable shared object swapped under m_mutex, so lookups work on a
 * snapshot while a download replaces it.
 */
#include "database/compatibility/TweakCompatibilityManager.h"

#include "database/preferences/TessalinePersistentPreferences.h"
#include "framework/ZPPlatform.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/store/ObjectStore.h"

#include <atomic>
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/net/URLSession.h"

#include <cstdlib>

namespace tessaline {

namespace {
// In seconds: a file written 899 seconds ago is used, one of 900 seconds is fetched again.
constexpr double kCacheLifetime = 900;
constexpr const char* kPublicOrigin = "https://jlippold.github.io";

// Builds the form written to the cache file, a dictionary of version and status for each
// identifier; fromValue reads it back.
Value toValue(const TweakCompatibilityManager::CompatibilityList& list)
{
    Dictionary packages;
    for (const auto& [identifier, versions] : list) {
        Dictionary statuses;
        for (const auto& [version, status] : versions)
            statuses[version] = status;
        packages[identifier] = std::move(statuses);
    }
    return Value(std::move(packages));
}

// Parts of the wrong type are skipped. A package without versions is not recreated, which changes
// no answer, since a missing package and a missing version both give 2.
TweakCompatibilityManager::CompatibilityList fromValue(const Value& value)
{
    TweakCompatibilityManager::CompatibilityList list;
    if (const auto* packages = value.dictionary()) {
        for (const auto& [identifier, versions] : *packages) {
            if (const auto* statuses = versions.dictionary()) {
                for (const auto& [version, status] : *statuses)
                    list[identifier][version] = static_cast<int>(status.integerValue());
            }
        }
    }
    return list;
}
} // namespace

namespace {
// Known before its first load, which may set the list (and judge the records) at once.
std::atomic<const TweakCompatibilityManager*> gSharedManager { nullptr };
} // namespace

TweakCompatibilityManager& TweakCompatibilityManager::sharedManager()
{
    // The manager is never deleted, so the download handler, which holds a plain this pointer,
    // stays valid for the life of the process. The initializer runs once even if several threads
    // arrive together.
    static TweakCompatibilityManager* manager = [] {
        auto* created = new TweakCompatibilityManager;
        gSharedManager = created;
        created->updateList();
        return created;
    }();
    return *manager;
}

void TweakCompatibilityManager::prepare()
{
    // Creating the manager already loads the list: a second load would fetch the whole
    // document again at every start.
    sharedManager();
}

// The environment variable wins over the preference, and the public origin is used when both are
// empty. Trailing slashes are cut because updateList appends a path that begins with one: "host//"
// becomes "host".
std::string TweakCompatibilityManager::listOrigin()
{
    std::string origin;
    if (const char* environment = std::getenv("TESSALINE_COMPATIBILITY_ORIGIN"); environment && *environment)
        origin = environment;
    else
        origin = TessalinePersistentPreferences::sharedInstance().stringForKey("TweakCompatibilityListOrigin");
    if (origin.empty())
        origin = kPublicOrigin;
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    return origin;
}

std::string TweakCompatibilityManager::cachePath()
{
    return DeviceRoot::supportPath("tweak_compatible.plist");
}

// Answers 0 for working, 1 for not working and 2 for everything else, including a list that is not
// loaded yet. Versions must match exactly: if a package lists just 1.0 as working, 1.0 gives 0 and
// 1.1 gives 2.
int TweakCompatibilityManager::compatibilityForBundle(const std::string& identifier, const std::string& version) const
{
    auto list = compatibilityList();
    if (!list || !loadingComplete())
        return 2;
    auto package = list->find(identifier);
    if (package == list->end())
        return 2;
    auto status = package->second.find(version);
    return status == package->second.end() ? 2 : status->second;
}

std::shared_ptr<const TweakCompatibilityManager::CompatibilityList> TweakCompatibilityManager::compatibilityList() const
{
    std::lock_guard lock(m_mutex);
    return m_list;
}

// The new list is built before the lock is taken, so readers wait only for a pointer swap. Those
// already holding the old list keep it until they let go.
void TweakCompatibilityManager::setCompatibilityList(CompatibilityList list)
{
    auto shared = std::make_shared<const CompatibilityList>(std::move(list));
    std::lock_guard lock(m_mutex);
    m_list = std::move(shared);
}

bool TweakCompatibilityManager::loadingComplete() const
{
    std::lock_guard lock(m_mutex);
    return m_loadingComplete;
}

void TweakCompatibilityManager::setLoadingComplete(bool complete)
{
    std::lock_guard lock(m_mutex);
    m_loadingComplete = complete;
}

void TweakCompatibilityManager::listDidChange()
{
    // Only the shared manager's list is the one the records are judged by.
    if (this != gSharedManager.load())
        return;
    if (const std::size_t changed = applyToStoredPackages())
        ZPLog("The compatibility list changed the status of %zu packages", changed);
}

// Compares each stored package with the list and writes the statuses that differ, returning how
// many changed. It returns 0 without a store, without a shared manager or when the write fails.
std::size_t TweakCompatibilityManager::applyToStoredPackages()
{
    // Read from the atomic rather than through sharedManager(), because a list found on disk
    // brings control here while that function's static is still being initialized, and entering it
    // again would be undefined.
    const TweakCompatibilityManager* shared = gSharedManager.load();
    auto store = ObjectStore::defaultStore();
    if (!store || !shared)
        return 0;
    std::size_t changed = 0;
    // Read inside the write: a refresh writing meanwhile either committed before (and is seen
    // here) or writes after, judging its stanzas by the new list itself.
    auto failure = store->write([&](WriteTransaction& transaction) {
        auto all = store->objects("ZPRPackage").sorted("identifier");
        const auto identifiers = all.values("identifier");
        const auto versions = all.values("version");
        const auto statuses = all.values("tweakCompatibleStatus");
        // The three columns are matched by index, so unequal lengths would pair a package with
        // another one's version.
        if (identifiers.size() != versions.size() || identifiers.size() != statuses.size())
            return;
        const auto& manager = *shared;
        for (std::size_t i = 0; i < identifiers.size(); ++i) {
            const auto* identifier = identifiers[i].string();
            if (!identifier)
                continue;
            const auto* version = versions[i].string();
            const std::int64_t status = manager.compatibilityForBundle(*identifier, version ? *version : std::string());
            // A null status is written even when the answer is 2; an equal one is left alone to
            // spare the store a needless update.
            if (!statuses[i].isNull() && statuses[i].integerValue() == status)
                continue;
            if (!transaction.update("ZPRPackage", identifiers[i], { { "tweakCompatibleStatus", Value(status) } }))
                ++changed;
        }
    });
    if (failure) {
        ZPLog("The compatibility statuses were not stored: %s", failure->localizedDescription.c_str());
        return 0;
    }
    return changed;
}

// Returns nothing when the text is not JSON, is not a dictionary at the top or has no "packages"
// array. An empty array is a valid, empty list and does replace the current one. Entries without
// an id and reports without a version are skipped.
std::optional<TweakCompatibilityManager::CompatibilityList> TweakCompatibilityManager::parse(const std::string& json)
{
    auto document = Json::parse(json);
    if (!document || !document->dictionary())
        return std::nullopt;
    const auto* packages = (*document)["packages"].array();
    if (!packages)
        return std::nullopt;
    CompatibilityList list;
    for (const auto& entry : *packages) {
        const auto* identifier = entry["id"].string();
        if (!identifier)
            continue;
        VersionStatuses statuses;
        if (const auto* versions = entry["versions"].array()) {
            for (const auto& version : *versions) {
                const auto* text = version["tweakVersion"].string();
                if (!text)
                    continue;
                const auto* outcome = version["outcome"]["calculatedStatus"].string();
                // A missing or unfamiliar outcome stays at 2. If 1.0 is reported as "Working" and
                // then as "Not working", the stored status goes from 0 to 1.
                int status = 2;
                if (outcome && *outcome == "Working")
                    status = 0;
                else if (outcome && *outcome == "Not working")
                    status = 1;
                statuses[*text] = status; // a later report of the same version wins
            }
        }
        list.emplace(*identifier, std::move(statuses)); // the first entry of an identifier wins
    }
    return list;
}

// With a fresh cache file the completion runs before this returns; otherwise it runs from the
// download's handler. It also runs after a failed download, so being called does not mean that a
// list was loaded.
void TweakCompatibilityManager::updateList(std::function<void()> completion)
{
    const std::string cache = cachePath();
    if (auto modified = FileSystem::modificationDate(cache); modified && Date::now().secondsSince1970 - modified->secondsSince1970 < kCacheLifetime) {
        // A recent file that cannot be read falls through to the download.
        if (auto stored = PropertyList::readFile(cache)) {
            setCompatibilityList(fromValue(*stored));
            // Set before listDidChange, because compatibilityForBundle answers 2 until loading is
            // complete and the records would all be judged as unknown.
            setLoadingComplete(true);
            listDidChange();
            if (completion)
                completion();
            return;
        }
    }

    // The firmware version picks the document: 14.3 asks for "14.3.json" under the origin.
    URLRequest request(listOrigin() + "/tweakCompatible/json/iOS/" + ZPPlatform::firmwareVersion() + ".json");
    request.cachePolicy = URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
    request.timeoutInterval = 60;
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::noCacheConfiguration());
    session->dataTaskWithRequest(std::move(request), [this, cache, completion](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
        // An error page must not replace a good list: only a 200 answer with the expected
        // document does.
        std::optional<CompatibilityList> list;
        if (!error && response && response->statusCode == 200)
            list = parse(data);
        if (list) {
            // Converted before the list is moved into the manager, since nothing would be left to
            // write afterwards.
            const Value stored = toValue(*list);
            setCompatibilityList(std::move(*list));
            setLoadingComplete(true);
            FileSystem::createDirectories(FileSystem::deletingLastPathComponent(cache));
            PropertyList::writeFile(cache, stored);
            listDidChange();
        }
        if (completion)
            completion();
    })->resume();
}

} // namespace tessaline
