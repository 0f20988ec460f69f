#pragma once
// Pictures the screen tests serve: a PNG file of one colour.

#include <QBuffer>
#include <QColor>
#include <QImage>

#include <string>

namespace tessaline::test {

// The bytes of a width x height PNG filled with `colour`.
inline std::string pngOfColour(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

} // namespace tessaline::test
