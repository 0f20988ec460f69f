// The developer page, the list of a developer's packages and the followed developers, driven on
// the offscreen platform against a seeded store and a loopback stand-in of the developer directory.

#include "support/app/AppTestSupport.h"
#include "support/app/Packages.h"
#include "support/app/Pictures.h"
#include "support/DatabaseStore.h"
#include "support/LoopbackServer.h"
#include "support/TemporaryFolder.h"

#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "kit/cells/SearchCell.h"
#include "browse/SearchViewController.h"
#include "database/developers/ZPRDevelopers.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "database/parsing/ZPParsingUtility.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "kit/cells/GetPackageCell.h"
#include "details/web/WebViewViewController.h"
#include "manage/DeveloperDetailsViewController.h"
#include "manage/FollowedDevelopersViewController.h"
#include "manage/PackagesTableViewController.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/ExternalURL.h"
#include "platform/ui/Harness.h"
#include "platform/Strings.h"

#include <QImage>

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>

using namespace tessaline;

namespace {

using tessaline::test::makePackage;

class DeveloperScreens : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, but TearDown is still called. The
    // order matters: preferences and store come first, then the server, then the environment
    // variable holding its origin, and the delegate last.
    void SetUp() override
    {
        tessaline::test::resetScreenPreferences();
        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        // The followed-developers test accepts this key as proof that a name was handed to the
        // search tab, so a value left by an earlier test could satisfy it without a click.
        preferences.setValue("SearchDeveloper", Value(std::string()));
        store = tessaline::test::openDatabaseStore(folder.file("default.store"));
        ASSERT_TRUE(store);
        // Screens and helpers such as ZPRDevelopers() are created without being given a store, so
        // the default has to be in place before the first of them is made. TearDown takes it away
        // again.
        ObjectStore::setDefaultStore(store);

        // Five packages by Jane in no order of names, one that does not work here, one by someone else.
        auto broken = makePackage("jane.broken", "Broken", "Jane Dev");
        // This is the sixth package by the same author. The preview test expects five in
        // devPackages(), so this status has to keep the package out of the page although its
        // author matches.
        broken.tweakCompatibleStatus = 1;
        // The write hands back something that tests true on failure, hence ASSERT_FALSE. The names
        // mix upper and lower case on purpose: plain byte order would give Alpha, Charlie, Delta,
        // bravo, echo, while the list is expected to read alpha, bravo, charlie, delta, echo.
        ASSERT_FALSE(store->write([&](WriteTransaction& write) {
            for (const auto& package : { makePackage("jane.echo", "echo", "Jane Dev"), makePackage("jane.alpha", "Alpha", "Jane Dev"),
                     makePackage("jane.delta", "Delta", "Jane Dev"), makePackage("jane.bravo", "bravo", "Jane Dev"),
                     makePackage("jane.charlie", "Charlie", "Jane Dev"), broken, makePackage("solo.one", "One", "Solo Dev"),
                     makePackage("other", "Other", "Someone Else") })
                write.add(package);
        }));

        server.Get("/tessalineapi/developers/devs.php", [this](const httplib::Request& request, httplib::Response& response) {
            // The store keeps followed names in lower case; the directory matches without case.
            std::string name = request.get_param_value("searchParam");
            // The character is taken as unsigned because std::tolower is undefined for negative
            // values, which a plain char can hold for bytes above 127.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            // Counted before the branches, so failed and empty answers count too. The handler runs
            // on a server thread while the test reads the number, which is why the counter is
            // atomic.
            ++lookups;
            // A server error differs from an empty answer: the directory could not be asked. The
            // list is still expected to show this developer, under the stored lower-case name and
            // with the fallback avatar.
            if (name == "broken dev") {
                response.status = 500;
                return;
            }
            // The directory matches a name whatever blanks surround the term.
            if (trimmedText(name) == "audit dev") {
                // The JSON is joined from two raw literals around the avatar address; the second
                // begins with the quote that closes that value. The address is built when a
                // request arrives, by which time the server has been started.
                response.set_content(R"([{"developer":"Audit Dev","twitter":"audit","avatar":")" + server.url("/avatar.png") + R"("}])", "application/json");
                return;
            }
            if (name == "known dev") {
                response.set_content(R"([{"developer":"Known Dev","twitter":"knowndev","avatar":")" + server.url("/avatar.png") + R"("}])", "application/json");
                return;
            }
            if (name == "slow dev") {
                // The delay holds this answer back behind the quick ones. Rows are added as
                // look-ups complete, so the list has to cope with a late arrival without losing it
                // or adding it twice.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                // There is no avatar key and the handle is empty. The row must therefore keep the
                // placeholder picture and show an empty second line, not a lone "@".
                response.set_content(R"([{"developer":"Slow Dev","twitter":""}])", "application/json");
                return;
            }
            // Names without a branch of their own, such as "ghost dev" and "al", get a successful
            // but empty list, which stands for a developer the directory does not know.
            response.set_content("[]", "application/json");
        });
        // A solid green picture of 8 by 8 pixels. Tests sample pixel (4, 4), which lies inside it,
        // and compare with rgb(0, 1, 0) to tell a loaded avatar from the placeholder.
        server.Get("/avatar.png", [](const httplib::Request&, httplib::Response& response) { response.set_content(test::pngOfColour(8, 8, Qt::green), "image/png"); });
        server.start();
        // The origin is read after start(), once the server is listening. The last argument makes
        // setenv overwrite the value a previous test in the same process left behind.
        setenv("TESSALINE_SERVICE_ORIGIN", server.origin().c_str(), 1);
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
    }
    void TearDown() override
    {
        // Work still queued may use the store and the delegate, so it is drained before either is
        // taken away.
        EXPECT_TRUE(tessaline::test::runQueuedWork());
        // The mail test installs an opener that refers to a vector on its own stack. That vector
        // is gone by now, so the opener must not outlive the test.
        ui::setExternalURLOpener(nullptr);
        tessaline::test::endApplication(delegate);
        ObjectStore::setDefaultStore(nullptr);
    }

