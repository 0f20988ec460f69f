// The Changes tab in the root tab bar: the newest refresh's packages and the one before, the
// available updates with Update All, and the get-package rows they are drawn with, driven on
// the offscreen platform against a seeded store.

#include "support/HeldStep.h"
#include "support/app/AppTestSupport.h"
#include "support/DatabaseStore.h"
#include "support/TemporaryFolder.h"

#include "details/package/PackageDetailsViewController.h"
#include "app/queue/PackagesConfirmationViewController.h"
#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "details/web/WebDepictionViewController.h"
#include "kit/cells/GetPackageCell.h"
#include "manage/ChangesViewController.h"
#include "manage/PackagesTableViewController.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QLabel>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace tessaline;

namespace {

// A refresh is a set of packages with the same stamp. The tests take this stamp for the newest
// group and the next one for the group before it. The follow-the-store test writes a still later
// stamp, which turns the group made with this one into the older group.
const char* kNewest = "2024-01-02 10:00";
const char* kOlder = "2024-01-01 09:00";
// Most packages here come from this source. Its name and contact, written in openStore, are what
// the subtitle tests expect when a package has no usable maintainer of its own.
const char* kSource = "https://changes.example/";
const char* kWebSource = "https://web.example/";

// The number is padded to three digits so that text order equals number order: "new009" comes
// before "new010", where unpadded "new10" would come before "new9". The row checks depend on this,
// since they expect new049 at row 49.
std::string numbered(const char* prefix, int number)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s%03d", prefix, number);
    return text;
}

// Builds a package in memory only; nothing reaches the store until write is called. The name
// equals the identifier, so a row's text tells which package it holds. Compatibility status 2 lets
// the package be listed, while the test that sets it to 1 expects the package to be left out.
// Tests start from this value and change single fields before writing.
ZPRPackage makePackage(const std::string& identifier, const std::string& stamp)
{
    ZPRPackage package;
    package.identifier = identifier;
    package.name = identifier;
    package.version = "1.0";
    package.maintainer = "Ann Maker";
    package.updatedDateStr = stamp;
    package.tweakCompatibleStatus = 2;
    package.sourceLocation = kSource;
    return package;
}

// Makes one refresh: count packages sharing a stamp, numbered from 000. A count of 0 gives an
// empty vector, and writing that is an empty transaction, which the "nothing at all" case relies
// on.
std::vector<ZPRPackage> group(const char* prefix, int count, const std::string& stamp)
{
    std::vector<ZPRPackage> packages;
    for (int i = 0; i < count; ++i)
        packages.push_back(makePackage(numbered(prefix, i), stamp));
    return packages;
}

// Gives each test its own application object and a fresh store holding two sources but no
// packages. A test first writes its packages, then calls show to open the tab, and may write again
// to see the shown screen follow the store. Tests of a single row skip show and fill a
// GetPackageCell directly; they still need the store, because subtitles look up the package's
// source there.
class Changes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Some tests leave shared preferences changed, such as the source-name subtitle and the
        // hidden version, so they count on this running before the next test's screens are made.
        tessaline::test::resetScreenPreferences();
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
        openStore("default.store");
    }
    void TearDown() override
    {
        // The pointer is checked first because tests that work on a lone cell never call show and
        // leave tabs null. A queue screen or option sheet left open by a test is closed without
        // animation before the application ends.
        if (tabs && tabs->presentedViewController())
            tabs->dismissViewControllerAnimated(false);
        // The application is ended while its store is still the default one; the default is
        // cleared after that, so that no later test finds this test's store there.
        tessaline::test::endApplication(delegate);
        ObjectStore::setDefaultStore(nullptr);
    }

    // Makes a new store the default and seeds the two sources. SetUp calls it once, and a test may
    // call it again with another file name to start over without packages. A failed ASSERT leaves
    // just this helper, not the calling test.
    void openStore(const std::string& name)
    {
        store = tessaline::test::openDatabaseStore(folder.file(name));
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
        ZPRSource source;
        source.location = kSource;
        source.name = "Changes Source";
        source.contact = "source@changes.example";
        ZPRSource web;
        web.location = kWebSource;
        web.name = "Web Source";
        // This flag separates the two sources: a package from this one that has a website opens as
        // a web depiction, while a package from the other opens the details screen.
        web.seeOriginalDepictions = true;
        write({}, { source, web });
    }

    // Adds everything in one transaction. The store's write returns something that tests true on
    // failure, hence ASSERT_FALSE. It adds new objects; a test that changes a package already
    // stored goes through addOrUpdate instead.
    void write(const std::vector<ZPRPackage>& packages, const std::vector<ZPRSource>& sources = {})
    {
        ASSERT_FALSE(store->write([&](WriteTransaction& transaction) {
            for (const auto& package : packages)
                transaction.add(package);
            for (const auto& source : sources)
                transaction.add(source);
        }));
    }

    // The application's root in a shown window, on the Changes tab.
    std::shared_ptr<ChangesViewController> show()
    {
        // openTab also fills navigation, which later checks use to see what a row click pushed.
        // The tabs and navigation members are replaced at each call, so a test that calls show in
        // a loop must take its screen from the latest call.
        tabs = tessaline::test::openTab(*delegate, ZPTabBarController::kChangesTab, navigation);
        auto screen = navigation ? std::dynamic_pointer_cast<ChangesViewController>(navigation->topViewController()) : nullptr;
        // The new-packages card is worked out in the background.
        if (screen) {
            // Without this wait the tests would read titles, counts and heights before the first
            // cards are ready. EXPECT is used because a function that returns a value cannot hold
            // an ASSERT. Callers check the returned pointer themselves, as it is null when the
            // tab's top screen is not the Changes screen.
            EXPECT_TRUE(ui::test::runUntil([&] { return !screen->isLoadingNewPackages(); }));
        }
        return screen;
    }

    // Package rows keep their text in the name label, while the "Older Changes" header and the
    // "Show All Changes" button are plain cells with a text label. A missing cell gives "<no
    // row>", so a failed comparison prints something readable instead of crashing.
    static std::string textOf(const std::shared_ptr<ui::TableViewCell>& cell)
    {
        if (auto package = std::dynamic_pointer_cast<GetPackageCell>(cell))
            return package->nameLbl()->text();
        return cell ? cell->textLabel()->text() : "<no row>";
    }

    // Declared before the store because members are destroyed in reverse order: the fixture lets
    // go of its store before the folder holding the store's file goes away.
    tessaline::test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
    std::shared_ptr<ZPTessaline> delegate;
    std::shared_ptr<ZPTabBarController> tabs;
    std::shared_ptr<ui::NavigationController> navigation;
};

} // namespace

