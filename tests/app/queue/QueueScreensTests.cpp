// The task list with its cells and the verbose-log console, driven by dummy tasks in the real
// pipeline and by the verbose-log channel.

#include "support/app/AppTestSupport.h"
#include "support/app/Contrast.h"

#include "app/queue/TasksCell.h"
#include "app/queue/TasksVerboseViewController.h"
#include "app/queue/TasksViewController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <QWidget>

using namespace tessaline;

namespace {

// A package task that waits until the test ends it.
class DummyTask : public ZPTask {
public:
    // The id and pipeline come back unchanged from the overrides below, and a dummy refuses to be
    // cancelled unless the test asks for it.
    DummyTask(std::string id, std::string pipeline, bool cancellable = false)
        : m_id(std::move(id)), m_pipeline(std::move(pipeline)), m_cancellable(cancellable) { }
    // Starting does no work and does not complete the operation, so a started dummy keeps its
    // place in the pipeline until end() runs.
    void taskStart() override { }
    std::string taskID() const override { return m_id; }
    std::string pipelineID() const override { return m_pipeline; }
    bool taskCanCancel() const override { return m_cancellable; }
    // Cancelling takes the same path as a normal end, so the manager hears of a cancelled dummy as
    // a success and drops it from its list.
    void taskCancel() override { end(); }
    // Both values are passed on unchecked: the tests send fractions such as 0.5, and -1 to make a
    // row hide its bar.
    void report(std::string description, double progress)
    {
        setTaskDescription(std::move(description), false);
        setTaskProgress(progress);
    }
    void end()
    {
        // Tests may end a task that is already finished, for instance one deleted from the list
        // and then ended again in a loop. Returning here keeps the manager from being told twice
        // and the operation from completing twice.
        if (isFinished())
            return;
        ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
        completeOperation();
    }

private:
    std::string m_id;
    std::string m_pipeline;
    bool m_cancellable;
};

// The caller gets a shared pointer because nothing else will finish the task: it has to be ended
// or cancelled before the test is over, or it stays in the shared pipeline.
std::shared_ptr<DummyTask> queueDummy(const std::string& id, const std::string& pipeline = ZPPipelinePackageOperation, bool cancellable = false)
{
    auto task = std::make_shared<DummyTask>(id, pipeline, cancellable);
    ZPPipelineManager::sharedManager().queueTask(task);
    return task;
}

void drainPipeline(const std::vector<std::shared_ptr<DummyTask>>& tasks)
{
    // Ending comes before the wait, since dummies do not finish by themselves. Tasks that have
    // already ended can be passed too, as end() returns early for them.
    for (auto& task : tasks)
        task->end();
    // The manager is a singleton that outlives the test, so a task left behind would turn up as an
    // extra row in a later test.
    EXPECT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }));
}

// A tab bar's root presenting the screen in a navigation stack, in a visible window.
struct Presented {
    // The struct holds the window, so destroying it can take the window away while the screen is
    // still presented. One of the post-install card checks depends on that.
    std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>();
    std::shared_ptr<ui::ViewController> root = std::make_shared<ui::ViewController>();
    std::shared_ptr<ui::NavigationController> navigation;
    explicit Presented(std::shared_ptr<ui::ViewController> screen)
    {
        // The root has to be in a visible window before it presents anything, so that the screen
        // goes through a real appearance.
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        navigation = ui::NavigationController::withRoot(std::move(screen));
        // Because the root is the presenter, tests tell that a screen has closed by waiting for
        // root->presentedViewController() to become null.
        root->presentViewController(navigation, false);
        // What the screen queued as it appeared (its content, its notices) has run.
        EXPECT_TRUE(tessaline::test::runQueuedWork());
    }
};

class QueueScreens : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Preferences are cleared here and again in TearDown, so a style or dark setting chosen by
        // one test does not reach the next. The palette is derived from them and is therefore
        // updated after each clearing.
        tessaline::test::setThemePreferences({});
        ZPPaletteManager::updatePaletteFromSettings();
        // Each posted value is recorded in order of arrival, so tests can compare the whole
        // sequence, such as false then true. A notification without the key makes at() throw,
        // which fails the test.
        m_observer = NotificationCenter::defaultCenter().addObserver(ZPChangeShowPIAAlertStatusNotification, [this](const Notification& n) {
            piaStatuses.push_back(n.userInfo.at(ZPShowPIAAlertStatusKey).boolValue());
        });
    }
    void TearDown() override
    {
        // The callback captures this fixture, so it must be gone before the fixture is destroyed.
        NotificationCenter::defaultCenter().removeObserver(m_observer);
        tessaline::test::setThemePreferences({});
        ZPPaletteManager::updatePaletteFromSettings();
    }
    std::vector<bool> piaStatuses;
    NotificationCenter::Token m_observer = 0;
};

} // namespace

