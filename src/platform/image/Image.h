#pragma once
// A decoded still image. Decoding and scaling are done by Qt's image classes (no widgets);
// the layers above see only this type. An Image also remembers where it came from (a resource
// name or a file path), so callers and tests can tell a placeholder from a downloaded icon.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QImage;

namespace tessaline {

class Image {
public:
    // Nothing when the bytes are not an image of a format Qt can read.
    static std::optional<Image> fromData(std::string_view bytes, std::string origin = {});
    static std::optional<Image> fromFile(const std::string& path);
    // Whether the bytes decode as an image (without keeping the pixels).
    static bool isDecodable(std::string_view bytes);
    // A transparent image, for when a resource is missing.
    static Image blank(int width, int height, std::string origin = {});

    int width() const;
    int height() const;
    // A copy scaled to fit the given size, keeping the aspect ratio, smoothly.
    Image scaled(int width, int height) const;
    // The resource name or file path it was read from; empty for bytes of unknown origin.
    const std::string& origin() const { return m_origin; }
    // The pixels, for the UI layer.
    const QImage& qImage() const { return *m_image; }

private:
    Image(std::shared_ptr<const QImage> image, std::string origin) : m_image(std::move(image)), m_origin(std::move(origin)) { }
    std::shared_ptr<const QImage> m_image;
    std::string m_origin;
};

} // namespace tessaline
