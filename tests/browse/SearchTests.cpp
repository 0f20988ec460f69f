// The Search tab on the offscreen platform against a seeded store: what typing queries, which
// packages are listed, the past-searches card and the hand-over of a developer's name.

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
#include "browse/SearchedRepoViewController.h"
#include "manage/DeveloperDetailsViewController.h"
#include "platform/ui/Alert.h"
#include "database/developers/ZPRDevelopers.h"
#include "database/model/ZPRSearchHistory.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "details/package/PackageDetailsViewController.h"
#include "kit/cells/PackageCell.h"
#include "manage/PackagesTableViewController.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"
#include "webservices/maker/ZPDirectories.h"
#include "webservices/maker/ZPStatistics.h"

#include <gtest/gtest.h>

#include <cmath>

#include <QWidget>

#include <QLineEdit>
#include <QTest>
#include <QImage>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace tessaline;

namespace {

using tessaline::test::makePackage;

// Fixture that gives each test its own store of eight seeded packages, an application delegate and
// helpers that work the Search tab through clicks and keys. SetUp makes the store the default
// before the delegate exists, and show() then opens the tab and fills tabs and navigation. The
// tests read results back through table cells and shared preferences, so what they check is what
// the screen holds.
class Search : public ::testing::Test {
protected:
    void SetUp() override
    {
        tessaline::test::resetScreenPreferences();
        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        // Preferences sit in a shared instance, so a value left by an earlier test would change
        // what is listed here. Option 0 is the first segment, "Exact", and an empty developer
        // means no search is handed over when the screen opens.
        preferences.setValue("SearchQueryOption", Value(std::int64_t(0)));
        preferences.setValue("SearchDeveloper", Value(std::string()));
        // The service is a closed loopback port: the statistics go nowhere.
        setenv("TESSALINE_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
        store = tessaline::test::openDatabaseStore(folder.file("default.store"));
        ASSERT_TRUE(store);
        // Model calls such as ZPRSearchHistory::allObjects() take no store argument, so the
        // default has to be in place before any screen asks for data.
        ObjectStore::setDefaultStore(store);

        // Status 1 keeps this package out of the results unless ShowIncompatiblePackages is on,
        // which the options test switches both ways.
        auto broken = makePackage("snowbroken", "Snowbroken");
        broken.tweakCompatibleStatus = 1;
        auto paid = makePackage("snowpaid", "Snowpaid", "Bob Builder");
        paid.price = "1.99";
        // The write gives back something that tests false on success, hence ASSERT_FALSE. The
        // names each probe one rule: lower-case "snowfall" shows that sorting ignores case (it
        // comes before "Snowpaid"), "LetItSnow" matches only in the middle, the two "cy+" names
        // differ in case and stay out of the results, and "Tools" has "snow" only in its
        // maintainer.
        ASSERT_FALSE(store->write([&](WriteTransaction& write) {
            for (const auto& package : { makePackage("snowboard", "Snowboard"), makePackage("snowfall", "snowfall"),
                     makePackage("letitsnow", "LetItSnow"), makePackage("cyhidden", "Cy+Snow"), makePackage("cyhidden2", "cy+snowy"),
                     makePackage("tools", "Tools", "Snowman Dev"), broken, paid })
                write.add(package);
        }));
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
    }
    void TearDown() override
    {
        // The application ends while its store is still the default, so screens being torn down
        // can still reach it. Clearing the default afterwards keeps this test's packages out of
        // the next one.
        tessaline::test::endApplication(delegate);
        ObjectStore::setDefaultStore(nullptr);
    }

    // Fills tabs and navigation as a side effect, which later steps of a test rely on. Returns
    // null when the tab has no navigation or another screen is on top, so callers assert the
    // result before using it.
    std::shared_ptr<SearchViewController> show()
    {
        tabs = tessaline::test::openTab(*delegate, ZPTabBarController::kSearchTab, navigation);
        return navigation ? std::dynamic_pointer_cast<SearchViewController>(navigation->topViewController()) : nullptr;
    }

    // Asks the table for the cell of each row in section 0 and reads its name label, so a
    // comparison covers order and row count as well as the names.
    static std::vector<std::string> names(SearchViewController& screen)
    {
        std::vector<std::string> result;
        auto table = screen.packagesTableView();
        for (long row = 0; row < table->numberOfRowsInSection(0); ++row) {
            auto cell = std::dynamic_pointer_cast<PackageCell>(table->cellForRowAtIndexPath({ 0, row }));
            // A missing or differently typed cell keeps its place in the list under a name no
            // package has, so the comparison fails with a readable difference instead of a null
            // access.
            result.push_back(cell ? cell->nameLbl()->text() : "<no row>");
        }
        return result;
    }

    // Types into the search field's own editor until it holds `text`: a click on the field, the
    // cursor to the end, then what is missing typed or what is too much taken back with
    // Backspace (or all of it selected and typed over, or taken away for an empty field).
    void type(SearchViewController& screen, const std::string& text)
    {
        // The assertions in this helper end the helper alone, not the test that called it; the
        // test goes on with whatever the field holds.
        QLineEdit* field = screen.searchBar()->widget()->findChild<QLineEdit*>();
        ASSERT_TRUE(field);
        ASSERT_TRUE(tessaline::test::clickOnScreen(*screen.searchBar()));
        // A click leaves the cursor where it landed. At the end of the text, typed characters are
        // appended and Backspace takes from the tail, as the prefix cases below assume.
        QTest::keyClick(field, Qt::Key_End);
        const QString wanted = QString::fromStdString(text), shown = field->text();
        // Tested before the prefix cases, because any text starts with the empty one: "snow" would
        // otherwise be taken away in four steps, and the step through "sno" is long enough to be a
        // search of its own.
        if (wanted.isEmpty()) {
            // All of it selected and taken away at once.
            QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(field, Qt::Key_Backspace);
        } else if (wanted.startsWith(shown)) {
            // From "sno" to "snow" this types just mid(3), the "w". When the field already holds
            // the wanted text, nothing is typed.
            QTest::keyClicks(field, wanted.mid(shown.size()));
        } else if (shown.startsWith(wanted)) {
            // Going from "tre" to "tr" gives 3 - 2 = 1 press of Backspace.
            for (qsizetype extra = shown.size() - wanted.size(); extra > 0; --extra)
                QTest::keyClick(field, Qt::Key_Backspace);
        } else {
            // Neither text begins the other, as with "snow" and then "tre". The first key replaces
            // the selection, so the field goes from "snow" straight to "t" without being empty in
            // between.
            QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(field, wanted);
        }
        // Compares with the text the search bar reports, so keys that went to something covering
        // the field, or a bar that missed the edit, show up here rather than in a later result.
        ASSERT_EQ(screen.searchBar()->text(), text);
    }
    // Types the search and presses Return in the field.
    void search(SearchViewController& screen, const std::string& text)
    {
        // Return is what puts a search into the history. Text that is typed and left, like the
        // "snow" in the emptying test, runs a query but adds no entry.
        type(screen, text);
        QLineEdit* field = screen.searchBar()->widget()->findChild<QLineEdit*>();
        ASSERT_TRUE(field);
        QTest::keyClick(field, Qt::Key_Return);
    }

    // Members are destroyed in reverse order, so the folder, being first, is removed after the
    // fixture has let go of the store whose file lies in it.
    tessaline::test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
    std::shared_ptr<ZPTessaline> delegate;
    std::shared_ptr<ZPTabBarController> tabs;
    std::shared_ptr<ui::NavigationController> navigation;
};

TEST_F(Search, TheSearchTabIsTheSearchScreen)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->title(), "Search");
    // The two scroll views take turns: the statistics side with past and trending searches shows
    // while there is no search, the results side once there is one. Later tests tell the two
    // states apart by these flags.
    EXPECT_FALSE(screen->statsScrollView()->isHidden());
    EXPECT_TRUE(screen->searchScrollView()->isHidden());
    EXPECT_EQ(screen->searchQueryControl()->titleForSegmentAtIndex(0), "Exact");
    EXPECT_EQ(screen->searchQueryControl()->titleForSegmentAtIndex(1), "Fuzzy");
}

