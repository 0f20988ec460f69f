#include "kit/extensions/RichText.h"

#include "markdown/HTMLNode.h"
#include "markdown/HTMLParser.h"
#include "markdown/MDMarkdown.h"

#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace tessaline {

namespace {

// Far deeper than any description; deeper content is dropped rather than walked.
constexpr int kMaximumDepth = 200;

std::string lowercase(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return result;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

const std::set<std::string, std::less<>> kSkipped = { "script", "style", "head", "iframe", "object", "embed", "noscript",
    "template", "svg", "math", "video", "audio", "canvas", "form", "input", "button", "select", "textarea", "title", "meta", "link" };
const std::set<std::string, std::less<>> kBlocks = { "p", "div", "section", "article", "header", "footer", "main", "aside",
    "blockquote", "pre", "ul", "ol", "li", "dl", "dt", "dd", "table", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "body", "html", "figure", "figcaption" };

constexpr int kMaximumIndent = 8;

struct Style {
    bool bold = false;
    bool italic = false;
    bool code = false;
    bool pre = false;
    bool struck = false;
    std::optional<std::string> link;
};

class Builder {
public:
    RichText result;

    void walk(const HTMLNode& node, Style style, int depth)
    {
        if (depth > kMaximumDepth)
            return;
        xmlNode* raw = node.node();
        if (!raw)
            return;
        if (raw->type == XML_TEXT_NODE || raw->type == XML_CDATA_SECTION_NODE) {
            addText(node.allContents(), style);
            return;
        }
        if (raw->type != XML_ELEMENT_NODE && raw->type != XML_DOCUMENT_NODE && raw->type != XML_HTML_DOCUMENT_NODE)
            return;
        const std::string tag = lowercase(node.tagName().value_or(""));
        if (kSkipped.count(tag))
            return;
        if (tag == "br") {
            lineBreak();
            return;
        }
        if (tag == "img") {
            // The picture is never fetched; its description stands in for it.
            if (const auto alt = node.getAttributeNamed("alt"); alt && !alt->empty())
                addText(*alt, style);
            return;
        }
        const bool block = kBlocks.count(tag) != 0;
        if (block)
            finishParagraph();
        const bool list = tag == "ul" || tag == "ol";
        const bool quote = tag == "blockquote";
        m_lists += list ? 1 : 0;
        m_quotes += quote ? 1 : 0;
        if (list)
            m_numbers.push_back(tag == "ol" ? std::optional<long>(listStart(node)) : std::nullopt);
        if (tag == "li") {
            m_listItem = true;
            // An item of a numbered list takes the list's next number, one of a bulleted list none.
            m_itemNumber = !m_numbers.empty() && m_numbers.back() ? std::optional<long>((*m_numbers.back())++) : std::nullopt;
        }
        if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
            m_heading = tag[1] - '0';
            style.bold = true;
        }
        if (tag == "b" || tag == "strong")
            style.bold = true;
        if (tag == "i" || tag == "em")
            style.italic = true;
        if (tag == "del" || tag == "s" || tag == "strike")
            style.struck = true;
        if (tag == "th")
            style.bold = true;
        // The cells of a table row stand on one line, each set off from the one before it.
        if ((tag == "td" || tag == "th") && !m_current.runs.empty())
            addText(" | ", {});
        if (tag == "code" || tag == "tt")
            style.code = true;
        if (tag == "pre")
            style.pre = style.code = true;
        if (tag == "a") {
            const auto href = node.getAttributeNamed("href");
            style.link = href && isFollowableLink(*href) ? std::optional<std::string>(*href) : std::nullopt;
        }
        for (const HTMLNode& child : node.children())
            walk(child, style, depth + 1);
        if (block)
            finishParagraph();
        m_lists -= list ? 1 : 0;
        m_quotes -= quote ? 1 : 0;
        if (list)
            m_numbers.pop_back();
        if (tag == "li")
            m_listItem = false;
        if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6')
            m_heading = 0;
    }

    // Where a numbered list starts counting: its "start" when that is a plain number a person
    // could read, else 1.
    static long listStart(const HTMLNode& node)
    {
        const auto start = node.getAttributeNamed("start");
        if (!start || start->empty() || start->size() > 6 || !std::all_of(start->begin(), start->end(), [](char c) { return c >= '0' && c <= '9'; }))
            return 1;
        return std::stol(*start);
    }

    void finishParagraph()
    {
        // Trailing blanks of a paragraph are layout of the source, not text.
        while (!m_current.runs.empty()) {
            std::string& text = m_current.runs.back().text;
            while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
                text.pop_back();
            if (!text.empty())
                break;
            m_current.runs.pop_back();
        }
        if (!m_current.runs.empty()) {
            m_current.listItem = m_listItem;
            m_current.number = m_listItem ? m_itemNumber : std::nullopt;
            m_current.heading = m_heading;
            // Deeper nesting than a person can follow stays at the last step the line can spare.
            m_current.indent = std::min(kMaximumIndent, std::max(0, m_lists - 1) + m_quotes);
            result.paragraphs.push_back(std::move(m_current));
            // Only an item's first paragraph carries its bullet.
            m_listItem = false;
            m_heading = 0;
        }
        m_current = {};
    }

private:
    void addText(const std::string& source, const Style& style)
    {
        std::string text;
        if (style.pre) {
            text = source;
        } else {
            for (const char c : source) {
                if (isBlank(c)) {
                    const bool atStart = text.empty() ? endsParagraphOrBlank() : false;
                    if (!atStart && (text.empty() || text.back() != ' '))
                        text += ' ';
                } else
                    text += c;
            }
        }
        if (text.empty())
            return;
        if (!m_current.runs.empty()) {
            RichTextRun& last = m_current.runs.back();
            if (last.bold == style.bold && last.italic == style.italic && last.code == style.code && last.struck == style.struck
                && last.link == style.link) {
                last.text += text;
                return;
            }
        }
        m_current.runs.push_back({ text, style.bold, style.italic, style.code, style.link, style.struck });
    }

    void lineBreak()
    {
        if (m_current.runs.empty())
            m_current.runs.push_back({});
        // The blank before a break is the source's line layout.
        std::string& text = m_current.runs.back().text;
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        text += "\n";
    }

    // Whether a blank here would lead the paragraph or follow another blank.
    bool endsParagraphOrBlank() const
    {
        for (auto run = m_current.runs.rbegin(); run != m_current.runs.rend(); ++run)
            if (!run->text.empty())
                return run->text.back() == ' ' || run->text.back() == '\n';
        return true;
    }

    RichTextParagraph m_current;
    bool m_listItem = false;
    std::optional<long> m_itemNumber;           // the number of the item being read, in a numbered list
    std::vector<std::optional<long>> m_numbers; // per open list: the next item's number, none when bulleted
    int m_heading = 0;
    int m_lists = 0;  // lists open around the text
    int m_quotes = 0; // quotes open around the text
};

} // namespace

