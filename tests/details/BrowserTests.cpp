// The in-app browser, pushed and presented, on a page served on loopback; and the screenshot
// viewer with the images a details screen hands over.

#include "DetailsTestSupport.h"

#include "shell/ZPTessaline.h"
#include "shell/tabbar/PlaceholderViewController.h"
#include "details/screenshots/PackageScreenshotsViewController.h"
#include "details/screenshots/ScreenshotsCell.h"
#include "details/web/WebViewViewController.h"
#include "platform/ui/ExternalURL.h"
#include "support/app/AppTestSupport.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace tessaline;

namespace {

// Puts the browser and the screenshot viewer in real windows and works them through bar buttons,
// clicks and page scripts. The fixture shares two things with its tests: a local server whose
// request counts tell what was loaded, and a list that collects the addresses given to the
// external opener. makeBrowser sets up a controller first, and a PushedScreen or PresentedScreen
// then shows it; one test lets the delegate do both. The viewer test needs no server and hands
// over pictures under numbered keys. Loads and dismissals finish in the event loop, so the tests
// wait for them with runUntil.
class Browser : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::activateStyleFromSettings(0);
        // The "_blank" target asks for a new window; the loading test clicks this link to see
        // where such a page ends up.
        site.page("/start", "<html><body><a id='blank' target='_blank' href='/other'>other</a>"
                            "<a id='link' href='/next'>next</a></body></html>");
        site.page("/other", "<html><body>Other</body></html>");
        site.page("/next", "<html><body>Next</body></html>");
        ui::setExternalURLOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
    }
    void TearDown() override
    {
        // The opener set in SetUp captures this fixture. It is replaced here because it would
        // otherwise stay registered and write to a destroyed list.
        ui::setExternalURLOpener([](const std::string&) { return true; });
    }
    // Title, address and the presented flag are set before the controller gets a window. The flag
    // decides the left bar item: false leaves that side empty, true gives "Close".
    std::shared_ptr<WebViewViewController> makeBrowser(bool presented)
    {
        auto browser = std::make_shared<WebViewViewController>();
        browser->setViewTitle("Example's website");
        browser->setWebsiteURL(site.url("/start"));
        browser->setIsPresented(presented);
        return browser;
    }
    test::HeaderLoggingServer site;
    // Addresses passed to the external opener, in the order they came.
    std::vector<std::string> opened;
};

TEST_F(Browser, PresentedItHasCloseAndTheExternalBrowserActionPushedOnlyTheLatter)
{
    {
        // The inner block ends the pushed browser and its window before the presented one is made,
        // so the two sets of bar items cannot mix.
        auto browser = makeBrowser(false);
        test::PushedScreen shown(browser);
        EXPECT_TRUE(browser->navigationItem().leftBarButtonItems.empty());
        EXPECT_EQ(test::titles(browser->navigationItem().rightBarButtonItems), std::vector<std::string> { "Open in Safari" });
        EXPECT_EQ(browser->title(), "Example's website");
    }
    auto browser = makeBrowser(true);
    test::PresentedScreen shown(browser);
    EXPECT_EQ(test::titles(browser->navigationItem().leftBarButtonItems), std::vector<std::string> { "Close" });
    EXPECT_EQ(test::titles(browser->navigationItem().rightBarButtonItems), std::vector<std::string> { "Open in Safari" });
    auto close = test::barButton(*shown.navigation, "Close");
    ASSERT_TRUE(close);
    ui::test::tap(*close);
    ASSERT_TRUE(ui::test::runUntil([&] { return !shown.root->presentedViewController(); }));
}

