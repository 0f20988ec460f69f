/*
 * Shows one web address in a web view under a thin progress bar. The first appearance creates the
 * web view, confines its navigation and starts the load; the engine's progress reports then drive
 * the bar. A flag shared by the progress and layout code decides whether the page sits below the
 * bar or takes the whole screen.
 */
#include "details/web/WebViewViewController.h"

#include "details/web/ZPWebNavigation.h"
#include "framework/callbacks/WeakCall.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/ui/ExternalURL.h"

namespace tessaline {

WebViewViewController::WebViewViewController() = default;

WebViewViewController::~WebViewViewController()
{
    // The engine may still report progress while the view goes: it must reach no one.
    if (m_webView) {
        // The web view is shared through webView(), so it can outlive this screen. It is null when
        // the screen never appeared.
        m_webView->onProgress = nullptr;
        m_webView->onNewWindowRequest = nullptr;
        m_webView->decidePolicyForNavigationAction = nullptr;
    }
}

void WebViewViewController::setViewTitle(const std::string& title)
{
    m_viewTitle = title;
    // Before loading, the title is only stored; viewDidLoad applies it.
    if (isViewLoaded())
        setTitle(title);
}

void WebViewViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_progressView = std::make_shared<ui::ProgressView>();
    view()->addSubview(m_progressView);
    std::weak_ptr<WebViewViewController> weak = std::static_pointer_cast<WebViewViewController>(shared_from_this());
    view()->layoutHandler = weakCall(weak, &WebViewViewController::layout);
}

void WebViewViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setTitle(m_viewTitle);
    m_firstAppear = true;
    std::weak_ptr<WebViewViewController> weak = std::static_pointer_cast<WebViewViewController>(shared_from_this());
    // Read once here: setIsPresented must come before the view loads to have an effect on the
    // button.
    if (m_isPresented)
        navigationItem().setLeftBarButtonItem(ui::BarButtonItem::withTitle(ZPLocalizedString("Close"), weakCall(weak, &WebViewViewController::dismissVC)));
    navigationItem().setRightBarButtonItem(ui::BarButtonItem::withTitle(ZPLocalizedString("Open in Safari"), weakCall(weak, &WebViewViewController::openInSafari)));
    layout();
}

// Reads the bar's frame, so layout places the bar first. A 320 by 480 view with a bar 2 high gives
// { 0, 2, 320, 478 }; the clamp keeps the height from going negative while the view has no size.
ui::Rect WebViewViewController::webViewFrameBelowProgress()
{
    const ui::Rect bounds = view()->bounds();
    const ui::Rect bar = m_progressView->frame();
    return { 0, bar.y + bar.height, bounds.width, std::max(0.0, bounds.height - bar.height) };
}

void WebViewViewController::layout()
{
    const ui::Rect bounds = view()->bounds();
    m_progressView->setFrame({ 0, 0, bounds.width, kProgressBarHeight });
    // Layout can run before the first appearance, when there is no web view yet.
    if (m_webView)
        m_webView->setFrame(m_webViewFills ? bounds : webViewFrameBelowProgress());
}

void WebViewViewController::viewDidAppear(bool animated)
{
    ZPPalettedViewController::viewDidAppear(animated);
    // Coming back to the screen keeps the page already loaded.
    if (!m_firstAppear)
        return;
    m_firstAppear = false;
    m_webView = std::make_shared<ui::WebView>();
    m_webView->setApplicationNameForUserAgent(kApplicationNameForUserAgent);
    m_webView->setFrame(webViewFrameBelowProgress());
    std::weak_ptr<WebViewViewController> weak = std::static_pointer_cast<WebViewViewController>(shared_from_this());
    // Set before the load, so that the first navigation is judged too.
    ZPConfineWebViewNavigation(m_webView);
    m_webView->onProgress = weakCall(weak, &WebViewViewController::progressChanged);
    view()->addSubview(m_webView);
    // Without a web address the view stays empty.
    if (ZPIsWebAddress(m_websiteURL))
        m_webView->loadRequest(m_websiteURL);
}

void WebViewViewController::progressChanged(double progress)
{
    // A later navigation in the same view brings the faded bar back and moves the page below it
    // again.
    m_progressView->setAlpha(1);
    m_webViewFills = false;
    layout();
    m_progressView->setProgress(static_cast<float>(progress), true);
    if (progress < 1.0)
        return;
    std::weak_ptr<WebViewViewController> weak = std::static_pointer_cast<WebViewViewController>(shared_from_this());
    performAfterWithBlock(0.3 * ui::animationDurationScale(), [weak] {
        auto screen = weak.lock();
        // Another load may have begun during the delay: after 1.0, a report of 0.1 leaves the bar
        // below 1 and cancels this fade.
        if (!screen || screen->m_progressView->progress() < 1.0f)
            return;
        // The frame changes inside the animation, so the page grows into the bar's space as the
        // bar fades.
        ui::animate(0.3, [screen] {
            screen->m_progressView->setAlpha(0);
            screen->m_webViewFills = true;
            screen->layout();
        }, weakly(weak, [](WebViewViewController& screen, bool) {
            screen.m_progressView->setProgress(0, false);
        }));
    });
}

void WebViewViewController::dismissVC()
{
    dismissViewControllerAnimated(true);
}

void WebViewViewController::openInSafari()
{
    ui::openExternalURL(m_websiteURL);
}

void WebViewViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    m_progressView->progressTintColor = palette->tintColor();
    m_progressView->trackTintColor = ui::Color::clearColor();
}

} // namespace tessaline
