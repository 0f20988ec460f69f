// The manage tab and the screens a person reaches from it: the installed card (its package
// icons, its words when nothing is installed), the rows of a maintainer's other packages (a
// details page's "More by" list, the developer page), the installed list's A-Z index beside the
// rows' chevrons, and the names of the bars' icon-only items. Driven on the offscreen platform
// against a real store, with package icons served by a loopback server.

#include "support/app/AppTestSupport.h"
#include "support/app/Pictures.h"
#include "support/DatabaseStore.h"
#include "support/LoopbackServer.h"
#include "support/TemporaryFolder.h"

#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/packages/ZPRPackages.h"
#include "kit/cells/GetPackageCell.h"
#include "details/package/PackageDetailsViewController.h"
#include "manage/DeveloperDetailsViewController.h"
#include "manage/ManageViewController.h"
#include "database/model/ZPRSource.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "kit/cells/PackageCell.h"
#include "manage/PackagesTableViewController.h"
#include "manage/SourceViewController.h"
#include "platform/image/Image.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"

#include <QImage>
#include <QWidget>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

using namespace tessaline;

namespace {

// Fully blue, to match the Qt::blue picture that SetUp has the server answer with. showsServedIcon
// compares the two exactly, so a change to either colour has to be made to both.
const ui::Color kIconColor = ui::Color::rgb(0, 0, 1);

// Samples a single pixel, which is enough because the served picture is one flat colour. A view
// with no picture yet gives false, so the tests can poll this until the download lands.
bool showsServedIcon(const ui::ImageView& view)
{
    // The null test has to come first: it keeps the pixel from being read out of an empty image.
    const auto& image = view.image();
    return !image.isNull() && image.pixelColor(2, 2) == kIconColor;
}

// Whether the view shows the picture, made at the size the row shows it.
bool showsImageOf(const ui::ImageView& view, const Image& expected)
{
    // The expected picture is scaled to whatever size the view holds, and then every pixel has to
    // agree. Both images must be non-null, so a missing category picture fails the check and
    // cannot match an empty view.
    const auto* shown = view.image().qimage();
    return shown && !shown->isNull() && !expected.qImage().isNull() && *shown == expected.scaled(shown->width(), shown->height()).qImage();
}

// Gives each test a store, a picture server and an application of its own. A test first stores its
// data, then calls openManageTab, which fills in `tabs` and `navigation`; the helpers that look at
// the top screen dereference `navigation`, so they work only after that call.
class ManageTab : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Preferences live in a shared instance and not in the fixture, and tests here change the
        // sort order and the style. They are reset before the application is made, so that no test
        // depends on which one ran before it.
        tessaline::test::resetScreenPreferences();
        store = tessaline::test::openDatabaseStore(folder.file("default.store"));
        ASSERT_TRUE(store);
        // The store becomes the default one before the application object is built and before any
        // screen opens, so that code asking for the default store gets this test's data.
        ObjectStore::setDefaultStore(store);
        // The route matches on the path alone, so addresses that differ only in their query get
        // the same 8 by 8 blue picture. It is registered before the server starts listening.
        server.Get("/icon.png", [](const httplib::Request&, httplib::Response& response) { response.set_content(test::pngOfColour(8, 8, Qt::blue), "image/png"); });
        server.start();
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
    }
    void TearDown() override
    {
        // Queued work is run out first, while the application and the default store are both still
        // there for it to use. Then the application ends, and only after that is the default store
        // taken away.
        EXPECT_TRUE(tessaline::test::runQueuedWork());
        tessaline::test::endApplication(delegate);
        ObjectStore::setDefaultStore(nullptr);
    }

    // Ann's packages: two with an icon of their own (each at an address of its own), one
    // without; "ann.icon" and "ann.plain" are installed.
    void storeAnnsPackages(bool installed)
    {
        // An `installedAt` of zero marks a package that stays uninstalled even when `installed` is
        // true; that is how "ann.third" is kept out of the installed list. With `installed` false
        // none of the three is marked.
        auto make = [&](const std::string& identifier, const std::string& name, bool withIcon, std::int64_t installedAt) {
            ZPRPackage package;
            package.identifier = identifier;
            package.name = name;
            package.version = "1.0";
            package.maintainer = "Ann Dev";
            package.Description = "The " + name + " package.";
            package.category = "Themes";
            package.tweakCompatibleStatus = 2;
            // The query gives each package a different address for the same picture, so one
            // package's download cannot stand in for another's if pictures are kept by address.
            if (withIcon)
                package.iconURL = server.url("/icon.png?of=" + identifier);
            if (installed && installedAt) {
                package.isInstalled = true;
                package.installedVersion = "1.0";
                package.installDate = Date { static_cast<double>(installedAt) };
            }
            return package;
        };
        // The write's result is expected to be false when it succeeds. The lambda runs inside one
        // transaction, so all three packages are added together. A failed ASSERT here leaves only
        // this helper, not the test that called it.
        ASSERT_FALSE(store->write([&](WriteTransaction& write) {
            for (const auto& package : { make("ann.icon", "Iconic", true, 1700000500), make("ann.plain", "Plain", false, 1700000000),
                     make("ann.third", "Third", true, 0) })
                write.addOrUpdate(package);
        }));
    }

    // Whether the stack shows its top screen alone: a push or pop has ended once the screen it
    // covered or uncovered has left the window.
    bool showsTopAlone() const
    {
        // With no top screen, or one whose view is not loaded or not on screen, the answer is
        // false, so polling goes on through the start of a transition.
        auto top = navigation->topViewController();
        if (!top || !top->isViewLoaded() || !top->view()->isVisibleOnScreen())
            return false;
        // A screen lower in the stack may keep its view loaded; what counts is whether that view
        // still has a superview. While a push is running the covered screen still has one, and the
        // result stays false.
        for (const auto& screen : navigation->viewControllers())
            if (screen != top && screen->isViewLoaded() && screen->view()->superview())
                return false;
        return true;
    }

    // Waits until the top screen is of the wanted type and its transition has ended. The cast
    // gives null while another kind of screen is on top. EXPECT is used because a function that
    // returns a value cannot use ASSERT; on a timeout the failure is recorded and the last screen
    // looked at, possibly null, is returned for the caller to check.
    template<typename Screen> std::shared_ptr<Screen> waitForTop()
    {
        std::shared_ptr<Screen> shown;
        EXPECT_TRUE(ui::test::runUntil([&] {
            shown = std::dynamic_pointer_cast<Screen>(navigation->topViewController());
            return shown != nullptr && showsTopAlone();
        }));
        return shown;
    }

    std::shared_ptr<ManageViewController> openManageTab()
    {
        tabs = tessaline::test::openTab(*delegate, ZPTabBarController::kManageTab, navigation);
        // waitForTop dereferences `navigation`, so a tab that did not open has to be caught here
        // and handed back as null.
        if (!navigation)
            return nullptr;
        return waitForTop<ManageViewController>();
    }

    // Members are destroyed in reverse order of declaration, so `folder` goes last, after the
    // fixture has let go of the store whose file lies in it.
    tessaline::test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
    tessaline::test::LoopbackServer server;
    std::shared_ptr<ZPTessaline> delegate;
    std::shared_ptr<ZPTabBarController> tabs;
    std::shared_ptr<ui::NavigationController> navigation;
};

} // namespace

