/*
 * Keeps an offset into content larger than the view and moves the subviews to match. Touches,
 * wheel turns, keys, simulated drags and scrollToShow() all end in setContentOffset(), which
 * limits the offset, stores it, places the subviews, repaints and then tells the delegate. The
 * dragging flag decides whether that call may snap to a page, so it is cleared before the final
 * snap. Delegates are held weakly and locked for each call.
 */
#include "platform/ui/ScrollView.h"

#include "platform/Dispatch.h"

#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tessaline::ui {

namespace {
constexpr double kDragThreshold = 8;
}

ScrollView::ScrollView()
{
    widget()->setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void scrollToShow(View& view, std::optional<Rect> part)
{
    const Rect wanted = part.value_or(Rect { 0, 0, view.bounds().width, view.bounds().height });
    for (auto ancestor = view.superview(); ancestor; ancestor = ancestor->superview()) {
        auto scroll = std::dynamic_pointer_cast<ScrollView>(ancestor);
        if (!scroll || !scroll->isScrollEnabled())
            continue;
        // Where the part lies on the scroll view's face now (inner scroll views have moved).
        const QPoint origin = view.widget()->mapToGlobal(QPoint(0, 0)) - scroll->widget()->mapToGlobal(QPoint(0, 0));
        const double top = origin.y() + wanted.y;
        const double bottom = top + wanted.height;
        const double visible = scroll->bounds().height;
        // With 100 visible, a part from 130 to 150 gives min(50, 130) = 50 and ends at the lower
        // edge. One from 30 to 230 gives min(130, 30) = 30, which puts its top at 0.
        double dy = 0;
        if (top < 0)
            dy = top;
        else if (bottom > visible)
            dy = std::min(bottom - visible, top); // a part taller than the view shows its top
        if (dy != 0)
            scroll->setContentOffset({ scroll->contentOffset().x, scroll->contentOffset().y + dy });
    }
}

// The lower bound is the negative inset. Without max(), content shorter than the view would put
// the maximum below it, and std::clamp needs ordered bounds: content 50 in a view of 100 without
// insets gives 0, not -50.
Point ScrollView::maximumContentOffset() const
{
    return { std::max(-m_contentInset.left, m_contentSize.width + m_contentInset.right - bounds().width),
        std::max(-m_contentInset.top, m_contentSize.height + m_contentInset.bottom - bounds().height) };
}

void ScrollView::setContentOffset(Point offset, bool)
{
    const Point maximum = maximumContentOffset();
    offset.x = std::clamp(offset.x, -m_contentInset.left, maximum.x);
    offset.y = std::clamp(offset.y, -m_contentInset.top, maximum.y);
    // Snaps to the nearest page: with a width of 300, an offset of 400 rounds to page 1, which is
    // 300. During a drag the content follows the finger instead.
    if (m_pagingEnabled && !m_dragging && bounds().width > 0)
        offset.x = std::round(offset.x / bounds().width) * bounds().width;
    if (offset == m_contentOffset)
        return;
    // Stored and applied before the delegate hears of it, so the delegate sees the new offset and
    // placement.
    m_contentOffset = offset;
    contentOffsetDidChange();
    widget()->update();
    notifyScrolled();
}

void ScrollView::setContentSize(Size size)
{
    m_contentSize = size;
    // Keep the offset inside the new content.
    const Point maximum = maximumContentOffset();
    // Content that shrinks pulls the offset back and the delegate is told: offset 250 with a new
    // maximum of 120 becomes 120.
    if (m_contentOffset.x > maximum.x || m_contentOffset.y > maximum.y)
        setContentOffset({ std::min(m_contentOffset.x, maximum.x), std::min(m_contentOffset.y, maximum.y) });
    else
        contentOffsetDidChange();
}

void ScrollView::layoutSubviews()
{
    contentOffsetDidChange();
}

void ScrollView::notifyScrolled()
{
    if (auto delegate = scrollDelegate.lock())
        delegate->scrollViewDidScroll(*this);
}

void ScrollView::simulateDrag(Point distance, bool fling)
{
    auto keep = shared_from_this();
    m_dragging = true;
    if (auto delegate = scrollDelegate.lock())
        delegate->scrollViewWillBeginDragging(*this);
    const Point start = m_contentOffset;
    const int steps = 4;
    // Content moves with the finger, so the offset goes the other way: a distance of -80 from
    // offset 0 gives 20, 40, 60, 80.
    for (int step = 1; step <= steps; ++step)
        setContentOffset({ start.x - distance.x * step / steps, start.y - distance.y * step / steps });
    m_dragging = false;
    // Setting the current offset again is not idle: with the dragging flag now off, this call does
    // the page snap.
    if (m_pagingEnabled)
        setContentOffset(m_contentOffset);
    if (auto delegate = scrollDelegate.lock())
        delegate->scrollViewDidEndDragging(*this, fling);
    if (!fling)
        return;
    m_decelerating = true;
    // The fling adds half the distance a moment later, 40 more after a drag of 80. The weak
    // pointer lets the view go away in the meantime.
    std::weak_ptr<View> weak = weak_from_this();
    const Point velocity { -distance.x, -distance.y };
    Dispatch::main().asyncAfter(0.05, [weak, velocity] {
        auto self = std::static_pointer_cast<ScrollView>(weak.lock());
        if (!self)
            return;
        const Point offset = self->contentOffset();
        self->setContentOffset({ offset.x + velocity.x / 2, offset.y + velocity.y / 2 });
        self->m_decelerating = false;
        if (auto delegate = self->scrollDelegate.lock())
            delegate->scrollViewDidEndDecelerating(*self);
    });
}

bool ScrollView::scrollWheel(double dy, double dx)
{
    if (!m_scrollEnabled)
        return false;
    const Point before = m_contentOffset;
    setContentOffset({ m_contentOffset.x + dx, m_contentOffset.y + dy });
    if (before == m_contentOffset)
        return false;
    // A mouse wheel sends separate notches: the turn is over once they stop for a moment.
    if (m_wheelRest)
        m_wheelRest->invalidate();
    std::weak_ptr<View> weak = weak_from_this();
    m_wheelRest = Timer::scheduledTimer(kWheelRestInterval, false, [weak](Timer&) {
        auto self = std::static_pointer_cast<ScrollView>(weak.lock());
        if (!self)
            return;
        // Cleared before the delegate runs, so that a timer started by a wheel turn from there is
        // kept.
        self->m_wheelRest.reset();
        if (auto delegate = self->scrollDelegate.lock())
            delegate->scrollViewDidEndWheelScrolling(*self);
    });
    return true;
}

void ScrollView::touchesBegan(Point location)
{
    m_touching = true;
    m_lastTouchWasDrag = false;
    m_dragStart = location;
    m_offsetAtDragStart = m_contentOffset;
}

void ScrollView::touchesMoved(Point location)
{
    if (!m_touching || !m_scrollEnabled)
        return;
    const double dx = location.x - m_dragStart.x, dy = location.y - m_dragStart.y;
    // Small movements still count as a tap: 5 by 6 is about 7.8 and does nothing, 6 by 6 is about
    // 8.5 and starts the drag.
    if (!m_dragging && std::hypot(dx, dy) < kDragThreshold)
        return;
    if (!m_dragging) {
        m_dragging = true;
        m_lastTouchWasDrag = true;
        if (auto delegate = scrollDelegate.lock())
            delegate->scrollViewWillBeginDragging(*this);
    }
    // Measured from where the touch began, so limits met on the way do not add up as errors.
    setContentOffset({ m_offsetAtDragStart.x - dx, m_offsetAtDragStart.y - dy });
}

void ScrollView::touchesEnded(Point, bool)
{
    m_touching = false;
    if (!m_dragging)
        return;
    m_dragging = false;
    if (m_pagingEnabled)
        setContentOffset(m_contentOffset);
    finishScrolling();
}

void ScrollView::finishScrolling()
{
    // The first delegate call may drop the last other owner of this view. The drag is reported as
    // going on to decelerate, and the end of that follows at once.
    auto keep = shared_from_this();
    if (auto delegate = scrollDelegate.lock())
        delegate->scrollViewDidEndDragging(*this, true);
    m_decelerating = false;
    if (auto delegate = scrollDelegate.lock())
        delegate->scrollViewDidEndDecelerating(*this);
}

void ScrollView::contentOffsetDidChange()
{
    // Each subview is given its own frame again, so its frame stays the same while setFrame() runs
    // against the new offset. Looping over a copy of the list keeps the loop valid if the list
    // changes.
    for (auto& subview : std::vector(subviews()))
        subview->setFrame(subview->frame());
}

bool ScrollView::keyPressed(const KeyPress& key)
{
    if (!m_scrollEnabled || key.control || key.alt)
        return false;
    // A page leaves one line of the old content in view: a height of 300 moves by 260.
    const double line = 40, page = std::max(line, bounds().height - line);
    // Left and right move content wider than the view: by a page where it pages (a screenshot
    // viewer), by a line elsewhere. A view with nothing to the side leaves them to its parents.
    if (key.key == KeyPress::Key::Left || key.key == KeyPress::Key::Right) {
        if (maximumContentOffset().x <= -m_contentInset.left)
            return false;
        const double step = m_pagingEnabled && bounds().width > 0 ? bounds().width : line;
        setContentOffset({ m_contentOffset.x + (key.key == KeyPress::Key::Left ? -step : step), m_contentOffset.y });
        return true;
    }
    double dy = 0;
    switch (key.key) {
    case KeyPress::Key::Up: dy = -line; break;
    case KeyPress::Key::Down: dy = line; break;
    case KeyPress::Key::PageUp: dy = -page; break;
    case KeyPress::Key::PageDown:
    case KeyPress::Key::Space: dy = key.shift ? -page : page; break;
    // Far beyond the content; setContentOffset() cuts it to the limit.
    case KeyPress::Key::Home: dy = -1e9; break;
    case KeyPress::Key::End: dy = 1e9; break;
    default: return false;
    }
    const Point before = m_contentOffset;
    setContentOffset({ m_contentOffset.x, m_contentOffset.y + dy });
    // At the end of scrollable content the key still counts as used. Content that fits without
    // scrolling leaves it unused.
    return !(before == m_contentOffset) || maximumContentOffset().y > -m_contentInset.top;
}

void ScrollView::touchesCancelled()
{
    m_touching = false;
    if (!m_dragging)
        return;
    m_dragging = false;
    // False says that no deceleration follows, so no end of one is reported.
    if (auto delegate = scrollDelegate.lock())
        delegate->scrollViewDidEndDragging(*this, false);
}

ContentScrollView::ContentScrollView()
    : m_contentView(std::make_shared<View>())
{
    addSubview(m_contentView);
}

const std::shared_ptr<View>& ContentScrollView::contentView() const
{
    linkSubviews();
    return m_contentView;
}

void ContentScrollView::contentOffsetDidChange()
{
    const Rect frame = m_contentView->frame();
    // Here the content view's own frame moves: an offset of 120 puts it at y -120. Its size is
    // kept, but an origin set from elsewhere is overwritten.
    m_contentView->setFrame({ -contentOffset().x, -contentOffset().y, frame.width, frame.height });
}

} // namespace tessaline::ui
