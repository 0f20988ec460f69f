// The setup restoration screen on the offscreen platform against a real store: what the two
// checklists show, and what "Restore now" does with loopback repositories refreshed through the
// real sources manager and pipeline.

#include "engine/sources/SourcesFixture.h"
#include "support/app/Alerts.h"
#include "support/app/AppTestSupport.h"

#include "app/restore/TessalineSetupRestorationViewController.h"
#include "shell/tabbar/PlaceholderViewController.h"
#include "shell/ZPTessaline.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/packages/ZPRPackages.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <cstdlib>
#include <fstream>

using namespace tessaline;

namespace {

// Compared in full with the alert's message, so a change of wording in the screen has to be made
// here too. The two literals join into one string, and the space that ends the first keeps "your"
// and "sources" apart.
constexpr const char* kConfirmation = "Do you really want to restore the backup as selected? Please note that if you don't restore all your "
                                      "sources, packages may be not found and so couldn't be restored.";

// Runs the restoration screen inside a whole application: SetUp makes the delegate, show() puts a
// window and a navigation stack on it, and the other helpers act on that stack. Each show()
// replaces both window and stack, so the helpers follow the screen shown last. Tests start a
// restoration with clickRestoreNow(), answer through alertOn() and choose(), then read the outcome
// from onStack() and from the store with queued().
class SetupRestoration : public test::SourcesTest {
protected:
    void SetUp() override
    {
        test::SourcesTest::SetUp();
        // A fatal assertion inside the base SetUp returns only from that function. Without this
        // check the set-up would go on with a store that may not be there.
        if (HasFatalFailure())
            return;
        // Preferences are emptied before the palette is worked out from them. The first test
        // expects the look of style 0 without choosing it, so the order matters.
        test::setThemePreferences({});
        ZPPaletteManager::updatePaletteFromSettings();
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
    }
    void TearDown() override
    {
        // The reverse of SetUp: the application ends while what the base class set up still
        // stands.
        test::endApplication(delegate);
        test::SourcesTest::TearDown();
    }

    // The screen pushed on a stack, as the account screen does.
    std::shared_ptr<TessalineSetupRestorationViewController> show(ZPRestoreSelection sources, ZPRestoreSelection packages)
    {
        // Both selections are handed over before the push, so the screen has its entries by the
        // time it is shown.
        auto screen = std::make_shared<TessalineSetupRestorationViewController>();
        screen->setSourcesToRestoreDict(std::move(sources));
        screen->setPackagesToRestoreDict(std::move(packages));
        // The screen needs a controller beneath it: going back removes it from the stack, which is
        // what onStack() looks for, and that takes something to go back to.
        navigation = ui::NavigationController::withRoot(std::make_shared<PlaceholderViewController>("Account", "account"));
        delegate->window = std::make_shared<ui::Window>();
        delegate->window->setRootViewController(navigation);
        delegate->window->setFrame({ 0, 0, 800, 700 });
        delegate->window->makeKeyAndVisible();
        navigation->pushViewController(screen, false);
        // An EXPECT, since a fatal assertion returns without a value and can't be used in a
        // function that returns one. On a timeout the test goes on with the screen it has.
        EXPECT_TRUE(ui::test::runUntil([&] { return screen->view()->isVisibleOnScreen(); })) << "the screen never showed";
        return screen;
    }
    bool onStack(const std::shared_ptr<ui::ViewController>& screen)
    {
        // Compares pointers. The test's own pointer keeps the screen alive after it has left the
        // stack, so its results can still be read then.
        const auto& stack = navigation->viewControllers();
        return std::find(stack.begin(), stack.end(), screen) != stack.end();
    }
    // A click on the bar's "Restore now" while the screen is on top.
    void clickRestoreNow()
    {
        auto button = tessaline::test::barButton(*navigation, "Restore now");
        // These assertions leave only this helper, not the test. A click that failed shows up in
        // the caller as well, when the alert it waits for doesn't come.
        ASSERT_TRUE(button);
        ASSERT_TRUE(tessaline::test::clickOnScreen(*button));
    }
    // The alert the screen shows (of that title when one is given), once it is up.
    std::shared_ptr<ui::AlertController> alertOn(const std::shared_ptr<ui::ViewController>& screen, const std::string& title = {})
    {
        // An alert on its way out doesn't count, so one just answered isn't taken for the next.
        // Where two alerts follow each other on the same screen, the title tells them apart.
        auto shown = [&] {
            auto alert = std::dynamic_pointer_cast<ui::AlertController>(screen->presentedViewController());
            return alert && !alert->isBeingDismissed() && (title.empty() || alert->title() == title) ? alert : nullptr;
        };
        // The result of the wait is dropped on purpose: after a timeout shown() gives null, and
        // the caller's ASSERT_TRUE reports it in the right test.
        ui::test::runUntil([&] { return shown() != nullptr; });
        return shown();
    }
    // Taps the alert's button of that title.
    static void choose(const std::shared_ptr<ui::AlertController>& alert, const std::string& title)
    {
        tessaline::test::chooseAlertAction(alert, title);
    }
    void addStoredPackage(const std::string& identifier)
    {
        ZPRPackage package;
        package.identifier = identifier;
        package.name = identifier;
        package.version = "1.0";
        // The write's result tests as false when it went through, hence ASSERT_FALSE. The queue
        // flag isn't set here, so a package that queued() later reports was queued by the screen.
        ASSERT_FALSE(m_store->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));
    }
    bool queued(const std::string& identifier)
    {
        // Reads the store anew at each call. A package that is absent and one that isn't queued
        // both give false, so a test that expects false stores the package first or checks for its
        // absence separately.
        auto package = m_store->objectForPrimaryKey<ZPRPackage>(Value(identifier));
        return package && package->isInTheQueue.value_or(false);
    }