TEST_F(Browser, LoadsOnceFollowsNewWindowsInPlaceAndHandsOverTheStartingAddress)
{
    auto browser = makeBrowser(true);
    test::PresentedScreen shown(browser);
    // The request count is tested first because a view that has not started loading is not loading
    // either; without it the wait could end too early. The web view is checked for null before it
    // is asked.
    ASSERT_TRUE(ui::test::runUntil([&] { return site.count("/start") == 1 && browser->webView() && !browser->webView()->isLoading(); }, 60));
    EXPECT_TRUE(ui::test::runUntil([&] { return browser->webViewFillsView(); })) << "the bar fades out once the page is in";
    EXPECT_EQ(browser->progressView()->alpha(), 0);
    EXPECT_EQ(browser->webView()->frame(), browser->view()->bounds());
    EXPECT_TRUE(ui::snapshot(*shown.window->rootView(), "browser.png"));

    // Something presented over it and gone again: the page is not loaded again.
    auto over = std::make_shared<PlaceholderViewController>("Over", "over");
    // Covering the browser and uncovering it makes it appear a second time. A load tied to
    // appearing would raise the count for /start to 2.
    browser->presentViewController(over, false);
    over->dismissViewControllerAnimated(false);
    // A request that must not come cannot be waited for, so the event loop runs for a while to
    // give a second load the chance to show up.
    ui::test::runFor(0.3);
    EXPECT_EQ(site.count("/start"), 1u);

    // The link is clicked where the page shows it.
    std::string where;
    // The script answers with the middle of the link as "x,y". A link at left 8, top 10, 40 wide
    // and 20 high gives "28,20", which is split at the comma into 28 and 20. The answer arrives
    // through the callback, so it is awaited before use.
    browser->webView()->evaluateJavaScript("var r = document.getElementById('blank').getBoundingClientRect(); "
                                           "Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2)",
        [&](const std::string& answer) { where = answer; });
    ASSERT_TRUE(ui::test::runUntil([&] { return !where.empty(); }));
    const auto comma = where.find(',');
    ASSERT_NE(comma, std::string::npos) << where;
    ui::test::tapAt(*browser->webView(), { std::stod(where.substr(0, comma)), std::stod(where.substr(comma + 1)) });
    ASSERT_TRUE(ui::test::runUntil([&] { return site.count("/other") == 1; })) << "the new window's page loads";
    ASSERT_TRUE(ui::test::runUntil([&] { return browser->webView()->url() == site.url("/other"); })) << "in the same view";

    auto external = test::barButton(*shown.navigation, "Open in Safari");
    ASSERT_TRUE(external);
    ui::test::tap(*external);
    // Comparing the whole list also shows that one tap opened one address and that the click on
    // the "_blank" link sent nothing to the opener.
    EXPECT_EQ(opened, std::vector<std::string> { site.url("/start") }) << "the starting address, not the page shown";
}

TEST_F(Browser, TheDelegatesBrowserTargetsPresentItWithItsCloseItem)
{
    test::SeededStore seeded;
    auto delegate = std::make_shared<ZPTessaline>();
    // The delegate gets a window with a plain root by hand, so whatever openWebsiteAtURL presents
    // can be found on that root.
    delegate->window = std::make_shared<ui::Window>();
    auto root = std::make_shared<PlaceholderViewController>("Root", "root");
    delegate->window->setRootViewController(root);
    delegate->window->makeKeyAndVisible();
    delegate->openWebsiteAtURL(site.url("/start"), "Example");
    ASSERT_TRUE(ui::test::runUntil([&] { return root->presentedViewController() != nullptr; }));
    // The browser comes wrapped in a navigation controller, which carries the bar with "Close".
    // Each cast gives null for another type, and the assertion after it stops the test before the
    // pointer is used.
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(root->presentedViewController());
    ASSERT_TRUE(navigation);
    auto browser = std::dynamic_pointer_cast<WebViewViewController>(navigation->topViewController());
    ASSERT_TRUE(browser);
    EXPECT_TRUE(browser->isPresented());
    EXPECT_EQ(browser->websiteURL(), site.url("/start"));
    EXPECT_EQ(test::titles(browser->navigationItem().leftBarButtonItems), std::vector<std::string> { "Close" });
    root->dismissViewControllerAnimated(false);
}

