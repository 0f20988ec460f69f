// The source form and inspector and the manage tab, driven on the offscreen platform against a
// real store, with loopback repositories refreshed through the real pipeline.

#include "engine/sources/SourcesFixture.h"
#include "support/app/AppTestSupport.h"

#include "kit/ErrorViewController.h"
#include "shell/tabbar/PlaceholderViewController.h"
#include "shell/ZPTessaline.h"
#include "kit/theme/ZPPaletteManager.h"
#include "framework/data/DateFormatter.h"
#include "manage/ManageViewController.h"
#include "kit/cells/PackageCell.h"
#include "manage/PackagesTableViewController.h"
#include "manage/SourceViewController.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/ExternalURL.h"
#include "platform/ui/Harness.h"
#include "webservices/keychain/ZPKeychainBindings.h"

#include <gtest/gtest.h>

#include <QWidget>

using namespace tessaline;

namespace {

struct AddCall {
    std::string location;
    bool approval;
    bool depictions;
};

class SourceScreen : public tessaline::test::SourcesTest {
protected:
    void SetUp() override
    {
        tessaline::test::SourcesTest::SetUp();
        if (HasFatalFailure())
            return;
        tessaline::test::setThemePreferences({});
        ZPPaletteManager::updatePaletteFromSettings();
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
        ui::Pasteboard::general().setString("");
    }
    void TearDown() override
    {
        EXPECT_TRUE(tessaline::test::runQueuedWork());
        SourceViewController::setSourceAdder(nullptr);
        ui::setExternalURLOpener(nullptr);
        tessaline::test::endApplication(delegate);
        tessaline::test::SourcesTest::TearDown();
    }

    template<typename Screen> std::shared_ptr<Screen> show(std::shared_ptr<Screen> screen)
    {
        navigation = ui::NavigationController::withRoot(screen);
        delegate->window = std::make_shared<ui::Window>();
        delegate->window->setRootViewController(navigation);
        delegate->window->makeKeyAndVisible();
        // Shown, and the window has the keyboard (the platform activates it in its own time).
        EXPECT_TRUE(ui::test::runUntil([&] {
            return screen->isViewLoaded() && screen->view()->isVisibleOnScreen() && delegate->window->rootView()->widget()->isActiveWindow();
        })) << "the screen never showed";
        return screen;
    }

    // A new form (no location) opens with the keyboard in its address field, where a person
    // types at once.
    std::shared_ptr<SourceViewController> showForm(const std::string& location = {})
    {
        auto form = std::make_shared<SourceViewController>();
        if (!location.empty())
            form->setSourceLocation(location);
        show(form);
        if (location.empty()) {
            EXPECT_TRUE(ui::test::runUntil([&] { return form->urlField()->isFirstResponder(); })) << "the address field has no keyboard";
        }
        return form;
    }

    // What a person does to put `text` in the form's address field and end the edit: selects
    // what the field holds (Ctrl+A), erases it, types, and presses Return.
    void typeAddressAndReturn(SourceViewController& form, const std::string& text)
    {
        ui::View& view = *form.view();
        ui::test::pressKey(view, ui::KeyPress::withControl('A'));
        ui::test::pressKey(view, ui::KeyPress::withKey(ui::KeyPress::Key::Backspace));
        ui::test::typeText(view, text);
        ui::test::pressKey(view, ui::KeyPress::withKey(ui::KeyPress::Key::Enter));
    }

    void recordAdds()
    {
        SourceViewController::setSourceAdder([this](const std::string& location, bool approval, bool depictions) { adds.push_back({ location, approval, depictions }); });
    }

    // Cards are recorded, and shown as the application shows them so that a test clicks
    // their buttons.
    void showCards()
    {
        UserPrompts::setPresenter({
            [this](const UserCardRequest& card) {
                {
                    std::lock_guard lock(m_promptsMutex);
                    m_cards.push_back(card);
                }
                delegate->presentCard(card.title, card.message, card.numberOfButtons, card.closeText, card.otherText, card.otherAction);
            },
            [this](const UserAlertRequest& alert) {
                std::lock_guard lock(m_promptsMutex);
                m_alerts.push_back(alert);
            },
        });
    }
    // A click on the second button ("Continue") of the card in front.
    void clickCardsOtherButton()
    {
        std::shared_ptr<ErrorViewController> card;
        ASSERT_TRUE(ui::test::runUntil([&] {
            auto window = ui::Window::keyWindow();
            card = window ? std::dynamic_pointer_cast<ErrorViewController>(window->topPresentedViewController()) : nullptr;
            return card && card->otherButton();
        })) << "no card in front";
        ASSERT_TRUE(tessaline::test::clickOnScreen(*card->otherButton()));
    }

    // Whether the keyboard's keys go to the view (or a part of it).
    static bool hasKeyboard(ui::View& view)
    {
        QWidget* focused = view.widget()->window()->focusWidget();
        return focused && (focused == view.widget() || view.widget()->isAncestorOf(focused));
    }

    std::shared_ptr<ZPTessaline> delegate;
    std::shared_ptr<ui::NavigationController> navigation;
    std::vector<AddCall> adds;
};

} // namespace

TEST_F(SourceScreen, NewFormIsPrefilledFocusedAndExplains)
{
    auto form = showForm();
    EXPECT_EQ(form->nameLbl()->text(), "New Source");
    EXPECT_EQ(form->urlField()->text(), "https://");
    EXPECT_TRUE(form->urlField()->isFirstResponder());
    EXPECT_EQ(form->descriptionLbl()->text(), "Please input the valid source URL above to add the source.");
    EXPECT_TRUE(form->repoStoreContainer()->isHidden());
    EXPECT_EQ(form->repoStoreContainerHeight(), 0);
}

