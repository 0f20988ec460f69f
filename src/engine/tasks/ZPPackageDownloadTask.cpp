/*
 * Carries one package archive from its database record to the APT archive folder. The constructor
 * fixes the address, source and version; taskStart() then takes the free address or asks the
 * payment provider for one, and both paths meet in startDownload(), whose result arrives in
 * downloadEnded(). Success, errors, cancellation and missing login or purchase all end in
 * finishWith(), where m_finished lets only the first ending through. Since callbacks may come from
 * different threads, the steps that can run late test that flag under m_mutex before acting. The
 * payment functions are shared by all tasks and have to be set before a paid task starts in order
 * to be used.
 */
#include "engine/tasks/ZPPackageDownloadTask.h"

#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "framework/requests/QuorvanRequests.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Strings.h"
#include "platform/net/URLSession.h"

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace tessaline {

namespace {

std::mutex gServicesMutex;
ZPPackageDownloadServices gServices;

// Seconds, given both to the session configuration and to the request itself.
constexpr int kFreeTimeout = 180;
constexpr int kPaidTimeout = 10;
// How long a finished download waits for another command to free the runner before the archive
// is given up.
constexpr auto kBusyPatience = std::chrono::seconds(300);

// One archive is named at a time: the naming goes through one scratch file of the archive folder.
std::mutex gArchiveNamingMutex;

// Tells observers of this one package that its queued download ended without an archive.
void postQueueStateFinishedWithError(const std::string& identifier)
{
    NotificationCenter::defaultCenter().post(ZPRPackages::queueStateNotificationName(identifier), {}, Dictionary { { "Message", "Finished with error" } });
}

} // namespace

void ZPPackageDownloadServices::setServices(ZPPackageDownloadServices services)
{
    std::lock_guard lock(gServicesMutex);
    gServices = std::move(services);
}

// Hands out a copy, so a task calls the functions without holding the mutex and keeps the same set
// for its whole start, even if another is installed meanwhile.
ZPPackageDownloadServices ZPPackageDownloadServices::services()
{
    std::lock_guard lock(gServicesMutex);
    return gServices;
}

std::shared_ptr<ZPPackageDownloadTask> ZPPackageDownloadTask::taskWithPackage(const std::string& identifier)
{
    return std::make_shared<ZPPackageDownloadTask>(identifier);
}

ZPPackageDownloadTask::ZPPackageDownloadTask(const std::string& identifier)
    : m_identifier(identifier)
{
    // Without a record the task still exists, with just the identifier. Its address stays empty,
    // so taskStart() ends it with a bad URL error rather than the caller having to handle a null
    // task.
    if (auto record = ZPRPackages::sharedPackages().packageWithIdentifier(identifier))
        m_package = *record;
    else
        m_package.identifier = identifier;

    // A queued version takes its address, source and version together from one available entry. If
    // "2.0" is queued and sources A and B both list it in that order, B supplies all three. If no
    // entry matches, all three stay empty; the record's own address is not used instead.
    if (m_package.queuedVersion && !m_package.queuedVersion->empty()) {
        // Several sources may offer the queued version: the last one listed wins.
        for (const auto& available : m_package.availableVersions) {
            if (available.version == m_package.queuedVersion) {
                m_locationToUse = available.fileLocation.value_or("");
                m_sourceToUse = available.source.value_or("");
                m_versionToUse = available.version.value_or("");
            }
        }
    } else {
        m_locationToUse = m_package.location.value_or("");
        m_sourceToUse = m_package.sourceLocation.value_or("");
        m_versionToUse = m_package.version.value_or("");
    }
    // A size that is not a number, or is out of range, makes std::stod throw. It then counts as 0,
    // and progress falls back to the length the server announces.
    try {
        m_declaredSize = m_package.size ? std::stod(*m_package.size) : 0;
    } catch (...) {
        m_declaredSize = 0;
    }
    setTaskDescription(ZPLocalizedString("Waiting..."), false);
    setTaskProgress(-1, false);
}

ZPPackageDownloadTask::~ZPPackageDownloadTask() = default;

std::string ZPPackageDownloadTask::pipelineID() const { return ZPPipelinePackageDownloadOperation; }

std::string ZPPackageDownloadTask::name() const
{
    return m_package.name && !m_package.name->empty() ? *m_package.name : m_identifier;
}

// 50 bytes of a declared 200 give 0.25. With a declared size of 0 and an expected length of 400,
// 100 bytes also give 0.25. If neither is positive the result is -1.
double ZPPackageDownloadTask::progressForBytes(std::int64_t written, double declaredSize, std::int64_t expectedLength)
{
    if (declaredSize > 0)
        return static_cast<double>(written) / declaredSize;
    if (expectedLength > 0)
        return static_cast<double>(written) / static_cast<double>(expectedLength);
    return -1;
}

ZPPackageDownloadTask::Ending ZPPackageDownloadTask::ending() const
{
    std::lock_guard lock(m_mutex);
    return m_ending;
}

std::optional<ZPError> ZPPackageDownloadTask::endingError() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

std::optional<std::string> ZPPackageDownloadTask::archivePath() const
{
    std::lock_guard lock(m_mutex);
    return m_archivePath;
}

// Has to be set before the task can end: a handler stored afterwards is not called. Passing
// nullptr also releases whatever the old handler captured.
void ZPPackageDownloadTask::setEndedHandler(std::function<void(ZPPackageDownloadTask&)> handler)
{
    std::lock_guard lock(m_mutex);
    m_endedHandler = std::move(handler);
}

// Returns false, without calling the handler or the pipeline report, when the task had already
// ended. The ending, error and path are stored before the handler runs, because the batch reads
// them from inside it.
bool ZPPackageDownloadTask::finishWith(Ending ending, std::optional<ZPError> error, std::optional<std::string> archive,
    const std::function<void()>& reportToPipeline)
{
    std::function<void(ZPPackageDownloadTask&)> handler;
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return false;
        m_finished = true;
        m_ending = ending;
        m_error = std::move(error);
        m_archivePath = std::move(archive);
        // Moved out so it can run after the lock is released: the last task's handler leads to the
        // batch's finish(), which calls ending() on this same task and would deadlock on m_mutex.
        handler = std::move(m_endedHandler);
        m_endedHandler = nullptr;
        m_session.reset();
        m_download.reset();
    }
    // Keeps the task alive through its handler: the pipeline may let go of it on completion.
    // The batch hears of the ending first: the last download of a batch queues the install
    // before the pipeline learns that this task is done, so the pipeline never looks empty in
    // between (which would launch the post-install actions and the cache rebuild too early).
    auto self = sharedTask();
    if (handler)
        handler(*this);
    if (reportToPipeline)
        reportToPipeline();
    // Comes last, so the batch and the pipeline have both been told before the operation counts as
    // complete.
    completeOperation();
    return true;
}