    // The application's own window and tabs, with `screen` pushed on the first tab.
    std::shared_ptr<ui::NavigationController> showInTabs(const std::shared_ptr<ui::ViewController>& screen)
    {
        // openTab hands the first tab's navigation controller back through this variable. If it
        // stays null the function returns null, and callers check that with ASSERT_TRUE before
        // going on.
        std::shared_ptr<ui::NavigationController> navigation;
        tabs = tessaline::test::openTab(*delegate, 0, navigation);
        if (!navigation)
            return nullptr;
        navigation->pushViewController(screen, false);
        // A non-fatal check is needed because ASSERT macros return without a value, which does not
        // compile in a function returning a pointer. Waiting for visibility matters since later
        // taps need a view that is really on screen.
        EXPECT_TRUE(ui::test::runUntil([&] { return screen->isViewLoaded() && screen->view()->isVisibleOnScreen(); })) << "the screen never showed";
        return navigation;
    }

    // Turns the asynchronous setDeveloper into a blocking step. The callback writes to a local
    // flag by reference, so the function waits for it before that flag goes out of scope. A failed
    // ASSERT leaves this helper, not the calling test.
    void follow(const std::string& name, bool followed = true)
    {
        std::atomic<bool> done { false };
        ZPRDevelopers().setDeveloper(name, followed, [&] { done = true; });
        ASSERT_TRUE(ui::test::runUntil([&] { return done.load(); }));
    }

    // Reads section 0 through the cells themselves, so the result is what the table would display
    // and not the data behind it. A table without rows gives an empty vector.
    static std::vector<std::string> rowTexts(ui::TableView& table)
    {
        std::vector<std::string> texts;
        for (long row = 0; row < table.numberOfRowsInSection(0); ++row)
            texts.push_back(table.cellForRowAtIndexPath({ 0, row })->textLabel()->text());
        return texts;
    }

    // Members are destroyed in reverse order, so the folder, declared first, is removed last,
    // after the store whose file lies in it has been released.
    tessaline::test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
    std::atomic<int> lookups { 0 };
    std::shared_ptr<ZPTessaline> delegate;
    // Filled by showInTabs and replaced on each call. The followed-developers test reads it to see
    // which tab a click selected.
    std::shared_ptr<ZPTabBarController> tabs;
    // Declared last: it stops, and its handlers end, before anything they use goes.
    tessaline::test::LoopbackServer server;
};

