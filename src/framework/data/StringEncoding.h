#pragma once
// Text encodings of files from outside (Release files, source lists): detection, decoding to
// UTF-8 (the encoding of every string in the system), encoding back, and UTF-8 repair.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// The numbers the phone's string class gave these encodings, so stored values keep meaning.
enum class TextEncoding : unsigned long {
    ASCII = 1,
    UTF8 = 4,
    ISOLatin1 = 5,
    UTF16 = 10, // with a byte-order mark; big-endian when it has none
    WindowsCP1252 = 12,
    MacOSRoman = 30,
    UTF16BigEndian = 0x90000100,
    UTF16LittleEndian = 0x94000100,
};

struct StringEncoding {
    // The encoding single-byte C text is assumed to have.
    static constexpr TextEncoding defaultCStringEncoding = TextEncoding::ISOLatin1;

    // Decodes bytes in one encoding into UTF-8; nothing when they are not valid in it.
    static std::optional<std::string> decode(const std::uint8_t* bytes, std::size_t size, TextEncoding encoding);
    // Encodes a UTF-8 text; nothing when a character has no form in the encoding.
    static std::optional<std::vector<std::uint8_t>> encode(std::string_view text, TextEncoding encoding);

    // Text from bytes of unknown encoding: a byte-order mark or valid UTF-8 first, then
    // detection (UTF-16 without a mark, Windows-1252), then the fallbacks (the default
    // C-string encoding, UTF-16, ASCII, UTF-8). `usedEncoding` receives the encoding of the
    // last attempt, also when nothing decoded.
    static std::optional<std::string> stringValue(const std::uint8_t* bytes, std::size_t size, TextEncoding* usedEncoding);
    static std::optional<std::string> stringValue(const std::vector<std::uint8_t>& data, TextEncoding* usedEncoding)
    {
        return stringValue(data.data(), data.size(), usedEncoding);
    }

    static bool isValidUTF8(std::string_view text);
    // The text with every invalid UTF-8 sequence replaced by U+FFFD.
    static std::string repairedUTF8(std::string_view text);
    // UTF-16 code units of a UTF-8 text (invalid sequences count as U+FFFD).
    static std::u16string utf16CodeUnits(std::string_view text);
};

} // namespace tessaline
