#include "markdown/MDSpanParser.h"

#include "markdown/MDSearch.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace tessaline {

namespace {

std::unique_ptr<MDElement> makeElement(MDElementType type, std::size_t start, std::size_t end)
{
    return std::make_unique<MDElement>(type, MDRange{start, end > start ? end - start : 0});
}

std::unique_ptr<MDElement> makeEntity(std::u16string_view value, std::size_t start, std::size_t end)
{
    auto element = makeElement(MDElementTypeEntity, start, end);
    element->setStringValue(value);
    return element;
}

template <typename Rule>
std::unique_ptr<MDElement> attempt(MDScanner& scanner, Rule rule)
{
    scanner.beginTransaction();
    std::unique_ptr<MDElement> element = rule();
    scanner.commitTransaction(element != nullptr);
    return element;
}

// Also every character a bare URL's scheme may reach back over.
bool isLocalPartCharacter(char16_t c)
{
    return MDIsAlphanumeric(c) || c == u'.' || c == u'_' || c == u'-' || c == u'+';
}

bool isDomainCharacter(char16_t c)
{
    return MDIsAlphanumeric(c) || c == u'.' || c == u'_' || c == u'-';
}

bool isAutolinkDomainLabelCharacter(char16_t c)
{
    return MDIsAlphanumeric(c) || c == u'-' || c == u':';
}

bool isPathCharacter(char16_t c)
{
    if (MDIsAlphanumeric(c))
        return true;
    switch (c) {
    case u',': case u'_': case u'-': case u'/': case u':': case u'?': case u'&': case u';':
    case u'%': case u'~': case u'!': case u'#': case u'+': case u'=': case u'@':
        return true;
    default:
        return false;
    }
}

// Where the scan of a link destination stops: parentheses, escapes and whitespace.
bool isDestinationStop(char16_t c)
{
    static constexpr auto stops = [] {
        std::array<bool, 128> table {};
        for (char stop : {'(', ')', '\\', ' ', '\t'})
            table[static_cast<unsigned char>(stop)] = true;
        return table;
    }();
    return c < 128 && stops[c];
}

bool isWordCharacter(char16_t c)
{
    return MDIsAlphanumeric(c) || c == u'_';
}

bool isHexDigit(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// What the platform's URL parser accepts: printable ASCII without the characters a URL must
// escape, well-formed percent escapes and at most one fragment.
bool isAcceptableURL(std::u16string_view text)
{
    if (text.empty())
        return false;
    bool fragment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c <= 0x20 || c >= 0x7F)
            return false;
        switch (c) {
        case u'"': case u'<': case u'>': case u'\\': case u'^': case u'`': case u'{': case u'|': case u'}':
            return false;
        case u'%':
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))
                return false;
            break;
        case u'#':
            if (fragment)
                return false;
            fragment = true;
            break;
        default:
            break;
        }
    }
    return true;
}

// ^(\w+)://
bool hasURLScheme(std::u16string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && isWordCharacter(text[i]))
        ++i;
    return i > 0 && text.substr(i, 3) == u"://";
}

// ^[-._0-9\p{L}]+@[-\p{L}0-9][-.\p{L}0-9]*\.\p{L}+$
bool isEmailAddress(std::u16string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && (MDIsLetter(text[at]) || MDIsDecimalDigit(text[at]) || text[at] == u'-'
                                || text[at] == u'.' || text[at] == u'_'))
        ++at;
    if (at == 0 || at >= text.size() || text[at] != u'@')
        return false;
    std::u16string_view domain = text.substr(at + 1);
    auto isDomainLetter = [](char16_t c) { return MDIsLetter(c) || MDIsDecimalDigit(c) || c == u'-'; };
    if (domain.empty() || !isDomainLetter(domain[0]))
        return false;
    std::size_t dot = domain.rfind(u'.');
    if (dot == std::u16string_view::npos || dot == 0 || dot + 1 >= domain.size())
        return false;
    for (std::size_t i = dot + 1; i < domain.size(); ++i)
        if (!MDIsLetter(domain[i]))
            return false;
    for (std::size_t i = 1; i < dot; ++i)
        if (!isDomainLetter(domain[i]) && domain[i] != u'.')
            return false;
    return true;
}

} // namespace

MDSpanParser::MDSpanParser(MDExtensionFlags extensions) : m_extensions(extensions)
{
    for (char c : std::string_view("\\`*_<&[! "))
        m_special[static_cast<unsigned char>(c)] = true;
    // The others can start nothing and end no content without their extension.
    if (m_extensions & MDStrikethroughExtension)
        m_special['~'] = true;
    if (m_extensions & MDAutolinkExtension) {
        m_special['w'] = true;
        m_special[':'] = true;
        m_special['@'] = true;
    }
    if (m_extensions & MDTableExtension)
        m_special['|'] = true;
    m_runningSpecial = m_special;
    m_runningSpecial['|'] = false;
    m_runningSpecialButTilde = m_runningSpecial;
    m_runningSpecialButTilde['~'] = false;
    // Counted in full: with more than there is room for, none is compared sixteen at a time.
    for (char16_t c = 0; c < 128; ++c) {
        if (!m_runningSpecial[c] || c == u' ' || c == u'!' || c == u'~')
            continue;
        if (m_runningSingleCount < m_runningSingles.size())
            m_runningSingles[m_runningSingleCount] = c;
        ++m_runningSingleCount;
    }
}

std::size_t MDSpanParser::skipRunningText(MDScanner& scanner, bool tildes) const
{
    const RunningTextStop stop = runningTextStop(tildes);
    const std::size_t start = scanner.location(), end = scanner.currentLineRange().end();
    const char16_t* const s = scanner.string().data();
    std::size_t at = start;
    // A short stretch (most of them, between the marks of ordinary text) is read a character
    // at a time.
    const auto scalar = [&](std::size_t to) {
        while (at < to && !stop(s[at], at + 1 < end ? s[at + 1] : u'\n'))
            ++at;
        return at < to;
    };
    bool stopped = scalar(std::min(end, start + 16));
#if defined(__SSE2__)
    if (!stopped && m_runningSingleCount > 0 && m_runningSingleCount <= kRunningSingles) {
        // Sixteen characters and the sixteen after each of them, while the last one has its next
        // on the line, narrowed to bytes (each character beyond 0xFF as 0xFF or 0, neither of
        // them special): a stop is a single, or a " " before a " ", a "!" before a "[" or (with
        // `tildes`, when "~" is special at all) a "~" before a "~". The singles are compared a
        // fixed number of times, the list filled up with its first one.
        __m128i singles[kRunningSingles];
        for (std::size_t k = 0; k < kRunningSingles; ++k)
            singles[k] = _mm_set1_epi8(char(m_runningSingles[k < m_runningSingleCount ? k : 0]));
        const bool spacePairs = m_runningSpecial[' '], bangPairs = m_runningSpecial['!'];
        const bool tildePairs = tildes && m_runningSpecial['~'];
        const __m128i space = _mm_set1_epi8(' '), bang = _mm_set1_epi8('!'), bracket = _mm_set1_epi8('['),
                      tilde = _mm_set1_epi8('~');
        const auto bytes = [&](std::size_t from) {
            return _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from + 8)));
        };
        while (at + 17 <= end) {
            const __m128i units = bytes(at);
            const __m128i next = bytes(at + 1);
            __m128i found = _mm_setzero_si128();
            if (spacePairs)
                found = _mm_and_si128(_mm_cmpeq_epi8(units, space), _mm_cmpeq_epi8(next, space));
            if (bangPairs)
                found = _mm_or_si128(found, _mm_and_si128(_mm_cmpeq_epi8(units, bang), _mm_cmpeq_epi8(next, bracket)));
            if (tildePairs)
                found = _mm_or_si128(found, _mm_and_si128(_mm_cmpeq_epi8(units, tilde), _mm_cmpeq_epi8(next, tilde)));
            for (std::size_t k = 0; k < kRunningSingles; ++k)
                found = _mm_or_si128(found, _mm_cmpeq_epi8(units, singles[k]));
            if (const unsigned mask = unsigned(_mm_movemask_epi8(found))) {
                at += unsigned(__builtin_ctz(mask));
                stopped = true;
                break;
            }
            at += 16;
        }
    }
#endif
    if (!stopped)
        scalar(end);
    scanner.setPosition(scanner.rangeIndex(), at);
    return at - start;
}

bool MDSpanParser::isEscapableCharacter(char16_t c)
{
    switch (c) {
    case u'\\': case u'`': case u'*': case u'_': case u'{': case u'}': case u'[': case u']':
    case u'(': case u')': case u'#': case u'+': case u'-': case u'.': case u'!': case u'>':
        return true;
    default:
        return false;
    }
}

