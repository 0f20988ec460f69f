/*
 * Embeds a browser engine page in a view and builds a web login sheet on top of it. The engine is
 * created lazily: settings made earlier are stored in the view and applied by ensureEngine, while
 * later ones go straight to the live page. Navigations pass through the owner's policy callback,
 * requests pass through an interceptor that can block them or add headers, and load signals update
 * the view's state before its callbacks run. The login session uses that same policy callback to
 * catch its callback URL, then dismisses its sheet and reports a single outcome.
 */
#include "platform/ui/WebView.h"

#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/DisplayText.h"
#include "platform/Log.h"

#include <QJsonDocument>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QWebEngineCookieStore>
#include <QWebEngineHistory>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

namespace tessaline::ui {

namespace {
// Holds the one guard that the interceptors of all web views consult. Being a function-local
// static, it is built on first use, so setRequestGuard can run before there is an engine.
std::function<bool(const std::string&)>& requestGuard()
{
    static std::function<bool(const std::string&)> guard;
    return guard;
}

// Compares the whole host without regard to case, so a subdomain does not match its parent domain.
// An empty host matches nothing here; callers that read empty as "all hosts" test for that first.
bool sameHost(const QUrl& url, const std::string& host)
{
    return !host.empty() && url.host().compare(QString::fromStdString(host), Qt::CaseInsensitive) == 0;
}

// Turns a script's result into text: lists and maps become compact JSON, so an array of 1 and 2
// gives "[1,2]". Null and undefined become an empty string, the same as an empty string result;
// evaluateJavaScriptForResult tests for them itself to keep the two apart.
std::string resultText(const QVariant& result)
{
    if (!result.isValid() || result.isNull())
        return {};
    switch (result.typeId()) {
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return QJsonDocument::fromVariant(result).toJson(QJsonDocument::Compact).toStdString();
    case QMetaType::QVariantMap:
        return QJsonDocument::fromVariant(result).toJson(QJsonDocument::Compact).toStdString();
    case QMetaType::Double: {
        // JavaScript numbers arrive as doubles: whole ones are written without a fraction.
        const double value = result.toDouble();
        // For example 3.0 is written as "3", while 2.5 fails the comparison and is written with up
        // to 17 significant digits, enough to read the same double back.
        if (value == static_cast<double>(static_cast<long long>(value)) && std::abs(value) < 1e15)
            return std::to_string(static_cast<long long>(value));
        return QString::number(value, 'g', 17).toStdString();
    }
    default: return result.toString().toStdString();
    }
}
} // namespace

// Applies the shared guard and the view's extra headers to the page's requests. It keeps its own
// copies of the headers and host, so the view's setters must update it as well as their own
// members.
class HeaderInterceptor final : public QWebEngineUrlRequestInterceptor {
public:
    std::map<std::string, std::string> headers;
    std::string host;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        // The guard comes before the host test, so it also judges requests that would get no extra
        // headers. With no guard set, nothing is blocked here.
        if (requestGuard() && !requestGuard()(info.requestUrl().toString().toStdString())) {
            info.block(true);
            return;
        }
        // An empty host means the headers go out with requests to all hosts; otherwise requests to
        // other hosts proceed without them.
        if (!host.empty() && !sameHost(info.requestUrl(), host))
            return;
        for (const auto& [name, value] : headers)
            info.setHttpHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
};

// Connects the engine's navigation and dialog hooks to the owning view. The owner is a plain
// pointer that the view's destructor clears, so it has to be tested before use.
class WebPage final : public QWebEnginePage {
public:
    WebPage(WebView* owner, QWebEngineProfile* profile, QObject* parent)
        : QWebEnginePage(profile, parent)
        , m_owner(owner)
    {
    }
    WebView* m_owner;

protected:
    // The engine waits for this return value, so the policy callback must decide synchronously.
    // Without an owner or a policy the navigation is allowed. Frames inside the page are asked
    // about too, and isMainFrame tells them apart.
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        if (!m_owner || !m_owner->decidePolicyForNavigationAction)
            return true;
        NavigationAction action;
        action.url = url.toString().toStdString();
        action.isMainFrame = isMainFrame;
        switch (type) {
        case NavigationTypeLinkClicked: action.type = ui::NavigationType::LinkActivated; break;
        case NavigationTypeFormSubmitted: action.type = ui::NavigationType::FormSubmitted; break;
        case NavigationTypeBackForward: action.type = ui::NavigationType::BackForward; break;
        case NavigationTypeReload: action.type = ui::NavigationType::Reload; break;
        default: action.type = ui::NavigationType::Other; break;
        }
        return m_owner->decidePolicyForNavigationAction(action) == NavigationPolicy::Allow;
    }

