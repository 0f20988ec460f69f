/*
 * Cuts a byte stream into lines, joins them into fields and hands every stanza that has a field to
 * the block. feed() keeps an unfinished line for the next call, handleLine() opens or extends the
 * pending field, commitField() moves it into the stanza, and endStanza() gives the stanza away at
 * a blank line or from finish(). The block therefore runs inside feed() and finish().
 */
#include "database/parsing/ZPStanzaReader.h"

#include "framework/data/StringEncoding.h"

#include <cstring>

namespace tessaline {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmedBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

ZPStanzaReader::ZPStanzaReader(Block block)
    : m_block(std::move(block))
{
}

void ZPStanzaReader::feed(const char* bytes, std::size_t size)
{
    const char* p = bytes;
    const char* end = bytes + size;
    // A line split between calls is completed first: "Pack" and then "age: a\n" are handled as
    // "Package: a".
    if (!m_partialLine.empty()) {
        auto* newline = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
        if (!newline) {
            m_partialLine.append(p, std::size_t(end - p));
            return;
        }
        m_partialLine.append(p, std::size_t(newline - p));
        handleLine(m_partialLine);
        m_partialLine.clear();
        p = newline + 1;
    }
    while (p < end) {
        auto* newline = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
        if (!newline) {
            m_partialLine.assign(p, std::size_t(end - p));
            return;
        }
        handleLine(std::string_view(p, std::size_t(newline - p)));
        p = newline + 1;
    }
}

void ZPStanzaReader::finish()
{
    if (!m_partialLine.empty()) {
        handleLine(m_partialLine);
        m_partialLine.clear();
    }
    endStanza();
}

void ZPStanzaReader::handleLine(std::string_view line)
{
    // Stripped from the assembled line, so a CR LF pair split between two feeds is recognised too.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.empty()) {
        endStanza();
        return;
    }
    std::string repaired;
    if (!StringEncoding::isValidUTF8(line)) {
        repaired = StringEncoding::repairedUTF8(line);
        line = repaired;
    }
    // A line that starts with a blank continues the field above it, even when it holds a
    // colon ("  Note: ..." inside a description).
    if (!isBlank(line.front())) {
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // The pending field must be stored before its name and value are overwritten with the
            // new ones.
            commitField();
            m_fieldName.assign(line.substr(0, colon));
            m_fieldValue.assign(trimmedBlanks(line.substr(colon + 1)));
            m_hasField = true;
            return;
        }
    }
    // Continuation lines keep their leading blank. Before the first field of a stanza there is
    // nothing to continue, so the line is dropped.
    if (m_hasField) {
        m_fieldValue += '\n';
        m_fieldValue.append(line);
    }
}

void ZPStanzaReader::commitField()
{
    if (!m_hasField)
        return;
    // A repeated name replaces the earlier value. The strings are cleared below because a
    // moved-from string has no specified content.
    m_stanza.insert_or_assign(std::move(m_fieldName), Value(std::move(m_fieldValue)));
    m_fieldName.clear();
    m_fieldValue.clear();
    m_hasField = false;
}

void ZPStanzaReader::endStanza()
{
    commitField();
    // Several blank lines in a row, or one at the end of the input, give no empty stanza.
    if (m_stanza.empty())
        return;
    Dictionary stanza;
    // Empties m_stanza before the block runs, so the next stanza starts clean even if the block
    // throws.
    stanza.swap(m_stanza);
    m_block(std::move(stanza));
}

} // namespace tessaline
