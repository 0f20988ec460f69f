#include "platform/ui/View.h"

#include "platform/Dispatch.h"
#include "platform/DisplayText.h"
#include "platform/ui/Gesture.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ShownText.h"
#include "platform/ui/ViewWidget.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegularExpression>
#include <QWheelEvent>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextLayout>
#include <QTextDocument>

#include <algorithm>
#include <optional>
#include <vector>
#include <cmath>

namespace tessaline::ui {

// MARK: - Painting

void QtPainter::fillRect(Rect rect, const Color& color, double cornerRadius)
{
    if (color.alpha <= 0)
        return;
    m_painter.save();
    m_painter.setPen(Qt::NoPen);
    m_painter.setBrush(toQColor(color));
    if (cornerRadius > 0) {
        m_painter.setRenderHint(QPainter::Antialiasing);
        m_painter.drawRoundedRect(map(rect), cornerRadius, cornerRadius);
    } else {
        m_painter.drawRect(map(rect));
    }
    m_painter.restore();
}

void QtPainter::drawImage(Rect rect, const Image& image)
{
    if (image.isEmpty())
        return;
    m_painter.save();
    m_painter.setRenderHint(QPainter::SmoothPixmapTransform);
    m_painter.drawImage(map(rect), *image.qimage());
    m_painter.restore();
}

void QtPainter::drawImage(Rect rect, const Image& image, Rect clip, double cornerRadius)
{
    if (image.isEmpty())
        return;
    m_painter.save();
    m_painter.setRenderHint(QPainter::Antialiasing);
    m_painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath path;
    path.addRoundedRect(map(clip), cornerRadius, cornerRadius);
    m_painter.setClipPath(path, Qt::IntersectClip);
    m_painter.drawImage(map(rect), *image.qimage());
    m_painter.restore();
}

QFont paintedTextFont(double pointSize, bool bold)
{
    QFont font = QApplication::font();
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    return font;
}

void QtPainter::drawText(Rect rect, const std::string& text, const Color& color, double pointSize, bool bold, int alignment)
{
    m_painter.save();
    m_painter.setFont(paintedTextFont(pointSize, bold));
    m_painter.setPen(toQColor(color));
    const int flags = Qt::AlignVCenter | (alignment == int(TextAlignment::Center) ? Qt::AlignHCenter : alignment == int(TextAlignment::Right) ? Qt::AlignRight : Qt::AlignLeft);
    m_painter.drawText(map(rect), flags, QString::fromStdString(escapedForLabel(text)));
    m_painter.restore();
}

// MARK: - Widget

namespace {
double relativeLuminance(const Color& color)
{
    const auto channel = [](double value) {
        value = std::clamp(value, 0.0, 1.0);
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.red) + 0.7152 * channel(color.green) + 0.0722 * channel(color.blue);
}
} // namespace

QColor focusRingColor(const Color& tint, const Color& fill)
{
    // On a view filled with its own tint (a filled button) a ring in the tint would not show:
    // there it is drawn in white or black, whichever stands out from the fill.
    if (fill.alpha < 0.5)
        return toQColor(tint);
    const double ring = relativeLuminance(tint), under = relativeLuminance(fill);
    const double contrast = (std::max(ring, under) + 0.05) / (std::min(ring, under) + 0.05);
    if (contrast >= 3)
        return toQColor(tint);
    return under > 0.179 ? QColor(Qt::black) : QColor(Qt::white);
}

ViewWidget::ViewWidget(View* view)
    : m_view(view)
{
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(false);
}

void ViewWidget::paintEvent(QPaintEvent*)
{
    if (!m_view)
        return;
    QPainter painter(this);
    QtPainter wrapped(painter, originOffsetY);
    m_view->paint(wrapped);
    if (hasFocus() && m_focusVisible && m_view->acceptsFocus()) {
        // The focus ring: where the keyboard is, in the view's tint so it shows on every palette.
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(focusRingColor(m_view->tintColor(), m_view->focusRingFill()), 2);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const double radius = std::max(4.0, m_view->cornerRadius());
        painter.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5 + originOffsetY, -1.5, -1.5), radius, radius);
    }
}

void ViewWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Only a top-level view learns its size from the widget; others set their widget's size.
    // The window's position is the user's: the view takes the new size and never places the
    // widget again.
    if (m_view && !m_view->superview() && !parentWidget())
        m_view->adoptWindowSize(double(width()), double(height()));
}

void ViewWidget::keyPressEvent(QKeyEvent* event)
{
    if (m_view && m_view->isUserInteractionEnabled()) {
        auto keep = m_view->shared_from_this();
        const KeyPress key = keyPressFromEvent(*event);
        if (m_view->keyPressed(key)) {
            event->accept();
            return;
        }
        if (key.key == KeyPress::Key::Menu && m_view->performLongPress({ m_view->bounds().width / 2, m_view->bounds().height / 2 })) {
            event->accept();
            return;
        }
    }
    // Unused keys go on to the enclosing views and, last, to the window.
    event->ignore();
}