TEST_F(QueueScreens, TaskCellStatusesSpinnerAndOwnProgress)
{
    struct Row {
        std::int32_t status;
        const char* word;
        ui::Color color;
        bool spinning;
    };
    // The order of the rows matters, because one cell takes them all in turn. Failed followed by
    // Active shows that Failed can be left again. Status 3 comes after 1, 2 and 4 because the cell
    // then stays at Done: the last row sets 2 and still expects "Done" with no spinner.
    const Row rows[] = {
        { 1, "Failed", ui::Color::rgb(0.75, 0.2, 0.1), false },
        { 2, "Active", ui::Color::rgb(0.45, 0.3, 0.15), true },
        { 4, "Idle", ui::Color::rgb(0.45, 0.3, 0.15), false },
        { 3, "Done", ui::Color::rgb(0.15, 0.45, 0.15), false },
        { 2, "Done", ui::Color::rgb(0.15, 0.45, 0.15), false }, // Done is final
    };
    TasksCell cell;
    for (const Row& row : rows) {
        cell.setStatus(row.status);
        EXPECT_EQ(cell.taskStatusLbl()->text(), row.word) << row.status;
        EXPECT_TRUE(tessaline::test::nearlyEqual(cell.taskStatusLbl()->textColor(), row.color)) << row.word;
        EXPECT_EQ(cell.isIndicatorShown(), row.spinning) << row.word;
        // The cell's own flag and the view's hidden state are checked separately, since one could
        // change without the other.
        EXPECT_EQ(!cell.indicator()->isHidden(), row.spinning) << row.word;
    }

    // The spinner is white under a dark preference, grey otherwise.
    for (bool dark : { false, true }) {
        tessaline::test::setThemePreferences({ { "TrueDarkMode", dark } });
        // A new cell is built after each change of preference, so the check does not rely on an
        // existing cell picking up the new colours.
        TasksCell fresh;
        fresh.setStatus(TasksCell::Active);
        EXPECT_EQ(fresh.indicator()->color, dark ? ui::Color::whiteColor() : ui::Color::grayColor()) << dark;
        // "Active" in brown is unreadable on a black row; the dark styles take a light variant.
        EXPECT_EQ(fresh.taskStatusLbl()->textColor(), dark ? ui::Color::rgb(0.9, 0.7, 0.45) : ui::Color::rgb(0.45, 0.3, 0.15)) << dark;
    }
    tessaline::test::setThemePreferences({});

    // Progress: shown once, and driven only by the cell's own task.
    auto mine = std::make_shared<DummyTask>("Install-mine", ZPPipelinePackageOperation);
    // Neither of these tasks is queued. Calling report() is enough to reach the observers, and
    // nothing has to be drained afterwards.
    auto other = std::make_shared<DummyTask>("Install-other", ZPPipelinePackageOperation);
    TasksCell progressCell;
    progressCell.setTask(mine);
    progressCell.setProgress(0.4f);
    // A value set before the bar is shown is dropped, not kept for later: the bar reads 0 here and
    // still reads 0 further down, after it has been shown.
    EXPECT_FLOAT_EQ(progressCell.taskProgressBar()->progress(), 0.0f) << "set while hidden";
    progressCell.setShowProgress(true);
    // The second call must change nothing. A cell that added the bar on each call would hold it
    // twice, and the count below would be 2.
    progressCell.setShowProgress(true);
    EXPECT_EQ(std::count(progressCell.contentView()->subviews().begin(), progressCell.contentView()->subviews().end(),
                  std::static_pointer_cast<ui::View>(progressCell.taskProgressBar())),
        1);
    other->report("other", 0.9);
    // The other task's report has reached every observer, the cell's among them.
    ASSERT_TRUE(tessaline::test::runQueuedWork());
    // The zero has meaning because the queued work has run: before that, a cell that wrongly took
    // the 0.9 could still read 0.
    EXPECT_FLOAT_EQ(progressCell.taskProgressBar()->progress(), 0.0f);
    mine->report("mine", 0.6);
    // The reported 0.6 is a double and the bar holds a float, so the exact comparison has to use
    // 0.6f; the double 0.6 has a slightly different value.
    ASSERT_TRUE(ui::test::runUntil([&] { return progressCell.taskProgressBar()->progress() == 0.6f; }));
    EXPECT_FLOAT_EQ(progressCell.taskProgressBar()->progress(), 0.6f);
}

