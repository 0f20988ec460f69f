#pragma once
// One source: a form that adds a new one from a typed address, or the inspector of a stored one
// (its name, description, counts, last refresh, web-depiction choice, payment sign-in and the
// maintainer's links).

#include "kit/ZPSharedParts.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "database/model/ZPRSource.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tessaline {

// The maker's own repository: it cannot be retyped on this screen nor removed from the list.

class SourceViewController : public ZPPalettedViewController {
public:
    SourceViewController();
    ~SourceViewController() override;

    void setSourceLocation(const std::string& location) { m_sourceLocation = location; }
    const std::string& sourceLocation() const { return m_sourceLocation; }
    void setIsPresented(bool presented) { m_isPresented = presented; }
    bool isPresented() const { return m_isPresented; }

    // Tests see the call the form makes instead of the sources manager's work.
    using SourceAdder = std::function<void(const std::string& location, bool httpApproval, bool showOriginalDepictions)>;
    static void setSourceAdder(SourceAdder adder);

    // NO for empty text, a bare "http://" or "https://", and text without a scheme and a host.
    static bool stringIsValidURL(const std::string& text);
    bool isSourceStringValid() const { return stringIsValidURL(m_sourceLocation); }
    // The mailto address for a maintainer's contact, or nothing for an address that could smuggle
    // further mail fields ("?" or "&") or is empty.
    static std::optional<std::string> mailURLForContact(const std::string& contact);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    // Actions.
    void editingDidEnd();
    void seeOriginalDepictions();
    void refreshSource();
    void shareSource();
    void logInOut();
    void openPurchased();
    void donate();
    void goToTwitter();
    void contactEmail();
    void dismissVC();
    void sourceRefreshed();

    void setSourceDictionaryFromSourceObject();
    void updateSource();
    void updateButtons();
    bool isLoggedIn() const;
    bool hasPaymentProvider() const;
    // The stored source as last read; nothing for a new or unknown location.
    const std::optional<ZPRSource>& source() const { return m_source; }

    std::shared_ptr<ui::TextField> urlField() const { return m_urlField; }
    std::shared_ptr<ui::Label> nameLbl() const { return m_nameLbl; }
    std::shared_ptr<ui::Label> topStatusLbl() const { return m_topStatusLbl; }
    std::shared_ptr<ui::Label> descriptionLbl() const { return m_descriptionLbl; }
    std::shared_ptr<ui::Label> sourceOrganisationLbl() const { return m_organisationValue; }
    std::shared_ptr<ui::Label> sourceStatusLbl() const { return m_statusValue; }
    std::shared_ptr<ui::Label> sourceInstalledPackagesLbl() const { return m_installedValue; }
    std::shared_ptr<ui::Label> sourceNumberOfPackagesLbl() const { return m_numberValue; }
    std::shared_ptr<ui::Label> sourceLastRepoRegenLbl() const { return m_lastRegenValue; }
    std::shared_ptr<ui::Switch> originalDepictionsSwitch() const { return m_depictionSwitch; }
    std::shared_ptr<ui::ImageView> iconView() const { return m_iconView; }
    std::shared_ptr<ui::View> repoStoreContainer() const { return m_repoStoreContainer; }
    double repoStoreContainerHeight() const { return m_repoStoreContainerHeight; }
    std::shared_ptr<ui::Button> repoStoreLogInOutButton() const { return m_logInOutButton; }
    std::shared_ptr<ui::Button> repoStorePurchasedButton() const { return m_purchasedButton; }
    std::shared_ptr<ui::Button> donateBtn() const { return m_donateBtn; }
    std::shared_ptr<ui::Button> twitterButton() const { return m_twitterButton; }
    std::shared_ptr<ui::Button> emailButton() const { return m_emailButton; }
    std::shared_ptr<ui::ViewController> lastOpenedScreen() const { return m_lastOpened; }

private:
    void startRefreshTimeTimer();
    void updateRefreshTime();
    std::string sourceName() const;
    void showErrorCard(const std::string& title, const std::string& message);
    void openBrowser(const std::string& title, const std::string& url);
    std::shared_ptr<ui::Label> addRow(const std::string& title);

    std::string m_sourceLocation;
    bool m_isPresented = false;
    std::optional<ZPRSource> m_source;
    ObserverToken m_sourceUpdated;
    std::shared_ptr<Timer> m_refreshTimeTimer;

    std::shared_ptr<ui::ContentScrollView> m_scrollView;
    std::shared_ptr<ui::StackView> m_stack;
    std::shared_ptr<ui::ImageView> m_iconView;
    std::shared_ptr<ui::Label> m_topStatusLbl;
    std::shared_ptr<ui::Label> m_nameLbl;
    std::shared_ptr<ui::TextField> m_urlField;
    std::shared_ptr<ui::Label> m_descriptionLbl;
    std::shared_ptr<ui::Switch> m_depictionSwitch;
    std::shared_ptr<ui::Label> m_depictionLbl;
    std::vector<std::shared_ptr<ui::Label>> m_rowTitles;
    std::shared_ptr<ui::Label> m_organisationValue;
    std::shared_ptr<ui::Label> m_statusValue;
    std::shared_ptr<ui::Label> m_installedValue;
    std::shared_ptr<ui::Label> m_numberValue;
    std::shared_ptr<ui::Label> m_lastRegenValue;
    std::shared_ptr<ui::StackView> m_repoStoreContainer;
    double m_repoStoreContainerHeight = 0;
    std::shared_ptr<ui::Button> m_logInOutButton;
    std::shared_ptr<ui::Button> m_purchasedButton;
    std::shared_ptr<ui::Button> m_donateBtn;
    std::shared_ptr<ui::Button> m_twitterButton;
    std::shared_ptr<ui::Button> m_emailButton;
    std::shared_ptr<ui::ProgressView> m_progress;
    std::shared_ptr<ui::ViewController> m_lastOpened;
};

} // namespace tessaline
