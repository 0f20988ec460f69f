/*
 * Turns one stored link into a screen, a question or a search. The link is set first and then
 * dispatched by its host; each branch cuts its part out of the raw text, decodes it once and
 * checks it before a step acts on it. Sources that are already stored open directly, while new
 * ones are added only after the user agrees. A package from a new source also starts a wait, which
 * the source's refresh notification ends by opening the package. The mutex guards the fields and
 * is released before screens are presented or other steps are called.
 */
#include "shell/urlscheme/ZPURLSchemeTask.h"

#include "shell/ZPTessaline.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "details/package/PackageDetailsViewController.h"
#include "engine/sources/ZPRSources.h"
#include "engine/sources/ZPSourceLocation.h"
#include "framework/data/StringEncoding.h"
#include "manage/SourceViewController.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/Strings.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"

#include <algorithm>
#include <cctype>

namespace tessaline {

namespace {

constexpr const char* kScheme = "tessaline://";
// Longer links are no share link this application or a repository page would make.
constexpr std::size_t kMaximumLinkLength = 8192;
// Counted in characters, not bytes, so a name in a non-Latin script meets the same limit.
constexpr std::size_t kMinimumDeveloperNameLength = 3;
// What an outside package manager's web share links carry before the source location.
constexpr const char* kOutsideSharePath = "/api/share#?source=";

std::string lowercased(std::string text)
{
    // The parameter is unsigned because std::tolower is undefined for negative values, which a
    // plain char holding a UTF-8 byte may be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// A link may come from anywhere: the log line keeps it on one line.
std::string printable(const std::string& text)
{
    // Only the first 512 bytes are kept, so a huge link cannot flood the log. The unsigned type
    // also matters: as signed values, bytes from 0x80 up would be below 0x20 and non-ASCII text
    // would turn into "?".
    std::string shown;
    for (unsigned char c : text.substr(0, 512))
        shown += (c < 0x20 || c == 0x7f) ? '?' : char(c);
    return shown;
}

bool hasScheme(const std::string& text)
{
    return lowercased(text.substr(0, std::string(kScheme).size())) == kScheme;
}

// The text after the first `marker` up to its next occurrence or the end.
std::optional<std::string> textAfter(const std::string& text, const std::string& marker)
{
    const auto at = text.find(marker);
    if (at == std::string::npos)
        return std::nullopt;
    // For marker "repo=", "repo=a.org&x=1" gives "a.org&x=1": an "&" does not end the value, only
    // another marker does.
    const auto start = at + marker.size();
    const auto next = text.find(marker, start);
    return text.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

std::size_t characterCount(const std::string& text)
{
    // Counts the bytes that start a character by skipping UTF-8 continuation bytes (10xxxxxx): C3
    // A9 is one character, as C3 masks to C0 and A9 to 80. The text must be valid UTF-8, which
    // decodedComponent has already ensured for link names.
    return std::size_t(std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

void presentScreen(const std::shared_ptr<ui::ViewController>& screen)
{
    // Without an application object nothing is shown, and the caller is not told.
    if (auto delegate = ZPTessaline::sharedTessaline())
        delegate->presentViewController(screen);
}

void presentAlert(const std::shared_ptr<ui::AlertController>& alert)
{
    if (auto delegate = ZPTessaline::sharedTessaline())
        delegate->presentAlert(alert);
}

} // namespace

ZPURLSchemeTask& ZPURLSchemeTask::instance()
{
    // Lives until the process exits, which is why the callbacks below may capture a bare `this`.
    static ZPURLSchemeTask task;
    return task;
}

void ZPURLSchemeTask::setURL(const std::string& url)
{
    std::lock_guard lock(m_mutex);
    m_url = url;
}

std::string ZPURLSchemeTask::url() const
{
    std::lock_guard lock(m_mutex);
    return m_url;
}

std::string ZPURLSchemeTask::host() const
{
    const std::string stored = url();
    if (!hasScheme(stored))
        return {};
    const auto start = std::string(kScheme).size();
    const auto end = stored.find_first_of("/?#", start);
    return stored.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string ZPURLSchemeTask::bundleID() const
{
    std::lock_guard lock(m_mutex);
    return m_bundleID;
}

void ZPURLSchemeTask::setBundleID(const std::string& identifier)
{
    std::lock_guard lock(m_mutex);
    m_bundleID = identifier;
}

std::shared_ptr<ui::ViewController> ZPURLSchemeTask::packageDetailsViewController() const
{
    std::lock_guard lock(m_mutex);
    return m_packageDetailsViewController;
}

std::shared_ptr<ui::ViewController> ZPURLSchemeTask::sourceViewController() const
{
    std::lock_guard lock(m_mutex);
    return m_sourceViewController;
}

bool ZPURLSchemeTask::isWaitingForSource() const
{
    std::lock_guard lock(m_mutex);
    return !m_awaitedLocation.empty();
}

std::string ZPURLSchemeTask::awaitedSourceLocation() const
{
    std::lock_guard lock(m_mutex);
    return m_awaitedLocation;
}

void ZPURLSchemeTask::reset()
{
    // Must come before the lock: stopWaiting takes the same mutex, which is not recursive, so
    // calling it with the lock held would deadlock.
    stopWaiting();
    std::lock_guard lock(m_mutex);
    m_url.clear();
    m_bundleID.clear();
    m_packageDetailsViewController.reset();
    m_sourceViewController.reset();
}

// --- Decoding --------------------------------------------------------------------------------

std::optional<std::string> ZPURLSchemeTask::decodedComponent(const std::string& text, bool plusIsSpace)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must exist: "%4" at the end has i + 2 equal to the size and fails, while
            // "%41" passes and gives 4 * 16 + 1 = 65, "A". The digits are skipped afterwards and
            // the result is not scanned again, so "%2541" becomes "%41" and not "A".
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexDigitValue(text[i + 1]);
            const int low = hexDigitValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            decoded += char(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            decoded += ' ';
        } else {
            decoded += c;
        }
    }
    // Checked on the whole result, because one character may be spread over several escapes, as in
    // "%C3%A9".
    if (!StringEncoding::isValidUTF8(decoded))
        return std::nullopt;
    if (std::any_of(decoded.begin(), decoded.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return std::nullopt;
    return decoded;
}

std::optional<std::string> ZPURLSchemeTask::parseComponents(const std::string& url, const std::string& key, bool plusIsSpace)
{
    std::optional<std::string> found;
    for (const auto& piece : componentsSeparatedBy(url, '&')) {
        const auto parts = componentsSeparatedBy(piece, '=');
        if (parts.empty())
            continue;
        // A piece without "=" maps itself to itself; with several, the first part is the key and
        // the last the value.
        const auto pieceKey = decodedComponent(parts.front(), false);
        // The key of each piece is decoded, so one broken key voids the whole lookup, even after a
        // match. Values are decoded for matching pieces only, so a broken value under another key
        // does no harm.
        if (!pieceKey)
            return std::nullopt;
        if (*pieceKey != key)
            continue;
        auto value = decodedComponent(parts.back(), plusIsSpace);
        if (!value)
            return std::nullopt;
        // No early return: when a key is repeated, the last value wins.
        found = std::move(value);
    }
    return found;
}

std::optional<std::string> ZPURLSchemeTask::sourceLocationFromLink(const std::string& value)
{
    std::string location = value;
    const std::string scheme = lowercased(location.substr(0, 8));
    if (scheme.rfind("https://", 0) != 0 && scheme.rfind("http://", 0) != 0) {
        if (location.find("://") != std::string::npos)
            return std::nullopt; // another scheme
        location = "https://" + location;
    }
    // Canonical form comes first, so that the check below sees exactly the text that is returned
    // and later shown to the user.
    location = canonicalSourceLocation(std::move(location));
    // The confirmation names the host the requests would reach: nothing that reads otherwise.
    if (ZPRSources::refusalForNewLocation(location))
        return std::nullopt;
    return location;
}

// --- Dispatch --------------------------------------------------------------------------------

void ZPURLSchemeTask::doQueuedSchemeTask()
{
    const std::string link = url();
    const std::string which = host();
    auto reject = [&](const char* why) { ZPLog("Ignoring the link %s: %s", printable(link).c_str(), why); };
    if (which.empty() || link.size() > kMaximumLinkLength) {
        reject("not a link of this application");
        return;
    }
    ZPLog("URL scheme task \"%s\": %s", printable(which).c_str(), printable(link).c_str());

    // The value is cut out before decoding, so an escaped marker such as "repo%3D" inside it does
    // not end it. "+" stays a plus sign here.
    auto locationAfter = [&](const std::string& marker) -> std::optional<std::string> {
        auto raw = textAfter(link, marker);
        if (!raw)
            return std::nullopt;
        auto decoded = decodedComponent(*raw, false);
        return decoded ? sourceLocationFromLink(*decoded) : std::nullopt;
    };

    if (which == "add" || which == "url") {
        std::optional<std::string> location;
        if (which == "add") {
            location = locationAfter("repo=");
        } else {
            // Only "https://<share host>/api/share#?source=" counts, whichever host shares.
            const auto at = link.find(kOutsideSharePath);
            const auto https = link.find("https://", std::string(kScheme).size());
            if (at != std::string::npos && https != std::string::npos && https < at
                && link.find_first_of("/?#", https + 8) == at && at > https + 8)
                location = locationAfter(kOutsideSharePath);
        }
        if (!location) {
            reject("no usable source location");
            return;
        }
        if (auto stored = ZPRSources::storedLocation(*location))
            repoAlreadyAdded(*stored);
        else
            addRepoAlert(*location);
        return;
    }
    if (which == "show") {
        const auto identifier = parseComponents(link, "bundleid", false);
        const auto location = locationAfter("repo=");
        if (!identifier || identifier->empty() || !location) {
            reject("no package identifier or no usable source location");
            return;
        }
        const auto name = parseComponents(link, "name", true);
        const auto stored = ZPRSources::storedLocation(*location);
        // A name that is absent, empty or does not decode is replaced by the identifier, as it is
        // only display text. A source already stored is passed in its stored form and needs no
        // question.
        showPackageAlert(name && !name->empty() ? *name : *identifier, *identifier, stored.value_or(*location), !stored);
        return;
    }
    if (which == "developer") {
        const auto pathStart = link.find('/', std::string(kScheme).size());
        if (pathStart == std::string::npos) {
            reject("no developer name");
            return;
        }
        // The segment is cut and its "developer=" removed before decoding, so an escaped "%2F" can
        // be part of a name. "developer=Some+Team" ends up as "Some Team".
        const auto pathEnd = link.find_first_of("/?#", pathStart + 1);
        std::string segment = link.substr(pathStart + 1, pathEnd == std::string::npos ? std::string::npos : pathEnd - pathStart - 1);
        if (const auto at = segment.find("developer="); at != std::string::npos)
            segment.erase(at, std::string("developer=").size());
        const auto name = decodedComponent(segment, true);
        if (!name) {
            reject("the developer name does not decode");
            return;
        }
        showDeveloper(trimmedText(*name));
        return;
    }
    reject("unknown host");
}

// --- Steps -----------------------------------------------------------------------------------

void ZPURLSchemeTask::repoAlreadyAdded(const std::string& location)
{
    performOnMainThread([this, location] {
        auto screen = std::make_shared<SourceViewController>();
        screen->setSourceLocation(location);
        screen->setIsPresented(true);
        {
            // The lock covers just the assignment and is gone before the screen is presented, so
            // code run by the presentation may call the getters.
            std::lock_guard lock(m_mutex);
            m_sourceViewController = screen;
        }
        presentScreen(ui::NavigationController::withRoot(screen));
    });
}

void ZPURLSchemeTask::addRepoAlert(const std::string& location)
{
    auto alert = ui::AlertController::make(ZPLocalizedString("Add repository"),
        stringWithFormatArguments(ZPLocalizedString("Would you like to add repository: %@ to Tessaline"), { location }));
    // Added first because the preferred action below is chosen by position 0. Unlike the package
    // question, agreeing here only adds the source and starts no wait.
    alert->addAction({ ZPLocalizedString("Yes"), ui::AlertActionStyle::Default, [this, location](const ui::AlertAction&) { addSourceWithURL(location); } });
    alert->addAction({ ZPLocalizedString("No, thanks"), ui::AlertActionStyle::Cancel, nullptr });
    // The link asked for the source: Enter says yes.
    alert->setPreferredAction(0);
    presentAlert(alert);
}

void ZPURLSchemeTask::showPackageAlert(const std::string& name, const std::string& identifier, const std::string& location, bool addSource)
{
    performOnMainThread([this, name, identifier, location, addSource] {
        if (!addSource) {
            openPackage(identifier);
            return;
        }
        auto alert = ui::AlertController::make(ZPLocalizedString("Show package"),
            stringWithFormatArguments(ZPLocalizedString("Would you like to add repository: %@ to Tessaline, in order to show package: %@"), { location, name }));
        alert->addAction({ ZPLocalizedString("Yes"), ui::AlertActionStyle::Default, [this, identifier, location](const ui::AlertAction&) {
                              waitForSource(location, identifier);
                          } });
        // Declining also ends a wait left over from an earlier package link.
        alert->addAction({ ZPLocalizedString("No, thanks"), ui::AlertActionStyle::Cancel, [this](const ui::AlertAction&) { stopWaiting(); } });
        presentAlert(alert);
    });
}

void ZPURLSchemeTask::waitForSource(const std::string& location, const std::string& identifier)
{
    // The sources manager stores the location with a trailing "/"; its refresh reports it so.
    const std::string stored = location.back() == '/' ? location : location + "/";
    // Ends an earlier wait, so at most one source is awaited at a time. It takes the mutex itself
    // and therefore runs before the lock below.
    stopWaiting();
    {
        std::lock_guard lock(m_mutex);
        m_bundleID = identifier;
        // The awaited location and the observer are in place before the source is added, so a
        // refresh that finishes quickly is not missed.
        m_awaitedLocation = stored;
        m_sourceObserver = ObserverToken(NotificationCenter::defaultCenter().addObserver(ZPRSourceUpdatedNotification, this,
            [this](const Notification& notification) { sourceRefreshed(notification); }));
    }
    // Plain http waits for the user's answer to the sources manager's warning; the wait stays,
    // bound to this location only.
    const bool waitsForApproval = stored.rfind("http://", 0) == 0 && !ZPRSources::sourceExists(stored);
    ZPRSources::sharedSources().addSourceWithLocation(location, false, false, [this, stored, waitsForApproval](bool inserted) {
        if (inserted || waitsForApproval)
            return;
        performOnMainThread([this, stored] {
            // By the time this runs, another link may have started a wait for a different source;
            // a late failure of the old one must not cancel it.
            if (awaitedSourceLocation() != stored)
                return;
            ZPLog("The source %s was not added; not waiting for it", printable(stored).c_str());
            stopWaiting();
        });
    });
}

void ZPURLSchemeTask::stopWaiting()
{
    // Declared outside the locked block so that the token is destroyed, and the observer removed,
    // after the mutex is released. sourceRefreshed takes the same mutex, so removing the observer
    // under it could deadlock with a delivery in progress.
    ObserverToken observer;
    {
        std::lock_guard lock(m_mutex);
        observer = std::move(m_sourceObserver);
        m_awaitedLocation.clear();
    }
}

void ZPURLSchemeTask::sourceRefreshed(const Notification& notification)
{
    const auto* location = notification.objectAs<std::string>();
    std::string identifier;
    {
        std::lock_guard lock(m_mutex);
        // Refreshes of other sources arrive here too and are ignored, as is a notification whose
        // object is not a string.
        if (!location || m_awaitedLocation.empty() || *location != m_awaitedLocation)
            return;
        // Copied under the lock, so a later setBundleID does not change which package the queued
        // step opens.
        identifier = m_bundleID;
    }
    // Not from inside the notification centre's delivery: the observer is removed here.
    Dispatch::main().async([this, identifier] {
        stopWaiting();
        openPackage(identifier);
    });
}

void ZPURLSchemeTask::openPackage(const std::string& identifier)
{
    // Package records are stored under lower-case identifiers.
    const std::string key = lowercased(identifier);
    // Also reached after a wait: a source can refresh without containing the package the link
    // named, and the user is then told so.
    if (!ZPRPackages::sharedPackages().packageWithIdentifier(key)) {
        auto alert = ui::AlertController::make(ZPLocalizedString("Show package"), ZPLocalizedString("Package does not exist."));
        alert->addAction({ ZPLocalizedString("Close"), ui::AlertActionStyle::Cancel, nullptr });
        presentAlert(alert);
        return;
    }
    auto details = std::make_shared<PackageDetailsViewController>();
    details->setPackageIdentifier(key);
    details->setIsComingFromURLScheme(true);
    {
        std::lock_guard lock(m_mutex);
        m_packageDetailsViewController = details;
    }
    presentScreen(ui::NavigationController::withRoot(details));
}

void ZPURLSchemeTask::showDeveloper(const std::string& name)
{
    if (characterCount(name) < kMinimumDeveloperNameLength) {
        ZPLog("%s", "Ignoring a developer link with a name shorter than three characters");
        return;
    }
    auto delegate = ZPTessaline::sharedTessaline();
    if (!delegate)
        return;
    // The name is handed over before the page is requested, since showDeveloperPage takes no
    // argument.
    delegate->setDeveloperToShow(name);
    delegate->showDeveloperPage();
}

void ZPURLSchemeTask::addSourceWithURL(const std::string& location)
{
    ZPRSources::sharedSources().addSourceWithLocation(location, false);
}

} // namespace tessaline