TEST_F(QueueScreens, TaskListFollowsThePipelineAndShowsRunningStateNotRowPosition)
{
    auto screen = std::make_shared<TasksViewController>();
    // The flag is set before the screen appears and read again at the end, where closing must have
    // cleared it.
    screen->setShownFromGesture(true);
    // More tasks than the pipeline runs at once: the last one waits.
    std::vector<std::shared_ptr<DummyTask>> tasks;
    for (int i = 0; i < 16; ++i)
        tasks.push_back(queueDummy("Install-" + std::to_string(i), ZPPipelinePackageOperation, i == 1));
    // Tasks 0 to 14 fill the pipeline and task 15 has to wait, which the "Idle" check below needs.
    // Only task 1 is cancellable, so row 0 can show a refused delete and row 1 an accepted one.
    ASSERT_TRUE(ui::test::runUntil([&] { return tasks[14]->isExecuting(); }));
    ASSERT_FALSE(tasks[15]->isExecuting());
    Presented stage(screen);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->tasksTableView()->numberOfRowsInSection(0) == 16; }));
    EXPECT_FALSE(screen->tasksTableView()->isHidden());
    EXPECT_TRUE(screen->tasksLabel()->isHidden());
    EXPECT_EQ(screen->title(), "Tasks");
    ASSERT_TRUE(screen->navigationItem().leftBarButtonItem());
    EXPECT_EQ(screen->navigationItem().leftBarButtonItem()->title, "Close");

    // This asks the screen, as the table's data source, for the cell, so a row such as 15 can be
    // checked without being scrolled into view.
    auto statusOfRow = [&](long row) {
        auto cell = std::dynamic_pointer_cast<TasksCell>(screen->cellForRowAtIndexPath(*screen->tasksTableView(), { 0, row }));
        return cell ? cell->taskStatusLbl()->text() : std::string("(no cell)");
    };
    // The rows are spread over the running range, so a cell that took its status from a smaller
    // fixed row count would fail at 10 or 14.
    for (long row : { 0L, 9L, 10L, 14L })
        EXPECT_EQ(statusOfRow(row), "Active") << "row " << row << " runs";
    EXPECT_EQ(statusOfRow(15), "Idle") << "row 15 waits";

    // Icon fetches are never listed.
    auto icon = queueDummy("Icon-1", ZPPipelineMisc);
    // The fetch joins the vector so that the loop at the end finishes it too. From here the vector
    // holds 17 tasks while the screen lists 16.
    tasks.push_back(icon);
    // The screen has heard of the queued fetch.
    ASSERT_TRUE(tessaline::test::runQueuedWork());
    EXPECT_EQ(screen->tasks().size(), 16u);

    // Progress reaches the visible row; -1 hides the bar.
    tasks[0]->report("Downloading", 0.5);
    std::shared_ptr<TasksCell> first;
    // The cell is looked up again on each pass, because the table may replace it while it updates.
    // The last one found stays in first for the checks below and for the failure message.
    ASSERT_TRUE(ui::test::runUntil([&] {
        first = std::dynamic_pointer_cast<TasksCell>(screen->tasksTableView()->cellForRowAtIndexPath({ 0, 0 }));
        return first && first->taskDescriptionLbl()->text() == "Downloading" && first->isProgressShown() && first->taskProgressBar()->progress() == 0.5f;
    })) << (first ? first->taskDescriptionLbl()->text() : std::string("(no cell)"));
    EXPECT_EQ(first->taskDescriptionLbl()->text(), "Downloading");
    EXPECT_TRUE(first->isProgressShown());
    EXPECT_FLOAT_EQ(first->taskProgressBar()->progress(), 0.5f);
    tasks[0]->report("Waiting", -1);
    ASSERT_TRUE(ui::test::runUntil([&] { return !first->isProgressShown(); }));
    EXPECT_FALSE(first->isProgressShown());

    // A swipe offers the delete; a task that cannot cancel keeps its row.
    auto table = screen->tasksTableView();
    // Task 0 cannot be cancelled, yet the swipe still offers "Delete". The refusal comes at the
    // click, after which the list must still have 16 entries.
    ASSERT_TRUE(tessaline::test::swipeRow(*table, { 0, 0 }));
    ASSERT_EQ(table->swipeActionButtons().size(), 1u);
    EXPECT_EQ(table->swipeActionButtons()[0]->currentTitle(), "Delete");
    ASSERT_TRUE(tessaline::test::clickOnScreen(*table->swipeActionButtons()[0]));
    EXPECT_EQ(screen->tasks().size(), 16u);
    // The cancellable one goes as a person takes it out: a leftward drag on its row, then a
    // click on "Delete".
    auto second = table->cellForRowAtIndexPath({ 0, 1 });
    ASSERT_TRUE(second);
    // The drag starts 30 in from the table's right edge, at the middle of the row. Row frames are
    // in content coordinates, so the scroll offset is subtracted: a row at y 100 that is 40 high,
    // scrolled by 20, is grabbed at y 100 - 20 + 20 = 100.
    ui::test::drag(*table, { table->bounds().width - 30, second->frame().y - table->contentOffset().y + second->frame().height / 2 }, { -150, 0 });
    ASSERT_EQ(table->swipeActionButtons().size(), 1u);
    EXPECT_EQ(table->swipeActionButtons()[0]->currentTitle(), "Delete");
    ui::test::tap(*table->swipeActionButtons()[0]);
    // The count is read straight after the tap with no wait, so the row has to leave the screen's
    // list within the click itself.
    EXPECT_EQ(screen->tasks().size(), 15u) << "the cancellable task was not taken out";

    // The last listed task ends: the screen closes.
    for (auto& task : tasks)
        task->end();
    // The deleted task 1 is finished already and is skipped by end(); the others end here, which
    // empties the list and lets the screen close itself.
    ASSERT_TRUE(ui::test::runUntil([&] { return !stage.root->presentedViewController(); })) << "the screen stayed";
    EXPECT_FALSE(screen->shownFromGesture()) << "cleared once the screen went";
    drainPipeline(tasks);
}

