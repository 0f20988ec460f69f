// The queue confirmation against a real dry run on a device root, and the whole road of a
// queued package: loopback repository refreshed through the sources manager, the floating
// indicator, the confirmation, the downloads and apt, the console.

#include "support/app/AppTestSupport.h"
#include "support/app/DummyRefresh.h"

#include "app/queue/PackagesConfirmationViewController.h"
#include "app/queue/TasksVerboseViewController.h"
#include "app/queue/TasksViewController.h"
#include "support/RawHTTPServer.h"
#include "kit/ErrorViewController.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "engine/apt/ZPCommandLine.h"
#include "engine/postinstall/ZPPostInstallActions.h"
#include "platform/UserPrompts.h"
#include "platform/ui/Alert.h"
#include "kit/cells/PackageCell.h"
#include "manage/PackagesTableViewController.h"
#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPFloatingHudView.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "details/package/PackageDetailsViewController.h"
#include "database/icons/ZPIconProvider.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/sources/ZPRSources.h"
#include "engine/tasks/TaskFixtures.h"
#include "platform/Reachability.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

using namespace tessaline;
using namespace tessaline::test;

namespace {

std::vector<std::string> identifiersIn(const PackagesConfirmationViewController& screen, long section)
{
    std::vector<std::string> identifiers;
    for (const auto& package : screen.packagesInSection(section))
        identifiers.push_back(package.identifier);
    return identifiers;
}

class QueueEndToEnd : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        repository = std::make_unique<FixtureRepository>(m_folder.path() / "repository");
        repository->add({ .package = "a", .version = "1.0", .depends = "b" });
        repository->add({ .package = "b", .version = "1.0" });
        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        preferences.setObject("setupDone", true);
        preferences.setObject("AuthenticationForPackagesManagementTasks", false);
        Reachability::setTestFlags(Reachability::Reachable);
        ZPPipelineManager::Hooks hooks;
        hooks.sourceRefreshesEnded = [] { ZPRSources::sharedSources().sourceRefreshesEnded(); };
        ZPPipelineManager::sharedManager().setHooks(hooks);
        window->setRootViewController(tabs);
        window->makeKeyAndVisible();
        // What showing the window queued has run before a test starts.
        ASSERT_TRUE(runQueuedWork());
    }
    void TearDown() override
    {
        EXPECT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }));
        // A task leaves that list before its end is told on the main thread, and leaves the
        // pipeline's operations only once it was told: no end of this test's tasks reaches the
        // next test's record of the notifications.
        EXPECT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().pipelineOperationQueue().operationCount() == 0; }, 60));
        window->setRootViewController(nullptr);
        ZPPipelineManager::sharedManager().setHooks({});
        Reachability::setTestFlags(std::nullopt);
        TessalinePersistentPreferences::sharedInstance().setObject("AutoVerboseViewForPackageTasks", false);
        if (m_showConsole)
            NotificationCenter::defaultCenter().removeObserver(m_showConsole);
        console.reset();
        repository.reset();
        TaskTest::TearDown();
    }

    // Opens the queue from the indicator and waits for the dry run's answer.
    std::shared_ptr<PackagesConfirmationViewController> openQueue()
    {
        EXPECT_TRUE(ui::test::runUntil([&] { return !tabs->hudView()->isHidden(); })) << "the indicator never showed";
        ui::test::tap(*tabs->hudView());
        EXPECT_TRUE(ui::test::runUntil([&] { return tabs->presentedViewController() != nullptr; }));
        auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->presentedViewController());
        auto screen = navigation ? std::dynamic_pointer_cast<PackagesConfirmationViewController>(navigation->topViewController()) : nullptr;
        EXPECT_TRUE(screen) << "the indicator opened something else";
        if (screen) {
            EXPECT_TRUE(ui::test::runUntil([&] { return !screen->isWaitingOnDependencies(); }, 60)) << "the dry run never answered";
        }
        return screen;
    }

    // Presses Confirm as a person does and waits until the pipeline has run the whole queue.
    void confirmAndWait(PackagesConfirmationViewController& screen)
    {
        ASSERT_TRUE(screen.confirmBtn()->isEnabled());
        ui::test::tap(*screen.confirmBtn());
        ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController() || console; })) << "Confirm did nothing";
        ASSERT_TRUE(ui::test::runUntil([&] {
            const std::string last = lastInstallStatus();
            return last.starts_with("Done ") || last == "Queue Completed with errors!";
        }, 120)) << "the apt operation never ended";
        ASSERT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }, 60));
        // Every task of the run has told its end too (a task leaves the list before it tells it).
        ASSERT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().pipelineOperationQueue().operationCount() == 0; }, 60));
        // The console has shown the whole run once it has written its end.
        if (console) {
            ASSERT_TRUE(ui::test::runUntil([&] { return console->consoleText().ends_with("> No more running tasks"); })) << console->consoleText();
        }
        ASSERT_TRUE(runQueuedWork());
    }
    // The last line the apt operation task showed.
    std::string lastInstallStatus()
    {
        auto statuses = notifications(ZPPipelineTaskStatusNotification, "Install-");
        return statuses.empty() ? std::string() : statuses.back().userInfo.at(ZPPipelineUserInfoStatus).stringValue();
    }
    std::string versionShownInRow(PackagesConfirmationViewController& screen, ui::IndexPath indexPath)
    {
        auto cell = std::dynamic_pointer_cast<PackageCell>(screen.cellForRowAtIndexPath(*screen.tableView(), indexPath));
        return cell ? cell->versionLbl()->text() : std::string("(no cell)");
    }
    std::string versionOnRoot(const std::string& identifier)
    {
        auto version = hostCommand("dpkg-query --admindir='" + DeviceRoot::path("/var/lib/dpkg") + "' -W -f='${Version} ${Status}' " + identifier);
        return version.value_or("");
    }
    // The package's details page, pushed on the shown tab (as a row of a list opens it).
    std::shared_ptr<PackageDetailsViewController> openDetails(const std::string& identifier)
    {
        auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->selectedViewController());
        EXPECT_TRUE(navigation);
        if (!navigation)
            return nullptr;
        auto details = std::make_shared<PackageDetailsViewController>();
        details->setPackageIdentifier(identifier);
        navigation->pushViewController(details, false);
        EXPECT_TRUE(ui::test::runUntil([&] { return details->view()->isVisibleOnScreen(); })) << "the page never showed";
        return details;
    }
    // Presses Tab until the floating bar has the keyboard; false when a whole round of the
    // window's focus chain went by without it.
    bool tabToQueueBar()
    {
        auto& root = *window->rootView();
        std::map<ui::View*, int> visits;
        for (int press = 0; press < 2000; ++press) {
            ui::View* focused = ui::test::focusedView(root);
            if (focused == tabs->hudView().get())
                return true;
            if (focused && ++visits[focused] > 2)
                return false;
            ui::test::pressKey(root, ui::KeyPress::withKey(ui::KeyPress::Key::Tab));
        }
        return false;
    }
    // Takes a row out as a person does: a leftward drag across it, then a click on "Delete".
    ::testing::AssertionResult swipeToDelete(PackagesConfirmationViewController& screen, ui::IndexPath path)
    {
        auto& table = *screen.tableView();
        if (auto swiped = swipeRow(table, path); !swiped)
            return swiped;
        for (const auto& button : table.swipeActionButtons())
            if (button->currentTitle() == "Delete")
                return clickOnScreen(*button);
        return ::testing::AssertionFailure() << "the drag across row " << path.section << "," << path.row << " offers no Delete";
    }
    // Clicks the confirmation's Cancel in its bar.
    void pressCancel()
    {
        auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->presentedViewController());
        ASSERT_TRUE(navigation);
        const auto& buttons = navigation->navigationBar()->leftButtons();
        ASSERT_FALSE(buttons.empty());
        ASSERT_EQ(buttons[0]->currentTitle(), "Cancel");
        ui::test::tap(*buttons[0]);
    }
    // The console the delegate would present on "ShowVerboseView".
    void openConsoleOnConfirm()
    {
        m_showConsole = NotificationCenter::defaultCenter().addObserver("ShowVerboseView", [this](const Notification&) {
            console = std::make_shared<TasksVerboseViewController>();
            tabs->presentViewController(ui::NavigationController::withRoot(console), true);
        });
        TessalinePersistentPreferences::sharedInstance().setObject("AutoVerboseViewForPackageTasks", true);
    }
    void closeConsole()
    {
        if (console)
            ui::test::tap(*console->closeBtn());
        ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));
        console.reset();
        std::lock_guard lock(m_notificationsMutex);
        m_notifications.clear();
    }

    std::unique_ptr<FixtureRepository> repository;
    std::shared_ptr<TasksVerboseViewController> console;
    NotificationCenter::Token m_showConsole = 0;
    std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>();
    std::shared_ptr<ZPTabBarController> tabs = ZPTabBarController::make();
};

} // namespace