    // A page's alert(), confirm() and prompt() would otherwise open a modal dialog whose loop holds
    // the whole window (a page that calls them in a loop locks it). They are answered at once, as
    // a user who dismisses them would: an alert is dismissed, a confirmation (a question before
    // leaving the page too) is declined and a prompt is cancelled.
    void javaScriptAlert(const QUrl& origin, const QString& message) override { noteDialog("an alert", origin, message); }
    bool javaScriptConfirm(const QUrl& origin, const QString& message) override
    {
        noteDialog("a confirmation", origin, message);
        return false;
    }
    bool javaScriptPrompt(const QUrl& origin, const QString& message, const QString&, QString*) override
    {
        noteDialog("a prompt", origin, message);
        return false;
    }

private:
    // The first few dialogs of a page are logged, shortened and escaped, so a page that opens
    // them in a loop cannot fill the log.
    void noteDialog(const char* kind, const QUrl& origin, const QString& message)
    {
        constexpr int kLoggedDialogs = 5;
        constexpr qsizetype kLoggedCharacters = 200;
        // The count belongs to the page object and is not reset by a navigation: dialogs one to
        // five are logged, and from the sixth on they are only counted.
        if (++m_dialogs > kLoggedDialogs)
            return;
        // The cut comes before the escaping, so the logged text can be longer than 200 characters
        // once escapes are added.
        const std::string text = message.left(kLoggedCharacters).toStdString();
        const std::string from = origin.toString().left(kLoggedCharacters).toStdString();
        ZPLog("A page of %s asked for %s, answered without showing it: %s", escapedForDisplay(from).c_str(), kind,
            escapedForDisplay(text).c_str());
    }
    long m_dialogs = 0;
};

// The engine takes every turn of the wheel over its page, whether the page moves or not; for a
// page that moves with the views around it, the turn is handed to the nearest of them that
// scrolls. Watches the engine's view and the widgets it makes inside it as they come.
class WheelForwarder final : public QObject {
public:
    WheelForwarder(WebView* owner, QObject* parent)
        : QObject(parent)
        , m_owner(owner)
    {
    }
    // Installs the filter on the object and, recursively, on its existing child widgets, since
    // wheel events are delivered to the innermost widget rather than to the outer view.
    void watch(QObject* object)
    {
        object->installEventFilter(this);
        for (QObject* child : object->children())
            if (child->isWidgetType())
                watch(child);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Widgets that the engine creates later are picked up here. Returning false lets the event
        // continue to its receiver.
        if (event->type() == QEvent::ChildAdded) {
            if (QObject* child = static_cast<QChildEvent*>(event)->child(); child && child->isWidgetType())
                watch(child);
            return false;
        }
        if (event->type() != QEvent::Wheel || !m_owner->scrollsWithEnclosingView())
            return false;
        auto* wheel = static_cast<QWheelEvent*>(event);
        // Touchpads may report exact pixels; otherwise the wheel angle is halved. One notch of 120
        // gives 60, passed on as -60 because turning the wheel up must reduce the scroll offset.
        const QPoint pixels = wheel->pixelDelta().isNull() ? wheel->angleDelta() / 2 : wheel->pixelDelta();
        // Scrolling can run callbacks that release the view, so a reference is held until the loop
        // ends.
        auto keep = m_owner->shared_from_this();
        for (auto above = m_owner->superview(); above; above = above->superview())
            if (above->wheelScrolled(-pixels.x(), -pixels.y()))
                break;
        // The turn is consumed even when no enclosing view scrolled, so the engine does not get it
        // either.
        wheel->accept();
        return true;
    }

private:
    WebView* m_owner;
};

WebView::WebView() = default;

// Clears the page's back pointer, which acceptNavigationRequest would otherwise follow into a
// destroyed view. A page that is still alive then allows navigations without asking a policy.
WebView::~WebView()
{
    if (m_page)
        m_page->m_owner = nullptr;
}

