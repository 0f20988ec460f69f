// The package row, the package list in its cases and sorts, the wishlist and the installed files,
// driven on the offscreen platform against a seeded store.

#include "support/HeldStep.h"
#include "support/app/AppTestSupport.h"
#include "support/app/Packages.h"
#include "support/DatabaseStore.h"
#include "support/TemporaryFolder.h"

#include "details/package/PackageDetailsViewController.h"
#include "app/queue/PackagesConfirmationViewController.h"
#include "shell/tabbar/PlaceholderViewController.h"
#include "shell/ZPTessaline.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/compatibility/TweakCompatibilityManager.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "details/web/WebDepictionViewController.h"
#include "manage/InstalledFilesViewController.h"
#include "kit/cells/CompatibilityColors.h"
#include "kit/cells/PackageCell.h"
#include "manage/PackagesTableViewController.h"
#include "manage/PackagesWishlistViewController.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Gesture.h"
#include "platform/ui/Harness.h"

#include <QDateTime>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

using namespace tessaline;

namespace {

// A package names its source by location alone, and a ZPRSource row with the same location
// supplies the name and the depiction setting. These two strings are therefore the join key in the
// seeded data, and they are also the section titles expected when the installed list is sorted by
// source.
const char* kSourceA = "https://a.example/";
const char* kSourceWeb = "https://web.example/";

using tessaline::test::makePackage;

// Builds the section title expected for an install time: seconds become milliseconds (1700000000
// gives 1700000000000) and are printed in the machine's local time zone. Expected titles are
// computed here rather than written out, because a fixed string would match in one time zone and
// fail in another.
std::string formatted(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000)).toString("dd-MM-yyyy HH:mm:ss").toStdString();
}

// Gives each test a new store file with the same packages and sources, plus an application
// delegate. The folder is declared first, so it is destroyed last, after the store, delegate and
// navigation stack have let go of what they hold. Tests that need more packages write them before
// showing a list.
class PackageList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The preferences are a shared instance that outlives a single test, and several tests
        // leave another sort or display choice behind. They are reset here, and the sort is put
        // back to Name below, so that the result does not depend on which test ran before.
        tessaline::test::resetScreenPreferences();
        store = tessaline::test::openDatabaseStore(folder.file("default.store"));
        ASSERT_TRUE(store);
        // Lookups such as ZPRPackage::objectForPrimaryKey take no store argument, so the seeded
        // store has to be the default one before a screen or a test asks for a package.
        ObjectStore::setDefaultStore(store);
        TessalinePersistentPreferences::sharedInstance().setValue("SortInstalledPackagesBy", Value(std::string("Name")));

        // "apple" and "Apple" share the initial A; banana is queued for a downgrade; cherry does
        // not work on this system; "cy+" packages are never listed.
        ZPRPackage apple = makePackage("apple", "apple");
        apple.isInstalled = true;
        apple.installedVersion = "1.0";
        apple.installDate = Date { 1700000000 };
        apple.category = "Tweaks";
        apple.sourceLocation = kSourceA;
        apple.subcategory = "Widgets";
        // apple2 is the package with gaps: no category, no source and no maintainer, so it lands
        // under "Unknown" in each of the three field sorts. It is also the only one marked as
        // updated and as purchased, which makes it the single expected row of those two lists.
        ZPRPackage apple2 = makePackage("apple2", "Apple");
        apple2.isUpdated = true;
        apple2.isPaidThroughSileo = true;
        apple2.isInstalled = true;
        apple2.installedVersion = "2.0";
        apple2.installDate = Date { 1700000500 };
        apple2.maintainer = std::nullopt;
        // banana carries three different versions, so a test can tell which one a row has picked:
        // 1.0 is installed, 1.1 is on offer and 0.9 is the queued target. Plain rows show 1.0, the
        // wishlist shows 1.1, and the queue confirmation shows 1.0 followed by 0.9.
        ZPRPackage banana = makePackage("banana", "banana");
        banana.isInstalled = true;
        banana.installedVersion = "1.0";
        banana.version = "1.1";
        banana.installDate = Date { 1700100000 };
        banana.isInTheQueue = true;
        banana.queueOperation = ZPQueueOperationDowngrade;
        banana.queuedVersion = "0.9";
        banana.maintainer = "Zed Packager";
        banana.category = "Themes";
        banana.sourceLocation = kSourceWeb;
        banana.website = "https://web.example/banana";
        ZPRPackage cherry = makePackage("cherry", "cherry");
        // Status 1 is what the tests' own query, tweakCompatibleStatus != 1, filters out. cherry
        // shares the category Tweaks with apple, so a category list that forgot this filter would
        // return two packages instead of one.
        cherry.tweakCompatibleStatus = 1;
        cherry.category = "Tweaks";
        // Marked as installed, so only its prefix can keep it out of the installed list, where the
        // tests count three packages. The list of all packages does show it: it is the one row
        // expected there under C.
        ZPRPackage hidden = makePackage("cy+hidden", "cy+hidden");
        hidden.isInstalled = true;
        ZPRSource source;
        source.location = kSourceA;
        source.name = "Source A";
        ZPRSource web;
        web.location = kSourceWeb;
        web.name = "Web Source";
        // This flag sends a click on banana to the web depiction at the package's website. Source
        // A leaves it unset, and apple2 has no source at all, so the selection test can compare
        // both routes within one list.
        web.seeOriginalDepictions = true;
        // The result of write tests as false when the transaction went through, which is why the
        // tests wrap each write in ASSERT_FALSE. A failed seed stops SetUp here, and the test body
        // is then not run.
        ASSERT_FALSE(store->write([&](WriteTransaction& write) {
            for (const auto& package : { apple, apple2, banana, cherry, hidden })
                write.add(package);
            write.add(source);
            write.add(web);
        }));

        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
    }
    void TearDown() override
    {
        // The application is ended while the seeded store is still the default one, so a screen
        // that looks something up on its way out still finds it. Swapping these two calls would
        // take the store away first.
        tessaline::test::endApplication(delegate);
        ObjectStore::setDefaultStore(nullptr);
    }

    // The list in a navigation stack in the delegate's visible window.
    std::shared_ptr<PackagesTableViewController> show(const std::string& category, std::function<void(PackagesTableViewController&)> configure = nullptr)
    {
        auto list = std::make_shared<PackagesTableViewController>();
        list->setTitle("Packages");
        list->setCategory(category);
        if (configure)
            configure(*list);
        // The placeholder at the bottom of the stack gives the list something to go back to. Tests
        // recognise a completed return by a stack size of 1.
        navigation = ui::NavigationController::withRoot(std::make_shared<PlaceholderViewController>("Root", "root"));
        delegate->window = std::make_shared<ui::Window>();
        delegate->window->setRootViewController(navigation);
        delegate->window->makeKeyAndVisible();
        navigation->pushViewController(list, false);
        // Shown, and the window has the keyboard and the mouse (the platform activates it in its
        // own time).
        EXPECT_TRUE(ui::test::runUntil([&] {
            // The three conditions cover different delays: layout and display, activation by the
            // platform, and rows that may be prepared on another thread. Reading sections before
            // the last one holds could find an empty list. A timeout is reported as a failure, but
            // the list is still returned.
            return list->view()->isVisibleOnScreen() && delegate->window->rootView()->widget()->isActiveWindow() && !list->isPreparingRows();
        })) << "the list never showed";
        return list;
    }

    std::vector<std::string> rowsOf(const PackagesTableViewController& list, const std::string& key) { return list.identifiersInSection(key); }

    tessaline::test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
    std::shared_ptr<ZPTessaline> delegate;
    std::shared_ptr<ui::NavigationController> navigation;
};

} // namespace