TEST_F(Changes, NewPackagesShowTheNewestRefreshThenTheOneBefore)
{
    struct Row {
        const char* name;
        int newest;
        int older;
        long sections;
        std::vector<long> rows;
        const char* title;
        double tableHeight;
    };
    // The newest section lists at most 50 packages, though title and count give the full 60. The
    // older section adds a header and the button: 10 packages make 12 rows, and of 80 packages 49
    // are listed, making 51. Package rows are 70 high, header and button 50 each. So the first
    // case is 60 * 70 + 100 = 4300, the same as 62 * 70 - 40. Without an older group the button
    // closes the newest section, giving 70 + 50 for a lone package. Zero takes the singular word.
    const Row rows[] = {
        { "60 and 10", 60, 10, 2, { 50, 12 }, "60 New Packages", (50 + 12) * 70.0 - 40 },
        { "a lone new package", 1, 0, 1, { 2 }, "1 New Package", 70 + 50 },
        { "nothing at all", 0, 0, 1, { 0 }, "0 New Package", 0 },
        { "3 and 80", 3, 80, 2, { 3, 51 }, "3 New Packages", (3 + 49) * 70.0 + 100 },
    };
    int number = 0;
    for (const Row& row : rows) {
        // A new file for each case keeps the packages of the case before out of the counts.
        openStore("row" + std::to_string(number++) + ".store");
        write(group("new", row.newest, kNewest));
        write(group("old", row.older, kOlder));
        auto screen = show();
        ASSERT_TRUE(screen) << row.name;
        auto table = screen->newPackagesTableView();
        ASSERT_EQ(table->numberOfSections(), row.sections) << row.name;
        for (long section = 0; section < row.sections; ++section)
            EXPECT_EQ(table->numberOfRowsInSection(section), row.rows[size_t(section)]) << row.name << " section " << section;
        EXPECT_EQ(screen->newPackagesTitle()->text(), row.title) << row.name;
        EXPECT_EQ(screen->newPackagesTableViewHeight(), row.tableHeight) << row.name;
        EXPECT_EQ(screen->newCount(), std::uint64_t(row.newest)) << row.name;
        EXPECT_EQ(screen->oldCount(), std::uint64_t(std::min(row.older, 80))) << row.name;
        // With no packages there is neither a row nor a button to look at, and rows.back() - 1
        // below would be -1.
        if (row.newest == 0)
            continue;

        // Every row is on screen: the table is as tall as its rows and the screen scrolls.
        EXPECT_EQ(textOf(table->cellForRowAtIndexPath({ 0, 0 })), "new000") << row.name;
        // The button is the last row of the last section, whichever section that is. It stands for
        // no package, so packageAtIndexPath must give nothing there.
        const long lastSection = row.sections - 1;
        const long lastRow = row.rows.back() - 1;
        EXPECT_EQ(textOf(table->cellForRowAtIndexPath({ lastSection, lastRow })), "Show All Changes") << row.name;
        EXPECT_FALSE(screen->packageAtIndexPath(*table, { lastSection, lastRow })) << row.name;
        if (row.sections == 2) {
            EXPECT_EQ(textOf(table->cellForRowAtIndexPath({ 0, row.rows[0] - 1 })), numbered("new", int(row.rows[0]) - 1)) << row.name;
            EXPECT_EQ(textOf(table->cellForRowAtIndexPath({ 1, 0 })), "Older Changes") << row.name;
            EXPECT_EQ(textOf(table->cellForRowAtIndexPath({ 1, 1 })), "old000") << row.name;
            // Two rows of the older section are not packages, so the last package's number is
            // lastRow - 2. With 12 rows, lastRow is 11, row 10 is the last package, and its name
            // is old009.
            EXPECT_EQ(textOf(table->cellForRowAtIndexPath({ 1, lastRow - 1 })), numbered("old", int(lastRow) - 2)) << row.name;
        }
        EXPECT_GE(screen->scrollView()->contentSize().height, row.tableHeight) << row.name;
    }
}

TEST_F(Changes, IconsAreLookedUpOnlyForRowsInView)
{
    write(group("new", 60, kNewest));
    auto screen = show();
    ASSERT_TRUE(screen);
    auto table = screen->newPackagesTableView();
    auto iconOf = [&](long row) {
        auto cell = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, row }));
        return cell && !cell->iconView()->image().isNull();
    };
    // Row 0 is waited for first. Once its icon has come, lookups have clearly run, so the missing
    // icon of row 45 means that row was passed over and not merely that nothing had started yet.
    EXPECT_TRUE(ui::test::runUntil([&] { return iconOf(0); }));
    EXPECT_FALSE(iconOf(45)) << "a row far below the window has no icon yet";

    auto scroll = screen->scrollView();
    // Content height less the visible height is the furthest the screen can scroll, which brings
    // the end of the tall table into the window. The scroll view moves here, not the table,
    // because the table is laid out at its full height.
    scroll->setContentOffset({ 0, scroll->contentSize().height - scroll->bounds().height });
    EXPECT_TRUE(ui::test::runUntil([&] { return iconOf(45); })) << "scrolled into view, the row has its icon";
}

