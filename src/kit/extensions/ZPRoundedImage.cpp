/*
 * Paints the picture through a rounded clip onto a transparent square, so the corners are part of
 * the bitmap and need no clipping when shown.
 */
#include "kit/extensions/ZPRoundedImage.h"

#include "platform/LocalizedBundle.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace tessaline {

ui::Image roundedImage(const ui::Image& image, double side, double radius)
{
    if (image.isEmpty() || !image.qimage())
        return {};
    const QImage& source = *image.qimage();
    // A side of 60 gives 180 pixels; fractions are cut off, so 20.5 gives 61.
    const int pixels = int(side * 3);
    QImage rounded(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, pixels, pixels), radius * 3, radius * 3);
    painter.setClipPath(clip);
    // Aspect-fill: the shorter side fills the square, the longer one is cut evenly.
    const double scale = std::max(double(pixels) / source.width(), double(pixels) / source.height());
    const double width = source.width() * scale;
    const double height = source.height() * scale;
    // A 400 by 200 source on 180 pixels scales by 0.9 to 360 by 180 and starts at x = -90, losing
    // 90 pixels at each side.
    painter.drawImage(QRectF((pixels - width) / 2, (pixels - height) / 2, width, height), source);
    painter.end();
    return ui::Image(rounded, 3.0);
}

ui::Image roundedResourceImage(const std::string& name, double side, double radius)
{
    return roundedImage(ui::Image::imageWithContentsOfFile(LocalizedBundle::resourcesPath() + "/images/" + name), side, radius);
}

} // namespace tessaline
