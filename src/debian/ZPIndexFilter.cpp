#include "debian/ZPIndexFilter.h"

#include "debian/ZPPackageName.h"
#include "debian/ZPRelations.h"

#include <algorithm>
#include <cstring>

namespace tessaline {

namespace {

// Kept stanzas go out in pieces of about this size rather than one write each.
constexpr std::size_t kOutputChunk = std::size_t(256) << 10;

std::string_view withoutCarriageReturns(std::string_view text)
{
    while (!text.empty() && (text.back() == '\r' || ZPControlLine::isBlank(text.back())))
        text.remove_suffix(1);
    return text;
}

// A zero byte anywhere in a stanza refuses it. It is looked for once in the stanza's whole text
// rather than in each of its lines: a search per line cost a tenth of the filter's time.
bool holdsZeroByte(std::string_view text)
{
    return std::memchr(text.data(), '\0', text.size()) != nullptr;
}

} // namespace

// --- One stanza's judgement --------------------------------------------------------------------

void ZPIndexFilter::StanzaCheck::line(std::string_view text)
{
    if (m_refused)
        return;
    const ZPControlLine parsed = ZPControlLine::parse(text);
    if (parsed.kind == ZPControlLine::Kind::Continuation) {
        // A continuation needs a field to continue.
        if (!m_hasField)
            m_refused = true;
        else if (m_inRelation)
            m_relations.append(" ").append(text);
        return;
    }
    if (parsed.kind != ZPControlLine::Kind::Field || parsed.name.empty() || !endRelations()
        || std::any_of(parsed.name.begin(), parsed.name.end(), ZPControlLine::isBlank)) {
        m_refused = true;
        return;
    }
    const std::string_view value = withoutCarriageReturns(parsed.value);
    m_hasField = true;
    if (ZPControlLine::isNamed(parsed.name, "Package")) {
        m_refused = m_package || !ZPPackageName::isValidIdentifierInAnyCase(value);
        m_package = true;
    } else if (ZPControlLine::isNamed(parsed.name, "Version")) {
        m_refused = m_version || !ZPPackageName::isValidVersion(value);
        m_version = true;
    } else if (ZPControlLine::isNamed(parsed.name, "Architecture")) {
        m_refused = !ZPPackageName::isValidArchitecture(value);
    } else if (ZPRelations::isRelationField(parsed.name)) {
        m_inRelation = true;
        m_relations.assign(value);
    }
}

bool ZPIndexFilter::StanzaCheck::endRelations()
{
    const bool ok = !m_inRelation || ZPRelations::isWellFormed(m_relations);
    m_inRelation = false;
    return ok;
}

bool ZPIndexFilter::StanzaCheck::end()
{
    const bool acceptable = !m_refused && endRelations() && m_package && m_version;
    *this = StanzaCheck();
    return acceptable;
}

bool ZPIndexFilter::isAcceptableRelations(std::string_view value)
{
    return ZPRelations::isWellFormed(value);
}

bool ZPIndexFilter::isAcceptableStanza(std::string_view text)
{
    // The text read as one stanza: a blank line inside it ends it early and refuses it.
    struct Judge : ZPStanzaLines::Receiver {
        StanzaCheck check;
        bool blankInside = false, ended = false, acceptable = false;
        void line(std::string_view line) override
        {
            blankInside = blankInside || ended;
            check.line(line);
        }
        void stanzaEnd() override
        {
            if (!ended)
                acceptable = check.end();
            else
                blankInside = true;
            ended = true;
        }
    } judge;
    ZPStanzaLines lines(judge);
    lines.feed(text.data(), text.size());
    lines.finish();
    return judge.acceptable && !judge.blankInside && !holdsZeroByte(text);
}

// --- The stream of stanzas ---------------------------------------------------------------------

ZPIndexFilter::ZPIndexFilter(std::size_t maximumLineLength, std::size_t maximumStanzaLength, Sink sink)
    : m_sink(std::move(sink))
    , m_maximumStanza(maximumStanzaLength)
    , m_lines(*this, maximumLineLength)
{
}

ZPIndexFilter::ZPIndexFilter(std::size_t maximumLineLength, std::size_t maximumStanzaLength, TextSink sink)
    : m_textSink(std::move(sink))
    , m_maximumStanza(maximumStanzaLength)
    , m_lines(*this, maximumLineLength)
{
}

bool ZPIndexFilter::handOn()
{
    const bool ok = m_textSink ? m_textSink(m_pending) : m_sink(m_pending.data(), m_pending.size());
    m_pending.clear();
    m_stanzaStart = 0;
    return ok;
}

bool ZPIndexFilter::feed(const char* bytes, std::size_t size)
{
    if (!m_failed)
        m_lines.feed(bytes, size);
    return !m_failed;
}

void ZPIndexFilter::line(std::string_view text)
{
    if (m_dropping)
        return;
    const std::size_t stanzaSize = m_pending.size() - m_stanzaStart;
    if (text.size() > m_maximumStanza - std::min(stanzaSize, m_maximumStanza)) {
        overLongLine();
        return;
    }
    // Lines end in "\n" alone in the list file, whatever the index used.
    m_pending.append(text).push_back('\n');
    m_check.line(text);
}

void ZPIndexFilter::overLongLine()
{
    m_dropping = true;
    m_pending.resize(m_stanzaStart);
    // What the dropped stanza made the text grow to is not kept.
    if (m_pending.capacity() > 4 * kOutputChunk)
        std::string(m_pending).swap(m_pending);
}

void ZPIndexFilter::stanzaEnd()
{
    if (m_dropping) {
        ++m_overLong;
        m_dropping = false;
        m_check = StanzaCheck();
    } else if (m_pending.size() > m_stanzaStart) {
        // The check reads the stanza's lines, the zero bytes are looked for in its whole text.
        if (m_check.end() && !holdsZeroByte(std::string_view(m_pending).substr(m_stanzaStart))) {
            ++m_kept;
            m_pending.push_back('\n');
            if (m_pending.size() >= kOutputChunk) {
                m_failed = m_failed || !handOn();
                m_pending.clear();
                if (m_pending.capacity() > 4 * kOutputChunk)
                    std::string().swap(m_pending);
                // A text taken whole is replaced by one that holds the next piece without
                // doubling as it grows: each piece handed on keeps only the memory it needs.
                if (m_pending.capacity() < kOutputChunk)
                    m_pending.reserve(kOutputChunk + kOutputChunk / 16);
            }
        } else {
            ++m_refused;
            m_pending.resize(m_stanzaStart);
        }
    }
    m_stanzaStart = m_pending.size();
}

bool ZPIndexFilter::finish()
{
    if (!m_failed)
        m_lines.finish();
    if (!m_failed && !m_pending.empty())
        m_failed = !handOn();
    m_pending.clear();
    m_stanzaStart = 0;
    return !m_failed;
}

} // namespace tessaline
