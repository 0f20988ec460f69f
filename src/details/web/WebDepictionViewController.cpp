/*
 * Shows one package's page: a native header with icon, names, buttons and a row of facts, and
 * below it the web page at m_websiteURL. Loading the view builds the empty parts, viewDidLoad
 * prepares the request headers, each viewWillAppear fills the header from the package database,
 * and the first viewDidAppear creates the web view and starts the load. From then on the web view
 * reports progress and content height, and the height feeds back into layout(), which places
 * everything and sizes the scroll area. A null m_webView therefore means the page has not been
 * asked for yet, and several methods branch on that. Handlers hold the screen weakly, so a late
 * callback cannot keep it alive.
 */
#include "details/web/WebDepictionViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"
#include "kit/ZPSharedParts.h"

#include "kit/extensions/ZPGetButton.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "details/web/WebViewViewController.h"
#include "details/web/ZPWebNavigation.h"
#include "framework/ZPPlatform.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/image/Image.h"
#include "platform/ui/Gesture.h"
#include "kit/cells/RowIcons.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace tessaline {

namespace {

// The leading whole number of a text, as the platform's integer reading of a string does:
// leading spaces and a sign, then digits; anything else ends it. Saturates instead of overflowing.
long long integerValue(const std::string& text)
{
    // The cast to unsigned char matters: std::isspace and std::isdigit are undefined for negative
    // char values, which bytes above 127 can be. For example "  -45 kB" gives -45, while "abc" and
    // an empty text give 0.
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    long long value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        // Tested before multiplying, because signed overflow is undefined. With value
        // 922337203685477580, a next digit 7 still fits and gives exactly the maximum, while 8
        // lowers the limit to 922337203685477579 and saturates.
        const int digit = text[at] - '0';
        if (value > (std::numeric_limits<long long>::max() - digit) / 10)
            return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// Takes the first entry of the user's language list, then the system language, then "en". The list
// counts only if its first entry is a non-empty string; later entries are not tried.
std::string preferredLanguage()
{
    const Value chosen = UserDefaults::standard().objectForKey("AppleLanguages");
    if (const auto* languages = chosen.array(); languages && !languages->empty() && languages->front().isString()
        && !languages->front().stringValue().empty())
        return languages->front().stringValue();
    return LocalizedBundle::systemLanguage().value_or("en");
}

std::shared_ptr<ui::Label> makeLabel(const ui::Font& font)
{
    auto label = std::make_shared<ui::Label>();
    label->setFont(font);
    return label;
}

} // namespace

WebDepictionViewController::WebDepictionViewController() = default;

WebDepictionViewController::~WebDepictionViewController()
{
    // Leaving before the first appearance: no web view, nothing to stop hearing.
    if (m_webView) {
        // The web view is shared and may outlive this screen, so its handlers are detached here
        // rather than left to the web view's own end.
        m_webView->onProgress = nullptr;
        m_webView->onContentHeightChanged = nullptr;
        m_webView->onNewWindowRequest = nullptr;
        m_webView->decidePolicyForNavigationAction = nullptr;
    }
}

// Builds the view tree without package data. The base class goes first because view() is used
// right after it, and shared_from_this() below requires the screen to be owned by a shared_ptr
// already.
void WebDepictionViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto scroll = std::make_shared<ui::ContentScrollView>();
    m_scrollView = scroll;
    m_contentView = scroll->contentView();
    view()->addSubview(m_scrollView);

