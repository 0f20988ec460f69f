/*
 * Queues tasks, keeps the list for the task screens and turns reports into notifications and
 * follow-up work. queueTask adds a task to the operation queue and the list; the task leaves
 * through taskDone or, if it never reported, through taskEndedWithoutReport, and a source refresh
 * lowers the refresh count once whichever way it takes. When taskDone finds the list empty, it may
 * queue the cache rebuild and launch the post-install actions. m_mutex guards the shared state and
 * is released before hooks, observers and notifications are called, so these can call back into
 * the manager.
 */
#include "engine/pipeline/ZPPipelineManager.h"

#include <atomic>

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <algorithm>

namespace tessaline {

namespace {
constexpr int kMaximumConcurrentTasks = 15;

Dictionary identifiersOf(ZPTask& task)
{
    return Dictionary {
        { ZPPipelineUserInfoTaskID, task.taskID() },
        { ZPPipelineUserInfoPipelineID, task.pipelineID() },
    };
}
} // namespace

ZPPipelineManager& ZPPipelineManager::sharedManager()
{
    // Lives for the whole process: tasks may still report while static objects are destroyed.
    static ZPPipelineManager* manager = new ZPPipelineManager;
    return *manager;
}

ZPPipelineManager::ZPPipelineManager()
    : m_queue(kMaximumConcurrentTasks, DispatchPriority::Low)
{
    m_observerToken = NotificationCenter::defaultCenter().addObserver(ZPChangeShowPIAAlertStatusNotification, this,
        [this](const Notification& notification) {
            // A notification without "showPIAAlertStatus" counts as true.
            setShowPIAAlert(notification.userInfo.count("showPIAAlertStatus")
                    ? notification.userInfo.at("showPIAAlertStatus").boolValue()
                    : true);
        });
}

ZPPipelineManager::~ZPPipelineManager()
{
    NotificationCenter::defaultCenter().removeObserver(m_observerToken);
}

void ZPPipelineManager::setHooks(Hooks hooks)
{
    std::lock_guard lock(m_mutex);
    m_hooks = std::move(hooks);
}

bool ZPPipelineManager::addBackgroundOperation(OperationQueue& queue, const std::shared_ptr<Operation>& operation)
{
    // The phone could refuse a background task; a desktop process always runs to the end, so
    // there is no expiry to cancel operations on and nothing to end afterwards.
    queue.addOperation(operation);
    return true;
}

void ZPPipelineManager::queueTask(const std::shared_ptr<ZPTask>& task)
{
    if (!task)
        return;
    const std::string taskID = task->taskID();
    std::function<void()> disableIdleTimer;
    std::optional<unsigned> newCount;
    {
        // The look-up and the adding are one step, so two threads queueing one identifier
        // cannot both get through.
        std::lock_guard lock(m_mutex);
        if (m_queue.operationWithIdentifier(taskID)) {
            ZPLog("ZPPipelineManager: task %s is already in the pipeline, ignoring.", taskID.c_str());
            return;
        }
        disableIdleTimer = m_hooks.disableIdleTimer;
        if (task->pipelineID() == ZPPipelineSourceRefresh) {
            // A count of 0 means that a new run begins. Three refreshes queued from idle give one
            // more run, 3 in the run and a count of 3; after one ends, a fourth makes the count 3
            // again and 4 in the same run.
            if (m_sourceRefreshCount == 0) {
                ++m_sourceRefreshRuns;
                m_sourceRefreshesInRun = 0;
            }
            ++m_sourceRefreshesInRun;
            newCount = ++m_sourceRefreshCount;
        }
        // Listed before it can run: a task that ends at once must find itself in the list to
        // leave it, or it would stay listed for ever.
        if (task->isListedInTaskScreens())
            m_tasks.push_back(task);
        // A task cancelled before it started never runs and never reports: its place in the
        // list and in the refresh count must still be given up, or "source.ops.done" never comes.
        std::weak_ptr<ZPTask> weak = task;
        // The block is stored in the task, so a strong pointer in it would make the task keep
        // itself alive.
        task->setCompletionBlock([this, weak] {
            if (auto ended = weak.lock(); ended && !ended->m_reportedDone)
                taskEndedWithoutReport(ended);
        });
        addBackgroundOperation(m_queue, task);
    }
    if (disableIdleTimer)
        performOnMainThread(disableIdleTimer);
    if (newCount)
        notifySourceRefreshCount(*newCount);
    NotificationCenter::defaultCenter().post(ZPPipelineTaskQueuedNotification, task, identifiersOf(*task));
}

void ZPPipelineManager::taskDoneWithSuccess(ZPTask& task)
{
    taskDone(task, true, std::nullopt);
}

void ZPPipelineManager::taskDoneWithError(ZPTask& task, std::optional<ZPError> error)
{
    // Every failure is an error of its own, even one that reads like the last (a retried queue,
    // a source refreshed twice while offline): its number tells the reports apart.
    static std::atomic<std::int64_t> reports { 0 };
    // An error that already carries a number keeps it; the others get 1, 2, 3 and so on for the
    // life of the process.
    if (error && !error->userInfo.contains(ZPErrorReportNumberKey))
        error->userInfo[ZPErrorReportNumberKey] = ++reports;
    taskDone(task, false, std::move(error));
}

void ZPPipelineManager::taskDone(ZPTask& task, bool success, std::optional<ZPError> error)
{
    auto shared = task.sharedTask();
    Hooks hooks;
    {
        std::lock_guard lock(m_mutex);
        hooks = m_hooks;
    }

    std::vector<std::string> actions;
    if (hooks.postInstallActionsForTask)
        actions = hooks.postInstallActionsForTask(shared);

    {
        std::lock_guard lock(m_mutex);
        // m_pia is a set, so an action asked for by several tasks is kept once. Erasing a task
        // that is not listed does nothing, so a second report leaves the list as it is.
        m_pia.insert(actions.begin(), actions.end());
        std::erase(m_tasks, shared);
    }
    // Only the first report of a task counts.
    if (task.pipelineID() == ZPPipelineSourceRefresh && !task.m_reportedDone.exchange(true))
        lowerSourceRefreshCount(hooks);
    task.m_reportedDone = true;

    Dictionary userInfo = identifiersOf(task);
    userInfo[ZPPipelineUserInfoError] = error ? Value::fromObject(*error) : Value();
    userInfo[ZPPipelineUserInfoSuccess] = success;
    const std::string taskID = task.taskID();
    // The finish goes out only while an operation with this identifier is in the queue, so a task
    // has to report before it completes. It is posted before m_tasks is checked: a listed task
    // that a handler queues during the call puts off the steps below.
    for (auto& operation : m_queue.operations()) {
        if (operation->operationIdentifier() == taskID)
            NotificationCenter::defaultCenter().postOnMainAndWait(Notification { ZPPipelineTaskFinishedNotification, shared, userInfo });
    }

    bool queueCacheTask = false;
    bool launchPIA = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_tasks.empty()) {
            // The flag is cleared under the same lock that reads it, so two tasks ending together
            // queue one rebuild. Without a makeCacheUpdateTask hook it stays set.
            queueCacheTask = m_launchCacheRebuild && hooks.makeCacheUpdateTask;
            if (queueCacheTask)
                m_launchCacheRebuild = false;
            launchPIA = !m_pia.empty();
        }
    }
    if (queueCacheTask)
        queueTask(hooks.makeCacheUpdateTask());
    if (launchPIA && hooks.launchPostInstallActions)
        hooks.launchPostInstallActions();
}