// Builds the engine once, on the first load or script call. The stored settings are applied before
// the first load can start, so that load already carries the right headers, user agent and scheme
// policy.
void WebView::ensureEngine()
{
    if (m_view)
        return;
    // The engine's sandbox refuses to run as root; the tools and tests here often are.
    if (geteuid() == 0 && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX"))
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    m_view = new QWebEngineView(widget());
    (new WheelForwarder(this, m_view))->watch(m_view);
    // An off-the-record profile of the view's own; the page owns it, so it goes after the page.
    auto* profile = new QWebEngineProfile();
    m_page = new WebPage(this, profile, m_view);
    profile->setParent(m_page);
    // The jar mirrors the profile's cookies so that a request made outside the view can carry them.
    m_cookies = new QNetworkCookieJar(m_page);
    // The jar is the context object of both connections, so Qt drops them when the jar is
    // destroyed and the captured pointer is not used after that.
    QObject::connect(profile->cookieStore(), &QWebEngineCookieStore::cookieAdded, m_cookies,
        [jar = m_cookies](const QNetworkCookie& cookie) {
            if (!jar->insertCookie(cookie))
                jar->updateCookie(cookie);
        });
    QObject::connect(profile->cookieStore(), &QWebEngineCookieStore::cookieRemoved, m_cookies,
        [jar = m_cookies](const QNetworkCookie& cookie) { jar->deleteCookie(cookie); });
    m_interceptor = new HeaderInterceptor();
    m_interceptor->setParent(m_page);
    m_interceptor->headers = m_headers;
    m_interceptor->host = m_headersHost;
    m_page->setUrlRequestInterceptor(m_interceptor);
    m_view->setPage(m_page);
    m_page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, m_mediaNeedsUserAction);
    // Only the permissive setting needs applying, because the engine's default already lets
    // unknown schemes through on user interaction only.
    if (m_unknownSchemesReachPolicy)
        m_page->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);
    // A full custom user agent wins over the application name, which is merely appended to the
    // engine's own agent string.
    if (!m_userAgent.empty())
        profile->setHttpUserAgent(QString::fromStdString(m_userAgent));
    else if (!m_applicationName.empty())
        profile->setHttpUserAgent(profile->httpUserAgent() + " " + QString::fromStdString(m_applicationName));
    // The callbacks are looked up when a signal arrives, so they can be set or replaced after the
    // engine exists. The loading state changes first, so a callback that queries the view sees the
    // new values.
    QObject::connect(m_page, &QWebEnginePage::loadStarted, m_view, [this] {
        m_loading = true;
        m_progress = 0;
        if (didStartNavigation)
            didStartNavigation();
    });
    QObject::connect(m_page, &QWebEnginePage::loadProgress, m_view, [this](int percent) {
        m_progress = percent / 100.0;
        if (onProgress)
            onProgress(m_progress);
    });
    QObject::connect(m_page, &QWebEnginePage::loadFinished, m_view, [this](bool ok) {
        m_loading = false;
        // Progress reaches 1.0 on failure too, since it marks the end of the load and not its
        // success.
        m_progress = 1.0;
        if (ok) {
            if (didFinishNavigation)
                didFinishNavigation();
        } else if (didFailNavigation) {
            didFailNavigation(ZPError::make(-1, "The page could not be loaded."));
        }
    });
    QObject::connect(m_page, &QWebEnginePage::contentsSizeChanged, m_view, [this](const QSizeF& size) {
        m_contentHeight = size.height();
        if (onContentHeightChanged)
            onContentHeightChanged(m_contentHeight);
    });
    // The request is never given a page to open in, so the engine opens no window; the owner only
    // learns the URL and may act on it.
    QObject::connect(m_page, &QWebEnginePage::newWindowRequested, m_view, [this](QWebEngineNewWindowRequest& request) {
        if (onNewWindowRequest)
            onNewWindowRequest(request.requestedUrl().toString().toStdString());
    });
    // Earlier layout passes had no engine view to size, so it takes the current frame here before
    // it is shown.
    layoutSubviews();
    m_view->show();
}

void WebView::loadRequest(const std::string& url)
{
    ensureEngine();
    m_view->load(QUrl(QString::fromStdString(url)));
}

void WebView::loadHTMLString(const std::string& html, const std::string& baseURL)
{
    ensureEngine();
    m_view->setHtml(QString::fromStdString(html), QUrl(QString::fromStdString(baseURL)));
}

void WebView::reload()
{
    if (m_view)
        m_view->reload();
}

void WebView::stopLoading()
{
    if (m_view)
        m_view->stop();
}

// Empty until the engine exists; asking does not create it.
std::string WebView::url() const
{
    return m_view ? m_view->url().toString().toStdString() : std::string();
}