TEST_F(Search, TypingPausesBeforeOneLocalQueryForTheLastText)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    type(*screen, "sno");
    // Shorter than the typing pause, so the wait begun by "sno" is still running when the "w"
    // arrives. The count must then still be 0 another 0.2 s after the last key.
    ui::test::runFor(0.1);
    type(*screen, "snow");
    ui::test::runFor(0.2);
    EXPECT_EQ(screen->queryCount(), 0u) << "the query waits for the typing to pause";
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->queryCount() > 0; }));
    // Half a second more gives a second query, one left over from "sno", time to run. Without this
    // wait the count of 1 would hold merely because the check came early.
    ui::test::runFor(0.5);
    EXPECT_EQ(screen->queryCount(), 1u);
    // Begins-with, by name, sorted, never "cy+" nor an incompatible package.
    EXPECT_EQ(names(*screen), (std::vector<std::string> { "Snowboard", "snowfall", "Snowpaid" }));
    EXPECT_EQ(screen->packagesTitle()->text(), "3 Packages");
    EXPECT_FALSE(screen->seeAllPackagesBtn()->isHidden());
    // Row 2 is the last of three, so it has no separator, and it is "Snowpaid", the seeded package
    // with a price, so its name takes the paid colour.
    auto last = std::dynamic_pointer_cast<PackageCell>(screen->packagesTableView()->cellForRowAtIndexPath({ 0, 2 }));
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->separator()->isHidden());
    EXPECT_EQ(last->nameLbl()->textColor(), ZPPaletteManager::getActivePalette()->paidTextColor());

    // Three characters then one deleted: nothing runs afterwards and the lists are cleared.
    type(*screen, "tre");
    // Two characters are below the length that is searched. The deletion has to drop the query
    // still waiting for "tre" as well as clear the lists, so the count stays at the 1 reached
    // above.
    type(*screen, "tr");
    ui::test::runFor(0.6);
    EXPECT_EQ(screen->queryCount(), 1u);
    EXPECT_EQ(screen->packagesCount(), 0u);
    EXPECT_EQ(screen->packagesTitle()->text(), "Packages");
    EXPECT_TRUE(screen->seeAllPackagesBtn()->isHidden());
}