std::shared_ptr<DeveloperDetailsViewController> page(const ZPDeveloperProfile& profile)
{
    auto screen = std::make_shared<DeveloperDetailsViewController>();
    // The profile is set before the screen is shown, so the view is built from it when it loads.
    screen->setDeveloperProfile(profile);
    return screen;
}

// The page of a developer known by name only.
std::shared_ptr<DeveloperDetailsViewController> page(const std::string& fullName)
{
    ZPDeveloperProfile profile;
    profile.fullName = fullName;
    return page(profile);
}

// With just a name, the optional parts have to disappear instead of standing empty: biography,
// information table, package preview and its button are hidden, and the "no packages" label takes
// their place. The angle brackets show that the labels treat a name as plain text.
TEST_F(DeveloperScreens, AProfileWithOnlyANameShowsNoRowsNoBiographyAndNoPackages)
{
    auto screen = page("Lonely <i>Dev</i>");
    auto navigation = showInTabs(screen);
    ASSERT_TRUE(navigation);
    EXPECT_EQ(screen->title(), "Developer Page");
    EXPECT_EQ(screen->nameLbl()->text(), "Lonely <i>Dev</i>") << "markup in a name is text";
    EXPECT_TRUE(screen->bioLbl()->isHidden());
    EXPECT_EQ(screen->informationsTableView()->numberOfRowsInSection(0), 0);
    EXPECT_TRUE(screen->informationsTableView()->isHidden());
    EXPECT_FALSE(screen->noPackagesLbl()->isHidden());
    EXPECT_TRUE(screen->seeAllPkgByThisDevBtn()->isHidden());
    EXPECT_TRUE(screen->pkgByThisDevTableView()->isHidden());
    EXPECT_EQ(screen->pkgByThisDevTitle()->text(), "Packages by Lonely <i>Dev</i>");
    EXPECT_FALSE(screen->avatar()->image().isEmpty()) << "the fallback avatar";
    EXPECT_TRUE(screen->navigationItem().leftBarButtonItems.empty()) << "pushed, it has no close item";
    ASSERT_TRUE(screen->followedBtn());
    EXPECT_EQ(screen->followedBtn()->title, "Follow");
}

// Combines oversized text with addresses that must not be offered. The biography is 1,048,576
// bytes and the location 100,000; both have to come out at no more than 4,099 bytes, which is
// 4,096 plus three.
TEST_F(DeveloperScreens, AHugeOrOddProfileIsShownCutShortAndUnsafeLinksAreLeftOut)
{
    ZPDeveloperProfile profile;
    profile.fullName = "Huge Dev";
    profile.biography = std::string(1 << 20, 'b');
    profile.location = std::string(100000, 'l');
    profile.repository = "ftp://repo.example/";
    profile.homepage = "https://example.com/\"><script>";
    profile.avatarURL = "file:///etc/passwd";
    auto screen = page(profile);
    auto navigation = showInTabs(screen);
    ASSERT_TRUE(navigation);
    EXPECT_LE(screen->bioLbl()->text().size(), 4096u + 3);
    // The ftp repository and the homepage containing a quote and angle brackets yield no row, so
    // the location is the single one left. That is also why front() in the next check is the
    // location's value.
    EXPECT_EQ(rowTexts(*screen->informationsTableView()).size(), 1u) << "only the location";
    EXPECT_LE(screen->developerInformationsValues().front().size(), 4096u + 3);
    EXPECT_EQ(screen->avatar()->image(), SearchCell::placeholderImage()) << "no address but a web one is fetched";
}