    m_iconView = std::make_shared<ui::ImageView>();
    m_iconView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_nameLbl = makeLabel(ui::Font::boldSystemFontOfSize(24));
    // One line that ends in an ellipsis: a long name never reaches down into the maintainer line.
    m_nameLbl->setNumberOfLines(1);
    m_maintainerLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_getBtn = std::make_shared<ui::Button>();
    m_getBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(kGetButtonTitleFontSize));
    m_shareBtn = std::make_shared<ui::Button>();
    m_shareBtn->setTitle(ZPLocalizedString("Share"));
    m_shareBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(kGetButtonTitleFontSize));
    m_sizeLbl = makeLabel(ui::Font::boldSystemFontOfSize(17));
    m_sizeLbl->setText(ZPLocalizedString("Size"));
    m_versionLbl = makeLabel(ui::Font::boldSystemFontOfSize(17));
    m_versionLbl->setText(ZPLocalizedString("Version"));
    m_categoryLbl = makeLabel(ui::Font::boldSystemFontOfSize(17));
    m_categoryLbl->setText(ZPLocalizedString("Category"));
    m_packageSizeLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_packageVersionLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_packageCategoryLbl = makeLabel(ui::Font::systemFontOfSize(15));
    for (const auto& label : { m_sizeLbl, m_versionLbl, m_categoryLbl, m_packageSizeLbl, m_packageVersionLbl, m_packageCategoryLbl })
        label->setTextAlignment(ui::TextAlignment::Center);
    m_progressView = std::make_shared<ui::ProgressView>();
    // Invisible until progressChanged() receives its first report.
    m_progressView->setAlpha(0);
    // The container stays empty until viewDidAppear() puts the web view in it; meanwhile the
    // placeholder takes up its place in layout().
    m_webViewContainer = std::make_shared<ui::View>();
    m_placeholderView = std::make_shared<ui::View>();
    // The vector's element type is spelled out because the parts have different view classes, and
    // a bare braced list could not deduce a common one.
    for (const auto& part : std::vector<std::shared_ptr<ui::View>> { m_iconView, m_nameLbl, m_maintainerLbl, m_getBtn, m_shareBtn, m_sizeLbl,
             m_versionLbl, m_categoryLbl, m_packageSizeLbl, m_packageVersionLbl, m_packageCategoryLbl, m_webViewContainer, m_placeholderView,
             m_progressView })
        m_contentView->addSubview(part);
    // A depiction address that is no web address leaves no blank page: a line says why.
    m_noAddressLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_noAddressLbl->setNumberOfLines(0);
    m_noAddressLbl->setTextAlignment(ui::TextAlignment::Center);
    m_noAddressLbl->setText(ZPLocalizedString("This package's page has no web address that can be opened."));
    m_contentView->addSubview(m_noAddressLbl);

    // The screen owns these buttons and they own their handlers, so a strong pointer here would
    // form a cycle and the screen would never be destroyed.
    std::weak_ptr<WebDepictionViewController> weak = std::static_pointer_cast<WebDepictionViewController>(shared_from_this());
    // The button is passed on as the sender so that getPackage() recognises it and plays the press
    // animation.
    m_getBtn->addTarget(ui::ControlEvent::TouchUpInside, weakly(weak, [](WebDepictionViewController& screen) {
        screen.getPackage(screen.m_getBtn);
    }));
    m_shareBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &WebDepictionViewController::sharePackage));
    view()->layoutHandler = weakCall(weak, &WebDepictionViewController::layout);
}

