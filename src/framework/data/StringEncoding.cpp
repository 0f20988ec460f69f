/*
 * Converts text between UTF-8 and other encodings, one character at a time, and checks or repairs
 * UTF-8. Decoding and encoding share the two code page tables, read by index one way and searched
 * the other. Both give up at the first byte or character without a counterpart instead of
 * substituting one. Detection works by trying decode with one candidate encoding after another
 * until one succeeds. Only the repair and the UTF-16 unit conversion replace bad input and carry
 * on.
 */
#include "framework/data/StringEncoding.h"

#include "platform/Strings.h"

#include <cstring>

namespace tessaline {

namespace {

// Windows-1252 bytes 0x80-0x9F; 0 marks the five bytes the code page leaves undefined.
constexpr char16_t kCP1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// Mac OS Roman bytes 0x80-0xFF.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// The ranges select one to four bytes: the first carries the length mark and the top bits, the
// others six bits each. U+20AC becomes E2 82 AC. Surrogates are not checked here, so UTF-16 input
// must have its pairs joined first.
void appendUTF8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}


// Index of the first byte of `text` that is not plain ASCII, checked a word at a time.
std::size_t asciiPrefix(const unsigned char* p, std::size_t size)
{
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        // Copying into a word avoids reading through a pointer that may not be aligned for 64
        // bits.
        std::memcpy(&word, p + i, 8);
        // The mask picks the top bit of all eight bytes at once. On a hit the byte loop below
        // finds the exact place, and it also handles the last bytes that do not fill a word.
        if (word & 0x8080808080808080ull)
            break;
    }
    while (i < size && p[i] < 0x80)
        ++i;
    return i;
}

// Strict decoding: an odd byte count or a surrogate without its partner gives nothing. A
// byte-order mark is not treated specially, so the caller has to skip it first.
std::optional<std::string> decodeUTF16(const std::uint8_t* bytes, std::size_t size, bool bigEndian)
{
    if (size % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; i += 2) {
        char32_t unit = bigEndian ? (bytes[i] << 8 | bytes[i + 1]) : (bytes[i + 1] << 8 | bytes[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The second half of the pair takes bytes i + 2 and i + 3, and both must exist.
            if (i + 3 >= size)
                return std::nullopt;
            char32_t low = bigEndian ? (bytes[i + 2] << 8 | bytes[i + 3]) : (bytes[i + 3] << 8 | bytes[i + 2]);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
            // U+1F600.
            appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A low surrogate is consumed together with its high one above, so one met here stands
            // alone.
            return std::nullopt;
        } else {
            appendUTF8(out, unit);
        }
    }
    return out;
}

bool hasBOM(const std::uint8_t* bytes, std::size_t size, std::initializer_list<std::uint8_t> bom)
{
    // The size test comes first so that memcmp does not read past short input.
    return size >= bom.size() && std::memcmp(bytes, bom.begin(), bom.size()) == 0;
}

// UTF-16 text without a mark shows as a zero byte in every other place of mostly-Latin text.
std::optional<bool> looksLikeUTF16(const std::uint8_t* bytes, std::size_t size)
{
    if (size < 2 || size % 2 != 0)
        return std::nullopt;
    std::size_t evenZeros = 0, oddZeros = 0;
    for (std::size_t i = 0; i < size; i += 2) {
        evenZeros += bytes[i] == 0;
        oddZeros += bytes[i + 1] == 0;
    }
    std::size_t units = size / 2;
    // At least three in ten units must have a zero on one side, and none on the other. "Hi" as 48
    // 00 69 00 has two odd zeros in two units and no even ones, so it counts as little-endian.
    // That answer is a false inside the optional; an empty optional means undecided.
    if (evenZeros * 10 >= units * 3 && oddZeros == 0)
        return true; // big-endian
    if (oddZeros * 10 >= units * 3 && evenZeros == 0)
        return false; // little-endian
    return std::nullopt;
}

} // namespace