TEST_F(Search, TypedOnArrivalTheSearchRunsAndAResizeKeepsCancelAndFuzzyInTheWindow)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    // Qt gives keyboard focus to a widget of the active window, so the window is activated before
    // keys are sent to the view rather than to the field.
    delegate->window->raiseAndActivate();
    // No click first: the keys go into the search field.
    ui::test::typeText(*screen->view(), "snow");
    EXPECT_EQ(screen->searchBar()->text(), "snow");
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->queryCount() > 0; }));
    EXPECT_EQ(names(*screen), (std::vector<std::string> { "Snowboard", "snowfall", "Snowpaid" }));

    for (const auto& [width, height] : std::vector<std::pair<int, int>> { { 1000, 720 }, { 520, 560 } }) {
        delegate->window->rootView()->widget()->resize(width, height);
        // Layout may follow the resize a little later, so the check is polled. The half unit of
        // slack allows for rounding: at width 520, a right edge of 520.5 still passes.
        auto fits = [&] {
            for (const auto& part : std::vector<std::shared_ptr<ui::View>> { screen->searchQueryControl(), screen->searchBar() }) {
                const auto frame = part->frameInWindow();
                if (frame.maxX() > double(width) + 0.5 || frame.x < 0)
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(ui::test::runUntil(fits)) << width;
        // The polled check only says yes or no. Repeating it with separate expectations makes a
        // failure print the edge that is out and the width it happened at.
        for (const auto& part : std::vector<std::shared_ptr<ui::View>> { screen->searchQueryControl(), screen->searchBar() }) {
            const auto frame = part->frameInWindow();
            EXPECT_LE(frame.maxX(), double(width) + 0.5) << width;
            EXPECT_GE(frame.x, 0) << width;
        }
    }
}

TEST_F(Search, OptionsIncompatiblePackagesAndMaintainers)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    struct Case {
        std::int64_t option;
        bool showIncompatible;
        std::string text;
        std::vector<std::string> expected;
    };
    // Option 0 matches the beginning of a name and option 1 any part of it, so "LetItSnow" appears
    // for "snow" only under 1. "Tools" by "Snowman Dev" is absent from the "snow" rows because
    // maintainers are consulted only when no name matches. The same option rule then holds for
    // maintainers: "bob b" begins one, "man dev" lies inside another.
    const Case cases[] = {
        { 0, false, "snow", { "Snowboard", "snowfall", "Snowpaid" } },
        { 0, true, "snow", { "Snowboard", "Snowbroken", "snowfall", "Snowpaid" } },
        { 1, false, "snow", { "LetItSnow", "Snowboard", "snowfall", "Snowpaid" } },
        { 1, false, "Cy+", {} },
        { 0, false, "cy+s", {} },
        // No name matches: the maintainer's packages.
        { 0, false, "bob b", { "Snowpaid" } },
        { 1, false, "man dev", { "Tools" } },
    };
    for (const auto& entry : cases) {
        // The preference and the segment are set before the search, so the list read below comes
        // from a query that ran with both.
        TessalinePersistentPreferences::sharedInstance().setValue("ShowIncompatiblePackages", Value(entry.showIncompatible));
        ASSERT_TRUE(tessaline::test::clickSegment(*screen->searchQueryControl(), entry.option));
        // The names are read right after this call with no wait: unlike typed text, a search set
        // this way has its local results in place on return.
        screen->setSearch(entry.text);
        EXPECT_EQ(names(*screen), entry.expected) << entry.text << " option " << entry.option;
        // A click on the segment also stores its index, so the choice outlasts the screen.
        EXPECT_EQ(TessalinePersistentPreferences::sharedInstance().integerForKey("SearchQueryOption"), entry.option);
    }
}

TEST_F(Search, HistoryKeepsSearchesOfThreeCharactersAndShowsTheNewestThree)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    // Two characters are too few to be remembered, even when Return is pressed.
    search(*screen, "sn");
    EXPECT_EQ(ZPRSearchHistory::allObjects().count(), 0u);
    // Seven entries are more than the card has room for. All seven stay in the store, while the
    // card lists 7, 6 and 5, newest first.
    for (int i = 1; i <= 7; ++i)
        search(*screen, "search " + std::to_string(i));
    EXPECT_EQ(ZPRSearchHistory::allObjects().count(), 7u);
    // The "Cancel" beside the field.
    std::shared_ptr<ui::Button> cancel;
    // The button is looked for by its title among the direct subviews of the screen. The loop does
    // not stop at a match, so with several the last one would be used.
    for (const auto& part : screen->view()->subviews())
        if (auto button = std::dynamic_pointer_cast<ui::Button>(part); button && button->currentTitle() == "Cancel")
            cancel = button;
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*cancel));
    EXPECT_FALSE(screen->statsScrollView()->isHidden());
    auto table = screen->historyTableView();
    ASSERT_EQ(table->numberOfRowsInSection(0), 3);
    EXPECT_EQ(table->cellForRowAtIndexPath({ 0, 0 })->textLabel()->text(), "search 7");
    EXPECT_EQ(table->cellForRowAtIndexPath({ 0, 2 })->textLabel()->text(), "search 5");
    // The table is exactly as tall as its rows, so the card around it has neither blank space nor
    // a list that scrolls inside it.
    EXPECT_EQ(table->frame().height, 3 * SearchViewController::kHistoryRowHeight);

    // Choosing a past search runs it and stores it again on top.
    ASSERT_TRUE(tessaline::test::clickRow(*table, { 0, 2 }));
    EXPECT_TRUE(screen->statsScrollView()->isHidden());
    EXPECT_EQ(screen->searchBar()->text(), "search 5");
    // Choosing "search 5" adds an eighth entry instead of moving the old one, so the same text can
    // be in the store twice.
    EXPECT_EQ(ZPRSearchHistory::allObjects().count(), 8u);
    EXPECT_EQ(table->cellForRowAtIndexPath({ 0, 0 })->textLabel()->text(), "search 5");
}

