#pragma once
// After a batch of source refreshes: re-reads the dpkg status, then rebuilds the developers and
// category caches, clears "NeedsFullRefresh", ends the sources manager's refresh run and has apt
// generate its package caches. The task itself reports success as soon as the re-read has
// started; the rebuild runs after it on the status reader's queue.
//
// The application wires ZPUpdateInformationCacheTask::make into the pipeline's hook
// makeCacheUpdateTask; nothing else creates the task.

#include "engine/pipeline/ZPTask.h"

#include <functional>
#include <memory>

namespace tessaline {

class ZPUpdateInformationCacheTask : public ZPTask {
public:
    static constexpr const char* kTaskID = "Information-Cache-Update";

    // `rebuilt` (tests) runs on the status reader's queue once the whole rebuild has ended.
    explicit ZPUpdateInformationCacheTask(std::function<void()> rebuilt = nullptr);
    static std::shared_ptr<ZPTask> make();

    void taskStart() override;
    std::string taskID() const override { return kTaskID; }
    std::string pipelineID() const override;
    // The task list always shows what the task is for, not its current step.
    std::string taskDescription() const override { return "Updating the information cache..."; }
    // The current step.
    std::string status() const { return ZPTask::taskDescription(); }

    // What follows the status re-read, in order, on the calling thread.
    static void rebuildCachesAfterStatusRead();

private:
    void setStatus(const std::string& status);

    std::function<void()> m_rebuilt;
};

} // namespace tessaline
