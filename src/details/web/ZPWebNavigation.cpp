/*
 * Judges addresses by their parsed scheme and host, and applies the verdicts through a web view's
 * callbacks.
 */
#include "details/web/ZPWebNavigation.h"

#include <QUrl>

namespace tessaline {

namespace {
// Empty for text without a scheme, which both checks then refuse.
QString schemeOf(const std::string& url)
{
    return QUrl(QString::fromStdString(url)).scheme().toLower();
}
} // namespace

bool ZPIsLoadableWebNavigation(const std::string& url)
{
    const QString scheme = schemeOf(url);
    // The scheme alone decides, as about: and data: addresses have no host.
    return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob";
}

bool ZPIsWebAddress(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url));
    const QString scheme = parsed.scheme().toLower();
    return parsed.isValid() && !parsed.host().isEmpty() && (scheme == "http" || scheme == "https");
}

void ZPConfineWebViewNavigation(const std::shared_ptr<ui::WebView>& webView)
{
    webView->decidePolicyForNavigationAction = [](const ui::NavigationAction& action) {
        return ZPIsLoadableWebNavigation(action.url) ? ui::NavigationPolicy::Allow : ui::NavigationPolicy::Cancel;
    };
    // The web view owns this callback; a strong pointer in it would keep the view alive forever.
    std::weak_ptr<ui::WebView> weak = webView;
    webView->onNewWindowRequest = [weak](const std::string& url) {
        if (auto view = weak.lock(); view && ZPIsWebAddress(url))
            view->loadRequest(url);
    };
}

std::string ZPHostOfURL(const std::string& url)
{
    return QUrl(QString::fromStdString(url)).host().toLower().toStdString();
}

} // namespace tessaline
