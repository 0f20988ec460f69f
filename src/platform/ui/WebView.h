#pragma once
// A web view on Qt WebEngine: user agent, extra request headers, a navigation policy, new-window
// requests, load progress, the content's height and HTML strings. The engine starts with the
// first load, so screens that never load a page do not pay for it. Each view has a private,
// in-memory engine profile: its user agent and cookies are its own and nothing is kept on disk.

#include "platform/WebAuthentication.h"
#include "platform/ui/ViewController.h"
#include "platform/ZPError.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

class QNetworkCookieJar;
class QWebEngineView;

namespace tessaline::ui {

class HeaderInterceptor;

enum class NavigationType { LinkActivated, FormSubmitted, BackForward, Reload, Other };
enum class NavigationPolicy { Allow, Cancel };

struct NavigationAction {
    std::string url;
    NavigationType type = NavigationType::Other;
    bool isMainFrame = true;
};

class WebPage;

// Whether a scheme (in lower case) is one the web's own pages are made of: http, https, about,
// data and blob. Any other belongs to another program of the desktop.
bool isWebPageScheme(std::string_view scheme);

class WebView : public View {
public:
    WebView();
    ~WebView() override;

    void loadRequest(const std::string& url);
    void loadHTMLString(const std::string& html, const std::string& baseURL = {});
    void reload();
    void stopLoading();
    bool isLoading() const { return m_loading; }
    // 0.0 to 1.0.
    double estimatedProgress() const { return m_progress; }
    std::string url() const;
    std::string title() const;

    // The agent of this view's own profile (the page's navigator.userAgent too).
    void setCustomUserAgent(const std::string& userAgent);
    std::string customUserAgent() const { return m_userAgent; }
    // Appended to the engine's own agent (when no custom agent is set), as a browser names itself.
    void setApplicationNameForUserAgent(const std::string& name);
    // Headers added to the requests of this view: to every request, or, once a host is given,
    // only to requests for that host (compared without letter case), so that a page's
    // third-party resources never see them.
    void setRequestHeaders(std::map<std::string, std::string> headers);
    const std::map<std::string, std::string>& requestHeaders() const { return m_headers; }
    void setRequestHeadersHost(const std::string& host);
    const std::string& requestHeadersHost() const { return m_headersHost; }
    // Whether a request for `url` gets this view's headers.
    bool requestGetsHeaders(const std::string& url) const;
    // The "Cookie" header this view's pages would send to `url`, from the cookies its pages have
    // been given so far, so that a request made outside the view continues the page's session.
    std::string cookieHeaderForURL(const std::string& url) const;

    bool canGoBack() const;
    bool canGoForward() const;
    void goBack();
    void goForward();

    // A process-wide guard asked before every request of every web view (main pages,
    // subresources, frames); a request it refuses is never sent. Tests keep the engine on
    // loopback with it.
    static void setRequestGuard(std::function<bool(const std::string& url)> guard);

    // Asked before every navigation; no answer allows it.
    std::function<NavigationPolicy(const NavigationAction&)> decidePolicyForNavigationAction;
    // A page asked for a new window (target="_blank", window.open) with this URL.
    std::function<void(const std::string& url)> onNewWindowRequest;
    std::function<void()> didStartNavigation;
    std::function<void()> didFinishNavigation;
    std::function<void(const ZPError&)> didFailNavigation;
    std::function<void(double)> onProgress;

    // Runs script in the page; the callback gets the result as text: strings as they are,
    // numbers in their plain decimal form, arrays and objects as JSON, nothing for undefined
    // and null. The engine answers later, on the main thread.
    void evaluateJavaScript(const std::string& script, std::function<void(const std::string&)> completion);
    // The same, telling a script that failed or gave undefined or null (nothing) from one
    // that gave an empty text.
    void evaluateJavaScriptForResult(const std::string& script, std::function<void(std::optional<std::string>)> completion);
    // Whether navigations to schemes the engine does not know (another program's, or a page's
    // own callback scheme) are put to decidePolicyForNavigationAction even when a script starts
    // them; by default only those the user starts are. Allowing one hands it to the desktop.
    void setUnknownSchemesReachPolicy(bool reach);
    // Whether media waits for the user before it plays (the engine's default: it does).
    void setMediaPlaybackRequiresUserAction(bool needsUserAction);
    // Whether the page moves with the scrolling views around it instead of scrolling itself (a
    // page as tall as its content): the wheel over it then scrolls the nearest of them that
    // moves. Off by default.
    void setScrollsWithEnclosingView(bool scrolls) { m_scrollsWithEnclosingView = scrolls; }
    bool scrollsWithEnclosingView() const { return m_scrollsWithEnclosingView; }
    // The height of the page's content, in points, as last reported by the engine.
    double contentHeight() const { return m_contentHeight; }
    std::function<void(double)> onContentHeightChanged;

    void layoutSubviews() override;

private:
    friend class WebPage;
    void ensureEngine();
    QWebEngineView* m_view = nullptr;
    WebPage* m_page = nullptr;
    HeaderInterceptor* m_interceptor = nullptr;
    QNetworkCookieJar* m_cookies = nullptr;
    std::string m_userAgent;
    std::string m_applicationName;
    bool m_mediaNeedsUserAction = true;
    bool m_unknownSchemesReachPolicy = false;
    bool m_scrollsWithEnclosingView = false;
    std::map<std::string, std::string> m_headers;
    std::string m_headersHost;
    bool m_loading = false;
    double m_progress = 0;
    double m_contentHeight = 0;
};

// Signs in through a web page shown in a sheet: ends when the page navigates to a URL of the
// callback scheme (handing that URL over), whether a link, a script, a refresh or a redirect
// takes it there, or when the user cancels.
class WebAuthenticationSession : public WebAuthentication, public std::enable_shared_from_this<WebAuthenticationSession> {
public:
    using Completion = std::function<void(std::optional<std::string> callbackURL, std::optional<ZPError> error)>;
    static constexpr long kCanceledLogin = 1;

    WebAuthenticationSession(std::string url, std::string callbackURLScheme, Completion completion);
    // Shows the sheet over the top-most screen of the key window; false when there is none.
    bool start() override;
    void cancel() override;
    std::shared_ptr<WebView> webView() const { return m_webView; }
    // What the sheet does with a navigation (exposed for tests): true when it ended the session.
    bool handleNavigation(const std::string& url);
    // Whether the sheet lets a navigation to `url` through: the web's own schemes only.
    static bool isPageScheme(const std::string& url);

private:
    void finish(std::optional<std::string> url, std::optional<ZPError> error);
    std::string m_url;
    std::string m_scheme;
    Completion m_completion;
    std::shared_ptr<ViewController> m_sheet;
    std::shared_ptr<WebView> m_webView;
    bool m_finished = false;
};

} // namespace tessaline::ui
