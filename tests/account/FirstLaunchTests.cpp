// The first-launch setup (start screen, appearance choice, sign-in, source import) and the
// sign-in screen, driven on the offscreen platform against a maker service on loopback.

#include "support/app/AppTestSupport.h"
#include "support/LoopbackServer.h"
#include "support/MainLoop.h"
#include "support/TemporaryFolder.h"

#include "account/InitViewController.h"
#include "account/LoginViewController.h"
#include "app/settings/SettingsPlistViewController.h"
#include "app/settings/SettingsTestSupport.h"
#include "app/theme/DarkmodeViewController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "manage/RepoTransferViewController.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/ExternalURL.h"
#include "platform/ui/Harness.h"
#include "webservices/maker/ZPAccount.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace tessaline;
using namespace tessaline::test;

namespace {

// Drives the first-launch screens through real taps and key presses on a window whose root is a
// bare controller. Each test presents a screen on m_root, then lets waitForTop run the main loop
// until the expected screen type is on top of the presentation chain, and goes on from there.
// SetUp and TearDown put process-wide state (preferences, palette, account, reachability, the
// opener of external addresses) into a known condition, because those singletons outlive a single
// test. Tests that need a service start a loopback one and point TESSALINE_SERVICE_ORIGIN at it;
// TearDown points the variable away again.
class FirstLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The key store is moved into this test's own temporary folder before the account is
        // touched, so the logout below already works against that folder.
        Keychain::setBackend(Keychain::fileBackend(m_keychain.path().string()));
        ZPAccount::instance().logout();
        // No refresh leaves the machine: the setup's refresh is refused.
        Reachability::setTestFlags(0u);
        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        // Starts at false so that the setup path can show the value staying false up to the last
        // step and turning true only there.
        preferences.setObject("setupDone", false);
        preferences.setObject("DarkMode", false);
        preferences.setObject("AppleDarkMode", false);
        preferences.setObject("TrueDarkMode", false);
        // The palette is derived from the stored settings, so it is recomputed after the dark mode
        // keys are written; before them it would still show the previous style.
        ZPPaletteManager::updatePaletteFromSettings();
        // Stands in for the browser: it records the address and returns true, meaning that the
        // page was taken. One test swaps in an opener that returns false to reach the other
        // branch.
        ui::setExternalURLOpener([this](const std::string& url) {
            m_opened.push_back(url);
            return true;
        });
        m_window->setRootViewController(m_root);
        m_window->makeKeyAndVisible();
    }
    void TearDown() override
    {
        // Whatever a test left on screen is taken down first, and the short run of the main loop
        // lets the dismissal finish before the window loses its root.
        if (m_root->presentedViewController())
            m_root->dismissViewControllerAnimated(false);
        ui::test::runFor(0.1);
        m_window->setRootViewController(nullptr);
        // An empty optional takes back the answer a test forced, so the next one does not inherit
        // it.
        InitViewController::setSystemOffersAppearancePreference(std::nullopt);
        // The opener captured this fixture, so it has to be gone before the fixture is destroyed;
        // a later call would write into a dead m_opened.
        ui::setExternalURLOpener(nullptr);
        setenv("TESSALINE_SERVICE_ORIGIN", tessaline::test::kUnservedServiceOrigin, 1);
        ZPAccount::instance().logout();
        Reachability::setTestFlags(std::nullopt);
        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        // The tests that press Continue store a style. It is switched off and the palette
        // recomputed, in that order, so that later tests start light.
        for (const char* key : { "DarkMode", "AppleDarkMode", "TrueDarkMode" })
            preferences.setObject(key, false);
        ZPPaletteManager::updatePaletteFromSettings();
    }

    // The screen on top of the presentation chain, once it is not on its way out.
    std::shared_ptr<ui::ViewController> top() const
    {
        // Walks from the root along the presented screens and stops before one that is being
        // dismissed. With root, start screen and appearance choice stacked, and the choice on its
        // way out, the result is the start screen, which is what the step-back check waits for.
        // With nothing presented the result is m_root itself.
        std::shared_ptr<ui::ViewController> shown = m_root;
        while (shown->presentedViewController() && !shown->presentedViewController()->isBeingDismissed())
            shown = shown->presentedViewController();
        return shown;
    }
    // Polls until the top screen has the requested type, then runs the loop a moment longer so
    // that the new screen settles. The type is looked up again afterwards, so the result is null
    // both after a timeout and when the screen was replaced meanwhile. A caller that uses the
    // result must therefore check it first.
    template<typename Screen> std::shared_ptr<Screen> waitForTop()
    {
        EXPECT_TRUE(runMainLoopUntil([&] { return std::dynamic_pointer_cast<Screen>(top()) != nullptr; }));
        ui::test::runFor(0.05);
        return std::dynamic_pointer_cast<Screen>(top());
    }
    // Presents the sign-in screen as the setup would, with isInvokedFromSettings left alone, so a
    // successful sign-in leads on to the import. It returns without waiting for the screen to
    // settle.
    std::shared_ptr<LoginViewController> showLogin()
    {
        auto login = std::make_shared<LoginViewController>();
        m_root->presentViewController(login, false);
        return login;
    }

    TemporaryFolder m_keychain;
    std::shared_ptr<ui::Window> m_window = std::make_shared<ui::Window>();
    // An empty controller under everything a test presents. top() returning it means that the
    // setup has closed completely.
    std::shared_ptr<ui::ViewController> m_root = std::make_shared<ui::ViewController>();
    // Addresses handed to the opener during this test, oldest first. Tests use it both to see
    // which page was asked for and to prove that none was.
    std::vector<std::string> m_opened;
};