TEST_F(Search, EmptyingTheFieldBringsBackThePastSearchesAndEscapeCancels)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    // Typed into the field's own editor, as the keyboard delivers keys.
    QLineEdit* field = screen->searchBar()->widget()->findChild<QLineEdit*>();
    ASSERT_TRUE(field);
    ui::test::tap(*screen->searchBar());
    for (const char* past : { "snowboard", "letitsnow" }) {
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, past);
        QTest::keyClick(field, Qt::Key_Return);
    }
    ASSERT_EQ(screen->searchBar()->text(), "letitsnow");
    ASSERT_EQ(screen->historyTableView()->cellForRowAtIndexPath({ 0, 0 })->textLabel()->text(), "letitsnow");
    // Clears the field in one step, so the typing that follows starts from an empty field and not
    // from "letitsnow".
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Backspace);

    // Typed, then taken back to nothing: the empty field is no search.
    QTest::keyClicks(field, "snow");
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->packagesTitle()->text() == "3 Packages"; }));
    EXPECT_TRUE(screen->statsScrollView()->isHidden());
    // The four presses pass through "sno", which is still long enough to search. Whatever that
    // step started must not bring the results back once the field is empty.
    for (int press = 0; press < 4; ++press)
        QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(screen->searchBar()->text(), "");
    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->statsScrollView()->isHidden() && screen->searchScrollView()->isHidden(); }));
    EXPECT_FALSE(screen->statsScrollView()->isHidden()) << "the past and trending searches are back";
    EXPECT_TRUE(screen->searchScrollView()->isHidden()) << "no lone \"Packages\" heading on a blank page";
    // Two rows, not three: "snow" was typed without Return and left no entry.
    EXPECT_EQ(screen->historyTableView()->numberOfRowsInSection(0), 2);
    EXPECT_EQ(screen->historyTableView()->cellForRowAtIndexPath({ 0, 0 })->textLabel()->text(), "letitsnow");

    // Escape in the field cancels a search as the cancel button does.
    QTest::keyClicks(field, "snow");
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->packagesTitle()->text() == "3 Packages"; }));
    QTest::keyClick(field, Qt::Key_Escape);
    // All three conditions are awaited together, because the field could be empty a moment before
    // the two scroll views have changed places.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->searchBar()->text().empty() && !screen->statsScrollView()->isHidden() && screen->searchScrollView()->isHidden(); }));
    EXPECT_EQ(screen->searchBar()->text(), "");
    EXPECT_FALSE(screen->statsScrollView()->isHidden());
    EXPECT_TRUE(screen->searchScrollView()->isHidden());
    EXPECT_EQ(screen->packagesCount(), 0u);
}

TEST_F(Search, ARowOpensThePackageDetailsAndAHandedOverDeveloperIsSearched)
{
    // Set before the screen opens, since the screen picks the name up on arrival and searches for
    // it without any typing.
    TessalinePersistentPreferences::sharedInstance().setValue("SearchDeveloper", Value(std::string("Bob Builder")));
    auto screen = show();
    ASSERT_TRUE(screen);
    // The name is taken out of the preferences once used; if it stayed, the next visit to the tab
    // would run the same search again.
    EXPECT_EQ(TessalinePersistentPreferences::sharedInstance().stringForKey("SearchDeveloper"), "");
    EXPECT_FALSE(screen->searchScrollView()->isHidden());
    // No package is named "Bob Builder", so the search falls back to maintainers and finds his one
    // package. It counts as a real search and is stored in the history too.
    EXPECT_EQ(names(*screen), (std::vector<std::string> { "Snowpaid" }));
    EXPECT_EQ(ZPRSearchHistory::allObjects().count(), 1u);
    ASSERT_TRUE(tessaline::test::clickRow(*screen->packagesTableView(), { 0, 0 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<PackageDetailsViewController>(screen->pushedScreen()) != nullptr; }));
    EXPECT_TRUE(std::dynamic_pointer_cast<PackageDetailsViewController>(screen->pushedScreen()));
}

TEST_F(Search, APackageRowSwipesToQueueAndToRemove)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    // Typed, so that the results show.
    type(*screen, "snow");
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->packagesCount() > 0 && !screen->searchScrollView()->isHidden(); }));
    auto table = screen->packagesTableView();
    // Row 0 is "Snowboard", the first of the sorted results for "snow", which is why the store is
    // checked under the key "snowboard" below.
    ASSERT_TRUE(tessaline::test::swipeRow(*table, { 0, 0 }));
    ASSERT_EQ(table->swipeActionButtons().size(), 1u);
    EXPECT_EQ(table->swipeActionButtons()[0]->currentTitle(), "Queue");
    ui::test::tap(*table->swipeActionButtons()[0]);
    // The package is read afresh by its key on each poll, so the check sees what has been stored.
    // The flag is optional, and a package without one counts as not queued.
    ASSERT_TRUE(ui::test::runUntil([&] { return ZPRPackage::objectForPrimaryKey(Value("snowboard"))->isInTheQueue.value_or(false); }));
    // The cell is fetched again after the write, because one obtained earlier need not show the
    // new state.
    auto row = std::dynamic_pointer_cast<PackageCell>(table->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->packageIdentifier(), "snowboard");
    EXPECT_NE(row->queueingIconName(), "") << "the row shows its queue mark";

    ASSERT_TRUE(tessaline::test::swipeRow(*table, { 0, 0 }));
    EXPECT_EQ(table->swipeActionButtons()[0]->currentTitle(), "Remove");
    ui::test::tap(*table->swipeActionButtons()[0]);
    EXPECT_FALSE(ZPRPackage::objectForPrimaryKey(Value("snowboard"))->isInTheQueue.value_or(false));
    row = std::dynamic_pointer_cast<PackageCell>(table->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->installOrQueueStatusImageView()->isHidden()) << "not installed: no mark";
    // With no mark to make room for, the description runs to 16 from the trailing edge.
    EXPECT_EQ(row->descriptionLblTrailingConstraint(), 16);
    // The same method is asked about the history table, so it has to tell the tables apart and not
    // offer queue actions for a past search.
    EXPECT_TRUE(screen->trailingSwipeActionsForRowAtIndexPath(*screen->historyTableView(), { 0, 0 }).empty()) << "only package rows swipe";
}

