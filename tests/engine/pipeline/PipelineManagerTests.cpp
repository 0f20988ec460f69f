/*
 * Drives the shared pipeline manager with tasks whose end each test controls, then checks its
 * list, its refresh count and the notifications it posts. A GatedTask blocks in taskStart() until
 * release() is called, so a test can look at the pipeline while work is known to be running. The
 * fixture records five kinds of notification together with the thread they came in on, and the
 * tests turn the main loop while they wait, because a finished report is delivered there. The
 * manager is a singleton shared by the tests, so a test has to leave its queue drained and its
 * settings restored. The last two tests cover the verbose log's notifications and the switch for
 * the post-install alert.
 */
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "support/MainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tessaline;

namespace {

// A task that waits for the test to let it end, then reports and completes.
class GatedTask : public ZPTask {
public:
    // With listed set to false the task runs and reports as usual but asks to be left out of the
    // manager's task list, as the icon test needs.
    GatedTask(std::string taskID, std::string pipelineID, bool listed = true)
        : m_taskID(std::move(taskID)), m_pipelineID(std::move(pipelineID)), m_listed(listed) { }

    std::string taskID() const override { return m_taskID; }
    std::string pipelineID() const override { return m_pipelineID; }
    bool isListedInTaskScreens() const override { return m_listed; }

    // Runs as the body of the queued operation: it marks the start, blocks on the gate, reports
    // the outcome chosen by release(), and then ends the operation.
    void taskStart() override
    {
        // Set before the wait, so waitForStart() can tell that the task is past the point where a
        // cancel would keep it from running.
        m_started = true;
        {
            std::unique_lock lock(m_mutex);
            // The predicate lets a release made before the task starts count too: m_released is
            // already true, so the wait returns at once. Several tests release their tasks before
            // queueing them.
            m_condition.wait(lock, [this] { return m_released; });
        }
        // The outcome is read after the lock is given up. release() writes it under the same mutex
        // before it sets m_released, so a wait that has returned sees both values.
        if (m_succeed)
            ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
        else
            ZPPipelineManager::sharedManager().taskDoneWithError(*this, m_error);
        // What the task sees right after its report: the finished notification has been handled.
        m_finishedSeenWhenReportReturned = finishedSeen.load();
        // Comes after the report, so a test that waits for isFinished() or for an operation count
        // of zero knows that the report has already returned.
        completeOperation();
    }

    // May be called before or after the task is queued. A failure without an error argument leaves
    // m_error empty, which is how the test of a null error value is set up.
    void release(bool succeed = true, std::optional<ZPError> error = std::nullopt)
    {
        std::lock_guard lock(m_mutex);
        m_succeed = succeed;
        m_error = std::move(error);
        m_released = true;
        m_condition.notify_all();
    }

