#pragma once
// Views draw images unclipped: a picture shown with rounded corners (an avatar, the
// application's artwork in a header) has its corners cut into the bitmap instead.

#include "platform/ui/Image.h"

#include <string>

namespace tessaline {

// The image drawn into a square of `side` points at three pixels a point, aspect-fill, its
// corners rounded with `radius` points; null when the image is null or empty.
ui::Image roundedImage(const ui::Image& image, double side, double radius);
// The same for an image of the application's resources folder "images".
ui::Image roundedResourceImage(const std::string& name, double side, double radius);

} // namespace tessaline