std::string WebView::title() const
{
    return m_view ? m_view->title().toStdString() : std::string();
}

// An empty string on a live page is only stored, and the agent in use stays as it is.
void WebView::setCustomUserAgent(const std::string& userAgent)
{
    m_userAgent = userAgent;
    if (m_page && !userAgent.empty())
        m_page->profile()->setHttpUserAgent(QString::fromStdString(userAgent));
}

void WebView::setApplicationNameForUserAgent(const std::string& name)
{
    m_applicationName = name;
    // Starts from the default profile's agent rather than this page's current one, so names do not
    // pile up: setting "A" and then "B" gives the base agent followed by "B" alone.
    if (m_page && m_userAgent.empty() && !name.empty())
        m_page->profile()->setHttpUserAgent(QWebEngineProfile::defaultProfile()->httpUserAgent() + " " + QString::fromStdString(name));
}

// Replaces the whole set instead of merging. A live interceptor gets the new copy and uses it for
// the requests that follow.
void WebView::setRequestHeaders(std::map<std::string, std::string> headers)
{
    m_headers = std::move(headers);
    if (m_interceptor)
        m_interceptor->headers = m_headers;
}

// Gives nullopt for null or undefined, so the caller can tell "no value" from an empty string.
// Creates the engine if nothing has been loaded yet.
void WebView::evaluateJavaScriptForResult(const std::string& script, std::function<void(std::optional<std::string>)> completion)
{
    ensureEngine();
    m_page->runJavaScript(QString::fromStdString(script), [completion = std::move(completion)](const QVariant& result) {
        if (!completion)
            return;
        if (!result.isValid() || result.isNull())
            completion(std::nullopt);
        else
            completion(resultText(result));
    });
}

void WebView::setUnknownSchemesReachPolicy(bool reach)
{
    m_unknownSchemesReachPolicy = reach;
    if (m_page)
        m_page->settings()->setUnknownUrlSchemePolicy(reach ? QWebEngineSettings::AllowAllUnknownUrlSchemes
                                                            : QWebEngineSettings::AllowUnknownUrlSchemesFromUserInteraction);
}

void WebView::setMediaPlaybackRequiresUserAction(bool needsUserAction)
{
    m_mediaNeedsUserAction = needsUserAction;
    if (m_page)
        m_page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, needsUserAction);
}

void WebView::setRequestHeadersHost(const std::string& host)
{
    m_headersHost = host;
    if (m_interceptor)
        m_interceptor->host = host;
}

// Repeats the interceptor's host rule, so code that sends a request outside the view can decide on
// the same headers. A URL without a host fails once a headers host is set.
bool WebView::requestGetsHeaders(const std::string& url) const
{
    return m_headersHost.empty() || sameHost(QUrl(QString::fromStdString(url)), m_headersHost);
}

// Builds a Cookie header value such as "a=1; b=2" from the mirrored jar, which selects the cookies
// that apply to the URL. Empty before the engine exists or when no cookie applies.
std::string WebView::cookieHeaderForURL(const std::string& url) const
{
    if (!m_cookies)
        return {};
    QByteArray header;
    for (const auto& cookie : m_cookies->cookiesForUrl(QUrl(QString::fromStdString(url)))) {
        if (!header.isEmpty())
            header += "; ";
        header += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
    }
    return header.toStdString();
}

bool WebView::canGoBack() const
{
    return m_view && m_view->history()->canGoBack();
}

bool WebView::canGoForward() const
{
    return m_view && m_view->history()->canGoForward();
}

void WebView::goBack()
{
    if (m_view)
        m_view->back();
}

void WebView::goForward()
{
    if (m_view)
        m_view->forward();
}

// Sets the guard for the web views of the whole process, not just one. It returns false to block a
// URL, and an empty function removes it.
void WebView::setRequestGuard(std::function<bool(const std::string& url)> guard)
{
    requestGuard() = std::move(guard);
}

void WebView::evaluateJavaScript(const std::string& script, std::function<void(const std::string&)> completion)
{
    ensureEngine();
    m_page->runJavaScript(QString::fromStdString(script), [completion = std::move(completion)](const QVariant& result) {
        if (completion)
            completion(resultText(result));
    });
}

void WebView::layoutSubviews()
{
    // The engine view is a child of this view's widget, so it sits at the origin. Fractions are
    // dropped: a width of 320.7 becomes 320.
    if (m_view)
        m_view->setGeometry(0, 0, int(frame().width), int(frame().height));
}