    // Made anew for each test. Its window is null or out of date until show() sets one.
    std::shared_ptr<ZPTessaline> delegate;
    // Null until the first show(); onStack() and clickRestoreNow() dereference it, so show() has
    // to come first.
    std::shared_ptr<ui::NavigationController> navigation;
};

} // namespace

// Checks the untouched screen first, then taps, then a change of style. The order counts, as the
// taps build on the ticks the screen opened with.
TEST_F(SetupRestoration, ThreeSourcesAndNoPackagesShowTheirChecklists)
{
    auto screen = show({ { "https://one.example/", true }, { "https://two.example/", true }, { "https://three.example/", false } }, {});
    EXPECT_EQ(screen->title(), "Setup Restoration");
    ASSERT_TRUE(screen->navigationItem().rightBarButtonItem());
    EXPECT_EQ(screen->navigationItem().rightBarButtonItem()->title, "Restore now");
    EXPECT_TRUE(screen->tasksProgressBar()->isHidden());
    // A row is 44 high: three sources make 3 × 44 = 132. The empty package list still takes 44,
    // for the one placeholder row that tells the user it is empty.
    EXPECT_EQ(screen->sourcesTableViewHeight(), 132);
    EXPECT_EQ(screen->packagesTableViewHeight(), 44);
    EXPECT_EQ(screen->sourcesTableView()->frame().height, 132);
    EXPECT_EQ(screen->packagesTableView()->frame().height, 44);
    EXPECT_EQ(screen->sourcesTableView()->numberOfRowsInSection(0), 3);
    EXPECT_EQ(screen->packagesTableView()->numberOfRowsInSection(0), 1);
    // The labels count ticked entries, not rows: two of the three sources, and none for the
    // placeholder.
    EXPECT_EQ(screen->selectedSourcesLabel()->text(), "Selected (2)");
    EXPECT_EQ(screen->selectedPackagesLabel()->text(), "Selected (0)");

    const auto palette = screen->palette();
    ASSERT_TRUE(palette);
    struct Row {
        long row;
        const char* text;
        bool ticked;
    } rows[] = { { 0, "https://one.example/", true }, { 1, "https://two.example/", true }, { 2, "https://three.example/", false } };
    // Rows keep the order in which the entries were handed over. A tick shows twice, as the
    // checkmark and as the text colour, and both have to agree.
    for (const auto& row : rows) {
        auto cell = screen->sourcesTableView()->cellForRowAtIndexPath({ 0, row.row });
        ASSERT_TRUE(cell) << row.text;
        EXPECT_EQ(cell->textLabel()->text(), row.text);
        EXPECT_EQ(cell->accessoryType(), row.ticked ? ui::TableViewCellAccessory::Checkmark : ui::TableViewCellAccessory::None) << row.text;
        EXPECT_PRED2(test::nearlyEqual, cell->textLabel()->textColor(), row.ticked ? palette->tintColor() : palette->secondaryTextColor());
    }
    auto placeholder = screen->packagesTableView()->cellForRowAtIndexPath({ 0, 0 });
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->textLabel()->text(), "0 packages to restore");
    EXPECT_EQ(placeholder->accessoryType(), ui::TableViewCellAccessory::None);

    // Style 0: the grouped grey page with white rows.
    EXPECT_PRED2(test::nearlyEqual, screen->view()->backgroundColor(), ui::Color::rgb(0.94, 0.94, 0.96));
    EXPECT_PRED2(test::nearlyEqual, screen->sourcesTableView()->cellForRowAtIndexPath({ 0, 0 })->backgroundColor(), ui::Color::whiteColor());
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "setup-restoration-style0.png"));

    // A tap toggles the source; the placeholder of the empty list does nothing.
    ASSERT_TRUE(tessaline::test::clickRow(*screen->sourcesTableView(), { 0, 2 }));
    // The third source started unticked, so the count goes from 2 to 3. Unticking the first then
    // brings it back to 2.
    EXPECT_EQ(screen->sourcesTableView()->cellForRowAtIndexPath({ 0, 2 })->accessoryType(), ui::TableViewCellAccessory::Checkmark);
    EXPECT_EQ(screen->selectedSourcesLabel()->text(), "Selected (3)");
    ASSERT_TRUE(tessaline::test::clickRow(*screen->sourcesTableView(), { 0, 0 }));
    EXPECT_EQ(screen->sourcesTableView()->cellForRowAtIndexPath({ 0, 0 })->accessoryType(), ui::TableViewCellAccessory::None);
    EXPECT_EQ(screen->selectedSourcesLabel()->text(), "Selected (2)");
    // Compared as a vector, so order counts too: the second row, ticked from the start, comes
    // before the third, ticked by the tap.
    EXPECT_EQ(screen->selectedSources(), (std::vector<std::string> { "https://two.example/", "https://three.example/" }));
    // The choice lives in the checkmark. The table's own selection is cleared after a tap, so no
    // row stays highlighted.
    EXPECT_FALSE(screen->sourcesTableView()->indexPathForSelectedRow());
    // The table reports one row here while the list behind it is empty, so a tap on row 0 must not
    // be looked up as an entry.
    ASSERT_TRUE(tessaline::test::clickRow(*screen->packagesTableView(), { 0, 0 }));
    EXPECT_EQ(screen->packagesTableView()->cellForRowAtIndexPath({ 0, 0 })->textLabel()->text(), "0 packages to restore");
    EXPECT_EQ(screen->selectedPackagesLabel()->text(), "Selected (0)");
    EXPECT_TRUE(screen->packagesToRestoreDict().empty());

    // Other styles drop the page's own colours.
    test::activateStyleFromSettings(3);
    // Waits for both the style number and the colour, since the page may be repainted only after
    // the event loop has run.
    ASSERT_TRUE(ui::test::runUntil([&] {
        return screen->paletteStyle() == 3 && test::nearlyEqual(screen->view()->backgroundColor(), screen->palette()->backgroundColor());
    }))
        << screen->view()->backgroundColor().description();
    EXPECT_PRED2(test::nearlyEqual, screen->view()->backgroundColor(), screen->palette()->backgroundColor());
    // Matching the palette alone wouldn't show a change if the new style had the same grey, so the
    // colour of style 0 is ruled out as well.
    EXPECT_FALSE(test::nearlyEqual(screen->view()->backgroundColor(), ui::Color::rgb(0.94, 0.94, 0.96)));
    test::activateStyleFromSettings(0);
}