TEST_F(FirstLaunch, TheSetupPathGoesThroughAppearanceAndSignInToTheImportAndEndsTheSetup)
{
    InitViewController::setSystemOffersAppearancePreference(false);
    int imports = 0;
    // Counts the completion notices. The final check wants exactly 1: a 0 would mean the setup
    // ended without announcing it, a 2 that it did so twice.
    auto observer = NotificationCenter::defaultCenter().addObserver(ZPRSourceImportDidCompleteNotification, [&](const Notification&) { ++imports; });

    m_root->presentViewController(std::make_shared<InitViewController>(), false);
    auto start = waitForTop<InitViewController>();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->titleLabel()->text(), "Welcome to Tessaline");
    EXPECT_EQ(start->startButton()->currentTitle(), "Get Started");
    EXPECT_TRUE(ui::snapshot(*m_window->rootView(), "first-launch-welcome.png"));
    // Enter is "Get Started".
    ui::test::pressKey(*start->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Enter));

    // No desktop preference: the appearance choice comes first, and previews each choice.
    auto appearance = waitForTop<DarkmodeViewController>();
    ASSERT_TRUE(appearance);
    ui::test::tap(*appearance->choiceButton(1));
    // The tapped choice is current at once and colours the screen, while the stored key checked
    // further down is still false: preview and stored setting are separate until Continue.
    EXPECT_EQ(DarkmodeViewController::darkmodeType(), 1);
    EXPECT_TRUE(nearlyEqual(appearance->view()->backgroundColor(), ui::Color::rgb(0.12, 0.12, 0.12)));
    EXPECT_EQ(appearance->choiceCheckbox(1)->image(), RepoTransferViewController::checkedImage());
    EXPECT_EQ(appearance->choiceCheckbox(0)->image(), RepoTransferViewController::uncheckedImage());
    EXPECT_FALSE(TessalinePersistentPreferences::sharedInstance().boolForKey("AppleDarkMode")) << "nothing is stored before Continue";
    // Each choice shows its banner, on an opaque background of its own (pure black too: a
    // see-through one would show the desktop, not the style).
    struct Preview {
        // The choice's index, the screen background it should give, and the colour expected near
        // the banner's corner. The two colours differ slightly except for black: choice 0 has a
        // white background, but a corner of 0xF9 / 255, about 0.976.
        int choice;
        ui::Color background;
        ui::Color bannerCorner;
    };
    // Choice 1 comes last on purpose for the steps after the loop: Continue stores whichever
    // choice was tapped last, and the checks there expect AppleDarkMode.
    for (const Preview& row : { Preview { 0, ui::Color::rgb(1, 1, 1), ui::Color::rgb(0xF9 / 255.0, 0xF9 / 255.0, 0xF9 / 255.0) },
             Preview { 2, ui::Color::rgb(0, 0, 0), ui::Color::rgb(0, 0, 0) },
             Preview { 3, ui::Color::rgb(0.09, 0.15, 0.20), ui::Color::rgb(0x1C / 255.0, 0x2D / 255.0, 0x44 / 255.0) },
             Preview { 1, ui::Color::rgb(0.12, 0.12, 0.12), ui::Color::rgb(0x26 / 255.0, 0x26 / 255.0, 0x26 / 255.0) } }) {
        ui::test::tap(*appearance->choiceButton(row.choice));
        const ui::Image banner = appearance->bannerImage()->image();
        EXPECT_EQ(banner, DarkmodeViewController::bannerForChoice(row.choice)) << row.choice;
        // Stops here on an empty picture, because the next check reads a pixel from it.
        ASSERT_FALSE(banner.isEmpty()) << row.choice;
        EXPECT_TRUE(nearlyEqual(banner.pixelColor(2, 2), row.bannerCorner)) << row.choice;
        EXPECT_TRUE(appearance->bannerImage()->isVisibleOnScreen()) << row.choice;
        EXPECT_TRUE(nearlyEqual(appearance->view()->backgroundColor(), row.background)) << row.choice;
    }
    EXPECT_TRUE(ui::snapshot(*m_window->rootView(), "first-launch-appearance.png"));
    ui::test::tap(*appearance->continueButton());
    // Choice 1 ends up as the AppleDarkMode key and as palette style 2, so a choice's index and
    // its style number are not interchangeable.
    EXPECT_TRUE(TessalinePersistentPreferences::sharedInstance().boolForKey("AppleDarkMode"));
    EXPECT_EQ(ZPPaletteManager::styleForSettings(), 2u);

    auto login = waitForTop<LoginViewController>();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->userNameTextField()->placeholder(), "Username");
    EXPECT_EQ(login->passwordTextField()->placeholder(), "Password");
    EXPECT_TRUE(login->passwordTextField()->secureTextEntry());
    // The name field has the keyboard: the first keys typed are not lost.
    ASSERT_TRUE(runMainLoopUntil([&] { return login->userNameTextField()->isFirstResponder(); }));
    // The keys are sent to the screen's view rather than to the field, so the text only arrives if
    // the name field really holds the focus.
    ui::test::typeText(*login->view(), "first");
    EXPECT_EQ(login->userNameTextField()->text(), "first");
    EXPECT_TRUE(ui::snapshot(*m_window->rootView(), "first-launch-login.png"));
    // Leaves the sign-in without an account; the setup must go on to the import all the same.
    ui::test::tap(*login->nonLoginButton());

    auto transfer = waitForTop<RepoTransferViewController>();
    ASSERT_TRUE(transfer);
    EXPECT_FALSE(transfer->isInvokedFromSettings());
    EXPECT_TRUE(ui::snapshot(*m_window->rootView(), "first-launch-import.png"));
    // Even on the last screen the setup does not yet count as done. Only Continue below sets the
    // flag, so a setup broken off here would still be unfinished.
    EXPECT_FALSE(TessalinePersistentPreferences::sharedInstance().boolForKey("setupDone"));
    ui::test::tap(*transfer->continueButton());
    ASSERT_TRUE(runMainLoopUntil([&] { return top() == m_root; })) << "the whole setup closes";
    EXPECT_TRUE(TessalinePersistentPreferences::sharedInstance().boolForKey("setupDone"));
    EXPECT_EQ(imports, 1);
    NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST_F(FirstLaunch, NoKeyTakesTheSetupAwayUnfinished)
{
    // Closed unfinished, the setup would leave the sources unrefreshed and come back at the
    // next start: Tab around it and Escape leave it where it is.
    InitViewController::setSystemOffersAppearancePreference(false);
    m_root->presentViewController(std::make_shared<InitViewController>(), false);
    ASSERT_TRUE(waitForTop<InitViewController>());
    const auto tab = ui::KeyPress::withKey(ui::KeyPress::Key::Tab);
    const auto escape = ui::KeyPress::withKey(ui::KeyPress::Key::Escape);
    // The presses go to the window's root view, as from a real keyboard, so they act on whatever
    // has the focus at that moment.
    for (int press = 0; press < 12; ++press)
        ui::test::pressKey(*m_window->rootView(), tab);
    ui::test::pressKey(*m_window->rootView(), escape);
    // That nothing happens cannot be waited for as a condition, so the loop runs for a fixed time
    // in which a wrong dismissal would show. Then top() is read directly.
    ui::test::runFor(0.5);
    auto start = std::dynamic_pointer_cast<InitViewController>(top());
    ASSERT_TRUE(start) << "Escape closed the setup's first screen";
    EXPECT_FALSE(TessalinePersistentPreferences::sharedInstance().boolForKey("setupDone"));

    // A later step steps back to the one before it, never out of the setup.
    ui::test::tap(*start->startButton());
    ASSERT_TRUE(waitForTop<DarkmodeViewController>());
    ui::test::pressKey(*m_window->rootView(), escape);
    EXPECT_TRUE(waitForTop<InitViewController>());
    // After the step back this second Escape meets the first screen again, which must hold just as
    // it did before the appearance choice was opened.
    ui::test::pressKey(*m_window->rootView(), escape);
    ui::test::runFor(0.5);
    EXPECT_TRUE(std::dynamic_pointer_cast<InitViewController>(top()));
}