TEST_F(Changes, NewPackagesFollowTheStoreAndLeaveOutPackagesThatDoNotWork)
{
    auto broken = makePackage("broken", kNewest);
    // Status 1 marks a package that does not work. It must be missing from both the title's count
    // and the rows.
    broken.tweakCompatibleStatus = 1;
    auto unnamed = makePackage("unnamed.pkg", kNewest);
    unnamed.name = std::nullopt;
    unnamed.maintainer = std::nullopt;
    unnamed.contact = std::nullopt;
    auto markup = makePackage("markup", kNewest);
    // Two things are tried at once: tags and an ampersand that a rich-text label would interpret,
    // and a name of more than 5000 characters that must come back whole from the label.
    markup.name = "<b>Bold</b> & " + std::string(5000, 'x');
    write({ broken, unnamed, markup });
    auto screen = show();
    ASSERT_TRUE(screen);
    auto table = screen->newPackagesTableView();
    EXPECT_EQ(screen->newPackagesTitle()->text(), "2 New Packages") << "the package that does not work is left out";
    // Two packages and the button row.
    ASSERT_EQ(table->numberOfRowsInSection(0), 3);
    // The order tells how rows are sorted. Going by identifier, "markup" would come before
    // "unnamed.pkg"; the unnamed package is first because a missing name sorts ahead of any text.
    auto first = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, 0 }));
    auto second = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, 1 }));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->nameLbl()->text(), "unnamed.pkg") << "no name: the identifier, listed first as the store sorts a missing name";
    EXPECT_EQ(first->maintainerLbl()->text(), "source@changes.example") << "no maintainer or contact: the source's contact";
    EXPECT_EQ(second->nameLbl()->text(), markup.name) << "markup is shown as text";

    // A refresh that lands while the tab is shown makes a new newest group.
    write(group("later", 2, "2024-01-03 08:00"));
    // The title reads "2 New Packages" both before and after this write, so the wait would end at
    // once on the title alone. The older count is what shows the change: the two packages listed
    // so far have become the older group.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->newPackagesTitle()->text() == "2 New Packages" && screen->oldCount() == 2; }));
    EXPECT_EQ(table->numberOfSections(), 2);
    EXPECT_EQ(textOf(table->cellForRowAtIndexPath({ 0, 0 })), "later000");
    EXPECT_EQ(textOf(table->cellForRowAtIndexPath({ 1, 0 })), "Older Changes");
}

TEST_F(Changes, UpdateAllQueuesEveryUnheldUpdateAndOpensTheQueue)
{
    // Updates carry the older stamp so that the newest group holds just "fresh" and the two cards
    // do not show the same package there.
    auto update = [](const std::string& identifier, bool held) {
        auto package = makePackage(identifier, kOlder);
        package.isInstalled = true;
        package.installedVersion = "0.9";
        package.isUpdated = true;
        package.isHeld = held;
        return package;
    };
    write({ update("alpha", false), update("beta", true), update("gamma", false), makePackage("fresh", kNewest) });
    auto screen = show();
    ASSERT_TRUE(screen);
    EXPECT_FALSE(screen->updatedPackagesCard()->isHidden());
    EXPECT_EQ(screen->updatedPackagesTitle()->text(), "2 Available Updates");
    // The updates table has no header and no button row, so two updates are exactly 2 * 70 = 140
    // high. The held "beta" takes no room, and "gamma" is therefore row 1.
    EXPECT_EQ(screen->updatedPackagesTableViewHeight(), 2 * 70.0);
    // With the updates card shown, the new-packages card starts 50 below that card's height. With
    // it hidden, the top is a fixed 20, as a later test checks.
    EXPECT_EQ(screen->newPackagesCardTop(), screen->updatedPackagesCard()->frame().height + 50);
    auto updates = screen->updatedPackagesTableView();
    ASSERT_EQ(updates->numberOfRowsInSection(0), 2);
    auto row = std::dynamic_pointer_cast<GetPackageCell>(updates->cellForRowAtIndexPath({ 0, 1 }));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->nameLbl()->text(), "gamma");
    EXPECT_EQ(row->getBtn()->currentTitle(), "UPDATE");
    EXPECT_TRUE(screen->updateAllBtn()->isVisibleOnScreen());

    ui::test::tap(*screen->updateAllBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return tabs->presentedViewController() != nullptr; }));
    auto presented = std::dynamic_pointer_cast<ui::NavigationController>(tabs->presentedViewController());
    ASSERT_TRUE(presented);
    EXPECT_TRUE(std::dynamic_pointer_cast<PackagesConfirmationViewController>(presented->topViewController()));
    for (const char* identifier : { "alpha", "gamma" }) {
        // Read again from the store by key, since the packages built above are values from before
        // the tap. The queue fields are optional, and an unset one counts as not queued.
        auto package = ZPRPackage::objectForPrimaryKey(Value(std::string(identifier)));
        ASSERT_TRUE(package);
        EXPECT_TRUE(package->isInTheQueue.value_or(false)) << identifier;
        EXPECT_EQ(package->queueOperation.value_or(0), ZPQueueOperationUpgrade) << identifier;
    }
    EXPECT_FALSE(ZPRPackage::objectForPrimaryKey(Value(std::string("beta")))->isInTheQueue.value_or(false)) << "a held update stays out";
    EXPECT_FALSE(ZPRPackage::objectForPrimaryKey(Value(std::string("fresh")))->isInTheQueue.value_or(false));
    // The row changes some time after the store does, so its title is waited for. The cell is
    // looked up on each try because a reload may have put another one in that place.
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto cell = std::dynamic_pointer_cast<GetPackageCell>(updates->cellForRowAtIndexPath({ 0, 1 }));
        return cell && cell->getBtn()->currentTitle() == "QUEUED";
    }));
}

