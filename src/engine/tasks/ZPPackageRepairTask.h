#pragma once
// Finishes what dpkg left half done: "dpkg --configure -a" through the privileged runner, its
// output streamed to the task list and the verbose log as an install's is. It configures every
// package dpkg holds unpacked or half-configured and runs pending triggers. The dpkg status is
// re-read at the end whatever happened; a failure ends with error 34 built from what dpkg and the
// runner reported (ZPRunReport), which names the package that still fails.

#include "engine/apt/ZPRunReport.h"
#include "engine/pipeline/ZPTask.h"

#include <atomic>
#include <memory>
#include <string>

namespace tessaline {

class ZPPackageRepairTask : public ZPTask {
public:
    static constexpr long kErrorCode = 34;
    static constexpr const char* kErrorHeader = "DPKG returned an error while repairing packages:\n";
    static constexpr const char* kUnknownCause =
        "\nTessaline was unable to determine the cause of this error. Please view the log output for more information.";
    static constexpr const char* kDoneText = "Done Repairing";
    static constexpr const char* kFailedText = "Repair Completed with errors!";

    // `identifier`: the package the user asked to repair (its screens are told when the task
    // ends); dpkg repairs every package it left half done.
    explicit ZPPackageRepairTask(std::string identifier);
    // Queues a repair on the package pipeline unless one already waits or runs there; the task
    // queued, or nothing.
    static std::shared_ptr<ZPPackageRepairTask> queueRepair(const std::string& identifier);

    void taskStart() override;
    std::string taskID() const override { return "Repair-" + m_identifier; }
    std::string pipelineID() const override;
    std::string taskLocalizedTitle() const override { return "Repair"; }

    const std::string& identifier() const { return m_identifier; }

    static std::string errorMessageForReport(const ZPRunReport& report);
    // What a failed operation's error adds once the dpkg status is read again: each package dpkg
    // left half done, by name and state, and the way to finish it. dpkg's own report may not name
    // it (a run dpkg ended before its report, one stopped by the runner); "" when none is left.
    static std::string packagesNeedingRepairText();

private:
    void finish(bool succeeded, const std::string& errorText);

    const std::string m_identifier;
};

} // namespace tessaline