namespace {

// A view the keyboard moved to is brought into sight in every scroll view that holds it: the
// pages scroll to a control below the fold as Tab reaches it, as far as needed and no further.
void revealInScrollingAncestors(View& view)
{
    constexpr double margin = 8;
    for (auto ancestor = view.superview(); ancestor; ancestor = ancestor->superview()) {
        auto* scroll = dynamic_cast<ScrollView*>(ancestor.get());
        if (!scroll || !scroll->isScrollEnabled())
            continue;
        const Rect shown = view.frameInWindow();
        // What the scroll view shows of its content: its frame less the insets that bars cover.
        const Rect frame = scroll->frameInWindow();
        const EdgeInsets inset = scroll->contentInset();
        const Rect port { frame.x + inset.left, frame.y + inset.top, frame.width - inset.left - inset.right, frame.height - inset.top - inset.bottom };
        if (port.width <= 0 || port.height <= 0)
            continue;
        auto moveBy = [&](double start, double length, double portStart, double portLength) {
            double delta = 0;
            if (start + length > portStart + portLength)
                delta = start + length - (portStart + portLength) + margin;
            // A view larger than the port shows its start.
            if (start - delta < portStart)
                delta = start - portStart - margin;
            return delta;
        };
        const Point offset = scroll->contentOffset();
        const double dx = moveBy(shown.x, shown.width, port.x, port.width);
        const double dy = moveBy(shown.y, shown.height, port.y, port.height);
        if (dx != 0 || dy != 0)
            scroll->setContentOffset({ offset.x + dx, offset.y + dy });
    }
}

} // namespace

void ViewWidget::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    if (m_view && (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason))
        revealInScrollingAncestors(*m_view);
    // The ring shows focus the keyboard moved (or a screen gave); not the focus a click or the
    // window's activation gave, which the pointer already shows.
    const auto reason = event->reason();
    m_focusVisible = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason
        || reason == Qt::OtherFocusReason;
    update();
    const bool byTab = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason;
    // A view the keyboard reached with Tab comes into sight in the pages that scroll around it.
    if (m_view && byTab)
        scrollToShow(*m_view);
    if (m_view)
        m_view->focusChanged(true, byTab);
}

void ViewWidget::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    update();
    if (m_view)
        m_view->focusChanged(false, false);
}

KeyPress keyPressFromEvent(const QKeyEvent& event)
{
    KeyPress key;
    const auto modifiers = event.modifiers();
    key.control = modifiers.testFlag(Qt::ControlModifier);
    key.shift = modifiers.testFlag(Qt::ShiftModifier);
    key.alt = modifiers.testFlag(Qt::AltModifier);
    switch (event.key()) {
    case Qt::Key_Escape: key.key = KeyPress::Key::Escape; break;
    case Qt::Key_Return:
    case Qt::Key_Enter: key.key = KeyPress::Key::Enter; break;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: key.key = KeyPress::Key::Tab; break;
    case Qt::Key_Space: key.key = KeyPress::Key::Space; break;
    case Qt::Key_Up: key.key = KeyPress::Key::Up; break;
    case Qt::Key_Down: key.key = KeyPress::Key::Down; break;
    case Qt::Key_Left: key.key = KeyPress::Key::Left; break;
    case Qt::Key_Right: key.key = KeyPress::Key::Right; break;
    case Qt::Key_PageUp: key.key = KeyPress::Key::PageUp; break;
    case Qt::Key_PageDown: key.key = KeyPress::Key::PageDown; break;
    case Qt::Key_Home: key.key = KeyPress::Key::Home; break;
    case Qt::Key_End: key.key = KeyPress::Key::End; break;
    case Qt::Key_Backspace: key.key = KeyPress::Key::Backspace; break;
    case Qt::Key_Menu: key.key = KeyPress::Key::Menu; break;
    case Qt::Key_Delete: key.key = KeyPress::Key::Delete; break;
    default:
        // The comma too: Ctrl+, is the desktop's settings key.
        if ((event.key() >= Qt::Key_0 && event.key() <= Qt::Key_9) || (event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z)
            || event.key() == Qt::Key_Comma) {
            key.key = KeyPress::Key::Character;
            key.character = char(event.key());
        }
        break;
    }
    return key;
}

bool ViewWidget::wantsTouches() const
{
    if (!m_view || !m_view->isUserInteractionEnabled())
        return false;
    return m_view->handlesTouches() || dynamic_cast<Control*>(m_view) || !m_view->gestureRecognizers().empty();
}

void ViewWidget::wheelEvent(QWheelEvent* event)
{
    if (!m_view || !m_view->handlesTouches()) {
        event->ignore();
        return;
    }
    const QPoint pixels = event->pixelDelta().isNull() ? event->angleDelta() / 2 : event->pixelDelta();
    auto keep = m_view->shared_from_this();
    // What moves nothing here goes on to the views around (the page around a list that fits).
    if (m_view->wheelScrolled(-pixels.x(), -pixels.y()))
        event->accept();
    else
        event->ignore();
}

void ViewWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton && m_view && m_view->isUserInteractionEnabled()) {
        // A right-click is the desktop's long press; views without one pass it to their parents.
        auto keep = m_view->shared_from_this();
        bool pressed = false;
        for (auto& recognizer : std::vector(m_view->gestureRecognizers()))
            pressed = pressed || (recognizer->isEnabled() && dynamic_cast<LongPressGestureRecognizer*>(recognizer.get()));
        if (pressed && m_view->performLongPress(toView(event->position()))) {
            event->accept();
            return;
        }
    }
    if (!wantsTouches() || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    event->accept();
    m_tracking = true;
    m_handedTo.reset();
    auto keep = m_view->shared_from_this();
    const Point location = toView(event->position());
    m_pressAt = location;
    m_pressGlobal = event->globalPosition();
    for (auto& recognizer : std::vector(m_view->gestureRecognizers())) {
        if (recognizer->isEnabled())
            recognizer->touchesBegan(location);
    }
    if (m_view)
        m_view->touchesBegan(location);
}

void ViewWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_tracking || !m_view) {
        event->ignore();
        return;
    }
    auto keep = m_view->shared_from_this();
    const Point location = toView(event->position());
    if (auto handed = m_handedTo.lock()) {
        const Point at = inHandedView(event->globalPosition());
        for (auto& recognizer : std::vector(handed->gestureRecognizers()))
            if (recognizer->isEnabled())
                recognizer->touchesMoved(at);
        handed->touchesMoved(at);
        return;
    }
    if (handDragToScrollingAncestor(location, event->globalPosition()))
        return;
    for (auto& recognizer : std::vector(m_view->gestureRecognizers())) {
        if (recognizer->isEnabled())
            recognizer->touchesMoved(location);
    }
    if (m_view)
        m_view->touchesMoved(location);
}

