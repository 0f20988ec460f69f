// The floating indicator and the root tab bar that drives it: queue counts, refresh runs with
// their progress and summary, and the presentations a tap opens.

#include "support/app/AppTestSupport.h"
#include "support/app/DummyRefresh.h"
#include "support/DatabaseStore.h"
#include "support/TemporaryFolder.h"

#include "app/queue/PackagesConfirmationViewController.h"
#include "app/queue/TasksVerboseViewController.h"
#include "app/queue/TasksViewController.h"
#include "shell/tabbar/ZPFloatingHudView.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/model/ZPRPackage.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "platform/Dispatch.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>

#include <regex>
#include <thread>

using namespace tessaline;

namespace {

// Notes each presentation the indicator asks for, in order, instead of opening a screen. A test
// can then compare the whole list, which also catches a call too many.
class Presenter : public HudPresenting {
public:
    std::vector<std::string> calls;
    void presentQueue() override { calls.push_back("queue"); }
    void presentTasks() override { calls.push_back("tasks"); }
};

// A source refresh that stays pending until the test ends it.
std::vector<std::shared_ptr<test::DummyRefresh>> queueRefreshes(int count)
{
    // The counter outlives the call, so identifiers do not repeat within the process: a first call
    // for 4 gives Refresh-dummy-1 to 4, and a following call for 2 gives 5 and 6.
    static int next = 0;
    std::vector<std::shared_ptr<test::DummyRefresh>> refreshes;
    for (int i = 0; i < count; ++i) {
        refreshes.push_back(std::make_shared<test::DummyRefresh>("Refresh-dummy-" + std::to_string(++next)));
        ZPPipelineManager::sharedManager().queueTask(refreshes.back());
    }
    return refreshes;
}

// Puts the root tab bar controller into a window of its own and shows it. The member initialisers
// run before the constructor's body, so window and tabs both exist when they are joined. Each test
// builds a new Stage, but the pipeline manager and the preferences are shared by the process and
// carry over.
struct Stage {
    std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>();
    std::shared_ptr<ZPTabBarController> tabs = ZPTabBarController::make();
    Stage()
    {
        window->setRootViewController(tabs);
        window->makeKeyAndVisible();
    }
    std::shared_ptr<ZPFloatingHudView> hud() const { return tabs->hudView(); }
};

} // namespace

// Drives a bare indicator without window or tab bar controller. One view goes through all the
// steps, so their order matters: each part starts from the counts, labels and mode the previous
// one left.
TEST(FloatingIndicator, QueueModeCountsAndTasksModeProgress)
{
    auto hud = std::make_shared<ZPFloatingHudView>();
    struct Row {
        std::uint64_t count;
        bool hidden;
        const char* secondary;
    };
    // Zero hides the view and empties the second line but leaves the heading at "Queue"; 1 takes
    // the singular, 5 the plural.
    for (const Row& row : { Row { 0, true, "" }, Row { 1, false, "1 Package" }, Row { 5, false, "5 Packages" } }) {
        hud->setItemCount(row.count);
        EXPECT_EQ(hud->isHidden(), row.hidden) << row.count;
        EXPECT_EQ(hud->primaryLabel()->text(), "Queue") << row.count;
        EXPECT_EQ(hud->secondaryLabel()->text(), row.secondary) << row.count;
    }

    // The view still holds the queue's count of 5 here. It must not enter the progress total,
    // which is expected to come from the first count given in tasks mode.
    hud->setPresentationType(ZPFloatingHudView::kTasksMode);
    struct Step {
        std::uint64_t count;
        float progress;
        const char* primary;
        const char* secondary;
    };
    // The first count, 4, becomes the total, and progress is the share already done: with 3 left
    // (4 - 3) / 4 = 0.25, with 1 left (4 - 1) / 4 = 0.75.
    const Step steps[] = { { 4, 0.0f, "Tasks In Progress", "4 Running Tasks" }, { 3, 0.25f, "Tasks In Progress", "3 Running Tasks" },
        { 1, 0.75f, "Tasks In Progress", "1 Running Task" } };
    for (const Step& step : steps) {
        hud->setItemCount(step.count);
        EXPECT_FALSE(hud->isHidden()) << step.count;
        EXPECT_FALSE(hud->progressView()->isHidden()) << step.count;
        EXPECT_FLOAT_EQ(hud->progressView()->progress(), step.progress) << step.count;
        EXPECT_EQ(hud->primaryLabel()->text(), step.primary) << step.count;
        EXPECT_EQ(hud->secondaryLabel()->text(), step.secondary) << step.count;
    }
    // A count of zero ends a run in tasks mode. Unlike in queue mode, the heading turns into a
    // summary, and the total stays readable at 4 after the progress bar is gone.
    hud->setItemCount(0);
    EXPECT_TRUE(hud->progressView()->isHidden());
    EXPECT_EQ(hud->primaryLabel()->text(), "Refresh Complete");
    EXPECT_EQ(hud->progressTotal(), 4u);

    // Any other mode ignores counts and taps.
    auto presenter = std::make_shared<Presenter>();
    hud->setDelegate(presenter);
    hud->setPresentationType(7);
    hud->setItemCount(9);
    hud->openPresentation();
    // The heading left by the finished run is still there, which shows that the count of 9 was not
    // applied.
    EXPECT_EQ(hud->primaryLabel()->text(), "Refresh Complete");
    EXPECT_TRUE(presenter->calls.empty());
    hud->setPresentationType(ZPFloatingHudView::kQueueMode);
    hud->openPresentation();
    hud->setPresentationType(ZPFloatingHudView::kTasksMode);
    hud->openPresentation();
    // The exact list proves that the mode picks the presentation, and that the call made in mode 7
    // added nothing.
    EXPECT_EQ(presenter->calls, (std::vector<std::string> { "queue", "tasks" }));
}

