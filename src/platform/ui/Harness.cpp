#include "platform/ui/Harness.h"

#include "platform/ui/Application.h"

#include <QCoreApplication>
#include <QImage>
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
