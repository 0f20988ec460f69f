#pragma once
// How a screen opens another screen, and asks the application for what only it can do.
//
// Screens live side by side in folders that never include one another: a package list that
// opens a package, a developer page that opens a web page, the account screen that opens the
// settings all go through this interface, which the shell implements with the concrete
// screens. Methods named `...Screen` return the screen to push; the caller pushes it on its own
// navigation stack (or presents it). Methods named `present...`, `show...`, `share...` and
// `queue...` are done by the application itself.

#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Image.h"
#include "platform/ui/ViewController.h"

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline {

struct ZPDeveloperProfile;
struct ZPReviews;
struct ZPSearchedRepo;

// "UpdateQueueStateNotification-" and the package identifier: posted when a package enters or
// leaves the queue, so every control showing it follows.
std::string ZPUpdateQueueStateNotificationName(const std::string& identifier);

// One checklist of a backup's restoration, in the order its rows show: an entry's key and
// whether it is ticked.
using ZPRestoreSelection = std::vector<std::pair<std::string, bool>>;

// Told by the review form once it closes.
class LeaveReviewDelegate {
public:
    virtual ~LeaveReviewDelegate() = default;
    // After a post attempt, once the form has closed.
    virtual void updateRatingInfo() = 0;
    // Instead of posting, when the title or text names a problem.
    virtual void showReviewWarningWithTitle(const std::string& title, const std::string& text, std::optional<std::int64_t> rate) = 0;
};

// Told by the queue's confirmation when the queue changed, so the list that opened it redraws.
class PackagesConfirmationViewControllerDelegate {
public:
    virtual ~PackagesConfirmationViewControllerDelegate() = default;
    virtual void updateUI() = 0;
};

// The keys of the package lists that are no section of their own (the store names the rest).
inline constexpr const char* kCategorySpecial_UpdatedPackages = "Updated Packages";
inline constexpr const char* kCategorySpecial_NewPackages = "__NEW_PACKAGES__";
inline constexpr const char* kCategorySpecial_NewPackagesVersions = "New Versions";
inline constexpr const char* kCategorySpecial_SourcePackages = "__SOURCE_PACKAGES__";
inline constexpr const char* kCategorySpecial_Search = "Search";
inline constexpr const char* kCategorySpecial_SileoPackages = "Purchased Packages";

// What a package list shows: a category (one of the fixed lists' keys or a section name),
// narrowed to a subcategory, a source, a search or a maintainer.
struct ZPPackageList {
    std::string title;
    std::optional<std::string> category;
    std::optional<std::string> subcategory;
    std::optional<std::string> sourceLocation;
    std::optional<std::string> search;
    std::optional<std::string> maintainer;

    // The list of one category (or one of the special lists), under `title`.
    static ZPPackageList ofCategory(std::string title, std::optional<std::string> category)
    {
        ZPPackageList list;
        list.title = std::move(title);
        list.category = std::move(category);
        return list;
    }
};

// What the developer contact screen shows for a package's author.
struct ZPDeveloperContact {
    std::string name;
    std::optional<ui::Image> avatar;
    std::string email;
    std::string packageName;
    std::string twitter;
    std::string donateLink;
};

class ZPNavigator {
public:
    virtual ~ZPNavigator();

    // The process's navigator: set by the application at start (and by test environments).
    // Null before that; callers then open nothing.
    static std::shared_ptr<ZPNavigator> shared();
    static void setShared(std::shared_ptr<ZPNavigator> navigator);

    // --- Screens to push ---------------------------------------------------------------------
    // A package's screen: its web depiction when `followSourceSetting` and its source asks for
    // original depictions, else the native details. Null when no package has the identifier.
    virtual std::shared_ptr<ui::ViewController> packageScreen(const std::string& identifier, bool followSourceSetting) = 0;
    virtual std::shared_ptr<ui::ViewController> packageListScreen(const ZPPackageList& list) = 0;
    virtual std::shared_ptr<ui::ViewController> wishlistScreen() = 0;
    virtual std::shared_ptr<ui::ViewController> installedFilesScreen(const std::string& identifier) = 0;
    virtual std::shared_ptr<ui::ViewController> developerScreen(const ZPDeveloperProfile& profile, const std::optional<ui::Image>& avatar) = 0;
    virtual std::shared_ptr<ui::ViewController> followedDevelopersScreen() = 0;
    virtual std::shared_ptr<ui::ViewController> contactDeveloperScreen(const ZPDeveloperContact& contact) = 0;
    virtual std::shared_ptr<ui::ViewController> reviewsScreen(const std::string& identifier, const std::string& maintainer) = 0;
    // One review in full, with its reply.
    virtual std::shared_ptr<ui::ViewController> reviewScreen(const ZPReviews& review, const std::string& maintainer) = 0;
    // The form that posts a review of the package; `delegate` hears how it went.
    virtual std::shared_ptr<ui::ViewController> reviewFormScreen(const std::string& identifier, const std::shared_ptr<LeaveReviewDelegate>& delegate) = 0;
    // A source's details; `presented` when it is shown in a sheet of its own.
    virtual std::shared_ptr<ui::ViewController> sourceScreen(const std::string& location, bool presented) = 0;
    // A source's categories, as its row in the sources list opens them.
    virtual std::shared_ptr<ui::ViewController> sourceCategoriesScreen(const std::string& location) = 0;
    // The directory of public sources, and one of its entries.
    virtual std::shared_ptr<ui::ViewController> sourceDirectoryScreen(const std::string& title) = 0;
    virtual std::shared_ptr<ui::ViewController> directorySourceScreen(const ZPSearchedRepo& repository, const std::optional<ui::Image>& icon) = 0;
    // The in-application browser; `presented` when it is shown in a sheet of its own.
    virtual std::shared_ptr<ui::ViewController> webPageScreen(const std::string& title, const std::string& url, bool presented) = 0;
    virtual std::shared_ptr<ui::ViewController> newsScreen() = 0;
    // The release notes; `largeTitles` for the sheet shown once after an update.
    virtual std::shared_ptr<ui::ViewController> changelogScreen(bool largeTitles) = 0;
    virtual std::shared_ptr<ui::ViewController> accountScreen(const ui::Image& avatar) = 0;
    virtual std::shared_ptr<ui::ViewController> settingsScreen() = 0;
    // The sign-in; `fromSettings` when it closes back to what opened it (then `dismissed` runs).
    virtual std::shared_ptr<ui::ViewController> signInScreen(bool fromSettings, std::function<void()> dismissed) = 0;
    // The first-launch appearance choice.
    virtual std::shared_ptr<ui::ViewController> appearanceScreen() = 0;
    // The import of sources from other package managers: the setup's step, or from the
    // settings a sheet with a way out.
    virtual std::shared_ptr<ui::ViewController> sourceImportScreen(bool fromSettings) = 0;
    virtual std::shared_ptr<ui::ViewController> restorationScreen(ZPRestoreSelection sources, ZPRestoreSelection packages) = 0;

    // --- What the application does -----------------------------------------------------------
    // Queues the package (asking for a purchase or a sign-in when its source wants one).
    virtual void queuePackage(const std::string& identifier, const std::optional<std::string>& version, std::any button = {}) = 0;
    virtual void presentQueue() = 0;
    // The running tasks' output, presented over the window; `presented` runs once it shows.
    // False when there is no window to present it on.
    virtual bool presentTaskOutput(std::function<void()> presented) = 0;
    // The version and reinstall choices of a package.
    virtual void presentPackageOptions(const std::string& identifier) = 0;
    // An alert over the window's front screen; false when there is no window.
    virtual bool presentAlert(const std::shared_ptr<ui::AlertController>& alert) = 0;
    // A screen presented over the window's front screen; false when there is no window.
    virtual bool presentScreen(const std::shared_ptr<ui::ViewController>& screen) = 0;
    // The window's front screen, or null.
    virtual std::shared_ptr<ui::ViewController> frontScreen() = 0;
    virtual void showSearchTab() = 0;
    virtual void shareAllSources() = 0;
    virtual void shareSource(const std::string& location) = 0;
    virtual void sharePackage(const std::string& identifier) = 0;
    // Reads the package status again (the queue's confirmation closing).
    virtual void rereadPackageStatus() = 0;
    // Rebuilds every screen of the window (the language changed).
    virtual void rebuildInterface() = 0;
    // The number on the application's launcher icon.
    virtual void setBadgeNumber(long number) = 0;
};

// A navigation stack for a screen shown on its own, with a close item.
std::shared_ptr<ui::NavigationController> closableNavigation(const std::shared_ptr<ui::ViewController>& screen);

} // namespace tessaline