// Places every part from the current bounds, texts, button width and page height, going downwards
// with each row derived from the one above. It keeps no state of its own, so it can be called
// again whenever one of those inputs changes.
void WebDepictionViewController::layout()
{
    const ui::Rect bounds = view()->bounds();
    const double width = bounds.width;
    const double margin = 20;
    m_scrollView->setFrame(bounds);
    m_iconView->setFrame({ margin, margin, kIconSize, kIconSize });
    const double textX = margin + kIconSize + 16;
    const double textWidth = std::max(0.0, width - textX - margin);
    // The height follows the font, which viewWillAppear() may change, and is capped at 60 points.
    // On a very narrow view textWidth is 0 rather than negative.
    const double nameHeight = std::min(m_nameLbl->sizeThatFits({ textWidth, 0 }).height, 60.0);
    m_nameLbl->setFrame({ textX, margin, textWidth, nameHeight });
    // viewWillAppear() chooses one or two lines; each takes 20 points, so the label is 20 or 40
    // high and the buttons move down with it.
    const double maintainerLines = m_maintainerLbl->numberOfLines() == 2 ? 2 : 1;
    const double maintainerHeight = 20 * maintainerLines;
    m_maintainerLbl->setFrame({ textX, margin + nameHeight + 2, textWidth, maintainerHeight });
    // The buttons stand below the maintainer label.
    const double buttonsY = std::max(margin + nameHeight + 2 + maintainerHeight + kButtonsBelowMaintainer - 20, margin + kIconSize - 28);
    m_getBtn->setFrame({ textX, buttonsY, m_getBtnWidth, 28 });
    m_shareBtn->setFrame({ textX + m_getBtnWidth + 10, buttonsY, 70, 28 });
    const double infoY = std::max(buttonsY + 28, margin + kIconSize) + 20;
    // Three equal columns between the margins: a width of 400 gives (400 - 40) / 3 = 120, so they
    // start at 20, 140 and 260.
    const double column = std::max(0.0, (width - 2 * margin) / 3);
    const std::shared_ptr<ui::Label> captions[] = { m_sizeLbl, m_versionLbl, m_categoryLbl };
    const std::shared_ptr<ui::Label> values[] = { m_packageSizeLbl, m_packageVersionLbl, m_packageCategoryLbl };
    for (int i = 0; i < 3; ++i) {
        captions[i]->setFrame({ margin + i * column, infoY, column, 22 });
        values[i]->setFrame({ margin + i * column, infoY + 24, column, 20 });
    }
    // The page starts 60 points below infoY: 24 down to the values, 20 for their height and a gap
    // of 16.
    const double pageY = infoY + 24 + 20 + 16;
    m_progressView->setFrame({ 0, pageY - 2, width, 2 });
    m_webViewContainer->setFrame({ 0, pageY, width, m_webViewContainerHeight });
    // Until the page is there, the placeholder holds the space below the header.
    m_placeholderView->setFrame({ 0, pageY, width, m_webView ? 0 : std::max(kPlaceholderHeight, bounds.height - pageY) });
    m_placeholderView->setHidden(m_webView != nullptr);
    if (m_webView)
        m_webView->setFrame(m_webViewContainer->bounds());
    // The same test decides in loadRequest() whether anything is loaded, so the explanatory line
    // appears exactly when no load is made.
    const bool usable = ZPIsWebAddress(m_websiteURL);
    m_noAddressLbl->setHidden(usable);
    m_webViewContainer->setHidden(!usable);
    if (!usable) {
        const double textWidth = std::max(0.0, width - 2 * margin);
        m_noAddressLbl->setFrame({ margin, pageY + 24, textWidth, m_noAddressLbl->sizeThatFits({ textWidth, 1e6 }).height });
        // Overrides the height set above, so the placeholder takes no space beside the explanatory
        // line. This has to stay after the general placement.
        m_placeholderView->setFrame({ 0, pageY, width, 0 });
    }
    const double contentHeight = !usable ? m_noAddressLbl->frame().maxY() + 24
                                         : pageY + (m_webView ? m_webViewContainerHeight : m_placeholderView->frame().height);
    // The content view is placed at the negated scroll offset, so a new layout while the user is
    // scrolled down does not jump to the top. At an offset of 150 its y is -150.
    const ui::Point offset = m_scrollView->contentOffset();
    m_contentView->setFrame({ -offset.x, -offset.y, width, contentHeight });
    m_scrollView->setContentSize({ width, contentHeight });
}

void WebDepictionViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setOverrideLargeTitles(true);
    m_firstAppear = true;

    // The request: built once, every header in place before the mode is applied.
    m_requestHeaders.clear();
    // Without a device identifier both headers are left out rather than sent empty.
    if (const auto udid = ZPPlatform::deviceUDID()) {
        m_requestHeaders["X-Cydia-ID"] = *udid;
        m_requestHeaders["X-Unique-ID"] = *udid;
    }
    m_requestHeaders["X-Firmware"] = ZPPlatform::firmwareVersion();
    m_requestHeaders["X-Machine"] = ZPPlatform::deviceModelID();
    m_requestHeaders["Payment-Provider"] = "API";
    m_requestHeaders["Accept-Language"] = preferredLanguage();
    // Opens the guard in setModeForRequest(), which a palette change could otherwise pass while
    // the headers are still incomplete. The call below only completes the headers, because the web
    // view does not exist until the first appearance.
    m_requestBuilt = true;
    setModeForRequest();

    std::weak_ptr<WebDepictionViewController> weak = std::static_pointer_cast<WebDepictionViewController>(shared_from_this());
    if (m_isPresented)
        navigationItem().setLeftBarButtonItem(ui::BarButtonItem::withTitle(ZPLocalizedString("Close"), weakCall(weak, &WebDepictionViewController::dismissVC)));
    navigationItem().setRightBarButtonItem(ui::BarButtonItem::withTitle(ZPLocalizedString("Open in Safari"), weakCall(weak, &WebDepictionViewController::openInSafari)));

    // The get button follows the package through the queue.
    if (!m_packageIdentifier.empty())
        m_queueStateObserver = ObserverToken(
            NotificationCenter::defaultCenter().addObserver(ZPUpdateQueueStateNotificationName(m_packageIdentifier), [weak](const Notification&) {
                performOnMainThread(weakCall(weak, &WebDepictionViewController::updateGetButtonTitle));
            }));
    layout();
}