// Checks the default name sort and then switches to install date through the real sheet. Both
// names beginning with a or A share section A, so three packages make two sections, and the index
// strip repeats the section keys.
TEST_F(PackageList, InstalledListSectionsByInitialAndByInstallDate)
{
    auto list = show(kCategorySpecial_InstalledPackages);
    EXPECT_EQ(list->sections(), (std::vector<std::string> { "A", "B" }));
    EXPECT_EQ(rowsOf(*list, "A").size(), 2u);
    EXPECT_EQ(rowsOf(*list, "B"), (std::vector<std::string> { "banana" }));
    ASSERT_TRUE(list->indexTitles());
    EXPECT_EQ(*list->indexTitles(), (std::vector<std::string> { "A", "B" }));
    EXPECT_EQ(list->tableView()->sectionIndexTitles(), (std::vector<std::string> { "A", "B" }));
    EXPECT_EQ(list->tableView()->numberOfSections(), 2);
    EXPECT_EQ(list->tableView()->numberOfRowsInSection(0), 2);
    EXPECT_EQ(*list->titleForHeaderInSection(*list->tableView(), 1), "B");

    // The sort sheet offers the install date on the installed list; choosing it sections by
    // install time, newest first.
    // The bar's sort button (a picture, no title).
    ASSERT_EQ(navigation->navigationBar()->rightButtons().size(), 1u);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*navigation->navigationBar()->rightButtons().front()));
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->presentedViewController() != nullptr; }));
    auto sheet = std::dynamic_pointer_cast<ui::AlertController>(navigation->presentedViewController());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), "Sort Installed Packages");
    EXPECT_EQ(sheet->message(), "How do you want to sort your installed packages:");
    std::vector<std::string> titles;
    for (const auto& action : sheet->actions())
        titles.push_back(action.title);
    EXPECT_EQ(titles, (std::vector<std::string> { "Category", "Install date", "Maintainer", "Name", "Source", "Cancel" }));
    ASSERT_TRUE(tessaline::test::clickAlertAction(*sheet, "Install date"));
    // A choice has two effects that end independently: the sheet is dismissed and the rows are
    // prepared again. Both must be over before the sections are read, or the old initials could
    // still be there.
    ASSERT_TRUE(ui::test::runUntil([&] { return !navigation->presentedViewController() && !list->isPreparingRows(); }));
    // Each distinct install time makes a section of its own. The times are banana 1700100000,
    // apple2 1700000500 and apple 1700000000, so the 500 seconds between the last two are enough
    // to keep them apart, and newest first puts banana at the top.
    EXPECT_EQ(list->sections(), (std::vector<std::string> { formatted(1700100000), formatted(1700000500), formatted(1700000000) }));
    EXPECT_FALSE(list->indexTitles());

    // The same preference sorts every other list by name, and their sheet has no install date.
    auto all = show(kCategorySpecial_AllPackages);
    EXPECT_EQ(all->sections(), (std::vector<std::string> { "A", "B", "C" }));
    EXPECT_EQ(rowsOf(*all, "C"), (std::vector<std::string> { "cy+hidden" })) << "the incompatible cherry is left out";
}

// Runs the three field sorts over the same three installed packages. Unknown comes last by rule
// and not by alphabet: in the maintainer sort it follows "Zed Packager". The source sort uses the
// location as its key, not the source's display name.
TEST_F(PackageList, SortingByAFieldKeepsPackagesWithoutItUnderUnknown)
{
    struct Row {
        const char* preference;
        std::vector<std::string> sections;
        std::vector<std::string> unknown;
    };
    const Row rows[] = {
        { "Category", { "Themes", "Tweaks", "Unknown" }, { "apple2" } },
        { "Maintainer", { "Ann Maker", "Zed Packager", "Unknown" }, { "apple2" } },
        { "Source", { kSourceA, kSourceWeb, "Unknown" }, { "apple2" } },
    };
    for (const Row& row : rows) {
        // Set before the list is built, so its first preparation already uses this sort and no
        // rebuild has to be asked for.
        TessalinePersistentPreferences::sharedInstance().setValue("SortInstalledPackagesBy", Value(std::string(row.preference)));
        auto list = show(kCategorySpecial_InstalledPackages);
        EXPECT_EQ(list->sections(), row.sections) << row.preference;
        EXPECT_EQ(rowsOf(*list, "Unknown"), row.unknown) << row.preference;
        long total = 0;
        for (long section = 0; section < list->tableView()->numberOfSections(); ++section)
            total += list->tableView()->numberOfRowsInSection(section);
        EXPECT_EQ(total, 3) << row.preference << ": every installed package is listed";
    }
}

// Each row sets up one combination of category, subcategory, source and search, and names the
// identifiers that must come back, in order. An unset optional means the setter is not called at
// all, which is different from passing an empty string.
TEST_F(PackageList, QueriesOfTheCases)
{
    struct Row {
        const char* name;
        std::string category;
        std::optional<std::string> subcategory;
        std::optional<std::string> location;
        std::optional<std::string> search;
        std::vector<std::string> identifiers;
    };
    // Filters add up: Themes within Source A is empty because the only themed package, banana,
    // belongs to the other source, and apple2 has no source, so the purchased list of Source A is
    // empty too. Searching "an" finds banana by name and leaves out apple, although its maintainer
    // is Ann Maker. "packager" is in no package name, so the maintainer Zed Packager counts. The
    // last search holds quotes and a percent sign, which must act as plain text.
    const Row rows[] = {
        // A category alone lists that category, not the install queue.
        { "category", "Tweaks", std::nullopt, std::nullopt, std::nullopt, { "apple" } },
        { "source, all", kCategorySpecial_SourcePackages, "All Packages", kSourceWeb, std::nullopt, { "banana" } },
        { "source, category", kCategorySpecial_SourcePackages, "Tweaks", kSourceA, std::nullopt, { "apple" } },
        { "source, no category", kCategorySpecial_SourcePackages, std::nullopt, kSourceWeb, std::nullopt, { "banana" } },
        { "category and subcategory", "Tweaks", "Widgets", std::nullopt, std::nullopt, { "apple" } },
        { "updated", kCategorySpecial_UpdatedPackages, std::nullopt, std::nullopt, std::nullopt, { "apple2" } },
        { "purchased", kCategorySpecial_SileoPackages, std::nullopt, std::nullopt, std::nullopt, { "apple2" } },
        { "purchased of a source", kCategorySpecial_SileoPackages, std::nullopt, kSourceA, std::nullopt, {} },
        { "source, other category", kCategorySpecial_SourcePackages, "Themes", kSourceA, std::nullopt, {} },
        // Names win over maintainers; a maintainer counts when no name matches.
        { "search by name", kCategorySpecial_Search, std::nullopt, std::nullopt, "an", { "banana" } },
        { "search by maintainer", kCategorySpecial_Search, std::nullopt, std::nullopt, "packager", { "banana" } },
        { "search hides cy+", kCategorySpecial_Search, std::nullopt, std::nullopt, "hidden", {} },
        { "search <markup>", kCategorySpecial_Search, std::nullopt, std::nullopt, "<b>'\"%", {} },
    };
    for (const Row& row : rows) {
        auto list = show(row.category, [&](PackagesTableViewController& screen) {
            if (row.subcategory)
                screen.setSubcategory(*row.subcategory);
            if (row.location)
                screen.setSourceLocation(*row.location);
            if (row.search)
                screen.setSearch(*row.search);
        });
        // The sections are flattened in the order shown, so the comparison covers order as well as
        // content. A list without matches has no sections and yields an empty vector, which equals
        // the empty expectation.
        std::vector<std::string> listed;
        for (const auto& key : list->sections())
            for (const auto& identifier : rowsOf(*list, key))
                listed.push_back(identifier);
        EXPECT_EQ(listed, row.identifiers) << row.name;
    }
}