TEST_F(SourceScreen, EndingTheEditTrimsCompletesAndAddsWithoutApproval)
{
    // The field's text replaced by what a person types, then Return.
    recordAdds();
    struct Case {
        const char* typed;
        const char* fieldAfter;
        const char* added; // nullptr: nothing added
    } cases[] = {
        { "  https://repo.example.org  ", "https://repo.example.org/", "https://repo.example.org/" },
        { "https://repo.example.org/deep/", "https://repo.example.org/deep/", "https://repo.example.org/deep/" },
        { "https://", "https://", nullptr },
        { "  http://  ", "http://", nullptr },
        { "repo.example.org", "repo.example.org", nullptr },
        { "", "", nullptr },
    };
    for (const auto& row : cases) {
        adds.clear();
        auto form = showForm();
        typeAddressAndReturn(*form, row.typed);
        // Return ends the edit: the field gives up the keyboard.
        ASSERT_TRUE(ui::test::runUntil([&] { return !form->urlField()->isFirstResponder() && (!row.added || !adds.empty()); })) << row.typed;
        EXPECT_EQ(form->urlField()->text(), row.fieldAfter) << row.typed;
        if (!row.added) {
            EXPECT_TRUE(adds.empty()) << row.typed;
            continue;
        }
        ASSERT_EQ(adds.size(), 1u) << row.typed;
        EXPECT_EQ(adds[0].location, row.added);
        EXPECT_FALSE(adds[0].approval) << "typed addresses always go through the http warning";
        EXPECT_EQ(form->sourceLocation(), row.added);
    }
}

TEST_F(SourceScreen, AnAddressTypedAfterThePrefixAndEnterAddsIt)
{
    // What a person does: the form opens with the keyboard in the field after "https://"; they
    // type the rest and press Enter.
    recordAdds();
    struct Case {
        const char* typed;
        const char* added; // nullptr: nothing added
    } cases[] = {
        { "repo.example.org", "https://repo.example.org/" },
        { "repo.example.org/deep/  ", "https://repo.example.org/deep/" },
        { "", nullptr },
    };
    for (const auto& row : cases) {
        adds.clear();
        auto form = showForm();
        ui::test::typeText(*form->view(), row.typed);
        EXPECT_EQ(form->urlField()->text(), std::string("https://") + row.typed) << "typing reaches the field: " << row.typed;
        ui::test::pressKey(*form->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Enter));
        ASSERT_TRUE(ui::test::runUntil([&] { return !form->urlField()->isFirstResponder() && (!row.added || !adds.empty()); })) << row.typed;
        if (!row.added) {
            EXPECT_TRUE(adds.empty()) << row.typed;
            continue;
        }
        ASSERT_EQ(adds.size(), 1u) << row.typed;
        EXPECT_EQ(adds[0].location, row.added);
        EXPECT_FALSE(adds[0].approval);
        EXPECT_EQ(form->urlField()->text(), row.added);
    }
}

TEST_F(SourceScreen, AnAddressNoSourceCanHaveIsExplainedAndCapitalsDoNotMakeANewSource)
{
    // Typed after the form's "https://" and entered with Enter, as a person does.
    recordAdds();
    const std::string explained = "This is not a source address. A source address starts with https:// (or http://) and names a host, "
                                  "with a port from 1 to 65535 if any, such as https://repo.example.org/.";
    struct Case {
        std::string typed;
        const char* added; // nullptr: refused with the explanation
    } cases[] = {
        { "javascript:alert(1)", nullptr },
        { "repo.example.org:port/", nullptr },
        { "repo.example.org:70000/", nullptr },
        { "repo..example.org/", nullptr },
        { "\xE2\x80\xAEgro.elpmaxe/", nullptr },
        { "repo.example.org:8080", "https://repo.example.org:8080/" },
        { "REPO.Example.ORG/Deep/", "https://repo.example.org/Deep/" },
    };
    for (const auto& row : cases) {
        adds.clear();
        auto form = showForm();
        std::string typed = row.typed;
        ui::test::typeText(*form->view(), typed);
        ui::test::pressKey(*form->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Enter));
        ASSERT_TRUE(ui::test::runUntil([&] {
            return !form->urlField()->isFirstResponder() && (row.added ? !adds.empty() : form->descriptionLbl()->text() == explained);
        })) << typed << ": " << form->descriptionLbl()->text();
        if (!row.added) {
            EXPECT_TRUE(adds.empty()) << typed;
            EXPECT_EQ(form->descriptionLbl()->text(), explained) << typed;
            continue;
        }
        ASSERT_EQ(adds.size(), 1u) << typed;
        EXPECT_EQ(adds[0].location, row.added);
        EXPECT_NE(form->descriptionLbl()->text(), explained) << typed;
    }
}

TEST_F(SourceScreen, AnAddressThatReadsAsAnotherIsShownAsTheHostItReachesOrRefused)
{
    // A person replaces the form's "https://" with the whole address and presses Return.
    recordAdds();
    struct Case {
        std::string typed;
        const char* added; // and shown in the field; nullptr: refused with `explained`
        const char* explained;
    } cases[] = {
        // The "р" and "а" are Cyrillic: the field shows the name the request asks for.
        { "http://r\u0430\u0440ple.example/", "http://xn--rple-53d0h.example/", nullptr },
        { "http://127.0.0.1:443@evil.example/", nullptr, "A source address cannot contain a user name or password." },
        { "https://user:secret@repo.example/", nullptr, "A source address cannot contain a user name or password." },
        { "https://evil.example#@good.example/", nullptr, "A source address cannot contain a \"#\"." },
    };
    for (const auto& row : cases) {
        adds.clear();
        auto form = showForm();
        typeAddressAndReturn(*form, row.typed);
        ASSERT_TRUE(ui::test::runUntil([&] {
            return !form->urlField()->isFirstResponder() && (row.added ? !adds.empty() : form->descriptionLbl()->text() == row.explained);
        })) << row.typed << ": " << form->descriptionLbl()->text();
        if (!row.added) {
            EXPECT_TRUE(adds.empty()) << row.typed;
            continue;
        }
        ASSERT_EQ(adds.size(), 1u) << row.typed;
        EXPECT_EQ(adds[0].location, row.added);
        EXPECT_EQ(form->urlField()->text(), row.added);
    }
}

// A source stored with a password (before addresses were checked for one) shows in its form
// without it; leaving the field as shown leaves the source as it is.
TEST_F(SourceScreen, AStoredPasswordIsNeverShownInTheForm)
{
    recordAdds();
    const std::string stored = "https://user:secret@repo.example/";
    ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.add(ZPRSource::newSourceWithLocation(stored)); }));
    auto form = showForm(stored);
    ASSERT_TRUE(ui::test::runUntil([&] { return form->urlField()->text() == "https://user@repo.example/"; })) << form->urlField()->text();
    ASSERT_TRUE(tessaline::test::clickOnScreen(*form->urlField()));
    ASSERT_TRUE(ui::test::runUntil([&] { return form->urlField()->isFirstResponder(); }));
    ui::test::pressKey(*form->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Enter));
    ASSERT_TRUE(ui::test::runUntil([&] { return !form->urlField()->isFirstResponder(); }));
    EXPECT_TRUE(adds.empty());
    EXPECT_EQ(form->urlField()->text(), "https://user@repo.example/");
    EXPECT_EQ(form->descriptionLbl()->text().find("user name"), std::string::npos) << form->descriptionLbl()->text();
    EXPECT_EQ(storedLocations(), std::vector<std::string> { stored });
}

