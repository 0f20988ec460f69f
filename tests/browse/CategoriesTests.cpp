// The Categories tab and the package lists of one category or one source, on the offscreen
// platform against a seeded store: the folded groups, the sections, the swipes, the source's
// bar buttons and the rebuilds held back while the user scrolls.

#include "support/HeldStep.h"
#include "support/app/AppTestSupport.h"
#include "support/DatabaseStore.h"
#include "support/TemporaryFolder.h"

#include "kit/containers/SegmentedViewController.h"
#include "kit/ErrorViewController.h"
#include "shell/tabbar/PlaceholderViewController.h"
#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPCardShadowView.h"
#include "kit/theme/ZPPaletteManager.h"
#include "kit/cells/CategoriesCell.h"
#include "browse/CategoriesTableViewController.h"
#include "browse/SubcategoriesViewController.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "kit/cells/PackageCell.h"
#include "manage/ChangesViewController.h"
#include "manage/ManageViewController.h"
#include "manage/PackagesTableViewController.h"
#include "manage/SourceViewController.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"
#include "webservices/keychain/ZPKeychainBindings.h"

#include <gtest/gtest.h>

#include <QImage>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tessaline;

namespace {

const char* kSource = "https://a.example/";
const char* kOtherSource = "https://b.example/";

// The status 2 set here is one the lists show by default; a test that needs an incompatible
// package overwrites it with 1. The name is optional so that a package with no name at all can be
// stored, which is not the same as an empty one.
ZPRPackage makePackage(const std::string& identifier, std::optional<std::string> name, const std::string& category,
    const char* location = kSource)
{
    ZPRPackage package;
    package.identifier = identifier;
    package.name = std::move(name);
    package.version = "1.0";
    package.maintainer = "Ann Maker";
    package.Description = "A package of " + category + ".";
    package.category = category;
    package.sourceLocation = location;
    package.tweakCompatibleStatus = 2;
    return package;
}

// Each test gets its own store file, seeded before the application delegate exists, and is torn
// down in the opposite order. The helpers below either open the real tab bar or push one list in a
// plain window, and both leave the stack in use in the navigation member for the test to inspect.
class Categories : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One test of this fixture turns ShowIncompatiblePackages on and does not put it back
        // itself, and the expected sections of the others depend on it being off.
        tessaline::test::resetScreenPreferences();
        // The payment service is a closed loopback port.
        setenv("TESSALINE_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
        store = tessaline::test::openDatabaseStore(folder.file("default.store"));
        ASSERT_TRUE(store);
        // Lookups such as objectForPrimaryKey name no store, so the default has to be in place
        // before the delegate and its screens are created.
        ObjectStore::setDefaultStore(store);

        // Tweaks of the seeded source: "apple" and "Avocado" share the initial A; the
        // sub-categories beginning with "Addon" fold into one group; "cherry" does not work on
        // this system. Another source's queued package belongs to no list of this source.
        auto apple = makePackage("apple", "apple", "Tweaks");
        apple.subcategory = "Addon Tools";
        auto avocado = makePackage("avocado", "Avocado", "Tweaks");
        avocado.subcategory = "Addon Kits";
        auto banana = makePackage("banana", "banana", "Tweaks");
        banana.subcategory = "Games";
        auto cherry = makePackage("cherry", "cherry", "Tweaks");
        cherry.tweakCompatibleStatus = 1;
        auto queuedElsewhere = makePackage("zeta", "zeta", "Games", kOtherSource);
        queuedElsewhere.isInTheQueue = true;
        queuedElsewhere.queueOperation = 1;
        ZPRSource source;
        source.location = kSource;
        source.name = "Source A";
        ZPRSource other;
        other.location = kOtherSource;
        other.name = "Source B";
        // The write returns a value that is true on failure, hence the negated assertion around
        // each write in these tests.
        ASSERT_FALSE(store->write([&](WriteTransaction& write) {
            // Ten packages, nine of them from the first source. The category lists count on the
            // spellings: "Addons (A)" and "Addons (B)" fold into one group, while lower-case
            // "addons" stays a plain row. "zeta" shares the category Games with "Delta" but comes
            // from the other source, which tells a list of a category from a list of a source.
            for (const auto& package : { apple, avocado, banana, cherry, queuedElsewhere, makePackage("a1", "Alpha", "Addons (A)"),
                     makePackage("a2", "Beta", "Addons (B)"), makePackage("t1", "Gamma", "Themes"), makePackage("g1", "Delta", "Games"),
                     makePackage("l1", "Epsilon", "addons") })
                write.add(package);
            write.add(source);
            write.add(other);
        }));
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
    }
    void TearDown() override
    {
        // The event loop gets a short turn while the delegate and the store are still set, so
        // callbacks already due can run against them rather than after they are gone.
        ui::test::runFor(0.05);
        // The token that the source list test saves lives in the shared bindings and not in the
        // temporary store, so it would outlast the test if it were not removed here.
        ZPKeychainBindings::sharedKeychainBindings().removeObjectForKey(std::string(kSource) + "_token");
        // The application is ended before the default store is cleared, because its screens read
        // from that store.
        tessaline::test::endApplication(delegate);
        ObjectStore::setDefaultStore(nullptr);
    }

    // The Categories tab of the application's tab bar, after the category list was rebuilt.
    std::shared_ptr<CategoriesTableViewController> showTab()
    {
        // The call also hands back the tab's navigation stack through its last argument, which is
        // why the member is tested for null on the next line.
        tabs = tessaline::test::openTab(*delegate, ZPTabBarController::kCategoriesTab, navigation);
        auto screen = navigation ? std::dynamic_pointer_cast<CategoriesTableViewController>(navigation->topViewController()) : nullptr;
        EXPECT_TRUE(screen);
        if (!screen)
            return nullptr;
        // A rebuild is asked for explicitly, so the wait below has a definite end: the builder is
        // idle and the screen has received its rows. The seeded data gives five closed rows; "at
        // least" lets a test that stored more categories use this helper too.
        ZPRPackages::sharedPackages().rebuildPackagesCategoriesCache();
        // Every rebuild asked for so far has ended and been shown: a later one would close the
        // groups a test opens.
        EXPECT_TRUE(ui::test::runUntil([&] {
            return !ZPRPackages::sharedPackages().isRebuildingPackagesCategoriesCache() && screen->otherPackagesCategories().size() >= 5;
        }));
        return screen;
    }