// Held down, the indicator is drawn a little smaller about its centre, and full size again
// once the finger lifts: the bar's own edge shows the window behind it only while it is held.
TEST(FloatingIndicator, HeldDownItIsDrawnSmallerAndLiftedFullSize)
{
    Stage stage;
    stage.window->setFrame({ 0, 0, 1000, 720 });
    auto hud = stage.hud();
    ASSERT_TRUE(hud);
    hud->setItemCount(2);
    // The colour is sampled at a place worked out from the frame, so the indicator must be on
    // screen and have its real width first.
    ASSERT_TRUE(ui::test::runUntil([&] { return hud->isVisibleOnScreen() && hud->frame().width > 100; }));
    // The press's tap is noted rather than shown, so that the window shows the bar alone.
    auto presenter = std::make_shared<Presenter>();
    hud->setDelegate(presenter);
    QWidget* window = hud->widget()->window();
    // Draws the whole window anew at each call and reads the pixel 3 points in from the
    // indicator's left end, at half its height. The window has to be grabbed rather than the
    // indicator alone, since the colour looked for is that of whatever lies behind it.
    auto edge = [&] {
        const ui::Rect frame = hud->frameInWindow();
        return window->grab().toImage().pixelColor(int(frame.x + 3), int(frame.y + frame.height / 2));
    };
    const QColor resting = edge();
    ui::test::press(*hud);
    // The colour is polled, as the smaller drawing need not be there by the time the press
    // returns.
    ASSERT_TRUE(ui::test::runUntil([&] { return edge() != resting; }, 5)) << "held down, the indicator is drawn as it was";
    ui::test::release(*hud);
    EXPECT_TRUE(ui::test::runUntil([&] { return edge() == resting; }, 5)) << "lifted, the indicator stays small";
    // A press and release on the same view make one tap, so the presenter must hold a single
    // entry.
    EXPECT_EQ(presenter->calls, std::vector<std::string> { "queue" });
}

// Calls the setters from a worker thread and checks that the labels change later, on the main
// thread, in the order of the calls.
TEST(FloatingIndicator, CountsFromAnotherThreadLandOnTheMainThreadInOrder)
{
    auto hud = std::make_shared<ZPFloatingHudView>();
    std::thread worker([&] {
        for (std::uint64_t count : { 3u, 2u, 7u })
            hud->setItemCount(count);
        hud->setSecondaryText("last");
    });
    worker.join();
    // join() waits for the worker without running the main thread's events, so whatever the worker
    // posted is still pending and the label must be untouched. Reading it is also free of a race,
    // because the worker has ended.
    EXPECT_EQ(hud->secondaryLabel()->text(), "") << "labels changed off the main thread";
    // "last" was set after the three counts. If the posted changes were handled out of order, a
    // package count would overwrite it.
    ASSERT_TRUE(ui::test::runUntil([&] { return hud->secondaryLabel()->text() == "last"; })) << hud->secondaryLabel()->text();
    EXPECT_EQ(hud->secondaryLabel()->text(), "last");
    // The count is 7 already, yet setting it again must replace the text "last". Called on the
    // main thread, the setter takes effect before it returns.
    hud->setItemCount(7);
    EXPECT_EQ(hud->secondaryLabel()->text(), "7 Packages");
}