TEST_F(DeveloperScreens, PackagesArePreviewedInTwoRowsAndSeeAllListsThemByName)
{
    struct Case {
        std::string developer;
        long rows;
        double height;
    };
    // The preview stops at two rows of 70 points: five usable packages give 2 rows and a height of
    // 140, one package gives 1 row and 70.
    for (const Case& each : { Case { "Jane Dev", 2, 140 }, Case { "Solo Dev", 1, 70 } }) {
        auto screen = page(each.developer);
        auto navigation = showInTabs(screen);
        ASSERT_TRUE(navigation);
        auto table = screen->pkgByThisDevTableView();
        EXPECT_EQ(table->numberOfRowsInSection(0), each.rows) << each.developer;
        EXPECT_EQ(screen->pkgByThisDevTableViewHeight(), each.height) << each.developer;
        EXPECT_TRUE(screen->noPackagesLbl()->isHidden());
        auto first = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, 0 }));
        ASSERT_TRUE(first);
        EXPECT_FALSE(first->nameLbl()->text().empty());
        // The last preview row draws no separator. For the author with one package, rows - 1 is 0,
        // so the first row is also the last and must hide it too.
        EXPECT_TRUE(std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, each.rows - 1 }))->separator()->isHidden());
    }

    auto screen = page("Jane Dev");
    auto navigation = showInTabs(screen);
    ASSERT_TRUE(navigation);
    EXPECT_EQ(screen->devPackages().size(), 5u) << "the package that does not work here is left out";
    ui::test::tap(*screen->seeAllPkgByThisDevBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != screen; }));
    auto list = std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController());
    ASSERT_TRUE(list);
    // The list prepares its rows after it is pushed, so visibility alone is not enough: reading
    // the sections while isPreparingRows() holds could give an incomplete list.
    EXPECT_TRUE(ui::test::runUntil([&] { return list->view()->isVisibleOnScreen() && !list->isPreparingRows(); }));
    EXPECT_EQ(list->title(), "Jane Dev's Packages");
    // Sections are flattened in display order, so the comparison below covers the order of the
    // sections as well as that of the rows inside them.
    std::vector<std::string> listed;
    for (const auto& section : list->sections())
        for (const auto& identifier : list->identifiersInSection(section))
            listed.push_back(identifier);
    EXPECT_EQ(listed, (std::vector<std::string> { "jane.alpha", "jane.bravo", "jane.charlie", "jane.delta", "jane.echo" }));

    // A preview row opens that package.
    navigation->popViewControllerAnimated(false);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() == screen && screen->view()->isVisibleOnScreen(); }));
    ASSERT_TRUE(tessaline::test::clickRow(*screen->pkgByThisDevTableView(), { 0, 0 }));
    // The name is taken from the page's own first package instead of being written out, because
    // this test does not fix which package the preview puts in row 0.
    const std::string name = ZPRPackages::sharedPackages().packageWithIdentifier(screen->devPackages().front())->name.value_or("");
    EXPECT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != screen && navigation->topViewController()->title() == name; }));
    EXPECT_NE(navigation->topViewController(), screen);
    EXPECT_EQ(navigation->topViewController()->title(), name);
}

