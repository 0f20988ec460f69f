// The screen walk, one test per group of screens so that they run side by side: each screen is
// opened in the real window in the four styles at 1000x720 and at 520x560 and looked at as a
// person would (see ScreenWalk.h), and each of its enabled buttons is clicked once.
//
// Walked: the five tabs (Featured, Categories, Changes, Manage, Search), a category's
// subcategories, a package list and an empty one, package details with a long name, a web
// depiction without a usable address, release notes, all reviews, the review form, the installed
// list, installed files, a source, the wishlist, followed developers, a developer page, settings,
// the appearance chooser, credits, sign-in, contact developer, a restoration of 120 packages,
// the queue confirmation, tasks, a 60-line error card, the account screen, news, stores, a
// featured package, online repositories, the transfer screen, the console and the welcome page.
//
// Not walked: the video player (Qt Multimedia has no output on the offscreen platform); the pages
// inside the in-app browser and web depictions (Chromium draws them in a process of its own, so
// the window's picture holds no page); screens that need a live peer or a file the walk does not
// make (a store's details and sign-in, payment pages, an imported .deb and its import progress,
// a searched repository, news details, the screenshot viewer, a running task's console).

#include "shell/walk/ScreenWalk.h"
#include "support/app/AppTestSupport.h"

#include "account/AllReviewsViewController.h"
#include "account/ContactDeveloperViewController.h"
#include "account/CreditsViewController.h"
#include "account/LeaveReviewViewController.h"
#include "account/AccountPlistViewController.h"
#include "account/InitViewController.h"
#include "account/LoginViewController.h"
#include "account/RepoStoresListController.h"
#include "account/news/NewsViewController.h"
#include "app/queue/TasksVerboseViewController.h"
#include "browse/FeaturedPackageViewController.h"
#include "manage/OnlineRepositoriesViewController.h"
#include "manage/RepoTransferViewController.h"
#include "app/queue/PackagesConfirmationViewController.h"
#include "app/queue/TasksViewController.h"
#include "app/restore/TessalineSetupRestorationViewController.h"
#include "app/settings/SettingsPlistViewController.h"
#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "app/theme/DarkmodeViewController.h"
#include "browse/FeaturedViewController.h"
#include "browse/SearchViewController.h"
#include "browse/SubcategoriesViewController.h"
#include "details/changelog/ChangelogViewController.h"
#include "details/package/PackageDetailsViewController.h"
#include "details/web/WebDepictionViewController.h"
#include "manage/DeveloperDetailsViewController.h"
#include "manage/FollowedDevelopersViewController.h"
#include "manage/InstalledFilesViewController.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPRPackages.h"
#include "manage/PackagesTableViewController.h"
#include "manage/PackagesWishlistViewController.h"
#include "manage/SourceViewController.h"
#include "kit/containers/SegmentedViewController.h"
#include "manage/ManageViewController.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Harness.h"
#include "platform/ui/ViewWidget.h"

#include <QFontMetricsF>

using namespace tessaline;
using tessaline::walk::Screen;
using tessaline::walk::ScreenWalk;

namespace {

// The letters beside a list shorter than the window: each one's section is already in view.
const std::vector<tessaline::walk::Known> kShortListIndex {
    { "A", "the list is shorter than the window" },
    { "I", "the list is shorter than the window" },
    { "Q", "the list is shorter than the window" },
};

// A package list shows its rows once their preparation in the background has handed them over.
bool packageListShown(ScreenWalk& walk)
{
    // While there is no navigation controller, or a controller of another class is on top, the
    // pointer is null and the answer below is false, not a crash.
    auto list = walk.navigation ? std::dynamic_pointer_cast<PackagesTableViewController>(walk.navigation->topViewController()) : nullptr;
    // Only the end of the preparation counts, not the number of rows. That is why the same check
    // serves the empty package list, which would never become ready if a row were required.
    return list && !list->isPreparingRows();
}

// Builds the entry for a tab that needs nothing beyond being opened; the members left out keep
// their defaults. The index is captured by value because the lambda is called after this function
// has returned.
Screen tab(const std::string& name, long index)
{
    return { name, [index](ScreenWalk& walk) { return walk.openTab(index); } };
}

} // namespace

