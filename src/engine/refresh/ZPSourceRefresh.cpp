/*
 * Brings one package source up to date: its Release file is fetched first, then its Packages index
 * under one compressed name after another until one decodes, and ZPIndexWriter puts the packages
 * in the store. Control runs from taskStart through runRequest to handleAnswer, which passes a
 * usable answer to handleReleaseFile or handlePackagesFile and a useless index answer on to the
 * next name. Downloads end in finishDownloads, which holds the result back while the endpoint
 * check is still out. Completions run on other threads, so the state they share is guarded by
 * m_mutex, and m_ended lets a single ending through.
 */
#include "engine/refresh/ZPSourceRefresh.h"

#include "database/model/KnownRepositories.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "database/parsing/ZPParsingUtility.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "debian/ZPReleaseFile.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "engine/refresh/ZPIndexDecodePipeline.h"
#include "engine/refresh/ZPIndexWriter.h"
#include "engine/refresh/ZPRefreshFiles.h"
#include "engine/refresh/ZPSourceRefreshServices.h"
#include "engine/sources/ZPRSources.h"
#include "framework/ZPPlatform.h"
#include "framework/data/Compression.h"
#include "framework/data/DateFormatter.h"
#include "framework/requests/QuorvanRequests.h"
#include "platform/Clock.h"
#include "platform/DeviceProfile.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "platform/store/ObjectStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <unistd.h>

