/*
 * The opener stores the developer's details through plain setters, and the overridden view
 * controller calls come after that. The object is declared as data source and delegate for tables
 * and holds two of them, contacts and donations, so the row methods are handed the table they are
 * asked about. The follow state lives here as a flag, apart from the button that shows it.
 */
#pragma once
// The developer of one package: avatar and name, a Twitter and an e-mail row, donation rows and a
// Follow/Unfollow button.

#include "kit/ErrorViewController.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Image.h"
#include "platform/ui/TableView.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class ContactDeveloperViewController : public ZPPalettedViewController,
                                       public ui::TableViewDataSource,
                                       public ui::TableViewDelegate {
public:
    static constexpr double kRowHeight = 44;

    ContactDeveloperViewController();
    ~ContactDeveloperViewController() override;

    // Set by the opener before the screen is shown.
    void setDeveloperName(const std::string& name) { m_developerName = name; }
    // Like the other setters this copies the value and touches no view, so a value set after the
    // views were filled does not appear by itself. An empty optional says that the opener had no
    // picture to give.
    void setDeveloperAvatar(const std::optional<ui::Image>& avatar) { m_developerAvatar = avatar; }
    void setEmail(const std::string& email) { m_email = email; }
    void setPackageName(const std::string& name) { m_packageName = name; }
    void setTwitter(const std::string& url) { m_twitter = url; }
    void setDonateLink(const std::string& url) { m_donateLink = url; }

    // The mail link of the e-mail row; nothing when the address is no plain address.
    std::optional<std::string> mailLink() const;

    void setContent();
    void changeIsDeveloperFollowedState();
    // Reads the flag held by this object; nothing is looked up at the time of the call.
    bool isFollowed() const { return m_isFollowed; }

    // These getters share ownership: a caller that keeps the returned pointer keeps the view alive
    // even after the screen is gone.
    std::shared_ptr<ui::ImageView> authorIcon() const { return m_authorIcon; }
    std::shared_ptr<ui::Label> authorLbl() const { return m_authorLbl; }
    std::shared_ptr<ui::TableView> contactTableView() const { return m_contactTableView; }
    std::shared_ptr<ui::TableView> donationLinksTableView() const { return m_donationTableView; }
    std::shared_ptr<ui::BarButtonItem> followedBtn() const { return m_followedBtn; }
    std::shared_ptr<ErrorViewController> errorCard() const { return m_errorCard; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfSectionsInTableView(ui::TableView&) override { return 1; }
    long numberOfRowsInSection(ui::TableView& table, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    // The height ignores both table and row, so a table's content is its row count times
    // kRowHeight: two rows take 88.
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return kRowHeight; }
    // With no header height, the rows alone make up a table's height.
    double heightForHeaderInSection(ui::TableView&, long) override { return 0; }
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;

private:
    void showCard(const std::string& title, const std::string& message);
    void updateFollowButton();
    void layout();

    std::string m_developerName;
    std::optional<ui::Image> m_developerAvatar;
    std::string m_email;
    std::string m_packageName;
    std::string m_twitter;
    std::string m_donateLink;
    // A new screen starts as not followed until the state is changed.
    bool m_isFollowed = false;
    std::vector<std::string> m_donationNames { "PayPal", "Other" };
    std::shared_ptr<ErrorViewController> m_errorCard;

    std::shared_ptr<ui::BarButtonItem> m_followedBtn;
    std::shared_ptr<ui::ImageView> m_authorIcon;
    std::shared_ptr<ui::Label> m_authorLbl;
    std::shared_ptr<ui::TableView> m_contactTableView;
    std::shared_ptr<ui::Label> m_donationLinksTitle;
    std::shared_ptr<ui::TableView> m_donationTableView;
};

} // namespace tessaline