// The featured tab counts as ready only once its top collection holds at least one item, so an
// empty banner strip is not taken for the finished screen. The categories entry writes out nullptr
// and {} only to reach the fifth member, which comes after the readiness check and the known
// controls.
TEST_F(ScreenWalk, FeaturedAndCategoriesTabs)
{
    walk({
        { "featured", [](ScreenWalk& walk) { return walk.openTab(ZPTabBarController::kFeaturedTab); },
            [](ScreenWalk& walk) {
                // The cast fails when another controller is on top, and the screen then counts as
                // not ready.
                auto screen = std::dynamic_pointer_cast<FeaturedViewController>(walk.navigation->topViewController());
                return screen && screen->topFeaturedCollectionView()->numberOfItemsInSection(0) > 0;
            } },
        { "categories", [](ScreenWalk& walk) { return walk.openTab(ZPTabBarController::kCategoriesTab); }, nullptr, {}, true },
    });
}

// Search is written out in full and not made with tab(), because it has to carry a list of known
// controls and tab() has no parameter for one. Each pair in that list gives a control and the
// reason it is excepted.
TEST_F(ScreenWalk, ChangesManageAndSearchTabs)
{
    walk({
        tab("changes", ZPTabBarController::kChangesTab),
        tab("manage", ZPTabBarController::kManageTab),
        { "search", [](ScreenWalk& walk) { return walk.openTab(ZPTabBarController::kSearchTab); }, nullptr,
            { { "view N9tessaline2ui16SegmentedControlE", "chooses what the next search looks in; nothing is typed yet" },
                { "Cancel", "nothing is typed yet: there is nothing to cancel" } } },
    });
}

// Both package lists wait with packageListShown, since their rows come from background work. Only
// the filled one is given the index-letter exceptions.
TEST_F(ScreenWalk, CategoryLists)
{
    walk({
        { "subcategories",
            [](ScreenWalk& walk) {
                // The category and title are set before the push. Every entry in this file that
                // takes inputs sets them before its screen is pushed or presented, so a new entry
                // should keep to that order.
                auto list = std::make_shared<SubcategoriesViewController>();
                list->setCategory("Tweaks");
                list->setTitle("Tweaks");
                return walk.push(ZPTabBarController::kCategoriesTab, list);
            } },
        { "package-list",
            [](ScreenWalk& walk) {
                auto list = std::make_shared<PackagesTableViewController>();
                list->setCategory("Tweaks");
                list->setTitle("Tweaks");
                return walk.push(ZPTabBarController::kCategoriesTab, list);
            },
            packageListShown, kShortListIndex },
        { "empty-package-list",
            [](ScreenWalk& walk) {
                auto list = std::make_shared<PackagesTableViewController>();
                // This entry stands for a category without packages, so the name must stay one
                // that no package of the walk carries. Otherwise the screen would turn into a
                // second copy of the filled list.
                list->setCategory("Nothing Here");
                list->setTitle("Nothing Here");
                return walk.push(ZPTabBarController::kCategoriesTab, list);
            },
            packageListShown },
    });
}

// Both screens are given the same long identifier, so the details page is looked at with a name
// that strains its layout, and the web depiction belongs to that same package.
TEST_F(ScreenWalk, DetailsAndWebDepiction)
{
    walk({
        { "details-long-name",
            [](ScreenWalk& walk) {
                auto screen = std::make_shared<PackageDetailsViewController>();
                screen->setPackageIdentifier(kLongIdentifier);
                return walk.push(ZPTabBarController::kFeaturedTab, screen);
            } },
        { "web-depiction-no-address",
            [](ScreenWalk& walk) {
                auto screen = std::make_shared<WebDepictionViewController>();
                // The text has no scheme or host, so there is nothing to load and the window shows
                // what the screen itself draws in that case.
                screen->setWebsiteURL("not an address");
                screen->setPackageIdentifier(kLongIdentifier);
                return walk.push(ZPTabBarController::kFeaturedTab, screen);
            } },
    });
}

