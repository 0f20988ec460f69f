#pragma once
// One store: its icon, the signed-in user's name and e-mail, the sign-in or sign-out button and
// the packages bought there (kept in step with the database). A payment-provider store signs in
// through its provider; the Cydia store through its own pages.

#include "account/StoreVendorInfo.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "database/model/ZPRPackage.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TableView.h"

#include <memory>
#include <string>

namespace tessaline {

class RepoStoreDetailsViewController : public ZPPalettedViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    static constexpr double kRowHeight = 56;
    static constexpr double kHeaderHeight = 210;
    static constexpr double kSignedInHeaderHeight = 256;

    RepoStoreDetailsViewController(std::string sourceLocation, std::shared_ptr<StoreVendorInfo> vendorInfo);
    ~RepoStoreDetailsViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteWillChangeToStyle(std::uint64_t style) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    void setSignedIn(bool signedIn);
    void logInOutButtonPressed();
    // Brings the screen in step with the stored credentials when a sign-in or sign-out
    // happened elsewhere (a purchase signs in, a provider voids them); whether it had to.
    bool followStoredCredentials();
    void refreshUserInfo();

    long numberOfRowsInSection(ui::TableView&, long) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override;
    double heightForFooterInSection(ui::TableView&, long) override { return 44; }
    std::shared_ptr<ui::View> viewForFooterInSection(ui::TableView&, long) override;
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    std::optional<ZPRPackage> packageAtIndexPath(ui::IndexPath indexPath) const;

    const std::string& sourceLocation() const { return m_sourceLocation; }
    const StoreVendorInfo& vendorInfo() const { return *m_vendorInfo; }
    bool isSignedIn() const { return m_isSignedIn; }
    bool hasZeroPackages() const { return m_hasZeroPackages; }
    bool errorRetreivingVendorInfo() const { return m_errorRetreivingVendorInfo; }
    bool isCydiaStore() const { return m_isCydiaStore; }
    double headerHeight() const;
    bool showsPurchases() const { return m_isSignedIn && !m_hasZeroPackages && m_purchasedPackages.count() > 0; }
    // The message row's text when it is shown.
    std::string messageText() const;
    bool messageIsError() const { return !showsPurchases() && m_errorRetreivingVendorInfo; }

    std::shared_ptr<ui::TableView> tableView() const { return m_table; }
    std::shared_ptr<ui::ImageView> sourceIconView() const { return m_sourceIconView; }
    std::shared_ptr<ui::Label> usernameLabel() const { return m_usernameLabel; }
    std::shared_ptr<ui::Label> emailLabel() const { return m_emailLabel; }
    std::shared_ptr<ui::Button> loginOutButton() const { return m_loginOutButton; }
    bool isRefreshing() const { return m_refreshing; }
    std::shared_ptr<ui::ViewController> lastOpenedScreen() const { return m_lastOpened; }

private:
    void iconChanged(const std::string& name, const std::string& object);
    void purchasesChanged();
    void updateButtonTitle();
    void endRefreshing();

    std::string m_sourceLocation;
    std::shared_ptr<StoreVendorInfo> m_vendorInfo;
    bool m_isSignedIn = false;
    bool m_hasZeroPackages = false;
    bool m_errorRetreivingVendorInfo = false;
    bool m_isCydiaStore = false;
    bool m_refreshing = false;

    Results<ZPRPackage> m_purchasedPackages;
    NotificationToken m_purchasedPackagesNotification;
    std::vector<ObserverToken> m_observers;

    std::shared_ptr<ui::TableView> m_table;
    std::shared_ptr<StoreScreenView> m_screenView;
    std::shared_ptr<StoreHeaderView> m_header;
    std::shared_ptr<ui::ImageView> m_sourceIconView;
    std::shared_ptr<ui::Label> m_usernameLabel;
    std::shared_ptr<ui::Label> m_emailLabel;
    std::shared_ptr<ui::Button> m_loginOutButton;
    std::shared_ptr<ui::ViewController> m_lastOpened;
};

} // namespace tessaline
