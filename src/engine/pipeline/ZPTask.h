#pragma once
// A task: a long job (refresh, download, apt operation, backup, cache rebuild, icon fetch) run
// as an asynchronous operation on the pipeline's queue. A task reports its progress and status
// to the pipeline and ends with exactly one done report, sent before completeOperation().

#include "platform/OperationQueue.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace tessaline {

class ZPTask : public Operation {
public:
    // Begins the task's work; sent by the operation's own start().
    virtual void taskStart() = 0;
    virtual std::string taskID() const = 0;
    virtual std::string pipelineID() const = 0;

    // The current status text and progress (0 to 1, -1 while indeterminate).
    virtual std::string taskDescription() const;
    virtual double taskProgress() const;

    virtual void taskPrepare() { }
    // Stops the task's work; the task still sends its done report.
    virtual void taskCancel() { }
    virtual bool taskCanCancel() const { return false; }
    virtual std::string taskLocalizedObjectName() const { return {}; }
    virtual std::string taskLocalizedTitle() const { return {}; }
    // Icon fetches run and report like every task but the task screens never list them.
    virtual bool isListedInTaskScreens() const { return true; }

    bool isAsynchronous() const final { return true; }
    std::string operationIdentifier() const final { return taskID(); }
    void cancel() override;

    std::shared_ptr<ZPTask> sharedTask() { return std::static_pointer_cast<ZPTask>(shared_from_this()); }

protected:
    void main() final { taskStart(); }
    // Ends the operation; the queue lets the next task run.
    void completeOperation() { finish(); }

    // Store a new status or progress and tell the pipeline.
    void setTaskDescription(std::string description, bool report = true);
    void setTaskProgress(double progress, bool report = true);

private:
    friend class ZPPipelineManager;
    std::atomic<bool> m_reportedDone { false };
    mutable std::mutex m_stateMutex;
    std::string m_description;
    double m_progress = -1;
};

} // namespace tessaline