TEST(RootTabBar, FiveTabsAndTheIndicatorAboveTheTabBar)
{
    Stage stage;
    ASSERT_EQ(stage.tabs->viewControllers().size(), 5u);
    EXPECT_EQ(stage.tabs->viewControllers()[ZPTabBarController::kManageTab]->tabBarItem().title, "Manage");
    EXPECT_EQ(stage.tabs->viewControllers()[ZPTabBarController::kSearchTab]->tabBarItem().title, "Search");
    auto hud = stage.hud();
    ASSERT_TRUE(hud);
    EXPECT_TRUE(hud->isHidden()) << "nothing is queued";
    // The indicator floats 10 points above the tab bar with 20 points free on either side. For a
    // bar 400 wide at y 600 that gives a width of 360, a bottom edge at 590 and, being 65 high, a
    // top edge at 525.
    const auto frame = hud->frame();
    const auto bar = stage.tabs->tabBar()->frame();
    EXPECT_DOUBLE_EQ(frame.x, 20);
    EXPECT_DOUBLE_EQ(frame.width, bar.width - 40);
    EXPECT_DOUBLE_EQ(frame.height, 65);
    EXPECT_DOUBLE_EQ(frame.y + frame.height, bar.y - 10);

    stage.tabs->setUpdateBadge(3);
    EXPECT_EQ(stage.tabs->tabBar()->items()[ZPTabBarController::kChangesTab].badgeValue, std::optional<std::string>("3"));
    // Zero removes the badge altogether instead of showing "0".
    stage.tabs->setUpdateBadge(0);
    EXPECT_FALSE(stage.tabs->tabBar()->items()[ZPTabBarController::kChangesTab].badgeValue);
}

// The queued packages are counted beside the window's start, not before its first frame: once
// the tabs appear the indicator ends showing the store's queue, and follows it as it changes.
TEST(RootTabBar, TheIndicatorEndsShowingTheStoresQueueAfterTheTabsAppear)
{
    test::TemporaryFolder folder;
    auto store = test::openDatabaseStore(folder.file("default.store"));
    ASSERT_TRUE(store);
    // Writes the packages from first up to, but not including, last in one transaction, with the
    // given queue flag. Identifiers depend on the index alone, so a later call for the same range
    // changes the packages already stored. The callers expect a false result, which stands for a
    // write without error.
    const auto queue = [&](int first, int last, bool queued) {
        return store->write([&](WriteTransaction& write) {
            for (int i = first; i < last; ++i) {
                ZPRPackage package;
                package.identifier = "com.example.package" + std::to_string(i);
                package.name = "Package " + std::to_string(i);
                package.isInTheQueue = queued;
                write.addOrUpdate(package);
            }
        });
    };
    // Most of the store stays unqueued: after the next call 2 of the 2000 packages carry the flag,
    // so a count that ignored it would show.
    ASSERT_FALSE(queue(0, 2000, false));
    ASSERT_FALSE(queue(0, 2, true));
    // Set before the stage is built, so that the tabs find this store when they appear.
    ObjectStore::setDefaultStore(store);
    {
        Stage stage;
        auto hud = stage.hud();
        ASSERT_TRUE(ui::test::runUntil([&] { return !hud->isHidden() && hud->secondaryLabel()->text() == "2 Packages"; }))
            << "shown: " << hud->isHidden() << " " << hud->secondaryLabel()->text();
        EXPECT_EQ(hud->primaryLabel()->text(), "Queue");
        EXPECT_EQ(hud->presentationType(), ZPFloatingHudView::kQueueMode);

        // Package 2 joins 0 and 1, which makes three. The write after it clears all three, and the
        // indicator has to hide without being told directly.
        ASSERT_FALSE(queue(2, 3, true));
        ASSERT_TRUE(ui::test::runUntil([&] { return hud->secondaryLabel()->text() == "3 Packages"; })) << hud->secondaryLabel()->text();
        ASSERT_FALSE(queue(0, 3, false));
        EXPECT_TRUE(ui::test::runUntil([&] { return hud->isHidden(); })) << "the indicator stayed with an empty queue";
        // Drains the work still queued while the tabs and the store exist. The inner scope then
        // destroys the stage before the default store is taken away.
        EXPECT_TRUE(test::runQueuedWork());
    }
    ObjectStore::setDefaultStore(nullptr);
}

