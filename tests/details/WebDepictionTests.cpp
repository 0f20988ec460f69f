// The web depiction screen against a depiction server on loopback: the device headers reach
// the depiction's own host only, the palette's light or dark mode reaches the page, the page's
// height drives the screen, new windows stay in the view, and the header shows the package.

#include "DetailsTestSupport.h"

#include "shell/ZPTessaline.h"
#include "kit/theme/ZPPaletteManager.h"
#include "details/web/WebDepictionViewController.h"
#include "details/web/WebViewViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Harness.h"
#include "support/app/AppTestSupport.h"

#include <gtest/gtest.h>

using namespace tessaline;

namespace {

// Identifier of the package that SetUp stores. The tests look it up in the store, and the
// notification that refreshes the button is named after it.
constexpr const char* kIdentifier = "com.example.depicted";

// GoogleTest builds a new fixture for every test, so the store and both servers start fresh and
// the request counts begin at zero.
class WebDepiction : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The style outlives a single test, so it is set to the light one here and again in
        // TearDown. The header and colour checks depend on a known starting palette.
        test::activateStyleFromSettings(0);
        ZPRSource source = ZPRSource::newSourceWithLocation("https://repo.example/");
        source.name = "Example";
        source.seeOriginalDepictions = true;
        seeded.add(source);
        ZPRPackage package;
        package.identifier = kIdentifier;
        package.name = "Depicted";
        package.maintainer = "Jane Maintainer";
        package.version = "1.4-2";
        package.category = "Tweaks";
        package.size = "2500000";
        package.sourceLocation = "https://repo.example/";
        // The package's sourceLocation repeats the address the source was created with, which ties
        // the two records together.
        seeded.add(package);
        // The page: tall content, a third-party image on another loopback host, a link that
        // asks for a new window.
        thirdParty.page("/pixel.png", std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
        // The zero margin and the fixed 1500px block give the page a known least height, which the
        // height and wheel tests compare against. The relative link resolves to this same server,
        // so a followed link shows up in its log.
        depictions.page("/depiction", "<html><body style='margin:0'><div style='height:1500px'>Depicted page</div>"
                                      "<img src='" + thirdParty.url("/pixel.png") + "'>"
                                      "<a id='blank' target='_blank' href='/second'>more</a></body></html>");
        depictions.page("/second", "<html><body>Second page</body></html>");
    }
    void TearDown() override { test::activateStyleFromSettings(0); }

    // Builds a screen without showing it. The address and identifier are set before the view
    // exists, so a test can still replace either one before it pushes the screen.
    std::shared_ptr<WebDepictionViewController> makeScreen(const std::string& identifier = kIdentifier)
    {
        auto screen = std::make_shared<WebDepictionViewController>();
        screen->setWebsiteURL(depictions.url("/depiction"));
        screen->setPackageIdentifier(identifier);
        return screen;
    }
    // Runs the event loop until the server has logged at least count requests for the path, and
    // returns false when the time runs out. Extra requests also satisfy it, so a test that needs
    // an exact number must check the count afterwards.
    bool waitForRequests(const std::string& path, size_t count, double seconds = 60)
    {
        return ui::test::runUntil([&] { return depictions.count(path) >= count; }, seconds);
    }

    // Members are destroyed in reverse order, so both servers go before the store.
    test::SeededStore seeded;
    // Two loopback addresses make two different hosts on one machine, which lets the tests tell a
    // first-party request from a third-party one without any network.
    test::HeaderLoggingServer depictions { "127.0.0.1" };
    test::HeaderLoggingServer thirdParty { "127.0.0.2" };
};

