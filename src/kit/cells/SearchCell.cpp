/*
 * Shows a search result as an icon, two lines of text and an optional follow button. A tap on the
 * button reads the stored follow state, writes its opposite and confirms it in a short-lived
 * alert; the write and the alert run independently of each other. The owner of the table supplies
 * the developer's name and both callbacks, and has to set the button's title through
 * setFollowImageName, since the tap itself leaves the title alone.
 */
#include "kit/cells/SearchCell.h"

#include "database/developers/ZPRDevelopers.h"
#include "platform/ui/Alert.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"

#include <algorithm>

namespace tessaline {

SearchCell::SearchCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier))
{
    m_iconView = std::make_shared<ui::ImageView>();
    m_iconView->setContentMode(ui::ContentMode::ScaleAspectFit);
    m_iconView->setCornerRadius(kIconCornerRadius);
    m_nameLbl = std::make_shared<ui::Label>();
    m_nameLbl->setFont(ui::Font::boldSystemFontOfSize(16));
    m_subinfoLbl = std::make_shared<ui::Label>();
    m_subinfoLbl->setFont(ui::Font::systemFontOfSize(13));
    m_subinfoLbl->setTextColor(ui::Color::white(0.55));
    m_followBtn = std::make_shared<ui::Button>();
    m_followBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(13));
    m_separator = std::make_shared<ui::View>();
    m_separator->setBackgroundColor(ui::Color::white(0.5, 0.3));
    for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>> { m_iconView, m_nameLbl, m_subinfoLbl, m_followBtn, m_separator })
        contentView()->addSubview(view);
    setFollowImageName("follow");
    m_followBtn->addTarget(ui::ControlEvent::TouchUpInside, [this] { followBtnTapped(); });
}

const ui::Image& SearchCell::placeholderImage()
{
    // Loaded from disk on first use and then shared by the rows that ask for it.
    static const ui::Image image = ui::Image::imageWithContentsOfFile(LocalizedBundle::resourcesPath() + "/images/iTunesArtwork.png");
    return image;
}

void SearchCell::setFollowImageName(const std::string& name)
{
    m_followImageName = name;
    // A name other than "unfollow" gives the "Follow" title.
    m_followBtn->setTitle(ZPLocalizedString(name == "unfollow" ? "Unfollow" : "Follow"));
}

void SearchCell::followBtnTapped()
{
    if (developerName.empty())
        return;
    ZPRDevelopers developers;
    // Read before the write, because both the new state and the wording of the alert follow from
    // the old one.
    const bool followed = developers.isDeveloperFollowed(developerName);
    // The row is reloaded only once the write is in: reloading at once would show the old state.
    auto changed = followStateChanged;
    // The callback is a copy, so it still runs if this cell is reused or destroyed before the
    // write ends.
    developers.setDeveloper(developerName, !followed, [changed] {
        if (changed)
            performOnMainThread(changed);
    });

    // Without a presenter the follow state is still written; only the confirmation is left out.
    auto presenter = alertPresenter ? alertPresenter() : nullptr;
    if (!presenter)
        return;
    auto alert = ui::AlertController::make(followed ? "Unfollowed" : "Followed", "");
    // Held weakly so that the delayed dismissal does not keep an alert alive that has already
    // gone.
    std::weak_ptr<ui::ViewController> weakAlert = alert;
    presenter->presentViewController(alert, true, [weakAlert] {
        // The alert only confirms the tap: it goes by itself a moment after it is shown.
        performAfterWithBlock(0.1, [weakAlert] {
            if (auto shown = weakAlert.lock())
                SearchCell::dismissAlertController(shown);
        });
    });
}

void SearchCell::dismissAlertController(const std::shared_ptr<ui::ViewController>& alert)
{
    // An alert that is no longer presented has nothing to dismiss.
    if (alert && alert->presentingViewController())
        alert->dismissViewControllerAnimated(true);
}

void SearchCell::layoutSubviews()
{
    ui::TableViewCell::layoutSubviews();
    const double width = contentView()->bounds().width;
    const double height = contentView()->bounds().height;
    const double icon = 40;
    m_iconView->setFrame({ 16, (height - icon) / 2, icon, icon });
    // Room on the right for the disclosure indicator.
    const double accessoryRoom = 28;
    const double buttonWidth = m_followBtn->isHidden() ? 0 : 84;
    const double textX = 16 + icon + 12;
    // At width 400 the text starts at 68 and gets 220 points, ending at 288 where the button
    // begins; with the button hidden it gets 304. A very narrow row gives 0 instead of a negative
    // width.
    const double textWidth = std::max(0.0, width - textX - buttonWidth - accessoryRoom);
    m_nameLbl->setFrame({ textX, 9, textWidth, 20 });
    m_subinfoLbl->setFrame({ textX, 30, textWidth, 17 });
    m_followBtn->setFrame({ width - buttonWidth - accessoryRoom, (height - 30) / 2, buttonWidth, 30 });
    m_separator->setFrame({ textX, height - 0.5, std::max(0.0, width - textX), 0.5 });
}

} // namespace tessaline
