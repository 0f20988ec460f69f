#pragma once
// The row of one developer or one repository in the search results: icon, name, a second line
// and, for a developer, the follow button.

#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

#include <functional>
#include <memory>
#include <string>

namespace tessaline {

class SearchCell : public ui::TableViewCell {
public:
    static constexpr double kRowHeight = 56;
    static constexpr double kIconCornerRadius = 8.948;

    explicit SearchCell(std::string reuseIdentifier = "searchCell");
    // What an avatar or a repository icon shows until it arrives, and when it cannot be had.
    static const ui::Image& placeholderImage();

    // Writes the new follow state of `developerName` and shows "Followed" or "Unfollowed" in an
    // alert that goes by itself, on the screen `alertPresenter` gives (no alert without one);
    // calls `followStateChanged` on the main queue once the write is done, so that the reloaded
    // row shows the new state.
    void followBtnTapped();
    static void dismissAlertController(const std::shared_ptr<ui::ViewController>& alert);
    std::function<void()> followStateChanged;
    // Set by the screen owning the table: the screen in front, which shows the confirmation.
    std::function<std::shared_ptr<ui::ViewController>()> alertPresenter;

    std::string developerName;
    std::shared_ptr<ui::ImageView> iconView() const { return m_iconView; }
    std::shared_ptr<ui::Label> nameLbl() const { return m_nameLbl; }
    std::shared_ptr<ui::Label> subinfoLbl() const { return m_subinfoLbl; }
    std::shared_ptr<ui::Button> followBtn() const { return m_followBtn; }
    std::shared_ptr<ui::View> separator() const { return m_separator; }
    // Which image the follow button shows: "follow" or "unfollow".
    const std::string& followImageName() const { return m_followImageName; }
    void setFollowImageName(const std::string& name);

    void layoutSubviews() override;

private:
    std::shared_ptr<ui::ImageView> m_iconView;
    std::shared_ptr<ui::Label> m_nameLbl;
    std::shared_ptr<ui::Label> m_subinfoLbl;
    std::shared_ptr<ui::Button> m_followBtn;
    std::shared_ptr<ui::View> m_separator;
    std::string m_followImageName = "follow";
};

} // namespace tessaline
