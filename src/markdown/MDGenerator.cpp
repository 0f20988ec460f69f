#include "markdown/MDGenerator.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <random>

namespace tessaline {

// UTF-8 text built from UTF-16 pieces. A surrogate pair may be split between two pieces (a
// range ends between its halves), so a high surrogate waits for the next unit.
//
// The text is written through a cursor into room made ahead of it: each piece checks once that
// it fits and is then stored byte by byte, with no call into the string per piece or per
// character. The room is made a stretch at a time within what was reserved, so no more of the
// reservation is touched than the output fills.
class MDGenerator::Output {
public:
    explicit Output(std::size_t reserve)
    {
        m_text.reserve(reserve);
        m_at = m_end = m_text.data();
    }

    // A long text goes a piece at a time: room for the most its units can take (three bytes
    // each) is made per piece, not for the whole text at once. Room for three times a large
    // document would outgrow the reservation into a block the allocator maps afresh on every
    // conversion. A high surrogate at the end of a piece waits for the next, as between texts.
    void append(std::u16string_view text)
    {
        constexpr std::size_t kPiece = 16 * 1024;
        // A stretch of an all-ASCII source is its own UTF-8: copied from the bytes the source
        // was converted from, rather than narrowed back from its units.
        if (const char* from = sourceBytesOf(text)) {
            for (std::size_t done = 0; done < text.size();) {
                const std::size_t piece = std::min(kPiece, text.size() - done);
                ensure(piece);
                std::memcpy(m_at, from + done, piece);
                m_at += piece;
                done += piece;
            }
            return;
        }
        while (text.size() > kPiece) {
            appendPiece(text.substr(0, kPiece));
            text.remove_prefix(kPiece);
        }
        appendPiece(text);
    }
    void appendPiece(std::u16string_view text)
    {
        const std::size_t length = text.size();
        // Three bytes at most per unit, and three for a high surrogate left waiting before it.
        ensure(length * 3 + 3);
        const char16_t* in = text.data();
        char* out = m_at;
        std::size_t i = 0;
        while (i < length) {
            if (!m_pending) {
                // ASCII is narrowed sixteen units at once while a whole block is ASCII.
                while (i + 16 <= length) {
#if defined(__SSE2__)
                    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
                    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
                    const __m128i beyondASCII = _mm_and_si128(_mm_or_si128(low, high), _mm_set1_epi16(short(0xFF80)));
                    if (_mm_movemask_epi8(_mm_cmpeq_epi16(beyondASCII, _mm_setzero_si128())) != 0xFFFF)
                        break;
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
#else
                    char16_t any = 0;
                    for (std::size_t k = 0; k < 16; ++k)
                        any |= in[i + k];
                    if (any >= 0x80)
                        break;
                    for (std::size_t k = 0; k < 16; ++k)
                        out[k] = char(in[i + k]);
#endif
                    out += 16;
                    i += 16;
                }
                while (i < length && in[i] < 0x80)
                    *out++ = char(in[i++]);
                if (i >= length)
                    break;
            }
            put(in[i++], out);
        }
        m_at = out;
    }
    // The text with each "<" written as "&lt;".
    void appendLessThanEscaped(std::u16string_view text)
    {
        constexpr std::size_t kPiece = 16 * 1024;
        // A stretch of an all-ASCII source is read from the bytes it was converted from.
        if (const char* bytes = sourceBytesOf(text)) {
            for (std::size_t done = 0; done < text.size();) {
                const std::size_t piece = std::min(kPiece, text.size() - done);
                ensure(piece * 4);
                m_at = lessThanEscapedASCII(bytes + done, piece, m_at);
                done += piece;
            }
            return;
        }
        while (!text.empty()) {
            const std::u16string_view piece = text.substr(0, kPiece);
            text.remove_prefix(piece.size());
            // Four bytes at most per unit, and three for a high surrogate left waiting.
            ensure(piece.size() * 4 + 3);
            char* out = m_at;
            const char16_t* const in = piece.data();
            const std::size_t length = piece.size();
            std::size_t i = 0;
            while (i < length) {
                if (m_pending || in[i] >= 0x80) {
                    if (in[i] == u'<') {
                        for (const char16_t unit : std::u16string_view(u"&lt;"))
                            put(unit, out);
                    } else {
                        put(in[i], out);
                    }
                    ++i;
                    continue;
                }
                // A stretch of ASCII, in locals alone: the bytes written could otherwise be
                // taken to change this object's members, read again for every character.
                char* o = out;
                std::size_t j = i;
                for (; j < length && in[j] < 0x80; ++j) {
                    // Without a branch on the "<": "&lt;" written, and its first byte replaced
                    // (and only it kept) for any other character.
                    const char16_t c = in[j];
                    const bool less = c == u'<';
                    std::memcpy(o, "&lt;", 4);
                    o[0] = less ? '&' : char(c);
                    o += less ? 4 : 1;
                }
                out = o;
                i = j;
            }
            m_at = out;
        }
    }
    void appendASCII(std::string_view text)
    {
        ensure(text.size() + 3);
        char* out = m_at;
        flushPending(out);
        std::copy(text.begin(), text.end(), out);
        m_at = out + text.size();
    }
    void appendUnit(char16_t c)
    {
        ensure(6);
        put(c, m_at);
    }
    // A number in decimal or lower-case hexadecimal, without leading zeros.
    void appendNumber(unsigned value, bool hexadecimal)
    {
        char digits[16];
        char* end = digits + sizeof digits;
        char* at = end;
        const unsigned base = hexadecimal ? 16 : 10;
        do {
            *--at = "0123456789abcdef"[value % base];
            value /= base;
        } while (value);
        appendASCII(std::string_view(at, std::size_t(end - at)));
    }
    // Attribute escaping written straight out: the text between the characters that need
    // escaping goes as it is, with no escaped copy made first.
    void appendEscaped(std::u16string_view text)
    {
        std::size_t from = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char16_t c = text[i];
            if (c != u'&' && c != u'"')
                continue;
            append(text.substr(from, i - from));
            appendASCII(c == u'&' ? std::string_view("&amp;") : std::string_view("&quot;"));
            from = i + 1;
        }
        append(text.substr(from));
    }
    std::string take()
    {
        ensure(3);
        flushPending(m_at);
        m_text.resize(std::size_t(m_at - m_text.data()));
        m_at = m_end = nullptr;
        return std::move(m_text);
    }