// A task cancelled while still waiting has already finished, so a later start does nothing.
void ZPPackageDownloadTask::taskStart()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
    }
    setTaskProgress(0);
    const std::string downloading = stringWithFormatArguments(ZPLocalizedString("Downloading %@..."), { name() });
    setTaskDescription(downloading);
    ZPVerboseLog::postMessage(downloading, false, true);

    const auto source = ZPRSource::objectForPrimaryKey(Value(m_sourceToUse));
    const std::string endpoint = source ? source->endpoint.value_or("") : std::string();
    const auto services = ZPPackageDownloadServices::services();
    const bool excluded = services.isExcludedFromPayment && services.isExcludedFromPayment(m_sourceToUse);
    // All three conditions must hold. A source missing from the database yields an empty endpoint,
    // and so the free path even for a package priced "Paid".
    const bool paid = m_package.price == std::optional<std::string>("Paid") && !endpoint.empty() && !excluded;

    if (!paid || !services.authoriseDownload) {
        if (paid)
            ZPLog("No payment provider client is installed; %s is fetched from its own address", m_identifier.c_str());
        if (m_locationToUse.empty())
            return endWithError(ZPError::make(NSURLErrorBadURL, "No archive address is known for " + name() + "."));
        return startDownload(m_locationToUse, kFreeTimeout);
    }

    ZPPackageDownloadServices::AuthorisationRequest request { m_identifier, endpoint, m_sourceToUse, m_versionToUse };
    // The strong reference keeps the task alive during the exchange. If it is cancelled meanwhile,
    // a late answer has no effect, since each of the three methods called below checks m_finished.
    auto self = std::static_pointer_cast<ZPPackageDownloadTask>(sharedTask());
    services.authoriseDownload(request, [self](ZPPackageDownloadServices::Authorisation answer) {
        switch (answer.outcome) {
        case ZPPackageDownloadServices::Authorisation::Outcome::Authorised:
            self->startDownload(answer.url, kPaidTimeout);
            break;
        case ZPPackageDownloadServices::Authorisation::Outcome::NeedsLogin:
            self->endWithoutDownload(Ending::NeedsLogin);
            break;
        case ZPPackageDownloadServices::Authorisation::Outcome::NeedsPurchase:
            self->endWithoutDownload(Ending::NeedsPurchase);
            break;
        case ZPPackageDownloadServices::Authorisation::Outcome::Failed:
            self->endWithError(answer.error.value_or(ZPError::make(NSURLErrorBadServerResponse, "The payment provider gave no download address.")));
            break;
        }
    });
}