    // A list pushed on a navigation stack in the visible window.
    std::shared_ptr<SubcategoriesViewController> showList(const std::string& category, std::optional<std::string> location = std::nullopt)
    {
        // Category, source and title are set before the push, so they are in place when the view
        // loads. Without a location the list covers the category across sources.
        auto list = std::make_shared<SubcategoriesViewController>();
        list->setCategory(category);
        if (location)
            list->setSourceLocation(*location);
        list->setTitle("List");
        // The list is pushed over a placeholder instead of being the root, because a screen that
        // closes itself needs something beneath it to return to. The source test checks that one
        // controller remains afterwards.
        navigation = ui::NavigationController::withRoot(std::make_shared<PlaceholderViewController>("Root", "root"));
        // The delegate's window is replaced, so this helper may follow showTab in the same test;
        // the navigation member then refers to the new stack and no longer to the tab's.
        delegate->window = std::make_shared<ui::Window>();
        delegate->window->setRootViewController(navigation);
        delegate->window->makeKeyAndVisible();
        navigation->pushViewController(list, false);
        EXPECT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() == list && list->isViewLoaded(); })) << "the list never showed";
        return list;
    }

    // Reads the names from the cells themselves, so the comparison covers what a user would see
    // and not just the model. A cell of neither kind adds a marker instead of being skipped, which
    // keeps positions in the result equal to row numbers.
    static std::vector<std::string> texts(ui::TableView& table, long section = 0)
    {
        std::vector<std::string> result;
        for (long row = 0; row < table.numberOfRowsInSection(section); ++row) {
            auto cell = table.cellForRowAtIndexPath({ section, row });
            if (auto category = std::dynamic_pointer_cast<CategoriesCell>(cell))
                result.push_back(category->nameLbl()->text());
            else if (auto package = std::dynamic_pointer_cast<PackageCell>(cell))
                result.push_back(package->nameLbl()->text());
            else
                result.push_back("<no row>");
        }
        return result;
    }

    // Every row but the last of a section draws its separator, however the cells were reused.
    static void expectSeparatorsOnAllButLast(ui::TableView& table, long section, const std::string& when)
    {
        // With seven rows, rows 0 to 5 must show their separator and row 6 must hide it. Opening
        // or closing a group moves the last row, so the check is repeated after each such change.
        const long rows = table.numberOfRowsInSection(section);
        for (long row = 0; row < rows; ++row) {
            auto cell = table.cellForRowAtIndexPath({ section, row });
            std::shared_ptr<ui::View> separator;
            if (auto category = std::dynamic_pointer_cast<CategoriesCell>(cell))
                separator = category->separator();
            else if (auto package = std::dynamic_pointer_cast<PackageCell>(cell))
                separator = package->separator();
            // A fatal assertion in a helper leaves just the helper, not the test. Here it prevents
            // a null separator from being read on the next line.
            ASSERT_TRUE(separator) << when << ": row " << row;
            EXPECT_EQ(separator->isHidden(), row == rows - 1) << when << ": row " << row;
        }
    }

    static std::vector<std::string> barTitles(const ui::ViewController& screen)
    {
        std::vector<std::string> titles;
        // The cast is needed because navigationItem() cannot be called on a const screen; nothing
        // is changed through it. The order of the titles is the order of the items, which the
        // tests compare too.
        for (const auto& item : const_cast<ui::ViewController&>(screen).navigationItem().rightBarButtonItems)
            titles.push_back(item->title);
        return titles;
    }

    void postSourceUpdated()
    {
        // Some tests read a list's rebuild count directly after this call, so they rely on an idle
        // list having rebuilt by the time the post returns.
        NotificationCenter::defaultCenter().post(ZPRSourceUpdatedNotification);
    }

    // Members are destroyed in reverse order of declaration, so the folder declared first outlives
    // the store pointer whose file lies in it.
    tessaline::test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
    std::shared_ptr<ZPTessaline> delegate;
    std::shared_ptr<ZPTabBarController> tabs;
    std::shared_ptr<ui::NavigationController> navigation;
};