std::string RichTextParagraph::marker() const
{
    return number ? std::to_string(*number) + ". " : "\u2022 ";
}

std::string RichTextParagraph::text() const
{
    std::string text;
    for (const auto& run : runs)
        text += run.text;
    return text;
}

bool isFollowableLink(std::string_view url)
{
    while (!url.empty() && isBlank(url.front()))
        url.remove_prefix(1);
    const auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string scheme = lowercase(url.substr(0, colon));
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::string RichText::plainText() const
{
    std::string text;
    for (const auto& paragraph : paragraphs) {
        if (!text.empty())
            text += std::string(std::size_t(std::max(paragraph.breaksBefore, 1)), '\n');
        text += std::string(std::size_t(4 * std::max(paragraph.indent, 0)), ' ');
        if (paragraph.listItem)
            text += paragraph.marker();
        text += paragraph.text();
    }
    return text;
}

std::string RichText::html() const
{
    // One block with explicit breaks: the label's own paragraph spacing would differ from the
    // text a person copies out of it.
    std::string out = "<p>";
    bool first = true;
    for (const auto& paragraph : paragraphs) {
        if (!first)
            for (int i = 0; i < std::max(paragraph.breaksBefore, 1); ++i)
                out += "<br>";
        first = false;
        // Blanks that the label keeps (it would fold ordinary ones away).
        for (int step = 0; step < 4 * std::max(paragraph.indent, 0); ++step)
            out += "&#160;";
        if (paragraph.listItem)
            out += paragraph.marker();
        for (const auto& run : paragraph.runs) {
            std::string piece;
            appendEscapedHTML(piece, run.text);
            if (run.code)
                piece = "<code>" + piece + "</code>";
            if (run.struck)
                piece = "<s>" + piece + "</s>";
            if (run.italic)
                piece = "<i>" + piece + "</i>";
            if (run.bold || paragraph.heading)
                piece = "<b>" + piece + "</b>";
            if (run.link) {
                std::string href;
                appendEscapedHTML(href, *run.link);
                piece = "<a href=\"" + href + "\">" + piece + "</a>";
            }
            out += piece;
        }
    }
    return out + "</p>";
}

std::vector<std::string> RichText::links() const
{
    std::vector<std::string> links;
    for (const auto& paragraph : paragraphs)
        for (const auto& run : paragraph.runs)
            if (run.link && (links.empty() || links.back() != *run.link))
                links.push_back(*run.link);
    return links;
}

RichText richTextFromHTML(std::string_view html)
{
    Builder builder;
    if (html.empty())
        return builder.result;
    const HTMLParser parser = HTMLParser::initWithData(std::optional<std::string_view>(html));
    // A fragment without <body> still parses into one; a document without one has nothing to show.
    if (const auto body = parser.body())
        builder.walk(*body, {}, 0);
    builder.finishParagraph();
    return builder.result;
}

RichText richTextFromMarkdown(const std::string& markdown, std::uint64_t extensions)
{
    return richTextFromHTML(MDMarkdown::HTMLString(markdown, extensions));
}

void appendEscapedHTML(std::string& out, std::string_view text)
{
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\n': out += "<br>"; break;
        default: out += c;
        }
    }
}

std::string escapedHTML(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    appendEscapedHTML(out, text);
    return out;
}

} // namespace tessaline