// The card buttons have the padding of a button around their words, so that the ring the
// keyboard draws inside a focused button's edge does not run over the letters.
TEST_F(Changes, TheCardButtonsLeaveRoomForTheFocusRingAroundTheirWords)
{
    auto package = makePackage("alpha", kOlder);
    package.isInstalled = true;
    package.installedVersion = "0.9";
    package.isUpdated = true;
    write({ package, makePackage("fresh", kNewest) });
    auto screen = show();
    ASSERT_TRUE(screen);
    ASSERT_FALSE(screen->updatedPackagesCard()->isHidden());
    for (const double width : { 1000.0, 520.0 }) {
        SCOPED_TRACE(width);
        delegate->window->setFrame({ 0, 0, width, width == 1000 ? 720.0 : 560.0 });
        for (const auto& button : { screen->updateAllBtn(), screen->seeAllNewPackagesBtn() }) {
            SCOPED_TRACE(button->currentTitle());
            // A zero size asks for the label's natural width, free of the width the button gives
            // it. Half of what remains is the room on each side, so words 60 wide need a button of
            // at least 76.
            const double words = button->titleLabel()->sizeThatFits({ 0, 0 }).width;
            EXPECT_GE((button->frame().width - words) / 2, 8) << "the focus ring would cross the words";
            EXPECT_FALSE(button->titleLabel()->isTextElided());
        }
    }
}

TEST_F(Changes, RowsShowTheWholeVersionBesideTheNameAndAnUpdateItsTarget)
{
    auto fresh = makePackage("fresh", kNewest);
    fresh.version = "0.1.0~beta4+build7";
    auto named = makePackage("named", kNewest);
    // A name far too long for the row makes name and version compete for room. The name has to
    // give way, as the version's full width is checked below.
    named.name = "A Package Whose Name Goes On And On Past Any Row Of A Narrow Window";
    named.version = "12.4.1-3";
    auto tool = makePackage("tool", kOlder);
    tool.isInstalled = true;
    tool.installedVersion = "1.9.2-1";
    tool.version = "2.0.0-3";
    tool.isUpdated = true;
    write({ fresh, named, tool });
    auto screen = show();
    ASSERT_TRUE(screen);
    const struct {
        int width, height;
    } sizes[] = { { 1000, 720 }, { 520, 560 } };
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        delegate->window->setFrame({ 0, 0, double(size.width), double(size.height) });
        // Made anew for each window size, so a row missing at the narrow size cannot pass on text
        // collected at the wide one. Reading an absent key below gives an empty string, and the
        // comparison then fails.
        std::map<std::string, std::string> shown;
        for (const auto& table : { screen->newPackagesTableView(), screen->updatedPackagesTableView() }) {
            for (long row = 0; row < table->numberOfRowsInSection(0); ++row) {
                auto cell = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, row }));
                // The button row sits in the same section and is not a GetPackageCell, so it is
                // passed over. The updates table holds "tool", and section 0 of the other table
                // holds the two new packages.
                if (!cell)
                    continue;
                auto version = std::dynamic_pointer_cast<ui::Label>(cell->viewWithTag(ChangesViewController::kVersionLabelTag));
                ASSERT_TRUE(version) << cell->packageIdentifier() << " shows no version";
                EXPECT_FALSE(version->isHidden());
                QLabel* drawn = version->widget()->findChild<QLabel*>();
                ASSERT_TRUE(drawn);
                // The text is measured with the font of the QLabel that draws it. Comparing label
                // text alone would not notice a cut, because the text stays whole even when the
                // frame is too narrow for it.
                const double needed = QFontMetricsF(drawn->font()).horizontalAdvance(QString::fromStdString(version->text()));
                EXPECT_LE(needed, version->frame().width) << cell->packageIdentifier() << ": \"" << version->text() << "\" is cut";
                EXPECT_GT(version->frame().width, 0);
                // Beside the name, inside the row, clear of the button.
                EXPECT_GE(version->frame().x, cell->nameLbl()->frame().x + cell->nameLbl()->frame().width);
                EXPECT_LE(version->frame().x + version->frame().width, cell->getBtn()->frame().x) << cell->packageIdentifier();
                shown[cell->packageIdentifier()] = drawn->text().toStdString();
            }
        }
        EXPECT_EQ(shown["fresh"], "0.1.0~beta4+build7");
        EXPECT_EQ(shown["named"], "12.4.1-3");
        // An update shows the installed version, an arrow and the version it would move to; the
        // other rows show one version.
        EXPECT_EQ(shown["tool"], "1.9.2-1 \u2192 2.0.0-3");
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "changes-versions-" + std::to_string(size.width) + ".png"));
    }
}

TEST_F(Changes, WithoutUpdatesTheUpdatesCardIsHidden)
{
    write(group("new", 3, kNewest));
    auto screen = show();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->updatedPackagesCard()->isHidden());
    EXPECT_EQ(screen->updatedPackagesTitle()->text(), "0 Available Update");
    // The place of the card is checked twice, as the screen's computed value and as the frame
    // really laid out, so the two cannot drift apart.
    EXPECT_EQ(screen->newPackagesCardTop(), 20);
    EXPECT_EQ(screen->newPackagesCard()->frame().y, 20);
}