// Follows a queue change along two paths: the swiped row, which must change within the tap, and an
// unrelated cell, which learns of it only by notification. The second half queues a package by the
// same swipe, to check that the button's title and action follow the stored state.
TEST_F(PackageList, RemoveSwipeUnqueuesAndEveryRowOfThePackageFollows)
{
    auto list = show(kCategorySpecial_InstalledPackages);
    auto table = list->tableView();
    // An index path is { section, row }. With the name sort, section 1 is B, and banana is its
    // only row.
    auto row = std::dynamic_pointer_cast<PackageCell>(table->cellForRowAtIndexPath({ 1, 0 }));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->nameLbl()->text(), "banana");
    EXPECT_EQ(row->queueingIconName(), "downgrade");
    EXPECT_EQ(row->descriptionLblTrailingConstraint(), PackageCell::kDescriptionTrailingWithMark);

    // Another row of the same package elsewhere (another list, a browsing screen).
    auto other = std::make_shared<PackageCell>();
    other->updateWithPackage(*ZPRPackage::objectForPrimaryKey(Value("banana")));
    other->updateQueuingIconWithPackage(*ZPRPackage::objectForPrimaryKey(Value("banana")));
    EXPECT_EQ(other->queueingIconName(), "downgrade");

    ASSERT_TRUE(tessaline::test::swipeRow(*table, { 1, 0 }));
    ASSERT_EQ(table->swipeActionButtons().size(), 1u);
    EXPECT_EQ(table->swipeActionButtons()[0]->currentTitle(), "Remove");
    ui::test::tap(*table->swipeActionButtons()[0]);
    // The package is read from the store again, because the tap changes the stored record. The
    // check comes straight after the tap, without running the event loop, so the write has to be
    // finished by then. banana stays installed, and its mark therefore goes back to "installed"
    // rather than vanishing.
    EXPECT_FALSE(ZPRPackage::objectForPrimaryKey(Value("banana"))->isInTheQueue.value_or(false));
    EXPECT_EQ(row->queueingIconName(), "installed") << "the row's mark changes at once";
    EXPECT_TRUE(ui::test::runUntil([&] { return other->queueingIconName() == "installed"; })) << "the other row hears of it";

    // Not queued now: the row offers "Queue", which marks it through the delegate.
    ASSERT_TRUE(tessaline::test::swipeRow(*table, { 0, 0 }));
    EXPECT_EQ(table->swipeActionButtons()[0]->currentTitle(), "Queue");
    ui::test::tap(*table->swipeActionButtons()[0]);
    // The cell is fetched again after the tap, in case the table has replaced it, and its own
    // identifier is used to look up the package that was queued.
    auto first = table->cellForRowAtIndexPath({ 0, 0 });
    const auto queued = ZPRPackage::objectForPrimaryKey(Value(std::static_pointer_cast<PackageCell>(first)->packageIdentifier()));
    EXPECT_TRUE(queued->isInTheQueue.value_or(false));
    // Apple has an update: the delegate queues the upgrade, and the row shows that mark.
    EXPECT_EQ(queued->queueOperation.value_or(0), ZPQueueOperationUpgrade);
    EXPECT_EQ(std::static_pointer_cast<PackageCell>(first)->queueingIconName(), "upgrade");
}

TEST_F(PackageList, SelectionOpensDetailsOrTheWebDepictionBySource)
{
    auto list = show(kCategorySpecial_InstalledPackages);
    const auto first = list->packageAtIndexPath({ 0, 0 });
    ASSERT_TRUE(first);
    // The wait is needed because the click is handled through the event loop before a new screen
    // is on top. A failed ASSERT_TRUE in here leaves the lambda only, so the checks after each
    // call must still cope with the list being on top.
    auto clickRow = [&](ui::IndexPath path) {
        auto cell = list->tableView()->cellForRowAtIndexPath(path);
        ASSERT_TRUE(cell);
        ui::test::tap(*cell);
        EXPECT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != list; }));
    };
    clickRow({ 0, 0 });
    auto details = std::dynamic_pointer_cast<PackageDetailsViewController>(navigation->topViewController());
    ASSERT_TRUE(details) << "a package without a source opens the details screen";
    EXPECT_EQ(details->title(), *first->name);
    EXPECT_EQ(details->packageIdentifier(), first->identifier);
    navigation->popViewControllerAnimated(false);
    // The list must be back on screen before the next click, otherwise the click would go to a
    // view that is not shown.
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() == list && list->view()->isVisibleOnScreen(); }));
    clickRow({ 1, 0 });
    auto web = std::dynamic_pointer_cast<WebDepictionViewController>(navigation->topViewController());
    ASSERT_TRUE(web);
    EXPECT_EQ(web->websiteURL(), "https://web.example/banana");
    EXPECT_EQ(web->packageIdentifier(), "banana");

    // A rightward swipe over the list goes back.
    navigation->popViewControllerAnimated(false);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() == list && list->view()->isVisibleOnScreen(); }));
    ASSERT_EQ(navigation->topViewController(), list);
    // The recogniser is found by its name, because the table may carry others, such as those for
    // scrolling or row swipes. The name is thus part of what the test relies on.
    std::shared_ptr<ui::GestureRecognizer> backSwipe;
    for (const auto& recognizer : list->tableView()->gestureRecognizers())
        if (recognizer->name == "backSwipe")
            backSwipe = recognizer;
    ASSERT_TRUE(backSwipe);
    EXPECT_EQ(std::static_pointer_cast<ui::SwipeGestureRecognizer>(backSwipe)->direction(), ui::SwipeDirection::Right);
    // The mouse dragged rightwards from the list's left edge.
    ui::test::drag(*list->tableView(), { 4, 20 }, { 220, 0 });
    EXPECT_TRUE(ui::test::runUntil([&] { return navigation->viewControllers().size() == 1; }));

    // A mouse dragged to the right over the rows goes back the same way, and opens no row.
    navigation->pushViewController(list, false);
    ASSERT_TRUE(ui::test::runUntil([&] { return list->view()->isVisibleOnScreen(); }));
    ASSERT_EQ(navigation->viewControllers().size(), 2u);
    ui::test::drag(*list->tableView(), { 20, 60 }, { 220, 0 });
    EXPECT_TRUE(ui::test::runUntil([&] { return navigation->viewControllers().size() == 1; }));
}

