/*
 * Turns touch sequences into state changes that run a recogniser's actions. Handlers given a
 * location store it through the base class first, so actions read the current one. A long press
 * begins from a one-shot timer started at touch-down, while taps and swipes are decided at lift.
 * The state must be back at Possible before the next press, because the timer begins one only from
 * there.
 */
#include "platform/ui/Gesture.h"

#include <cmath>

namespace tessaline::ui {

void GestureRecognizer::setState(GestureState state)
{
    m_state = state;
    if (state == GestureState::Possible)
        return;
    // Holds the recogniser alive should an action drop its last owner; it must already be owned by
    // a shared_ptr.
    auto keep = shared_from_this();
    // Iterates over a copy, so an action may add further actions without invalidating the loop.
    const auto actions = m_actions;
    for (const auto& action : actions)
        action(*this);
}

void LongPressGestureRecognizer::touchesBegan(Point location)
{
    GestureRecognizer::touchesBegan(location);
    m_start = location;
    m_moved = false;
    // The timer callback holds only a weak reference, so a pending press does not keep the
    // recogniser alive.
    std::weak_ptr<GestureRecognizer> weak = weak_from_this();
    if (m_timer)
        m_timer->invalidate();
    m_timer = Timer::scheduledTimer(m_minimumPressDuration, false, [weak](Timer&) {
        if (auto self = weak.lock(); self && self->state() == GestureState::Possible)
            self->setState(GestureState::Began);
    });
}

void LongPressGestureRecognizer::touchesMoved(Point location)
{
    GestureRecognizer::touchesMoved(location);
    // Up to 10 points of drift counts as holding still: a move of (6, 8) is exactly 10 and passes.
    if (std::hypot(location.x - m_start.x, location.y - m_start.y) <= 10)
        return;
    m_moved = true;
    // A touch that moves away before it has been held long enough is a drag, not a long press:
    // it never begins, however long the drag then takes (a slow swipe across a row).
    if (state() == GestureState::Possible && m_timer) {
        m_timer->invalidate();
        m_timer.reset();
    }
}

void LongPressGestureRecognizer::touchesEnded(Point location)
{
    GestureRecognizer::touchesEnded(location);
    // Must be read before the reset below; a press cancelled by movement has no timer left.
    const bool waiting = m_timer != nullptr;
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    // With a duration of 0.1, a lift after 0.05 seconds still sends Began and Ended; with the
    // default 0.5 it sends nothing.
    if (state() == GestureState::Possible && waiting && !m_moved && m_minimumPressDuration < kClickDuration) {
        setState(GestureState::Began);
        setState(GestureState::Ended);
        return;
    }
    if (state() == GestureState::Began || state() == GestureState::Changed)
        setState(GestureState::Ended);
}

void LongPressGestureRecognizer::touchesCancelled()
{
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    if (state() == GestureState::Began || state() == GestureState::Changed)
        setState(GestureState::Cancelled);
}

void LongPressGestureRecognizer::reset()
{
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    GestureRecognizer::reset();
}

void TapGestureRecognizer::touchesEnded(Point location)
{
    GestureRecognizer::touchesEnded(location);
    auto owner = view();
    if (owner && owner->bounds().contains(location))
        setState(GestureState::Recognized);
}

void SwipeGestureRecognizer::touchesBegan(Point location)
{
    GestureRecognizer::touchesBegan(location);
    m_start = location;
}

void SwipeGestureRecognizer::touchesEnded(Point location)
{
    GestureRecognizer::touchesEnded(location);
    // The dominant axis must win strictly: (60, -20) is a swipe right, but (60, 60) matches no
    // direction.
    const double dx = location.x - m_start.x, dy = location.y - m_start.y;
    const double minimum = 50;
    bool matches = false;
    switch (m_direction) {
    case SwipeDirection::Right: matches = dx >= minimum && std::abs(dx) > std::abs(dy); break;
    case SwipeDirection::Left: matches = -dx >= minimum && std::abs(dx) > std::abs(dy); break;
    case SwipeDirection::Down: matches = dy >= minimum && std::abs(dy) > std::abs(dx); break;
    case SwipeDirection::Up: matches = -dy >= minimum && std::abs(dy) > std::abs(dx); break;
    }
    if (matches)
        setState(GestureState::Recognized);
}

} // namespace tessaline::ui
