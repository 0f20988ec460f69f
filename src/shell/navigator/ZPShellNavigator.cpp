/*
 * Builds the application's screens and passes application-wide requests on to the shared delegate.
 * The screen builders create a controller, fill in its data and return it as a plain
 * ui::ViewController; showing it is left to the caller, who needs no knowledge of the concrete
 * class. The action methods look the delegate up anew on each call and keep no pointer to it.
 * While there is no delegate, most of them do nothing or answer false or null, so they can be
 * called before it exists or after it is gone.
 */
#include "shell/navigator/ZPShellNavigator.h"

#include "account/AccountPlistViewController.h"
#include "account/AllReviewsViewController.h"
#include "account/ContactDeveloperViewController.h"
#include "account/LeaveReviewViewController.h"
#include "account/LoginViewController.h"
#include "account/news/NewsViewController.h"
#include "app/restore/TessalineSetupRestorationViewController.h"
#include "app/settings/SettingsPlistViewController.h"
#include "app/theme/DarkmodeViewController.h"
#include "browse/SearchedRepoViewController.h"
#include "browse/SubcategoriesViewController.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPPackageRecords.h"
#include "details/changelog/ChangelogViewController.h"
#include "details/package/PackageDetailsViewController.h"
#include "details/web/WebDepictionViewController.h"
#include "details/web/WebViewViewController.h"
#include "manage/DeveloperDetailsViewController.h"
#include "manage/FollowedDevelopersViewController.h"
#include "manage/InstalledFilesViewController.h"
#include "manage/OnlineRepositoriesViewController.h"
#include "manage/PackagesTableViewController.h"
#include "manage/PackagesWishlistViewController.h"
#include "manage/RepoTransferViewController.h"
#include "manage/SourceViewController.h"
#include "app/queue/TasksVerboseViewController.h"
#include "shell/ZPTessaline.h"
#include "shell/delegate/ZPDesktopServices.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "webservices/maker/ZPDirectories.h"

