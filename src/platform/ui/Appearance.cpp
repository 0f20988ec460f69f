#include "platform/ui/Appearance.h"

#include <QApplication>
#include <QThread>
#include <QWidget>

namespace tessaline::ui {

namespace {
Appearance g_appearance;
} // namespace

const Appearance& appearance()
{
    return g_appearance;
}

void setAppearance(const Appearance& colours)
{
    if (colours == g_appearance)
        return;
    g_appearance = colours;
    // Views that draw with these colours (focus rings, checkmarks, selected rows) pick them up
    // when they are next painted.
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()); application && QThread::currentThread() == application->thread())
        for (auto* window : QApplication::topLevelWidgets())
            window->update();
}

} // namespace tessaline::ui