TEST_F(QueueEndToEnd, ConfirmationListsTheQueueWhatItPullsInAndWaitsForRefreshes)
{
    repository->publish(*store);
    ZPRPackages::sharedPackages().setPackage("a", true, std::nullopt, ZPQueueOperationInstall);
    auto screen = openQueue();
    ASSERT_TRUE(screen);
    EXPECT_EQ(identifiersIn(*screen, 0), std::vector<std::string> { "a" });
    EXPECT_EQ(identifiersIn(*screen, 1), std::vector<std::string> { "b" });
    EXPECT_TRUE(identifiersIn(*screen, 2).empty());
    auto& table = *screen->tableView();
    EXPECT_EQ(screen->titleForHeaderInSection(table, 0), std::optional<std::string>("Main Packages to Proceed"));
    EXPECT_EQ(screen->titleForHeaderInSection(table, 1), std::optional<std::string>("Other Packages"));
    EXPECT_EQ(screen->titleForHeaderInSection(table, 2), std::optional<std::string>(""));
    EXPECT_TRUE(screen->trailingSwipeActionsForRowAtIndexPath(table, { 1, 0 }).empty()) << "other packages cannot be removed";
    EXPECT_TRUE(screen->confirmBtn()->isEnabled());
    EXPECT_EQ(screen->confirmBtn()->currentTitle(), "Confirm");
    for (std::uint64_t style : { 0u, 3u }) {
        activateStyleFromSettings(style);
        ASSERT_TRUE(runQueuedWork());
        EXPECT_TRUE(ui::snapshot(*window->rootView(), "queue-confirmation-style-" + std::to_string(style) + ".png"));
    }
    activateStyleFromSettings(0);

    // Pending refreshes hold the button with their count.
    auto first = std::make_shared<test::DummyRefresh>("Refresh-pending-1");
    auto second = std::make_shared<test::DummyRefresh>("Refresh-pending-2");
    ZPPipelineManager::sharedManager().queueTask(first);
    ZPPipelineManager::sharedManager().queueTask(second);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->confirmBtn()->currentTitle() == "Waiting On (2) Tasks"; }));
    EXPECT_FALSE(screen->confirmBtn()->isEnabled());
    first->end();
    second->end();
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->confirmBtn()->currentTitle() == "Confirm"; }));
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->confirmBtn()->isEnabled(); }));

    // Taking out the only queued package makes what it pulled in the queue.
    ASSERT_TRUE(swipeToDelete(*screen, { 0, 0 }));
    EXPECT_EQ(identifiersIn(*screen, 0), std::vector<std::string> { "b" });
    EXPECT_TRUE(identifiersIn(*screen, 1).empty());
    EXPECT_FALSE(ZPRPackages::sharedPackages().packageWithIdentifier("a")->isInTheQueue.value_or(false));
    EXPECT_TRUE(ZPRPackages::sharedPackages().packageWithIdentifier("b")->isInTheQueue.value_or(false));
    // ... and taking that out too closes the screen.
    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->isWaitingOnDependencies(); }, 60));
    ASSERT_TRUE(swipeToDelete(*screen, { 0, 0 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));
    ASSERT_TRUE(ui::test::runUntil([&] { return tabs->hudView()->isHidden(); })) << "the indicator stayed with an empty queue";

    // Cancel empties the queue and tells the package's screens.
    ZPRPackages::sharedPackages().setPackage("a", true, std::nullopt, ZPQueueOperationInstall);
    auto again = openQueue();
    ASSERT_TRUE(again);
    pressCancel();
    ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController() && tabs->hudView()->isHidden(); }));
    EXPECT_FALSE(ZPRPackages::sharedPackages().packageWithIdentifier("a")->isInTheQueue.value_or(false));
    ASSERT_TRUE(ui::test::runUntil([&] { return !notifications(ZPUpdateQueueStateNotificationName("a")).empty(); }));
    EXPECT_EQ(notifications(ZPUpdateQueueStateNotificationName("a")).back().userInfo.at("Message").stringValue(), "Canceled Operation");
}

TEST_F(QueueEndToEnd, AQueuedPackageTravelsFromTheIndicatorToDpkg)
{
    // The repository's index, refreshed through the sources manager.
    auto packages = hostCommand("cd '" + (m_folder.path() / "repository").string() + "' && { dpkg-scanpackages -m . /dev/null 2>/dev/null; }");
    ASSERT_TRUE(packages);
    ASSERT_FALSE(FileSystem::writeAtomically((m_folder.path() / "repository/Packages").string(), *packages));
    ASSERT_FALSE(FileSystem::writeAtomically((m_folder.path() / "repository/Release").string(), "Origin: Fixture\nLabel: Fixture\n"));
    std::atomic<bool> added { false };
    ASSERT_TRUE(ZPRSources::sharedSources().addSourceWithLocation(repository->location(), true, false, [&](bool) { added = true; }));
    ASSERT_TRUE(ui::test::runUntil([&] { return added.load() && ZPRPackages::sharedPackages().packageWithIdentifier("b").has_value(); }, 60))
        << "the refresh never stored the packages";
    ASSERT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }));
    // The refresh summary gives way to the queue count.
    ASSERT_TRUE(ui::test::runUntil([&] { return tabs->hudView()->presentationType() == ZPFloatingHudView::kQueueMode; }));

    // What the application delegate does on "ShowVerboseView".
    std::shared_ptr<TasksVerboseViewController> console;
    auto show = NotificationCenter::defaultCenter().addObserver("ShowVerboseView", [&](const Notification&) {
        console = std::make_shared<TasksVerboseViewController>();
        tabs->presentViewController(ui::NavigationController::withRoot(console), true);
    });
    TessalinePersistentPreferences::sharedInstance().setObject("AutoVerboseViewForPackageTasks", true);

    ZPRPackages::sharedPackages().setPackage("a", true, std::nullopt, ZPQueueOperationInstall);
    ASSERT_TRUE(ui::test::runUntil([&] { return tabs->hudView()->secondaryLabel()->text() == "1 Package"; }));
    EXPECT_FALSE(tabs->hudView()->isHidden());
    EXPECT_TRUE(ui::snapshot(*window->rootView(), "queue-tabbar-indicator.png"));

    auto screen = openQueue();
    ASSERT_TRUE(screen);
    EXPECT_EQ(identifiersIn(*screen, 0), std::vector<std::string> { "a" });
    EXPECT_EQ(identifiersIn(*screen, 1), std::vector<std::string> { "b" });

    ui::test::tap(*screen->confirmBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return console != nullptr; })) << "the console was not asked for";
    ASSERT_TRUE(ui::test::runUntil([&] {
        const std::string installed = installedOnRoot();
        return installed.find("a install ok installed") != std::string::npos && installed.find("b install ok installed") != std::string::npos;
    }, 120)) << installedOnRoot();
    ASSERT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }, 60));
    ASSERT_TRUE(ui::test::runUntil([&] { return console->consoleText().ends_with("> No more running tasks"); })) << console->consoleText();
    EXPECT_NE(console->consoleText().find("Setting up"), std::string::npos) << console->consoleText();
    EXPECT_TRUE(ui::test::runUntil([&] { return tabs->hudView()->isHidden(); })) << "the indicator stayed after the install";
    EXPECT_TRUE(ui::snapshot(*window->rootView(), "queue-verbose-after-install.png"));
    NotificationCenter::defaultCenter().removeObserver(show);
}