TEST_F(ManageTab, PackageRowsShowTheirOwnIconOrTheirCategorysPicture)
{
    storeAnnsPackages(true);
    auto manage = openManageTab();
    ASSERT_TRUE(manage);
    const Image plainPicture = ZPRPackages::getCategoryIconForIdentifier(std::string("ann.plain"));

    // The installed card: the newest install first.
    auto installed = manage->installedPackagesTableView();
    // Two rows, since "ann.third" is stored but not installed. Iconic's install time is 1700000500
    // and Plain's 1700000000, so Iconic is row 0 and Plain row 1.
    ASSERT_TRUE(ui::test::runUntil([&] { return installed->numberOfRowsInSection(0) == 2; }));
    // The cell is looked up anew on each call, so a poll sees the cell the table has now and not
    // one it may have replaced in a reload. The result is null when there is no such row or it is
    // another kind of cell.
    auto installedRow = [&](long row) { return std::dynamic_pointer_cast<PackageCell>(installed->cellForRowAtIndexPath({ 0, row })); };
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto cell = installedRow(0);
        return cell && showsServedIcon(*cell->iconView());
    })) << "the installed row shows the icon its server answers with";
    // The poll below dereferences this row without a check of its own, so its presence is settled
    // first.
    ASSERT_TRUE(installedRow(1));
    EXPECT_EQ(installedRow(1)->nameLbl()->text(), "Plain");
    EXPECT_TRUE(ui::test::runUntil([&] { return showsImageOf(*installedRow(1)->iconView(), plainPicture); }))
        << "a package without an icon shows its category's picture";

    // A click on the row opens its details page, whose "More by" rows show Ann's other packages.
    ASSERT_EQ(installedRow(0)->nameLbl()->text(), "Iconic");
    ui::test::tap(*installedRow(0));
    std::shared_ptr<PackageDetailsViewController> details;
    // Waits for the rows as well as for the screen, because the list can fill after the page is on
    // top. Two rows are Ann's three packages less Iconic, whose page this is.
    ASSERT_TRUE(ui::test::runUntil([&] {
        details = std::dynamic_pointer_cast<PackageDetailsViewController>(navigation->topViewController());
        return details && details->otherDevPackagesTableView()->numberOfRowsInSection(0) == 2;
    }));
    auto moreBy = details->otherDevPackagesTableView();
    // Finds a row by its package's name, so the test does not depend on the order of the list. A
    // name that is not there gives null, which the poll for "Third" takes as not ready yet.
    auto moreByRow = [&](const std::string& name) -> std::shared_ptr<GetPackageCell> {
        for (long row = 0; row < moreBy->numberOfRowsInSection(0); ++row)
            if (auto cell = std::dynamic_pointer_cast<GetPackageCell>(moreBy->cellForRowAtIndexPath({ 0, row })); cell && cell->nameLbl()->text() == name)
                return cell;
        return nullptr;
    };
    EXPECT_TRUE(ui::test::runUntil([&] {
        auto cell = moreByRow("Third");
        return cell && showsServedIcon(*cell->iconView());
    })) << "a \"More by\" row shows its package's icon once downloaded";
    ASSERT_TRUE(moreByRow("Plain"));
    EXPECT_TRUE(ui::test::runUntil([&] { return showsImageOf(*moreByRow("Plain")->iconView(), plainPicture); }));

    // The developer page shows the first two of them, with the same icons.
    auto developer = std::make_shared<DeveloperDetailsViewController>();
    ZPDeveloperProfile ann;
    // Has to equal the `maintainer` that storeAnnsPackages writes, since that is what ties the
    // packages to this developer. The profile is set before the push, so it is in place when the
    // page loads its view.
    ann.fullName = "Ann Dev";
    developer->setDeveloperProfile(ann);
    navigation->pushViewController(developer, false);
    auto packages = developer->pkgByThisDevTableView();
    // Ann has three packages in the store, so a count of two also shows that the page limits its
    // list.
    ASSERT_TRUE(ui::test::runUntil([&] { return packages->numberOfRowsInSection(0) == 2; })) << "the page shows two of them";
    for (long row = 0; row < packages->numberOfRowsInSection(0); ++row) {
        auto cell = std::dynamic_pointer_cast<GetPackageCell>(packages->cellForRowAtIndexPath({ 0, row }));
        ASSERT_TRUE(cell) << row;
        // Which two packages the page picks is left open: each row is judged by its own name,
        // Plain by the category picture and the others by the served icon.
        const std::string name = cell->nameLbl()->text();
        if (name == "Plain") {
            EXPECT_TRUE(ui::test::runUntil([&] { return showsImageOf(*cell->iconView(), plainPicture); }));
        } else {
            EXPECT_TRUE(ui::test::runUntil([&] { return showsServedIcon(*cell->iconView()); })) << name;
        }
    }
}