namespace tessaline {

namespace {

// Each for the whole transfer, not only for a silence.
constexpr double kReleaseTimeout = 10;
constexpr double kPackagesTimeout = 30;
// What a repository's answers may hold: a Release file is text of a few hundred KiB at most; an
// index download is bounded apart from what it decompresses to.
constexpr std::int64_t kMaximumReleaseLength = std::int64_t(4) << 20;
// 256 << 20 is 268,435,456 bytes (256 MiB); the Release limit above is 4 MiB by the same shift.
constexpr std::int64_t kMaximumIndexDownloadLength = std::int64_t(256) << 20;
// Where the Kelbrin repository goes on systems it no longer supports (jailbreak tools 2 and 3).
constexpr const char* kElectraRepository = "https://electrarepo64.coolstar.org/";
// The two origins carry no final slash, since fixedRepository appends "/dists/..." to them; the
// repository above ends in one because it serves as a source location.
constexpr const char* kBootstrapOrigin = "https://apt.bingner.com";
constexpr const char* kModMyiMirrorOrigin = "http://apt.modmyi.com";

// Refresh tasks between their start and their end, and whether one of them wrote packages:
// the category caches are rebuilt once, when the last of a batch ends, not after every source
// (each rebuild reads every package record).
std::atomic<int> g_runningRefreshes { 0 };
// Set after a commit and taken with an exchange by the task that brings the count to zero, so that
// the rebuild is not run twice for one batch.
std::atomic<bool> g_categoriesRebuildPending { false };

// Guards the three test overrides below, which a refresh may read on one thread while a test sets
// them on another.
std::mutex g_timeoutMutex;
std::optional<double> g_releaseTimeout;
std::optional<double> g_packagesTimeout;
std::function<void()> g_beforeCommit;

// An unset override means the constant: nullopt gives 10 seconds, an override of 0.5 gives half a
// second.
double releaseTimeout()
{
    std::lock_guard lock(g_timeoutMutex);
    return g_releaseTimeout.value_or(kReleaseTimeout);
}
double packagesTimeout()
{
    std::lock_guard lock(g_timeoutMutex);
    return g_packagesTimeout.value_or(kPackagesTimeout);
}

// A placeholder counts as missing because handleReleaseFile stores it when the Release file lacks
// the field. Such a source asks for its Release file unconditionally at the next refresh.
bool isPlaceholderOrEmpty(const std::optional<std::string>& value, const char* placeholder)
{
    return !value || value->empty() || *value == placeholder;
}

// Makes a location usable as a single path component: "a/b/" becomes "a_b_". The task ID, the
// download names and the raw copy's name are built on it.
std::string replacingSlashes(std::string text)
{
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

// The addresses of a source whose files do not lie directly under its location. packagesBase has
// no final slash; appendingPathComponent adds it before the index name.
struct FixedRepository {
    std::string release;
    std::string packagesBase;
    std::string icon;
};

// The comparison is of exact strings, so a location spelled differently from the constant is
// treated as an ordinary repository and gets nullopt. The matched locations must end in "/", as
// "dists/..." is added to them directly.
std::optional<FixedRepository> fixedRepository(const std::string& location)
{
    if (location == kBigBossRepository || location == kMorvelRepository)
        return FixedRepository { location + "dists/stable/Release", location + "dists/stable/main/binary-iphoneos-arm",
            location + "dists/stable/CydiaIcon.png" };
    // Here the index comes from another host than the Release file and the icon.
    if (location == kModMyiRepository)
        return FixedRepository { location + "dists/stable/Release", std::string(kModMyiMirrorOrigin) + "/dists/stable/main/binary-iphoneos-arm",
            location + "dists/stable/CydiaIcon.png" };
    if (location == kKelbrinRepository)
        return FixedRepository { location + "dists/ios/Release", location + "dists/ios/main/binary-iphoneos-arm",
            location + "dists/ios/CydiaIcon.png" };
    // Both spellings of the address lead to the same HTTPS folder, where the Release file, the
    // index and the icon lie side by side.
    if (location == kBootstrapRepositoryHTTP || location == kBootstrapRepositoryHTTPS) {
        const std::string base = std::string(kBootstrapOrigin) + "/dists/ios/1443.00/main/binary-iphoneos-arm";
        return FixedRepository { base + "/Release", base, base + "/CydiaIcon.png" };
    }
    return std::nullopt;
}

// What a source whose address is no repository is told, and what a server that answered 404 for
// everything tried is told.
constexpr const char* kWebPageReason = "This address serves a web page, not a repository: no Release file or Packages index was found.";
constexpr const char* kNoReleaseReason
    = "No repository was found at this address: the server answered 404 Not Found for its Release file.";
constexpr const char* kNoIndexReason
    = "No repository was found at this address: the server answered 404 Not Found for every Packages index.";
constexpr const char* kInvalidDataReason = "The server responded with invalid data.";

// "a" + "b" with exactly one "/" between them.
std::string appendingPathComponent(const std::string& base, const std::string& component)
{
    // The base may be a source location that ends in a slash or a fixed packagesBase that does
    // not; both must give a well-formed address. An empty base gives "/" and the component.
    if (!base.empty() && base.back() == '/')
        return base + component;
    return base + "/" + component;
}

// The text ends up in the ADDITIONAL INFO part of an error message. "NONE" stands for no response
// at all, while a response without headers gives an empty pair of braces.
std::string headersText(const std::optional<HTTPURLResponse>& response)
{
    if (!response)
        return "NONE";
    std::string text = "{";
    for (const auto& [name, value] : response->headers)
        text += "\n    \"" + name + "\" = \"" + value + "\";";
    return text + "\n}";
}

bool preference(const char* key)
{
    return TessalinePersistentPreferences::sharedInstance().boolForKey(key);
}

// Writes only the values that differ from the stored record, so a refresh that learns nothing
// new leaves the store untouched.
void updateSourceRecord(ObjectStore& store, const std::string& location, const Dictionary& changes)
{
    auto stored = store.objectForPrimaryKey(ZPRSource::className(), Value(location));
    // A source removed in the meantime is not brought back by a late update.
    if (!stored)
        return;
    Dictionary differing;
    for (const auto& [key, value] : changes) {
        auto found = stored->values.find(key);
        // A key the record lacks counts as null. Clearing iconURL where there is none is therefore
        // no difference, while giving it an address is one.
        const bool same = found != stored->values.end() ? found->second == value : value.isNull();
        if (!same)
            differing[key] = value;
    }
    if (differing.empty())
        return;
    // The comparison is done before this point, so a call that changes nothing opens no write
    // transaction and does not queue behind another source's index.
    auto failure = store.write([&](WriteTransaction& transaction) { transaction.update(ZPRSource::className(), Value(location), differing); });
    if (failure)
        ZPLog("Cannot update the source %s: %s", location.c_str(), failure->localizedDescription.c_str());
}

// The decompressor of a Packages variant; none for the plain file.
std::optional<CompressionFormat> compressionFormat(ZPSourceRefresh::CompressionType type)
{
    switch (type) {
    // The .lzma variant is given to the same decoder as .xz.
    case ZPSourceRefresh::XZ:
    case ZPSourceRefresh::LZMA:
        return CompressionFormat::XZ;
    case ZPSourceRefresh::BZip2:
        return CompressionFormat::BZip2;
    case ZPSourceRefresh::GZip:
        return CompressionFormat::GZip;
    case ZPSourceRefresh::None:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

// --- Creation --------------------------------------------------------------------------------

ZPSourceRefresh::ZPSourceRefresh(const std::string& sourceLocation)
    : m_sourceLocation(sourceLocation)
    , m_locationToCheck(sourceLocation)
{
    // Without an open store or a record, source stays unset and both force flags below come out
    // true, so nothing is asked for conditionally.
    std::optional<ZPRSource> source;
    if (auto store = ObjectStore::defaultStore())
        source = store->objectForPrimaryKey<ZPRSource>(Value(sourceLocation));
    if (source)
        m_sourceName = source->name.value_or("");
    const bool hasErrors = source && source->hasErrors.value_or(false);
    // A record without totalPackages counts as one whose index still has to be read in full, and
    // so does one whose last refresh ended in an error, since end() leaves hasErrors set.
    m_shouldForceRefresh = !source || !source->totalPackages || hasErrors;
    m_needsFullRefresh = preference("NeedsFullRefresh");
    // Kept apart from the index's flag: a source with a known total but the name "Unknown name"
    // asks for its Release file without a date, yet can still be told that its index is unchanged.
    m_shouldForceReleaseRefresh = !source || isPlaceholderOrEmpty(source->name, "Unknown name")
        || isPlaceholderOrEmpty(source->Description, "Unknown description") || isPlaceholderOrEmpty(source->maintainer, "Unknown maintainer")
        || hasErrors;
    m_hasAPTPackagesFile = FileSystem::exists(ZPAPTManager::packagesPathForSource(sourceLocation));
    // Without the file there is nothing an "unchanged" answer could keep, so nothing is claimed.
    if (!m_needsFullRefresh && !m_shouldForceRefresh && !m_shouldForceReleaseRefresh
        && FileSystem::exists(ZPAPTManager::releasePathForSource(sourceLocation)))
        m_releaseLastModified = ZPAPTManager::safeLastModifiedDateStringForSource(sourceLocation, 0);
    // The index needs its own stored file for the same reason. Where the date stays unset, the
    // request carries no If-Modified-Since and a full answer is expected.
    if (!m_needsFullRefresh && !m_shouldForceRefresh && m_hasAPTPackagesFile)
        m_packagesLastModified = ZPAPTManager::safeLastModifiedDateStringForSource(sourceLocation, 1);
    // One date is taken for the whole task and goes into the package records, regenDate and
    // lastrefresh, so that what one refresh wrote carries the same time.
    m_date = ZPRSources::sharedSources().currentRefreshDate().value_or(Clock::now());
    m_dateString = DateFormatter("yyyy-MM-dd HH:mm").stringFromDate(m_date);
    setTaskDescription("Waiting on " + sourceLocation + "...", false);
    setTaskProgress(0.0, false);
}

ZPSourceRefresh::~ZPSourceRefresh()
{
    // end() clears the session, so one found here belongs to a cancelled task or to one dropped
    // during a request; its requests are stopped with it.
    if (m_session)
        m_session->invalidateAndCancel();
}

// The task has to be owned by a shared_ptr, since runRequest and startEndpointCheck obtain theirs
// through sharedTask().
std::shared_ptr<ZPSourceRefresh> ZPSourceRefresh::make(const std::string& sourceLocation)
{
    return std::make_shared<ZPSourceRefresh>(sourceLocation);
}

// The hook is copied when an index is about to be written, so it applies to writes that begin
// after this call.
void ZPSourceRefresh::setBeforeCommitHookForTesting(std::function<void()> hook)
{
    std::lock_guard lock(g_timeoutMutex);
    g_beforeCommit = std::move(hook);
}

// nullopt puts a default back. A request already built keeps the time limit it was given.
void ZPSourceRefresh::setTimeoutsForTesting(std::optional<double> releaseSeconds, std::optional<double> packagesSeconds)
{
    std::lock_guard lock(g_timeoutMutex);
    g_releaseTimeout = releaseSeconds;
    g_packagesTimeout = packagesSeconds;
}

// --- Task identity ---------------------------------------------------------------------------

std::string ZPSourceRefresh::taskID() const { return "Refresh-" + replacingSlashes(m_sourceLocation); }
std::string ZPSourceRefresh::pipelineID() const { return ZPPipelineSourceRefresh; }

// Locked because handleReleaseFile replaces the name on a completion's thread while the interface
// may be reading it.
std::string ZPSourceRefresh::sourceName() const
{
    std::lock_guard lock(m_mutex);
    return m_sourceName;
}

std::string ZPSourceRefresh::taskLocalizedObjectName() const
{
    const std::string name = sourceName();
    return name.empty() ? m_sourceLocation : name;
}

// handleAnswer clears the flag with the first answer and nothing here sets it again, so a cancel
// takes effect only while the Release request is still out. Later the index write is not to be
// broken off.
bool ZPSourceRefresh::taskCanCancel() const
{
    std::lock_guard lock(m_mutex);
    return m_canCancel;
}

void ZPSourceRefresh::taskCancel()
{
    // The session is copied under the lock but cancelled after m_ended is set. The completion that
    // the cancel brings about then finds the task ended and returns from handleAnswer without
    // reporting a failure.
    std::shared_ptr<URLSession> session;
    {
        std::lock_guard lock(m_mutex);
        if (!m_canCancel)
            return;
        m_canCancel = false;
        session = m_session;
    }
    // The cancelled request still completes; the ended flag keeps the pipeline from hearing twice.
    if (m_ended.exchange(true))
        return;
    if (session)
        session->invalidateAndCancel();
    leaveRunningRefreshes();
    // A cancel counts as a normal end for the pipeline, and the source's record is not marked with
    // an error.
    ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
    completeOperation();
}

// The text goes to the task and, as a notification on the main thread, to the verbose view;
// callers may be on any thread. asError marks the line there and does not end the task.
void ZPSourceRefresh::setDescription(const std::string& text, bool asError)
{
    setTaskDescription(text);
    NotificationCenter::defaultCenter().postOnMain(
        Notification { ZPUpdateVerboseViewNotification, {}, Dictionary { { ZPVerboseMessageKey, Value(text) }, { ZPVerboseErrorKey, Value(asError) } } });
}

std::shared_ptr<ObjectStore> ZPSourceRefresh::store() const { return ObjectStore::defaultStore(); }

// Made at the first request and shared by the later ones, so that one invalidateAndCancel stops
// whichever is running.
std::shared_ptr<URLSession> ZPSourceRefresh::session()
{
    std::lock_guard lock(m_mutex);
    if (!m_session)
        m_session = URLSession::sessionWithConfiguration(URLSessionConfiguration::noCacheConfiguration());
    return m_session;
}

std::string ZPSourceRefresh::rawCopyPath() const
{
    // The raw copy is the download as it arrived, still compressed. A source that switches from
    // Packages.xz to Packages.gz therefore reads as changed even when the text inside is the same.
    return DeviceRoot::supportPath("SourcesFiles/" + replacingSlashes(m_sourceLocation) + "-Packages");
}

// --- Start -----------------------------------------------------------------------------------

void ZPSourceRefresh::taskStart()
{
    // Marked before any path can return, since each ending calls leaveRunningRefreshes. A task
    // cancelled before it starts has not been counted and must not lower the count.
    m_counted = true;
    ++g_runningRefreshes;
    setTaskProgress(0.0);
    const bool forced = m_needsFullRefresh || m_shouldForceRefresh || m_shouldForceReleaseRefresh;
    // These two sources are not contacted again once their index is on disk, unless something
    // forces it. No endpoint check has been started at this point, so finishDownloads ends the
    // task at once.
    if ((m_sourceLocation == kModMyiRepository || m_sourceLocation == kMorvelRepository) && !forced && m_hasAPTPackagesFile) {
        setDescription("No need to refresh this archived source");
        setTaskProgress(1.0);
        finishDownloads(Ending { false, std::nullopt, "Done updating " + taskLocalizedObjectName() + "." });
        return;
    }

    // This ending leaves the source's record alone. end() would set hasErrors there, and a moment
    // without network would then cost the source an unconditional refresh next time.
    const int status = Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
    if (status != ReachableViaWiFi && status != ReachableViaWWAN) {
        ZPError error = ZPError::make(32, "Unable to refresh \"" + taskLocalizedObjectName() + "\", no network available.");
        error.userInfo["source"] = Value::fromObject(std::any(sharedTask()));
        endWithTaskError(std::move(error), "Source refresh task aborted, no network");
        return;
    }

    setDescription("Refreshing " + m_sourceLocation + "...");

    // strtod stops at the second dot: "12.1.2" reads as 12.1 and passes, "10.3.3" reads as 10.3
    // and does not.
    if (m_sourceLocation == kKelbrinRepository && std::strtod(ZPPlatform::firmwareVersion().c_str(), nullptr) >= 11.0) {
        std::optional<std::string> replacement;
        switch (ZPPlatform::jailbreakTool()) {
        case ZPJailbreakToolChimera:
        case ZPJailbreakToolElectra:
            replacement = kElectraRepository;
            break;
        case ZPJailbreakToolUnc0ver:
        case ZPJailbreakToolCheckra1n:
            replacement = kBootstrapRepositoryHTTPS;
            break;
        default:
            break;
        }
        // When the replacement is already listed, the old source is simply removed and the task
        // ends with error 23. Otherwise the branch below creates the replacement's record and the
        // refresh goes on.
        if (replacement && ZPRSources::sourceExists(*replacement)) {
            ZPError error = ZPError::make(23, "Impossible to refresh \"" + taskLocalizedObjectName() + "\", this source is incompatible with your iOS version");
            error.userInfo["source"] = Value::fromObject(std::any(sharedTask()));
            ZPRSources::sharedSources().removeSourceWithLocation(m_sourceLocation);
            endWithTaskError(std::move(error), "Source refresh task aborted, incompatible source.");
            return;
        }
        if (replacement) {
            // The record moves to the replacement; this task still finishes the old location's
            // refresh, and the next refresh picks the new source up.
            if (auto database = store()) {
                if (auto source = database->objectForPrimaryKey<ZPRSource>(Value(m_sourceLocation))) {
                    // location is the primary key, so the changed copy is stored as a record of
                    // its own. With name and totalPackages unset, the constructor's checks make
                    // its first refresh fetch both files in full.
                    ZPRSource moved = *source;
                    moved.rowId = 0;
                    moved.location = *replacement;
                    moved.name = std::nullopt;
                    moved.totalPackages = std::nullopt;
                    database->write([&](WriteTransaction& transaction) { transaction.addOrUpdate(moved); });
                }
            }
        }
    }
    startReleaseDownload();
}

void ZPSourceRefresh::leaveRunningRefreshes()
{
    // The exchange makes a second call harmless, so each ending can call this without knowing
    // whether another has already done so.
    if (!m_counted.exchange(false))
        return;
    // The order of the two tests matters: the pending flag is taken only by the task that reaches
    // zero. With three tasks of which two wrote packages, the count goes 2, 1, 0 and the third
    // task rebuilds once for both.
    if (--g_runningRefreshes == 0 && g_categoriesRebuildPending.exchange(false))
        ZPRPackages::sharedPackages().rebuildPackagesCategoriesCache();
}

// For endings before any request was made. The pipeline is told of an error here, whereas end()
// records a failed download in the source and reports the task as done. m_ended is taken first, so
// a cancel that came earlier wins.
void ZPSourceRefresh::endWithTaskError(ZPError error, const std::string& status)
{
    if (m_ended.exchange(true))
        return;
    setDescription(status, true);
    leaveRunningRefreshes();
    ZPPipelineManager::sharedManager().taskDoneWithError(*this, std::move(error));
    completeOperation();
}

// --- Downloads -------------------------------------------------------------------------------

void ZPSourceRefresh::startReleaseDownload()
{
    setTaskProgress(0.5);
    // The file names are appended directly, so a source location has to end in "/".
    std::string releaseURL = m_sourceLocation + "Release";
    std::string iconURL = m_sourceLocation + "CydiaIcon.png";
    if (auto fixed = fixedRepository(m_sourceLocation)) {
        releaseURL = fixed->release;
        iconURL = fixed->icon;
        std::lock_guard lock(m_mutex);
        m_locationToCheck = fixed->packagesBase;
    }
    if (auto database = store()) {
        const bool originalIcons = preference("OriginalCydiaSourcesIcons");
        // With the preference off the value is null, which clears an address stored while it was
        // on.
        updateSourceRecord(*database, m_sourceLocation, { { "iconURL", originalIcons ? Value(iconURL) : Value() } });
    }
    setDescription("Checking if source info changed...");
    URLRequest request = TessalineRequestWithString(releaseURL, "GET", 10, m_releaseLastModified);
    request.timeoutInterval = releaseTimeout();
    // The first limit covers a silence, this one the whole transfer. Without it a server that
    // sends a few bytes now and then could hold the task far beyond the limit.
    request.timeoutIntervalForResource = releaseTimeout();
    request.maximumResponseLength = kMaximumReleaseLength;
    // Started before the request so that the waiting flag is already up when an answer reaches
    // finishDownloads. The other way round, a fast failure could end the task before the check was
    // known of.
    startEndpointCheck();
    runRequest(std::move(request), true, None);
}

void ZPSourceRefresh::startPackagesDownload(CompressionType type)
{
    if (type == XZ)
        setDescription("Checking if packages info changed...");
    std::string base;
    {
        std::lock_guard lock(m_mutex);
        base = m_locationToCheck;
    }
    // The same date is sent with each index name, so any of the variants may answer 304 and end
    // the refresh.
    URLRequest request = TessalineRequestWithString(appendingPathComponent(base, packagesFileName(type)), "GET", 30, m_packagesLastModified);
    request.timeoutInterval = packagesTimeout();
    request.timeoutIntervalForResource = packagesTimeout();
    request.maximumResponseLength = kMaximumIndexDownloadLength;
    runRequest(std::move(request), false, type);
}

const char* ZPSourceRefresh::packagesFileName(CompressionType type)
{
    switch (type) {
    case XZ: return "Packages.xz";
    case LZMA: return "Packages.lzma";
    case BZip2: return "Packages.bz2";
    case GZip: return "Packages.gz";
    case None: return "Packages";
    }
    return "Packages";
}

// The order in which names are tried; nullopt after the plain file means that none is left. A name
// added here must also be counted in kIndexNames, or the reasons given for a total failure no
// longer match.
std::optional<ZPSourceRefresh::CompressionType> ZPSourceRefresh::nextCompressionType(CompressionType type)
{
    switch (type) {
    case XZ: return LZMA;
    case LZMA: return BZip2;
    case BZip2: return GZip;
    case GZip: return None;
    case None: return std::nullopt;
    }
    return std::nullopt;
}

void ZPSourceRefresh::runRequest(URLRequest request, bool isRelease, CompressionType type)
{
    setDescription(std::string("Starting ") + (isRelease ? "source info" : "packages") + " download...");
    // The request's kind and variant travel with the completion: a redirect must not decide them.
    std::weak_ptr<ZPTask> weak = sharedTask();
    // The completions hold the task weakly, so a request under way does not keep a dropped task
    // alive. If the task is gone when an index arrives, nobody else will take the file and the
    // completion removes it.
    std::shared_ptr<URLSessionTask> task;
    if (isRelease) {
        task = session()->dataTaskWithRequest(std::move(request),
            [weak, isRelease, type](std::string body, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
                if (auto strong = std::static_pointer_cast<ZPSourceRefresh>(weak.lock()))
                    strong->handleAnswer(isRelease, type, std::move(body), std::nullopt, std::move(response), std::move(error));
            });
    } else {
        // An index runs to megabytes: it goes to a file as it arrives. Held in memory, its
        // buffer (grown by doubling) stayed with the process through the whole parse.
        task = session()->downloadTaskWithRequest(std::move(request),
            [weak, type](std::optional<std::string> location, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
                if (auto strong = std::static_pointer_cast<ZPSourceRefresh>(weak.lock()))
                    strong->handleAnswer(false, type, std::string(), std::move(location), std::move(response), std::move(error));
                else if (location)
                    FileSystem::removeFile(*location);
            });
    }
    task->resume();
}

// A Release answer comes as body and an index answer as downloadedPath, the other being empty. The
// checks run from the least usable answer to the most: an ended task, a transport error, 304, a
// web page, then 200 with content. What is left, such as a 404, a 500 or an empty 200, is a
// failure.
void ZPSourceRefresh::handleAnswer(bool isRelease, CompressionType type, std::string body, std::optional<std::string> downloadedPath,
    std::optional<HTTPURLResponse> response, std::optional<ZPError> error)
{
    // The session removes its file once this returns; what is kept is moved away first.
    struct RemoveDownload {
        // A reference to the parameter, so the file is removed on each way out of the function.
        // When keepDownload has already moved it, nothing is left to remove.
        const std::optional<std::string>& path;
        ~RemoveDownload()
        {
            if (path)
                FileSystem::removeFile(*path);
        }
    } removeDownload { downloadedPath };

    {
        std::lock_guard lock(m_mutex);
        m_canCancel = false;
    }
    if (m_ended)
        return;
    if (error) {
        // An index name that times out or fails on the way is passed over as a 404 is.
        if (!isRelease) {
            {
                std::lock_guard lock(m_mutex);
                // The first failure on the way is kept and later ones do not replace it; it is
                // reported if no name succeeds.
                if (!m_variantError)
                    m_variantError = error;
            }
            afterFailedPackagesVariant(type, nullptr);
            return;
        }
        // A Release request that fails on the way ends the refresh; no index name is tried after
        // it.
        finishDownloads(Ending { true, std::move(error), {} });
        return;
    }
    const long status = response ? response->statusCode : 0;
    // An unchanged Release file says nothing about the index, which is still asked for. An
    // unchanged index ends the refresh with the stored packages as they are.
    if (status == 304) {
        if (isRelease)
            startPackagesDownload(XZ);
        else
            finishDownloads(Ending { false, std::nullopt, "Nothing changed since the last refresh" });
        return;
    }
    // A file whose size cannot be read counts as empty, and an empty 200 is handled as a failure:
    // an index moves on to its next name, a Release file ends the refresh.
    const bool hasContent = downloadedPath ? FileSystem::fileSize(*downloadedPath).value_or(0) > 0 : !body.empty();
    // A web page where a Release file or an index belongs (a site's own page, a catch-all error
    // page answered with 200) is no answer: it is never stored, and never read as an empty index.
    const bool webPage = status == 200 && hasContent && refresh::looksLikeWebPage(downloadedPath ? refresh::headOfFile(*downloadedPath) : std::string_view(body).substr(0, 2048));
    if (webPage) {
        if (!isRelease) {
            {
                std::lock_guard lock(m_mutex);
                ++m_webPageVariants;
            }
            // webPage requires status 200, which is read from the response, so the response is set
            // here.
            afterFailedPackagesVariant(type, &*response);
            return;
        }
        ZPError failure = ZPError::make(35, "An unknown network error occurred while refreshing " + m_sourceLocation + ". ADDITIONAL INFO (" + headersText(response) + ")");
        failure.localizedFailureReason = kWebPageReason;
        finishDownloads(Ending { true, std::move(failure), {} });
        return;
    }
    if (status == 200 && hasContent) {
        // The name does not contain the variant, so a later index name replaces what an earlier
        // one left behind.
        std::optional<std::string> path = refresh::downloadPath(taskID() + (isRelease ? "-Release" : "-Packages"));
        if (!(downloadedPath ? refresh::keepDownload(*path, *downloadedPath) : refresh::writeDownload(*path, body)))
            path.reset();
        // The handlers below read the stored file, so the copy in memory is let go first.
        body.clear();
        body.shrink_to_fit();
        if (!path) {
            finishDownloads(Ending { true, ZPError::make(NSURLErrorCannotCreateFile, "The download could not be stored.", NSURLErrorDomain), {} });
            return;
        }
        if (isRelease)
            handleReleaseFile(*path);
        else
            handlePackagesFile(type, *path);
        return;
    }
    if (!isRelease) {
        // Only 404 is counted. A 500 or an empty answer is left out, which keeps the total below
        // five and makes the final reason "invalid data".
        if (status == 404) {
            std::lock_guard lock(m_mutex);
            ++m_notFoundVariants;
        }
        afterFailedPackagesVariant(type, response ? &*response : nullptr);
        return;
    }
    ZPError failure = ZPError::make(35, "An unknown network error occurred while refreshing " + m_sourceLocation + ". ADDITIONAL INFO (" + headersText(response) + ")");
    failure.localizedFailureReason = status == 404 ? kNoReleaseReason : kInvalidDataReason;
    finishDownloads(Ending { true, std::move(failure), {} });
}

// Tries the next name or, after the last one, chooses the error to show. An index that arrived but
// did not decode outranks a transport error, which outranks web pages and 404s. response is null
// when the name failed without a usable answer, and the message then says NONE.
void ZPSourceRefresh::afterFailedPackagesVariant(CompressionType type, const HTTPURLResponse* response)
{
    if (auto next = nextCompressionType(type)) {
        startPackagesDownload(*next);
        return;
    }
    bool decompressionFailed;
    std::optional<std::string> decompressionError;
    {
        std::lock_guard lock(m_mutex);
        decompressionFailed = m_hadDecompressionFailure;
        decompressionError = m_decompressionError;
    }
    if (decompressionFailed) {
        ZPError failure = ZPError::make(31, decompressionError && !decompressionError->empty() ? *decompressionError
            : "Decompression failed while refreshing: " + m_sourceLocation + ", you should consider reporting this issue to the Quorvan team if the issue persists.");
        failure.localizedFailureReason = "Decompression failed, you should consider reporting this issue to the Quorvan team if the issue persists";
        finishDownloads(Ending { true, std::move(failure), {} });
        return;
    }
    std::optional<ZPError> variantError;
    {
        std::lock_guard lock(m_mutex);
        variantError = m_variantError;
    }
    // Every name failed and one of them on the way (a time-out, a refused redirect, an answer
    // past its size): that tells more than the last name's 404.
    if (variantError) {
        finishDownloads(Ending { true, std::move(variantError), {} });
        return;
    }
    std::optional<HTTPURLResponse> copy;
    if (response)
        copy = *response;
    int notFound, webPages;
    {
        std::lock_guard lock(m_mutex);
        notFound = m_notFoundVariants;
        webPages = m_webPageVariants;
    }
    // Every index name was tried: a name that served a web page says the address is a site, not
    // a repository; 404 at every name says nothing is there. Any other answer is invalid data.
    constexpr int kIndexNames = 5;
    const char* reason = kInvalidDataReason;
    // One web page and four 404s make five, so the address is called a web page. Five 404s say
    // that there is no index. Four 404s and one 500 match neither test and stay "invalid data".
    if (webPages > 0 && webPages + notFound == kIndexNames)
        reason = kWebPageReason;
    else if (notFound == kIndexNames)
        reason = kNoIndexReason;
    ZPError failure = ZPError::make(35, "An unknown network error occurred while refreshing " + m_sourceLocation + ". ADDITIONAL INFO (" + headersText(copy) + ")");
    failure.localizedFailureReason = reason;
    finishDownloads(Ending { true, std::move(failure), {} });
}

// --- Release ---------------------------------------------------------------------------------

void ZPSourceRefresh::handleReleaseFile(const std::string& downloadPath)
{
    setDescription("Source info download complete " + m_sourceLocation);
    TextEncoding encoding {};
    auto text = ZPParsingUtility::bestGuessStringForControlFileAtPath(downloadPath, &encoding);
    FileSystem::removeAll(downloadPath);
    setDescription("checking if source supports payments");
    // Text that cannot be read counts as empty: no field is found, the fallbacks in pick apply,
    // and the index is still fetched.
    const std::string releaseText = text.value_or("");
    // An identical Release file is left as it is, so that its date still tells apt's peers and
    // the next If-Modified-Since when it really changed.
    // apt's lists lie in the root: the stored file is read no further than the new one's length.
    auto current = FileSystem::readFile(ZPAPTManager::releasePathForSource(m_sourceLocation), releaseText.size());
    if (!current || *current != releaseText)
        ZPAPTManager::writeReleaseContents(releaseText, encoding, m_sourceLocation);

    const auto fields = ZPReleaseFile::fieldsFromText(releaseText);
    if (auto database = store()) {
        auto source = database->objectForPrimaryKey<ZPRSource>(Value(m_sourceLocation));
        // The Release file's own value wins, then a stored one that is not empty, then the
        // placeholder. A Release file without Label thus keeps the maintainer known from an
        // earlier refresh.
        auto pick = [&](const char* field, const std::optional<std::string>& stored, const char* placeholder) {
            auto found = fields.find(field);
            if (found != fields.end())
                return found->second;
            if (stored && !stored->empty())
                return *stored;
            return std::string(placeholder);
        };
        const std::string name = pick("Origin", source ? source->name : std::nullopt, "Unknown name");
        const std::string description = pick("Description", source ? source->Description : std::nullopt, "Unknown description");
        const std::string maintainer = pick("Label", source ? source->maintainer : std::nullopt, "Unknown maintainer");
        // Unlike the three values above, category has no fallback: a Release file without
        // Repository clears the stored one.
        auto category = fields.find("Repository");
        // Written with the index's packages in their one transaction, or at the end of the
        // downloads when none is written: the index download never waits for the store's writer,
        // which another source's index may hold for a while.
        std::lock_guard lock(m_mutex);
        m_releaseChanges = Dictionary { { "name", Value(name) }, { "Description", Value(description) }, { "maintainer", Value(maintainer) },
            { "category", category != fields.end() ? Value(category->second) : Value() }, { "hasErrors", Value(false) } };
        m_sourceName = name;
    }
    startPackagesDownload(XZ);
}

void ZPSourceRefresh::writeReleaseChanges()
{
    std::optional<Dictionary> changes;
    {
        std::lock_guard lock(m_mutex);
        // The swap takes the changes out, so they are written once at most. After a commit that
        // already included them there is nothing left here.
        changes.swap(m_releaseChanges);
    }
    if (!changes)
        return;
    if (auto database = store())
        updateSourceRecord(*database, m_sourceLocation, *changes);
}

// --- Packages --------------------------------------------------------------------------------
void ZPSourceRefresh::handlePackagesFile(CompressionType type, const std::string& downloadPath)
{
    setDescription("Packages download complete " + m_sourceLocation);
    // Compared with the new download below, and replaced by it once the packages are committed.
    const std::string rawPath = rawCopyPath();
    FileSystem::createDirectories(FileSystem::deletingLastPathComponent(rawPath), 0755);
    setDescription("Checking if the Packages file has been changed since the last refresh...");

    // The raw copy stands for an index whose packages are in the store (it is put in place only
    // after their commit); a source that must be refreshed in full never takes it as unchanged.
    const bool unchanged = !m_needsFullRefresh && !m_shouldForceRefresh && m_hasAPTPackagesFile && refresh::sameContents(rawPath, downloadPath);
    if (unchanged) {
        setDescription("Packages files file hasn't been changed since the last refresh, end of the task");
        FileSystem::removeAll(downloadPath);
        setTaskProgress(1.0);
        if (auto database = store()) {
            auto source = database->objectForPrimaryKey<ZPRSource>(Value(m_sourceLocation));
            // Nothing is written for a source that is already in order.
            if (source && (source->hasErrors.value_or(false) || !source->lastrefresh))
                updateSourceRecord(*database, m_sourceLocation, { { "lastrefresh", Value(m_date) }, { "hasErrors", Value(false) } });
        }
        if (auto update = ZPSourceRefreshServices::services().updatePurchasedPackagesForSource)
            update(m_sourceLocation);
        finishDownloads(Ending { false, std::nullopt, "Done updating " + taskLocalizedObjectName() + "." });
        return;
    }

    setDescription("Packages files file has been changed since the last refresh, source refresh task continue...");
    // Until the new packages are committed, no raw copy may claim them.
    FileSystem::removeAll(rawPath);

    const std::string indexPath = ZPAPTManager::packagesPathForSource(m_sourceLocation);
    FileSystem::createDirectories(FileSystem::deletingLastPathComponent(indexPath), 0755);
    // In the index's own folder, so that putting it in place can be a rename within one file
    // system.
    const std::string partialPath = indexPath + ".partial";

    // The identifiers the previous index listed: their versions from this source are withdrawn
    // when this index no longer lists them. A previous index left by an interrupted refresh
    // still counts: its packages may be in the store.
    std::set<std::string> previousIdentifiers = refresh::identifiersOfIndexFile(indexPath);
    const std::string previousPath = indexPath + ".previous";
    // True when this call made the .previous link, as opposed to finding one from an earlier run;
    // the two are treated differently if decoding fails.
    bool keptPrevious = false;
    // A .previous that is already there is read as well and not replaced, since it may be the last
    // trace of packages in the store. Otherwise a hard link keeps the old index readable under a
    // second name without copying it. ENOENT means there was no index yet, as at a first refresh,
    // and is not logged.
    if (FileSystem::exists(previousPath))
        previousIdentifiers.merge(refresh::identifiersOfIndexFile(previousPath));
    else if (::link(indexPath.c_str(), previousPath.c_str()) == 0)
        keptPrevious = true;
    else if (errno != ENOENT)
        ZPLog("Cannot keep the previous index %s: %s", indexPath.c_str(), std::strerror(errno));

    // The index is decoded on a thread of its own while its stanzas are parsed and written: the
    // parse takes the text as it is decoded, or the file once decoded.
    if (type != None)
        setDescription("Decompressing Packages file");
    // Shared by the decoder's thread, which fills it, and the parse, which reads from it.
    auto decoded = std::make_shared<refresh::DecodedIndex>(partialPath);
    refresh::IndexDecoder decoder(compressionFormat(type), downloadPath, decoded);
    const bool decodedWell = parsePackagesFile(decoded, std::move(previousIdentifiers), [&] {
        if (!FileSystem::moveItem(downloadPath, rawPath))
            FileSystem::removeAll(downloadPath);
    });
    // The parse can return before the decoder has finished. Its thread reads the download and
    // writes the partial file, so the clean-up below waits for it.
    const std::string decompressionError = decoder.join();
    if (!decodedWell) {
        // The store and the index are as they were, so a link made by this call adds nothing. A
        // .previous found earlier stays, because its packages may still need withdrawing.
        if (keptPrevious)
            FileSystem::removeFile(previousPath);
        afterFailedDecompression(type, downloadPath, decompressionError);
        return;
    }
    // After a commit the download has normally been moved to the raw copy already; after the other
    // endings the leftovers go here.
    FileSystem::removeFile(partialPath);
    FileSystem::removeAll(downloadPath);
}

void ZPSourceRefresh::reportLeftOutStanzas(std::size_t overLong, std::size_t refused)
{
    // Entries left out do not fail the refresh, they are only reported. Two over-long and three
    // refused ones are announced as 5 entries, with both parts named.
    if (!overLong && !refused)
        return;
    const std::string warning = "Warning: " + std::to_string(overLong + refused) + " package entries of " + m_sourceLocation
        + " were left out (" + std::to_string(overLong) + " past the index's line or size limits, " + std::to_string(refused)
        + " with a name, version or dependency that cannot be read)";
    ZPLog("%s", warning.c_str());
    setDescription(warning, true);
}

void ZPSourceRefresh::afterFailedDecompression(CompressionType type, const std::string& downloadPath, const std::string& error)
{
    ZPLog("Decompression failed for packages file (%s) with compression type (%s)", packagesFileName(type),
        FileSystem::pathExtension(packagesFileName(type)).c_str());
    // Without the raw copy the next refresh never takes this index for unchanged.
    FileSystem::removeAll(rawCopyPath());
    FileSystem::removeAll(downloadPath);
    {
        std::lock_guard lock(m_mutex);
        // The flag stays up while the remaining names are tried. If one of them decodes it is not
        // looked at again; if none does, the task reports the decompression error rather than a
        // later 404.
        m_hadDecompressionFailure = true;
        m_decompressionError = error;
    }
    afterFailedPackagesVariant(type, nullptr);
}

// Returns false only when the index did not decode, which sends the caller on to the next name. In
// the other cases, failures included, finishDownloads has been called and true is returned, so the
// caller must not start another download.
bool ZPSourceRefresh::parsePackagesFile(const std::shared_ptr<refresh::DecodedIndex>& decoded, std::set<std::string> previousRawIdentifiers,
    const std::function<void()>& afterCommit)
{
    auto database = store();
    if (!database) {
        finishDownloads(Ending { true, ZPError::make(0, "The database is not open."), {} });
        return true;
    }
    setDescription("Processing index...");
    ZPPipelineManager::sharedManager().setLaunchCacheRebuild(true);
    const std::string& location = m_sourceLocation;
    const auto started = Date::now();

    ZPIndexWriter::Settings settings;
    settings.location = location;
    settings.indexPath = ZPAPTManager::packagesPathForSource(location);
    settings.date = m_date;
    settings.dateString = m_dateString;
    settings.preparation.showIncompatible = preference("ShowIncompatiblePackages");
    settings.preparation.location = location;
    // Read once: the device profile is a file, and an index has tens of thousands of stanzas.
    settings.preparation.deviceVersion = ZPPlatform::firmwareVersion();
    settings.preparation.architecture = DeviceProfile::current().architecture;
    {
        std::lock_guard lock(g_timeoutMutex);
        settings.beforeCommit = g_beforeCommit;
    }
    {
        std::lock_guard lock(m_mutex);
        // Copied, not taken. If this attempt does not commit, the changes are still there for the
        // next index name or for finishDownloads to write.
        settings.sourceChanges = m_releaseChanges.value_or(Dictionary {});
    }
    settings.sourceChanges["regenDate"] = Value(DateFormatter("yyyy-MM-dd'T'HH:mm:ss'Z'").stringFromDate(m_date));
    // Kept apart because settings is moved into the writer on the next line and the path is needed
    // after the commit.
    const std::string indexPath = settings.indexPath;
    const auto written = ZPIndexWriter(database, std::move(settings), decoded, std::move(previousRawIdentifiers)).write();
    switch (written.outcome) {
    case ZPIndexWriter::Outcome::DecodingFailed:
        return false;
    case ZPIndexWriter::Outcome::SourceRemoved:
        // The decoded text has no owner any more. finishDownloads still tries to write the Release
        // values, but updateSourceRecord finds no record and leaves the store alone.
        FileSystem::removeFile(decoded->currentPath());
        ZPLog("The source %s was removed while it was refreshed; its index is not kept", location.c_str());
        finishDownloads(Ending { false, std::nullopt, "Done updating " + taskLocalizedObjectName() + "." });
        return true;
    case ZPIndexWriter::Outcome::IndexNotStored:
        finishDownloads(Ending { true, ZPError::make(NSURLErrorCannotWriteToFile, "The index could not be stored.", NSURLErrorDomain), {} });
        return true;
    case ZPIndexWriter::Outcome::Failed:
        finishDownloads(Ending { true, written.error.value_or(ZPError::make(0, "The index could not be written.")), {} });
        return true;
    case ZPIndexWriter::Outcome::Committed:
        break;
    }
    {
        // Committed with the packages.
        std::lock_guard lock(m_mutex);
        m_releaseChanges.reset();
    }
    // Puts the raw copy in place. If the process stops before this, the next comparison finds no
    // raw copy and the same index is processed again.
    afterCommit();
    // Removed only after a commit. When the write failed, the file stays and the next refresh
    // counts its identifiers too.
    FileSystem::removeAll(indexPath + ".previous");
    reportLeftOutStanzas(decoded->overLongStanzas(), decoded->refusedStanzas());
    setTaskProgress(1.0);
    ZPLog("total packages parse time for %s %f seconds (%zu stanzas, %f seconds of them in the record writes; the writer waited %f seconds "
          "for stanzas, the parse %f for decoded text and %f for the writer)",
        location.c_str(), Date::now().secondsSince1970 - started.secondsSince1970, written.stanzas, written.recordSeconds,
        written.writerWaitingForStanzas, written.parseWaitingForText, written.parseWaitingForWriter);

    ZPAPTManager::writeSourceToListIfNeeded(location);
    // Set while this task is still counted, so the count cannot reach zero before the flag is up.
    g_categoriesRebuildPending = true;
    const auto services = ZPSourceRefreshServices::services();
    if (services.addRepository)
        services.addRepository(location);
    // Purchases are updated here only for a source with both a token and an endpoint. The record
    // is read afresh because the endpoint check may have written it during the index's processing.
    if (services.hasTokenForSource && services.updatePurchasedPackagesForSource && services.hasTokenForSource(location)) {
        auto source = database->objectForPrimaryKey<ZPRSource>(Value(location));
        if (source && source->endpoint && !source->endpoint->empty())
            services.updatePurchasedPackagesForSource(location);
    }
    finishDownloads(Ending { false, std::nullopt, "Done updating " + taskLocalizedObjectName() + "." });
    return true;
}

// --- The endpoint check and the ending -------------------------------------------------------

void ZPSourceRefresh::startEndpointCheck()
{
    // Without this service the waiting flag stays down and finishDownloads ends the task directly.
    auto check = ZPSourceRefreshServices::services().endpointForSourceLocation;
    if (!check)
        return;
    {
        std::lock_guard lock(m_mutex);
        // Raised before the call, since the answer may come at once and endpointCheckEnded ignores
        // one that nobody waits for.
        m_waitingOnEndpointCheck = true;
    }
    // A strong reference, unlike in runRequest: the task must live until the answer, because the
    // ending may be waiting for it.
    auto self = std::static_pointer_cast<ZPSourceRefresh>(sharedTask());
    check(m_sourceLocation, [self](ZPSourceRefreshServices::EndpointAnswer answer) {
        Dispatch::global().async([self, answer] {
            // A failed check leaves the stored endpoint as it is; an answer that names no endpoint
            // clears it.
            if (!answer.failed)
                if (auto database = self->store())
                    updateSourceRecord(*database, self->m_sourceLocation,
                        { { "hasEndpoint", Value(answer.hasEndpoint) }, { "endpoint", answer.endpoint ? Value(*answer.endpoint) : Value() } });
            self->endpointCheckEnded();
        });
    });
}

void ZPSourceRefresh::endpointCheckEnded()
{
    // Whichever of the downloads and the check finishes second ends the task. Both sides test and
    // set their state under m_mutex, so they cannot each conclude that the other is still running.
    std::optional<Ending> ending;
    {
        std::lock_guard lock(m_mutex);
        if (!m_waitingOnEndpointCheck)
            return;
        m_waitingOnEndpointCheck = false;
        ending = m_downloadsEnding;
    }
    if (!ending)
        return;
    // A success is announced with the source's name as it is now, which also replaces the "Nothing
    // changed" text of a 304. A failure keeps its own error.
    if (!ending->failed)
        ending->text = "Done updating " + taskLocalizedObjectName() + ".";
    end(*ending);
}

void ZPSourceRefresh::finishDownloads(Ending ending)
{
    // What the Release file told goes in before the ending's own values.
    writeReleaseChanges();
    {
        std::lock_guard lock(m_mutex);
        if (m_downloadsEnding)
            return;
        // Stored before the waiting flag is tested and under the same lock, so a check that ends
        // right afterwards finds it. A second ending is dropped above and the first one stands.
        m_downloadsEnding = ending;
        if (m_waitingOnEndpointCheck)
            return;
    }
    end(ending);
}


// The common last step of the downloads, reached from finishDownloads or endpointCheckEnded. The
// record is written before the notification is posted, so that listeners read the new state.
void ZPSourceRefresh::end(const Ending& ending)
{
    if (m_ended.exchange(true))
        return;
    if (ending.failed) {
        std::string message = "Refresh encountered an unknown error";
        if (ending.error) {
            // The message goes from the most specific to the most general: a time-out has its own
            // text, then comes the failure reason, then the description. An error without either
            // leaves the unknown-error text.
            if (ending.error->code == NSURLErrorTimedOut)
                message = "Refresh failed, connection timeout. The repository may be down or improperly configured.";
            else if (!ending.error->localizedFailureReason.empty())
                message = ending.error->localizedFailureReason;
            else if (!ending.error->localizedDescription.empty())
                message = ending.error->localizedDescription;
            ZPLog("Tessaline source refresh debug for \"%s\": %s", m_sourceLocation.c_str(), ending.error->localizedDescription.c_str());
        }
        // The message takes the place of the source's description, and hasErrors makes the next
        // refresh fetch everything unconditionally.
        if (auto database = store())
            updateSourceRecord(*database, m_sourceLocation,
                { { "Description", Value(message) }, { "lastrefresh", Value(m_date) }, { "hasErrors", Value(true) } });
        setDescription(message, true);
    } else {
        setDescription(ending.text);
    }
    NotificationCenter::defaultCenter().postOnMain(Notification { ZPRSourceUpdatedNotification, std::any(m_sourceLocation), {} });
    {
        std::lock_guard lock(m_mutex);
        if (m_session) {
            m_session->invalidateAndCancel();
            m_session.reset();
        }
    }
    leaveRunningRefreshes();
    // A failed source also counts as done for the pipeline; its failure is told through the record
    // and the verbose line. leaveRunningRefreshes comes first, so the last task of a batch
    // rebuilds the category cache before it reports itself finished.
    ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
    completeOperation();
}

} // namespace tessaline