TEST_F(PackageList, ADragLetGoWithoutMomentumRunsTheHeldRebuild)
{
    // Sixty extra rows make the table taller than its window, so that a drag really scrolls it.
    // Numbering from 100 keeps every number at three digits, so that alphabetical and numerical
    // order agree.
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        for (int i = 0; i < 60; ++i)
            write.add(makePackage("filler" + std::to_string(100 + i), "Filler " + std::to_string(100 + i)));
    }));
    auto list = show(kCategorySpecial_AllPackages);
    auto table = list->tableView();
    const int before = list->rebuildCount();
    // The touch moves 100 points upwards, from y 300 to y 200, which is enough for the list to
    // count as scrolling. From here on a rebuild would pull rows away under the finger, so it has
    // to be held.
    table->touchesBegan({ 100, 300 });
    table->touchesMoved({ 100, 200 });
    ASSERT_TRUE(list->isScrolling());
    // Two separate requests arrive during the drag, one by notification and one by direct call.
    // They must merge into a single pending rebuild, which is why the count ends at before + 1 and
    // not before + 2.
    NotificationCenter::defaultCenter().post(ZPRSourceUpdatedNotification);
    list->rebuildCache();
    EXPECT_EQ(list->rebuildCount(), before) << "nothing is rebuilt during the drag";
    EXPECT_TRUE(list->needCacheRebuild());
    // The touch ends where the last move left it, so nothing carries the scroll on. The held
    // rebuild has to be started by the end of the drag itself, as no later scroll event would come
    // to release it.
    table->touchesEnded({ 100, 200 }, true);
    EXPECT_FALSE(list->isScrolling());
    EXPECT_EQ(list->rebuildCount(), before + 1) << "the held rebuild runs once when the drag ends";

    // A sort choice after that is not blocked either.
    TessalinePersistentPreferences::sharedInstance().setValue("SortInstalledPackagesBy", Value(std::string("Maintainer")));
    list->rebuildCache();
    ASSERT_TRUE(ui::test::runUntil([&] { return !list->isPreparingRows(); }));
    EXPECT_EQ(list->sections().front(), "Ann Maker");
}

// Drives the cell directly, without a table. It first turns on one display preference at a time,
// then checks source names, versions and queue marks on a single cell that is reused, so a value
// left over from an earlier step would be noticed.
TEST_F(PackageList, RowFollowsTheDisplayPreferences)
{
    const auto apple = *ZPRPackage::objectForPrimaryKey(Value("apple"));
    const auto apple2 = *ZPRPackage::objectForPrimaryKey(Value("apple2"));
    // The stranger is never written to the store. The cell works from the object it is handed, and
    // only the source is looked up, which finds nothing for this location.
    ZPRPackage stranger = makePackage("stranger", "<b>Stranger</b>");
    stranger.sourceLocation = "https://nowhere.example/";
    // A null preference stands for the defaults: the version, maintainer, description and
    // compatibility dot are all visible. The other rows each switch one thing and check only that.
    struct Row {
        const char* preference;
        std::function<void(PackageCell&)> check;
    };
    const Row rows[] = {
        { nullptr, [](PackageCell& cell) {
             EXPECT_FALSE(cell.versionLbl()->isHidden());
             EXPECT_EQ(cell.versionLbl()->text(), "1.0");
             EXPECT_EQ(cell.subinfoLbl()->text(), "Ann Maker");
             EXPECT_FALSE(cell.descriptionLbl()->isHidden());
             // A 70-point row has room for one line of description; it ends in an ellipsis.
             EXPECT_EQ(cell.descriptionLbl()->numberOfLines(), 1);
             EXPECT_FALSE(cell.compatibilityView()->isHidden());
         } },
        { "HidePackageVersion", [](PackageCell& cell) { EXPECT_TRUE(cell.versionLbl()->isHidden()); } },
        { "HidePackageDescription", [](PackageCell& cell) { EXPECT_TRUE(cell.descriptionLbl()->isHidden()); } },
        { "HidePackageTweakCompatibleIndicator", [](PackageCell& cell) { EXPECT_TRUE(cell.compatibilityView()->isHidden()); } },
        { "ReplacePackageMaintainerWithSourceName", [](PackageCell& cell) { EXPECT_EQ(cell.subinfoLbl()->text(), "Source A"); } },
    };
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    for (const Row& row : rows) {
        if (row.preference)
            preferences.setValue(row.preference, Value(true));
        // The preference is set before the cell is filled, since filling is when it takes effect.
        // Each row gets a new cell, so that a label hidden for one preference cannot be carried
        // into the next check.
        auto cell = std::make_shared<PackageCell>();
        cell->updateWithPackage(apple);
        cell->updateQueuingIconWithPackage(apple);
        cell->updateConpatibilityIndicatorWithPackageIdentifier("apple", "1.0");
        row.check(*cell);
        // Turned off again at once, so that every row is tested with one preference on. The checks
        // use EXPECT, which does not return early, so this line is reached even after a failure.
        if (row.preference)
            preferences.setValue(row.preference, Value(false));
    }
    // The dot takes the compatibility colour of the identifier and version.
    auto cell = std::make_shared<PackageCell>();
    cell->updateConpatibilityIndicatorWithPackageIdentifier("apple", "1.0");
    EXPECT_EQ(cell->compatibilityView()->backgroundColor(), compatibilityColorForBundle("apple", "1.0"));

    // Source names: "Unknown" without a location, empty for a location no source has; markup
    // in a name stays text.
    preferences.setValue("ReplacePackageMaintainerWithSourceName", Value(true));
    // apple2 has no location, so the cell can say that the source is unknown. The stranger does
    // have one, but no source matches it, and the text is then left empty.
    cell->updateWithPackage(apple2);
    EXPECT_EQ(cell->subinfoLbl()->text(), "Unknown");
    cell->updateWithPackage(stranger);
    EXPECT_EQ(cell->subinfoLbl()->text(), "");
    EXPECT_EQ(cell->nameLbl()->text(), "<b>Stranger</b>");
    EXPECT_FALSE(cell->nameLbl()->hasAttributedText());
    preferences.setValue("ReplacePackageMaintainerWithSourceName", Value(false));

    // A queued downgrade shows its target version only when asked for.
    const auto banana = *ZPRPackage::objectForPrimaryKey(Value("banana"));
    // Two calls on the same cell and package give two answers: this one shows the queued target
    // 0.9, while the ordinary update puts the installed 1.0 back. A screen that wants the target
    // must therefore make this call after updateWithPackage.
    cell->updateVersionLabelShowingDowngradeIfNeededForPackage(banana);
    EXPECT_EQ(cell->versionLbl()->text(), "0.9");
    cell->updateWithPackage(banana);
    EXPECT_EQ(cell->versionLbl()->text(), "1.0");

    // Marks: operation, image and tint; no mark gives the description its room back.
    struct Mark {
        std::uint64_t operation;
        const char* image;
        ui::Color tint;
    };
    const Mark marks[] = {
        { 1, "install", ui::Color::rgb(0.204, 0.78, 0.349) },
        { 2, "uninstall", ui::Color::rgb(1.0, 0.231, 0.188) },
        { 3, "upgrade", ui::Color::rgb(0.0, 0.478, 1.0) },
        { 4, "downgrade", ui::Color::rgb(1.0, 0.584, 0.0) },
        { 5, "reinstall", ui::Color::rgb(0.686, 0.322, 0.871) },
    };
    for (const Mark& mark : marks) {
        cell->updateQueuingIconWithOperation(mark.operation);
        EXPECT_EQ(cell->queueingIconName(), mark.image);
        EXPECT_EQ(cell->installOrQueueStatusImageView()->tintColor(), mark.tint) << mark.image;
        EXPECT_FALSE(cell->installOrQueueStatusImageView()->isHidden());
        EXPECT_EQ(cell->descriptionLblTrailingConstraint(), 51);
    }
    // No mark belongs to operation 9. The cell still shows the reinstall mark from the loop, so
    // this also proves that an unknown operation clears the old picture and returns the trailing
    // space from 51 to 0.
    cell->updateQueuingIconWithOperation(9);
    EXPECT_TRUE(cell->installOrQueueStatusImageView()->isHidden());
    EXPECT_EQ(cell->descriptionLblTrailingConstraint(), 0);
}

