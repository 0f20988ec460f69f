// The contact page of a package's developer and the credits, driven on the offscreen platform
// against a seeded store and a loopback stand-in of the maker's service.

#include "support/app/AppTestSupport.h"
#include "support/app/Pictures.h"
#include "support/DatabaseStore.h"
#include "support/LoopbackServer.h"
#include "support/TemporaryFolder.h"

#include "account/ContactDeveloperViewController.h"
#include "account/CreditsViewController.h"
#include "shell/ZPTessaline.h"
#include "kit/theme/ZPPaletteManager.h"
#include "kit/cells/SearchCell.h"
#include "database/developers/ZPRDevelopers.h"
#include "details/web/WebViewViewController.h"
#include "manage/DeveloperDetailsViewController.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/ExternalURL.h"
#include "platform/ui/Harness.h"

#include <QImage>

#include <atomic>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>

using namespace tessaline;

namespace {

// Fixture for the contact and credits screens: each test gets a new temporary store and a loopback
// service that answers with whatever JSON the test puts in credits. The route handlers run on the
// server's threads while the test body drives the screens, so shared state is either atomic or
// locked. Set credits before calling show, because a screen may ask for the list as soon as it
// appears.
class DeveloperContact : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Preferences are reset first, because the palette is then computed from them; the other
        // order would keep colours from an earlier test.
        tessaline::test::setThemePreferences({});
        ZPPaletteManager::updatePaletteFromSettings();
        // The store lives in this test's own folder, so a developer followed in one test is not
        // followed in the next.
        store = tessaline::test::openDatabaseStore(folder.file("default.store"));
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
        server.Get("/tessalineapi/credits/credits.php", [this](const httplib::Request&, httplib::Response& response) {
            // A held answer waits until the test lets it go (or a fail-safe passes).
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Remembered before the wait, because holdCredits is false again once the test
            // releases the answer. An answer that was never held leaves heldAnswerSent alone.
            const bool held = holdCredits;
            while (holdCredits && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (held)
                heldAnswerSent = true;
            response.set_content(credits, "application/json");
        });
        server.Get("/tessalineapi/developers/devs.php", [this](const httplib::Request& request, httplib::Response& response) {
            {
                // The lock covers only the append, so it is not held while the answer is built.
                std::lock_guard lock(mutex);
                // The target is the raw path with its query, so a test can check how blanks were
                // encoded. The comparison below uses the decoded parameter instead: "jane+q+dev"
                // arrives there as "jane q dev".
                searches.push_back(request.target);
            }
            if (request.get_param_value("searchParam") == "jane q dev")
                response.set_content(R"([{"developer":"Jane Q Dev","twitter":"janeq"}])", "application/json");
            else
                response.set_content("[]", "application/json");
        });
        server.Get("/avatar.png", [](const httplib::Request&, httplib::Response& response) { response.set_content(test::pngOfColour(8, 8, Qt::green), "image/png"); });
        // The request itself succeeds, but the body cannot be decoded as a picture, which is a
        // different failure from an unreachable address.
        server.Get("/notanimage.png", [](const httplib::Request&, httplib::Response& response) { response.set_content("<html>", "text/html"); });
        server.start();
        // The origin is published once the server runs and before the application object and
        // screens exist, so requests made from here on go to the loopback server.
        setenv("TESSALINE_SERVICE_ORIGIN", server.origin().c_str(), 1);
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
    }
    void TearDown() override
    {
        // Gives work still queued on the event loop a turn while the window, store and application
        // object are all there.
        ui::test::runFor(0.1);
        // The mail test's opener captures a vector local to the test body, which is gone by now,
        // so it must not stay installed.
        ui::setExternalURLOpener(nullptr);
        window.reset();
        tessaline::test::endApplication(delegate);
        ObjectStore::setDefaultStore(nullptr);
    }

