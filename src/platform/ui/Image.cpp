/*
 * Makes bitmaps and wraps them with the number of pixels per point, so that callers can think in
 * points. The drawing factories paint on a transparent premultiplied canvas at a scale taken from
 * the screen, while decoded files and bytes get scale 1. Copies of an Image share one bitmap, and
 * changes such as a tint produce a new one. A failed load gives a null image.
 */
#include "platform/ui/Image.h"

#include "platform/ui/ViewWidget.h"
#include "platform/image/Image.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tessaline::ui {

// Each component is held to the range 0 to 1, so a red of 1.2 comes out as 1.0.
QColor toQColor(const Color& color)
{
    return QColor::fromRgbF(float(std::clamp(color.red, 0.0, 1.0)), float(std::clamp(color.green, 0.0, 1.0)),
        float(std::clamp(color.blue, 0.0, 1.0)), float(std::clamp(color.alpha, 0.0, 1.0)));
}

Color fromQColor(const QColor& color)
{
    return { color.redF(), color.greenF(), color.blueF(), color.alphaF() };
}

std::string Color::description() const
{
    char text[80];
    std::snprintf(text, sizeof text, "rgba(%.3f, %.3f, %.3f, %.3f)", red, green, blue, alpha);
    return text;
}

Image Image::imageWithSVG(const std::string& path, Size size)
{
    QSvgRenderer renderer(QString::fromStdString(path));
    if (!renderer.isValid() || size.width <= 0 || size.height <= 0)
        return {};
    // At least two pixels per point, even on a plain screen: 24 points become 48 pixels, and
    // size() still answers 24.
    const double scale = std::max(2.0, screenScale());
    QImage image(int(std::ceil(size.width * scale)), int(std::ceil(size.height * scale)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    // Painting ends before the bitmap is passed on, because Qt makes a full copy of an image that
    // is still being painted.
    painter.end();
    return Image(image, scale);
}

Image Image::tinted(const Color& color) const
{
    if (!m_image)
        return {};
    QImage image = m_image->convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    // SourceIn multiplies the tint by the alpha already there: a half-transparent pixel under a
    // tint of alpha 0.5 ends at 0.25, and clear pixels stay clear.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), toQColor(color));
    painter.end();
    return Image(image, m_scale);
}

double screenScale()
{
    if (auto* screen = QGuiApplication::primaryScreen())
        return std::max(1.0, screen->devicePixelRatio());
    return 1.0;
}

// Equality compares the pointer made here, so two images built from the same pixels differ while
// copies are equal. A scale of zero or less becomes 1, which keeps the division in size() valid.
Image::Image(const QImage& image, double scale)
    : m_image(std::make_shared<QImage>(image))
    , m_scale(scale > 0 ? scale : 1.0)
{
}

Image Image::imageWithColor(const Color& color)
{
    const double scale = screenScale();
    const int pixels = std::max(1, int(scale + 0.5));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(QRect(0, 0, pixels, pixels), toQColor(color));
    }
    return Image(image, scale);
}

Image Image::drawn(Size size, const std::function<void(Painter&)>& draw)
{
    const double scale = screenScale();
    const int width = std::max(1, int(std::ceil(size.width * scale)));
    const int height = std::max(1, int(std::ceil(size.height * scale)));
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        // Lets `draw` work in points. The block destroys both painters before the bitmap is passed
        // on.
        painter.scale(scale, scale);
        QtPainter drawing(painter, 0);
        draw(drawing);
    }
    return Image(image, scale);
}

Image Image::emptyImage()
{
    return Image(QImage(), 1.0);
}

// Files and bytes may come from a repository or a web service: both decode within the limits.
Image Image::imageWithContentsOfFile(const std::string& path)
{
    auto image = tessaline::Image::fromFile(path);
    if (!image)
        return {};
    return Image(image->qImage());
}

Image Image::imageWithData(const std::string& bytes)
{
    auto image = tessaline::Image::fromData(bytes);
    if (!image)
        return {};
    return Image(image->qImage());
}

bool Image::isEmpty() const
{
    return !m_image || m_image->isNull() || m_image->width() == 0;
}

Size Image::size() const
{
    if (isEmpty())
        return {};
    return { m_image->width() / m_scale, m_image->height() / m_scale };
}

Color Image::pixelColor(int x, int y) const
{
    if (isEmpty() || x < 0 || y < 0 || x >= m_image->width() || y >= m_image->height())
        return Color::clearColor();
    return fromQColor(m_image->pixelColor(x, y));
}

} // namespace tessaline::ui
