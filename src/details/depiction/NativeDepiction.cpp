/*
 * Turns a JSON depiction into a description, screenshot addresses, a header image and a changelog,
 * and pulls release notes out of a separate HTML page. Both loaders fetch through a new session of
 * the same settings, test the outcome with one shared check, and hand the bytes to a parser that
 * also works without the network. Parsing only records the address of a release notes page;
 * fetching it takes a separate call. The text obtained can then be passed to the method that
 * builds the info dictionary. Malformed fields are skipped, while an unusable document yields no
 * depiction.
 */
#include "details/depiction/NativeDepiction.h"

#include "debian/VersionCompare.h"
#include "markdown/HTMLNode.h"
#include "markdown/HTMLParser.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/net/URLSession.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace tessaline {

namespace {

using json = nlohmann::json;

// A real depiction nests a handful of levels; anything far deeper is an attack on the parser.
constexpr int kMaximumNesting = 64;

// Gives null alike for a non-object, a missing key and a value of another type, so callers need
// one test. The pointer refers into the JSON tree and is valid only while that tree lives
// unchanged.
const std::string* stringAt(const json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

const json* arrayAt(const json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_array() ? &*found : nullptr;
}

bool isChangelogTab(const json& tab)
{
    const std::string* name = stringAt(tab, "tabname");
    return name && (*name == "Changelog" || *name == "Change Log");
}

// One changelog tab: versions come from view titles (flat form) or from the first non-empty
// "text" of a nested stack (nested form); Markdown before any version has no version to go to.
struct ChangelogReader {
    std::map<std::string, std::string> notes;
    // The version that the next Markdown belongs to. Flat titles leave it set until another title
    // comes; the nested form clears it after one Markdown.
    std::optional<std::string> current;

    void add(const std::string& markdown)
    {
        if (!current)
            return;
        // An existing entry is left untouched by the insertion, so repeated notes are joined:
        // title "1.2" followed by Markdown "A" and "B" stores "A\n\nB".
        auto [entry, inserted] = notes.try_emplace(*current, markdown);
        if (!inserted)
            (entry->second += "\n\n") += markdown;
    }

    // Handles both forms in one pass. For the nested form, a stack with texts "" and "1.2"
    // followed by a sibling Markdown "Fixed" stores "Fixed" under "1.2". The stack must come
    // before its Markdown, since notes are filed under whatever version is current at that moment.
    void read(const json& views)
    {
        for (const json& view : views) {
            if (const json* container = arrayAt(view, "views")) {
                for (const json& sub : *container) {
                    if (const json* stack = arrayAt(sub, "views")) {
                        for (const json& leaf : *stack) {
                            // Only the first non-empty text is the version; later texts in the
                            // stack, such as a date, must not replace it.
                            if (current)
                                break;
                            if (const std::string* text = stringAt(leaf, "text"); text && !text->empty())
                                current = *text;
                        }
                    } else if (const std::string* markdown = stringAt(sub, "markdown")) {
                        add(*markdown);
                        // Without this, the next stack would find a version already set and its
                        // notes would be filed under the old one.
                        current.reset();
                    }
                }
            } else if (const std::string* title = stringAt(view, "title")) {
                current = *title;
            } else if (const std::string* markdown = stringAt(view, "markdown")) {
                add(*markdown);
            }
        }
    }

    // The map orders keys as plain text, so 1.9, 1.10 and 2.0 start out as 1.10, 1.9, 2.0; the
    // Debian comparison then gives 2.0, 1.10, 1.9.
    std::vector<std::pair<std::string, std::string>> newestFirst() const
    {
        std::vector<std::pair<std::string, std::string>> sorted(notes.begin(), notes.end());
        // Stable on the name order, so versions Debian ordering calls equal ("1.0" and "1.00")
        // still come out the same way every time.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return VersionCompare::compareVersion(a.first, b.first) > 0;
        });
        return sorted;
    }
};

} // namespace

// Keeps the stored order and puts a blank line between versions. An empty changelog gives no value
// rather than an empty string.
std::optional<std::string> NativeDepiction::changelogText() const
{
    // Appended in place: a document of many small versions costs no more than one large one.
    std::optional<std::string> text;
    for (const auto& [version, notes] : changelog) {
        if (text)
            *text += "\n\n";
        else
            text.emplace();
        *text += version;
        *text += ":\n";
        *text += notes;
    }
    return text;
}

// Keys without data are left out, so a reader can tell absence from empty text. The release notes
// come solely from the argument; the parsed changelog is not consulted here.
Dictionary NativeDepiction::packageInfo(const std::optional<std::string>& whatsNew) const
{
    Dictionary info;
    if (description)
        info["description"] = *description;
    if (whatsNew)
        info["whatsNew"] = *whatsNew;
    if (!screenshotURLs.empty()) {
        Array list;
        for (const auto& url : screenshotURLs)
            list.push_back(url);
        info["screenshots"] = std::move(list);
    }
    return info;
}

