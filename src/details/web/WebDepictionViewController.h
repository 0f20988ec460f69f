#pragma once
// A package shown through its repository's own web page: a native header (icon, name,
// maintainer, size, version, section, get and share buttons) above a web view that is as tall
// as its page and scrolls with the screen. The page is asked for with the device's
// identification headers and a user agent that tells it whether the palette is dark or light.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/WebView.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaline {

class WebDepictionViewController : public ZPPalettedViewController {
public:
    static constexpr const char* kUserAgentBase = "Telesphoreo APT-HTTP/1.0.592";
    static constexpr const char* kOwnPackageIdentifier = "me.quorvan.tessaline";
    static constexpr double kIconSize = 80;
    static constexpr double kIconCornerRadius = 20;
    static constexpr double kButtonsBelowMaintainer = 30;
    static constexpr double kGetButtonPadding = 34;
    static constexpr double kGetButtonTitleFontSize = 13;
    // The height the web view has before its page reports one.
    static constexpr double kPlaceholderHeight = 300;
    // A page reporting a larger height (or growing with its view) stops here and scrolls itself.
    static constexpr double kMaximumWebViewHeight = 20000;

    WebDepictionViewController();
    ~WebDepictionViewController() override;

    void setWebsiteURL(const std::string& url) { m_websiteURL = url; }
    void setPackageIdentifier(const std::string& identifier) { m_packageIdentifier = identifier; }
    void setIsPresented(bool presented) { m_isPresented = presented; }
    void setViewTitle(const std::string& title) { m_viewTitle = title; }
    const std::string& websiteURL() const { return m_websiteURL; }
    const std::string& packageIdentifier() const { return m_packageIdentifier; }
    bool isPresented() const { return m_isPresented; }
    const std::string& viewTitle() const { return m_viewTitle; }

    void getPackage(const std::shared_ptr<ui::Button>& sender);
    void presentOptions(const std::shared_ptr<ui::Button>& sender, const ui::GestureRecognizer* gesture = nullptr);
    void sharePackage();
    void openInSafari();
    void dismissVC();
    void setModeForRequest();

    // The request's header fields as the page's host receives them (the agent included).
    const std::map<std::string, std::string>& requestHeaders() const { return m_requestHeaders; }
    std::string requestUserAgent() const { return m_userAgent; }
    int pageLoads() const { return m_pageLoads; }

    std::shared_ptr<ui::ImageView> iconView() const { return m_iconView; }
    std::shared_ptr<ui::Label> nameLbl() const { return m_nameLbl; }
    std::shared_ptr<ui::Label> maintainerLbl() const { return m_maintainerLbl; }
    std::shared_ptr<ui::Button> getBtn() const { return m_getBtn; }
    std::shared_ptr<ui::Button> shareBtn() const { return m_shareBtn; }
    std::shared_ptr<ui::Label> sizeLbl() const { return m_sizeLbl; }
    std::shared_ptr<ui::Label> versionLbl() const { return m_versionLbl; }
    std::shared_ptr<ui::Label> categoryLbl() const { return m_categoryLbl; }
    std::shared_ptr<ui::Label> packageSizeLbl() const { return m_packageSizeLbl; }
    std::shared_ptr<ui::Label> packageVersionLbl() const { return m_packageVersionLbl; }
    std::shared_ptr<ui::Label> packageCategoryLbl() const { return m_packageCategoryLbl; }
    std::shared_ptr<ui::ProgressView> progressView() const { return m_progressView; }
    std::shared_ptr<ui::View> placeholderView() const { return m_placeholderView; }
    // The line shown in place of the page when the depiction's address is no web address.
    std::shared_ptr<ui::Label> noAddressLabel() const { return m_noAddressLbl; }
    std::shared_ptr<ui::View> webViewContainer() const { return m_webViewContainer; }
    std::shared_ptr<ui::ScrollView> scrollView() const { return m_scrollView; }
    std::shared_ptr<ui::WebView> webView() const { return m_webView; }
    double getBtnWidth() const { return m_getBtnWidth; }
    double webViewContainerHeight() const { return m_webViewContainerHeight; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    void layout();
    void updateGetButtonTitle();
    void loadRequest();
    void progressChanged(double progress);
    void contentHeightChanged(double height);

    std::string m_websiteURL;
    std::string m_packageIdentifier;
    bool m_isPresented = false;
    std::string m_viewTitle;

    bool m_requestBuilt = false;
    std::map<std::string, std::string> m_requestHeaders;
    std::string m_userAgent;
    bool m_firstAppear = true;
    int m_pageLoads = 0;
    double m_getBtnWidth = kGetButtonPadding;
    double m_webViewContainerHeight = kPlaceholderHeight;
    bool m_hapticPressAdded = false;

    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<ui::View> m_contentView;
    std::shared_ptr<ui::ImageView> m_iconView;
    std::shared_ptr<ui::Label> m_nameLbl;
    std::shared_ptr<ui::Label> m_maintainerLbl;
    std::shared_ptr<ui::Button> m_getBtn;
    std::shared_ptr<ui::Button> m_shareBtn;
    std::shared_ptr<ui::Label> m_sizeLbl;
    std::shared_ptr<ui::Label> m_versionLbl;
    std::shared_ptr<ui::Label> m_categoryLbl;
    std::shared_ptr<ui::Label> m_packageSizeLbl;
    std::shared_ptr<ui::Label> m_packageVersionLbl;
    std::shared_ptr<ui::Label> m_packageCategoryLbl;
    std::shared_ptr<ui::ProgressView> m_progressView;
    std::shared_ptr<ui::View> m_placeholderView;
    std::shared_ptr<ui::Label> m_noAddressLbl;
    std::shared_ptr<ui::View> m_webViewContainer;
    std::shared_ptr<ui::WebView> m_webView;
    ObserverToken m_queueStateObserver;
};

} // namespace tessaline