std::u16string MDSpanParser::stringWithBackslashEscapesRemoved(std::u16string_view text)
{
    // Most texts (URLs) hold no backslash: copied whole then.
    if (MDFindUnit(text.data(), 0, text.size(), u'\\') == text.size())
        return std::u16string(text);
    std::u16string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\\' && i + 1 < text.size() && isEscapableCharacter(text[i + 1])) {
            result.push_back(text[i + 1]);
            ++i;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

MDElementList MDSpanParser::parseSpansInBlockElement(MDElement* blockElement, MDScanner& scanner)
{
    MDElement* const enclosing = m_blockElement;
    m_blockElement = blockElement;
    scanner.skipWhitespace();
    CloseTest test{TestKind::EndOfString};
    auto elements = parseWithScanner(scanner, test);
    m_blockElement = enclosing;
    return elements ? std::move(*elements) : MDElementList{};
}

std::optional<MDElementList> MDSpanParser::parseSpansInTableColumns(const std::vector<MDTableCellAlignment>& columns,
                                                                     MDScanner& scanner)
{
    MDElementList cells;
    m_blockElement = nullptr;
    for (MDTableCellAlignment alignment : columns) {
        scanner.skipWhitespace();
        std::size_t start = scanner.location();
        auto cell = std::make_unique<MDElement>(MDElementTypeTableRowCell);
        cell->alignment = alignment;
        if (scanner.atEndOfLine() || scanner.nextCharacter() != u'|') {
            CloseTest test{TestKind::TableCell};
            auto content = parseWithScanner(scanner, test);
            if (!content)
                return std::nullopt;
            cell->setChildren(std::move(*content));
        }
        cell->range = {start, scanner.location() - start};
        scanner.matchCharacter(u'|');
        cells.push_back(std::move(cell));
    }
    return cells;
}

std::uint32_t MDSpanParser::loopMemoKey(const CloseTest& test) const
{
    if (test.kind != TestKind::Strikethrough && test.kind != TestKind::Emphasis)
        return 0;
    std::uint32_t key = 1u << 31;
    key |= std::uint32_t(test.kind == TestKind::Strikethrough ? 1 : 2);
    key |= std::uint32_t(test.delimiter == u'_') << 2;
    key |= std::uint32_t(test.remaining & 3) << 3;
    key |= std::uint32_t(m_parseEm) << 5;
    key |= std::uint32_t(m_parseStrong) << 6;
    key |= std::uint32_t(m_parseLinks) << 7;
    key |= std::uint32_t(m_parseImages) << 8;
    key |= std::uint32_t(m_parseStrikethrough) << 9;
    return key;
}

namespace {

// The positions one inline loop passes through: the first few in `m_early` (most loops end
// within them, and then nothing is allocated), the rest marked as visited in the bits of the
// loop's kind, from `m_first` to `m_last`. When the loop ends the marks are cleared, and when it
// fails they become known failures first. A loop of the same kind nested in this one only ever
// marks positions past this one's cursor, which this one has not marked yet.
class LoopMarks {
public:
    // `kind` 0: a loop whose failures are not remembered.
    LoopMarks(MDScanner& scanner, std::uint32_t kind)
        : m_scanner(scanner)
        , m_kind(kind)
        // The bits of this kind of loop, once a loop of the kind has failed or run long.
        , m_bits(kind ? scanner.existingFailedLoopBits(kind) : nullptr)
    {
    }
    ~LoopMarks()
    {
        if (m_marking && m_first != MDScanner::npos)
            m_bits->visited.assignRange(nullptr, m_first, m_last, false);
    }
    LoopMarks(const LoopMarks&) = delete;
    LoopMarks& operator=(const LoopMarks&) = delete;

    bool knownToFail(std::size_t location) const { return m_bits && m_bits->failed.test(location); }
    void visit(std::size_t location)
    {
        if (m_marking) {
            mark(location);
        } else if (m_earlyCount < kEarly) {
            m_early[m_earlyCount++] = std::uint32_t(location);
        } else {
            startMarking();
            mark(location);
        }
    }
    // The loop failed: every position it passed through fails for the loops of its kind.
    void loopFailed()
    {
        if (m_kind && !m_marking && m_earlyCount > 0)
            startMarking();
        if (m_marking && m_first != MDScanner::npos)
            m_bits->failed.assignRange(&m_bits->visited, m_first, m_last, true);
    }

private:
    static constexpr std::size_t kEarly = 32;

    void mark(std::size_t location)
    {
        m_bits->visited.set(location);
        m_first = std::min(m_first, location);
        m_last = std::max(m_last, location);
    }
    void startMarking()
    {
        m_bits = &m_scanner.failedLoopBits(m_kind);
        m_marking = true;
        for (std::size_t i = 0; i < m_earlyCount; ++i)
            mark(m_early[i]);
    }

    MDScanner& m_scanner;
    const std::uint32_t m_kind;
    MDScannerMemo::LoopBits* m_bits;
    std::uint32_t m_early[kEarly];
    std::size_t m_earlyCount = 0;
    bool m_marking = false;
    std::size_t m_first = MDScanner::npos;
    std::size_t m_last = 0;
};

// The characters of a plain tag's name.
constexpr std::array<bool, 128> kPlainTagNameUnits = [] {
    std::array<bool, 128> units {};
    for (char c = 'a'; c <= 'z'; ++c)
        units[std::size_t(c)] = units[std::size_t(c - 'a' + 'A')] = true;
    for (char c = '0'; c <= '9'; ++c)
        units[std::size_t(c)] = true;
    units[':'] = units['-'] = true;
    return units;
}();

// Where the run of tags from `at` ends (`at` when none starts there): each tag "<", an optional
// "/", name characters, an optional "/" and ">", in ASCII and without attributes or whitespace.
// No automatic link or e-mail link can start at such a tag (it has neither "://" nor "@"), no
// comment either, and the inline tag rule takes it whole.
template <typename Unit>
std::size_t plainTagsEndOneByOne(const Unit* text, std::size_t at, std::size_t lineEnd)
{
    const auto unit = [&](std::size_t i) { return std::uint32_t(std::make_unsigned_t<Unit>(text[i])); };
    for (;;) {
        std::size_t i = at;
        if (i >= lineEnd || unit(i) != '<')
            return at;
        ++i;
        if (i < lineEnd && unit(i) == '/')
            ++i;
        const std::size_t name = i;
        while (i < lineEnd && unit(i) < 128 && kPlainTagNameUnits[unit(i)])
            ++i;
        if (i == name)
            return at;
        if (i < lineEnd && unit(i) == '/')
            ++i;
        if (i >= lineEnd || unit(i) != '>')
            return at;
        at = i + 1;
    }
}

// The same from the text's units, or from its ASCII bytes (one per unit), sixteen at a time.
template <typename Unit>
std::size_t plainTagsEnd(const Unit* text, std::size_t at, std::size_t lineEnd)
{
#if defined(__SSE2__)
    if (at >= lineEnd || text[at] != Unit('<'))
        return at;
    // Thirty-two characters at a time, narrowed to bytes (a character beyond 0xFF as 0xFF or
    // 0, neither of them in a tag). A run of such tags is exactly a stretch where each character
    // may follow the one before it ("<" only ">", ">" only a name character or "/", "/" only
    // "<" or a name character, a name character "<", "/" or another one), except "</>" and a
    // "/" between two name characters: the run ends at the last ">" before the first character
    // that breaks this. The characters before the first "<" read as a ">".
    const __m128i lessSign = _mm_set1_epi8('<'), greaterSign = _mm_set1_epi8('>'), slashSign = _mm_set1_epi8('/');
    const __m128i hyphen = _mm_set1_epi8('-'), digitLow = _mm_set1_epi8('0'), digitSpan = _mm_set1_epi8(':' - '0');
    const __m128i lowerBit = _mm_set1_epi8(0x20), letterLow = _mm_set1_epi8('a'), letterSpan = _mm_set1_epi8('z' - 'a');
    const auto load = [](const Unit* units) {
        if constexpr (sizeof(Unit) == 1)
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(units));
        else
            return _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 8)));
    };
    const auto inSpan = [](__m128i bytes, __m128i low, __m128i span) {
        const __m128i offset = _mm_sub_epi8(bytes, low);
        return _mm_cmpeq_epi8(_mm_min_epu8(offset, span), offset);
    };
    // The classes of thirty-two characters as masks, each over the two halves.
    struct Classes {
        std::uint64_t less, greater, slash, name;
    };
    const auto classify = [&](__m128i bytes) {
        return Classes {
            std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lessSign)))),
            std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, greaterSign)))),
            std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, slashSign)))),
            std::uint64_t(unsigned(_mm_movemask_epi8(
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, hyphen), inSpan(bytes, digitLow, digitSpan)),
                             inSpan(_mm_or_si128(bytes, lowerBit), letterLow, letterSpan))))),
        };
    };
    constexpr std::size_t kBlock = 32;
    std::uint64_t lastLess = 0, lastGreater = std::uint64_t(1) << (kBlock - 1), lastSlash = 0, lastName = 0;
    std::size_t end = at;
    Unit tail[kBlock];
    for (std::size_t i = at; i < lineEnd; i += kBlock) {
        const Unit* units = text + i;
        std::uint64_t outside = 0;
        if (lineEnd - i < kBlock) {
            // The line's last characters, and beyond them a character no tag holds.
            std::fill(std::begin(tail), std::end(tail), Unit(0));
            std::copy(units, text + lineEnd, tail);
            units = tail;
            outside = ~((std::uint64_t(1) << (lineEnd - i)) - 1);
        }
        const Classes low = classify(load(units)), high = classify(load(units + 16));
        const std::uint64_t less = low.less | (high.less << 16), greater = low.greater | (high.greater << 16);
        const std::uint64_t slash = low.slash | (high.slash << 16), name = low.name | (high.name << 16);
        // The class of the character before each one, and of the one two before.
        const std::uint64_t lessBefore = (less << 1) | (lastLess >> (kBlock - 1));
        const std::uint64_t greaterBefore = (greater << 1) | (lastGreater >> (kBlock - 1));
        const std::uint64_t slashBefore = (slash << 1) | (lastSlash >> (kBlock - 1));
        const std::uint64_t nameBefore = (name << 1) | (lastName >> (kBlock - 1));
        const std::uint64_t lessTwoBefore = (less << 2) | (lastLess >> (kBlock - 2));
        const std::uint64_t nameTwoBefore = (name << 2) | (lastName >> (kBlock - 2));
        const std::uint64_t broken = (~(less | greater | slash | name) | (less & ~greaterBefore)
                                      | (greater & ~(slashBefore | nameBefore)) | (greater & slashBefore & lessTwoBefore)
                                      | (slash & ~(lessBefore | nameBefore)) | (name & ~(lessBefore | slashBefore | nameBefore))
                                      | (name & slashBefore & nameTwoBefore) | outside)
            & 0xFFFFFFFFu;
        const std::uint64_t closes = broken ? greater & ((broken & -broken) - 1) : greater;
        end = closes ? i + std::size_t(64 - __builtin_clzll(closes)) : end;
        if (broken)
            return end;
        lastLess = less;
        lastGreater = greater;
        lastSlash = slash;
        lastName = name;
    }
    return end;