// An update that lands while the tab is shown is worked out on a background thread with the new
// packages: while that reading is held, the window's own timer keeps firing and the card shows
// what it showed; once let go, the updates card appears with the update's row.
TEST_F(Changes, AnUpdateThatLandsWhileTheTabIsShownIsWorkedOutInTheBackground)
{
    write(group("new", 3, kNewest));
    auto screen = show();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(screen->updatedPackagesCard()->isHidden());

    // Set up after show, so the first load has already run freely and the preparation that gets
    // held is the one started by the write below.
    tessaline::test::HeldStep held(&ChangesViewController::setCardsPreparationProbe);
    QTimer timer;
    int ticks = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(1);

    auto tool = makePackage("tool", kOlder);
    tool.isInstalled = true;
    tool.installedVersion = "1.0";
    tool.version = "2.0";
    tool.isUpdated = true;
    write({ tool });
    ASSERT_TRUE(ui::test::runUntil([&] { return held.reached() > 0; }));
    // Counting starts once the background step is known to be held, so earlier ticks prove nothing
    // here. Five more ticks mean the event loop is still turning; were the cards prepared on the
    // window's own thread, holding that step would stop the timer too.
    const int before = ticks;
    ASSERT_TRUE(ui::test::runUntil([&] { return ticks >= before + 5; })) << "the window stopped answering while the cards were worked out";
    EXPECT_TRUE(screen->isLoadingNewPackages());
    EXPECT_TRUE(screen->updatedPackagesCard()->isHidden()) << "the card shows what it showed until the new rows are ready";
    EXPECT_EQ(screen->updatesCount(), 0u);

    held.release();
    // Both conditions are needed: the end of loading alone does not say that the card was redrawn,
    // and the checks below read its title and row at once.
    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->isLoadingNewPackages() && !screen->updatedPackagesCard()->isHidden(); }));
    EXPECT_EQ(screen->updatedPackagesTitle()->text(), "1 Available Update");
    EXPECT_EQ(screen->updatesCount(), 1u);
    ASSERT_EQ(screen->updatedPackagesTableView()->numberOfRowsInSection(0), 1);
    EXPECT_EQ(textOf(screen->updatedPackagesTableView()->cellForRowAtIndexPath({ 0, 0 })), "tool");
    // The update has the older stamp, so it joins the updates card without raising the count of
    // new packages.
    EXPECT_EQ(screen->newCount(), 3u);
}

TEST_F(Changes, RowsOpenTheirPackageAndTheButtonRowOpensTheFullList)
{
    auto web = makePackage("byweb", kNewest);
    web.sourceLocation = kWebSource;
    web.website = "https://web.example/byweb";
    // Both packages are in the newest group, sorted by name: "byweb" is row 0 and "native" row 1.
    // The older section has its header at 0, two packages at 1 and 2, and the button at 3, which
    // gives the paths in the table below.
    write({ web, makePackage("native", kNewest) });
    write(group("old", 2, kOlder));
    auto screen = show();
    ASSERT_TRUE(screen);
    auto table = screen->newPackagesTableView();
    struct Row {
        ui::IndexPath path;
        const char* expected;
    };
    const Row rows[] = {
        { { 0, 0 }, "web depiction" },
        { { 0, 1 }, "details" },
        { { 1, 0 }, "nothing" },
        { { 1, 3 }, "new packages list" },
    };
    // Names the kind of screen on top, for use inside the wait. The chain further down sorts the
    // screens again because each kind needs a check on its own type.
    auto kindOf = [](const std::shared_ptr<ui::ViewController>& top) -> std::string {
        if (std::dynamic_pointer_cast<WebDepictionViewController>(top))
            return "web depiction";
        if (std::dynamic_pointer_cast<PackageDetailsViewController>(top))
            return "details";
        if (std::dynamic_pointer_cast<PackagesTableViewController>(top))
            return "new packages list";
        return "nothing";
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(tessaline::test::clickRow(*table, row.path));
        if (std::string(row.expected) == "nothing") {
            ui::test::runFor(0.05); // a click that opens nothing: a moment for a wrong screen to come
        } else {
            EXPECT_TRUE(ui::test::runUntil([&] { return kindOf(navigation->topViewController()) == row.expected; })) << row.expected;
        }
        auto top = navigation->topViewController();
        std::string kind = "nothing";
        if (auto depiction = std::dynamic_pointer_cast<WebDepictionViewController>(top)) {
            kind = "web depiction";
            EXPECT_EQ(depiction->websiteURL(), "https://web.example/byweb");
        } else if (auto details = std::dynamic_pointer_cast<PackageDetailsViewController>(top)) {
            kind = "details";
            EXPECT_EQ(details->title(), "native");
        } else if (auto list = std::dynamic_pointer_cast<PackagesTableViewController>(top)) {
            kind = "new packages list";
            EXPECT_EQ(list->category(), std::optional<std::string>(kCategorySpecial_NewPackages));
            EXPECT_EQ(navigation->navigationBar()->titleLabel()->text(), "New Packages") << "words, not the list's key";
        }
        EXPECT_EQ(kind, row.expected);
        // A row left selected would stay highlighted when the user comes back, so the selection
        // must be gone after each click, even one on the header.
        EXPECT_FALSE(table->indexPathForSelectedRow()) << row.expected;
        if (top != screen)
            navigation->popToRootViewControllerAnimated(false);
        // The next click needs the table back on screen, so the loop waits for the root screen to
        // be visible and not just for the stack to be popped.
        ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() == screen && screen->view()->isVisibleOnScreen(); }));
    }
}