std::optional<NativeDepiction> parseNativeDepiction(std::string_view body)
{
    // Size is tested first, which bounds the depth scan, and both run before any JSON tree is
    // built.
    if (std::int64_t(body.size()) > kNativeDepictionMaximumBytes || Json::nestingDepthExceeds(body, kMaximumNesting))
        return std::nullopt;
    // The last argument turns off exceptions: a syntax error, or an empty body, comes back as a
    // discarded value.
    const json root = json::parse(body.begin(), body.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return std::nullopt;

    NativeDepiction depiction;
    if (const std::string* header = stringAt(root, "headerImage"); header && !header->empty())
        depiction.headerImage = *header;

    // A document without tabs still counts as a depiction and may carry just the header image.
    const json* tabs = arrayAt(root, "tabs");
    if (!tabs)
        return depiction;
    for (const json& tab : *tabs) {
        const json* views = arrayAt(tab, "views");
        // A changelog tab feeds nothing into the description or screenshots. The flag is set even
        // when the tab has no views, so an empty changelog can be told from an absent one.
        if (isChangelogTab(tab)) {
            ChangelogReader reader;
            if (views)
                reader.read(*views);
            depiction.changelog = reader.newestFirst();
            depiction.hasChangelogTab = true;
            continue;
        }
        if (!views)
            continue;
        // The tests are independent, so one view can supply several kinds of data. Markdown from
        // all ordinary tabs is joined in document order with single newlines.
        for (const json& view : *views) {
            if (const std::string* markdown = stringAt(view, "markdown")) {
                if (depiction.description)
                    (*depiction.description += "\n") += *markdown;
                else
                    depiction.description = *markdown;
            }
            if (const json* shots = arrayAt(view, "screenshots"))
                for (const json& shot : *shots)
                    if (const std::string* url = stringAt(shot, "url"); url && !url->empty())
                        depiction.screenshotURLs.push_back(*url);
            if (const std::string* title = stringAt(view, "title"); title && *title == "Changelog")
                if (const std::string* action = stringAt(view, "action"); action && !action->empty())
                    depiction.releaseNotesPage = *action;
        }
    }
    return depiction;
}

// When several sections qualify, the last one with non-empty items wins. Finding nothing gives no
// value.
std::optional<std::string> releaseNotesFromPage(std::string_view html)
{
    if (html.empty() || std::int64_t(html.size()) > kNativeDepictionMaximumBytes)
        return std::nullopt;
    const HTMLParser parser = HTMLParser::initWithData(std::optional<std::string_view>(html));
    const auto body = parser.body();
    if (!body)
        return std::nullopt;
    std::optional<std::string> notes;
    for (const HTMLNode& section : body->findChildTags("section")) {
        const auto className = section.getAttributeNamed("class");
        // A substring match, so a class such as "main-content" qualifies too.
        if (!className || className->find("content") == std::string::npos)
            continue;
        const auto list = section.findChildTag("ul");
        if (!list)
            continue;
        const std::string text = list->allContents();
        // One mention of this phrase anywhere in the list drops the whole list, not just that
        // item.
        if (text.find("Initial release") != std::string::npos)
            continue;
        std::string lines;
        for (const HTMLNode& item : list->findChildTags("li")) {
            std::string line = item.allContents();
            const auto first = line.find_first_not_of(" \t\r\n");
            const auto last = line.find_last_not_of(" \t\r\n");
            // Blank items must be skipped before the trim, because substr throws when its start is
            // npos. For "\n  Fixed crash " the bounds are 3 and 13, giving 11 characters.
            if (first == std::string::npos)
                continue;
            line = line.substr(first, last - first + 1);
            lines += lines.empty() ? line : "\n" + line;
        }
        if (!lines.empty())
            notes = lines;
    }
    return notes;
}

namespace {

std::shared_ptr<URLSession> depictionSession()
{
    auto configuration = URLSessionConfiguration::noCacheConfiguration();
    // Caps the response during transfer at the same limit the parsers apply again to whatever
    // bytes they are given.
    configuration.maximumResponseLength = kNativeDepictionMaximumBytes;
    configuration.timeoutIntervalForResource = 60;
    return URLSession::sessionWithConfiguration(configuration);
}

// An HTTP error page arrives without a transport error, so the status needs its own test. With
// neither error nor response this reports success, and the parsers then turn an empty body into no
// result.
bool failed(const std::optional<HTTPURLResponse>& response, const std::optional<ZPError>& error)
{
    if (error) {
        ZPLog("Error : %s", error->localizedDescription.c_str());
        return true;
    }
    return response && response->statusCode >= 400;
}

} // namespace

void loadNativeDepiction(const std::string& url, std::function<void(std::optional<NativeDepiction>)> completion)
{
    auto session = depictionSession();
    // The handler holds a reference to the session, keeping it alive after this function returns.
    session->dataTaskWithURL(url, [session, completion = std::move(completion)](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
        completion(failed(response, error) ? std::nullopt : parseNativeDepiction(data));
    })->resume();
}

// The flag separates a failed fetch from a page that loaded but held no usable notes; both pass no
// text.
void loadReleaseNotesPage(const std::string& url, std::function<void(std::optional<std::string> notes, bool failed)> completion)
{
    auto session = depictionSession();
    session->dataTaskWithURL(url, [session, completion = std::move(completion)](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
        if (failed(response, error))
            completion(std::nullopt, true);
        else
            completion(releaseNotesFromPage(data), false);
    })->resume();
}

} // namespace tessaline