TEST_F(FirstLaunch, EachAppearanceIsNamedAsTheSettingsSwitchItTurnsOn)
{
    // For each choice: the setup's button is clicked, Continue stores it, and Settings then shows
    // the switch that is on under the very name the setup's button showed (none for the light one).
    InitViewController::setSystemOffersAppearancePreference(false);
    const char* styleKeys[] = { "DarkMode", "AppleDarkMode", "TrueDarkMode" };
    // A set drops duplicates, so a size of 4 after the four rounds proves that no two choices
    // share a name.
    std::set<std::string> setupNames;
    // Preferences carry over from round to round. Round 2 starts with the style of round 1 still
    // stored, so finding exactly one switch on also proves that Continue turned the earlier one
    // off.
    for (std::int32_t choice = 0; choice < 4; ++choice) {
        SCOPED_TRACE("choice " + std::to_string(choice));
        m_root->presentViewController(std::make_shared<InitViewController>(), false);
        auto start = waitForTop<InitViewController>();
        ASSERT_TRUE(start);
        ui::test::tap(*start->startButton());
        auto appearance = waitForTop<DarkmodeViewController>();
        ASSERT_TRUE(appearance);
        const std::string shown = appearance->choiceButton(choice)->currentTitle();
        EXPECT_FALSE(shown.empty());
        setupNames.insert(shown);
        ui::test::tap(*appearance->choiceButton(choice));
        ui::test::tap(*appearance->continueButton());
        ASSERT_TRUE(waitForTop<LoginViewController>());
        m_root->dismissViewControllerAnimated(false);
        // The next round presents on the same m_root, so this one waits until nothing is left on
        // it.
        ASSERT_TRUE(runMainLoopUntil([&] { return !m_root->presentedViewController(); }));

        auto settings = std::make_shared<SettingsPlistViewController>();
        tessaline::test::ScreenWindow stage(settings);
        std::vector<std::string> switchedOn;
        for (const char* key : styleKeys) {
            // The row is found by the preference key it controls and not by its label, since the
            // label is the very thing being compared.
            const auto path = tessaline::test::rowWithKey(*settings, "prefsKey", key);
            ASSERT_TRUE(path) << key;
            auto cell = tessaline::test::showRow(*settings, *path);
            ASSERT_TRUE(cell) << key;
            auto toggle = tessaline::test::findSubview<ui::Switch>(cell);
            ASSERT_TRUE(toggle) << key;
            if (toggle->isOn())
                switchedOn.push_back(cell->textLabel()->text());
        }
        // Choice 0 is the light style and has no switch of its own: it shows as all three being
        // off.
        if (choice == 0) {
            EXPECT_TRUE(switchedOn.empty()) << shown;
        } else {
            ASSERT_EQ(switchedOn.size(), 1u);
            EXPECT_EQ(switchedOn[0], shown);
        }
    }
    EXPECT_EQ(setupNames.size(), 4u) << "four different names";
}

