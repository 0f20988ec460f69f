#pragma once
// A package's native depiction: a JSON document of tabs and views, flattened into what the
// details screen already shows (a description, release notes per version, screenshots, a header
// image). The layout of the document is never rendered; only the keys read here matter, and a
// value of an unexpected type counts as absent.

#include "platform/Value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline {

struct NativeDepiction {
    // The banner image; none for an absent or null "headerImage".
    std::optional<std::string> headerImage;
    // The Markdown of every details-tab view, in document order, one line feed between them.
    std::optional<std::string> description;
    // Every screenshot address of the whole document, in document order.
    std::vector<std::string> screenshotURLs;
    // The last changelog tab's notes: (version, Markdown) newest version first by Debian
    // ordering. `hasChangelogTab` tells an empty changelog tab from none.
    std::vector<std::pair<std::string, std::string>> changelog;
    bool hasChangelogTab = false;
    // A web page holding release notes, named by a details-tab view titled "Changelog".
    std::optional<std::string> releaseNotesPage;

    // "2.0:\nnotes\n\n1.9:\nnotes"; none when there are no notes.
    std::optional<std::string> changelogText() const;
    // What the screen applies once the document has been read: "description", "whatsNew"
    // (when given) and "screenshots" (only when there are any), each present only with a value.
    Dictionary packageInfo(const std::optional<std::string>& whatsNew = std::nullopt) const;
};

// Bodies larger than this are not read at all.
inline constexpr std::int64_t kNativeDepictionMaximumBytes = std::int64_t(2) << 20;

// None when the body is not a JSON object (or is nested too deeply to be a depiction): the
// caller then takes the HTML depiction route.
std::optional<NativeDepiction> parseNativeDepiction(std::string_view body);

// The plain text of a release-notes page: the first list of the last "section" whose class
// names "content", unless it only says "Initial release". None when the page has no notes.
std::optional<std::string> releaseNotesFromPage(std::string_view html);

// Fetches and reads a native depiction without any cache. The completion runs on a background
// queue with the document, or with none when the transfer failed or the body is malformed (the
// HTML route applies then).
void loadNativeDepiction(const std::string& url, std::function<void(std::optional<NativeDepiction>)> completion);

// Fetches a release-notes page; the completion gets the notes (none when the page holds only
// the initial release, or nothing) and whether the page could not be had at all.
void loadReleaseNotesPage(const std::string& url, std::function<void(std::optional<std::string> notes, bool failed)> completion);

} // namespace tessaline