TEST_F(QueueEndToEnd, ConfirmingAnEmptyQueueStartsNothingEvenWithAnEarlierQueueStored)
{
    repository->publish(*store);
    ZPAPTManager::setQueue("a"); // left by an earlier confirmation
    tabs->presentQueue();
    ASSERT_TRUE(ui::test::runUntil([&] { return tabs->presentedViewController() != nullptr; }));
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->presentedViewController());
    auto screen = std::dynamic_pointer_cast<PackagesConfirmationViewController>(navigation->topViewController());
    ASSERT_TRUE(screen);
    for (long section : { 0L, 1L, 2L })
        EXPECT_EQ(screen->tableView()->numberOfRowsInSection(section), 0) << section;
    EXPECT_FALSE(screen->isWaitingOnDependencies()) << "a dry run for nothing";
    ui::test::tap(*screen->confirmBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));
    // Time for a start the press may have set off on another thread.
    ui::test::runFor(0.3);
    EXPECT_TRUE(notifications(ZPPipelineTaskQueuedNotification).empty()) << "the earlier queue was started again";
}

TEST_F(QueueEndToEnd, ConfirmInstallsTheQueueAsShownAfterARemovalAndASourceUpdate)
{
    repository->add({ .package = "c", .version = "1.0" });
    repository->publish(*store);
    auto& packages = ZPRPackages::sharedPackages();
    packages.setPackage("a", true, std::nullopt, ZPQueueOperationInstall);
    packages.setPackage("c", true, std::nullopt, ZPQueueOperationInstall);
    auto screen = openQueue();
    ASSERT_TRUE(screen);
    ASSERT_EQ(identifiersIn(*screen, 0), (std::vector<std::string> { "a", "c" }));
    ASSERT_TRUE(screen->confirmBtn()->isEnabled());

    // Take c out and press Confirm at once: the tree still holds c, so Confirm does nothing.
    ASSERT_TRUE(swipeToDelete(*screen, { 0, 1 }));
    EXPECT_FALSE(screen->confirmBtn()->isEnabled()) << "Confirm stayed enabled with a tree that holds the removed package";
    ui::test::tap(*screen->confirmBtn());
    screen->confirmQueue();
    // Time for a start the press may have set off on another thread.
    ui::test::runFor(0.2);
    EXPECT_TRUE(tabs->presentedViewController()) << "the queue was confirmed before its tree was rebuilt";
    EXPECT_TRUE(notifications(ZPPipelineTaskQueuedNotification).empty());

    // Once the tree is rebuilt, Confirm; a source update arrives while the screen goes away.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->confirmBtn()->isEnabled(); }, 60));
    EXPECT_EQ(identifiersIn(*screen, 0), std::vector<std::string> { "a" });
    ui::test::tap(*screen->confirmBtn());
    NotificationCenter::defaultCenter().post(ZPRSourceUpdatedNotification);
    ASSERT_TRUE(ui::test::runUntil([&] { return installedOnRoot().find("a install ok installed") != std::string::npos; }, 120))
        << "the queue was dropped: " << installedOnRoot();
    ASSERT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }, 60));
    const std::string installed = installedOnRoot();
    EXPECT_NE(installed.find("b install ok installed"), std::string::npos) << installed;
    EXPECT_EQ(installed.find("c "), std::string::npos) << "the removed package was installed: " << installed;
}

TEST_F(QueueEndToEnd, PackagesThatCannotBeProcessedSayWhyInPlainWordsAndTheQueueCannotBeConfirmed)
{
    repository->add({ .package = "d", .version = "1.0", .depends = "missing-lib" });
    repository->publish(*store);
    // A record whose name could never reach apt (a repository's own spelling).
    ZPRPackage odd;
    odd.identifier = "odd name";
    odd.name = "Odd";
    odd.version = "1.0";
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(odd); }));
    auto& packages = ZPRPackages::sharedPackages();
    packages.setPackage("a", true, std::nullopt, ZPQueueOperationInstall);
    packages.setPackage("d", true, std::nullopt, ZPQueueOperationInstall);
    packages.setPackage("odd name", true, std::nullopt, ZPQueueOperationInstall);
    auto screen = openQueue();
    ASSERT_TRUE(screen);

    EXPECT_EQ(identifiersIn(*screen, 0), std::vector<std::string> { "a" });
    auto incompatible = identifiersIn(*screen, 2);
    std::sort(incompatible.begin(), incompatible.end());
    EXPECT_EQ(incompatible, (std::vector<std::string> { "d", "odd name" }));
    // apt was asked about the rest of the queue, the bad name left out.
    const auto tree = screen->dependsTree();
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->resolved) << "the bad name stopped the rest of the queue";
    EXPECT_EQ(tree->incompatible, std::vector<std::string> { "d" });
    for (const auto& error : tree->errors)
        EXPECT_EQ(error.find("media swap"), std::string::npos) << error;

    auto& table = *screen->tableView();
    for (long row = 0; row < table.numberOfRowsInSection(2); ++row) {
        const std::string identifier = screen->packagesInSection(2)[size_t(row)].identifier;
        const std::string expected = identifier == "d" ? "Needs missing-lib, which none of your sources offers for this device." : "is not a valid Debian package name";
        auto cell = std::dynamic_pointer_cast<PackageCell>(screen->cellForRowAtIndexPath(table, { 2, row }));
        ASSERT_TRUE(cell);
        EXPECT_FALSE(cell->descriptionLbl()->isHidden()) << identifier;
        EXPECT_NE(cell->descriptionLbl()->text().find(expected), std::string::npos) << identifier << ": " << cell->descriptionLbl()->text();
    }
    table.reloadData();
    auto footer = table.footerViewForSection(2);
    ASSERT_TRUE(footer) << "the footer of the incompatible packages was not drawn";
    EXPECT_DOUBLE_EQ(table.rectForFooterInSection(2).height, 75);
    EXPECT_FALSE(table.footerViewForSection(0));
    bool explained = false;
    for (const auto& view : footer->subviews())
        if (auto label = std::dynamic_pointer_cast<ui::Label>(view))
            explained = explained || label->text().find("Remove them from the queue") != std::string::npos;
    EXPECT_TRUE(explained);
    EXPECT_TRUE(ui::snapshot(*window->rootView(), "queue-confirmation-unprocessable.png"));

    // apt refused "d": the queue as it stands is not started, whatever is pressed.
    EXPECT_FALSE(screen->confirmBtn()->isEnabled());
    ui::test::tap(*screen->confirmBtn());
    ui::test::pressKey(*screen->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Enter));
    ui::test::runFor(0.5);
    EXPECT_TRUE(ZPPipelineManager::sharedManager().tasksArray().empty()) << "apt was started on a refused queue";
    EXPECT_TRUE(notifications(ZPPipelineTaskQueuedNotification, "Install-").empty());
    EXPECT_EQ(versionOnRoot("a"), "");
    pressCancel();
    ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));
}

TEST_F(QueueEndToEnd, RemovingAPackageWhoseUpdatesAreIgnoredSaysSoAndStartsNothing)
{
    repository->publish(*store);
    ZPRPackages::sharedPackages().setPackage("b", true, std::nullopt, ZPQueueOperationInstall);
    auto screen = openQueue();
    ASSERT_TRUE(screen);
    confirmAndWait(*screen);
    ASSERT_EQ(versionOnRoot("b"), "1.0 install ok installed");
    ASSERT_EQ(ZPAPTManager::hold("b", nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
    std::atomic<bool> synced { false };
    ZPPackageRecords::checkStatusFileWithCompletion([&] { synced = true; });
    ASSERT_TRUE(ui::test::runUntil([&] { return synced.load(); }));
    {
        std::lock_guard lock(m_notificationsMutex);
        m_notifications.clear();
    }

    ZPRPackages::sharedPackages().setPackage("b", true, std::nullopt, ZPQueueOperationUninstall);
    screen = openQueue();
    ASSERT_TRUE(screen);
    EXPECT_EQ(identifiersIn(*screen, 2), std::vector<std::string> { "b" });
    auto cell = std::dynamic_pointer_cast<PackageCell>(screen->cellForRowAtIndexPath(*screen->tableView(), { 2, 0 }));
    ASSERT_TRUE(cell);
    EXPECT_NE(cell->descriptionLbl()->text().find("You chose to ignore its updates"), std::string::npos) << cell->descriptionLbl()->text();
    EXPECT_FALSE(screen->confirmBtn()->isEnabled());
    ui::test::tap(*screen->confirmBtn());
    ui::test::runFor(0.5);
    EXPECT_TRUE(notifications(ZPPipelineTaskQueuedNotification, "Install-").empty()) << "apt was started on a refused queue";
    EXPECT_EQ(versionOnRoot("b"), "1.0 hold ok installed");
    pressCancel();
    ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));
}

