/*
 * Swaps the window icon for a PNG from the resources and remembers the chosen name while the
 * process runs. The file is loaded before anything changes, so on failure the old icon and name
 * stay and no notification goes out.
 */
#include "kit/theme/ZPAlternateIcon.h"

#include "platform/LocalizedBundle.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QWidget>

namespace tessaline {

namespace {
std::optional<std::string>& currentName()
{
    static std::optional<std::string> name;
    return name;
}
} // namespace

std::optional<std::string> ZPAlternateIcon::setAlternateIconName(const std::optional<std::string>& name)
{
    const std::string file = LocalizedBundle::resourcesPath() + "/images/" + name.value_or("iTunesArtwork") + ".png";
    QPixmap pixmap;
    if (!pixmap.load(QString::fromStdString(file)))
        return "The icon image " + file + " could not be read.";
    const QIcon icon(pixmap);
    QApplication::setWindowIcon(icon);
    // An icon set on a window itself overrides the application's, so the key window is updated
    // too.
    if (auto window = ui::Window::keyWindow(); window && window->rootView())
        window->rootView()->widget()->window()->setWindowIcon(icon);
    // Stored before posting, so observers that ask alternateIconName() get the new name.
    currentName() = name;
    NotificationCenter::defaultCenter().post(kDidChangeNotification);
    return std::nullopt;
}

std::optional<std::string> ZPAlternateIcon::alternateIconName()
{
    return currentName();
}

} // namespace tessaline