TEST_F(SourceScreen, TheSameRepositoryUnderTheOtherSchemeShowsTheStoredSource)
{
    ZPRSource source = ZPRSource::newSourceWithLocation("https://a.example/");
    source.name = "Alpha Repo";
    ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.add(source); }));
    auto form = showForm();
    // The prefilled "https://" erased, then the other scheme typed.
    for (int i = 0; i < 8; ++i)
        ui::test::pressKey(*form->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Backspace));
    ui::test::typeText(*form->view(), "http://A.example");
    ui::test::pressKey(*form->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Enter));
    ASSERT_TRUE(ui::test::runUntil([&] { return form->source().has_value(); })) << "the stored source is not shown";
    EXPECT_EQ(form->nameLbl()->text(), "Alpha Repo");
    EXPECT_EQ(form->urlField()->text(), "https://a.example/");
    EXPECT_EQ(storedLocations(), std::vector<std::string> { "https://a.example/" }) << "no second source";
}

TEST_F(SourceScreen, TypingAStoredSourceShowsItsInspector)
{
    ZPRSource source = ZPRSource::newSourceWithLocation("https://a.example/");
    source.name = "Alpha Repo";
    source.Description = "All the alpha things";
    ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.add(source); }));
    auto form = showForm();
    typeAddressAndReturn(*form, " https://a.example ");
    ASSERT_TRUE(ui::test::runUntil([&] { return form->source().has_value(); })) << "the stored source is not shown";
    EXPECT_EQ(form->nameLbl()->text(), "Alpha Repo");
    EXPECT_EQ(form->descriptionLbl()->text(), "All the alpha things");
    EXPECT_EQ(storedLocations(), std::vector<std::string> { "https://a.example/" }) << "no second source";
}

TEST_F(SourceScreen, PlainHTTPShowsTheWarningCardAndAddsNothingYet)
{
    const std::string location = "  http://127.0.0.1:9/plain  ";
    auto form = showForm();
    typeAddressAndReturn(*form, location);
    ASSERT_TRUE(ui::test::runUntil([&] {
        std::lock_guard lock(m_promptsMutex);
        return !m_cards.empty();
    })) << "no warning for a plain http address";
    std::lock_guard lock(m_promptsMutex);
    ASSERT_EQ(m_cards.size(), 1u);
    EXPECT_EQ(m_cards[0].title, "Warning");
    EXPECT_EQ(m_cards[0].closeText, "Cancel");
    EXPECT_EQ(m_cards[0].otherText, "Continue");
    EXPECT_TRUE(storedLocations().empty());
}

TEST_F(SourceScreen, StoredSourceOpensItsInspector)
{
    ZPRSource source = ZPRSource::newSourceWithLocation("https://a.example/");
    source.name = "<b>Alpha</b> Repo";
    source.Description = "All the alpha things";
    source.category = "Default";
    source.maintainer = "Ann Maker";
    source.totalPackages = "42";
    source.endpoint = "https://pay.example/";
    source.contact = "ann@example.org";
    source.seeOriginalDepictions = true;
    ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.add(source); }));
    auto form = showForm("https://a.example/");
    EXPECT_EQ(form->nameLbl()->text(), "<b>Alpha</b> Repo") << "markup in a name stays text";
    EXPECT_EQ(form->urlField()->text(), "https://a.example/");
    EXPECT_EQ(form->descriptionLbl()->text(), "All the alpha things");
    EXPECT_EQ(form->topStatusLbl()->text(), "DEFAULT REPOSITORY");
    EXPECT_EQ(form->sourceOrganisationLbl()->text(), "Ann Maker");
    EXPECT_EQ(form->sourceNumberOfPackagesLbl()->text(), "42");
    EXPECT_EQ(form->sourceInstalledPackagesLbl()->text(), "0");
    EXPECT_TRUE(form->originalDepictionsSwitch()->isOn());

    // The payment row: signed out, then signed in.
    EXPECT_FALSE(form->repoStoreContainer()->isHidden());
    EXPECT_EQ(form->repoStoreContainerHeight(), 25);
    EXPECT_EQ(form->repoStoreLogInOutButton()->currentTitle(), "Login");
    EXPECT_FALSE(form->repoStorePurchasedButton()->isEnabled());
    EXPECT_DOUBLE_EQ(form->repoStorePurchasedButton()->alpha(), 0.5);
    ZPKeychainBindings::sharedKeychainBindings().setObject("token", "https://a.example/_token");
    form->updateButtons();
    EXPECT_EQ(form->repoStoreLogInOutButton()->currentTitle(), "Logout");
    EXPECT_TRUE(form->repoStorePurchasedButton()->isEnabled());
    ZPKeychainBindings::sharedKeychainBindings().removeObjectForKey("https://a.example/_token");

    // The web-depiction switch, clicked, is stored.
    ASSERT_TRUE(tessaline::test::clickOnScreen(*form->originalDepictionsSwitch()));
    EXPECT_TRUE(ui::test::runUntil([] { return !ZPRSource::objectForPrimaryKey(Value("https://a.example/"))->seeOriginalDepictions.value_or(true); }));
    EXPECT_FALSE(form->originalDepictionsSwitch()->isOn());

    // Mail to the maintainer, encoded so nothing can add mail fields.
    std::vector<std::string> opened;
    ui::setExternalURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    ASSERT_TRUE(tessaline::test::clickOnScreen(*form->emailButton()));
    ASSERT_TRUE(ui::test::runUntil([&] { return !opened.empty(); })) << "the mail button opened nothing";
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "mailto:ann%40example.org?subject=Regarding%20Tessaline%20source");

    // A missing donation link says so on an error card.
    ASSERT_TRUE(tessaline::test::clickOnScreen(*form->donateBtn()));
    EXPECT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<ErrorViewController>(form->lastOpenedScreen()) != nullptr; }));
}