TEST_F(QueueEndToEnd, AFreshDeviceInstallsUpgradesAndRemovesAPackageThatNeedsItsFirmwareAndASecondSource)
{
    // A repository's package as real ones are: it needs the device's own packages and a
    // library that only a second repository offers.
    FixtureRepository mirror(m_folder.path() / "mirror");
    mirror.add({ .package = "libfixture", .version = "1.0" });
    mirror.publish(*store);
    const std::string depends = "firmware (>= 12.0), cy+cpu.arm64, libfixture (>= 1.0)";
    repository->add({ .package = "tweak", .version = "1.0", .depends = depends });
    repository->publish(*store);
    openConsoleOnConfirm();
    auto& packages = ZPRPackages::sharedPackages();

    // Install: the row shows the version that will be installed.
    packages.setPackage("tweak", true, std::nullopt, ZPQueueOperationInstall);
    auto screen = openQueue();
    ASSERT_TRUE(screen);
    ASSERT_EQ(identifiersIn(*screen, 0), std::vector<std::string> { "tweak" });
    EXPECT_EQ(identifiersIn(*screen, 1), std::vector<std::string> { "libfixture" });
    EXPECT_TRUE(identifiersIn(*screen, 2).empty()) << screen->reasonForPackage("tweak").value_or("");
    EXPECT_EQ(versionShownInRow(*screen, { 0, 0 }), "1.0");
    confirmAndWait(*screen);
    EXPECT_EQ(versionOnRoot("tweak"), "1.0 install ok installed") << console->consoleText();
    EXPECT_EQ(versionOnRoot("libfixture"), "1.0 install ok installed");
    EXPECT_EQ(lastInstallStatus(), "Done Installing");
    closeConsole();

    // Upgrade: the row shows from which version to which.
    repository->add({ .package = "tweak", .version = "2.0", .depends = depends });
    repository->publish(*store);
    std::atomic<bool> synced { false };
    ZPPackageRecords::checkStatusFileWithCompletion([&] { synced = true; });
    ASSERT_TRUE(ui::test::runUntil([&] { return synced.load(); }));
    packages.setPackage("tweak", true, std::nullopt, ZPQueueOperationUpgrade);
    screen = openQueue();
    ASSERT_TRUE(screen);
    ASSERT_EQ(identifiersIn(*screen, 0), std::vector<std::string> { "tweak" });
    EXPECT_EQ(versionShownInRow(*screen, { 0, 0 }), "1.0 \u2192 2.0");
    confirmAndWait(*screen);
    EXPECT_EQ(versionOnRoot("tweak"), "2.0 install ok installed") << console->consoleText();
    EXPECT_EQ(lastInstallStatus(), "Done Upgrading");
    closeConsole();

    // Removal: the row shows what is installed, and the task says what it did.
    packages.setPackage("tweak", true, std::nullopt, ZPQueueOperationUninstall);
    screen = openQueue();
    ASSERT_TRUE(screen);
    EXPECT_EQ(versionShownInRow(*screen, { 0, 0 }), "2.0");
    confirmAndWait(*screen);
    EXPECT_EQ(installedOnRoot().find("tweak install ok installed"), std::string::npos) << installedOnRoot();
    EXPECT_EQ(lastInstallStatus(), "Done Removing");
    EXPECT_NE(console->consoleText().find("Done Removing"), std::string::npos) << console->consoleText();
    EXPECT_EQ(console->consoleText().find("Done Installing"), std::string::npos) << console->consoleText();
    // The device's own packages are still there, and never became package records.
    EXPECT_NE(everythingOnRoot().find("firmware install ok installed"), std::string::npos) << everythingOnRoot();
    EXPECT_FALSE(packages.packageWithIdentifier("firmware"));
    EXPECT_FALSE(packages.packageWithIdentifier("cy+cpu.arm64"));
}

TEST_F(QueueEndToEnd, RowsShowWholeVersionsTheUpgradesTargetAndEveryLineOfAReasonInAWideAndANarrowWindow)
{
    repository->add({ .package = "tool", .version = "1.9.2-1" });
    repository->add({ .package = "fresh", .version = "0.1.0~beta4+build7" });
    // Two dependencies apt cannot find: two lines of reason.
    repository->add({ .package = "broken", .version = "3.0", .depends = "missing-lib, other-missing-lib" });
    repository->publish(*store);
    openConsoleOnConfirm();
    auto& packages = ZPRPackages::sharedPackages();
    packages.setPackage("tool", true, std::nullopt, ZPQueueOperationInstall);
    auto screen = openQueue();
    ASSERT_TRUE(screen);
    confirmAndWait(*screen);
    ASSERT_EQ(versionOnRoot("tool"), "1.9.2-1 install ok installed") << console->consoleText();
    closeConsole();

    repository->add({ .package = "tool", .version = "2.0.0-3" });
    repository->publish(*store);
    std::atomic<bool> synced { false };
    ZPPackageRecords::checkStatusFileWithCompletion([&] { synced = true; });
    ASSERT_TRUE(ui::test::runUntil([&] { return synced.load(); }));
    packages.setPackage("tool", true, std::nullopt, ZPQueueOperationUpgrade);
    packages.setPackage("fresh", true, std::nullopt, ZPQueueOperationInstall);
    packages.setPackage("broken", true, std::nullopt, ZPQueueOperationInstall);
    screen = openQueue();
    ASSERT_TRUE(screen);
    ASSERT_EQ(identifiersIn(*screen, 0), (std::vector<std::string> { "fresh", "tool" }));
    ASSERT_EQ(identifiersIn(*screen, 2), std::vector<std::string> { "broken" });
    const std::string reason = screen->reasonForPackage("broken").value_or("");
    ASSERT_NE(reason.find('\n'), std::string::npos) << "apt gave one line of reason: " << reason;

    auto qtLabel = [](ui::Label& label) { return label.widget()->findChild<QLabel*>(); };
    const struct {
        int width, height;
    } sizes[] = { { 1000, 720 }, { 520, 560 } };
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        window->rootView()->widget()->resize(size.width, size.height);
        auto& table = *screen->tableView();
        ASSERT_TRUE(ui::test::runUntil([&] {
            return window->rootView()->bounds().size() == ui::Size { double(size.width), double(size.height) } && table.frameInWindow().maxX() <= size.width;
        })) << table.frameInWindow().maxX();
        std::map<std::string, std::string> versions;
        for (long section : { 0L, 2L }) {
            for (long row = 0; row < table.numberOfRowsInSection(section); ++row) {
                table.scrollToRowAtIndexPath({ section, row }, ui::ScrollPosition::None, false);
                std::shared_ptr<PackageCell> cell;
                ASSERT_TRUE(ui::test::runUntil([&] { return (cell = std::dynamic_pointer_cast<PackageCell>(table.cellForRowAtIndexPath({ section, row }))) != nullptr; }))
                    << section << "/" << row;
                ASSERT_TRUE(cell) << section << "/" << row;
                const std::string identifier = cell->packageIdentifier();
                auto version = cell->versionLbl();
                QLabel* shown = qtLabel(*version);
                ASSERT_TRUE(shown);
                const double needed = QFontMetricsF(shown->font()).horizontalAdvance(QString::fromStdString(version->text()));
                EXPECT_LE(needed, version->frame().width) << identifier << ": \"" << version->text() << "\" is cut";
                EXPECT_EQ(shown->text().toStdString(), version->text()) << identifier;
                versions[identifier] = shown->text().toStdString();
                if (section != 2)
                    continue;
                // Every line of the reason is in the label, and the label in the row.
                auto description = cell->descriptionLbl();
                QLabel* lines = qtLabel(*description);
                ASSERT_TRUE(lines);
                EXPECT_FALSE(description->isHidden());
                EXPECT_EQ(description->numberOfLines(), 0) << "the reason is held to a number of lines";
                const QRectF wrapped = QFontMetricsF(lines->font())
                                           .boundingRect(QRectF(0, 0, description->frame().width, 1e6), Qt::TextWordWrap, lines->text());
                EXPECT_LE(wrapped.height(), description->frame().height) << identifier << ": the reason's last line is clipped";
                EXPECT_LE(description->frame().y + description->frame().height, cell->bounds().height) << identifier;
                EXPECT_NE(lines->text().toStdString().find("other-missing-lib"), std::string::npos) << lines->text().toStdString();
            }
        }
        EXPECT_EQ(versions["tool"], "1.9.2-1 \u2192 2.0.0-3") << "the upgrade does not name its target";
        EXPECT_EQ(versions["fresh"], "0.1.0~beta4+build7");
        EXPECT_TRUE(ui::snapshot(*window->rootView(), "queue-rows-" + std::to_string(size.width) + ".png"));
    }
    pressCancel();
    ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));
}

