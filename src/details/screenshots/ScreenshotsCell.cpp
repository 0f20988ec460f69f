/*
 * Shows one image fitted whole inside the cell's content view, and clears it when the cell is
 * recycled so the next item does not start with it.
 */
#include "details/screenshots/ScreenshotsCell.h"

namespace tessaline {

ScreenshotsCell::ScreenshotsCell(std::string reuseIdentifier)
    : ui::CollectionViewCell(std::move(reuseIdentifier))
    , m_screenshotImageView(std::make_shared<ui::ImageView>())
{
    m_screenshotImageView->setContentMode(ui::ContentMode::ScaleAspectFit);
    contentView()->addSubview(m_screenshotImageView);
    m_screenshotImageView->setFillsSuperview(true);
}

void ScreenshotsCell::prepareForReuse()
{
    m_screenshotImageView->setImage(ui::Image());
}

} // namespace tessaline