TEST_F(Search, PressingThePackageCardOpensAllResults)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    // Without results the press only animates.
    type(*screen, "nothing like it");
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->queryCount() > 0 && !screen->searchScrollView()->isHidden(); }));
    ASSERT_TRUE(screen->packagesTitle()->isVisibleOnScreen());
    // Press and release are sent separately so that the state in between can be seen: the card
    // shrinks to 0.95 while held and is back at 1.0 after the release.
    ui::test::press(*screen->packagesTitle());
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->isPressed(); }));
    EXPECT_DOUBLE_EQ(screen->packagesCard()->transformScale(), 0.95);
    ui::test::release(*screen->packagesTitle());
    EXPECT_TRUE(ui::test::runUntil([&] { return !screen->isPressed(); }));
    EXPECT_DOUBLE_EQ(screen->packagesCard()->transformScale(), 1.0);
    EXPECT_FALSE(screen->pushedScreen());

    screen->setSearch("snow");
    // Now there are results, so a held press opens the full list. The pressed state still has to
    // end afterwards, although another screen now covers the card.
    ui::test::longPress(*screen->packagesTitle(), 0.3);
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController()) != nullptr; }));
    auto list = std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController());
    EXPECT_EQ(list->title(), "Search");
    EXPECT_TRUE(ui::test::runUntil([&] { return !screen->isPressed(); }));
}

TEST_F(Search, APackageIconThatArrivesLaterReplacesThePlaceholderInItsRow)
{
    tessaline::test::LoopbackServer icons;
    icons.Get("/red.png", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(test::pngOfColour(16, 16, Qt::red), "image/png");
    });
    // The server starts before the address is built, because its port is not known until then.
    icons.start();
    auto iconic = makePackage("snowicon", "Snowicon");
    iconic.iconURL = icons.url("/red.png");
    ASSERT_FALSE(store->write([&](WriteTransaction& write) { write.add(iconic); }));
    auto screen = show();
    ASSERT_TRUE(screen);
    // "snowi" begins just one seeded name, so row 0 is certain to be the package with the icon.
    screen->setSearch("snowi");
    ASSERT_EQ(names(*screen), (std::vector<std::string> { "Snowicon" }));
    EXPECT_TRUE(ui::test::runUntil([&] {
        auto row = std::dynamic_pointer_cast<PackageCell>(screen->packagesTableView()->cellForRowAtIndexPath({ 0, 0 }));
        const auto image = row ? row->iconView()->image() : ui::Image();
        // The image size is multiplied by its scale to get pixels, then halved to reach the
        // centre: 16 wide at scale 1 gives pixel 8. Pure red there means the downloaded picture
        // has taken the placeholder's place.
        return !image.isEmpty() && image.pixelColor(int(image.size().width * image.scale()) / 2, int(image.size().height * image.scale()) / 2) == ui::Color::rgb(1, 0, 0);
    }));
}

TEST_F(Search, ScreenshotsInStylesZeroAndThree)
{
    for (std::uint64_t style : { 0u, 3u }) {
        // The style is activated before the tab is opened, and the palette is fetched after it, so
        // the colours compared below belong to this round's style.
        tessaline::test::activateStyleFromSettings(style);
        auto screen = show();
        ASSERT_TRUE(screen);
        auto palette = ZPPaletteManager::getActivePalette();
        screen->setSearch("snow");
        screen->searchBarTextDidChange("snow");
        // Rows and colours are awaited together, so the picture is not taken while part of the
        // screen still has the previous style.
        ASSERT_TRUE(ui::test::runUntil([&] {
            return names(*screen).size() == 3 && screen->view()->backgroundColor() == palette->backgroundColor() && screen->packagesTitle()->textColor() == palette->primaryTextColor();
        })) << style;
        EXPECT_EQ(screen->view()->backgroundColor(), palette->backgroundColor()) << style;
        EXPECT_EQ(screen->packagesTitle()->textColor(), palette->primaryTextColor()) << style;
        EXPECT_EQ(names(*screen).size(), 3u);
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "search-style-" + std::to_string(style) + ".png"));
    }
}

TEST_F(Search, ABlankTrendingTermIsLeftOut)
{
    tessaline::test::LoopbackServer service;
    // Three of the four terms are blank in different ways: empty, spaces and a tab. One usable row
    // must remain.
    service.Get("/tessalineapi/stats/trending.php", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"(["", "   ", "\t", "tools"])", "application/json");
    });
    service.start();
    // Replaces the closed port set in SetUp, and has to come before show(), since opening the
    // screen is all it takes for the trending terms to be requested.
    setenv("TESSALINE_SERVICE_ORIGIN", service.origin().c_str(), 1);

    auto screen = show();
    ASSERT_TRUE(screen);
    // A blank term is a row a person can press that searches for nothing.
    auto trending = screen->trendingTableView();
    ASSERT_TRUE(ui::test::runUntil([&] { return trending->numberOfRowsInSection(0) > 0; }));
    EXPECT_EQ(trending->numberOfRowsInSection(0), 1);
    EXPECT_EQ(trending->cellForRowAtIndexPath({ 0, 0 })->textLabel()->text(), "tools");
}