TEST_F(QueueEndToEnd, TheKeyboardReachesTheQueueBarFromADetailsPageAndOpensTheQueueWithSpaceOrEnter)
{
    repository->publish(*store);
    ZPRPackages::sharedPackages().setPackage("a", true, std::nullopt, ZPQueueOperationInstall);
    auto details = openDetails("a");
    ASSERT_TRUE(details);
    ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->hudView()->isHidden(); }));
    for (auto key : { ui::KeyPress::Key::Space, ui::KeyPress::Key::Enter }) {
        SCOPED_TRACE(key == ui::KeyPress::Key::Space ? "Space" : "Enter");
        ASSERT_TRUE(tabToQueueBar()) << "Tab never reached the queue bar";
        ui::test::pressKey(*window->rootView(), ui::KeyPress::withKey(key));
        ASSERT_TRUE(ui::test::runUntil([&] { return tabs->presentedViewController() != nullptr; })) << "the key did not open the queue";
        auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->presentedViewController());
        ASSERT_TRUE(navigation);
        auto screen = std::dynamic_pointer_cast<PackagesConfirmationViewController>(navigation->topViewController());
        ASSERT_TRUE(screen) << "the bar opened something else";
        ASSERT_TRUE(ui::test::runUntil([&] { return !screen->isWaitingOnDependencies(); }, 60));
        // Back to the page with the queue kept ("+" goes on queuing).
        ASSERT_FALSE(navigation->navigationBar()->rightButtons().empty());
        ui::test::tap(*navigation->navigationBar()->rightButtons()[0]);
        ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));
        EXPECT_TRUE(ZPRPackages::sharedPackages().packageWithIdentifier("a")->isInTheQueue.value_or(false));
    }
    EXPECT_TRUE(ui::snapshot(*window->rootView(), "queue-bar-focused.png"));
}

TEST_F(QueueEndToEnd, ADetailsPageBehindTheQueueLosesItsQueuedMarkWhenTheQueueIsCancelledOrEmptiedByAnInstall)
{
    repository->publish(*store);
    ZPRPackages::sharedPackages().setPackage("a", true, std::nullopt, ZPQueueOperationInstall);
    auto details = openDetails("a");
    ASSERT_TRUE(details);
    ASSERT_TRUE(ui::test::runUntil([&] { return details->getBtn()->currentTitle() == "QUEUED"; })) << details->getBtn()->currentTitle();
    auto screen = openQueue();
    ASSERT_TRUE(screen);
    // Another writer (a refresh storing its packages, say) holds the store while Cancel is
    // pressed: the marks go only once it is done, and the page must not read them before.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding { false };
    std::thread writer([&] {
        (void)store->write([&](WriteTransaction&) {
            holding = true;
            released.wait();
        });
    });
    const bool held = ui::test::runUntil([&] { return holding.load(); });
    if (held)
        pressCancel();
    const bool dismissed = held && ui::test::runUntil([&] { return !tabs->presentedViewController(); });
    release.set_value();
    writer.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(dismissed);
    EXPECT_TRUE(ui::test::runUntil([&] { return details->getBtn()->currentTitle() == "GET"; })) << details->getBtn()->currentTitle();
    EXPECT_FALSE(ZPRPackages::sharedPackages().packageWithIdentifier("a")->isInTheQueue.value_or(false));

    // Queued again, and the queue emptied by the end of an install run for another queue
    // string, which names only its own packages.
    ZPRPackages::sharedPackages().setPackage("a", true, std::nullopt, ZPQueueOperationInstall);
    NotificationCenter::defaultCenter().post(ZPUpdateQueueStateNotificationName("a")); // as the queueing operation tells
    ASSERT_TRUE(ui::test::runUntil([&] { return details->getBtn()->currentTitle() == "QUEUED"; })) << details->getBtn()->currentTitle();
    ZPAPTManager::setQueue("b");
    ZPPackageDownloadBatch::start(std::vector<std::string> { "b" });
    ASSERT_TRUE(ui::test::runUntil([&] { return installedOnRoot().find("b install ok installed") != std::string::npos; }, 120)) << installedOnRoot();
    ASSERT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }, 60));
    EXPECT_FALSE(ZPRPackages::sharedPackages().packageWithIdentifier("a")->isInTheQueue.value_or(false));
    EXPECT_TRUE(ui::test::runUntil([&] { return details->getBtn()->currentTitle() == "GET"; })) << details->getBtn()->currentTitle();
}

TEST_F(QueueEndToEnd, AConsoleOpenedWhileTheDownloadsRunSaysEachOfThem)
{
    repository->add({ .package = "c", .version = "1.0" });
    repository->publish(*store);
    // The mirror holds every archive until the test lets them go, so the console opens while all
    // three downloads run, as it does when a person opens it after Confirm.
    struct Gate {
        std::atomic<int> asked { 0 };
        std::atomic<bool> released { false };
    };
    auto gate = std::make_shared<Gate>();
    repository->server.set_pre_routing_handler([gate](const httplib::Request& request, httplib::Response&) {
        if (request.path.ends_with(".deb")) {
            ++gate->asked;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!gate->released && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    struct Release {
        std::shared_ptr<Gate> gate;
        ~Release() { gate->released = true; }
    } release { gate };

    ZPRPackages::sharedPackages().setPackage("a", true, std::nullopt, ZPQueueOperationInstall);
    ZPRPackages::sharedPackages().setPackage("c", true, std::nullopt, ZPQueueOperationInstall);
    auto screen = openQueue();
    ASSERT_TRUE(screen);
    ui::test::tap(*screen->confirmBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return gate->asked == 3; }, 60)) << "the three downloads never started";

    console = std::make_shared<TasksVerboseViewController>();
    if (tabs->presentedViewController())
        tabs->presentedViewController()->dismissViewControllerAnimated(false);
    ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));
    tabs->presentViewController(ui::NavigationController::withRoot(console), false);
    ASSERT_TRUE(ui::test::runUntil([&] { return console->tasksProgressTextView()->isVisibleOnScreen(); }));
    for (const char* name : { "Name of a", "Name of b", "Name of c" })
        EXPECT_TRUE(ui::test::runUntil([&] { return console->tasksProgressTextView()->text().find(std::string("Downloading ") + name) != std::string::npos; }))
            << name << " is not shown:\n" << console->tasksProgressTextView()->text();

    gate->released = true;
    ASSERT_TRUE(ui::test::runUntil([&] { return installedOnRoot().find("c install ok installed") != std::string::npos; }, 120)) << installedOnRoot();
    ASSERT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }, 60));
}

