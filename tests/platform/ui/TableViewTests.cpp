/*
 * Drives a table view in a shown window and checks its geometry, cell reuse, selection, scrolling
 * and row actions. One object serves as both data source and delegate: it supplies counts, titles
 * and cells from plain members and records what the table reports back. The fixture wires it to
 * the table and loads once. A test that changes the source afterwards has to call reloadData()
 * before the table can be expected to show it. Positions are worked out by hand from rows 44 high
 * and headers 28 high.
 */
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"
#include "platform/ui/TableView.h"

#include <gtest/gtest.h>

#include <map>

#include <QMouseEvent>
#include <QCoreApplication>
#include <QWidget>

using namespace tessaline;
using namespace tessaline::ui;

namespace {

// Rows "Section s, row r"; counts what it builds.
class Source : public TableViewDataSource, public TableViewDelegate {
public:
    // One entry per section holding its number of rows: { 3, 0, 2 } is three sections, the middle
    // one empty.
    std::vector<long> rows;
    // May be shorter than rows; a section past the end has no header. The same list serves as the
    // section index.
    std::vector<std::string> titles;
    // Keyed by section; a section without an entry has no footer.
    std::map<long, std::string> footers;
    // Counts requests, including those answered with a reused cell, so it can exceed the table's
    // cellsCreated().
    size_t cellRequests = 0;
    std::vector<IndexPath> selected;
    std::vector<std::pair<std::string, IndexPath>> swiped;
    std::string copied;

    long numberOfSectionsInTableView(TableView&) override { return long(rows.size()); }
    // There is no range check, so the table may ask only for sections below
    // numberOfSectionsInTableView().
    long numberOfRowsInSection(TableView&, long section) override { return rows[size_t(section)]; }
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath path) override
    {
        ++cellRequests;
        // The result is used unchecked, which relies on a cell being registered under "cell"
        // before the table loads.
        auto cell = table.dequeueReusableCellWithIdentifier("cell");
        // Set on each request, because a reused cell may still carry the text of the row it showed
        // before.
        cell->textLabel()->setText("Section " + std::to_string(path.section) + ", row " + std::to_string(path.row));
        return cell;
    }
    std::optional<std::string> titleForHeaderInSection(TableView&, long section) override
    {
        if (size_t(section) < titles.size())
            return titles[size_t(section)];
        return std::nullopt;
    }
    std::optional<std::string> titleForFooterInSection(TableView&, long section) override
    {
        auto found = footers.find(section);
        return found == footers.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::vector<std::string> sectionIndexTitlesForTableView(TableView&) override { return titles; }
    void didSelectRowAtIndexPath(TableView&, IndexPath path) override { selected.push_back(path); }
    std::vector<ContextualAction> trailingSwipeActionsForRowAtIndexPath(TableView&, IndexPath path) override
    {
        // The handler keeps its own copy of the path, as it runs later, when the button is tapped.
        // It records the row first and then calls done(true), the signal on which the open row is
        // expected to close.
        return { ContextualAction { ContextualActionStyle::Normal, "Queue", Color::rgb(0, 0.67, 0.88),
            [this, path](std::function<void(bool)> done) {
                swiped.emplace_back("Queue", path);
                done(true);
            } } };
    }
    bool shouldShowMenuForRowAtIndexPath(TableView&, IndexPath) override { return true; }
    bool canPerformCopyForRowAtIndexPath(TableView&, IndexPath) override { return true; }
    void performCopyForRowAtIndexPath(TableView&, IndexPath path) override { copied = "row " + std::to_string(path.row); }
};

// Holds the window, the table and its source together for the length of a test, with the table
// filling the root view.
struct Fixture {
    std::shared_ptr<Window> window = std::make_shared<Window>();
    std::shared_ptr<ViewController> root = std::make_shared<ViewController>();
    std::shared_ptr<TableView> table = std::make_shared<TableView>();
    std::shared_ptr<Source> source = std::make_shared<Source>();
    explicit Fixture(std::vector<long> rows, std::vector<std::string> titles = {})
    {
        source->rows = std::move(rows);
        source->titles = std::move(titles);
        // The factory receives the identifier it was registered under and passes it on to the
        // cell.
        table->registerCell("cell", [](const std::string& id) { return std::make_shared<TableViewCell>(TableViewCellStyle::Default, id); });
        table->dataSource = source;
        table->delegate = source;
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        root->view()->addSubview(table);
        table->setFillsSuperview(true);
        // Comes last, once the source, the cell factory and the table's size are in place, since
        // the load needs all three to build the visible rows.
        table->reloadData();
    }
    // An upper bound for the rows on screen: the whole rows that fit, plus one cut off at each
    // edge. With a height of 600 and rows of 44 that is 13 + 2 = 15.
    size_t fitting() const { return size_t(table->bounds().height / table->rowHeight) + 2; }
};

} // namespace

