#pragma once
// Descriptions and release notes as the details screen shows them: Markdown or HTML from a
// repository turned into paragraphs of styled runs by walking the HTML node tree ourselves, so
// the same input always gives the same text. Nothing of the input is rendered as it stands: no
// script runs, no image is fetched, and a link keeps its target only for http, https and mailto.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

struct RichTextRun {
    std::string text;
    bool bold = false;
    bool italic = false;
    bool code = false;
    // Only followable targets are kept; any other link is plain text.
    std::optional<std::string> link;
    bool struck = false; // struck through (deleted text)
    bool operator==(const RichTextRun&) const = default;
};

struct RichTextParagraph {
    std::vector<RichTextRun> runs;
    bool listItem = false; // shown after its marker: "•", or its number in a numbered list
    std::optional<long> number;
    int heading = 0;       // 1-6 for a heading
    // Steps in from the left: one for each list around this one's own, and one for each quote.
    int indent = 0;
    // Line feeds between this paragraph and the one before it.
    int breaksBefore = 2;
    std::string text() const;
    // "• " for an item of a bulleted list, "3. " for the third of a numbered one.
    std::string marker() const;
    bool operator==(const RichTextParagraph&) const = default;
};

struct RichText {
    std::vector<RichTextParagraph> paragraphs;

    // The paragraphs separated by two line feeds (or their own `breaksBefore`), list items led
    // by their marker, each indent step four blanks before that, no trailing line feed.
    std::string plainText() const;
    // Markup of our own making for a rich-text label, breaking lines exactly as plainText():
    // every text escaped, no image, no script.
    std::string html() const;
    // The link targets in reading order.
    std::vector<std::string> links() const;
};

// http, https or mailto (scheme compared case-insensitively, surrounding blanks ignored).
bool isFollowableLink(std::string_view url);

RichText richTextFromHTML(std::string_view html);
// `extensions` are the Markdown converter's extension flags (none by default: the syntax of
// package descriptions and release notes).
RichText richTextFromMarkdown(const std::string& markdown, std::uint64_t extensions = 0);

// Text as HTML shows it literally: markup characters escaped, line breaks as <br>.
void appendEscapedHTML(std::string& out, std::string_view text);
std::string escapedHTML(std::string_view text);

} // namespace tessaline