    std::atomic<bool> m_started { false };
    // Set by the fixture's observer, not by the task. taskStart() copies it right after reporting,
    // and the copy shows whether delivery came before the return.
    std::atomic<bool> finishedSeen { false };
    std::atomic<bool> m_finishedSeenWhenReportReturned { false };

private:
    std::string m_taskID;
    std::string m_pipelineID;
    bool m_listed;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_released = false;
    bool m_succeed = true;
    std::optional<ZPError> m_error;
};

// One notification as the observer saw it. The thread is noted at delivery, since it can't be
// worked out later when the test reads the record.
struct Recorded {
    std::string name;
    std::shared_ptr<ZPTask> task;
    Dictionary userInfo;
    bool onMainThread;
};

// Observes the manager from before the first task is queued, so no notification of a test is
// missed, and puts the shared manager's hooks, rebuild flag and pending actions back afterwards.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : { ZPPipelineTaskQueuedNotification, ZPPipelineTaskFinishedNotification,
                 ZPPipelineSourceRefreshComplete, ZPPipelineTaskStatusNotification, ZPPipelineTaskProgressNotification }) {
            m_tokens.emplace_back(NotificationCenter::defaultCenter().addObserver(name, [this](const Notification& n) {
                // The result is tested before use, and a notification without a task as its object
                // is recorded with a null task.
                auto task = n.objectAs<std::shared_ptr<ZPTask>>();
                // Marks the task while the notification is still being delivered. If the report
                // returned before delivery, the copy taken in taskStart() would still be false.
                if (n.name == ZPPipelineTaskFinishedNotification && task) {
                    if (auto gated = std::dynamic_pointer_cast<GatedTask>(*task))
                        gated->finishedSeen = true;
                }
                // Observers may be called on another thread than the one reading the records, so
                // both sides take the mutex.
                std::lock_guard lock(m_mutex);
                m_recorded.push_back({ n.name, task ? *task : nullptr, n.userInfo, Dispatch::isMainThread() });
            }));
        }
    }

    // Drains the queue first, then turns the loop a little longer for notifications still waiting
    // on the main queue. The hooks are cleared after that, because the manager outlives the test
    // while the hooks refer to its local variables.
    void TearDown() override
    {
        EXPECT_TRUE(test::runMainLoopUntil([] { return ZPPipelineManager::sharedManager().pipelineOperationQueue().operationCount() == 0; }));
        test::runMainLoopFor(0.05);
        ZPPipelineManager::sharedManager().setHooks({});
        ZPPipelineManager::sharedManager().setLaunchCacheRebuild(false);
        ZPPipelineManager::sharedManager().setPiaArray({});
    }

    // Returns a copy made under the lock, in order of arrival, so a test can walk through it while
    // further notifications are being added.
    std::vector<Recorded> recorded(const std::string& name)
    {
        std::lock_guard lock(m_mutex);
        std::vector<Recorded> result;
        for (auto& entry : m_recorded) {
            if (entry.name == name)
                result.push_back(entry);
        }
        return result;
    }

    // Turns the main loop instead of blocking, since other tasks may need the main thread to
    // deliver their reports. A failed ASSERT leaves this helper only, not the test that called it.
    static void waitForStart(GatedTask& task)
    {
        ASSERT_TRUE(test::runMainLoopUntil([&] { return task.m_started.load(); }));
    }

    std::mutex m_mutex;
    std::vector<Recorded> m_recorded;
    // Declared last and so destroyed first, before the vector and the mutex that the observers'
    // lambdas use.
    std::vector<ObserverToken> m_tokens;
};

// The two tasks are separate objects with one identifier, so the refusal has to go by taskID() and
// not by the pointer.
TEST_F(PipelineTest, DuplicateIdentifierIsRefusedWithItsLogLineAndNoNotification)
{
    auto& pipeline = ZPPipelineManager::sharedManager();
    auto first = std::make_shared<GatedTask>("Refresh-https://a.example/", ZPPipelineSourceRefresh);
    auto second = std::make_shared<GatedTask>("Refresh-https://a.example/", ZPPipelineSourceRefresh);
    pipeline.queueTask(first);
    // Capture covers just the second queueTask(), so the line found in the log must come from the
    // refusal.
    testing::internal::CaptureStderr();
    pipeline.queueTask(second);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ZPPipelineManager: task Refresh-https://a.example/ is already in the pipeline, ignoring."), std::string::npos) << log;

    // Queued notifications, refresh count and task list must each show one task: a refused
    // duplicate that still raised the count would keep it from returning to zero.
    EXPECT_EQ(recorded(ZPPipelineTaskQueuedNotification).size(), 1u);
    EXPECT_EQ(pipeline.sourceRefreshCount(), 1u);
    EXPECT_EQ(pipeline.tasksArray(), std::vector<std::shared_ptr<ZPTask>> { first });
    EXPECT_TRUE(pipeline.hasTaskWithIdentifier("Refresh-https://a.example/"));

    waitForStart(*first);
    first->release();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return pipeline.pipelineOperationQueue().operationCount() == 0; }));
    // The second task is never released. Had it been queued, it would block in its wait and the
    // operation count would not reach zero.
    EXPECT_FALSE(second->m_started);
    EXPECT_TRUE(pipeline.tasksArray().empty());
}

