/*
 * Pushes the wishlist and the followed developers' names to the maker account, each as one text
 * joined with ";", and pulls them back as lists. push and send share one slot per service path:
 * the first push marks it busy, later ones replace its pending body, and the handler of each
 * answer sends what is pending or frees the slot. pull uses no slot and changes nothing on the
 * device; its caller decides what to do with the list.
 */
#include "webservices/maker/ZPSynchronisers.h"

#include "database/developers/ZPRDevelopers.h"
#include "database/model/ZPRDeveloper.h"
#include "database/packages/ZPRPackages.h"
#include "platform/Log.h"
#include "platform/Strings.h"
#include "webservices/maker/ZPAccount.h"
#include "webservices/maker/ZPMakerService.h"

#include <map>
#include <mutex>

namespace tessaline {

namespace {

// {"a", "b"} gives "a;b". An empty list gives an empty text, which is still pushed, so removing
// the last item reaches the account too.
std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (std::size_t index = 0; index < items.size(); ++index)
        out += (index ? ";" : "") + items[index];
    return out;
}

// One push per list is in flight at a time: two posted together may reach the service in
// either order and leave it with the older list. A change made meanwhile is sent when the
// current push ends, only the newest of them, and every waiting caller hears of that one.
struct PushSlot {
    // Set by push and cleared by the answer handler that finds nothing pending. A pending body
    // exists only while this is true.
    bool busy = false;
    std::optional<std::string> pendingBody;
    std::vector<std::function<void()>> pendingDones;
};

std::mutex& pushMutex()
{
    // Callers and answer handlers both use the slots, so pushSlots() is only touched with this
    // mutex held.
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, PushSlot>& pushSlots()
{
    static std::map<std::string, PushSlot> slots;
    return slots;
}

// The slot of this path must already be marked busy by the caller; the handler below is what frees
// it.
void send(const std::string& path, const std::string& body, std::vector<std::function<void()>> dones)
{
    maker::post(path, body, [path, dones = std::move(dones)](std::string, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
        // A failed push is logged and not repeated. The next change sends the whole list again, so
        // nothing has to be caught up.
        if (error)
            ZPLog("Error : %s", error->localizedDescription.c_str());
        else if (!maker::succeeded(response))
            ZPLog("Error : the service answered with HTTP status %ld", response ? response->statusCode : 0L);
        else
            ZPLog("Sync state : success");
        // These run without the lock and while the slot is still busy: one that pushes again only
        // fills the pending body, which is picked up just below.
        for (const auto& done : dones)
            if (done)
                done();
        std::optional<std::string> next;
        std::vector<std::function<void()>> nextDones;
        {
            std::lock_guard lock(pushMutex());
            PushSlot& slot = pushSlots()[path];
            // Looking for a pending body and clearing busy happen under one lock. Otherwise a push
            // in between could queue a body that no handler would send.
            if (!slot.pendingBody) {
                slot.busy = false;
                return;
            }
            // A moved-from optional still counts as holding a value, so without the reset the next
            // answer would find a pending body again.
            next = std::move(slot.pendingBody);
            slot.pendingBody.reset();
            nextDones.swap(slot.pendingDones);
        }
        send(path, *next, std::move(nextDones));
    });
}

void push(const std::string& path, const std::string& listName, const std::string& list, std::function<void()> done)
{
    // The account keeps blanks as "+", the form encoding of a blank.
    const std::string body = maker::joinedFields({ { "userID", std::to_string(ZPAccount::instance().returnUserID()) }, { listName, list } }, "+");
    {
        std::lock_guard lock(pushMutex());
        PushSlot& slot = pushSlots()[path];
        if (slot.busy) {
            // With list 1 in flight, lists 2 and 3 leave only 3 here, and the callers of both hear
            // when 3 is answered.
            slot.pendingBody = body;
            slot.pendingDones.push_back(std::move(done));
            return;
        }
        slot.busy = true;
    }
    send(path, body, { std::move(done) });
}

void pull(const std::string& path, const std::string& key, AccountListCompletion completion)
{
    const std::string query = maker::joinedFields({ { "userID", std::to_string(ZPAccount::instance().returnUserID()) } });
    maker::get(path, query, [key, completion = std::move(completion)](std::string body, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
        auto answer = maker::json(body, response, error);
        if (!answer || !answer->isDictionary() || !(*answer)[key].isString()) {
            if (answer)
                ZPLog("Error : %s", "the account's list is missing from the answer");
            completion(std::nullopt);
            return;
        }
        std::vector<std::string> items;
        // "a;;b" gives "a" and "b". The limit counts kept items, not pieces.
        for (std::string& item : componentsSeparatedBy(*(*answer)[key].string(), ';')) {
            if (items.size() >= AccountListLimits::kMaximumItems)
                break;
            // An empty piece names nothing; an over-long one is no identifier or name.
            if (!item.empty() && item.size() <= AccountListLimits::kMaximumItemBytes)
                items.push_back(std::move(item));
        }
        // An account with an empty list gets an empty vector here, which differs from the
        // "nothing" of an answer that could not be read.
        completion(std::move(items));
    },
        { AccountListLimits::kMaximumAnswerBytes, AccountListLimits::kMaximumAnswerSeconds });
}

} // namespace

ZPPackagesWishlist& ZPPackagesWishlist::sharedInstance()
{
    static ZPPackagesWishlist shared;
    return shared;
}

void ZPPackagesWishlist::syncWithTheQuorvanAccount(std::function<void()> done)
{
    // The whole list is read from the database at each call, so a push never depends on an earlier
    // one having arrived.
    push("wishlist/wishlist.php", "wishlist", joined(ZPRPackages::sharedPackages().arrayOfPackagesInWishlist()), std::move(done));
}

void ZPPackagesWishlist::retrieveQuorvanAccountWishlist(AccountListCompletion completion)
{
    pull("wishlist/retrievewishlist.php", "wishlist", std::move(completion));
}

ZPFollowedDevelopers& ZPFollowedDevelopers::sharedInstance()
{
    static ZPFollowedDevelopers shared;
    return shared;
}

void ZPFollowedDevelopers::syncWithTheQuorvanAccount(std::function<void()> done)
{
    std::vector<std::string> names;
    for (const ZPRDeveloper& developer : ZPRDeveloper::objectsWhere("isFollowed = 1"))
        if (!developer.name.empty())
            names.push_back(developer.name);
    std::string list = joined(names);
    // Empty names are already left out, so this only matters for a first name that itself starts
    // with ";".
    if (!list.empty() && list.front() == ';')
        list.erase(list.begin());
    push("followeddevs/developers.php", "developers", list, std::move(done));
}

void ZPFollowedDevelopers::installAsFollowPusher()
{
    ZPRDevelopers::setFollowedDevelopersPusher([] {
        // Without an account the follows stay on this device.
        if (ZPAccount::instance().returnUsername().value_or("").empty())
            return;
        sharedInstance().syncWithTheQuorvanAccount();
    });
}

void ZPFollowedDevelopers::retrieveQuorvanAccountFollowedDevelopers(AccountListCompletion completion)
{
    pull("followeddevs/retrievedevelopers.php", "developers", std::move(completion));
}

} // namespace tessaline
