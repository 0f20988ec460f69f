/*
 * Follow flags, per-developer package counts and past searches live as records in the default
 * object store. Names go through storedName before they are stored or compared, so an equality
 * query finds the record. Follow changes run on a global queue, and setDeveloper then calls the
 * pusher, which is shared state behind a mutex. updateDevelopersCache works on the caller's
 * thread: it compares fresh counts with the stored ones, stores the difference and announces
 * growth.
 */
#include "database/developers/ZPRDevelopers.h"

#include "database/model/ZPRDeveloper.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSearchHistory.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Strings.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace tessaline {

namespace {

// Guards followedDevelopersPusher, which one thread may install while a background block of
// setDeveloper copies it.
std::mutex pusherMutex;
std::function<void()> followedDevelopersPusher;

void logFailure(const std::optional<ZPError>& failure)
{
    if (failure)
        ZPLog("Error : %s", failure->localizedDescription.c_str());
}

} // namespace

std::string ZPRDevelopers::storedName(std::string_view name)
{
    std::string text = trimmedText(name);
    // The parameter is unsigned because tolower is undefined for the negative values a plain char
    // can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

void ZPRDevelopers::setFollowedDevelopersPusher(std::function<void()> pusher)
{
    std::lock_guard lock(pusherMutex);
    followedDevelopersPusher = std::move(pusher);
}

std::vector<std::string> ZPRDevelopers::arrayOfFollowedDevelopers() const
{
    std::vector<std::string> names;
    for (const ZPRDeveloper& developer : ZPRDeveloper::objectsWhere("isFollowed = %@", { Value(true) }))
        if (!developer.name.empty())
            names.push_back(developer.name);
    return names;
}

bool ZPRDevelopers::isDeveloperFollowed(const std::string& name) const
{
    auto first = ZPRDeveloper::objectsWhere("name = %@", { Value(storedName(name)) }).first();
    return first && first->isFollowed;
}

// The name is normalised and captured by value before the hop, so the caller's string need not
// outlive the call. The pusher and `done` run even when the store is not open or the write failed.
void ZPRDevelopers::setDeveloper(const std::string& name, bool followed, std::function<void()> done)
{
    Dispatch::global().async([name = storedName(name), followed, done = std::move(done)] {
        if (auto store = ObjectStore::defaultStore()) {
            logFailure(store->write([&](WriteTransaction& transaction) {
                // Looked up first so that a known developer keeps its packagesCount and only the
                // follow flag changes.
                auto existing = ZPRDeveloper::objectsWhere("name = %@", { Value(name) });
                if (auto first = existing.first()) {
                    first->isFollowed = followed;
                    transaction.addOrUpdate(*first);
                } else {
                    ZPRDeveloper developer;
                    developer.name = name;
                    developer.isFollowed = followed;
                    // The next updateDevelopersCache measures growth from this count.
                    developer.packagesCount = 0;
                    transaction.add(developer);
                }
            }));
        }
        std::function<void()> pusher;
        {
            // The pusher is copied under the lock and called after it is released, so a slow push
            // blocks nobody and a pusher may itself install another one without deadlock.
            std::lock_guard lock(pusherMutex);
            pusher = followedDevelopersPusher;
        }
        if (pusher)
            pusher();
        if (done)
            done();
    });
}

// With 3 stored and 5 counted, d is 2: the record is renewed with 5 and two new packages are
// announced. With 5 stored and 4 counted, d is -1: the 4 is stored silently, and later growth is
// measured from it.
void ZPRDevelopers::updateDevelopersCache()
{
    std::map<std::string, int> counted;
    for (const ZPRPackage& package : ZPRPackage::objectsWhere("maintainer != nil"))
        ++counted[storedName(*package.maintainer)];
    auto store = ObjectStore::defaultStore();
    if (!store)
        return;
    // Each change below deletes and re-adds a developer: the followed ones are read first, so
    // the writes cannot move what is still to be counted.
    std::vector<ZPRDeveloper> followed;
    for (const ZPRDeveloper& developer : ZPRDeveloper::objectsWhere("isFollowed = %@", { Value(true) }))
        followed.push_back(developer);
    for (const ZPRDeveloper& developer : followed) {
        // The count() test keeps operator[] from inserting an entry; a developer without packages
        // gets 0.
        const int n = counted.count(developer.name) ? counted[developer.name] : 0;
        const int d = n - developer.packagesCount;
        if (d == 0)
            continue;
        // Each developer has a write of its own, so one failure does not undo or stop the others.
        const auto failure = store->write([&](WriteTransaction& transaction) {
            transaction.removeObject(developer);
            ZPRDeveloper renewed;
            renewed.name = developer.name;
            renewed.isFollowed = developer.isFollowed;
            renewed.packagesCount = n;
            transaction.add(renewed);
        });
        logFailure(failure);
        // A count that could not be stored is not announced: the next update finds it again.
        if (failure || d < 0)
            continue;
        const std::string title = d == 1 ? "New Package by Followed Developer" : "New Packages by Followed Developer";
        const std::string message = d == 1 ? developer.name + " has published one new package. Do you want to visit their page?"
                                           : developer.name + " has published " + std::to_string(d) + " new packages. Do you want to visit their page?";
        NotificationCenter::defaultCenter().postOnMain(
            { "NewPackageByFollowedDeveloper", {}, Dictionary { { "title", Value(title) }, { "message", Value(message) }, { "developer", Value(developer.name) } } });
        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        // Saved to the file at once, so the mark outlasts this run even if nobody handles the
        // notification.
        preferences.setValue("NewPackagesByFollowedDevelopers", Value(true));
        preferences.saveToFile();
    }
}

// Clears the flag on every record but keeps the records and their counts. Unlike setDeveloper, it
// does not call the pusher.
void ZPRDevelopers::resetFollowedDevelopers(std::function<void()> done)
{
    Dispatch::global().async([done = std::move(done)] {
        if (auto store = ObjectStore::defaultStore())
            logFailure(store->write([](WriteTransaction& transaction) { transaction.update(ZPRDeveloper::allObjects(), { { "isFollowed", Value(false) } }); }));
        if (done)
            done();
    });
}

std::vector<std::string> ZPRSearchHistories::arrayOfSearchHistory() const
{
    std::vector<std::string> searches;
    for (const ZPRSearchHistory& entry : ZPRSearchHistory::allObjects().sorted("date", false))
        searches.push_back(entry.search);
    return searches;
}

// Writes on the caller's thread, and returns an error without writing when the store is not open.
std::optional<ZPError> ZPRSearchHistories::addSearch(const std::string& text)
{
    auto store = ObjectStore::defaultStore();
    if (!store)
        return makeStoreError(ObjectStoreError::WriteFailed, "The database is not open");
    ZPRSearchHistory record;
    record.date = Clock::now();
    record.search = text;
    return store->write([&](WriteTransaction& transaction) { transaction.add(record); });
}

} // namespace tessaline
