#include "markdown/MDMarkdown.h"

#include "markdown/MDGenerator.h"
#include "markdown/MDParser.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


namespace tessaline {

namespace {

// The block tag names of up to eight characters, each as one number (a byte per character from
// the lowest), in a table by a hash of that number: an end tag's name is looked up with one
// multiplication and one comparison, the conversion meeting as many of them as a text holds.
class PackedBlockTagNames {
public:
    PackedBlockTagNames()
    {
        // The first multiplier that spreads the names over the table without a collision.
        for (m_multiplier = 0x9E3779B97F4A7C15ULL;; m_multiplier += 2) {
            m_slots.fill({0, -1});
            bool collided = false;
            for (std::size_t index = 0; index < MDScannerMemo::kBlockTagNames && !collided; ++index) {
                const std::u16string_view name = MDHTMLParser::blockTagName(index);
                if (name.empty() || name.size() > 8)
                    continue;
                std::uint64_t packed = 0;
                for (std::size_t k = 0; k < name.size(); ++k)
                    packed |= std::uint64_t(name[k] & 0xFF) << (8 * k);
                Slot& slot = m_slots[slotOf(packed)];
                collided = slot.index >= 0;
                slot = {packed, int(index)};
            }
            if (!collided)
                break;
        }
    }
    // The index of the name packed as above (one to eight ASCII characters), or -1.
    int indexOf(std::uint64_t packed) const
    {
        const Slot& slot = m_slots[slotOf(packed)];
        return slot.packed == packed ? slot.index : -1;
    }

private:
    struct Slot {
        std::uint64_t packed;
        int index;
    };
    std::size_t slotOf(std::uint64_t packed) const { return std::size_t((packed * m_multiplier) >> 57); }
    std::uint64_t m_multiplier = 0;
    std::array<Slot, 128> m_slots {};
};

const PackedBlockTagNames kPackedBlockTagNames;

// The lines of a text as MDScanner::lineRangesOfString finds them (each ends at LF, CR or
// CRLF), whether it holds a tab, and what the HTML rules would otherwise look for over the whole
// text (its end tags, whether any comment opens), noted while the text is converted rather than
// in passes of their own over it: a text of several megabytes is read from memory again on each
// pass.
class LineNotes {
public:
    explicit LineNotes(MDLineList& lines) : m_lines(lines)
    {
        m_lines.clear();
        m_facts.commentOpenings = false;
        m_facts.lastEndTags.fill(MDScannerMemo::kNone);
    }
    // A control character below kBelow, a "/" or a "!" is an event: noted with
    // event(), at its place in the text and in the result.
    static constexpr unsigned char kBelow = 14;
    static bool isEvent(unsigned char c) { return c < kBelow || c == '/' || c == '!'; }
    void event(const unsigned char* bytes, std::size_t length, std::size_t at, std::size_t unit)
    {
        const unsigned char c = bytes[at];
        if (c < kBelow)
            note(c, unit);
        else if (c == '/')
            slash(bytes, length, at, unit);
        else if (c == '!' && at > 0 && bytes[at - 1] == '<')
            m_facts.commentOpenings = true;
    }
    void finish(std::size_t length)
    {
        if (m_start < length)
            m_lines.push_back({m_start, length - m_start});
        m_facts.endTagsKnown = !m_unsure && !m_tab;
    }
    bool tab() const { return m_tab; }
    const MDTextFacts& facts() const { return m_facts; }
    // A byte from 0x80 on was met (the text is not all ASCII).
    void noteBeyondASCII() { m_beyondASCII = true; }
    bool beyondASCII() const { return m_beyondASCII; }

private:
    void note(unsigned char c, std::size_t at)
    {
        if (c == '\t') {
            m_tab = true;
        } else if (c == '\r') {
            m_lines.push_back({m_start, at - m_start});
            m_start = at + 1;
            m_afterCR = at + 1;
        } else if (c == '\n') {
            // The LF of a CRLF ends no line of its own.
            if (at != m_afterCR)
                m_lines.push_back({m_start, at - m_start});
            m_start = at + 1;
        }
    }
    static bool isASCIIAlphanumeric(unsigned char c) { return unsigned((c | 0x20) - 'a') < 26 || unsigned(c - '0') < 10; }
    // The "/" at `at` of an end tag's "</": read as the HTML rules read it on the line, where
    // ASCII alone tells. Whitespace or other than ASCII in it (which the rules read by their
    // character classes) leaves the end tags unknown, for the rules to find themselves.
    void slash(const unsigned char* bytes, std::size_t length, std::size_t at, std::size_t unit)
    {
        if (at == 0 || bytes[at - 1] != '<')
            return;
        // The "<" and the "/" are one unit each, on the line being noted.
        const std::uint64_t key = (std::uint64_t(m_lines.size()) << 32) | std::uint32_t(unit - 1);
        m_facts.lastEndTagOpening = key;
        // Most are "</name>" with a name of up to eight letters and digits, read here at once.
        std::size_t end = at + 1;
#if defined(__SSE2__)
        if (length - end >= 16) {
            // The name's length from a mask of the sixteen bytes after the "/", with no branch
            // per character, and the name from the first eight of them.
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + end));
            const __m128i letter = _mm_sub_epi8(_mm_or_si128(block, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
            const __m128i digit = _mm_sub_epi8(block, _mm_set1_epi8('0'));
            const __m128i alphanumeric
                = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(25)), letter),
                               _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit));
            const unsigned name = unsigned(__builtin_ctz(~unsigned(_mm_movemask_epi8(alphanumeric))));
            end += name;
            if (name >= 1 && name <= 8 && bytes[end] == '>') {
                std::uint64_t packed;
                std::memcpy(&packed, bytes + at + 1, sizeof packed);
                packed &= ~std::uint64_t(0) >> (64 - 8 * name);
                const int index = kPackedBlockTagNames.indexOf(packed);
                if (index >= 0)
                    m_facts.lastEndTags[std::size_t(index)] = key;
                return;
            }
        } else
