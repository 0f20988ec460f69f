/*
 * Exercises two controls through the UI harness: a picker cell that grows into a wheel inside its
 * table row, and a container that shows one child at a time under a segmented control. The picker
 * cases follow a choice from the wheel to the delegate, where turning reports picks and closing
 * reports the final value. The container cases follow a tap, a key or setActiveIndex to the child
 * that ends up attached. A switch need not be finished when the call returns, so those cases run
 * the event loop until the controller links and the views agree.
 */
#include "support/app/AppTestSupport.h"
#include "support/app/Contrast.h"

#include "kit/containers/SegmentedViewController.h"
#include "kit/containers/ZPUIPickerCell.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <QWidget>

using namespace tessaline;
using namespace tessaline::ui;

namespace {

struct Choice {
    std::string kind;
    long row;
    std::string value;
};

// Both callbacks append to one list, which keeps their order: when the last entry is "final", no
// pick came after the selection was closed.
class RecordingPickerDelegate : public ZPPickerCellDelegate {
public:
    std::vector<Choice> choices;
    void pickerCellDidPickRow(ZPUIPickerCell&, long row, const std::string& value) override { choices.push_back({ "pick", row, value }); }
    void pickerCellDidFinalizeSelection(ZPUIPickerCell&, long row, const std::string& value) override
    {
        choices.push_back({ "final", row, value });
    }
};

std::shared_ptr<ZPUIPickerCell> makePicker()
{
    auto cell = std::make_shared<ZPUIPickerCell>(TableViewCellStyle::Subtitle, "picker");
    // The two lists are parallel: index 1 is "Deutsch" in one and "de" in the other. They must
    // have the same length, since a single row number is used to read both.
    cell->titleSource = { "English", "Deutsch", "Français" };
    cell->valueSource = { "en", "de", "fr" };
    // Comes after both lists are filled, so the reload finds the three entries.
    cell->reloadAllComponents();
    cell->setFrame({ 0, 0, 390, 44 });
    return cell;
}

// A table of one picker row whose height follows the cell, as the settings build it.
class PickerTable : public TableViewDataSource, public TableViewDelegate {
public:
    // The same cell object is returned for each request, so its expanded state and the references
    // the tests hold to it survive a reload of the table.
    std::shared_ptr<ZPUIPickerCell> cell = makePicker();
    long numberOfRowsInSection(TableView&, long) override { return 1; }
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, IndexPath) override { return cell; }
    double heightForRowAtIndexPath(TableView&, IndexPath) override { return cell->heightForCell(); }
};

} // namespace

TEST(PickerCell, ExpandsToTheWheelAndReportsOneFinalChoiceOnCollapse)
{
    auto table = std::make_shared<TableView>();
    table->setFrame({ 0, 0, 390, 600 });
    // The local variable keeps the data source alive, because the table refers to it only through
    // a weak pointer.
    auto source = std::make_shared<PickerTable>();
    table->dataSource = source;
    table->delegate = source;
    table->reloadData();
    auto delegate = std::make_shared<RecordingPickerDelegate>();
    auto& cell = *source->cell;
    cell.delegate = delegate;

    EXPECT_FALSE(cell.isExpanded());
    EXPECT_EQ(table->rectForRowAtIndexPath({ 0, 0 }).height, 44);
    // The same call opens a closed cell and closes an open one. Given the table, it also makes the
    // row be measured again, here from 44 to 260 and later back to 44.
    cell.setSelectedWithTableView(table.get());
    EXPECT_TRUE(cell.isExpanded());
    EXPECT_EQ(table->rectForRowAtIndexPath({ 0, 0 }).height, 260) << "the table asked the row height again";
    EXPECT_FALSE(cell.picker()->isHidden());
    EXPECT_FALSE(cell.selectLabel()->isHidden());
    EXPECT_EQ(cell.selectLabel()->text(), "Select");
    EXPECT_TRUE(cell.textLabel()->isHidden());

    // Turning the wheel reports each row as a pick only.
    cell.picker()->turnToRow(2);
    cell.picker()->turnToRow(1);
    ASSERT_EQ(delegate->choices.size(), 2u);
    EXPECT_EQ(delegate->choices[0].kind, "pick");
    EXPECT_EQ(delegate->choices[1].value, "de");

    // Closing adds exactly one entry, taking the list from 2 to 3, and it repeats row 1 with its
    // value. The closed cell shows the title "Deutsch", while the delegate receives "de".
    cell.setSelectedWithTableView(table.get());
    EXPECT_FALSE(cell.isExpanded());
    EXPECT_EQ(table->rectForRowAtIndexPath({ 0, 0 }).height, 44);
    EXPECT_TRUE(cell.picker()->isHidden());
    EXPECT_EQ(cell.detailTextLabel()->text(), "Deutsch");
    ASSERT_EQ(delegate->choices.size(), 3u);
    EXPECT_EQ(delegate->choices[2].kind, "final");
    EXPECT_EQ(delegate->choices[2].row, 1);
    EXPECT_EQ(delegate->choices[2].value, "de");
}