TEST_F(Changes, ScreenshotsInStylesZeroAndThree)
{
    auto installed = makePackage("updatable", kOlder);
    installed.isInstalled = true;
    installed.isUpdated = true;
    installed.name = "Updatable Tweak";
    auto paid = makePackage("paid", kNewest);
    paid.price = "1.99";
    paid.name = "Paid Theme";
    auto queued = makePackage("queued", kNewest);
    queued.isInTheQueue = true;
    queued.queueOperation = ZPQueueOperationInstall;
    queued.name = "Queued Utility";
    write({ installed, paid, queued });
    write(group("new", 3, kNewest));
    write(group("old", 2, kOlder));
    for (std::uint64_t style : { 0u, 3u }) {
        // The style is chosen before the tab is opened, so the screen is checked as built under
        // that style.
        tessaline::test::activateStyleFromSettings(style);
        auto screen = show();
        ASSERT_TRUE(screen);
        auto palette = ZPPaletteManager::getActivePalette();
        EXPECT_EQ(screen->view()->backgroundColor(), palette->backgroundColor()) << style;
        EXPECT_EQ(screen->newPackagesTitle()->textColor(), palette->primaryTextColor()) << style;
        auto table = screen->newPackagesTableView();
        // Row 3 comes after new000 to new002, and "Queued Utility" follows it. Names are thus
        // sorted without regard to case; a case-sensitive order would put the capital P ahead of
        // the small n and make this row 0.
        auto paidRow = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, 3 }));
        ASSERT_TRUE(paidRow);
        EXPECT_EQ(paidRow->nameLbl()->text(), "Paid Theme");
        EXPECT_EQ(paidRow->nameLbl()->textColor(), palette->paidTextColor()) << style;
        EXPECT_EQ(paidRow->getBtn()->backgroundColor(), palette->getButtonBackgoundColor()) << style;
        EXPECT_EQ(paidRow->getBtn()->currentTitleColor(), palette->getButtonTextColor()) << style;
        ASSERT_EQ(table->numberOfRowsInSection(1), 5) << "the header, two packages and the updatable one, the button";
        auto button = table->cellForRowAtIndexPath({ 1, 4 });
        EXPECT_EQ(button->textLabel()->text(), "Show All Changes");
        EXPECT_EQ(button->textLabel()->textColor(), palette->tintColor()) << style;
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "changes-style-" + std::to_string(style) + ".png"));
        // Scrolled to the end: the older group and the way to the full list.
        screen->scrollView()->setContentOffset(screen->scrollView()->maximumContentOffset());
        EXPECT_TRUE(ui::test::runUntil([&] { return screen->scrollView()->contentOffset().y > 0; })) << style;
        EXPECT_GT(screen->scrollView()->contentOffset().y, 0) << style;
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "changes-style-" + std::to_string(style) + "-end.png"));
    }
}

// --- The get-package row -------------------------------------------------------------------

TEST_F(Changes, GetButtonTitleFollowsTheQueueUpdateHoldInstallAndPriceStates)
{
    struct Row {
        const char* name;
        bool installed, updated, held, queued;
        std::optional<std::string> price;
        bool showsPaidLabel;
        const char* expected;
    };
    // The cases fix an order of precedence: the queue wins over everything, then an update that is
    // not held, then being installed, then a price, and GET is what remains. A price counts just
    // when the paid label is shown. "0", "free", "Free" and an empty price mean free, while "FREE"
    // matches none of these and is shown as written.
    const Row rows[] = {
        { "queued, installed, with an update", true, true, false, true, std::nullopt, false, "QUEUED" },
        { "queued, not installed", false, false, false, true, std::nullopt, false, "QUEUED" },
        { "installed, update, not held", true, true, false, false, std::nullopt, false, "UPDATE" },
        { "installed, update, held", true, true, true, false, std::nullopt, false, "UNINSTALL" },
        { "installed, no update", true, false, false, false, std::nullopt, false, "UNINSTALL" },
        { "not installed, free", false, false, false, false, std::nullopt, false, "GET" },
        { "paid, label shown", false, false, false, false, "1.99", true, "1.99" },
        { "paid in capitals FREE", false, false, false, false, "FREE", true, "FREE" },
        { "price 0", false, false, false, false, "0", true, "GET" },
        { "price free", false, false, false, false, "free", true, "GET" },
        { "price Free", false, false, false, false, "Free", true, "GET" },
        { "empty price", false, false, false, false, "", true, "GET" },
        { "paid, label not shown", false, false, false, false, "1.99", false, "GET" },
        { "paid and installed", true, false, false, false, "1.99", true, "UNINSTALL" },
    };
    // One cell goes through all the states in turn, as a reused table row would, so a title or
    // width left over from the state before makes the next case fail.
    auto cell = GetPackageCell::make();
    for (const Row& row : rows) {
        ZPRPackage package = makePackage("state", kNewest);
        package.isInstalled = row.installed;
        package.isUpdated = row.updated;
        package.isHeld = row.held;
        package.isInTheQueue = row.queued;
        package.price = row.price;
        EXPECT_EQ(GetPackageCell::buttonTitleForPackage(package, row.showsPaidLabel), row.expected) << row.name;
        cell->updateWithPackage(package);
        cell->updateButtonTitleWithPackage(package, row.showsPaidLabel);
        EXPECT_EQ(cell->getBtn()->currentTitle(), row.expected) << row.name;
        ui::Label measure;
        measure.setFont(ui::Font::boldSystemFontOfSize(13));
        measure.setText(row.expected);
        // The button's width follows its title: the natural width of the words in bold 13 plus 32.
        // The comparison is exact, so a change of the cell's font or padding has to be made here
        // as well.
        EXPECT_EQ(cell->getBtnWidthConstraint(), measure.sizeThatFits({ 0, 0 }).width + 32) << row.name;
    }
    EXPECT_EQ(GetPackageCell::buttonTitleForPackage(std::nullopt, true), "GET") << "a package gone from the store";

    ZPRPackage free = makePackage("free", kNewest);
    cell->updateButtonTitleWithPackage(free, false);
    const double getWidth = cell->getBtnWidthConstraint();
    free.isInstalled = true;
    cell->updateButtonTitleWithPackage(free, false);
    EXPECT_GT(cell->getBtnWidthConstraint(), getWidth) << "UNINSTALL is wider than GET";
}