// Brings the user agent and the "Dark" header in line with the current palette, and reloads if a
// page is already on screen. Before the first appearance it only prepares the values, and
// viewDidAppear() does the loading.
void WebDepictionViewController::setModeForRequest()
{
    if (!m_requestBuilt)
        return;
    m_userAgent = std::string(kUserAgentBase) + (isDarkMode() ? " Dark" : " Light");
    if (isDarkMode())
        m_requestHeaders["Dark"] = "TRUE";
    else
        m_requestHeaders.erase("Dark");
    m_requestHeaders["User-Agent"] = m_userAgent;
    if (m_webView)
        loadRequest();
}

// Requires m_webView; both callers make sure of it. Headers and their host are set before the load
// so that they apply to the page's first request.
void WebDepictionViewController::loadRequest()
{
    // Works on a copy: the user agent is set through its own call below, while m_requestHeaders
    // keeps the full set for the next load.
    auto headers = m_requestHeaders;
    headers.erase("User-Agent");
    m_webView->setCustomUserAgent(m_userAgent);
    // The identification goes to the depiction's own host only, never to the page's
    // third-party resources; an address without a host gets it nowhere.
    const std::string host = ZPHostOfURL(m_websiteURL);
    m_webView->setRequestHeadersHost(host);
    m_webView->setRequestHeaders(host.empty() ? std::map<std::string, std::string>() : std::move(headers));
    if (!ZPIsWebAddress(m_websiteURL))
        return;
    ++m_pageLoads;
    m_webView->loadRequest(m_websiteURL);
}

// Touches views created in loadView(), so it must not run before them.
void WebDepictionViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    m_webViewContainer->setBackgroundColor(palette->backgroundColor());
    m_placeholderView->setBackgroundColor(palette->backgroundColor());
    m_noAddressLbl->setTextColor(palette->secondaryTextColor());
    m_nameLbl->setTextColor(palette->primaryTextColor());
    m_maintainerLbl->setTextColor(palette->secondaryTextColor());
    for (const auto& label : { m_sizeLbl, m_versionLbl, m_categoryLbl })
        label->setTextColor(palette->secondaryTextColor());
    for (const auto& label : { m_packageSizeLbl, m_packageVersionLbl, m_packageCategoryLbl })
        label->setTextColor(palette->primaryTextColor());
    for (const auto& button : { m_getBtn, m_shareBtn }) {
        button->setBackgroundColor(palette->getButtonBackgoundColor());
        button->setTitleColor(palette->getButtonTextColor());
    }
    m_progressView->progressTintColor = palette->tintColor();
    m_progressView->trackTintColor = ui::Color::clearColor();
    // Crossing between light and dark asks for the page again in the other mode.
    if (didLastPaletteChangeUpdateDarkmode())
        setModeForRequest();
}