Point ViewWidget::inHandedView(QPointF global) const
{
    // Through the screen's coordinates: the view under the pointer moves as the content does.
    auto handed = m_handedTo.lock();
    if (!handed)
        return {};
    const QPointF mapped = handed->widget()->mapFromGlobal(global);
    const auto* widget = static_cast<const ViewWidget*>(handed->widget());
    return { mapped.x(), mapped.y() - widget->originOffsetY };
}

bool ViewWidget::handDragToScrollingAncestor(Point location, QPointF global)
{
    if (m_view->handlesTouches() || std::hypot(location.x - m_pressAt.x, location.y - m_pressAt.y) < 8 || m_view->keepsDrag(m_pressAt, location))
        return false;
    std::shared_ptr<View> scrolling;
    for (auto parent = m_view->superview(); parent && !scrolling; parent = parent->superview())
        if (auto scroll = std::dynamic_pointer_cast<ScrollView>(parent); scroll && scroll->isScrollEnabled() && scroll->isUserInteractionEnabled())
            scrolling = scroll;
    if (!scrolling)
        return false;
    for (auto& recognizer : std::vector(m_view->gestureRecognizers())) {
        if (!recognizer->isEnabled())
            continue;
        recognizer->touchesCancelled();
        recognizer->reset();
    }
    m_view->touchesCancelled();
    m_handedTo = scrolling;
    // The view that takes the drag over sees it from where it began, its recognisers too (a
    // swipe that goes back from a page that its rows cover).
    for (auto& recognizer : std::vector(scrolling->gestureRecognizers()))
        if (recognizer->isEnabled()) {
            recognizer->touchesBegan(inHandedView(m_pressGlobal));
            recognizer->touchesMoved(inHandedView(global));
        }
    scrolling->touchesBegan(inHandedView(m_pressGlobal));
    scrolling->touchesMoved(inHandedView(global));
    return true;
}

void ViewWidget::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_tracking || !m_view) {
        event->ignore();
        return;
    }
    m_tracking = false;
    auto keep = m_view->shared_from_this();
    const Point location = toView(event->position());
    if (auto handed = m_handedTo.lock()) {
        const Point at = inHandedView(event->globalPosition());
        m_handedTo.reset();
        for (auto& recognizer : std::vector(handed->gestureRecognizers())) {
            if (!recognizer->isEnabled())
                continue;
            recognizer->touchesEnded(at);
            recognizer->reset();
        }
        handed->touchesEnded(at, true);
        return;
    }
    const bool inside = m_view->bounds().contains(location);
    bool cancelled = false;
    for (auto& recognizer : std::vector(m_view->gestureRecognizers())) {
        if (!recognizer->isEnabled())
            continue;
        recognizer->touchesEnded(location);
        if (recognizer->state() != GestureState::Possible && recognizer->state() != GestureState::Failed && recognizer->cancelsTouchesInView())
            cancelled = true;
        recognizer->reset();
    }
    if (!m_view)
        return;
    if (cancelled)
        m_view->touchesCancelled();
    else
        m_view->touchesEnded(location, inside);
}

// MARK: - View

View::View()
    : m_widget(new ViewWidget(this))
{
}

View::View(Rect frame)
    : View()
{
    setFrame(frame);
}

View::~View()
{
    for (auto& subview : m_subviews) {
        if (subview->m_widget)
            subview->m_widget->setParent(nullptr);
        subview->m_superview.reset();
    }
    if (m_widget) {
        m_widget->detach();
        delete m_widget;
    }
}

QWidget* View::widget() const
{
    return m_widget;
}

void View::setWidgetOriginOffset(double dy)
{
    m_originOffsetY = dy;
    m_widget->originOffsetY = dy;
    placeWidget();
    for (auto& subview : m_subviews)
        subview->placeWidget();
}

void View::adoptWindowSize(double width, double height)
{
    if (m_frame.width == width && m_frame.height == height)
        return;
    m_frame.width = width;
    m_frame.height = height;
    layoutIfNeeded();
}

void View::setAcceptsFocus(bool accepts)
{
    m_acceptsFocus = accepts;
    m_widget->setFocusPolicy(accepts ? Qt::StrongFocus : Qt::NoFocus);
}

bool View::isFocused() const
{
    return m_widget->hasFocus() || (m_widget->window() && m_widget->window()->focusWidget() == m_widget);
}

void View::becomeFocused()
{
    m_widget->setFocus(Qt::OtherFocusReason);
    m_widget->update();
}

void View::placeWidget()
{
    double parentOffset = 0;
    Point scrolled;
    if (auto parent = superview()) {
        parentOffset = parent->m_originOffsetY;
        scrolled = parent->subviewWidgetOffset();
    }
    m_widget->setGeometry(int(std::lround(m_frame.x - scrolled.x)), int(std::lround(m_frame.y - scrolled.y + parentOffset - m_originOffsetY)),
        int(std::lround(m_frame.width)), int(std::lround(m_frame.height + m_originOffsetY)));
}

void View::setFrame(Rect frame)
{
    const bool resized = frame.width != m_frame.width || frame.height != m_frame.height;
    m_frame = frame;
    placeWidget();
    if (resized)
        layoutIfNeeded();
}

void View::setFillsSuperview(bool fills)
{
    m_fillsSuperview = fills;
    if (fills) {
        if (auto parent = superview())
            setFrame(parent->bounds());
    }
}

void View::setTracksSuperviewWidth(bool tracks)
{
    m_tracksWidth = tracks;
    if (auto parent = superview(); parent && tracks)
        setFrame({ 0, m_frame.y, parent->bounds().width, m_frame.height });
}