TEST_F(Changes, SubtitleIsTheMaintainerContactOrSource)
{
    struct Row {
        const char* name;
        bool replaceWithSource;
        std::optional<std::string> maintainer, contact, sourceLocation;
        const char* expected;
    };
    // A missing maintainer falls back to the package's contact, but an empty one goes straight to
    // the source's contact even though the package has one. Without a source the text is
    // "Unknown". With the setting on, the source's name replaces the maintainer, and a location
    // that no stored source has gives an empty text.
    const Row rows[] = {
        { "maintainer", false, "Ann Maker", "ann@x", kSource, "Ann Maker" },
        { "no maintainer: contact", false, std::nullopt, "ann@x", kSource, "ann@x" },
        { "empty maintainer: the source's contact", false, "", "ann@x", kSource, "source@changes.example" },
        { "nothing, no source", false, std::nullopt, std::nullopt, std::nullopt, "Unknown" },
        { "source name", true, "Ann Maker", std::nullopt, kSource, "Changes Source" },
        { "source name, no source location", true, "Ann Maker", std::nullopt, std::nullopt, "Unknown" },
        { "source name, source gone", true, "Ann Maker", std::nullopt, "https://gone.example/", "" },
    };
    for (const Row& row : rows) {
        // Set before the cell is made and filled, and on each pass, because the setting is shared
        // and would otherwise carry over from the case before.
        TessalinePersistentPreferences::sharedInstance().setValue("ReplacePackageMaintainerWithSourceName", Value(row.replaceWithSource));
        ZPRPackage package = makePackage("subtitle", kNewest);
        package.maintainer = row.maintainer;
        package.contact = row.contact;
        package.sourceLocation = row.sourceLocation;
        auto cell = GetPackageCell::make();
        cell->updateWithPackage(package);
        EXPECT_EQ(cell->maintainerLbl()->text(), row.expected) << row.name;
    }
}

TEST_F(Changes, AReusedRowFollowsOnlyItsNewPackage)
{
    write({ makePackage("first", kNewest), makePackage("second", kNewest) });
    auto cell = GetPackageCell::make();
    cell->updateWithPackage(*ZPRPackage::objectForPrimaryKey(Value(std::string("first"))));
    cell->updateWithPackage(*ZPRPackage::objectForPrimaryKey(Value(std::string("second"))));
    cell->updateButtonTitleWithPackage(ZPRPackage::objectForPrimaryKey(Value(std::string("second"))), false);
    EXPECT_EQ(cell->packageIdentifier(), "second");

    // Puts "first" into the queue, so a row that still listened to its former package would turn
    // to QUEUED. The short run afterwards gives the notification time to arrive before the title
    // is read.
    ZPRPackages::sharedPackages().setPackage("first", true, std::nullopt, ZPQueueOperationNone);
    NotificationCenter::defaultCenter().post(ZPUpdateQueueStateNotificationName("first"));
    ui::test::runFor(0.05);
    EXPECT_EQ(cell->getBtn()->currentTitle(), "GET") << "the first package's notification is not this row's";

    // A notification already on its way when the row is reused is dropped too.
    auto row = GetPackageCell::make();
    row->updateWithPackage(*ZPRPackage::objectForPrimaryKey(Value(std::string("first"))));
    row->updateButtonTitleWithPackage(ZPRPackage::objectForPrimaryKey(Value(std::string("first"))), false);
    EXPECT_EQ(row->getBtn()->currentTitle(), "QUEUED");
    // The order matters: the notification is posted while the row still shows "first", and the row
    // is given "second" before the event loop runs again. The delivery then finds a row that has
    // moved on and must leave its title alone.
    NotificationCenter::defaultCenter().post(ZPUpdateQueueStateNotificationName("first"));
    row->updateWithPackage(*ZPRPackage::objectForPrimaryKey(Value(std::string("second"))));
    row->updateButtonTitleWithPackage(ZPRPackage::objectForPrimaryKey(Value(std::string("second"))), false);
    ui::test::runFor(0.05);
    EXPECT_EQ(row->getBtn()->currentTitle(), "GET");

    // The checks so far would also pass for rows that had stopped listening altogether. This one
    // shows that both rows still follow the package they now hold.
    ZPRPackages::sharedPackages().setPackage("second", true, std::nullopt, ZPQueueOperationNone);
    NotificationCenter::defaultCenter().post(ZPUpdateQueueStateNotificationName("second"));
    ASSERT_TRUE(ui::test::runUntil([&] { return cell->getBtn()->currentTitle() == "QUEUED" && row->getBtn()->currentTitle() == "QUEUED"; }));
}

TEST_F(Changes, TapQueuesThePackageAndALongPressOpensItsOptionsOnce)
{
    auto installed = makePackage("installed", kNewest);
    installed.isInstalled = true;
    installed.installedVersion = "1.0";
    write({ makePackage("another", kNewest), installed });
    auto screen = show();
    ASSERT_TRUE(screen);
    auto table = screen->newPackagesTableView();
    auto get = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->packageIdentifier(), "another");
    EXPECT_EQ(get->getBtn()->currentTitle(), "GET");
    ui::test::tap(*get->getBtn());
    // The store's change reloads the table: the row is looked up again.
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto row = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, 0 }));
        return row && row->packageIdentifier() == "another" && row->getBtn()->currentTitle() == "QUEUED";
    }));
    auto queued = ZPRPackage::objectForPrimaryKey(Value(std::string("another")));
    EXPECT_TRUE(queued->isInTheQueue.value_or(false));
    // A package that is not installed is queued for installation; in the Update All test the same
    // field holds an upgrade.
    EXPECT_EQ(queued->queueOperation.value_or(0), ZPQueueOperationInstall);

    auto uninstall = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, 1 }));
    ASSERT_TRUE(uninstall);
    EXPECT_EQ(uninstall->getBtn()->currentTitle(), "UNINSTALL");
    // The button is pressed on an installed package, whose title is UNINSTALL. A press wrongly
    // taken as a tap as well would therefore put it in the queue, which the last check rules out.
    ui::test::longPress(*uninstall->getBtn(), 0.5);
    ASSERT_TRUE(ui::test::runUntil([&] { return tabs->presentedViewController() != nullptr; }));
    auto sheet = std::dynamic_pointer_cast<ui::AlertController>(tabs->presentedViewController());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), "What would you like to do?");
    ui::test::runFor(0.1);
    EXPECT_EQ(tabs->presentedViewController(), sheet) << "one sheet, not a second one when the finger lifts";
    EXPECT_FALSE(ZPRPackage::objectForPrimaryKey(Value(std::string("installed")))->isInTheQueue.value_or(false)) << "a long press is not a tap";
}