// The keyboard ticks and unticks: Tab reaches a list, Space and Return toggle the row the
// keyboard is on as often as pressed, and that row keeps its focus ring meanwhile.
TEST_F(SetupRestoration, TheKeyboardTicksAndUnticksTheSameRowAgain)
{
    auto screen = show({ { "https://one.example/", true }, { "https://two.example/", false } }, { { "com.example.a", true } });
    auto& table = *screen->sourcesTableView();
    // Qt gives the keyboard focus to a widget only in the active window. Without this wait
    // hasFocus() could stay false however often Tab is pressed.
    delegate->window->raiseAndActivate();
    ASSERT_TRUE(ui::test::runUntil([&] { return delegate->window->rootView()->widget()->isActiveWindow(); }));
    // Round the window's chain once: whatever has the keyboard first, Tab comes to the list.
    int tabs = 0;
    // At least one Tab is pressed before the focus is looked at, so the list is reached by
    // keyboard in any case. The limit of 30 ends the loop if the chain never gets there.
    do
        ui::test::pressKey(table, ui::KeyPress::withKey(ui::KeyPress::Key::Tab));
    while (++tabs < 30 && !table.widget()->hasFocus());
    ASSERT_TRUE(table.isFocused()) << "Tab never reached the sources";
    // The ring needs all of these at once: the row selected, the table showing its keyboard row,
    // and the table holding the focus. Unlike a tap, the keyboard does keep a row selected.
    auto ringOn = [&](long row) {
        auto cell = table.cellForRowAtIndexPath({ 0, row });
        return cell && cell->isSelected() && table.showsKeyboardRow() && table.isFocused();
    };
    EXPECT_TRUE(ringOn(0));
    // One key press and the whole state expected after it, not just what changed: every ticked
    // source, and the row that has the ring.
    struct Step {
        ui::KeyPress::Key key;
        std::vector<std::string> selected;
        long ringRow;
    };
    // Starts with the first source ticked. Space unticks it, Space ticks it again and Enter
    // unticks it. Down only moves the ring, Enter and Space tick and untick the second source, Up
    // moves back, and Space ticks the first once more. Pressing twice on one row shows that a
    // toggle doesn't lose the row.
    const std::vector<Step> steps {
        { ui::KeyPress::Key::Space, {}, 0 },
        { ui::KeyPress::Key::Space, { "https://one.example/" }, 0 },
        { ui::KeyPress::Key::Enter, {}, 0 },
        { ui::KeyPress::Key::Down, {}, 1 },
        { ui::KeyPress::Key::Enter, { "https://two.example/" }, 1 },
        { ui::KeyPress::Key::Space, {}, 1 },
        { ui::KeyPress::Key::Up, {}, 0 },
        { ui::KeyPress::Key::Space, { "https://one.example/" }, 0 },
    };
    for (std::size_t at = 0; at < steps.size(); ++at) {
        ui::test::pressKey(table, ui::KeyPress::withKey(steps[at].key));
        EXPECT_EQ(screen->selectedSources(), steps[at].selected) << "after key " << at;
        EXPECT_EQ(screen->selectedSourcesLabel()->text(), "Selected (" + std::to_string(steps[at].selected.size()) + ")") << "after key " << at;
        EXPECT_TRUE(ringOn(steps[at].ringRow)) << "no focus ring on the keyboard's row after key " << at;
        auto cell = table.cellForRowAtIndexPath({ 0, steps[at].ringRow });
        ASSERT_TRUE(cell);
        const bool ticked = std::find(steps[at].selected.begin(), steps[at].selected.end(), cell->textLabel()->text()) != steps[at].selected.end();
        EXPECT_EQ(cell->accessoryType(), ticked ? ui::TableViewCellAccessory::Checkmark : ui::TableViewCellAccessory::None) << "after key " << at;
    }
    // A tap still leaves no row selected.
    ASSERT_TRUE(tessaline::test::clickRow(*screen->packagesTableView(), { 0, 0 }));
    // The only package started ticked, so one tap empties the selection.
    EXPECT_TRUE(screen->selectedPackages().empty());
    EXPECT_FALSE(screen->packagesTableView()->indexPathForSelectedRow());
}