std::optional<std::string> StringEncoding::decode(const std::uint8_t* bytes, std::size_t size, TextEncoding encoding)
{
    switch (encoding) {
    case TextEncoding::UTF8: {
        std::string_view text(reinterpret_cast<const char*>(bytes), size);
        if (!isValidUTF8(text))
            return std::nullopt;
        // The mark is dropped so that it does not become a U+FEFF character at the start of the
        // text.
        if (hasBOM(bytes, size, {0xEF, 0xBB, 0xBF}))
            text.remove_prefix(3);
        return std::string(text);
    }
    case TextEncoding::ASCII:
        for (std::size_t i = 0; i < size; ++i) {
            if (bytes[i] >= 0x80)
                return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(bytes), size);
    case TextEncoding::ISOLatin1:
    case TextEncoding::WindowsCP1252:
    case TextEncoding::MacOSRoman: {
        std::string out;
        out.reserve(size + size / 8);
        for (std::size_t i = 0; i < size; ++i) {
            unsigned char b = bytes[i];
            if (b < 0x80) {
                out += char(b);
            } else if (encoding == TextEncoding::MacOSRoman) {
                appendUTF8(out, kMacRomanHigh[b - 0x80]);
            } else if (encoding == TextEncoding::WindowsCP1252 && b < 0xA0) {
                char16_t c = kCP1252High[b - 0x80];
                // The zero entries are undefined bytes such as 0x81, and one of them makes the
                // whole decoding fail.
                if (!c)
                    return std::nullopt;
                appendUTF8(out, c);
            } else {
                // Latin-1 bytes, and Windows-1252 bytes from 0xA0 up, equal their code points:
                // 0xE9 is U+00E9 and becomes C3 A9.
                appendUTF8(out, b);
            }
        }
        return out;
    }
    case TextEncoding::UTF16:
        if (hasBOM(bytes, size, {0xFE, 0xFF}))
            return decodeUTF16(bytes + 2, size - 2, true);
        if (hasBOM(bytes, size, {0xFF, 0xFE}))
            return decodeUTF16(bytes + 2, size - 2, false);
        return decodeUTF16(bytes, size, true);
    // With the byte order given by the caller, a leading mark is kept as an ordinary U+FEFF
    // character.
    case TextEncoding::UTF16BigEndian:
        return decodeUTF16(bytes, size, true);
    case TextEncoding::UTF16LittleEndian:
        return decodeUTF16(bytes, size, false);
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> StringEncoding::encode(std::string_view text, TextEncoding encoding)
{
    // Checking the whole text first lets the loop below rely on a non-zero length for each
    // character; a zero length would leave p standing still.
    if (!isValidUTF8(text))
        return std::nullopt;
    std::vector<std::uint8_t> out;
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = p + text.size();
    auto putUnit = [&](char16_t unit, bool bigEndian) {
        if (bigEndian) {
            out.push_back(std::uint8_t(unit >> 8));
            out.push_back(std::uint8_t(unit));
        } else {
            out.push_back(std::uint8_t(unit));
            out.push_back(std::uint8_t(unit >> 8));
        }
    };
    // The mark is written high byte first, matching the loop, which treats plain UTF16 as
    // big-endian. An empty text therefore still gives two bytes.
    if (encoding == TextEncoding::UTF16) {
        out.push_back(0xFE);
        out.push_back(0xFF);
    }
    while (p < end) {
        char32_t c = 0;
        std::size_t length = decodeUTF8(p, end, c);
        switch (encoding) {
        case TextEncoding::UTF8:
            out.insert(out.end(), p, p + length);
            break;
        case TextEncoding::ASCII:
            if (c >= 0x80)
                return std::nullopt;
            out.push_back(std::uint8_t(c));
            break;
        case TextEncoding::ISOLatin1:
            if (c >= 0x100)
                return std::nullopt;
            out.push_back(std::uint8_t(c));
            break;
        case TextEncoding::WindowsCP1252:
        case TextEncoding::MacOSRoman: {
            // These characters have the same number in the code page as in Unicode. The rest,
            // including U+0080 to U+009F, must be found in the table.
            if (c < 0x80 || (encoding == TextEncoding::WindowsCP1252 && c >= 0xA0 && c < 0x100)) {
                out.push_back(std::uint8_t(c));
                break;
            }
            const char16_t* table = encoding == TextEncoding::MacOSRoman ? kMacRomanHigh : kCP1252High;
            std::size_t count = encoding == TextEncoding::MacOSRoman ? 128 : 32;
            std::size_t index = 0;
            while (index < count && table[index] != c)
                ++index;
            if (index == count)
                return std::nullopt;
            // The position in the table gives the byte: U+20AC is entry 0 for Windows-1252, byte
            // 0x80, and entry 91 for Mac OS Roman, byte 0xDB.
            out.push_back(std::uint8_t(0x80 + index));
            break;
        }
        case TextEncoding::UTF16:
        case TextEncoding::UTF16BigEndian:
        case TextEncoding::UTF16LittleEndian: {
            bool bigEndian = encoding != TextEncoding::UTF16LittleEndian;
            if (c >= 0x10000) {
                // Beyond 16 bits a character is split into two surrogates of ten bits each:
                // U+1F600 leaves 0xF600, which gives D83D and DE00.
                putUnit(char16_t(0xD800 + ((c - 0x10000) >> 10)), bigEndian);
                putUnit(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)), bigEndian);
            } else {
                putUnit(char16_t(c), bigEndian);
            }
            break;
        }
        }
        p += length;
    }
    return out;
}

