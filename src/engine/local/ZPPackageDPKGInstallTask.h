#pragma once
// Installs one Debian archive that lies on the device (opened from another application) with
// "dpkg -i" through the privileged runner, streaming dpkg's output to the task list and the
// verbose log. The archive is deleted afterwards whatever happened, the dpkg status is re-read,
// and a failure ends with error 34 listing what dpkg and the runner reported (ZPRunReport), never
// a line a maintainer script printed.
//
// The archive's name was chosen by another application: the path reaches the command line as
// one quoted shell word, whatever blanks, quotes or "$(...)" it holds.

#include "engine/apt/ZPRunReport.h"
#include "engine/pipeline/ZPTask.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace tessaline {

class ZPPackageDPKGInstallTask : public ZPTask {
public:
    static constexpr long kErrorCode = 34;
    static constexpr const char* kErrorHeader = "DPKG returned an error while performing operations:\n";
    static constexpr const char* kUnknownCause =
        "\nTessaline was unable to determine the cause of this error. Please view the log output for more information.";

    // `packagePath`: the archive's host path; `identifier`: the "Package" field of its control
    // data. The archive is removed when the task ends only when it is a private copy the
    // application made (ZPLocalArchive::makePrivateCopy): a file of the user's stays where it is.
    ZPPackageDPKGInstallTask(std::string packagePath, std::string identifier);

    void taskStart() override;
    std::string taskID() const override { return "Install-" + m_identifier; }
    std::string pipelineID() const override;
    bool taskCanCancel() const override { return m_canCancel; }
    // Only before dpkg runs: the task reports success and ends without running anything.
    void taskCancel() override;

    const std::string& packagePath() const { return m_packagePath; }
    const std::string& identifier() const { return m_identifier; }

    // How a chunk of dpkg's output shows: the text and whether it is an error or a warning.
    struct Classified {
        std::string text;
        bool isError = false;
        bool isWarning = false;
    };
    // `packaging`: set once dpkg has started (see ZPAPTManager::packagingPackage); an "E: " or "W: "
    // line is then shown as that package's output, never as an error or warning.
    static Classified classifyChunk(const std::string& chunk, const std::optional<std::string>& packaging = std::nullopt);
    // The error text of a failed run from what dpkg and the runner reported.
    static std::string errorMessageForReport(const ZPRunReport& report);

private:
    void finishWithOutcome(bool succeeded, const ZPRunReport& report, const std::string& busyText);

    const std::string m_packagePath;
    const std::string m_identifier;
    std::atomic<bool> m_canCancel { true };
    std::atomic<bool> m_ended { false };
};

} // namespace tessaline