std::shared_ptr<View> View::viewWithTag(int tag)
{
    if (m_tag == tag)
        return shared_from_this();
    for (auto& subview : m_subviews) {
        if (auto found = subview->viewWithTag(tag))
            return found;
    }
    return nullptr;
}

void View::updateWidgetVisibility()
{
    if (m_widget->parentWidget())
        m_widget->setVisible(!m_hidden);
}

void View::setHidden(bool hidden)
{
    m_hidden = hidden;
    updateWidgetVisibility();
}

void View::setAlpha(double alpha)
{
    m_alpha = std::clamp(alpha, 0.0, 1.0);
    if (m_alpha >= 1.0) {
        m_widget->setGraphicsEffect(nullptr);
    } else {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(m_widget->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(m_widget);
            m_widget->setGraphicsEffect(effect);
        }
        effect->setOpacity(m_alpha);
    }
}

void View::setBackgroundColor(const Color& color)
{
    m_backgroundColor = color;
    m_widget->update();
}

void View::setCornerRadius(double radius)
{
    m_cornerRadius = radius;
    m_widget->update();
}

void View::setTintColor(const Color& color)
{
    m_tintColor = color;
    m_widget->update();
}

void View::attachWidget(View& superview)
{
    m_widget->setParent(superview.m_widget);
    placeWidget();
    m_widget->setVisible(!m_hidden);
}

void View::addSubview(const std::shared_ptr<View>& view)
{
    insertSubviewAtIndex(view, m_subviews.size());
}

void View::linkSubviews() const
{
    auto self = std::const_pointer_cast<View>(weak_from_this().lock());
    if (!self)
        return;
    for (const auto& subview : m_subviews)
        if (subview->m_superview.expired())
            subview->m_superview = self;
}

void View::insertSubviewAtIndex(const std::shared_ptr<View>& view, size_t index)
{
    if (!view || view.get() == this)
        return;
    auto keep = view;
    if (auto old = view->superview()) {
        auto& list = old->m_subviews;
        list.erase(std::remove(list.begin(), list.end(), view), list.end());
    }
    index = std::min(index, m_subviews.size());
    m_subviews.insert(m_subviews.begin() + long(index), view);
    view->m_superview = weak_from_this();
    view->attachWidget(*this);
    // Widgets stack in the order of the subview list.
    for (auto& subview : m_subviews)
        subview->m_widget->raise();
    if (view->m_fillsSuperview)
        view->setFrame(bounds());
}

void View::bringSubviewToFront(const std::shared_ptr<View>& view)
{
    auto it = std::find(m_subviews.begin(), m_subviews.end(), view);
    // Already in front: raising it again would still cost the window system a restack.
    if (it == m_subviews.end() || std::next(it) == m_subviews.end())
        return;
    m_subviews.erase(it);
    m_subviews.push_back(view);
    view->m_widget->raise();
}

void View::removeFromSuperview()
{
    auto parent = superview();
    if (!parent)
        return;
    auto keep = shared_from_this();
    auto& list = parent->m_subviews;
    list.erase(std::remove(list.begin(), list.end(), keep), list.end());
    m_superview.reset();
    m_widget->hide();
    m_widget->setParent(nullptr);
}

void View::addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer)
{
    if (!recognizer)
        return;
    recognizer->m_view = weak_from_this();
    m_gestureRecognizers.push_back(recognizer);
}

void View::removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer)
{
    m_gestureRecognizers.erase(std::remove(m_gestureRecognizers.begin(), m_gestureRecognizers.end(), recognizer), m_gestureRecognizers.end());
}

bool View::performLongPress(Point location)
{
    auto keep = shared_from_this();
    for (auto view = shared_from_this(); view; view = view->superview()) {
        std::vector<std::shared_ptr<LongPressGestureRecognizer>> presses;
        if (view->isUserInteractionEnabled())
            for (auto& recognizer : view->m_gestureRecognizers)
                if (auto press = std::dynamic_pointer_cast<LongPressGestureRecognizer>(recognizer); press && press->isEnabled())
                    presses.push_back(press);
        if (presses.empty()) {
            location = { location.x + view->m_frame.x, location.y + view->m_frame.y };
            continue;
        }
        for (auto& press : presses) {
            press->m_location = location;
            press->setState(GestureState::Began);
            press->m_location = location;
            press->setState(GestureState::Ended);
            press->reset();
        }
        return true;
    }
    return false;
}

void View::setNeedsLayout()
{
    layoutIfNeeded();
}

void View::layoutIfNeeded()
{
    if (willLayoutHandler) {
        auto keep = shared_from_this();
        auto handler = willLayoutHandler;
        handler();
    }
    // A copy: a subview's new size reaches its controller's layout hook, which may move views
    // between parents (a selector onto the bar, say) while this list is walked.
    for (auto& subview : std::vector(m_subviews)) {
        if (subview->m_fillsSuperview)
            subview->setFrame(bounds());
        else if (subview->m_tracksWidth)
            subview->setFrame({ 0, subview->m_frame.y, bounds().width, subview->m_frame.height });
    }
    layoutSubviews();
    if (layoutHandler)
        layoutHandler();
    m_widget->update();
}

Size View::sizeThatFits(Size) const
{
    return m_frame.size();
}

void View::sizeToFit()
{
    const Size size = sizeThatFits({ m_frame.width > 0 ? m_frame.width : 1e6, 1e6 });
    setFrame({ m_frame.x, m_frame.y, size.width, size.height });
}

bool View::isVisibleOnScreen() const
{
    return m_widget->isVisible() && m_alpha > 0;
}

