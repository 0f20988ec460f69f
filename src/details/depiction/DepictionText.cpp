#include "details/depiction/DepictionText.h"

#include "kit/extensions/RichText.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"

#include <mutex>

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

// The notice as the last paragraph of its own: added after the conversion, so that no markup
// left open where the text was cut (a code block, an element) can swallow it.
void endWithNotice(RichText& text)
{
    RichTextParagraph notice;
    notice.runs.push_back({ depictionTextShortenedNotice(), false, true });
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
        header.runs.push_back({ std::string(depictionTextPrefix(version, left)) + ":", true });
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