// The release notes are opened without any input. The two review screens name the same package,
// but the list is pushed on the Featured tab while the form is presented over the window, which is
// why the form's entry names no tab.
TEST_F(ScreenWalk, ReleaseNotesAndReviews)
{
    walk({
        { "changelog", [](ScreenWalk& walk) { return walk.push(ZPTabBarController::kFeaturedTab, std::make_shared<ChangelogViewController>()); } },
        { "all-reviews",
            [](ScreenWalk& walk) {
                auto list = std::make_shared<AllReviewsViewController>();
                list->setPackageIdentifier("org.walk.alpha");
                list->setMaintainer("Walk Maker");
                return walk.push(ZPTabBarController::kFeaturedTab, list);
            } },
        { "leave-review",
            [](ScreenWalk& walk) {
                auto form = std::make_shared<LeaveReviewViewController>();
                form->setPackageIdentifier("org.walk.alpha");
                return walk.present(form);
            } },
    });
}

TEST_F(ScreenWalk, InstalledAndSource)
{
    walk({
        { "installed-list",
            [](ScreenWalk& walk) {
                auto list = std::make_shared<PackagesTableViewController>();
                // The installed list is the same controller class as a category list; this special
                // category value is what tells them apart. Its rows are prepared in the same way,
                // so it shares packageListShown and the index-letter exceptions.
                list->setCategory(kCategorySpecial_InstalledPackages);
                list->setTitle(kCategorySpecial_InstalledPackages);
                return walk.push(ZPTabBarController::kManageTab, list);
            },
            packageListShown, kShortListIndex },
        { "installed-files",
            [](ScreenWalk& walk) {
                auto screen = std::make_shared<InstalledFilesViewController>();
                screen->setPackageIdentifier(kInstalledIdentifier);
                return walk.push(ZPTabBarController::kManageTab, screen);
            } },
        { "source",
            [](ScreenWalk& walk) {
                auto screen = std::make_shared<SourceViewController>();
                // The same constant is what the source segments test looks for among the rows of
                // the manage tab, so both tests depend on this one source being set up.
                screen->setSourceLocation(kSource);
                return walk.push(ZPTabBarController::kManageTab, screen);
            } },
    });
}

TEST_F(ScreenWalk, WishlistAndDevelopers)
{
    walk({
        { "wishlist", [](ScreenWalk& walk) { return walk.push(ZPTabBarController::kManageTab, std::make_shared<PackagesWishlistViewController>()); } },
        { "followed-developers",
            [](ScreenWalk& walk) { return walk.push(ZPTabBarController::kManageTab, std::make_shared<FollowedDevelopersViewController>()); } },
        { "developer",
            [](ScreenWalk& walk) {
                auto screen = std::make_shared<DeveloperDetailsViewController>();
                // The profile is filled in by hand, so the entry does not depend on a developer
                // being looked up. Its single package is the one that the review and featured
                // package entries also use.
                ZPDeveloperProfile profile;
                profile.fullName = "Walk Maker";
                profile.biography = "Makes packages for the walk.";
                profile.packages = { "org.walk.alpha" };
                screen->setDeveloperProfile(profile);
                return walk.push(ZPTabBarController::kManageTab, screen);
            } },
    });
}

TEST_F(ScreenWalk, SettingsAppearanceAndCredits)
{
    walk({
        { "settings", [](ScreenWalk& walk) { return walk.present(std::make_shared<SettingsPlistViewController>()); } },
        { "appearance", [](ScreenWalk& walk) { return walk.present(std::make_shared<DarkmodeViewController>()); }, nullptr,
            { { "Light", "already the chosen appearance" } } },
        { "credits", [](ScreenWalk& walk) { return walk.present(std::make_shared<CreditsViewController>()); } },
    });
}

TEST_F(ScreenWalk, AccountScreens)
{
    walk({
        { "login", [](ScreenWalk& walk) { return walk.present(std::make_shared<LoginViewController>()); } },
        { "contact-developer",
            [](ScreenWalk& walk) {
                auto screen = std::make_shared<ContactDeveloperViewController>();
                screen->setDeveloperName("Walk Maker");
                screen->setEmail("maker@walk.example");
                // The long name is used here to put the form's layout under strain, as it is for
                // the featured package's title.
                screen->setPackageName(kLongName);
                return walk.present(screen);
            } },
        { "restore",
            [](ScreenWalk& walk) {
                auto screen = std::make_shared<TessalineSetupRestorationViewController>();
                ZPRestoreSelection sources, packages;
                // The identifiers run from org.walk.restored0 to org.walk.restored119, each paired
                // with true. The list is kept far longer than a window can show, so that the
                // screen is looked at with rows beyond its lower edge.
                for (int i = 0; i < 120; ++i)
                    packages.emplace_back("org.walk.restored" + std::to_string(i), true);
                sources.emplace_back("https://restored.example/", true);
                screen->setSourcesToRestoreDict(sources);
                screen->setPackagesToRestoreDict(packages);
                return walk.present(screen);
            } },
    });
}