Rect View::frameInWindow() const
{
    const QPoint topLeft = m_widget->mapTo(m_widget->window(), QPoint(0, int(m_originOffsetY)));
    return { double(topLeft.x()), double(topLeft.y()), m_frame.width, m_frame.height };
}

void View::touchesBegan(Point) { }
void View::touchesEnded(Point, bool) { }
void View::touchesCancelled() { }

void View::paint(Painter& painter)
{
    painter.fillRect(bounds(), m_backgroundColor, m_cornerRadius);
}

// MARK: - Label

namespace {
// A label whose links take clicks keeps only the click of a link: a drag that starts on its
// text, and a click beside its links, go on to the page under it (which scrolls, or opens its row).
class LinkLabel final : public QLabel {
public:
    explicit LinkLabel(QWidget* parent)
        : QLabel(parent)
    {
        QObject::connect(this, &QLabel::linkActivated, this, [this] { m_activated = true; });
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        m_pressAt = event->position();
        m_dragged = false;
        QLabel::mousePressEvent(event);
        event->ignore();
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (event->buttons() == Qt::NoButton) {
            QLabel::mouseMoveEvent(event);
            return;
        }
        if ((event->position() - m_pressAt).manhattanLength() >= 8)
            m_dragged = true;
        event->ignore();
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        m_activated = false;
        if (!m_dragged)
            QLabel::mouseReleaseEvent(event);
        if (m_activated)
            event->accept();
        else
            event->ignore();
    }

private:
    QPointF m_pressAt;
    bool m_dragged = false;
    bool m_activated = false;
};

// Words wider than the label: Qt's word wrap breaks only between words, so a word that no line
// holds would run past the label's right edge and be cut there. Such a word gets a break
// opportunity (a zero-width space) between each two of its characters, and so wraps anywhere;
// every other word keeps wrapping whole.
constexpr char16_t kBreakOpportunity = 0x200B;

// The word with a break opportunity between each two of its graphemes.
QString breakableAnywhere(const QString& word)
{
    QString result;
    result.reserve(word.size() * 2);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, word);
    qsizetype start = 0;
    for (qsizetype next = graphemes.toNextBoundary(); next > 0; next = graphemes.toNextBoundary()) {
        if (!result.isEmpty())
            result += QChar(kBreakOpportunity);
        result += word.mid(start, next - start);
        start = next;
    }
    if (start < word.size())
        result += word.mid(start);
    return result;
}

// Plain text with break opportunities in each word wider than `width` (the text as is when none).
// A label of one line shows a text of several lines (a package's description with its long
// part, a control field) as one: each line break, with the blanks around it, becomes one blank.
// Qt would draw every line of it, squeezed into the one line's height and over what is above.
QString asOneLine(const QString& text)
{
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\n\\r\\x{2028}\\x{2029}]+\\s*"));
    return text.contains(breaks) ? QString(text).replace(breaks, QStringLiteral(" ")).trimmed() : text;
}

QString withBreaksInWideWords(const QString& text, const QFontMetricsF& metrics, double width)
{
    if (width <= 0)
        return text;
    QString result;
    qsizetype index = 0;
    const qsizetype size = text.size();
    while (index < size) {
        if (text[index].isSpace()) {
            result += text[index++];
            continue;
        }
        qsizetype end = index;
        while (end < size && !text[end].isSpace())
            ++end;
        const QString word = text.mid(index, end - index);
        result += metrics.horizontalAdvance(word) > width ? breakableAnywhere(word) : word;
        index = end;
    }
    return result;
}

// Plain text wrapped at `width` kept to `lines` lines: the last one kept ends in an ellipsis
// when more text follows (the text as is when it fits).
QString withinLines(const QString& text, const QFont& font, double width, int lines)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    std::vector<std::pair<int, int>> ranges;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ranges.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    if (int(ranges.size()) <= lines)
        return text;
    QStringList kept;
    for (int index = 0; index + 1 < lines; ++index)
        kept << text.mid(ranges[index].first, ranges[index].second).trimmed();
    QString rest = text.mid(ranges[lines - 1].first);
    rest.remove(QChar(kBreakOpportunity));
    rest.replace(QChar('\n'), QChar(' '));
    kept << QFontMetricsF(font).elidedText(rest.trimmed(), Qt::ElideRight, width);
    return kept.join(QChar('\n'));
}

// Whether some word of the text is wider than `width`: only then does rich text need the work
// below. Rich text may set words larger than the label's type (headings), hence the margin.
bool mayHoldWideWords(const QString& text, const QFontMetricsF& metrics, double width)
{
    return withBreaksInWideWords(text, metrics, width / 3).size() != text.size();
}

// Rich text laid out at `width` as the label lays it out; each line wider than the room holds a
// word that no line holds, which gets break opportunities, in its own format (a link stays a
// link). The markup of the result, or nothing when no line was too wide.
std::optional<QString> layOutWithBreaksInWideWords(const QString& html, const QFont& font, double width);

// The widest line and the height of rich text laid out at `width` as the label lays it out,
// remembered for the last few texts and widths like the breaks below.
QSizeF richTextSize(const QString& html, const QFont& font, double width)
{
    struct Entry {
        QString html;
        QString font;
        double width;
        QSizeF size;
    };
    static std::vector<Entry> recent;
    const QString fontKey = font.key();
    for (auto entry = recent.begin(); entry != recent.end(); ++entry) {
        if (entry->width == width && entry->font == fontKey && entry->html == html) {
            const QSizeF size = entry->size;
            std::rotate(recent.begin(), entry, entry + 1);
            return size;
        }
    }
    QTextDocument document;
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap);
    document.setDefaultTextOption(option);
    document.setHtml(html);
    document.setTextWidth(width);
    const QSizeF size { document.idealWidth(), document.size().height() };
    recent.insert(recent.begin(), Entry { html, fontKey, width, size });
    if (recent.size() > 16)
        recent.pop_back();
    return size;
}