TEST_F(PipelineTest, FinishedIsDeliveredOnTheMainThreadBeforeTheReportReturns)
{
    auto& pipeline = ZPPipelineManager::sharedManager();
    auto good = std::make_shared<GatedTask>("Install-good", ZPPipelinePackageAPTInstallOperation);
    auto bad = std::make_shared<GatedTask>("Install-bad", ZPPipelinePackageAPTInstallOperation);
    // Both gates are opened before queueing, so each task reports as soon as it runs and nothing
    // in the test itself orders the two reports.
    good->release(true);
    bad->release(false, std::nullopt);
    pipeline.queueTask(good);
    pipeline.queueTask(bad);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return pipeline.pipelineOperationQueue().operationCount() == 0; }));

    EXPECT_TRUE(good->m_finishedSeenWhenReportReturned);
    EXPECT_TRUE(bad->m_finishedSeenWhenReportReturned);
    auto finished = recorded(ZPPipelineTaskFinishedNotification);
    ASSERT_EQ(finished.size(), 2u);
    for (auto& entry : finished) {
        EXPECT_TRUE(entry.onMainThread);
        // The tasks may run at the same time and finish in either order, so an entry is matched by
        // its task pointer and not by its position.
        const bool isGood = entry.task == good;
        SCOPED_TRACE(isGood ? "good" : "bad");
        EXPECT_EQ(entry.userInfo.at(ZPPipelineUserInfoTaskID).stringValue(), isGood ? "Install-good" : "Install-bad");
        EXPECT_EQ(entry.userInfo.at(ZPPipelineUserInfoPipelineID).stringValue(), "apt.install.ops");
        EXPECT_EQ(entry.userInfo.at(ZPPipelineUserInfoSuccess).boolValue(), isGood);
        // A failure without an error object carries the null value, not a missing key.
        ASSERT_TRUE(entry.userInfo.count(ZPPipelineUserInfoError));
        EXPECT_TRUE(entry.userInfo.at(ZPPipelineUserInfoError).isNull());
    }
}

// The error must arrive as a ZPError object with its code and text intact: 34 and "E: broken" go
// in through release() and are read back from the user info.
TEST_F(PipelineTest, ErrorObjectTravelsWithTheFinishedNotification)
{
    auto& pipeline = ZPPipelineManager::sharedManager();
    auto task = std::make_shared<GatedTask>("Download-x", ZPPipelinePackageDownloadOperation);
    pipeline.queueTask(task);
    waitForStart(*task);
    task->release(false, ZPError::make(34, "E: broken"));
    // Waits for the notification itself, because that is what the next line takes the first entry
    // of.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !recorded(ZPPipelineTaskFinishedNotification).empty(); }));
    auto error = recorded(ZPPipelineTaskFinishedNotification).front().userInfo.at(ZPPipelineUserInfoError).object<ZPError>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 34);
    EXPECT_EQ(error->localizedDescription, "E: broken");
}

