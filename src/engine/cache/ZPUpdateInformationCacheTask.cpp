/*
 * Starts a re-read of the package status and, in its completion, runs the chain of cache rebuilds.
 * taskStart does not wait for that chain before it reports success and completes, so a finished
 * task does not mean finished caches. The pipeline manager queues such a task from taskDone when
 * its task list is empty and a rebuild was asked for.
 */
#include "engine/cache/ZPUpdateInformationCacheTask.h"

#include "database/developers/ZPRDevelopers.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "engine/sources/ZPRSources.h"
#include "platform/Log.h"

namespace tessaline {

ZPUpdateInformationCacheTask::ZPUpdateInformationCacheTask(std::function<void()> rebuilt)
    : m_rebuilt(std::move(rebuilt))
{
    setTaskDescription("Waiting for the database connection...", false);
    setTaskProgress(0, false);
}

std::shared_ptr<ZPTask> ZPUpdateInformationCacheTask::make()
{
    return std::make_shared<ZPUpdateInformationCacheTask>();
}

std::string ZPUpdateInformationCacheTask::pipelineID() const
{
    return ZPPipelineCacheOperation;
}

void ZPUpdateInformationCacheTask::setStatus(const std::string& status)
{
    setTaskDescription(status);
    ZPVerboseLog::postMessage(status, false);
}

void ZPUpdateInformationCacheTask::rebuildCachesAfterStatusRead()
{
    // The preference is cleared only after the developers and categories calls have returned, so
    // an exit in the middle leaves it as it was.
    ZPRDevelopers().updateDevelopersCache();
    ZPRPackages::sharedPackages().rebuildPackagesCategoriesCache();
    TessalinePersistentPreferences::sharedInstance().setValue("NeedsFullRefresh", Value(false));
    ZPRSources::sharedSources().sourceRefreshesEnded();
    // A runner slot taken by another command makes this run nothing; the next rebuild catches up.
    if (!ZPAPTManager::generateCaches())
        ZPLog("The package caches were not generated: the runner was busy");
}

void ZPUpdateInformationCacheTask::taskStart()
{
    ZPLog("Starting cache refresh");
    setStatus("Setting the backup parameters...");

    // The closure copies m_rebuilt and calls a static method instead of capturing this, since the
    // task can be gone by the time the re-read ends.
    ZPPackageRecords::checkStatusFileWithCompletion([rebuilt = m_rebuilt] {
        rebuildCachesAfterStatusRead();
        if (rebuilt)
            rebuilt();
    });

    setStatus("Developer cache successfully updated");
    setTaskProgress(1.0);
    ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
    completeOperation();
}

} // namespace tessaline
