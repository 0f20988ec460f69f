/*
 * Shows the store's account pages in a web view and watches where it goes to learn whether the
 * user signed in or out. When an account page finishes loading, the purchases page is requested
 * separately with the web view's cookies, and its package links are recorded as purchases. A
 * navigation to the store's invalidate address records a sign-out. The bar buttons follow the
 * loading state, with Stop during a load and Refresh after it. Handlers hold the controller
 * weakly, because it owns the views and buttons that keep them.
 */
#include "account/CydiaStoreLoginController.h"

#include "account/CydiaStore.h"
#include "framework/ZPPlatform.h"
#include "framework/callbacks/WeakCall.h"
#include "framework/requests/QuorvanRequests.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/net/URLSession.h"
#include "platform/ui/Bars.h"

namespace tessaline {

CydiaStoreLoginController::CydiaStoreLoginController()
    : CydiaStoreLoginController(CydiaStore::location() + "account")
{
}

CydiaStoreLoginController::CydiaStoreLoginController(std::string url)
    : m_url(std::move(url))
{
}

CydiaStoreLoginController::~CydiaStoreLoginController() = default;

// The unique identifier is optional: when the platform gives none, the header is left out instead
// of being sent empty.
std::map<std::string, std::string> CydiaStoreLoginController::deviceHeaders()
{
    std::map<std::string, std::string> headers {
        { "X-Machine", ZPPlatform::deviceModelID() },
        { "X-Firmware", ZPPlatform::firmwareVersion() },
    };
    if (auto udid = ZPPlatform::deviceUDID())
        headers["X-Unique-ID"] = *udid;
    return headers;
}

void CydiaStoreLoginController::loadView()
{
    ZPPalettedViewController::loadView();
    // Created here so that viewDidLoad can attach its handlers and start the first load.
    m_webView = std::make_shared<ui::WebView>();
    view()->addSubview(m_webView);
    m_webView->setFillsSuperview(true);
}

void CydiaStoreLoginController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setOverrideLargeTitles(true);
    std::weak_ptr<CydiaStoreLoginController> weak = std::static_pointer_cast<CydiaStoreLoginController>(shared_from_this());
    // Turns a method into a callback that does nothing once the controller is gone. A strong
    // pointer would form a cycle: controller, button, callback, controller.
    auto act = [weak](void (CydiaStoreLoginController::*method)()) {
        return [weak, method] {
            if (auto self = weak.lock())
                ((*self).*method)();
        };
    };
    m_backwardButton = ui::BarButtonItem::withTitle("\u2039", act(&CydiaStoreLoginController::goBack));
    m_forwardButton = ui::BarButtonItem::withTitle("\u203A", act(&CydiaStoreLoginController::goForward));
    m_backwardButton->name = ZPLocalizedString("Back");
    m_forwardButton->name = ZPLocalizedString("Forward");
    // There is no history before the first page, so both start disabled; updateHistoryButtons sets
    // them from the web view later.
    m_backwardButton->enabled = false;
    m_forwardButton->enabled = false;
    navigationItem().leftBarButtonItems = { ui::BarButtonItem::withSystemItem(ui::SystemItem::Done, act(&CydiaStoreLoginController::dismiss)),
        m_backwardButton, m_forwardButton };
    navigationItem().setRightBarButtonItem(ui::BarButtonItem::withSystemItem(ui::SystemItem::Refresh, act(&CydiaStoreLoginController::refresh)));

    m_webView->setCustomUserAgent(kBrowserIdentity);
    // The device's identifiers are for the store alone: a page's third-party resources and the
    // links it leads to never see them.
    m_webView->setRequestHeaders(deviceHeaders());
    m_webView->setRequestHeadersHost(CydiaStore::host());
    // Used only to observe: every navigation is allowed, and willNavigate sees the address before
    // the page loads.
    m_webView->decidePolicyForNavigationAction = [weak](const ui::NavigationAction& action) {
        if (auto self = weak.lock())
            self->willNavigate(action.url);
        return ui::NavigationPolicy::Allow;
    };
    m_webView->didStartNavigation = act(&CydiaStoreLoginController::didStartLoad);
    m_webView->didFinishNavigation = act(&CydiaStoreLoginController::didFinishLoad);
    m_webView->didFailNavigation = weakly(weak, [weak](CydiaStoreLoginController& self, const ZPError&) {
        self.updateHistoryButtons();
        self.navigationItem().setRightBarButtonItem(ui::BarButtonItem::withSystemItem(ui::SystemItem::Refresh, weakCall(weak, &CydiaStoreLoginController::refresh)));
    });
    // Comes last, because the user agent, the headers and the handlers must be in place for the
    // first request, which may already end at an account page.
    m_webView->loadRequest(m_url);
}

void CydiaStoreLoginController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    // The check covers a palette that arrives before loadView has made the web view.
    if (m_webView)
        m_webView->setBackgroundColor(palette->backgroundColor());
}

void CydiaStoreLoginController::refresh()
{
    m_webView->reload();
}

void CydiaStoreLoginController::goBack()
{
    m_webView->goBack();
}

void CydiaStoreLoginController::goForward()
{
    m_webView->goForward();
}

// Action of the Stop button that didStartLoad puts in place of Refresh.
void CydiaStoreLoginController::cancel()
{
    m_webView->stopLoading();
}

void CydiaStoreLoginController::dismiss()
{
    dismissViewControllerAnimated(true);
}

