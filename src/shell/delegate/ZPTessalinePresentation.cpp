// What the screens ask the delegate to put on top of whatever is shown.

#include "shell/ZPTessaline.h"

#include "framework/callbacks/WeakCall.h"
#include "manage/DeveloperDetailsViewController.h"
#include "account/news/NewsViewController.h"
#include "details/package/PackageDetailsViewController.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "details/web/WebViewViewController.h"
#include "engine/apt/ZPAPTManager.h"
#include "debian/VersionCompare.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/image/Image.h"
#include "platform/Strings.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "kit/extensions/ZPRemoteImage.h"
#include "webservices/maker/ZPDirectories.h"

#include <algorithm>
#include <set>
#include <utility>

namespace tessaline {

namespace {

// A package share carries at most this many screenshots, each of at most this many bytes.
constexpr std::size_t kMaximumSharedScreenshots = 20;
// This is 16,777,216 bytes for one picture, so with 20 pictures the two limits together allow 320
// MiB.
constexpr std::int64_t kMaximumSharedImageBytes = 16 * 1024 * 1024;
// How long a package's share sheet waits for its screenshots: then it shows with those that
// have arrived, whatever the others' servers still do.
constexpr double kSharedScreenshotsWaitSeconds = 10;

// Replaces every occurrence of a text, which must not be empty. The search goes on behind the
// inserted text, so a replacement that contains the searched text is not expanded again. "My App
// Pro" with " " and "+" gives "My+App+Pro".
std::string replaceAll(std::string text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

} // namespace

// Finds the controller that can present something now: the one the root is presenting, or the root
// itself if there is none or it is on its way out. It looks one level deep and gives null without
// a window or a root, so callers have to test the result.
std::shared_ptr<ui::ViewController> ZPTessaline::presentingViewController() const
{
    auto root = window ? window->rootViewController() : nullptr;
    if (!root)
        return nullptr;
    auto presented = root->presentedViewController();
    if (presented && !presented->isBeingDismissed())
        return presented;
    return root;
}

// Shows a controller on top of the current screen and can be called from any thread. The presenter
// is looked up inside the main-thread block, so it fits the state at that moment and not at the
// time of the call. Without a delegate or a screen the controller is dropped silently.
void ZPTessaline::presentViewController(const std::shared_ptr<ui::ViewController>& controller)
{
    if (!controller)
        return;
    performOnMainThread([weak = weak_from_this(), controller] {
        auto self = weak.lock();
        auto on = self ? self->presentingViewController() : nullptr;
        if (!on)
            return;
        // Alerts get the palette's tint here, just before they are shown, so the colour is the
        // current one.
        if (auto alert = std::dynamic_pointer_cast<ui::AlertController>(controller)) {
            alert->view()->setTintColor(ZPPaletteManager::sharedPaletteManager().tintColor());
        }
        on->presentViewController(controller, true);
    });
}

// Like presentViewController, but the caller may name the presenter, and a missing screen is
// logged instead of passed over. Alerts that come this way do not get the palette's tint.
void ZPTessaline::presentAlert(const std::shared_ptr<ui::AlertController>& alert, const std::shared_ptr<ui::ViewController>& on)
{
    performOnMainThread([weak = weak_from_this(), alert, on] {
        auto self = weak.lock();
        // A presenter named by the caller is kept alive by the block and works even if the
        // delegate is gone. The delegate is needed only for the fallback.
        auto target = on ? on : (self ? self->presentingViewController() : nullptr);
        if (target)
            target->presentViewController(alert, true);
        else
            ZPLog("No screen to show the alert \"%s\" on", alert->title().c_str());
    });
}

// Shows a card with a title, a message and up to the given buttons' texts and action, all copied
// into the block so the caller's strings may go away.
void ZPTessaline::presentCard(const std::string& title, const std::string& message, int buttons, const std::string& closeText,
    const std::string& otherText, std::function<void()> otherAction)
{
    performOnMainThread([weak = weak_from_this(), title, message, buttons, closeText, otherText, otherAction] {
        auto self = weak.lock();
        auto on = self ? self->presentingViewController() : nullptr;
        // The screen is tested before the card is made, so without one neither the card nor its
        // action is ever used.
        if (!on)
            return;
        auto card = ErrorViewController::make();
        card->setDelegate(self);
        card->showWithTitle(title, message, buttons, closeText, otherText, otherAction);
        card->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
        on->presentViewController(card, true);
    });
}

// Hands over to the tab bar and does nothing if the tab controller is of another type. There is no
// switch to the main thread here, unlike in the presenting methods above, so the caller has to be
// on the right one.
void ZPTessaline::presentQueue()
{
    if (auto tabBar = std::dynamic_pointer_cast<ZPTabBarController>(tabController()))
        tabBar->presentQueue();
}

void ZPTessaline::presentTasks()
{
    if (auto tabBar = std::dynamic_pointer_cast<ZPTabBarController>(tabController()))
        tabBar->presentTasks();
}

// Opens a web page in a closable browser, with the address itself as the title. An absent address
// is ignored.
void ZPTessaline::openURLInSafariVC(const std::optional<std::string>& url)
{
    if (!url)
        return;
    performOnMainThread([weak = weak_from_this(), url = *url] {
        auto self = weak.lock();
        // The root presents the browser directly here. This does not go through
        // presentingViewController, so a controller already on top of the root is not considered.
        auto root = self && self->window ? self->window->rootViewController() : nullptr;
        if (!root)
            return;
        auto browser = std::make_shared<WebViewViewController>();
        browser->setViewTitle(url);
        browser->setWebsiteURL(url);
        browser->setIsPresented(true);
        root->presentViewController(closableNavigation(browser), true);
    });
}

// The browser is built on the calling thread, and only the presentation is moved to the main
// thread by presentViewController.
void ZPTessaline::openWebsiteAtURL(const std::string& url, const std::string& packageName)
{
    auto browser = std::make_shared<WebViewViewController>();
    browser->setViewTitle(stringWithFormatArguments(ZPLocalizedString("%@'s website"), { packageName }));
    browser->setWebsiteURL(url);
    browser->setIsPresented(true);
    presentViewController(closableNavigation(browser));
}

// The identifier is passed on without a look-up here, so an unknown one still opens the screen.
void ZPTessaline::presentPackageDetails(const std::string& identifier)
{
    auto details = std::make_shared<PackageDetailsViewController>();
    details->setPackageIdentifier(identifier);
    details->setIsComingFromURLScheme(true);
    presentViewController(ui::NavigationController::withRoot(details));
}

void ZPTessaline::showNewsVC()
{
    // In a bar of its own, for the close item.
    presentViewController(closableNavigation(std::make_shared<NewsViewController>()));
}

// Looks up the developer named by developerToShow and shows the first match, or falls back to the
// search tab. The name is copied into the callbacks, so a later change of developerToShow does not
// affect an answer still under way.
void ZPTessaline::showDeveloperPage()
{
    const std::string name = developerToShow();
    std::weak_ptr<ZPTessaline> weak = weak_from_this();
    // This look-up's own answer: another screen's search must not decide whom this one shows.
    ZPSearchDeveloper::instance().searchDevelopers(name, [weak, name](std::optional<std::vector<ZPDeveloperProfile>> answer) {
        // A failed look-up (no answer) and an empty result are treated alike: both give an empty
        // list and lead to the fallback.
        performOnMainThread(weakly(weak, [name, found = answer.value_or(std::vector<ZPDeveloperProfile>())](ZPTessaline& self) {
            if (!found.empty()) {
                auto screen = std::make_shared<DeveloperDetailsViewController>();
                screen->setDeveloperProfile(found.front());
                screen->setIsShownModally(true);
                self.presentViewController(closableNavigation(screen));
                return;
            }
            // The name is stored before the tab is switched, so it is already in place when that
            // tab comes up.
            TessalinePersistentPreferences::sharedInstance().setObject("SearchDeveloper", name);
            if (auto tabBar = std::dynamic_pointer_cast<ui::TabBarController>(self.tabController()))
                tabBar->setSelectedIndex(4);
        }));
    });
}

// Builds the action sheet for one package. Reinstall, uninstall and the hold switch appear only
// for an installed package, and the version choice only if versions are available. Sharing and
// cancelling are always offered. An unknown identifier shows nothing.
void ZPTessaline::presentOptions(const std::string& identifier)
{
    auto& packages = ZPRPackages::sharedPackages();
    const auto package = packages.packageWithIdentifier(identifier);
    if (!package)
        return;
    auto sheet = ui::AlertController::make(ZPLocalizedString("What would you like to do?"), "", ui::AlertControllerStyle::ActionSheet);
    std::weak_ptr<ZPTessaline> weak = weak_from_this();
    // An unknown installed state counts as not installed.
    const bool installed = package->isInstalled.value_or(false);
    if (installed) {
        const auto installedVersion = package->installedVersion;
        sheet->addAction({ ZPLocalizedString("Reinstall"), ui::AlertActionStyle::Default, [weak, identifier, installedVersion](const ui::AlertAction&) {
                              // The package is queued first and the queue shown afterwards, so the
                              // new entry is in it. The version is the one installed when the
                              // sheet was built. Queueing does not depend on the delegate, only
                              // showing the queue does.
                              ZPRPackages::sharedPackages().setPackage(identifier, true, installedVersion, ZPQueueOperationReinstall);
                              if (auto self = weak.lock())
                                  self->presentQueue();
                          } });
        sheet->addAction({ ZPLocalizedString("Uninstall"), ui::AlertActionStyle::Default, [weak, identifier](const ui::AlertAction&) {
                              ZPRPackages::sharedPackages().setPackage(identifier, true, std::nullopt, ZPQueueOperationUninstall);
                              if (auto self = weak.lock())
                                  self->presentQueue();
                          } });
        // The state is read once, so the label and the action agree even if the hold changes while
        // the sheet is open: a held package offers "Show Updates" and is released, any other
        // offers "Ignore Updates" and is held.
        const bool held = package->isHeld.value_or(false);
        sheet->addAction({ ZPLocalizedString(held ? "Show Updates" : "Ignore Updates"), ui::AlertActionStyle::Default,
            [weak, identifier, held](const ui::AlertAction&) {
                // The hold is changed off the main thread, and checkStatusFile is called on that
                // same thread only after the change has returned.
                performOnBackgroundThread([weak, identifier, held] {
                    if (held)
                        ZPAPTManager::unhold(identifier, nullptr);
                    else
                        ZPAPTManager::hold(identifier, nullptr);
                    if (auto self = weak.lock())
                        self->checkStatusFile();
                });
            } });
    }
    if (!package->availableVersions.empty())
        sheet->addAction({ ZPLocalizedString("Select Version"), ui::AlertActionStyle::Default, weakly(weak, [identifier](ZPTessaline& self, const ui::AlertAction&) {
                              self.showVersionSelectionMenuForIdentifier(identifier);
                          }) });
    sheet->addAction({ stringWithFormatArguments(ZPLocalizedString("Share %@"), { package->name.value_or(identifier) }), ui::AlertActionStyle::Default,
        weakly(weak, [identifier](ZPTessaline& self, const ui::AlertAction&) {
            self.sharePackage(identifier);
        }) });
    sheet->addAction({ ZPLocalizedString("Cancel"), ui::AlertActionStyle::Cancel, nullptr });
    presentViewController(sheet);
}

// Offers each available version of a package once and queues the chosen one through
// queuePackageWithIdentifier. If no record carries a version, the sheet holds nothing but the
// cancel item.
void ZPTessaline::showVersionSelectionMenuForIdentifier(const std::string& identifier)
{
    const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(identifier);
    if (!package)
        return;
    // An empty name falls back to the identifier just as a missing one does.
    const std::string name = package->name && !package->name->empty() ? *package->name : identifier;
    std::vector<std::string> versions;
    for (const auto& record : package->availableVersions)
        if (record.version && std::find(versions.begin(), versions.end(), *record.version) == versions.end())
            versions.push_back(*record.version);
    // Sorts in ascending order by version rules. Plain text order would put "1.10" before "1.9".
    std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) { return VersionCompare::compareVersion(a, b) < 0; });
    auto sheet = ui::AlertController::make(ZPLocalizedString("Select Version"),
        stringWithFormatArguments(ZPLocalizedString("Select the version of %@ you would like to install."), { name }), ui::AlertControllerStyle::ActionSheet);
    std::weak_ptr<ZPTessaline> weak = weak_from_this();
    for (const auto& version : versions)
        sheet->addAction({ version, ui::AlertActionStyle::Default, weakly(weak, [identifier, version](ZPTessaline& self, const ui::AlertAction&) {
                              self.queuePackageWithIdentifier(identifier, version);
                          }) });
    sheet->addAction({ ZPLocalizedString("Cancel"), ui::AlertActionStyle::Cancel, nullptr });
    presentViewController(sheet);
}