    // Puts the screen on top of a blank root controller, so a navigation stack holds two
    // controllers before a test clicks anything. A second call replaces the window of the first.
    // The check inside is EXPECT, not ASSERT, because ASSERT cannot be used in a function that
    // returns a value.
    std::shared_ptr<ui::NavigationController> show(const std::shared_ptr<ui::ViewController>& screen)
    {
        auto navigation = ui::NavigationController::withRoot(std::make_shared<ui::ViewController>());
        window = std::make_shared<ui::Window>();
        window->setRootViewController(navigation);
        window->makeKeyAndVisible();
        navigation->pushViewController(screen, false);
        EXPECT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() == screen; }));
        return navigation;
    }

    tessaline::test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
    std::string credits;
    // Atomic because the test body writes it while the credits handler polls it on a server
    // thread.
    std::atomic<bool> holdCredits { false };
    std::atomic<bool> heldAnswerSent { false };
    std::mutex mutex;
    // Guarded by mutex: the directory handler appends while a test may be reading.
    std::vector<std::string> searches;
    std::shared_ptr<ZPTessaline> delegate;
    std::shared_ptr<ui::Window> window;
    // Declared last: it stops, and its handlers end, before anything they use goes.
    tessaline::test::LoopbackServer server;
};

TEST_F(DeveloperContact, MailBlanksAreEncodedAndAnAmpersandCannotAddAField)
{
    std::vector<std::string> opened;
    // Takes the place of the platform's opener, so the test sees the exact link and no mail
    // program is involved.
    ui::setExternalURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    auto screen = std::make_shared<ContactDeveloperViewController>();
    screen->setDeveloperName("Jane Dev");
    screen->setEmail("jane@jane.example");
    screen->setPackageName("Snow & Ice=Cold");
    auto navigation = show(screen);
    EXPECT_EQ(screen->title(), "Developer Page");
    EXPECT_EQ(screen->authorLbl()->text(), "Jane Dev");
    EXPECT_EQ(screen->contactTableView()->numberOfRowsInSection(0), 2);
    EXPECT_EQ(screen->contactTableView()->cellForRowAtIndexPath({ 0, 0 })->textLabel()->text(), "Twitter");
    EXPECT_EQ(screen->contactTableView()->cellForRowAtIndexPath({ 0, 1 })->textLabel()->text(), "Email");
    EXPECT_EQ(screen->donationLinksTableView()->frame().height, 88);
    // A click on the "Email" row.
    ui::test::tap(*screen->contactTableView()->cellForRowAtIndexPath({ 0, 1 }));
    ASSERT_EQ(opened.size(), 1u);
    // In the subject, "&" becomes %26 and "=" becomes %3D. Left bare, the "&" would end the
    // subject after "Snow " and turn the rest into a field of its own. Blanks are %20 rather than
    // "+", since a mail link takes a plus sign literally.
    EXPECT_EQ(opened.front(), "mailto:jane%40jane.example?subject=Tessaline%205%3A%20Question%20regarding%20Snow%20%26%20Ice%3DCold");

    // An address that carries fields of its own is not handed over; the user is told instead.
    auto hostile = std::make_shared<ContactDeveloperViewController>();
    hostile->setDeveloperName("Mallory");
    hostile->setEmail("m@evil.example?bcc=victim@x.example");
    show(hostile);
    ASSERT_TRUE(tessaline::test::clickRow(*hostile->contactTableView(), { 0, 1 }));
    // Still one, the link from the first screen: the second address never reached the opener.
    EXPECT_EQ(opened.size(), 1u);
    ASSERT_TRUE(hostile->errorCard());
}

