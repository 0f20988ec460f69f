#include "shell/tabbar/ZPTabBarController.h"

#include "app/queue/PackagesConfirmationViewController.h"
#include "app/queue/TasksVerboseViewController.h"
#include "app/queue/TasksViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "shell/tabbar/PlaceholderViewController.h"
#include "shell/tabbar/ZPFloatingHudView.h"
#include "kit/theme/ZPPaletteManager.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "browse/CategoriesTableViewController.h"
#include "browse/FeaturedViewController.h"
#include "browse/SearchViewController.h"
#include "database/model/ZPRPackage.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/refresh/ZPSourceRefresh.h"
#include "database/model/ZPRSource.h"
#include "platform/NotificationCenter.h"
#include "manage/ChangesViewController.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/ScrollView.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include "database/packages/ZPRPackages.h"

// Outside any namespace, as Qt's resource initialisation asks.
static void initializeIconResources()
{
    Q_INIT_RESOURCE(icons);
}

namespace tessaline {

namespace {
// Between the end of a list scrolled to the bottom and the floating indicator.
constexpr double kRoomAboveIndicator = 8;
} // namespace

void ZPTabBarController::loadIconResources()
{
    static const bool loaded = (initializeIconResources(), true);
    (void)loaded;
}

namespace {
double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void onMainThread(Block block)
{
    if (Dispatch::isMainThread())
        block();
    else
        Dispatch::main().async(std::move(block));
}
} // namespace

// Lives as long as the observers that point at it; touched on the main thread only.
struct ZPTabBarController::State {
    double startTime = -1.0;
    // Each run and each delayed reset carries a generation: a reset scheduled for an older
    // generation finds a newer run and leaves it alone.
    std::uint64_t generation = 0;
    // The last count seen was 0: the run's summary is shown until the reset.
    bool runEnded = false;
    // The manager's count of runs started when the indicator last looked: a higher one means a
    // run began since, even when it already ended before its reports were handled here.
    std::uint64_t runsSeen = 0;
    std::optional<Results<ZPRPackage>> queuedPackages;
    // The counts of queued packages asked for so far: only the last one asked for is shown.
    std::atomic<std::uint64_t> queueCountsAsked { 0 };
    // The last count shown, shown again at once whenever the indicator comes back to the queue.
    std::size_t lastQueueCount = 0;
    NotificationToken notification;
    int refreshObserver = 0;
    std::uint64_t styleObserver = 0;
    NotificationCenter::Token finishedObserver = 0;
    NotificationCenter::Token laidOutObserver = 0;
    // The sources of this run whose refresh failed (by name), and the run's length once it ended.
    std::vector<std::string> failedSources;
    double elapsed = 0;
};

std::shared_ptr<ZPTabBarController> ZPTabBarController::make()
{
    struct Tab {
        const char* title;
        const char* text;
        const char* icon;
    };
    static const Tab tabs[] = {
        { "Featured", "Featured packages appear here.", ":/icons/tab-featured.svg" },
        { "Categories", "Categories of the sources appear here.", ":/icons/tab-categories.svg" },
        { "Changes", "Recent changes and updates appear here.", ":/icons/tab-changes.svg" },
        { "Manage", "Sources and installed packages appear here.", ":/icons/tab-manage.svg" },
        { "Search", "Search for packages and developers here.", ":/icons/tab-search.svg" },
    };
    loadIconResources();
    auto controller = std::make_shared<ZPTabBarController>();
    std::vector<std::shared_ptr<ui::ViewController>> controllers;
    int tag = 0;
    for (const auto& tab : tabs) {
        std::shared_ptr<ui::ViewController> screen;
        if (size_t(tag) == kFeaturedTab)
            screen = std::make_shared<FeaturedViewController>();
        else if (size_t(tag) == kCategoriesTab)
            screen = std::make_shared<CategoriesTableViewController>();
        else if (size_t(tag) == kChangesTab)
            screen = std::make_shared<ChangesViewController>();
        else if (size_t(tag) == kSearchTab)
            screen = std::make_shared<SearchViewController>();
        else
            screen = std::make_shared<PlaceholderViewController>(tab.title, tab.text);
        auto navigation = ui::NavigationController::withRoot(screen);
        navigation->tabBarItem().title = tab.title;
        navigation->tabBarItem().tag = tag++;
        navigation->tabBarItem().image = ui::Image::imageWithSVG(tab.icon, { 24, 24 });
        controllers.push_back(navigation);
    }
    controller->setViewControllers(controllers);
    return controller;
}

ZPTabBarController::ZPTabBarController()
    : m_state(std::make_shared<State>())
{
}

ZPTabBarController::~ZPTabBarController()
{
    if (m_state->refreshObserver)
        ZPPipelineManager::sharedManager().removeSourceRefreshCountObserver(m_state->refreshObserver);
    if (m_state->styleObserver)
        ZPPaletteManager::sharedPaletteManager().removeActiveStyleObserver(m_state->styleObserver);
    if (m_state->finishedObserver)
        NotificationCenter::defaultCenter().removeObserver(m_state->finishedObserver);
    if (m_state->laidOutObserver)
        NotificationCenter::defaultCenter().removeObserver(m_state->laidOutObserver);
}

void ZPTabBarController::leaveRoomUnderLists()
{
    auto shown = selectedViewController();
    if (!m_hudView || !shown || !shown->isViewLoaded())
        return;
    // Room for the indicator whether it shows now or not: it comes and goes with the queue,
    // and the end of a list should not jump when it does.
    const double top = m_hudView->frameInWindow().y;
    std::function<void(const std::shared_ptr<ui::View>&)> visit = [&](const std::shared_ptr<ui::View>& view) {
        if (auto scroll = std::dynamic_pointer_cast<ui::ScrollView>(view); scroll && scroll->isScrollEnabled()) {
            const double below = scroll->frameInWindow().maxY() - top;
            auto inset = scroll->contentInset();
            if (below > 0 && inset.bottom < below + kRoomAboveIndicator) {
                inset.bottom = below + kRoomAboveIndicator;
                scroll->setContentInset(inset);
            }
            return;
        }
        for (const auto& subview : view->subviews())
            visit(subview);
    };
    visit(shown->view());
}

void ZPTabBarController::viewDidLoad()
{
    TabBarController::viewDidLoad();
    m_state->startTime = -1.0;

    auto self = std::static_pointer_cast<ZPTabBarController>(shared_from_this());
    std::weak_ptr<ZPTabBarController> weak = self;
    m_hudView = ZPFloatingHudView::withDelegate(self);
    auto root = view();
    auto bar = tabBar();
    m_hudView->anchorToView(root, [weakBar = std::weak_ptr<ui::TabBar>(bar)] {
        auto tabBar = weakBar.lock();
        return tabBar ? tabBar->frame().y : 0.0;
    });
    m_hudView->setHidden(true);
    // The base lays out the tabs; the indicator follows and stays above the selected screen.
    auto baseLayout = root->layoutHandler;
    root->layoutHandler = [baseLayout, weak] {
        if (baseLayout)
            baseLayout();
        if (auto controller = weak.lock()) {
            controller->m_hudView->layoutInContainer();
            if (auto container = controller->m_hudView->superview())
                container->bringSubviewToFront(controller->m_hudView);
            controller->leaveRoomUnderLists();
        }
    };
    didSelect = weakly(weak, [](ZPTabBarController& controller, size_t) {
        controller.view()->setNeedsLayout();
    });

    observeQueue();

    // A themed screen laid out in one of the tabs: its lists leave room for the indicator.
    const ui::ViewController* identity = this;
    m_state->laidOutObserver = NotificationCenter::defaultCenter().addObserver(ZPScreenLaidOutInTabNotification, [weak, identity](const Notification& notification) {
        const auto* tabs = notification.objectAs<const ui::ViewController*>();
        if (!tabs || *tabs != identity)
            return;
        if (auto controller = weak.lock())
            controller->leaveRoomUnderLists();
    });

    // Counts arrive on the pipeline's threads; the indicator's state is only touched on the
    // main queue so that a run's start, its counts and its reset stay in order.
    m_state->runsSeen = ZPPipelineManager::sharedManager().sourceRefreshProgress().runsStarted;
    m_state->refreshObserver = ZPPipelineManager::sharedManager().addSourceRefreshCountObserver([weak](unsigned) {
        Dispatch::main().async(weakCall(weak, &ZPTabBarController::refreshCountChanged));
    });
    // A refresh ends "successfully" also when its source failed (the source carries the error):
    // the summary counts what the source records say.
    m_state->finishedObserver = NotificationCenter::defaultCenter().addObserver(ZPPipelineTaskFinishedNotification, [weak](const Notification& notification) {
        const auto pipeline = notification.userInfo.find(ZPPipelineUserInfoPipelineID);
        if (pipeline == notification.userInfo.end() || pipeline->second.stringValue() != ZPPipelineSourceRefresh)
            return;
        const auto success = notification.userInfo.find(ZPPipelineUserInfoSuccess);
        bool failed = success == notification.userInfo.end() || !success->second.boolValue();
        std::string name;
        const auto* task = std::any_cast<std::shared_ptr<ZPTask>>(&notification.object);
        if (auto refresh = task ? std::dynamic_pointer_cast<ZPSourceRefresh>(*task) : nullptr) {
            name = refresh->taskLocalizedObjectName();
            if (auto source = ZPRSource::objectForPrimaryKey(Value(refresh->sourceLocation())))
                failed = failed || source->hasErrors.value_or(false);
        }
        if (!failed)
            return;
        onMainThread(weakly(weak, [name](ZPTabBarController& controller) {
            controller.refreshFailed(name);
        }));
    });
    m_state->styleObserver = ZPPaletteManager::sharedPaletteManager().observeActiveStyle([weak](std::uint64_t) {
        onMainThread(weakly(weak, [](ZPTabBarController& controller) {
            controller.m_hudView->updatePalette();
        }));
    });
}

void ZPTabBarController::refreshFailed(const std::string& name)
{
    auto& state = *m_state;
    state.failedSources.push_back(name);
    // The run's end may already be shown: its summary takes the late report in.
    if (state.runEnded)
        showRefreshSummary();
}

void ZPTabBarController::showRefreshSummary()
{
    const auto& state = *m_state;
    const long total = static_cast<long>(m_hudView->progressTotal());
    const long failed = std::min(total, static_cast<long>(state.failedSources.size()));
    char summary[160];
    std::string text;
    if (failed == 0) {
        std::snprintf(summary, sizeof summary, "Updated %ld sources in %.2f secconds", total, state.elapsed);
        text = summary;
    } else if (failed < total) {
        std::snprintf(summary, sizeof summary, "Updated %ld sources in %.2f secconds, %ld failed", total - failed, state.elapsed, failed);
        text = summary;
    } else {
        std::snprintf(summary, sizeof summary, failed == 1 ? "%ld source failed to refresh: " : "%ld sources failed to refresh: ", failed);
        text = summary;
        for (size_t i = 0; i < state.failedSources.size(); ++i)
            text += (i ? ", " : "") + state.failedSources[i];
    }
    m_hudView->setSecondaryText(text);
}

void ZPTabBarController::refreshCountChanged()
{
    // The count is read here rather than taken from the report: reports queued before this one
    // ran may be stale, the manager's count is not. A whole run can start and end on the
    // pipeline's threads before its first report is handled; the runs counter still tells of it.
    const auto progress = ZPPipelineManager::sharedManager().sourceRefreshProgress();
    const unsigned count = progress.running;
    auto& state = *m_state;
    const bool unseenRun = progress.runsStarted != state.runsSeen;
    state.runsSeen = progress.runsStarted;
    // No run, or its end is already shown (several reports can read the same final count).
    if (count == 0 && !unseenRun && (state.startTime < 0 || state.runEnded))
        return;
    if (state.startTime < 0 || state.runEnded) {
        // A new run, also when the previous one's summary is still shown: its own clock and
        // total (else it starts part-filled and reports the largest run ever), and the reset
        // still pending for the previous run no longer applies.
        if (state.runEnded)
            state.failedSources.clear(); // the previous run's, whose summary was still shown
        state.startTime = monotonicSeconds();
        m_hudView->setProgressTotal(0);
    }
    state.runEnded = count == 0;
    ++state.generation;
    // The run's size is every refresh queued in it, also those that ended unseen.
    if (progress.queuedInRun > m_hudView->progressTotal())
        m_hudView->setProgressTotal(progress.queuedInRun);
    m_hudView->setPresentationType(ZPFloatingHudView::kTasksMode);
    m_hudView->setItemCount(count);
    if (count != 0)
        return;
    state.elapsed = monotonicSeconds() - state.startTime;
    showRefreshSummary();
    std::weak_ptr<ZPTabBarController> weak = std::static_pointer_cast<ZPTabBarController>(shared_from_this());
    const auto generation = state.generation;
    Dispatch::main().asyncAfter(3.0, weakly(weak, [generation](ZPTabBarController& controller) {
        if (controller.m_state->generation != generation)
            return;
        // Refreshes queued since the summary keep the tasks mode; their own end resets it.
        if (ZPPipelineManager::sharedManager().sourceRefreshCount() != 0)
            return;
        controller.m_hudView->setPresentationType(ZPFloatingHudView::kQueueMode);
        // A failure reported before the run was seen to start still belongs to it: the list
        // is emptied only once the run's summary is gone.
        controller.m_state->failedSources.clear();
        controller.m_state->startTime = -1.0;
        controller.m_state->runEnded = false;
        controller.updateQueueCount();
    }));
}

void ZPTabBarController::viewDidAppear(bool animated)
{
    TabBarController::viewDidAppear(animated);
    observeQueue();
    updateQueueCount();
}

void ZPTabBarController::observeQueue()
{
    // The window's root loads before start-up opens the database; the live query waits for it.
    if (m_state->queuedPackages || !ObjectStore::defaultStore())
        return;
    std::weak_ptr<ZPTabBarController> weak = std::static_pointer_cast<ZPTabBarController>(shared_from_this());
    m_state->queuedPackages = ZPRPackages::sharedPackages().queuedPackages();
    m_state->notification = m_state->queuedPackages->addNotificationBlock([weak](const Results<ZPRPackage>&, const ResultsChange& change) {
        if (change.error)
            return;
        if (auto controller = weak.lock())
            controller->updateQueueCount();
    });
}

void ZPTabBarController::updateQueueCount()
{
    if (!m_hudView || m_hudView->presentationType() != ZPFloatingHudView::kQueueMode)
        return;
    observeQueue();
    // Counting reads through every package (no index holds the queue's flag), which over a large
    // store takes a good part of a second: a background thread counts, so that neither the
    // window's first frame nor the main thread's work after each write of packages waits for
    // it. Of counts that overlap only the last one asked for is shown, and only while the
    // indicator still shows the queue. Until it comes, the indicator shows the last count.
    m_hudView->setItemCount(m_state->lastQueueCount);
    const std::uint64_t asked = ++m_state->queueCountsAsked;
    std::weak_ptr<ZPTabBarController> weak = std::static_pointer_cast<ZPTabBarController>(shared_from_this());
    performOnBackgroundThread([weak, queued = m_state->queuedPackages, asked] {
        const std::size_t count = queued ? queued->count() : 0;
        performOnMainThread([weak, asked, count] {
            auto self = weak.lock();
            if (!self || !self->m_hudView || self->m_state->queueCountsAsked != asked || self->m_hudView->presentationType() != ZPFloatingHudView::kQueueMode)
                return;
            self->m_state->lastQueueCount = count;
            self->m_hudView->setItemCount(count);
        });
    });
}

void ZPTabBarController::presentQueue()
{
    std::weak_ptr<ZPTabBarController> weak = std::static_pointer_cast<ZPTabBarController>(shared_from_this());
    onMainThread(weakly(weak, [](ZPTabBarController& controller) {
        auto navigation = ui::NavigationController::withRoot(std::make_shared<PackagesConfirmationViewController>());
        controller.presentViewController(navigation, true);
    }));
}

void ZPTabBarController::presentTasks()
{
    std::weak_ptr<ZPTabBarController> weak = std::static_pointer_cast<ZPTabBarController>(shared_from_this());
    onMainThread(weakly(weak, [](ZPTabBarController& controller) {
        std::shared_ptr<ui::ViewController> screen;
        if (TessalinePersistentPreferences::sharedInstance().boolForKey("ShowVerboseUI")) {
            screen = std::make_shared<TasksVerboseViewController>();
        } else {
            auto tasks = std::make_shared<TasksViewController>();
            tasks->setShownFromGesture(true);
            screen = tasks;
        }
        controller.presentViewController(ui::NavigationController::withRoot(screen), true);
    }));
}

void ZPTabBarController::setUpdateBadge(std::uint64_t count)
{
    setUpdateBadgeValue(count == 0 ? std::nullopt : std::optional<std::string>(std::to_string(count)));
}

void ZPTabBarController::setUpdateBadgeValue(const std::optional<std::string>& badge)
{
    auto& controllers = viewControllers();
    if (kChangesTab >= controllers.size())
        return;
    auto& item = controllers[kChangesTab]->tabBarItem();
    if (badge && !badge->empty())
        item.badgeValue = badge;
    else
        item.badgeValue.reset();
    updateTabBar();
}

} // namespace tessaline