TEST_F(SourceScreen, InspectorSwitchAndLinkButtonsActWhenClicked)
{
    ZPRSource source = ZPRSource::newSourceWithLocation("https://a.example/");
    source.name = "Alpha Repo";
    source.contact = "ann@example.org";
    source.seeOriginalDepictions = true;
    ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.add(source); }));
    std::vector<std::string> opened;
    ui::setExternalURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    auto form = showForm("https://a.example/");

    ui::test::tap(*form->originalDepictionsSwitch());
    EXPECT_FALSE(form->originalDepictionsSwitch()->isOn());
    EXPECT_FALSE(ZPRSource::objectForPrimaryKey(Value("https://a.example/"))->seeOriginalDepictions.value_or(true)) << "the click is stored";

    ui::test::tap(*form->emailButton());
    EXPECT_EQ(opened, std::vector<std::string> { "mailto:ann%40example.org?subject=Regarding%20Tessaline%20source" });

    // No donation link: the click shows the error card.
    ui::test::tap(*form->donateBtn());
    EXPECT_TRUE(ui::test::runUntil([&] { return form->lastOpenedScreen() != nullptr; }));
}

// In a small window the maintainer's buttons lie below the fold: Tab reaching each of them
// scrolls the page to show it, and Shift+Tab back to the switch shows the switch again.
TEST_F(SourceScreen, TabScrollsTheButtonItReachesIntoSight)
{
    ZPRSource source = ZPRSource::newSourceWithLocation("https://a.example/");
    source.name = "Alpha Repo";
    source.Description = "A repository whose description takes a few lines in a narrow window, so that the maintainer's "
                         "buttons sit below the bottom of the page until it scrolls.";
    source.contact = "ann@example.org";
    ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.add(source); }));
    auto form = showForm("https://a.example/");
    delegate->window->setFrame({ 0, 0, 520, 360 });
    const auto page = form->view();
    const auto inSight = [&](const ui::View& part) {
        const QPoint at = part.widget()->mapToGlobal(QPoint(0, 0)) - page->widget()->mapToGlobal(QPoint(0, 0));
        return at.y() >= 0 && at.y() + part.bounds().height <= page->bounds().height + 0.5;
    };
    ASSERT_FALSE(inSight(*form->emailButton())) << "the window is too tall for this test";
    const auto pressUntilFocused = [&](const ui::View& target, bool back) {
        ui::KeyPress key = ui::KeyPress::withKey(ui::KeyPress::Key::Tab);
        key.shift = back;
        for (int presses = 0; presses < 30 && ui::test::focusedView(*page) != &target; ++presses)
            ui::test::pressKey(*page, key);
        return ui::test::focusedView(*page) == &target;
    };
    for (const auto& button : { form->donateBtn(), form->twitterButton(), form->emailButton() }) {
        SCOPED_TRACE(button->currentTitle());
        ASSERT_TRUE(pressUntilFocused(*button, false)) << "Tab never reached the button";
        EXPECT_TRUE(inSight(*button)) << "the button with the keyboard is out of sight";
    }
    ASSERT_TRUE(pressUntilFocused(*form->originalDepictionsSwitch(), true));
    EXPECT_TRUE(inSight(*form->originalDepictionsSwitch()));
}

// A source whose maintainer gave no donation link, no Twitter account and no address: each of
// the three buttons, clicked, shows a card that says so, with its title, its message and an
// "OK" that closes it.
TEST_F(SourceScreen, LinkButtonsOfASourceWithoutLinksShowFilledCards)
{
    ZPRSource source = ZPRSource::newSourceWithLocation("https://a.example/");
    source.name = "Alpha Repo";
    ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.add(source); }));
    std::vector<std::string> opened;
    ui::setExternalURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    auto form = showForm("https://a.example/");
    delegate->window->setFrame({ 0, 0, 1000, 720 });
    struct Row {
        std::shared_ptr<ui::Button> button;
        const char* title;
        const char* message;
    };
    const Row rows[] = {
        { form->donateBtn(), "No Donation Link", "Alpha Repo maintainer hasn't provided a donation link" },
        { form->twitterButton(), "No Twitter Link", "Alpha Repo maintainer hasn't provided a Twitter link" },
        { form->emailButton(), "No Contact Address", "Alpha Repo maintainer hasn't provided a contact address" },
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(row.button->isEnabled() && !row.button->isHidden()) << row.title;
        ui::test::tap(*row.button);
        std::shared_ptr<ErrorViewController> card;
        ASSERT_TRUE(ui::test::runUntil([&] {
            card = std::dynamic_pointer_cast<ErrorViewController>(form->lastOpenedScreen());
            return card && card->presentingViewController() && card->isViewLoaded();
        })) << row.title << ": no card";
        // The card has come in once its title and its button show.
        EXPECT_TRUE(ui::test::runUntil([&] { return card->errorTitle()->isVisibleOnScreen() && card->closeBtn()->isVisibleOnScreen(); })) << row.title;
        EXPECT_TRUE(card->errorTitle()->isVisibleOnScreen()) << row.title;
        EXPECT_EQ(card->errorTitle()->text(), row.title);
        EXPECT_EQ(card->errorLbl()->text(), row.message) << row.title;
        EXPECT_TRUE(card->closeBtn()->isVisibleOnScreen()) << row.title;
        EXPECT_EQ(card->closeBtn()->currentTitle(), "OK") << row.title;
        EXPECT_TRUE(card->otherButton()->isHidden()) << row.title << ": a card of one button";
        if (std::getenv("TESSALINE_SNAPSHOT_DIR"))
            ui::snapshot(*delegate->window->rootView(), std::string("source-card-") + row.title + ".png");
        ui::test::tap(*card->closeBtn());
        EXPECT_TRUE(ui::test::runUntil([&] { return !card->presentingViewController(); })) << row.title << ": OK left the card up";
    }
    EXPECT_TRUE(opened.empty()) << "nothing was handed to another program";
}

TEST_F(SourceScreen, LastRefreshCountsOnWhileTheScreenIsOpen)
{
    // Refreshed a few seconds ago, written as the refresh writes it (local time).
    const Date refreshed { Date::now().secondsSince1970 - 3 };
    ZPRSource source = ZPRSource::newSourceWithLocation("https://a.example/");
    source.name = "Alpha";
    source.regenDate = DateFormatter("yyyy-MM-dd'T'HH:mm:ss'Z'", DateFormatter::TimeZone::System).stringFromDate(refreshed);
    ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.add(source); }));
    auto form = showForm("https://a.example/");
    const std::string first = form->sourceLastRepoRegenLbl()->text();
    EXPECT_NE(first.find("seconds ago"), std::string::npos) << first;
    // Nothing is refreshed or posted: the clock alone moves the text on.
    EXPECT_TRUE(ui::test::runUntil([&] { return form->sourceLastRepoRegenLbl()->text() != first; })) << first;
    // The source's icon is drawn with rounded corners.
    EXPECT_DOUBLE_EQ(form->iconView()->cornerRadius(), form->iconView()->frame().height * 0.2237);
}

