#pragma once
// The account screen: the "Account" list under a header with the account's avatar, name and
// e-mail. Its rows open the purchased packages, the stores of commercial sources, the
// wishlist, the followed developers, the settings, the credits and the release notes; sign in
// or out of the maker's web service; back the setup up to the service and restore it; and open
// the maker's pages elsewhere.

#include "kit/ZPNavigator.h"
#include "kit/containers/RootViewController.h"
#include "kit/ErrorViewController.h"
#include "platform/ui/Image.h"
#include "webservices/maker/ZPSetupRetrieval.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tessaline {

class AccountPlistViewController : public RootViewController, public ZPErrorDelegate {
public:
    static constexpr double kHeaderHeight = 210;
    static constexpr double kAvatarSide = 90;

    // The maker's pages on other services: configuration, replaceable as a whole (tests point
    // them at loopback).
    struct MakerPages {
        std::string issueTracker = "https://github.com/quorvan/tessaline/issues/new";
        std::string chatInvite = "https://discord.gg/quorvan";
        std::string chatWebInvite = "https://discord.com/invite/quorvan";
        std::string translationProject = "https://crowdin.com/project/tessaline";
        std::string socialAccountName = "quorvan";
        std::string socialWebProfile = "https://mobile.twitter.com/quorvan";
        std::string website = "https://quorvan.me";
    };
    static void setMakerPages(MakerPages pages);
    static MakerPages makerPages();

    static constexpr const char* kRestorationTitle = "Tessaline Setup Restoration";
    static constexpr const char* kEmptyBackupText = "This backup is empty";
    static constexpr const char* kSignInForBackupText = "Sign in to back up or restore your setup: backups are kept with your account.";
    static constexpr const char* kAllInstalledText = "All items in this backup are already installed, do you want to view the backup anyways?";

    // Desktop applications that take the chat service's and the social network's own links.
    // Unset, no application claims them and their pages open in the in-app browser.
    struct ExternalApplications {
        // Whether an application takes links of the scheme ("discord://").
        std::function<bool(const std::string& scheme)> canOpenScheme;
        // Hands the link to that application; false when it did not take it.
        std::function<bool(const std::string& url)> open;
    };
    static void setExternalApplications(ExternalApplications applications);

    AccountPlistViewController();
    ~AccountPlistViewController() override;

    // Handed in by the screen that opens this one, before it loads.
    const ui::Image& avatarImage() const { return m_avatarImage; }
    void setAvatarImage(const ui::Image& image) { m_avatarImage = image; }

    std::shared_ptr<ui::ImageView> accountImageview() const { return m_accountImageview; }
    std::shared_ptr<ui::Label> accountNameLabel() const { return m_accountNameLabel; }
    std::shared_ptr<ui::Label> accountEmailLabel() const { return m_accountEmailLabel; }

    // Signed in: the account has a user name, a password, a non-zero user id and an e-mail.
    static bool isSignedIn();
    std::string signInOutButtonTitle() const;

    // Row operations.
    void openPurchased();
    void openCommercialStores();
    void openWishlist();
    void openFollowed();
    void signInOut();
    void openSettings();
    void openCredits();
    void openChangelog();
    void openGithubIssues();
    void openDiscordJoin();
    void openCroudinProject();
    void openTwitter();
    void openQuorvanWebsite();
    void createBackup();
    void openBackup();

    // The second button of the backup question: queues the upload of the setup.
    void backupOnline();
    // The in-app browser on that page, presented as a sheet.
    void openURLInBrowser(const std::string& url);
    // A retrieved backup compared with the device; the answer of the restore row.
    void restoreBackupWithJSONData(const std::string& data);
    void showRetrievalOutcome(const ZPSetupRetrieval::Outcome& outcome);
    // Both checklists in the backup's order, ticked (to restore) for a source not configured
    // here and for a package not known or not installed here.
    static std::pair<ZPRestoreSelection, ZPRestoreSelection> restoreSelections(const ZPRetrievedSetup& setup);

    // The screen pushed or presented last.
    std::shared_ptr<ui::ViewController> lastOpenedScreen() const { return m_lastOpened; }

    std::shared_ptr<ui::View> headerView();
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteWillChangeToStyle(std::uint64_t style) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    bool m_retrievingSetup = false;
    void refreshAccount();
    void push(const std::shared_ptr<ui::ViewController>& screen);
    void present(const std::shared_ptr<ui::ViewController>& screen);
    void showCard(const std::string& title, const std::string& message);
    // Shows why backup and restore need an account and answers true when signed out.
    bool refuseWhileSignedOut(const std::string& title);
    void pushRestoration(ZPRestoreSelection sources, ZPRestoreSelection packages);
    // Opens the link in the application that claims `scheme`, else the page in the browser.
    void openInApplicationOrBrowser(const std::string& scheme, const std::string& applicationLink, const std::string& webPage);

    ui::Image m_avatarImage;
    std::shared_ptr<ui::ImageView> m_accountImageview;
    std::shared_ptr<ui::Label> m_accountNameLabel;
    std::shared_ptr<ui::Label> m_accountEmailLabel;
    std::shared_ptr<ui::ViewController> m_lastOpened;
};

} // namespace tessaline
