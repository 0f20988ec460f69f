#pragma once
// The first screen of the first-launch setup, shown while the setup is not done. Its button
// leads to the sign-in, first through the appearance choice when the desktop states no
// light/dark preference of its own. Also the optional welcome page.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

#include <functional>
#include <memory>
#include <optional>

namespace tessaline {

class InitViewController : public ZPPalettedViewController {
public:
    InitViewController();

    // Whether the desktop states a light or dark preference (the freedesktop appearance
    // setting); tests set the answer.
    static bool systemOffersAppearancePreference();
    static void setSystemOffersAppearancePreference(std::optional<bool> offers);

    void showRepoTransferVC() { nextViewController(); }
    void nextViewController();

    std::shared_ptr<ui::Label> titleLabel() const { return m_titleLabel; }
    std::shared_ptr<ui::Label> messageLabel() const { return m_messageLabel; }
    std::shared_ptr<ui::Button> startButton() const { return m_startButton; }

    void loadView() override;
    void viewDidLoad() override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;
    // Escape does not close the setup: closed unfinished, nothing is refreshed and the setup
    // comes back at the next start.
    bool performCancelAction() override;
    // Enter is "Get Started".
    bool performDefaultAction() override;

private:
    void layout();
    std::shared_ptr<ui::Label> m_titleLabel;
    std::shared_ptr<ui::Label> m_messageLabel;
    std::shared_ptr<ui::Button> m_startButton;
};

class welcomeScreenViewController : public ZPPalettedViewController {
public:
    welcomeScreenViewController();
    void continueAction();

    std::shared_ptr<ui::StackView> stackView() const { return m_stackView; }
    std::shared_ptr<ui::Label> whatsNewLabel() const { return m_whatsNewLabel; }
    std::shared_ptr<ui::Button> continueButton() const { return m_continueButton; }

    void loadView() override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    std::shared_ptr<ui::StackView> m_stackView;
    std::shared_ptr<ui::Label> m_whatsNewLabel;
    std::shared_ptr<ui::Label> m_firstLabel, m_firstDescription;
    std::shared_ptr<ui::Label> m_secondLabel, m_secondDescription;
    std::shared_ptr<ui::Label> m_thirdLabel, m_thirdDescription;
    std::shared_ptr<ui::Button> m_continueButton;
};

} // namespace tessaline