// A cell handed a second package must drop its subscription to the first. Otherwise, once rows are
// reused while scrolling, a change to one package would repaint the row of another.
TEST_F(PackageList, AReusedRowFollowsOnlyItsCurrentPackage)
{
    auto cell = std::make_shared<PackageCell>();
    cell->updateWithPackage(*ZPRPackage::objectForPrimaryKey(Value("apple")));
    cell->updateWithPackage(*ZPRPackage::objectForPrimaryKey(Value("apple2")));
    cell->updateQueuingIconWithPackage(*ZPRPackage::objectForPrimaryKey(Value("apple2")));
    EXPECT_EQ(cell->queueingIconName(), "installed");
    ZPRPackages::sharedPackages().setPackage("apple", true, std::nullopt, ZPQueueOperationUninstall);
    NotificationCenter::defaultCenter().post(ZPUpdateQueueStateNotificationName("apple"));
    // The absence of a reaction can only be checked after the event loop has had time to deliver
    // one. Without this pause the expectation would hold even for a cell that still followed
    // apple. The same steps with apple2 below show that the notification does reach the cell.
    ui::test::runFor(0.05);
    EXPECT_EQ(cell->queueingIconName(), "installed") << "the earlier package's change is not followed";
    ZPRPackages::sharedPackages().setPackage("apple2", true, std::nullopt, ZPQueueOperationUninstall);
    NotificationCenter::defaultCenter().post(ZPUpdateQueueStateNotificationName("apple2"));
    EXPECT_TRUE(ui::test::runUntil([&] { return cell->queueingIconName() == "uninstall"; }));
}

// Takes the wishlist through three states: empty, where closing the alert also leaves the screen;
// filled with two packages; and one package shorter after a change made while another screen
// covered it.
TEST_F(PackageList, WishlistEmptyAlertAndAvailableVersions)
{
    navigation = ui::NavigationController::withRoot(std::make_shared<PlaceholderViewController>("Root", "root"));
    auto window = std::make_shared<ui::Window>();
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
    auto wishlist = std::make_shared<PackagesWishlistViewController>();
    navigation->pushViewController(wishlist, false);
    std::shared_ptr<ui::AlertController> alert;
    // The assignment inside the condition is intended: each pass stores the presented alert, if
    // there is one, so that it can be used after the wait ends.
    ASSERT_TRUE(ui::test::runUntil([&] { return (alert = std::dynamic_pointer_cast<ui::AlertController>(navigation->presentedViewController())) != nullptr; }));
    EXPECT_EQ(alert->title(), "Packages Wishlist");
    EXPECT_EQ(alert->message(), "There are no packages in your wishlist.");
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0].title, "Close");
    ui::test::tap(*alert->buttonForAction(0));
    // Both must be finished before the next wishlist is pushed: the alert gone, and the empty list
    // taken off the stack.
    EXPECT_TRUE(ui::test::runUntil([&] { return navigation->viewControllers().size() == 1 && !navigation->presentedViewController(); }));

    // An installed package on the wishlist shows the version that can be had.
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        write.update("ZPRPackage", Value("banana"), { { "isInWishlist", Value(true) } });
        write.update("ZPRPackage", Value("apple"), { { "isInWishlist", Value(true) } });
    }));
    wishlist = std::make_shared<PackagesWishlistViewController>();
    navigation->pushViewController(wishlist, false);
    EXPECT_TRUE(ui::test::runUntil([&] { return wishlist->view()->isVisibleOnScreen() && wishlist->wishlistTableView()->numberOfRowsInSection(0) == 2; }));
    ui::test::runFor(0.05); // no alert is to come: a moment for a wrong one to be presented
    EXPECT_EQ(wishlist->title(), "Wishlist");
    EXPECT_FALSE(navigation->presentedViewController());
    ASSERT_EQ(wishlist->wishlistTableView()->numberOfRowsInSection(0), 2);
    // Versions are gathered by package name, so the test does not depend on the order of the two
    // rows. Were banana missing, the lookup below would give an empty string and the expectation
    // would fail.
    std::map<std::string, std::string> versions;
    for (long row = 0; row < 2; ++row) {
        auto cell = std::dynamic_pointer_cast<PackageCell>(wishlist->wishlistTableView()->cellForRowAtIndexPath({ 0, row }));
        ASSERT_TRUE(cell);
        versions[cell->nameLbl()->text()] = cell->versionLbl()->text();
    }
    EXPECT_EQ(versions["banana"], "1.1");
    // The wishlist always opens the details screen, whatever the source asks for.
    for (long row = 0; row < 2; ++row) {
        // banana is the telling choice: its source asks for the original depiction, and the
        // installed list opens the web screen for it. The wishlist must open the details screen
        // all the same.
        auto cell = std::static_pointer_cast<PackageCell>(wishlist->wishlistTableView()->cellForRowAtIndexPath({ 0, row }));
        if (cell->packageIdentifier() == "banana")
            ui::test::tap(*cell);
    }
    EXPECT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<PackageDetailsViewController>(navigation->topViewController()) != nullptr; }));

    // Taken off the wishlist meanwhile: gone when the list is shown again.
    ASSERT_FALSE(store->write([&](WriteTransaction& write) { write.update("ZPRPackage", Value("banana"), { { "isInWishlist", Value(false) } }); }));
    navigation->popViewControllerAnimated(false);
    EXPECT_TRUE(ui::test::runUntil([&] { return wishlist->wishlistTableView()->numberOfRowsInSection(0) == 1; }));
    EXPECT_EQ(wishlist->wishlistTableView()->numberOfRowsInSection(0), 1);
}