TEST(PickerCell, TogglingWithoutATableChangesOnlyTheCell)
{
    auto cell = makePicker();
    // A null table is accepted: there is no row to measure again, but the cell still changes its
    // own state and its height.
    cell->setSelectedWithTableView(nullptr);
    EXPECT_TRUE(cell->isExpanded());
    EXPECT_EQ(cell->heightForCell(), 260);
}

TEST(PickerCell, UnknownValuesAndTitlesKeepThePreviousChoice)
{
    struct Row {
        const char* name;
        std::function<void(ZPUIPickerCell&)> select;
        long expected;
    };
    // Each case starts from "de" at index 1, so an expected 1 means the request was ignored. The
    // two known entries lead to 2 and 0, which a call that did nothing could not reach. With three
    // entries, 3 is the first index past the end.
    const Row rows[] = {
        { "known value", [](ZPUIPickerCell& c) { c.selectValue("fr"); }, 2 },
        { "unknown value", [](ZPUIPickerCell& c) { c.selectValue("xx"); }, 1 },
        { "empty value", [](ZPUIPickerCell& c) { c.selectValue(""); }, 1 },
        { "known title", [](ZPUIPickerCell& c) { c.selectTitle("English"); }, 0 },
        { "unknown title", [](ZPUIPickerCell& c) { c.selectTitle("Klingon"); }, 1 },
        { "index past the end", [](ZPUIPickerCell& c) { c.setSelectedIndex(3); }, 1 },
        { "negative index", [](ZPUIPickerCell& c) { c.setSelectedIndex(-1); }, 1 },
    };
    for (const auto& row : rows) {
        // A fresh cell for each case keeps a selection from the previous one from carrying over.
        auto cell = makePicker();
        cell->selectValue("de");
        row.select(*cell);
        // The index, the wheel, the value and the title are four readings of one choice and must
        // agree, also after a refused request.
        EXPECT_EQ(cell->selectedIndex(), row.expected) << row.name;
        EXPECT_EQ(cell->picker()->selectedRow(), row.expected) << row.name;
        EXPECT_EQ(cell->currentValue(), cell->valueSource[size_t(row.expected)]) << row.name;
        EXPECT_EQ(cell->currentTitle(), cell->titleSource[size_t(row.expected)]) << row.name;
    }
}

namespace {
std::shared_ptr<ViewController> child(const Color& colour)
{
    auto screen = std::make_shared<ViewController>();
    screen->view()->setBackgroundColor(colour);
    return screen;
}

// Counts a controller when it is linked to the container, when its view sits in it, or both. A
// half-finished removal, with the link gone but the view still there, therefore counts, and a
// result of 1 means no remains of the other child.
size_t attachedChildren(SegmentedViewController& container)
{
    size_t count = 0;
    for (auto& candidate : container.viewControllers()) {
        const bool isChild = candidate->parentViewController().get() == &container;
        // isViewLoaded() is asked first, so that view() is not called on a child whose view does
        // not exist yet.
        const bool inView = candidate->isViewLoaded() && candidate->view()->superview() == container.view();
        // The bool adds 0 or 1, so a child that meets both conditions is counted once.
        count += isChild || inView;
    }
    return count;
}
} // namespace

