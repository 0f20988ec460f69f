/*
 * Builds the details of a package by fetching its repository's web page and picking texts, price
 * and screenshots out of the HTML. The package's source address selects a page layout, and a
 * scraping function for that layout fills a shared Scrape. Some layouts lead to secondary pages,
 * which are fetched next and add to the same Scrape under the Run's mutex; the last of them to end
 * reports the outcome. A page that is gone, has no body or is titled as an error gets an outcome
 * of its own, apart from a failed transfer.
 */
#include "details/depiction/FixedRepositoryDepiction.h"

#include "database/model/KnownRepositories.h"
#include "kit/extensions/RichText.h"
#include "framework/ZPPlatform.h"
#include "markdown/HTMLNode.h"
#include "markdown/HTMLParser.h"
#include "platform/Log.h"
#include "platform/Strings.h"
#include "platform/net/PercentEncoding.h"
#include "platform/net/URLSession.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace tessaline {

FixedRepositoryConfiguration FixedRepositoryConfiguration::defaults()
{
    FixedRepositoryConfiguration configuration;
    configuration.bigBossSource = kBigBossRepository;
    configuration.kelbrinSource = kKelbrinRepository;
    configuration.modMyiSource = kModMyiRepository;
    // Sources are compared whole with a package's location, so the trailing slash counts. The
    // origins further down have none, because the paths appended to them begin with one.
    configuration.packixSource = "https://repo.packix.com/";
    configuration.morvelSource = kMorvelRepository;
    configuration.storeOrigin = "http://cydia.saurik.com";
    configuration.packixOrigin = "https://repo.packix.com";
    configuration.bigBossTitleDomain = "TheBigBoss.org";
    return configuration;
}