// Tests first the text made from a path and then the whole screen, once for a package with a file
// list and once for an identifier the store does not know.
TEST_F(PackageList, InstalledFilesIndentByDepth)
{
    struct Row {
        const char* path;
        const char* text;
    };
    // The indent is one tab fewer than the number of slashes, and the text is the last non-empty
    // component with its slash. "/Library/Themes/Dark/Info.plist" has four slashes, hence three
    // tabs. A trailing slash counts too, so "/Library/Themes/" gets two tabs where the path
    // without it gets one. A path with no slash gives an empty text.
    const Row rows[] = {
        { "/.", "/." },
        { "/Library", "/Library" },
        { "/Library/Themes", "\t/Themes" },
        { "/Library/Themes/", "\t\t/Themes" },
        { "/Library/Themes/Dark/Info.plist", "\t\t\t/Info.plist" },
        { "", "" },
        { "relative", "" },
    };
    for (const Row& row : rows)
        EXPECT_EQ(InstalledFilesViewController::rowTextForPath(row.path), row.text) << row.path;

    // The empty path at the end is kept as a row with no text. The table must show six rows, so
    // row numbers keep matching positions in this vector.
    std::vector<std::string> files = { "/.", "/Library", "/Library/Themes", "/Library/Themes/Dark", "/Library/Themes/Dark/Info.plist", "" };
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        ZPRPackage package = *ZPRPackage::objectForPrimaryKey(Value("apple"));
        package.installedFiles = files;
        // The stored package is read first and written back whole with its file list added, so its
        // other fields keep their values.
        write.addOrUpdate(package);
    }));
    for (const char* identifier : { "apple", "nothing-here" }) {
        auto screen = std::make_shared<InstalledFilesViewController>();
        screen->setPackageIdentifier(identifier);
        navigation = ui::NavigationController::withRoot(screen);
        auto window = std::make_shared<ui::Window>();
        window->setRootViewController(navigation);
        window->makeKeyAndVisible();
        EXPECT_TRUE(ui::test::runUntil([&] { return screen->view()->isVisibleOnScreen(); }));
        EXPECT_EQ(screen->title(), "Installed Files");
        EXPECT_TRUE(screen->tasksProgressBar()->isHidden());
        auto table = screen->installedFilesTableView();
        if (std::string(identifier) == "nothing-here") {
            EXPECT_EQ(table->numberOfRowsInSection(0), 0);
            EXPECT_TRUE(screen->unavailableLabel()->isVisibleOnScreen());
            EXPECT_EQ(screen->unavailableLabel()->text(), "The list of installed files is not available.");
            continue;
        }
        EXPECT_FALSE(screen->unavailableLabel()->isVisibleOnScreen());
        ASSERT_EQ(table->numberOfRowsInSection(0), long(files.size()));
        auto palette = ZPPaletteManager::getActivePalette();
        for (long row = 0; row < long(files.size()); ++row) {
            auto cell = table->cellForRowAtIndexPath({ 0, row });
            ASSERT_TRUE(cell) << row;
            EXPECT_EQ(cell->textLabel()->text(), InstalledFilesViewController::rowTextForPath(files[size_t(row)]));
            EXPECT_EQ(cell->textLabel()->textColor(), palette->primaryTextColor());
            EXPECT_EQ(cell->backgroundColor(), palette->cellBackgroundColor());
        }
        EXPECT_TRUE(ui::snapshot(*window->rootView(), "installed-files.png"));
    }
}

// Only banana is queued in the seeded store, so the confirmation screen has a single row. It uses
// the same cell class as the lists, but its version label shows the way from the installed version
// to the queued one.
TEST_F(PackageList, QueueConfirmationRowsArePackageRows)
{
    auto screen = std::make_shared<PackagesConfirmationViewController>();
    navigation = ui::NavigationController::withRoot(screen);
    auto window = std::make_shared<ui::Window>();
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
    EXPECT_TRUE(ui::test::runUntil([&] { return screen->view()->isVisibleOnScreen() && screen->tableView()->numberOfRowsInSection(0) == 1; }));
    ASSERT_EQ(screen->tableView()->numberOfRowsInSection(0), 1);
    auto cell = std::dynamic_pointer_cast<PackageCell>(screen->tableView()->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->nameLbl()->text(), "banana");
    EXPECT_EQ(cell->versionLbl()->text(), "1.0 \u2192 0.9") << "the installed version, then the target of the downgrade";
    EXPECT_FALSE(cell->iconView()->image().isNull());
    EXPECT_EQ(cell->queueingIconName(), "downgrade");
}

TEST_F(PackageList, InstalledListScreenshotsInStylesZeroAndThree)
{
    for (std::uint64_t style : { 0u, 3u }) {
        // The style is activated before the list is built, and the palette is fetched after that,
        // so the views and the expectations take their colours from the same style.
        tessaline::test::activateStyleFromSettings(style);
        auto list = show(kCategorySpecial_InstalledPackages);
        auto palette = ZPPaletteManager::getActivePalette();
        EXPECT_EQ(list->view()->backgroundColor(), palette->backgroundColor()) << style;
        auto cell = std::static_pointer_cast<PackageCell>(list->tableView()->cellForRowAtIndexPath({ 0, 0 }));
        EXPECT_EQ(cell->nameLbl()->textColor(), palette->primaryTextColor()) << style;
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "installed-list-style-" + std::to_string(style) + ".png"));
    }
}

// Sections are keyed by what a reader sees as the first character, which may be several code
// points. The test also compares the full list with a query of its own, so a package whose name
// fits no section cannot vanish unnoticed.
TEST_F(PackageList, NameSectionsUseTheFirstGraphemeAndNeverLosePackages)
{
    struct Row {
        const char* identifier;
        std::optional<std::string> name;
        const char* section;
    };
    // An e followed by a combining accent stays together and is upper-cased as a pair; cutting
    // after one code point would file it under plain E. The flag consists of two code points that
    // form one symbol. Empty and missing names share the "#" section.
    const Row rows[] = {
        { "empty", std::string(), "#" },
        { "nameless", std::nullopt, "#" },
        { "decomposed", std::string("e\u0301clair"), "E\u0301" },
        { "flag", std::string("\U0001F1EB\U0001F1F7 flags"), "\U0001F1EB\U0001F1F7" },
        { "markup", std::string("<b>bold</b>"), "<" },
    };
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        for (const Row& row : rows) {
            ZPRPackage package = makePackage(row.identifier, "");
            package.name = row.name;
            write.add(package);
        }
    }));
    auto list = show(kCategorySpecial_AllPackages);
    for (const Row& row : rows) {
        const auto& identifiers = list->identifiersInSection(row.section);
        EXPECT_NE(std::find(identifiers.begin(), identifiers.end(), row.identifier), identifiers.end()) << row.identifier;
        EXPECT_NE(std::find(list->indexTitles()->begin(), list->indexTitles()->end(), row.section), list->indexTitles()->end()) << row.identifier;
    }
    // Rows come in the store's own name order.
    std::vector<std::string> listed, stored;
    for (const auto& key : list->sections())
        for (const auto& identifier : list->identifiersInSection(key))
            listed.push_back(identifier);
    for (const auto& value : ZPRPackage::objectsWhere("tweakCompatibleStatus != 1").sorted("name").values("identifier"))
        stored.push_back(value.stringValue());
    // The expected order is built from the store's name order by a stable sort on section number
    // alone. Packages of one section keep the store's order among themselves, and only the
    // grouping is taken from the list under test.
    std::vector<std::string> byInitial = stored;
    std::stable_sort(byInitial.begin(), byInitial.end(), [&](const std::string& a, const std::string& b) {
        auto sectionOf = [&](const std::string& identifier) {
            for (size_t i = 0; i < list->sections().size(); ++i) {
                const auto& rows = list->identifiersInSection(list->sections()[i]);
                if (std::find(rows.begin(), rows.end(), identifier) != rows.end())
                    return i;
            }
            // A package found in no section gets the largest possible number and sorts to the end.
            // It is then in the expected order but not in the listed one, so the comparison fails
            // instead of passing over the loss.
            return size_t(-1);
        };
        return sectionOf(a) < sectionOf(b);
    });
    EXPECT_EQ(listed, byInitial);

    // Rows without a name still say which package they are.
    ASSERT_EQ(list->sections().front(), "#");
    // Section 0 holds the packages with an empty and a missing name. Their cells must fall back to
    // some other text, since a blank row could not be told from its neighbour.
    for (long row = 0; row < list->tableView()->numberOfRowsInSection(0); ++row) {
        auto cell = std::static_pointer_cast<PackageCell>(list->tableView()->cellForRowAtIndexPath({ 0, row }));
        ASSERT_TRUE(cell);
        EXPECT_FALSE(cell->nameLbl()->text().empty()) << cell->packageIdentifier();
    }
}