TEST_F(QueueScreens, ALongTaskTitleEndsInAnEllipsisBeforeTheSpinner)
{
    // The refresh of a source with a long name, in the narrowest window.
    class Refresh : public DummyTask {
    public:
        Refresh() : DummyTask("Refresh-long", ZPPipelineSourceRefresh) { }
        // The cell puts "Refreshing " in front of this name, as the prefix check below shows, and
        // the result is far too long for the narrowest window.
        std::string taskLocalizedObjectName() const override { return "A Repository With A Very Long Name That Goes On And On"; }
    };
    auto task = std::make_shared<Refresh>();
    ZPPipelineManager::sharedManager().queueTask(task);
    ASSERT_TRUE(ui::test::runUntil([&] { return task->isExecuting(); }));
    auto screen = std::make_shared<TasksViewController>();
    Presented stage(screen);
    // The window shrinks after the screen is presented, so the row has to be laid out again at the
    // new width.
    stage.window->setFrame({ 0, 0, ui::Window::kMinimumWidth, ui::Window::kMinimumHeight });
    std::shared_ptr<TasksCell> cell;
    // Waiting for the width as well as the spinner keeps the frames below from being measured in
    // the earlier, wider layout.
    ASSERT_TRUE(ui::test::runUntil([&] {
        cell = std::dynamic_pointer_cast<TasksCell>(screen->tasksTableView()->cellForRowAtIndexPath({ 0, 0 }));
        return cell && cell->isIndicatorShown() && cell->bounds().width <= ui::Window::kMinimumWidth;
    }));
    cell->layoutIfNeeded();
    // Both frames are taken in window coordinates, so they can be compared even if the two views
    // have different parents.
    const ui::Rect name = cell->taskNameLbl()->frameInWindow();
    const ui::Rect spinner = cell->indicator()->frameInWindow();
    EXPECT_LE(name.maxX(), spinner.x) << "the spinner is drawn over the title";
    const std::string shown = cell->taskNameLbl()->displayedText();
    EXPECT_TRUE(cell->taskNameLbl()->isTextElided()) << shown;
    // The ellipsis character takes three bytes in UTF-8, so the last three bytes of the string are
    // compared, not the last one.
    EXPECT_EQ(shown.substr(shown.size() - 3), "\u2026") << shown;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that does not scan the rest of the title.
    EXPECT_EQ(shown.rfind("Refreshing A Repository", 0), 0u) << shown;
    task->end();
}

