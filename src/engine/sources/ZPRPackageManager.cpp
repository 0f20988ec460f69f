/*
 * Seeds the object store with repositories and decides whether a refresh of all sources follows.
 * Creating the shared manager starts this: two checks run on the calling thread, one for an empty
 * store and one for the jailbreak tool's repositories, and each hands its missing locations to a
 * write on a background queue. A shared counter tells when both writes are over. The refresh is
 * put off by three seconds and goes through ZPRSources, which applies its own conditions when it
 * runs. The replaceable list of default locations is guarded by its own mutex.
 */
#include "engine/sources/ZPRPackageManager.h"

#include "database/model/KnownRepositories.h"
#include "database/model/ZPRSource.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "platform/store/ObjectStore.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace tessaline {

namespace {

// Well-known flat repositories of the kinds a fresh installation starts with: a community
// marketplace, BigBoss (the one reached over plain http), a tweak developer's own repository,
// Dynastic, Packix, Chariz, and a second developer's repository at a bare origin.
const std::vector<std::string>& builtInDefaultLocations()
{
    static const std::vector<std::string> locations {
        "https://havoc.app/",
        kBigBossRepository,
        "https://julioverne.github.io/",
        "https://repo.dynastic.co/",
        "https://repo.packix.com/",
        "https://repo.chariz.com/",
        "https://sparkdev.me/",
    };
    return locations;
}

constexpr const char* kElectraAndChimeraRepository = "https://repo.chimera.sh/";
constexpr const char* kCheckra1nSubstrateRepository = "https://checkra.in/assets/mobilesubstrate/";

// An unset `replaced` means the built-in list applies. A set but empty vector is a replacement
// too, and then nothing is seeded by default.
struct DefaultLocations {
    std::mutex mutex;
    std::optional<std::vector<std::string>> replaced;
};

DefaultLocations& defaultLocationsState()
{
    // Allocated once and never deleted, so the mutex and list stay usable by background work while
    // the process exits.
    static DefaultLocations* state = new DefaultLocations;
    return *state;
}

// Adds the sources that are still missing in one write transaction on a background queue.
void addSourcesInBackground(std::vector<std::string> locations, std::function<void()> done)
{
    performOnDefaultThread([locations = std::move(locations), done = std::move(done)] {
        if (auto store = ObjectStore::defaultStore()) {
            auto error = store->write([&](WriteTransaction& transaction) {
                for (const auto& location : locations) {
                    // Looked up again inside the write, because the caller's check ran earlier on
                    // another thread and the location may have been added since.
                    if (!store->objectForPrimaryKey("ZPRSource", Value(location)))
                        transaction.add(ZPRSource::newSourceWithLocation(location));
                }
            });
            if (error)
                ZPLog("Cannot add the default sources: %s", error->localizedDescription.c_str());
        }
        // Runs even when the store cannot be opened or the write fails: the counter in
        // seedSourcesAndScheduleRefresh would otherwise never reach zero.
        if (done)
            done();
    });
}

} // namespace

std::vector<std::string> ZPRPackageManager::defaultSourceLocations()
{
    auto& state = defaultLocationsState();
    std::lock_guard lock(state.mutex);
    return state.replaced.value_or(builtInDefaultLocations());
}

void ZPRPackageManager::setDefaultSourceLocations(std::vector<std::string> locations)
{
    auto& state = defaultLocationsState();
    std::lock_guard lock(state.mutex);
    state.replaced = std::move(locations);
}

std::vector<std::string> ZPRPackageManager::sourceLocationsForJailbreakTool(ZPJailbreakTool tool)
{
    switch (tool) {
    case ZPJailbreakToolChimera:
    case ZPJailbreakToolElectra:
        return { kElectraAndChimeraRepository };
    case ZPJailbreakToolCheckra1n:
        return { kBootstrapRepositoryHTTPS, kCheckra1nSubstrateRepository };
    case ZPJailbreakToolUnc0ver:
        return { kBootstrapRepositoryHTTPS };
    case ZPJailbreakToolUnknown:
        break;
    }
    // Reached for the unknown tool and for a value outside the enumeration: an empty list, so
    // nothing counts as missing.
    return {};
}