TEST_F(DeveloperScreens, InformationRowsOpenOnlySafeLinksAndTheMailFieldsCannotBeExtended)
{
    ZPDeveloperProfile profile;
    profile.fullName = "Jane Dev";
    profile.biography = "Writes tweaks.";
    profile.location = "Lisbon";
    profile.repository = "https://repo.jane.example/";
    profile.homepage = "https://jane.example/";
    // Not a web address, so it gets no row. Later row numbers depend on that: 0 is the location, 1
    // the repository, 2 the website, 3 the Twitter profile and 4 the mail contact.
    profile.github = "javascript:alert(1)";
    profile.twitter = "jane_dev";
    profile.email = "jane@jane.example";
    auto screen = page(profile);
    auto navigation = showInTabs(screen);
    ASSERT_TRUE(navigation);
    EXPECT_FALSE(screen->bioLbl()->isHidden());
    EXPECT_EQ(screen->bioLbl()->text(), "Writes tweaks.");
    auto table = screen->informationsTableView();
    EXPECT_EQ(rowTexts(*table), (std::vector<std::string> { "Location: Lisbon", "Add developer repository", "Visit website",
                                    "Go to Twitter profile", "Contact by email" }))
        << "a GitHub value that is no web address is not offered";
    // Five rows of 44 points less one point give 219.
    EXPECT_EQ(screen->informationsTableViewHeight(), 5 * 44 - 1);
    EXPECT_EQ(table->cellForRowAtIndexPath({ 0, 0 })->accessoryType(), ui::TableViewCellAccessory::None);
    EXPECT_EQ(table->cellForRowAtIndexPath({ 0, 2 })->accessoryType(), ui::TableViewCellAccessory::DisclosureIndicator);

    // The Twitter row: a handle reaches its profile page; a web address opens unchanged.
    ASSERT_TRUE(tessaline::test::clickRow(*table, { 0, 3 }));
    std::shared_ptr<WebViewViewController> browser;
    // The cast result is stored inside the condition, so when the wait succeeds, browser already
    // holds the screen that satisfied it. The comparison with nullptr turns the assignment into a
    // bool.
    ASSERT_TRUE(ui::test::runUntil([&] { return (browser = std::dynamic_pointer_cast<WebViewViewController>(navigation->topViewController())) != nullptr; }));
    EXPECT_EQ(browser->viewTitle(), "Twitter");
    EXPECT_EQ(browser->websiteURL(), "https://twitter.com/jane_dev");
    navigation->popViewControllerAnimated(false);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() == screen && screen->view()->isVisibleOnScreen(); }));

    struct Link {
        std::string key;
        std::string value;
        std::optional<std::string> opened;
    };
    // An empty optional means that the value is refused. Handles may carry a leading "@", which is
    // dropped, but a slash makes one invalid; a file scheme or a blank inside a web address is
    // refused as well.
    for (const Link& link : { Link { "twitter", "http://twitter.example/jane", "http://twitter.example/jane" },
             Link { "twitter", "@jane", "https://twitter.com/jane" }, Link { "twitter", "jane/../../evil", std::nullopt },
             Link { "homepage", "file:///etc/passwd", std::nullopt }, Link { "github", "https://github.example/jane", "https://github.example/jane" },
             Link { "homepage", "https://a.example/ x", std::nullopt } })
        EXPECT_EQ(DeveloperDetailsViewController::linkForKey(link.key, link.value), link.opened) << link.key << " " << link.value;

    // The mail row: every blank of the subject is "%20"; "&" or "?" in an address cannot add fields.
    std::vector<std::string> opened;
    // Installed before the mail row is clicked, so the link is recorded here and not given to the
    // system. Returning true reports it as opened.
    ui::setExternalURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    ASSERT_TRUE(tessaline::test::clickRow(*table, { 0, 4 }));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front(), "mailto:jane%40jane.example?subject=Question%20from%20Tessaline%205");
    // None of these may yield a link: the first two try to append fields after the address, the
    // third starts a new header line, and the last has no "@".
    for (const char* hostile : { "a@b.example?cc=victim@c.example", "a@b.example&body=x", "a@b.example\r\nBcc: x", "not an address" })
        EXPECT_FALSE(DeveloperDetailsViewController::mailLinkForAddress(hostile)) << hostile;
    // An equals sign is allowed in the part before the "@", so the address is accepted, but the
    // sign is written as %3D to keep it from being read as a field.
    EXPECT_EQ(DeveloperDetailsViewController::mailLinkForAddress("a=b@c.example"), "mailto:a%3Db%40c.example?subject=Question%20from%20Tessaline%205");
}

TEST_F(DeveloperScreens, FollowingFlipsTheButtonAndTheAlertGoesByItself)
{
    auto screen = page("Jane Dev");
    auto navigation = showInTabs(screen);
    ASSERT_TRUE(navigation);
    ASSERT_EQ(screen->followedBtn()->title, "Follow");
    // The second pass depends on the first. It starts from the "Unfollow" title and the stored
    // follow left there, and brings both back to their starting state.
    for (const auto& [button, alertTitle, followed] : { std::tuple { "Unfollow", "Followed", true }, std::tuple { "Follow", "Unfollowed", false } }) {
        // Clicked in the bar, which shows the item's current title.
        auto shown = tessaline::test::barButton(*navigation, screen->followedBtn()->title);
        ASSERT_TRUE(shown) << screen->followedBtn()->title;
        ui::test::tap(*shown);
        // Checked straight after the tap, with no wait: the title changes at once, while the
        // stored state follows later and is polled at the end of the pass.
        EXPECT_EQ(screen->followedBtn()->title, button);
        auto alert = std::dynamic_pointer_cast<ui::AlertController>(screen->presentedViewController());
        ASSERT_TRUE(alert) << alertTitle;
        EXPECT_EQ(alert->title(), alertTitle);
        // The alert has to be gone before the next pass, which looks at presentedViewController()
        // right after its own tap and would otherwise find the old one.
        EXPECT_TRUE(ui::test::runUntil([&] { return !screen->presentedViewController(); })) << "the alert dismisses itself";
        EXPECT_TRUE(ui::test::runUntil([&] { return ZPRDevelopers().isDeveloperFollowed("Jane Dev") == followed; }));
    }
}

