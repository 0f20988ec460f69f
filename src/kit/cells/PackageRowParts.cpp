/*
 * Builds the icon and name views that package rows share and sizes the icon within its frame; the
 * views start without a parent row.
 */
#include "kit/cells/PackageRowParts.h"

namespace tessaline {

PackageRowParts makePackageRowParts()
{
    PackageRowParts parts;
    parts.iconFrame = std::make_shared<ui::View>();
    parts.iconView = std::make_shared<ui::ImageView>();
    parts.iconView->setContentMode(ui::ContentMode::ScaleAspectFill);
    parts.iconFrame->addSubview(parts.iconView);
    parts.nameLbl = std::make_shared<ui::Label>();
    parts.nameLbl->setFont(ui::Font::boldSystemFontOfSize(16));
    return parts;
}

void PackageRowParts::layoutIcon(double x, double y, double size, double cornerRatio, double hairline) const
{
    iconFrame->setFrame({ x, y, size, size });
    iconFrame->setCornerRadius(cornerRatio * size);
    // With size 50, ratio 0.25 and hairline 0.5 the icon is 49 wide and its radius 12.25 against
    // the frame's 12.5.
    iconView->setFrame({ hairline, hairline, size - 2 * hairline, size - 2 * hairline });
    iconView->setCornerRadius(cornerRatio * (size - 2 * hairline));
}

} // namespace tessaline