ZPRPackageManager& ZPRPackageManager::sharedPackageManager()
{
    // The constructor seeds while this static is still being initialised, so nothing it calls
    // directly may come back through sharedPackageManager().
    static ZPRPackageManager* manager = new ZPRPackageManager();
    return *manager;
}

ZPRPackageManager::ZPRPackageManager()
{
    seedSourcesAndScheduleRefresh();
}

bool ZPRPackageManager::refreshAllSources()
{
    return ZPRSources::sharedSources().refreshAllSources();
}

bool ZPRPackageManager::setDefaultSourcesIfDatabaseIsEmpty(std::function<void()> done)
{
    auto store = ObjectStore::defaultStore();
    // On false, `done` is dropped without being called; a caller that counts completions has to
    // settle that one itself.
    if (!store || store->objects("ZPRSource").count() > 0)
        return false;
    addSourcesInBackground(defaultSourceLocations(), std::move(done));
    return true;
}

bool ZPRPackageManager::verifyDefaultSourcesForJailbreakTool(std::function<void()> done)
{
    auto store = ObjectStore::defaultStore();
    if (!store)
        return false;
    std::vector<std::string> missing;
    // The whole location is the key, scheme included. On checkra1n with the bootstrap repository
    // already stored, only the substrate repository is handed on.
    for (const auto& location : sourceLocationsForJailbreakTool(ZPPlatform::jailbreakTool())) {
        if (!store->objectForPrimaryKey("ZPRSource", Value(location)))
            missing.push_back(location);
    }
    if (missing.empty())
        return false;
    addSourcesInBackground(std::move(missing), std::move(done));
    return true;
}

bool ZPRPackageManager::refreshIsNeeded()
{
    const auto status = Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
    if (status != ReachableViaWiFi && status != ReachableViaWWAN)
        return false;
    const Value last = TessalinePersistentPreferences::sharedInstance().objectForKey("lastRefreshDate");
    const Date* lastDate = last.date();
    if (!lastDate)
        return true;
    const Date now = Clock::now();
    // With a last refresh at 10000, a clock at 13600 answers no and 13601 yes. A clock at 10000 or
    // earlier also answers yes, so a date left in the future by a clock change cannot hold
    // refreshes back.
    return now.secondsSince1970 > lastDate->secondsSince1970 + 3600 || lastDate->secondsSince1970 >= now.secondsSince1970;
}

bool ZPRPackageManager::seedSourcesAndScheduleRefresh(std::function<void()> seeded)
{
    // Both seeding writes report to one counter so that `seeded` runs once, after the last.
    auto pending = std::make_shared<std::atomic<int>>(1);
    // fetch_sub returns the value before the subtraction, so 1 marks the last finisher. The
    // counter starts at 1 for this function itself; without that, a first write finishing early
    // would run `seeded` before the second was counted. With nothing to add it goes 1, 2, 1, 2, 1,
    // 0 and `seeded` runs on the calling thread.
    auto finishOne = [pending, seeded] {
        if (pending->fetch_sub(1) == 1 && seeded)
            seeded();
    };
    auto startOne = [pending, finishOne]() -> std::function<void()> {
        pending->fetch_add(1);
        return finishOne;
    };
    // Both run, whatever the first answered.
    auto defaultsDone = startOne();
    const bool addedDefaults = setDefaultSourcesIfDatabaseIsEmpty(defaultsDone);
    if (!addedDefaults)
        finishOne();
    auto toolDone = startOne();
    const bool addedToolSources = verifyDefaultSourcesForJailbreakTool(toolDone);
    if (!addedToolSources)
        finishOne();
    finishOne();

    // Newly scheduled sources lead to a refresh whatever the date of the last one; refreshIsNeeded
    // is asked only when neither step added anything.
    if (!addedDefaults && !addedToolSources && !refreshIsNeeded())
        return false;
    // True means scheduled, not refreshed: refreshAllSources checks the setup flag and the network
    // when the delay is over, and reads the list of sources then.
    performAfterWithBlock(3.0, [] {
        performOnDefaultThread([] { ZPRSources::sharedSources().refreshAllSources(); });
    });
    return true;
}

} // namespace tessaline
