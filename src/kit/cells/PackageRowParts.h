#pragma once
// What every package row starts with: the icon inside a frame (the frame shows a hairline
// border around the icon where the row wants one) and the name in bold.

#include "platform/ui/Controls.h"

#include <memory>

namespace tessaline {

struct PackageRowParts {
    std::shared_ptr<ui::View> iconFrame;
    std::shared_ptr<ui::ImageView> iconView;
    std::shared_ptr<ui::Label> nameLbl;

    // The icon's frame at (x, y), `size` wide and high, its corners rounded to `cornerRatio` of
    // the size; the icon inside it leaves `hairline` of the frame showing on every side.
    void layoutIcon(double x, double y, double size, double cornerRatio, double hairline) const;
};

// A new icon frame with its icon, and the name label; the row adds them to itself.
PackageRowParts makePackageRowParts();

} // namespace tessaline