// Whether the row's icon view shows the category picture, made at the size the row shows it.
bool showsCategoryImage(const ui::ImageView& view, const std::string& name)
{
    // This pointer and the picture's may be null while no image has been set, so both are tested
    // before pixels are compared. A null result simply means "not yet" to the callers, which poll
    // this function.
    const QImage* shown = view.image().qimage();
    const ui::Image picture = categoryImageNamed(name);
    // The shipped picture is scaled to the size found in the view, with the aspect ratio kept and
    // smooth filtering, and then compared pixel by pixel. A view that scaled its image with
    // another filter would fail here even if the picture were the right one.
    return shown && !shown->isNull() && picture.qimage()
        && *shown == picture.qimage()->scaled(shown->width(), shown->height(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace

TEST(CategoryIconRule, ImagesAndWeightsByName)
{
    struct Row {
        const char* entry;
        const char* image;
        bool bold;
    };
    // Three trailing spaces mark the heading of a group: "Tweaks   " is the heading, whereas
    // "Tweaks" can be a member under it. The table pairs near misses to pin the rule down: "Addons
    // (A)" is bold but "Keyboard Addons" is not, "Cydia/Telesphoreo" has its own picture but the
    // same name with a 2 at the end falls to the default, and lower-case "addons" does not match
    // the group.
    const Row rows[] = {
        { "Themes   ", "Categories/Themes", true },
        { "Système Thème", "Categories/Themes", true },
        { "App Addons", "Categories/App Addons", false },
        { "Addons (A)", "Categories/Addons", true },
        { "Keyboard Addons", "Categories/Addons", false },
        { "Tweaks   ", "Categories/Tweaks", true },
        { "Tweaks (Network)", "Categories/Network", false },
        { "Widgets   ", "Categories/Widgets", true },
        { "Lock Widgets", "Categories/Widgets", false },
        { "Cydia/Telesphoreo", "Categories/Kelbrin", false },
        { "Cydia/Telesphoreo2", "Categories/Default", false },
        { "addons", "Categories/Default", false },
        { "Games", "Categories/Default", false },
        // A shipped image of the exact name wins, in the regular weight.
        { "Themes (Complete)", "Categories/Themes (Complete)", false },
        // A hostile name never leaves the image folder.
        { "../../../../etc/passwd", "Categories/Default", false },
        { "", "Categories/Default", false },
    };
    for (const auto& row : rows) {
        const auto icon = categoryIconForEntry(row.entry);
        // Non-fatal checks let the loop go on after a mismatch, so one run reports each failing
        // entry, labelled with its name.
        EXPECT_EQ(icon.imageName, row.image) << row.entry;
        EXPECT_EQ(icon.bold, row.bold) << row.entry;
    }
    EXPECT_FALSE(categoryImageNamed("Categories/Tweaks").isEmpty());
    EXPECT_EQ(categoryImageNamed("Categories/Recent Packages"), categoryImageNamed("Categories/Default")) << "an image not shipped falls back";
}

TEST_F(Categories, TabFoldsGroupsAndOpensOneGroupAtATime)
{
    auto screen = showTab();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->title(), "Sections");
    auto fixed = screen->defaultCategoriesTableView();
    auto other = screen->otherCategoriesTableView();
    // The counts in brackets are part of the row text and are zero because no seeded package is
    // marked as installed, updated or new.
    EXPECT_EQ(texts(*fixed), (std::vector<std::string> { "All Packages", "Installed Packages", "Updated Packages (0)", "New Packages (0)",
                                 "Browse Repositories" }));
    // "addons" is no group member: the prefixes are case-sensitive.
    const std::vector<std::string> closed { "addons", "Addons   ", "Games", "Themes   ", "Tweaks   " };
    EXPECT_EQ(texts(*other), closed);
    // Five rows of 44 make 220. The constraint and the resulting frame are checked separately,
    // since the table must be tall enough to show its rows without scrolling on its own; the cards
    // around it do the scrolling.
    EXPECT_EQ(screen->otherCategoriesTableViewHeightConstraint(), 5 * 44);
    EXPECT_EQ(other->frame().height, 5 * 44);
    expectSeparatorsOnAllButLast(*other, 0, "closed");

    // The cell is fetched anew at each call, because rows move and cells may be reused when a
    // group opens. Row 1 is the heading "Addons   " and row 0 the plain category "addons", so the
    // two differ in weight, accessory and picture.
    auto cellAt = [&](long row) { return std::dynamic_pointer_cast<CategoriesCell>(other->cellForRowAtIndexPath({ 0, row })); };
    EXPECT_TRUE(cellAt(1)->nameLbl()->font().bold);
    EXPECT_EQ(cellAt(1)->accessoryType(), ui::TableViewCellAccessory::None);
    EXPECT_EQ(cellAt(1)->separatorTrailingConstraint(), CategoriesCell::kGroupSeparatorInset);
    // The picture is waited for instead of read at once, as it may reach the row after its text.
    EXPECT_TRUE(ui::test::runUntil([&] { return showsCategoryImage(*cellAt(1)->iconView(), "Categories/Addons"); }));
    EXPECT_FALSE(cellAt(0)->nameLbl()->font().bold);
    EXPECT_EQ(cellAt(0)->accessoryType(), ui::TableViewCellAccessory::DisclosureIndicator);
    EXPECT_TRUE(ui::test::runUntil([&] { return showsCategoryImage(*cellAt(0)->iconView(), "Categories/Default"); }));

    // Opening Addons lists its members below it and scrolls its row up (in a window low
    // enough for the cards to scroll).
    delegate->window->setFrame({ 0, 0, 900, 420 });
    auto group = cellAt(1);
    ASSERT_TRUE(group);
    ui::test::tap(*group);
    const std::vector<std::string> addonsOpen { "addons", "Addons   ", "Addons (A)", "Addons (B)", "Games", "Themes   ", "Tweaks   " };
    // Row 0 is 44 high, so the top of row 1 lies 44 below the top of the table, which is itself
    // placed inside the card. This is a function because the frames change while the group opens,
    // and the wait below must compare with the current layout.
    auto rowTop = [&] { return screen->otherCategoriesCard()->frame().y + other->frame().y + 44; };
    // The content may be too short to bring the row to the very top. The target is then the
    // largest offset the scroll view allows.
    auto scrolledTo = [&] { return std::min(rowTop(), screen->scrollView()->maximumContentOffset().y); };
    // Rows and offset are awaited together, since the rows can be complete while the scroll is
    // still under way.
    ASSERT_TRUE(ui::test::runUntil([&] { return texts(*other) == addonsOpen && screen->scrollView()->contentOffset().y == scrolledTo(); }))
        << "opening Addons: offset " << screen->scrollView()->contentOffset().y << ", expected " << scrolledTo();
    EXPECT_EQ(texts(*other), (std::vector<std::string> { "addons", "Addons   ", "Addons (A)", "Addons (B)", "Games", "Themes   ", "Tweaks   " }));
    EXPECT_EQ(screen->otherCategoriesTableViewHeightConstraint(), 7 * 44);
    const double groupRowTop = screen->otherCategoriesCard()->frame().y + other->frame().y + 44;
    // If the content fitted the window, the largest offset would be zero and the clamped
    // comparison below would hold without any scrolling. This line makes sure that something
    // moved.
    EXPECT_GT(screen->scrollView()->contentOffset().y, 0);
    EXPECT_DOUBLE_EQ(screen->scrollView()->contentOffset().y, std::min(groupRowTop, screen->scrollView()->maximumContentOffset().y));
    expectSeparatorsOnAllButLast(*other, 0, "Addons open");

    // Opening Tweaks closes Addons in the same step.
    ASSERT_TRUE(tessaline::test::clickRow(*other, { 0, 6 }));
    // Seven rows lose the two Addons members and gain the one Tweaks member, which gives six. The
    // collapsed flag is awaited as well, so that the row count is not accepted before the group's
    // state has changed.
    ASSERT_TRUE(ui::test::runUntil([&] { return texts(*other).size() == 6 && !screen->groups().isCollapsed(CategoryGroups::Tweaks); }));
    EXPECT_EQ(texts(*other), (std::vector<std::string> { "addons", "Addons   ", "Games", "Themes   ", "Tweaks   ", "Tweaks" }));
    EXPECT_FALSE(screen->groups().isCollapsed(CategoryGroups::Tweaks));
    EXPECT_TRUE(screen->groups().isCollapsed(CategoryGroups::Addons));
    EXPECT_EQ(screen->otherCategoriesTableViewHeightConstraint(), 6 * 44);
    expectSeparatorsOnAllButLast(*other, 0, "Tweaks open");

    // Closing it deletes the member rows and scrolls no further than the shorter content
    // makes it.
    const double offset = screen->scrollView()->contentOffset().y;
    // With Addons closed again, the Tweaks heading is back at row 4 and its member is at row 5.
    ASSERT_TRUE(tessaline::test::clickRow(*other, { 0, 4 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return texts(*other) == closed && screen->scrollView()->contentOffset().y == std::min(offset, screen->scrollView()->maximumContentOffset().y); }))
        << "closing: offset " << screen->scrollView()->contentOffset().y;
    EXPECT_EQ(texts(*other), closed);
    EXPECT_DOUBLE_EQ(screen->scrollView()->contentOffset().y, std::min(offset, screen->scrollView()->maximumContentOffset().y));
    expectSeparatorsOnAllButLast(*other, 0, "closed again");

    // A rebuild closes every group.
    ASSERT_TRUE(tessaline::test::clickRow(*other, { 0, 3 }));
    EXPECT_EQ(other->numberOfRowsInSection(0), 6);
    // Just the notification is sent, with no rebuild behind it, so the closing must come from the
    // screen's own reaction to it. The rows are read straight afterwards, without a wait.
    NotificationCenter::defaultCenter().post(kDoneRebuildingPackagesCacheNotification);
    EXPECT_EQ(texts(*other), closed);

    // A click on a plain category opens its own list, titled with its name.
    auto plain = cellAt(2);
    ASSERT_TRUE(plain);
    ui::test::tap(*plain);
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<SubcategoriesViewController>(navigation->topViewController()) != nullptr; }));
    auto games = std::dynamic_pointer_cast<SubcategoriesViewController>(navigation->topViewController());
    ASSERT_TRUE(games);
    EXPECT_EQ(games->title(), "Games");
    // "D" is Delta from the first source and "Z" is zeta from the second: a list opened from the
    // tab is not limited to one source.
    EXPECT_EQ(games->sections(), (std::vector<std::string> { "D", "Z" }));
}