TEST_F(WebDepiction, TheDepictionHostAloneGetsTheDeviceHeaders)
{
    auto screen = makeScreen();
    test::PushedScreen shown(screen);
    ASSERT_TRUE(waitForRequests("/depiction", 1)) << "the page is asked for";
    ASSERT_TRUE(ui::test::runUntil([&] { return thirdParty.count("/pixel.png") >= 1; })) << "the page's image is asked for";

    // front() needs a non-empty log, which the fatal wait above guarantees.
    const auto first = depictions.requests("/depiction").front();
    EXPECT_FALSE(first.header("X-Cydia-ID").empty());
    // The non-empty check before this one matters: two missing headers would also compare equal.
    EXPECT_EQ(first.header("X-Cydia-ID"), first.header("X-Unique-ID"));
    EXPECT_EQ(first.header("User-Agent"), "Telesphoreo APT-HTTP/1.0.592 Light");
    // A light palette leaves the header out altogether, so has() is asked here and not the value.
    EXPECT_FALSE(first.has("Dark")) << "a light palette sends no Dark header";
    EXPECT_EQ(first.header("Payment-Provider"), "API");
    EXPECT_FALSE(first.header("X-Machine").empty());
    EXPECT_FALSE(first.header("X-Firmware").empty());
    EXPECT_FALSE(first.header("Accept-Language").empty());

    const auto image = thirdParty.requests("/pixel.png").front();
    // User-Agent and Accept-Language are not in this list because a browser engine sends them to
    // every host by itself, so finding them would prove nothing.
    for (const char* name : { "X-Cydia-ID", "X-Unique-ID", "X-Machine", "X-Firmware", "Payment-Provider", "Dark" })
        EXPECT_FALSE(image.has(name)) << name << " reached a third-party host";
}

TEST_F(WebDepiction, CrossingBetweenLightAndDarkReloadsThePageOnce)
{
    auto screen = makeScreen();
    test::PushedScreen shown(screen);
    ASSERT_TRUE(waitForRequests("/depiction", 1));
    // Half a second of idle running lets a stray second load reach the log before the count is
    // pinned at one. Otherwise it could later pass for the reload.
    ui::test::runFor(0.5);
    ASSERT_EQ(depictions.count("/depiction"), 1u);

    test::activateStyleFromSettings(1);
    // The log is cumulative, so 2 means the first load plus one reload.
    ASSERT_TRUE(waitForRequests("/depiction", 2, 30)) << "light to dark asks for the page again";
    // The wait above stops at the second request. Running on for a second gives a third one time
    // to appear before the exact count is checked.
    ui::test::runFor(1.0);
    auto logged = depictions.requests("/depiction");
    ASSERT_EQ(logged.size(), 2u) << "exactly one reload";
    EXPECT_EQ(logged[1].header("User-Agent"), "Telesphoreo APT-HTTP/1.0.592 Dark");
    EXPECT_EQ(logged[1].header("Dark"), "TRUE");
    EXPECT_EQ(logged[1].header("X-Cydia-ID"), logged[1].header("X-Unique-ID"));

    // Nothing can be waited for when no request is expected, so the loop runs for a fixed time and
    // the count must still be 2.
    test::activateStyleFromSettings(3);
    ui::test::runFor(1.5);
    EXPECT_EQ(depictions.count("/depiction"), 2u) << "from one dark style to another the page stays";
    EXPECT_TRUE(ui::snapshot(*shown.window->rootView(), "web-depiction-dark.png"));
}

