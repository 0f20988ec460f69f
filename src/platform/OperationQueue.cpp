/*
 * Runs operations on dispatch threads while keeping the number running at once within a limit. An
 * added operation stays in m_operations until it has finished; when a slot is free it is marked
 * scheduled, given a callback into the queue and started. finish() fires that callback, which
 * removes the operation, frees its slot and starts the next ones. Queue and operation each have
 * their own mutex, and neither is held while blocks or callbacks run.
 */
#include "platform/OperationQueue.h"

#include <algorithm>

namespace tessaline {

void Operation::start()
{
    if (m_finished)
        return;
    // A cancelled operation still goes through finish() without running main(), so that its
    // completion block runs and the queue gets the slot back.
    if (m_cancelled) {
        finish();
        return;
    }
    m_executing = true;
    main();
    if (!isAsynchronous())
        finish();
}

void Operation::cancel()
{
    m_cancelled = true;
}

void Operation::setCompletionBlock(Block block)
{
    std::lock_guard lock(m_mutex);
    m_completion = std::move(block);
}

void Operation::finish()
{
    Block completion;
    std::function<void()> queueCallback;
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
        m_executing = false;
        m_finished = true;
        completion = std::move(m_completion);
        queueCallback = std::move(m_queueCallback);
        m_completion = nullptr;
        m_queueCallback = nullptr;
    }
    m_finishedCondition.notify_all();
    // Runs before the queue's callback, so whoever waits for the queue to empty finds the
    // completion blocks done; waitUntilFinished() may return earlier.
    if (completion)
        completion();
    if (queueCallback)
        queueCallback();
}

bool Operation::attachQueueCallback(std::function<void()> callback)
{
    std::lock_guard lock(m_mutex);
    // finish() sets the flag under this same lock, so the callback is either kept and run by it or
    // refused here, never lost.
    if (m_finished)
        return false;
    m_queueCallback = std::move(callback);
    return true;
}

void Operation::waitUntilFinished()
{
    std::unique_lock lock(m_mutex);
    m_finishedCondition.wait(lock, [this] { return m_finished.load(); });
}

OperationQueue::OperationQueue(int maxConcurrentOperationCount, DispatchPriority priority)
    : m_priority(priority)
    , m_maxConcurrent(std::max(1, maxConcurrentOperationCount))
{
}

OperationQueue::~OperationQueue()
{
    // Waiting operations still pass through start() but skip main(); those already running are
    // waited for, since their callbacks hold a pointer to this queue.
    cancelAllOperations();
    waitUntilAllOperationsAreFinished();
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation)
{
    if (!operation)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_operations.push_back(operation);
    }
    startReadyOperations();
}

void OperationQueue::addOperationWithBlock(Block block)
{
    addOperation(std::make_shared<BlockOperation>(std::move(block)));
}

// The caller holds m_mutex. Operations remain in the list while they run, so m_scheduled keeps one
// from being taken twice. With a limit of 2, one running and two waiting, the first waiting one is
// taken and the loop stops.
std::vector<std::shared_ptr<Operation>> OperationQueue::takeReadyOperationsLocked()
{
    std::vector<std::shared_ptr<Operation>> ready;
    for (auto& operation : m_operations) {
        if (m_running >= m_maxConcurrent)
            break;
        if (operation->m_scheduled)
            continue;
        operation->m_scheduled = true;
        ++m_running;
        ready.push_back(operation);
    }
    return ready;
}

void OperationQueue::launch(const std::vector<std::shared_ptr<Operation>>& operations, DispatchPriority priority)
{
    for (auto& operation : operations) {
        // A strong pointer here would make the operation own itself through its stored callback.
        std::weak_ptr<Operation> weak = operation;
        auto callback = [this, weak] {
            if (auto op = weak.lock())
                operationFinished(op);
        };
        // An operation that finished before its turn (cancelled early, say) leaves at once.
        if (!operation->attachQueueCallback(callback)) {
            // Enters operationFinished(), which locks m_mutex, so launch() must be called without
            // it.
            callback();
            continue;
        }
        Dispatch::global(priority).async([operation] { operation->start(); });
    }
}

void OperationQueue::startReadyOperations()
{
    std::vector<std::shared_ptr<Operation>> ready;
    DispatchPriority priority;
    {
        std::lock_guard lock(m_mutex);
        ready = takeReadyOperationsLocked();
        priority = m_priority;
    }
    launch(ready, priority);
}

void OperationQueue::operationFinished(const std::shared_ptr<Operation>& operation)
{
    std::vector<std::shared_ptr<Operation>> ready;
    DispatchPriority priority;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find(m_operations.begin(), m_operations.end(), operation);
        if (it != m_operations.end())
            m_operations.erase(it);
        --m_running;
        ready = takeReadyOperationsLocked();
        priority = m_priority;
        // Whoever waits for the queue to empty may destroy it as soon as this lock is released,
        // so nothing below touches the queue unless operations remain.
        if (m_operations.empty())
            m_idle.notify_all();
    }
    launch(ready, priority);
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const
{
    std::lock_guard lock(m_mutex);
    return m_operations;
}

std::size_t OperationQueue::operationCount() const
{
    std::lock_guard lock(m_mutex);
    return m_operations.size();
}

std::shared_ptr<Operation> OperationQueue::operationWithIdentifier(const std::string& identifier) const
{
    std::lock_guard lock(m_mutex);
    for (auto& operation : m_operations) {
        if (operation->operationIdentifier() == identifier)
            return operation;
    }
    return nullptr;
}

int OperationQueue::maxConcurrentOperationCount() const
{
    std::lock_guard lock(m_mutex);
    return m_maxConcurrent;
}

void OperationQueue::setMaxConcurrentOperationCount(int count)
{
    {
        std::lock_guard lock(m_mutex);
        // Lowering the limit stops nothing: from 3 to 1 with three running, the next starts only
        // when m_running has dropped to 0.
        m_maxConcurrent = std::max(1, count);
    }
    startReadyOperations();
}

void OperationQueue::cancelAllOperations()
{
    // Works on a copy, so cancel() runs without the queue's lock and an override may finish the
    // operation there.
    for (auto& operation : operations())
        operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_operations.empty(); });
}

} // namespace tessaline