// The maker's service on loopback: the answer for "sno" comes late, after the one for "snow".
class OnlineSearch : public Search {
protected:
    void SetUp() override
    {
        // The base goes first because it also sets the service origin, to a closed port. The line
        // at the end of this method then points it at the running server.
        Search::SetUp();
        // Builds the handler for one service. It copies its texts, because it runs on requests
        // long after SetUp has returned, and it notes each request as kind and text, such as
        // "developers:snow", for requests() to count.
        auto answer = [this](const char* kind, const std::string& late, const std::string& fresh) {
            return [this, kind, late, fresh](const httplib::Request& request, httplib::Response& response) {
                const std::string text = request.get_param_value("searchParam");
                {
                    // The lock covers just the log entry. Held through the sleep below, it would
                    // make the other handlers and the test's own counting wait 700 ms.
                    std::lock_guard lock(mutex);
                    log.push_back(std::string(kind) + ":" + text);
                }
                // The answer for "sno" is held back 700 ms, so one for "snow" asked 100 ms later
                // overtakes it. That is the order of arrival the newest-answer test needs.
                if (text == "sno")
                    std::this_thread::sleep_for(std::chrono::milliseconds(700));
                // Addresses on this server are written once its port is known.
                std::string body = text == "sno" ? late : fresh;
                if (text == "many") {
                    // Thousands of entries, each a valid one.
                    body = "[";
                    // Every entry but the first is preceded by a comma: i = 0 adds none, i = 1
                    // starts with one, which keeps the array valid JSON.
                    for (int i = 0; i < 5000; ++i)
                        body += std::string(i ? "," : "") + (std::string(kind) == "developers"
                            ? R"({"developer":"Dev )" + std::to_string(i) + R"("})"
                            : R"({"name":"Source )" + std::to_string(i) + R"(","url":"https://s)" + std::to_string(i)
                                + R"(.example/","description":"d","maintainer":"m","category":"c"})");
                    body += "]";
                }
                // The 8 is the length of "@ORIGIN@". The search starts over after each
                // replacement, which ends because the address put in does not contain the marker.
                for (std::size_t at; (at = body.find("@ORIGIN@")) != std::string::npos;)
                    body.replace(at, 8, server.origin());
                response.set_content(body, "application/json");
            };
        };
        // The fresh answer has four entries but two usable developers: the object without a name
        // and the bare number are dropped, so the tests wait for exactly 2.
        server.Get("/tessalineapi/developers/devs.php",
            answer("developers", R"([{"developer":"Old Answer"}])",
                R"([{"developer":"Snow <b>Dev</b>","twitter":"snowdev","avatar":"@ORIGIN@/missing.png"},{"developer":"Quiet Dev","twitter":""},{"about":"no name"},7])"));
        server.Get("/tessalineapi/reposearch/reposearch.php",
            answer("repositories", R"([{"name":"Old Source","url":"https://old.example/","description":"Old","maintainer":"Old","category":"Old"}])",
                R"([{"name":"Snow Source","url":"https://snow.example/","description":"Snowy packages","maintainer":"Snow","category":"Tweaks","icon":"@ORIGIN@/icon.png"}])"));
        server.Get("/icon.png", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(test::pngOfColour(8, 8, Qt::green), "image/png");
        });
        server.Get("/tessalineapi/stats/trending.php", [this](const httplib::Request&, httplib::Response& response) {
            // A test may replace this answer while the server is running, so it is read under the
            // same lock it is written under.
            std::lock_guard lock(mutex);
            response.set_content(trendingAnswer, "application/json");
        });
        server.start();
        setenv("TESSALINE_SERVICE_ORIGIN", server.origin().c_str(), 1);
    }
    std::size_t requests(const std::string& kind)
    {
        std::lock_guard lock(mutex);
        // rfind with position 0 can match only at the start, so this is a prefix test:
        // "developers:" counts "developers:sno" and "developers:snow" but not "repositories:snow".
        return std::size_t(std::count_if(log.begin(), log.end(), [&](const std::string& entry) { return entry.rfind(kind + ":", 0) == 0; }));
    }

    std::mutex mutex;
    std::vector<std::string> log;
    std::string trendingAnswer = R"(["snowboard", 5, "tools"])";
    // Declared last: it stops, and its handlers end, before anything they use goes.
    tessaline::test::LoopbackServer server;
};

TEST_F(OnlineSearch, TrendingSearchesAreListedAndChosen)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    auto table = screen->trendingTableView();
    // The default answer is a text, a number and a text, so two rows are expected and "tools"
    // moves up to row 1.
    ASSERT_TRUE(ui::test::runUntil([&] { return table->numberOfRowsInSection(0) == 2; })) << "a term of the wrong type is left out";
    EXPECT_EQ(table->cellForRowAtIndexPath({ 0, 1 })->textLabel()->text(), "tools");
    EXPECT_EQ(table->frame().height, 2 * SearchViewController::kHistoryRowHeight);
    // A chosen trending term acts like a search that was typed and entered: it fills the field,
    // lists packages and adds one history entry.
    ASSERT_TRUE(tessaline::test::clickRow(*table, { 0, 1 }));
    EXPECT_FALSE(screen->searchScrollView()->isHidden());
    EXPECT_EQ(screen->searchBar()->text(), "tools");
    EXPECT_EQ(names(*screen), (std::vector<std::string> { "Tools" }));
    EXPECT_EQ(ZPRSearchHistory::allObjects().count(), 1u);
}