// Copies the web view's history state to the buttons and redraws the bar, if the controller sits
// in a navigation controller. Needs the buttons from viewDidLoad.
void CydiaStoreLoginController::updateHistoryButtons()
{
    m_backwardButton->enabled = m_webView->canGoBack();
    m_forwardButton->enabled = m_webView->canGoForward();
    if (auto navigation = navigationController())
        navigation->updateNavigationBar();
}

void CydiaStoreLoginController::didStartLoad()
{
    updateHistoryButtons();
    std::weak_ptr<CydiaStoreLoginController> weak = std::static_pointer_cast<CydiaStoreLoginController>(shared_from_this());
    navigationItem().setRightBarButtonItem(ui::BarButtonItem::withSystemItem(ui::SystemItem::Stop, weakCall(weak, &CydiaStoreLoginController::cancel)));
    // updateHistoryButtons redrew the bar before the Stop button was set, so it is redrawn once
    // more.
    if (auto navigation = navigationController())
        navigation->updateNavigationBar();
}

// Puts Refresh back and then decides from the final address whether to read the purchases. This
// happens on each finished account page, so one session can lead to several readings.
void CydiaStoreLoginController::didFinishLoad()
{
    updateHistoryButtons();
    std::weak_ptr<CydiaStoreLoginController> weak = std::static_pointer_cast<CydiaStoreLoginController>(shared_from_this());
    navigationItem().setRightBarButtonItem(ui::BarButtonItem::withSystemItem(ui::SystemItem::Refresh, weakCall(weak, &CydiaStoreLoginController::refresh)));
    if (auto navigation = navigationController())
        navigation->updateNavigationBar();
    // The address the page ended at, after any redirect: a store that sends a signed-out user
    // to its sign-in page never reaches here with an account address.
    const std::string loaded = m_webView->url();
    // Without a scheme the text matches both http and https, and as it is searched for inside the
    // address it also matches longer paths such as "/account/purchases".
    const std::string account = CydiaStore::authority() + "/account";
    if (loaded.find("://" + account) != std::string::npos)
        readPurchases();
}

// Looks for the address anywhere in the URL, so a query after "api/invalidate" does not matter.
// The sign-out is recorded as the navigation is requested, without waiting for the store's answer.
void CydiaStoreLoginController::willNavigate(const std::string& url)
{
    if (url.find(CydiaStore::location() + "api/invalidate") != std::string::npos)
        signedOut();
}

// Fetches the purchases page outside the web view, so the page on display stays as it is. The
// result comes back through purchasesPageRead on the main thread.
void CydiaStoreLoginController::readPurchases()
{
    URLRequest request = TessalineGetRequestWithString(CydiaStore::location() + "account/purchases");
    // The page's session goes with the request, so the store answers for the signed-in account.
    const std::string cookies = m_webView->cookieHeaderForURL(request.url);
    if (!cookies.empty())
        request.setValue(cookies, "Cookie");
    // Both time limits are 30 seconds, and the body may be at most 2 << 20 = 2097152 bytes.
    request.timeoutInterval = CydiaStore::kPageTimeout;
    request.timeoutIntervalForResource = CydiaStore::kPageTimeout;
    request.maximumResponseLength = CydiaStore::kMaximumPageLength;
    std::weak_ptr<CydiaStoreLoginController> weak = std::static_pointer_cast<CydiaStoreLoginController>(shared_from_this());
    // Compared with the response's address, not the requested one, which is how a redirect shows.
    // The scheme is left out, so http and https both count.
    const std::string expected = "://" + CydiaStore::authority() + "/account/purchases";
    URLSession::sharedSession()
        ->dataTaskWithRequest(std::move(request),
            [weak, expected](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
                // Only the purchases page itself counts, not a redirect to the sign-in page; and
                // only one that links a package (below), since a maintenance page answers 200 too.
                const bool signedIn = !error && response && response->statusCode == 200 && response->url.find(expected) != std::string::npos;
                std::vector<std::string> identifiers;
                // The page is searched in this callback, and only the finished list travels to the
                // main thread. For any other answer the list stays empty.
                if (signedIn)
                    identifiers = CydiaStore::purchasedIdentifiersInPage(data);
                performOnMainThread(weakly(weak, [signedIn, identifiers = std::move(identifiers)](CydiaStoreLoginController& self) mutable {
                    self.purchasesPageRead(signedIn, std::move(identifiers));
                }));
            })
        ->resume();
}

void CydiaStoreLoginController::purchasesPageRead(bool signedIn, std::vector<std::string> identifiers)
{
    // Counts every reading that came back, including failed ones, because it stands before the
    // early return.
    ++m_purchaseReads;
    // A page without a single package link says nothing about the account: the state stays.
    if (!signedIn || identifiers.empty())
        return;
    // Each reading stands on its own: nothing of an earlier account is applied again.
    m_purchaseIdentifiers = identifiers;
    // The member above took a copy, so the list can be moved on. Recording goes on in the
    // background; this method returns before the marks and the preference are written.
    CydiaStore::recordSignedIn(std::move(identifiers));
}

// Drops the identifiers of the last reading at once, while the stored marks and the signed-in
// preference are cleared later by recordSignedOut.
void CydiaStoreLoginController::signedOut()
{
    m_purchaseIdentifiers.clear();
    CydiaStore::recordSignedOut();
}

} // namespace tessaline