TEST_F(QueueScreens, ConsoleColoursStreamsAndEndsWithTheMarker)
{
    auto screen = std::make_shared<TasksVerboseViewController>();
    Presented stage(screen);
    // Opening with nothing running: the end marker alone, in the tint colour, and no bar.
    ASSERT_EQ(screen->runs().size(), 1u);
    EXPECT_EQ(screen->runs()[0].text, "> No more running tasks");
    // The marker's colour is read from the screen and used again in the expected runs, because it
    // depends on the style. What is fixed is its contrast: 4.5 to 1 is the usual WCAG minimum for
    // normal text.
    const ui::Color marker = screen->runs()[0].color;
    EXPECT_GE(tessaline::test::contrastRatio(marker, screen->view()->backgroundColor()), 4.5) << marker.description();
    EXPECT_TRUE(screen->progressBar()->isHidden());
    EXPECT_EQ(piaStatuses, std::vector<bool> { false }) << "the pipeline's own post-install card is switched off while the console shows";

    auto task = queueDummy("Install-console");
    // The last argument sets a message apart: the expected text has an empty line before and after
    // "Preparing", but a single line break between "apt-get install a" and the chunk that follows.
    ZPVerboseLog::postMessage("Preparing", false, true);
    ZPVerboseLog::postMessage("apt-get install a", false);
    ZPVerboseLog::postStreamChunk("Setting up a (1.0) ...\n", false, false);
    ZPVerboseLog::postStreamChunk("W: a warning\n", true, true); // both flags: a warning
    ZPVerboseLog::postStreamChunk("E: an error\n", true, false);
    ZPVerboseLog::postMessage("It failed", true);
    // The last message posted is the one waited for, so the earlier ones are in the console by the
    // time the runs are compared.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->consoleText().ends_with("It failed"); })) << screen->consoleText();
    const auto white = ui::Color::whiteColor();
    const auto yellow = ui::Color::rgb(1.0, 0.8, 0.0);
    const auto red = ui::Color::rgb(1.0, 0.231, 0.188);
    struct Expected {
        std::string text;
        ui::Color color;
    };
    // Neighbouring text of one colour is joined into a single run. The three white posts make one
    // run, and the error chunk and the failed message make another, so seven pieces of text, with
    // the marker, give four runs.
    const std::vector<Expected> expected { { "> No more running tasks", marker },
        { "\n\nPreparing\n\napt-get install a\nSetting up a (1.0) ...\n", white }, { "W: a warning\n", yellow }, { "E: an error\nIt failed", red } };
    // The sizes must match before the loop, which indexes both vectors up to the expected size.
    ASSERT_EQ(screen->runs().size(), expected.size()) << screen->consoleText();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(screen->runs()[i].text, expected[i].text) << "run " << i;
        EXPECT_EQ(screen->runs()[i].color, expected[i].color) << "run " << i;
    }

    // The post-install action button appears with the action's name.
    ZPVerboseLog::postActionButton("Respring");
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->actionButton()->currentTitle() == "Respring"; }));
    EXPECT_EQ(screen->actionButton()->currentTitle(), "Respring");
    EXPECT_EQ(screen->actionButtonHeight(), 53);
    EXPECT_FALSE(screen->actionButton()->isHidden());
    std::vector<std::string> commands;
    // The replacement goes in before the tap, so the command is recorded instead of being run.
    // Returning 0 stands for success and leads to the console line awaited below. That line also
    // shows that the runner has finished, so commands can then be read on this thread.
    TasksVerboseViewController::setCommandRunner([&](const std::string& line) {
        commands.push_back(line);
        return 0;
    });
    ui::test::tap(*screen->actionButton());
    // The command runs off the main thread; its outcome comes back as a console line.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->consoleText().find("The desktop shell was restarted.") != std::string::npos; }))
        << screen->consoleText();
    // The runner is static and captures the local vector by reference, so it has to be removed
    // before this test returns.
    TasksVerboseViewController::setCommandRunner(nullptr);
    ASSERT_EQ(commands.size(), 1u);
    // Either command is accepted. If "SpringBoard" is found the expression is 0, which passes;
    // otherwise it is the position of "sbreload", which is npos, and fails, only when neither is
    // there.
    EXPECT_NE(commands[0].find("SpringBoard") == std::string::npos ? commands[0].find("sbreload") : 0, std::string::npos) << commands[0];

    task->end();
    // The marker is written again each time the pipeline runs empty, this time after a blank line
    // because there is text before it.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->consoleText().ends_with("\n\n> No more running tasks"); })) << screen->consoleText();

    ui::test::tap(*screen->closeBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return !stage.root->presentedViewController(); }));
    // The screen's going and the notification are awaited separately, as the second may arrive
    // later than the first.
    ASSERT_TRUE(ui::test::runUntil([&] { return piaStatuses.size() >= 2; })) << piaStatuses.size();
    EXPECT_EQ(piaStatuses, (std::vector<bool> { false, true }));
}