// Builds the text that recommends a source. A location that is not in the database still gives a
// usable text, with the location standing in for the name and an empty maintainer.
std::string ZPTessaline::shareTextForSource(const std::string& location)
{
    const auto source = ZPRSource::objectForPrimaryKey(Value(location));
    const std::string name = source && source->name ? *source->name : location;
    const std::string maintainer = source && source->maintainer ? *source->maintainer : "";
    return stringWithFormatArguments(ZPLocalizedString("Check out the source \"%@\" maintained by %@ on Tessaline!%@(Add the source : tessaline://add/repo=%@)"),
        { name, maintainer, "\n", location });
}

// Builds the text that recommends a package, with a link that names it. An unknown identifier
// gives an empty text.
std::string ZPTessaline::shareTextForPackage(const std::string& identifier)
{
    const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(identifier);
    if (!package)
        return {};
    const auto source = ZPRSource::objectForPrimaryKey(Value(package->sourceLocation.value_or("")));
    // If the package's source is no longer in the database, this wording takes the place of both
    // its name and its location, in the sentence and in the link.
    const std::string removed = ZPLocalizedString("(Removed source)");
    const std::string sourceName = source ? source->name.value_or(source->location) : removed;
    const std::string sourceLocation = source ? source->location : removed;
    const std::string name = package->name.value_or(identifier);
    // The seven arguments follow the order of the placeholders, and the line break is the fourth.
    // The name appears twice: as it is in the sentence, and with "+" for spaces in the link, so
    // "Foo Bar" becomes "name=Foo+Bar".
    return stringWithFormatArguments(ZPLocalizedString("Check out \"%@\" by %@ from the source \"%@\" on Tessaline !%@(See the package : "
                                  "tessaline://show/shared=Tessaline&name=%@&bundleid=%@&repo=%@)"),
        { name, package->maintainer.value_or(""), sourceName, "\n", replaceAll(name, " ", "+"), package->identifier, sourceLocation });
}