TEST_F(FirstLaunch, ADesktopWithItsOwnPreferenceGoesStraightToTheSignIn)
{
    InitViewController::setSystemOffersAppearancePreference(true);
    m_root->presentViewController(std::make_shared<InitViewController>(), false);
    auto start = waitForTop<InitViewController>();
    ASSERT_TRUE(start);
    ui::test::tap(*start->startButton());
    // If the appearance choice came up here, the wait would run out, because it only accepts the
    // sign-in screen on top.
    EXPECT_TRUE(waitForTop<LoginViewController>());
}

TEST_F(FirstLaunch, EverySignInAnswerOtherThanSuccessIsShownAndSuccessLeadsOn)
{
    LoopbackServer service;
    std::string answer;
    int status = 200;
    // The handler takes answer and status by reference, so the test changes the next reply by
    // assigning to them before it taps, with no need to restart the service.
    service.Post(".*", [&](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_content(answer, "text/html");
    });
    service.Get(".*", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    service.start();
    setenv("TESSALINE_SERVICE_ORIGIN", service.origin().c_str(), 1);

    // One sign-in attempt: what is typed, what the service would reply, and the text the alert
    // must carry.
    struct Row {
        const char* name;
        const char* user;
        const char* password;
        std::string answer;
        int status;
        const char* shown; // nullptr: any non-empty text
    };
    // The first two rows give an empty answer, so their expected text cannot have come from the
    // service. The wrong password arrives with status 200 and plain text, which is shown word for
    // word. The last row is valid JSON whose username is a number, and it must not pass as an
    // account.
    const Row rows[] = {
        { "empty user", "", "secret", "", 200, "You have to fill in both username and password" },
        { "empty password", "someone", "", "", 200, "You have to fill in both username and password" },
        { "wrong password", "someone", "secret", "Incorrect password. Please try again.", 200, "Incorrect password. Please try again." },
        { "not JSON", "someone", "secret", "<html><b>maintenance</b></html>", 200, nullptr },
        { "server error", "someone", "secret", "{}", 500, nullptr },
        { "JSON without an account", "someone", "secret", "{\"username\": 5}", 200, nullptr },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        answer = row.answer;
        status = row.status;
        auto login = showLogin();
        login->userNameTextField()->setText(row.user);
        login->passwordTextField()->setText(row.password);
        ui::test::tap(*login->loginButton());
        auto alert = waitForTop<ui::AlertController>();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->titleLabel()->text(), "Unable to login");
        if (row.shown) {
            EXPECT_EQ(alert->messageLabel()->text(), row.shown);
        } else {
            EXPECT_FALSE(alert->messageLabel()->text().empty());
        }
        // The order matters below, where the second button is pressed by its index: 0 is OK, 1 is
        // Forgot.
        ASSERT_EQ(alert->actions().size(), 2u);
        EXPECT_EQ(alert->actions()[0].title, "OK");
        EXPECT_EQ(alert->actions()[1].title, "Forgot");
        // Forgot is followed on the first row only, which keeps the count of opened addresses at
        // exactly one.
        if (&row == &rows[0]) {
            ui::test::tap(*alert->buttonForAction(1));
            ASSERT_TRUE(runMainLoopUntil([&] { return !m_opened.empty(); }));
            ASSERT_EQ(m_opened.size(), 1u);
            EXPECT_EQ(m_opened[0], service.origin() + "/index.php?lost-password/");
        }
        // Dismissing from the root takes the alert and the sign-in screen under it away together,
        // so the next row starts with a fresh screen.
        m_root->dismissViewControllerAnimated(false);
    }

    // A service that is not there, or whose name does not resolve: plain words, and no
    // "Forgot" (the password was never asked about).
    {
        const char* origin = "http://127.0.0.1:9";
        SCOPED_TRACE(origin);
        setenv("TESSALINE_SERVICE_ORIGIN", origin, 1);
        auto login = showLogin();
        login->userNameTextField()->setText("someone");
        login->passwordTextField()->setText("secret");
        ui::test::tap(*login->loginButton());
        auto alert = waitForTop<ui::AlertController>();
        ASSERT_TRUE(alert) << "a transport error shows";
        EXPECT_EQ(alert->messageLabel()->text(), "Tessaline could not reach the sign-in service. Check your network connection and try again.");
        // One action here against two for a refusal by the service, so the alert tells a failed
        // connection from a rejected sign-in.
        ASSERT_EQ(alert->actions().size(), 1u);
        EXPECT_EQ(alert->actions()[0].title, "OK");
        m_root->dismissViewControllerAnimated(false);
        // The checks that follow need the running service again.
        setenv("TESSALINE_SERVICE_ORIGIN", service.origin().c_str(), 1);
    }

    // Signed in from the setup: on to the import; from the account screen: closes, runs its block once.
    answer = "{\"username\": \"someone\", \"user_id\": \"42\", \"email\": \"someone@example.org\"}";
    // Each table row left its own status behind, so the success case sets it afresh and does not
    // depend on which row ran last.
    status = 200;
    {
        auto login = showLogin();
        login->userNameTextField()->setText("someone");
        login->passwordTextField()->setText("secret");
        ui::test::tap(*login->loginButton());
        EXPECT_TRUE(waitForTop<RepoTransferViewController>());
        EXPECT_EQ(ZPAccount::instance().returnUsername().value_or(""), "someone");
        m_root->dismissViewControllerAnimated(false);
    }
    {
        int closed = 0;
        auto login = std::make_shared<LoginViewController>();
        // Set before the screen is presented; it hides the button for going on without an account
        // and makes success close the screen in place of opening the import.
        login->isInvokedFromSettings = true;
        login->dismissCompletion = [&] { ++closed; };
        m_root->presentViewController(login, false);
        EXPECT_TRUE(login->nonLoginButton()->isHidden());
        login->userNameTextField()->setText("someone");
        login->passwordTextField()->setText("secret");
        ui::test::tap(*login->loginButton());
        ASSERT_TRUE(runMainLoopUntil([&] { return closed == 1; }));
        EXPECT_TRUE(runMainLoopUntil([&] { return top() == m_root; }));
        // The wait above ends at the first call, so the loop runs on for a moment to give a
        // second, unwanted call time to appear before the count is read again.
        ui::test::runFor(0.2);
        EXPECT_EQ(closed, 1);
    }
    ui::test::tap(*showLogin()->signUpButton());
    // The list still holds the lost-password address from the first row, so its last entry is
    // compared and not its size.
    EXPECT_EQ(m_opened.back(), service.origin() + "/register/");
    m_root->dismissViewControllerAnimated(false);

    // No browser takes the page: the user is told, with the address to open by hand.
    ui::setExternalURLOpener([this](const std::string& url) {
        m_opened.push_back(url);
        return false;
    });
    auto login = showLogin();
    ui::test::tap(*login->signUpButton());
    auto alert = waitForTop<ui::AlertController>();
    ASSERT_TRUE(alert) << "Sign Up did nothing that a person could see";
    // Only the address has to occur somewhere in the message; the wording around it is free to
    // change.
    EXPECT_NE(alert->messageLabel()->text().find(service.origin() + "/register/"), std::string::npos) << alert->messageLabel()->text();
    ASSERT_TRUE(tessaline::test::clickAlertAction(*alert, "Copy Address"));
    EXPECT_TRUE(runMainLoopUntil([&] { return ui::Pasteboard::general().string() == service.origin() + "/register/"; }))
        << ui::Pasteboard::general().string();
}

} // namespace

