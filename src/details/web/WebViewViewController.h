#pragma once
// The in-app browser: one web address with its title, a progress bar while the page loads and
// a button that hands the starting address to the desktop's browser. Pushed by screens, or
// presented in a navigation controller (then with a "Close" item) by the application delegate.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Controls.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <string>

namespace tessaline {

class WebViewViewController : public ZPPalettedViewController {
public:
    static constexpr double kProgressBarHeight = 2;
    // Appended to the engine's agent, as the phone's browser named itself.
    static constexpr const char* kApplicationNameForUserAgent = "Version/8.0.2 Safari/600.2.5";

    WebViewViewController();
    ~WebViewViewController() override;

    void setViewTitle(const std::string& title);
    void setWebsiteURL(const std::string& url) { m_websiteURL = url; }
    void setIsPresented(bool presented) { m_isPresented = presented; }
    const std::string& viewTitle() const { return m_viewTitle; }
    const std::string& websiteURL() const { return m_websiteURL; }
    bool isPresented() const { return m_isPresented; }
    bool firstAppear() const { return m_firstAppear; }

    void dismissVC();
    // The starting address, not the page shown now.
    void openInSafari();

    std::shared_ptr<ui::ProgressView> progressView() const { return m_progressView; }
    std::shared_ptr<ui::WebView> webView() const { return m_webView; }
    // Whether the web view has the whole screen (the progress bar has faded out).
    bool webViewFillsView() const { return m_webViewFills; }

    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    void layout();
    void progressChanged(double progress);
    ui::Rect webViewFrameBelowProgress();

    std::string m_viewTitle;
    std::string m_websiteURL;
    bool m_isPresented = false;
    bool m_firstAppear = true;
    bool m_webViewFills = false;
    std::shared_ptr<ui::ProgressView> m_progressView;
    std::shared_ptr<ui::WebView> m_webView;
};

} // namespace tessaline