// The stored update time is the section key as it stands, and year-first text sorts in the same
// order as time, so newest first needs no parsing. Only the header is turned into a readable form.
// Packages without an update time are not listed.
TEST_F(PackageList, NewPackagesBySectionsOfRefreshWithoutSortButton)
{
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        write.update("ZPRPackage", Value("apple"), { { "updatedDateStr", Value("2026-03-01 10:15") } });
        write.update("ZPRPackage", Value("banana"), { { "updatedDateStr", Value("2026-03-02 08:00") } });
    }));
    auto list = show(kCategorySpecial_NewPackages);
    EXPECT_EQ(list->sections(), (std::vector<std::string> { "2026-03-02 08:00", "2026-03-01 10:15" }));
    EXPECT_EQ(list->identifiersInSection("2026-03-01 10:15"), (std::vector<std::string> { "apple" }));
    EXPECT_FALSE(list->indexTitles());
    EXPECT_FALSE(list->navigationItem().rightBarButtonItem());
    const std::string header = *list->titleForHeaderInSection(*list->tableView(), 0);
    // The header's wording depends on the machine's locale, so the test asks only that the year
    // appears and that the text differs from the raw key.
    EXPECT_NE(header.find("2026"), std::string::npos) << header;
    EXPECT_NE(header, "2026-03-02 08:00") << "shown in the locale's long date style";

    auto installed = show(kCategorySpecial_InstalledPackages);
    EXPECT_TRUE(installed->navigationItem().rightBarButtonItem());
}

// A covered list must not rebuild when a refresh is announced, but it must remember that it has
// to. The count tells a postponed rebuild from one that was lost or done twice.
TEST_F(PackageList, ARefreshUnderAnotherScreenWaitsUntilTheListIsShownAgain)
{
    auto list = show(kCategorySpecial_InstalledPackages);
    auto top = std::make_shared<PlaceholderViewController>("Top", "top");
    navigation->pushViewController(top, false);
    ASSERT_TRUE(ui::test::runUntil([&] { return top->view()->isVisibleOnScreen(); }));
    const int before = list->rebuildCount();
    ASSERT_FALSE(store->write([&](WriteTransaction& write) { write.add(makePackage("apricot", "apricot")); }));
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        write.update("ZPRPackage", Value("apricot"), { { "isInstalled", Value(true) } });
    }));
    NotificationCenter::defaultCenter().post(ZPRSourceUpdatedNotification);
    EXPECT_EQ(list->rebuildCount(), before);
    navigation->popViewControllerAnimated(false);
    EXPECT_TRUE(ui::test::runUntil([&] { return list->rebuildCount() > before && !list->isPreparingRows(); })) << "shown again, the list was not rebuilt";
    // Exactly one: the list does not rebuild once for the remembered refresh and again for coming
    // back on screen. Section A then holds apple, Apple and the new apricot.
    EXPECT_EQ(list->rebuildCount(), before + 1);
    EXPECT_EQ(list->identifiersInSection("A").size(), 3u);

    // On screen, a refresh rebuilds at once.
    NotificationCenter::defaultCenter().post(ZPRSourceUpdatedNotification);
    // The count has already risen when post returns, with no event loop run in between, so a
    // visible list acts on the notification directly.
    EXPECT_EQ(list->rebuildCount(), before + 2);
}

TEST_F(PackageList, AnEmptyListSaysSoAndAFilledOneDoesNot)
{
    struct Row {
        const char* category;
        const char* message; // null: the list has rows and no message
    };
    const Row rows[] = {
        { "A Category Nobody Uses", "No packages to show." },
        { kCategorySpecial_InstalledPackages, nullptr },
    };
    for (const Row& row : rows) {
        auto list = show(row.category);
        ASSERT_TRUE(list->emptyState()) << row.category;
        EXPECT_EQ(list->emptyState()->isShown(), row.message != nullptr) << row.category;
        if (row.message) {
            EXPECT_TRUE(list->emptyState()->label()->isVisibleOnScreen()) << row.category;
            EXPECT_EQ(list->emptyState()->label()->text(), row.message);
        }
    }
    // Nothing installed at all: the installed list says so.
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        // The update covers every package matching the query, and reports its own failure
        // separately from that of the transaction around it, hence the two checks. The message
        // expected afterwards is the installed list's own, not the general one used for an
        // ordinary category.
        EXPECT_FALSE(write.update(ZPRPackage::objectsWhere("isInstalled = 1"), Dictionary { { "isInstalled", Value(false) } }));
    }));
    auto installed = show(kCategorySpecial_InstalledPackages);
    EXPECT_TRUE(installed->emptyState()->label()->isVisibleOnScreen());
    EXPECT_EQ(installed->emptyState()->label()->text(), "No packages are installed.");
}