TEST_F(DeveloperContact, TwitterAndDonationRowsOpenWebLinksOrSayWhatIsMissing)
{
    auto screen = std::make_shared<ContactDeveloperViewController>();
    screen->setDeveloperName("Jane Dev");
    screen->setTwitter("https://twitter.example/janedev");
    screen->setDonateLink("javascript:alert(1)");
    auto navigation = show(screen);
    // A click on the "Twitter" row.
    auto twitter = screen->contactTableView()->cellForRowAtIndexPath({ 0, 0 });
    ASSERT_TRUE(twitter);
    ui::test::tap(*twitter);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != screen; }));
    auto browser = std::dynamic_pointer_cast<WebViewViewController>(navigation->topViewController());
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->viewTitle(), "Jane Dev's Twitter");
    EXPECT_EQ(browser->websiteURL(), "https://twitter.example/janedev");
    // Back to the contact page, so that the checks below on the top controller say something about
    // the donation rows.
    navigation->popViewControllerAnimated(false);

    ASSERT_TRUE(tessaline::test::clickRow(*screen->donationLinksTableView(), { 0, 1 }));
    // Nothing is expected to happen, so there is no condition to wait for; a short run gives a
    // wrongly opened page or card the time to show up.
    ui::test::runFor(0.05);
    EXPECT_EQ(navigation->topViewController(), screen) << "\"Other\" does nothing";
    EXPECT_FALSE(screen->presentedViewController());
    ASSERT_TRUE(tessaline::test::clickRow(*screen->donationLinksTableView(), { 0, 0 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->errorCard() && screen->presentedViewController() == screen->errorCard(); }));
    EXPECT_EQ(navigation->topViewController(), screen) << "a link that is no web address never opens";
    ASSERT_TRUE(screen->errorCard());
    EXPECT_EQ(screen->presentedViewController(), screen->errorCard());

    // The card has to go first, because the loop below takes whatever the screen presents as the
    // follow alert.
    screen->dismissViewControllerAnimated(false);

    // Follow, then unfollow: each alert goes by itself.
    for (const char* expected : { "Followed", "Unfollowed" }) {
        // Clicked in the bar, which shows the item's current title.
        auto follow = tessaline::test::barButton(*navigation, screen->followedBtn()->title);
        ASSERT_TRUE(follow) << expected << ": no bar button titled " << screen->followedBtn()->title;
        ui::test::tap(*follow);
        // Read straight after the click, so the alert has to be presented by the click itself and
        // not some time later.
        auto alert = std::dynamic_pointer_cast<ui::AlertController>(screen->presentedViewController());
        ASSERT_TRUE(alert) << expected;
        EXPECT_EQ(alert->title(), expected);
        // Waiting for the alert to leave also clears the way for the next pass, which would
        // otherwise find the old one.
        EXPECT_TRUE(ui::test::runUntil([&] { return !screen->presentedViewController(); }));
    }
    // Asked of a new ZPRDevelopers rather than of the screen, and waited for, as the change may be
    // stored after the button has already turned.
    EXPECT_TRUE(ui::test::runUntil([&] { return !ZPRDevelopers().isDeveloperFollowed("Jane Dev"); }));
}

TEST_F(DeveloperContact, CreditsComeFromTheServiceWithFallbackAvatarsAndOpenTheDeveloperPage)
{
    // Five entries: three people, an object without a name and a bare number. The last piece uses
    // the delimiter X because alert(1)" contains the two characters that would end a plain raw
    // string.
    credits = R"([{"name":"Jane <b>Q</b>","username":"jane q dev","avatarURL":")" + server.url("/avatar.png")
        + R"(","description":"Design"},{"name":"Broken Avatar","username":"nobody here","avatarURL":")" + server.url("/notanimage.png")
        + R"X(","description":"Tests"},{"name":"No Avatar","username":"x","avatarURL":"javascript:alert(1)","description":7},{"about":"no name"},3])X";
    auto screen = std::make_shared<CreditsViewController>();
    auto navigation = show(screen);
    EXPECT_EQ(screen->title(), "Credits");
    auto table = screen->creditsTableView();
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->isLoaded(); }));
    ASSERT_EQ(table->numberOfRowsInSection(0), 3) << "entries without a name are no people";
    // Avatars may arrive after the list is loaded, hence a second wait. Pixel (4, 4) lies inside
    // the 8 by 8 green picture, and the markup in the name is part of the key as it stands.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->avatarForName("Jane <b>Q</b>").pixelColor(4, 4) == ui::Color::rgb(0, 1, 0); }));
    std::vector<std::string> names;
    for (long row = 0; row < 3; ++row) {
        auto cell = std::dynamic_pointer_cast<SearchCell>(table->cellForRowAtIndexPath({ 0, row }));
        ASSERT_TRUE(cell);
        names.push_back(cell->nameLbl()->text());
        EXPECT_TRUE(cell->followBtn()->isHidden());
        // Only the last row, index 2, goes without a separator.
        EXPECT_EQ(cell->separator()->isHidden(), row == 2) << row;
        // Row 0 has its own picture. Row 1 falls back because its file is no image, row 2 because
        // its address is no web address.
        if (row > 0) {
            EXPECT_EQ(cell->iconView()->image(), SearchCell::placeholderImage()) << row << ": the fallback avatar";
        }
    }
    EXPECT_EQ(names, (std::vector<std::string> { "Jane <b>Q</b>", "Broken Avatar", "No Avatar" }));
    // The description was the number 7, not a string, and is shown as text.
    EXPECT_EQ(std::dynamic_pointer_cast<SearchCell>(table->cellForRowAtIndexPath({ 0, 2 }))->subinfoLbl()->text(), "7");
    EXPECT_TRUE(ui::snapshot(*window->rootView(), "credits.png"));

    // A person the directory does not know leaves the screen in place.
    ASSERT_TRUE(tessaline::test::clickRow(*table, { 0, 1 }));
    // The directory answers this name with an empty list; half a second lets that answer arrive
    // and be handled.
    ui::test::runFor(0.5);
    EXPECT_EQ(navigation->topViewController(), screen);

    ASSERT_TRUE(tessaline::test::clickRow(*table, { 0, 0 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != screen; }));
    auto developer = std::dynamic_pointer_cast<DeveloperDetailsViewController>(navigation->topViewController());
    ASSERT_TRUE(developer);
    // The name comes from the directory's record, not from the credit, which has markup in it.
    EXPECT_EQ(developer->developerProfile().fullName, "Jane Q Dev");
    ASSERT_TRUE(developer->img());
    // The directory's record carries no picture, so the green one was handed over from the credit.
    EXPECT_EQ(developer->img()->pixelColor(4, 4), ui::Color::rgb(0, 1, 0));
    std::lock_guard lock(mutex);
    // Searched for rather than compared with the whole list, because the click on "Broken Avatar"
    // was recorded too.
    EXPECT_NE(std::find(searches.begin(), searches.end(), "/tessalineapi/developers/devs.php?searchParam=jane+q+dev"), searches.end())
        << "the words of the user name are joined with plus signs";
}