// The mouse dragged rightwards across the screen goes back, wherever the drag starts: on the
// page's free space, on a row of a list or on a list's title.
TEST_F(SetupRestoration, ADragToTheRightGoesBack)
{
    // Short lists on purpose: three rows of 44 take 132 of a window 700 high, which leaves free
    // space at the bottom of the page to drag on.
    const ZPRestoreSelection sources { { "https://one.example/", true }, { "https://two.example/", false } };
    const ZPRestoreSelection packages { { "com.example.tool", true } };
    // The starting place is a function because the views exist only once the screen is shown. It
    // gives a view and a point in that view's own coordinates.
    struct Start {
        const char* name;
        std::function<std::pair<std::shared_ptr<ui::View>, ui::Point>(TessalineSetupRestorationViewController&)> at;
    };
    const Start starts[] = {
        { "the page's free space", [](TessalineSetupRestorationViewController& screen) {
             return std::pair { screen.view(), ui::Point { 20, screen.view()->bounds().height - 20 } };
         } },
        { "a row of the sources", [](TessalineSetupRestorationViewController& screen) {
             auto row = screen.sourcesTableView()->cellForRowAtIndexPath({ 0, 0 });
             return std::pair { std::static_pointer_cast<ui::View>(row), ui::Point { 10, row->bounds().height / 2 } };
         } },
        { "the packages' title", [](TessalineSetupRestorationViewController& screen) {
             auto label = screen.selectedPackagesLabel();
             return std::pair { std::static_pointer_cast<ui::View>(label), ui::Point { 5, label->bounds().height / 2 } };
         } },
    };
    for (const Start& start : starts) {
        // Each round needs its own screen, as the drag before it took the last one off the stack.
        auto screen = show(sources, packages);
        ASSERT_TRUE(onStack(screen)) << start.name;
        auto [view, point] = start.at(*screen);
        ASSERT_TRUE(view) << start.name;
        ui::test::drag(*view, point, { 260, 0 });
        EXPECT_TRUE(ui::test::runUntil([&] { return !onStack(screen); }, 10)) << "a drag to the right from " << start.name << " did not go back";
    }
}