// A list of thousands of packages is read and put into sections on a background thread: while
// the reading is held there, the window's own timer keeps firing and the list shows neither rows
// nor the empty list's message; once let go, the list shows every package in the store's name
// order under its initial, with the index strip. A rebuild asked for while an earlier one is
// still being prepared wins over it, whichever finishes first.
TEST_F(PackageList, ALongListIsPreparedInTheBackgroundWhileTheWindowKeepsAnswering)
{
    const std::vector<std::string> maintainers = { "Bo Builder", "Cy Crafter", "Ann Maker" };
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        for (int i = 0; i < 3000; ++i) {
            // Names cycle through the alphabet by i modulo 26. Number 7 becomes "Hfiller 7", with
            // a capital because 7 divides it, and number 11 becomes "Élfiller 11". The capital has
            // to be set before the accented letter is put in front, because afterwards name[0]
            // would be the first byte of a two-byte character.
            std::string name = std::string(1, char('a' + i % 26)) + "filler " + std::to_string(i);
            if (i % 7 == 0)
                name[0] = char(name[0] - 'a' + 'A');
            if (i % 11 == 0)
                name = "\u00c9" + name;
            write.add(makePackage("filler" + std::to_string(i), name, maintainers[size_t(i) % maintainers.size()]));
        }
    }));

    // Each preparation waits at the gate until the test lets it go.
    tessaline::test::HeldStep held(&PackagesTableViewController::setRowsPreparationProbe);

    QTimer timer;
    int ticks = 0;
    // The timer fires only while the window's own thread runs its event loop. If that thread did
    // the preparation or waited for it, ticks would stop rising.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(1);

    // The list is set up by hand instead of through show(), because show() waits until the rows
    // are prepared, and that cannot happen while the gate is closed.
    auto list = std::make_shared<PackagesTableViewController>();
    list->setTitle("All Packages");
    list->setCategory(kCategorySpecial_AllPackages);
    navigation = ui::NavigationController::withRoot(std::make_shared<PlaceholderViewController>("Root", "root"));
    delegate->window = std::make_shared<ui::Window>();
    delegate->window->setRootViewController(navigation);
    delegate->window->makeKeyAndVisible();
    navigation->pushViewController(list, false);
    ASSERT_TRUE(ui::test::runUntil([&] { return held.reached() == 1 && list->view()->isVisibleOnScreen(); }));
    const int before = ticks;
    ASSERT_TRUE(ui::test::runUntil([&] { return ticks >= before + 5; })) << "the window stopped answering while the list was prepared";
    EXPECT_TRUE(list->isPreparingRows());
    EXPECT_EQ(list->tableView()->numberOfSections(), 0);
    EXPECT_FALSE(list->emptyState()->isShown()) << "a list still being prepared is not an empty one";

    held.release();
    ASSERT_TRUE(ui::test::runUntil([&] { return !list->isPreparingRows() && !list->tableView()->visibleCells().empty(); }));
    std::vector<std::string> stored;
    for (const auto& value : ZPRPackage::objectsWhere("tweakCompatibleStatus != 1").sorted("name").values("identifier"))
        stored.push_back(value.stringValue());
    // The 3000 fillers are joined by apple, apple2, banana and cy+hidden, which makes 3004; cherry
    // is filtered out. The bound guards against a query that returns little and would make the
    // comparison below meaningless.
    ASSERT_GT(stored.size(), 3000u);
    // A map from identifier to section keeps the sort quick for thousands of packages, where
    // searching every section at each comparison would be slow.
    std::map<std::string, size_t> sectionOf;
    std::vector<std::string> listed;
    for (size_t section = 0; section < list->sections().size(); ++section)
        for (const auto& identifier : list->identifiersInSection(list->sections()[section])) {
            sectionOf[identifier] = section;
            listed.push_back(identifier);
        }
    std::vector<std::string> byInitial = stored;
    std::stable_sort(byInitial.begin(), byInitial.end(), [&](const std::string& a, const std::string& b) { return sectionOf[a] < sectionOf[b]; });
    EXPECT_EQ(listed, byInitial) << "every package, in the store's name order within its initial";
    EXPECT_EQ(list->sections().front(), "A");
    // The accented capital has a section of its own and is not merged into E.
    EXPECT_NE(std::find(list->sections().begin(), list->sections().end(), "\u00c9"), list->sections().end());
    ASSERT_TRUE(list->indexTitles());
    EXPECT_EQ(*list->indexTitles(), list->sections());
    EXPECT_EQ(list->tableView()->sectionIndexTitles(), list->sections());
    long rows = 0;
    for (long section = 0; section < list->tableView()->numberOfSections(); ++section)
        rows += list->tableView()->numberOfRowsInSection(section);
    EXPECT_EQ(size_t(rows), stored.size());

    // Two rebuilds held at once, the second by maintainer: the list ends up by maintainer.
    held.holdAgain();
    list->rebuildCache();
    ASSERT_TRUE(ui::test::runUntil([&] { return held.reached() == 1; }));
    TessalinePersistentPreferences::sharedInstance().setValue("SortInstalledPackagesBy", Value(std::string("Maintainer")));
    list->rebuildCache();
    ASSERT_TRUE(ui::test::runUntil([&] { return held.reached() == 2; }));
    EXPECT_EQ(list->sections().front(), "A") << "the rows shown stay until new ones are ready";
    // Lets both go at once, in no fixed order. A result by name would mean that the older
    // preparation had overwritten the newer one.
    held.release();
    ASSERT_TRUE(ui::test::runUntil([&] { return !list->isPreparingRows(); }));
    // Ann Maker also covers the seeded packages, banana adds Zed Packager, and apple2 is alone
    // under Unknown. These keys are not initials, so the index strip has to disappear.
    EXPECT_EQ(list->sections(), (std::vector<std::string> { "Ann Maker", "Bo Builder", "Cy Crafter", "Zed Packager", "Unknown" }));
    EXPECT_EQ(list->identifiersInSection("Unknown"), (std::vector<std::string> { "apple2" }));
    EXPECT_FALSE(list->indexTitles());
}

// The lines of text drawn in a band of a row: runs of pixel rows with ink, told from the row's
// own background by the pixel just left of the text.
int inkLinesIn(const QImage& image, int left, int right, int top, int bottom)
{
    int lines = 0;
    bool inLine = false;
    for (int y = std::max(0, top); y < std::min(image.height(), bottom); ++y) {
        // The background is sampled again for each pixel row, four pixels to the left of the text,
        // so a separator or a change of shade across the row is not taken for ink.
        const QRgb background = image.pixel(std::max(0, left - 4), y);
        bool ink = false;
        for (int x = left; x < std::min(image.width(), right) && !ink; ++x) {
            const QRgb pixel = image.pixel(x, y);
            // The grey values must differ by more than 60 of 255, so faint smoothing at the edge
            // of a letter does not count.
            ink = std::abs(qGray(pixel) - qGray(background)) > 60;
        }
        if (ink && !inLine)
            ++lines;
        inLine = ink;
    }
    return lines;
}

TEST_F(PackageList, ADescriptionOfSeveralLinesShowsAsOneLineUnderTheMaintainer)
{
    // A description with its long part (as dpkg keeps it for a package installed from an
    // archive) in the list of new packages, at the narrow window size.
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        write.update("ZPRPackage", Value("banana"),
            { { "updatedDateStr", Value("2026-03-02 08:00") }, { "Description", Value(std::string("Peels itself\n It also keeps the peel for later\n .\n And more")) } });
    }));
    auto list = show(kCategorySpecial_NewPackages);
    delegate->window->rootView()->widget()->resize(520, 560);
    std::shared_ptr<PackageCell> cell;
    // After the resize the cell is fetched anew on each pass, since the table may replace it. A
    // width of 520 shows that the new layout has reached the row; measuring earlier would use the
    // old frames.
    ASSERT_TRUE(ui::test::runUntil([&] {
        cell = std::dynamic_pointer_cast<PackageCell>(list->tableView()->cellForRowAtIndexPath({ 0, 0 }));
        return cell && cell->bounds().width == 520 && cell->isVisibleOnScreen();
    }));
    // Each line break and the space after it become a single space. The lone dot, which marks an
    // empty line in dpkg's format, is kept as it is.
    EXPECT_EQ(cell->descriptionLbl()->displayedText(), "Peels itself It also keeps the peel for later . And more");

    const QImage image = cell->widget()->grab().toImage();
    // Frames are in points but the grabbed image is in device pixels. On a display with two pixels
    // per point, a 520-point row gives an image 1040 wide and a scale of 2, and each frame is
    // multiplied by that before its band is examined.
    const double scale = image.width() / cell->bounds().width;
    const auto band = [&](const ui::Rect& frame) {
        return inkLinesIn(image, int(frame.x * scale), int((frame.x + frame.width) * scale), int(frame.y * scale), int((frame.y + frame.height) * scale));
    };
    // Two lines in this band would mean that description text had spread into the maintainer's
    // line, and none would mean that the maintainer was not drawn.
    EXPECT_EQ(band(cell->subinfoLbl()->frame()), 1) << "the maintainer's line, with nothing drawn over it";
    EXPECT_EQ(band(cell->descriptionLbl()->frame()), 1) << "one line of description";
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "new-packages-description-of-several-lines.png"));
}