TEST_F(ManageTab, TheInstalledCardSaysInWordsThatNothingIsInstalled)
{
    storeAnnsPackages(false);
    // The style is activated before the tab is opened on each pass, and the palette is read after
    // that, so the expected text colour belongs to the style being shown.
    for (std::uint64_t style : { 0u, 3u }) {
        SCOPED_TRACE("style " + std::to_string(style));
        tessaline::test::activateStyleFromSettings(style);
        auto manage = openManageTab();
        ASSERT_TRUE(manage);
        const auto palette = ZPPaletteManager::getActivePalette();
        const struct {
            int width, height;
        } sizes[] = { { 1000, 720 }, { 520, 560 } };
        for (const auto& size : sizes) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
            // Resizing is followed directly by the frame checks, with no wait between, so the
            // layout has to be up to date by the time the frames are read.
            delegate->window->setFrame({ 0, 0, double(size.width), double(size.height) });
            EXPECT_EQ(manage->installedPackagesTableView()->numberOfRowsInSection(0), 0);
            auto words = manage->noInstalledPackagesLbl();
            ASSERT_TRUE(words);
            EXPECT_FALSE(words->isHidden());
            EXPECT_EQ(words->text(), "No packages are installed.");
            EXPECT_EQ(words->textColor(), palette->secondaryTextColor());
            // The words lie inside the card, below its title, with room for their line.
            const ui::Rect card = manage->installedPackagesCard()->bounds();
            // The frames of the words and of the title are both taken as positions within the
            // card, which is why the card is measured by its bounds and not by its own frame.
            const ui::Rect frame = words->frame();
            EXPECT_GE(frame.y, manage->installedPackagesTitle()->frame().y + manage->installedPackagesTitle()->frame().height);
            EXPECT_LE(frame.y + frame.height, card.height);
            // The label is asked how tall its text would be at its present width with height
            // practically unlimited. A frame shorter than that would cut the words off.
            EXPECT_GE(frame.height, words->sizeThatFits({ frame.width, 1e6 }).height);
            EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(),
                "manage-nothing-installed-style-" + std::to_string(style) + "-" + std::to_string(size.width) + ".png"));
        }
    }

    // Once a package is installed its row takes the words' place.
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        // Only the two named fields of the stored package change. The open screen gets no call
        // from the test, so it has to notice the change in the store by itself.
        write.update(ZPRPackage::className(), Value(std::string("ann.plain")), { { "isInstalled", Value(true) }, { "installDate", Value(Date { 1700000000 }) } });
    }));
    // The `manage` of the loop above went out of scope with it, so the screen is taken from the
    // top of the stack again.
    auto manage = std::dynamic_pointer_cast<ManageViewController>(navigation->topViewController());
    ASSERT_TRUE(manage);
    ASSERT_TRUE(ui::test::runUntil([&] { return manage->installedPackagesTableView()->numberOfRowsInSection(0) == 1; }));
    EXPECT_TRUE(ui::test::runUntil([&] { return manage->noInstalledPackagesLbl()->isHidden(); })) << "the words stay beside the row";
}