TEST_F(PipelineTest, LastOfTwoRefreshesPostsRefreshCompleteOnce)
{
    auto& pipeline = ZPPipelineManager::sharedManager();
    std::atomic<int> endedHookCalls = 0;
    std::vector<unsigned> counts;
    std::mutex countsMutex;
    ZPPipelineManager::Hooks hooks;
    hooks.sourceRefreshesEnded = [&] { ++endedHookCalls; };
    pipeline.setHooks(hooks);
    // The observer is told each new count. The vector has its own mutex because the callback may
    // come from a task's thread.
    int token = pipeline.addSourceRefreshCountObserver([&](unsigned count) {
        std::lock_guard lock(countsMutex);
        counts.push_back(count);
    });

    auto a = std::make_shared<GatedTask>("Refresh-a", ZPPipelineSourceRefresh);
    auto b = std::make_shared<GatedTask>("Refresh-b", ZPPipelineSourceRefresh);
    pipeline.queueTask(a);
    pipeline.queueTask(b);
    EXPECT_EQ(pipeline.sourceRefreshCount(), 2u);
    a->release();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return a->isFinished(); }));
    // Gives a completion posted too early time to arrive, so that the empty result below means
    // something. One refresh is still running here.
    test::runMainLoopFor(0.05);
    EXPECT_TRUE(recorded(ZPPipelineSourceRefreshComplete).empty());
    EXPECT_EQ(pipeline.sourceRefreshCount(), 1u);

    b->release();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !recorded(ZPPipelineSourceRefreshComplete).empty(); }));
    // The wait above stops at the first completion, and this extra turn lets a second one show up
    // before the size is compared with 1.
    test::runMainLoopFor(0.05);
    EXPECT_EQ(recorded(ZPPipelineSourceRefreshComplete).size(), 1u);
    EXPECT_TRUE(recorded(ZPPipelineSourceRefreshComplete).front().onMainThread);
    EXPECT_EQ(endedHookCalls, 1);
    EXPECT_EQ(pipeline.sourceRefreshCount(), 0u);
    // The callback refers to variables on this test's stack, so it is removed before they go out
    // of scope.
    pipeline.removeSourceRefreshCountObserver(token);
    std::lock_guard lock(countsMutex);
    // Queueing a gives 1 and queueing b gives 2; the end of a brings it back to 1 and the end of b
    // to 0. The observer isn't called with a starting value when it is added.
    EXPECT_EQ(counts, (std::vector<unsigned> { 1, 2, 1, 0 }));
}

// The count is unsigned, so taking one from zero would give a huge number and the refresh would
// seem never to end.
TEST_F(PipelineTest, RefreshEndingAfterCancelAllNeverTakesTheCountBelowZero)
{
    auto& pipeline = ZPPipelineManager::sharedManager();
    auto task = std::make_shared<GatedTask>("Refresh-c", ZPPipelineSourceRefresh);
    pipeline.queueTask(task);
    waitForStart(*task);
    pipeline.cancelAllTasksAndDontNotify();
    EXPECT_TRUE(pipeline.tasksArray().empty());
    // Cancelling empties the list at once, but the task is still blocked in its wait, so its share
    // of the count stays until it reports.
    EXPECT_EQ(pipeline.sourceRefreshCount(), 1u);
    task->release();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return task->isFinished(); }));
    EXPECT_EQ(pipeline.sourceRefreshCount(), 0u);
    // A stray second report of the same task must not wrap the count around.
    pipeline.taskDoneWithSuccess(*task);
    EXPECT_EQ(pipeline.sourceRefreshCount(), 0u);
}

// A task cancelled while waiting never reaches taskStart() and so never reports. Its count has to
// be given up some other way, or the total would stay at 1.
TEST_F(PipelineTest, RefreshCancelledBeforeItStartedStillGivesUpItsCount)
{
    auto& pipeline = ZPPipelineManager::sharedManager();
    // One task at a time, so the second waits behind the first.
    pipeline.pipelineOperationQueue().setMaxConcurrentOperationCount(1);
    auto running = std::make_shared<GatedTask>("Refresh-running", ZPPipelineSourceRefresh);
    auto waiting = std::make_shared<GatedTask>("Refresh-waiting", ZPPipelineSourceRefresh);
    pipeline.queueTask(running);
    pipeline.queueTask(waiting);
    waitForStart(*running);
    EXPECT_EQ(pipeline.sourceRefreshCount(), 2u);

    pipeline.cancelAllTasksAndDontNotify();
    running->release();
    // The waiting task is released as well, so that if it did start, the test would fail on
    // m_started and not hang on a closed gate.
    waiting->release();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return pipeline.pipelineOperationQueue().operationCount() == 0; }));
    // The queue belongs to the shared manager, so the limit is raised again for the tests that
    // need two tasks running side by side.
    pipeline.pipelineOperationQueue().setMaxConcurrentOperationCount(15);
    test::runMainLoopFor(0.05);
    EXPECT_FALSE(waiting->m_started);
    EXPECT_EQ(pipeline.sourceRefreshCount(), 0u);
    // The count goes from 2 to 0 with one refresh reported and one dropped, and completion is
    // still posted exactly once.
    EXPECT_EQ(recorded(ZPPipelineSourceRefreshComplete).size(), 1u);
    auto finished = recorded(ZPPipelineTaskFinishedNotification);
    ASSERT_EQ(finished.size(), 1u) << "the task that never ran reports nothing";
    EXPECT_EQ(finished.front().task, running);
}