#else
    return plainTagsEndOneByOne(text, at, lineEnd);
#endif
}

// The elements one inline loop gathers. An entity written right after another one joins it, and
// so does a short text that follows an entity: both are written as they are, so the output is
// the same, and a run of "&", "<" or escapes makes one element rather than one per character.
// A line's end is written as "\n" (after "<br />" where every line end breaks): what follows at
// the start of the next line joins that entity as well, since what lies between the two lines in
// the source (the terminator, a quote's marker) is not written.
class InlineContent {
public:
    // Texts up to `joinedTextLength` long that follow an entity are copied into it. The
    // elements gather on `stack` above what is there already (the gatherings of the loops
    // around this one), and leave it when taken or when this content goes.
    InlineContent(const std::u16string& text, std::size_t joinedTextLength, MDGatheredElements& stack)
        : m_text(text), m_joinedTextLength(joinedTextLength), m_stack(stack), m_base(stack.size())
    {
    }
    ~InlineContent() { m_stack.resize(m_base); }
    InlineContent(const InlineContent&) = delete;
    InlineContent& operator=(const InlineContent&) = delete;

    void addTextRun(std::size_t from, std::size_t to)
    {
        if (to <= from)
            return;
        if (MDElement* entity = to - from <= m_joinedTextLength ? lastEntityEndingAt(from) : nullptr) {
            // A text holds no "<" (each one is an element): it reads the same in the source.
            if (entity->range.end() == from && MDFindUnit(m_text.data(), from, to, u'<') == to) {
                defer(entity, from, to);
                return;
            }
            settle(entity);
            entity->appendToStringValue(std::u16string_view(m_text).substr(from, to - from));
            entity->range.length = to - entity->range.location;
            return;
        }
        m_stack.push_back(makeElement(MDElementTypeNone, from, to));
    }
    void addElement(std::unique_ptr<MDElement> element)
    {
        // Raw HTML right after raw HTML joins it: both are written as the source has them (a
        // paragraph of tags makes one element rather than one per tag).
        if (element->type == MDElementTypeHTML && element->children().empty() && m_stack.size() > m_base) {
            MDElement* last = m_stack.back().get();
            if (last->type == MDElementTypeHTML && last->children().empty() && last->range.end() == element->range.location) {
                last->range.length = element->range.end() - last->range.location;
                return;
            }
        }
        if (element->type == MDElementTypeEntity && element->stringValue() && element->children().empty()) {
            if (MDElement* entity = lastEntityEndingAt(element->range.location)) {
                const MDRange range = element->range;
                if (entity->range.end() == range.location && range.length == 1 && m_text[range.location] == u'<'
                    && *element->stringValue() == u"&lt;" && element->escapedSourceTail() == 0) {
                    defer(entity, range.location, range.end());
                    return;
                }
                settle(entity);
                settle(element.get());
                entity->appendToStringValue(*element->stringValue());
                entity->range.length = element->range.end() - entity->range.location;
                return;
            }
        }
        m_stack.push_back(std::move(element));
    }
    // The entity "&lt;" of the "<" at `at`, as addElement would add it, made only when it
    // joins no entity before it.
    void addLeftAngleBracket(std::size_t at)
    {
        if (MDElement* entity = lastEntityEndingAt(at)) {
            if (entity->range.end() == at) {
                defer(entity, at, at + 1);
                return;
            }
            settle(entity);
            entity->appendToStringValue(u"&lt;");
            entity->range.length = at + 1 - entity->range.location;
            return;
        }
        m_stack.push_back(makeEntity(u"&lt;", at, at + 1));
    }
    // The last element, an entity that a "<" just joined or began, takes in the source up to
    // `to`: short texts and "<"s, as addTextRun and addLeftAngleBracket would add them.
    void extendLastEntity(std::size_t to)
    {
        MDElement* entity = m_stack.back().get();
        defer(entity, entity->range.end(), to);
    }
    // The last element, raw HTML, takes in the source up to `to`: tags that addElement would
    // join to it.
    void extendLastHTML(std::size_t to)
    {
        MDElement* last = m_stack.back().get();
        last->range.length = to - last->range.location;
    }
    // The entity a line's end writes; the next line starts at `nextLineStart`.
    void addLineEnd(std::unique_ptr<MDElement> entity)
    {
        addElement(std::move(entity));
        m_lineEnd = m_stack.back().get();
    }
    void setNextLineStart(std::size_t location) { m_nextLineStart = location; }
    // The gathered elements in a list of their exact length: a loop that fails (most openers
    // find no close) leaves no list behind, and one that succeeds makes its list once.
    MDElementList take()
    {
        const auto first = m_stack.begin() + std::ptrdiff_t(m_base);
        MDElementList elements(std::make_move_iterator(first), std::make_move_iterator(m_stack.end()));
        m_stack.erase(first, m_stack.end());
        return elements;
    }

private:
    MDElement* lastEntityEndingAt(std::size_t location) const
    {
        if (m_stack.size() == m_base)
            return nullptr;
        MDElement* last = m_stack.back().get();
        if (last == m_lineEnd && location == m_nextLineStart)
            return last;
        return last->type == MDElementTypeEntity && last->stringValue() && last->children().empty()
                && last->range.end() == location
            ? last
            : nullptr;
    }

    // What joins the last entity straight after its range, a "<" or a text, is not copied
    // into it: the entity's output goes on with that stretch of the source, each "<" as
    // "&lt;". Copied piece by piece, a line of "<!--" grew one string by doubling to twice the
    // size of the text, most of its conversion time going into copying and fresh pages.
    static void defer(MDElement* entity, std::size_t from, std::size_t to)
    {
        entity->setEscapedSourceTail(entity->escapedSourceTail() + (to - from));
        entity->range.length = to - entity->range.location;
    }
    // Before anything else joins the entity, what it left to the source is written into it.
    void settle(MDElement* entity) const
    {
        const std::size_t tail = entity->escapedSourceTail();
        if (tail == 0)
            return;
        entity->setEscapedSourceTail(0);
        MDText* value = entity->mutableStringValue();
        const std::size_t to = entity->range.end(), from = to - tail;
        const char16_t* text = m_text.data();
        std::size_t brackets = 0;
        for (std::size_t at = MDFindUnit(text, from, to, u'<'); at < to; at = MDFindUnit(text, at + 1, to, u'<'))
            ++brackets;
        const std::size_t old = value->size();
        value->resize(old + tail + 3 * brackets);
        char16_t* out = value->data() + old;
        for (std::size_t at = from; at < to; ++at) {
            if (text[at] == u'<') {
                *out++ = u'&';
                *out++ = u'l';
                *out++ = u't';
                *out++ = u';';
            } else {
                *out++ = text[at];
            }
        }
    }

    const std::u16string& m_text;
    const std::size_t m_joinedTextLength;
    MDGatheredElements& m_stack;
    const std::size_t m_base;
    MDElement* m_lineEnd = nullptr;
    std::size_t m_nextLineStart = 0;
};

} // namespace

