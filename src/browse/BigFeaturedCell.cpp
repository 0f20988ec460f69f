/*
 * Draws one featured banner and turns touches into callbacks. The picture fills the cell, and a
 * strip at the bottom carries the icon and three lines of text. A long press runs through the
 * recogniser's states: it sets the pressed flag and the scale, and layoutSubviews reads that scale
 * to shrink the content. A shorter click arrives through touchesEnded instead, so a touch ends
 * either as a tap or as a press.
 */
#include "browse/BigFeaturedCell.h"

#include "database/packages/ZPRPackages.h"
#include "platform/image/Image.h"
#include "platform/ui/View.h"
#include "kit/cells/RowIcons.h"

#include <QImage>

#include <algorithm>

namespace tessaline {

BigFeaturedCell::BigFeaturedCell(std::string reuseIdentifier)
    : ui::CollectionViewCell(std::move(reuseIdentifier))
{
    auto content = contentView();
    content->setCornerRadius(20);
    m_imageView = std::make_shared<ui::ImageView>();
    m_imageView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_bottomBlur = std::make_shared<ui::View>();
    m_iconView = std::make_shared<ui::ImageView>();
    m_iconView->setContentMode(ui::ContentMode::ScaleAspectFit);
    m_nameLbl = std::make_shared<ui::Label>();
    m_nameLbl->setFont(ui::Font::boldSystemFontOfSize(17));
    m_descriptionLbl = std::make_shared<ui::Label>();
    m_descriptionLbl->setFont(ui::Font::systemFontOfSize(13));
    m_maintainerSourceLbl = std::make_shared<ui::Label>();
    m_maintainerSourceLbl->setFont(ui::Font::systemFontOfSize(11));
    content->addSubview(m_imageView);
    // Added after the picture so that the strip is drawn over it.
    content->addSubview(m_bottomBlur);
    m_bottomBlur->addSubview(m_iconView);
    m_bottomBlur->addSubview(m_nameLbl);
    m_bottomBlur->addSubview(m_descriptionLbl);
    m_bottomBlur->addSubview(m_maintainerSourceLbl);
    configureGestureRecognizer();
}

void BigFeaturedCell::configureGestureRecognizer()
{
    // One recogniser per cell, however often the cell is laid out.
    if (m_longPress)
        return;
    m_longPress = std::make_shared<ui::LongPressGestureRecognizer>();
    // A mouse click lifts within this time and is a tap (which offers a missing package's
    // source); only a press held longer shrinks the banner.
    m_longPress->setMinimumPressDuration(ui::LongPressGestureRecognizer::kClickDuration);
    m_longPress->name = "bannerLongPress";
    m_longPress->addAction([this](ui::GestureRecognizer& recognizer) { handleLongPressGesture(recognizer); });
    addGestureRecognizer(m_longPress);
}

void BigFeaturedCell::layoutSubviews()
{
    const auto full = this->bounds();
    // Pressed, the banner is drawn smaller about its centre.
    const double scale = transformScale();
    // The content's frame is shrunk, not the cell's own. A 300 by 200 cell at 0.95 gives 285 by
    // 190, placed at 7.5 and 5, so it stays centred.
    const ui::Rect bounds { 0, 0, full.width * scale, full.height * scale };
    contentView()->setFrame({ (full.width - bounds.width) / 2, (full.height - bounds.height) / 2, bounds.width, bounds.height });
    m_imageView->setFrame({ 0, 0, bounds.width, bounds.height });
    // A cell lower than 96 points gets a strip of its own height, so the strip never starts above
    // the picture.
    const double strip = std::min(96.0, bounds.height);
    m_bottomBlur->setFrame({ 0, bounds.height - strip, bounds.width, strip });
    const double icon = kIconSize;
    m_iconView->setFrame({ 16, (strip - icon) / 2, icon, icon });
    m_iconView->setCornerRadius(icon / 4);
    // Text starts after the icon and its gaps, at 16 + 56 + 12 = 84. A 300-point banner leaves 300
    // - 84 - 16 = 200 for it, and a very narrow one gets zero rather than a negative width.
    const double textX = 16 + icon + 12;
    const double textWidth = std::max(0.0, bounds.width - textX - 16);
    m_nameLbl->setFrame({ textX, 12, textWidth, 22 });
    m_descriptionLbl->setFrame({ textX, 36, textWidth, 20 });
    m_maintainerSourceLbl->setFrame({ textX, 60, textWidth, 18 });
}

void BigFeaturedCell::touchesEnded(ui::Point location, bool inside)
{
    ui::CollectionViewCell::touchesEnded(location, inside);
    // Reached only when the long press did not take the touch.
    if (inside && onTap)
        onTap();
}

void BigFeaturedCell::handleLongPressGesture(ui::GestureRecognizer& recognizer)
{
    switch (recognizer.state()) {
    case ui::GestureState::Began:
        if (onPressBegan)
            onPressBegan();
        handleLongPressBegan();
        break;
    case ui::GestureState::Ended:
        // The banner is restored before the callback runs, so isPressed is already false there.
        handleLongPressEnded();
        if (onPressEnded)
            onPressEnded(m_packageIdentifier);
        break;
    case ui::GestureState::Cancelled:
        // The system took the touch away: the banner springs back and nothing opens.
        handleLongPressEnded();
        if (onPressEnded)
            onPressEnded(std::nullopt);
        break;
    default:
        break;
    }
}

void BigFeaturedCell::handleLongPressBegan()
{
    // A repeated begin changes nothing; the matching guard in handleLongPressEnded makes a stray
    // end harmless to the scale.
    if (m_isPressed)
        return;
    m_isPressed = true;
    setTransformScale(kPressedScale);
    // The new scale shows only once layoutSubviews has run again.
    setNeedsLayout();
}

void BigFeaturedCell::handleLongPressEnded()
{
    if (!m_isPressed)
        return;
    setTransformScale(1.0);
    m_isPressed = false;
    setNeedsLayout();
}

// Setting the identifier does not refresh the picture, so this has to be called after each change
// of it.
void BigFeaturedCell::updatePackageIcon()
{
    RowIcons::showPackageIcon(m_iconView, m_packageIdentifier, { kIconSize, kIconSize });
}

} // namespace tessaline
