/*
 * Checks that an address parses strictly and has an accepted scheme, then hands it to the
 * installed opener or, with none installed, to the desktop.
 */
#include "platform/ui/ExternalURL.h"

#include <QDesktopServices>
#include <QUrl>

namespace tessaline::ui {

namespace {
std::function<bool(const std::string&)>& opener()
{
    // Built on first use and returned by reference, so the setter replaces the very function both
    // open calls consult.
    static std::function<bool(const std::string&)> installed;
    return installed;
}
} // namespace

bool openExternalURL(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || parsed.host().isEmpty() || (scheme != "http" && scheme != "https"))
        return false;
    if (opener())
        return opener()(url);
    return QDesktopServices::openUrl(parsed);
}

bool openMailURL(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    // No host is required here, since a mailto address has none.
    if (!parsed.isValid() || parsed.scheme().toLower() != "mailto")
        return false;
    if (opener())
        return opener()(url);
    return QDesktopServices::openUrl(parsed);
}

void setExternalURLOpener(std::function<bool(const std::string& url)> installed)
{
    // An empty function makes later calls use QDesktopServices again.
    opener() = std::move(installed);
}

} // namespace tessaline::ui