TEST_F(ScreenWalk, QueueAndErrorCard)
{
    walk({
        { "confirmation", [](ScreenWalk& walk) { return walk.present(std::make_shared<PackagesConfirmationViewController>()); } },
        { "tasks", [](ScreenWalk& walk) { return walk.present(std::make_shared<TasksViewController>()); } },
        { "error-card",
            [](ScreenWalk& walk) -> std::shared_ptr<ui::ViewController> {
                // The card is shown over a known tab. If that tab does not open, null is returned
                // and no card is raised. The lambda's return type is written out because it
                // returns both nullptr and a shared_ptr, from which one type could not be deduced.
                if (!walk.openTab(ZPTabBarController::kFeaturedTab))
                    return nullptr;
                std::string message;
                // The codes 0 to 59 make every line different, and each line ends in a line break,
                // so the card gets 60 separate lines and not one long wrapped paragraph.
                for (int i = 0; i < 60; ++i)
                    message += "E: Sub-process /usr/bin/dpkg returned an error code (" + std::to_string(i) + ")\n";
                // The result of this call is not used, so the controller to walk has to be found
                // through the window afterwards.
                walk.delegate->presentCard("Installation failed", message, 1, "OK", "", nullptr);
                std::shared_ptr<ui::ViewController> card;
                // This must be an EXPECT: a failing ASSERT returns without a value, which does not
                // compile in a lambda that returns a pointer. The assignment inside the condition
                // keeps the controller seen by the last poll.
                EXPECT_TRUE(ui::test::runUntil([&] {
                    card = walk.delegate->window->topPresentedViewController();
                    // The tab controller is ruled out because it is the window's own base and not
                    // a card; without this test the wait could end before the card is up.
                    return card && card != walk.tabs;
                })) << "the card never showed";
                return card;
            } },
    });
}

TEST_F(ScreenWalk, AccountNewsAndStores)
{
    walk({
        { "account", [](ScreenWalk& walk) { return walk.present(std::make_shared<AccountPlistViewController>()); } },
        { "news", [](ScreenWalk& walk) { return walk.present(std::make_shared<NewsViewController>()); } },
        { "stores", [](ScreenWalk& walk) { return walk.present(std::make_shared<RepoStoresListController>()); } },
    });
}

// The console goes through presentAlone and the other two presented screens through present. The
// nullptr that ends the first entry means the same as leaving the readiness check out.
TEST_F(ScreenWalk, FeaturedPackageSourcesAndConsole)
{
    walk({
        { "featured-package",
            [](ScreenWalk& walk) {
                auto screen = std::make_shared<FeaturedPackageViewController>();
                ZPFeaturedPackagesTop entry;
                entry.bundle_id = "org.walk.alpha";
                entry.title = kLongName;
                entry.developer = "Walk Maker";
                entry.desc = "A banner for the walk.";
                screen->setPackage(entry);
                return walk.push(ZPTabBarController::kFeaturedTab, screen);
            },
            nullptr },
        { "online-repositories", [](ScreenWalk& walk) { return walk.push(ZPTabBarController::kManageTab, std::make_shared<OnlineRepositoriesViewController>()); } },
        { "repo-transfer", [](ScreenWalk& walk) { return walk.present(std::make_shared<RepoTransferViewController>()); } },
        { "console", [](ScreenWalk& walk) { return walk.presentAlone(std::make_shared<TasksVerboseViewController>()); } },
        { "welcome", [](ScreenWalk& walk) { return walk.present(std::make_shared<InitViewController>()); } },
    });
}