void ZPTessaline::shareAllSources()
{
    std::string text;
    for (const auto& source : ZPRSource::allObjects()) {
        // The break goes before each location except the first, so the list has no empty line at
        // its end.
        if (!text.empty())
            text += "\n";
        text += source.location;
    }
    // The presenter is used directly, without a switch of threads, so this and the two share
    // methods below belong on the main thread.
    if (auto on = presentingViewController())
        ui::presentShareSheet(on, text, ZPLocalizedString("All Sources"));
}

void ZPTessaline::shareSourceWithLocation(const std::string& location)
{
    const auto source = ZPRSource::objectForPrimaryKey(Value(location));
    const std::string name = source && source->name ? *source->name : location;
    if (auto on = presentingViewController())
        ui::presentShareSheet(on, shareTextForSource(location), ZPLocalizedString("Share") + " " + name);
}

// Collects text, icon and screenshots in one Share object that the fetch callbacks and the timer
// hold together. Its fields have no lock, so those callbacks, the timer and this method must all
// run on the same thread.
void ZPTessaline::sharePackage(const std::string& identifier)
{
    const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(identifier);
    if (!package)
        return;
    // The text, the package's icon and its screenshots. The screenshots are fetched first (each
    // within a size limit, the answers that are no picture left out) and the sheet shows once
    // the last one has answered, or after a bounded wait with those that have, without holding
    // the window up meanwhile.
    struct Share {
        std::string text;
        std::string title;
        std::vector<ui::SharedPicture> pictures;
        std::vector<ui::Image> screenshots;
        std::size_t waiting = 0;
        bool shown = false;
    };
    auto share = std::make_shared<Share>();
    share->text = shareTextForPackage(identifier);
    share->title = package->name.value_or(identifier);
    const Image icon = ZPRPackages::iconForIdentifier(identifier);
    share->pictures.push_back({ ZPLocalizedString("Icon"), ui::Image(icon.qImage()) });
    std::vector<std::string> locations;
    for (const auto& location : package->screenshots)
        if (locations.size() < kMaximumSharedScreenshots)
            locations.push_back(location);
    std::weak_ptr<ZPTessaline> weak = weak_from_this();
    auto present = [weak, share] {
        // Both the last answer and the timer may call this, and the first one wins. The mark is
        // set before a screen is looked for, so a share without a screen is not tried again.
        if (std::exchange(share->shown, true))
            return;
        auto self = weak.lock();
        auto on = self ? self->presentingViewController() : nullptr;
        if (!on)
            return;
        // Numbers go only to pictures that arrived. If the second of three is missing, the first
        // and third become "Screenshot 1" and "Screenshot 2".
        int number = 0;
        for (const auto& screenshot : share->screenshots)
            if (!screenshot.isEmpty())
                share->pictures.push_back({ stringWithFormatArguments(ZPLocalizedString("Screenshot %@"), { std::to_string(++number) }), screenshot });
        ui::presentShareSheet(on, share->text, share->title, share->pictures);
    };
    // Each answer is stored at its own position, so the pictures keep the package's order
    // whichever server is fastest.
    share->screenshots.resize(locations.size());
    for (std::size_t position = 0; position < locations.size(); ++position) {
        // The request is counted before it starts, so its answer always finds itself in the count.
        // If the fetch is refused, the count is taken back below.
        ++share->waiting;
        // A location that is no web address answers at once, with nothing.
        if (!fetchRemoteImage(locations[position], kMaximumSharedImageBytes, [share, position, present](ui::Image image) {
                // Answers that come after the sheet was shown are dropped, since its list of
                // pictures has already been handed over.
                if (share->shown)
                    return;
                share->screenshots[position] = std::move(image);
                if (--share->waiting == 0)
                    present();
            }, kSharedScreenshotsWaitSeconds))
            --share->waiting;
    }
    // With no screenshot to wait for, the sheet shows at once with the icon alone. Otherwise the
    // timer sets the upper limit, and its call does nothing if the answers were quicker.
    if (share->waiting == 0)
        present();
    else
        performAfterWithBlock(kSharedScreenshotsWaitSeconds, present);
}

} // namespace tessaline
