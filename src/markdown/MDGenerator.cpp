#include "markdown/MDGenerator.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace tessaline {

// UTF-8 text built from UTF-16 pieces. A surrogate pair may be split between two pieces (a
// range ends between its halves), so a high surrogate waits for the next unit.
class MDGenerator::Output {
public:
    explicit Output(std::size_t reserve) { m_text.reserve(reserve); }

    void append(std::u16string_view text)
    {
        std::size_t i = 0;
        const std::size_t length = text.size();
        while (i < length) {
            if (text[i] < 0x80 && !m_pending) {
                // ASCII is narrowed a piece at a time, sixteen units at once while a whole
                // block is ASCII, and appended without being zeroed first.
                char chunk[512];
                for (;;) {
                    const char16_t* in = text.data() + i;
                    const std::size_t available = std::min(length - i, sizeof chunk);
                    std::size_t n = 0;
                    while (n + 16 <= available) {
                        char16_t any = 0;
                        for (std::size_t k = 0; k < 16; ++k)
                            any |= in[n + k];
                        if (any >= 0x80)
                            break;
                        for (std::size_t k = 0; k < 16; ++k)
                            chunk[n + k] = char(in[n + k]);
                        n += 16;
                    }
                    while (n < available && in[n] < 0x80) {
                        chunk[n] = char(in[n]);
                        ++n;
                    }
                    m_text.append(chunk, n);
                    i += n;
                    if (n < sizeof chunk || i >= length)
                        break;
                }
                continue;
            }
            put(text[i++]);
        }
    }
    void appendASCII(std::string_view text)
    {
        flushPending();
        m_text.append(text);
    }
    std::string take()
    {
        flushPending();
        return std::move(m_text);
    }

private:
    void put(char16_t c)
    {
        if (c < 0x80 && !m_pending) {
            m_text.push_back(char(c));
            return;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            flushPending();
            m_pending = c;
            return;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) {
            if (m_pending) {
                char32_t code = 0x10000 + ((char32_t(m_pending) - 0xD800) << 10) + (char32_t(c) - 0xDC00);
                m_pending = 0;
                putCode(code);
            } else {
                putCode(0xFFFD);
            }
            return;
        }
        flushPending();
        putCode(c);
    }
    void flushPending()
    {
        if (m_pending) {
            m_pending = 0;
            putCode(0xFFFD);
        }
    }
    void putCode(char32_t code)
    {
        if (code < 0x80) {
            m_text.push_back(char(code));
        } else if (code < 0x800) {
            m_text.push_back(char(0xC0 | (code >> 6)));
            m_text.push_back(char(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            m_text.push_back(char(0xE0 | (code >> 12)));
            m_text.push_back(char(0x80 | ((code >> 6) & 0x3F)));
            m_text.push_back(char(0x80 | (code & 0x3F)));
        } else {
            m_text.push_back(char(0xF0 | (code >> 18)));
            m_text.push_back(char(0x80 | ((code >> 12) & 0x3F)));
            m_text.push_back(char(0x80 | ((code >> 6) & 0x3F)));
            m_text.push_back(char(0x80 | (code & 0x3F)));
        }
    }

    std::string m_text;
    char16_t m_pending = 0;
};

namespace {

unsigned uniformRandom(unsigned bound)
{
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<unsigned>(0, bound - 1)(engine);
}

std::u16string_view sourceText(const MDDocument& document, MDRange range)
{
    const std::u16string& text = document.markdown();
    if (range.location >= text.size())
        return {};
    return std::u16string_view(text).substr(range.location, range.length);
}

std::u16string ascii(std::string_view text)
{
    return std::u16string(text.begin(), text.end());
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

MDGenerator::MDGenerator() : m_random(uniformRandom) {}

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

std::u16string MDGenerator::obfuscatedEmailAddress(std::u16string_view text) const
{
    std::u16string result;
    char buffer[16];
    for (char16_t c : text) {
        bool decimal;
        if (c == u'@') {
            decimal = m_random(2) == 0;
        } else {
            const unsigned r = m_random(100);
            if (r >= 90) {
                result.push_back(c);
                continue;
            }
            decimal = r < 45;
        }
        std::snprintf(buffer, sizeof buffer, decimal ? "&#%d;" : "&#x%x;", int(c));
        result += ascii(buffer);
    }
    return result;
}

std::string MDGenerator::generateHTML(const MDDocument& document) const
{
    // Markup and multi-byte characters make the HTML longer than its source.
    Output output(document.markdown().size() * 2);
    for (const auto& element : document.elements()) {
        if (element->type == MDElementTypeHTML)
            output.append(sourceText(document, element->range));
        else
            generateElement(*element, document, output);
    }
    return output.take();
}

void MDGenerator::generateElement(const MDElement& element, const MDDocument& document, Output& output) const
{
    char buffer[64];
    const char* closing = nullptr;
    std::string closingBuffer;
    switch (element.type) {
    case MDElementTypeHeader:
        std::snprintf(buffer, sizeof buffer, "<h%u>", element.level);
        output.appendASCII(buffer);
        std::snprintf(buffer, sizeof buffer, "</h%u>\n", element.level);
        closingBuffer = buffer;
        closing = closingBuffer.c_str();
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
        output.append(HTMLEscapedString(element.href().value_or(u"")));
        output.appendASCII("\" alt=\"");
        output.append(HTMLEscapedString(element.stringValue.value_or(u"")));
        if (element.title()) {
            output.appendASCII("\" title=\"");
            output.append(HTMLEscapedString(*element.title()));
        }
        output.appendASCII("\" />");
        break;
    case MDElementTypeLink:
        if (element.title()) {
            output.appendASCII("<a title=\"");
            output.append(HTMLEscapedString(*element.title()));
            output.appendASCII("\" href=\"");
        } else {
            output.appendASCII("<a href=\"");
        }
        output.append(HTMLEscapedString(element.href().value_or(u"")));
        output.appendASCII("\">");
        closing = "</a>";
        break;
    case MDElementTypeMailTo: {
        const std::u16string address = element.href().value_or(u"");
        output.appendASCII("<a href=\"");
        output.append(obfuscatedEmailAddress(u"mailto:" + address));
        output.appendASCII("\">");
        output.append(obfuscatedEmailAddress(address));
        output.appendASCII("</a>");
        break;
    }
    case MDElementTypeEntity:
        if (element.stringValue)
            output.append(*element.stringValue);
        break;
    case MDElementTypeTable:
        output.appendASCII("<table>");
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
    if (closing)
        output.appendASCII(closing);
}

} // namespace tessaline