TEST_F(SourceScreen, LastRefreshReadsInTheWordOfTheNumberItShows)
{
    // The number shown is rounded; its unit's word follows it, not the range it came from.
    const struct {
        const char* location;
        double secondsAgo;
        const char* text;
    } rows[] = {
        { "https://minutes.example/", 100, "2 minutes ago" },
        { "https://hours.example/", 5500, "2 hours ago" },
        { "https://days.example/", 140000, "2 days ago" },
    };
    for (const auto& row : rows) {
        ZPRSource source = ZPRSource::newSourceWithLocation(row.location);
        source.name = row.location;
        source.regenDate = DateFormatter("yyyy-MM-dd'T'HH:mm:ss'Z'", DateFormatter::TimeZone::System)
                               .stringFromDate(Date { Date::now().secondsSince1970 - row.secondsAgo });
        ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.add(source); }));
        auto form = showForm(row.location);
        EXPECT_EQ(form->sourceLastRepoRegenLbl()->text(), row.text) << row.location;
    }
}

TEST_F(SourceScreen, MaintainerAddressesThatCouldAddMailFieldsAreRefused)
{
    EXPECT_FALSE(SourceViewController::mailURLForContact("ann@example.org?cc=all@example.org"));
    EXPECT_FALSE(SourceViewController::mailURLForContact("ann@example.org&body=x"));
    EXPECT_FALSE(SourceViewController::mailURLForContact("   "));
    EXPECT_EQ(SourceViewController::mailURLForContact("a b@example.org").value_or(""), "mailto:a%20b%40example.org?subject=Regarding%20Tessaline%20source");
}

TEST_F(SourceScreen, LoopbackRepositoryAddedFromTheFormIsListedAndRemoved)
{
    showCards();
    tessaline::test::FixtureRepository repository({ "a", "b", "c" });
    auto manage = std::make_shared<ManageViewController>();
    show(manage);
    ASSERT_EQ(manage->sourcesTableView()->numberOfRowsInSection(0), 0);

    // The form in the same window adds the source; its refresh runs through the pipeline.
    auto form = std::make_shared<SourceViewController>();
    navigation->pushViewController(form, false);
    ASSERT_TRUE(ui::test::runUntil([&] { return form->urlField()->isFirstResponder(); })) << "the address field has no keyboard";
    // Typed over the prefilled text (Ctrl+A selects it) and ended with Enter. Loopback
    // repositories are served over plain http: the warning's "Continue" approves.
    ui::test::pressKey(*form->view(), ui::KeyPress::withControl('A'));
    ui::test::typeText(*form->view(), "  " + repository.location() + "  ");
    ui::test::pressKey(*form->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Enter));
    {
        std::lock_guard lock(m_promptsMutex);
        ASSERT_EQ(m_cards.size(), 1u);
        EXPECT_EQ(m_cards[0].title, "Warning");
    }
    clickCardsOtherButton();
    waitForPipeline();
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto source = ZPRSource::objectForPrimaryKey(Value(repository.location()));
        return source && source->totalPackages == std::optional<std::string>("3");
    }));
    navigation->popViewControllerAnimated(false);
    ASSERT_TRUE(ui::test::runUntil([&] { return manage->sourcesTableView()->numberOfRowsInSection(0) == 1; }));
    std::shared_ptr<SourcesCell> cell;
    EXPECT_TRUE(ui::test::runUntil([&] {
        cell = std::dynamic_pointer_cast<SourcesCell>(manage->sourcesTableView()->cellForRowAtIndexPath({ 0, 0 }));
        return cell && cell->totalPackagesLbl()->text() == "Packages: 3" && !cell->iconView()->image().isNull();
    })) << "the row never showed the refreshed source";
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->sourceLocation, repository.location());
    EXPECT_EQ(cell->totalPackagesLbl()->text(), "Packages: 3");
    EXPECT_FALSE(cell->iconView()->image().isNull());

    auto actions = manage->trailingSwipeActionsForRowAtIndexPath(*manage->sourcesTableView(), { 0, 0 });
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].title, "Remove");
    EXPECT_EQ(actions[1].title, "Refresh");
    EXPECT_EQ(actions[2].title, "Info");

    // With authentication asked for and refused, nothing changes.
    TessalinePersistentPreferences::sharedInstance().setObject("AuthenticationForPackagesManagementTasks", true);
    OwnerAuthentication::setEvaluator([](const std::string& reason, OwnerAuthentication::Completion done) {
        EXPECT_NE(reason.find("Please authenticate yourself to remove"), std::string::npos);
        done(OwnerAuthenticationResult::Failed);
    });
    // A leftward drag on the row shows its actions; "Remove" is clicked.
    auto table = manage->sourcesTableView();
    auto clickRemove = [&] {
        auto shown = table->cellForRowAtIndexPath({ 0, 0 });
        ASSERT_TRUE(shown);
        const ui::Rect row = shown->frame();
        ui::test::drag(*table, { table->bounds().width - 30, row.y - table->contentOffset().y + row.height / 2 }, { -150, 0 });
        ASSERT_FALSE(table->swipeActionButtons().empty());
        EXPECT_EQ(table->swipeActionButtons()[0]->currentTitle(), "Remove");
        ui::test::tap(*table->swipeActionButtons()[0]);
    };
    clickRemove();
    // The refusal is told in an alert, closed with its button.
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<ui::AlertController>(navigation->presentedViewController()) != nullptr; }));
    waitForPipeline();
    EXPECT_EQ(storedLocations().size(), 1u);
    EXPECT_EQ(manage->sourcesTableView()->numberOfRowsInSection(0), 1);
    auto refused = std::dynamic_pointer_cast<ui::AlertController>(navigation->presentedViewController());
    EXPECT_EQ(refused->title(), "Tessaline Authentication");
    ASSERT_EQ(refused->actions().size(), 1u);
    ui::test::tap(*refused->buttonForAction(0));
    ASSERT_TRUE(ui::test::runUntil([&] { return !navigation->presentedViewController(); }));

    // Granted, the source goes.
    OwnerAuthentication::setEvaluator([](const std::string&, OwnerAuthentication::Completion done) { done(OwnerAuthenticationResult::Succeeded); });
    clickRemove();
    ASSERT_TRUE(ui::test::runUntil([&] { return storedLocations().empty(); }));
    EXPECT_TRUE(ui::test::runUntil([&] { return manage->sourcesTableView()->numberOfRowsInSection(0) == 0; }));
    TessalinePersistentPreferences::sharedInstance().setObject("AuthenticationForPackagesManagementTasks", false);
}

