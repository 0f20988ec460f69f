/*
 * Gives a button one long press, found again by its name, that answers with a haptic and a brief
 * shrink. hapticPress() makes a recogniser only when none fits, so repeated addTarget() calls
 * gather their actions on the same one. The button's own recogniser list holds the state; nothing
 * is stored here.
 */
#include "kit/extensions/ZPGetButton.h"

#include "platform/ui/Application.h"

namespace tessaline {

namespace {
// The name that marks a button's haptic press among its recognisers.
constexpr const char* kHapticGestureKey = "kHapticGestureKey";
} // namespace

void GetButton::animateButton(ui::Button& button)
{
    const double original = button.transformScale();
    // The way back starts after this call has returned, when the button may be gone; the weak
    // reference lets it be skipped then.
    std::weak_ptr<ui::View> weak = button.weak_from_this();
    ui::animate(kBumpDuration, [&button] { button.setTransformScale(kBumpScale); }, [weak, original](bool) {
        if (auto view = weak.lock())
            ui::animate(kBumpDuration, [view, original] { view->setTransformScale(original); });
    });
}

std::shared_ptr<ui::LongPressGestureRecognizer> GetButton::hapticPress(ui::Button& button)
{
    for (const auto& recognizer : button.gestureRecognizers()) {
        if (recognizer->name == kHapticGestureKey) {
            if (auto press = std::dynamic_pointer_cast<ui::LongPressGestureRecognizer>(recognizer))
                return press;
        }
    }
    // The button holds the recogniser, so a strong reference back from its action would keep both
    // alive.
    std::weak_ptr<ui::View> weak = button.weak_from_this();
    auto press = std::make_shared<ui::LongPressGestureRecognizer>([weak](ui::GestureRecognizer& recognizer) {
        if (auto view = std::dynamic_pointer_cast<ui::Button>(weak.lock()))
            hapticPressAction(*view, recognizer);
    });
    press->setNumberOfTouchesRequired(1);
    press->setNumberOfTapsRequired(0);
    press->setMinimumPressDuration(kHapticPressDuration);
    setHapticPress(button, press);
    return press;
}

void GetButton::setHapticPress(ui::Button& button, std::shared_ptr<ui::LongPressGestureRecognizer> recognizer)
{
    // Loops over a copy because removal changes the button's list. A null recogniser just removes
    // the existing press.
    for (const auto& existing : std::vector(button.gestureRecognizers())) {
        if (existing->name == kHapticGestureKey)
            button.removeGestureRecognizer(existing);
    }
    if (!recognizer)
        return;
    recognizer->name = kHapticGestureKey;
    button.addGestureRecognizer(recognizer);
}

void GetButton::addTarget(ui::Button& button, std::function<void(ui::GestureRecognizer&)> action)
{
    hapticPress(button)->addAction(std::move(action));
}

void GetButton::hapticPressAction(ui::Button& button, ui::GestureRecognizer& recognizer)
{
    // Later states of the same press, such as its end, must not bump again.
    if (recognizer.state() != ui::GestureState::Began)
        return;
    ui::Application::shared().hapticSelectionChanged();
    animateButton(button);
}

} // namespace tessaline