TEST_F(DeveloperScreens, PresentedThePageClosesWithItsCloseItemAndWithEscape)
{
    for (bool escape : { false, true }) {
        auto screen = page("Jane Dev");
        screen->setIsShownModally(true);
        // The page is presented over an empty screen here, not pushed. Dismissing it therefore
        // leaves a known navigation controller whose presentedViewController() becomes null.
        auto navigation = showInTabs(std::make_shared<ui::ViewController>());
        ASSERT_TRUE(navigation);
        auto presented = ui::NavigationController::withRoot(screen);
        presented->setShowsCloseItem(true);
        navigation->presentViewController(presented, false);
        // The bar button is awaited along with the view, since the bar may gain its buttons later
        // than the screen appears and the tap below needs one.
        EXPECT_TRUE(ui::test::runUntil([&] { return screen->isViewLoaded() && screen->view()->isVisibleOnScreen() && tessaline::test::barButton(*presented, "Close"); }));
        ASSERT_EQ(screen->navigationItem().leftBarButtonItems.size(), 1u);
        auto close = screen->navigationItem().leftBarButtonItem();
        EXPECT_EQ(close->title, "Close");
        EXPECT_TRUE(close->closesScreen);
        if (escape) {
            ui::test::pressKey(*screen->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
        } else {
            auto shown = tessaline::test::barButton(*presented, "Close");
            ASSERT_TRUE(shown);
            ui::test::tap(*shown);
        }
        EXPECT_TRUE(ui::test::runUntil([&] { return !navigation->presentedViewController(); })) << (escape ? "Escape" : "Close");
    }
}

TEST_F(DeveloperScreens, ScreenshotsOfTheDeveloperPageInStylesZeroAndThree)
{
    ZPDeveloperProfile profile;
    profile.fullName = "Jane Dev";
    profile.biography = "Writes small tweaks for the home screen and the lock screen.";
    profile.location = "Lisbon";
    profile.homepage = "https://jane.example/";
    profile.email = "jane@jane.example";
    profile.avatarURL = server.url("/avatar.png");
    for (std::uint64_t style : { 0u, 3u }) {
        // The style is activated before the page is created, and the palette is fetched after
        // that, so both sides of the colour checks come from the same style.
        tessaline::test::activateStyleFromSettings(style);
        auto screen = page(profile);
        auto navigation = showInTabs(screen);
        ASSERT_TRUE(navigation);
        auto palette = ZPPaletteManager::getActivePalette();
        ASSERT_TRUE(ui::test::runUntil([&] { return screen->avatar()->image().pixelColor(4, 4) == ui::Color::rgb(0, 1, 0); }))
            << "the avatar replaces the fallback once loaded";
        EXPECT_EQ(screen->view()->backgroundColor(), palette->backgroundColor()) << style;
        EXPECT_EQ(screen->nameLbl()->textColor(), palette->primaryTextColor()) << style;
        EXPECT_EQ(screen->informationsTableView()->cellForRowAtIndexPath({ 0, 0 })->backgroundColor(), palette->cellBackgroundColor()) << style;
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "developer-page-style-" + std::to_string(style) + ".png"));
    }
}