TEST_F(SourceScreen, ARightClickOrTheDeleteKeyOnASourceRowOffersWhatItsDragOffers)
{
    addStoredSource("https://one.example/");
    addStoredSource("https://two.example/");
    auto manage = show(std::make_shared<ManageViewController>());
    auto table = manage->sourcesTableView();
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto first = table->numberOfRowsInSection(0) == 2 ? table->cellForRowAtIndexPath({ 0, 0 }) : nullptr;
        return first && first->isVisibleOnScreen();
    }));
    auto menu = [&]() { return std::dynamic_pointer_cast<ui::AlertController>(navigation->presentedViewController()); };
    auto titles = [](const ui::AlertController& alert) {
        std::vector<std::string> names;
        for (const auto& action : alert.actions())
            names.push_back(action.title);
        return names;
    };
    auto choose = [&](const std::string& title) {
        auto shown = menu();
        ASSERT_TRUE(shown);
        const auto names = titles(*shown);
        const auto at = std::find(names.begin(), names.end(), title);
        ASSERT_NE(at, names.end()) << title;
        ui::test::tap(*shown->buttonForAction(size_t(at - names.begin())));
        ASSERT_TRUE(ui::test::runUntil([&] { return !navigation->presentedViewController(); }));
    };
    const std::vector<std::string> offered { "Copy", "Remove", "Refresh", "Info", "Cancel" };

    // A right click on the first row's name.
    auto first = std::dynamic_pointer_cast<SourcesCell>(table->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(first);
    const std::string firstLocation = first->sourceLocation;
    ui::test::rightClick(*first);
    ASSERT_TRUE(ui::test::runUntil([&] { return menu() != nullptr; }));
    EXPECT_EQ(titles(*menu()), offered);
    choose("Remove");
    ASSERT_TRUE(ui::test::runUntil([&] { return storedLocations().size() == 1; }));
    EXPECT_NE(storedLocations()[0], firstLocation);
    ASSERT_TRUE(ui::test::runUntil([&] { return table->numberOfRowsInSection(0) == 1; }));

    // The keyboard: a row chosen with the arrow keys, then Delete. The list the right-click went
    // to has the keyboard back once the menu is gone.
    ASSERT_TRUE(ui::test::runUntil([&] { return hasKeyboard(*table); })) << "the list lost the keyboard to the menu";
    ui::test::pressKey(*table, ui::KeyPress::withKey(ui::KeyPress::Key::Down));
    ui::test::pressKey(*table, ui::KeyPress::withKey(ui::KeyPress::Key::Delete));
    ASSERT_TRUE(ui::test::runUntil([&] { return menu() != nullptr; }));
    EXPECT_EQ(titles(*menu()), offered);
    choose("Remove");
    EXPECT_TRUE(ui::test::runUntil([&] { return storedLocations().empty(); }));
    EXPECT_TRUE(ui::test::runUntil([&] { return table->numberOfRowsInSection(0) == 0; }));
}

TEST_F(SourceScreen, RemovingASourceThatInstalledPackagesCameFromAsksFirst)
{
    addStoredSource("https://one.example/");
    ZPRPackage installed;
    installed.identifier = "one.tweak";
    installed.name = "One Tweak";
    installed.version = "1.0";
    installed.sourceLocation = "https://one.example/";
    installed.isInstalled = true;
    installed.installedVersion = "1.0";
    ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.addOrUpdate(installed); }));
    auto manage = show(std::make_shared<ManageViewController>());
    auto table = manage->sourcesTableView();
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto first = table->numberOfRowsInSection(0) == 1 ? table->cellForRowAtIndexPath({ 0, 0 }) : nullptr;
        return first && first->isVisibleOnScreen();
    }));
    auto clickRemove = [&] {
        auto shown = table->cellForRowAtIndexPath({ 0, 0 });
        ASSERT_TRUE(shown);
        const ui::Rect row = shown->frame();
        ui::test::drag(*table, { table->bounds().width - 30, row.y - table->contentOffset().y + row.height / 2 }, { -150, 0 });
        ASSERT_FALSE(table->swipeActionButtons().empty());
        EXPECT_EQ(table->swipeActionButtons()[0]->currentTitle(), "Remove");
        ui::test::tap(*table->swipeActionButtons()[0]);
    };
    auto question = [&] { return std::dynamic_pointer_cast<ui::AlertController>(navigation->presentedViewController()); };

    // The question says what the installed package loses; "Cancel" keeps the source.
    clickRemove();
    ASSERT_TRUE(ui::test::runUntil([&] { return question() != nullptr; })) << "the source went without a question";
    EXPECT_EQ(question()->title(), "Remove Source?");
    EXPECT_NE(question()->message().find("no longer get updates"), std::string::npos) << question()->message();
    ASSERT_TRUE(tessaline::test::clickAlertAction(*question(), "Cancel"));
    ASSERT_TRUE(ui::test::runUntil([&] { return !navigation->presentedViewController(); }));
    waitForPipeline();
    EXPECT_EQ(storedLocations(), std::vector<std::string> { "https://one.example/" });

    // "Remove" removes it.
    clickRemove();
    ASSERT_TRUE(ui::test::runUntil([&] { return question() != nullptr; }));
    ASSERT_TRUE(tessaline::test::clickAlertAction(*question(), "Remove"));
    EXPECT_TRUE(ui::test::runUntil([&] { return storedLocations().empty(); }));
    EXPECT_TRUE(ui::test::runUntil([&] { return table->numberOfRowsInSection(0) == 0; }));
}

