/*
 * Builds the sign-in form in code, passes the typed name and password to ZPAccount and acts on the
 * text it answers. Return in the password field and the login button both lead to loginToAccount;
 * the answer is carried to the main thread and given to handleLoginAnswer, which goes on to
 * nextViewController on success and otherwise shows an alert over the form. Where the form leads
 * depends on isInvokedFromSettings, which has to be set before the view loads, because viewDidLoad
 * reads it to choose the buttons. Callbacks hold the screen weakly, so an answer that arrives
 * after it has gone is dropped.
 */
#include "account/LoginViewController.h"
#include "kit/ZPNavigator.h"

#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Strings.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/ExternalURL.h"
#include "webservices/maker/ZPAccount.h"
#include "webservices/maker/ZPMakerService.h"

#include <algorithm>

namespace tessaline {

using namespace ui;

namespace {
constexpr double kFieldHeight = 44;
constexpr double kButtonHeight = 50;
// Upper limit for the form's column. A narrower view keeps 20 points free at each side: 360 points
// wide gives a column of 320, while 1000 points wide gives 380, centred.
constexpr double kMaximumWidth = 380;
} // namespace

// The paths begin with a slash, so serviceOrigin() has to come without one at its end.
std::string LoginViewController::registrationAddress() { return maker::serviceOrigin() + "/register/"; }
std::string LoginViewController::lostPasswordAddress() { return maker::serviceOrigin() + "/index.php?lost-password/"; }

LoginViewController::LoginViewController()
{
    setModalPresentationStyle(ModalPresentationStyle::FormSheet);
}

void LoginViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto root = view();
    m_headerLabel = std::make_shared<Label>();
    m_headerLabel->setText(ZPLocalizedString("Sign in to your Quorvan account"));
    m_headerLabel->setFont(Font::boldSystemFontOfSize(26));
    m_headerLabel->setNumberOfLines(0);
    m_headerLabel->setTextAlignment(TextAlignment::Center);
    root->addSubview(m_headerLabel);

    // The controls are owned by this screen and keep their handlers, so a strong pointer in a
    // handler would form a cycle and the screen would never be freed. `run` wraps a member
    // function in a handler that locks the weak pointer first and does nothing once the screen is
    // gone.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto run = [weak](void (LoginViewController::*operation)()) {
        return [weak, operation] {
            if (auto self = std::static_pointer_cast<LoginViewController>(weak.lock()))
                ((*self).*operation)();
        };
    };
    // The text starts 10 points in, on a light tint of the application's blue.
    auto makeField = [&](const char* placeholder, bool secure) {
        auto field = std::make_shared<TextField>();
        field->setPlaceholder(ZPLocalizedString(placeholder));
        field->setSecureTextEntry(secure);
        field->setFieldColor(Color::rgb(0.32, 0.7, 0.81, 0.16));
        field->setCornerRadius(10);
        root->addSubview(field);
        return field;
    };
    m_userNameTextField = makeField("Username", false);
    m_passwordTextField = makeField("Password", true);
    // Return in the name field moves on to the password instead of signing in. The password field
    // is held weakly, so one field's handler does not keep the other alive.
    std::weak_ptr<TextField> password = m_passwordTextField;
    m_userNameTextField->onReturn = [password] {
        if (auto field = password.lock())
            field->becomeFirstResponder();
    };
    m_passwordTextField->onReturn = run(&LoginViewController::loginToAccount);

    auto makeButton = [&](const char* title, bool filled, void (LoginViewController::*operation)()) {
        auto button = std::make_shared<Button>();
        button->setTitle(ZPLocalizedString(title));
        button->setCornerRadius(12);
        // A deeper blue than the phone's, so the white title reads on it.
        if (filled) {
            button->setBackgroundColor(Color::rgb(0.0, 0.40, 0.80));
            button->setTitleColor(Color::whiteColor());
        }
        button->addTarget(ControlEvent::TouchUpInside, run(operation));
        root->addSubview(button);
        return button;
    };
    m_loginButton = makeButton("Login", true, &LoginViewController::loginToAccount);
    m_nonLoginButton = makeButton("Continue without an account", false, &LoginViewController::nextViewController);
    m_signUpButton = makeButton("Sign Up", false, &LoginViewController::signUp);

    // The root view may outlive the screen, so the weak pointer is tested before `layout` is
    // reached through the plain `this`.
    root->layoutHandler = [this, weak] {
        if (weak.lock())
            layout();
    };
}