#endif
        {
            std::uint64_t packed = 0;
            while (end < length && end - at <= 8 && isASCIIAlphanumeric(bytes[end])) {
                packed |= std::uint64_t(bytes[end]) << (8 * (end - at - 1));
                ++end;
            }
            if (end > at + 1 && end < length && bytes[end] == '>') {
                const int index = kPackedBlockTagNames.indexOf(packed);
                if (index >= 0)
                    m_facts.lastEndTags[std::size_t(index)] = key;
                return;
            }
        }
        std::size_t name = at + 1;
        while (name < length && (bytes[name] == ' ' || bytes[name] == '\t'))
            ++name;
        end = name;
        while (end < length && end - name <= 10 && isASCIIAlphanumeric(bytes[end]))
            ++end;
        // Longer than any block tag name, or no name at all.
        if (end - name > 10 || end == name) {
            if (end == name && name < length && bytes[name] >= 0x80)
                m_unsure = true;
            return;
        }
        if (end < length && bytes[end] >= 0x80) {
            m_unsure = true;
            return;
        }
        const int index = MDHTMLParser::blockTagIndexOfASCII(
            std::string_view(reinterpret_cast<const char*>(bytes + name), end - name));
        if (index < 0)
            return;
        while (end < length && (bytes[end] == ' ' || bytes[end] == '\t'))
            ++end;
        if (end < length && bytes[end] >= 0x80) {
            m_unsure = true;
            return;
        }
        if (end < length && bytes[end] == '>')
            m_facts.lastEndTags[std::size_t(index)] = key;
    }

    MDLineList& m_lines;
    std::size_t m_start = 0;
    std::size_t m_afterCR = std::size_t(-1);
    bool m_tab = false;
    bool m_unsure = false;
    bool m_beyondASCII = false;
    MDTextFacts m_facts;
};