TEST_F(SourceScreen, ClipboardOffersOnlyNewSourcesAndAddsThemThroughTheWarning)
{
    addStoredSource("https://old.example/");
    ui::Pasteboard::general().setString("try http://127.0.0.1:9/one/ and http://127.0.0.1:9/two/ but not https://old.example/");
    EXPECT_EQ(ManageViewController::newSourceURLsFromText(ui::Pasteboard::general().string()),
        (std::vector<std::string> { "http://127.0.0.1:9/one/", "http://127.0.0.1:9/two/" }));
    auto manage = show(std::make_shared<ManageViewController>());
    auto add = tessaline::test::barButton(*navigation, "+");
    ASSERT_TRUE(add);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*add));
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->presentedViewController() != nullptr; }));
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(manage->lastOpenedScreen());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Repositories Detected");
    EXPECT_EQ(alert->message(), "Would you like to add: \r\nhttp://127.0.0.1:9/one/\rhttp://127.0.0.1:9/two/");
    ASSERT_EQ(alert->actions().size(), 2u);
    auto yes = std::find_if(alert->actions().begin(), alert->actions().end(), [](const ui::AlertAction& action) { return action.title == "Yes"; });
    ASSERT_NE(yes, alert->actions().end());
    EXPECT_TRUE(std::any_of(alert->actions().begin(), alert->actions().end(), [](const ui::AlertAction& action) {
        return action.title == "No" && action.style == ui::AlertActionStyle::Cancel;
    }));

    // "Yes" adds them without the user's approval of plain http: each asks through the warning.
    ASSERT_TRUE(tessaline::test::clickAlertAction(*alert, "Yes"));
    ASSERT_TRUE(ui::test::runUntil([&] {
        std::lock_guard lock(m_promptsMutex);
        return m_cards.size() >= 2;
    }));
    {
        std::lock_guard lock(m_promptsMutex);
        ASSERT_EQ(m_cards.size(), 2u);
        EXPECT_EQ(m_cards[0].title, "Warning");
        EXPECT_EQ(m_cards[1].title, "Warning");
    }
    EXPECT_EQ(storedLocations(), std::vector<std::string> { "https://old.example/" });
}

TEST_F(SourceScreen, EmptyClipboardOrNoOpensTheEmptyForm)
{
    auto manage = show(std::make_shared<ManageViewController>());
    auto add = tessaline::test::barButton(*navigation, "+");
    ASSERT_TRUE(add);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*add));
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->presentedViewController() != nullptr; }));
    auto form = std::dynamic_pointer_cast<SourceViewController>(manage->lastOpenedScreen());
    ASSERT_TRUE(form);
    EXPECT_TRUE(form->isPresented());
    EXPECT_EQ(form->navigationItem().leftBarButtonItem()->title, "Close");
    auto stack = std::dynamic_pointer_cast<ui::NavigationController>(navigation->presentedViewController());
    ASSERT_TRUE(stack);
    auto close = tessaline::test::barButton(*stack, "Close");
    ASSERT_TRUE(close);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*close));
    EXPECT_TRUE(ui::test::runUntil([&] { return !navigation->presentedViewController(); })) << "Close left the form up";
}

TEST_F(SourceScreen, ClickedAddItemOpensTheFormOrOffersTheClipboard)
{
    // Nothing new on the clipboard: "+" presents the empty form, and its Close closes it.
    auto manage = show(std::make_shared<ManageViewController>());
    auto add = tessaline::test::barButton(*navigation, "+");
    ASSERT_TRUE(add);
    ui::test::tap(*add);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->presentedViewController() != nullptr; }));
    EXPECT_TRUE(std::dynamic_pointer_cast<SourceViewController>(manage->lastOpenedScreen()));
    auto stack = std::dynamic_pointer_cast<ui::NavigationController>(navigation->presentedViewController());
    ASSERT_TRUE(stack);
    auto close = tessaline::test::barButton(*stack, "Close");
    ASSERT_TRUE(close);
    ui::test::tap(*close);
    ASSERT_TRUE(ui::test::runUntil([&] { return !navigation->presentedViewController(); }));

    // New addresses on the clipboard: "+" asks, and a click on "Yes" sends each through the warning.
    addStoredSource("https://old.example/");
    ui::Pasteboard::general().setString("try http://127.0.0.1:9/one/ and http://127.0.0.1:9/two/ but not https://old.example/");
    add = tessaline::test::barButton(*navigation, "+");
    ASSERT_TRUE(add);
    ui::test::tap(*add);
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<ui::AlertController>(navigation->presentedViewController()) != nullptr; }));
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(navigation->presentedViewController());
    EXPECT_EQ(alert->title(), "Repositories Detected");
    size_t yes = alert->actions().size();
    for (size_t index = 0; index < alert->actions().size(); ++index)
        if (alert->actions()[index].title == "Yes")
            yes = index;
    ASSERT_LT(yes, alert->actions().size());
    ui::test::tap(*alert->buttonForAction(yes));
    EXPECT_TRUE(ui::test::runUntil([&] {
        std::lock_guard lock(m_promptsMutex);
        return m_cards.size() == 2;
    }));
    EXPECT_TRUE(ui::test::runUntil([&] { return !navigation->presentedViewController(); })) << "the alert closes";
    EXPECT_EQ(storedLocations(), std::vector<std::string> { "https://old.example/" });
}

TEST_F(SourceScreen, ScreenshotsInStylesZeroAndThree)
{
    ZPRSource source = ZPRSource::newSourceWithLocation("https://a.example/");
    source.name = "Alpha Repo";
    source.Description = "All the alpha things";
    source.totalPackages = "42";
    source.regenDate = "2026-01-01T10:00:00Z";
    ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.add(source); }));
    for (std::uint64_t style : { 0u, 3u }) {
        tessaline::test::activateStyleFromSettings(style);
        auto palette = ZPPaletteManager::getActivePalette();
        auto manage = show(std::make_shared<ManageViewController>());
        EXPECT_EQ(manage->view()->backgroundColor(), palette->backgroundColor()) << style;
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "manage-style-" + std::to_string(style) + ".png"));
        auto form = showForm("https://a.example/");
        EXPECT_EQ(form->view()->backgroundColor(), palette->backgroundColor()) << style;
        EXPECT_EQ(form->nameLbl()->textColor(), palette->primaryTextColor()) << style;
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "source-style-" + std::to_string(style) + ".png"));
        auto empty = showForm();
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "source-new-style-" + std::to_string(style) + ".png"));
    }
}

