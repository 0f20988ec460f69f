#pragma once
// The Cydia store's own account pages in a web view. Once an account page has loaded, the
// account's purchases page is read with the page's cookies: the packages it links to are marked
// as bought and the user is recorded as signed in; following the store's sign-out link clears
// both. The browser identity goes with every request; the device headers only to the store.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/WebView.h"

#include <memory>
#include <string>
#include <vector>

namespace tessaline {

class CydiaStoreLoginController : public ZPPalettedViewController {
public:
    static constexpr const char* kBrowserIdentity
        = "Mozilla/5.0 (iPhone; CPU iPhone OS 10_3_3 like Mac OS X) AppleWebKit/603.3.8 (KHTML, like Gecko) Version/10.0 Mobile/14G60 Safari/602.1";

    // The store's account page.
    CydiaStoreLoginController();
    explicit CydiaStoreLoginController(std::string url);
    ~CydiaStoreLoginController() override;

    // The device headers the store's pages get (model, firmware, and the unique identifier
    // when the device has one).
    static std::map<std::string, std::string> deviceHeaders();

    void loadView() override;
    void viewDidLoad() override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    void refresh();
    void goBack();
    void goForward();
    void cancel();
    void dismiss();

    const std::string& url() const { return m_url; }
    std::shared_ptr<ui::WebView> webView() const { return m_webView; }
    const std::vector<std::string>& purchaseIdentifiers() const { return m_purchaseIdentifiers; }
    std::shared_ptr<ui::BarButtonItem> backwardButton() const { return m_backwardButton; }
    std::shared_ptr<ui::BarButtonItem> forwardButton() const { return m_forwardButton; }
    // Purchases reads finished since the screen opened (whatever their outcome).
    int purchaseReads() const { return m_purchaseReads; }

    // Exposed for tests: what the screen does when a page starts or ends loading, and with a
    // navigation.
    void didStartLoad();
    void didFinishLoad();
    void willNavigate(const std::string& url);

private:
    void readPurchases();
    void purchasesPageRead(bool signedIn, std::vector<std::string> identifiers);
    void signedOut();
    void updateHistoryButtons();

    std::string m_url;
    std::shared_ptr<ui::WebView> m_webView;
    std::vector<std::string> m_purchaseIdentifiers;
    std::shared_ptr<ui::BarButtonItem> m_backwardButton;
    std::shared_ptr<ui::BarButtonItem> m_forwardButton;
    int m_purchaseReads = 0;
};

} // namespace tessaline