TEST_F(SetupRestoration, ALongBackupOpensAtOnceWithListsThatScrollOnTheirOwn)
{
    // The account screen hands over up to 10,000 entries per list.
    ZPRestoreSelection packages;
    // All are ticked, so the label's count must equal the number of entries.
    for (int i = 0; i < 10000; ++i)
        packages.emplace_back("com.example.package" + std::to_string(i), true);
    auto screen = show({ { "https://one.example/", true } }, packages);
    EXPECT_EQ(screen->sourcesTableViewHeight(), 44);
    // The height stops at 50 rows, 50 × 44 = 2200. Laid out in full, 10,000 rows would need
    // 440,000.
    EXPECT_EQ(screen->packagesTableViewHeight(), 50 * 44);
    // A list shown at full height has nothing to scroll. Only the one that was cut short scrolls
    // its own rows.
    EXPECT_FALSE(screen->sourcesTableView()->isScrollEnabled());
    EXPECT_TRUE(screen->packagesTableView()->isScrollEnabled());
    EXPECT_EQ(screen->packagesTableView()->numberOfRowsInSection(0), 10000);
    EXPECT_EQ(screen->selectedPackagesLabel()->text(), "Selected (10000)");
    // The last entry is there to untick.
    ASSERT_TRUE(tessaline::test::clickRow(*screen->packagesTableView(), { 0, 9999 }));
    // One of 10,000 unticked leaves 9999. Row 9999 lies far beyond the 50 the list has room for,
    // so this also shows that the end can be reached.
    EXPECT_EQ(screen->selectedPackagesLabel()->text(), "Selected (9999)");
    EXPECT_EQ(screen->selectedPackages().size(), 9999u);
    // A list that scrolls on its own takes the drags on its rows: one to the right goes back.
    auto row = screen->packagesTableView()->cellForRowAtIndexPath({ 0, 9999 });
    ASSERT_TRUE(row);
    ui::test::drag(*row, { 10, row->bounds().height / 2 }, { 260, 0 });
    EXPECT_TRUE(ui::test::runUntil([&] { return !onStack(screen); }, 10)) << "a drag to the right on a row of the long list did not go back";
}

TEST_F(SetupRestoration, NothingSelectedAsksForASelectionAndStartsNothing)
{
    // Stored although it isn't ticked: were it missing, queued() would give false even if a
    // restoration had wrongly run.
    addStoredPackage("pkg.one");
    auto screen = show({ { "https://one.example/", false } }, { { "pkg.one", false }, { "<b>markup</b>", false } });
    // A backup's entries show as the text they are.
    auto cell = screen->packagesTableView()->cellForRowAtIndexPath({ 0, 1 });
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->textLabel()->text(), "<b>markup</b>");
    // Plain text, not attributed: the tags in a package name must appear as characters and not
    // format the label.
    EXPECT_FALSE(cell->textLabel()->hasAttributedText());
    // A refresh ending elsewhere before any restoration must not start one.
    NotificationCenter::defaultCenter().postOnMain(Notification { ZPPipelineSourceRefreshComplete, {}, {} });
    // The notification only waits on the main queue until this runs. Checked earlier, the screen
    // might not have received it yet.
    ASSERT_TRUE(test::runQueuedWork());
    EXPECT_TRUE(onStack(screen));
    clickRestoreNow();
    auto alert = alertOn(screen);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Tessaline Setup Restoration");
    EXPECT_EQ(alert->message(), "You do not have any sources, or packages selected for restoration. Please select some items in the list "
                                "before attempting to restore");
    // Fatal, because the next lines index the first action.
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0].title, "OK");
    EXPECT_EQ(alert->actions()[0].style, ui::AlertActionStyle::Cancel);
    choose(alert, "OK");
    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->presentedViewController(); }));
    // Time for a restoration the answer may have started.
    ui::test::runFor(0.1);
    // A restoration would leave one of these traces: the screen closed, the package queued, a
    // source stored, or a task in the pipeline.
    EXPECT_TRUE(onStack(screen));
    EXPECT_FALSE(queued("pkg.one"));
    EXPECT_TRUE(storedLocations().empty());
    EXPECT_TRUE(ZPPipelineManager::sharedManager().tasksArray().empty());
}