TEST_F(QueueScreens, PostInstallCardComesBackHoweverTheConsoleGoes)
{
    {
        // Dismissed by its presenter, not by its close button.
        auto screen = std::make_shared<TasksVerboseViewController>();
        Presented stage(screen);
        stage.root->dismissViewControllerAnimated(false);
        ASSERT_TRUE(ui::test::runUntil([&] { return piaStatuses.size() >= 2; })) << piaStatuses.size();
        EXPECT_EQ(piaStatuses, (std::vector<bool> { false, true }));
    }
    // Clearing the record lets the second case expect the same two values counted from empty.
    piaStatuses.clear();
    {
        // The window goes with the console still on it (the interface is rebuilt).
        auto stage = std::make_unique<Presented>(std::make_shared<TasksVerboseViewController>());
        // The unique_ptr lets the stage be destroyed while the test is still running, so the
        // notification can be awaited afterwards. The test keeps no pointer of its own to the
        // console, which would hold it alive.
        stage.reset();
        ASSERT_TRUE(ui::test::runUntil([&] { return piaStatuses.size() >= 2; })) << piaStatuses.size();
        EXPECT_EQ(piaStatuses, (std::vector<bool> { false, true }));
    }
}

TEST_F(QueueScreens, ConsoleKeepsStreamedLinesApartWrapsThemAndBoundsWhatItShows)
{
    auto screen = std::make_shared<TasksVerboseViewController>();
    Presented stage(screen);
    auto text = screen->tasksProgressTextView();
    // Chunks that each end without a line break stay lines of their own.
    ZPVerboseLog::postStreamChunk("Incoming.", false, false);
    ZPVerboseLog::postStreamChunk("The following packages will be installed:", false, false);
    // This chunk brings its own leading line break, and the console must not add a second one: the
    // expected text has a single break between "installed:" and "  tool".
    ZPVerboseLog::postStreamChunk("\n  tool\n", false, false);
    ASSERT_TRUE(ui::test::runUntil([&] { return text->text().find("tool") != std::string::npos; })) << text->text();
    const std::string shown = text->text();
    EXPECT_NE(shown.find("Incoming.\nThe following packages will be installed:\n  tool"), std::string::npos) << shown;

    // A long line wraps at the console's width, also after the window was resized.
    const std::string longLine(600, 'x');
    // The height before the long line is subtracted below, so the check measures that line's
    // growth alone. The line has no spaces, so it has to be broken in the middle of a word.
    const double before = text->contentHeight();
    ZPVerboseLog::postStreamChunk(longLine + "\n", false, false);
    ASSERT_TRUE(ui::test::runUntil([&] { return text->text().find(longLine) != std::string::npos; }));
    const double oneWide = text->contentHeight() - before;
    EXPECT_GT(oneWide, 3 * 14.0) << "600 characters did not wrap onto several lines";
    stage.window->rootView()->widget()->resize(300, 700);
    // The narrow height is taken after the console has actually reached the new width; read
    // earlier, it could still belong to the old layout.
    ASSERT_TRUE(ui::test::runUntil([&] { return text->frame().width <= 300; })) << text->frame().width;
    const double narrow = text->contentHeight();
    stage.window->rootView()->widget()->resize(900, 700);
    // The same text needs fewer lines at 900 than at 300, so its height must fall. A console that
    // wrapped once and kept those breaks would stay at the narrow height.
    ASSERT_TRUE(ui::test::runUntil([&] { return text->contentHeight() < narrow; })) << "the text stopped following the console's width";
    EXPECT_LT(text->contentHeight(), narrow) << "the text stopped following the console's width";

    // The console keeps a bounded number of lines; the oldest go.
    for (int index = 0; index < TasksVerboseViewController::kMaximumLines + 200; ++index)
        screen->appendString("line " + std::to_string(index) + "\n", TasksVerboseViewController::Normal);
    // Counting starts at 0, so kMaximumLines + 200 appended lines end with number kMaximumLines +
    // 199.
    const std::string lastLine = "line " + std::to_string(TasksVerboseViewController::kMaximumLines + 199) + "\n";
    ASSERT_TRUE(ui::test::runUntil([&] { return text->text().find(lastLine) != std::string::npos; }));
    EXPECT_LE(text->lineCount(), TasksVerboseViewController::kMaximumLines);
    const std::string kept = text->text();
    // The appended lines exceed the limit by 200, so whatever was in the console before them must
    // have been pushed out, this first streamed line included.
    EXPECT_EQ(kept.find("Incoming."), std::string::npos) << "the oldest lines stayed";
    EXPECT_NE(kept.find("line " + std::to_string(TasksVerboseViewController::kMaximumLines + 199) + "\n"), std::string::npos);
}

