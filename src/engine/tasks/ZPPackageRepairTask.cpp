/*
 * Drives one dpkg configure run as a pipeline task, from the request to the result shown to the
 * user. taskStart repeats the run while another command holds the runner, passing output through a
 * line-by-line classifier to the task's description and the verbose log. Both of its exits go
 * through finish, which has the dpkg status file checked before it reports success or failure,
 * posts the notification and completes the operation.
 */
#include "engine/tasks/ZPPackageRepairTask.h"

#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "engine/apt/ZPCommandLine.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/local/ZPPackageDPKGInstallTask.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "platform/LocalizedBundle.h"
#include "platform/NotificationCenter.h"
#include "platform/Strings.h"

#include <chrono>
#include <thread>

namespace tessaline {

namespace {
// Another part's short command (a dry run, a cache rebuild) may hold the runner: the repair
// waits for it rather than fail at once.
constexpr auto kBusyPatience = std::chrono::seconds(30);
constexpr auto kBusyPoll = std::chrono::milliseconds(100);
} // namespace

ZPPackageRepairTask::ZPPackageRepairTask(std::string identifier)
    : m_identifier(std::move(identifier))
{
    setTaskDescription(ZPLocalizedString("Waiting..."), false);
    setTaskProgress(-1, false);
}

// The check looks at the task's type and not at its identifier, so a repair queued for one package
// also turns away a request made for another, whose caller gets nullptr.
std::shared_ptr<ZPPackageRepairTask> ZPPackageRepairTask::queueRepair(const std::string& identifier)
{
    auto& pipeline = ZPPipelineManager::sharedManager();
    // dpkg repairs every half-done package at once: a second press adds nothing.
    for (const auto& task : pipeline.tasksArray())
        if (std::dynamic_pointer_cast<ZPPackageRepairTask>(task))
            return nullptr;
    auto task = std::make_shared<ZPPackageRepairTask>(identifier);
    pipeline.queueTask(task);
    return task;
}

std::string ZPPackageRepairTask::pipelineID() const
{
    return ZPPipelinePackageAPTInstallOperation;
}

std::string ZPPackageRepairTask::errorMessageForReport(const ZPRunReport& report)
{
    return report.errorMessage(kErrorHeader, kUnknownCause);
}

std::string ZPPackageRepairTask::packagesNeedingRepairText()
{
    std::string listed;
    for (const auto& [identifier, state] : ZPRPackages::sharedPackages().packagesNeedingRepair()) {
        // Both come from the device's status file: only a valid name is shown.
        if (!ZPCommandLine::isValidPackageIdentifier(identifier))
            continue;
        // Each entry brings its own leading newline, so with the one added at the end a blank line
        // separates the list from the error before it: "\n\nfoo: needs repair (dpkg left it
        // unpacked)\nPress Repair...".
        listed += "\n" + identifier + ": needs repair (dpkg left it " + state + ")";
    }
    // Also reached when every entry was skipped for its name, so the hint never appears without a
    // package above it.
    if (listed.empty())
        return {};
    return "\n" + listed + "\nPress Repair on the package's page to finish it.";
}

void ZPPackageRepairTask::taskStart()
{
    setTaskProgress(0);
    const std::string preparing = "Repairing packages ...\n";
    setTaskDescription(preparing);
    ZPVerboseLog::postMessage(preparing, false, true);

    auto stream = [this](const std::string& chunk, const std::string&, bool finished, int) {
        // A closing call without text would otherwise replace the last line shown with an empty
        // one; a closing call that still carries text goes through.
        if (finished && chunk.empty())
            return;
        const auto packaging = ZPAPTManager::packagingPackage();
        for (auto line : componentsSeparatedBy(chunk, '\n')) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A script's "E: " line is shown as its package's output, never as dpkg's error.
            auto shown = ZPPackageDPKGInstallTask::classifyChunk(line, packaging);
            setTaskDescription(shown.text);
            ZPVerboseLog::postStreamChunk(shown.text, shown.isError, shown.isWarning);
        }
    };
    // Set once, outside the loop, so the 30 seconds cover all attempts together. It is compared
    // only after a busy attempt: at least one run is always tried, and a run that got the runner
    // is not cut short by it.
    const auto deadline = std::chrono::steady_clock::now() + kBusyPatience;
    for (;;) {
        // Fresh on every pass, so a refused attempt leaves neither its flag nor its report to the
        // next one.
        bool busy = false;
        ZPRunReport report;
        const ZPAPTOutcome outcome = ZPAPTManager::configurePendingPackages(
            [&](const std::string& chunk, const std::string& complete, bool finished, int status) {
                // The busy answer can also arrive as a final callback; it is kept out of the log
                // here, or each poll would add the same line.
                if (finished && status == ZPAPTManager::kStatusRunning && complete == ZPAPTManager::kBusyText) {
                    busy = true;
                    return;
                }
                stream(chunk, complete, finished, status);
            },
            &report);
        if (outcome == ZPAPTOutcome::Busy || busy) {
            if (std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(kBusyPoll);
                continue;
            }
            finish(false, kErrorHeader + std::string("\n") + ZPAPTManager::kBusyText);
            return;
        }
        finish(outcome == ZPAPTOutcome::Succeeded, errorMessageForReport(report));
        return;
    }
}

void ZPPackageRepairTask::finish(bool succeeded, const std::string& errorText)
{
    // The completion holds a strong reference, so the task outlives the status check whenever that
    // ends.
    auto self = std::static_pointer_cast<ZPPackageRepairTask>(sharedTask());
    ZPPackageRecords::checkStatusFileWithCompletion([self, succeeded, errorText] {
        auto& pipeline = ZPPipelineManager::sharedManager();
        if (succeeded) {
            self->setTaskProgress(0);
            self->setTaskDescription(kDoneText);
            ZPVerboseLog::postMessage(kDoneText, false, true);
            pipeline.taskDoneWithSuccess(*self);
        } else {
            self->setTaskDescription(kFailedText);
            ZPVerboseLog::postMessage(kFailedText, true, true);
            // The list is built here, inside the completion, because before the check it could
            // describe the states from before the run.
            pipeline.taskDoneWithError(*self, ZPError::make(kErrorCode, errorText + packagesNeedingRepairText()));
        }
        // The package's screens read its state again.
        NotificationCenter::defaultCenter().post(ZPRPackages::queueStateNotificationName(self->m_identifier), {},
            Dictionary { { "Message", "Finished Operation" } });
        self->completeOperation();
    });
}

} // namespace tessaline