    // The units of the text being written, all ASCII, and the bytes they were converted from
    // (the same, one for one); null for none.
    void setASCIISource(const char16_t* units, std::size_t length, const char* bytes)
    {
        m_sourceUnits = units;
        m_sourceLength = length;
        m_sourceBytes = bytes;
    }

private:
    // The bytes an all-ASCII source's stretch was converted from, when the text is one and no
    // high surrogate waits; null otherwise.
    const char* sourceBytesOf(std::u16string_view text) const
    {
        const auto at = std::uintptr_t(text.data()), source = std::uintptr_t(m_sourceUnits);
        if (m_sourceUnits && !m_pending && at >= source && (at - source) / sizeof(char16_t) + text.size() <= m_sourceLength)
            return m_sourceBytes + (at - source) / sizeof(char16_t);
        return nullptr;
    }
    // ASCII `in` written at `out` with each "<" as "&lt;" (room for four bytes a character);
    // the end of what was written.
    static char* lessThanEscapedASCII(const char* in, std::size_t length, char* out)
    {
        std::size_t i = 0;
#if defined(__SSE2__)
        // Sixteen characters at a time: a block without "<" is stored whole, and one with them
        // a stretch at a time up to each "<", every stretch stored as the sixteen bytes from
        // its start (what lies past its end is written over next). The reads stay within the
        // text, so the last block is read whole only while sixteen more follow it.
        const __m128i lessSign = _mm_set1_epi8('<');
        for (; i + 32 <= length; i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            unsigned less = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lessSign)));
            if (!less) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
                out += 16;
                continue;
            }
            unsigned from = 0;
            do {
                const unsigned at = unsigned(__builtin_ctz(less));
                less &= less - 1;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + from)));
                out += at - from;
                std::memcpy(out, "&lt;", 4);
                out += 4;
                from = at + 1;
            } while (less);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + from)));
            out += 16 - from;
        }