// MARK: - Web authentication

WebAuthenticationSession::WebAuthenticationSession(std::string url, std::string callbackURLScheme, Completion completion)
    : m_url(std::move(url))
    , m_scheme(std::move(callbackURLScheme))
    , m_completion(std::move(completion))
{
}

// Compares exactly, so the scheme must already be lower case; isPageScheme lowers it before
// calling. A URL with no scheme yields an empty string and does not count as a page.
bool isWebPageScheme(std::string_view scheme)
{
    return scheme == "https" || scheme == "http" || scheme == "about" || scheme == "data" || scheme == "blob";
}

bool WebAuthenticationSession::isPageScheme(const std::string& url)
{
    return isWebPageScheme(QUrl(QString::fromStdString(url)).scheme().toLower().toStdString());
}

// Ends the session when the URL uses the callback scheme, in any letter case. The colon is part of
// the prefix so that the scheme "app" does not match "apple:". The length test must come first,
// because std::equal reads as many characters of the URL as the prefix has.
bool WebAuthenticationSession::handleNavigation(const std::string& url)
{
    const std::string prefix = m_scheme + ":";
    if (url.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return false;
    finish(url, std::nullopt);
    return true;
}

// Presents the login page in a sheet over the topmost screen. Returns false, without calling the
// completion, when there is no screen to present on or a sheet is already up. The session must be
// owned by a shared_ptr for the weak references below to work.
bool WebAuthenticationSession::start()
{
    auto window = Window::keyWindow();
    auto top = window ? window->topPresentedViewController() : nullptr;
    if (!top || m_sheet)
        return false;
    auto content = std::make_shared<ViewController>();
    m_webView = std::make_shared<WebView>();
    content->view()->addSubview(m_webView);
    m_webView->setFillsSuperview(true);
    // The session owns the web view, which owns the policy callback, so a strong reference
    // captured there would form a cycle and keep the session alive.
    std::weak_ptr<WebAuthenticationSession> weak = weak_from_this();
    // Providers reach the callback by a script, a refresh or a redirect as often as by a link the
    // user clicks, so every navigation to a scheme the engine does not know is put to the policy
    // below. The callback ends the session; any other such scheme is refused, so a provider page
    // never hands a URL to another program of the desktop.
    m_webView->setUnknownSchemesReachPolicy(true);
    m_webView->decidePolicyForNavigationAction = [weak](const NavigationAction& action) {
        auto self = weak.lock();
        // The callback is tested before the page schemes. Its navigation is cancelled because the
        // session has consumed the URL, and navigations are also refused once the session is gone.
        if (!self || self->handleNavigation(action.url))
            return NavigationPolicy::Cancel;
        return isPageScheme(action.url) ? NavigationPolicy::Allow : NavigationPolicy::Cancel;
    };
    content->navigationItem().setLeftBarButtonItem(BarButtonItem::withSystemItem(SystemItem::Cancel, [weak] {
        if (auto self = weak.lock())
            self->cancel();
    }));
    m_sheet = NavigationController::withRoot(content);
    m_sheet->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
    top->presentViewController(m_sheet, true);
    // Loading comes after the policy is in place, because the first navigation is already put to
    // it.
    m_webView->loadRequest(m_url);
    return true;
}

void WebAuthenticationSession::cancel()
{
    finish(std::nullopt, ZPError::make(kCanceledLogin, "The login was canceled.", "WebAuthenticationSessionErrorDomain"));
}

// Both outcomes, callback and cancellation, end here, and the first one wins. The flag is set
// before anything else runs, so a further navigation or cancel during the dismissal returns at
// once.
void WebAuthenticationSession::finish(std::optional<std::string> url, std::optional<ZPError> error)
{
    if (m_finished)
        return;
    m_finished = true;
    // The closure holds the session until the completion has run, even if its owner lets go
    // meanwhile. Moving the completion out also frees the session from whatever that function
    // captured.
    auto self = shared_from_this();
    auto completion = std::move(m_completion);
    auto done = [self, completion, url, error] {
        if (completion)
            completion(url, error);
    };
    if (m_sheet) {
        // With a sheet up, the completion is handed to the dismissal, so the caller can present
        // its next screen from there. Without one, as when cancel precedes start, it runs
        // immediately.
        auto sheet = std::move(m_sheet);
        sheet->dismissViewControllerAnimated(true, done);
    } else {
        done();
    }
}

} // namespace tessaline::ui