TEST_F(Categories, BeforeTheFirstListTheTabSaysItIsLoading)
{
    // The first start with packages stored and no list kept: the build is held midway.
    // A rebuild of a later test never meets the gate: it goes when the test ends.
    tessaline::test::HeldStep held(&ZPRPackages::setCategoriesRebuildProbe);
    // The tab is opened by hand because showTab waits for the rebuild to finish, which cannot
    // happen while the step is held.
    tabs = tessaline::test::openTab(*delegate, ZPTabBarController::kCategoriesTab, navigation);
    auto screen = navigation ? std::dynamic_pointer_cast<CategoriesTableViewController>(navigation->topViewController()) : nullptr;
    ASSERT_TRUE(screen);
    // Waiting for the step to be reached proves the build has begun and is stopped midway, so the
    // loading state below is not just the state before any work started.
    ASSERT_TRUE(ui::test::runUntil([&] { return held.reached() > 0; }));
    EXPECT_TRUE(screen->isLoading());
    EXPECT_FALSE(screen->loadingIndicator()->isHidden());
    // The fixed rows are held back too during loading, although their titles do not depend on a
    // stored category. They arrive with the first list, five of them.
    EXPECT_TRUE(screen->defaultPackagesCategories().empty());

    held.release();
    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->otherPackagesCategories().empty(); }));
    EXPECT_FALSE(screen->isLoading());
    EXPECT_TRUE(screen->loadingIndicator()->isHidden());
    EXPECT_EQ(screen->defaultPackagesCategories().size(), 5u);
}

TEST_F(Categories, FixedRowsOpenTheirListsAndNoUpdatesShowsTheCard)
{
    auto screen = showTab();
    ASSERT_TRUE(screen);
    auto fixed = screen->defaultCategoriesTableView();
    // Row 2 is "Updated Packages (0)". With nothing to update, the click must present a card
    // instead of pushing an empty list.
    ASSERT_TRUE(tessaline::test::clickRow(*fixed, { 0, 2 }));
    // The card is looked for on the tab bar controller, which presents it, and not on the
    // navigation stack, whose top must stay the same.
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<ErrorViewController>(tabs->presentedViewController()) != nullptr; }));
    auto card = std::dynamic_pointer_cast<ErrorViewController>(tabs->presentedViewController());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->titleTxt, "Updated Packages");
    EXPECT_EQ(card->errorTxt, "None of your packages currently have updates available, check back later.");
    EXPECT_EQ(card->numberOfBtn, 1);
    EXPECT_EQ(navigation->topViewController(), screen) << "nothing was pushed";
    // The card is removed without animation before the same row is clicked again, so the second
    // click meets the bare screen.
    card->dismissViewControllerAnimated(false);

    // A held update still opens the list.
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        // The dereference makes a copy, so the three flags reach the store only through
        // addOrUpdate below, which replaces the stored package with the same identifier.
        auto banana = *ZPRPackage::objectForPrimaryKey(Value("banana"));
        banana.isInstalled = true;
        banana.isUpdated = true;
        banana.isHeld = true;
        write.addOrUpdate(banana);
    }));
    // No rebuild of the categories is requested between the write and this click, so the decision
    // between card and list has to rest on the store as it is now.
    ASSERT_TRUE(tessaline::test::clickRow(*fixed, { 0, 2 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController()) != nullptr; }));
    auto updated = std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController());
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->title(), "Updated Packages");
    // The category holds the internal key while the title above holds words; both are checked so
    // that one does not take the place of the other.
    EXPECT_EQ(updated->category(), std::optional<std::string>(kCategorySpecial_UpdatedPackages));
    // Popping first matters for the wait that follows: it looks for any controller of this type on
    // top and would otherwise be satisfied at once by the list of updates.
    navigation->popViewControllerAnimated(false);

    ASSERT_TRUE(tessaline::test::clickRow(*fixed, { 0, 0 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController()) != nullptr; }));
    auto all = std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->title(), "All Packages");
    EXPECT_EQ(all->category(), std::optional<std::string>(kCategorySpecial_AllPackages));
}