TEST_F(WebDepiction, ANewWindowLinkLoadsInTheSameViewAndThePageSetsTheHeight)
{
    auto screen = makeScreen();
    test::PushedScreen shown(screen);
    ASSERT_TRUE(waitForRequests("/depiction", 1));
    // The height is known after the page has been laid out, later than the request, so it is
    // polled.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->webViewContainerHeight() >= 1500; }))
        << "the container follows the page: " << screen->webViewContainerHeight();
    // The content has to cover whatever stands above the container as well as the page. With the
    // container at y 200, for example, the content must be at least 1700 high.
    EXPECT_GE(screen->scrollView()->contentSize().height, screen->webViewContainer()->frame().y + 1500);
    EXPECT_EQ(screen->webView()->frame().height, screen->webViewContainerHeight()) << "the web view is as tall as its page";
    ui::test::runFor(0.5); // the engine draws the taller view on its own time
    EXPECT_TRUE(ui::snapshot(*shown.window->rootView(), "web-depiction-light.png"));

    bool finished = false;
    // The handler is in place before the click, so a fast load cannot finish unnoticed.
    screen->webView()->didFinishNavigation = [&] { finished = true; };
    // The click is made by script inside the page. The trailing string gives the script a plain
    // result, as click() itself returns undefined.
    screen->webView()->evaluateJavaScript("document.getElementById('blank').click(); 'clicked'", nullptr);
    ASSERT_TRUE(waitForRequests("/second", 1, 30)) << "the new window's page is asked for";
    // The request alone shows that the page was asked for. The address is compared once the
    // navigation has finished in this view.
    ASSERT_TRUE(ui::test::runUntil([&] { return finished; }));
    EXPECT_EQ(screen->webView()->url(), depictions.url("/second")) << "in the same view";
}

// The page is as tall as its content and moves with the screen: a turn of the wheel over the
// page (most of the screen) scrolls the screen, down and back up, in a narrow window too.
TEST_F(WebDepiction, TheWheelOverThePageScrollsTheScreen)
{
    auto screen = makeScreen();
    test::PushedScreen shown(screen);
    shown.window->setFrame({ 0, 0, 520, 560 });
    // The wheel is aimed at the web view itself, so its own frame must have grown to the page's
    // height too, not just the container's.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->webViewContainerHeight() >= 1500 && screen->webView()->frame().height >= 1500; }));
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->webView()->isVisibleOnScreen(); }));
    auto page = screen->scrollView();
    ASSERT_DOUBLE_EQ(page->contentOffset().y, 0);
    // A page of 1500 in a window 560 high leaves at least 940 to scroll, well over the 600 asked
    // for here.
    ASSERT_GT(page->maximumContentOffset().y, 600) << "the page is longer than the window";

    ui::test::wheel(*screen->webView(), 120);
    ASSERT_TRUE(ui::test::runUntil([&] { return page->contentOffset().y > 0; }, 10)) << "the wheel over the page left the screen where it was";
    const double down = page->contentOffset().y;
    // Scrolling down must stop at the end of the content.
    EXPECT_LE(down, page->maximumContentOffset().y);
    ui::test::wheel(*screen->webView(), -120);
    // Any move upwards from the recorded offset is enough; the screen need not return to 0.
    EXPECT_TRUE(ui::test::runUntil([&] { return page->contentOffset().y < down; }, 10)) << "the wheel turned back does not scroll back up";
}

TEST_F(WebDepiction, AHugePageStopsAtTheLargestHeight)
{
    depictions.page("/huge", "<html><body style='margin:0'><div style='height:50000000px'>Endless</div></body></html>");
    auto screen = makeScreen();
    // Replaces the address set by makeScreen, which has to happen before the screen is pushed.
    screen->setWebsiteURL(depictions.url("/huge"));
    test::PushedScreen shown(screen);
    ASSERT_TRUE(waitForRequests("/huge", 1));
    // Passing 1000 shows that the page's height has arrived. The 50,000,000 the page asks for must
    // then have been cut to exactly the maximum.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->webViewContainerHeight() > 1000; }));
    EXPECT_EQ(screen->webViewContainerHeight(), WebDepictionViewController::kMaximumWebViewHeight);
}

