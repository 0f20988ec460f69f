#include "engine/tasks/ZPInstallTransaction.h"

#include "database/packages/ZPRPackages.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/tasks/ZPPackageAPTOperationTask.h"
#include "engine/tasks/ZPPackageDownloadBatch.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

namespace tessaline {

namespace {

// The end of the APT operation task the downloads queue, told once. The task may end before the
// batch says which task it queued (its end is posted on the main thread, the batch's completion
// on the download's), so every APT operation task's end is noted until the task is known.
struct EndWatch {
    std::mutex mutex;
    std::function<void(const ZPInstallTransaction::Ending&)> ended;
    ZPInstallTransaction::Ending ending;
    std::shared_ptr<ZPTask> task;
    std::vector<std::pair<std::shared_ptr<ZPTask>, std::pair<bool, std::optional<ZPError>>>> seen;
    NotificationCenter::Token observer = 0;
    bool told = false;

    // Under the mutex; returns the callback to run outside it.
    std::function<void()> finishIfKnown()
    {
        if (told || !task)
            return nullptr;
        for (const auto& [seenTask, outcome] : seen) {
            if (seenTask != task)
                continue;
            ending.succeeded = outcome.first;
            ending.error = outcome.second;
            seen.clear();
            return tell();
        }
        return nullptr;
    }

    // Under the mutex: marks the end told and returns what tells it, to run outside the mutex.
    std::function<void()> tell()
    {
        told = true;
        return [ended = ended, ending = ending, observer = observer] {
            NotificationCenter::defaultCenter().removeObserver(observer);
            if (ended)
                ended(ending);
        };
    }
};

} // namespace

std::shared_ptr<ZPInstallTransaction> ZPInstallTransaction::forPackages(const std::vector<ZPRPackage>& packages)
{
    std::shared_ptr<ZPInstallTransaction> transaction(new ZPInstallTransaction());
    // A package whose name or version could never reach apt cannot be processed; the others
    // go on without it.
    transaction->m_reasons = ZPAPTManager::unprocessableQueueEntries(packages);
    for (const auto& package : packages) {
        if (transaction->m_reasons.count(package.identifier))
            transaction->m_unprocessable.push_back(package);
        else
            transaction->m_packages.push_back(package);
    }
    transaction->m_entries = ZPAPTManager::queueEntriesForATRPackageArray(transaction->m_packages);
    return transaction;
}

void ZPInstallTransaction::resolve(std::function<void(const APTDependsTree&)> resolved)
{
    if (m_entries.empty())
        return;
    // The dry run answers even when the screen has moved on to a newer transaction meanwhile: the
    // screen drops answers of older ones itself.
    Dispatch::global(DispatchPriority::Background).async([transaction = shared_from_this(), resolved = std::move(resolved)] {
        std::string queue;
        for (const auto& entry : transaction->m_entries)
            queue += queue.empty() ? entry : " " + entry;
        const APTDependsTree tree = ZPAPTManager::unmetDependenciesForPackages(queue);
        {
            std::lock_guard lock(transaction->m_mutex);
            transaction->m_tree = tree;
        }
        performOnMainThread([resolved, tree] {
            if (resolved)
                resolved(tree);
        });
    });
}

std::optional<APTDependsTree> ZPInstallTransaction::dependsTree() const
{
    std::lock_guard lock(m_mutex);
    return m_tree;
}

bool ZPInstallTransaction::canStart() const
{
    std::lock_guard lock(m_mutex);
    // What the dry run refused would fail the same way for real: apt is not started on it. A dry
    // run that could not ask apt (the runner was busy) refused nothing: apt resolves the queue itself.
    return m_tree && m_tree->incompatible.empty() && m_tree->errors.empty() && !m_entries.empty();
}

bool ZPInstallTransaction::start(std::function<void(const Ending&)> ended)
{
    if (!canStart())
        return false;
    APTDependsTree tree;
    {
        std::lock_guard lock(m_mutex);
        if (m_started)
            return false;
        m_started = true;
        tree = *m_tree;
    }
    // The queue of this dry run, whatever was stored since, and the names apt will print.
    ZPAPTManager::setQueueEntries(m_entries);
    ZPAPTManager::setPackageNamesForKeysUsingTree(tree);
    std::vector<std::string> downloads;
    for (const auto& identifier : tree.downloads) {
        if (auto match = ZPRPackages::sharedPackages().packageWithIdentifierIgnoringCase(identifier))
            downloads.push_back(match->identifier);
    }

    auto watch = std::make_shared<EndWatch>();
    watch->ended = std::move(ended);
    watch->observer = NotificationCenter::defaultCenter().addObserver(ZPPipelineTaskFinishedNotification, [watch](const Notification& note) {
        const auto* task = note.objectAs<std::shared_ptr<ZPTask>>();
        if (!task || !std::dynamic_pointer_cast<ZPPackageAPTOperationTask>(*task))
            return;
        const bool success = note.userInfo.count(ZPPipelineUserInfoSuccess) && note.userInfo.at(ZPPipelineUserInfoSuccess).boolValue();
        std::optional<ZPError> error;
        if (note.userInfo.count(ZPPipelineUserInfoError))
            error = note.userInfo.at(ZPPipelineUserInfoError).object<ZPError>();
        std::function<void()> tell;
        {
            std::lock_guard lock(watch->mutex);
            if (watch->told || (watch->task && watch->task != *task))
                return;
            watch->seen.push_back({ *task, { success, error } });
            tell = watch->finishIfKnown();
        }
        if (tell)
            tell();
    });
    // One download per archive, then the APT operation task for the entries whose archive came.
    ZPPackageDownloadBatch::start(downloads, [watch](const ZPPackageDownloadBatch::Report& report) {
        std::function<void()> tell;
        {
            std::lock_guard lock(watch->mutex);
            for (const auto& failure : report.failed)
                watch->ending.leftOut.push_back(failure.identifier);
            if (!report.aptTask) {
                tell = watch->tell();
            } else {
                watch->ending.aptRan = true;
                watch->task = report.aptTask;
                tell = watch->finishIfKnown();
            }
        }
        if (tell)
            tell();
    });
    ZPRPackages::sharedPackages().resetPackagesQueue();
    return true;
}

} // namespace tessaline
