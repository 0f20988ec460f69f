/*
 * Turns the user id, sources and packages into a form body, hands it to an installed upload
 * function and shows the answer as one line of text. taskStart writes the local JSON copy first,
 * then starts the upload; the path without a service and the upload's completion both end in
 * finish, which posts the text and reports to the pipeline. The upload function sits in one
 * process-wide ZPBackupServices behind a mutex, so setServices has to run before a task starts, or
 * the task ends with the error text.
 */
#include "engine/backup/ZPBackupTessalineSetupTask.h"

#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/Json.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/net/PercentEncoding.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tessaline {

namespace {
std::mutex& servicesMutex()
{
    static std::mutex mutex;
    return mutex;
}

ZPBackupServices& installedServices()
{
    // Allocated once and never deleted, so a task still running while the process exits finds the
    // services intact.
    static ZPBackupServices* services = new ZPBackupServices;
    return *services;
}
} // namespace

void ZPBackupServices::setServices(ZPBackupServices services)
{
    std::lock_guard lock(servicesMutex());
    installedServices() = std::move(services);
}

ZPBackupServices ZPBackupServices::services()
{
    // The caller gets a copy, so the lock is held only for the copying and an upload can run while
    // setServices installs another function.
    std::lock_guard lock(servicesMutex());
    return installedServices();
}

ZPBackupTessalineSetupTask::ZPBackupTessalineSetupTask(std::int32_t userID, std::vector<std::string> sources, std::vector<std::string> packages)
    : m_userID(userID)
    , m_sources(std::move(sources))
    , m_packages(std::move(packages))
{
    setTaskDescription("Waiting for connection...", false);
    setTaskProgress(0, false);
}

std::string ZPBackupTessalineSetupTask::pipelineID() const
{
    return ZPPipelineSynchronization;
}

// The id is cast before it is printed: -1 goes out as 4294967295. A package "a&b" adds
// "packages[]=a%26b&", so a bare "&" is always a separator, and the last one stays at the end of
// the body.
std::string ZPBackupTessalineSetupTask::backupBody(std::int32_t userID, const std::vector<std::string>& sources,
    const std::vector<std::string>& packages)
{
    // A location holding "&" or "=" would otherwise split into fields of its own.
    // The service knows the id as the unsigned value; the restore asks for it in the same form.
    std::string body = "key=Pelandrix&userID=" + std::to_string(static_cast<std::uint32_t>(userID)) + "&";
    for (const auto& source : sources)
        body += "sources[]=" + percentEncoded(source) + "&";
    for (const auto& package : packages)
        body += "packages[]=" + percentEncoded(package) + "&";
    return body;
}

namespace {
// Compares the first 16 characters after leading blanks, lower-cased, so "\n<!DOCTYPE html>"
// counts as a page. An empty or blank body is no page, and with a 2xx status it ends as a success.
bool looksLikeWebPage(const std::string& body)
{
    const size_t start = body.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return false;
    std::string head = body.substr(start, 16);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return head.starts_with("<!doctype") || head.starts_with("<html") || head.starts_with("<?xml") || head.starts_with("<head")
        || head.starts_with("<body");
}
} // namespace

std::string ZPBackupTessalineSetupTask::resultTextForAnswer(const ZPBackupServices::Answer& answer)
{
    // The transport error is tested first: with no answer the status is 0, and the next test would
    // replace the error's own text with the general one.
    if (answer.error)
        return answer.error->localizedDescription;
    // An error page of the server is no saved setup, whatever its body says.
    if (answer.statusCode < 200 || answer.statusCode >= 300 || answer.body == "Error")
        return ZPLocalizedString(kErrorText);
    // Nor is a web page that answered in the service's place (a captive portal, a proxy's or a
    // parked domain's page): the service answers in a word, never with a document.
    if (looksLikeWebPage(answer.body))
        return ZPLocalizedString(kErrorText);
    return ZPLocalizedString(kSuccessText);
}

std::string ZPBackupTessalineSetupTask::backupJSON(const std::vector<std::string>& sources, const std::vector<std::string>& packages)
{
    Array sourceValues(sources.begin(), sources.end());
    Array packageValues(packages.begin(), packages.end());
    return Json::serialize(Value(Dictionary { { "sources", Value(std::move(sourceValues)) }, { "packages", Value(std::move(packageValues)) } }));
}

std::string ZPBackupTessalineSetupTask::localBackupPath()
{
    return DeviceRoot::supportPath("local_backup.txt");
}

void ZPBackupTessalineSetupTask::setStatus(const std::string& status)
{
    setTaskDescription(status);
    ZPVerboseLog::postMessage(status, false);
}

void ZPBackupTessalineSetupTask::taskStart()
{
    setStatus("Setting the backup parameters...");
    // A failed write is only logged: the upload does not read the file, so it goes ahead without
    // the local copy.
    if (auto error = FileSystem::writeAtomically(localBackupPath(), backupJSON(m_sources, m_packages)))
        ZPLog("Error : %s", error->localizedDescription.c_str());

    const std::string body = backupBody(m_userID, m_sources, m_packages);
    auto upload = ZPBackupServices::services().uploadSetup;
    setStatus("Uploading the backup...");
    if (!upload) {
        ZPLog("Error : %s", "no backup service is installed");
        finish(ZPLocalizedString(kErrorText));
        return;
    }
    // The completion holds the task by shared pointer, so it still exists when the answer comes
    // after taskStart has returned.
    auto self = std::static_pointer_cast<ZPBackupTessalineSetupTask>(sharedTask());
    upload(body, [self](ZPBackupServices::Answer answer) {
        if (answer.error)
            ZPLog("Error : %s", answer.error->localizedDescription.c_str());
        else if (answer.statusCode < 200 || answer.statusCode >= 300)
            ZPLog("Error : the backup service answered with HTTP status %ld", answer.statusCode);
        self->finish(resultTextForAnswer(answer));
    });
}

void ZPBackupTessalineSetupTask::finish(const std::string& result)
{
    setStatus(result);
    setTaskProgress(1.0);
    NotificationCenter::defaultCenter().postOnMain(
        Notification { ZPTessalineSetupBackupDoneNotification, {}, Dictionary { { "title", Value(kTitle) }, { "message", Value(result) } } });
    // The report comes before completeOperation because taskDone posts the finish only while it
    // finds this task's identifier among the queue's operations.
    ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
    completeOperation();
}

} // namespace tessaline