#endif
        // Without a branch on the "<": "&lt;" written, and its first byte replaced (and only
        // it kept) for any other character.
        for (; i < length; ++i) {
            const char c = in[i];
            const bool less = c == '<';
            std::memcpy(out, "&lt;", 4);
            out[0] = less ? '&' : c;
            out += less ? 4 : 1;
        }
        return out;
    }
    // Room for `bytes` more at the cursor.
    void ensure(std::size_t bytes)
    {
        if (std::size_t(m_end - m_at) >= bytes)
            return;
        const std::size_t used = std::size_t(m_at - m_text.data());
        // A stretch at a time, but no further than the reservation: a short text is not made
        // to clear more than it was given.
        const std::size_t stretch = std::min<std::size_t>(64 * 1024, m_text.capacity() - used);
        const std::size_t size = used + std::max(bytes, stretch);
        if (size > m_text.capacity())
            m_text.reserve(std::max(size, m_text.capacity() * 2));
        m_text.resize(size);
        m_at = m_text.data() + used;
        m_end = m_text.data() + m_text.size();
    }
    void put(char16_t c, char*& out)
    {
        if (c < 0x80 && !m_pending) {
            *out++ = char(c);
            return;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            flushPending(out);
            m_pending = c;
            return;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) {
            if (m_pending) {
                char32_t code = 0x10000 + ((char32_t(m_pending) - 0xD800) << 10) + (char32_t(c) - 0xDC00);
                m_pending = 0;
                putCode(code, out);
            } else {
                putCode(0xFFFD, out);
            }
            return;
        }
        flushPending(out);
        putCode(c, out);
    }
    void flushPending(char*& out)
    {
        if (m_pending) {
            m_pending = 0;
            putCode(0xFFFD, out);
        }
    }
    static void putCode(char32_t code, char*& out)
    {
        if (code < 0x80) {
            *out++ = char(code);
        } else if (code < 0x800) {
            *out++ = char(0xC0 | (code >> 6));
            *out++ = char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out++ = char(0xE0 | (code >> 12));
            *out++ = char(0x80 | ((code >> 6) & 0x3F));
            *out++ = char(0x80 | (code & 0x3F));
        } else {
            *out++ = char(0xF0 | (code >> 18));
            *out++ = char(0x80 | ((code >> 12) & 0x3F));
            *out++ = char(0x80 | ((code >> 6) & 0x3F));
            *out++ = char(0x80 | (code & 0x3F));
        }
    }

    // Bytes up to m_at are the output; from m_at to m_end is room made but not yet written.
    std::string m_text;
    char* m_at = nullptr;
    char* m_end = nullptr;
    char16_t m_pending = 0;
    const char16_t* m_sourceUnits = nullptr;
    std::size_t m_sourceLength = 0;
    const char* m_sourceBytes = nullptr;
};

namespace {

// Uniform in [0, bound), from a generator of this thread seeded once from the system's entropy
// source: an e-mail link draws once per character, so the draw is a few instructions rather
// than a call through a general engine and distribution.
unsigned uniformRandom(unsigned bound)
{
    if (bound <= 1)
        return 0;
    thread_local std::uint64_t state = (std::uint64_t(std::random_device {}()) << 32) ^ std::random_device {}();
    auto next = [] {
        // SplitMix64: each step a fixed increment, the output a mix of the state.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return std::uint32_t((z ^ (z >> 31)) >> 32);
    };
    // The high half of a 32 x 32 bit product, with the draws that would favour some values
    // thrown away (Lemire's method): no division on almost every draw.
    std::uint64_t product = std::uint64_t(next()) * bound;
    std::uint32_t low = std::uint32_t(product);
    if (low < bound) {
        const std::uint32_t threshold = std::uint32_t(-bound) % bound;
        while (low < threshold) {
            product = std::uint64_t(next()) * bound;
            low = std::uint32_t(product);
        }
    }
    return unsigned(product >> 32);
}

std::u16string_view sourceText(const MDDocument& document, MDRange range)
{
    const std::u16string& text = document.markdown();
    if (range.location >= text.size())
        return {};
    return std::u16string_view(text).substr(range.location, range.length);
}

const char* cellOpening(bool header, long alignment)
{
    switch (alignment) {
    case MDTableCellAlignmentLeft: return header ? "<th align='left'>" : "<td align='left'>";
    case MDTableCellAlignmentCenter: return header ? "<th align='center'>" : "<td align='center'>";
    case MDTableCellAlignmentRight: return header ? "<th align='right'>" : "<td align='right'>";
    default: return header ? "<th>" : "<td>";
    }
}

} // namespace