// A service that names fifty thousand trending terms, or a term of hundreds of characters, gets a
// card of its first terms that a person can read, not a table fifty thousand rows long.
TEST_F(OnlineSearch, TrendingKeepsTheServicesFirstTermsOnly)
{
    {
        // The braces end the lock before the screen opens. The handler needs the same lock, so
        // holding it while waiting for rows would keep the answer from ever being sent.
        std::lock_guard lock(mutex);
        trendingAnswer = "[\"" + std::string(300, 'x') + "\"";
        for (int i = 0; i < 50000; ++i)
            trendingAnswer += ",\"term " + std::to_string(i) + "\"";
        trendingAnswer += "]";
    }
    auto screen = show();
    ASSERT_TRUE(screen);
    auto table = screen->trendingTableView();
    ASSERT_TRUE(ui::test::runUntil([&] { return table->numberOfRowsInSection(0) > 0; }));
    // The overlong first term takes no place of its own: the card still holds the full maximum,
    // beginning with "term 0", so row 2 is "term 2".
    EXPECT_EQ(table->numberOfRowsInSection(0), long(ZPStatistics::kMaximumTrendingTerms));
    EXPECT_EQ(table->cellForRowAtIndexPath({ 0, 0 })->textLabel()->text(), "term 0") << "the overlong term is left out";
    EXPECT_EQ(table->frame().height, double(ZPStatistics::kMaximumTrendingTerms) * SearchViewController::kHistoryRowHeight);
    ASSERT_TRUE(tessaline::test::clickRow(*table, { 0, 2 }));
    EXPECT_EQ(screen->searchBar()->text(), "term 2");
}

// Answers naming thousands of developers and sources fill each card with the first ones only,
// and the tab goes on answering: the next search shows its own rows.
TEST_F(OnlineSearch, ThousandsOfDevelopersAndSourcesFillTheirCardsWithTheFirstOnes)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    type(*screen, "many");
    // Developers and sources come from two separate requests, so both lists are awaited before
    // either is measured.
    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->developersArray().empty() && !screen->repositoriesArray().empty(); }));
    // The arrays themselves are cut to the limit, not just the rows drawn from them, so the
    // thousands of other entries are not kept by the screen.
    EXPECT_EQ(screen->developersArray().size(), SearchViewController::kOnlineRows);
    EXPECT_EQ(screen->repositoriesArray().size(), SearchViewController::kOnlineRows);
    EXPECT_EQ(screen->developersTableView()->numberOfRowsInSection(0), long(SearchViewController::kOnlineRows));
    EXPECT_EQ(screen->repositoriesArray().front().name.value_or(""), "Source 0");
    type(*screen, "snow");
    // The counts 2 and 1 belong to the "snow" answer alone, so reaching them shows that the capped
    // lists were replaced and not added to.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->developersArray().size() == 2 && screen->repositoriesArray().size() == 1; }));
}

TEST_F(OnlineSearch, EveryKeystrokeAsksTheServiceAndOnlyTheNewestAnswerShows)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    // Two characters ask the service nothing. The requests expected further down are therefore two
    // of each kind, one for "sno" and one for "snow".
    type(*screen, "sn");
    type(*screen, "sno");
    // Long enough for the "sno" request to leave, yet shorter than the pause the local query waits
    // for. That is how two online requests can go with a single local query.
    ui::test::runFor(0.1);
    type(*screen, "snow");
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->developersArray().size() == 2 && screen->repositoriesArray().size() == 1; }))
        << screen->developersArray().size() << " " << screen->repositoriesArray().size() << " " << requests("developers") << " " << (log.empty() ? "" : log.back());
    // The late answer for "sno" arrives afterwards and is dropped.
    ui::test::runFor(1.0);
    // The second spent waiting is longer than the 700 ms delay, so the "Old Answer" has come in by
    // now and the rows checked below have withstood it.
    EXPECT_EQ(requests("developers"), 2u);
    EXPECT_EQ(requests("repositories"), 2u);
    EXPECT_EQ(screen->queryCount(), 1u);
    auto developers = screen->developersTableView();
    ASSERT_EQ(developers->numberOfRowsInSection(0), 2);
    auto first = std::dynamic_pointer_cast<SearchCell>(developers->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(first);
    // Markup in a name is text.
    EXPECT_EQ(first->nameLbl()->text(), "Snow <b>Dev</b>");
    // The service sends the bare handle "snowdev"; the row adds the "@".
    EXPECT_EQ(first->subinfoLbl()->text(), "@snowdev");
    EXPECT_FALSE(first->iconView()->image().isEmpty()) << "the placeholder shows while the avatar cannot be had";
    auto second = std::dynamic_pointer_cast<SearchCell>(developers->cellForRowAtIndexPath({ 0, 1 }));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->subinfoLbl()->text(), "") << "no handle, an empty second line";
    EXPECT_TRUE(second->separator()->isHidden());
    auto repository = std::dynamic_pointer_cast<SearchCell>(screen->repositoriesTableView()->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(repository);
    EXPECT_EQ(repository->nameLbl()->text(), "Snow Source");
    EXPECT_EQ(repository->subinfoLbl()->text(), "Snowy packages");
    // Sources use the same kind of cell as developers, but there is nothing to follow, so the
    // button is hidden.
    EXPECT_TRUE(repository->followBtn()->isHidden());

    // Follow: once the write is in, the reloaded row shows the new state.
    EXPECT_EQ(first->followImageName(), "follow");
    ASSERT_TRUE(tessaline::test::clickOnScreen(*first->followBtn()));
    // The table is asked for its row again on each poll, since the reload may put a different cell
    // there than the one held in first.
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto row = std::dynamic_pointer_cast<SearchCell>(developers->cellForRowAtIndexPath({ 0, 0 }));
        return row && row->followImageName() == "unfollow";
    }));
    EXPECT_TRUE(ZPRDevelopers().isDeveloperFollowed("Snow <b>Dev</b>"));
    auto followed = std::dynamic_pointer_cast<SearchCell>(developers->cellForRowAtIndexPath({ 0, 0 }));
    // Told apart from the others by its colour, and as readable on the list as they are.
    const ui::Color name = followed->nameLbl()->textColor();
    auto other = std::dynamic_pointer_cast<SearchCell>(developers->cellForRowAtIndexPath({ 0, 1 }));
    ASSERT_TRUE(other);
    EXPECT_NE(name, other->nameLbl()->textColor());
    // Relative luminance as the web accessibility guidelines define it: each channel is made
    // linear, then weighted by how bright the eye finds it. Black gives 0 and white gives 1.
    const auto luminance = [](const ui::Color& color) {
        const auto channel = [](double value) { return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(color.red) + 0.7152 * channel(color.green) + 0.0722 * channel(color.blue);
    };
    const double on = luminance(ZPPaletteManager::getActivePalette()->backgroundColor()), ink = luminance(name);
    // Taking the larger value first makes the ratio independent of whether the text or the
    // background is lighter. Black on white gives 1.05 / 0.05 = 21; on white, 4.5 allows ink with
    // a luminance up to about 0.18.
    EXPECT_GE((std::max(on, ink) + 0.05) / (std::min(on, ink) + 0.05), 4.5) << "the followed developer's name on the light style";
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "search-online-style-0.png"));

    // Clearing the text empties both lists; nothing more is asked. The "Followed" alert has
    // gone first (it covers the field while it shows).
    ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));
    // The text is removed in one step, not letter by letter, because passing through "sno" would
    // send a request and spoil the count of 2 checked below.
    type(*screen, "");
    EXPECT_TRUE(screen->developersArray().empty());
    EXPECT_TRUE(screen->repositoriesArray().empty());
    ui::test::runFor(0.2);
    EXPECT_EQ(requests("developers"), 2u);
}