// The one loop behind every inline construct: text runs up to elements, lines joined by "\n"
// entities, until the closing test passes (the content is returned) or the text ends first
// (none). A loop that failed makes every position it passed through a known failure for later
// loops of the same kind: they would follow the very same path.
std::optional<MDElementList> MDSpanParser::parseWithScanner(MDScanner& scanner, CloseTest& test)
{
    scanner.beginTransaction();
    if (scanner.atEndOfString()) {
        scanner.commitTransaction(false);
        return std::nullopt;
    }
    const std::uint32_t memoKey = loopMemoKey(test);
    LoopMarks marks(scanner, memoKey);
    auto fail = [&]() -> std::optional<MDElementList> {
        scanner.commitTransaction(false);
        marks.loopFailed();
        return std::nullopt;
    };
    // A position counts only where the e-mail and URL rules cannot look back past it, since
    // how far they look depends on where the loop began.
    const bool lookBack = m_extensions & MDAutolinkExtension;
    const std::u16string& text = scanner.string();
    InlineContent content(text, kJoinedTextLength, m_gathered);
    bool tildesInert = !(m_extensions & MDStrikethroughExtension);
    for (;;) {
        // Only positions inside a line are kept: there a location names one place of the
        // scanner's lines, while a line's end may share its location with an empty line.
        if (memoKey && !scanner.atEndOfLine()) {
            const std::size_t location = scanner.location();
            if (marks.knownToFail(location))
                return fail();
            if (!lookBack || scanner.atBeginningOfLine() || !isLocalPartCharacter(text[location - 1]))
                marks.visit(location);
        }
        m_textRunStart = scanner.startLocation();
        if (!scanner.atEndOfLine() && scanner.nextCharacter() == u'<' && isPlainLeftAngleBracket(scanner)) {
            // Written as the entity parseNextElement would give, without making one.
            const std::size_t location = scanner.location();
            content.addTextRun(scanner.startLocation(), location);
            content.addLeftAngleBracket(location);
            scanner.advance();
            if (test.kind == TestKind::EndOfString) {
                // What can start nothing after it is passed over at once, as the next round
                // would; while that is a short text and another such "<" follows, both join
                // the entity as the next round would join them (a run of "<!--" is taken
                // here whole, rather than a round for each "<").
                const std::size_t lineEnd = scanner.currentLineRange().end();
                const std::array<bool, 128>& special = m_runningSpecial;
                std::size_t at = scanner.location();
                std::size_t joinedTo = 0;
                // Read from the bytes the text was converted from when it is all ASCII: half
                // the memory of its UTF-16 units.
                const auto join = [&](const auto* units) {
                    using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(units)>>;
                    const auto unitAt = [units](std::size_t i) -> char16_t {
                        if constexpr (sizeof(Unit) == 1)
                            return static_cast<unsigned char>(units[i]);
                        else
                            return units[i];
                    };
                    // Once a comment is known to find no close, so is every later one.
                    bool commentsUnclosed = false;
                    // One round: the text from `at` up to the next stop, and the "<" there
                    // joined when it is plain; false when the joining ends.
                    const auto joinOne = [&]() {
                        const std::size_t textStart = at;
                        // Only a text short enough to join is looked through (as RunningTextStop).
                        const std::size_t limit = std::min(lineEnd, textStart + kJoinedTextLength + 1);
                        for (; at < limit; ++at) {
                            const char16_t c = unitAt(at);
                            if (c < 128 && special[c]) {
                                const char16_t next = at + 1 < lineEnd ? unitAt(at + 1) : u'\n';
                                if ((c != u' ' || next == u' ') && (c != u'!' || next == u'[') && (c != u'~' || next == u'~'))
                                    break;
                            }
                        }
                        if (at >= limit || unitAt(at) != u'<') {
                            at = textStart;
                            return false;
                        }
                        auto after = [&](std::size_t offset) { return at + offset < lineEnd ? unitAt(at + offset) : u'\n'; };
                        const bool comment = after(1) == u'!' && after(2) == u'-' && after(3) == u'-';
                        bool plain;
                        if (comment) {
                            if (!commentsUnclosed) {
                                scanner.setPosition(scanner.rangeIndex(), at);
                                commentsUnclosed = MDHTMLParser::commentKnownUnclosed(scanner);
                            }
                            plain = commentsUnclosed;
                        } else {
                            plain = isPlainBeforeUnit(after(1));
                        }
                        if (!plain) {
                            at = textStart;
                            return false;
                        }
                        joinedTo = ++at;
                        return true;
                    };
#if defined(__SSE2__)
                    static_assert(kJoinedTextLength == 16, "the sixteen characters after a joined \"<\" are one block");
                    if (m_runningSingleCount > 0 && m_runningSingleCount <= kRunningSingles) {
                        // Sixteen characters at a time, narrowed to bytes (a character beyond
                        // ASCII as 0x80, special to nothing), with the three after each: their
                        // stops as RunningTextStop finds them, and which of them are a "<" that
                        // joins. The first stop of a block must lie at most sixteen characters
                        // after the last joined "<", and each later one in it does; the "<"s up
                        // to the first other stop join at once. The line's end reads as "\n",
                        // as one round reads it.
                        __m128i singles[kRunningSingles];
                        for (std::size_t k = 0; k < kRunningSingles; ++k)
                            singles[k] = _mm_set1_epi8(char(m_runningSingles[k < m_runningSingleCount ? k : 0]));
                        const bool tildePairs = special['~'];
                        const __m128i space = _mm_set1_epi8(' '), bang = _mm_set1_epi8('!'), bracket = _mm_set1_epi8('['),
                                      tilde = _mm_set1_epi8('~'), lessSign = _mm_set1_epi8('<'), hyphen = _mm_set1_epi8('-');
                        const __m128i lowerBit = _mm_set1_epi8(0x20), letterLow = _mm_set1_epi8('a'), letterSpan = _mm_set1_epi8(25);
                        const __m128i underscore = _mm_set1_epi8('_'), comma = _mm_set1_epi8(','), plus = _mm_set1_epi8('+'),
                                      signSpan = _mm_set1_epi8(':' - '+');
                        const auto load = [](const Unit* from) {
                            if constexpr (sizeof(Unit) == 1) {
                                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
                            } else {
                                const auto narrow = [](__m128i wide) {
                                    const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(wide, _mm_set1_epi16(short(0xFF80))),
                                                                          _mm_setzero_si128());
                                    return _mm_or_si128(_mm_and_si128(wide, ascii), _mm_andnot_si128(ascii, _mm_set1_epi16(0x80)));
                                };
                                return _mm_packus_epi16(narrow(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from))),
                                                        narrow(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 8))));
                            }
                        };
                        const auto inSpan = [](__m128i bytes, __m128i low, __m128i span) {
                            const __m128i offset = _mm_sub_epi8(bytes, low);
                            return _mm_cmpeq_epi8(_mm_min_epu8(offset, span), offset);
                        };
                        constexpr std::size_t kBlock = 16, kRead = kBlock + 3;
                        Unit tail[kBlock + kBlock];
                        // The blocks follow each other whatever they hold, so that the next one
                        // is read while this one is judged; `at`, after the last joined "<",
                        // is never beyond the block's start.
                        for (std::size_t start = at, following = at; start < lineEnd; start = following) {
                            following = start + kBlock;
                            const Unit* block = units + start;
                            if (lineEnd - start < kRead) {
                                std::fill(std::begin(tail), std::end(tail), Unit('\n'));
                                std::copy(block, units + lineEnd, tail);
                                block = tail;
                            }
                            const __m128i c = load(block), next = load(block + 1);
                            __m128i stops = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(c, space), _mm_cmpeq_epi8(next, space)),
                                                         _mm_and_si128(_mm_cmpeq_epi8(c, bang), _mm_cmpeq_epi8(next, bracket)));
                            if (tildePairs)
                                stops = _mm_or_si128(stops, _mm_and_si128(_mm_cmpeq_epi8(c, tilde), _mm_cmpeq_epi8(next, tilde)));
                            for (std::size_t k = 0; k < kRunningSingles; ++k)
                                stops = _mm_or_si128(stops, _mm_cmpeq_epi8(c, singles[k]));
                            const unsigned stopMask = unsigned(_mm_movemask_epi8(stops));
                            // The next stop must lie at most sixteen characters after `at`.
                            if (!stopMask) {
                                if (at < start)
                                    return;
                                continue;
                            }
                            const unsigned firstStop = unsigned(__builtin_ctz(stopMask));
                            if (start + firstStop - at > kJoinedTextLength)
                                return;
                            // What may not follow a plain "<" (isPlainBeforeUnit): beyond ASCII, a
                            // letter, "_", or one of "+-./0123456789:" (all from "+" to ":" but
                            // ","); and "!--".
                            const __m128i bound = _mm_or_si128(
                                _mm_or_si128(_mm_cmplt_epi8(next, _mm_setzero_si128()), _mm_cmpeq_epi8(next, underscore)),
                                _mm_or_si128(inSpan(_mm_or_si128(next, lowerBit), letterLow, letterSpan),
                                             _mm_andnot_si128(_mm_cmpeq_epi8(next, comma), inSpan(next, plus, signSpan))));
                            const __m128i less = _mm_cmpeq_epi8(c, lessSign);
                            const __m128i opening = _mm_and_si128(
                                less, _mm_and_si128(_mm_cmpeq_epi8(next, bang),
                                                    _mm_and_si128(_mm_cmpeq_epi8(load(block + 2), hyphen),
                                                                  _mm_cmpeq_epi8(load(block + 3), hyphen))));
                            const unsigned openingMask = unsigned(_mm_movemask_epi8(opening));
                            const unsigned plainMask = unsigned(_mm_movemask_epi8(_mm_andnot_si128(bound, less)))
                                & ~openingMask;
                            const unsigned joins = plainMask | (commentsUnclosed ? openingMask : 0u);
                            // The stops up to the first that does not join, each near enough
                            // to the one before it.
                            const unsigned others = stopMask & ~joins;
                            const unsigned joined = others ? stopMask & ((others & (0u - others)) - 1) : stopMask;
                            if (joined)
                                joinedTo = at = start + std::size_t(32 - __builtin_clz(joined));
                            if (!others)
                                continue;
                            const unsigned first = unsigned(__builtin_ctz(others));
                            if (commentsUnclosed || !((openingMask >> first) & 1))
                                return;
                            // The first comment met: whether it finds its close decides it.
                            scanner.setPosition(scanner.rangeIndex(), start + first);
                            commentsUnclosed = MDHTMLParser::commentKnownUnclosed(scanner);
                            if (!commentsUnclosed)
                                return;
                            joinedTo = at = start + first + 1;
                            // The rest of the block again, from after that comment's "<".
                            following = at;
                        }
                        return;
                    }