// Pushed on the Featured tab (its bar hidden, so the screen shows its own Close), GET queues the
// package and goes back, and Close goes back: there is nothing presented to dismiss.
TEST_F(ScreenWalk, ThePushedFeaturedPackageGoesBackWithCloseAndQueuesWithGet)
{
    // One window serves both passes, so each pass has to leave the navigation stack as it found
    // it. That holds as long as the button really goes back.
    start(0, 1000, 720);
    // Close comes first and GET second, so Close is tried while GET has not yet put the package in
    // the queue.
    for (const bool get : { false, true }) {
        auto screen = std::make_shared<FeaturedPackageViewController>();
        ZPFeaturedPackagesTop entry;
        entry.bundle_id = "org.walk.alpha";
        entry.title = "Alpha";
        entry.developer = "Walk Maker";
        screen->setPackage(entry);
        ASSERT_TRUE(push(ZPTabBarController::kFeaturedTab, screen));
        auto button = get ? screen->getBtn() : screen->closeBtn();
        // The push may still be under way, so the tap waits until the button is on screen and
        // enabled; an earlier tap could miss it.
        ASSERT_TRUE(ui::test::runUntil([&] { return button->isVisibleOnScreen() && button->isEnabled(); })) << button->currentTitle();
        ui::test::tap(*button);
        // Each pass makes its own screen object and compares against that pointer, so the screen
        // from the pass before cannot satisfy the wait.
        EXPECT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != screen; })) << button->currentTitle() << " left the screen up";
        if (get) {
            // The queue is polled on its own because leaving the screen does not prove that the
            // package has been stored as queued.
            EXPECT_TRUE(ui::test::runUntil([&] {
                auto package = ZPRPackage::objectForPrimaryKey(Value(std::string("org.walk.alpha")));
                // A package that is not found and a queue flag that was never set both count as
                // not queued, so the poll goes on.
                return package && package->isInTheQueue.value_or(false);
            })) << "GET queued nothing";
        }
    }
}

// A row of a package list, clicked, opens its package; back on the list the arrow keys move the
// selection from there. The selected row's texts read on its colour in every style.
TEST_F(ScreenWalk, ASelectedRowReadsOnItsColourInEveryStyle)
{
    // The window is started afresh for each style, so no selection, focus or pushed screen carries
    // over from the style before.
    for (std::uint64_t style = 0; style < 4; ++style) {
        start(style, 1000, 720);
        auto list = std::make_shared<PackagesTableViewController>();
        list->setCategory("Tweaks");
        list->setTitle("Tweaks");
        ASSERT_TRUE(push(ZPTabBarController::kCategoriesTab, list));
        auto table = list->tableView();
        // The number of sections is tested first, so that section 0 is asked for its rows only
        // once it exists.
        ASSERT_TRUE(ui::test::runUntil([&] { return table && table->numberOfSections() > 0 && table->numberOfRowsInSection(0) > 0; })) << "style " << style;
        std::shared_ptr<ui::TableViewCell> cell;
        // The condition also stores the cell: a row can exist before its cell has been made and
        // laid out, and the click below needs the cell's final place.
        ASSERT_TRUE(ui::test::runUntil([&] { return (cell = table->cellForRowAtIndexPath({ 0, 0 })) && cell->isVisibleOnScreen(); })) << "style " << style;
        ASSERT_TRUE(cell);
        const ui::Rect row = cell->frameInWindow();
        // The click goes to the root view at the row's middle, in window coordinates, so it has to
        // find the row as a mouse click would. A row at x 0, y 100, 1000 wide and 60 high is
        // clicked at (500, 130).
        ui::test::tapAt(*delegate->window->rootView(), { row.x + row.width / 2, row.y + row.height / 2 });
        ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != list; })) << "style " << style;
        // Popped without animation, so that no slide is in progress when the key is pressed and
        // the picture is taken.
        navigation->popViewControllerAnimated(false);
        ASSERT_TRUE(ui::test::runUntil([&] { return table->isVisibleOnScreen(); })) << "style " << style;
        // The click went to a row and another screen has been up since, so the table is given the
        // focus before it is sent a key.
        table->becomeFocused();
        ui::test::pressKey(*table, ui::KeyPress::withKey(ui::KeyPress::Key::Down));
        ASSERT_TRUE(ui::test::runUntil([&] { return table->indexPathForSelectedRow().has_value(); })) << "style " << style;
        const auto selected = table->indexPathForSelectedRow();
        ASSERT_TRUE(selected) << "style " << style;
        // The arrow key may have selected a row other than the one clicked, so the cell is looked
        // up again from the selection and the earlier pointer is not reused.
        cell = table->cellForRowAtIndexPath(*selected);
        ASSERT_TRUE(cell && cell->isSelected()) << "style " << style;
        // One picture is taken before the labels are visited, so all of them are measured against
        // the same moment.
        const QImage picture = tessaline::walk::windowPicture(*delegate->window);
        if (std::getenv("TESSALINE_SNAPSHOT_DIR"))
            ui::snapshot(*delegate->window->rootView(), "selected-row-" + std::to_string(style) + ".png");
        // Counts the labels really measured. Without it the test would pass when the cell held no
        // readable label at all.
        int measured = 0;
        // A std::function held by reference lets the lambda call itself for the subviews, which a
        // lambda stored in a plain auto variable cannot do by name.
        std::function<void(const std::shared_ptr<ui::View>&)> visit = [&](const std::shared_ptr<ui::View>& view) {
            // Returning here drops the whole branch: what lies inside a hidden or nearly
            // transparent view cannot be seen either, and measuring it would compare a colour that
            // is not in the picture.
            if (view->isHidden() || view->alpha() < 0.05)
                return;
            // Rich text carries its colours in its markup, not in the label's colour.
            if (auto label = std::dynamic_pointer_cast<ui::Label>(view); label && !label->text().empty() && !label->hasAttributedText()) {
                const ui::Rect part = label->frameInWindow();
                // A label smaller than 6 in either direction has too few pixels to measure, so it
                // is neither judged nor counted.
                if (part.width < 6 || part.height < 6)
                    return;
                const double ratio = tessaline::walk::textContrast(picture, *label, part);
                ++measured;
                // An EXPECT lets the visit go on, so one run reports every label that falls short.
                // The limit is the same 4.5 that the search segments must reach.
                EXPECT_GE(ratio, 4.5) << "style " << style << ": \"" << label->text() << "\" " << label->textColor().description();
            }
            for (const auto& subview : view->subviews())
                visit(subview);
        };
        visit(cell);
        EXPECT_GE(measured, 2) << "style " << style << ": the row's texts were not found";
    }
}