TEST_F(QueueScreens, ConsoleScreenshotsInStylesZeroAndThree)
{
    for (std::uint64_t style : { 0u, 3u }) {
        // The style is activated before the screen is created, so the console is built with that
        // style's palette.
        tessaline::test::activateStyleFromSettings(style);
        auto screen = std::make_shared<TasksVerboseViewController>();
        auto task = queueDummy("Install-shot-" + std::to_string(style));
        Presented stage(screen);
        ZPVerboseLog::postMessage("Installing Name of a", false, true);
        ZPVerboseLog::postStreamChunk("\nReading package lists...\nBuilding dependency tree...\nThe following NEW packages will be installed:\n  a b\n",
            false, false);
        ZPVerboseLog::postStreamChunk("W: a is not signed\n", false, true);
        ZPVerboseLog::postStreamChunk("Unpacking b (1.0) ...\nSetting up b (1.0) ...\nSetting up a (1.0) ...\n", false, false);
        ZPVerboseLog::postStreamChunk("E: something went wrong\n", true, false);
        ZPVerboseLog::postActionButton("Respring");
        ASSERT_TRUE(ui::test::runUntil([&] { return screen->actionButton()->currentTitle() == "Respring"; }));
        // Ending the task brings the end marker into the picture and leaves the pipeline empty for
        // the next style.
        task->end();
        ASSERT_TRUE(ui::test::runUntil([&] { return screen->consoleText().ends_with("> No more running tasks"); }));
        // Drawn into the console, not only kept.
        ASSERT_TRUE(ui::test::runUntil([&] { return screen->tasksProgressTextView()->text().find("> No more running tasks") != std::string::npos; }));
        // The style number is part of the name, so the second picture does not overwrite the
        // first.
        const std::string name = "queue-verbose-style-" + std::to_string(style) + ".png";
        EXPECT_TRUE(ui::snapshot(*stage.window->rootView(), name)) << name;
        // The console's main text is expected to be white in both styles, not just in the dark
        // one.
        EXPECT_EQ(screen->palette()->primaryTextColor(), ui::Color::whiteColor()) << style;
    }
    tessaline::test::activateStyleFromSettings(0);
}

TEST_F(QueueScreens, TheConsolesEndMarkerReadsOnItsDarkPageInEveryStyle)
{
    // The console is dark in every style; a light style's tint is made for a light page.
    for (std::uint64_t style : { 0u, 1u, 2u, 3u }) {
        SCOPED_TRACE(style);
        tessaline::test::activateStyleFromSettings(style);
        auto screen = std::make_shared<TasksVerboseViewController>();
        Presented stage(screen);
        // This stops the test before back() is called on an empty vector, which would be
        // undefined.
        ASSERT_FALSE(screen->runs().empty());
        const auto& marker = screen->runs().back();
        EXPECT_EQ(marker.text, "> No more running tasks");
        // A text view with zero alpha lets the view behind it show through, so in that case the
        // contrast is measured against that view's colour.
        const ui::Color page = screen->tasksProgressTextView()->backgroundColor().alpha > 0 ? screen->tasksProgressTextView()->backgroundColor()
                                                                                            : screen->view()->backgroundColor();
        EXPECT_GE(tessaline::test::contrastRatio(marker.color, page), 4.5) << marker.color.description() << " on " << page.description();
        // Still the style's own colour where it already reads: only lightened, never another hue.
        const ui::Color tint = screen->palette()->tintColor();
        // A tint that reaches 4.5 on this page must be used exactly as it is. For a weaker one no
        // channel may drop: a blue of 0.4 may become 0.6, but not 0.3.
        if (tessaline::test::contrastRatio(tint, page) >= 4.5)
            EXPECT_EQ(marker.color, tint);
        else
            EXPECT_TRUE(marker.color.red >= tint.red && marker.color.green >= tint.green && marker.color.blue >= tint.blue) << marker.color.description();
        // The console is closed on each pass, so the next style starts with no earlier screen
        // still showing.
        ui::test::tap(*screen->closeBtn());
        ASSERT_TRUE(ui::test::runUntil([&] { return !stage.root->presentedViewController(); }));
    }
    tessaline::test::activateStyleFromSettings(0);
}