// The same, remembered for the texts and widths of the last few layouts: a label lays out at
// every resize and scroll, and its text rarely changes between two of them. Screens run on the
// main thread only.
std::optional<QString> richTextWithBreaksInWideWords(const QString& html, const QFont& font, double width)
{
    struct Entry {
        QString html;
        QString font;
        double width;
        std::optional<QString> result;
    };
    static std::vector<Entry> recent;
    const QString fontKey = font.key();
    for (auto entry = recent.begin(); entry != recent.end(); ++entry) {
        if (entry->width == width && entry->font == fontKey && entry->html == html) {
            auto result = entry->result;
            std::rotate(recent.begin(), entry, entry + 1);
            return result;
        }
    }
    auto result = layOutWithBreaksInWideWords(html, font, width);
    recent.insert(recent.begin(), Entry { html, fontKey, width, result });
    if (recent.size() > 16)
        recent.pop_back();
    return result;
}

std::optional<QString> layOutWithBreaksInWideWords(const QString& html, const QFont& font, double width)
{
    QTextDocument document;
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap); // as the label wraps
    document.setDefaultTextOption(option);
    document.setHtml(html);
    document.setTextWidth(width);
    bool changed = false;
    // Each pass breaks the words that overflow; their new lines are looked at again.
    for (int pass = 0; pass < 4; ++pass) {
        (void)document.size(); // lays the text out
        std::vector<qsizetype> breaks; // document positions, ascending
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            const QTextLayout* layout = block.layout();
            if (!layout)
                continue;
            const QString text = block.text();
            for (int index = 0; index < layout->lineCount(); ++index) {
                const QTextLine line = layout->lineAt(index);
                // A line that overflows is widened to its text: measured against the room.
                if (layout->position().x() + line.x() + line.naturalTextWidth() <= width + 0.5)
                    continue;
                const QString part = text.mid(line.textStart(), line.textLength());
                QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, part);
                for (qsizetype next = graphemes.toNextBoundary(); next > 0 && next < part.size(); next = graphemes.toNextBoundary()) {
                    const QChar before = part[next - 1], after = part[next];
                    if (before.isSpace() || after.isSpace() || before == QChar(kBreakOpportunity) || after == QChar(kBreakOpportunity))
                        continue;
                    breaks.push_back(block.position() + line.textStart() + next);
                }
            }
        }
        if (breaks.empty())
            break;
        // From the end, so that the positions before each insertion stay where they were.
        for (auto position = breaks.rbegin(); position != breaks.rend(); ++position) {
            QTextCursor cursor(&document);
            cursor.setPosition(int(*position));
            cursor.insertText(QString(QChar(kBreakOpportunity)));
        }
        changed = true;
    }
    if (!changed)
        return std::nullopt;
    return document.toHtml();
}
} // namespace

Label::Label()
    : m_label(new LinkLabel(widget()))
{
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setOpenExternalLinks(false);
    QObject::connect(m_label, &QLabel::linkActivated, m_label, [this](const QString& url) { activateLink(url.toStdString()); });
    setUserInteractionEnabled(false);
    apply();
}

void Label::setLinkActivatedHandler(std::function<void(const std::string& url)> handler)
{
    m_linkActivated = std::move(handler);
    const bool active = bool(m_linkActivated);
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents, !active);
    m_label->setTextInteractionFlags(active ? Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard : Qt::NoTextInteraction);
    updateLinkFocus();
}

void Label::updateLinkFocus()
{
    // Tab stops at a text only for its links: one without any is passed over, where it took the
    // keyboard and showed nothing.
    m_label->setFocusPolicy(m_linkActivated && !m_links.empty() ? Qt::StrongFocus : Qt::NoFocus);
}

bool Label::activateLink(const std::string& url)
{
    if (!m_linkActivated || std::find(m_links.begin(), m_links.end(), url) == m_links.end())
        return false;
    // The handler may replace this label's text (and so its links); it gets its own copy.
    auto handler = m_linkActivated;
    handler(std::string(url));
    return true;
}

void Label::setText(const std::string& text)
{
    // Names, descriptions and reviews come from repositories and web services: a direction
    // override or an invisible character in them is shown, never obeyed.
    m_text = escapedForLabel(text);
    m_html.clear();
    m_links.clear();
    m_isRichText = false;
    m_label->setTextFormat(Qt::PlainText);
    updateShownText();
    updateLinkFocus();
}

namespace {
// Qt colours a link of rich text with the application's link blue, whatever the label's palette
// says, which reads at about 2:1 on a dark page. A label's links take instead a blue that reads
// against the page its own text colour is chosen for: light text stands on a dark page.
QString linkStyleFor(const Color& text)
{
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const double luminance = 0.2126 * channel(text.red) + 0.7152 * channel(text.green) + 0.0722 * channel(text.blue);
    return luminance > 0.35 ? QStringLiteral("<style>a { color: #6cbfff; }</style>") : QStringLiteral("<style>a { color: #0058b0; }</style>");
}
} // namespace

void Label::updateShownText()
{
    const double width = frame().width;
    const QFontMetricsF metrics(m_label->font());
    if (m_isRichText) {
        QString shown = QString::fromStdString(m_html);
        if (m_numberOfLines != 1 && width > 0 && mayHoldWideWords(QString::fromStdString(m_text), metrics, width)) {
            if (auto broken = richTextWithBreaksInWideWords(shown, m_label->font(), width))
                shown = *broken;
        }
        shown.prepend(linkStyleFor(m_textColor));
        if (m_label->text() != shown)
            m_label->setText(shown);
        return;
    }
    const QString full = QString::fromStdString(m_text);
    if (width <= 0) {
        m_label->setText(full);
        return;
    }
    if (m_numberOfLines != 1) {
        // A label of a fixed number of lines draws no more of them than its height holds.
        const QString wrapped = withBreaksInWideWords(full, metrics, width);
        m_label->setText(m_numberOfLines > 1 ? withinLines(wrapped, m_label->font(), width, m_numberOfLines) : wrapped);
        return;
    }
    m_label->setText(metrics.elidedText(asOneLine(full), Qt::ElideRight, width));
}