TEST_F(SetupRestoration, OnlyPackagesSelectedQueuesThemAndClosesAtOnce)
{
    addStoredPackage("pkg.one");
    addStoredPackage("pkg.two");
    // One package for each case: "pkg.one" is stored and ticked, "pkg.two" stored but not ticked,
    // "missing.pkg" ticked but not in the store. Only the first may be queued.
    auto screen = show({ { "https://one.example/", false } }, { { "pkg.one", true }, { "pkg.two", false }, { "missing.pkg", true } });

    // "Cancel" leaves everything as it was.
    clickRestoreNow();
    auto alert = alertOn(screen);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->message(), kConfirmation);
    choose(alert, "Cancel");
    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->presentedViewController(); }));
    // Time for a restoration the answer may have started.
    ui::test::runFor(0.1);
    EXPECT_TRUE(onStack(screen));
    EXPECT_FALSE(queued("pkg.one"));

    // The same screen is used again, which shows that "Cancel" leaves it ready for another try.
    clickRestoreNow();
    alert = alertOn(screen);
    ASSERT_TRUE(alert);
    choose(alert, "Restore now");
    // Leaving the stack marks the end of the restoration. The queue is read straight after,
    // without another wait, so the packages must be queued by then.
    ASSERT_TRUE(ui::test::runUntil([&] { return !onStack(screen); }));
    EXPECT_TRUE(queued("pkg.one"));
    EXPECT_FALSE(queued("pkg.two"));
    // A ticked package the store doesn't know is passed over, and no record is made up for it.
    EXPECT_FALSE(m_store->objectForPrimaryKey<ZPRPackage>(Value(std::string("missing.pkg"))));
    EXPECT_TRUE(storedLocations().empty());
    EXPECT_TRUE(ZPPipelineManager::sharedManager().tasksArray().empty());
}

// Follows one restoration through its whole order: confirmation, warning about plain http, adding
// the new source, refreshing it, queueing the packages, closing the screen and reporting what was
// left out.
TEST_F(SetupRestoration, SourcesAreAddedAndRefreshedBeforeThePackagesAreQueued)
{
    test::FixtureRepository repository({ "tool.one", "tool.two" });
    test::FixtureRepository kept({ "kept.tool" });
    // A source the store has: ticked, it must keep its record and its APT files.
    addStoredSource(kept.location());
    const std::string keptIndex = ZPAPTManager::packagesPathForSource(kept.location());
    // An ofstream doesn't create missing directories, it just fails to open, so the path has to
    // exist first.
    FileSystem::createDirectories(std::filesystem::path(keptIndex).parent_path().string());
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before the restoration starts.
    std::ofstream(keptIndex) << test::fixtureStanza("kept.tool");

    // The packages of the new source are queued only once its refresh stored them.
    std::vector<bool> storedWhenQueued;
    // Notes at each completed refresh whether "tool.one" is in the store at that moment. Watching
    // starts before the screen is shown, so the first refresh can't be missed.
    ObserverToken watch(NotificationCenter::defaultCenter().addObserver(ZPPipelineSourceRefreshComplete, [&](const Notification&) {
        storedWhenQueued.push_back(m_store->objectForPrimaryKey<ZPRPackage>(Value(std::string("tool.one"))).has_value());
    }));

    // Begins like a usable https location but carries a quote, spaces and a shell command. It must
    // end among the skipped sources and not in the store.
    const std::string hostile = "https://evil.example/\"; rm -rf ~ #";
    // Five sources with different ends: one is new and gets added and refreshed, one is already
    // stored and stays as it is, two are ticked but unusable, and one isn't ticked.
    auto screen = show({ { repository.location(), true }, { kept.location(), true }, { "ftp://files.example/", true }, { hostile, true },
                           { "https://not-ticked.example/", false } },
        { { "tool.one", true }, { "tool.two", false } });
    clickRestoreNow();
    auto alert = alertOn(screen);
    ASSERT_TRUE(alert);
    choose(alert, "Restore now");
    // Loopback repositories are plain http: the sources manager's warning, once, for the new one.
    auto warning = alertOn(screen, "Warning");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->title(), "Warning");
    // Only the new source is named. The kept one is served by a loopback repository as well, but
    // it is already stored and needs no consent.
    EXPECT_EQ(warning->message(), ZPRSources::httpWarningMessage() + "\n" + repository.location());
    // Time for the restoration to go on, had it not waited for the answer.
    ui::test::runFor(0.2);
    EXPECT_TRUE(onStack(screen)) << "nothing goes on before the answer";
    choose(warning, "Continue");
    ASSERT_TRUE(ui::test::runUntil([&] { return !onStack(screen); }));

    auto locations = storedLocations();
    // Both sides are sorted, so the comparison rests on which sources are stored and not on the
    // order the store returns them in.
    std::sort(locations.begin(), locations.end());
    std::vector<std::string> expected { repository.location(), kept.location() };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(locations, expected);
    EXPECT_TRUE(m_cards.empty()) << "no second warning";
    EXPECT_TRUE(repository.firstRequestFor("/Packages")) << "the new source was refreshed";
    EXPECT_FALSE(kept.firstRequestFor("/Packages")) << "the kept source was left alone";
    EXPECT_TRUE(FileSystem::exists(keptIndex)) << "the kept source's APT files stay";
    EXPECT_TRUE(queued("tool.one"));
    EXPECT_FALSE(queued("tool.two"));
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(storedWhenQueued.empty());
    EXPECT_TRUE(storedWhenQueued.front());

    // The unusable locations were left out and the user told so.
    EXPECT_EQ(screen->skippedSources(), (std::vector<std::string> { "ftp://files.example/", hostile }));
    // The screen has left the stack, so its report is presented on the window's root controller.
    // It is read without a wait: it has to be up by the time the screen is gone.
    auto told = std::dynamic_pointer_cast<ui::AlertController>(delegate->window->rootViewController()->presentedViewController());
    ASSERT_TRUE(told);
    EXPECT_EQ(told->title(), "Tessaline Setup Restoration");
    EXPECT_NE(told->message().find("ftp://files.example/"), std::string::npos);
    EXPECT_NE(told->message().find("evil.example"), std::string::npos);
}