namespace {

// The comparisons are strict, so rectangles that only share an edge do not overlap: if one ends at
// x 100 and the other starts at x 100, the test 100 < 100 fails. A rectangle of zero width lying
// inside another still counts, so callers must rule out empty ones themselves.
bool overlaps(const ui::Rect& a, const ui::Rect& b)
{
    return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY();
}

// Every title of the segmented control drawn whole: its width in the type it is drawn in fits
// the segment's text rectangle, and the control lies inside the window, clear of the back button
// and of the bar's title.
void expectWholeTitles(ui::SegmentedControl& control, ui::NavigationBar& bar, ui::Window& window, const std::string& where)
{
    // On failure this leaves only the helper, not the calling test. It also protects the loop and
    // the later use of segment 1 from a control that has been built differently.
    ASSERT_EQ(control.segments().size(), 2u) << where;
    for (size_t index = 0; index < control.segments().size(); ++index) {
        // The font is asked for per segment because the chosen title is bold and therefore wider.
        // This is why the test calls the helper again after choosing the other segment.
        const ui::Font font = control.fontForSegment(index);
        const QFontMetricsF metrics(ui::paintedTextFont(font.pointSize, font.bold));
        const double needed = metrics.horizontalAdvance(QString::fromStdString(control.titleForSegmentAtIndex(index)));
        const ui::Rect text = control.textRectForSegment(index);
        const ui::Rect segment = control.rectForSegment(index);
        // No slack is given here: a title that needs 78.5 in a rectangle 78 wide is reported as
        // cut.
        EXPECT_LE(needed, text.width) << where << ": \"" << control.titleForSegmentAtIndex(index) << "\" is cut";
        EXPECT_GE(text.x, segment.x) << where << ": segment " << index;
        // The right edge is the sum of a position and a width, so 1e-9 absorbs the rounding of
        // that addition and nothing more.
        EXPECT_LE(text.maxX(), segment.maxX() + 1e-9) << where << ": segment " << index;
        EXPECT_GE(text.x, 0) << where << ": segment " << index;
        EXPECT_LE(text.maxX(), control.bounds().width + 1e-9) << where << ": segment " << index;
    }
    // From here on the rectangles are in window coordinates, unlike those in the loop, which are
    // relative to the control. Only in this form can they be compared with the bar's views.
    const ui::Rect frame = control.frameInWindow();
    const ui::Rect shown = window.rootView()->bounds();
    // Half a unit is allowed on the right and bottom: in a window 520 wide a right edge at 520.5
    // passes and one at 521 fails.
    EXPECT_TRUE(frame.x >= 0 && frame.maxX() <= shown.width + 0.5 && frame.y >= 0 && frame.maxY() <= shown.height + 0.5)
        << where << ": the control reaches out of the window";
    if (auto back = bar.backButton(); back && !back->isHidden()) {
        EXPECT_FALSE(overlaps(back->frameInWindow(), frame)) << where << ": the back button lies under the control";
    }
    // A title without width draws nothing, but overlaps() could still report it, so it is left
    // out.
    if (auto title = bar.titleLabel(); title && !title->isHidden() && title->frame().width > 0) {
        EXPECT_FALSE(overlaps(title->frameInWindow(), frame)) << where << ": the bar's title lies under the control";
    }
}

} // namespace