std::string Label::displayedText() const
{
    // Lines that wrap show the whole text (with break opportunities in words wider than the
    // label); only a single line is ever shortened.
    return m_isRichText || m_numberOfLines != 1 ? m_text : m_label->text().toStdString();
}

bool Label::isTextElided() const
{
    if (m_isRichText || m_numberOfLines != 1)
        return false;
    return m_label->text() != asOneLine(QString::fromStdString(m_text));
}

void Label::setAttributedTextFromHTML(const std::string& html)
{
    QTextDocument document;
    document.setHtml(QString::fromStdString(html));
    const bool escaped = escapeHiddenCharacters(document);
    m_text = document.toPlainText().toStdString();
    m_links.clear();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            const QString target = fragment.fragment().charFormat().anchorHref();
            if (!target.isEmpty() && (m_links.empty() || m_links.back() != target.toStdString()))
                m_links.push_back(target.toStdString());
        }
    m_isRichText = true;
    m_html = escaped ? document.toHtml().toStdString() : html;
    m_label->setTextFormat(Qt::RichText);
    updateShownText();
    updateLinkFocus();
}

void Label::setFont(const Font& font)
{
    m_font = font;
    apply();
}

void Label::setTextColor(const Color& color)
{
    m_textColor = color;
    apply();
}

void Label::setNumberOfLines(int lines)
{
    m_numberOfLines = lines;
    apply();
}

void Label::setTextAlignment(TextAlignment alignment)
{
    m_alignment = alignment;
    apply();
}

void Label::apply()
{
    QFont font = m_label->font();
    font.setPointSizeF(m_font.pointSize * 0.75); // points of the phone are pixels here
    font.setPixelSize(int(std::lround(m_font.pointSize)));
    font.setBold(m_font.bold);
    m_label->setFont(font);
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, toQColor(m_textColor));
    palette.setColor(QPalette::Text, toQColor(m_textColor));
    m_label->setPalette(palette);
    m_label->setWordWrap(m_numberOfLines != 1);
    Qt::Alignment alignment = Qt::AlignVCenter;
    alignment |= m_alignment == TextAlignment::Center ? Qt::AlignHCenter : m_alignment == TextAlignment::Right ? Qt::AlignRight : Qt::AlignLeft;
    m_label->setAlignment(alignment);
    updateShownText();
}

Size Label::sizeThatFits(Size available) const
{
    QFontMetricsF metrics(m_label->font());
    const double lineHeight = metrics.height();
    if (m_numberOfLines == 1) {
        const double width = metrics.horizontalAdvance(asOneLine(QString::fromStdString(m_text)));
        return { std::ceil(width), std::ceil(lineHeight) };
    }
    const double width = available.width > 0 && available.width < 1e5 ? available.width : 1e5;
    if (m_isRichText) {
        // Laid out as the label lays its markup out at that width (paragraph spacing, larger
        // headings, words wider than the width wrapping anywhere), so that no line falls off.
        QString html = QString::fromStdString(m_html);
        if (mayHoldWideWords(QString::fromStdString(m_text), metrics, width)) {
            if (auto broken = richTextWithBreaksInWideWords(html, m_label->font(), width))
                html = *broken;
        }
        const QSizeF size = richTextSize(html, m_label->font(), width);
        double height = size.height();
        if (m_numberOfLines > 0)
            height = std::min(height, lineHeight * m_numberOfLines);
        return { std::ceil(std::min(width, size.width())), std::ceil(height) };
    }
    // Measured as it will be shown at that width: words wider than it wrap anywhere.
    const QString shown = withBreaksInWideWords(QString::fromStdString(m_text), metrics, width);
    QRectF bounding = metrics.boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap, shown);
    double height = bounding.height();
    if (m_numberOfLines > 0)
        height = std::min(height, lineHeight * m_numberOfLines);
    return { std::ceil(std::min(width, bounding.width())), std::ceil(height) };
}

void Label::layoutSubviews()
{
    m_label->setGeometry(0, 0, int(frame().width), int(frame().height));
    updateShownText();
}

// MARK: - Control

Control::Control()
{
    setAcceptsFocus(true);
}

bool Control::keyPressed(const KeyPress& key)
{
    if ((key.key != KeyPress::Key::Space && key.key != KeyPress::Key::Enter) || key.control || key.alt)
        return false;
    if (!isEnabled())
        return true;
    const Point middle { bounds().width / 2, bounds().height / 2 };
    touchesBegan(middle);
    touchesEnded(middle, true);
    return true;
}

void Control::addTarget(ControlEvent event, Action action)
{
    m_actions.emplace_back(event, std::move(action));
}

void Control::removeTargets(ControlEvent event)
{
    m_actions.erase(std::remove_if(m_actions.begin(), m_actions.end(), [&](const auto& entry) { return entry.first == event; }), m_actions.end());
}

void Control::setEnabled(bool enabled)
{
    m_enabled = enabled;
    widget()->update();
}

void Control::setHighlighted(bool highlighted)
{
    m_highlighted = highlighted;
    widget()->update();
}

void Control::sendActions(ControlEvent event)
{
    auto keep = shared_from_this();
    const auto actions = m_actions; // an action may change the list
    for (const auto& [registered, action] : actions) {
        if (registered == event && action)
            action();
    }
}

void Control::touchesBegan(Point)
{
    if (!m_enabled)
        return;
    setHighlighted(true);
    sendActions(ControlEvent::TouchDown);
}