TEST_F(WebDepiction, TheHeaderShowsThePackageAndItsButtonFollowsTheQueue)
{
    auto screen = makeScreen();
    test::PushedScreen shown(screen);
    EXPECT_EQ(screen->nameLbl()->text(), "Depicted");
    EXPECT_EQ(screen->maintainerLbl()->text(), "Jane Maintainer");
    EXPECT_EQ(screen->packageVersionLbl()->text(), "1.4-2");
    EXPECT_EQ(screen->packageCategoryLbl()->text(), "Tweaks");
    // Sizes are stored as text in bytes and shown in decimal units: 2500000 / 1000000 gives 2.5,
    // where units of 1024 would give about 2.4.
    EXPECT_EQ(screen->packageSizeLbl()->text(), "2.5 MB");
    EXPECT_EQ(screen->getBtn()->currentTitle(), "GET");
    EXPECT_FALSE(screen->getBtn()->isHidden());
    EXPECT_EQ(screen->iconView()->frame().width, 80);
    EXPECT_EQ(screen->iconView()->cornerRadius(), 20);
    EXPECT_TRUE(test::nearlyEqual(screen->nameLbl()->textColor(), screen->palette()->primaryTextColor()));
    EXPECT_TRUE(test::nearlyEqual(screen->view()->backgroundColor(), screen->palette()->backgroundColor()));
    EXPECT_TRUE(test::nearlyEqual(screen->getBtn()->backgroundColor(), screen->palette()->getButtonBackgoundColor()));
    EXPECT_TRUE(test::nearlyEqual(screen->getBtn()->currentTitleColor(), screen->palette()->getButtonTextColor()));
    EXPECT_EQ(test::titles(screen->navigationItem().rightBarButtonItems), std::vector<std::string> { "Open in Safari" });
    EXPECT_TRUE(screen->navigationItem().leftBarButtonItems.empty()) << "pushed: no Close";

    // Queued elsewhere: the button hears of it through the package's own notification.
    auto package = *seeded.store->objectForPrimaryKey<ZPRPackage>(Value(kIdentifier));
    package.isInTheQueue = true;
    // The changed package is stored before the notification is posted, so a listener that looks it
    // up finds the queued state.
    seeded.add(package);
    NotificationCenter::defaultCenter().post(ZPUpdateQueueStateNotificationName(kIdentifier));
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->getBtn()->currentTitle() == "QUEUED"; }));
    // The expected width is measured with the same font instead of being written down, since text
    // widths depend on the font at hand. The button adds 34 to it, so a title 52 wide gives a
    // button of 86.
    ui::Label measure;
    measure.setFont(ui::Font::boldSystemFontOfSize(13));
    measure.setText("QUEUED");
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->getBtn()->frame().width == measure.sizeThatFits({}).width + 34; }));
}

TEST_F(WebDepiction, TappingGetQueuesThePackageThroughTheApplication)
{
    // The tap reaches the queue through the shared application object, so one is installed before
    // the screen is made and removed at the end to keep it out of later tests.
    auto delegate = std::make_shared<ZPTessaline>();
    ZPTessaline::setSharedTessaline(delegate);
    auto screen = makeScreen();
    test::PushedScreen shown(screen);
    ASSERT_EQ(screen->getBtn()->currentTitle(), "GET");
    ui::test::tap(*screen->getBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->getBtn()->currentTitle() == "QUEUED"; }));
    const auto package = seeded.store->objectForPrimaryKey<ZPRPackage>(Value(kIdentifier));
    // The queue flag is optional, and an unset one counts as not queued.
    EXPECT_TRUE(package && package->isInTheQueue.value_or(false));
    ZPTessaline::setSharedTessaline(nullptr);
}

