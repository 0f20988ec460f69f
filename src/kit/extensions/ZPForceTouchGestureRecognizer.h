#pragma once
// A recogniser that fires once per touch sequence when the pressure passes a threshold. With no
// pressure-sensitive screen here, a long press stands for a firm press.

#include "platform/ui/Gesture.h"

#include <vector>

namespace tessaline {

struct ZPTouch {
    double force = 0;
    double maximumPossibleForce = 0;
};

class ZPForceTouchGestureRecognizer : public ui::GestureRecognizer {
public:
    // How long a press lasts before it counts as a firm one.
    static constexpr double kFirmPressDuration = 0.5;

    ZPForceTouchGestureRecognizer();
    explicit ZPForceTouchGestureRecognizer(Action action);

    double force() const { return m_force; }
    double triggerForce() const { return m_triggerForce; }
    void setTriggerForce(double force) { m_triggerForce = force; }

    // Evaluates the first of the touches: normalised force = force / min(maximum, 4.0).
    void evaluateTouches(const std::vector<ZPTouch>& touches);
    void reset() override;
    bool canPreventGestureRecognizer(const ui::GestureRecognizer&) const override { return false; }

    void touchesBegan(ui::Point location) override;
    void touchesEnded(ui::Point location) override;
    void touchesCancelled() override;

private:
    double m_force = 0;
    double m_triggerForce = 0.5;
    bool m_recognized = false;
    std::shared_ptr<Timer> m_timer;
};

} // namespace tessaline