TEST_F(QueueEndToEnd, AFailingQueueIsReportedEachTimeWithItsLinesApartInTheConsole)
{
    // A package whose maintainer script fails after forty lines of output.
    repository->add({ .package = "failing", .version = "1.0",
        .postinst = "i=1; while [ $i -le 40 ]; do echo \"postinst says line $i of its failure\"; i=$((i+1)); done; exit 1" });
    repository->publish(*store);
    openConsoleOnConfirm();
    std::vector<std::int64_t> reports;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ZPRPackages::sharedPackages().setPackage("failing", true, std::nullopt, ZPQueueOperationInstall);
        auto screen = openQueue();
        ASSERT_TRUE(screen);
        confirmAndWait(*screen);
        const auto finished = notifications(ZPPipelineTaskFinishedNotification, "Install-");
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_FALSE(finished[0].userInfo.at(ZPPipelineUserInfoSuccess).boolValue());
        auto error = finished[0].userInfo.at(ZPPipelineUserInfoError).object<ZPError>();
        ASSERT_TRUE(error);
        reports.push_back(error->userInfo[ZPErrorReportNumberKey].integerValue());

        const std::string text = console->consoleText();
        for (int line = 1; line <= 40; ++line) {
            const std::string expected = "\npostinst says line " + std::to_string(line) + " of its failure\n";
            EXPECT_NE(text.find(expected), std::string::npos) << "line " << line << " ran into another:\n" << text;
        }
        EXPECT_NE(text.find("\nQueue Completed with errors!"), std::string::npos) << text;
        EXPECT_EQ(lastInstallStatus(), "Queue Completed with errors!");
        closeConsole();
        // The user tries the same queue again: dpkg forgets the half-installed package first.
        ASSERT_TRUE(hostCommand("dpkg --root='" + DeviceRoot::root() + "' --admindir='" + DeviceRoot::path("/var/lib/dpkg")
            + "' --force-all --purge failing"));
        std::atomic<bool> synced { false };
        ZPPackageRecords::checkStatusFileWithCompletion([&] { synced = true; });
        ASSERT_TRUE(ui::test::runUntil([&] { return synced.load(); }));
    }
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0], reports[1]) << "the retry's failure reads as the first one";
    EXPECT_NE(reports[0], 0);
}

TEST_F(QueueEndToEnd, WhatAPackagesScriptPrintsIsShownAndLoggedAsWhatItIs)
{
    // A package whose script clears the terminal, sets its title, rings, and prints a file name
    // reversed by a right-to-left override ("exe.png" on screen).
    repository->add({ .package = "hostile", .version = "1.0",
        .postinst = "printf '\\033[2J\\033]0;title\\007\\n'; printf '\\342\\200\\256gnp.exe\\n'" });
    repository->publish(*store);
    openConsoleOnConfirm();
    // The process's standard error is its log file, as after start-up.
    const std::string logPath = (m_folder.path() / "tessaline.log").string();
    std::fflush(stderr);
    const int savedError = dup(STDERR_FILENO);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    dup2(log, STDERR_FILENO);
    close(log);

    ZPRPackages::sharedPackages().setPackage("hostile", true, std::nullopt, ZPQueueOperationInstall);
    auto screen = openQueue();
    if (screen)
        confirmAndWait(*screen);
    std::fflush(stderr);
    dup2(savedError, STDERR_FILENO);
    close(savedError);
    ASSERT_TRUE(screen);
    EXPECT_EQ(versionOnRoot("hostile"), "1.0 install ok installed") << console->consoleText();

    // What a person sees in the console's widget, and the bytes of the log.
    ASSERT_TRUE(ui::test::runUntil([&] { return console->tasksProgressTextView()->text().find("gnp.exe") != std::string::npos; }))
        << console->consoleText();
    const std::string shown = console->tasksProgressTextView()->text();
    std::ifstream in(logPath, std::ios::binary);
    const std::string logged((std::istreambuf_iterator<char>(in)), {});
    for (const auto& [what, text] : { std::pair<const char*, const std::string&> { "console", shown }, { "log", logged } }) {
        SCOPED_TRACE(what);
        EXPECT_NE(text.find("\\x1b[2J\\x1b]0;title\\x07"), std::string::npos) << text;
        EXPECT_NE(text.find("<U+202E>gnp.exe"), std::string::npos) << text;
        for (const char* raw : { "\x1b", "\x07", "\u202E" })
            EXPECT_EQ(text.find(raw), std::string::npos) << "a raw control reached the " << what;
    }
}

TEST_F(QueueEndToEnd, SourcesThatAllFailAreNotCalledUpdatedAndABrokenIconIsAskedForOncePerRefresh)
{
    // A first start without the network's answers: one repository answers 404 to everything,
    // the other refuses the connection.
    FixtureRepository broken(m_folder.path() / "broken");
    const std::string refused = "http://127.0.0.1:1/";
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        t.addOrUpdate(ZPRSource::newSourceWithLocation(broken.location()));
        t.addOrUpdate(ZPRSource::newSourceWithLocation(refused));
    }));
    TessalinePersistentPreferences::sharedInstance().setObject("OriginalCydiaSourcesIcons", true); // the default
    auto hud = tabs->hudView();

    for (size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        // The summary of the run before must be gone, or it would be taken for this one's.
        ASSERT_TRUE(ui::test::runUntil([&] { return hud->primaryLabel()->text() != "Refresh Complete"; }));
        ASSERT_TRUE(ZPRSources::sharedSources().refreshAllSources());
        ASSERT_TRUE(ui::test::runUntil([&] {
            return hud->primaryLabel()->text() == "Refresh Complete" && hud->secondaryLabel()->text().find("2 sources failed") != std::string::npos;
        }, 60)) << hud->secondaryLabel()->text() << " / " << hud->primaryLabel()->text();
        const std::string summary = hud->secondaryLabel()->text();
        EXPECT_EQ(summary.find("Updated"), std::string::npos) << summary;
        EXPECT_NE(summary.find(broken.location()), std::string::npos) << summary;
        EXPECT_NE(summary.find(refused), std::string::npos) << summary;

        // The sources screen asks for the icon on every drawing: the network is asked once, for
        // the drawings while the fetch runs and for those after it failed. A fetch is queued as
        // the drawing asks, and the server has heard it before the queue is empty again.
        for (int drawing = 0; drawing < 10; ++drawing)
            ZPIconProvider::sourceIconForLocation(broken.location());
        ASSERT_TRUE(ui::test::runUntil([&] { return ZPIconProvider::iconFetchQueue().operationCount() == 0 && broken.agentsFor("/CydiaIcon.png").size() >= run; }))
            << broken.agentsFor("/CydiaIcon.png").size();
        for (int drawing = 0; drawing < 10; ++drawing) {
            ZPIconProvider::sourceIconForLocation(broken.location());
            ASSERT_TRUE(runQueuedWork());
        }
        ASSERT_TRUE(ui::test::runUntil([] { return ZPIconProvider::iconFetchQueue().operationCount() == 0; }));
        EXPECT_EQ(broken.agentsFor("/CydiaIcon.png").size(), run) << "a failed icon was asked for again before the next refresh";
        ASSERT_TRUE(ui::test::runUntil([&] { return hud->presentationType() == ZPFloatingHudView::kQueueMode; }));
    }
}

