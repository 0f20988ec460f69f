// Queueing a package: free packages at once, paid ones through their payment provider.

#include "shell/ZPTessaline.h"

#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "framework/callbacks/WeakCall.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/Strings.h"
#include "platform/store/ObjectStore.h"
#include "webservices/payment/ZPRepoStoreAPI.h"

namespace tessaline {

namespace {

// Alerts of this operation go on the window's root controller.
void showSimpleAlert(ZPTessaline& delegate, const std::string& title, const std::string& message,
    const std::optional<std::string>& moreInfoURL = std::nullopt)
{
    // The title is a key looked up here, but the message is shown as passed: callers localize it
    // themselves.
    auto alert = ui::AlertController::make(ZPLocalizedString(title), message);
    if (moreInfoURL) {
        // The button's closure holds the delegate weakly. An alert left open does not keep it
        // alive, and a tap after its end does nothing.
        std::weak_ptr<ZPTessaline> weak = std::static_pointer_cast<ZPTessaline>(delegate.shared_from_this());
        alert->addAction({ ZPLocalizedString("More Info"), ui::AlertActionStyle::Default, [weak, url = *moreInfoURL](const ui::AlertAction&) {
                              if (auto self = weak.lock())
                                  self->openURLInSafariVC(url);
                          } });
    }
    alert->addAction({ ZPLocalizedString("OK"), ui::AlertActionStyle::Cancel, nullptr });
    auto root = delegate.window ? delegate.window->rootViewController() : nullptr;
    delegate.presentAlert(alert, root);
}

} // namespace

void ZPTessaline::queueIt(const std::string& identifier, const std::optional<std::string>& version)
{
    ZPRPackages::sharedPackages().setPackage(identifier, true, version, ZPQueueOperationNone);
}

// The identifier is part of the notification's name, so a post concerns one package. A post does
// not prove that the queue changed: some callers post right after restarting a request whose
// answer is still to come, so observers must read the state anew.
void ZPTessaline::notifyQueueState(const std::string& identifier)
{
    // Always later on the main queue, never inside the operation itself.
    Dispatch::main().async([identifier] { NotificationCenter::defaultCenter().post(ZPUpdateQueueStateNotificationName(identifier)); });
}

// The checks run from cheapest to most demanding: queue at once, ask the source's payment
// endpoint, queue for a blacklisted source, and last the alert. This is also where the flow
// restarts after a sign-in or dropped credentials, so each restart reads package and source
// afresh. The button is only carried along for those restarts.
void ZPTessaline::queuePackageWithIdentifier(const std::string& identifier, const std::optional<std::string>& versionToQueue, std::any button)
{
    auto& packages = ZPRPackages::sharedPackages();
    const auto package = packages.packageWithIdentifier(identifier);
    if (!package) {
        ZPLog("Package %s can't be found, nothing queued", identifier.c_str());
        return;
    }
    // The operation is worked out before any payment question, because an uninstall must go
    // through without one even when the package is paid.
    const auto operation = ZPRPackages::queueOperationForPackage(*package, versionToQueue, ZPQueueOperationNone);
    // An unset isPaidThroughCydia counts as false, so such a package goes on to the payment checks
    // unless it is free or being removed.
    if (operation == ZPQueueOperationUninstall || package->isFree() || package->isPaidThroughCydia.value_or(false)) {
        queueIt(identifier, versionToQueue);
        notifyQueueState(identifier);
        return;
    }

    const std::string location = package->sourceLocation.value_or("");
    // The source may be missing. The code below then falls back on the bare location and cannot
    // take the endpoint branch.
    const auto source = ZPRSource::objectForPrimaryKey(Value(location));
    std::weak_ptr<ZPTessaline> weak = weak_from_this();
    if (source && source->hasEndpoint.value_or(false)) {
        if (ZPRepoStoreAPI::userIsAuthenticatedForStoreLocation(location)) {
            // The answer comes after this method has returned, so the closure owns copies of the
            // strings instead of the reference parameters. The work on the delegate is moved to
            // the main thread.
            ZPRepoStoreAPI::sharedRepoStore().purchaseInfoForPackageWithIdentifier(identifier,
                [weak, identifier, versionToQueue, button, location](bool failed, RepoStorePackageInfoResponse info) {
                    performOnMainThread(weakly(weak, [identifier, versionToQueue, button, location, failed, info](ZPTessaline& self) {
                        self.handlePackageInfo(identifier, versionToQueue, button, location, failed, info);
                    }));
                });
            return;
        }
        ZPLog("%s", "User not signed in, cant purchase items");
        // A successful sign-in starts the whole decision again instead of jumping to the purchase.
        // That moves on only if userIsAuthenticatedForStoreLocation answers true by then. A failed
        // or cancelled sign-in ends quietly with nothing queued.
        ZPRepoStoreAPI::loginToSource(location, [weak, identifier, versionToQueue, button](bool success) {
            if (!success)
                return;
            performOnMainThread(weakly(weak, [identifier, versionToQueue, button](ZPTessaline& self) {
                self.queuePackageWithIdentifier(identifier, versionToQueue, button);
                self.notifyQueueState(identifier);
            }));
        });
        return;
    }

    const std::string sourceLocation = source ? source->location : location;
    // Packages of a blacklisted source are queued without asking about payment. The test comes
    // after the endpoint branch, so a source with an endpoint never gets here.
    if (ZPRepoStoreAPI::sourceWithLoacationIsBlacklisted(sourceLocation)) {
        queueIt(identifier, versionToQueue);
        notifyQueueState(identifier);
        return;
    }
    ZPLog("%s", "No Endpoint For Package");
    const std::string name = source && source->name && !source->name->empty() ? *source->name : sourceLocation;
    showSimpleAlert(*this, "Can't get package",
        stringWithFormatArguments(ZPLocalizedString("You are either not signed into %@, or this repo does not support modern payments. If this package was "
                                    "purchased using the Cydia Store, please login from Account Settings>Stores>Cydia Store"), { name }));
}

// The order matters: stale credentials first, then errors, then a package already bought, and only
// then a purchase. Buying before the purchased test would ask for money twice.
void ZPTessaline::handlePackageInfo(const std::string& identifier, const std::optional<std::string>& version, std::any button,
    const std::string& location, bool failed, const RepoStorePackageInfoResponse& info)
{
    auto& api = ZPRepoStoreAPI::sharedRepoStore();
    if (info.invalidate) {
        api.invalidateCredentialsForSourceLocation(location);
        // With the credentials dropped and no error, the restart is expected to end in the sign-in
        // branch. With an error the flow goes on, so that the user sees the reason.
        if (!info.error && !failed) {
            queuePackageWithIdentifier(identifier, version, button);
            notifyQueueState(identifier);
            return;
        }
    }
    // An exchange that failed without saying why is an error too, never a silent success.
    std::optional<ZPError> error = info.error;
    if (!error && failed)
        error = ZPError::make(0, "The payment provider could not be reached.");
    if (error) {
        ZPLog("Purchase info error %s", error->localizedDescription.c_str());
        // A recovery URL, when the answer has one, becomes the "More Info" button of the alert.
        showSimpleAlert(*this, "Error fetching package info", error->localizedDescription, info.recovery_url);
        return;
    }
    if (info.available && info.purchased) {
        queueIt(identifier, version);
        notifyQueueState(identifier);
        return;
    }
    // Only an available package that is not yet bought goes on to the purchase.
    if (!info.available)
        return;
    std::weak_ptr<ZPTessaline> weak = weak_from_this();
    api.purchasePackageWithIdentifier(identifier, [weak, identifier, version, button, location](bool failed, RepoStorePackagePurchaseResponse purchase) {
        // A failed exchange carries status 0 by default: it must not read as a completed purchase.
        if (failed && purchase.status == 0)
            purchase.status = static_cast<std::uint64_t>(-1);
        performOnMainThread(weakly(weak, [identifier, version, button, location, purchase](ZPTessaline& self) {
            self.handlePurchase(identifier, version, button, location, purchase);
        }));
    });
}

void ZPTessaline::handlePurchase(const std::string& identifier, const std::optional<std::string>& version, std::any button,
    const std::string& location, const RepoStorePackagePurchaseResponse& purchase)
{
    auto& api = ZPRepoStoreAPI::sharedRepoStore();
    // Looked at before the status: once the credentials are void, the status is ignored and the
    // flow starts over.
    if (purchase.invalidate) {
        api.invalidateCredentialsForSourceLocation(location);
        queuePackageWithIdentifier(identifier, version, button);
        notifyQueueState(identifier);
        return;
    }
    // The status is unsigned, so a failure is stored as -1 wrapped round to 18446744073709551615.
    // The signed cast turns it back into -1 for the comparison below.
    const auto status = static_cast<std::int64_t>(purchase.status);
    // The purchase has to be finished on a web page. Nothing is queued yet.
    if (status == 1) {
        ZPLog("%s", "Purchase action required");
        if (purchase.url)
            api.performWebAuthenticationWithURL(*purchase.url);
        return;
    }
    if (status == 0) {
        ZPLog("%s", "Purchase One Tap completed");
        // The write runs in the background and queueing does not wait for it. If it fails, that is
        // only logged and the package stays queued.
        performOnDefaultThread([identifier] {
            if (!ObjectStore::defaultStore())
                return;
            // Only the one property: the queue mark is written at the same time from the main thread.
            auto error = ZPRPackages::sharedPackages().setPaidThroughSileo(identifier);
            if (error)
                ZPLog("Error: %s", error->localizedDescription.c_str());
        });
        queueIt(identifier, version);
        notifyQueueState(identifier);
        return;
    }
    if (status == -1) {
        ZPLog("%s", "Purchase Failed or canceled");
        // The provider's own error text wins over the general one.
        showSimpleAlert(*this, "Purchase Failed",
            purchase.error ? purchase.error->localizedDescription
                           : ZPLocalizedString("The purchase was unsuccessful. This could mean there was an issue with your payment, or the "
                                               "repo maintainer denied your purchase request"));
    }
}

} // namespace tessaline
