#pragma once
// Image files a hostile repository could serve as icons, and the process's peak memory to show
// what decoding them took.

#include <QBuffer>
#include <QColor>
#include <QImage>

#include <cstdint>
#include <fstream>
#include <string>

namespace tessaline::test {

// A square PNG of one colour.
inline std::string solidPNG(int side, QColor color)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(color);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return buffer.data().toStdString();
}

inline std::uint32_t pngCRC(const std::string& bytes, std::size_t from, std::size_t length)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = from; i < from + length; ++i) {
        crc ^= static_cast<unsigned char>(bytes[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// A real PNG whose header declares other dimensions (its checksum made right): the pixels a
// decoder would allocate follow from the header alone.
inline std::string pngDeclaring(std::uint32_t width, std::uint32_t height)
{
    std::string bytes = solidPNG(8, Qt::red);
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + std::size_t(i)] = char((value >> (24 - 8 * i)) & 0xFF);
    };
    // Signature (8), length (4), "IHDR" (4), width, height, five bytes, then the CRC.
    put(16, width);
    put(20, height);
    put(29, pngCRC(bytes, 12, 17));
    return bytes;
}

// The first half of a real PNG.
inline std::string truncatedPNG()
{
    const std::string whole = solidPNG(64, Qt::blue);
    return whole.substr(0, whole.size() / 2);
}

// A PNG that decodes well, padded to `bytes` with zeros: only its size is hostile.
inline std::string paddedPNG(std::size_t bytes)
{
    std::string padded = solidPNG(16, Qt::green);
    padded.resize(bytes, '\0');
    return padded;
}

// The process's peak resident memory in kilobytes, and a way to start measuring it anew.
inline long peakResidentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}
inline bool resetPeakResident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return bool(clear.flush());
}

} // namespace tessaline::test