TEST_F(DeveloperContact, AUserNameOfTwoAccentedLettersIsTooShortToLookUp)
{
    // Two letters are two characters, however many bytes they take: no directory search.
    credits = R"([{"name":"Accented","username":"\u00e9\u00e9","avatarURL":"","description":"Two letters"},)"
              R"({"name":"Jane","username":"jane q dev","avatarURL":"","description":"Design"}])";
    auto screen = std::make_shared<CreditsViewController>();
    auto navigation = show(screen);
    auto table = screen->creditsTableView();
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->isLoaded() && table->numberOfRowsInSection(0) == 2; }));
    ASSERT_TRUE(tessaline::test::clickRow(*table, { 0, 0 }));
    ui::test::runFor(0.5);
    EXPECT_EQ(navigation->topViewController(), screen);
    ASSERT_TRUE(tessaline::test::clickRow(*table, { 0, 1 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != screen; }));
    std::lock_guard lock(mutex);
    // Comparing the whole list proves that the first click sent nothing, not merely that it opened
    // nothing.
    EXPECT_EQ(searches, (std::vector<std::string> { "/tessalineapi/developers/devs.php?searchParam=jane+q+dev" }));
}

TEST_F(DeveloperContact, CreditsThatAreNoListLeaveTheScreenEmpty)
{
    // An object in place of a list, text that does not parse and an empty body. In each case
    // loading must still finish, or the wait below would not be met.
    for (const char* answer : { "{\"name\":\"x\"}", "not json", "" }) {
        credits = answer;
        auto screen = std::make_shared<CreditsViewController>();
        show(screen);
        ASSERT_TRUE(ui::test::runUntil([&] { return screen->isLoaded(); })) << answer;
        EXPECT_EQ(screen->creditsTableView()->numberOfRowsInSection(0), 0) << answer;
    }
}

