/*
 * Runs a set of package downloads and, when the last has ended, queues one APT operation for the
 * queue entries that remain. Two start() overloads make a closed batch from a known list, while
 * addToOpenBatch() gathers identifiers that arrive one by one; both feed add(), which creates a
 * task and counts it in m_pending. Each ended task comes back through taskEnded(), and the call
 * that brings the count to zero runs finish(). An extra count is held while a batch is being
 * filled, so it must be released by one more taskEnded(). The batch's m_mutex guards the count,
 * the lists and the flags, and is not held while tasks are queued or finish() runs.
 */
#include "engine/tasks/ZPPackageDownloadBatch.h"

#include "database/model/ZPRPackage.h"
#include "database/packages/ZPRPackages.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "engine/tasks/ZPPackageAPTOperationTask.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

namespace tessaline {

namespace {

// Held across both the lookup and the creation of the open batch, so two threads cannot each start
// one.
std::mutex gOpenBatchMutex;
// Weak, so this variable does not prolong a batch: the ended handlers of its tasks and the block
// on the main queue own it.
std::weak_ptr<ZPPackageDownloadBatch> gOpenBatch;

std::string describeEnding(ZPPackageDownloadTask::Ending ending)
{
    switch (ending) {
    case ZPPackageDownloadTask::Ending::NeedsLogin:
        return "sign in to its source first";
    case ZPPackageDownloadTask::Ending::NeedsPurchase:
        return "it has not been purchased";
    case ZPPackageDownloadTask::Ending::Cancelled:
        return "its download was cancelled";
    default:
        return "its download failed";
    }
}

} // namespace

// Splits at single spaces and rejoins what is kept. With "a b=2 c-" and the set {b}, the entries
// are "a", "b=2" and "c-", and the result is "a c-". Repeated spaces give empty entries, which are
// dropped, so the result has one space between entries.
std::string ZPPackageDownloadBatch::queueStringWithout(const std::string& queue, const std::set<std::string>& identifiers)
{
    std::string kept;
    size_t start = 0;
    while (start < queue.size()) {
        size_t end = queue.find(' ', start);
        if (end == std::string::npos)
            end = queue.size();
        const std::string entry = queue.substr(start, end - start);
        if (!entry.empty() && !identifiers.count(ZPAPTManager::identifierOfQueueEntry(entry)))
            kept += kept.empty() ? entry : " " + entry;
        start = end + 1;
    }
    return kept;
}

// The count starts at 1 for the hold, so two distinct identifiers raise it to 3 and the batch ends
// after both tasks and the final taskEnded() here. With no identifiers that last call takes it
// from 1 to 0, and finish() with the completion runs on the calling thread before this returns.
std::shared_ptr<ZPPackageDownloadBatch> ZPPackageDownloadBatch::start(const std::vector<std::string>& identifiers, Completion completion)
{
    std::shared_ptr<ZPPackageDownloadBatch> batch(new ZPPackageDownloadBatch(std::move(completion)));
    {
        // Held while the downloads are queued, so one that ends at once cannot end the batch early.
        std::lock_guard lock(batch->m_mutex);
        ++batch->m_pending;
    }
    for (const auto& identifier : identifiers)
        batch->add(identifier);
    {
        std::lock_guard lock(batch->m_mutex);
        batch->m_accepting = false;
    }
    batch->taskEnded();
    return batch;
}

std::shared_ptr<ZPPackageDownloadBatch> ZPPackageDownloadBatch::start(const std::vector<ZPRPackage>& packages, Completion completion)
{
    std::vector<std::string> identifiers;
    for (const auto& package : packages)
        identifiers.push_back(package.identifier);
    return start(identifiers, std::move(completion));
}

// Tries the remembered batch first; add() refuses once that batch has ended, and a new one then
// takes its place. A new batch has no completion, so its outcome is made known through the
// notification and the log.
std::shared_ptr<ZPPackageDownloadBatch> ZPPackageDownloadBatch::addToOpenBatch(const std::string& identifier)
{
    std::lock_guard lock(gOpenBatchMutex);
    if (auto open = gOpenBatch.lock(); open && open->add(identifier))
        return open;

    std::shared_ptr<ZPPackageDownloadBatch> batch(new ZPPackageDownloadBatch(nullptr));
    {
        // Identifiers handed in one after another in one turn of the main queue join this batch:
        // the hold is let go on the next turn, and only then can the batch end.
        std::lock_guard batchLock(batch->m_mutex);
        ++batch->m_pending;
    }
    batch->add(identifier);
    gOpenBatch = batch;
    Dispatch::main().async([batch] { batch->taskEnded(); });
    return batch;
}

// True means the identifier needs no other batch, which includes empty and repeated ones. The
// test, the insertion and the increment share one lock, so the batch cannot end between being
// found open and counting the new task.
bool ZPPackageDownloadBatch::add(const std::string& identifier)
{
    std::shared_ptr<ZPPackageDownloadTask> task;
    {
        std::lock_guard lock(m_mutex);
        if (m_ended || !m_accepting || m_pending == 0)
            return false;
        if (identifier.empty() || !m_identifiers.insert(identifier).second)
            return true;
        task = ZPPackageDownloadTask::taskWithPackage(identifier);
        m_tasks.push_back(task);
        ++m_pending;
    }
    // The handler owns the batch and the batch owns the task. The cycle is broken when the task
    // ends and clears its handler, or by the reset below.
    auto self = shared_from_this();
    task->setEndedHandler([self](ZPPackageDownloadTask&) { self->taskEnded(); });

    auto& pipeline = ZPPipelineManager::sharedManager();
    pipeline.queueTask(task);
    if (pipeline.pipelineOperationQueue().operationWithIdentifier(task->taskID()) != task && !task->isFinished()) {
        // A download of this package is already under way elsewhere; its archive lands in the
        // same folder, so this batch does not wait for it.
        ZPLog("The archive of %s is already being downloaded", identifier.c_str());
        {
            std::lock_guard lock(m_mutex);
            std::erase(m_tasks, task);
            m_identifiers.erase(identifier);
        }
        // The handler is cleared before the count is given back by hand, so this task cannot lower
        // it a second time.
        task->setEndedHandler(nullptr);
        taskEnded();
    }
    return true;
}

// Finishing happens outside the lock because finish() calls tasks(), which takes the same
// non-recursive mutex.
void ZPPackageDownloadBatch::taskEnded()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_pending == 0 || --m_pending > 0)
            return;
        m_ended = true;
    }
    finish();
}