MDGenerator::MDGenerator() : m_random(uniformRandom), m_platformRandom(true) {}

MDGenerator::MDGenerator(std::function<unsigned(unsigned)> random) : m_random(std::move(random)) {}

std::u16string MDGenerator::HTMLEscapedString(std::u16string_view text)
{
    std::u16string result;
    result.reserve(text.size());
    for (char16_t c : text) {
        if (c == u'&')
            result += u"&amp;";
        else if (c == u'"')
            result += u"&quot;";
        else
            result.push_back(c);
    }
    return result;
}

namespace {

// Each unit of an e-mail text as a decimal or hexadecimal character reference, or as itself,
// at random; `sink` takes the pieces: ASCII text, a number and a unit written as it is.
template <typename Random, typename Sink>
void encodeEmailAddress(std::u16string_view text, const Random& random, Sink& sink)
{
    for (char16_t c : text) {
        bool decimal;
        if (c == u'@') {
            decimal = random(2) == 0;
        } else {
            const unsigned r = random(100);
            if (r >= 90) {
                sink.appendUnit(c);
                continue;
            }
            decimal = r < 45;
        }
        sink.appendASCII(decimal ? std::string_view("&#") : std::string_view("&#x"));
        sink.appendNumber(unsigned(c), !decimal);
        sink.appendASCII(";");
    }
}

// A sink of encodeEmailAddress that builds a UTF-16 text.
struct UTF16Sink {
    std::u16string text;
    void appendUnit(char16_t c) { text.push_back(c); }
    void appendASCII(std::string_view ascii)
    {
        for (char c : ascii)
            text.push_back(char16_t(c));
    }
    void appendNumber(unsigned value, bool hexadecimal)
    {
        char16_t digits[16];
        char16_t* end = digits + 16;
        char16_t* at = end;
        const unsigned base = hexadecimal ? 16 : 10;
        do {
            *--at = char16_t(u"0123456789abcdef"[value % base]);
            value /= base;
        } while (value);
        text.append(at, end);
    }
};

} // namespace

std::u16string MDGenerator::obfuscatedEmailAddress(std::u16string_view text) const
{
    UTF16Sink sink;
    sink.text.reserve(text.size() * 7);
    if (m_platformRandom)
        encodeEmailAddress(text, uniformRandom, sink);
    else
        encodeEmailAddress(text, m_random, sink);
    return std::move(sink.text);
}

void MDGenerator::appendObfuscatedEmailAddress(std::u16string_view text, Output& output) const
{
    if (m_platformRandom)
        encodeEmailAddress(text, uniformRandom, output);
    else
        encodeEmailAddress(text, m_random, output);
}

std::string MDGenerator::generateHTML(const MDDocument& document) const
{
    BlockOutput output(*this, document.markdown().size());
    for (const auto& element : document.elements())
        output.write(document, *element);
    return output.take();
}

// Markup and multi-byte characters make the HTML longer than its source.
MDGenerator::BlockOutput::BlockOutput(const MDGenerator& generator, std::size_t expectedLength)
    : m_generator(generator), m_output(std::make_unique<Output>(expectedLength * 2))
{
}

MDGenerator::BlockOutput::~BlockOutput() = default;

void MDGenerator::BlockOutput::write(const MDDocument& document, const MDElement& block)
{
    const std::u16string& units = document.markdown();
    if (m_asciiSource.data() && units.size() == m_asciiSource.size())
        m_output->setASCIISource(units.data(), units.size(), m_asciiSource.data());
    else
        m_output->setASCIISource(nullptr, 0, nullptr);
    if (block.type == MDElementTypeHTML)
        m_output->append(sourceText(document, block.range));
    else
        m_generator.generateElement(block, document, *m_output);
}

std::string MDGenerator::BlockOutput::take()
{
    return m_output->take();
}