// Declining drops just the plain http source. The package is already in the store, so it can be
// queued although nothing was refreshed.
TEST_F(SetupRestoration, DecliningPlainHTTPRestoresTheRest)
{
    test::FixtureRepository repository({ "tool.one" });
    addStoredPackage("pkg.one");
    auto screen = show({ { repository.location(), true } }, { { "pkg.one", true } });
    clickRestoreNow();
    auto alert = alertOn(screen);
    ASSERT_TRUE(alert);
    choose(alert, "Restore now");
    auto warning = alertOn(screen, "Warning");
    ASSERT_TRUE(warning);
    choose(warning, "Cancel");
    ASSERT_TRUE(ui::test::runUntil([&] { return !onStack(screen); }));
    EXPECT_TRUE(storedLocations().empty());
    // Not even the Release file was asked for, so the repository wasn't contacted before the user
    // agreed.
    EXPECT_FALSE(repository.firstRequestFor("/Release"));
    EXPECT_TRUE(queued("pkg.one"));
}

TEST_F(SetupRestoration, AuthenticationThatFailsOrCannotBeAskedRestoresNothing)
{
    addStoredPackage("pkg.one");
    // With this on, a confirmed restoration must be authenticated before it queues anything.
    TessalinePersistentPreferences::sharedInstance().setObject("AuthenticationForPackagesManagementTasks", true);
    struct Case {
        const char* name;
        std::optional<OwnerAuthenticationResult> answer; // nothing: no way to ask
        const char* message;
    } cases[] = {
        { "cannot ask", std::nullopt,
            "Tessaline cannot ask for your password on this desktop.\n\nTo go on without the password, turn off \"Authenticate Package Tasks\" in Settings." },
        { "refused", OwnerAuthenticationResult::Failed, "Failed to authenticate yourself. Try again." },
    };
    // The package is never queued in these rounds, so the same record serves both and also the
    // granted try at the end.
    for (const auto& c : cases) {
        // The evaluator holds a reference to this string, which ends with the round. It must be
        // replaced before anything asks for authentication again, as the next evaluator set below
        // does.
        std::string reason;
        if (c.answer)
            OwnerAuthentication::setEvaluator([&reason, answer = *c.answer](const std::string& asked, OwnerAuthentication::Completion done) {
                reason = asked;
                done(answer);
            });
        else
            OwnerAuthentication::setEvaluator(nullptr);
        // No sources, so neither a warning nor a refresh comes between the confirmation and the
        // authentication.
        auto screen = show({}, { { "pkg.one", true } });
        clickRestoreNow();
        auto alert = alertOn(screen);
        ASSERT_TRUE(alert) << c.name;
        choose(alert, "Restore now");
        ASSERT_TRUE(ui::test::runUntil([&] {
            // This alert is presented on the window's root controller and not on the screen, so
            // alertOn(screen) isn't used for it. The title keeps other alerts from ending the
            // wait.
            auto shown = std::dynamic_pointer_cast<ui::AlertController>(delegate->window->rootViewController()->presentedViewController());
            return shown && shown->title() == "Tessaline Authentication";
        })) << c.name;
        auto told = std::dynamic_pointer_cast<ui::AlertController>(delegate->window->rootViewController()->presentedViewController());
        EXPECT_EQ(told->message(), c.message) << c.name;
        ASSERT_EQ(told->actions().size(), 1u);
        EXPECT_EQ(told->actions()[0].title, "Close");
        // Without an evaluator nobody is asked, so the reason stays empty in that case.
        if (c.answer) {
            EXPECT_EQ(reason, "Please authenticate yourself to restore your Tessaline setup");
        }
        choose(told, "Close");
        ASSERT_TRUE(ui::test::runUntil([&] { return !delegate->window->rootViewController()->presentedViewController(); })) << c.name;
        // Time for a restoration the refusal may have let through.
        ui::test::runFor(0.1);
        // After a refusal the screen stays open with its selection, so the user can try again.
        EXPECT_TRUE(onStack(screen)) << c.name;
        EXPECT_FALSE(queued("pkg.one")) << c.name;
    }

    // Granted, it goes on.
    OwnerAuthentication::setEvaluator([](const std::string&, OwnerAuthentication::Completion done) { done(OwnerAuthenticationResult::Succeeded); });
    auto screen = show({}, { { "pkg.one", true } });
    clickRestoreNow();
    auto alert = alertOn(screen);
    ASSERT_TRUE(alert);
    choose(alert, "Restore now");
    ASSERT_TRUE(ui::test::runUntil([&] { return !onStack(screen); }));
    EXPECT_TRUE(queued("pkg.one"));
    // The shared preferences don't belong to the screen, so the switch is turned off again here.
    TessalinePersistentPreferences::sharedInstance().setObject("AuthenticationForPackagesManagementTasks", false);
}