TEST(TableView, AHundredThousandRowsBuildOnlyTheVisibleOnes)
{
    Fixture f({ 100000 });
    EXPECT_EQ(f.table->numberOfRowsInSection(0), 100000);
    // 4,400,000 in height, known from the row count alone. There are no titles or footers, so
    // nothing else adds to it.
    EXPECT_EQ(f.table->contentSize().height, 100000 * 44.0);
    EXPECT_LE(f.table->visibleCells().size(), f.fitting());
    EXPECT_LE(f.table->cellsCreated(), f.fitting());

    // Without animation, so the offset and the cells can be checked on the next lines with no turn
    // of the loop.
    f.table->scrollToRowAtIndexPath({ 0, 99999 }, ScrollPosition::Bottom, false);
    const auto visible = f.table->indexPathsForVisibleRows();
    ASSERT_FALSE(visible.empty());
    EXPECT_EQ(visible.back(), (IndexPath { 0, 99999 }));
    EXPECT_LE(visible.size(), f.fitting());
    EXPECT_LE(f.table->cellsCreated(), f.fitting()) << "cells that left the screen are reused";
    // One screenful for the fixture's load and one for the end of the list. Building the rows
    // passed over would bring the count near 100000.
    EXPECT_LE(f.source->cellRequests, 2 * f.fitting()) << "rows in between are never built";
    auto last = f.table->cellForRowAtIndexPath({ 0, 99999 });
    ASSERT_TRUE(last);
    EXPECT_EQ(last->textLabel()->text(), "Section 0, row 99999");
    EXPECT_TRUE(last->isVisibleOnScreen());
    // A row that is off screen has no cell, so callers must expect null here.
    EXPECT_EQ(f.table->cellForRowAtIndexPath({ 0, 0 }), nullptr);
    EXPECT_TRUE(snapshot(*f.window->rootView(), "table-view-end.png"));
}

TEST(TableView, SectionsHeadersRowsAndTaps)
{
    // The empty section in the middle still has a header and takes up its height.
    Fixture f({ 3, 0, 2 }, { "A", "B", "C" });
    EXPECT_EQ(f.table->numberOfSections(), 3);
    auto header = std::dynamic_pointer_cast<Label>(f.table->headerViewForSection(2));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->text(), "C");
    // Rows follow their section's header: 28 + 3 * 44, + 28 (empty B), + 28 for C's header.
    EXPECT_EQ(f.table->rectForRowAtIndexPath({ 2, 0 }).y, 28 + 3 * 44 + 28 + 28);
    EXPECT_EQ(f.table->sectionIndexTitles(), (std::vector<std::string> { "A", "B", "C" }));

    auto cell = f.table->cellForRowAtIndexPath({ 2, 1 });
    ASSERT_TRUE(cell);
    // The tap has to show in three places: the delegate is told once, the table keeps the path,
    // and the cell is drawn selected.
    ui::test::tap(*cell);
    EXPECT_EQ(f.source->selected, (std::vector<IndexPath> { { 2, 1 } }));
    EXPECT_EQ(f.table->indexPathForSelectedRow(), (IndexPath { 2, 1 }));
    EXPECT_TRUE(cell->isSelected());

    // Shrinks the table to one section while { 2, 1 } is selected. A kept path would name a
    // section that the source no longer has.
    f.source->rows = { 1 };
    f.source->titles = {};
    f.table->reloadData();
    EXPECT_EQ(f.table->visibleCells().size(), 1u);
    EXPECT_FALSE(f.table->indexPathForSelectedRow()) << "a selection beyond the new rows is dropped";
}