// A respring, pressed on the console's action button or on the post-install card's "Respring
// now", runs the device root's command through the runner and says what came of it: a line on
// the console and an alert, whether the command succeeded, failed or hung. A root's command that
// never ends holds neither the window (it keeps drawing and answering while the command runs)
// nor the user: it is stopped at the respring's time limit, and the alert says so.
TEST_F(QueueEndToEnd, ARespringSaysThatItHappenedOrWhyItCouldNot)
{
    constexpr const char* kLimit = "4";
    ::setenv("TESSALINE_RESPRING_TIME_LIMIT", kLimit, 1);
    struct LimitReset {
        ~LimitReset() { ::unsetenv("TESSALINE_RESPRING_TIME_LIMIT"); }
    } limitReset;
    ASSERT_FALSE(ZPPostInstallActions::installDeviceRootCommands());
    // A stand-in a hostile or broken package left: it says that it started, then never ends.
    const std::string started = DeviceRoot::path("/var/tmp/sbreload-started");
    const std::string hanging = "#!/bin/sh\necho started > " + ZPCommandLine::shellQuoted(started) + "\nexec sleep 30\n";
    const std::string standIn = DeviceRoot::path("/usr/bin/sbreload");
    const std::string working = FileSystem::readFile(standIn).value_or("");
    ASSERT_FALSE(working.empty());
    // The prompts as the application shows them: the card and alerts on the top-most screen.
    auto topMost = [&] {
        std::shared_ptr<ui::ViewController> top = tabs;
        while (top->presentedViewController() && !top->presentedViewController()->isBeingDismissed())
            top = top->presentedViewController();
        return top;
    };
    std::shared_ptr<ErrorViewController> card;
    std::shared_ptr<ui::AlertController> alert;
    struct PresenterReset {
        ~PresenterReset() { UserPrompts::setPresenter({}); }
    } presenterReset;
    UserPrompts::setPresenter({
        .showCard = [&](const UserCardRequest& request) {
            card = ErrorViewController::make();
            card->showWithTitle(request.title, request.message, request.numberOfButtons, request.closeText, request.otherText, request.otherAction);
            topMost()->presentViewController(card, true);
        },
        .showAlert = [&](const UserAlertRequest& request) {
            alert = ui::AlertController::make(request.title, request.message);
            alert->addAction({ request.cancelText, ui::AlertActionStyle::Cancel, nullptr });
            topMost()->presentViewController(alert, true);
        },
    });
    struct Row {
        const char* name;
        bool fromConsole;
        std::string script; // the root's sbreload
        std::string said;
    };
    const std::vector<Row> rows {
        { "console, working", true, working, "The desktop shell was restarted." },
        { "console, failing", true, "#!/bin/sh\nexit 3\n", "The desktop shell could not be restarted: its command ended with status 3." },
        { "card, working", false, working, "The desktop shell was restarted." },
        { "card, failing", false, "#!/bin/sh\nexit 3\n", "The desktop shell could not be restarted: its command ended with status 3." },
        { "console, hanging", true, hanging,
            std::string("The desktop shell could not be restarted: its command did not finish within ") + kLimit + " seconds and was stopped." },
        { "card, hanging", false, hanging,
            std::string("The desktop shell could not be restarted: its command did not finish within ") + kLimit + " seconds and was stopped." },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(FileSystem::writeAtomically(standIn, row.script, 0755));
        std::filesystem::remove(ZPPostInstallActions::commandLogPath());
        std::filesystem::remove(started);
        alert.reset();
        card.reset();
        if (row.fromConsole) {
            console = std::make_shared<TasksVerboseViewController>();
            tabs->presentViewController(ui::NavigationController::withRoot(console), false);
            ZPVerboseLog::postActionButton("Respring");
            ASSERT_TRUE(ui::test::runUntil([&] { return console->actionButtonHeight() > 0; }));
            ASSERT_EQ(console->actionButton()->currentTitle(), "Respring");
            ui::test::tap(*console->actionButton());
        } else {
            ZPPostInstallActions::launchActions({ ZPPostInstallActions::kRespring }, true);
            ASSERT_TRUE(ui::test::runUntil([&] { return card && card->view()->isVisibleOnScreen(); }));
            ASSERT_EQ(card->otherButton()->currentTitle(), "Respring now");
            ui::test::tap(*card->otherButton());
        }
        if (row.script == hanging) {
            // The press came back while the command runs: nothing has told an outcome yet, and the
            // window's own timers keep firing while the root's command is known to be running.
            ASSERT_FALSE(alert) << "the press waited for the command";
            int ticks = 0;
            QTimer timer;
            QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
            timer.start(10);
            ASSERT_TRUE(ui::test::runUntil([&] { return FileSystem::exists(started); })) << "the stand-in never ran";
            const int ticksAtStart = ticks;
            ASSERT_TRUE(ui::test::runUntil([&] { return ticks >= ticksAtStart + 5 || alert; }));
            EXPECT_FALSE(alert) << "the window stood still while the command ran";
            if (row.fromConsole)
                EXPECT_FALSE(console->actionButton()->isEnabled()) << "a second press would start another respring";
        }
        ASSERT_TRUE(ui::test::runUntil([&] { return alert && alert->view()->isVisibleOnScreen(); })) << "nothing told the respring's outcome";
        EXPECT_EQ(alert->title(), "Respring");
        EXPECT_EQ(alert->message(), row.said);
        // The working stand-in recorded the call; the failing one ran in its place.
        const auto recorded = FileSystem::readFile(ZPPostInstallActions::commandLogPath()).value_or("");
        EXPECT_EQ(recorded, row.script == working ? "sbreload\n" : "");
        if (row.fromConsole) {
            EXPECT_TRUE(ui::test::runUntil([&] { return console->consoleText().find(row.said) != std::string::npos; })) << console->consoleText();
            EXPECT_TRUE(console->actionButton()->isEnabled());
            if (std::getenv("TESSALINE_SNAPSHOT_DIR"))
                ui::snapshot(*window->rootView(), std::string("respring-") + (row.script == working ? "done" : "failed") + ".png");
        }
        ui::test::tap(*alert->buttonForAction(0));
        ASSERT_TRUE(ui::test::runUntil([&] { return !alert->view()->isVisibleOnScreen(); }));
        if (row.fromConsole)
            closeConsole();
        ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));
    }
}

TEST_F(QueueEndToEnd, APackageWhoseScriptFailedSaysItNeedsRepairAndARepairClickFinishesIt)
{
    // The postinst fails until the marker exists inside the device root.
    const std::string marker = "/etc/flaky-may-start";
    repository->add({ .package = "flaky", .version = "1.0",
        .postinst = "if [ ! -e " + marker + " ]; then echo 'flaky is not ready'; exit 1; fi; echo 'flaky started'" });
    repository->publish(*store);
    openConsoleOnConfirm();
    ZPRPackages::sharedPackages().setPackage("flaky", true, std::nullopt, ZPQueueOperationInstall);
    auto queue = openQueue();
    ASSERT_TRUE(queue);
    confirmAndWait(*queue);
    EXPECT_EQ(lastInstallStatus(), "Queue Completed with errors!");
    EXPECT_EQ(versionOnRoot("flaky"), "1.0 install ok half-configured");
    closeConsole();

    // Its page says so in words and offers the repair.
    auto details = openDetails("flaky");
    ASSERT_TRUE(details);
    ASSERT_TRUE(ui::test::runUntil([&] { return !details->repairLbl()->isHidden(); })) << "the page shows the package as cleanly installed";
    EXPECT_EQ(details->repairLbl()->text(), "Needs repair");
    EXPECT_FALSE(details->repairBtn()->isHidden());
    EXPECT_EQ(details->repairBtn()->currentTitle(), "Repair");
    EXPECT_TRUE(details->repairBtn()->isEnabled());
    EXPECT_TRUE(ui::snapshot(*window->rootView(), "details-needs-repair.png"));

    // So does its row in the list of installed packages, without the installed mark.
    auto showInstalledRow = [&]() -> std::shared_ptr<PackageCell> {
        auto list = std::make_shared<PackagesTableViewController>();
        list->setCategory(kCategorySpecial_InstalledPackages);
        list->setTitle(PackagesTableViewController::titleForCategory(kCategorySpecial_InstalledPackages));
        auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->selectedViewController());
        navigation->pushViewController(list, false);
        // The list fills from the store as it appears.
        std::shared_ptr<PackageCell> found;
        const bool listed = ui::test::runUntil([&] {
            for (long section = 0; section < list->numberOfSectionsInTableView(*list->tableView()) && !found; ++section)
                for (long row = 0; row < list->numberOfRowsInSection(*list->tableView(), section); ++row)
                    if (auto cell = std::dynamic_pointer_cast<PackageCell>(list->tableView()->cellForRowAtIndexPath({ section, row }));
                        cell && cell->packageIdentifier() == "flaky")
                        found = cell;
            return found != nullptr;
        });
        EXPECT_TRUE(listed) << "the list never showed the package";
        navigation->popViewControllerAnimated(false);
        return found;
    };
    auto row = showInstalledRow();
    ASSERT_TRUE(row) << "the package is not listed as installed";
    EXPECT_EQ(row->subinfoLbl()->text(), "Needs repair");
    EXPECT_NE(row->queueingIconName(), "installed");

    // The user makes the script able to run and presses Repair: dpkg finishes the package, the
    // console shows its run, and the page and the row say it is installed.
    ASSERT_TRUE(FileSystem::createDirectories(DeviceRoot::path("/etc")));
    ASSERT_FALSE(FileSystem::writeAtomically(DeviceRoot::path(marker), "ready\n"));
    ui::test::tap(*details->repairBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return console != nullptr; })) << "the console was not asked for";
    ASSERT_TRUE(ui::test::runUntil([&] { return !notifications(ZPPipelineTaskFinishedNotification, "Repair-").empty(); }, 120))
        << console->consoleText();
    EXPECT_TRUE(notifications(ZPPipelineTaskFinishedNotification, "Repair-").back().userInfo.at(ZPPipelineUserInfoSuccess).boolValue())
        << console->consoleText();
    ASSERT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }, 60));
    EXPECT_EQ(versionOnRoot("flaky"), "1.0 install ok installed");
    ASSERT_TRUE(ui::test::runUntil([&] { return console->consoleText().find("flaky started") != std::string::npos; })) << console->consoleText();
    closeConsole();
    EXPECT_TRUE(ui::test::runUntil([&] { return details->repairLbl()->isHidden() && details->repairBtn()->isHidden(); }))
        << "the page still asks for a repair";
    EXPECT_EQ(details->getBtn()->currentTitle(), "UNINSTALL");
    row = showInstalledRow();
    ASSERT_TRUE(row);
    EXPECT_NE(row->subinfoLbl()->text(), "Needs repair");
    EXPECT_EQ(row->queueingIconName(), "installed");
}