namespace {

// What pages and fields pad their texts with.
constexpr std::string_view kPageSpace = " \t\r\n";

std::mutex& configurationMutex()
{
    static std::mutex mutex;
    return mutex;
}

FixedRepositoryConfiguration& configurationStorage()
{
    static FixedRepositoryConfiguration configuration = FixedRepositoryConfiguration::defaults();
    return configuration;
}

FixedRepositoryConfiguration currentConfiguration()
{
    // Returns a copy made under the lock, so a load keeps one consistent set of addresses even
    // when the configuration is replaced meanwhile.
    std::lock_guard lock(configurationMutex());
    return configurationStorage();
}

std::optional<std::string> stringIn(const Dictionary& dictionary, const char* key)
{
    const auto found = dictionary.find(key);
    // A missing key and a value of another type look the same to the caller.
    if (found == dictionary.end() || !found->second.isString())
        return std::nullopt;
    return found->second.stringValue();
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to)
{
    // An empty `from` is found at every position, so the loop below would never end.
    if (from.empty())
        return;
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The plain text an HTML fragment reads as: tags dropped, entities decoded, blocks and "<br>"
// as line breaks.
std::string textOf(std::string_view html)
{
    return richTextFromHTML(html).plainText();
}

// Whether a page title names the "not found" status: "404" as a number of its own ("Error 404",
// "404 Not Found"), not inside a name such as "Fix404".
bool namesNotFound(const std::string& title)
{
    // The cast matters: isalnum() is undefined for the negative values a plain char can take in
    // UTF-8 text.
    const auto alphanumeric = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    // A rejected match does not end the search: in "4040 404" the first is followed by a digit,
    // and the one after the blank still counts.
    for (auto at = title.find("404"); at != std::string::npos; at = title.find("404", at + 1)) {
        const bool startsWord = at == 0 || !alphanumeric(title[at - 1]);
        const bool endsWord = at + 3 == title.size() || !alphanumeric(title[at + 3]);
        if (startsWord && endsWord)
            return true;
    }
    return false;
}

std::string raw(const std::optional<HTMLNode>& node)
{
    return node ? node->rawContents().value_or("") : std::string();
}

std::vector<HTMLNode> elements(const std::optional<HTMLNode>& node, std::string_view tag)
{
    if (!node)
        return {};
    auto found = node->findChildTags(tag);
    // Bounds the loops that walk the result, however many tags a page holds. What lies past the
    // cap is left out without a sign to the caller.
    if (found.size() > kFixedRepositoryMaximumElements)
        found.erase(found.begin() + std::ptrdiff_t(kFixedRepositoryMaximumElements), found.end());
    return found;
}

std::optional<HTMLNode> first(const std::optional<HTMLNode>& node, std::string_view tag)
{
    return node ? node->findChildTag(tag) : std::nullopt;
}

bool hasAncestor(const HTMLNode& node, std::string_view tag, const xmlNode* stop)
{
    // The walk starts at the parent, so the node's own tag does not count, and it ends before
    // `stop` is tested.
    for (const xmlNode* at = node.node()->parent; at && at != stop; at = at->parent)
        if (at->type == XML_ELEMENT_NODE && at->name && std::string_view(reinterpret_cast<const char*>(at->name)) == tag)
            return true;
    return false;
}

// A source next to the page: the page address without its last path segment, one "/", the
// source. An absolute http(s) source stands as it is.
std::string besidePage(const std::string& page, std::string source)
{
    if (source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0)
        return source;
    while (!source.empty() && source.front() == '/')
        source.erase(source.begin());
    std::string folder = page;
    // The query goes first, as a slash inside it would be taken for the last one of the path:
    // "dir/page.php?p=a/b" with "img/1.png" gives "dir/img/1.png".
    const auto query = folder.find_first_of("?#");
    if (query != std::string::npos)
        folder.erase(query);
    const auto scheme = folder.find("://");
    const auto slash = folder.rfind('/');
    // The slashes of "://" end at `scheme + 2`. An address with a bare host has no later slash, so
    // nothing is cut and the host stays.
    if (slash != std::string::npos && (scheme == std::string::npos || slash > scheme + 2))
        folder.erase(slash);
    return folder + "/" + source;
}

// What one scrape has found so far.
struct Scrape {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> price;
    std::optional<std::string> whatsNew;
    std::vector<std::string> screenshots;
    std::vector<std::string> secondaryPages;

    void addScreenshot(std::string url)
    {
        // Main and secondary pages both add through here, so the cap holds for their sum; empty
        // addresses and those past the cap are dropped quietly.
        if (!url.empty() && screenshots.size() < kFixedRepositoryMaximumScreenshots)
            screenshots.push_back(std::move(url));
    }

    Dictionary result(bool withName, bool withPrice) const
    {
        Dictionary info;
        if (withName && name)
            info["name"] = *name;
        if (description)
            info["description"] = *description;
        if (withPrice && price)
            info["price"] = *price;
        if (whatsNew)
            info["whatsNew"] = *whatsNew;
        Array list;
        for (const auto& url : screenshots)
            list.push_back(url);
        // Set even when the list is empty, while the other keys appear only when the scrape has a
        // value for them.
        info["screenshots"] = std::move(list);
        return info;
    }
};

// The block's markup without any block nested in it. Done on a copy of the tree, in one pass:
// cutting each nested block's markup out of the text would cost a scan of the page per block.
std::string withoutNestedDivs(const HTMLNode& div)
{
    // A deep copy, owned here and freed below. The page's own tree must stay whole, since the
    // caller still reads images from it.
    xmlNode* copy = xmlDocCopyNode(div.node(), div.node()->doc, 1);
    if (!copy)
        return {};
    std::vector<xmlNode*> pending { copy };
    std::vector<xmlNode*> nested;
    while (!pending.empty()) {
        xmlNode* node = pending.back();
        pending.pop_back();
        for (xmlNode* child = node->children; child; child = child->next) {
            // A nested block is noted but not entered, so only the outermost ones are listed.
            // Freeing a node frees everything under it, and a block listed inside another would be
            // freed twice.
            if (child->type == XML_ELEMENT_NODE && child->name && std::string_view(reinterpret_cast<const char*>(child->name)) == "div")
                nested.push_back(child);
            else
                pending.push_back(child);
        }
    }
    // Removed only after the walk, because unlinking a node clears the `next` pointer that the
    // walk follows.
    for (xmlNode* node : nested) {
        xmlUnlinkNode(node);
        xmlFreeNode(node);
    }
    std::string markup = rawContentsOfNode(copy).value_or("");
    xmlFreeNode(copy);
    return markup;
}

void scrapeBigBoss(const HTMLNode& body, const std::string& title, const std::string& website, const std::string& domain, Scrape& scrape)
{
    // With a domain D, the title "Foo - D - Bar" gives the name "Foo". Without the separator
    // find() returns npos and substr() keeps the whole title.
    const std::string separator = " - " + domain + " - ";
    if (!title.empty())
        scrape.name = title.substr(0, title.find(separator));
    for (const HTMLNode& fieldset : elements(body, "fieldset")) {
        const auto firstDiv = fieldset.findChildTag("div");
        if (fieldset.getAttributeNamed("id") == std::optional<std::string>("description")) {
            if (firstDiv) {
                // Nested blocks (ads, boxes) are dropped from the description text.
                std::string d = withoutNestedDivs(*firstDiv);
                // The endings are tried in this order and a single match is removed, the last one
                // in the text; a shorter gap is looked for only when the longer ones are absent.
                // Text behind the match stays.
                for (const char* ending : { "<br>\n\n\n<br>", "<br>\n\n<br>", "<br>\n<br>" }) {
                    if (const auto at = d.rfind(ending); at != std::string::npos) {
                        d.erase(at, std::string_view(ending).size());
                        break;
                    }
                }
                scrape.description = textOf(d);
            }
            // Taken from the untouched fieldset, so images inside the nested blocks that the
            // description leaves out still count.
            for (const HTMLNode& image : elements(fieldset, "img"))
                if (const auto source = image.getAttributeNamed("src"); source && !source->empty())
                    scrape.addScreenshot(besidePage(website, *source));
            continue;
        }
        const auto label = fieldset.findChildTag("label");
        const std::string caption = label ? label->allContents() : std::string();
        if (caption == "What's New") {
            std::string w = raw(firstDiv);
            replaceAll(w, "\n\n", "");
            scrape.whatsNew = textOf(w);
        } else if (caption == "Information") {
            for (const HTMLNode& row : elements(first(firstDiv, "table"), "tr")) {
                const auto cells = elements(row, "td");
                // A caption's value is in the cell after it. Writing the test as `i + 1 < size`
                // also skips rows of one cell or none, where `size - 1` would wrap around for an
                // empty row.
                for (size_t i = 0; i + 1 < cells.size(); ++i)
                    if (trimmedText(cells[i].allContents(), kPageSpace) == "Suggested Price")
                        scrape.price = trimmedText(cells[i + 1].allContents(), kPageSpace);
            }
        }
    }
}

void scrapeKelbrin(const HTMLNode& body, const std::string& title, Scrape& scrape)
{
    if (!title.empty())
        scrape.name = title.substr(0, title.find(" \u00b7 "));
    // A page without a panel needs no check of its own: first() and elements() turn a missing node
    // into no result.
    const auto panel = body.findChildTag("panel");
    // The store writes its descriptions escaped: the paragraph's text is itself markup, read
    // once more into plain text (an escaped "&lt;i&gt;" is the markup "<i>", not text to show).
    if (const auto paragraph = first(first(panel, "block"), "p"))
        scrape.description = textOf(paragraph->allContents());
    // The image of class "icon" is left out of the screenshots. Sources are taken as they stand
    // here, not joined to a page address.
    for (const HTMLNode& image : elements(panel, "img"))
        if (image.getAttributeNamed("class") != std::optional<std::string>("icon"))
            if (const auto source = image.getAttributeNamed("src"); source && !source->empty())
                scrape.addScreenshot(*source);
}

void scrapePackix(const HTMLNode& body, const std::string& origin, Scrape& scrape)
{
    bool descriptionHandled = false;
    // Kept apart from the price, which may already be set from the package and so cannot tell
    // whether the table was seen.
    bool informationFound = false;
    for (const HTMLNode& panelBody : elements(body, "panel-body")) {
        for (const HTMLNode& div : elements(panelBody, "div")) {
            const std::string className = div.getAttributeNamed("class").value_or("");
            if (contains(className, "package-description")) {
                if (const auto heading = div.findChildTag("h2"))
                    scrape.name = trimmedText(heading->allContents(), kPageSpace);
                for (const HTMLNode& child : div.children()) {
                    if (child.tagName() == std::optional<std::string>("h2"))
                        continue;
                    // Trimmed before the test, so that mere white space between two tags adds no
                    // empty line to the description.
                    const std::string piece = trimmedText(textOf(child.rawContents().value_or("")), kPageSpace);
                    if (piece.empty())
                        continue;
                    scrape.description = scrape.description ? *scrape.description + "\n" + piece : piece;
                }
                descriptionHandled = true;
                continue;
            }
            const auto list = div.findChildTag("ul");
            if (!list || !contains(list->getAttributeNamed("class").value_or(""), "screenshot-viewer"))
                continue;
            for (const HTMLNode& image : elements(div, "img")) {
                std::string source = image.getAttributeNamed("src").value_or("");
                replaceAll(source, "?size=medium", "");
                // Once the size suffix is off, "/s/1.png?size=medium" becomes the origin plus
                // "/s/1.png"; a source without a leading slash gets one.
                if (!source.empty())
                    scrape.addScreenshot(origin + (source.front() == '/' ? "" : "/") + source);
            }
            // Screenshots alone do not end the loop, because the description may sit in a later
            // block of the same panel.
            if (descriptionHandled && scrape.description && !scrape.screenshots.empty())
                break;
        }
        for (const HTMLNode& link : elements(panelBody, "a")) {
            if (!contains(link.getAttributeNamed("class").value_or(""), "changes-more"))
                continue;
            if (scrape.whatsNew)
                break;
            if (contains(link.getAttributeNamed("href").value_or(""), "/changes")) {
                // The link only marks the panel that holds the notes. They are read from that
                // panel's first list, and the link itself is not followed.
                scrape.whatsNew = textOf(raw(panelBody.findChildTag("ul")));
                break;
            }
        }
        for (const HTMLNode& table : elements(panelBody, "table")) {
            if (!contains(table.getAttributeNamed("class").value_or(""), "information"))
                continue;
            informationFound = true;
            for (const HTMLNode& row : elements(table.findChildTag("tbody"), "tr")) {
                const auto cells = elements(row, "td");
                for (size_t i = 0; i + 1 < cells.size(); ++i)
                    if (trimmedText(cells[i].allContents(), kPageSpace) == "Restriction(s)") {
                        std::string price = trimmedText(cells[i + 1].allContents(), kPageSpace);
                        replaceAll(price, "More PayPal", "More\nPaypal");
                        scrape.price = price;
                    }
            }
            break;
        }
        // Later panels are skipped once all five parts are found; until then each panel may fill
        // in what is still absent.
        if (scrape.name && scrape.description && !scrape.screenshots.empty() && scrape.whatsNew && informationFound)
            break;
    }
}

void scrapeMorvel(const HTMLNode& body, const std::string& website, Scrape& scrape)
{
    // Each paragraph inside a div counts once, however many divs enclose it.
    for (const HTMLNode& paragraph : elements(body, "p")) {
        if (!hasAncestor(paragraph, "div", body.node()))
            continue;
        const std::string piece = textOf(raw(paragraph));
        scrape.description = scrape.description ? *scrape.description + "\n\n" + piece : piece;
    }
    const std::string page = raw(body);
    // The links are recognised by their exact markup, attribute order and quotes included. A link
    // written differently is not found, and its page is then not fetched.
    for (const char* secondary : { "changelog.php", "screenshots.php" })
        if (contains(page, std::string("<a href=\"") + secondary + "\" target=\"_new\""))
            scrape.secondaryPages.push_back(besidePage(website, secondary));
}

std::shared_ptr<URLSession> pageSession()
{
    // Main and secondary pages share these limits on length and time, so an endless or stalled
    // answer ends as an error instead of holding the load open.
    auto configuration = URLSessionConfiguration::noCacheConfiguration();
    configuration.maximumResponseLength = kFixedRepositoryPageMaximumBytes;
    configuration.timeoutIntervalForRequest = 30;
    configuration.timeoutIntervalForResource = 60;
    return URLSession::sessionWithConfiguration(configuration);
}

// A page answered with content: no transport error, no error status.
bool answered(const std::string& data, const std::optional<HTTPURLResponse>& response, const std::optional<ZPError>& error)
{
    // An empty body counts as no answer even with a success status, while a missing response
    // object alone does not.
    return !error && !data.empty() && !(response && response->statusCode >= 400);
}

// One scrape in flight: the main page's findings and the secondary pages that still add to them.
struct Run {
    // Guards the scrape and the two counters, which the callbacks of several secondary pages may
    // change at once.
    std::mutex mutex;
    FixedRepository kind {};
    Scrape scrape;
    size_t pending = 0;
    int failures = 0;
    std::function<void(FixedRepositoryDepiction)> completion;

    // Runs once per run and without the mutex held: by then no page is left that could write, and
    // the completion is the caller's code, which must not run under the lock.
    void finish()
    {
        FixedRepositoryDepiction outcome;
        outcome.end = FixedRepositoryDepiction::End::Applied;
        // For Morvel the name and price stay out, even though the price was filled from the
        // package at the start.
        outcome.result = scrape.result(kind != FixedRepository::Morvel, kind != FixedRepository::Morvel);
        outcome.failedSecondaryPages = failures;
        completion(std::move(outcome));
    }
};

void readSecondaryPage(const std::shared_ptr<Run>& run, const std::string& url, const std::string& website)
{
    auto session = pageSession();
    // The callback holds the session and the run, so both live until the answer has come.
    session->dataTaskWithURL(url, [session, run, url, website](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
        // Parsed before the lock is taken, so pages do not wait for each other's parsing. A failed
        // answer gets an empty parser, so the one test for a body covers failed transfers and
        // unreadable pages alike.
        const HTMLParser parser = answered(data, response, error) ? HTMLParser::initWithData(std::optional<std::string_view>(data)) : HTMLParser();
        const auto body = parser.body();
        std::unique_lock lock(run->mutex);
        if (!body) {
            ZPLog("Error: %s", error ? error->localizedDescription.c_str() : ("no page at " + url).c_str());
            // A failed secondary page is only counted; what the main page gave is still reported.
            ++run->failures;
        } else if (run->kind == FixedRepository::Kelbrin) {
            run->scrape.whatsNew = textOf(raw(body->findChildTag("panel")));
        } else if (url.size() >= 13 && url.compare(url.size() - 13, 13, "changelog.php") == 0) {
            std::optional<std::string> notes;
            for (const HTMLNode& div : elements(body, "div"))
                if (!hasAncestor(div, "div", body->node())) {
                    const std::string piece = textOf(raw(div));
                    notes = notes ? *notes + "\n" + piece : piece;
                }
            if (notes)
                run->scrape.whatsNew = notes;
        } else {
            // With panels inside panels the same image turns up once for each panel around it; the
            // set of nodes lets it through once.
            std::set<const xmlNode*> seen;
            for (const HTMLNode& panel : elements(body, "panel"))
                for (const HTMLNode& image : elements(panel, "img"))
                    if (seen.insert(image.node()).second)
                        if (const auto source = image.getAttributeNamed("src"); source && !source->empty())
                            run->scrape.addScreenshot(besidePage(website, *source));
        }
        // Failed pages count down too, or the run would never report. With two pages the first
        // leaves 1 and returns, the second reaches 0 and reports.
        if (--run->pending > 0)
            return;
        lock.unlock();
        run->finish();
    })->resume();
}

} // namespace

const FixedRepositoryConfiguration& fixedRepositoryConfiguration()
{
    std::lock_guard lock(configurationMutex());
    return configurationStorage();
}

void setFixedRepositoryConfiguration(FixedRepositoryConfiguration configuration)
{
    std::lock_guard lock(configurationMutex());
    configurationStorage() = std::move(configuration);
}

std::optional<FixedRepository> fixedRepositoryForSource(const std::string& sourceLocation)
{
    const FixedRepositoryConfiguration configuration = currentConfiguration();
    if (sourceLocation == configuration.bigBossSource)
        return FixedRepository::BigBoss;
    // Two sources share one page layout, and so one kind.
    if (sourceLocation == configuration.kelbrinSource || sourceLocation == configuration.modMyiSource)
        return FixedRepository::Kelbrin;
    if (sourceLocation == configuration.packixSource)
        return FixedRepository::Packix;
    if (sourceLocation == configuration.morvelSource)
        return FixedRepository::Morvel;
    return std::nullopt;
}

std::optional<std::string> fixedRepositoryPageURL(const Dictionary& package)
{
    const auto kind = fixedRepositoryForSource(stringIn(package, "sourceLocation").value_or(""));
    if (!kind)
        return std::nullopt;
    const FixedRepositoryConfiguration configuration = currentConfiguration();
    const std::string identifier = percentEncoded(stringIn(package, "identifier").value_or(""));
    switch (*kind) {
    case FixedRepository::BigBoss:
    case FixedRepository::Morvel: {
        const auto website = stringIn(package, "website");
        // The website is the package's own data, so one with another scheme, or with the scheme in
        // capitals, gives no page.
        if (!website || !(website->rfind("http://", 0) == 0 || website->rfind("https://", 0) == 0))
            return std::nullopt;
        return website;
    }
    case FixedRepository::Kelbrin:
        // An empty identifier would address the folder of all packages, so it gives no page.
        return identifier.empty() ? std::nullopt : std::optional<std::string>(configuration.storeOrigin + "/info/" + identifier + "/");
    case FixedRepository::Packix:
        return identifier.empty() ? std::nullopt : std::optional<std::string>(configuration.packixOrigin + "/package/" + identifier);
    }
    return std::nullopt;
}

void loadFixedRepositoryDepiction(const Dictionary& package, std::function<void(FixedRepositoryDepiction)> completion)
{
    const auto url = fixedRepositoryPageURL(package);
    if (!url) {
        // Called before this function returns, so the caller must be ready for its completion
        // during the call itself.
        completion({});
        return;
    }
    URLRequest request(*url);
    request.setValue("Telesphoreo APT-HTTP/1.0.592", "User-Agent");
    request.setValue(ZPPlatform::deviceModelID(), "X-Machine");
    request.setValue(ZPPlatform::firmwareVersion(), "X-Firmware");
    // A device without an identifier sends no such header rather than an empty one.
    if (const auto udid = ZPPlatform::deviceUDID(); udid && !udid->empty())
        request.setValue(*udid, "X-Unique-ID");

    auto run = std::make_shared<Run>();
    run->kind = *fixedRepositoryForSource(stringIn(package, "sourceLocation").value_or(""));
    // The package's own price is the starting value; a page that names a price replaces it.
    run->scrape.price = stringIn(package, "price");
    run->completion = std::move(completion);
    const std::string name = stringIn(package, "name").value_or("");
    const std::string website = stringIn(package, "website").value_or("");
    const std::string identifier = stringIn(package, "identifier").value_or("");
    const FixedRepositoryConfiguration configuration = currentConfiguration();

    auto session = pageSession();
    session->dataTaskWithRequest(std::move(request), [session, run, name, website, identifier, configuration](std::string data, std::optional<HTTPURLResponse> response,
                                                         std::optional<ZPError> error) {
        // A missing page is told by its status, never by its title: a package may well be
        // called "Fix404".
        if (!error && response && (response->statusCode == 404 || response->statusCode == 410)) {
            ZPLog("%s depiction not found, showing package data from control file...", name.c_str());
            run->completion({ FixedRepositoryDepiction::End::PageMissing, {}, 0 });
            return;
        }
        if (!answered(data, response, error)) {
            run->completion({});
            return;
        }
        std::optional<HTMLParserError> parseError;
        const HTMLParser parser = HTMLParser::initWithData(std::optional<std::string_view>(data), &parseError);
        const auto body = parser.body();
        if (!body) {
            ZPLog("Error: %s", parseError ? parseError->localizedDescription.c_str() : "the page has no body");
            run->completion({ FixedRepositoryDepiction::End::PageMissing, {}, 0 });
            return;
        }
        const auto title = first(parser.head(), "title");
        const std::string titleText = title ? trimmedText(title->allContents(), kPageSpace) : std::string();
        // An error page served as a page ("Error 404" with a success status) is no depiction.
        if (namesNotFound(titleText)) {
            ZPLog("%s depiction not found, showing package data from control file...", name.c_str());
            run->completion({ FixedRepositoryDepiction::End::PageMissing, {}, 0 });
            return;
        }

        std::vector<std::string> secondary;
        {
            std::lock_guard lock(run->mutex);
            switch (run->kind) {
            case FixedRepository::BigBoss:
                scrapeBigBoss(*body, titleText, website, configuration.bigBossTitleDomain, run->scrape);
                break;
            case FixedRepository::Kelbrin:
                scrapeKelbrin(*body, titleText, run->scrape);
                // This page is requested without looking for a link to it, so a package without
                // one adds to the failure count.
                run->scrape.secondaryPages.push_back(configuration.storeOrigin + "/info/" + percentEncoded(identifier) + "/changelog.html");
                break;
            case FixedRepository::Packix:
                scrapePackix(*body, configuration.packixOrigin, run->scrape);
                break;
            case FixedRepository::Morvel:
                scrapeMorvel(*body, website, run->scrape);
                break;
            }
            secondary = run->scrape.secondaryPages;
            // The full count is set before the first request starts. Counted up one by one, a
            // quick first answer could reach 0 and report while other pages were still to be
            // requested.
            run->pending = secondary.size();
        }
        // With no secondary page there is no callback to count down, so the run is ended here.
        if (secondary.empty()) {
            run->finish();
            return;
        }
        for (const auto& page : secondary)
            readSecondaryPage(run, page, website);
    })->resume();
}

} // namespace tessaline