TEST_F(QueueScreens, CancellingTheLastTaskFromTheListLeavesTheLabelNotABlankPage)
{
    auto task = queueDummy("Download-cancel-me", ZPPipelinePackageDownloadOperation, true);
    ASSERT_TRUE(ui::test::runUntil([&] { return task->isExecuting(); }));
    auto screen = std::make_shared<TasksViewController>();
    // The flag has the same value as in the test where the screen closes by itself, so the
    // different outcome here comes from the user deleting the last row instead of the task ending
    // on its own.
    screen->setShownFromGesture(true);
    Presented stage(screen);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->tasksTableView()->numberOfRowsInSection(0) == 1; }));
    EXPECT_TRUE(screen->tasksLabel()->isHidden());

    // A leftward drag across the row, then a click on "Delete", as a person takes it out.
    auto table = screen->tasksTableView();
    ASSERT_TRUE(tessaline::test::swipeRow(*table, { 0, 0 }));
    ASSERT_EQ(table->swipeActionButtons().size(), 1u);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*table->swipeActionButtons()[0]));
    ASSERT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }));
    // The pipeline can be empty before the screen has dealt with the change, so its queued work
    // runs before the page is examined.
    ASSERT_TRUE(tessaline::test::runQueuedWork());
    EXPECT_TRUE(screen->tasks().empty());
    // The page says there is nothing left to show, where the user can still close it.
    EXPECT_FALSE(screen->tasksLabel()->isHidden()) << "an empty, unlabelled page is left";
    // Not being hidden is just the label's own flag; this also requires that the label can be seen
    // on the screen.
    EXPECT_TRUE(screen->tasksLabel()->isVisibleOnScreen());
    EXPECT_TRUE(screen->tasksTableView()->isHidden());
    ASSERT_TRUE(screen->navigationItem().leftBarButtonItem());
    EXPECT_EQ(screen->navigationItem().leftBarButtonItem()->title, "Close");
}

TEST_F(QueueScreens, ASlowDragAcrossATaskRowOffersItsDeleteAsAQuickOneDoes)
{
    auto task = queueDummy("Download-slow-drag", ZPPipelinePackageDownloadOperation, true);
    ASSERT_TRUE(ui::test::runUntil([&] { return task->isExecuting(); }));
    auto screen = std::make_shared<TasksViewController>();
    screen->setShownFromGesture(true);
    Presented stage(screen);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->tasksTableView()->numberOfRowsInSection(0) == 1; }));
    auto table = screen->tasksTableView();
    auto cell = table->cellForRowAtIndexPath({ 0, 0 });
    ASSERT_TRUE(cell);
    // A hand that takes a second across the row: longer than a long press, moving all along.
    const ui::Rect frame = cell->frame();
    // The drag starts 20 in from the right edge and runs left for half the row's width, but at
    // least 150: a row 400 wide gives 200, one 240 wide gives 150. The last argument makes it take
    // one second.
    ui::test::drag(*cell, { frame.width - 20, frame.height / 2 }, { -std::max(150.0, frame.width / 2), 0 }, 1.0);
    ASSERT_TRUE(tessaline::test::runQueuedWork());
    ASSERT_EQ(table->swipeActionButtons().size(), 1u) << "the slow drag was taken for a long press";
    EXPECT_EQ(table->swipeActionButtons()[0]->currentTitle(), "Delete");
    ASSERT_TRUE(tessaline::test::clickOnScreen(*table->swipeActionButtons()[0]));
    ASSERT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }));
    // Held still as long, the press is still a long press: it opens the row's menu.
    auto again = queueDummy("Download-held", ZPPipelinePackageDownloadOperation, true);
    // The screen stayed open after its last row was deleted, so the new task must appear in the
    // same table. The cell is fetched again because the earlier one belonged to the deleted row.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->tasksTableView()->numberOfRowsInSection(0) == 1; }));
    auto held = table->cellForRowAtIndexPath({ 0, 0 });
    ASSERT_TRUE(held);
    // A drag over no distance for one second is a held press. The frame of the earlier cell can be
    // reused because the new row takes the same place.
    ui::test::drag(*held, { frame.width / 2, frame.height / 2 }, { 0, 0 }, 1.0);
    std::shared_ptr<ui::AlertController> menu;
    ASSERT_TRUE(ui::test::runUntil([&] {
        // The cast gives null while the top screen is something other than an alert, so the wait
        // goes on until the menu is up.
        menu = std::dynamic_pointer_cast<ui::AlertController>(stage.window->topPresentedViewController());
        return menu != nullptr;
    })) << "a held press opens no menu";
    // Choosing "Delete" in the menu cancels the task, which also leaves the pipeline empty for
    // whatever test runs next.
    ASSERT_TRUE(tessaline::test::clickAlertAction(*menu, "Delete"));
    ASSERT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }));
}