// Being unlisted affects tasksArray() alone: the queued and finished notifications are posted as
// for other tasks.
TEST_F(PipelineTest, IconFetchReportsButIsNeverListed)
{
    auto& pipeline = ZPPipelineManager::sharedManager();
    auto icon = std::make_shared<GatedTask>("Icon-com.example.tweak", ZPPipelineMisc, false);
    pipeline.queueTask(icon);
    EXPECT_TRUE(pipeline.tasksArray().empty());
    waitForStart(*icon);
    icon->release();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !recorded(ZPPipelineTaskFinishedNotification).empty(); }));
    EXPECT_EQ(recorded(ZPPipelineTaskQueuedNotification).size(), 1u);
    EXPECT_EQ(recorded(ZPPipelineTaskFinishedNotification).front().task, icon);
}

TEST_F(PipelineTest, CacheRebuildIsQueuedOnceWhenTheLastListedTaskEnds)
{
    auto& pipeline = ZPPipelineManager::sharedManager();
    std::atomic<int> made = 0;
    std::atomic<int> launched = 0;
    std::shared_ptr<GatedTask> cacheTask;
    ZPPipelineManager::Hooks hooks;
    // The hook hands back a task whose gate is already open, so the rebuild runs through without
    // further help. The task is kept to be compared with the last one queued.
    hooks.makeCacheUpdateTask = [&] {
        ++made;
        cacheTask = std::make_shared<GatedTask>("Information-Cache-Update", ZPPipelineCacheOperation);
        cacheTask->release();
        return cacheTask;
    };
    hooks.postInstallActionsForTask = [](const std::shared_ptr<ZPTask>& task) {
        return task->taskID() == "Install-a" ? std::vector<std::string> { "Respring" } : std::vector<std::string> {};
    };
    hooks.launchPostInstallActions = [&] { ++launched; };
    pipeline.setHooks(hooks);

    auto install = std::make_shared<GatedTask>("Install-a", ZPPipelinePackageAPTInstallOperation);
    auto refresh = std::make_shared<GatedTask>("Refresh-d", ZPPipelineSourceRefresh);
    // The request is made before either task ends and must survive the end of the first, while the
    // refresh is still listed.
    pipeline.setLaunchCacheRebuild(true);
    pipeline.queueTask(install);
    pipeline.queueTask(refresh);

    install->release();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return install->isFinished(); }));
    EXPECT_EQ(made, 0) << "a task is still listed";
    EXPECT_EQ(launched, 0);
    // The action gathered from the install waits in the pending set while another task is listed;
    // launching is left until the list is empty.
    EXPECT_EQ(pipeline.piaArray(), std::set<std::string> { "Respring" });

    refresh->release();
    // Waits for the queue to empty as well as for the rebuild to be made, so the rebuild's own end
    // is over before the counts are checked.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return made == 1 && pipeline.pipelineOperationQueue().operationCount() == 0; }));
    // The flag is lowered when the rebuild is queued. The end of the cache task empties the list
    // again, and a flag still raised would ask for another rebuild.
    EXPECT_FALSE(pipeline.launchCacheRebuild());
    EXPECT_EQ(made, 1) << "the cache task's own end queues no other";
    EXPECT_GE(launched, 1);
    auto queued = recorded(ZPPipelineTaskQueuedNotification);
    // Three in all: the install, the refresh and then the rebuild, which comes last because it is
    // queued when the other two have ended.
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued.back().task, cacheTask);
}