TEST_F(OnlineSearch, AFoundDeveloperOrSourceOpensItsScreenAndTheFollowAlertGoesByItself)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    type(*screen, "snow");
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->developersArray().size() == 2 && screen->repositoriesArray().size() == 1; }));
    auto repositories = screen->repositoriesTableView();
    // The icon replaces the placeholder once it has arrived; the avatar that cannot be had leaves it.
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto row = std::dynamic_pointer_cast<SearchCell>(repositories->cellForRowAtIndexPath({ 0, 0 }));
        // The served icon is 8 by 8 pixels of plain green, so (4, 4) lies well inside it and
        // cannot be mistaken for an edge.
        return row && row->iconView()->image().pixelColor(4, 4) == ui::Color::rgb(0, 1, 0);
    }));
    ui::test::runFor(0.3);

    // Another screen's search (here an older, slower text) leaves this screen's rows alone.
    std::atomic<bool> otherDone { false };
    // "sno" brings the single "Old Answer" after 700 ms through the shared instance. The screen
    // must recognise that it did not ask for it and keep its two rows.
    ZPSearchDeveloper::instance().searchDeveloper("sno", [&](std::optional<std::string>) { otherDone = true; });
    ASSERT_TRUE(ui::test::runUntil([&] { return otherDone.load(); }));
    ui::test::runFor(0.1);
    ASSERT_EQ(screen->developersArray().size(), 2u);
    EXPECT_EQ(screen->developersArray().front().fullName, "Snow <b>Dev</b>");

    ASSERT_TRUE(tessaline::test::clickRow(*screen->developersTableView(), { 0, 0 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<DeveloperDetailsViewController>(navigation->topViewController()) != nullptr; }));
    auto developer = std::dynamic_pointer_cast<DeveloperDetailsViewController>(navigation->topViewController());
    ASSERT_TRUE(developer);
    EXPECT_EQ(developer->developerProfile().fullName, "Snow <b>Dev</b>");
    ASSERT_TRUE(developer->img());
    EXPECT_EQ(*developer->img(), SearchCell::placeholderImage()) << "the avatar that could not be had";
    // Popped without animation, so the search screen is back in place for the click on the next
    // row.
    navigation->popViewControllerAnimated(false);

    ASSERT_TRUE(tessaline::test::clickRow(*repositories, { 0, 0 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<SearchedRepoViewController>(navigation->topViewController()) != nullptr; }));
    auto page = std::dynamic_pointer_cast<SearchedRepoViewController>(navigation->topViewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->nameLbl()->text(), "Snow Source");
    EXPECT_EQ(page->sourceURLLbl()->text(), "https://snow.example/");
    EXPECT_EQ(page->icon()->image().pixelColor(4, 4), ui::Color::rgb(0, 1, 0)) << "the row's icon is handed over";
    // Since the page received the icon the row already had, it has nothing to load and shows no
    // sign of loading.
    EXPECT_FALSE(page->isLoadingIcon());
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "searched-repo-from-search.png"));
    navigation->popViewControllerAnimated(false);

    // Follow, then unfollow: each shows its alert, which goes by itself.
    for (const char* title : { "Followed", "Unfollowed" }) {
        // The row is fetched again in each round, as following reloads the list. Row 1 is "Quiet
        // Dev", the other developer in the answer.
        auto row = std::dynamic_pointer_cast<SearchCell>(screen->developersTableView()->cellForRowAtIndexPath({ 0, 1 }));
        ASSERT_TRUE(row);
        ASSERT_TRUE(tessaline::test::clickOnScreen(*row->followBtn()));
        ASSERT_TRUE(ui::test::runUntil([&] {
            auto alert = std::dynamic_pointer_cast<ui::AlertController>(tabs->presentedViewController());
            return alert && alert->title() == title;
        })) << title;
        // The alert has to be gone before the next round, because it covers the screen and would
        // catch the click meant for the button.
        EXPECT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); })) << title << " stays";
        // The choice is written off the main thread.
        EXPECT_TRUE(ui::test::runUntil([&] { return ZPRDevelopers().isDeveloperFollowed("Quiet Dev") == (std::string(title) == "Followed"); })) << title;
    }
}

} // namespace