// Follows two runs through the real pipeline: the first step by step to its summary, the second
// started before the first one's delayed return to queue mode is due.
TEST(RootTabBar, RefreshRunsShowProgressSummaryAndStartAfresh)
{
    Stage stage;
    auto hud = stage.hud();
    auto& pipeline = ZPPipelineManager::sharedManager();
    // The pipeline manager is shared by the whole process, so a refresh left over from elsewhere
    // would shift each count below.
    ASSERT_EQ(pipeline.sourceRefreshCount(), 0u);

    auto refreshes = queueRefreshes(4);
    ASSERT_TRUE(ui::test::runUntil([&] { return hud->secondaryLabel()->text() == "4 Running Tasks"; }));
    EXPECT_EQ(hud->presentationType(), ZPFloatingHudView::kTasksMode);
    EXPECT_FALSE(hud->isHidden());
    std::vector<float> progress { hud->progressView()->progress() };
    // Ends all but the last refresh, leaving 3 - i running: 3, 2, then 1, which takes the
    // singular. Waiting for each text before ending the next refresh keeps a step from passing
    // before its progress is read.
    for (size_t i = 0; i + 1 < refreshes.size(); ++i) {
        refreshes[i]->end();
        const std::string expected = std::to_string(3 - i) + (i == 2 ? " Running Task" : " Running Tasks");
        ASSERT_TRUE(ui::test::runUntil([&] { return hud->secondaryLabel()->text() == expected; })) << expected;
        progress.push_back(hud->progressView()->progress());
    }
    // Quarters have exact binary values, so the floats can be compared without a tolerance.
    EXPECT_EQ(progress, (std::vector<float> { 0.0f, 0.25f, 0.5f, 0.75f }));
    // The last refresh is ended outside the loop because it brings up the summary instead of
    // another count.
    refreshes.back()->end();
    ASSERT_TRUE(ui::test::runUntil([&] { return hud->primaryLabel()->text() == "Refresh Complete"; }));
    // Only the elapsed time is left open, as digits with two decimals. regex_match needs the whole
    // text to fit, so anything before or after it fails too.
    const std::regex summary(R"(Updated 4 sources in \d+\.\d\d secconds)");
    EXPECT_TRUE(std::regex_match(hud->secondaryLabel()->text(), summary)) << hud->secondaryLabel()->text();
    EXPECT_TRUE(ui::snapshot(*stage.window->rootView(), "queue-tabbar-refresh-complete.png"));

    // A run that starts within the 3 seconds keeps the tasks mode past the earlier reset. The
    // reset was set when the summary came; a block due 3 seconds after it was seen runs after it.
    bool resetDue = false;
    Dispatch::main().asyncAfter(3.0, [&] { resetDue = true; });
    auto second = queueRefreshes(2);
    ASSERT_TRUE(ui::test::runUntil([&] { return hud->secondaryLabel()->text() == "2 Running Tasks"; })) << hud->secondaryLabel()->text();
    // Waits past the moment of the first run's reset while both refreshes of the second run are
    // still pending, so a reset that was not called off would show in the mode and the text.
    ASSERT_TRUE(ui::test::runUntil([&] { return resetDue; }));
    EXPECT_EQ(hud->presentationType(), ZPFloatingHudView::kTasksMode) << "the first run's reset cut the second one short";
    EXPECT_EQ(hud->secondaryLabel()->text(), "2 Running Tasks");
    second[0]->end();
    second[1]->end();
    ASSERT_TRUE(ui::test::runUntil([&] { return hud->primaryLabel()->text() == "Refresh Complete"; }));
    // The second run counts from its own start: the total is 2, neither the earlier 4 nor a sum of
    // 6.
    EXPECT_EQ(hud->progressTotal(), 2u) << "the total of the earlier run carried over";
    EXPECT_TRUE(std::regex_match(hud->secondaryLabel()->text(), std::regex(R"(Updated 2 sources in \d+\.\d\d secconds)"))) << hud->secondaryLabel()->text();

    // Three seconds after the end the queue count is back (nothing queued: hidden).
    ASSERT_TRUE(ui::test::runUntil([&] { return hud->presentationType() == ZPFloatingHudView::kQueueMode; }));
    EXPECT_TRUE(hud->isHidden());
    EXPECT_EQ(hud->primaryLabel()->text(), "Queue");
}