TEST_F(PipelineTest, ProgressAndStatusArePostedToTheMainQueue)
{
    // Reports progress and text from inside its own run, without a gate, as the test needs no look
    // at the pipeline halfway.
    class ReportingTask : public ZPTask {
    public:
        std::string taskID() const override { return "Setup-Backup"; }
        std::string pipelineID() const override { return ZPPipelineSynchronization; }
        void taskStart() override
        {
            setTaskProgress(0.5);
            setTaskDescription("Uploading");
            ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
            completeOperation();
        }
    };
    auto& pipeline = ZPPipelineManager::sharedManager();
    pipeline.queueTask(std::make_shared<ReportingTask>());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !recorded(ZPPipelineTaskFinishedNotification).empty(); }));
    // Progress and status go through the main queue on their own, so the loop is turned once more
    // before the records are counted.
    test::runMainLoopFor(0.05);
    auto progress = recorded(ZPPipelineTaskProgressNotification);
    auto status = recorded(ZPPipelineTaskStatusNotification);
    ASSERT_EQ(progress.size(), 1u);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_TRUE(progress.front().onMainThread);
    EXPECT_DOUBLE_EQ(progress.front().userInfo.at(ZPPipelineUserInfoProgress).doubleValue(), 0.5);
    EXPECT_EQ(status.front().userInfo.at(ZPPipelineUserInfoStatus).stringValue(), "Uploading");
    EXPECT_EQ(status.front().userInfo.at(ZPPipelineUserInfoTaskID).stringValue(), "Setup-Backup");
}

} // namespace

namespace {

// Compares whole dictionaries, so an extra key fails the test just as a missing one does.
TEST(VerboseLog, ChannelNotificationsCarryTheirKeys)
{
    std::vector<Notification> seen;
    ObserverToken view(NotificationCenter::defaultCenter().addObserver("UpdateVerboseView", [&](const Notification& n) { seen.push_back(n); }));
    ObserverToken button(NotificationCenter::defaultCenter().addObserver("UpdateVerboseActionButton", [&](const Notification& n) {
        EXPECT_TRUE(Dispatch::isMainThread());
        seen.push_back(n);
    }));
    ZPVerboseLog::postMessage("Refreshing", false);
    ZPVerboseLog::postMessage("Failed", true, true);
    ZPVerboseLog::postStreamChunk("E: broken", true, false);
    // join() holds up the main thread, so postActionButton() must hand the notification over
    // without waiting for its delivery. The observer then checks that it arrives on the main
    // thread.
    std::thread([] { ZPVerboseLog::postActionButton("Respring"); }).join();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return seen.size() == 4; }));

    // The call with two arguments carries two keys, while the one with a third argument carries
    // all six, even where the flags are false.
    EXPECT_EQ(seen[0].userInfo, (Dictionary { { "Message", "Refreshing" }, { "Error", false } }));
    EXPECT_EQ(seen[1].userInfo, (Dictionary { { "Message", "Failed" }, { "Error", true }, { "isForCommand", false }, { "isForStream", false },
                                    { "isStreamError", false }, { "isStreamWarning", false } }));
    // An error chunk from a stream sets isStreamError and leaves Error false, so a reader has to
    // look at both keys.
    EXPECT_EQ(seen[2].userInfo, (Dictionary { { "Message", "E: broken" }, { "Error", false }, { "isForCommand", false }, { "isForStream", true },
                                    { "isStreamError", true }, { "isStreamWarning", false } }));
    EXPECT_EQ(seen[3].userInfo, (Dictionary { { "action", "Respring" } }));
}

TEST(VerboseLog, ScreenTogglesThePostInstallAlert)
{
    // Fetched before the first post, so that the manager exists when the notification goes out.
    // The value is checked straight after each post, without turning the loop, and the last post
    // leaves the alert on.
    auto& pipeline = ZPPipelineManager::sharedManager();
    NotificationCenter::defaultCenter().post("ChangeShowPIAAlertStatus", {}, Dictionary { { "showPIAAlertStatus", false } });
    EXPECT_FALSE(pipeline.showPIAAlert());
    NotificationCenter::defaultCenter().post("ChangeShowPIAAlertStatus", {}, Dictionary { { "showPIAAlertStatus", true } });
    EXPECT_TRUE(pipeline.showPIAAlert());
}

} // namespace
