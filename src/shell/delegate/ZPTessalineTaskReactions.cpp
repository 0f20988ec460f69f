// Finished tasks (sounds, the error card or a desktop notification) and the alerts other
// subsystems ask for through notifications.

#include "shell/ZPTessaline.h"

#include "framework/callbacks/WeakCall.h"
#include "shell/delegate/ZPDesktopServices.h"
#include "shell/delegate/ZPRedaction.h"
#include "app/queue/TasksVerboseViewController.h"
#include "database/model/ZPRSource.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "platform/DisplayText.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/Strings.h"
#include "platform/ui/Bars.h"
#include "webservices/payment/ZPRepoStoreAPI.h"

namespace tessaline {

namespace {

constexpr const char* kSupportEmail = "support@quorvan.me";
constexpr const char* kNotificationTag = "me.quorvan.tessaline";

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them apart.
std::string userInfoString(const Dictionary& userInfo, const char* key)
{
    auto found = userInfo.find(key);
    return found != userInfo.end() && found->second.isString() ? found->second.stringValue() : std::string();
}

// Sounds belong to the tasks the user started on packages.
bool isPackagePipeline(const std::string& pipeline)
{
    return pipeline == ZPPipelinePackageOperation || pipeline == ZPPipelinePackageAPTInstallOperation;
}

} // namespace

// Errors of another domain, and those that already have a description, come back unchanged. For
// the rest the code is the key: code 12 looks up "12" in the "Errors" table, with a general
// sentence naming #12 as the fallback.
ZPError ZPTessaline::describedError(const ZPError& error)
{
    if (error.domain != ZPErrorDomain || !error.localizedDescription.empty())
        return error;
    // A 64-bit long needs at most 20 characters with its sign, plus the closing zero, so 32 are
    // enough.
    char code[32];
    std::snprintf(code, sizeof code, "%ld", error.code);
    std::string fallback = ZPLocalizedString("Tessaline Error #%ld. Please report the error code to Quorvan at ");
    // The number is put in by search and replace, so the translated text is never used as a printf
    // format. A translation without the placeholder is kept as it is, just without the number.
    if (auto at = fallback.find("%ld"); at != std::string::npos)
        fallback.replace(at, 3, code);
    fallback += kSupportEmail;
    fallback += " so we can provide a better description for it.";
    const std::string text = LocalizedBundle::localizedString(code, "Errors", fallback);
    // The package may be stored under either key. With neither, an empty string fills the
    // placeholder.
    std::string package = userInfoString(error.userInfo, "package");
    if (package.empty())
        package = userInfoString(error.userInfo, "packageID");
    // Only the description of the copy changes. Its user info stays, and taskDone reads the report
    // number from there.
    ZPError described = error;
    described.localizedDescription = stringWithFormatArguments(text, { package });
    return described;
}

// Sound comes first, then the error is described, checked against the last one shown, and sent to
// a card or a desktop notification as the user's setting says. Successful tasks end after their
// sound.
void ZPTessaline::taskDone(const Notification& notification)
{
    const auto& info = notification.userInfo;
    const auto successValue = info.find(ZPPipelineUserInfoSuccess);
    // A notification without the success entry counts as a failure.
    const bool success = successValue != info.end() && successValue->second.boolValue();
    const std::string pipeline = userInfoString(info, ZPPipelineUserInfoPipelineID);
    const bool sounds = TessalinePersistentPreferences::sharedInstance().boolForKey("PlaySounds") && isPackagePipeline(pipeline);
    if (success) {
        if (sounds)
            ZPSoundPlayer::shared()->play("task_success.aiff");
        return;
    }
    if (sounds)
        ZPSoundPlayer::shared()->play("task_fail.aiff");
    // A failure that brings no error object is heard at most, never shown.
    const auto errorValue = info.find(ZPPipelineUserInfoError);
    if (errorValue == info.end() || errorValue->second.isNull())
        return;
    const auto reported = errorValue->second.object<ZPError>();
    if (!reported)
        return;
    // Described before the comparison below, so that the stored error and the new one are in the
    // same form.
    const ZPError error = describedError(*reported);
    // One error is reported once, however often its end is posted; a failure reported anew (a
    // retry that fails the same way) carries a report number of its own and is shown again.
    const std::string taskID = userInfoString(info, ZPPipelineUserInfoTaskID);
    const auto number = error.userInfo.find(ZPErrorReportNumberKey);
    // Task "T7" with report number 2 gives "T7\n2", and without a number "T7\n". The line break
    // keeps the parts distinct: task "T1" with 23 and task "T12" with 3 would otherwise both read
    // "T123".
    const std::string identity = taskID + "\n" + (number != error.userInfo.end() ? number->second.stringValue() : std::string());
    {
        // Comparing and storing happen under one lock, so two threads posting the same end cannot
        // both get through. The lock is released before anything is presented. Only the latest
        // error is kept: the sequence A, B, A shows A twice.
        std::lock_guard lock(m_mutex);
        if (m_lastShownError && m_lastShownError->first == identity && m_lastShownError->second == error)
            return;
        m_lastShownError = std::make_pair(identity, error);
    }
    const std::string text = shownText(error.localizedDescription);
    if (TessalinePersistentPreferences::sharedInstance().boolForKey("ShowNotificationsInsteadOfErrorAlerts"))
        sendNotificationWithTitle(ZPLocalizedString("Error"), text, false);
    else
        presentCard(ZPLocalizedString("Error"), text, 1, "OK", "", nullptr);
}

// The permission is read and the body prepared on the calling thread; sending or presenting
// happens on the main thread. Without permission the same text appears as an alert inside the
// application.
void ZPTessaline::sendNotificationWithTitle(const std::string& title, const std::string& body, bool alsoSetsBadge)
{
    (void)alsoSetsBadge; // the desktop keeps no badge number for the application
    auto sender = ZPNotificationSender::shared();
    const auto status = sender->authorizationStatus();
    const std::string safeBody = shownText(body);
    performOnMainThread([weak = weak_from_this(), sender, status, title, safeBody] {
        // This branch works without the delegate, so a notification can still go out after the
        // delegate is gone. Only the alert below needs it.
        if (status == ZPNotificationSender::Authorization::Authorized) {
            // The desktop's notification server draws the text as it is: direction controls and
            // invisible characters (from an error, a package's or a developer's name) are written
            // out here, as the labels of the application write them out.
            if (!sender->send(kNotificationTag, escapedForLabel(title), escapedForLabel(safeBody), true, 1.0))
                ZPLog("Notification Error: %s", "the desktop's notification service cannot be reached");
            // Returns even when sending failed: the failure is logged, and no alert takes the
            // notification's place.
            return;
        }
        auto self = weak.lock();
        if (!self)
            return;
        auto alert = ui::AlertController::make(title, safeBody);
        // Captures the weak pointer and not the locked one, otherwise the alert would keep the
        // delegate alive for as long as it exists.
        alert->addAction({ ZPLocalizedString("Open News"), ui::AlertActionStyle::Default, [weak](const ui::AlertAction&) {
                              if (auto self = weak.lock())
                                  self->showNewsVC();
                          } });
        alert->addAction({ ZPLocalizedString("Cancel"), ui::AlertActionStyle::Cancel, nullptr });
        self->presentAlert(alert);
    });
}

// A response counts only while newsNotification is set; otherwise it is ignored.
void ZPTessaline::didReceiveNotificationResponse()
{
    if (newsNotification)
        showNewsVC();
}

void ZPTessaline::showNewPackagesByFollowedDeveloperAlert(const Notification& notification)
{
    // The strings are copied out before the hop to the main queue, because the notification is
    // only a reference and may be gone when the block runs.
    const std::string developer = userInfoString(notification.userInfo, "developer");
    const std::string title = userInfoString(notification.userInfo, "title");
    const std::string message = userInfoString(notification.userInfo, "message");
    Dispatch::main().async([weak = weak_from_this(), developer, title, message] {
        auto self = weak.lock();
        if (!self)
            return;
        // showDeveloperPage takes no argument, so the developer has to be stored before the card
        // can call it.
        self->setDeveloperToShow(developer);
        self->presentCard(title, message, 2, "Cancel", "Yes", [weak] {
            if (auto self = weak.lock())
                self->showDeveloperPage();
        });
    });
}

void ZPTessaline::showTessalineSetupBackupDoneAlert(const Notification& notification)
{
    const std::string title = userInfoString(notification.userInfo, "title");
    const std::string message = userInfoString(notification.userInfo, "message");
    // Runs later on the main queue, so the code that posted the notification goes on without
    // waiting for the card.
    Dispatch::main().async(weakly(this, [title, message](ZPTessaline& self) {
        self.presentCard(title, message, 1, "OK", "", nullptr);
    }));
}

void ZPTessaline::showPurchaseAlert(const Notification& notification)
{
    const std::string name = userInfoString(notification.userInfo, "name");
    const std::string url = userInfoString(notification.userInfo, "url");
    Dispatch::main().async([weak = weak_from_this(), name, url] {
        auto self = weak.lock();
        if (!self)
            return;
        auto alert = ui::AlertController::make(ZPLocalizedString("Purchase Cydia Package"),
            stringWithFormatArguments(ZPLocalizedString("\"%@\" installation failed, you haven't bought it. Do you want to open the website to purchase it?"), { name }));
        // The page opens through the delegate, so the action locks it again at the tap instead of
        // relying on the lock taken when the alert was built.
        alert->addAction({ "Yes", ui::AlertActionStyle::Default, [weak, name, url](const ui::AlertAction&) {
                              if (auto self = weak.lock())
                                  self->openWebsiteAtURL(url, name);
                          } });
        alert->addAction({ ZPLocalizedString("Cancel"), ui::AlertActionStyle::Cancel, nullptr });
        self->presentAlert(alert);
    });
}

void ZPTessaline::showLoginAlert(const Notification& notification)
{
    const std::string name = userInfoString(notification.userInfo, "name");
    const std::string location = userInfoString(notification.userInfo, "sourceLocation");
    Dispatch::main().async(weakly(this, [name, location](ZPTessaline& self) {
        // The source is looked up inside the block, on the main queue, so its name is read just
        // before the alert is built. An unknown or unnamed source is shown by its location.
        const auto source = ZPRSource::objectForPrimaryKey(Value(location));
        const std::string sourceName = source && source->name ? *source->name : location;
        auto alert = ui::AlertController::make(ZPLocalizedString("Paid Package Installation"),
            stringWithFormatArguments(ZPLocalizedString("\"%@\" installation failed, you aren't logged into \"%@\". Do you want to open the login page?"), { name, sourceName }));
        alert->addAction({ ZPLocalizedString("Yes"), ui::AlertActionStyle::Default, [location](const ui::AlertAction&) {
                              // The sign-in needs only the location and goes on without the
                              // delegate. Its result is only logged: the failed installation is
                              // not started again from here.
                              ZPRepoStoreAPI::sharedRepoStore().userSigninForSourceLocation(location, [location](bool failed, RepoStoreSigninResponse signin) {
                                  // Three things must agree for a success: the exchange worked,
                                  // the answer says so, and it carries no error.
                                  if (!failed && signin.success && !signin.error)
                                      ZPLog("Signin successful for source url (%s)", location.c_str());
                                  else
                                      ZPLog("Signin failed for source url (%s) with error: %s", location.c_str(),
                                          signin.error ? signin.error->localizedDescription.c_str() : "(null)");
                              });
                          } });
        alert->addAction({ ZPLocalizedString("Cancel"), ui::AlertActionStyle::Cancel, nullptr });
        self.presentAlert(alert);
    }));
}

void ZPTessaline::showVerboseView(const Notification&)
{
    // Each notification builds a new output screen in a navigation of its own; none is reused.
    Dispatch::main().async(weakly(this, [](ZPTessaline& self) {
        self.presentViewController(ui::NavigationController::withRoot(std::make_shared<TasksVerboseViewController>()));
    }));
}

} // namespace tessaline
