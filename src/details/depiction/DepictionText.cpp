#include "details/depiction/DepictionText.h"

#include "kit/extensions/RichText.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"

#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

namespace tessaline {

namespace {

std::mutex& queueMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<DispatchQueue>& queueOverride()
{
    static std::shared_ptr<DispatchQueue> queue;
    return queue;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A run of this many characters without a blank is no word of any language that spaces its
// words: it is cut into pieces a line can hold.
constexpr std::size_t kLongestUnbrokenRun = 20;
// U+200B ZERO WIDTH SPACE: a place where a line may break, drawn as nothing.
constexpr std::string_view kBreakOpportunity = "\xE2\x80\x8B";

bool isBlank(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == 0x00A0 || c == 0x200B; }

bool inRanges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges)
{
    for (const auto& [first, last] : ranges)
        if (c >= first && c <= last)
            return true;
    return false;
}

// Characters that belong to the one before them: combining marks, joiners, variation selectors,
// emoji modifiers and tags.
bool extendsPrevious(char32_t c)
{
    return inRanges(c, { { 0x0300, 0x036F }, { 0x0483, 0x0489 }, { 0x0591, 0x05C7 }, { 0x0610, 0x061A }, { 0x064B, 0x065F }, { 0x0670, 0x0670 },
        { 0x06D6, 0x06ED }, { 0x1AB0, 0x1AFF }, { 0x1DC0, 0x1DFF }, { 0x200C, 0x200D }, { 0x20D0, 0x20FF }, { 0xFE00, 0xFE0F }, { 0xFE20, 0xFE2F },
        { 0x1F3FB, 0x1F3FF }, { 0xE0000, 0xE01EF } });
}

// Scripts whose letters combine into clusters (Indic, Thai to Tibetan, Myanmar, Hangul jamo,
// Khmer): the label's own line breaking knows them, so no break is added in or beside them.
bool formsClusters(char32_t c)
{
    return inRanges(c, { { 0x0900, 0x0DFF }, { 0x0E00, 0x0FFF }, { 0x1000, 0x109F }, { 0x1100, 0x11FF }, { 0x1780, 0x17FF } });
}

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Whether a line may be given a place to break between `previous` and `next`.
bool mayBreakBetween(char32_t previous, char32_t next)
{
    return !extendsPrevious(next) && previous != 0x200D && !formsClusters(previous) && !formsClusters(next)
        && !(isRegionalIndicator(previous) && isRegionalIndicator(next));
}

// The code point at `index` and its length in bytes; a byte that starts no valid sequence counts
// as one character of its own.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t index)
{
    const auto byte = static_cast<unsigned char>(text[index]);
    const std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
    if (length == 1 || index + length > text.size())
        return { byte, 1 };
    char32_t c = byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuationByte(text[index + i]))
            return { byte, 1 };
        c = (c << 6) | (static_cast<unsigned char>(text[index + i]) & 0x3F);
    }
    return { c, length };
}

// The paragraph with a break opportunity between each two characters of every run of more than
// kLongestUnbrokenRun characters without a blank, counted across its styled runs (a word may
// change style letter by letter). A label breaks a word wider than itself on its own, but one
// break at a time, each laying the paragraph out again: a few runs of thousands of "&" took it
// minutes. Made here, away from the window, the label lays the text out once.
void breakLongRuns(RichTextParagraph& paragraph)
{
    struct Character {
        std::size_t run;
        std::size_t offset;
        std::size_t length;
        char32_t code;
    };
    std::vector<Character> characters;
    for (std::size_t run = 0; run < paragraph.runs.size(); ++run) {
        const std::string_view text = paragraph.runs[run].text;
        for (std::size_t i = 0; i < text.size();) {
            const auto [code, length] = decode(text, i);
            characters.push_back({ run, i, length, code });
            i += length;
        }
    }
    std::vector<bool> breakBefore(characters.size(), false);
    bool any = false;
    for (std::size_t start = 0; start < characters.size();) {
        if (isBlank(characters[start].code)) {
            ++start;
            continue;
        }
        std::size_t end = start;
        while (end < characters.size() && !isBlank(characters[end].code))
            ++end;
        if (end - start > kLongestUnbrokenRun)
            for (std::size_t k = start + 1; k < end; ++k)
                if (mayBreakBetween(characters[k - 1].code, characters[k].code))
                    breakBefore[k] = any = true;
        start = end;
    }
    if (!any)
        return;
    std::vector<std::string> texts(paragraph.runs.size());
    for (std::size_t k = 0; k < characters.size(); ++k) {
        const Character& character = characters[k];
        if (breakBefore[k])
            texts[character.run] += kBreakOpportunity;
        texts[character.run] += std::string_view(paragraph.runs[character.run].text).substr(character.offset, character.length);
    }
    for (std::size_t run = 0; run < paragraph.runs.size(); ++run)
        paragraph.runs[run].text = std::move(texts[run]);
}

