#pragma once
// An immutable bitmap with a scale (pixels per point). A null image has no bitmap at all; an
// empty image has a bitmap of no pixels (what bars take as "no image").

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

#include <functional>
#include <memory>
#include <string>

class QImage;

namespace tessaline::ui {

class Image {
public:
    Image() = default; // null
    explicit Image(const QImage& image, double scale = 1.0);

    // A 1 x 1 point image of the colour, transparent where the colour is (the context is not opaque).
    static Image imageWithColor(const Color& color);
    // An image with no pixels.
    static Image emptyImage();
    // What `draw` paints on a transparent image of `size` points, at the screen's scale: a
    // drawing made once and shown many times.
    static Image drawn(Size size, const std::function<void(class Painter&)>& draw);
    static Image imageWithContentsOfFile(const std::string& path);
    static Image imageWithData(const std::string& bytes);
    // An SVG drawn at `size` points (at the screen's scale); null when the file is no SVG.
    static Image imageWithSVG(const std::string& path, Size size);
    // The image's shape filled with one colour (its alpha kept): a template icon in a tint.
    Image tinted(const Color& color) const;

    bool isNull() const { return !m_image; }
    bool isEmpty() const; // null or no pixels
    Size size() const;    // in points
    double scale() const { return m_scale; }
    // The colour of one pixel (pixel coordinates); clear outside the bitmap.
    Color pixelColor(int x, int y) const;
    const QImage* qimage() const { return m_image.get(); }
    bool operator==(const Image& other) const { return m_image == other.m_image; }

private:
    std::shared_ptr<const QImage> m_image;
    double m_scale = 1.0;
};

// The scale of the main screen (device pixel ratio), at least 1.
double screenScale();

} // namespace tessaline::ui