// Runs on every appearance and reads the package afresh, so changes made elsewhere show on return.
// A package that is not found gives empty texts and a size of 0.
void WebDepictionViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(m_packageIdentifier);
    RowIcons::showPackageIcon(m_iconView, m_packageIdentifier, { kIconSize, kIconSize });
    m_nameLbl->setText(package ? package->name.value_or("") : "");
    m_maintainerLbl->setText(package ? package->maintainer.value_or("") : "");
    const long long size = package && package->size ? integerValue(*package->size) : 0;
    // Negative sizes become 0 before the cast, as -1 turned into an unsigned 64-bit number would
    // read 18446744073709551615 bytes.
    m_packageSizeLbl->setText(byteCountString(static_cast<std::uint64_t>(std::max(0LL, size))));
    m_packageVersionLbl->setText(package ? package->version.value_or("") : "");
    m_packageCategoryLbl->setText(package ? package->category.value_or("") : "");

    m_iconView->setCornerRadius(kIconCornerRadius);
    const auto shownIn = window();
    // Outside a window the default window height stands in for the screen's height.
    const double screenHeight = shownIn ? shownIn->frame().height : ui::Window::kDefaultHeight;
    const bool smallScreen = screenHeight == 568 || screenHeight == 480;
    if (smallScreen) {
        m_nameLbl->setFont(ui::Font::boldSystemFontOfSize(22));
        for (const auto& label : { m_sizeLbl, m_versionLbl, m_categoryLbl })
            label->setFont(ui::Font::boldSystemFontOfSize(15));
    } else if (m_nameLbl->sizeThatFits({ std::max(1.0, m_nameLbl->frame().width), 0 }).height <= 43) {
        m_maintainerLbl->setNumberOfLines(2);
        m_maintainerLbl->setAdjustsFontSizeToFitWidth(false);
    } else {
        m_maintainerLbl->setNumberOfLines(1);
        m_maintainerLbl->setAdjustsFontSizeToFitWidth(true);
    }
    // Fonts and line counts were changed above, so the frames are recomputed before the radii are
    // read from them. A button 28 points high gets a radius of 14, which rounds its ends fully.
    layout();
    m_getBtn->setCornerRadius(m_getBtn->frame().height / 2);
    m_shareBtn->setCornerRadius(m_shareBtn->frame().height / 2);

    // This method runs on each appearance; the flag keeps a second recognizer from being added,
    // which would open the options twice for one press.
    if (!m_hapticPressAdded) {
        m_hapticPressAdded = true;
        std::weak_ptr<WebDepictionViewController> weak = std::static_pointer_cast<WebDepictionViewController>(shared_from_this());
        GetButton::addTarget(*m_getBtn, weakly(weak, [](WebDepictionViewController& screen, ui::GestureRecognizer& recognizer) {
            screen.presentOptions(screen.m_getBtn, &recognizer);
        }));
    }
    // The application offers only its own update.
    m_getBtn->setHidden(m_packageIdentifier == kOwnPackageIdentifier && !(package && package->isUpdated.value_or(false)));
    updateGetButtonTitle();
}

// Chooses the button's title from the package's state, then animates the button to the title's
// width. It always goes through the main thread and looks the package up there, so it uses the
// state at that moment and callers need not care which thread they are on.
void WebDepictionViewController::updateGetButtonTitle()
{
    std::weak_ptr<WebDepictionViewController> weak = std::static_pointer_cast<WebDepictionViewController>(shared_from_this());
    performOnMainThread([weak] {
        auto screen = weak.lock();
        if (!screen || !screen->m_getBtn)
            return;
        const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(screen->m_packageIdentifier);
        std::string title;
        // The order decides when several states hold: a queued update reads QUEUED, and an
        // installed package with an update that is held back reads UNINSTALL, not UPDATE. The
        // price is reached only for packages that are not installed.
        if (package && package->isInTheQueue.value_or(false))
            title = ZPLocalizedString("QUEUED");
        else if (package && package->isUpdated.value_or(false) && !package->isHeld.value_or(false))
            title = ZPLocalizedString("UPDATE");
        else if (package && package->isInstalled.value_or(false))
            title = ZPLocalizedString("UNINSTALL");
        else if (!package || !package->isFree())
            title = package ? package->price.value_or("") : std::string(); // a missing package counts as paid, without a price
        else
            title = ZPLocalizedString("GET");
        screen->m_getBtn->setTitle(title);
        // A throwaway label with the button's title font measures the text, so the target width is
        // known before the button itself changes.
        ui::Label measure;
        measure.setFont(ui::Font::boldSystemFontOfSize(kGetButtonTitleFontSize));
        measure.setText(title);
        const double width = measure.sizeThatFits({ 0, 0 }).width;
        // This layout still uses the old m_getBtnWidth, so the animation below starts from settled
        // frames and moves only what the new width changes.
        screen->layout();
        ui::animate(0.3, [screen, width] {
            screen->m_getBtnWidth = width + kGetButtonPadding;
            screen->layout();
        });
    });
}