// The order of attempts matters, because the single-byte encodings accept almost anything and
// would hide a better match if they came earlier. Empty input succeeds at once as empty UTF-8
// text.
std::optional<std::string> StringEncoding::stringValue(const std::uint8_t* bytes, std::size_t size, TextEncoding* usedEncoding)
{
    auto attempt = [&](TextEncoding encoding) {
        // Set before decoding, so the caller sees the latest encoding tried whether or not it
        // worked.
        if (usedEncoding)
            *usedEncoding = encoding;
        return decode(bytes, size, encoding);
    };
    // A byte-order mark names the encoding; otherwise valid UTF-8 is taken as UTF-8, unless
    // zero bytes show it is UTF-16 without a mark (zeros are valid UTF-8 but never in text).
    if (hasBOM(bytes, size, {0xFE, 0xFF}) || hasBOM(bytes, size, {0xFF, 0xFE})) {
        if (auto text = attempt(TextEncoding::UTF16))
            return text;
    } else if (std::memchr(bytes, 0, size) == nullptr) {
        if (auto text = attempt(TextEncoding::UTF8))
            return text;
    }
    // Detection without lossy conversion, Windows code pages included.
    if (auto bigEndian = looksLikeUTF16(bytes, size)) {
        // Data that has the zero pattern but contains a broken surrogate pair fails here and goes
        // on to the single-byte encodings.
        if (auto text = attempt(*bigEndian ? TextEncoding::UTF16BigEndian : TextEncoding::UTF16LittleEndian))
            return text;
    }
    if (auto text = attempt(TextEncoding::WindowsCP1252))
        return text;
    // Data with a byte that Windows-1252 leaves undefined, such as 0x81, gets here and is read as
    // Latin-1, which has a character for every byte.
    for (TextEncoding encoding : {defaultCStringEncoding, TextEncoding::UTF16, TextEncoding::ASCII, TextEncoding::UTF8}) {
        if (auto text = attempt(encoding))
            return text;
    }
    return std::nullopt;
}

// Alternates between skipping a run of ASCII quickly and decoding one longer sequence; a length of
// 0 from decodeUTF8 marks an invalid one. Empty text is valid.
bool StringEncoding::isValidUTF8(std::string_view text)
{
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = p + text.size();
    for (;;) {
        p += asciiPrefix(p, std::size_t(end - p));
        if (p == end)
            return true;
        char32_t c;
        std::size_t length = decodeUTF8(p, end, c);
        if (!length)
            return false;
        p += length;
    }
}

std::string StringEncoding::repairedUTF8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = p + text.size();
    while (p < end) {
        std::size_t ascii = asciiPrefix(p, std::size_t(end - p));
        out.append(reinterpret_cast<const char*>(p), ascii);
        p += ascii;
        if (p == end)
            break;
        char32_t c;
        std::size_t length = decodeUTF8(p, end, c);
        if (length) {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        } else {
            // These three bytes are U+FFFD in UTF-8. Only one input byte is skipped, so decoding
            // resumes at the very next byte and valid text after a bad byte is kept: 61 FF 62
            // becomes "a", the replacement and "b".
            out += "\xEF\xBF\xBD";
            ++p;
        }
    }
    return out;
}

std::u16string StringEncoding::utf16CodeUnits(std::string_view text)
{
    std::u16string units;
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = p + text.size();
    while (p < end) {
        char32_t c;
        std::size_t length = decodeUTF8(p, end, c);
        if (!length) {
            // An undecodable byte counts as one unit, and the length of 1 keeps the loop moving.
            c = 0xFFFD;
            length = 1;
        }
        // Characters above U+FFFF take two units, so the result can hold more units than the text
        // has characters.
        if (c >= 0x10000) {
            units += char16_t(0xD800 + ((c - 0x10000) >> 10));
            units += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units += char16_t(c);
        }
        p += length;
    }
    return units;
}

} // namespace tessaline
