#pragma once
// The page of one package developer as the maker's developer directory describes them: avatar,
// name, biography, contact and link rows, a preview of their packages with a way to all of them,
// and a Follow/Unfollow button.

#include "kit/ErrorViewController.h"
#include "kit/ZPSharedParts.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Image.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"
#include "webservices/maker/ZPDirectories.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class DeveloperDetailsViewController : public ZPPalettedViewController,
                                       public ui::TableViewDataSource,
                                       public ui::TableViewDelegate {
public:
    static constexpr double kInformationRowHeight = 44;
    static constexpr double kPackageRowHeight = 70;
    static constexpr double kAvatarCornerRadius = 20.133;
    // An avatar is a small picture; anything larger is not one.
    static constexpr std::size_t kMaximumAvatarBytes = 2 * 1024 * 1024;
    static constexpr const char* kMailSubject = kDeveloperMailSubject;
    static constexpr const char* kTwitterProfiles = "https://twitter.com/";

    DeveloperDetailsViewController();
    ~DeveloperDetailsViewController() override;

    // Set by the opener before the page is shown.
    void setDeveloperProfile(const ZPDeveloperProfile& profile) { m_profile = profile; }
    void setIsShownModally(bool modally) { m_isShownModally = modally; }
    // The avatar the opening screen already holds, if any.
    void setImg(const std::optional<ui::Image>& image) { m_img = image; }
    const std::optional<ui::Image>& img() const { return m_img; }
    const ZPDeveloperProfile& developerProfile() const { return m_profile; }
    bool isShownModally() const { return m_isShownModally; }

    // The information rows: a key ("location", "repository", ...) and the value it acts on.
    const std::vector<std::string>& developerInformationsKeys() const { return m_keys; }
    const std::vector<std::string>& developerInformationsValues() const { return m_values; }
    // The developer's packages (identifiers) in the store's order.
    const std::vector<std::string>& devPackages() const { return m_devPackages; }
    bool isFollowed() const { return m_isFollowed; }

    // The address a link row opens: http(s) only; a bare Twitter handle becomes its profile page.
    // Nothing when the value cannot be a safe link.
    static std::optional<std::string> linkForKey(const std::string& key, const std::string& value);
    // A mail link to one plain address with `subject`, both encoded so that nothing in them can add
    // mail fields; nothing for a value that is no plain address.
    static std::optional<std::string> mailLinkForAddress(const std::string& address, const std::string& subject = kMailSubject);

    void changeIsDeveloperFollowedState();
    void seeAllPkgFromThisDev();
    void selectInformation(const std::string& key, const std::string& value);
    void dismissVC();
    // A package's icon arrived: the preview row showing it takes it.
    void iconChanged(const std::string& identifier);

    std::shared_ptr<ui::ImageView> avatar() const { return m_avatar; }
    std::shared_ptr<ui::Label> nameLbl() const { return m_nameLbl; }
    std::shared_ptr<ui::Label> bioLbl() const { return m_bioLbl; }
    std::shared_ptr<ui::Label> informationsTitle() const { return m_informationsTitle; }
    std::shared_ptr<ui::TableView> informationsTableView() const { return m_informationsTableView; }
    std::shared_ptr<ui::Label> pkgByThisDevTitle() const { return m_pkgByThisDevTitle; }
    std::shared_ptr<ui::Button> seeAllPkgByThisDevBtn() const { return m_seeAllBtn; }
    std::shared_ptr<ui::TableView> pkgByThisDevTableView() const { return m_pkgTableView; }
    std::shared_ptr<ui::Label> noPackagesLbl() const { return m_noPackagesLbl; }
    std::shared_ptr<ui::BarButtonItem> followedBtn() const { return m_followedBtn; }
    double informationsTableViewHeight() const { return m_informationsHeight; }
    double pkgByThisDevTableViewHeight() const { return m_packagesHeight; }
    std::shared_ptr<ErrorViewController> errorCard() const { return m_errorCard; }
    // The last mail link handed to the desktop.
    const std::string& lastMailLink() const { return m_lastMailLink; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfSectionsInTableView(ui::TableView&) override { return 1; }
    long numberOfRowsInSection(ui::TableView& table, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath) override;
    double heightForHeaderInSection(ui::TableView&, long) override { return 0; }
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;

private:
    void getDeveloperInformations();
    void loadAvatar();
    void updateFollowButton();
    void layout();

    ZPDeveloperProfile m_profile;
    bool m_isShownModally = false;
    std::optional<ui::Image> m_img;
    bool m_isFollowed = false;
    std::vector<std::string> m_keys;
    std::vector<std::string> m_values;
    std::vector<std::string> m_devPackages;
    double m_informationsHeight = 0;
    double m_packagesHeight = 0;
    std::string m_lastMailLink;
    std::shared_ptr<ErrorViewController> m_errorCard;
    std::vector<ObserverToken> m_observers;

    std::shared_ptr<ui::BarButtonItem> m_followedBtn;
    std::shared_ptr<ui::ContentScrollView> m_scrollView;
    std::shared_ptr<ui::ImageView> m_avatar;
    std::shared_ptr<ui::Label> m_nameLbl;
    std::shared_ptr<ui::Label> m_bioLbl;
    std::shared_ptr<ui::Label> m_informationsTitle;
    std::shared_ptr<ui::TableView> m_informationsTableView;
    std::shared_ptr<ui::Label> m_pkgByThisDevTitle;
    std::shared_ptr<ui::Button> m_seeAllBtn;
    std::shared_ptr<ui::TableView> m_pkgTableView;
    std::shared_ptr<ui::Label> m_noPackagesLbl;
};

} // namespace tessaline