// A long report must not push its only button out of the window. Each size gets a fresh screen, a
// report and a real click on "Close".
TEST_F(SetupRestoration, AReportOf120EntriesKeepsItsCloseButtonInTheWindowAtBothSizes)
{
    ZPRestoreSelection sources;
    // Every source is an ftp location, which the restoration leaves out. All 120 therefore end up
    // in the report, and no repository is needed.
    for (int i = 0; i < 120; ++i)
        sources.emplace_back("ftp://files" + std::to_string(i) + ".example/", true);
    for (const auto& [width, height] : { std::pair { 520.0, 560.0 }, std::pair { 1000.0, 720.0 } }) {
        const std::string size = std::to_string(int(width)) + "x" + std::to_string(int(height));
        auto screen = show(sources, {});
        delegate->window->setFrame({ 0, 0, width, height });
        // show() opens the window at 800 × 700. The new size has to reach the root view before the
        // alert opens, so that the card is laid out for it.
        ASSERT_TRUE(ui::test::runUntil([&] { return delegate->window->rootView()->bounds().size() == ui::Size { width, height }; })) << size;
        clickRestoreNow();
        auto confirmation = alertOn(screen);
        ASSERT_TRUE(confirmation) << size;
        choose(confirmation, "Restore now");
        auto root = delegate->window->rootViewController();
        std::shared_ptr<ui::AlertController> report;
        ASSERT_TRUE(ui::test::runUntil([&] {
            // Assigned to the variable outside the lambda, so the alert that ended the wait is the
            // one checked below.
            report = std::dynamic_pointer_cast<ui::AlertController>(root->presentedViewController());
            return report && report->title() == "Tessaline Setup Restoration" && !report->isBeingDismissed();
        })) << size;
        // Numbering starts at 0, so this is the last of the 120: the message isn't cut short. At
        // one line each in a window 560 high, they would have less than 5 per line, so they can't
        // all be visible at once.
        EXPECT_NE(report->message().find("ftp://files119.example/"), std::string::npos) << size;
        auto close = report->buttonForAction(0);
        ASSERT_TRUE(close) << size;
        // Once the card has its place.
        const auto inWindow = [&] {
            const ui::Rect at = close->frameInWindow();
            return at.y >= 0 && at.maxY() <= height && at.x >= 0 && at.maxX() <= width;
        };
        // Not fatal: if the button never fits, the four checks below still run and tell which edge
        // is outside.
        EXPECT_TRUE(ui::test::runUntil(inWindow)) << size;
        EXPECT_EQ(close->currentTitle(), "Close");
        // Read again after the wait, since the button may have moved while the card was being
        // placed.
        const ui::Rect frame = close->frameInWindow();
        EXPECT_GE(frame.y, 0) << size;
        EXPECT_LE(frame.maxY(), height) << size << ": Close at " << frame.y;
        EXPECT_GE(frame.x, 0) << size;
        EXPECT_LE(frame.maxX(), width) << size;
        if (std::getenv("TESSALINE_SNAPSHOT_DIR"))
            ui::snapshot(*delegate->window->rootView(), "restore-report-" + size + ".png");
        // Clicked where a person sees it: at its place in the window.
        ui::test::tapAt(*delegate->window->rootView(), { frame.x + frame.width / 2, frame.y + frame.height / 2 });
        // The tap went to a point in the window and not to the action by its title, so the report
        // closes only if the button can really be hit there.
        EXPECT_TRUE(ui::test::runUntil([&] { return !root->presentedViewController(); })) << size << ": the report stays open";
    }
}
