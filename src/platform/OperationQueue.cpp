#include "platform/OperationQueue.h"

#include <algorithm>

namespace tessaline {

void Operation::start()
{
    if (m_finished)
        return;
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
    if (completion)
        completion();
    if (queueCallback)
        queueCallback();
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

void OperationQueue::startReadyOperations()
{
    std::vector<std::shared_ptr<Operation>> toStart;
    {
        std::lock_guard lock(m_mutex);
        for (auto& operation : m_operations) {
            if (m_running >= m_maxConcurrent)
                break;
            if (operation->m_scheduled || operation->m_finished)
                continue;
            operation->m_scheduled = true;
            ++m_running;
            std::weak_ptr<Operation> weak = operation;
            operation->m_queueCallback = [this, weak] {
                if (auto op = weak.lock())
                    operationFinished(op);
            };
            toStart.push_back(operation);
        }
    }
    for (auto& operation : toStart) {
        Dispatch::global(m_priority).async([operation] { operation->start(); });
    }
}

void OperationQueue::operationFinished(const std::shared_ptr<Operation>& operation)
{
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find(m_operations.begin(), m_operations.end(), operation);
        if (it != m_operations.end())
            m_operations.erase(it);
        --m_running;
    }
    m_idle.notify_all();
    startReadyOperations();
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
        m_maxConcurrent = std::max(1, count);
    }
    startReadyOperations();
}

void OperationQueue::cancelAllOperations()
{
    for (auto& operation : operations())
        operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_operations.empty(); });
}

} // namespace tessaline
