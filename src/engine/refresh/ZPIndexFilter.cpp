/*
 * Takes an index in pieces of any size and passes to a sink only the stanzas whose fields pass a
 * check. feed() gathers lines into one stanza, carrying a half-read line over to the next call,
 * and a blank line sends the stanza to endStanza(), which checks it and queues it for output.
 * finish() must follow the last feed(), because the last stanza and the output still queued go out
 * there. A stanza that is too long or refused is counted and left out while reading goes on, but a
 * failed sink ends the work: m_failed is never cleared here.
 */
#include "engine/refresh/ZPIndexFilter.h"

#include "engine/apt/ZPCommandLine.h"

#include <algorithm>
#include <cstring>

namespace tessaline {

namespace {

// Kept stanzas go out in pieces of about this size rather than one write each.
constexpr std::size_t kOutputChunk = std::size_t(256) << 10;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Folds ASCII letters by hand, so the result does not depend on the locale and other bytes must
// match exactly.
bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? char(x - 'A' + 'a') : x) == (y >= 'A' && y <= 'Z' ? char(y - 'A' + 'a') : y);
    });
}

std::string lowercased(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return result;
}

// The fields apt reads as relations; one it cannot parse fails the whole list.
bool isRelationField(std::string_view name)
{
    for (const char* field : { "Depends", "Pre-Depends", "Recommends", "Suggests", "Enhances", "Conflicts", "Breaks", "Replaces",
             "Provides", "Obsoletes" })
        if (sameName(name, field))
            return true;
    return false;
}

// "name[:arch] [(op version)]"
bool isAcceptableRelation(std::string_view relation)
{
    relation = trimmed(relation);
    std::size_t at = 0;
    // In "foo:arm64 (>= 1.2)" the scan stops at index 9: "foo:arm64" is split at its colon below,
    // and "(>= 1.2)" is left for the version part. Stopping at "(" as well lets "foo(>= 1.2)" pass
    // without a space.
    while (at < relation.size() && !isBlank(relation[at]) && relation[at] != '(')
        ++at;
    std::string_view name = relation.substr(0, at);
    if (auto colon = name.find(':'); colon != std::string_view::npos) {
        if (!ZPCommandLine::isValidArchitecture(name.substr(colon + 1)))
            return false;
        name = name.substr(0, colon);
    }
    if (!ZPCommandLine::isValidPackageIdentifier(lowercased(name)))
        return false;
    std::string_view rest = trimmed(relation.substr(at));
    if (rest.empty())
        return true;
    // A lone "(" fails here too, so at least two characters remain and the size less 2 below
    // cannot wrap.
    if (rest.front() != '(' || rest.back() != ')')
        return false;
    rest = trimmed(rest.substr(1, rest.size() - 2));
    std::size_t opLength = 0;
    // Takes at most two operator characters, so "<<<1" leaves "<1" to be judged as the version,
    // while "=>" is taken whole and matches none of the operators.
    while (opLength < rest.size() && opLength < 2 && (rest[opLength] == '<' || rest[opLength] == '>' || rest[opLength] == '='))
        ++opLength;
    const std::string_view op = rest.substr(0, opLength);
    if (op != "<<" && op != "<=" && op != "=" && op != ">=" && op != ">>" && op != "<" && op != ">")
        return false;
    return ZPCommandLine::isValidPackageVersion(trimmed(rest.substr(opLength)));
}

} // namespace

ZPIndexFilter::ZPIndexFilter(std::size_t maximumLineLength, std::size_t maximumStanzaLength, Sink sink)
    : m_sink(std::move(sink))
    , m_maximumLine(maximumLineLength)
    , m_maximumStanza(maximumStanzaLength)
{
}

bool ZPIndexFilter::isAcceptableRelations(std::string_view value)
{
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(value.find_first_of(",|", start), value.size());
        if (!isAcceptableRelation(value.substr(start, end - start)))
            return false;
        if (end == value.size())
            return true;
        // After a trailing separator, start equals the size: substr then gives an empty relation,
        // which is judged like the others.
        start = end + 1;
    }
}