void LoginViewController::viewDidAppear(bool animated)
{
    ZPPalettedViewController::viewDidAppear(animated);
    // Focus is taken only when neither field has it; otherwise an appearance while the password is
    // being typed would pull the cursor back to the name.
    if (m_userNameTextField && !m_userNameTextField->isFirstResponder() && !m_passwordTextField->isFirstResponder())
        m_userNameTextField->becomeFirstResponder();
}

void LoginViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    // From the account screen there is nothing to skip to: only the sign-in and the way out.
    m_nonLoginButton->setHidden(isInvokedFromSettings);
    if (isInvokedFromSettings) {
        // Closing this way does not pass `dismissCompletion` on; nextViewController does, so the
        // completion follows a sign-in and not a retreat.
        navigationItem().setLeftBarButtonItem(BarButtonItem::withTitle(ZPLocalizedString("Close"), [weak = std::weak_ptr<ViewController>(weak_from_this())] {
            if (auto self = weak.lock())
                self->dismissViewControllerAnimated(true);
        }));
        // The flag is set on the item the navigation bar now holds, so this has to come after
        // setLeftBarButtonItem: front() of an empty list is undefined.
        navigationItem().leftBarButtonItems.front()->closesScreen = true;
    }
    // Runs after the skip button is shown or hidden, since that decides which buttons are stacked.
    layout();
}

void LoginViewController::layout()
{
    // The header is the first control loadView makes, so without it there is nothing to place yet.
    if (!m_headerLabel)
        return;
    const Rect bounds = view()->bounds();
    const double width = std::max(0.0, std::min(kMaximumWidth, bounds.width - 40));
    const double x = (bounds.width - width) / 2;
    // The height given is practically unlimited, so the title wraps to as many lines as the width
    // demands.
    const Size header = m_headerLabel->sizeThatFits({ width, 1e6 });
    // Room is reserved for three buttons and the two 8-point gaps between them, hidden or not, so
    // hiding one does not move the top of the form. A header 32 high gives 32 + 28 + 88 + 12 + 24
    // + 150 + 16 = 350: in a view 800 high the form starts at 225, and in one 300 high the
    // negative result is raised to 24.
    double height = header.height + 28 + 2 * kFieldHeight + 12 + 24 + 3 * kButtonHeight + 16;
    double y = std::max(24.0, (bounds.height - height) / 2);
    m_headerLabel->setFrame({ x, y, width, header.height });
    y += header.height + 28;
    m_userNameTextField->setFrame({ x, y, width, kFieldHeight });
    y += kFieldHeight + 12;
    m_passwordTextField->setFrame({ x, y, width, kFieldHeight });
    y += kFieldHeight + 24;
    // A hidden button takes no space, so the one after it moves up into its place.
    for (const auto& button : { m_loginButton, m_nonLoginButton, m_signUpButton }) {
        if (button->isHidden())
            continue;
        button->setFrame({ x, y, width, kButtonHeight });
        y += kButtonHeight + 8;
    }
}

void LoginViewController::dismissKeyboard()
{
    m_userNameTextField->resignFirstResponder();
    m_passwordTextField->resignFirstResponder();
}