namespace tessaline {

// MARK: - Screens to push

std::shared_ptr<ui::ViewController> ZPShellNavigator::packageScreen(const std::string& identifier, bool followSourceSetting)
{
    // An identifier that is not in the database gives null, so callers must check the result
    // before pushing it.
    auto package = ZPRPackage::objectForPrimaryKey(Value(identifier));
    if (!package)
        return nullptr;
    // The web page replaces the native details only if the caller asks for the setting to be
    // followed, the package names a source, that source is found, and its seeOriginalDepictions is
    // set to true. An unset value counts as false. In each other case the native details are
    // built.
    if (followSourceSetting && package->sourceLocation) {
        auto source = ZPRSource::objectForPrimaryKey(Value(*package->sourceLocation));
        if (source && source->seeOriginalDepictions.value_or(false)) {
            auto web = std::make_shared<WebDepictionViewController>();
            // A package without a website still gets the web screen, with an empty address and its
            // identifier.
            web->setWebsiteURL(package->website.value_or(""));
            web->setPackageIdentifier(package->identifier);
            return web;
        }
    }
    auto details = std::make_shared<PackageDetailsViewController>();
    details->setPackageIdentifier(package->identifier);
    // The identifier stands in only for a missing name. A name that is present but empty is used
    // as it is.
    details->setTitle(package->name.value_or(package->identifier));
    return details;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::packageListScreen(const ZPPackageList& list)
{
    auto screen = std::make_shared<PackagesTableViewController>();
    // Only the filters present in the list are passed on; the screen keeps its own defaults for
    // the others. A list with just a category and a search, for example, sets those two and leaves
    // source, subcategory and maintainer untouched. The title is set in each case.
    if (list.category)
        screen->setCategory(*list.category);
    if (list.subcategory)
        screen->setSubcategory(*list.subcategory);
    if (list.sourceLocation)
        screen->setSourceLocation(*list.sourceLocation);
    if (list.search)
        screen->setSearch(*list.search);
    if (list.maintainer)
        screen->setMaintainer(*list.maintainer);
    screen->setTitle(list.title);
    return screen;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::wishlistScreen()
{
    return std::make_shared<PackagesWishlistViewController>();
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::installedFilesScreen(const std::string& identifier)
{
    auto screen = std::make_shared<InstalledFilesViewController>();
    // The identifier is not checked against the database here, unlike in packageScreen, so this
    // never returns null.
    screen->setPackageIdentifier(identifier);
    return screen;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::developerScreen(const ZPDeveloperProfile& profile, const std::optional<ui::Image>& avatar)
{
    auto page = std::make_shared<DeveloperDetailsViewController>();
    page->setDeveloperProfile(profile);
    // Without an avatar the setter is not called, which leaves the page with its own initial
    // picture.
    if (avatar)
        page->setImg(avatar);
    return page;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::followedDevelopersScreen()
{
    return std::make_shared<FollowedDevelopersViewController>();
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::contactDeveloperScreen(const ZPDeveloperContact& contact)
{
    auto screen = std::make_shared<ContactDeveloperViewController>();
    // The contact's fields are handed over as they are. Nothing here checks that there is an
    // address or account to write to.
    screen->setDeveloperAvatar(contact.avatar);
    screen->setDeveloperName(contact.name);
    screen->setEmail(contact.email);
    screen->setPackageName(contact.packageName);
    screen->setTwitter(contact.twitter);
    screen->setDonateLink(contact.donateLink);
    return screen;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::reviewsScreen(const std::string& identifier, const std::string& maintainer)
{
    auto list = std::make_shared<AllReviewsViewController>();
    list->setPackageIdentifier(identifier);
    list->setMaintainer(maintainer);
    return list;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::reviewScreen(const ZPReviews& review, const std::string& maintainer)
{
    auto full = std::make_shared<FullReviewViewController>();
    full->setReview(review);
    full->setMaintainer(maintainer);
    return full;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::reviewFormScreen(const std::string& identifier, const std::shared_ptr<LeaveReviewDelegate>& delegate)
{
    auto form = std::make_shared<LeaveReviewViewController>();
    form->setPackageIdentifier(identifier);
    form->setDelegate(delegate);
    return form;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::sourceScreen(const std::string& location, bool presented)
{
    auto info = std::make_shared<SourceViewController>();
    info->setSourceLocation(location);
    // The flag tells the screen how it is going to be shown; it does not present it. A caller that
    // passes true still has to do the presenting.
    if (presented)
        info->setIsPresented(true);
    return info;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::sourceCategoriesScreen(const std::string& location)
{
    auto categories = std::make_shared<SubcategoriesViewController>();
    // The special category and the location belong together: the first asks for the packages of a
    // source, the second says which source.
    categories->setCategory(kCategorySpecial_SourcePackages);
    categories->setSourceLocation(location);
    return categories;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::sourceDirectoryScreen(const std::string& title)
{
    auto directory = std::make_shared<OnlineRepositoriesViewController>();
    directory->setTitle(title);
    return directory;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::directorySourceScreen(const ZPSearchedRepo& repository, const std::optional<ui::Image>& icon)
{
    auto page = std::make_shared<SearchedRepoViewController>();
    page->setSearchedRepo(repository);
    // The icon is passed on even when it is empty, unlike the avatar in developerScreen.
    page->setRepoIcon(icon);
    return page;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::webPageScreen(const std::string& title, const std::string& url, bool presented)
{
    auto browser = std::make_shared<WebViewViewController>();
    browser->setViewTitle(title);
    browser->setWebsiteURL(url);
    // Set only for a page that will be presented; a pushed one keeps the controller's default.
    if (presented)
        browser->setIsPresented(true);
    return browser;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::newsScreen()
{
    return std::make_shared<NewsViewController>();
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::changelogScreen(bool largeTitles)
{
    auto notes = std::make_shared<ChangelogViewController>();
    // False means that the controller's default stays, not that large titles are switched off.
    if (largeTitles)
        notes->setOverrideLargeTitles(true);
    return notes;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::accountScreen(const ui::Image& avatar)
{
    auto account = std::make_shared<AccountPlistViewController>();
    account->setAvatarImage(avatar);
    return account;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::settingsScreen()
{
    return std::make_shared<SettingsPlistViewController>();
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::signInScreen(bool fromSettings, std::function<void()> dismissed)
{
    auto login = std::make_shared<LoginViewController>();
    // The dismissed handler is used only for a sign-in from the settings. In the other case it is
    // dropped, so a caller must not wait for it.
    if (fromSettings) {
        login->isInvokedFromSettings = true;
        login->dismissCompletion = std::move(dismissed);
    }
    return login;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::appearanceScreen()
{
    return std::make_shared<DarkmodeViewController>();
}

// The result has two shapes: the bare import screen, or the same screen inside a navigation when
// it comes from the settings. Callers should treat it as a plain view controller and not cast it
// to the import screen.
std::shared_ptr<ui::ViewController> ZPShellNavigator::sourceImportScreen(bool fromSettings)
{
    auto transfer = std::make_shared<RepoTransferViewController>();
    if (!fromSettings)
        return transfer;
    transfer->setIsInvokedFromSettings(true);
    // From the settings the import is optional: it has a way out.
    auto navigation = closableNavigation(transfer);
    // The style goes on the navigation and not on the import screen, because the outer controller
    // is the one that gets presented.
    navigation->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
    return navigation;
}

std::shared_ptr<ui::ViewController> ZPShellNavigator::restorationScreen(ZPRestoreSelection sources, ZPRestoreSelection packages)
{
    auto restoration = std::make_shared<TessalineSetupRestorationViewController>();
    // Both selections arrive by value and are moved into the screen, so a caller that moves them
    // in as well avoids copying them.
    restoration->setSourcesToRestoreDict(std::move(sources));
    restoration->setPackagesToRestoreDict(std::move(packages));
    return restoration;
}

// MARK: - What the application does

void ZPShellNavigator::queuePackage(const std::string& identifier, const std::optional<std::string>& version, std::any button)
{
    // Returns before a paid package is settled, since sign-in and purchase answer later. Without a
    // delegate the request is dropped and the caller is not told.
    if (auto delegate = ZPTessaline::sharedTessaline())
        delegate->queuePackageWithIdentifier(identifier, version, std::move(button));
}

void ZPShellNavigator::presentQueue()
{
    if (auto delegate = ZPTessaline::sharedTessaline())
        delegate->presentQueue();
}

// On false nothing was presented and the presented callback will not be called, so a caller must
// do any follow-up work itself.
bool ZPShellNavigator::presentTaskOutput(std::function<void()> presented)
{
    auto delegate = ZPTessaline::sharedTessaline();
    // The delegate can exist while its tab controller does not. Both cases end in the same null
    // check.
    auto root = delegate ? delegate->tabController() : nullptr;
    if (!root)
        return false;
    root->presentViewController(ui::NavigationController::withRoot(std::make_shared<TasksVerboseViewController>()), true, std::move(presented));
    return true;
}

void ZPShellNavigator::presentPackageOptions(const std::string& identifier)
{
    if (auto delegate = ZPTessaline::sharedTessaline())
        delegate->presentOptions(identifier);
}

// True means that the alert was handed to the delegate, not that it is already on the screen.
bool ZPShellNavigator::presentAlert(const std::shared_ptr<ui::AlertController>& alert)
{
    auto delegate = ZPTessaline::sharedTessaline();
    if (!delegate)
        return false;
    delegate->presentAlert(alert);
    return true;
}

bool ZPShellNavigator::presentScreen(const std::shared_ptr<ui::ViewController>& screen)
{
    auto delegate = ZPTessaline::sharedTessaline();
    // The delegate alone is not enough: there must also be a controller to present from. The order
    // of the two tests keeps a null delegate from being used.
    if (!delegate || !delegate->presentingViewController())
        return false;
    delegate->presentViewController(screen);
    return true;
}

// Null means either no delegate or nothing to present from, the same two cases in which
// presentScreen answers false.
std::shared_ptr<ui::ViewController> ZPShellNavigator::frontScreen()
{
    auto delegate = ZPTessaline::sharedTessaline();
    return delegate ? delegate->presentingViewController() : nullptr;
}

void ZPShellNavigator::showSearchTab()
{
    auto delegate = ZPTessaline::sharedTessaline();
    // A missing delegate, a missing tab controller and a root that is not a tab bar all make the
    // cast null, and the call then does nothing. The index comes from ZPTabBarController, so it
    // stays right if the tabs are reordered there along with the constant.
    if (auto tabs = std::dynamic_pointer_cast<ui::TabBarController>(delegate ? delegate->tabController() : nullptr))
        tabs->setSelectedIndex(ZPTabBarController::kSearchTab);
}

void ZPShellNavigator::shareAllSources()
{
    if (auto delegate = ZPTessaline::sharedTessaline())
        delegate->shareAllSources();
}

void ZPShellNavigator::shareSource(const std::string& location)
{
    if (auto delegate = ZPTessaline::sharedTessaline())
        delegate->shareSourceWithLocation(location);
}

void ZPShellNavigator::sharePackage(const std::string& identifier)
{
    if (auto delegate = ZPTessaline::sharedTessaline())
        delegate->sharePackage(identifier);
}

void ZPShellNavigator::rereadPackageStatus()
{
    // The one action that still does its work without a delegate: the records then read the status
    // file directly. Dropping the call would leave the package records behind the system's state.
    if (auto delegate = ZPTessaline::sharedTessaline())
        delegate->checkStatusFile();
    else
        ZPPackageRecords::checkStatusFile();
}

void ZPShellNavigator::rebuildInterface()
{
    if (auto delegate = ZPTessaline::sharedTessaline())
        delegate->reinitializeApplication();
}

void ZPShellNavigator::setBadgeNumber(long number)
{
    // The badge is set directly and not through the delegate, so this works before the delegate
    // exists.
    ZPApplicationBadge::setNumber(number);
}

} // namespace tessaline
