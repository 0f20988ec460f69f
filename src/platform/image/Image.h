#pragma once
// A decoded still image. Decoding and scaling are done by Qt's image classes (no widgets);
// the layers above see only this type. An Image also remembers where it came from (a resource
// name or a file path), so callers and tests can tell a placeholder from a downloaded icon.
//
// Image bytes come from repositories and packages: every decode is bounded. Bytes past the
// limit are not read, and an image whose header declares more pixels than the limit allows is
// refused before any pixel memory is allocated. Decoding uses QImage only, so it may run on any
// thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QImage;

namespace tessaline {

// What one decode may take.
struct ImageLimits {
    std::size_t maximumBytes = std::size_t(16) << 20;
    int maximumSide = 8192;
    // The decoded bitmap, in megabytes (the reader's allocation limit).
    int maximumMegabytes = 128;

    // Icons: small pictures shown at row size.
    static ImageLimits icon() { return { std::size_t(4) << 20, 2048, 16 }; }
};

class Image {
public:
    // Why a decode gave no image.
    enum class Refusal { None, NotAnImage, TooManyBytes, TooLarge };

    // Nothing when the bytes are not an image of a format Qt can read, or pass the limits.
    static std::optional<Image> fromData(std::string_view bytes, std::string origin = {}, const ImageLimits& limits = {});
    // The file's size is checked before it is read: a file past the byte limit is never loaded.
    static std::optional<Image> fromFile(const std::string& path, const ImageLimits& limits = {});
    // The same, telling why nothing came back.
    static std::optional<Image> decode(std::string_view bytes, std::string origin, const ImageLimits& limits, Refusal& refusal);
    static std::optional<Image> decodeFile(const std::string& path, const ImageLimits& limits, Refusal& refusal);
    // Whether the bytes decode as an image within the limits (without keeping the pixels).
    static bool isDecodable(std::string_view bytes, const ImageLimits& limits = {});
    // A transparent image, for when a resource is missing.
    static Image blank(int width, int height, std::string origin = {});
    // The image of a bitmap made elsewhere (shares its pixels).
    static Image fromQImage(const QImage& image, std::string origin = {});

    int width() const;
    int height() const;
    // The memory its pixels take.
    std::size_t byteCount() const;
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