TEST_F(DeveloperScreens, FollowedDevelopersListEveryNameAndUnknownOnesOpenTheSearchTab)
{
    // The names cover the kinds of answer: a full profile, an empty list, a server error, and a
    // slow answer without a picture. All five must still end up as rows.
    for (const char* name : { "Known Dev", "Ghost Dev", "Broken Dev", "Al", "Slow Dev" })
        follow(name);
    auto screen = std::make_shared<FollowedDevelopersViewController>();
    // Set to true first, so that the later check for false shows that opening the screen cleared
    // it.
    TessalinePersistentPreferences::sharedInstance().setValue("NewPackagesByFollowedDevelopers", Value(true));
    auto navigation = showInTabs(screen);
    ASSERT_TRUE(navigation);
    EXPECT_EQ(screen->title(), "Followed Developers");
    EXPECT_FALSE(TessalinePersistentPreferences::sharedInstance().boolForKey("NewPackagesByFollowedDevelopers"));
    auto table = screen->followedDevelopersTableView();
    ASSERT_TRUE(ui::test::runUntil([&] { return table->numberOfRowsInSection(0) == 5; })) << table->numberOfRowsInSection(0);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->avatarForName("Known Dev").pixelColor(4, 4) == ui::Color::rgb(0, 1, 0); }))
        << (screen->followedDevelopersArray().empty() ? "" : screen->followedDevelopersArray().front().fullName + " " + screen->followedDevelopersArray().front().avatarURL)
        << " empty=" << screen->avatarForName("Known Dev").isEmpty() << " placeholder=" << (screen->avatarForName("Known Dev") == SearchCell::placeholderImage());
    // A short extra run gives a repeated answer time to add a sixth row. The earlier wait stops as
    // soon as five are reached and would not notice one.
    ui::test::runFor(0.1);
    EXPECT_EQ(table->numberOfRowsInSection(0), 5) << "no answer is listed twice";

    // Keyed by the displayed name, two rows with the same name would collapse into one entry, so a
    // size of five also shows that the names differ.
    std::map<std::string, std::shared_ptr<SearchCell>> rows;
    for (long row = 0; row < table->numberOfRowsInSection(0); ++row) {
        auto cell = std::dynamic_pointer_cast<SearchCell>(table->cellForRowAtIndexPath({ 0, row }));
        ASSERT_TRUE(cell);
        rows[cell->nameLbl()->text()] = cell;
    }
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows["Known Dev"]->subinfoLbl()->text(), "@knowndev");
    EXPECT_EQ(rows["Slow Dev"]->subinfoLbl()->text(), "");
    // Names the directory does not know, or could not be asked about, keep the stored spelling.
    for (const char* unknown : { "ghost dev", "broken dev", "al", "Slow Dev" }) {
        EXPECT_EQ(rows[unknown]->iconView()->image(), SearchCell::placeholderImage()) << unknown << ": the fallback avatar";
        EXPECT_EQ(rows[unknown]->followImageName(), "unfollow");
    }
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "followed-developers.png"));

    // Rows stand in the order their look-ups completed, and coming back rebuilds them.
    auto rowOf = [&](const std::string& name) {
        const auto& rows = screen->followedDevelopersArray();
        // A name that is not found gives the size of the array, one past the last row. With five
        // rows that is 5, which the ASSERT_LT before the ghost row's click catches.
        return long(std::find_if(rows.begin(), rows.end(), [&](const ZPDeveloperProfile& row) { return row.fullName == name; }) - rows.begin());
    };
    // A click on a known developer's row opens their page with the avatar already loaded.
    auto clickRow = [&](long row) { ASSERT_TRUE(tessaline::test::clickRow(*table, { 0, row })) << row; };
    clickRow(rowOf("Known Dev"));
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != screen; }));
    auto developer = std::dynamic_pointer_cast<DeveloperDetailsViewController>(navigation->topViewController());
    ASSERT_TRUE(developer);
    EXPECT_EQ(developer->developerProfile().fullName, "Known Dev");
    ASSERT_TRUE(developer->img());
    EXPECT_EQ(developer->img()->pixelColor(4, 4), ui::Color::rgb(0, 1, 0));
    navigation->popViewControllerAnimated(false);
    // Returning to the list rebuilds it from new look-ups, and the order may change. The next row
    // number is therefore worked out after this wait, not before it.
    ASSERT_TRUE(ui::test::runUntil([&] { return table->numberOfRowsInSection(0) == 5; }));

    // One the directory does not know hands its name to the search tab.
    const long ghostRow = rowOf("ghost dev");
    ASSERT_LT(ghostRow, 5);
    clickRow(ghostRow);
    ASSERT_TRUE(ui::test::runUntil([&] { return tabs->selectedIndex() == ZPTabBarController::kSearchTab; }))
        << ghostRow << " " << screen->followedDevelopersArray()[std::size_t(ghostRow)].fullName << " " << tabs->selectedIndex() << " " << lookups.load()
        << " " << (ZPTessaline::sharedTessaline() ? "delegate" : "none") << " " << (delegate->tabController() == tabs);
    auto searchNavigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->selectedViewController());
    ASSERT_TRUE(searchNavigation);
    auto search = std::dynamic_pointer_cast<SearchViewController>(searchNavigation->viewControllers().front());
    ASSERT_TRUE(search);
    // The name may still be waiting in the preference or may already have been moved to the search
    // bar, depending on how far the tab has loaded. Either one shows that it was handed over.
    EXPECT_TRUE(ui::test::runUntil([&] {
        return search->searchBar()->text() == "ghost dev" || TessalinePersistentPreferences::sharedInstance().stringForKey("SearchDeveloper") == "ghost dev";
    })) << search->searchBar()->text();
}