void Control::touchesEnded(Point, bool inside)
{
    if (!m_enabled)
        return;
    setHighlighted(false);
    sendActions(inside ? ControlEvent::TouchUpInside : ControlEvent::TouchUpOutside);
}

void Control::touchesCancelled()
{
    setHighlighted(false);
}

// MARK: - Button

Button::Button()
    : m_titleLabel(std::make_shared<Label>())
{
    m_titleLabel->setTextAlignment(TextAlignment::Center);
    m_titleLabel->setFont(Font::systemFontOfSize(17));
}

void Button::setTitle(const std::string& title, ControlState state)
{
    auto it = std::find_if(m_titles.begin(), m_titles.end(), [&](const auto& entry) { return entry.first == state; });
    if (it != m_titles.end())
        it->second = title;
    else
        m_titles.emplace_back(state, title);
    refresh();
}

std::string Button::titleForState(ControlState state) const
{
    for (const auto& [registered, title] : m_titles) {
        if (registered == state)
            return title;
    }
    return {};
}

ControlState Button::currentState() const
{
    if (!isEnabled())
        return ControlState::Disabled;
    if (isHighlighted())
        return ControlState::Highlighted;
    return ControlState::Normal;
}

std::string Button::currentTitle() const
{
    for (const auto& [registered, title] : m_titles) {
        if (registered == currentState())
            return title;
    }
    return titleForState(ControlState::Normal);
}

void Button::setTitleColor(const Color& color, ControlState state)
{
    auto it = std::find_if(m_titleColors.begin(), m_titleColors.end(), [&](const auto& entry) { return entry.first == state; });
    if (it != m_titleColors.end())
        it->second = color;
    else
        m_titleColors.emplace_back(state, color);
    refresh();
}

Color Button::titleColorForState(ControlState state) const
{
    for (const auto& [registered, color] : m_titleColors) {
        if (registered == state)
            return color;
    }
    return state == ControlState::Normal ? tintColor() : titleColorForState(ControlState::Normal);
}

Color Button::currentTitleColor() const
{
    return titleColorForState(currentState());
}

void Button::setEnabled(bool enabled)
{
    Control::setEnabled(enabled);
    refresh();
}

void Button::setHighlighted(bool highlighted)
{
    Control::setHighlighted(highlighted);
    refresh();
}

void Button::refresh()
{
    if (std::find(subviews().begin(), subviews().end(), m_titleLabel) == subviews().end()) {
        // Added here rather than in the constructor, where shared_from_this is not yet usable.
        addSubview(m_titleLabel);
        m_titleLabel->setFillsSuperview(true);
    }
    m_titleLabel->setText(currentTitle());
    Color color = currentTitleColor();
    if (!isEnabled() && std::none_of(m_titleColors.begin(), m_titleColors.end(), [](const auto& e) { return e.first == ControlState::Disabled; }))
        color = color.withAlpha(color.alpha * 0.35);
    m_titleLabel->setTextColor(color);
    widget()->update();
}

void Button::layoutSubviews()
{
    if (std::find(subviews().begin(), subviews().end(), m_titleLabel) == subviews().end())
        refresh();
}

Size Button::sizeThatFits(Size available) const
{
    Size size = m_titleLabel->sizeThatFits(available);
    if (!m_image.isEmpty())
        size.width += m_image.size().width;
    return { size.width + 16, std::max(size.height + 12, 30.0) };
}

void Button::paint(Painter& painter)
{
    View::paint(painter);
    if (!m_image.isEmpty()) {
        const Size size = m_image.size();
        const double side = std::min({ size.width, bounds().width, bounds().height });
        const double scale = size.width > 0 ? side / std::max(size.width, size.height) : 1;
        const Size drawn { size.width * scale, size.height * scale };
        painter.drawImage({ (bounds().width - drawn.width) / 2, (bounds().height - drawn.height) / 2, drawn.width, drawn.height }, m_image);
    }
}

// MARK: - Image view

void ImageView::setImage(const Image& image)
{
    m_image = image;
    widget()->update();
}

void ImageView::paint(Painter& painter)
{
    View::paint(painter);
    if (m_image.isEmpty())
        return;
    const Size size = m_image.size();
    Rect target = bounds();
    if (m_contentMode == ContentMode::ScaleAspectFit || m_contentMode == ContentMode::ScaleAspectFill) {
        const double sx = target.width / size.width, sy = target.height / size.height;
        const double scale = m_contentMode == ContentMode::ScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
        const Size drawn { size.width * scale, size.height * scale };
        target = { (target.width - drawn.width) / 2, (target.height - drawn.height) / 2, drawn.width, drawn.height };
    } else if (m_contentMode == ContentMode::Center) {
        target = { (target.width - size.width) / 2, (target.height - size.height) / 2, size.width, size.height };
    }
    // A rounded view rounds its picture too, as a clipping layer would.
    if (auto* qt = dynamic_cast<QtPainter*>(&painter); qt && cornerRadius() > 0)
        qt->drawImage(target, m_image, bounds(), cornerRadius());
    else
        painter.drawImage(target, m_image);
}

// MARK: - Animation

namespace {
double& durationScale()
{
    static double scale = 1.0;
    return scale;
}
} // namespace

double animationDurationScale()
{
    return durationScale();
}

void setAnimationDurationScale(double scale)
{
    durationScale() = std::max(0.0, scale);
}

double transitionDuration()
{
    return 0.3 * durationScale();
}

void animate(double duration, const std::function<void()>& changes, std::function<void(bool)> completion)
{
    if (changes)
        changes();
    if (completion)
        Dispatch::main().asyncAfter(duration * durationScale(), [completion = std::move(completion)] { completion(true); });
}

} // namespace tessaline::ui