TEST(TableView, FootersFollowTheirSectionsRows)
{
    Fixture f({ 2, 1 });
    f.source->footers = { { 0, "Why these rows" } };
    // The fixture has already loaded without footers, so a second load is needed for the table to
    // ask again.
    f.table->reloadData();
    auto footer = std::dynamic_pointer_cast<Label>(f.table->footerViewForSection(0));
    ASSERT_TRUE(footer) << "the table never asked for the footer";
    EXPECT_EQ(footer->text(), "Why these rows");
    EXPECT_TRUE(footer->isVisibleOnScreen());
    // No titles means no header height: the two rows of section 0 take 0 to 88 and the footer
    // starts at 88.
    EXPECT_EQ(f.table->rectForFooterInSection(0).y, 2 * 44);
    EXPECT_EQ(f.table->rectForFooterInSection(0).height, f.table->sectionFooterHeight);
    // The next section's row starts below the footer; a section without one has none.
    EXPECT_EQ(f.table->rectForRowAtIndexPath({ 1, 0 }).y, 2 * 44 + f.table->sectionFooterHeight);
    EXPECT_FALSE(f.table->footerViewForSection(1));
    EXPECT_EQ(f.table->contentSize().height, 3 * 44 + f.table->sectionFooterHeight);

    // Taking the footer away must remove both its view and its space, which moves the next
    // section's row back up to 88.
    f.source->footers.clear();
    f.table->reloadData();
    EXPECT_FALSE(f.table->footerViewForSection(0));
    EXPECT_EQ(f.table->rectForRowAtIndexPath({ 1, 0 }).y, 2 * 44);
}

TEST(TableView, ScrollCallbacksOfADragWithAndWithoutDeceleration)
{
    // Extends Source so that one object can be data source, delegate and scroll delegate at once.
    struct Recorder : Source {
        std::vector<std::string> events;
        void scrollViewWillBeginDragging(ScrollView&) override { events.push_back("willBegin"); }
        void scrollViewDidEndDragging(ScrollView&, bool decelerate) override { events.push_back(decelerate ? "endDrag+decel" : "endDrag"); }
        void scrollViewDidEndDecelerating(ScrollView&) override { events.push_back("endDecel"); }
        // Counted apart from the events, because how many of these arrive depends on the steps of
        // the deceleration.
        void scrollViewDidScroll(ScrollView&) override { ++scrolls; }
        int scrolls = 0;
    };
    Fixture f({ 500 });
    auto recorder = std::make_shared<Recorder>();
    recorder->rows = { 500 };
    // Replaces the fixture's source in all three roles before the reload; f.source records nothing
    // from here on.
    f.table->dataSource = recorder;
    f.table->delegate = recorder;
    f.table->scrollDelegate = recorder;
    f.table->reloadData();
    // Dragging up by 300 moves the content offset down by 300. The 500 rows are 22000 high, so the
    // end of the list does not cut the drag short.
    f.table->simulateDrag({ 0, -300 }, false);
    EXPECT_EQ(f.table->contentOffset().y, 300);
    f.table->simulateDrag({ 0, -300 }, true);
    // The deceleration ends on a later turn of the loop, so the fifth event has to be waited for.
    // The first drag adds two events, as it has no deceleration to end.
    ASSERT_TRUE(ui::test::runUntil([&] { return recorder->events.size() == 5; }));
    EXPECT_EQ(recorder->events, (std::vector<std::string> { "willBegin", "endDrag", "willBegin", "endDrag+decel", "endDecel" }));
    EXPECT_GT(recorder->scrolls, 2);
}

