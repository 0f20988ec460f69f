/*
 * Plays the part of a person at the machine: builds Qt mouse, wheel and key events by hand and
 * passes them straight to the widget that should get them. Points start in the view's coordinates,
 * become widget coordinates, and then those of the child under the point; keys go to the window's
 * focus widget. Delivery is synchronous, so handlers have run when a send returns, while work left
 * to the event loop needs runFor() or runUntil(). Widgets need Qt's application object, so
 * ensureApplication() comes first.
 */
#include "platform/ui/Harness.h"

#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/ViewWidget.h"

#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QPixmap>
#include <QWidget>

#include <cstdlib>

namespace tessaline::ui {

void ensureApplication()
{
    // Qt reads the variable while its application object is constructed, so it has to be set
    // before shared() is called. A variable that exists but is empty still counts as a choice.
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
void send(QWidget* widget, QEvent::Type type, QPointF local, Qt::MouseButton button = Qt::LeftButton)
{
    // Delivered as Qt would: to the widget under the point; Qt passes an ignored mouse event
    // up to the parents.
    QWidget* target = widget->childAt(local.toPoint());
    if (!target)
        target = widget;
    const QPointF at = target->mapFrom(widget, local);
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
        // The platform gives the keyboard to the first widget under a click that takes it
        // by click; Qt does so only for events that came from the window system.
        for (QWidget* focus = target; focus; focus = focus->isWindow() ? nullptr : focus->parentWidget())
            if (focus->isEnabled() && (focus->focusPolicy() & Qt::ClickFocus) == Qt::ClickFocus) {
                // ClickFocus is a bit that StrongFocus and WheelFocus contain and TabFocus lacks,
                // which is why the policy is masked. The walk ends after the window itself, so
                // focus stays in the window that was clicked.
                focus->setFocus(Qt::MouseFocusReason);
                break;
            }
    }
    QMouseEvent event(type, at, at, target->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button,
        type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

// The widget can be taller than the view's frame, and the frame is taken to fill its lower part. A
// widget 100 high with a frame 60 high gives y = 100 - 30 = 70, the middle of the strip from 40 to
// 100.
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

void rightClick(View& view)
{
    QWidget* widget = view.widget();
    send(widget, QEvent::MouseButtonPress, centre(view), Qt::RightButton);
    send(widget, QEvent::MouseButtonRelease, centre(view), Qt::RightButton);
}

void doubleClick(View& view)
{
    // What Qt delivers for a double click: press, release, double-click, release.
    QWidget* widget = view.widget();
    const QPointF local = centre(view);
    send(widget, QEvent::MouseButtonPress, local);
    send(widget, QEvent::MouseButtonRelease, local);
    // The double-click event stands in place of a second press, so the view sees one press and two
    // releases.
    send(widget, QEvent::MouseButtonDblClick, local);
    send(widget, QEvent::MouseButtonRelease, local);
}

void drag(View& view, Point from, Point by)
{
    drag(view, from, by, 0);
}

void drag(View& view, Point from, Point by, double seconds)
{
    // Code run by the loop during a slow drag may drop the last other owner of the view. The view
    // must already belong to a shared_ptr, or shared_from_this() throws.
    auto keep = view.shared_from_this();
    QWidget* widget = view.widget();
    const double top = widget->height() - view.frame().height;
    const QPointF start(from.x, from.y + top);
    // Chosen once, as with a mouse grab: the moves and the release go to the widget that took the
    // press even after the pointer has left it.
    QWidget* target = pressTarget(widget, start);
    // The pointer moves over the screen; what lies under it may move with the content.
    const QPointF startGlobal = widget->mapToGlobal(start);
    // This local send() hides the one above; it looks up no child and moves no keyboard focus.
    auto send = [&](QEvent::Type type, QPointF global, Qt::MouseButton button, Qt::MouseButtons buttons) {
        const QPointF at = target->mapFromGlobal(global);
        QMouseEvent event(type, at, at, global, button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &event);
    };
    send(QEvent::MouseButtonPress, startGlobal, Qt::LeftButton, Qt::LeftButton);
    const int steps = 5;
    QPointF global = startGlobal;
    for (int step = 1; step <= steps; ++step) {
        // Five moves with a wait before each, and one more before the release, make six waits: 0.6
        // seconds are spent as 0.1 each.
        if (seconds > 0)
            runFor(seconds / (steps + 1));
        // Counted from the start, not from the last step, so the final move covers the whole of
        // `by`: 50 across gives 10, 20, 30, 40, 50.
        global = QPointF(startGlobal.x() + by.x * step / steps, startGlobal.y() + by.y * step / steps);
        send(QEvent::MouseMove, global, Qt::NoButton, Qt::LeftButton);
    }
    if (seconds > 0)
        runFor(seconds / (steps + 1));
    send(QEvent::MouseButtonRelease, global, Qt::LeftButton, Qt::NoButton);
}

void wheel(View& view, double dy)
{
    QWidget* widget = view.widget();
    const QPointF local = centre(view);
    // The window system's wheel goes up the parents until one takes it; Qt passes on only
    // the wheel events that came from the window system, so the walk is done here.
    for (QWidget* target = pressTarget(widget, local); target; target = target->isWindow() ? nullptr : target->parentWidget()) {
        const QPointF at = target->mapFromGlobal(widget->mapToGlobal(local));
        // Qt's deltas are negative for a turn that scrolls down, hence the minus: dy 30 gives a
        // pixel delta of -30 and an angle delta of -60. The casts drop fractions.
        QWheelEvent event(at, target->mapToGlobal(at), QPoint(0, int(-dy)), QPoint(0, int(-dy * 2)), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // A new event counts as accepted. Cleared first, it stays ignored until a handler accepts
        // it, which ends the walk.
        event.setAccepted(false);
        QCoreApplication::sendEvent(target, &event);
        if (event.isAccepted())
            break;
    }
}

void wheelSideways(View& view, double dx)
{
    QWidget* widget = view.widget();
    const QPointF local = centre(view);
    for (QWidget* target = pressTarget(widget, local); target; target = target->isWindow() ? nullptr : target->parentWidget()) {
        const QPointF at = target->mapFromGlobal(widget->mapToGlobal(local));
        QWheelEvent event(at, target->mapToGlobal(at), QPoint(int(-dx), 0), QPoint(int(-dx * 2), 0), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        event.setAccepted(false);
        QCoreApplication::sendEvent(target, &event);
        if (event.isAccepted())
            break;
    }
}

void typeText(View& view, const std::string& text)
{
    QWidget* window = view.widget()->window();
    // One key press for each character, not each byte: UTF-8 text types as a person's keyboard
    // layout would enter it.
    for (const QChar character : QString::fromStdString(text)) {
        // Looked up for each character, since the handler of the one before may have moved the
        // focus.
        QWidget* target = window->focusWidget() ? window->focusWidget() : window;
        const QString typed { character };
        const char16_t unit = character.unicode();
        // Qt numbers letter keys by their capitals: 'c' becomes Key_A + 2, which is Key_C, while
        // '7' keeps its own code. No Shift is reported for an 'A'; its case shows in the text.
        const int key = unit >= u'a' && unit <= u'z' ? Qt::Key_A + (unit - u'a') : int(character.toUpper().unicode());
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, typed);
        QCoreApplication::sendEvent(target, &press);
        QKeyEvent releaseEvent(QEvent::KeyRelease, key, Qt::NoModifier, typed);
        QCoreApplication::sendEvent(target, &releaseEvent);
    }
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
    // The release is built by hand because send() would look for a child at the outside point,
    // find none and deliver to the view's own widget instead of the pressed child.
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
    case KeyPress::Key::Backspace: return Qt::Key_Backspace;
    case KeyPress::Key::Menu: return Qt::Key_Menu;
    case KeyPress::Key::Delete: return Qt::Key_Delete;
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
    // With Control or Alt held the key is a command and carries no text, so a field that inserts
    // the event's text gets nothing to insert. Enter carries a carriage return.
    if (key.key == KeyPress::Key::Character && !key.control && !key.alt)
        text = QString(QChar(key.character));
    else if (key.key == KeyPress::Key::Enter)
        text = "\r";
    QKeyEvent press(QEvent::KeyPress, qtKey(key), modifiers, text);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent releaseEvent(QEvent::KeyRelease, qtKey(key), modifiers, text);
    // The press may have moved the focus, as Tab does, or destroyed its target, so the receiver is
    // looked up again.
    QCoreApplication::sendEvent(window->focusWidget() ? window->focusWidget() : window, &releaseEvent);
}

View* focusedView(View& view)
{
    QWidget* focused = view.widget()->window()->focusWidget();
    // The cast gives null both when nothing has the focus and when the focused widget is no
    // ViewWidget.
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

bool tapTab(TabBarController& tabs, std::size_t index)
{
    const auto buttons = tabs.tabBar()->itemButtons();
    if (index >= buttons.size())
        return false;
    tap(*buttons[index]);
    // The tap is delivered at once, but the selection may follow later in the loop, hence the
    // wait.
    return runUntil([&] { return tabs.selectedIndex() == index; });
}

} // namespace test
} // namespace tessaline::ui

// Font configuration keeps caches for the life of the process; under the leak checker of
// sanitised builds they are not our leaks.
extern "C" const char* __lsan_default_suppressions()
{
    // The leak checker finds this function by its plain C name, so neither the name nor extern "C"
    // can change. Each line of the text is one suppression rule.
    return "leak:libfontconfig.so\n";
}