// Malformed sequences (stray continuation bytes, overlong forms, surrogates, truncation)
// each read as U+FFFD: texts from repositories are not always valid UTF-8.
//
// No sequence gives more units than it has bytes. The result is reserved once for the whole
// text and written through a pointer a stretch at a time, each stretch made room for (and so
// cleared) just before it is written, while it is still in the cache. What `result` holds
// already (the text of the thread's last conversion) is written over as it is: only the room
// beyond it is made, and cleared, at all. With `notes`, its lines and tabs are noted on the way.
void utf16FromUTF8(std::string_view text, std::u16string& result, LineNotes* notes = nullptr)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t length = text.size();
    // A sequence that starts in a stretch may end up to three bytes after it.
    constexpr std::size_t kSlack = 4;
    // A new block for the whole text need not take a copy of the old units.
    if (result.capacity() < length + kSlack)
        result.clear();
    result.reserve(length + kSlack);
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < length) {
        const std::size_t stop = i + std::min<std::size_t>(length - i, 32 * 1024);
        if (result.size() < used + (stop - i) + kSlack)
            result.resize(used + (stop - i) + kSlack);
        char16_t* const begin = result.data();
        char16_t* out = begin + used;
        while (i < stop) {
            // ASCII sixteen bytes at once while a whole block is ASCII; the line ends and tabs
            // of a block that holds any are noted one by one.
            while (i + 16 <= stop) {
#if defined(__SSE2__)
                const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
                if (_mm_movemask_epi8(block))
                    break;
                // All below 0x80 here, so the signed comparison reads them as they are. A "!"
                // tells nothing more once a comment opening is noted (a run of "<!--" would
                // otherwise be an event every four characters).
                const __m128i bangs = notes && !notes->facts().commentOpenings ? _mm_cmpeq_epi8(block, _mm_set1_epi8('!'))
                                                                                  : _mm_setzero_si128();
                const unsigned events = !notes ? 0u
                    : unsigned(_mm_movemask_epi8(_mm_or_si128(
                        _mm_cmplt_epi8(block, _mm_set1_epi8(char(LineNotes::kBelow))),
                        _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('/')), bangs))));
                const __m128i zero = _mm_setzero_si128();
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(block, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(block, zero));
#else
                unsigned char any = 0;
                unsigned events = 0;
                for (std::size_t k = 0; k < 16; ++k) {
                    any |= bytes[i + k];
                    events |= unsigned(notes && LineNotes::isEvent(bytes[i + k])) << k;
                }
                if (any >= 0x80)
                    break;
                for (std::size_t k = 0; k < 16; ++k)
                    out[k] = char16_t(bytes[i + k]);
#endif
                // In the text's order: an end tag is noted with the line it is on.
                for (unsigned rest = events; rest; rest &= rest - 1) {
                    const unsigned k = unsigned(__builtin_ctz(rest));
                    notes->event(bytes, length, i + k, std::size_t(out - begin) + k);
                }
                out += 16;
                i += 16;
            }
            while (i < stop && bytes[i] < 0x80) {
                if (notes && LineNotes::isEvent(bytes[i]))
                    notes->event(bytes, length, i, std::size_t(out - begin));
                *out++ = char16_t(bytes[i++]);
            }
            if (i >= stop)
                break;
            if (notes)
                notes->noteBeyondASCII();
            const unsigned char b = bytes[i];
            std::size_t need;
            char32_t code;
            char32_t minimum;
            if ((b & 0xE0) == 0xC0) {
                need = 1;
                code = b & 0x1F;
                minimum = 0x80;
            } else if ((b & 0xF0) == 0xE0) {
                need = 2;
                code = b & 0x0F;
                minimum = 0x800;
            } else if ((b & 0xF8) == 0xF0) {
                need = 3;
                code = b & 0x07;
                minimum = 0x10000;
            } else {
                *out++ = 0xFFFD;
                ++i;
                continue;
            }
            std::size_t j = 1;
            for (; j <= need && i + j < length && (bytes[i + j] & 0xC0) == 0x80; ++j)
                code = (code << 6) | (bytes[i + j] & 0x3F);
            if (j <= need || code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                *out++ = 0xFFFD;
                i += j;
                continue;
            }
            i += j;
            if (code >= 0x10000) {
                code -= 0x10000;
                *out++ = char16_t(0xD800 + (code >> 10));
                *out++ = char16_t(0xDC00 + (code & 0x3FF));
            } else {
                *out++ = char16_t(code);
            }
        }
        used = std::size_t(out - begin);
    }
    result.resize(used);
    if (notes)
        notes->finish(used);
}

std::u16string utf16FromUTF8(std::string_view text)
{
    std::u16string result;
    utf16FromUTF8(text, result);
    return result;
}