void LoginViewController::loginToAccount()
{
    // Disabling the button is not enough, because Return in the password field also comes here.
    // The flag keeps a second request from starting until handleLoginAnswer clears it.
    if (m_signingIn)
        return;
    m_signingIn = true;
    m_loginButton->setEnabled(false);
    dismissKeyboard();
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The answer may arrive on another thread, and handleLoginAnswer touches controls, so the
    // screen is locked and used only after the change to the main thread.
    ZPAccount::instance().performLogin(m_userNameTextField->text(), m_passwordTextField->text(), [weak](std::string answer) {
        performOnMainThread([weak, answer = std::move(answer)] {
            if (auto self = std::static_pointer_cast<LoginViewController>(weak.lock()))
                self->handleLoginAnswer(answer);
        });
    });
}

void LoginViewController::handleLoginAnswer(const std::string& answer)
{
    // Both are restored before the answer is looked at, so the user can try again after a failure.
    m_signingIn = false;
    m_loginButton->setEnabled(true);
    // The client answers the untranslated word; a translation of it is no sign of success.
    if (answer == kSuccess) {
        nextViewController();
        return;
    }
    const bool unreachable = answer == ZPAccount::kUnreachableAnswer;
    auto alert = AlertController::make(ZPLocalizedString("Unable to login"), answer.empty() ? ZPLocalizedString("Unknown error") : ZPLocalizedString(answer));
    // Added first, so it has index 0, the one setPreferredAction names below.
    alert->addAction({ ZPLocalizedString("OK"), AlertActionStyle::Default, nullptr });
    // A forgotten password is no reason when the service was never reached.
    if (!unreachable) {
        std::weak_ptr<ViewController> weak = weak_from_this();
        alert->addAction({ ZPLocalizedString("Forgot"), AlertActionStyle::Default, [weak](const AlertAction&) {
                              if (auto self = std::static_pointer_cast<LoginViewController>(weak.lock()))
                                  self->openInBrowser(lostPasswordAddress());
                          } });
    }
    // Enter and Escape both close it: the person read the answer and tries again, typing in
    // the field to correct (the keyboard goes back to it when the alert closes).
    alert->setPreferredAction(0);
    (m_userNameTextField->text().empty() ? m_userNameTextField : m_passwordTextField)->becomeFirstResponder();
    // Shown last, once the preferred action and the focus are settled: an empty name sends the
    // focus to the name field, a filled one to the password.
    presentViewController(alert, true);
}

void LoginViewController::signUp()
{
    openInBrowser(registrationAddress());
}

void LoginViewController::openInBrowser(const std::string& address)
{
    if (openExternalURL(address))
        return;
    // No browser took the page: the address is given to the user to open by hand.
    auto alert = AlertController::make(ZPLocalizedString("No Web Browser Opened"),
        stringWithFormatArguments(ZPLocalizedString("Open this address in a web browser:\n%@"), { address }));
    // The address is captured by value, because the parameter is a reference that may be gone when
    // the button is pressed.
    alert->addAction({ ZPLocalizedString("Copy Address"), AlertActionStyle::Default, [address](const AlertAction&) { Pasteboard::general().setString(address); } });
    alert->addAction({ ZPLocalizedString("Close"), AlertActionStyle::Cancel, nullptr });
    presentViewController(alert, true);
}

// Reached both by a successful sign-in and by the button that continues without an account. Opened
// from the settings, the form dismisses itself and hands over the completion; otherwise it
// presents the source import, or stays as it is when there is no shared navigator.
void LoginViewController::nextViewController()
{
    if (isInvokedFromSettings) {
        dismissViewControllerAnimated(true, dismissCompletion);
        return;
    }
    if (auto navigator = ZPNavigator::shared())
        presentViewController(navigator->sourceImportScreen(false), true);
}

// The filled login button is left out, as it keeps the fixed blue and white from loadView. A
// palette that comes before the controls exist is ignored.
void LoginViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    if (!palette || !m_headerLabel)
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    m_headerLabel->setTextColor(palette->primaryTextColor());
    for (const auto& field : { m_userNameTextField, m_passwordTextField })
        field->setTextColor(palette->primaryTextColor());
    // The plain buttons are text in the style's accent.
    for (const auto& button : { m_nonLoginButton, m_signUpButton })
        button->setTitleColor(palette->tintColor());
}

} // namespace tessaline