// Reached directly on the free path, or from the provider's callback with the authorised address.
void ZPPackageDownloadTask::startDownload(const std::string& url, int timeout)
{
    auto configuration = URLSessionConfiguration::noCacheConfiguration();
    configuration.timeoutIntervalForRequest = timeout;
    // Archives land in the private folder, never in the shared temporary one.
    const std::string downloads = DeviceRoot::supportPath("Downloads");
    FileSystem::createDirectories(downloads);
    // Read, write and search permission for the owner only, set again on each download in case the
    // folder already existed with another mode.
    FileSystem::setMode(downloads, 0700);
    configuration.downloadDirectory = downloads;

    auto session = URLSession::sessionWithConfiguration(configuration);
    // Weak because the task owns the session and the download; strong captures in their callbacks
    // would form a cycle.
    std::weak_ptr<ZPPackageDownloadTask> weak = std::static_pointer_cast<ZPPackageDownloadTask>(sharedTask());
    const double declared = m_declaredSize;
    auto download = session->downloadTaskWithRequest(TessalineRequestWithString(url, "GET", timeout),
        [weak](std::optional<std::string> location, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            if (auto self = weak.lock())
                self->downloadEnded(location, response, std::move(error));
        },
        [weak, declared](std::int64_t, std::int64_t written, std::int64_t expected) {
            if (auto self = weak.lock())
                self->setTaskProgress(progressForBytes(written, declared, expected));
        });
    {
        // A cancel during the payment exchange may have finished the task, and then the download
        // is dropped without being resumed. Otherwise it is stored before resume(), so a later
        // taskCancel() finds it and no callback can run ahead of the stored state.
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
        m_session = session;
        m_download = download;
        m_started = true;
    }
    download->resume();
}