void breakLongRuns(RichText& text)
{
    for (auto& paragraph : text.paragraphs)
        breakLongRuns(paragraph);
}

// The notice as the last paragraph of its own: added after the conversion, so that no markup
// left open where the text was cut (a code block, an element) can swallow it.
void endWithNotice(RichText& text)
{
    RichTextParagraph notice;
    notice.runs.push_back({ depictionTextShortenedNotice(), false, true, false, std::nullopt });
    text.paragraphs.push_back(std::move(notice));
}

} // namespace

std::string depictionTextShortenedNotice()
{
    return ZPLocalizedString("This text is too long to be shown in full: the rest of it was left out.");
}

std::string_view depictionTextPrefix(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::string_view prefix = text.substr(0, limit);
    if (const auto lineEnd = prefix.rfind('\n'); lineEnd != std::string_view::npos && lineEnd >= limit / 2)
        return prefix.substr(0, lineEnd + 1);
    // Cut before the character that the limit falls into (a character takes four bytes at most:
    // in text that is no UTF-8 at all, the cut stays where the limit put it).
    std::size_t end = limit;
    for (int back = 0; back < 3 && end > 0 && isContinuationByte(text[end]); ++back)
        --end;
    return isContinuationByte(text[end]) ? prefix : prefix.substr(0, end);
}

DepictionText depictionTextFromMarkdown(std::string_view markdown, std::size_t limit)
{
    const std::string_view shown = depictionTextPrefix(markdown, limit);
    RichText text = richTextFromMarkdown(std::string(shown));
    DepictionText result;
    result.rich = true;
    result.shortened = shown.size() < markdown.size();
    if (result.shortened)
        endWithNotice(text);
    breakLongRuns(text);
    result.content = text.html();
    return result;
}

DepictionText depictionTextFromPlainText(std::string_view text, std::size_t limit)
{
    const std::string_view shown = depictionTextPrefix(text, limit);
    DepictionText result;
    result.content = std::string(shown);
    result.shortened = shown.size() < text.size();
    if (result.shortened) {
        while (!result.content.empty() && (result.content.back() == '\n' || result.content.back() == '\r'))
            result.content.pop_back();
        result.content += "\n\n" + depictionTextShortenedNotice();
    }
    return result;
}

DepictionText depictionChangelogText(const std::vector<std::pair<std::string, std::string>>& changelog, std::size_t limit)
{
    RichText text;
    DepictionText result;
    result.rich = true;
    std::size_t left = limit;
    for (const auto& [version, notes] : changelog) {
        if (version.size() + notes.size() > left) {
            result.shortened = true;
            // What fits of this version still shows; a version name alone too long shows nothing.
            if (version.size() >= left)
                break;
        }
        RichTextParagraph header;
        header.runs.push_back({ std::string(depictionTextPrefix(version, left)) + ":", true, false, false, std::nullopt });
        text.paragraphs.push_back(std::move(header));
        left -= version.size();
        const std::string_view shown = depictionTextPrefix(notes, left);
        left -= shown.size();
        RichText body = richTextFromMarkdown(std::string(shown));
        if (!body.paragraphs.empty())
            body.paragraphs.front().breaksBefore = 1;
        for (auto& paragraph : body.paragraphs)
            text.paragraphs.push_back(std::move(paragraph));
        if (result.shortened)
            break;
    }
    if (result.shortened)
        endWithNotice(text);
    breakLongRuns(text);
    result.content = text.html();
    return result;
}

void setDepictionTextQueue(std::shared_ptr<DispatchQueue> queue)
{
    std::lock_guard lock(queueMutex());
    queueOverride() = std::move(queue);
}

void prepareDepictionText(std::function<DepictionText()> make, std::function<void(DepictionText)> done)
{
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard lock(queueMutex());
        queue = queueOverride();
    }
    DispatchQueue& target = queue ? *queue : Dispatch::global(DispatchPriority::Default);
    target.async([make = std::move(make), done = std::move(done)]() mutable {
        DepictionText text = make();
        make = nullptr;
        performOnMainThread([done = std::move(done), text = std::move(text)]() mutable { done(std::move(text)); });
    });
}

} // namespace tessaline