namespace {

// Rectangles that only touch do not intersect, because the comparisons are strict: if one ends at
// x = 10 and the other begins at x = 10, 10 < 10 is false. A chevron may therefore end exactly
// where the strip starts.
bool intersects(const ui::Rect& a, const ui::Rect& b)
{
    return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY();
}

} // namespace

TEST_F(ManageTab, TheInstalledListsIndexStripLeavesEveryRowsChevronClear)
{
    // Set before the list is opened, because the test needs it sorted by name: that is the order
    // in which it has its index strip.
    TessalinePersistentPreferences::sharedInstance().setValue("SortInstalledPackagesBy", Value(std::string("Name")));
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        // Each package is installed a second after the one before it, so no two dates tie. The
        // twelve names begin with twelve different letters, which gives the index several entries.
        std::int64_t installedAt = 1700000000;
        for (const char* name : { "Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel", "India", "Juliett", "Kilo", "Lima" }) {
            ZPRPackage package;
            package.identifier = std::string("org.example.") + name;
            package.name = name;
            package.version = "1.0";
            package.maintainer = "Ann Dev";
            package.Description = std::string("The ") + name + " package.";
            package.tweakCompatibleStatus = 2;
            package.isInstalled = true;
            package.installedVersion = "1.0";
            package.installDate = Date { static_cast<double>(installedAt++) };
            write.addOrUpdate(package);
        }
    }));
    auto manage = openManageTab();
    ASSERT_TRUE(manage);
    // Twelve packages are installed but the card shows five, so the full list has to be reached
    // through its button.
    ASSERT_TRUE(ui::test::runUntil([&] { return manage->installedPackagesTableView()->numberOfRowsInSection(0) == 5; }));
    ui::test::tap(*manage->seeAllInstalledPackagesBtn());
    auto list = waitForTop<PackagesTableViewController>();
    ASSERT_TRUE(list);
    ASSERT_TRUE(ui::test::runUntil([&] { return !list->isPreparingRows(); })) << "the list's rows never came";
    auto table = list->tableView();
    const struct {
        int width, height;
    } sizes[] = { { 1000, 720 }, { 520, 560 } };
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        delegate->window->setFrame({ 0, 0, double(size.width), double(size.height) });
        // The strip is fetched again after each resize, so its frame belongs to the width under
        // test.
        auto strip = table->sectionIndexView();
        ASSERT_TRUE(strip) << "sorted by name, the list has its A-Z index";
        ASSERT_FALSE(strip->isHidden());
        const ui::Rect stripRect = strip->frame();
        int chevrons = 0;
        for (long section = 0; section < table->numberOfSections(); ++section) {
            for (long row = 0; row < table->numberOfRowsInSection(section); ++row) {
                auto cell = table->cellForRowAtIndexPath({ section, row });
                // Rows for which the table gives no cell, and cells with no accessory, are passed
                // over. The count of chevrons is what keeps the test from passing when every row
                // was skipped.
                if (!cell || cell->accessoryType() == ui::TableViewCellAccessory::None)
                    continue;
                const ui::Rect frame = cell->frame();
                const ui::Rect accessory = cell->accessoryRect();
                // The accessory's rectangle is relative to its cell, so the cell's origin is added
                // to compare it with the strip's frame. For a cell at (0, 88) with its accessory
                // at (960, 16), the chevron lies at (960, 104).
                const ui::Rect chevron { frame.x + accessory.x, frame.y + accessory.y, accessory.width, accessory.height };
                EXPECT_FALSE(intersects(chevron, stripRect)) << section << "/" << row << ": the chevron lies under the index";
                // Stricter than the chevron check: the whole row has to end at or before the
                // strip's left edge.
                EXPECT_LE(frame.maxX(), stripRect.x) << section << "/" << row << ": the row's content runs under the index";
                ++chevrons;
            }
        }
        EXPECT_GT(chevrons, 0);
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "installed-list-index-" + std::to_string(size.width) + ".png"));
    }
}

