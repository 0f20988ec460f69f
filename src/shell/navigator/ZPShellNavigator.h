/*
 * Declares the concrete side of ZPNavigator in two groups. The first takes identifiers, model
 * values or flags and hands back a screen as a shared pointer to the base ui::ViewController, so a
 * caller can show it without including the header of the concrete class. The second acts at once:
 * it queues, presents, shares, rereads or rebuilds. No data member is added here, so what a call
 * needs comes in through its arguments or from outside the object.
 */
#pragma once
// The application's navigator: builds the concrete screens of every folder, and hands what only
// the application can do (queueing, presenting over the window, sharing, the tabs) to the
// running delegate when there is one.

#include "kit/ZPNavigator.h"

namespace tessaline {

// Each method is marked override, so a signature changed in ZPNavigator stops the build here
// instead of quietly leaving a second, unrelated method.
class ZPShellNavigator : public ZPNavigator {
public:
    std::shared_ptr<ui::ViewController> packageScreen(const std::string& identifier, bool followSourceSetting) override;
    std::shared_ptr<ui::ViewController> packageListScreen(const ZPPackageList& list) override;
    std::shared_ptr<ui::ViewController> wishlistScreen() override;
    std::shared_ptr<ui::ViewController> installedFilesScreen(const std::string& identifier) override;
    // The avatar may be nullopt, so a caller without a picture can still open the screen;
    // accountScreen takes a plain reference and needs an image.
    std::shared_ptr<ui::ViewController> developerScreen(const ZPDeveloperProfile& profile, const std::optional<ui::Image>& avatar) override;
    std::shared_ptr<ui::ViewController> followedDevelopersScreen() override;
    std::shared_ptr<ui::ViewController> contactDeveloperScreen(const ZPDeveloperContact& contact) override;
    std::shared_ptr<ui::ViewController> reviewsScreen(const std::string& identifier, const std::string& maintainer) override;
    std::shared_ptr<ui::ViewController> reviewScreen(const ZPReviews& review, const std::string& maintainer) override;
    std::shared_ptr<ui::ViewController> reviewFormScreen(const std::string& identifier, const std::shared_ptr<LeaveReviewDelegate>& delegate) override;
    std::shared_ptr<ui::ViewController> sourceScreen(const std::string& location, bool presented) override;
    std::shared_ptr<ui::ViewController> sourceCategoriesScreen(const std::string& location) override;
    std::shared_ptr<ui::ViewController> sourceDirectoryScreen(const std::string& title) override;
    std::shared_ptr<ui::ViewController> directorySourceScreen(const ZPSearchedRepo& repository, const std::optional<ui::Image>& icon) override;
    std::shared_ptr<ui::ViewController> webPageScreen(const std::string& title, const std::string& url, bool presented) override;
    std::shared_ptr<ui::ViewController> newsScreen() override;
    std::shared_ptr<ui::ViewController> changelogScreen(bool largeTitles) override;
    std::shared_ptr<ui::ViewController> accountScreen(const ui::Image& avatar) override;
    std::shared_ptr<ui::ViewController> settingsScreen() override;
    // The callback is taken by value, so it can be kept after the call returns.
    std::shared_ptr<ui::ViewController> signInScreen(bool fromSettings, std::function<void()> dismissed) override;
    std::shared_ptr<ui::ViewController> appearanceScreen() override;
    std::shared_ptr<ui::ViewController> sourceImportScreen(bool fromSettings) override;
    std::shared_ptr<ui::ViewController> restorationScreen(ZPRestoreSelection sources, ZPRestoreSelection packages) override;

    // A nullopt version differs from an empty string. The default for button is picked by the
    // static type of the pointer used in the call, so keep it equal to the one in ZPNavigator.
    void queuePackage(const std::string& identifier, const std::optional<std::string>& version, std::any button = {}) override;
    void presentQueue() override;
    bool presentTaskOutput(std::function<void()> presented) override;
    void presentPackageOptions(const std::string& identifier) override;
    // Returns a result the caller can test, unlike presentQueue, which reports nothing.
    bool presentAlert(const std::shared_ptr<ui::AlertController>& alert) override;
    bool presentScreen(const std::shared_ptr<ui::ViewController>& screen) override;
    std::shared_ptr<ui::ViewController> frontScreen() override;
    void showSearchTab() override;
    void shareAllSources() override;
    void shareSource(const std::string& location) override;
    void sharePackage(const std::string& identifier) override;
    void rereadPackageStatus() override;
    void rebuildInterface() override;
    void setBadgeNumber(long number) override;
};

} // namespace tessaline
