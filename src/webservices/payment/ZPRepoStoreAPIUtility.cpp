// Store sessions: signing in to a commercial source and marking what the user owns there.

#include "webservices/payment/ZPRepoStoreAPI.h"

#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/store/ObjectStore.h"

#include <atomic>
#include <memory>

namespace tessaline {

namespace {

// Runs the requests of sharedRepoStore() and carries their answers into the object store, where
// packages are flagged as purchased and sources keep their endpoint. Signing in chains two
// requests, the sign-in and then the user's info, before flags are written; signing out clears
// them again. Store writes are moved to the default thread, and a completion that depends on one
// is called from there after it. A failed request gives the caller's completion false, except in
// the sign-out and the refresh of all endpoints, which carry on whatever the answer was.
constexpr const char* kPurchasedPredicate = "isPaidThroughSileo = 1 AND sourceLocation = %@";

// The notification goes out a fixed second after the call. The block holds its own copy of the
// location, since it runs long after the caller's string may be gone.
void postSourceUpdatedLater(const std::string& location)
{
    performAfterWithBlock(1.0, [location] { NotificationCenter::defaultCenter().post(ZPRSourceUpdatedNotification, location); });
}

// An empty completion is skipped, so callers that need no answer can leave it out.
void complete(const RepoStoreBoolCompletion& completion, bool value)
{
    if (completion)
        completion(value);
}

// Writes the source's endpoint record, also a failed one (which clears it).
std::optional<ZPError> writeEndpoint(const std::string& location, const RepoStoreEndpointResponse& record)
{
    auto store = ObjectStore::defaultStore();
    // An update needs an existing record, so an unknown location is answered with an error before
    // a transaction is opened. A missing default store gives the same error.
    if (!store || !store->objectForPrimaryKey<ZPRSource>(Value(location)))
        return ZPError::make(0, "no source with that location");
    return store->write([&](WriteTransaction& transaction) {
        // An absent endpoint is written as a null value, which replaces whatever address an
        // earlier answer left there.
        transaction.update(ZPRSource::className(), Value(location),
            Dictionary { { "hasEndpoint", record.hasEndpoint }, { "endpoint", record.endpoint ? Value(*record.endpoint) : Value() } });
    });
}

} // namespace

void ZPRepoStoreAPI::updatePurchasesForSourceWithLocation(const std::string& location, const RepoStoreUserInfoResponse& userInfo,
    RepoStoreBoolCompletion completion)
{
    // The purchases are copied into the block because userInfo is a reference and may not outlive
    // this call.
    performOnDefaultThread([location, purchases = userInfo.purchases, completion] {
        auto store = ObjectStore::defaultStore();
        if (!store)
            return complete(completion, false);
        // Packages this store does not hold are skipped rather than failing the whole write.
        std::vector<std::string> known;
        for (const auto& identifier : purchases)
            if (store->objectForPrimaryKey<ZPRPackage>(Value(identifier)))
                known.push_back(identifier);
        auto error = store->write([&](WriteTransaction& transaction) {
            // Clearing comes before marking, inside one transaction, so readers don't see the
            // state between. With A and B flagged and an answer naming B and C, where C is not
            // held, known is just B: A and B are cleared, B is set again, and A ends up unflagged.
            // In the reverse order B would be lost.
            transaction.update(store->objects<ZPRPackage>(kPurchasedPredicate, { Value(location) }), Dictionary { { "isPaidThroughSileo", false } });
            for (const auto& identifier : known)
                transaction.update(ZPRPackage::className(), Value(identifier), Dictionary { { "isPaidThroughSileo", true } });
        });
        if (error)
            ZPLog("error: %s", error->localizedDescription.c_str());
        // Called after the commit, so the completion may read or write the store itself.
        complete(completion, !error);
    });
}

void ZPRepoStoreAPI::loginToSource(const std::string& location, RepoStoreBoolCompletion completion)
{
    // The user's info is requested only after a successful sign-in. Each path through the two
    // answers leads to one call of the completion, here or in
    // updatePurchasesForSourceWithLocation.
    sharedRepoStore().userSigninForSourceLocation(location, [location, completion](bool failed, RepoStoreSigninResponse signin) {
        if (failed || signin.error || !signin.success) {
            ZPLog("ERROR: %s", signin.error ? signin.error->localizedDescription.c_str() : "(null)");
            return complete(completion, false);
        }
        sharedRepoStore().userInfoForSourceLocation(location, [location, completion](bool failed, RepoStoreUserInfoResponse info) {
            if (failed || info.error) {
                ZPLog("error: %s", info.error ? info.error->localizedDescription.c_str() : "(null)");
                return complete(completion, false);
            }
            // Owning nothing is still a successful sign-in: it completes with true, without a
            // store write or a notification.
            if (info.purchases.empty()) {
                ZPLog("no purchases found for %s", location.c_str());
                return complete(completion, true);
            }
            updatePurchasesForSourceWithLocation(location, info, completion);
            postSourceUpdatedLater(location);
        });
    });
}

void ZPRepoStoreAPI::logoutOfSource(const std::string& location, RepoStoreBoolCompletion completion)
{
    // The sign-out's own result is not looked at: the flags are cleared locally either way, and
    // the completion tells whether that write succeeded. Without a default store it gets false.
    sharedRepoStore().userSignoutForSourceLocation(location, [location, completion](bool, RepoStoreSignoutResponse) {
        performOnDefaultThread([location, completion] {
            bool written = false;
            if (auto store = ObjectStore::defaultStore()) {
                auto error = store->write([&](WriteTransaction& transaction) {
                    transaction.update(store->objects<ZPRPackage>(kPurchasedPredicate, { Value(location) }), Dictionary { { "isPaidThroughSileo", false } });
                });
                written = !error;
            }
            complete(completion, written);
        });
        postSourceUpdatedLater(location);
    });
}

// Both halves are needed: a token without a secret, or either one stored as an empty string, does
// not count as signed in.
bool ZPRepoStoreAPI::userIsAuthenticatedForStoreLocation(const std::string& location)
{
    const auto token = sharedRepoStore().storedTokenForSourceLocation(location);
    const auto secret = sharedRepoStore().storedSecretForSourceLocation(location);
    return token && !token->empty() && secret && !secret->empty();
}

void ZPRepoStoreAPI::updadatePurchasedPackagesForSource(const std::string& location)
{
    // A failed request returns before the store is touched, so the flags of the last good answer
    // stay in place.
    sharedRepoStore().userInfoForSourceLocation(location, [location](bool failed, RepoStoreUserInfoResponse info) {
        if (failed || info.error) {
            ZPLog("error: %s", info.error ? info.error->localizedDescription.c_str() : "(null)");
            return;
        }
        updatePurchasesForSourceWithLocation(location, info);
    });
}

void ZPRepoStoreAPI::updateEndpointForSourceLocation(const std::string& location, RepoStoreBoolCompletion completion)
{
    sharedRepoStore().endpointForSourceLocation(location, [location, completion](bool failed, RepoStoreEndpointResponse record) {
        performOnDefaultThread([location, completion, failed, record] {
            writeEndpoint(location, record);
            // The value passed on tells how the request went, and it comes after the write so that
            // the caller can read the new record.
            complete(completion, !failed);
        });
    });
}

void ZPRepoStoreAPI::refreshEndpontsForAllSourcesWithCompletion(RepoStoreBoolCompletion completion)
{
    std::vector<std::string> locations;
    if (auto store = ObjectStore::defaultStore())
        for (const auto& value : store->objects(ZPRSource::className()).values("location"))
            locations.push_back(value.stringValue());
    // A missing store and a store without sources both end here, since with no request sent
    // nothing would ever call the completion.
    if (locations.empty())
        return complete(completion, false);
    // The answers come back in any order: the refresh is over once every source's is written,
    // not when the last source asked has its own.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(locations.size());
    for (const auto& location : locations) {
        sharedRepoStore().endpointForSourceLocation(location, [location, remaining, completion](bool, RepoStoreEndpointResponse record) {
            performOnDefaultThread([location, remaining, completion, record] {
                writeEndpoint(location, record);
                // fetch_sub returns the count before the subtraction, so the last answer is the
                // one that sees 1: three sources give 3, 2 and 1. Failed answers count down too,
                // otherwise one unreachable source would keep the completion from being called.
                if (remaining->fetch_sub(1) == 1)
                    complete(completion, true);
            });
        });
    }
}

} // namespace tessaline