TEST_F(WebDepiction, ASmallScreenGetsSmallerHeaderFontsAndALongPressOffersTheOptions)
{
    auto delegate = std::make_shared<ZPTessaline>();
    ZPTessaline::setSharedTessaline(delegate);
    auto screen = makeScreen();
    auto navigation = ui::NavigationController::withRoot(screen);
    // The window is built by hand at 320 wide to bring out the small header fonts, and the
    // application object holds it.
    delegate->window = std::make_shared<ui::Window>(ui::Rect { 0, 0, 320, 568 });
    delegate->window->setRootViewController(navigation);
    delegate->window->makeKeyAndVisible();
    EXPECT_EQ(screen->nameLbl()->font(), ui::Font::boldSystemFontOfSize(22));
    EXPECT_EQ(screen->sizeLbl()->font(), ui::Font::boldSystemFontOfSize(15));
    EXPECT_GE(screen->getBtn()->frame().y, screen->maintainerLbl()->frame().y + screen->maintainerLbl()->frame().height)
        << "the buttons stand below the maintainer";

    ui::test::longPress(*screen->getBtn(), 0.4);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->presentedViewController() != nullptr; }));
    // The cast yields null if something other than an alert was presented, which the next check
    // catches.
    auto sheet = std::dynamic_pointer_cast<ui::AlertController>(navigation->presentedViewController());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), "What would you like to do?");
    // A tap fired when the press is released would need a moment to reach the store, so the loop
    // runs briefly before the queue flag is read.
    ui::test::runFor(0.1);
    const auto package = seeded.store->objectForPrimaryKey<ZPRPackage>(Value(kIdentifier));
    EXPECT_FALSE(package && package->isInTheQueue.value_or(false)) << "a long press is not also a tap";
    navigation->dismissViewControllerAnimated(false);
    ZPTessaline::setSharedTessaline(nullptr);
}

// One row of the button table: change edits an otherwise plain package, and title and hidden are
// what the button must then show.
struct ButtonCase {
    const char* name;
    std::function<void(ZPRPackage&)> change;
    std::string title; // empty with hidden: no button
    bool hidden = false;
};

TEST_F(WebDepiction, TheGetButtonTitleFollowsThePackageState)
{
    // The rows fix which state wins. A held package with an update is treated as installed and
    // offers UNINSTALL, a price of "Free" reads as GET, and the application's own package hides
    // its button unless it has an update, though the hidden button still carries the title GET.
    const std::vector<ButtonCase> cases = {
        { "update", [](ZPRPackage& p) { p.isInstalled = true, p.isUpdated = true; }, "UPDATE" },
        { "held update", [](ZPRPackage& p) { p.isInstalled = true, p.isUpdated = true, p.isHeld = true; }, "UNINSTALL" },
        { "installed", [](ZPRPackage& p) { p.isInstalled = true; }, "UNINSTALL" },
        { "paid", [](ZPRPackage& p) { p.price = "$1.99"; }, "$1.99" },
        { "free by price", [](ZPRPackage& p) { p.price = "Free"; }, "GET" },
        { "own, current", [](ZPRPackage& p) { p.identifier = "me.quorvan.tessaline"; }, "GET", true },
        { "own, with update", [](ZPRPackage& p) { p.identifier = "me.quorvan.tessaline", p.isInstalled = true, p.isUpdated = true; }, "UPDATE" },
    };
    for (const auto& row : cases) {
        ZPRPackage package;
        package.identifier = std::string("case.") + row.name;
        package.name = row.name;
        // The change runs after the identifier is set, so the "own" rows can replace it. That is
        // why the screen below is made from package.identifier and not from the row's name.
        row.change(package);
        seeded.add(package);
        auto screen = makeScreen(package.identifier);
        test::PushedScreen shown(screen);
        // Title and visibility are awaited together, then checked one by one so that a failure
        // tells which of them is wrong.
        EXPECT_TRUE(ui::test::runUntil([&] { return screen->getBtn()->currentTitle() == row.title && screen->getBtn()->isHidden() == row.hidden; })) << row.name;
        EXPECT_EQ(screen->getBtn()->currentTitle(), row.title) << row.name;
        EXPECT_EQ(screen->getBtn()->isHidden(), row.hidden) << row.name;
        ui::Label measure;
        measure.setFont(ui::Font::boldSystemFontOfSize(13));
        measure.setText(row.title);
        // The width follows the title even when the button is hidden.
        EXPECT_EQ(screen->getBtnWidth(), measure.sizeThatFits({}).width + 34) << row.name;
    }
}