TEST_F(Categories, CategoryListHasSubcategoriesAndSectionsByInitial)
{
    auto list = showList("Tweaks");
    auto table = list->subcategoriesAndPackagesTableView();
    EXPECT_TRUE(list->overrideLargeTitles());
    // One section of sub-categories comes first, then one for each initial in use, here A and B.
    // Package sections therefore start at index 1.
    EXPECT_EQ(table->numberOfSections(), 3);
    EXPECT_EQ(list->headerTextForSection(0), "Subcategories");
    // "Addon Tools" and "Addon Kits" appear as a single heading, and "Games" comes from banana's
    // sub-category. Cherry has none and adds nothing.
    EXPECT_EQ(texts(*table, 0), (std::vector<std::string> { "Addons   ", "Games" }));
    EXPECT_EQ(list->sections(), (std::vector<std::string> { "A", "B" }));
    // Initials and order ignore case: "apple" and "Avocado" share a section, and "apple" comes
    // first, whereas a plain byte comparison would put the capital A ahead.
    EXPECT_EQ(texts(*table, 1), (std::vector<std::string> { "apple", "Avocado" }));
    EXPECT_EQ(texts(*table, 2), (std::vector<std::string> { "banana" })) << "the incompatible cherry is left out";
    EXPECT_EQ(list->headerTextForSection(1), "A");
    EXPECT_EQ(table->rectForRowAtIndexPath({ 0, 0 }).height, 44);
    EXPECT_EQ(table->rectForRowAtIndexPath({ 1, 0 }).height, 70);
    expectSeparatorsOnAllButLast(*table, 1, "section A");
    EXPECT_TRUE(barTitles(*list).empty()) << "a category has no bar buttons";

    // A click on the group opens it in place; the sub-category rows cannot be swiped.
    auto clickRow = [&](ui::IndexPath path) {
        auto cell = table->cellForRowAtIndexPath(path);
        ASSERT_TRUE(cell) << path.section << "," << path.row;
        ui::test::tap(*cell);
    };
    clickRow({ 0, 0 });
    EXPECT_EQ(texts(*table, 0), (std::vector<std::string> { "Addons   ", "Addon Kits", "Addon Tools", "Games" }));
    expectSeparatorsOnAllButLast(*table, 0, "group open");
    // Row 1 is now "Addon Kits", a member of the open group. It has nothing to queue, so the swipe
    // must be refused.
    EXPECT_FALSE(tessaline::test::swipeRow(*table, { 0, 1 }));

    // A sub-category opens the package list of the category narrowed to it.
    clickRow({ 0, 3 });
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != list; }));
    auto games = std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController());
    ASSERT_TRUE(games);
    // The pushed list prepares its rows after it appears, so its sections are not read until that
    // has ended.
    ASSERT_TRUE(ui::test::runUntil([&] { return !games->isPreparingRows(); })) << "the list's rows never came";
    EXPECT_EQ(games->title(), "Games");
    // Just banana is in Tweaks with the sub-category Games. Delta belongs to the category Games
    // and would add a "D" if the list had used the sub-category alone.
    EXPECT_EQ(games->sections(), (std::vector<std::string> { "B" }));
    navigation->popViewControllerAnimated(false);

    // The swipe queues a package, then offers to take it out again.
    ASSERT_TRUE(tessaline::test::swipeRow(*table, { 2, 0 }));
    ASSERT_EQ(table->swipeActionButtons().size(), 1u);
    EXPECT_EQ(table->swipeActionButtons()[0]->currentTitle(), "Queue");
    ui::test::tap(*table->swipeActionButtons()[0]);
    // The package is looked up again, so this tests what was stored and not what the cell shows.
    // An unset flag counts as not queued.
    EXPECT_TRUE(ZPRPackage::objectForPrimaryKey(Value("banana"))->isInTheQueue.value_or(false));
    EXPECT_EQ(std::static_pointer_cast<PackageCell>(table->cellForRowAtIndexPath({ 2, 0 }))->queueingIconName(), "install");
    // The same gesture must now offer the opposite action, which shows that the button's title is
    // chosen from the package's present state when the row is swiped.
    ASSERT_TRUE(tessaline::test::swipeRow(*table, { 2, 0 }));
    EXPECT_EQ(table->swipeActionButtons()[0]->currentTitle(), "Remove");
    ui::test::tap(*table->swipeActionButtons()[0]);
    EXPECT_FALSE(ZPRPackage::objectForPrimaryKey(Value("banana"))->isInTheQueue.value_or(false));
    EXPECT_EQ(std::static_pointer_cast<PackageCell>(table->cellForRowAtIndexPath({ 2, 0 }))->queueingIconName(), "");

    // Incompatible packages are listed when the preference asks for them.
    TessalinePersistentPreferences::sharedInstance().setValue("ShowIncompatiblePackages", Value(true));
    // The preference is written directly, so the list is told to rebuild by hand. Cherry, with
    // status 1, then brings the section "C".
    list->rebuildCache();
    EXPECT_EQ(list->sections(), (std::vector<std::string> { "A", "B", "C" }));

    // A package row opens its details.
    ASSERT_TRUE(tessaline::test::clickRow(*table, { 1, 0 }));
    // The second half of the condition is needed because a click that pushed nothing would leave
    // the list itself on top; the details must be both new and the controller the list recorded.
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() == list->lastPushed() && navigation->topViewController() != list; }));
    EXPECT_EQ(navigation->topViewController(), list->lastPushed());
    EXPECT_NE(navigation->topViewController(), list);
}

TEST_F(Categories, SourceListShowsTheSourcesOwnPackagesAndItsBarButtons)
{
    // A package without a name still has a section.
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        // An absent name and an empty name are distinct in the store, but neither has an initial,
        // so both must end up under "#".
        write.add(makePackage("nameless", std::nullopt, "Tweaks"));
        write.add(makePackage("empty", std::string(), "Tweaks"));
    }));
    auto list = showList(kCategorySpecial_SourcePackages, std::string(kSource));
    auto table = list->subcategoriesAndPackagesTableView();
    EXPECT_EQ(list->headerTextForSection(0), "Source categories");
    // Seen from a source, the first section starts with "All Packages", a row the list of a
    // category does not have. The folded groups follow as on the tab.
    EXPECT_EQ(texts(*table, 0), (std::vector<std::string> { "All Packages", "addons", "Addons   ", "Games", "Themes   ", "Tweaks   " }));
    // The source's packages only: the package queued from another source is not among them.
    EXPECT_EQ(list->sections(), (std::vector<std::string> { "#", "A", "B", "D", "E", "G" }));
    EXPECT_EQ(list->identifiersInSection("#").size(), 2u);
    EXPECT_EQ(list->identifiersInSection("A"), (std::vector<std::string> { "a1", "apple", "avocado" }));
    for (const auto& section : list->sections())
        for (const auto& identifier : list->identifiersInSection(section))
            EXPECT_NE(identifier, "zeta");
    EXPECT_EQ(barTitles(*list), (std::vector<std::string> { "Source Info" }));

    // "All Packages" opens the whole source.
    ASSERT_TRUE(tessaline::test::clickRow(*table, { 0, 0 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController()) != nullptr; }));
    auto all = std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController());
    ASSERT_TRUE(all);
    ASSERT_TRUE(ui::test::runUntil([&] { return !all->isPreparingRows(); })) << "the list's rows never came";
    EXPECT_EQ(all->title(), "All Packages");
    EXPECT_EQ(all->identifiersInSection("A"), (std::vector<std::string> { "a1", "apple", "avocado" }));
    navigation->popViewControllerAnimated(false);

    // "Source Info" presents the source's screen with its close item.
    list->sourceInfo();
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<ui::NavigationController>(navigation->presentedViewController()) != nullptr; }));
    auto presented = std::dynamic_pointer_cast<ui::NavigationController>(navigation->presentedViewController());
    ASSERT_TRUE(presented);
    EXPECT_TRUE(std::dynamic_pointer_cast<SourceViewController>(presented->topViewController()));
    presented->dismissViewControllerAnimated(false);

    // Signed in to a payment provider that has an endpoint: "Purchased" joins the bar.
    ZPKeychainBindings::sharedKeychainBindings().setObject("token", std::string(kSource) + "_token");
    // Nothing has been posted about the new token, so the bar is refreshed by hand. The source has
    // no endpoint yet, and "Purchased" needs both.
    list->updateUI();
    EXPECT_EQ(barTitles(*list), (std::vector<std::string> { "Source Info" })) << "a token without an endpoint is not enough";
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        auto source = *ZPRSource::objectForPrimaryKey(Value(kSource));
        source.endpoint = "http://127.0.0.1:9/";
        write.addOrUpdate(source);
    }));
    // This time the notification alone must bring the bar up to date, without a call to updateUI.
    postSourceUpdated();
    // The result of the wait is not used: if the second item never comes, the comparison below
    // fails and prints the titles that were there.
    ui::test::runUntil([&] { return barTitles(*list).size() == 2; });
    EXPECT_EQ(barTitles(*list), (std::vector<std::string> { "Source Info", "Purchased" }));
    list->seeSileoPurchasedPackages();
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController()) != nullptr; }));
    auto purchased = std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController());
    ASSERT_TRUE(purchased);
    EXPECT_EQ(purchased->title(), "Purchased Packages");
    navigation->popViewControllerAnimated(false);

    // Removing the shown source closes its screen.
    ASSERT_FALSE(store->write([&](WriteTransaction& write) { write.remove(ZPRSource::className(), Value(kSource)); }));
    postSourceUpdated();
    EXPECT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != list; }));
    // One controller left means the list was popped down to the placeholder, not covered by
    // another screen.
    EXPECT_EQ(navigation->viewControllers().size(), 1u);
}

