#include "details/web/ZPWebNavigation.h"

#include <QUrl>

namespace tessaline {

namespace {
QString schemeOf(const std::string& url)
{
    return QUrl(QString::fromStdString(url)).scheme().toLower();
}
} // namespace

bool ZPIsLoadableWebNavigation(const std::string& url)
{
    const QString scheme = schemeOf(url);
    return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob";
}

bool ZPIsWebAddress(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url));
    const QString scheme = parsed.scheme().toLower();
    return parsed.isValid() && !parsed.host().isEmpty() && (scheme == "http" || scheme == "https");
}

std::string ZPHostOfURL(const std::string& url)
{
    return QUrl(QString::fromStdString(url)).host().toLower().toStdString();
}

} // namespace tessaline