void ZPPipelineManager::lowerSourceRefreshCount(const Hooks& hooks)
{
    bool refreshesEnded = false;
    unsigned newCount = 0;
    {
        std::lock_guard lock(m_mutex);
        // The test keeps the unsigned count from wrapping below 0. With 2 refreshes left, the
        // first end sends 1 to the observers; the second sends 0, then calls the hook and last
        // posts the completion notification.
        if (m_sourceRefreshCount > 0)
            --m_sourceRefreshCount;
        newCount = m_sourceRefreshCount;
        refreshesEnded = m_sourceRefreshCount == 0;
    }
    notifySourceRefreshCount(newCount);
    if (refreshesEnded) {
        if (hooks.sourceRefreshesEnded)
            hooks.sourceRefreshesEnded();
        NotificationCenter::defaultCenter().postOnMain(Notification { ZPPipelineSourceRefreshComplete, {}, {} });
    }
}

void ZPPipelineManager::taskEndedWithoutReport(const std::shared_ptr<ZPTask>& task)
{
    // For a source refresh the exchange settles a race with taskDone: whichever sets
    // m_reportedDone first lowers the count, and the other leaves it.
    if (task->m_reportedDone.exchange(true))
        return;
    Hooks hooks;
    {
        std::lock_guard lock(m_mutex);
        hooks = m_hooks;
        std::erase(m_tasks, task);
    }
    if (task->pipelineID() == ZPPipelineSourceRefresh)
        lowerSourceRefreshCount(hooks);
}

void ZPPipelineManager::taskProgressChanged(ZPTask& task)
{
    Dictionary userInfo = identifiersOf(task);
    userInfo[ZPPipelineUserInfoProgress] = task.taskProgress();
    NotificationCenter::defaultCenter().postOnMain(Notification { ZPPipelineTaskProgressNotification, task.sharedTask(), userInfo });
}