TEST(TableView, SwipeActionsAndTheCopyMenu)
{
    Fixture f({ 20 });
    ASSERT_TRUE(f.table->showSwipeActionsForRowAtIndexPath({ 0, 3 }));
    ASSERT_EQ(f.table->swipeActionButtons().size(), 1u);
    EXPECT_EQ(f.table->swipeActionButtons()[0]->currentTitle(), "Queue");
    // Runs the source's handler, whose done(true) is what empties the button list checked below.
    ui::test::tap(*f.table->swipeActionButtons()[0]);
    EXPECT_EQ(f.source->swiped, (std::vector<std::pair<std::string, IndexPath>> { { "Queue", { 0, 3 } } }));
    EXPECT_TRUE(f.table->swipeActionButtons().empty()) << "the row closes when the action completes";

    ASSERT_TRUE(f.table->showMenuForRowAtIndexPath({ 0, 5 }));
    // The menu is an alert presented by the root, the controller whose view holds the table.
    auto menu = std::dynamic_pointer_cast<AlertController>(f.root->presentedViewController());
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->actions().front().title, "Copy");
    ui::test::tap(*menu->buttonForAction(0));
    // The copy is waited for with the loop running, while the swipe above is checked straight
    // after its tap.
    ASSERT_TRUE(ui::test::runUntil([&] { return !f.source->copied.empty(); }));
    EXPECT_EQ(f.source->copied, "row 5");
}

TEST(TableView, TheKeyboardMovesTheSelectionAcrossSectionsAndEnterOpensTheRow)
{
    Fixture f({ 3, 0, 200 });
    f.table->becomeFocused();
    // Checked before any key is pressed, so that a missing focus is not mistaken for a wrong
    // selection.
    ASSERT_EQ(test::focusedView(*f.table), f.table.get());
    auto press = [&](KeyPress::Key key) { test::pressKey(*f.table, KeyPress::withKey(key)); };
    struct Step {
        KeyPress::Key key;
        IndexPath expected;
    };
    // A page moves by the whole rows that fit less one. At a height of 600 that is 13 - 1 = 12. It
    // is computed because the table's height follows the window.
    const double rowsPerPage = std::floor(f.table->bounds().height / f.table->rowHeight) - 1;
    // The steps form one chain, each starting from the row before. With a page of 12, PageUp goes
    // from row 199 to 187. PageDown from the first row lands on the thirteenth row overall;
    // section 0 holds three of them, which leaves { 2, 9 }, hence the - 3.
    const std::vector<Step> steps {
        { KeyPress::Key::Down, { 0, 0 } }, // the first row
        { KeyPress::Key::Down, { 0, 1 } },
        { KeyPress::Key::Down, { 0, 2 } },
        { KeyPress::Key::Down, { 2, 0 } }, // over the empty section
        { KeyPress::Key::Up, { 0, 2 } },
        { KeyPress::Key::End, { 2, 199 } },
        { KeyPress::Key::Down, { 2, 199 } }, // stays on the last
        { KeyPress::Key::PageUp, { 2, 199 - long(rowsPerPage) } },
        { KeyPress::Key::Home, { 0, 0 } },
        { KeyPress::Key::Up, { 0, 0 } },
        { KeyPress::Key::PageDown, { 2, long(rowsPerPage) - 3 } },
    };
    for (size_t index = 0; index < steps.size(); ++index) {
        press(steps[index].key);
        // Stops the test at the first step with no selection, as the next line dereferences it and
        // later steps build on it.
        ASSERT_TRUE(f.table->indexPathForSelectedRow()) << "step " << index;
        EXPECT_EQ(*f.table->indexPathForSelectedRow(), steps[index].expected) << "step " << index;
        // The selected row is on screen and drawn selected.
        auto cell = f.table->cellForRowAtIndexPath(steps[index].expected);
        ASSERT_TRUE(cell) << "step " << index << ": the selected row was not scrolled into view";
        EXPECT_TRUE(cell->isSelected()) << "step " << index;
    }
    // Arrow, page, Home and End keys change the table's selection without telling the delegate;
    // Enter reports the selected row, once.
    EXPECT_TRUE(f.source->selected.empty()) << "moving is not opening";
    press(KeyPress::Key::Enter);
    EXPECT_EQ(f.source->selected, (std::vector<IndexPath> { steps.back().expected }));
}
