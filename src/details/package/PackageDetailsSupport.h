#pragma once
// What the files of the package details screen share: how its labels and buttons are made, the
// pictures it takes from the application's resources, and the page that its sections are laid
// out on, one under the other.

#include "platform/ui/Controls.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace tessaline {

class PackageDetailsViewController;

// The page as it is laid out: its width and margin, and the height reached so far. Each section
// places its parts at `y` and moves `y` past them.
struct PackageDetailsPage {
    double width = 0;
    double margin = 0;
    double inner = std::max(0.0, width - 2 * margin);
    double y = 0;

    void place(const std::shared_ptr<ui::View>& part, double x, double w, double h) const
    {
        part->setFrame({ x, y, std::max(0.0, w), std::max(0.0, h) });
    }
    // The height a label takes at width `w`.
    static double fitted(const std::shared_ptr<ui::Label>& label, double w) { return label->sizeThatFits({ std::max(1.0, w), 0 }).height; }
};

namespace package_details {

std::shared_ptr<ui::Label> makeLabel(const ui::Font& font, int lines = 1);
std::shared_ptr<ui::Button> makeButton(const std::string& title);
// A picture of the application's resources ("images/<file>").
ui::Image resourceImage(const std::string& file);
// Every word with a capital first letter and the rest in small letters.
std::string capitalized(const std::string& text);
// The banner of the repository's record or of its depiction: a picture that does not decode
// leaves the banner as it is.
std::function<void(const ui::Image&)> bannerArrived(std::weak_ptr<PackageDetailsViewController> weak);

} // namespace package_details

} // namespace tessaline