#endif
                    while (joinOne()) {
                    }
                };
                if (text.data() == m_asciiUnits && lineEnd <= m_asciiBytes.size())
                    join(m_asciiBytes.data());
                else
                    join(text.data());
                if (joinedTo)
                    content.extendLastEntity(joinedTo);
                scanner.setPosition(scanner.rangeIndex(), at);
                scanner.restartTransaction();
                skipRunningText(scanner);
            } else {
                scanner.restartTransaction();
            }
        } else if (auto element = parseNextElement(scanner)) {
            const bool rawHTML = element->type == MDElementTypeHTML && element->children().empty();
            content.addTextRun(scanner.startLocation(), element->range.location);
            content.addElement(std::move(element));
            if (rawHTML && test.kind == TestKind::EndOfString) {
                // Tags right after raw HTML join it (as addElement joins them): those of the
                // plainest form, "<name>", "</name>" or "<name/>" in ASCII on this line, are
                // read here at once rather than tried a rule at a time (a paragraph of tags).
                const std::size_t lineEnd = scanner.currentLineRange().end();
                const std::size_t to = text.data() == m_asciiUnits && lineEnd <= m_asciiBytes.size()
                    ? plainTagsEnd(m_asciiBytes.data(), scanner.location(), lineEnd)
                    : plainTagsEnd(text.data(), scanner.location(), lineEnd);
                if (to != scanner.location()) {
                    content.extendLastHTML(to);
                    scanner.setPosition(scanner.rangeIndex(), to);
                }
            }
            scanner.restartTransaction();
        } else if (scanner.atEndOfLine()) {
            content.addTextRun(scanner.startLocation(), scanner.location());
            const bool lineBreak = (m_extensions & MDHardNewlineExtension) && m_blockElement
                && m_blockElement->type == MDElementTypeParagraph;
            // A line break element writes "<br />": the entity writes the same.
            content.addLineEnd(makeEntity(lineBreak ? u"<br />\n" : u"\n", scanner.location(), scanner.location()));
            scanner.advanceToNextLine();
            content.setNextLineStart(scanner.location());
            scanner.restartTransaction();
        } else if ((test.kind != TestKind::TableCell
                        // A single space can start nothing, and the end of the text, a
                        // strikethrough or an emphasis cannot close at it (each needs its
                        // delimiter there): it is passed over with the text around it rather
                        // than tried. Nor can a "!" without the "[" of an image after it, nor a
                        // "~" without a second one (which neither opens nor closes a
                        // strikethrough). A table cell closes at the whitespace before its "|".
                        ? skipRunningText(scanner, !tildesInert)
                        : scanner.skipUntil([this](char16_t c) { return isSpecial(c); }))
                   == 0) {
            const char16_t c = scanner.nextCharacter();
            scanner.advance();
            // An emphasis delimiter right after the same one opens nothing, so the rest of a
            // run of them is text; only a closing test could stop inside it, and neither the
            // end of the text nor a table cell's does.
            if ((c == u'*' || c == u'_') && (test.kind == TestKind::EndOfString || test.kind == TestKind::TableCell))
                scanner.skipUntil([c](char16_t next) { return next != c; });
            // A "~" that starts nothing: from past the last place a strikethrough can close,
            // the rest of them are text.
            if (c == u'~' && !tildesInert) {
                const std::uint64_t lastClose = lastStrikethroughClose(scanner);
                tildesInert = lastClose == MDScannerMemo::kNone || lastClose < scanner.positionKey();
            }
            // Inside an opening run of backquotes that found no close, a code span can open
            // only where the rest of the run is no longer than the longest run after it: the
            // places before that are each refused alike (and close nothing), so they are
            // passed at once rather than one by one.
            if (c == u'`') {
                const UnclosedCodeSpan& memo = m_unclosedCodeSpan;
                const std::size_t at = scanner.location();
                if (memo.scanner == &scanner && memo.ranges == scanner.lineRanges().data()
                    && memo.rangeCount == scanner.lineRanges().size() && memo.rangeIndex == scanner.rangeIndex()
                    && at > memo.runStart && at < memo.runEnd && memo.runEnd - at > memo.longestAfter)
                    scanner.setPosition(scanner.rangeIndex(), memo.runEnd - memo.longestAfter);
            }
        }

        if (test.kind == TestKind::EndOfString) {
            // This test consumes nothing, so it needs no transaction of its own.
            if (scanner.atEndOfString()) {
                content.addTextRun(scanner.startLocation(), scanner.location());
                scanner.commitTransaction(true);
                return content.take();
            }
            continue;
        }
        scanner.beginTransaction();
        const std::size_t noted = scanner.location();
        if (runTest(scanner, test)) {
            scanner.commitTransaction(true);
            content.addTextRun(scanner.startLocation(), noted);
            scanner.commitTransaction(true);
            return content.take();
        }
        scanner.commitTransaction(false);
        if (scanner.atEndOfString())
            return fail();
    }
}

bool MDSpanParser::runTest(MDScanner& scanner, CloseTest& test) const
{
    switch (test.kind) {
    case TestKind::EndOfString:
        return scanner.atEndOfString();
    case TestKind::TableCell:
        scanner.skipWhitespace();
        return scanner.atEndOfLine() || scanner.nextCharacter() == u'|';
    case TestKind::Strikethrough:
        if (scanner.atBeginningOfLine() || MDIsWhitespaceOrNewline(scanner.previousCharacter()))
            return false;
        return scanner.matchString(u"~~");
    case TestKind::Emphasis: {
        if (scanner.atBeginningOfLine() || MDIsWhitespaceOrNewline(scanner.previousCharacter()))
            return false;
        if (scanner.atEndOfLine() || scanner.nextCharacter() != test.delimiter)
            return false;
        int count = 0;
        while (count < test.remaining && !scanner.atEndOfLine() && scanner.nextCharacter() == test.delimiter) {
            scanner.advance();
            ++count;
        }
        if (count != test.remaining && test.remaining != 3)
            return false;
        if ((m_extensions & MDIntrawordUnderscoreExtension) && test.delimiter == u'_'
            && MDIsAlphanumeric(scanner.nextCharacter()))
            return false;
        test.remaining -= count;
        return true;
    }
    }
    return false;
}

std::unique_ptr<MDElement> MDSpanParser::parseNextElement(MDScanner& scanner)
{
    if (scanner.atEndOfLine())
        return nullptr;
    const char16_t c = scanner.nextCharacter();
    const bool autolink = m_parseLinks && (m_extensions & MDAutolinkExtension);
    switch (c) {
    case u'~': {
        if (!(m_extensions & MDStrikethroughExtension) || !m_parseStrikethrough || scanner.characterAfter(1) != u'~')
            return nullptr;
        // Its content would start after the "~~": with no close left from there, nothing is tried.
        const std::uint64_t lastClose = lastStrikethroughClose(scanner);
        if (lastClose == MDScannerMemo::kNone || lastClose < scanner.positionKey() + 2)
            return nullptr;
        return attempt(scanner, [&] { return parseStrikethrough(scanner); });
    }
    case u'@':
        return autolink ? attempt(scanner, [&] { return parseAutolinkEmailAddress(scanner); }) : nullptr;
    case u':':
        return autolink ? attempt(scanner, [&] { return parseAutolinkURL(scanner); }) : nullptr;
    case u'w':
        return autolink ? attempt(scanner, [&] { return parseAutolinkWWWURL(scanner); }) : nullptr;
    case u'\\':
        return attempt(scanner, [&] { return parseBackslashEscape(scanner); });
    case u'*':
    case u'_':
        return attempt(scanner, [&] { return parseEmAndStrong(scanner); });
    case u'`':
        return attempt(scanner, [&] { return parseCodeSpan(scanner); });
    case u' ':
        // Most spaces separate words: a break needs a second one.
        if (scanner.characterAfter(1) != u' ')
            return nullptr;
        return attempt(scanner, [&] { return parseLineBreak(scanner); });
    case u'[':
        return m_parseLinks ? attempt(scanner, [&] { return parseLink(scanner); }) : nullptr;
    case u'!':
        // An image needs its "[" right after the "!".
        if (!m_parseImages || scanner.characterAfter(1) != u'[')
            return nullptr;
        return attempt(scanner, [&] { return parseImage(scanner); });
    case u'&':
        return attempt(scanner, [&] { return parseAmpersand(scanner); });
    case u'<': {
        if (isPlainLeftAngleBracket(scanner)) {
            const std::size_t start = scanner.location();
            scanner.advance();
            return makeEntity(u"&lt;", start, start + 1);
        }
        std::unique_ptr<MDElement> element;
        if (m_parseLinks) {
            // Read in ASCII from after the "<": an automatic link needs a scheme and "://", an
            // e-mail link address characters and an "@". A tag ("<div>") has neither, and its
            // two tries are spared.
            const std::u16string& text = scanner.string();
            const std::size_t lineEnd = scanner.currentLineRange().end();
            std::size_t word = scanner.location() + 1;
            while (word < lineEnd && text[word] < 128 && (MDIsAlphanumeric(text[word]) || text[word] == u'_'))
                ++word;
            std::size_t local = word;
            while (local < lineEnd && (text[local] == u'-' || text[local] == u'.'
                                       || (text[local] < 128 && (MDIsAlphanumeric(text[local]) || text[local] == u'_'))))
                ++local;
            const bool ascii = (word >= lineEnd || text[word] < 128) && (local >= lineEnd || text[local] < 128);
            const bool scheme = !ascii || std::u16string_view(text).substr(word, 3) == u"://";
            const bool address = !ascii || (local < lineEnd && text[local] == u'@');
            if (scheme && (element = attempt(scanner, [&] { return parseAutomaticLink(scanner); })))
                return element;
            if (address && (element = attempt(scanner, [&] { return parseAutomaticEmailLink(scanner); })))
                return element;
        }
        if ((element = m_htmlParser.parseInlineTagWithScanner(scanner)))
            return element;
        if ((element = m_htmlParser.parseCommentWithScanner(scanner)))
            return element;
        return attempt(scanner, [&] { return parseLeftAngleBracket(scanner); });
    }
    default:
        return nullptr;
    }
}

// Whether the "<" at the cursor can only be written as "&lt;": an automatic link, an e-mail
// link and a tag all need a name, address or scheme character right after it (a tag may put a
// "/" first), and a comment needs "!--" there; a comment whose search for its close already
// ran off the end of the text is none either. A text of "<!--" or "< " is then not tried
// against every rule at each "<".
bool MDSpanParser::isPlainLeftAngleBracket(MDScanner& scanner) const
{
    const char16_t next = scanner.characterAfter(1);
    if (next == u'!')
        return scanner.characterAfter(2) != u'-' || scanner.characterAfter(3) != u'-' || MDHTMLParser::commentKnownUnclosed(scanner);
    return isPlainBeforeUnit(next);
}

// The same for what no comment can start with, from the character after the "<" alone.
bool MDSpanParser::isPlainBeforeUnit(char16_t next)
{
    if (next >= 128 || (next >= u'0' && next <= u'9') || ((next | 0x20) >= u'a' && (next | 0x20) <= u'z'))
        return false;
    switch (next) {
    case u'_': case u'-': case u'.': case u'+': case u'/': case u':':
        return false;
    default:
        return true;
    }
}