namespace {

// The refusal arrives from the service after the fields gave up the keyboard: the alert that
// shows it answers Escape and Enter at once, without a Tab to reach one of its buttons first.
TEST_F(FirstLaunch, TheSignInRefusalClosesWithEscapeOrEnterAsSoonAsItShows)
{
    LoopbackServer service;
    // Each sign-in gets the same refusal, so both rounds of the loop meet the same alert.
    service.Post(".*", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("Incorrect password. Please try again.", "text/html");
    });
    service.Get(".*", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    service.start();
    setenv("TESSALINE_SERVICE_ORIGIN", service.origin().c_str(), 1);

    auto login = showLogin();
    ASSERT_TRUE(waitForTop<LoginViewController>());
    login->userNameTextField()->setText("someone");
    login->passwordTextField()->setText("wrong");
    // Focus is set by hand once, for the first round. The second round relies on it having come
    // back by itself when the alert closed.
    login->passwordTextField()->becomeFirstResponder();
    for (const auto key : { ui::KeyPress::Key::Escape, ui::KeyPress::Key::Enter }) {
        SCOPED_TRACE(key == ui::KeyPress::Key::Escape ? "Escape" : "Enter");
        // Enter in the password field signs in.
        ui::test::pressKey(*m_window->rootView(), ui::KeyPress::withKey(ui::KeyPress::Key::Enter));
        auto alert = waitForTop<ui::AlertController>();
        ASSERT_TRUE(alert);
        ASSERT_EQ(alert->messageLabel()->text(), "Incorrect password. Please try again.");
        ui::test::pressKey(*m_window->rootView(), ui::KeyPress::withKey(key));
        ASSERT_TRUE(runMainLoopUntil([&] { return !login->presentedViewController(); })) << "the alert stayed";
        // The text after the check is evaluated only when the check fails, and then the list has
        // an entry, so front() is not called on an empty one.
        EXPECT_TRUE(m_opened.empty()) << "the key chose Forgot: " << m_opened.front();
        // The keyboard is back in the password field, to correct it and press Enter again.
        EXPECT_TRUE(login->passwordTextField()->isFirstResponder());
    }
}

} // namespace