TEST_F(ManageTab, EveryIconOnlyBarItemNamesItsActionInItsTooltip)
{
    storeAnnsPackages(true);
    // A source is needed because the last screen in the table below is opened by tapping a
    // source's row.
    ASSERT_FALSE(store->write([&](WriteTransaction& write) { write.add(ZPRSource::newSourceWithLocation("https://repo.example/")); }));
    auto manage = openManageTab();
    ASSERT_TRUE(manage);
    ASSERT_TRUE(ui::test::runUntil([&] {
        return manage->installedPackagesTableView()->numberOfRowsInSection(0) == 2 && manage->sourcesTableView()->numberOfRowsInSection(0) == 1;
    }));

    // How a person reaches each screen, and the words of its icon-only items: the left bar's
    // first, each bar from left to right.
    struct Row {
        const char* screen;
        // Taps its way from the manage tab to the screen and says whether it arrived. It expects
        // the manage tab to be on top, which the loop sees to before each call.
        std::function<bool()> open;
        std::vector<std::string> names;
    };
    // The lambdas hold `manage` and the fixture by reference, so they may run only within this
    // test.
    const Row rows[] = {
        { "manage", [] { return true; }, { "Share", "Add Source", "Refresh" } },
        { "installed list",
            [&] {
                ui::test::tap(*manage->seeAllInstalledPackagesBtn());
                return waitForTop<PackagesTableViewController>() != nullptr;
            },
            { "Sort" } },
        { "package details",
            [&] {
                auto row = manage->installedPackagesTableView()->cellForRowAtIndexPath({ 0, 0 });
                if (!row)
                    return false;
                ui::test::tap(*row);
                return waitForTop<PackageDetailsViewController>() != nullptr;
            },
            { "Add to Wishlist" } },
        { "source",
            [&] {
                auto row = manage->sourcesTableView()->cellForRowAtIndexPath({ 0, 0 });
                if (!row)
                    return false;
                ui::test::tap(*row);
                return waitForTop<SourceViewController>() != nullptr;
            },
            { "Refresh", "Share" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.screen);
        // Going back to the root makes each row independent of the one before it. The wait that
        // follows matters because a tap on the manage tab needs the previous screen to be gone.
        navigation->popToRootViewControllerAnimated(false);
        ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() == manage && showsTopAlone(); }));
        ASSERT_TRUE(row.open());
        auto bar = navigation->navigationBar();
        std::vector<std::string> names;
        // The left bar is read before the right one, in the order the expected names are written
        // in; the vectors are compared element by element, so a changed order fails too.
        for (const auto* buttons : { &bar->leftButtons(), &bar->rightButtons() }) {
            for (const auto& button : *buttons) {
                const QString shown = QString::fromStdString(button->currentTitle());
                // An item counts as icon-only when its title has no letter or digit. A title of
                // "+" qualifies and "Edit" does not; an empty title qualifies as well, since
                // none_of is true for an empty range.
                const bool iconOnly = std::none_of(shown.begin(), shown.end(), [](QChar c) { return c.isLetterOrNumber(); });
                if (!iconOnly)
                    continue;
                const QString tip = button->widget()->toolTip();
                EXPECT_FALSE(tip.isEmpty()) << "the item \"" << shown.toStdString() << "\" has no tooltip";
                // The accessible name has to repeat the tooltip, so that a screen reader announces
                // the words a pointer would bring up.
                EXPECT_EQ(button->widget()->accessibleName(), tip);
                names.push_back(tip.toStdString());
            }
        }
        EXPECT_EQ(names, row.names);
    }
}