std::uint64_t MDSpanParser::lastStrikethroughClose(MDScanner& scanner)
{
    MDScannerMemo& memo = scanner.memo();
    if (!memo.lastStrikethroughCloseKnown) {
        memo.lastStrikethroughCloseKnown = true;
        const std::u16string& text = scanner.string();
        const std::span<const MDRange> lines = scanner.lineRanges();
        // Whether a "~~" at `at` follows a character that is no whitespace (every whitespace or
        // line end below 128 is at most a space).
        const auto closes = [&](std::size_t at) {
            const char16_t before = text[at - 1];
            return !(before == u' ' || ((before < u' ' || before >= 128) && MDIsWhitespaceOrNewline(before)));
        };
        for (std::size_t line = lines.size(); line-- > 0 && memo.lastStrikethroughClose == MDScannerMemo::kNone;) {
            const MDRange range = lines[line];
            if (range.length < 3)
                continue;
            // A close's "~~" starts after a character on the line, at `first` or later, and
            // ends on it: the starts are tried from the last one back.
            const std::size_t first = range.location + 1;
            std::size_t start = range.end() - 2;
            std::size_t found = MDScanner::npos;
#if defined(__SSE2__)
            // Eight starts at once, down to `first`: those with "~~" there and no space before
            // it (a run of "~~ " has none) are tried one by one, the last first.
            const __m128i tildes = _mm_set1_epi16(short(u'~'));
            const __m128i spaces = _mm_set1_epi16(short(u' '));
            const char16_t* const units = text.data();
            while (found == MDScanner::npos && start >= first + 7) {
                const std::size_t base = start - 7;
                const auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at)); };
                const __m128i pairs = _mm_and_si128(_mm_cmpeq_epi16(load(base), tildes), _mm_cmpeq_epi16(load(base + 1), tildes));
                unsigned mask = unsigned(_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi16(load(base - 1), spaces), pairs)));
                while (mask) {
                    const unsigned bit = 31u - unsigned(__builtin_clz(mask));
                    mask &= ~(3u << (bit - 1));
                    if (closes(base + bit / 2)) {
                        found = base + bit / 2;
                        break;
                    }
                }
                start -= 8;
            }
#endif
            for (; found == MDScanner::npos && start >= first; --start) {
                if (text[start] == u'~' && text[start + 1] == u'~' && closes(start))
                    found = start;
            }
            if (found != MDScanner::npos)
                memo.lastStrikethroughClose = (std::uint64_t(line) << 32) | std::uint32_t(found);
        }
    }
    return memo.lastStrikethroughClose;
}

std::unique_ptr<MDElement> MDSpanParser::parseStrikethrough(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    if (!scanner.matchString(u"~~"))
        return nullptr;
    // With no place to close left after the opening, the content is not parsed in vain.
    const std::uint64_t lastClose = lastStrikethroughClose(scanner);
    if (lastClose == MDScannerMemo::kNone || lastClose < scanner.positionKey())
        return nullptr;
    CloseTest test{TestKind::Strikethrough};
    m_parseStrikethrough = false;
    auto content = parseWithScanner(scanner, test);
    m_parseStrikethrough = true;
    if (!content)
        return nullptr;
    auto element = makeElement(MDElementTypeStrikethrough, start, scanner.location());
    element->setChildren(std::move(*content));
    return element;
}

std::unique_ptr<MDElement> MDSpanParser::parseEmAndStrong(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    const char16_t d = scanner.nextCharacter();
    if (d != u'*' && d != u'_')
        return nullptr;
    const char16_t previous = scanner.previousCharacter();
    if ((m_extensions & MDIntrawordUnderscoreExtension) && d == u'_' && MDIsAlphanumeric(previous))
        return nullptr;
    if (previous == d)
        return nullptr;
    int n = 0;
    while (!scanner.atEndOfLine() && scanner.nextCharacter() == d) {
        scanner.advance();
        ++n;
    }
    if (n > 3)
        return nullptr;
    const bool wantEm = n != 2;
    const bool wantStrong = n >= 2;
    if ((wantEm && !m_parseEm) || (wantStrong && !m_parseStrong))
        return nullptr;

    CloseTest test{TestKind::Emphasis, d, n};
    if (wantEm)
        m_parseEm = false;
    if (wantStrong)
        m_parseStrong = false;
    auto content = parseWithScanner(scanner, test);
    if (!content) {
        m_parseEm = m_parseEm || wantEm;
        m_parseStrong = m_parseStrong || wantStrong;
        return nullptr;
    }
    const int remaining = test.remaining;
    // The kind the first close left open stays off while the rest of it is parsed.
    if (wantEm && remaining != 1)
        m_parseEm = true;
    if (wantStrong && remaining != 2)
        m_parseStrong = true;

    const MDElementType firstType = n == 1 ? MDElementTypeEm
        : n == 2                          ? MDElementTypeStrong
        : remaining == 1                  ? MDElementTypeStrong
                                          : MDElementTypeEm;
    auto first = makeElement(firstType, start + std::size_t(remaining), scanner.location());
    first->setChildren(std::move(*content));
    if (n < 3)
        return first;
    if (remaining == 0) {
        auto outer = makeElement(MDElementTypeStrong, start, scanner.location());
        outer->addChild(std::move(first));
        return outer;
    }
    auto rest = parseWithScanner(scanner, test);
    m_parseEm = true;
    m_parseStrong = true;
    if (!rest)
        return nullptr;
    auto outer = makeElement(firstType == MDElementTypeStrong ? MDElementTypeEm : MDElementTypeStrong, start,
                             scanner.location());
    outer->addChild(std::move(first));
    for (auto& child : *rest)
        outer->addChild(std::move(child));
    return outer;
}

std::unique_ptr<MDElement> MDSpanParser::parseCodeSpan(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    UnclosedCodeSpan& memo = m_unclosedCodeSpan;
    const bool sameRun = memo.scanner == &scanner && memo.ranges == scanner.lineRanges().data()
        && memo.rangeCount == scanner.lineRanges().size() && memo.rangeIndex == scanner.rangeIndex()
        && start >= memo.runStart && start < memo.runEnd;
    if (sameRun && memo.runEnd - start > memo.longestAfter)
        return nullptr;
    std::size_t k = 0;
    while (!scanner.atEndOfLine() && scanner.nextCharacter() == u'`') {
        scanner.advance();
        ++k;
    }
    if (k == 0)
        return nullptr;
    const std::size_t runEnd = scanner.location();
    const std::size_t openingRangeIndex = scanner.rangeIndex();
    std::size_t longestAfter = 0;
    auto unclosed = [&]() -> std::unique_ptr<MDElement> {
        memo = {&scanner, scanner.lineRanges().data(), scanner.lineRanges().size(), openingRangeIndex, start, runEnd, longestAfter};
        return nullptr;
    };
    scanner.skipWhitespace();
    if (scanner.atEndOfString())
        return unclosed();
    auto element = std::make_unique<MDElement>(MDElementTypeCodeSpan);
    std::size_t textStart = scanner.location();
    auto flush = [&](std::size_t to) {
        if (to > textStart)
            element->addChild(makeElement(MDElementTypeNone, textStart, to));
    };
    for (;;) {
        scanner.skipUntil([](char16_t c) { return c == u'`' || c == u'&' || c == u'<' || c == u'>'; });
        if (scanner.atEndOfLine()) {
            if (scanner.atEndOfString())
                return unclosed();
            // The next text starts where this line ended, so it takes in the line's
            // terminator and whatever separates the two lines in the source.
            flush(scanner.location());
            textStart = scanner.location();
            scanner.advanceToNextLine();
            continue;
        }
        const char16_t c = scanner.nextCharacter();
        if (c == u'`') {
            const std::size_t runStart = scanner.location();
            std::size_t run = 0;
            while (!scanner.atEndOfLine() && scanner.nextCharacter() == u'`') {
                scanner.advance();
                ++run;
            }
            longestAfter = std::max(longestAfter, run);
            if (run >= k) {
                flush(runStart);
                scanner.setPosition(scanner.rangeIndex(), runStart + k);
                break;
            }
            continue;
        }
        flush(scanner.location());
        const std::size_t at = scanner.location();
        scanner.advance();
        element->addChild(makeEntity(c == u'&' ? u"&amp;" : c == u'<' ? u"&lt;" : u"&gt;", at, at + 1));
        textStart = scanner.location();
    }
    // Trailing whitespace of the code is not shown; a text left empty by that goes, since an
    // empty text would be written as a line end.
    if (!element->children().empty() && element->children().back()->type == MDElementTypeNone) {
        MDElement* last = element->children().back().get();
        const std::u16string& text = scanner.string();
        while (last->range.length > 0 && MDIsWhitespaceOrNewline(text[last->range.end() - 1]))
            --last->range.length;
        if (last->range.length == 0)
            element->removeLastChild();
    }
    element->range = {start, scanner.location() - start};
    return element;
}

std::unique_ptr<MDElement> MDSpanParser::parseLineBreak(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    std::size_t spaces = 0;
    while (!scanner.atEndOfLine() && scanner.nextCharacter() == u' ') {
        scanner.advance();
        ++spaces;
    }
    if (spaces < 2 || !scanner.atEndOfLine() || scanner.atEndOfString())
        return nullptr;
    return makeElement(MDElementTypeLineBreak, start + 1, scanner.location());
}

std::unique_ptr<MDElement> MDSpanParser::parseBackslashEscape(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    if (!scanner.matchCharacter(u'\\'))
        return nullptr;
    if (scanner.atEndOfLine() || !isEscapableCharacter(scanner.nextCharacter()))
        return nullptr;
    const char16_t escaped = scanner.nextCharacter();
    scanner.advance();
    return makeEntity(std::u16string_view(&escaped, 1), start, scanner.location());
}

std::unique_ptr<MDElement> MDSpanParser::parseAmpersand(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    if (!scanner.matchCharacter(u'&'))
        return nullptr;
    // A character reference passes into the text unchanged.
    scanner.beginTransaction();
    scanner.matchCharacter(u'#');
    const bool reference = scanner.skipCharactersFromSet(MDIsAlphanumeric) > 0 && scanner.matchCharacter(u';');
    scanner.commitTransaction(false);
    if (reference)
        return nullptr;
    return makeEntity(u"&amp;", start, scanner.location());
}