std::vector<std::shared_ptr<ZPPackageDownloadTask>> ZPPackageDownloadBatch::tasks() const
{
    std::lock_guard lock(m_mutex);
    return m_tasks;
}

bool ZPPackageDownloadBatch::hasEnded() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

// Runs once, on the thread whose taskEnded() call emptied the count.
void ZPPackageDownloadBatch::finish()
{
    Report report;
    std::set<std::string> leftOut;
    for (const auto& task : tasks()) {
        if (task->ending() == ZPPackageDownloadTask::Ending::Downloaded) {
            report.downloaded.push_back(task->packageIdentifier());
            continue;
        }
        report.failed.push_back({ task->packageIdentifier(), task->ending(), task->endingError() });
        leftOut.insert(task->packageIdentifier());
        const std::string message = "\n" + task->packageIdentifier() + " is left out of the queue: " + describeEnding(task->ending()) + ".";
        ZPLog("%s", message.c_str());
        ZPVerboseLog::postMessage(message, true, true);
    }

    // The stored queue is edited as its list of entries, never as text.
    const std::string queue = ZPAPTManager::queue();
    const auto entries = ZPAPTManager::queueEntries();
    std::vector<std::string> kept;
    std::string install;
    for (const auto& entry : entries) {
        if (leftOut.count(ZPAPTManager::identifierOfQueueEntry(entry)))
            continue;
        kept.push_back(entry);
        install += install.empty() ? entry : " " + entry;
    }
    // With entries "a b" and a failed download of b, the stored queue becomes "a" and the APT task
    // gets only that. If b were the sole entry, install would be empty and the stored queue would
    // be left as it is.
    if (!install.empty()) {
        if (kept.size() != entries.size())
            ZPAPTManager::setQueueEntries(kept);
        report.queuedInstall = install;
        report.aptTask = ZPPackageAPTOperationTask::taskWithEntries(kept);
        ZPPipelineManager::sharedManager().queueTask(report.aptTask);
    } else if (!queue.empty()) {
        // Nothing is left to install: the marks stay so the user sees what still waits.
        ZPLog("No package of the queue could be downloaded; nothing is installed");
    }

    Value::Array downloaded, failed;
    for (const auto& identifier : report.downloaded)
        downloaded.emplace_back(identifier);
    for (const auto& failure : report.failed)
        failed.emplace_back(failure.identifier);
    NotificationCenter::defaultCenter().post(ZPPackageDownloadBatchEndedNotification, {},
        Dictionary { { "downloaded", downloaded }, { "failed", failed }, { "queued", report.queuedInstall } });
    // Called after the notification, when the report already holds the queued APT task, or null if
    // there was none.
    if (m_completion)
        m_completion(report);
}

// The returned batch is dropped here; it lives on through its tasks and the pending main queue
// block.
void installPackageDownloadQueuer()
{
    ZPRPackages::setDownloadQueuer([](const std::string& identifier) { ZPPackageDownloadBatch::addToOpenBatch(identifier); });
}

} // namespace tessaline