TEST(SegmentedContainer, ShowsTheFirstIndexAndSwitchesToExactlyOneChild)
{
    auto first = child(Color::redColor());
    auto second = child(Color::whiteColor());
    auto container = std::make_shared<SegmentedViewController>(std::vector<std::shared_ptr<ViewController>> { first, second },
        std::vector<std::string> { "Categories", "Source Info" }, 1);
    container->setActiveIndex(1); // before the view loads: only chooses the first child
    EXPECT_EQ(container->activeViewController(), nullptr);
    auto navigation = NavigationController::withRoot(container);
    auto window = std::make_shared<Window>();
    window->setRootViewController(navigation);
    // Showing the window brings the container's view up and attaches the chosen child; before
    // this, activeViewController() is null even though an index is set.
    window->makeKeyAndVisible();
    EXPECT_EQ(container->activeViewController(), second);
    EXPECT_EQ(attachedChildren(*container), 1u);
    EXPECT_TRUE(container->overrideLargeTitles());
    ASSERT_TRUE(container->viewSelector());
    EXPECT_EQ(container->viewSelector()->selectedSegmentIndex(), 1);
    EXPECT_EQ(container->viewSelector()->superview(), navigation->navigationBar()) << "the control sits in the navigation bar";

    // A tap on the other segment switches; a tap on the same one does nothing.
    auto& selector = *container->viewSelector();
    // A quarter of the width lies in the left of the two segments, which is index 0.
    ui::test::tapAt(selector, { selector.bounds().width / 4, selector.bounds().height / 2 });
    // Waits for both halves of the switch, the new child linked and the old one released, since
    // counting earlier could find two.
    ASSERT_TRUE(ui::test::runUntil([&] { return first->parentViewController() == container && !second->parentViewController(); }));
    EXPECT_EQ(container->activeIndex(), 0);
    EXPECT_EQ(container->activeViewController(), first);
    EXPECT_EQ(attachedChildren(*container), 1u);
    EXPECT_EQ(first->view()->frame(), container->view()->bounds()) << "the child fills the container";
    ui::test::tapAt(selector, { selector.bounds().width / 4, selector.bounds().height / 2 });
    // No change is expected, so there is no condition to wait for; the short run gives an unwanted
    // switch the time to show itself.
    ui::test::runFor(0.1);
    EXPECT_EQ(container->activeViewController(), first);
    EXPECT_EQ(attachedChildren(*container), 1u);

    // Switching there and back before the first transition ends still leaves one child.
    container->setActiveIndex(1);
    container->setActiveIndex(0);
    container->setActiveIndex(1);
    EXPECT_TRUE(ui::test::runUntil([&] { return container->activeViewController() == second && attachedChildren(*container) == 1u; }));
    EXPECT_EQ(container->activeViewController(), second);
    EXPECT_EQ(attachedChildren(*container), 1u);
    EXPECT_EQ(second->parentViewController(), container);
}

// The open wheel has the keyboard: the arrow keys and the mouse wheel turn it, Enter closes it
// with the choice and gives the keyboard back to the list.
TEST(PickerCell, TheKeyboardAndTheMouseWheelTurnTheOpenWheel)
{
    auto screen = std::make_shared<ViewController>();
    auto window = std::make_shared<Window>();
    window->setRootViewController(screen);
    window->makeKeyAndVisible();
    auto table = std::make_shared<TableView>();
    table->setFrame({ 0, 0, 390, 600 });
    auto source = std::make_shared<PickerTable>();
    table->dataSource = source;
    table->delegate = source;
    screen->view()->addSubview(table);
    // Something after the list that takes the keyboard too, as the tab bar does in the window.
    auto after = std::make_shared<Button>();
    after->setFrame({ 0, 610, 120, 40 });
    screen->view()->addSubview(after);
    table->reloadData();
    auto delegate = std::make_shared<RecordingPickerDelegate>();
    auto& cell = *source->cell;
    cell.delegate = delegate;
    window->raiseAndActivate();
    // Qt gives keyboard focus to the widgets of the active window, so activation is awaited before
    // the table asks for the focus.
    ui::test::runUntil([&] { return window->rootView()->widget()->isActiveWindow(); });
    // The table holds the focus before the wheel opens, which is what the last focus check relies
    // on when the keyboard returns to it.
    table->becomeFocused();

    cell.setSelectedWithTableView(table.get());
    ASSERT_TRUE(cell.isExpanded());
    ASSERT_EQ(ui::test::focusedView(*screen->view()), cell.picker().get()) << "the open wheel does not have the keyboard";
    // Three entries have indexes 0 to 2, so from the first one two presses reach the end and the
    // third asks for more. The index must hold at 2 and not wrap to 0.
    ui::test::pressKey(*screen->view(), KeyPress::withKey(KeyPress::Key::Down));
    ui::test::pressKey(*screen->view(), KeyPress::withKey(KeyPress::Key::Down));
    ui::test::pressKey(*screen->view(), KeyPress::withKey(KeyPress::Key::Down));
    EXPECT_EQ(cell.selectedIndex(), 2) << "the arrows turned past the last entry";
    ui::test::pressKey(*screen->view(), KeyPress::withKey(KeyPress::Key::Up));
    EXPECT_EQ(cell.selectedIndex(), 1);
    // A positive amount goes on by one entry, from 1 to 2, and the same negative amount goes back
    // by one. Starting from the middle entry leaves room to move down.
    ui::test::wheel(*cell.picker(), 40);
    EXPECT_EQ(cell.selectedIndex(), 2) << "the mouse wheel turned down did not bring the next entry";
    ui::test::wheel(*cell.picker(), -40);
    EXPECT_EQ(cell.selectedIndex(), 1);
    EXPECT_TRUE(cell.isExpanded());

    // The wheel rests on index 1 here, so the final value is "de". The picks from the keys and the
    // mouse wheel come before it in the list, which is why only the last entry is checked.
    ui::test::pressKey(*screen->view(), KeyPress::withKey(KeyPress::Key::Enter));
    EXPECT_FALSE(cell.isExpanded());
    ASSERT_FALSE(delegate->choices.empty());
    EXPECT_EQ(delegate->choices.back().kind, "final");
    EXPECT_EQ(delegate->choices.back().value, "de");
    EXPECT_EQ(ui::test::focusedView(*screen->view()), table.get()) << "the keyboard did not go back to the list";
    EXPECT_EQ(table->rectForRowAtIndexPath({ 0, 0 }).height, 44);
}

