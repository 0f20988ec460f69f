#pragma once
// The first-launch step that lets the user pick one of the four appearances where the desktop
// states no preference of its own: each choice previews itself at once, Continue stores it,
// activates it and leads on to the sign-in.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

#include <array>
#include <cstdint>
#include <memory>

namespace tessaline {

class DarkmodeViewController : public ZPPalettedViewController {
public:
    // 0 light, 1 dark, 2 pure black, 3 blue black.
    static std::int32_t darkmodeType();

    DarkmodeViewController();

    void lightMode();
    void darkMode();
    void pureBlackMode();
    void blueBlackMode();
    void darkmodeHandler();
    void darkmodeContinueButton();
    void nextViewController();

    // The preview background of a choice.
    static ui::Color previewColor(std::int32_t choice);
    // The picture of a screen in the style of a choice, shown above the choices.
    static ui::Image bannerForChoice(std::int32_t choice);
    std::shared_ptr<ui::ImageView> bannerImage() const { return m_bannerImage; }
    std::shared_ptr<ui::Button> choiceButton(std::int32_t choice) const { return m_choices.at(static_cast<std::size_t>(choice)); }
    std::shared_ptr<ui::ImageView> choiceCheckbox(std::int32_t choice) const { return m_checkboxes.at(static_cast<std::size_t>(choice)); }
    std::shared_ptr<ui::Button> continueButton() const { return m_continueButton; }
    std::shared_ptr<ui::Label> titleLabel() const { return m_titleLabel; }

    void loadView() override;
    void viewDidLoad() override;

private:
    void choose(std::int32_t choice);
    void layout();

    std::shared_ptr<ui::Label> m_titleLabel;
    std::shared_ptr<ui::ImageView> m_bannerImage;
    std::array<std::shared_ptr<ui::Button>, 4> m_choices;
    std::array<std::shared_ptr<ui::ImageView>, 4> m_checkboxes;
    std::shared_ptr<ui::Button> m_continueButton;
};

} // namespace tessaline