namespace {

// Where the view lies on the page's face: inside it from top to bottom.
bool liesInSight(const ui::View& part, const ui::View& page)
{
    // Both corners are mapped to the screen and subtracted, which gives the view's place on the
    // page however many views, scrolled or not, lie between them. Only the vertical position is
    // judged. The half pixel of slack absorbs rounding, as widget positions are whole numbers and
    // the bounds are not.
    const QPoint at = part.widget()->mapToGlobal(QPoint(0, 0)) - page.widget()->mapToGlobal(QPoint(0, 0));
    return at.y() >= 0 && at.y() + part.bounds().height <= page.bounds().height + 0.5;
}

// Whether the row is drawn framed: its left edge in another colour than the row just inside it.
bool showsFocusRing(ui::View& row)
{
    // Draws the row into an image and compares two pixels at half its height, at x = 2 and x = 8.
    // This relies on the ring covering the first and not the second, and on nothing else being
    // drawn at either; a change to the ring's inset or width, or to the row's leading content, has
    // to keep to that.
    const QImage drawn = row.widget()->grab().toImage();
    const int middle = drawn.height() / 2;
    return drawn.pixelColor(2, middle) != drawn.pixelColor(8, middle);
}

} // namespace

TEST_F(ManageTab, ALongSourceNameAndDescriptionEndInAnEllipsisClearOfTheChevron)
{
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        ZPRSource source = ZPRSource::newSourceWithLocation("https://long.example/");
        source.name = "A Repository With An Extraordinarily Long Name That Goes On And On Forever And Ever Amen";
        source.Description = "A repository whose description is long enough to run past the end of its row at every width the window takes, on and on, "
                             "with a second sentence to be sure of it, and a third one after that";
        source.totalPackages = "2";
        write.add(source);
    }));
    auto manage = openManageTab();
    ASSERT_TRUE(manage);
    auto sources = manage->sourcesTableView();
    ASSERT_TRUE(ui::test::runUntil([&] { return sources->numberOfRowsInSection(0) == 1; }));
    for (const double width : { 1000.0, 520.0 }) {
        SCOPED_TRACE(width);
        delegate->window->setFrame({ 0, 0, width, width == 1000 ? 720.0 : 560.0 });
        // The resize may leave the row without a cell for a moment, so the test waits for one
        // before it casts and measures it.
        ASSERT_TRUE(ui::test::runUntil([&] { return sources->cellForRowAtIndexPath({ 0, 0 }) != nullptr; }));
        auto cell = std::dynamic_pointer_cast<SourcesCell>(sources->cellForRowAtIndexPath({ 0, 0 }));
        ASSERT_TRUE(cell);
        ASSERT_EQ(cell->accessoryType(), ui::TableViewCellAccessory::DisclosureIndicator);
        const double chevron = cell->accessoryRect().x;
        for (const auto& label : { cell->nameLbl(), cell->descriptionLbl() }) {
            SCOPED_TRACE(label->text());
            // Makes sure the text really is too long at this width; if it fitted, the check
            // against the chevron would prove nothing about the ellipsis.
            EXPECT_TRUE(label->isTextElided()) << "the text is longer than the row";
            const ui::Rect frame = label->frame();
            // The label's frame is relative to the content view and the chevron's to the cell, so
            // the content view's offset is added. With an offset of 15 and a label ending at 900,
            // the text ends at 915 in the cell.
            const double right = cell->contentView()->frame().x + frame.maxX();
            EXPECT_LE(right, chevron) << "the text and its ellipsis run under the chevron";
        }
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "manage-long-source-" + std::to_string(int(width)) + ".png"));
    }
}