// The UTF-16 text of this thread's last conversion and its lines, kept for the next one: the
// allocator hands a large block back to the system as soon as it is freed (or trims the heap
// under it), and a fresh one is faulted in page by page, which for a text of a few megabytes
// costs about as much as converting it. Each is kept up to kKeptBytes, and only while it is at
// most four times what the conversion used (a run of short texts after a long one lets the
// long one's memory go). A conversion that starts while another runs on the thread (none does
// now) finds nothing kept and makes its own.
constexpr std::size_t kKeptBytes = std::size_t(32) << 20;
thread_local std::u16string t_keptText;
thread_local MDLineList t_keptLines;

// The text is kept with its units (the next conversion writes over them rather than clearing
// its room first), the lines without.
template <typename Buffer>
void keep(Buffer&& used, Buffer& kept, bool clear = true)
{
    constexpr std::size_t kSmall = 64 * 1024;
    const std::size_t bytes = used.capacity() * sizeof(used[0]);
    if (bytes <= kKeptBytes && bytes <= std::max(kSmall, 4 * used.size() * sizeof(used[0]))) {
        if (clear)
            used.clear();
        kept = std::move(used);
    }
}

std::optional<std::string> convert(const std::string* markdown, MDExtensionFlags extensions, const char* selector,
                                   MDError* error)
{
    if (!markdown) {
        if (error)
            *error = {"NSInvalidArgumentException",
                      std::string("[MDMarkdown ") + selector + "]: nil argument for markdown"};
        return std::nullopt;
    }
    return MDMarkdown::HTMLString(std::string_view(*markdown), extensions);
}

} // namespace

std::optional<std::string> MDMarkdown::HTMLStringWithMarkdown(const std::string* markdown, MDError* error)
{
    return convert(markdown, 0, "HTMLStringWithMarkdown:error:", error);
}

std::optional<std::string> MDMarkdown::HTMLStringWithMarkdown(const std::string* markdown, MDExtensionFlags extensions,
                                                              MDError* error)
{
    return convert(markdown, extensions, "HTMLStringWithMarkdown:extensions:error:", error);
}

namespace {

std::string htmlOfText(std::string_view markdown, MDExtensionFlags extensions)
{
    MDElementArena arena;
    MDElementArena::Scope scope(arena);
    MDParser parser(extensions);
    const MDGenerator generator;
    std::u16string text = std::move(t_keptText);
    MDLineList lines = std::move(t_keptLines);
    LineNotes notes(lines);
    utf16FromUTF8(markdown, text, &notes);
    // Each block is written as soon as it is parsed and its memory then serves the next one:
    // a large text never holds the tree of all its blocks at once.
    MDGenerator::BlockOutput output(generator, text.size());
    // Its units are its bytes then (tabs expanded would move them).
    MDTextFacts facts = notes.facts();
    if (!notes.beyondASCII() && !notes.tab()) {
        output.setASCIISource(markdown);
        facts.asciiBytes = markdown;
    }
    const auto write = [&](const MDDocument& document, const MDElement& block) { output.write(document, block); };
    // A text with tabs has them expanded first, which moves its lines.
    auto rest = notes.tab() ? parser.parseMarkdown(std::move(text), write)
                            : parser.parseMarkdown(std::move(text), lines, write, &facts);
    for (const auto& block : rest->elements())
        output.write(*rest, *block);
    std::u16string used = rest->releaseMarkdown();
    rest.reset();
    keep(std::move(used), t_keptText, false);
    keep(std::move(lines), t_keptLines);
    return output.take();
}

} // namespace

std::string MDMarkdown::HTMLString(std::string_view markdown, MDExtensionFlags extensions)
{
    if (markdown.empty())
        return {};
    std::string html = htmlOfText(markdown, extensions);
    MDConversionEnded();
    return html;
}

std::u16string MDMarkdown::HTMLString(std::u16string_view markdown, MDExtensionFlags extensions)
{
    if (markdown.empty())
        return {};
    MDElementArena arena;
    MDElementArena::Scope scope(arena);
    MDParser parser(extensions);
    auto document = parser.parseMarkdown(markdown);
    const std::string html = MDGenerator().generateHTML(*document);
    return utf16FromUTF8(html);
}

} // namespace tessaline