ui::Image solidImage(int width, int height, Qt::GlobalColor color)
{
    QImage image(width, height, QImage::Format_ARGB32);
    // A QImage made from a size has uninitialised pixels, so it has to be filled before use.
    image.fill(color);
    return ui::Image(image);
}

TEST(ScreenshotViewer, ShowsOneItemPerScreenshotFullSize)
{
    test::activateStyleFromSettings(0);
    struct Case {
        // The name labels failures and also selects the extra checks for "a gap" and "three"
        // further down.
        const char* name;
        std::vector<std::int64_t> keys;
        long items;
    };
    // The expected count is the number of pictures, while item n shows the picture under key n +
    // 1. Keys 1, 2 and 4 therefore give three items, and item 2 looks for key 3, which has no
    // picture.
    const std::vector<Case> cases = { { "three", { 1, 2, 3 }, 3 }, { "a gap", { 1, 2, 4 }, 3 }, { "none", {}, 0 } };
    for (const auto& row : cases) {
        auto viewer = std::make_shared<PackageScreenshotsViewController>();
        PackageScreenshotsViewController::ScreenshotsDictionary screenshots;
        // At 300 by 2000 the pictures are far taller than wide, so fitting them whole differs
        // visibly from filling the width. Only key 1 is red, which marks the first picture.
        for (auto key : row.keys)
            screenshots[key] = solidImage(300, 2000, key == 1 ? Qt::red : Qt::blue);
        viewer->setScreenshotsDictionary(screenshots);
        test::PresentedScreen shown(viewer);
        auto collection = viewer->screenshotsCollectionView();
        EXPECT_EQ(collection->numberOfItemsInSection(0), row.items) << row.name;
        EXPECT_EQ(viewer->title(), "Screenshots");
        EXPECT_EQ(test::titles(viewer->navigationItem().leftBarButtonItems), std::vector<std::string> { "Close" });
        EXPECT_TRUE(test::nearlyEqual(*viewer->navigationItem().leftBarButtonItem()->tintColor, ui::Color::rgb(0, 0.67, 0.88)));
        EXPECT_TRUE(test::nearlyEqual(viewer->view()->backgroundColor(), viewer->palette()->backgroundColor()));
        // With no items there is no first cell to look at, so this row ends here, before the
        // closing step as well.
        if (row.items == 0)
            continue;
        // An item as large as the collection itself means one screenshot takes up the whole
        // visible area.
        EXPECT_EQ(collection->frameForItemAtIndexPath({ 0, 0 }).width, collection->frame().width) << row.name;
        EXPECT_EQ(collection->frameForItemAtIndexPath({ 0, 0 }).height, collection->frame().height) << row.name;
        auto first = std::dynamic_pointer_cast<ScreenshotsCell>(collection->cellForItemAtIndexPath({ 0, 0 }));
        ASSERT_TRUE(first) << row.name;
        EXPECT_FALSE(first->screenshotImageView()->image().isNull()) << row.name;
        EXPECT_EQ(first->screenshotImageView()->contentMode(), ui::ContentMode::ScaleAspectFit) << "a tall screenshot is scaled whole";
        if (std::string(row.name) == "a gap") {
            // An item out of sight may have no cell yet. Scrolling without animation brings item 2
            // into view before its cell is asked for.
            collection->scrollToItemAtIndexPath({ 0, 2 }, false);
            auto third = std::dynamic_pointer_cast<ScreenshotsCell>(collection->cellForItemAtIndexPath({ 0, 2 }));
            ASSERT_TRUE(third);
            EXPECT_TRUE(third->screenshotImageView()->image().isNull()) << "key 3 is missing";
        }
        if (std::string(row.name) == "three") {
            EXPECT_TRUE(ui::snapshot(*shown.window->rootView(), "screenshots.png"));
        }
        auto close = test::barButton(*shown.navigation, "Close");
        ASSERT_TRUE(close) << row.name;
        ui::test::tap(*close);
        EXPECT_TRUE(ui::test::runUntil([&] { return !shown.root->presentedViewController(); })) << row.name;
    }
}

} // namespace
