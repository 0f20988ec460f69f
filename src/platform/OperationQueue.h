#pragma once
// Operations run by a queue with a limit on how many run at once. A synchronous operation is
// done when main() returns; an asynchronous one (a task that waits on downloads or commands)
// says when it is done with finish().

#include "platform/Dispatch.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaline {

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
public:
    virtual ~Operation() = default;

    // The identifier the queue finds it by; empty when it has none.
    virtual std::string operationIdentifier() const { return m_identifier; }
    void setOperationIdentifier(std::string identifier) { m_identifier = std::move(identifier); }

    // YES: start() begins the work and finish() is called when it ends, from any thread.
    virtual bool isAsynchronous() const { return false; }

    // Called by the queue on one of its threads.
    void start();
    virtual void cancel();

    bool isCancelled() const { return m_cancelled; }
    bool isExecuting() const { return m_executing; }
    bool isFinished() const { return m_finished; }

    // Runs once when the operation has finished, on the thread that finished it.
    void setCompletionBlock(Block block);
    // Blocks the caller until the operation has finished.
    void waitUntilFinished();

protected:
    // The work: a synchronous operation does it all here; an asynchronous one starts it here.
    virtual void main() = 0;
    // Ends an asynchronous operation (and, for a synchronous one, is called after main()).
    void finish();

private:
    friend class OperationQueue;
    // False when the operation has already finished; the callback then is not kept.
    bool attachQueueCallback(std::function<void()> callback);
    std::string m_identifier;
    std::atomic<bool> m_cancelled { false };
    std::atomic<bool> m_executing { false };
    std::atomic<bool> m_finished { false };
    bool m_scheduled = false; // guarded by the queue's lock
    std::mutex m_mutex;
    std::condition_variable m_finishedCondition;
    Block m_completion;
    std::function<void()> m_queueCallback;
};

class BlockOperation final : public Operation {
public:
    explicit BlockOperation(Block block) : m_block(std::move(block)) { }

protected:
    void main() override { m_block(); }

private:
    Block m_block;
};

class OperationQueue {
public:
    explicit OperationQueue(int maxConcurrentOperationCount = 1, DispatchPriority priority = DispatchPriority::Default);
    ~OperationQueue();

    void addOperation(std::shared_ptr<Operation> operation);
    void addOperationWithBlock(Block block);

    // The operations queued or running, in the order they were added.
    std::vector<std::shared_ptr<Operation>> operations() const;
    std::size_t operationCount() const;
    std::shared_ptr<Operation> operationWithIdentifier(const std::string& identifier) const;

    int maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(int count);
    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished();

private:
    void startReadyOperations();
    std::vector<std::shared_ptr<Operation>> takeReadyOperationsLocked();
    void launch(const std::vector<std::shared_ptr<Operation>>& operations, DispatchPriority priority);
    void operationFinished(const std::shared_ptr<Operation>& operation);

    DispatchPriority m_priority;
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_maxConcurrent;
    int m_running = 0;
    std::vector<std::shared_ptr<Operation>> m_operations; // pending and running
};

} // namespace tessaline