TEST_F(ManageTab, TheSourceRowTheKeyboardSelectsIsAlwaysInSight)
{
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        for (int index = 0; index < 12; ++index) {
            ZPRSource source = ZPRSource::newSourceWithLocation("https://repo" + std::to_string(index) + ".example/");
            source.name = "Repository " + std::to_string(index);
            write.add(source);
        }
    }));
    auto manage = openManageTab();
    ASSERT_TRUE(manage);
    auto sources = manage->sourcesTableView();
    ASSERT_TRUE(ui::test::runUntil([&] { return sources->numberOfRowsInSection(0) == 12; }));
    for (const double width : { 1000.0, 520.0 }) {
        SCOPED_TRACE(width);
        delegate->window->setFrame({ 0, 0, width, width == 1000 ? 720.0 : 560.0 });
        // Keyboard focus goes to widgets of the active window, so the window is activated and the
        // test waits for that before the first key press.
        delegate->window->raiseAndActivate();
        ASSERT_TRUE(ui::test::runUntil([&] { return delegate->window->rootView()->widget()->isActiveWindow(); }));
        // Tab walks the page until the sources list has the keyboard.
        for (int presses = 0; presses < 40 && ui::test::focusedView(*manage->view()) != sources.get(); ++presses)
            ui::test::pressKey(*manage->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Tab));
        // The walk stops after 40 presses, so a list that Tab cannot reach fails here and does not
        // loop for ever.
        ASSERT_EQ(ui::test::focusedView(*manage->view()), sources.get()) << "Tab never reached the sources";
        // Gives null when nothing is selected or the selected row has no cell. It asks again on
        // each call because every key press moves the selection.
        const auto selectedRow = [&]() -> std::shared_ptr<ui::TableViewCell> {
            auto selected = sources->indexPathForSelectedRow();
            return selected ? sources->cellForRowAtIndexPath(*selected) : nullptr;
        };
        // Nothing has been tapped, so a selected row here means the list has one as soon as the
        // keyboard arrives.
        ASSERT_TRUE(selectedRow());
        EXPECT_TRUE(liesInSight(*selectedRow(), *manage->view())) << "the first row is out of sight";
        EXPECT_TRUE(showsFocusRing(*selectedRow())) << "the row the keyboard is on looks like every other selected row";
        // Down to the last row and Up to the first: the selected row is on the page each time.
        for (const auto key : { ui::KeyPress::Key::Down, ui::KeyPress::Key::Up }) {
            // Eleven steps lead from row 0 to row 11, the last of twelve, and eleven back to row
            // 0. The check after the loops, that row 0 is selected, thus also shows that no key
            // press was lost or skipped a row.
            for (int step = 0; step < 11; ++step) {
                ui::test::pressKey(*manage->view(), ui::KeyPress::withKey(key));
                auto row = selectedRow();
                ASSERT_TRUE(row);
                EXPECT_TRUE(row->isSelected());
                EXPECT_TRUE(liesInSight(*row, *manage->view())) << "row " << sources->indexPathForSelectedRow()->row << " is out of sight";
            }
        }
        EXPECT_EQ(sources->indexPathForSelectedRow()->row, 0);
        EXPECT_TRUE(showsFocusRing(*selectedRow()));
        // Once the keyboard moves on, the row keeps its selection but not the ring.
        ui::test::pressKey(*manage->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Tab));
        // The focus has to have left the list before the ring is looked for. The next width then
        // starts with the keyboard elsewhere, and Tab has to find the list again.
        ASSERT_NE(ui::test::focusedView(*manage->view()), sources.get());
        EXPECT_FALSE(showsFocusRing(*selectedRow()));
    }
}
