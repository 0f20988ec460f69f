/*
 * Runs one dpkg install and turns its output into status lines and one final report. taskStart
 * stays in installDPKG while the callback classifies the output line by line; finishWithOutcome
 * then removes a private copy, asks for a re-read of the package status and reports from its
 * completion, so the pipeline hears of the end only after the re-read. m_canCancel and m_ended
 * decide between cancelling and running: a cancel is accepted until taskStart clears m_canCancel,
 * and a task cancelled before it starts returns from taskStart at once.
 */
#include "engine/local/ZPPackageDPKGInstallTask.h"

#include "database/packages/ZPPackageRecords.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/local/ZPLocalArchive.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/Strings.h"

namespace tessaline {

namespace {
// rfind from position 0 can match only at the start, so the rest of the text is not searched.
bool beginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
} // namespace

ZPPackageDPKGInstallTask::ZPPackageDPKGInstallTask(std::string packagePath, std::string identifier)
    : m_packagePath(std::move(packagePath))
    , m_identifier(std::move(identifier))
{
    setTaskDescription(ZPLocalizedString("Waiting..."), false);
    setTaskProgress(-1, false);
}

std::string ZPPackageDPKGInstallTask::pipelineID() const
{
    return ZPPipelinePackageAPTInstallOperation;
}

// Without a packaging value "E: no space" becomes the error "no space"; with packaging "foo" it
// becomes the plain line "foo: E: no space". That test has to come first, or the later ones would
// mark the line as an error. Lines that begin with dpkg's own prefixes keep their whole text and
// their mark in both cases.
ZPPackageDPKGInstallTask::Classified ZPPackageDPKGInstallTask::classifyChunk(const std::string& chunk, const std::optional<std::string>& packaging)
{
    // Whoever printed it while dpkg ran, it is no error of dpkg's: dpkg never writes "E: ".
    if (packaging && (beginsWith(chunk, "E: ") || beginsWith(chunk, "W: ")))
        return { packaging->empty() ? chunk : *packaging + ": " + chunk, false, false };
    if (beginsWith(chunk, "E: "))
        return { chunk.substr(3), true, false };
    for (const char* prefix : { "dpkg: error", "dpkg-cache: error", "Errors were encountered while processing:" }) {
        if (beginsWith(chunk, prefix))
            return { chunk, true, false };
    }
    if (beginsWith(chunk, "W: "))
        return { chunk.substr(3), false, true };
    for (const char* prefix : { "dpkg: warning", "dpkg-cache: warning" }) {
        if (beginsWith(chunk, prefix))
            return { chunk, false, true };
    }
    return { chunk, false, false };
}

std::string ZPPackageDPKGInstallTask::errorMessageForReport(const ZPRunReport& report)
{
    return report.errorMessage(kErrorHeader, kUnknownCause);
}

void ZPPackageDPKGInstallTask::taskCancel()
{
    // m_canCancel is read first, so a refused cancel leaves m_ended alone; the exchange lets only
    // one caller report and complete.
    if (!m_canCancel || m_ended.exchange(true))
        return;
    ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
    completeOperation();
}

void ZPPackageDPKGInstallTask::taskStart()
{
    if (m_ended)
        return;
    setTaskProgress(0);
    const std::string preparing = "Preparing to install ...\n";
    setTaskDescription(preparing);
    ZPVerboseLog::postMessage(preparing, false, true);
    m_canCancel = false;

    ZPRunReport report;
    auto outcome = ZPAPTManager::installDPKG(m_packagePath, [this](const std::string& chunk, const std::string&, bool finished, int) {
        // A closing call without text would only blank the description.
        if (finished && chunk.empty())
            return;
        const auto packaging = ZPAPTManager::packagingPackage();
        // Each line is marked by its own kind, whatever else its chunk holds.
        for (const auto& line : componentsSeparatedBy(chunk, '\n')) {
            auto shown = classifyChunk(line, packaging);
            setTaskDescription(shown.text);
            ZPVerboseLog::postStreamChunk(shown.text, shown.isError, shown.isWarning);
        }
    }, &report);
    std::string busyText;
    if (outcome == ZPAPTOutcome::Busy)
        busyText = ZPAPTManager::kBusyText;
    finishWithOutcome(outcome == ZPAPTOutcome::Succeeded, report, busyText);
}

void ZPPackageDPKGInstallTask::finishWithOutcome(bool succeeded, const ZPRunReport& report, const std::string& busyText)
{
    // kErrorHeader already ends in a line break, so the added one leaves an empty line before
    // busyText.
    const std::string errorText = busyText.empty() ? errorMessageForReport(report) : kErrorHeader + ("\n" + busyText);
    // A private copy was made for this one install: it never stays behind. Any other file is
    // not the application's to remove.
    ZPLocalArchive::removePrivateCopy(m_packagePath);

    auto self = std::static_pointer_cast<ZPPackageDPKGInstallTask>(sharedTask());
    // The completion holds self, which keeps the task alive until the re-read has ended, and takes
    // errorText by value because report belongs to taskStart's frame.
    ZPPackageRecords::checkStatusFileWithCompletion([self, succeeded, errorText] {
        auto& pipeline = ZPPipelineManager::sharedManager();
        self->m_ended = true;
        if (succeeded) {
            self->m_canCancel = false;
            self->setTaskProgress(0);
            self->setTaskDescription("Done Installing");
            ZPVerboseLog::postMessage("Done Installing", false, true);
            pipeline.taskDoneWithSuccess(*self);
        } else {
            const std::string status = "Install Completed with errors!";
            self->setTaskDescription(status);
            ZPVerboseLog::postMessage(status, true, true);
            // A busy runner ran nothing: the text says so rather than blame dpkg's silence.
            pipeline.taskDoneWithError(*self, ZPError::make(kErrorCode, errorText));
        }
        self->completeOperation();
    });
}

} // namespace tessaline
