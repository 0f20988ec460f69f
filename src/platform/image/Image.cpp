#include "platform/image/Image.h"

#include "platform/FileSystem.h"

#include <QImage>

#include <fstream>
#include <iterator>

namespace tessaline {

std::optional<Image> Image::fromData(std::string_view bytes, std::string origin)
{
    if (bytes.empty())
        return std::nullopt;
    auto image = std::make_shared<QImage>();
    if (!image->loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size())) || image->isNull())
        return std::nullopt;
    return Image(std::move(image), std::move(origin));
}

std::optional<Image> Image::fromFile(const std::string& path)
{
    auto bytes = FileSystem::readFile(path);
    if (!bytes)
        return std::nullopt;
    return fromData(*bytes, path);
}

bool Image::isDecodable(std::string_view bytes)
{
    return fromData(bytes).has_value();
}

Image Image::blank(int width, int height, std::string origin)
{
    auto image = std::make_shared<QImage>(width, height, QImage::Format_ARGB32);
    image->fill(Qt::transparent);
    return Image(std::move(image), std::move(origin));
}

int Image::width() const { return m_image->width(); }
int Image::height() const { return m_image->height(); }

Image Image::scaled(int width, int height) const
{
    auto image = std::make_shared<QImage>(m_image->scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return Image(std::move(image), m_origin);
}

} // namespace tessaline