TEST_F(SourceScreen, InstalledCardShowsTheFiveNewestInstalledPackages)
{
    ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) {
        for (int index = 0; index < 7; ++index) {
            ZPRPackage package;
            package.identifier = "p" + std::to_string(index);
            package.name = "Package " + std::to_string(index);
            package.version = "1.0";
            package.isInstalled = index != 6; // p6 is only available
            package.installDate = Date { 1700000000.0 + index * 60 };
            transaction.add(package);
        }
    }));
    auto manage = show(std::make_shared<ManageViewController>());
    auto table = manage->installedPackagesTableView();
    ASSERT_EQ(table->numberOfRowsInSection(0), 5);
    std::vector<std::string> names;
    for (long row = 0; row < 5; ++row) {
        auto cell = std::dynamic_pointer_cast<PackageCell>(table->cellForRowAtIndexPath({ 0, row }));
        ASSERT_TRUE(cell);
        names.push_back(cell->nameLbl()->text());
    }
    EXPECT_EQ(names, (std::vector<std::string> { "Package 5", "Package 4", "Package 3", "Package 2", "Package 1" }));
    ASSERT_TRUE(tessaline::test::clickOnScreen(*manage->seeAllInstalledPackagesBtn()));
    EXPECT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<PackagesTableViewController>(manage->lastOpenedScreen()) != nullptr; }));
}

// A person adds a source as the window offers it: the Manage tab's "+", the address typed
// straight into the form that opens (the field has the keyboard on arrival), Return, the plain
// http warning's Continue; the form then shows the source its refresh stored.
TEST_F(SourceScreen, APersonTypesANewSourceIntoTheFormThatPlusOpensAndSeesItRefreshed)
{
    showCards();
    tessaline::test::FixtureRepository repository({ "a", "b", "c" });
    auto manage = show(std::make_shared<ManageViewController>());
    delegate->window->setFrame({ 0, 0, 1000, 720 });
    auto bar = navigation->navigationBar();
    ASSERT_EQ(bar->rightButtons().size(), 2u);
    ui::test::tap(*bar->rightButtons().front());
    std::shared_ptr<SourceViewController> form;
    ASSERT_TRUE(ui::test::runUntil([&] {
        form = std::dynamic_pointer_cast<SourceViewController>(manage->lastOpenedScreen());
        return form && form->isViewLoaded() && form->view()->isVisibleOnScreen();
    }));
    ASSERT_TRUE(ui::test::runUntil([&] { return form->urlField()->isFirstResponder(); })) << "the address field has no keyboard on arrival";
    ui::View& window = *delegate->window->rootView();
    ui::test::pressKey(window, ui::KeyPress::withControl('A'));
    ui::test::typeText(window, "  " + repository.location());
    ui::test::pressKey(window, ui::KeyPress::withKey(ui::KeyPress::Key::Enter));
    {
        std::lock_guard lock(m_promptsMutex);
        ASSERT_EQ(m_cards.size(), 1u) << "no plain http warning: Return added nothing";
        EXPECT_EQ(m_cards[0].title, "Warning");
    }
    clickCardsOtherButton();
    waitForPipeline();
    EXPECT_TRUE(ui::test::runUntil([&] { return form->nameLbl()->text() == "Fixture"; }))
        << "the form still says \"" << form->nameLbl()->text() << "\" after its source was refreshed";
    EXPECT_EQ(form->urlField()->text(), repository.location());
    auto stored = ZPRSource::objectForPrimaryKey(Value(repository.location()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->totalPackages, std::optional<std::string>("3"));
}

// An address that is a web site, not a repository, typed into the form: the form calls the
// source invalid and the Sources list says why, in red; the source lists no package.
TEST_F(SourceScreen, AWebSiteTypedAsASourceIsShownWithWhyItIsNoRepository)
{
    showCards();
    tessaline::test::LoopbackServer site;
    site.Get(".*", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<!DOCTYPE html>\n<html><head><title>My blog</title></head><body>Hello</body></html>\n", "text/html");
    });
    site.start();
    const std::string location = site.origin() + "/";
    const std::string reason = "This address serves a web page, not a repository: no Release file or Packages index was found.";
    auto manage = show(std::make_shared<ManageViewController>());
    delegate->window->setFrame({ 0, 0, 1000, 720 });
    ui::test::tap(*navigation->navigationBar()->rightButtons().front());
    std::shared_ptr<SourceViewController> form;
    ASSERT_TRUE(ui::test::runUntil([&] {
        form = std::dynamic_pointer_cast<SourceViewController>(manage->lastOpenedScreen());
        return form && form->isViewLoaded() && form->view()->isVisibleOnScreen() && form->urlField()->isFirstResponder();
    }));
    ui::View& window = *delegate->window->rootView();
    ui::test::pressKey(window, ui::KeyPress::withControl('A'));
    ui::test::typeText(window, location);
    ui::test::pressKey(window, ui::KeyPress::withKey(ui::KeyPress::Key::Enter));
    {
        std::lock_guard lock(m_promptsMutex);
        ASSERT_EQ(m_cards.size(), 1u);
    }
    clickCardsOtherButton();
    waitForPipeline();
    ASSERT_TRUE(ui::test::runUntil([&] { return form->nameLbl()->text() == "Invalid Source"; })) << form->nameLbl()->text();
    EXPECT_EQ(form->descriptionLbl()->textColor(), ui::Color::rgb(1.0, 0.231, 0.188));
    ui::snapshot(window, "source-web-site-form.png");

    // Closed with its Close button, back on the Sources list.
    auto formNavigation = form->navigationController();
    ASSERT_TRUE(formNavigation);
    ASSERT_FALSE(formNavigation->navigationBar()->leftButtons().empty());
    ASSERT_EQ(formNavigation->navigationBar()->leftButtons()[0]->currentTitle(), "Close");
    ui::test::tap(*formNavigation->navigationBar()->leftButtons()[0]);
    ASSERT_TRUE(ui::test::runUntil([&] { return !navigation->presentedViewController(); }));
    ASSERT_TRUE(ui::test::runUntil([&] { return manage->sourcesTableView()->numberOfRowsInSection(0) == 1; }));
    std::shared_ptr<SourcesCell> cell;
    EXPECT_TRUE(ui::test::runUntil([&] {
        cell = std::dynamic_pointer_cast<SourcesCell>(manage->sourcesTableView()->cellForRowAtIndexPath({ 0, 0 }));
        return cell && cell->descriptionLbl()->text() == reason;
    })) << (cell ? cell->descriptionLbl()->text() : "no row");
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->descriptionLbl()->text(), reason);
    EXPECT_EQ(cell->descriptionLbl()->textColor(), ui::Color::rgb(1.0, 0.231, 0.188));
    EXPECT_TRUE(ZPRPackage::objectsWhere("sourceLocation = %@", { Value(location) }).empty());
    ui::snapshot(window, "source-web-site-list.png");
}
