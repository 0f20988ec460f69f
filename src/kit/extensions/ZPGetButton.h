#pragma once
// The press animation and the haptic long press of the buttons that get, buy or queue a package.

#include "platform/ui/Gesture.h"
#include "platform/ui/View.h"

#include <functional>
#include <memory>

namespace tessaline {

class GetButton {
public:
    static constexpr double kBumpDuration = 0.25;
    static constexpr double kBumpScale = 0.9;
    static constexpr double kHapticPressDuration = 0.2;

    // A bump: down to 0.9 and back to the button's own scale, 0.25 s each way.
    static void animateButton(ui::Button& button);
    // The button's long-press recogniser (one touch, 0.2 s), made and attached on first use.
    static std::shared_ptr<ui::LongPressGestureRecognizer> hapticPress(ui::Button& button);
    static void setHapticPress(ui::Button& button, std::shared_ptr<ui::LongPressGestureRecognizer> recognizer);
    // Adds the caller's action to the long press: it hears every state change of it.
    static void addTarget(ui::Button& button, std::function<void(ui::GestureRecognizer&)> action);
    // When the press begins: a selection haptic and the bump.
    static void hapticPressAction(ui::Button& button, ui::GestureRecognizer& recognizer);
};

} // namespace tessaline
