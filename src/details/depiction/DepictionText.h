#pragma once
// The texts of a depiction (a description, release notes) as the details screen shows them,
// made ready away from the main thread: bounded in size, Markdown turned into the markup of a
// rich-text label, and runs of characters too long for a line given places to break. A repository may publish megabytes of Markdown shaped to be slow to read;
// converting it, and laying it out in a label, would stop the window. So only the first
// kDepictionTextMaximumBytes of a text are read, and a longer text ends with a line saying that
// the rest is not shown.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline {

class DispatchQueue;

// The most of one depiction text (its Markdown or plain text, before conversion) that is shown.
// The label, which lives on the main thread, still has to lay the text out there: rich text made
// from 16 KiB of Markdown takes it about a fifth of a second, 64 KiB most of a second, and 512
// KiB several seconds. A depiction rarely has more than a few KiB.
inline constexpr std::size_t kDepictionTextMaximumBytes = std::size_t(16) << 10;

// A text ready for a label: markup for a rich-text label, or plain text.
struct DepictionText {
    bool rich = false;
    // The label's markup when `rich`, else the plain text.
    std::string content;
    // The source was longer than the limit: `content` holds its first part and the notice.
    bool shortened = false;
};

// The line that ends a shortened text.
std::string depictionTextShortenedNotice();

// The first part of `text` of at most `limit` bytes, ending at a line end when one lies in the
// second half of that part, else after the last whole UTF-8 character (never inside one).
std::string_view depictionTextPrefix(std::string_view text, std::size_t limit);

DepictionText depictionTextFromMarkdown(std::string_view markdown, std::size_t limit = kDepictionTextMaximumBytes);
DepictionText depictionTextFromPlainText(std::string_view text, std::size_t limit = kDepictionTextMaximumBytes);
// Release notes per version, newest first: each version in bold on its own line and its notes
// read as Markdown; versions and notes together count against `limit`.
DepictionText depictionChangelogText(const std::vector<std::pair<std::string, std::string>>& changelog,
    std::size_t limit = kDepictionTextMaximumBytes);

// Runs `make` on the texts' queue and hands what it made to `done` on the main thread. Both run
// exactly once; `done` decides there whether the result is still wanted.
void prepareDepictionText(std::function<DepictionText()> make, std::function<void(DepictionText)> done);
// The queue the texts are made on: the global queue of default priority, unless another is set
// (a test holds the work there to look at the screen meanwhile); none sets the default again.
void setDepictionTextQueue(std::shared_ptr<DispatchQueue> queue);

} // namespace tessaline
