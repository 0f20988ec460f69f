/*
 * Keeps a task's status text and progress under one mutex, and passes each stored change to the
 * shared pipeline manager unless the caller sets report to false.
 */
#include "engine/pipeline/ZPTask.h"

#include "engine/pipeline/ZPPipelineManager.h"

namespace tessaline {

std::string ZPTask::taskDescription() const
{
    std::lock_guard lock(m_stateMutex);
    return m_description;
}

double ZPTask::taskProgress() const
{
    std::lock_guard lock(m_stateMutex);
    return m_progress;
}

void ZPTask::cancel()
{
    Operation::cancel();
    taskCancel();
}

void ZPTask::setTaskDescription(std::string description, bool report)
{
    {
        std::lock_guard lock(m_stateMutex);
        m_description = std::move(description);
    }
    // The lock has ended by now, so code reached by the report can call taskDescription() without
    // deadlocking on the non-recursive mutex.
    if (report)
        ZPPipelineManager::sharedManager().taskStatusChanged(*this);
}

void ZPTask::setTaskProgress(double progress, bool report)
{
    {
        std::lock_guard lock(m_stateMutex);
        m_progress = progress;
    }
    if (report)
        ZPPipelineManager::sharedManager().taskProgressChanged(*this);
}

} // namespace tessaline
