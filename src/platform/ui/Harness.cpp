#include "platform/ui/Harness.h"

#include "platform/ui/Application.h"
#include "platform/ui/ViewWidget.h"

#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QWidget>

#include <cstdlib>

namespace tessaline::ui {

void ensureApplication()
{
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Application::shared();
}

bool snapshot(const View& view, const std::string& name)
{
    std::string path = name;
    if (!name.empty() && name.front() != '/') {
        const char* folder = std::getenv("TESSALINE_SNAPSHOT_DIR");
        path = std::string(folder && *folder ? folder : ".") + "/" + name;
    }
    const QPixmap pixmap = view.widget()->grab();
    return !pixmap.isNull() && pixmap.save(QString::fromStdString(path), "PNG");
}

namespace test {

namespace {
void send(QWidget* widget, QEvent::Type type, QPointF local)
{
    // Delivered as Qt would: to the widget under the point; Qt passes an ignored mouse event
    // up to the parents.
    QWidget* target = widget->childAt(local.toPoint());
    if (!target)
        target = widget;
    const QPointF at = target->mapFrom(widget, local);
    QMouseEvent event(type, at, at, target->mapToGlobal(at), Qt::LeftButton,
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

QPointF centre(View& view)
{
    QWidget* widget = view.widget();
    return QPointF(widget->width() / 2.0, widget->height() - view.frame().height / 2.0);
}

// The widget that took the press, for the release to go to (Qt grabs the mouse the same way).
QWidget* pressTarget(QWidget* widget, QPointF local)
{
    QWidget* target = widget->childAt(local.toPoint());
    return target ? target : widget;
}
} // namespace

void tapAt(View& view, Point point)
{
    QWidget* widget = view.widget();
    const QPointF local(point.x, point.y + (widget->height() - view.frame().height));
    send(widget, QEvent::MouseButtonPress, local);
    send(widget, QEvent::MouseButtonRelease, local);
}

void tap(View& view)
{
    QWidget* widget = view.widget();
    const QPointF local = centre(view);
    send(widget, QEvent::MouseButtonPress, local);
    send(widget, QEvent::MouseButtonRelease, local);
    (void)pressTarget;
}

void longPress(View& view, double seconds)
{
    auto keep = view.shared_from_this();
    QWidget* widget = view.widget();
    const QPointF local = centre(view);
    send(widget, QEvent::MouseButtonPress, local);
    runFor(seconds);
    send(widget, QEvent::MouseButtonRelease, local);
}

void press(View& view)
{
    send(view.widget(), QEvent::MouseButtonPress, centre(view));
}

void release(View& view)
{
    send(view.widget(), QEvent::MouseButtonRelease, centre(view));
}

void pressAndReleaseOutside(View& view)
{
    QWidget* widget = view.widget();
    send(widget, QEvent::MouseButtonPress, centre(view));
    // The grabbing widget receives the release even though the point lies outside it.
    const QPointF outside(widget->width() + 40.0, widget->height() + 40.0);
    QWidget* target = pressTarget(widget, centre(view));
    const QPointF at = target->mapFrom(widget, outside);
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, target->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
}

namespace {
int qtKey(const KeyPress& key)
{
    switch (key.key) {
    case KeyPress::Key::Escape: return Qt::Key_Escape;
    case KeyPress::Key::Enter: return Qt::Key_Return;
    case KeyPress::Key::Tab: return key.shift ? Qt::Key_Backtab : Qt::Key_Tab;
    case KeyPress::Key::Space: return Qt::Key_Space;
    case KeyPress::Key::Up: return Qt::Key_Up;
    case KeyPress::Key::Down: return Qt::Key_Down;
    case KeyPress::Key::Left: return Qt::Key_Left;
    case KeyPress::Key::Right: return Qt::Key_Right;
    case KeyPress::Key::PageUp: return Qt::Key_PageUp;
    case KeyPress::Key::PageDown: return Qt::Key_PageDown;
    case KeyPress::Key::Home: return Qt::Key_Home;
    case KeyPress::Key::End: return Qt::Key_End;
    case KeyPress::Key::Character: return int(key.character);
    case KeyPress::Key::Other: break;
    }
    return 0;
}
} // namespace

void pressKey(View& view, KeyPress key)
{
    QWidget* window = view.widget()->window();
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    Qt::KeyboardModifiers modifiers;
    if (key.control)
        modifiers |= Qt::ControlModifier;
    if (key.shift)
        modifiers |= Qt::ShiftModifier;
    if (key.alt)
        modifiers |= Qt::AltModifier;
    QString text;
    if (key.key == KeyPress::Key::Character && !key.control && !key.alt)
        text = QString(QChar(key.character));
    else if (key.key == KeyPress::Key::Enter)
        text = "\r";
    QKeyEvent press(QEvent::KeyPress, qtKey(key), modifiers, text);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent releaseEvent(QEvent::KeyRelease, qtKey(key), modifiers, text);
    QCoreApplication::sendEvent(window->focusWidget() ? window->focusWidget() : window, &releaseEvent);
}

View* focusedView(View& view)
{
    QWidget* focused = view.widget()->window()->focusWidget();
    auto* widget = dynamic_cast<ViewWidget*>(focused);
    return widget ? widget->view() : nullptr;
}

bool runUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    return Application::shared().runUntil(done, timeoutSeconds);
}

void runFor(double seconds)
{
    Application::shared().runFor(seconds);
}

} // namespace test
} // namespace tessaline::ui

// Font configuration keeps caches for the life of the process; under the leak checker of
// sanitised builds they are not our leaks.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