std::unique_ptr<MDElement> MDSpanParser::parseLeftAngleBracket(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    if (!scanner.matchCharacter(u'<'))
        return nullptr;
    return makeEntity(u"&lt;", start, scanner.location());
}

// ---- Links and images ----

// Matches every "[" met from here on in one pass, so that a text with many unclosed
// brackets is not rescanned from each of them; returns the match of the "[" at the cursor. A
// bracket closed a few characters on, on its own line, is not kept: matching it again from its
// "[" costs no more than looking it up, and a text of "[a]" would otherwise keep one entry for
// every four characters.
MDScannerMemo::BracketMatch MDSpanParser::matchBracketsFrom(MDScanner& scanner)
{
    constexpr std::uint32_t kShortBracket = 64;
    MDScannerMemo& memo = scanner.memo();
    scanner.beginTransaction();
    MDScannerMemo::BracketMatch first;
    // One stack for every pass: a text of "[a]" makes a pass of one bracket each.
    std::vector<std::uint64_t>& open = m_openBrackets;
    open.assign(1, scanner.positionKey());
    scanner.advance();
    while (!open.empty()) {
        if (scanner.atEndOfLine()) {
            if (scanner.atEndOfString())
                break;
            scanner.advanceToNextLine();
            continue;
        }
        scanner.skipUntil([](char16_t c) { return c == u'[' || c == u']' || c == u'\\'; });
        if (scanner.atEndOfLine())
            continue;
        const char16_t c = scanner.nextCharacter();
        if (c == u'[') {
            open.push_back(scanner.positionKey());
        } else if (c == u']') {
            const std::uint64_t key = open.back();
            const MDScannerMemo::BracketMatch match {true, scanner.rangeIndex(), scanner.location()};
            if (open.size() == 1)
                first = match;
            const bool shortOnItsLine = (key >> 32) == scanner.rangeIndex() && scanner.location() - std::uint32_t(key) <= kShortBracket;
            if (!shortOnItsLine)
                memo.brackets.addClosed(key, match.rangeIndex, match.location);
            open.pop_back();
        } else {
            scanner.advance();
        }
        scanner.advance();
    }
    memo.brackets.addUnclosed(std::move(open));
    scanner.commitTransaction(false);
    return first;
}

std::optional<MDRangeList> MDSpanParser::parseLinkTextBody(MDScanner& scanner)
{
    if (scanner.atEndOfLine() || scanner.nextCharacter() != u'[')
        return std::nullopt;
    MDScannerMemo& memo = scanner.memo();
    std::optional<MDScannerMemo::BracketMatch> found = memo.brackets.find(scanner.positionKey());
    if (!found)
        found = matchBracketsFrom(scanner);
    const MDScannerMemo::BracketMatch match = *found;
    if (!match.closed)
        return std::nullopt;
    MDRangeList pieces;
    const auto& lines = scanner.lineRanges();
    std::size_t index = scanner.rangeIndex();
    std::size_t from = scanner.location() + 1;
    while (index < match.rangeIndex) {
        if (lines[index].end() > from)
            pieces.push_back({from, lines[index].end() - from});
        ++index;
        from = lines[index].location;
    }
    if (match.location > from)
        pieces.push_back({from, match.location - from});
    scanner.setPosition(match.rangeIndex, match.location + 1);
    return pieces;
}

// The URL and optional title of an inline link, from the cursor after "(" to after the ")".
bool MDSpanParser::scanLinkDestination(MDScanner& scanner, std::size_t* urlEnd, std::optional<std::u16string>* title)
{
    int depth = 1;
    for (;;) {
        scanner.skipUntil(isDestinationStop);
        if (scanner.atEndOfLine())
            return false;
        const char16_t c = scanner.nextCharacter();
        if (c == u'\\') {
            scanner.advance();
            scanner.advance();
        } else if (c == u'(') {
            ++depth;
            scanner.advance();
        } else if (c == u')') {
            if (--depth == 0) {
                *urlEnd = scanner.location();
                scanner.advance();
                return true;
            }
            scanner.advance();
        } else {
            *urlEnd = scanner.location();
            break;
        }
    }
    if (depth != 1)
        return false;
    return scanLinkTitle(scanner, title);
}

bool MDSpanParser::scanLinkTitle(MDScanner& scanner, std::optional<std::u16string>* title)
{
    scanner.skipWhitespace();
    if (scanner.matchCharacter(u')'))
        return true;
    if (!scanner.matchCharacter(u'"'))
        return false;
    const std::size_t titleStart = scanner.location();
    for (;;) {
        scanner.skipUntil([](char16_t ch) { return ch == u'"'; });
        if (scanner.atEndOfLine())
            return false;
        if (scanner.characterAfter(1) == u')')
            break;
        scanner.advance();
    }
    *title = scanner.string().substr(titleStart, scanner.location() - titleStart);
    scanner.advance();
    scanner.advance();
    return true;
}

namespace {

// The index of a long line: in one pass, each place a URL can start (the first non-blank after
// "]("), where its URL's parentheses close, and the spaces and title ends after it. A URL
// starting at u ends at the first ")" after which fewer parentheses are open than before u;
// the starts still waiting for theirs are a stack whose depths never fall from bottom to top.
void buildLineLinkIndex(MDScannerMemo::LineLinkIndex& index, const char16_t* line, std::size_t length)
{
    // Counted first, so that each list is made once at its size rather than grown by doubling,
    // which touches twice the memory.
    std::size_t starts = 0, spaces = 0, titleEnds = 0;
    for (std::size_t k = 1; k < length; ++k) {
        const char16_t c = line[k];
        starts += c == u'(' && line[k - 1] == u']';
        spaces += c == u' ' || c == u'\t';
        titleEnds += c == u')' && line[k - 1] == u'"';
    }
    index.starts.reserve(starts);
    index.spaces.reserve(spaces + 1);
    index.titleEnds.reserve(titleEnds);
    std::vector<std::size_t> waiting;
    bool escaped = false, nextEscaped = false;
    bool startPending = false;
    std::int32_t depth = 0;
    for (std::size_t k = 0; k < length; ++k) {
        const char16_t c = line[k];
        escaped = nextEscaped;
        nextEscaped = false;
        if (startPending && !MDIsWhitespace(c)) {
            startPending = false;
            waiting.push_back(index.starts.size());
            index.starts.push_back({std::uint32_t(k), MDScannerMemo::kNoOffset, depth});
        }
        // Escapes read the same from any start that is not itself escaped, as a URL start
        // (after "(" or whitespace) never is.
        if (!escaped) {
            if (c == u'\\') {
                nextEscaped = true;
            } else if (c == u'(') {
                ++depth;
            } else if (c == u')') {
                --depth;
                while (!waiting.empty() && index.starts[waiting.back()].depth > depth) {
                    index.starts[waiting.back()].closing = std::uint32_t(k);
                    waiting.pop_back();
                }
            } else if (c == u' ' || c == u'\t') {
                index.spaces.push_back({std::uint32_t(k), depth});
            }
        }
        if (c == u'(' && k > 0 && line[k - 1] == u']')
            startPending = true;
        if (c == u'"' && k + 1 < length && line[k + 1] == u')')
            index.titleEnds.push_back(std::uint32_t(k));
    }
    if (startPending)
        index.starts.push_back({std::uint32_t(length), MDScannerMemo::kNoOffset, depth});
}

} // namespace

// The same on a long line, from an index of the line built once: a line full of "[a](" would
// otherwise be scanned to its end from every one of them.
bool MDSpanParser::scanLinkDestinationOnLongLine(MDScanner& scanner, std::size_t* urlEnd,
                                                std::optional<std::u16string>* title)
{
    using Index = MDScannerMemo::LineLinkIndex;
    const MDRange line = scanner.currentLineRange();
    if (line.length >= std::size_t(std::numeric_limits<std::int32_t>::max()))
        return scanLinkDestination(scanner, urlEnd, title);
    MDScannerMemo& memo = scanner.memo();
    auto [entry, created] = memo.lineLinkIndexes.try_emplace(scanner.rangeIndex());
    Index& index = entry->second;
    const std::u16string& text = scanner.string();
    if (created)
        buildLineLinkIndex(index, text.data() + line.location, line.length);
    const auto u = std::uint32_t(scanner.location() - line.location);
    const std::size_t s = MDSeekAtLeast(index.starts, index.startCursor, u, [](const Index::Start& start) { return start.offset; });
    if (s == index.starts.size() || index.starts[s].offset != u)
        return scanLinkDestination(scanner, urlEnd, title); // a start the index did not foresee
    const Index::Start& start = index.starts[s];
    const std::size_t at = MDSeekAtLeast(index.spaces, index.spaceCursor, u, [](const Index::Space& space) { return space.offset; });
    const std::uint32_t space = at < index.spaces.size() ? index.spaces[at].offset : MDScannerMemo::kNoOffset;
    const std::uint32_t close = start.closing;
    if (close != MDScannerMemo::kNoOffset && (space == MDScannerMemo::kNoOffset || close < space)) {
        *urlEnd = line.location + close;
        scanner.setPosition(scanner.rangeIndex(), line.location + close + 1);
        return true;
    }
    if (space == MDScannerMemo::kNoOffset || index.spaces[at].depth != start.depth)
        return false;
    *urlEnd = line.location + space;
    scanner.setPosition(scanner.rangeIndex(), line.location + space);
    scanner.skipWhitespace();
    if (scanner.matchCharacter(u')'))
        return true;
    if (!scanner.matchCharacter(u'"'))
        return false;
    const std::size_t t = MDSeekAtLeast(index.titleEnds, index.titleEndCursor, std::uint32_t(scanner.location() - line.location),
                                      [](std::uint32_t offset) { return offset; });
    if (t == index.titleEnds.size())
        return false;
    const std::uint32_t end = index.titleEnds[t];
    *title = text.substr(scanner.location(), line.location + end - scanner.location());
    scanner.setPosition(scanner.rangeIndex(), line.location + end + 2);
    return true;
}

