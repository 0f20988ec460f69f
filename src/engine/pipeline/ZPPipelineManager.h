#pragma once
// The process-wide pipeline: one operation queue for every task, the list of pending tasks the
// task screens show, the count of running source refreshes, and the pipeline notifications.

#include "engine/pipeline/ZPTask.h"
#include "platform/OperationQueue.h"
#include "platform/ZPError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

namespace tessaline {

// Pipeline identifiers: what a task answers from pipelineID().
inline constexpr const char* ZPPipelinePackageOperation = "package.ops";
inline constexpr const char* ZPPipelinePackageDownloadOperation = "download.ops";
inline constexpr const char* ZPPipelinePackageAPTInstallOperation = "apt.install.ops";
inline constexpr const char* ZPPipelineSourceRefresh = "source.ops";
inline constexpr const char* ZPPipelineSourceRefreshComplete = "source.ops.done";
inline constexpr const char* ZPPipelineMisc = "misc";
inline constexpr const char* ZPPipelineSearch = "search";
inline constexpr const char* ZPPipelineErrors = "errors";
inline constexpr const char* ZPPipelineSynchronization = "synchronization";
inline constexpr const char* ZPPipelineCacheOperation = "cache.ops";

// Notifications; the object is the task as a std::shared_ptr<ZPTask>.
inline constexpr const char* ZPPipelineTaskQueuedNotification = "com.quorvan.tessaline.task.queued";
inline constexpr const char* ZPPipelineTaskFinishedNotification = "com.quorvan.tessaline.task.finished";
inline constexpr const char* ZPPipelineTaskStatusNotification = "com.quorvan.tessaline.task.status";
inline constexpr const char* ZPPipelineTaskProgressNotification = "com.quorvan.tessaline.task.progress";
inline constexpr const char* ZPPipelineTaskChangedNotification = "com.quorvan.tessaline.task.changed";

inline constexpr const char* ZPPipelineUserInfoTaskID = "taskID";
inline constexpr const char* ZPPipelineUserInfoPipelineID = "pipelineID";
inline constexpr const char* ZPPipelineUserInfoSuccess = "success";
// The ZPError as an object value, or a null value when there is none.
inline constexpr const char* ZPPipelineUserInfoError = "error";
// In a reported error's userInfo: the number of the report that carried it, so a receiver can
// tell a new failure from the same one delivered again.
inline constexpr const char* ZPErrorReportNumberKey = "ZPErrorReportNumber";
inline constexpr const char* ZPPipelineUserInfoProgress = "progress";
inline constexpr const char* ZPPipelineUserInfoStatus = "status";

// Sent by the verbose-log screen; the pipeline keeps the value in showPIAAlert.
inline constexpr const char* ZPChangeShowPIAAlertStatusNotification = "ChangeShowPIAAlertStatus"; // userInfo "showPIAAlertStatus"

class ZPPipelineManager {
public:
    // What other parts of the engine and the application lend the pipeline. Unset hooks do nothing.
    struct Hooks {
        // Collects the post-install actions a finished task calls for (added to piaArray).
        std::function<std::vector<std::string>(const std::shared_ptr<ZPTask>&)> postInstallActionsForTask;
        // Runs the pending post-install actions once the pipeline is empty.
        std::function<void()> launchPostInstallActions;
        // Makes the cache-update task queued when a refresh asked for a rebuild.
        std::function<std::shared_ptr<ZPTask>()> makeCacheUpdateTask;
        // Tells the sources manager that no refresh runs any more (its flag and refresh date).
        std::function<void()> sourceRefreshesEnded;
        // Keeps the screen awake while tasks run; called on the main thread.
        std::function<void()> disableIdleTimer;
    };

    static ZPPipelineManager& sharedManager();

    void setHooks(Hooks hooks);

    void queueTask(const std::shared_ptr<ZPTask>& task);
    void taskDoneWithSuccess(ZPTask& task);
    // A missing error is posted as the null value.
    // Stamps the error with a report number of its own (ZPErrorReportNumberKey) unless it has one.
    void taskDoneWithError(ZPTask& task, std::optional<ZPError> error);
    void taskProgressChanged(ZPTask& task);
    void taskStatusChanged(ZPTask& task);

    void cancelAllTasksAndDontNotify();
    bool hasTaskWithIdentifier(const std::string& taskID) const;
    void cancelTask(ZPTask& task);
    bool hasTaskOfType(const std::type_info& type, const ZPTask* excluding) const;

    // Copies of the shared lists, taken under the pipeline's lock.
    std::vector<std::shared_ptr<ZPTask>> tasksArray() const;
    std::set<std::string> piaArray() const;
    void setPiaArray(std::set<std::string> actions);

    bool launchCacheRebuild() const;
    void setLaunchCacheRebuild(bool launch);
    bool showPIAAlert() const;
    void setShowPIAAlert(bool show);

    unsigned sourceRefreshCount() const;
    // The count with the number of runs started so far (times the count rose from zero), read
    // together: a run that started and ended before an observer's report was handled still
    // shows as a run of its own.
    struct SourceRefreshProgress {
        unsigned running = 0;
        std::uint64_t runsStarted = 0;
        unsigned queuedInRun = 0; // every refresh queued since the current or last run began
    };
    SourceRefreshProgress sourceRefreshProgress() const;
    // Told every new count, on the thread that changed it; returns a token for removal.
    int addSourceRefreshCountObserver(std::function<void(unsigned)> observer);
    void removeSourceRefreshCountObserver(int token);

    OperationQueue& pipelineOperationQueue() { return m_queue; }

    // Adds the operation to the queue as a background task; this platform always grants one.
    static bool addBackgroundOperation(OperationQueue& queue, const std::shared_ptr<Operation>& operation);

    ZPPipelineManager(const ZPPipelineManager&) = delete;
    ZPPipelineManager& operator=(const ZPPipelineManager&) = delete;

private:
    ZPPipelineManager();
    ~ZPPipelineManager();
    void taskDone(ZPTask& task, bool success, std::optional<ZPError> error);
    void taskEndedWithoutReport(const std::shared_ptr<ZPTask>& task);
    void lowerSourceRefreshCount(const Hooks& hooks);
    void notifySourceRefreshCount(unsigned count);

    OperationQueue m_queue;
    mutable std::mutex m_mutex; // guards everything below
    std::vector<std::shared_ptr<ZPTask>> m_tasks;
    std::set<std::string> m_pia;
    bool m_launchCacheRebuild = false;
    bool m_showPIAAlert = true;
    unsigned m_sourceRefreshCount = 0;
    std::uint64_t m_sourceRefreshRuns = 0;
    unsigned m_sourceRefreshesInRun = 0;
    Hooks m_hooks;
    std::vector<std::pair<int, std::function<void(unsigned)>>> m_countObservers;
    int m_nextObserverToken = 1;
    std::uint64_t m_observerToken = 0;
};

} // namespace tessaline