// The rows stay as drawn when the tab is opened again; what changed while another tab was shown
// (a package's name, its version, a setting of the rows) shows once the cards are worked out.
TEST_F(Changes, ReturningToTheTabShowsWhatChangedWhileAway)
{
    write(group("new", 3, kNewest));
    auto screen = show();
    ASSERT_TRUE(screen);
    // ASSERT needs a function returning nothing, which this lambda and rewrite below are; a
    // failure inside them leaves the lambda and the test goes on.
    auto tapTab = [&](size_t index) { ASSERT_TRUE(ui::test::tapTab(*tabs, index)); };
    // Rows are found by identifier, not by place, because a new name can move a row: "Renamed
    // Meanwhile" sorts after new002. A null result means the row is not there yet, and the waits
    // simply try again.
    auto rowOf = [&](const std::string& identifier) -> std::shared_ptr<GetPackageCell> {
        auto table = screen->newPackagesTableView();
        for (long row = 0; row < table->numberOfRowsInSection(0); ++row)
            if (auto cell = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, row })); cell && cell->packageIdentifier() == identifier)
                return cell;
        return nullptr;
    };
    // The package is already stored, so this replaces it under its key. The callers build it from
    // makePackage with the newest stamp, which keeps it in the newest group.
    auto rewrite = [&](const ZPRPackage& package) {
        ASSERT_FALSE(store->write([&](WriteTransaction& transaction) { transaction.addOrUpdate(package); }));
    };
    auto versionOf = [](GetPackageCell& cell) { return std::dynamic_pointer_cast<ui::Label>(cell.viewWithTag(ChangesViewController::kVersionLabelTag)); };
    const struct {
        const char* what;
        std::function<void()> change;
        std::function<bool()> shown;
    } cases[] = {
        { "a new name",
            [&] {
                auto package = makePackage("new001", kNewest);
                package.name = "Renamed Meanwhile";
                rewrite(package);
            },
            [&] {
                auto cell = rowOf("new001");
                return cell && cell->nameLbl()->text() == "Renamed Meanwhile";
            } },
        { "a new version",
            [&] {
                auto package = makePackage("new002", kNewest);
                package.version = "7.7";
                rewrite(package);
            },
            [&] {
                auto cell = rowOf("new002");
                auto version = cell ? versionOf(*cell) : nullptr;
                return version && version->text() == "7.7";
            } },
        { "versions hidden by the setting",
            [&] { TessalinePersistentPreferences::sharedInstance().setValue("HidePackageVersion", Value(true)); },
            [&] {
                auto cell = rowOf("new000");
                auto version = cell ? versionOf(*cell) : nullptr;
                return version && version->isHidden();
            } },
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        tapTab(ZPTabBarController::kCategoriesTab);
        // Any preparation still running is allowed to end before the change is made, so what the
        // row shows later was worked out after the change and on the way back to the tab.
        ASSERT_TRUE(ui::test::runUntil([&] { return !screen->isLoadingNewPackages(); }));
        item.change();
        tapTab(ZPTabBarController::kChangesTab);
        EXPECT_TRUE(ui::test::runUntil([&] { return !screen->isLoadingNewPackages() && item.shown(); })) << "the row does not show " << item.what;
    }
}

// The tab shown again by clicks on the tab bar with nothing changed keeps its rows as drawn:
// the same cells, not filled anew; a style chosen meanwhile colours them anew.
TEST_F(Changes, ReturningToTheTabWithNothingChangedKeepsItsRows)
{
    tessaline::test::activateStyleFromSettings(0);
    write(group("new", 3, kNewest));
    auto screen = show();
    ASSERT_TRUE(screen);
    auto table = screen->newPackagesTableView();
    auto tapTab = [&](size_t index) { ASSERT_TRUE(ui::test::tapTab(*tabs, index)); };
    // Pairs the address of each visible cell with its text. The address serves for comparison
    // alone: equal lists mean that the same cells are in the same places with the same words.
    auto rows = [&] {
        std::vector<std::pair<const void*, std::string>> shown;
        for (const auto& path : table->indexPathsForVisibleRows()) {
            const auto cell = table->cellForRowAtIndexPath(path);
            shown.emplace_back(cell.get(), textOf(cell));
        }
        return shown;
    };
    const auto drawn = rows();
    ASSERT_EQ(drawn.size(), 4u) << "three packages and the button row";
    tapTab(ZPTabBarController::kCategoriesTab);
    tapTab(ZPTabBarController::kChangesTab);
    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->isLoadingNewPackages(); }));
    EXPECT_EQ(rows(), drawn) << "the rows were filled again";

    tapTab(ZPTabBarController::kCategoriesTab);
    tessaline::test::activateStyleFromSettings(3);
    tapTab(ZPTabBarController::kChangesTab);
    // Read without waiting for loading to end: the kept rows must have the new colours as soon as
    // the tab is back. The expected colour comes from style 3 itself rather than from the active
    // palette, so a style that failed to take hold would be noticed.
    auto first = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(first);
    EXPECT_TRUE(tessaline::test::nearlyEqual(first->nameLbl()->textColor(), ZPPalette::paletteWithStyle(3)->primaryTextColor()));
    tessaline::test::activateStyleFromSettings(0);
}