TEST_F(DeveloperContact, CreditsOverTheSizeOrTimeLimitLeaveTheScreenEmpty)
{
    // A well-formed list past the size limit.
    std::string huge = "[";
    const std::string entry = R"({"name":"Person","username":"person","avatarURL":"","description":")" + std::string(1000, 'x') + "\"},";
    // Whole entries are added until the text is longer than the limit, and the closing entry has
    // no trailing comma. The list is therefore valid JSON, and its size is the only reason to
    // refuse it.
    while (huge.size() <= std::size_t(CreditsViewController::kMaximumCreditsBytes))
        huge += entry;
    huge += R"({"name":"Last"}])";
    credits = huge;
    auto screen = std::make_shared<CreditsViewController>();
    show(screen);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->isLoaded(); }));
    EXPECT_EQ(screen->creditsTableView()->numberOfRowsInSection(0), 0);

    // A service that keeps the answer back past the time limit.
    credits = R"([{"name":"Late","username":"late","avatarURL":"","description":"d"}])";
    // Set before the screen is shown, so the request cannot slip through unheld.
    holdCredits = true;
    auto late = std::make_shared<CreditsViewController>();
    late->setRequestTimeout(1);
    show(late);
    ASSERT_TRUE(ui::test::runUntil([&] { return late->isLoaded(); }));
    // Loading has finished while the handler is still waiting, so it was the time limit that ended
    // it and not a late answer.
    EXPECT_FALSE(heldAnswerSent) << "the request ended at its limit, before the answer";
    EXPECT_EQ(late->creditsTableView()->numberOfRowsInSection(0), 0);
    // Releases the handler; the server's shutdown would otherwise have to sit out the rest of its
    // 60 seconds.
    holdCredits = false;
}

} // namespace

// The two clicks follow each other without a wait for the first look-up's answer, so the second
// one has to be dropped while that look-up is under way. Both the navigation stack and the
// recorded requests are checked, since a repeated request could go unnoticed behind a single page.
TEST_F(DeveloperContact, ADoubleClickOnACreditLooksTheDeveloperUpOnceAndOpensOnePage)
{
    credits = R"([{"name":"Jane","username":"jane q dev","avatarURL":"","description":"Design"}])";
    auto screen = std::make_shared<CreditsViewController>();
    auto navigation = show(screen);
    auto table = screen->creditsTableView();
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->isLoaded() && table->cellForRowAtIndexPath({ 0, 0 }); }));
    auto row = table->cellForRowAtIndexPath({ 0, 0 });
    ASSERT_TRUE(row);
    ui::test::tap(*row);
    ui::test::tap(*row);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != screen; }));
    // Time for a second page to be pushed, if the second click had started one.
    ui::test::runFor(0.5);
    EXPECT_EQ(navigation->viewControllers().size(), 3u) << "the first screen, the credits, one developer page";
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count_if(searches.begin(), searches.end(), [](const std::string& path) { return path.find("devs.php") != std::string::npos; }), 1)
        << "one look-up";
}

// A credit without a user name the directory can be asked about (too short, or missing) opens
// nothing, and the next click on another credit still opens that person's page.
TEST_F(DeveloperContact, ACreditThatCannotBeLookedUpHoldsBackNoOther)
{
    // "al" is too short to ask about and "Nameless" has no user name at all; only the third credit
    // can be looked up.
    credits = R"([{"name":"Al","username":"al","avatarURL":"","description":"Short"},)"
              R"({"name":"Nameless","avatarURL":"","description":"No user name"},)"
              R"({"name":"Jane","username":"jane q dev","avatarURL":"","description":"Design"}])";
    auto screen = std::make_shared<CreditsViewController>();
    auto navigation = show(screen);
    auto table = screen->creditsTableView();
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->isLoaded() && table->cellForRowAtIndexPath({ 0, 2 }); }));
    // Neither click is followed by a wait. If a refused credit counted as a look-up in progress,
    // the click on Jane's row would be ignored.
    for (long row : { 0L, 1L }) {
        auto cell = table->cellForRowAtIndexPath({ 0, row });
        ASSERT_TRUE(cell) << row;
        ui::test::tap(*cell);
    }
    auto jane = table->cellForRowAtIndexPath({ 0, 2 });
    ASSERT_TRUE(jane);
    ui::test::tap(*jane);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != screen; })) << "the next credit opens";
    auto developer = std::dynamic_pointer_cast<DeveloperDetailsViewController>(navigation->topViewController());
    ASSERT_TRUE(developer);
    EXPECT_EQ(developer->developerProfile().fullName, "Jane Q Dev");
    EXPECT_EQ(navigation->viewControllers().size(), 3u) << "the first screen, the credits, Jane's page";
    std::lock_guard lock(mutex);
    EXPECT_EQ(searches, (std::vector<std::string> { "/tessalineapi/developers/devs.php?searchParam=jane+q+dev" })) << "the directory is asked once";
}
