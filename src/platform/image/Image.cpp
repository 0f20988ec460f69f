/*
 * Turns bytes or files into bitmaps through Qt, within the caller's limits. The decoding entry
 * points all end in decode(), which checks the byte count, then the declared size, then the
 * decoded size. Images share an immutable QImage, so copying one does not copy pixels.
 */
#include "platform/image/Image.h"

#include "platform/FileSystem.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <cerrno>

namespace tessaline {

std::optional<Image> Image::decode(std::string_view bytes, std::string origin, const ImageLimits& limits, Refusal& refusal)
{
    // Set first, so the plain failure returns below already carry this reason.
    refusal = Refusal::NotAnImage;
    if (bytes.empty())
        return std::nullopt;
    if (bytes.size() > limits.maximumBytes) {
        refusal = Refusal::TooManyBytes;
        return std::nullopt;
    }
    // Wraps the caller's bytes without copying them; they must stay alive until the reader is
    // done, which is before this function returns.
    const QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer);
    reader.setAllocationLimit(limits.maximumMegabytes);
    if (!reader.canRead())
        return std::nullopt;
    // The header's dimensions decide before a single pixel is allocated.
    const QSize declared = reader.size();
    // Counts 4 bytes a pixel, in double so that large sides cannot overflow an int. With the
    // default limits 8192 x 8192 passes the side check but needs 256 megabytes and is refused; a
    // 2048 x 2048 icon needs exactly 16 and passes.
    const auto megabytes = [](QSize size) { return double(size.width()) * double(size.height()) * 4.0 / double(1 << 20); };
    if (declared.isValid()
        && (declared.width() > limits.maximumSide || declared.height() > limits.maximumSide || megabytes(declared) > limits.maximumMegabytes)) {
        refusal = Refusal::TooLarge;
        return std::nullopt;
    }
    auto image = std::make_shared<QImage>();
    if (!reader.read(image.get()) || image->isNull())
        return std::nullopt;
    // Repeats the side check on the real bitmap, since a format may not declare its size up front
    // and then skips the check above.
    if (image->width() > limits.maximumSide || image->height() > limits.maximumSide) {
        refusal = Refusal::TooLarge;
        return std::nullopt;
    }
    refusal = Refusal::None;
    return Image(std::move(image), std::move(origin));
}

std::optional<Image> Image::decodeFile(const std::string& path, const ImageLimits& limits, Refusal& refusal)
{
    refusal = Refusal::NotAnImage;
    auto bytes = FileSystem::readFile(path, limits.maximumBytes);
    if (!bytes) {
        // errno has to be read straight after the failed read, before another call can change it.
        if (errno == EFBIG)
            refusal = Refusal::TooManyBytes;
        return std::nullopt;
    }
    return decode(*bytes, path, limits, refusal);
}

std::optional<Image> Image::fromData(std::string_view bytes, std::string origin, const ImageLimits& limits)
{
    Refusal refusal;
    return decode(bytes, std::move(origin), limits, refusal);
}

std::optional<Image> Image::fromFile(const std::string& path, const ImageLimits& limits)
{
    Refusal refusal;
    return decodeFile(path, limits, refusal);
}

bool Image::isDecodable(std::string_view bytes, const ImageLimits& limits)
{
    return fromData(bytes, {}, limits).has_value();
}

Image Image::blank(int width, int height, std::string origin)
{
    auto image = std::make_shared<QImage>(width, height, QImage::Format_ARGB32);
    // A new QImage has uninitialised pixels, so without this the image would show garbage.
    image->fill(Qt::transparent);
    return Image(std::move(image), std::move(origin));
}

Image Image::fromQImage(const QImage& image, std::string origin)
{
    return Image(std::make_shared<QImage>(image), std::move(origin));
}

int Image::width() const { return m_image->width(); }
int Image::height() const { return m_image->height(); }
std::size_t Image::byteCount() const { return static_cast<std::size_t>(m_image->sizeInBytes()); }

Image Image::scaled(int width, int height) const
{
    // The result may be smaller than asked on one side: 100 x 50 scaled to 40 x 40 gives 40 x 20.
    auto image = std::make_shared<QImage>(m_image->scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return Image(std::move(image), m_origin);
}

} // namespace tessaline