void WebDepictionViewController::viewDidAppear(bool animated)
{
    ZPPalettedViewController::viewDidAppear(animated);
    // Coming back from another screen keeps the loaded page, with its scroll position, instead of
    // making a new web view.
    if (!m_firstAppear)
        return;
    m_firstAppear = false;
    m_webView = std::make_shared<ui::WebView>();
    // The page is as tall as its content: the screen scrolls, the page moves with it.
    m_webView->setScrollsWithEnclosingView(true);
    std::weak_ptr<WebDepictionViewController> weak = std::static_pointer_cast<WebDepictionViewController>(shared_from_this());
    // A link for a new window is followed in this view; no second view is ever made.
    ZPConfineWebViewNavigation(m_webView);
    // The handlers are attached and the view is placed before loadRequest(), so the earliest
    // progress and height reports are not missed.
    m_webView->onProgress = weakCall(weak, &WebDepictionViewController::progressChanged);
    m_webView->onContentHeightChanged = weakCall(weak, &WebDepictionViewController::contentHeightChanged);
    m_webViewContainer->addSubview(m_webView);
    m_webView->setFillsSuperview(true);
    // With m_webView now set, this layout hides the placeholder and gives the web view its frame.
    layout();
    loadRequest();
}

// Shows the bar for every report and, once the load reaches 1.0, fades it out after a short wait.
void WebDepictionViewController::progressChanged(double progress)
{
    m_progressView->setAlpha(1);
    m_progressView->setProgress(static_cast<float>(progress), true);
    if (progress < 1.0)
        return;
    std::weak_ptr<WebDepictionViewController> weak = std::static_pointer_cast<WebDepictionViewController>(shared_from_this());
    performAfterWithBlock(0.3 * ui::animationDurationScale(), [weak] {
        auto screen = weak.lock();
        // Another load may have begun during the wait. If it has reported, say, 0.1 by now, the
        // bar stays, and that load's own completion will fade it.
        if (!screen || screen->m_progressView->progress() < 1.0f)
            return;
        ui::animate(0.3, [screen] { screen->m_progressView->setAlpha(0); }, weakly(weak, [](WebDepictionViewController& screen, bool) {
            // Reset only after the fade, without animation, so the user does not see the bar run
            // backwards and the next load starts from zero.
            screen.m_progressView->setProgress(0, false);
        }));
    });
}

// Takes the height the page reports, limited to the range from 0 to kMaximumWebViewHeight, and
// lays the screen out again.
void WebDepictionViewController::contentHeightChanged(double height)
{
    const double clamped = std::clamp(height, 0.0, kMaximumWebViewHeight);
    // layout() resizes the web view, which can make it report its height again; stopping on an
    // unchanged value ends that circle.
    if (clamped == m_webViewContainerHeight)
        return;
    m_webViewContainerHeight = clamped;
    layout();
}

// The animation is for this screen's own button; other senders, or none, still queue the package.
// Nothing is queued while there is no navigator.
void WebDepictionViewController::getPackage(const std::shared_ptr<ui::Button>& sender)
{
    if (sender && sender == m_getBtn)
        GetButton::animateButton(*sender);
    if (auto navigator = ZPNavigator::shared())
        navigator->queuePackage(m_packageIdentifier, std::nullopt, sender);
}

// Serves both a gesture and a direct call. A gesture reports several states during one press, so
// only Began opens the options; without a gesture the call counts as a tap and animates the
// button.
void WebDepictionViewController::presentOptions(const std::shared_ptr<ui::Button>& sender, const ui::GestureRecognizer* gesture)
{
    if (gesture && gesture->state() != ui::GestureState::Began)
        return;
    if (!gesture && sender)
        GetButton::animateButton(*sender);
    if (auto navigator = ZPNavigator::shared())
        navigator->presentPackageOptions(m_packageIdentifier);
}

void WebDepictionViewController::sharePackage()
{
    if (auto navigator = ZPNavigator::shared())
        navigator->sharePackage(m_packageIdentifier);
}

void WebDepictionViewController::openInSafari()
{
    // The phone's in-app browser sheet: our browser, presented, with no device headers.
    auto browser = std::make_shared<WebViewViewController>();
    // A screen without a title of its own shows the address instead, so the browser's title is
    // empty only if both are.
    browser->setViewTitle(m_viewTitle.empty() ? m_websiteURL : m_viewTitle);
    browser->setWebsiteURL(m_websiteURL);
    browser->setIsPresented(true);
    presentViewController(ui::NavigationController::withRoot(browser), true);
}

// Reached from the Close button, which viewDidLoad() adds only when the screen was presented.
void WebDepictionViewController::dismissVC()
{
    dismissViewControllerAnimated(true);
}

} // namespace tessaline