// Refreshes that fail at once can start and end on the pipeline's threads before the main
// thread handles the first report: the run still shows its summary.
TEST(RootTabBar, ARunThatEndedBeforeItsReportsWereHandledStillShowsItsSummary)
{
    Stage stage;
    auto hud = stage.hud();
    // Starting from a settled queue mode makes the wait for the same mode at the end meaningful,
    // once the summary has been seen in between.
    ASSERT_TRUE(ui::test::runUntil([&] { return hud->presentationType() == ZPFloatingHudView::kQueueMode; }));
    auto refreshes = queueRefreshes(2);
    for (auto& refresh : refreshes)
        refresh->end();
    // No runUntil stands between queuing the refreshes and this line, so the live count is back at
    // 0 before the main thread gets to the reports. The 2 in the summary therefore cannot be read
    // from that count.
    ASSERT_EQ(ZPPipelineManager::sharedManager().sourceRefreshCount(), 0u);
    ASSERT_TRUE(ui::test::runUntil([&] { return hud->primaryLabel()->text() == "Refresh Complete"; })) << hud->primaryLabel()->text();
    EXPECT_TRUE(std::regex_match(hud->secondaryLabel()->text(), std::regex(R"(Updated 2 sources in \d+\.\d\d secconds)"))) << hud->secondaryLabel()->text();
    // Stays until the delayed reset has happened, so that it falls within this test.
    ASSERT_TRUE(ui::test::runUntil([&] { return hud->presentationType() == ZPFloatingHudView::kQueueMode; }));
}

TEST(RootTabBar, TapsOpenTheQueueAndTheTaskScreensInNavigationStacks)
{
    Stage stage;
    struct Row {
        std::uint64_t mode;
        bool verbose;
        const char* expected;
    };
    // The verbose preference is paired with tasks mode only, where it selects between the two task
    // screens.
    const Row rows[] = { { ZPFloatingHudView::kQueueMode, false, "confirmation" }, { ZPFloatingHudView::kTasksMode, false, "tasks" },
        { ZPFloatingHudView::kTasksMode, true, "verbose" } };
    for (const Row& row : rows) {
        TessalinePersistentPreferences::sharedInstance().setObject("ShowVerboseUI", row.verbose);
        stage.hud()->setPresentationType(row.mode);
        // Nothing is queued or running, so the indicator has to be shown by hand before it can be
        // tapped.
        stage.hud()->setHidden(false);
        ui::test::tap(*stage.hud());
        ASSERT_TRUE(ui::test::runUntil([&] { return stage.tabs->presentedViewController() != nullptr; })) << row.expected;
        auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(stage.tabs->presentedViewController());
        ASSERT_TRUE(navigation) << row.expected;
        auto top = navigation->topViewController();
        // The verbose class is tried before the plain one, which names the screen correctly even
        // if the first is a kind of the second.
        std::string kind = std::dynamic_pointer_cast<PackagesConfirmationViewController>(top) ? "confirmation"
            : std::dynamic_pointer_cast<TasksVerboseViewController>(top)                      ? "verbose"
            : std::dynamic_pointer_cast<TasksViewController>(top)                             ? "tasks"
                                                                                              : "other";
        EXPECT_EQ(kind, row.expected);
        if (auto tasks = std::dynamic_pointer_cast<TasksViewController>(top)) {
            // An absent button becomes an empty string, so the comparison fails with a message
            // instead of reading through a null pointer.
            EXPECT_EQ(tasks->navigationItem().leftBarButtonItem() ? tasks->navigationItem().leftBarButtonItem()->title : "", "Close");
        }
        bool dismissed = false;
        stage.tabs->dismissViewControllerAnimated(false, [&] { dismissed = true; });
        // Waits for the callback and for the presented controller to be gone. Otherwise the next
        // row's wait could be met by the screen of this one.
        ASSERT_TRUE(ui::test::runUntil([&] { return dismissed && !stage.tabs->presentedViewController(); })) << row.expected;
    }
    // The preferences are shared by the process, so the flag must not stay set by the last row.
    TessalinePersistentPreferences::sharedInstance().setObject("ShowVerboseUI", false);
    stage.hud()->setPresentationType(ZPFloatingHudView::kQueueMode);
}