// The control in the bar is worked from the keyboard too: the arrows go to the segment beside
// and back, Space goes on to the next one and from the last to the first.
TEST(SegmentedContainer, TheKeyboardSwitchesBetweenTheChildrenBothWays)
{
    auto first = child(Color::redColor());
    auto second = child(Color::whiteColor());
    auto container = std::make_shared<SegmentedViewController>(std::vector<std::shared_ptr<ViewController>> { first, second },
        std::vector<std::string> { "Categories", "Source Info" }, 0);
    auto navigation = NavigationController::withRoot(container);
    auto window = std::make_shared<Window>();
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
    ASSERT_TRUE(container->viewSelector());
    // The control sits in the navigation bar while the keys are sent through the container's view,
    // so it must hold the focus to get them.
    container->viewSelector()->becomeFocused();
    // Each key is followed by this wait, so the next one is not pressed in the middle of a switch
    // and a failure belongs to a single key.
    const auto shows = [&](const std::shared_ptr<ViewController>& child) {
        return ui::test::runUntil([&] { return container->activeViewController() == child && attachedChildren(*container) == 1u; });
    };
    const auto press = [&](KeyPress::Key key) { ui::test::pressKey(*container->view(), KeyPress::withKey(key)); };

    press(KeyPress::Key::Right);
    EXPECT_TRUE(shows(second)) << "Right did not go to the second segment";
    press(KeyPress::Key::Left);
    EXPECT_TRUE(shows(first)) << "Left did not go back";
    press(KeyPress::Key::Space);
    EXPECT_TRUE(shows(second));
    press(KeyPress::Key::Space);
    EXPECT_TRUE(shows(first)) << "Space on the last segment did not go back to the first";
    EXPECT_EQ(container->activeIndex(), 0);
}

namespace {

// The chosen segment's title reads on its pill in every colour style: opened in that style, and
// after a style chosen while the container shows.
TEST(SegmentedContainer, TheChosenSegmentsTitleReadsOnItsPillInEveryStyle)
{
    const std::uint64_t styles[] = { 0, 1, 2, 3 };
    for (const std::uint64_t opened : styles) {
        // The style is activated before the container is built, so the control is created under
        // it; the second pass below covers a control that has to change colours later.
        tessaline::test::activateStyleFromSettings(opened);
        auto container = std::make_shared<SegmentedViewController>(std::vector<std::shared_ptr<ViewController>> { child(Color::redColor()), child(Color::whiteColor()) },
            std::vector<std::string> { "Categories", "Source Info" }, 0);
        auto navigation = NavigationController::withRoot(container);
        auto window = std::make_shared<Window>();
        window->setRootViewController(navigation);
        window->makeKeyAndVisible();
        ASSERT_TRUE(container->viewSelector());
        // The first pass keeps the opening style and the second moves two on, wrapping at 4:
        // opened in 3, the next is (3 + 2) % 4 = 1. Opening in 0 or 2 thus crosses between light
        // and dark.
        for (const std::uint64_t style : { opened, (opened + 2) % 4 }) {
            tessaline::test::activateStyleFromSettings(style);
            // Lets the event loop run briefly, so a colour change that is not applied at once
            // reaches the control before it is read.
            ui::test::runFor(0.02);
            const auto& selector = *container->viewSelector();
            EXPECT_GE(tessaline::test::contrastRatio(selector.tintColor(), selector.selectedSegmentTintColor), 4.5)
                << "opened in style " << opened << ", now style " << style;
        }
    }
    // The active style is shared by the whole process, so it goes back to 0 for whatever test runs
    // next.
    tessaline::test::activateStyleFromSettings(0);
}

} // namespace