TEST_F(Categories, ManageOpensASourceOnItsCategoriesWithItsDetailsOneSegmentAway)
{
    // The screen is placed straight into a navigation stack, without the tab bar, so this test
    // leaves the tabs member unset.
    auto manage = std::make_shared<ManageViewController>();
    navigation = ui::NavigationController::withRoot(manage);
    delegate->window = std::make_shared<ui::Window>();
    delegate->window->setRootViewController(navigation);
    delegate->window->makeKeyAndVisible();
    // The seed holds two sources, and Source A is expected in row 0. The rows are awaited because
    // they may come after the window is shown.
    ASSERT_TRUE(ui::test::runUntil([&] { return manage->sourcesTableView()->numberOfRowsInSection(0) == 2; }));
    auto sources = manage->sourcesTableView();
    ASSERT_EQ(sources->numberOfRowsInSection(0), 2);
    ASSERT_TRUE(tessaline::test::clickRow(*sources, { 0, 0 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<SegmentedViewController>(navigation->topViewController()) != nullptr; }));
    auto container = std::dynamic_pointer_cast<SegmentedViewController>(navigation->topViewController());
    ASSERT_TRUE(container);
    EXPECT_EQ(container->title(), "Source A");
    EXPECT_EQ(container->viewTitles(), (std::vector<std::string> { "Categories", "Source Info" }));
    auto categories = std::dynamic_pointer_cast<SubcategoriesViewController>(container->activeViewController());
    ASSERT_TRUE(categories);
    EXPECT_TRUE(categories->isSourceMode());
    // "All Packages" in front confirms that the list inside the container runs in source mode, as
    // it does when opened alone.
    EXPECT_EQ(texts(*categories->subcategoriesAndPackagesTableView(), 0).front(), "All Packages");
    EXPECT_EQ(categories->identifiersInSection("A"), (std::vector<std::string> { "a1", "apple", "avocado" }));
    container->setActiveIndex(1);
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<SourceViewController>(container->activeViewController()) != nullptr; }));
    EXPECT_TRUE(std::dynamic_pointer_cast<SourceViewController>(container->activeViewController()));
    // Going back to the first segment shows that the switch works in both directions, and it
    // leaves the categories active when the source is removed below.
    container->setActiveIndex(0);
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<SubcategoriesViewController>(container->activeViewController()) != nullptr; }));

    // Removing the source closes the whole source view.
    ASSERT_FALSE(store->write([&](WriteTransaction& write) { write.remove(ZPRSource::className(), Value(kSource)); }));
    postSourceUpdated();
    // The removed source's list is inside the segmented container here, so it is the container
    // that must leave the stack, uncovering the Manage screen.
    EXPECT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() == manage; }));
}

TEST_F(Categories, ManageOpensASourceWhoseRefreshFailedOnItsDetailsAlone)
{
    // Source B keeps a package from an earlier refresh, but its last refresh failed.
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        // An update names just the field to change, so Source B keeps its name and its stored
        // package. The failed state alone must decide which screen opens.
        write.update(ZPRSource::className(), Value(kOtherSource), { { "hasErrors", Value(true) } });
        ZPRSource empty;
        empty.location = "https://empty.example/";
        empty.name = "Source C";
        // Source C has no packages and no error. It shows that an empty source also opens on its
        // details, since there are no categories to list.
        write.add(empty);
    }));
    tabs = tessaline::test::openTab(*delegate, ZPTabBarController::kManageTab, navigation);
    auto manage = navigation ? std::dynamic_pointer_cast<ManageViewController>(navigation->topViewController()) : nullptr;
    ASSERT_TRUE(manage);
    ASSERT_TRUE(ui::test::runUntil([&] { return manage->sourcesTableView()->numberOfRowsInSection(0) == 3; }));
    auto sources = manage->sourcesTableView();
    ASSERT_EQ(sources->numberOfRowsInSection(0), 3);
    struct Row {
        long row;
        bool alone;
        const char* name;
    };
    // "alone" means the details form is pushed by itself instead of the segmented container. The
    // failed source keeps its place as row 1, but its form is headed "Invalid Source" instead of
    // "Source B".
    const Row rows[] = { { 0, false, "Source A" }, { 1, true, "Invalid Source" }, { 2, true, "Source C" } };
    for (const auto& row : rows) {
        ui::test::tap(*sources->cellForRowAtIndexPath({ 0, row.row }));
        ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != manage; })) << row.name;
        auto form = std::dynamic_pointer_cast<SourceViewController>(navigation->topViewController());
        EXPECT_EQ(form != nullptr, row.alone) << row.name;
        if (form) {
            EXPECT_EQ(form->nameLbl()->text(), row.name);
            // The explanation belongs to the failed source; Source C also gets the form alone, but
            // its description is not checked.
            if (row.row == 1) {
                EXPECT_EQ(form->descriptionLbl()->text(),
                    "There were errors while trying to refresh this source. Please double-check the URL and try refreshing again.");
            }
        } else {
            EXPECT_TRUE(std::dynamic_pointer_cast<SegmentedViewController>(navigation->topViewController())) << row.name;
        }
        // Each round must start from the Manage screen: the wait after the tap ends as soon as
        // something else is on top, and a screen left over from the round before would end it at
        // once.
        navigation->popToRootViewControllerAnimated(false);
    }
}

