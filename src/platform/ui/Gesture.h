#pragma once
// Gesture recognisers attached to views: they watch the view's touches and call their actions
// on each state change, as the phone's recognisers do.

#include "platform/Dispatch.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/View.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessaline::ui {

class View;

enum class GestureState { Possible = 0, Began = 1, Changed = 2, Ended = 3, Cancelled = 4, Failed = 5, Recognized = Ended };

class GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
public:
    using Action = std::function<void(GestureRecognizer&)>;
    GestureRecognizer() = default;
    explicit GestureRecognizer(Action action) { addAction(std::move(action)); }
    virtual ~GestureRecognizer() = default;

    void addAction(Action action) { m_actions.push_back(std::move(action)); }
    GestureState state() const { return m_state; }
    // Setting a state other than Possible calls the actions.
    void setState(GestureState state);
    std::shared_ptr<View> view() const { return m_view.lock(); }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool cancelsTouchesInView() const { return m_cancelsTouchesInView; }
    void setCancelsTouchesInView(bool cancels) { m_cancelsTouchesInView = cancels; }
    Point location() const { return m_location; }
    // A name to find the recogniser by among its view's.
    std::string name;

    virtual void touchesBegan(Point location) { m_location = location; }
    virtual void touchesMoved(Point location) { m_location = location; }
    virtual void touchesEnded(Point location) { m_location = location; }
    virtual void touchesCancelled() { }
    // Back to Possible once a touch sequence is over.
    virtual void reset() { m_state = GestureState::Possible; }
    virtual bool canPreventGestureRecognizer(const GestureRecognizer&) const { return true; }

private:
    friend class View;
    std::weak_ptr<View> m_view;
    std::vector<Action> m_actions;
    GestureState m_state = GestureState::Possible;
    bool m_enabled = true;
    bool m_cancelsTouchesInView = true;
    Point m_location;
};

// Begins once a touch has stayed down for minimumPressDuration, ends when it lifts.
class LongPressGestureRecognizer : public GestureRecognizer {
public:
    using GestureRecognizer::GestureRecognizer;
    double minimumPressDuration() const { return m_minimumPressDuration; }
    void setMinimumPressDuration(double seconds) { m_minimumPressDuration = seconds; }
    int numberOfTouchesRequired() const { return m_touches; }
    void setNumberOfTouchesRequired(int touches) { m_touches = touches; }
    int numberOfTapsRequired() const { return m_taps; }
    void setNumberOfTapsRequired(int taps) { m_taps = taps; }

    void touchesBegan(Point location) override;
    void touchesMoved(Point location) override;
    void touchesEnded(Point location) override;
    void touchesCancelled() override;
    void reset() override;
    // Presses shorter than this follow the finger from touch-down (a pressed look, then an action on
    // lift); a mouse click, which lifts sooner, counts as one.
    static constexpr double kClickDuration = 0.2;

private:
    double m_minimumPressDuration = 0.5;
    Point m_start;
    bool m_moved = false;
    int m_touches = 1;
    int m_taps = 0;
    std::shared_ptr<Timer> m_timer;
};

class TapGestureRecognizer : public GestureRecognizer {
public:
    using GestureRecognizer::GestureRecognizer;
    void touchesEnded(Point location) override;
};

enum class SwipeDirection { Right = 1, Left = 2, Up = 4, Down = 8 };

// Recognised when a touch travels at least 50 points mostly in the direction.
class SwipeGestureRecognizer : public GestureRecognizer {
public:
    using GestureRecognizer::GestureRecognizer;
    SwipeDirection direction() const { return m_direction; }
    void setDirection(SwipeDirection direction) { m_direction = direction; }
    void touchesBegan(Point location) override;
    void touchesEnded(Point location) override;

private:
    SwipeDirection m_direction = SwipeDirection::Right;
    Point m_start;
};

} // namespace tessaline::ui