TEST_F(DeveloperScreens, UnfollowingFromARowRebuildsTheListAndTheLastOnePopsTheScreen)
{
    follow("Ghost Dev");
    auto screen = std::make_shared<FollowedDevelopersViewController>();
    auto navigation = showInTabs(screen);
    ASSERT_TRUE(navigation);
    auto table = screen->followedDevelopersTableView();
    ASSERT_TRUE(ui::test::runUntil([&] { return table->numberOfRowsInSection(0) == 1; }));
    auto cell = std::dynamic_pointer_cast<SearchCell>(table->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(cell);
    ui::test::tap(*cell->followBtn());
    EXPECT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != screen; })) << "nobody is followed any more";
    // Followed as "Ghost Dev" and asked about in lower case, since that is how the store keeps the
    // names.
    EXPECT_FALSE(ZPRDevelopers().isDeveloperFollowed("ghost dev"));
}

// A developer followed from a package whose control data names them "Name <mail>", as
// repositories write it. The list shows them as the directory spells them, and the Unfollow
// clicked on that row unfollows them: the list empties and the screen goes back.
TEST_F(DeveloperScreens, UnfollowClickedOnADeveloperFollowedFromANameAndMailFieldUnfollows)
{
    const auto stanzas = ZPParsingUtility::arrayFromPackagesFromString("Package: audit.tool\nVersion: 1.0\nName: Audit Tool\nMaintainer: Audit Dev <audit@example.org>\n");
    ASSERT_EQ(stanzas.size(), 1u);
    ASSERT_FALSE(store->write([&](WriteTransaction& transaction) {
        ZPPackageRecords::addOrUpdatePackageWithDescriptor(*store, transaction, stanzas.front(), true, "https://repo.example/", false, std::string("14.0"));
    }));
    auto package = store->objectForPrimaryKey<ZPRPackage>(Value("audit.tool"));
    ASSERT_TRUE(package && package->maintainer);
    // What the package's contact page does with its Follow button.
    follow(*package->maintainer);

    auto screen = std::make_shared<FollowedDevelopersViewController>();
    auto navigation = showInTabs(screen);
    ASSERT_TRUE(navigation);
    auto table = screen->followedDevelopersTableView();
    ASSERT_TRUE(ui::test::runUntil([&] { return table->numberOfRowsInSection(0) == 1; }));
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->avatarForName("Audit Dev").pixelColor(4, 4) == ui::Color::rgb(0, 1, 0); }))
        << "the directory's developer, with their avatar";
    auto cell = std::dynamic_pointer_cast<SearchCell>(table->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->nameLbl()->text(), "Audit Dev");
    EXPECT_EQ(cell->subinfoLbl()->text(), "@audit");
    ui::test::tap(*cell->followBtn());
    EXPECT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != screen; })) << "nobody is followed any more";
    // Checked three ways: the list is empty, the directory's spelling is not followed, and neither
    // is the raw "Name <mail>" field that was used to follow. Removing just the displayed spelling
    // could leave an entry under the other.
    EXPECT_TRUE(ZPRDevelopers().arrayOfFollowedDevelopers().empty());
    EXPECT_FALSE(ZPRDevelopers().isDeveloperFollowed("Audit Dev"));
    EXPECT_FALSE(ZPRDevelopers().isDeveloperFollowed(*package->maintainer));
}

} // namespace