// A source opened from the manage tab shows "Categories" and "Source Info" above it; both titles
// show whole in every style, in a wide window and in a narrow one, before and after a click on
// the other segment.
TEST_F(ScreenWalk, TheSourceSegmentsShowTheirWholeTitlesAtEverySizeAndStyle)
{
    struct Size {
        double width, height;
    };
    for (std::uint64_t style = 0; style < 4; ++style) {
        for (const Size size : { Size { 1000, 720 }, Size { 520, 560 } }) {
            // The sizes are cut to whole numbers because std::to_string would write a double as
            // 1000.000000. The text then reads, for example, "style 2 at 520x560" and opens every
            // failure message.
            const std::string where = "style " + std::to_string(style) + " at " + std::to_string(int(size.width)) + "x" + std::to_string(int(size.height));
            start(style, size.width, size.height);
            auto manage = std::dynamic_pointer_cast<ManageViewController>(openTab(ZPTabBarController::kManageTab));
            ASSERT_TRUE(manage) << where;
            auto sources = manage->sourcesTableView();
            ASSERT_TRUE(ui::test::runUntil([&] { return sources->numberOfRowsInSection(0) > 0; })) << where;
            std::shared_ptr<ui::TableViewCell> row;
            // The source's position in the list is not assumed: rows are tried in order until one
            // is stored in row, which ends the loop.
            for (long index = 0; index < sources->numberOfRowsInSection(0) && !row; ++index) {
                // A row outside the visible part may have no cell, so each one is scrolled into
                // view and waited for before it is examined.
                sources->scrollToRowAtIndexPath({ 0, index }, ui::ScrollPosition::Middle, false);
                ASSERT_TRUE(ui::test::runUntil([&] { return sources->cellForRowAtIndexPath({ 0, index }) != nullptr; })) << where << ": row " << index;
                auto cell = std::dynamic_pointer_cast<SourcesCell>(sources->cellForRowAtIndexPath({ 0, index }));
                // The rows are told apart by their source location, not by the text they show. A
                // cell of another class gives a null pointer and is passed over.
                if (cell && cell->sourceLocation == kSource)
                    row = cell;
            }
            ASSERT_TRUE(row) << where << ": the walk's source is not listed";
            ui::test::tap(*row);
            ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<SegmentedViewController>(navigation->topViewController()) != nullptr; }))
                << where;
            // The wait above ended only when the top controller had this type, so the cast needs
            // no further test.
            auto container = std::static_pointer_cast<SegmentedViewController>(navigation->topViewController());
            // The control, the back button and the title move while the screen slides in, so their
            // rectangles mean something only after the transition.
            ASSERT_TRUE(tessaline::test::runUntilTransitionsEnded()) << where;
            auto control = container->viewSelector();
            ASSERT_TRUE(ui::test::runUntil([&] { return control && control->isVisibleOnScreen(); })) << where;
            ASSERT_TRUE(control && control->isVisibleOnScreen()) << where;
            auto bar = navigation->navigationBar();
            expectWholeTitles(*control, *bar, *delegate->window, where);
            if (std::getenv("TESSALINE_SNAPSHOT_DIR"))
                ui::snapshot(*delegate->window->rootView(), "source-segments-" + std::to_string(style) + "-" + std::to_string(int(size.width)) + ".png");

            // A click on the second title shows the source's information; its title is bold now.
            const ui::Rect second = control->textRectForSegment(1);
            // Here the point is relative to the control, because textRectForSegment answers in the
            // control's own coordinates; the window position must not be added.
            ui::test::tapAt(*control, { second.x + second.width / 2, second.y + second.height / 2 });
            EXPECT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<SourceViewController>(container->activeViewController()) != nullptr; }))
                << where;
            EXPECT_TRUE(ui::test::runUntil([&] { return control->selectedSegmentIndex() == 1; })) << where;
            EXPECT_TRUE(tessaline::test::runUntilTransitionsEnded()) << where;
            // Checked once more after the transitions, because a selection that jumped back while
            // the content changed would have passed the wait above.
            EXPECT_EQ(control->selectedSegmentIndex(), 1) << where;
            expectWholeTitles(*control, *bar, *delegate->window, where + ", second segment chosen");
        }
    }
}