void ZPPipelineManager::taskStatusChanged(ZPTask& task)
{
    Dictionary userInfo = identifiersOf(task);
    // A task that overrides taskDescription, as the setup backup does, sends its fixed text here
    // and not its current step.
    userInfo[ZPPipelineUserInfoStatus] = task.taskDescription();
    NotificationCenter::defaultCenter().postOnMain(Notification { ZPPipelineTaskStatusNotification, task.sharedTask(), userInfo });
}

void ZPPipelineManager::cancelAllTasksAndDontNotify()
{
    // Called without the lock, because the completion blocks set in queueTask may take it. The
    // refresh count is not reset here; it goes down through those blocks or the tasks' own
    // reports.
    m_queue.cancelAllOperations();
    std::lock_guard lock(m_mutex);
    m_tasks.clear();
}

bool ZPPipelineManager::hasTaskWithIdentifier(const std::string& taskID) const
{
    // The queue is searched, not m_tasks, so a task that the screens do not list is found as well.
    return m_queue.operationWithIdentifier(taskID) != nullptr;
}

void ZPPipelineManager::cancelTask(ZPTask& task)
{
    auto operations = m_queue.operations();
    auto shared = task.sharedTask();
    if (std::find(operations.begin(), operations.end(), shared) == operations.end())
        return;
    task.taskCancel();
    taskDoneWithSuccess(task);
}

bool ZPPipelineManager::hasTaskOfType(const std::type_info& type, const ZPTask* excluding) const
{
    std::lock_guard lock(m_mutex);
    // Here the list is searched, so unlisted tasks are missed. typeid compares the exact class: a
    // task of a derived class does not match. A task can pass itself as excluding to ask about the
    // others.
    return std::any_of(m_tasks.begin(), m_tasks.end(),
        [&](const std::shared_ptr<ZPTask>& task) { return task.get() != excluding && typeid(*task) == type; });
}

std::vector<std::shared_ptr<ZPTask>> ZPPipelineManager::tasksArray() const
{
    std::lock_guard lock(m_mutex);
    // The copy shares ownership, so its tasks stay valid after they leave the list.
    return m_tasks;
}

std::set<std::string> ZPPipelineManager::piaArray() const
{
    std::lock_guard lock(m_mutex);
    return m_pia;
}

void ZPPipelineManager::setPiaArray(std::set<std::string> actions)
{
    std::lock_guard lock(m_mutex);
    m_pia = std::move(actions);
}

bool ZPPipelineManager::launchCacheRebuild() const
{
    std::lock_guard lock(m_mutex);
    return m_launchCacheRebuild;
}

void ZPPipelineManager::setLaunchCacheRebuild(bool launch)
{
    std::lock_guard lock(m_mutex);
    m_launchCacheRebuild = launch;
}

bool ZPPipelineManager::showPIAAlert() const
{
    std::lock_guard lock(m_mutex);
    return m_showPIAAlert;
}

void ZPPipelineManager::setShowPIAAlert(bool show)
{
    std::lock_guard lock(m_mutex);
    m_showPIAAlert = show;
}

unsigned ZPPipelineManager::sourceRefreshCount() const
{
    std::lock_guard lock(m_mutex);
    return m_sourceRefreshCount;
}

ZPPipelineManager::SourceRefreshProgress ZPPipelineManager::sourceRefreshProgress() const
{
    std::lock_guard lock(m_mutex);
    // The three values are read under one lock, so they belong to the same moment.
    return { m_sourceRefreshCount, m_sourceRefreshRuns, m_sourceRefreshesInRun };
}

int ZPPipelineManager::addSourceRefreshCountObserver(std::function<void(unsigned)> observer)
{
    std::lock_guard lock(m_mutex);
    // Tokens are counted up and not reused, so an old token cannot remove a newer observer.
    const int token = m_nextObserverToken++;
    m_countObservers.emplace_back(token, std::move(observer));
    return token;
}

void ZPPipelineManager::removeSourceRefreshCountObserver(int token)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_countObservers, [token](const auto& entry) { return entry.first == token; });
}

void ZPPipelineManager::notifySourceRefreshCount(unsigned count)
{
    // The observers are copied and then called on the caller's thread without the lock, so one of
    // them may add or remove observers; the change takes effect from the next count.
    std::vector<std::function<void(unsigned)>> observers;
    {
        std::lock_guard lock(m_mutex);
        for (auto& entry : m_countObservers)
            observers.push_back(entry.second);
    }
    for (auto& observer : observers)
        observer(count);
}

} // namespace tessaline
