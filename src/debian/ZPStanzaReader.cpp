/*
 * Reads control data in layers, each feeding the next. ZPStanzaLines joins arbitrary pieces of
 * bytes into lines and reports lines and stanza ends to its receiver. ZPStanzaViewReader is such a
 * receiver: it gathers a stanza's fields in one text with offsets and passes the view to its block
 * at the stanza's end. ZPStanzaReader wraps that reader and turns each view into a dictionary. The
 * last line and stanza come out only once finish is called.
 */
#include "debian/ZPStanzaReader.h"

#include "framework/data/StringEncoding.h"

#include <algorithm>
#include <cstring>

namespace tessaline {

std::string_view ZPControlLine::trimmedBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Both texts must have the same length, as isNamed checks first: std::equal takes its end from the
// first one alone.
bool ZPControlLine::isSameNameOfSameLength(std::string_view name, std::string_view expected)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::equal(name.begin(), name.end(), expected.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

ZPControlLine ZPControlLine::parse(std::string_view line)
{
    ZPControlLine parsed;
    if (!line.empty() && isBlank(line.front())) {
        parsed.kind = Kind::Continuation;
        return parsed;
    }
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
        parsed.kind = Kind::Field;
        parsed.name = line.substr(0, colon);
        parsed.value = trimmedBlanks(line.substr(colon + 1));
    }
    return parsed;
}

// --- Lines and stanzas -------------------------------------------------------------------------

ZPStanzaLines::ZPStanzaLines(Receiver& receiver, std::size_t maximumLineLength)
    : m_receiver(receiver)
    , m_maximumLine(maximumLineLength)
{
}

void ZPStanzaLines::feed(const char* bytes, std::size_t size)
{
    const char* p = bytes;
    const char* end = bytes + size;
    while (p < end) {
        auto* newline = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
        const std::size_t length = std::size_t((newline ? newline : end) - p);
        if (m_skipping) {
            // The rest of an over-long line: nothing of it is kept.
        } else if (m_partialLine.empty() && newline && length <= m_maximumLine) {
            // A line that lies whole in this piece goes out as a view of the caller's bytes,
            // without a copy.
            endLine(std::string_view(p, length));
            p = newline + 1;
            // The held part never exceeds the limit, so the subtraction cannot wrap. With a limit
            // of 10 and 7 bytes held, 3 more fit and 4 start the skipping.
            continue;
        } else if (length > m_maximumLine - m_partialLine.size()) {
            m_skipping = true;
            // Swapping with an empty string gives the memory back, which clear() need not do.
            std::string().swap(m_partialLine);
        } else {
            m_partialLine.append(p, length);
        }
        // The line goes on in the next piece; m_partialLine or m_skipping carries its state there.
        if (!newline)
            return;
        if (m_skipping) {
            m_skipping = false;
            m_receiver.overLongLine();
        } else {
            endLine(m_partialLine);
            m_partialLine.clear();
        }
        p = newline + 1;
    }
}

void ZPStanzaLines::finish()
{
    if (m_skipping) {
        m_skipping = false;
        m_receiver.overLongLine();
    } else if (!m_partialLine.empty()) {
        endLine(m_partialLine);
        m_partialLine.clear();
    }
    // Sent even when a blank line has just ended the last stanza, so a receiver must accept an end
    // with no lines before it.
    m_receiver.stanzaEnd();
}

void ZPStanzaLines::endLine(std::string_view text)
{
    // The "\r" is removed only here, after the limit was applied, so it counts towards a line's
    // length.
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (text.empty())
        m_receiver.stanzaEnd();
    else
        m_receiver.line(text);
}

// --- Stanza dictionaries -----------------------------------------------------------------------

ZPStanzaReader::ZPStanzaReader(Block block)
    : m_block(std::move(block))
    , m_views([this](const ZPStanzaView& stanza) { m_block(stanza.dictionary()); })
{
}

// --- Stanza views ------------------------------------------------------------------------------

std::optional<std::string_view> ZPStanzaView::find(std::string_view name) const
{
    // name.front() below needs at least one character.
    if (name.empty())
        return std::nullopt;
    // Searching from the back finds the last of repeated fields first. Length and first character
    // rule out other names before the full comparison.
    for (auto field = m_fields.rbegin(); field != m_fields.rend(); ++field)
        if (field->nameSize == name.size() && m_text[field->nameAt] == name.front()
            && std::memcmp(m_text.data() + field->nameAt, name.data(), name.size()) == 0)
            return std::string_view(m_text.data() + field->valueAt, field->valueSize);
    return std::nullopt;
}

Dictionary ZPStanzaView::dictionary() const
{
    Dictionary stanza;
    // Fields are inserted in their order in the stanza, so a repeated name ends with its last
    // value, the one find() returns.
    for (const Field& field : m_fields)
        stanza.insert_or_assign(std::string(m_text, field.nameAt, field.nameSize), Value(std::string(m_text, field.valueAt, field.valueSize)));
    return stanza;
}

ZPStanzaViewReader::ZPStanzaViewReader(Block block)
    : m_block(std::move(block))
    , m_lines(*this)
{
}

void ZPStanzaViewReader::line(std::string_view text)
{
    // The line is repaired first, then read. Continuation lines keep their leading blank;
    // before the first field of a stanza there is nothing to continue, so the line is dropped.
    if (!StringEncoding::isValidUTF8(text)) {
        // The repaired text is held in a member because `text` stays a view of it until the line
        // has been appended.
        m_repaired = StringEncoding::repairedUTF8(text);
        text = m_repaired;
    }
    std::string& stanzaText = m_stanza.m_text;
    const ZPControlLine parsed = ZPControlLine::parse(text);
    if (parsed.kind == ZPControlLine::Kind::Field) {
        ZPStanzaView::Field field;
        // Offsets stay right when appending moves the text to new memory, where views would
        // dangle. In an empty text "Package: vim" is stored as "Packagevim", with the name at 0,
        // size 7, and the value at 7, size 3.
        field.nameAt = stanzaText.size();
        field.nameSize = parsed.name.size();
        stanzaText.append(parsed.name);
        field.valueAt = stanzaText.size();
        field.valueSize = parsed.value.size();
        stanzaText.append(parsed.value);
        m_stanza.m_fields.push_back(field);
        return;
    }
    // A field's value runs to the end of the text, so its continuations are appended to it.
    if (!m_stanza.m_fields.empty()) {
        // Lines without a colon or a leading blank arrive here too and join the value.
        // "Description: a" followed by " b" gives "a\n b": size 1 grows by 1 + 2 to 4.
        stanzaText.push_back('\n');
        stanzaText.append(text);
        m_stanza.m_fields.back().valueSize += 1 + text.size();
    }
}

void ZPStanzaViewReader::stanzaEnd()
{
    // Repeated blank lines, or a stanza whose lines held no field, cause no call.
    if (!m_stanza.m_fields.empty())
        m_block(m_stanza);
    m_stanza.m_text.clear();
    m_stanza.m_fields.clear();
}

} // namespace tessaline