void MDGenerator::generateElement(const MDElement& element, const MDDocument& document, Output& output) const
{
    const char* closing = nullptr;
    bool header = false;
    switch (element.type) {
    case MDElementTypeHeader:
        output.appendASCII("<h");
        output.appendNumber(element.level, false);
        output.appendASCII(">");
        header = true;
        break;
    case MDElementTypeParagraph:
        output.appendASCII("<p>");
        closing = "</p>\n";
        break;
    case MDElementTypeBlockquote:
        output.appendASCII("<blockquote>\n");
        closing = "</blockquote>\n";
        break;
    case MDElementTypeNumberedList:
        output.appendASCII("<ol>\n");
        closing = "</ol>\n";
        break;
    case MDElementTypeBulletedList:
        output.appendASCII("<ul>\n");
        closing = "</ul>\n";
        break;
    case MDElementTypeListItem:
        output.appendASCII("<li>");
        closing = "</li>\n";
        break;
    case MDElementTypeCodeBlock:
        if (element.language()) {
            output.appendASCII("<pre><code class=\"");
            output.append(*element.language());
            output.appendASCII("\">");
        } else {
            output.appendASCII("<pre><code>");
        }
        closing = "</code></pre>\n";
        break;
    case MDElementTypeHorizontalRule:
        output.appendASCII("\n<hr />\n");
        break;
    case MDElementTypeLineBreak:
        output.appendASCII("<br />");
        break;
    case MDElementTypeStrikethrough:
        output.appendASCII("<del>");
        closing = "</del>";
        break;
    case MDElementTypeStrong:
        output.appendASCII("<strong>");
        closing = "</strong>";
        break;
    case MDElementTypeEm:
        output.appendASCII("<em>");
        closing = "</em>";
        break;
    case MDElementTypeCodeSpan:
        output.appendASCII("<code>");
        closing = "</code>";
        break;
    case MDElementTypeImage:
        output.appendASCII("<img src=\"");
        if (element.href())
            output.appendEscaped(*element.href());
        output.appendASCII("\" alt=\"");
        if (element.stringValue())
            output.appendEscaped(*element.stringValue());
        if (element.title()) {
            output.appendASCII("\" title=\"");
            output.appendEscaped(*element.title());
        }
        output.appendASCII("\" />");
        break;
    case MDElementTypeLink:
        if (element.title()) {
            output.appendASCII("<a title=\"");
            output.appendEscaped(*element.title());
            output.appendASCII("\" href=\"");
        } else {
            output.appendASCII("<a href=\"");
        }
        if (element.href())
            output.appendEscaped(*element.href());
        output.appendASCII("\">");
        closing = "</a>";
        break;
    case MDElementTypeMailTo: {
        const std::u16string_view address = element.href() ? std::u16string_view(*element.href()) : std::u16string_view();
        output.appendASCII("<a href=\"");
        appendObfuscatedEmailAddress(u"mailto:", output);
        appendObfuscatedEmailAddress(address, output);
        output.appendASCII("\">");
        appendObfuscatedEmailAddress(address, output);
        output.appendASCII("</a>");
        break;
    }
    case MDElementTypeEntity:
        if (element.stringValue())
            output.append(*element.stringValue());
        if (const std::size_t tail = element.escapedSourceTail())
            output.appendLessThanEscaped(sourceText(document, {element.range.end() - tail, tail}));
        break;
    case MDElementTypeTable:
        if (!(element.level & MDTableOpeningWritten))
            output.appendASCII("<table>");
        if (!(element.level & MDTableClosingLeft))
            closing = "</tbody></table>";
        break;
    case MDElementTypeTableHeader:
        output.appendASCII("<thead><tr>");
        closing = "</tr></thead><tbody>";
        break;
    case MDElementTypeTableHeaderCell:
        output.appendASCII(cellOpening(true, element.alignment));
        closing = "</th>";
        break;
    case MDElementTypeTableRow:
        output.appendASCII("<tr>");
        closing = "</tr>";
        break;
    case MDElementTypeTableRowCell:
        output.appendASCII(cellOpening(false, element.alignment));
        closing = "</td>";
        break;
    default:
        break;
    }
    for (const auto& child : element.children()) {
        if (child->type == MDElementTypeNone) {
            if (child->range.length == 0)
                output.appendASCII("\n");
            else
                output.append(sourceText(document, child->range));
        } else if (child->type == MDElementTypeHTML) {
            output.append(sourceText(document, child->range));
        } else {
            generateElement(*child, document, output);
        }
    }
    if (closing) {
        output.appendASCII(closing);
    } else if (header) {
        output.appendASCII("</h");
        output.appendNumber(element.level, false);
        output.appendASCII(">\n");
    }
}

} // namespace tessaline
