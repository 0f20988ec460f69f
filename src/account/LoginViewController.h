#pragma once
// Signing in to the maker's web service with a user name and a password: a step of the
// first-launch setup (signing in or skipping leads on to the source import) and the account
// screen's sign-in (closes itself and runs `dismissCompletion`).

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

#include <functional>
#include <memory>
#include <string>

namespace tessaline {

class LoginViewController : public ZPPalettedViewController {
public:
    static constexpr const char* kSuccess = "Success";

    LoginViewController();

    bool isInvokedFromSettings = false;
    std::function<void()> dismissCompletion;

    // The maker's registration and lost-password pages.
    static std::string registrationAddress();
    static std::string lostPasswordAddress();

    void loginToAccount();
    void nextViewController();
    void signUp();
    // Opens the page in the desktop's browser; when none opens, says so and offers the address.
    void openInBrowser(const std::string& address);
    void dismissKeyboard();
    // The sign-in's answer, on the main thread: "Success" leads on, anything else is shown.
    void handleLoginAnswer(const std::string& answer);

    std::shared_ptr<ui::Label> headerLabel() const { return m_headerLabel; }
    std::shared_ptr<ui::TextField> userNameTextField() const { return m_userNameTextField; }
    std::shared_ptr<ui::TextField> passwordTextField() const { return m_passwordTextField; }
    std::shared_ptr<ui::Button> loginButton() const { return m_loginButton; }
    std::shared_ptr<ui::Button> nonLoginButton() const { return m_nonLoginButton; }
    std::shared_ptr<ui::Button> signUpButton() const { return m_signUpButton; }

    void loadView() override;
    void viewDidLoad() override;
    // The user name field takes the keyboard: the first keys typed are the name.
    void viewDidAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    void layout();

    std::shared_ptr<ui::Label> m_headerLabel;
    std::shared_ptr<ui::TextField> m_userNameTextField;
    std::shared_ptr<ui::TextField> m_passwordTextField;
    std::shared_ptr<ui::Button> m_loginButton;
    std::shared_ptr<ui::Button> m_nonLoginButton;
    std::shared_ptr<ui::Button> m_signUpButton;
    bool m_signingIn = false;
};

} // namespace tessaline
