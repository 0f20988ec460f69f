/*
 * Hosts the YouTube embedded player in a web view and bridges it to a delegate. A load renders the
 * parameters as JSON into an HTML template and opens the page in a new web view; the control
 * methods then send it JavaScript calls on "player", and the getters convert the returned text for
 * a completion. In the other direction the page navigates to a private scheme, which the
 * navigation filter catches, cancels and turns into delegate calls. The same filter decides which
 * other addresses load, open externally or are dropped. Loading needs this view to be owned by a
 * shared_ptr, since makeWebView calls shared_from_this.
 */
#include "details/video/ZPVideoPlayerView.h"

#include "framework/callbacks/WeakCall.h"
#include "platform/FileSystem.h"
#include "platform/Json.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/ui/ExternalURL.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace tessaline {

namespace {

// The endpoints the embedded player needs, by kind.
constexpr const char* kVideoServiceHost = "youtube.com";
constexpr const char* kAdServerHost = "ad.doubleclick.net";
constexpr const char* kAdSyndicationHost = "tpc.googlesyndication.com";
constexpr const char* kAccountHost = "accounts.google.com";
constexpr const char* kAPIContentHost = "content.googleapis.com";

// Longer addresses are never among the allowed ones (and a backtracking match stays cheap).
constexpr size_t kMaximumMatchedURLLength = 4096;

// Compiled once, on first use, because building a std::regex is costly. The patterns are anchored
// at the start, so an allowed address carried inside another one's query does not match.
const std::vector<std::regex>& allowedPatterns()
{
    static const std::vector<std::regex> patterns = [] {
        const auto flags = std::regex::ECMAScript | std::regex::icase;
        return std::vector<std::regex> {
            std::regex(std::string("^http(s)://(www.)") + kVideoServiceHost + "/embed/(.*)$", flags),
            std::regex(std::string("^http(s)://") + kAdServerHost + "/pagead/conversion/", flags),
            std::regex(std::string("^https://") + kAdSyndicationHost + "/sodar/(.*).html$", flags),
            std::regex(std::string("^http(s)://") + kAccountHost + "/o/oauth2/(.*)$", flags),
            std::regex(std::string("^https://") + kAPIContentHost + "/static/proxy.html(.*)$", flags),
        };
    }();
    return patterns;
}

bool isAllowedAddress(const std::string& url)
{
    if (url.size() > kMaximumMatchedURLLength)
        return false;
    for (const auto& pattern : allowedPatterns())
        if (std::regex_search(url, pattern))
            return true;
    return false;
}

std::string lowercase(std::string text)
{
    // The cast matters: std::tolower is undefined for negative values, which bytes of UTF-8 text
    // become where char is signed.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Returns the lower-cased text before the first colon if it starts with a letter and holds only
// letters, digits, "+", "-" or "."; otherwise an empty string. "HTTPS:x" gives "https", while
// "/a:b" gives nothing.
std::string schemeOf(const std::string& url)
{
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return {};
    const std::string scheme = url.substr(0, colon);
    const bool valid = std::isalpha(static_cast<unsigned char>(scheme[0]))
        && std::all_of(scheme.begin(), scheme.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; });
    return valid ? lowercase(scheme) : std::string();
}

// The host of "scheme://host[:port]/...": lower-cased, without user or port; empty when none.
std::string hostOf(const std::string& url)
{
    const auto start = url.find("://");
    if (start == std::string::npos || schemeOf(url).empty())
        return {};
    // Path, query and fragment are cut off first, so an "@" or ":" inside them cannot be taken for
    // a user or a port. The authority "me@host:80" then becomes "host:80" and finally "host".
    std::string authority = url.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    // A bracketed IPv6 host contains colons itself, so it is cut at the bracket instead:
    // "[::1]:80" gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host is
    // empty.
    if (!authority.empty() && authority.front() == '[')
        return lowercase(authority.substr(0, authority.find(']') + 1));
    return lowercase(authority.substr(0, authority.find(':')));
}

// A number as the phone writes a number object: its shortest plain decimal text.
std::string numberText(float value)
{
    char buffer[64];
    // to_chars ignores the locale, so the decimal mark is a point as JavaScript needs. It writes
    // no terminator, hence the end taken from result.ptr; 12.5 gives "12.5" and 10 gives "10".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string boolText(bool value)
{
    return value ? "true" : "false";
}

// Text placed between single quotes of a script: nothing in it can end the literal or the
// script element around it.
std::string scriptLiteralText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '<': out += "\\x3c"; break;
        case '>': out += "\\x3e"; break;
        default:
            // Remaining control characters are dropped. The cast keeps the bytes of UTF-8 text,
            // negative where char is signed, from counting as below 0x20.
            if (static_cast<unsigned char>(c) < 0x20)
                continue;
            out += c;
        }
    }
    return out;
}