void ZPPackageDownloadTask::downloadEnded(const std::optional<std::string>& location, const std::optional<HTTPURLResponse>& response,
    std::optional<ZPError> error)
{
    if (error)
        return endWithError(*error);
    // A missing response counts as status 0 and fails the range test. An answer such as 404 also
    // fails here even though a file was received, so an error page is not taken for an archive.
    const long status = response ? response->statusCode : 0;
    if (!location || status < 200 || status > 299)
        return endWithError(ZPError::make(NSURLErrorBadServerResponse, "The server answered " + std::to_string(status) + " for the archive of " + name() + ".", NSURLErrorDomain));

    // From here taskCancel() returns at once, so the copy into the archive folder is not
    // interrupted.
    m_canCancel = false;
    setTaskProgress(0);
    std::optional<std::string> archive;
    ZPError copyError;
    {
        // Held through the whole wait, so other finished downloads line up behind this one. The
        // deadline is computed after the lock is obtained, which gives each download its full
        // patience once its turn comes.
        std::lock_guard naming(gArchiveNamingMutex);
        // The runner names the archive; while it runs another command, wait for it.
        const auto deadline = std::chrono::steady_clock::now() + kBusyPatience;
        for (;;) {
            archive = ZPAPTManager::copyDebToSandboxFromPath(*location, &copyError);
            // Only the busy text leads to another try; any other copy error ends the loop at once.
            // With 300 seconds of patience and pauses of 250 ms, that is at most about 1200
            // pauses, and at least one attempt is made.
            if (archive || copyError.localizedDescription.find(ZPAPTManager::kBusyText) == std::string::npos
                || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    if (!archive)
        return endWithError(copyError);

    const std::string done = stringWithFormatArguments(ZPLocalizedString("Done downloading %@."), { name() });
    setTaskDescription(done);
    ZPVerboseLog::postMessage(done, false, true);
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
    }
    // Capturing this is enough, because finishWith() calls the report before it returns and holds
    // its own reference to the task meanwhile.
    finishWith(Ending::Downloaded, std::nullopt, archive, [this] { ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this); });
}

// The early check keeps a task that has already ended from posting a second message or
// notification; finishWith() still decides which ending counts.
void ZPPackageDownloadTask::endWithError(ZPError error)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
    }
    // Both parts are compared because error codes are only unique within their domain: the same
    // number from another domain is an ordinary failure.
    const bool cancelled = error.code == NSURLErrorCancelled && error.domain == NSURLErrorDomain;
    const std::string line = "\n" + error.localizedDescription;
    setTaskDescription(line);
    ZPVerboseLog::postMessage(line, !cancelled, true);
    postQueueStateFinishedWithError(m_identifier);
    if (cancelled) {
        // Only the task's own cancel stops its download: the user asked for it, so it ends as a
        // cancel before the download started does, without an error to report.
        finishWith(Ending::Cancelled, error, std::nullopt, [this] { ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this); });
        return;
    }
    finishWith(Ending::Failed, error, std::nullopt, [this, error] { ZPPipelineManager::sharedManager().taskDoneWithError(*this, error); });
}

// The provider may answer on any thread, so the notifications and the ending are moved to the main
// thread. The finished check is made there, since the task could end before the block runs.
void ZPPackageDownloadTask::endWithoutDownload(Ending ending)
{
    auto self = std::static_pointer_cast<ZPPackageDownloadTask>(sharedTask());
    performOnMainThread([self, ending] {
        {
            std::lock_guard lock(self->m_mutex);
            if (self->m_finished)
                return;
        }
        postQueueStateFinishedWithError(self->m_identifier);
        const std::string name = self->name();
        if (ending == Ending::NeedsPurchase)
            NotificationCenter::defaultCenter().post(ZPPurchaseNotification, {},
                Dictionary { { "name", name }, { "url", self->m_package.website.value_or("") } });
        else
            NotificationCenter::defaultCenter().post(ZPRepoLoginNotification, {},
                Dictionary { { "name", name }, { "sourceLocation", self->m_sourceToUse } });
        // To the task screens the task simply finished; the application asks for the login or
        // the purchase instead of showing an error.
        self->finishWith(ending, std::nullopt, std::nullopt, [self] { ZPPipelineManager::sharedManager().taskDoneWithSuccess(*self); });
    });
}

// Three cases: during the final copy the request is ignored, a stored download is stopped through
// its own error callback, and a task still waiting to start or for the payment provider is
// finished directly.
void ZPPackageDownloadTask::taskCancel()
{
    if (!m_canCancel)
        return;
    std::shared_ptr<URLSessionTask> download;
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
        // Copied out so that cancel() runs without m_mutex, which the resulting error ending needs
        // to take.
        download = m_download;
    }
    if (download) {
        // Its error ending reports the cancellation.
        download->cancel();
        return;
    }
    // No download exists whose callback could end the task, so it is ended here. A later
    // taskStart() or provider answer then finds it finished.
    finishWith(Ending::Cancelled, std::nullopt, std::nullopt, [this] { ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this); });
}

} // namespace tessaline