TEST_F(WebDepiction, AMissingOrHostilePackageShowsFallbacks)
{
    {
        // No record has this identifier, so the labels fall back: an empty title measures 0, which
        // leaves the bare 34 of padding as the button's width.
        auto screen = makeScreen("no.such.package");
        test::PushedScreen shown(screen);
        EXPECT_EQ(screen->nameLbl()->text(), "");
        EXPECT_EQ(screen->packageSizeLbl()->text(), "Zero KB");
        EXPECT_EQ(screen->getBtn()->currentTitle(), "");
        EXPECT_EQ(screen->getBtnWidth(), 34);
    }
    ZPRPackage hostile;
    hostile.identifier = "hostile";
    hostile.name = "<b>Bold</b><script>alert(1)</script>" + std::string(5000, 'x');
    hostile.maintainer = "<img src=x onerror=alert(1)>";
    // This number is far beyond what a 64-bit integer holds. The test asks for some text in the
    // size label, whatever the wording.
    hostile.size = "999999999999999999999999999";
    hostile.version = std::string(10000, '9');
    seeded.add(hostile);
    auto screen = makeScreen("hostile");
    test::PushedScreen shown(screen);
    EXPECT_EQ(screen->maintainerLbl()->text(), "<img src=x onerror=alert(1)>") << "markup shows as text";
    EXPECT_FALSE(screen->packageSizeLbl()->text().empty());
    EXPECT_LE(screen->nameLbl()->frame().height, 60) << "a long name does not push the page away";
}

TEST_F(WebDepiction, PresentedItClosesWithItsCloseItemAndLeavingEarlyIsQuiet)
{
    // Never shown: no web view, nothing to stop observing, nothing fetched.
    auto unseen = makeScreen();
    // Loading the view without showing it must neither create the web view nor send a request;
    // releasing the screen straight afterwards covers teardown in that state.
    unseen->loadViewIfNeeded();
    EXPECT_FALSE(unseen->webView());
    unseen.reset();
    ui::test::runFor(0.1);
    EXPECT_EQ(depictions.count("/depiction"), 0u);

    auto screen = makeScreen();
    // Set before the screen is shown, because it decides whether the header gets a Close item; the
    // pushed screen in the header test has none.
    screen->setIsPresented(true);
    test::PresentedScreen shown(screen);
    EXPECT_EQ(test::titles(screen->navigationItem().leftBarButtonItems), std::vector<std::string> { "Close" });
    EXPECT_EQ(test::titles(screen->navigationItem().rightBarButtonItems), std::vector<std::string> { "Open in Safari" });
    auto close = test::barButton(*shown.navigation, "Close");
    ASSERT_TRUE(close);
    ASSERT_TRUE(test::clickOnScreen(*close));
    ASSERT_TRUE(ui::test::runUntil([&] { return !shown.root->presentedViewController(); }));
}

} // namespace

TEST_F(WebDepiction, AnAddressThatIsNoWebAddressShowsALineInsteadOfABlankPage)
{
    // The three addresses fail in different ways: empty, not a URL at all, and a well-formed URL
    // whose scheme is not a web one.
    for (const char* address : { "", "not an address", "file:///etc/passwd" }) {
        auto screen = std::make_shared<WebDepictionViewController>();
        screen->setWebsiteURL(address);
        screen->setPackageIdentifier(kIdentifier);
        test::PushedScreen shown(screen);
        shown.window->setFrame({ 0, 0, 520, 560 });
        // A non-fatal check, so one failing address does not keep the others from being tried.
        EXPECT_TRUE(ui::test::runUntil([&] { return screen->noAddressLabel()->isVisibleOnScreen(); })) << address;
        EXPECT_TRUE(screen->noAddressLabel()->isVisibleOnScreen()) << address;
        EXPECT_EQ(screen->noAddressLabel()->text(), "This package's page has no web address that can be opened.");
        // The line's lower edge must lie inside the window, which is 560 high, so it can be read
        // without scrolling.
        EXPECT_LT(screen->noAddressLabel()->frameInWindow().maxY(), 560.0) << address;
    }
    // A web address shows its page, not the line.
    auto screen = makeScreen();
    test::PushedScreen shown(screen);
    ui::test::runFor(0.1);
    EXPECT_FALSE(screen->noAddressLabel()->isVisibleOnScreen());
}