// The indicator is one of the stops of Tab and shows its focus ring there (its card drew over
// it), and Enter on it opens the queue.
TEST(RootTabBar, TabReachesTheIndicatorAndEnterOpensTheQueue)
{
    Stage stage;
    stage.window->raiseAndActivate();
    // The result is not checked here; if the window does not take the keyboard, the assertion
    // after the Tab presses reports it.
    ui::test::runUntil([&] { return stage.window->rootView()->widget()->isActiveWindow(); });
    stage.hud()->setPresentationType(ZPFloatingHudView::kQueueMode);
    stage.hud()->setItemCount(1);
    ASSERT_TRUE(ui::test::runUntil([&] { return !stage.hud()->isHidden(); }));
    // Reads the pixel in the middle of the indicator's top edge, one row in, where the focus ring
    // is expected. Only the indicator's own widget is drawn.
    const auto edge = [&] {
        const QImage drawn = stage.hud()->widget()->grab().toImage();
        return drawn.pixelColor(drawn.width() / 2, 1);
    };
    const QColor unfocused = edge();
    bool reached = false;
    // The limit of 40 presses ends the loop when focus goes round without stopping at the
    // indicator.
    for (int press = 0; press < 40 && !reached; ++press) {
        ui::test::pressKey(*stage.tabs->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Tab));
        reached = ui::test::focusedView(*stage.tabs->view()) == stage.hud().get();
    }
    ASSERT_TRUE(reached) << "Tab never reached the queue indicator";
    const QColor ringed = edge();
    // Adds up the differences of the three colour channels, from 0 to 765. Changes of 60, 40 and
    // 20 give 120 and pass, while a slight shift in shade does not count as a ring.
    const int change = std::abs(ringed.red() - unfocused.red()) + std::abs(ringed.green() - unfocused.green()) + std::abs(ringed.blue() - unfocused.blue());
    EXPECT_GT(change, 100) << "no focus ring shows on the indicator: " << ringed.name().toStdString() << " where it was " << unfocused.name().toStdString();
    // The text stays whole inside the card, which clips what goes past its edge.
    auto stack = stage.hud()->secondaryLabel()->superview();
    // The labels sit in a stack and the stack in the card, so both parents are needed before the
    // card's frame can be taken.
    ASSERT_TRUE(stack && stack->superview());
    const ui::Rect card = stack->superview()->frameInWindow();
    for (const auto& label : { stage.hud()->primaryLabel(), stage.hud()->secondaryLabel() }) {
        const ui::Rect line = label->frameInWindow();
        // Asks for the height the text needs at the width it has now. The 1000 merely leaves ample
        // room, so that a wrapped line counts in full.
        const double needed = label->sizeThatFits({ line.width, 1000 }).height;
        // The text must end at least 2 points above the card's bottom: in a card at y 500 and 65
        // high, by 563.
        EXPECT_LE(line.y + needed, card.y + card.height - 2) << label->text() << " is cut by the card";
    }
    // Sent through the tabs' view like the Tab presses, not to the indicator itself, so it depends
    // on the focus reached above.
    ui::test::pressKey(*stage.tabs->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Enter));
    ASSERT_TRUE(ui::test::runUntil([&] { return stage.tabs->presentedViewController() != nullptr; }));
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(stage.tabs->presentedViewController());
    ASSERT_TRUE(navigation);
    EXPECT_TRUE(std::dynamic_pointer_cast<PackagesConfirmationViewController>(navigation->topViewController()));
    bool dismissed = false;
    stage.tabs->dismissViewControllerAnimated(false, [&] { dismissed = true; });
    ui::test::runUntil([&] { return dismissed; });
    stage.hud()->setItemCount(0);
}
