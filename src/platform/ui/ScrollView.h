#pragma once
// A scrolling view: content larger than the view moves under it. Wheel events and drags scroll
// it; the delegate hears of scrolling, dragging and deceleration as on the phone.

#include "platform/Dispatch.h"
#include "platform/ui/View.h"

#include <optional>

namespace tessaline::ui {

class ScrollView;

class ScrollViewDelegate {
public:
    virtual ~ScrollViewDelegate() = default;
    virtual void scrollViewDidScroll(ScrollView&) { }
    virtual void scrollViewWillBeginDragging(ScrollView&) { }
    virtual void scrollViewDidEndDragging(ScrollView&, bool willDecelerate) { (void)willDecelerate; }
    virtual void scrollViewDidEndDecelerating(ScrollView&) { }
    // The wheel has rested for a moment after moving the view: a turn of the wheel is over.
    virtual void scrollViewDidEndWheelScrolling(ScrollView&) { }
};

class ScrollView : public View {
public:
    ScrollView();
    Point contentOffset() const { return m_contentOffset; }
    // Clamped to the content; calls scrollViewDidScroll when the offset changes.
    void setContentOffset(Point offset, bool animated = false);
    Size contentSize() const { return m_contentSize; }
    void setContentSize(Size size);
    EdgeInsets contentInset() const { return m_contentInset; }
    void setContentInset(EdgeInsets insets) { m_contentInset = insets; }
    bool isPagingEnabled() const { return m_pagingEnabled; }
    void setPagingEnabled(bool enabled) { m_pagingEnabled = enabled; }
    bool isScrollEnabled() const { return m_scrollEnabled; }
    void setScrollEnabled(bool enabled) { m_scrollEnabled = enabled; }
    bool isDragging() const { return m_dragging; }
    bool isDecelerating() const { return m_decelerating; }
    std::weak_ptr<ScrollViewDelegate> scrollDelegate;

    Point maximumContentOffset() const;
    // A drag as a finger does it: begin, move by the distance, end (with deceleration when
    // `fling`, which ends on the next turns of the loop).
    void simulateDrag(Point distance, bool fling);
    // Whether the offset moved.
    bool scrollWheel(double dy, double dx = 0);
    // How long the wheel rests before its turn counts as over.
    static constexpr double kWheelRestInterval = 0.25;

    bool handlesTouches() const override { return m_scrollEnabled; }
    bool wheelScrolled(double dx, double dy) override { return scrollWheel(dy, dx); }
    void touchesBegan(Point location) override;
    void touchesMoved(Point location) override;
    void touchesEnded(Point location, bool inside) override;
    void touchesCancelled() override;
    // The arrow keys, Page Up/Down, Space, Home and End scroll a focused scroll view or one
    // whose content has the keyboard.
    bool keyPressed(const KeyPress& key) override;
    // Where the widgets of subviews sit: a plain scroll view's subviews are laid out in content
    // coordinates and move with the offset; subclasses that place their own cells answer zero.
    Point subviewWidgetOffset() const override { return m_contentOffset; }
    // Whether the last touch sequence moved far enough to count as a drag rather than a tap.
    bool lastTouchWasDrag() const { return m_lastTouchWasDrag; }

protected:
    Point touchStart() const { return m_dragStart; }
    // Called when the offset or the size changes: place the content (the base moves the
    // widgets of the subviews).
    virtual void contentOffsetDidChange();
    // The end of a mouse drag or a wheel turn is the end of scrolling: nothing decelerates
    // after a mouse, so the delegate hears of the end at once.
    void finishScrolling();
    void layoutSubviews() override;

private:
    void notifyScrolled();
    Point m_contentOffset;
    Size m_contentSize;
    EdgeInsets m_contentInset;
    bool m_pagingEnabled = false;
    bool m_scrollEnabled = true;
    bool m_dragging = false;
    bool m_decelerating = false;
    Point m_dragStart;
    Point m_offsetAtDragStart;
    bool m_touching = false;
    bool m_lastTouchWasDrag = false;
    std::shared_ptr<Timer> m_wheelRest;
};

// Moves every enclosing scroll view that scrolls just enough to show the view (or `part` of it,
// in the view's own coordinates): what the keyboard moved to is never left out of sight, as a
// row of a table that does not scroll itself, inside a page that does.
void scrollToShow(View& view, std::optional<Rect> part = std::nullopt);

// A scroll view whose one content view holds everything it shows: scrolling moves that view.
class ContentScrollView : public ScrollView {
public:
    ContentScrollView();
    // The view the page's parts go into. It is added while the scroll view is being made, when
    // the scroll view cannot yet name itself as its superview; the link is made on first use, so
    // that what walks up from a part (a drag handed to the page, a hidden ancestor) reaches the page.
    const std::shared_ptr<View>& contentView() const;
    Point subviewWidgetOffset() const override { return {}; }

protected:
    void contentOffsetDidChange() override;

private:
    std::shared_ptr<View> m_contentView;
};

} // namespace tessaline::ui