// A card has the one card style when it is rounded and a shadow in the palette's colour
// surrounds it by the shadow's radius.
void expectCardStyle(const std::shared_ptr<ui::View>& card, const std::string& name)
{
    ASSERT_TRUE(card) << name;
    EXPECT_EQ(card->cornerRadius(), ZPCardShadowView::kCornerRadius) << name;
    // The shadow is a sibling of the card, not a child, so it has to be searched for among the
    // parent's subviews.
    auto parent = card->superview();
    ASSERT_TRUE(parent) << name;
    std::shared_ptr<ZPCardShadowView> shadow;
    // A shadow is matched to its card by origin alone: with a radius of 10, a card at (20, 30)
    // needs one at (10, 20). Its size is left to the checks below, so a shadow of the wrong size
    // is reported as such and not as absent.
    for (const auto& sibling : parent->subviews())
        if (auto candidate = std::dynamic_pointer_cast<ZPCardShadowView>(sibling);
            candidate && candidate->frame().x == card->frame().x - ZPCardShadowView::kRadius && candidate->frame().y == card->frame().y - ZPCardShadowView::kRadius)
            shadow = candidate;
    ASSERT_TRUE(shadow) << name << " has no shadow";
    EXPECT_FALSE(shadow->isHidden()) << name;
    // The shadow extends by the radius on both sides, hence twice the radius in width and in
    // height.
    EXPECT_EQ(shadow->frame().width, card->frame().width + 2 * ZPCardShadowView::kRadius) << name;
    EXPECT_EQ(shadow->frame().height, card->frame().height + 2 * ZPCardShadowView::kRadius) << name;
    EXPECT_EQ(shadow->color, ZPPaletteManager::getActivePalette()->shadowColor()) << name;
}

TEST_F(Categories, ManageAndChangesDrawTheirCardsInOneStyleAndTitleTheirListsInWords)
{
    tabs = tessaline::test::openTab(*delegate, ZPTabBarController::kManageTab, navigation);
    auto manage = navigation ? std::dynamic_pointer_cast<ManageViewController>(navigation->topViewController()) : nullptr;
    ASSERT_TRUE(manage);
    expectCardStyle(manage->sourcesCard(), "Manage sources");
    expectCardStyle(manage->installedPackagesCard(), "Manage installed");
    // The installed list's title is words, not its key.
    ui::test::tap(*manage->seeAllInstalledPackagesBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != manage; }));
    // The title is awaited separately, because the new screen can be on top before its title has
    // been set.
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController()->title() == "Installed Packages"; }));
    EXPECT_EQ(navigation->topViewController()->title(), "Installed Packages");
    // The bar's label is checked besides the controller's title, since the label is what the user
    // reads.
    EXPECT_EQ(navigation->navigationBar()->titleLabel()->text(), "Installed Packages");
    navigation->popToRootViewControllerAnimated(false);

    // A list given its key as its title still shows words.
    auto list = std::make_shared<PackagesTableViewController>();
    list->setCategory(kCategorySpecial_NewPackages);
    // The internal key is passed as the title on purpose; the screen must replace it with words
    // when shown.
    list->setTitle(kCategorySpecial_NewPackages);
    navigation->pushViewController(list, false);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->navigationBar()->titleLabel()->text() == "New Packages"; }));
    EXPECT_EQ(navigation->navigationBar()->titleLabel()->text(), "New Packages");
    navigation->popToRootViewControllerAnimated(false);

    // A separate variable receives the stack of the Changes tab, so the navigation member keeps
    // pointing at the Manage stack.
    std::shared_ptr<ui::NavigationController> changesNavigation;
    tessaline::test::openTab(*delegate, ZPTabBarController::kChangesTab, changesNavigation);
    auto changes = changesNavigation ? std::dynamic_pointer_cast<ChangesViewController>(changesNavigation->topViewController()) : nullptr;
    ASSERT_TRUE(changes);
    expectCardStyle(changes->newPackagesCard(), "Changes new packages");
}

TEST_F(Categories, RefreshesWaitForTheScrollToEndHoweverItEnds)
{
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        // Thirty more rows make the table taller than the window, so that the drags below have
        // content to move.
        for (int i = 0; i < 30; ++i)
            write.add(makePackage("filler" + std::to_string(i), "Filler " + std::to_string(i), "Tweaks"));
    }));
    auto list = showList(kCategorySpecial_SourcePackages, std::string(kSource));
    auto table = list->subcategoriesAndPackagesTableView();
    // This stores a package without telling the list. The refresh is set off by the notification
    // that the test posts next.
    const auto addPackage = [&](const std::string& identifier, const std::string& name) {
        ASSERT_FALSE(store->write([&](WriteTransaction& write) { write.add(makePackage(identifier, name, "Tweaks")); }));
    };

    // A drag let go without momentum ends the scroll: a later refresh rebuilds the list.
    table->simulateDrag({ 0, -200 }, false);
    EXPECT_FALSE(list->isScrolling());
    int rebuilds = list->rebuildCount();
    addPackage("kiwi", "kiwi");
    postSourceUpdated();
    // Exactly one more rebuild is expected. Zero would mean the list still believed it was
    // scrolling, and two would mean the work was done twice.
    EXPECT_EQ(list->rebuildCount(), rebuilds + 1);
    EXPECT_EQ(list->identifiersInSection("K"), (std::vector<std::string> { "kiwi" }));

    // During a drag the refresh waits, and runs when the fling comes to rest.
    list->scrollViewWillBeginDragging(*table);
    rebuilds = list->rebuildCount();
    addPackage("lime", "lime");
    postSourceUpdated();
    EXPECT_EQ(list->rebuildCount(), rebuilds);
    // The request is remembered as a flag instead of being run. The new package is stored by now,
    // but its section must stay empty until the scroll ends.
    EXPECT_TRUE(list->needCacheRebuild());
    EXPECT_TRUE(list->identifiersInSection("L").empty());
    // This drag is released with momentum, so the scroll goes on after the finger has lifted and
    // ends later; the wait below covers that time.
    table->simulateDrag({ 0, 100 }, true);
    EXPECT_TRUE(ui::test::runUntil([&] { return !list->isScrolling(); }));
    // Just one rebuild has been made for the waiting request, counted from before the drag began.
    EXPECT_EQ(list->rebuildCount(), rebuilds + 1);
    EXPECT_EQ(list->identifiersInSection("L"), (std::vector<std::string> { "lime" }));

    // The wheel scrolls without holding anything back.
    table->scrollWheel(120);
    rebuilds = list->rebuildCount();
    addPackage("mango", "mango");
    // The wheel has no drag to end, so no later callback could release a held refresh. It must
    // therefore run at once.
    postSourceUpdated();
    EXPECT_EQ(list->rebuildCount(), rebuilds + 1);
    EXPECT_EQ(list->identifiersInSection("M"), (std::vector<std::string> { "mango" }));
}