// Accepts 1 to 64 letters, digits, "_" or "-". Callers put the identifier between quotes in a
// script without escaping it, so this check is what keeps a quote out.
bool isValidPlaylistId(const std::string& id)
{
    return !id.empty() && id.size() <= 64
        && std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

// The template's one %@ takes the text; %% is a literal percent sign.
std::string fillTemplate(const std::string& format, const std::string& argument)
{
    // Copies the template in one pass and does not rescan the inserted argument, so percent signs
    // in it, such as the "100%" sizes, survive. "5%% %@" with "x" gives "5% x"; a second %@ or a
    // lone % is copied unchanged.
    std::string page;
    page.reserve(format.size() + argument.size());
    bool filled = false;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '%') {
                page += '%';
                ++i;
                continue;
            }
            if (format[i + 1] == '@' && !filled) {
                page += argument;
                filled = true;
                ++i;
                continue;
            }
        }
        page += format[i];
    }
    return page;
}

// JSON placed inside the page's script element: "<" only ever occurs inside strings, where
// \u003c means the same character and can never close the element ("</script>") or open a
// comment.
std::string jsonForScript(const std::string& json)
{
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

// error is written only when the file cannot be opened. A file that opens but is empty gives an
// empty string, not nullopt.
std::optional<std::string> readFile(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "The file \"" + FileSystem::lastPathComponent(path) + "\" couldn't be opened.";
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Turns script results and callback data into a number, with 0 for missing, non-numeric or
// out-of-range text, on which std::stof throws. Text after the number is ignored: "12.5s" gives
// 12.5.
float floatValue(const std::optional<std::string>& text)
{
    if (!text)
        return 0;
    try {
        return std::stof(*text);
    } catch (...) {
        return 0;
    }
}

// Follows the rules of floatValue at double precision, which the duration and the playlist index
// use.
double doubleValue(const std::optional<std::string>& text)
{
    if (!text)
        return 0;
    try {
        return std::stod(*text);
    } catch (...) {
        return 0;
    }
}

} // namespace

ZPVideoPlayerView::ZPVideoPlayerView() = default;

ZPVideoPlayerView::~ZPVideoPlayerView()
{
    *m_alive = false;
    if (m_webView)
        m_webView->decidePolicyForNavigationAction = nullptr;
}

// MARK: - Tables

VideoPlaybackQuality ZPVideoPlayerView::playbackQualityForString(const std::string& text)
{
    // The match is exact and case-sensitive; text outside the table, the empty string included,
    // gives the unknown quality.
    static const std::pair<const char*, VideoPlaybackQuality> table[] = {
        { "small", kVideoPlaybackQualitySmall }, { "medium", kVideoPlaybackQualityMedium }, { "large", kVideoPlaybackQualityLarge },
        { "hd720", kVideoPlaybackQualityHD720 }, { "hd1080", kVideoPlaybackQualityHD1080 }, { "highres", kVideoPlaybackQualityHighRes },
        { "auto", kVideoPlaybackQualityAuto },
    };
    for (const auto& [name, quality] : table)
        if (text == name)
            return quality;
    return kVideoPlaybackQualityUnknown;
}

// The quality's numeric value is the index into the names, so their order has to follow the
// enumeration. A value outside 0 to 6 gives "unknown", which also goes into scripts that way.
std::string ZPVideoPlayerView::stringForPlaybackQuality(int quality)
{
    static const char* const names[] = { "small", "medium", "large", "hd720", "hd1080", "highres", "auto" };
    return quality >= 0 && quality <= 6 ? names[quality] : "unknown";
}

// Maps the player's own state codes, received as text, to the enumeration. The codes skip "4", so
// they cannot simply be converted to a number and cast.
VideoPlayerState ZPVideoPlayerView::playerStateForString(const std::string& text)
{
    static const std::pair<const char*, VideoPlayerState> table[] = {
        { "-1", kVideoPlayerStateUnstarted }, { "0", kVideoPlayerStateEnded }, { "1", kVideoPlayerStatePlaying },
        { "2", kVideoPlayerStatePaused }, { "3", kVideoPlayerStateBuffering }, { "5", kVideoPlayerStateQueued },
    };
    for (const auto& [name, state] : table)
        if (text == name)
            return state;
    return kVideoPlayerStateUnknown;
}

// Takes the enumeration's value, not the player's code, and the two differ: value 3 gives "2" and
// value 5 gives "5". The order of the names has to follow the enumeration.
std::string ZPVideoPlayerView::stringForPlayerState(int state)
{
    static const char* const names[] = { "-1", "0", "1", "2", "3", "5" };
    return state >= 0 && state <= 5 ? names[state] : "unknown";
}

// Several codes share one meaning here: "100" and "105" both report a missing video, "101" and
// "150" one that may not be embedded. Other text, the empty string included, is an unknown error.
VideoPlayerError ZPVideoPlayerView::playerErrorForString(const std::string& text)
{
    if (text == "2")
        return kVideoPlayerErrorInvalidParam;
    if (text == "5")
        return kVideoPlayerErrorHTML5Error;
    if (text == "100" || text == "105")
        return kVideoPlayerErrorVideoNotFound;
    if (text == "101" || text == "150")
        return kVideoPlayerErrorNotEmbeddable;
    return kVideoPlayerErrorUnknown;
}

std::string ZPVideoPlayerView::frameworkBundle()
{
    // Worked out on the first call and kept, so a resources path that changed later would not be
    // noticed.
    static const std::string bundle = LocalizedBundle::resourcesPath() + "/Assets.bundle";
    return bundle;
}

// MARK: - Video identifiers

bool ZPVideoPlayerView::isValidVideoId(const std::string& videoId)
{
    // The fixed length and small alphabet also let callers put an accepted identifier between
    // quotes in a script without escaping.
    return videoId.size() == 11
        && std::all_of(videoId.begin(), videoId.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

// Finds the identifier only directly after "watch?v=". "watch?v=abcdefghijk&t=42s" gives
// "abcdefghijk"; a link with another parameter before "v", or with an identifier of the wrong
// length, gives nullopt.
std::optional<std::string> ZPVideoPlayerView::videoIdFromLink(const std::string& link)
{
    static const std::string marker = "watch?v=";
    const auto at = link.find(marker);
    if (at == std::string::npos)
        return std::nullopt;
    std::string id = link.substr(at + marker.size());
    // "watch?v=ID&t=42s", "watch?v=ID#t=1m", "watch?v=ID?feature=share": the identifier ends there.
    id = id.substr(0, id.find_first_of("&#?"));
    if (!isValidVideoId(id))
        return std::nullopt;
    return id;
}

// MARK: - Loading

bool ZPVideoPlayerView::loadWithVideoId(const std::string& videoId)
{
    return loadWithVideoId(videoId, std::nullopt);
}

bool ZPVideoPlayerView::loadWithVideoId(const std::string& videoId, const std::optional<Dictionary>& playerVars)
{
    if (!isValidVideoId(videoId)) {
        // The log gets at most 64 characters, since a refused identifier can be of any length.
        ZPLog("Refusing to load a video with the identifier \"%s\"", videoId.substr(0, 64).c_str());
        return false;
    }
    return loadWithPlayerParams(Dictionary { { "videoId", videoId }, { "playerVars", playerVars.value_or(Dictionary {}) } });
}

bool ZPVideoPlayerView::loadWithPlaylistId(const std::string& playlistId)
{
    return loadWithPlaylistId(playlistId, std::nullopt);
}

bool ZPVideoPlayerView::loadWithPlaylistId(const std::string& playlistId, const std::optional<Dictionary>& playerVars)
{
    // These two variables are what makes the player open a playlist; no videoId is passed
    // alongside them.
    Dictionary variables { { "listType", "playlist" }, { "list", playlistId } };
    // The caller's variables win on equal keys.
    if (playerVars)
        for (const auto& [key, value] : *playerVars)
            variables[key] = value;
    return loadWithPlayerParams(Dictionary { { "playerVars", variables } });
}

// Completes the parameters, replaces the web view, renders the page from the template and loads it
// with the origin as its base address. Returns false when the template cannot be read or the
// parameters cannot be serialised; by then the previous web view is already gone and an empty one
// stands in its place. A true result means only that loading has begun; readiness is reported
// later through the callbacks.
bool ZPVideoPlayerView::loadWithPlayerParams(const std::optional<Dictionary>& given)
{
    Dictionary params = given.value_or(Dictionary {});
    // try_emplace leaves a size given by the caller alone. The events below are assigned instead,
    // so they replace the caller's.
    params.try_emplace("height", "100%");
    params.try_emplace("width", "100%");
    params["events"] = Dictionary {
        { "onReady", "onReady" },
        { "onStateChange", "onStateChange" },
        { "onPlaybackQualityChange", "onPlaybackQualityChange" },
        { "onError", "onPlayerError" },
    };
    // Whatever the caller gave, the page receives playerVars as a dictionary: a missing entry or
    // one of another type becomes an empty one.
    if (auto found = params.find("playerVars"); found != params.end()) {
        const auto* variables = found->second.dictionary();
        const Value* origin = nullptr;
        if (variables)
            if (auto at = variables->find("origin"); at != variables->end())
                origin = &at->second;
        // The origin serves twice: as the base address of the page, and as the host that
        // shouldStartLoadWithRequest lets through. An origin that is not a string counts as none.
        m_originURL = origin && origin->isString() ? origin->stringValue() : "about:blank";
        if (!variables)
            found->second = Dictionary {};
    } else {
        params["playerVars"] = Dictionary {};
    }

    // A load starts with a new web view, so nothing of the previous page or its script state
    // carries over.
    removeWebView();
    m_webView = makeWebView();
    addSubview(m_webView);

    // The template in the application's own Assets folder wins; the one in Assets.bundle is the
    // fallback.
    std::string path = LocalizedBundle::resourcesPath() + "/Assets/" + kTemplateName + ".html";
    if (!FileSystem::exists(path))
        path = frameworkBundle() + "/Assets/" + kTemplateName + ".html";
    std::string error;
    const auto format = readFile(path, error);
    if (!format) {
        ZPLog("Received error rendering template: %s", error.c_str());
        return false;
    }
    // An empty result is taken as failure, because even an empty dictionary serialises to some
    // text.
    const std::string json = Json::serialize(Value(params), true);
    if (json.empty()) {
        ZPLog("Attempted configuration of player with invalid playerVars: %s \tError: %s", "(parameters)", "not serialisable");
        return false;
    }
    // Keeps the JSON as serialised; the page gets the version with "<" escaped, so the two texts
    // can differ.
    m_loadedParameters = json;
    m_loadedPage = fillTemplate(*format, jsonForScript(json));
    m_webView->loadHTMLString(m_loadedPage, m_originURL);

    // Added after the web view so that it lies above the still empty page. Only a weak reference
    // is stored, leaving the view hierarchy to keep it alive until removeInitialLoadingView takes
    // it out.
    if (auto owner = lockedDelegate()) {
        if (auto loading = owner->playerViewPreferredInitialLoadingView(*this)) {
            loading->setFrame(bounds());
            addSubview(loading);
            loading->setFillsSuperview(true);
            m_initialLoadingView = loading;
        }
    }
    return true;
}

std::shared_ptr<ui::WebView> ZPVideoPlayerView::makeWebView()
{
    auto web = std::make_shared<ui::WebView>();
    web->setFrame(bounds());
    web->setFillsSuperview(true);
    // Playback is started by script, as playVideo does, and not by a click in the page; requiring
    // a user action could hold it back.
    web->setMediaPlaybackRequiresUserAction(false);
    // The page's callbacks are script-started navigations to our own scheme.
    web->setUnknownSchemesReachPolicy(true);
    // The delegate is asked while the web view is being made, so a color it returns applies before
    // the page loads.
    if (auto owner = lockedDelegate())
        if (const auto color = owner->playerViewPreferredWebViewBackgroundColor(*this))
            web->setBackgroundColor(*color);
    std::weak_ptr<ZPVideoPlayerView> weak = std::static_pointer_cast<ZPVideoPlayerView>(shared_from_this());
    // This view owns the web view, which owns the handler, so a strong capture would form a cycle.
    // Once the player is gone, the navigation is cancelled.
    web->decidePolicyForNavigationAction = [weak](const ui::NavigationAction& action) {
        auto self = weak.lock();
        return self && self->shouldStartLoadWithRequest(action.url, action.type, action.isMainFrame) ? ui::NavigationPolicy::Allow
                                                                                                      : ui::NavigationPolicy::Cancel;
    };
    web->didFailNavigation = weakCall(weak, &ZPVideoPlayerView::didFailLoad);
    return web;
}

void ZPVideoPlayerView::removeWebView()
{
    if (!m_webView)
        return;
    // Handlers are cleared before the web view is let go, so a navigation still under way in the
    // old page cannot report to the player that is replacing it.
    m_webView->decidePolicyForNavigationAction = nullptr;
    m_webView->didFailNavigation = nullptr;
    m_webView->removeFromSuperview();
    m_webView.reset();
}

// MARK: - Navigation and callbacks

bool ZPVideoPlayerView::shouldStartLoadWithRequest(const std::string& url, ui::NavigationType navigationType, bool isMainFrame)
{
    // The page's own host passes before the other rules. An origin of "about:blank" has no host,
    // and without the check for an empty one it would match all addresses that have none.
    const std::string host = hostOf(url);
    if (!host.empty() && host == hostOf(m_originURL))
        return true;
    const std::string scheme = schemeOf(url);
    // A callback address is a message, not a destination: it is delivered to the delegate and the
    // navigation cancelled, so the player page stays in place.
    if (scheme == kCallbackScheme) {
        notifyDelegateOfVideoCallbackUrl(url);
        return false;
    }
    if (scheme == "http" || scheme == "https") {
        if (isAllowedAddress(url))
            return true;
        // The desktop's browser gets what the user followed or what replaces the whole page;
        // a frame of the page navigating on its own is only stopped.
        if (isMainFrame || navigationType == ui::NavigationType::LinkActivated)
            ui::openExternalURL(url);
        return false;
    }
    // The engine's own documents load. Another program's scheme never: the engine reports a
    // script's navigation as a followed link, so a page could otherwise hand any address to
    // the desktop's programs. The disk never either.
    return ui::isWebPageScheme(scheme);
}

void ZPVideoPlayerView::notifyDelegateOfVideoCallbackUrl(const std::string& url)
{
    const std::string prefix = std::string(kCallbackScheme) + "://";
    if (url.size() < prefix.size() || lowercase(url.substr(0, prefix.size())) != prefix)
        return;
    const std::string rest = url.substr(prefix.size());
    // Cutting at "/" as well as "?" handles an address whose host is followed by a slash, such as
    // "onready/?data=1".
    const std::string event = rest.substr(0, rest.find_first_of("/?#"));
    std::string data;
    if (const auto query = rest.find('?'); query != std::string::npos) {
        std::string text = rest.substr(query + 1);
        text = text.substr(0, text.find('#'));
        // The data is what follows the first "=", up to a second one if there is one; the
        // parameter's name is not looked at. Without a "=" the data stays empty.
        if (const auto equals = text.find('='); equals != std::string::npos) {
            data = text.substr(equals + 1);
            data = data.substr(0, data.find('='));
        }
    }
    // The engine hands URLs over with their host in lower case: events compare without case.
    const std::string name = lowercase(event);
    // Recorded before the name is examined, so events that no branch below handles are listed too.
    m_receivedCallbacks.push_back(name);
    // Locked once for the whole dispatch, which keeps the delegate alive during its own call. The
    // stored state below is updated even when there is no delegate.
    auto owner = lockedDelegate();
    if (name == "onready") {
        removeInitialLoadingView();
        if (owner)
            owner->playerViewDidBecomeReady(*this);
    } else if (name == "onstatechange") {
        // Stored before the delegate is told, so the player already holds the new state during
        // that call.
        m_lastState = playerStateForString(data);
        if (owner)
            owner->playerViewDidChangeToState(*this, m_lastState);
    } else if (name == "onplaybackqualitychange") {
        m_lastQuality = playbackQualityForString(data);
        if (owner)
            owner->playerViewDidChangeToQuality(*this, m_lastQuality);
    } else if (name == "onerror") {
        if (owner)
            owner->playerViewReceivedError(*this, playerErrorForString(data));
    } else if (name == "onplaytime") {
        // Empty or non-numeric data counts as 0 seconds.
        m_lastTime = floatValue(data);
        if (owner)
            owner->playerViewDidPlayTime(*this, m_lastTime);
    } else if (name == "oniframeapifailedtoload") {
        // The player script did not load, so onReady will not come to remove the loading view; it
        // is taken away here, and no delegate method is called.
        removeInitialLoadingView();
    }
}

void ZPVideoPlayerView::didFailLoad()
{
    // A page that failed to load sends no callbacks, so the loading view would otherwise stay on
    // top.
    removeInitialLoadingView();
}

void ZPVideoPlayerView::removeInitialLoadingView()
{
    // The loading view may already be gone, in which case lock gives null. After the reset a
    // further call does nothing, so the ready, failure and script-error paths can all come here.
    if (auto loading = m_initialLoadingView.lock())
        loading->removeFromSuperview();
    m_initialLoadingView.reset();
}

// MARK: - Scripts

void ZPVideoPlayerView::evaluate(const std::string& script, std::function<void(std::optional<std::string>)> completion)
{
    // Recorded even when there is no web view to run the script.
    m_sentScripts.push_back(script);
    // Without a page the completion runs at once, before evaluate returns, and gets nullopt. The
    // getters turn that into 0, an empty string, the unknown value or nullopt, according to their
    // type.
    if (!m_webView) {
        if (completion)
            completion(std::nullopt);
        return;
    }
    // The answer can arrive after the player is destroyed. m_alive expires with it, and the
    // completion is then dropped, so a caller cannot count on being called back.
    std::weak_ptr<bool> alive = m_alive;
    m_webView->evaluateJavaScriptForResult(script, [alive, completion = std::move(completion)](std::optional<std::string> result) {
        if (completion && alive.lock())
            completion(std::move(result));
    });
}

void ZPVideoPlayerView::playVideo() { evaluate("player.playVideo();"); }

void ZPVideoPlayerView::pauseVideo()
{
    // Reports the pause through the normal callback path without waiting for the page, so the
    // stored state and the delegate change before the script is sent. The page's own report may
    // follow as a second callback.
    notifyDelegateOfVideoCallbackUrl("videoplayer://onStateChange?data=" + stringForPlayerState(kVideoPlayerStatePaused));
    evaluate("player.pauseVideo();");
}

void ZPVideoPlayerView::stopVideo() { evaluate("player.stopVideo();"); }

void ZPVideoPlayerView::seekToSeconds(float seconds, bool allowSeekAhead)
{
    // seekToSeconds(12.5, true) sends "player.seekTo(12.5, true);".
    evaluate("player.seekTo(" + numberText(seconds) + ", " + boolText(allowSeekAhead) + ");");
}

// Cueing prepares the video without playing it, while loadVideoById starts it. An invalid
// identifier sends nothing and gives the caller no sign of it.
void ZPVideoPlayerView::cueVideoById(const std::string& videoId, float startSeconds, VideoPlaybackQuality quality)
{
    if (isValidVideoId(videoId))
        evaluate("player.cueVideoById('" + videoId + "', " + numberText(startSeconds) + ", '" + stringForPlaybackQuality(quality) + "');");
}

// With an end time the arguments go as one object with named fields, the form in which the player
// accepts endSeconds for an identifier.
void ZPVideoPlayerView::cueVideoById(const std::string& videoId, float startSeconds, float endSeconds, VideoPlaybackQuality quality)
{
    if (isValidVideoId(videoId))
        evaluate("player.cueVideoById({'videoId': '" + videoId + "', 'startSeconds': " + numberText(startSeconds) + ", 'endSeconds': "
            + numberText(endSeconds) + ", 'suggestedQuality': '" + stringForPlaybackQuality(quality) + "'});");
}

// The identifier is placed in the script unescaped, which is why the check has to come first.
void ZPVideoPlayerView::loadVideoById(const std::string& videoId, float startSeconds, VideoPlaybackQuality quality)
{
    if (isValidVideoId(videoId))
        evaluate("player.loadVideoById('" + videoId + "', " + numberText(startSeconds) + ", '" + stringForPlaybackQuality(quality) + "');");
}

// Uses the same object form as the cue variant with an end time, but starts playback.
void ZPVideoPlayerView::loadVideoById(const std::string& videoId, float startSeconds, float endSeconds, VideoPlaybackQuality quality)
{
    if (isValidVideoId(videoId))
        evaluate("player.loadVideoById({'videoId': '" + videoId + "', 'startSeconds': " + numberText(startSeconds) + ", 'endSeconds': "
            + numberText(endSeconds) + ", 'suggestedQuality': '" + stringForPlaybackQuality(quality) + "'});");
}

// An address has no fixed alphabet to check, so it is escaped instead: "a'b" is sent as "a\'b" and
// stays inside its quotes.
void ZPVideoPlayerView::cueVideoByURL(const std::string& url, float startSeconds, VideoPlaybackQuality quality)
{
    evaluate("player.cueVideoByUrl('" + scriptLiteralText(url) + "', " + numberText(startSeconds) + ", '" + stringForPlaybackQuality(quality) + "');");
}

// Unlike the variant for identifiers, this one passes the end time by position, between the start
// time and the quality.
void ZPVideoPlayerView::cueVideoByURL(const std::string& url, float startSeconds, float endSeconds, VideoPlaybackQuality quality)
{
    evaluate("player.cueVideoByUrl('" + scriptLiteralText(url) + "', " + numberText(startSeconds) + ", " + numberText(endSeconds) + ", '"
        + stringForPlaybackQuality(quality) + "');");
}

void ZPVideoPlayerView::loadVideoByURL(const std::string& url, float startSeconds, VideoPlaybackQuality quality)
{
    evaluate("player.loadVideoByUrl('" + scriptLiteralText(url) + "', " + numberText(startSeconds) + ", '" + stringForPlaybackQuality(quality) + "');");
}

void ZPVideoPlayerView::loadVideoByURL(const std::string& url, float startSeconds, float endSeconds, VideoPlaybackQuality quality)
{
    evaluate("player.loadVideoByUrl('" + scriptLiteralText(url) + "', " + numberText(startSeconds) + ", " + numberText(endSeconds) + ", '"
        + stringForPlaybackQuality(quality) + "');");
}

namespace {
// Builds a JavaScript array literal: two valid identifiers give "['…', '…']" and an empty list
// gives "[]". Invalid ones are left out, which moves the later ones up: with the second of three
// invalid, index 1 means the third.
std::string playlistOfVideos(const std::vector<std::string>& videoIds)
{
    std::string list;
    for (const auto& id : videoIds) {
        if (!ZPVideoPlayerView::isValidVideoId(id))
            continue;
        if (!list.empty())
            list += ", ";
        list += "'" + id + "'";
    }
    return "[" + list + "]";
}
} // namespace

// The index and start time are passed on unchecked; only the playlist identifier can stop the
// call.
void ZPVideoPlayerView::cuePlaylistByPlaylistId(const std::string& playlistId, int index, float startSeconds, VideoPlaybackQuality quality)
{
    if (isValidPlaylistId(playlistId))
        evaluate("player.cuePlaylist('" + playlistId + "', " + std::to_string(index) + ", " + numberText(startSeconds) + ", '"
            + stringForPlaybackQuality(quality) + "');");
}

// Sends an array where cuePlaylistByPlaylistId sends a quoted identifier; the player tells the two
// apart by type. The index counts within the filtered array.
void ZPVideoPlayerView::cuePlaylistByVideos(const std::vector<std::string>& videoIds, int index, float startSeconds, VideoPlaybackQuality quality)
{
    evaluate("player.cuePlaylist(" + playlistOfVideos(videoIds) + ", " + std::to_string(index) + ", " + numberText(startSeconds) + ", '"
        + stringForPlaybackQuality(quality) + "');");
}

void ZPVideoPlayerView::loadPlaylistByPlaylistId(const std::string& playlistId, int index, float startSeconds, VideoPlaybackQuality quality)
{
    // As with cueing, an identifier that fails the check means no script is sent.
    if (isValidPlaylistId(playlistId))
        evaluate("player.loadPlaylist('" + playlistId + "', " + std::to_string(index) + ", " + numberText(startSeconds) + ", '"
            + stringForPlaybackQuality(quality) + "');");
}

void ZPVideoPlayerView::loadPlaylistByVideos(const std::vector<std::string>& videoIds, int index, float startSeconds, VideoPlaybackQuality quality)
{
    // The script is sent even if no identifier was valid, with an empty array.
    evaluate("player.loadPlaylist(" + playlistOfVideos(videoIds) + ", " + std::to_string(index) + ", " + numberText(startSeconds) + ", '"
        + stringForPlaybackQuality(quality) + "');");
}

void ZPVideoPlayerView::setPlaybackRate(float rate)
{
    char text[64];
    // %f writes six decimals, so 1.5 gives "player.setPlaybackRate(1.500000);".
    std::snprintf(text, sizeof text, "player.setPlaybackRate(%f);", static_cast<double>(rate));
    evaluate(text);
}

void ZPVideoPlayerView::setLoop(bool loop) { evaluate("player.setLoop(" + boolText(loop) + ");"); }
void ZPVideoPlayerView::setShuffle(bool shuffle) { evaluate("player.setShuffle(" + boolText(shuffle) + ");"); }
void ZPVideoPlayerView::setPlaybackQuality(VideoPlaybackQuality quality)
{
    evaluate("player.setPlaybackQuality('" + stringForPlaybackQuality(quality) + "');");
}
void ZPVideoPlayerView::nextVideo() { evaluate("player.nextVideo();"); }
void ZPVideoPlayerView::previousVideo() { evaluate("player.previousVideo();"); }
void ZPVideoPlayerView::playVideoAt(int index) { evaluate("player.playVideoAt(" + std::to_string(index) + ");"); }

// The completion runs once the page answers, with 0 when there is no usable number. It is called
// without a check here and in the getters below, so it must not be empty: calling an empty
// std::function throws.
void ZPVideoPlayerView::playbackRate(std::function<void(float)> completion)
{
    evaluate("player.getPlaybackRate();", [completion](std::optional<std::string> text) { completion(floatValue(text)); });
}

void ZPVideoPlayerView::availablePlaybackRates(std::function<void(std::optional<Value>)> completion)
{
    // The player returns an array, which arrives as JSON text and is parsed back; no result gives
    // nullopt.
    evaluate("player.getAvailablePlaybackRates();", [completion](std::optional<std::string> text) {
        completion(text ? Json::parse(*text) : std::nullopt);
    });
}

void ZPVideoPlayerView::videoLoadedFraction(std::function<void(float)> completion)
{
    evaluate("player.getVideoLoadedFraction();", [completion](std::optional<std::string> text) { completion(floatValue(text)); });
}

void ZPVideoPlayerView::playerState(std::function<void(VideoPlayerState)> completion)
{
    // A missing result is looked up as an empty string, which matches no code and so gives the
    // unknown state.
    evaluate("player.getPlayerState();", [completion](std::optional<std::string> text) { completion(playerStateForString(text.value_or(""))); });
}

void ZPVideoPlayerView::currentTime(std::function<void(float)> completion)
{
    evaluate("player.getCurrentTime();", [completion](std::optional<std::string> text) { completion(floatValue(text)); });
}

void ZPVideoPlayerView::playbackQuality(std::function<void(VideoPlaybackQuality)> completion)
{
    evaluate("player.getPlaybackQuality();", [completion](std::optional<std::string> text) {
        completion(playbackQualityForString(text.value_or("")));
    });
}

void ZPVideoPlayerView::duration(std::function<void(double)> completion)
{
    evaluate("player.getDuration();", [completion](std::optional<std::string> text) { completion(doubleValue(text)); });
}

void ZPVideoPlayerView::videoUrl(std::function<void(std::string)> completion)
{
    // An empty string stands for a missing result, so callers cannot tell the two apart.
    evaluate("player.getVideoUrl();", [completion](std::optional<std::string> text) { completion(text.value_or("")); });
}

void ZPVideoPlayerView::videoEmbedCode(std::function<void(std::string)> completion)
{
    evaluate("player.getVideoEmbedCode();", [completion](std::optional<std::string> text) { completion(text.value_or("")); });
}

void ZPVideoPlayerView::playlist(std::function<void(std::optional<Value>)> completion)
{
    evaluate("player.getPlaylist();", [completion](std::optional<std::string> text) { completion(text ? Json::parse(*text) : std::nullopt); });
}

void ZPVideoPlayerView::playlistIndex(std::function<void(int)> completion)
{
    evaluate("player.getPlaylistIndex();", [completion](std::optional<std::string> text) {
        // The value is clamped to the range of int before the cast, because converting a double
        // outside it is undefined. "3" gives 3, and a missing result gives 0.
        completion(static_cast<int>(std::clamp(doubleValue(text), -2147483648.0, 2147483647.0)));
    });
}

void ZPVideoPlayerView::availableQualityLevels(std::function<void(std::optional<std::vector<VideoPlaybackQuality>>)> completion)
{
    // toString joins the levels with commas, so the result is split here and not parsed as JSON.
    evaluate("player.getAvailableQualityLevels().toString();", [completion](std::optional<std::string> text) {
        if (!text) {
            completion(std::nullopt);
            return;
        }
        std::vector<VideoPlaybackQuality> levels;
        size_t from = 0;
        while (true) {
            // For "hd720,large" the first comma is at 5, giving "hd720"; from becomes 6, no
            // further comma is found, and the rest gives "large". Names not in the table stay in
            // the list as unknown, and an empty text gives a single unknown entry.
            const auto comma = text->find(',', from);
            levels.push_back(playbackQualityForString(text->substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
        completion(std::move(levels));
    });
}

} // namespace tessaline
