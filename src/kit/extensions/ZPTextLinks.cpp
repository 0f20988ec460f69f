#include "kit/extensions/ZPTextLinks.h"

#include <QRegularExpression>
#include <QUrl>

namespace tessaline {

std::vector<std::string> URLsFromString(const std::string& text)
{
    // The host part is written "[-\w.]+" rather than the equivalent "([-\w.]+)+", whose nested
    // repetition backtracks exponentially on a long host-like run without a match.
    static const QRegularExpression pattern(QStringLiteral(R"(https?://[-\w\.]+(:\d+)?(/([\w/_\.]*(\?\S+)?)?)?)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    std::vector<std::string> urls;
    if (text.empty())
        return urls;
    auto matches = pattern.globalMatch(QString::fromStdString(text));
    while (matches.hasNext()) {
        const QString found = matches.next().captured(0);
        const QUrl url(found, QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty())
            urls.push_back(found.toStdString());
    }
    return urls;
}

} // namespace tessaline