TEST_F(ScreenWalk, TheSearchModeSegmentsReadInEveryStyle)
{
    for (std::uint64_t style = 0; style < 4; ++style) {
        const std::string where = "style " + std::to_string(style);
        start(style, 1000, 720);
        auto search = std::dynamic_pointer_cast<SearchViewController>(openTab(ZPTabBarController::kSearchTab));
        ASSERT_TRUE(search) << where;
        auto control = search->searchQueryControl();
        ASSERT_TRUE(control && control->isVisibleOnScreen()) << where;
        // The second segment is chosen first and then the first, so each title is measured both
        // while chosen and while not. That gives four measurements per style and sixteen in the
        // whole test.
        for (size_t segment : { size_t(1), size_t(0) }) {
            // Chosen with a click, as a person chooses it.
            const ui::Rect text = control->textRectForSegment(segment);
            ui::test::tapAt(*control, { text.x + text.width / 2, text.y + text.height / 2 });
            ASSERT_TRUE(ui::test::runUntil([&] { return control->selectedSegmentIndex() == long(segment); })) << where;
            // The selected index can change before the control has been redrawn, so pending work
            // is run before the picture is taken; otherwise the picture could still show the
            // previous choice.
            ASSERT_TRUE(tessaline::test::runQueuedWork()) << where;
            ASSERT_EQ(control->selectedSegmentIndex(), long(segment)) << where;
            const QImage picture = walk::windowPicture(*delegate->window);
            const ui::Rect frame = control->frameInWindow();
            const ui::Color tint = control->tintColor();
            // Both titles are expected in the control's tint, so this one colour is compared with
            // whatever lies behind each of them.
            const QColor title = QColor::fromRgbF(float(tint.red), float(tint.green), float(tint.blue));
            // The chosen title on its pill and the other on the control.
            for (size_t shown = 0; shown < control->segments().size(); ++shown) {
                // Both titles are measured after each click, since the chosen one and the other
                // lie on different backgrounds.
                const ui::Rect place = control->textRectForSegment(shown);
                // The text rectangle is relative to the control and the picture covers the window,
                // so the control's origin is added. The fractions are dropped: 120.5 plus 10.25
                // gives pixel 130.
                const QRect area(int(frame.x + place.x), int(frame.y + place.y), int(place.width), int(place.height));
                const QColor behind = walk::colourBehindText(picture, area, title);
                // An invalid colour means that no background was found in the area. Stopping here
                // keeps the contrast from being worked out against a colour that does not exist.
                ASSERT_TRUE(behind.isValid()) << where;
                EXPECT_GE(walk::colourContrast(title, behind), 4.5) << where << ", segment " << segment << " chosen, title " << shown << ": "
                                                                    << title.name().toStdString() << " on " << behind.name().toStdString();
            }
        }
    }
}