TEST_F(QueueEndToEnd, AptsReportThatDpkgFailedShowsAsItsOwnErrorNotAsTheLastPackagesLine)
{
    // dpkg fails on one package's script and goes on to set up another before apt reports it.
    repository->add({ .package = "broken", .version = "1.0", .postinst = "exit 1" });
    repository->publish(*store);
    openConsoleOnConfirm();
    ZPRPackages::sharedPackages().setPackage("broken", true, std::nullopt, ZPQueueOperationInstall);
    ZPRPackages::sharedPackages().setPackage("a", true, std::nullopt, ZPQueueOperationInstall);
    auto screen = openQueue();
    ASSERT_TRUE(screen);
    confirmAndWait(*screen);
    ASSERT_EQ(lastInstallStatus(), "Queue Completed with errors!");
    const std::string text = console->consoleText();
    const std::string report = "Sub-process /usr/bin/dpkg returned an error code (1)";
    ASSERT_NE(text.find(report), std::string::npos) << text;
    EXPECT_EQ(text.find(": E: " + report), std::string::npos) << "apt's own error is put in a package's mouth:\n" << text;
    const auto red = ui::Color::rgb(1.0, 0.231, 0.188);
    bool shownAsError = false;
    for (const auto& run : console->runs())
        if (run.text.find(report) != std::string::npos)
            shownAsError = run.color == red && run.text.find("E: " + report) == std::string::npos;
    EXPECT_TRUE(shownAsError) << "apt's error is not shown as an error:\n" << text;
}

TEST_F(QueueEndToEnd, ADownloadCancelledFromTheTaskListIsNoErrorToReport)
{
    // A server that takes the archive's request and never answers, until the test ends.
    std::atomic<bool> release { false };
    RawHTTPServer hanging([&](const std::string&) {
        for (int i = 0; i < 1200 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } releaseAtEnd { release };
    repository->add({ .package = "slow", .version = "1.0" });
    repository->publish(*store);
    auto slow = ZPRPackages::sharedPackages().packageWithIdentifier("slow");
    ASSERT_TRUE(slow);
    slow->location = hanging.url("/slow.deb");
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(*slow); }));
    ZPRPackages::sharedPackages().setPackage("slow", true, std::nullopt, ZPQueueOperationInstall);
    auto screen = openQueue();
    ASSERT_TRUE(screen);
    ui::test::tap(*screen->confirmBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return !hanging.requests().empty(); }, 60)) << "the download never started";
    ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));

    // The task list, as the floating indicator opens it; the row goes as a person takes it out.
    auto list = std::make_shared<TasksViewController>();
    list->setShownFromGesture(true);
    tabs->presentViewController(ui::NavigationController::withRoot(list), false);
    ASSERT_TRUE(ui::test::runUntil([&] { return list->tasksTableView()->numberOfRowsInSection(0) == 1; }));
    const auto pending = ZPPipelineManager::sharedManager().tasksArray();
    ASSERT_EQ(pending.size(), 1u);
    const std::shared_ptr<ZPTask> download = pending[0];
    // The ends told of this download task (not of one an earlier test left behind).
    auto finishedOfDownload = [&] {
        auto finished = notifications(ZPPipelineTaskFinishedNotification, "Download-slow");
        std::erase_if(finished, [&](const Notification& note) {
            const auto* task = note.objectAs<std::shared_ptr<ZPTask>>();
            return !task || *task != download;
        });
        return finished;
    };
    auto& table = *list->tasksTableView();
    ASSERT_TRUE(swipeRow(table, { 0, 0 }));
    ASSERT_EQ(table.swipeActionButtons().size(), 1u);
    ASSERT_TRUE(clickOnScreen(*table.swipeActionButtons()[0]));
    // The task leaves the pipeline's list before its end is told on the main thread (whoever
    // hears the end then reads the list without it): the end is waited for itself.
    ASSERT_TRUE(ui::test::runUntil([&] { return !finishedOfDownload().empty(); }, 30)) << "the cancelled download never ended";
    ASSERT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }, 30));
    ASSERT_TRUE(runQueuedWork());

    const auto finished = finishedOfDownload();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].userInfo.at(ZPPipelineUserInfoSuccess).boolValue()) << "the user's own cancel is reported as a failure";
    EXPECT_TRUE(finished[0].userInfo.at(ZPPipelineUserInfoError).isNull());
    EXPECT_TRUE(notifications(ZPPipelineTaskQueuedNotification, "Install-").empty()) << "an install started without the archive";
    tabs->dismissViewControllerAnimated(false);
}

TEST_F(QueueEndToEnd, ConfirmSaysItWaitsOnAPendingDownloadInsteadOfIgnoringThePress)
{
    std::atomic<bool> release { false };
    RawHTTPServer hanging([&](const std::string&) {
        for (int i = 0; i < 1200 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } releaseAtEnd { release };
    repository->add({ .package = "slow", .version = "1.0" });
    repository->publish(*store);
    auto slow = ZPRPackages::sharedPackages().packageWithIdentifier("slow");
    ASSERT_TRUE(slow);
    slow->location = hanging.url("/slow.deb");
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(*slow); }));
    ZPRPackages::sharedPackages().setPackage("slow", true, std::nullopt, ZPQueueOperationInstall);
    {
        auto screen = openQueue();
        ASSERT_TRUE(screen);
        ui::test::tap(*screen->confirmBtn());
    }
    ASSERT_TRUE(ui::test::runUntil([&] { return !hanging.requests().empty(); }, 60)) << "the download never started";
    ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));

    // The confirmed queue's marks are cleared in the background once its work started: the next
    // package is queued after that, as a person does.
    ASSERT_TRUE(ui::test::runUntil([] { return !ZPRPackages::sharedPackages().packageWithIdentifier("slow")->isInTheQueue.value_or(false); }, 60));
    // The user queues another package while the download hangs and opens the queue.
    ZPRPackages::sharedPackages().setPackage("b", true, std::nullopt, ZPQueueOperationInstall);
    auto screen = openQueue();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->confirmBtn()->currentTitle(), "Waiting On (1) Tasks");
    EXPECT_FALSE(screen->confirmBtn()->isEnabled()) << "Confirm offers a press that starts nothing";

    // The download gives up; Confirm is offered again and installs the queue.
    release = true;
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->confirmBtn()->isEnabled(); }, 60)) << screen->confirmBtn()->currentTitle();
    EXPECT_EQ(screen->confirmBtn()->currentTitle(), "Confirm");
    confirmAndWait(*screen);
    EXPECT_EQ(versionOnRoot("b"), "1.0 install ok installed");
}