bool ZPIndexFilter::isAcceptableStanza(std::string_view text)
{
    if (std::memchr(text.data(), '\0', text.size()))
        return false;
    bool package = false, version = false, hasField = false;
    bool inRelation = false;
    std::string relations;
    // A relation field may run over several lines, so it is judged only once it is complete: when
    // the next field begins, or after the loop for the last one.
    auto relationsEnd = [&] {
        const bool ok = !inRelation || isAcceptableRelations(relations);
        inRelation = false;
        return ok;
    };
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t newline = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, newline - start);
        start = newline + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // feed() ends stanzas at blank lines, yet a line of two "\r" gets here: feed() turns the
        // second into "\n" and the first is stripped above.
        if (line.empty())
            return false;
        if (isBlank(line.front())) {
            // A continuation needs a field to continue.
            if (!hasField)
                return false;
            if (inRelation)
                relations.append(" ").append(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || !relationsEnd())
            return false;
        const std::string_view name = line.substr(0, colon);
        if (std::any_of(name.begin(), name.end(), isBlank))
            return false;
        const std::string_view value = trimmed(line.substr(colon + 1));
        hasField = true;
        if (sameName(name, "Package")) {
            if (package || !ZPCommandLine::isValidPackageIdentifier(lowercased(value)))
                return false;
            package = true;
        } else if (sameName(name, "Version")) {
            if (version || !ZPCommandLine::isValidPackageVersion(value))
                return false;
            version = true;
        } else if (sameName(name, "Architecture")) {
            if (!ZPCommandLine::isValidArchitecture(value))
                return false;
        } else if (isRelationField(name)) {
            inRelation = true;
            relations.assign(value);
        }
    }
    return relationsEnd() && package && version;
}

bool ZPIndexFilter::feed(const char* bytes, std::size_t size)
{
    for (std::size_t at = 0; at < size && !m_failed;) {
        const auto* found = static_cast<const char*>(std::memchr(bytes + at, '\n', size - at));
        const std::size_t end = found ? std::size_t(found - bytes) : size;
        if (end > at) {
            // True only while the whole line so far is one "\r". The "\n" may come in a later
            // call, so this is kept between calls, and further text clears it.
            if (m_line == 0)
                m_lineIsCR = bytes[at] == '\r' && end - at == 1;
            else
                m_lineIsCR = false;
            m_line += end - at;
            m_lineHasText = true;
            if (!m_dropping) {
                m_stanza.append(bytes + at, end - at);
                // Checked on each piece rather than at the line's end, so an endless line is given
                // up early. The rest of the stanza is then skipped up to the next blank line; a
                // length equal to a limit still passes.
                if (m_line > m_maximumLine || m_stanza.size() > m_maximumStanza) {
                    m_dropping = true;
                    std::string().swap(m_stanza);
                }
            }
        }
        if (!found)
            break;
        // Judged by m_line and not by m_stanza, which stays empty while a stanza is being dropped.
        const bool blank = !m_lineHasText || (m_line == 1 && m_lineIsCR);
        if (blank) {
            if (!m_dropping && m_line)
                m_stanza.resize(m_stanza.size() - m_line); // the lone "\r"
            endStanza();
        } else if (!m_dropping) {
            // Lines end in "\n" alone in the list file, whatever the index used.
            if (m_stanza.back() == '\r')
                m_stanza.back() = '\n';
            else
                m_stanza.push_back('\n');
        }
        m_line = 0;
        m_lineHasText = false;
        m_lineIsCR = false;
        at = end + 1;
    }
    return !m_failed;
}

bool ZPIndexFilter::endStanza()
{
    // An over-long stanza is counted here, once, however many lines were skipped. Several blank
    // lines in a row find nothing dropped and an empty m_stanza, so they count nothing.
    if (m_dropping) {
        ++m_overLong;
        m_dropping = false;
    } else if (!m_stanza.empty()) {
        if (isAcceptableStanza(m_stanza)) {
            ++m_kept;
            m_pending.append(m_stanza).push_back('\n');
            if (m_pending.size() >= kOutputChunk) {
                // The short circuit keeps the sink from being called again after a failure.
                m_failed = m_failed || !m_sink(m_pending.data(), m_pending.size());
                m_pending.clear();
            }
        } else {
            ++m_refused;
        }
    }
    m_stanza.clear();
    return !m_failed;
}

bool ZPIndexFilter::finish()
{
    // An index may end without its last line end.
    if (m_lineHasText)
        feed("\n", 1);
    // When the index already ended in a blank line the stanza is empty and this adds nothing.
    endStanza();
    if (!m_failed && !m_pending.empty())
        m_failed = !m_sink(m_pending.data(), m_pending.size());
    m_pending.clear();
    return !m_failed;
}

} // namespace tessaline
