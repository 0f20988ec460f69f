/*
 * Turns a held press into a single firm-press event. A touch going down starts a timer, and if
 * that runs out before the touch lifts or is cancelled, full pressure goes through
 * evaluateTouches(), which plays the haptic and sets the Recognized state. m_recognized then
 * blocks further firing until reset().
 */
#include "kit/extensions/ZPForceTouchGestureRecognizer.h"

#include "framework/callbacks/WeakCall.h"
#include "platform/ui/Application.h"

#include <algorithm>

namespace tessaline {

ZPForceTouchGestureRecognizer::ZPForceTouchGestureRecognizer()
{
    setCancelsTouchesInView(false);
}

ZPForceTouchGestureRecognizer::ZPForceTouchGestureRecognizer(Action action)
    : GestureRecognizer(std::move(action))
{
    setCancelsTouchesInView(false);
}

void ZPForceTouchGestureRecognizer::evaluateTouches(const std::vector<ZPTouch>& touches)
{
    if (touches.empty())
        return;
    const ZPTouch& touch = touches.front();
    // Maximums above 4 are capped: a force of 2 out of 6 counts as 0.5 and meets the default
    // threshold, where uncapped it would be 0.33.
    const double scale = std::min(touch.maximumPossibleForce, 4.0);
    // A touch that reports no maximum has no usable pressure.
    m_force = scale > 0 ? touch.force / scale : 0;
    if (!m_recognized && m_force >= m_triggerForce) {
        m_recognized = true;
        ui::Application::shared().hapticImpact();
        setState(ui::GestureState::Recognized);
    }
}

void ZPForceTouchGestureRecognizer::reset()
{
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    GestureRecognizer::reset();
    m_force = 0;
    m_recognized = false;
}

void ZPForceTouchGestureRecognizer::touchesBegan(ui::Point location)
{
    GestureRecognizer::touchesBegan(location);
    evaluateTouches({ ZPTouch { 0, 4.0 } });
    std::weak_ptr<GestureRecognizer> weak = weak_from_this();
    if (m_timer)
        m_timer->invalidate();
    m_timer = Timer::scheduledTimer(kFirmPressDuration, false, weakly(this, [](ZPForceTouchGestureRecognizer& self, Timer&) {
        // 4.0 of 4.0 gives a force of 1, enough for a threshold of up to 1.
        self.evaluateTouches({ ZPTouch { 4.0, 4.0 } });
    }));
}

void ZPForceTouchGestureRecognizer::touchesEnded(ui::Point location)
{
    GestureRecognizer::touchesEnded(location);
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    // Brings m_force back to 0 after the lift; m_recognized is left for reset() to clear.
    evaluateTouches({ ZPTouch { 0, 4.0 } });
}

void ZPForceTouchGestureRecognizer::touchesCancelled()
{
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
}

} // namespace tessaline