std::unique_ptr<MDElement> MDSpanParser::parseInlineLink(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    auto pieces = parseLinkTextBody(scanner);
    if (!pieces || !scanner.matchCharacter(u'('))
        return nullptr;
    scanner.skipWhitespace();
    const std::u16string& text = scanner.string();
    const std::size_t urlStart = scanner.location();
    std::size_t urlEnd = urlStart;
    std::optional<std::u16string> title;
    const bool found = scanner.currentLineRange().length > kLongLine ? scanLinkDestinationOnLongLine(scanner, &urlEnd, &title)
                                                                      : scanLinkDestination(scanner, &urlEnd, &title);
    if (!found)
        return nullptr;
    std::u16string_view url(text.data() + urlStart, urlEnd - urlStart);
    if (url.size() >= 2 && url.front() == u'<' && url.back() == u'>')
        url = url.substr(1, url.size() - 2);
    auto element = makeElement(MDElementTypeLink, start, scanner.location());
    element->setInnerRanges(std::move(*pieces));
    element->setHref(stringWithBackslashEscapesRemoved(url));
    element->setTitle(std::move(title));
    return element;
}

std::unique_ptr<MDElement> MDSpanParser::parseReferenceLink(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    auto pieces = parseLinkTextBody(scanner);
    if (!pieces || pieces->empty())
        return nullptr;
    if (!scanner.matchCharacter(u' ') && scanner.atEndOfLine())
        scanner.advanceToNextLine();
    auto reference = parseLinkTextBody(scanner);
    if (!reference)
        return nullptr;
    const MDRangeList& names = reference->empty() ? *pieces : *reference;
    std::u16string identifier;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            identifier.push_back(u' ');
        identifier.append(scanner.string(), names[i].location, names[i].length);
    }
    auto element = makeElement(MDElementTypeLink, start, scanner.location());
    element->setInnerRanges(std::move(*pieces));
    element->setIdentifier(std::move(identifier));
    m_foundReferences = true;
    return element;
}

std::unique_ptr<MDElement> MDSpanParser::parseLink(MDScanner& scanner)
{
    auto element = attempt(scanner, [&] { return parseInlineLink(scanner); });
    if (!element)
        element = attempt(scanner, [&] { return parseReferenceLink(scanner); });
    if (!element)
        return nullptr;
    if (!element->innerRanges().empty()) {
        // Link text holds no further links.
        MDScanner textScanner(scanner.string(), element->innerRanges(), MDScanner::BorrowRanges {});
        CloseTest test{TestKind::EndOfString};
        m_parseLinks = false;
        auto children = parseWithScanner(textScanner, test);
        m_parseLinks = true;
        if (children)
            element->setChildren(std::move(*children));
    }
    return element;
}

std::unique_ptr<MDElement> MDSpanParser::parseImage(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    if (!scanner.matchCharacter(u'!'))
        return nullptr;
    auto element = attempt(scanner, [&] { return parseInlineLink(scanner); });
    if (!element)
        element = attempt(scanner, [&] { return parseReferenceLink(scanner); });
    if (!element)
        return nullptr;
    element->type = MDElementTypeImage;
    element->range = {start, element->range.end() - start};
    std::u16string alt;
    for (const MDRange& piece : element->innerRanges())
        alt.append(scanner.string(), piece.location, piece.length);
    element->setStringValue(alt);
    return element;
}

std::unique_ptr<MDElement> MDSpanParser::parseAutomaticLink(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    if (!scanner.matchCharacter(u'<'))
        return nullptr;
    const std::size_t close = scanner.locationOfCharacterInRestOfLine(u'>');
    if (close == MDScanner::npos)
        return nullptr;
    const std::u16string& text = scanner.string();
    std::u16string_view url(text.data() + scanner.location(), close - scanner.location());
    if (!hasURLScheme(url) || !isAcceptableURL(url))
        return nullptr;
    auto element = makeElement(MDElementTypeLink, start, close + 1);
    element->setHref(std::u16string(url));
    std::size_t pieceStart = scanner.location();
    for (std::size_t i = scanner.location(); i < close; ++i) {
        if (text[i] != u'&')
            continue;
        if (i > pieceStart)
            element->addChild(makeElement(MDElementTypeNone, pieceStart, i));
        element->addChild(makeEntity(u"&amp;", i, i + 1));
        pieceStart = i + 1;
    }
    if (close > pieceStart)
        element->addChild(makeElement(MDElementTypeNone, pieceStart, close));
    scanner.setPosition(scanner.rangeIndex(), close + 1);
    return element;
}

std::unique_ptr<MDElement> MDSpanParser::parseAutomaticEmailLink(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    if (!scanner.matchCharacter(u'<'))
        return nullptr;
    const std::size_t close = scanner.locationOfCharacterInRestOfLine(u'>');
    if (close == MDScanner::npos)
        return nullptr;
    std::u16string_view address(scanner.string().data() + scanner.location(), close - scanner.location());
    if (!isEmailAddress(address))
        return nullptr;
    auto element = makeElement(MDElementTypeMailTo, start, close + 1);
    element->setHref(std::u16string(address));
    scanner.setPosition(scanner.rangeIndex(), close + 1);
    return element;
}

std::unique_ptr<MDElement> MDSpanParser::parseAutolinkEmailAddress(MDScanner& scanner)
{
    if (scanner.atEndOfLine() || scanner.nextCharacter() != u'@')
        return nullptr;
    const std::u16string& text = scanner.string();
    const std::size_t at = scanner.location();
    const std::size_t limit = std::max(scanner.currentLineRange().location, m_textRunStart);
    std::size_t localStart = at;
    while (localStart > limit && isLocalPartCharacter(text[localStart - 1]))
        --localStart;
    if (localStart == at)
        return nullptr;
    const std::size_t lineEnd = scanner.currentLineRange().end();
    std::size_t end = at + 1;
    std::size_t domainEnd = 0;
    bool dot = false;
    while (end < lineEnd && isDomainCharacter(text[end])) {
        if (MDIsAlphanumeric(text[end]))
            domainEnd = end + 1;
        ++end;
    }
    if (domainEnd == 0)
        return nullptr;
    for (std::size_t i = at + 1; i < domainEnd; ++i)
        dot = dot || text[i] == u'.';
    if (!dot)
        return nullptr;
    auto element = makeElement(MDElementTypeMailTo, localStart, domainEnd);
    element->setHref(text.substr(localStart, domainEnd - localStart));
    scanner.setPosition(scanner.rangeIndex(), domainEnd);
    return element;
}

std::unique_ptr<MDElement> MDSpanParser::parseAutolinkURL(MDScanner& scanner)
{
    if (scanner.atEndOfLine() || scanner.nextCharacter() != u':')
        return nullptr;
    const std::u16string& text = scanner.string();
    const std::size_t colon = scanner.location();
    const std::size_t limit = std::max(scanner.currentLineRange().location, m_textRunStart);
    std::size_t schemeStart = colon;
    while (schemeStart > limit && MDIsAlphanumeric(text[schemeStart - 1]))
        --schemeStart;
    std::u16string scheme;
    for (std::size_t i = schemeStart; i < colon; ++i)
        scheme.push_back(MDLowercase(text[i]));
    if (scheme != u"http" && scheme != u"https" && scheme != u"ftp")
        return nullptr;
    if (!scanner.matchString(u"://") || !parseAutolinkDomain(scanner))
        return nullptr;
    parseAutolinkPath(scanner);
    auto element = makeElement(MDElementTypeLink, schemeStart, scanner.location());
    element->setHref(text.substr(schemeStart, scanner.location() - schemeStart));
    element->addChild(makeElement(MDElementTypeNone, schemeStart, scanner.location()));
    return element;
}

std::unique_ptr<MDElement> MDSpanParser::parseAutolinkWWWURL(MDScanner& scanner)
{
    const std::size_t start = scanner.location();
    if (!scanner.matchString(u"www.") || !parseAutolinkDomain(scanner))
        return nullptr;
    parseAutolinkPath(scanner);
    auto element = makeElement(MDElementTypeLink, start, scanner.location());
    element->setHref(u"http://" + scanner.string().substr(start, scanner.location() - start));
    element->addChild(makeElement(MDElementTypeNone, start, scanner.location()));
    return element;
}

bool MDSpanParser::parseAutolinkDomain(MDScanner& scanner) const
{
    if (scanner.atEndOfLine() || !MDIsAlphanumeric(scanner.nextCharacter()))
        return false;
    scanner.skipCharactersFromSet(isAutolinkDomainLabelCharacter);
    if (!scanner.matchCharacter(u'.'))
        return false;
    return scanner.skipCharactersFromSet(isAutolinkDomainLabelCharacter) > 0;
}

// Trailing full stops and unbalanced closing parentheses stay outside the link.
void MDSpanParser::parseAutolinkPath(MDScanner& scanner) const
{
    int depth = 0;
    for (;;) {
        scanner.skipCharactersFromSet(isPathCharacter);
        if (scanner.atEndOfLine())
            return;
        const char16_t c = scanner.nextCharacter();
        if (c == u'\\') {
            scanner.advance();
            if (scanner.nextCharacter() == u'(' || scanner.nextCharacter() == u')')
                scanner.advance();
        } else if (c == u'(') {
            ++depth;
            scanner.advance();
        } else if (c == u')' && depth > 0) {
            --depth;
            scanner.advance();
        } else if (c == u'.' && !scanner.atEndOfLine() && scanner.characterAfter(1) != u'\n'
                   && isPathCharacter(scanner.characterAfter(1))) {
            scanner.advance();
        } else {
            return;
        }
    }
}

} // namespace tessaline