TEST_F(Categories, ScreensInLightAndBlackStyles)
{
    for (const std::uint64_t style : { 0u, 3u }) {
        // The style is chosen before the screens are created, so this test covers how they look
        // when built in it; a change of style under an existing screen is tested further down.
        tessaline::test::activateStyleFromSettings(style);
        auto screen = showTab();
        ASSERT_TRUE(screen);
        // Row 1 is the Addons heading. Opening it puts both a heading and its members into the
        // picture.
        ASSERT_TRUE(tessaline::test::clickRow(*screen->otherCategoriesTableView(), { 0, 1 }));
        const auto palette = ZPPalette::paletteWithStyle(style);
        EXPECT_TRUE(tessaline::test::nearlyEqual(screen->defaultCategoriesTitle()->textColor(), palette->primaryTextColor()));
        EXPECT_TRUE(tessaline::test::nearlyEqual(screen->view()->backgroundColor(), palette->backgroundColor()));
        auto cell = std::dynamic_pointer_cast<CategoriesCell>(screen->otherCategoriesTableView()->cellForRowAtIndexPath({ 0, 0 }));
        ASSERT_TRUE(cell);
        EXPECT_TRUE(tessaline::test::nearlyEqual(cell->nameLbl()->textColor(), palette->primaryTextColor()));
        // Opening the group may have scrolled the cards, so the view is returned to the top to
        // make the picture start at the same place in both styles.
        screen->scrollView()->setContentOffset({ 0, 0 });
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "categories-style-" + std::to_string(style) + ".png"));

        // This replaces the delegate's window, so the picture below shows the source's list and
        // not the tab.
        auto list = showList(kCategorySpecial_SourcePackages, std::string(kSource));
        EXPECT_TRUE(tessaline::test::nearlyEqual(list->view()->backgroundColor(), palette->backgroundColor()));
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "source-packages-style-" + std::to_string(style) + ".png"));
    }
}

// The tab shown again by a click on the tab bar, after All Packages and the Changes tab covered
// it, shows the categories and the colours of now: a category the store gained meanwhile, and
// the style chosen meanwhile; shown again with nothing changed, its rows are the same.
TEST_F(Categories, TheTabShownAgainShowsTheListsAndColoursOfNow)
{
    tessaline::test::activateStyleFromSettings(0);
    auto screen = showTab();
    ASSERT_TRUE(screen);
    auto other = screen->otherCategoriesTableView();
    auto tapTab = [&](size_t index) { ASSERT_TRUE(ui::test::tapTab(*tabs, index)); };
    // An empty result stands for a row that has no cell of the expected kind at the moment, which
    // lets the wait below keep polling instead of reading through a null pointer.
    auto nameColourOfFirstRow = [&] {
        auto cell = std::dynamic_pointer_cast<CategoriesCell>(other->cellForRowAtIndexPath({ 0, 0 }));
        return cell ? std::optional(cell->nameLbl()->textColor()) : std::nullopt;
    };

    // All Packages on top of it, then a package of a new category stored and the list rebuilt.
    ASSERT_TRUE(tessaline::test::clickRow(*screen->defaultCategoriesTableView(), { 0, 0 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController()) != nullptr; }));
    ASSERT_FALSE(store->write([&](WriteTransaction& write) { write.add(makePackage("m1", "Melody", "Music")); }));
    // The rebuild runs while the tab is covered by the pushed list. The screen must take in the
    // sixth category even though it is not visible.
    ZPRPackages::sharedPackages().rebuildPackagesCategoriesCache();
    ASSERT_TRUE(ui::test::runUntil([&] { return !ZPRPackages::sharedPackages().isRebuildingPackagesCategoriesCache() && screen->otherPackagesCategories().size() == 6; }));
    // Back to it by the Back button.
    auto back = navigation->navigationBar()->backButton();
    ASSERT_TRUE(back);
    ui::test::tap(*back);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() == screen; }));
    // "Music" has taken its sorted place between Games and Themes, after no more than a return by
    // the Back button.
    EXPECT_EQ(texts(*other), (std::vector<std::string> { "addons", "Addons   ", "Games", "Music", "Themes   ", "Tweaks   " }));

    // The Changes tab, the black style chosen meanwhile, and the Categories tab again.
    tapTab(ZPTabBarController::kChangesTab);
    // The style changes while another tab is in front, so the category rows have to pick up the
    // new colours when they are shown again.
    tessaline::test::activateStyleFromSettings(3);
    tapTab(ZPTabBarController::kCategoriesTab);
    const auto black = ZPPalette::paletteWithStyle(3);
    // The first row is polled, because its cell may be recoloured or replaced after the tab is
    // already in front.
    ASSERT_TRUE(ui::test::runUntil([&] {
        const auto colour = nameColourOfFirstRow();
        return colour && tessaline::test::nearlyEqual(*colour, black->primaryTextColor());
    })) << "the rows keep the colours of the light style";
    expectSeparatorsOnAllButLast(*other, 0, "black style");

    // Nothing changed: the same rows again, in the same colours, not filled anew.
    auto rowCells = [&] {
        // The addresses are used for identity alone and never followed. Equal texts would not tell
        // a kept cell from a new one filled with the same name.
        std::vector<const void*> cells;
        for (const auto& cell : other->visibleCells())
            cells.push_back(cell.get());
        return cells;
    };
    // The cells are recorded after the black style has settled, so a difference found later comes
    // from the tab switch and not from the recolouring.
    const auto shown = rowCells();
    tapTab(ZPTabBarController::kChangesTab);
    tapTab(ZPTabBarController::kCategoriesTab);
    EXPECT_EQ(texts(*other), (std::vector<std::string> { "addons", "Addons   ", "Games", "Music", "Themes   ", "Tweaks   " }));
    EXPECT_EQ(rowCells(), shown) << "the rows were filled again";
    const auto colour = nameColourOfFirstRow();
    ASSERT_TRUE(colour);
    EXPECT_TRUE(tessaline::test::nearlyEqual(*colour, black->primaryTextColor()));
    tessaline::test::activateStyleFromSettings(0);
}
