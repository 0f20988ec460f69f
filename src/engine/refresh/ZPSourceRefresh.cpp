#include "engine/refresh/ZPSourceRefresh.h"

#include "database/compatibility/TweakCompatibilityManager.h"
#include "database/model/KnownRepositories.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "database/parsing/ZPParsingUtility.h"
#include "debian/ZPStanzaReader.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "debian/ZPIndexFilter.h"
#include "debian/ZPReleaseFile.h"
#include "engine/refresh/ZPSourceRefreshServices.h"
#include "engine/sources/ZPRSources.h"
#include "framework/ZPPlatform.h"
#include "framework/data/Compression.h"
#include "framework/data/DateFormatter.h"
#include "debian/VersionCompare.h"
#include "framework/requests/QuorvanRequests.h"
#include "platform/DeviceProfile.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "platform/store/ObjectStore.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <thread>
#include <deque>
#include <condition_variable>
#include <fcntl.h>
#include <malloc.h>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>
#include <vector>

namespace tessaline {

namespace {

// Files under the device root are opened through FileSystem: never through a link out of the root.
FILE* openForReading(const std::string& path)
{
    const int descriptor = FileSystem::openFile(path, O_RDONLY);
    FILE* file = descriptor >= 0 ? ::fdopen(descriptor, "rb") : nullptr;
    if (!file && descriptor >= 0)
        ::close(descriptor);
    return file;
}

// Each for the whole transfer, not only for a silence.
constexpr double kReleaseTimeout = 10;
constexpr double kPackagesTimeout = 30;
// What a repository's answers may hold: a Release file is text of a few hundred KiB at most; an
// index download is bounded apart from what it decompresses to.
constexpr std::int64_t kMaximumReleaseLength = std::int64_t(4) << 20;
constexpr std::int64_t kMaximumIndexDownloadLength = std::int64_t(256) << 20;
// Where the Kelbrin repository goes on systems it no longer supports (jailbreak tools 2 and 3).
constexpr const char* kElectraRepository = "https://electrarepo64.coolstar.org/";
constexpr const char* kBootstrapOrigin = "https://apt.bingner.com";
constexpr const char* kModMyiMirrorOrigin = "http://apt.modmyi.com";

// Refresh tasks between their start and their end, and whether one of them wrote packages:
// the category caches are rebuilt once, when the last of a batch ends, not after every source
// (each rebuild reads every package record).
std::atomic<int> g_runningRefreshes { 0 };
std::atomic<bool> g_categoriesRebuildPending { false };

std::mutex g_timeoutMutex;
std::optional<double> g_releaseTimeout;
std::optional<double> g_packagesTimeout;
std::function<void()> g_beforeCommit;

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

bool isPlaceholderOrEmpty(const std::optional<std::string>& value, const char* placeholder)
{
    return !value || value->empty() || *value == placeholder;
}

std::string replacingSlashes(std::string text)
{
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

struct FixedRepository {
    std::string release;
    std::string packagesBase;
    std::string icon;
};

std::optional<FixedRepository> fixedRepository(const std::string& location)
{
    if (location == kBigBossRepository || location == kMorvelRepository)
        return FixedRepository { location + "dists/stable/Release", location + "dists/stable/main/binary-iphoneos-arm",
            location + "dists/stable/CydiaIcon.png" };
    if (location == kModMyiRepository)
        return FixedRepository { location + "dists/stable/Release", std::string(kModMyiMirrorOrigin) + "/dists/stable/main/binary-iphoneos-arm",
            location + "dists/stable/CydiaIcon.png" };
    if (location == kKelbrinRepository)
        return FixedRepository { location + "dists/ios/Release", location + "dists/ios/main/binary-iphoneos-arm",
            location + "dists/ios/CydiaIcon.png" };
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

// Whether the first bytes of an answer are an HTML (or XML) document rather than a control file
// or a compressed index. Control files begin with a field name and every compression format with
// its magic number, none with a markup tag; the tag names are looked for as well so that a
// compressed stream whose first byte happens to be "<" is not taken for a page.
bool looksLikeWebPage(std::string_view head)
{
    if (head.size() >= 3 && head.substr(0, 3) == "\xEF\xBB\xBF")
        head.remove_prefix(3);
    while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\r' || head.front() == '\n'))
        head.remove_prefix(1);
    if (head.empty() || head.front() != '<')
        return false;
    std::string lower(head.substr(0, 2048));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const char* tag : { "<!doctype html", "<html", "<head", "<body", "<title", "<meta", "<?xml", "<!--", "<script", "<div" })
        if (lower.find(tag) != std::string::npos)
            return true;
    return false;
}

// The first bytes of a downloaded file, for looksLikeWebPage.
std::string headOfFile(const std::string& path)
{
    std::string head;
    if (FILE* file = openForReading(path)) {
        head.resize(2048);
        head.resize(std::fread(head.data(), 1, head.size(), file));
        std::fclose(file);
    }
    return head;
}

// "a" + "b" with exactly one "/" between them.
std::string appendingPathComponent(const std::string& base, const std::string& component)
{
    if (!base.empty() && base.back() == '/')
        return base + component;
    return base + "/" + component;
}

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
    if (!stored)
        return;
    Dictionary differing;
    for (const auto& [key, value] : changes) {
        auto found = stored->values.find(key);
        const bool same = found != stored->values.end() ? found->second == value : value.isNull();
        if (!same)
            differing[key] = value;
    }
    if (differing.empty())
        return;
    auto failure = store.write([&](WriteTransaction& transaction) { transaction.update(ZPRSource::className(), Value(location), differing); });
    if (failure)
        ZPLog("Cannot update the source %s: %s", location.c_str(), failure->localizedDescription.c_str());
}

Value versionsValue(const std::vector<ZPRPackageVersion>& versions)
{
    Value::Array array;
    array.reserve(versions.size());
    for (const auto& version : versions)
        array.emplace_back(version.toDictionary());
    return Value(std::move(array));
}

// Removes the entries of one source; true when any was removed.
bool stripVersionsOfSource(std::vector<ZPRPackageVersion>& versions, const std::string& location)
{
    const auto before = versions.size();
    std::erase_if(versions, [&](const ZPRPackageVersion& version) { return version.source.value_or("") == location; });
    return versions.size() != before;
}

const std::string* stringField(const Dictionary& stanza, const char* key)
{
    auto found = stanza.find(key);
    return found == stanza.end() ? nullptr : found->second.string();
}

// The identifiers a previous index file listed (its "Package" lines only).
std::set<std::string> identifiersOfIndexFile(const std::string& path)
{
    std::set<std::string> identifiers;
    FILE* file = openForReading(path);
    if (!file)
        return identifiers;
    std::string line;
    char buffer[1 << 16];
    bool atLineStart = true;
    std::size_t read;
    std::string pending;
    while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        pending.append(buffer, read);
        std::size_t start = 0;
        for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
            std::string_view view(pending.data() + start, newline - start);
            if (atLineStart && view.size() > 8 && view.substr(0, 8) == "Package:") {
                view.remove_prefix(8);
                while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
                    view.remove_prefix(1);
                while (!view.empty() && (view.back() == '\r' || view.back() == ' ' || view.back() == '\t'))
                    view.remove_suffix(1);
                std::string identifier(view);
                std::transform(identifier.begin(), identifier.end(), identifier.begin(), [](unsigned char c) { return std::tolower(c); });
                if (!identifier.empty())
                    identifiers.insert(std::move(identifier));
            }
            atLineStart = true;
        }
        pending.erase(0, start);
    }
    std::fclose(file);
    return identifiers;
}

} // namespace

// --- Creation --------------------------------------------------------------------------------

ZPSourceRefresh::ZPSourceRefresh(const std::string& sourceLocation)
    : m_sourceLocation(sourceLocation)
    , m_locationToCheck(sourceLocation)
{
    std::optional<ZPRSource> source;
    if (auto store = ObjectStore::defaultStore())
        source = store->objectForPrimaryKey<ZPRSource>(Value(sourceLocation));
    if (source)
        m_sourceName = source->name.value_or("");
    const bool hasErrors = source && source->hasErrors.value_or(false);
    m_shouldForceRefresh = !source || !source->totalPackages || hasErrors;
    m_needsFullRefresh = preference("NeedsFullRefresh");
    m_shouldForceReleaseRefresh = !source || isPlaceholderOrEmpty(source->name, "Unknown name")
        || isPlaceholderOrEmpty(source->Description, "Unknown description") || isPlaceholderOrEmpty(source->maintainer, "Unknown maintainer")
        || hasErrors;
    m_hasAPTPackagesFile = FileSystem::exists(ZPAPTManager::packagesPathForSource(sourceLocation));
    // Without the file there is nothing an "unchanged" answer could keep, so nothing is claimed.
    if (!m_needsFullRefresh && !m_shouldForceRefresh && !m_shouldForceReleaseRefresh
        && FileSystem::exists(ZPAPTManager::releasePathForSource(sourceLocation)))
        m_releaseLastModified = ZPAPTManager::safeLastModifiedDateStringForSource(sourceLocation, 0);
    if (!m_needsFullRefresh && !m_shouldForceRefresh && m_hasAPTPackagesFile)
        m_packagesLastModified = ZPAPTManager::safeLastModifiedDateStringForSource(sourceLocation, 1);
    m_date = ZPRSources::sharedSources().currentRefreshDate().value_or(Date::now());
    m_dateString = DateFormatter("yyyy-MM-dd HH:mm").stringFromDate(m_date);
    setTaskDescription("Waiting on " + sourceLocation + "...", false);
    setTaskProgress(0.0, false);
}

ZPSourceRefresh::~ZPSourceRefresh()
{
    if (m_session)
        m_session->invalidateAndCancel();
}

std::shared_ptr<ZPSourceRefresh> ZPSourceRefresh::make(const std::string& sourceLocation)
{
    return std::make_shared<ZPSourceRefresh>(sourceLocation);
}

void ZPSourceRefresh::setBeforeCommitHookForTesting(std::function<void()> hook)
{
    std::lock_guard lock(g_timeoutMutex);
    g_beforeCommit = std::move(hook);
}

void ZPSourceRefresh::setTimeoutsForTesting(std::optional<double> releaseSeconds, std::optional<double> packagesSeconds)
{
    std::lock_guard lock(g_timeoutMutex);
    g_releaseTimeout = releaseSeconds;
    g_packagesTimeout = packagesSeconds;
}

// --- Task identity ---------------------------------------------------------------------------

std::string ZPSourceRefresh::taskID() const { return "Refresh-" + replacingSlashes(m_sourceLocation); }
std::string ZPSourceRefresh::pipelineID() const { return ZPPipelineSourceRefresh; }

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

bool ZPSourceRefresh::taskCanCancel() const
{
    std::lock_guard lock(m_mutex);
    return m_canCancel;
}

void ZPSourceRefresh::taskCancel()
{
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
    ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
    completeOperation();
}

void ZPSourceRefresh::setDescription(const std::string& text, bool asError)
{
    setTaskDescription(text);
    NotificationCenter::defaultCenter().postOnMain(
        Notification { ZPUpdateVerboseViewNotification, {}, Dictionary { { ZPVerboseMessageKey, Value(text) }, { ZPVerboseErrorKey, Value(asError) } } });
}

std::shared_ptr<ObjectStore> ZPSourceRefresh::store() const { return ObjectStore::defaultStore(); }

std::shared_ptr<URLSession> ZPSourceRefresh::session()
{
    std::lock_guard lock(m_mutex);
    if (!m_session)
        m_session = URLSession::sessionWithConfiguration(URLSessionConfiguration::noCacheConfiguration());
    return m_session;
}

std::string ZPSourceRefresh::rawCopyPath() const
{
    return DeviceRoot::path(DeviceRoot::kApplicationSupport) + "/SourcesFiles/" + replacingSlashes(m_sourceLocation) + "-Packages";
}

// --- Start -----------------------------------------------------------------------------------

void ZPSourceRefresh::taskStart()
{
    m_counted = true;
    ++g_runningRefreshes;
    setTaskProgress(0.0);
    const bool forced = m_needsFullRefresh || m_shouldForceRefresh || m_shouldForceReleaseRefresh;
    if ((m_sourceLocation == kModMyiRepository || m_sourceLocation == kMorvelRepository) && !forced && m_hasAPTPackagesFile) {
        setDescription("No need to refresh this archived source");
        setTaskProgress(1.0);
        finishDownloads(Ending { false, std::nullopt, "Done updating " + taskLocalizedObjectName() + "." });
        return;
    }

    const int status = Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
    if (status != ReachableViaWiFi && status != ReachableViaWWAN) {
        ZPError error = ZPError::make(32, "Unable to refresh \"" + taskLocalizedObjectName() + "\", no network available.");
        error.userInfo["source"] = Value::fromObject(std::any(sharedTask()));
        endWithTaskError(std::move(error), "Source refresh task aborted, no network");
        return;
    }

    setDescription("Refreshing " + m_sourceLocation + "...");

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
    if (!m_counted.exchange(false))
        return;
    if (--g_runningRefreshes == 0 && g_categoriesRebuildPending.exchange(false))
        ZPRPackages::sharedPackages().rebuildPackagesCategoriesCache();
}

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
        updateSourceRecord(*database, m_sourceLocation, { { "iconURL", originalIcons ? Value(iconURL) : Value() } });
    }
    setDescription("Checking if source info changed...");
    URLRequest request = TessalineRequestWithString(releaseURL, "GET", 10, m_releaseLastModified);
    request.timeoutInterval = releaseTimeout();
    request.timeoutIntervalForResource = releaseTimeout();
    request.maximumResponseLength = kMaximumReleaseLength;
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

std::optional<std::string> ZPSourceRefresh::writeDownload(const std::string& suffix, const std::string& body)
{
    const std::string folder = DeviceRoot::path(DeviceRoot::kApplicationSupport) + "/Downloads";
    FileSystem::createDirectories(folder, 0700);
    const std::string path = folder + "/" + taskID() + suffix;
    // A leftover (or a planted link) is removed, never followed; the new file is created exclusively.
    FileSystem::removeFile(path);
    const int fd = FileSystem::openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
        ZPLog("Cannot create the download file %s: %s", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    std::size_t written = 0;
    while (written < body.size()) {
        const ssize_t n = ::write(fd, body.data() + written, body.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            FileSystem::removeFile(path);
            return std::nullopt;
        }
        written += std::size_t(n);
    }
    ::close(fd);
    return path;
}

std::optional<std::string> ZPSourceRefresh::keepDownload(const std::string& suffix, const std::string& downloadedPath)
{
    const std::string folder = DeviceRoot::path(DeviceRoot::kApplicationSupport) + "/Downloads";
    FileSystem::createDirectories(folder, 0700);
    const std::string path = folder + "/" + taskID() + suffix;
    // rename replaces a leftover (or a planted link) itself and never follows it.
    if (FileSystem::moveItem(downloadedPath, path))
        return path;
    // Another file system: copied into a file created exclusively.
    FileSystem::removeFile(path);
    const int out = FileSystem::openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    FILE* in = openForReading(downloadedPath);
    bool ok = out >= 0 && in;
    std::vector<char> buffer(1 << 16);
    std::size_t read;
    while (ok && (read = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
        std::size_t written = 0;
        while (ok && written < read) {
            const ssize_t n = ::write(out, buffer.data() + written, read - written);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok)
                written += std::size_t(n);
        }
    }
    if (in) {
        ok = ok && !std::ferror(in);
        std::fclose(in);
    }
    if (out >= 0 && ::close(out) != 0)
        ok = false;
    FileSystem::removeFile(downloadedPath);
    if (!ok) {
        ZPLog("Cannot keep the download %s: %s", path.c_str(), std::strerror(errno));
        FileSystem::removeFile(path);
        return std::nullopt;
    }
    return path;
}

void ZPSourceRefresh::handleAnswer(bool isRelease, CompressionType type, std::string body, std::optional<std::string> downloadedPath,
    std::optional<HTTPURLResponse> response, std::optional<ZPError> error)
{
    // The session removes its file once this returns; what is kept is moved away first.
    struct RemoveDownload {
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
                if (!m_variantError)
                    m_variantError = error;
            }
            afterFailedPackagesVariant(type, nullptr);
            return;
        }
        finishDownloads(Ending { true, std::move(error), {} });
        return;
    }
    const long status = response ? response->statusCode : 0;
    if (status == 304) {
        if (isRelease)
            startPackagesDownload(XZ);
        else
            finishDownloads(Ending { false, std::nullopt, "Nothing changed since the last refresh" });
        return;
    }
    const bool hasContent = downloadedPath ? FileSystem::fileSize(*downloadedPath).value_or(0) > 0 : !body.empty();
    // A web page where a Release file or an index belongs (a site's own page, a catch-all error
    // page answered with 200) is no answer: it is never stored, and never read as an empty index.
    const bool webPage = status == 200 && hasContent && looksLikeWebPage(downloadedPath ? headOfFile(*downloadedPath) : std::string_view(body).substr(0, 2048));
    if (webPage) {
        if (!isRelease) {
            {
                std::lock_guard lock(m_mutex);
                ++m_webPageVariants;
            }
            afterFailedPackagesVariant(type, &*response);
            return;
        }
        ZPError failure = ZPError::make(35, "An unknown network error occurred while refreshing " + m_sourceLocation + ". ADDITIONAL INFO (" + headersText(response) + ")");
        failure.localizedFailureReason = kWebPageReason;
        finishDownloads(Ending { true, std::move(failure), {} });
        return;
    }
    if (status == 200 && hasContent) {
        auto path = downloadedPath ? keepDownload(isRelease ? "-Release" : "-Packages", *downloadedPath)
                                   : writeDownload(isRelease ? "-Release" : "-Packages", body);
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
    const std::string releaseText = text.value_or("");
    // An identical Release file is left as it is, so that its date still tells apt's peers and
    // the next If-Modified-Since when it really changed.
    auto current = FileSystem::readFile(ZPAPTManager::releasePathForSource(m_sourceLocation));
    if (!current || *current != releaseText)
        ZPAPTManager::writeReleaseContents(releaseText, encoding, m_sourceLocation);

    const auto fields = ZPReleaseFile::fieldsFromText(releaseText);
    if (auto database = store()) {
        auto source = database->objectForPrimaryKey<ZPRSource>(Value(m_sourceLocation));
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
        auto category = fields.find("Repository");
        updateSourceRecord(*database, m_sourceLocation,
            { { "name", Value(name) }, { "Description", Value(description) }, { "maintainer", Value(maintainer) },
                { "category", category != fields.end() ? Value(category->second) : Value() }, { "hasErrors", Value(false) } });
        std::lock_guard lock(m_mutex);
        m_sourceName = name;
    }
    startPackagesDownload(XZ);
}

// --- Packages --------------------------------------------------------------------------------

namespace {

// A stanza as the parse needs it, worked out wherever the index is read.
struct PreparedStanza {
    std::optional<std::string> version, fileName;
    ZPPackageRecords::StanzaRecord record; // its identifier is empty for a stanza without a package
};

PreparedStanza prepareStanza(const Dictionary& stanza, bool showIncompatible, const std::string& location, const std::string& deviceVersion,
    const std::string& architecture)
{
    PreparedStanza prepared;
    if (!ZPPackageRecords::isStanzaForArchitecture(stanza, architecture))
        return prepared; // no identifier: not offered
    if (const auto* version = stringField(stanza, "Version"))
        prepared.version = *version;
    if (const auto* fileName = stringField(stanza, "Filename"))
        prepared.fileName = *fileName;
    prepared.record = ZPPackageRecords::recordOfStanza(stanza, showIncompatible, location, deviceVersion);
    return prepared;
}

// Hands items from one thread to the next. The sender waits while a few items are unread, so
// the index is never held whole; once the receiver has gone, what is sent is dropped.
template<typename Item> class Channel {
public:
    explicit Channel(std::size_t capacity)
        : m_capacity(capacity)
    {
    }
    void push(Item&& item)
    {
        std::unique_lock lock(m_mutex);
        m_space.wait(lock, [&] { return m_items.size() < m_capacity || m_abandoned; });
        if (m_abandoned)
            return;
        m_items.push_back(std::move(item));
        m_ready.notify_one();
    }
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_ready.notify_all();
    }
    // False once every item was taken and the sender has closed the channel.
    bool pop(Item& item)
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty() || m_closed; });
        if (m_items.empty())
            return false;
        item = std::move(m_items.front());
        m_items.pop_front();
        m_space.notify_one();
        return true;
    }
    // Like pop, but answers after `wait` at the latest: Taken, Waiting (nothing yet) or Ended.
    enum class Pop { Taken, Waiting, Ended };
    Pop popWithin(Item& item, std::chrono::milliseconds wait)
    {
        std::unique_lock lock(m_mutex);
        if (!m_ready.wait_for(lock, wait, [&] { return !m_items.empty() || m_closed; }))
            return Pop::Waiting;
        if (m_items.empty())
            return Pop::Ended;
        item = std::move(m_items.front());
        m_items.pop_front();
        m_space.notify_one();
        return Pop::Taken;
    }
    bool isAbandoned()
    {
        std::lock_guard lock(m_mutex);
        return m_abandoned;
    }
    void abandon()
    {
        std::lock_guard lock(m_mutex);
        m_abandoned = true;
        m_items.clear();
        m_space.notify_all();
    }

private:
    const std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_ready, m_space;
    std::deque<Item> m_items;
    bool m_closed = false, m_abandoned = false;
};

constexpr std::size_t kStanzaBatchSize = 128;

// Limits of an index once decompressed: repository data is hostile, and neither a line nor a
// stanza is ever held whole beyond these (a gzip bomb is one endless line).
constexpr std::size_t kMaximumIndexLength = std::size_t(512) << 20;
constexpr std::size_t kMaximumLineLength = std::size_t(1) << 20;
constexpr std::size_t kMaximumStanzaLength = std::size_t(8) << 20;

// Decoders take memory of their own (an xz decoder about 9 MiB): a batch of thirty sources
// decompresses a few at a time rather than all at once.
std::counting_semaphore<64> g_decompressions { 2 };

// glibc gives each thread that allocates a heap of its own, up to eight per core, and keeps in
// each heap the pages its thread freed: a refresh decodes, parses and writes every source on
// threads of its own, fifteen sources at a time, so the pages one stage freed were out of reach
// of the next (thirty sources held 17 MB of freed pages at their peak, beside 11 MB in use), and
// the removal of a large source reused little of what its refresh's threads had freed. Four
// heaps for the whole process keep freed pages within reach of the threads that come next; one
// heap kept memory lowest but made the decode, parse and write threads of a large source wait
// on its lock (a one-source refresh took about a sixth longer).
[[maybe_unused]] const bool g_heapsShared = [] {
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 4);
#endif
    return true;
}();

} // namespace

// The decoder never waits for a parse that has not started: that parse may be waiting for the
// store's writer, held by another source's parse that waits for a decoder. A text that fills
// its bounded queue before its parse starts is dropped from the queue, and the parse reads the
// file once it is decoded; so does a parse that starts over after giving way.
struct ZPSourceRefresh::DecodedIndex {
    static constexpr std::size_t kChunkBytes = std::size_t(256) << 10;
    static constexpr std::size_t kQueuedChunks = 8;

    std::mutex mutex;
    std::string path; // the file the decoder writes, until it is put in place
    std::condition_variable changed;
    std::deque<std::string> chunks;
    bool attached = false, dropped = false, ended = false, succeeded = false, parseGone = false;

    void push(std::string&& chunk)
    {
        std::unique_lock lock(mutex);
        while (!dropped && chunks.size() >= kQueuedChunks) {
            if (!attached) {
                dropped = true;
                chunks.clear();
            } else {
                changed.wait(lock);
            }
        }
        if (dropped)
            return;
        chunks.push_back(std::move(chunk));
        changed.notify_all();
    }
    void finish(bool ok)
    {
        std::lock_guard lock(mutex);
        ended = true;
        succeeded = ok;
        // A parse still waiting for the writer reads the file: thirty small sources decoded
        // ahead of their parses hold none of their text meanwhile.
        if (!attached) {
            dropped = true;
            chunks.clear();
        }
        changed.notify_all();
    }
    // True when the parse may take the text as it comes; false: it reads the file.
    bool attach()
    {
        std::lock_guard lock(mutex);
        parseGone = false;
        attached = !dropped;
        return attached;
    }
    // The parse has gone: nothing more is queued, and its waits end.
    void leave()
    {
        std::lock_guard lock(mutex);
        attached = false;
        dropped = true;
        parseGone = true;
        chunks.clear();
        changed.notify_all();
    }
    enum class Take { Chunk, Ended, Failed, Dropped };
    Take take(std::string& chunk)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !chunks.empty() || ended || dropped; });
        if (!chunks.empty()) {
            chunk = std::move(chunks.front());
            chunks.pop_front();
            changed.notify_all();
            return Take::Chunk;
        }
        if (dropped)
            return Take::Dropped;
        return succeeded ? Take::Ended : Take::Failed;
    }
    std::string currentPath()
    {
        std::lock_guard lock(mutex);
        return path;
    }
    // Puts the decoded file at `target`.
    bool moveTo(const std::string& target)
    {
        std::lock_guard lock(mutex);
        if (!FileSystem::moveItem(path, target))
            return false;
        path = target;
        return true;
    }
    // Waits for the end of decoding: Ended, Failed, or Dropped when the parse went first.
    Take waitForEnd()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ended || parseGone; });
        if (!ended)
            return Take::Dropped;
        return succeeded ? Take::Ended : Take::Failed;
    }
};

namespace {

// Parses an index on a thread of its own, as its decoder hands it over or from its file once
// decoded, and hands its stanzas over in batches, worked out as far as a stanza alone decides;
// the writing thread takes them as they come.
class IndexReader {
public:
    IndexReader(std::shared_ptr<ZPSourceRefresh::DecodedIndex> decoded, bool showIncompatible, const std::string& location,
        const std::string& deviceVersion, const std::string& architecture)
        : m_decoded(std::move(decoded))
    {
        m_thread = std::thread([this, showIncompatible, location, deviceVersion, architecture] {
            using Take = ZPSourceRefresh::DecodedIndex::Take;
            std::vector<PreparedStanza> batch;
            ZPStanzaReader reader([&](Dictionary&& stanza) {
                if (m_stopped.load(std::memory_order_relaxed))
                    return;
                batch.push_back(prepareStanza(stanza, showIncompatible, location, deviceVersion, architecture));
                if (batch.size() == kStanzaBatchSize) {
                    stanzas.push(std::move(batch));
                    batch = {};
                }
            });
            Take end = Take::Ended;
            if (m_decoded->attach()) {
                std::string chunk;
                // Fed in slices, so a writer that gives way is not kept waiting for a whole chunk.
                constexpr std::size_t kSlice = 16 << 10;
                while (!m_stopped && (end = m_decoded->take(chunk)) == Take::Chunk)
                    for (std::size_t at = 0; at < chunk.size() && !m_stopped; at += kSlice)
                        reader.feed(chunk.data() + at, std::min(kSlice, chunk.size() - at));
            } else if ((end = m_decoded->waitForEnd()) == Take::Ended) {
                if (FILE* file = openForReading(m_decoded->currentPath())) {
                    std::vector<char> buffer(1 << 16);
                    std::size_t read;
                    while (!m_stopped && (read = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
                        reader.feed(buffer.data(), read);
                    std::fclose(file);
                }
            }
            decodingFailed = end == Take::Failed;
            if (end == Take::Ended) {
                reader.finish();
                if (!batch.empty())
                    stanzas.push(std::move(batch));
            }
            stanzas.close();
        });
    }
    ~IndexReader()
    {
        m_stopped = true;
        stanzas.abandon();
        m_decoded->leave();
        m_thread.join();
    }
    Channel<std::vector<PreparedStanza>> stanzas { 4 };
    // Read once the stanzas have ended: the index could not be decoded.
    std::atomic<bool> decodingFailed { false };

private:
    std::shared_ptr<ZPSourceRefresh::DecodedIndex> m_decoded;
    std::atomic<bool> m_stopped { false };
    std::thread m_thread;
};

// Most indexes are one xz block, which only one thread can decode; one written by a parallel
// compressor is several, which are decoded on this many threads.
constexpr unsigned kDecodingThreads = 2;

// The blocks of the xz file `in` (read from its end, then put back at its start); 0 when its
// end is no xz index.
std::uint64_t xzBlockCountOfFile(FILE* in, std::size_t size)
{
    std::vector<std::uint8_t> tail(std::min<std::size_t>(size, 64 << 10));
    std::uint64_t count = 0;
    if (!tail.empty() && ::fseeko(in, off_t(size - tail.size()), SEEK_SET) == 0 && std::fread(tail.data(), 1, tail.size(), in) == tail.size())
        count = Compression::xzBlockCount(tail.data(), tail.size(), size);
    std::rewind(in);
    return count;
}

// Whether two files hold the same bytes, read a block at a time.
bool sameContents(const std::string& a, const std::string& b)
{
    if (FileSystem::fileSize(a) != FileSystem::fileSize(b))
        return false;
    FILE* first = openForReading(a);
    FILE* second = openForReading(b);
    bool same = first && second;
    std::vector<char> one(1 << 16), two(1 << 16);
    while (same) {
        const std::size_t got = std::fread(one.data(), 1, one.size(), first);
        same = std::fread(two.data(), 1, two.size(), second) == got && std::memcmp(one.data(), two.data(), got) == 0;
        if (got == 0)
            break;
    }
    if (first)
        std::fclose(first);
    if (second)
        std::fclose(second);
    return same;
}

} // namespace

void ZPSourceRefresh::handlePackagesFile(CompressionType type, const std::string& downloadPath)
{
    setDescription("Packages download complete " + m_sourceLocation);
    const std::string rawPath = rawCopyPath();
    FileSystem::createDirectories(FileSystem::deletingLastPathComponent(rawPath), 0755);
    setDescription("Checking if the Packages file has been changed since the last refresh...");

    // The raw copy stands for an index whose packages are in the store (it is put in place only
    // after their commit); a source that must be refreshed in full never takes it as unchanged.
    const bool unchanged = !m_needsFullRefresh && !m_shouldForceRefresh && m_hasAPTPackagesFile && sameContents(rawPath, downloadPath);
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
    const std::string partialPath = indexPath + ".partial";

    // The identifiers the previous index listed: their versions from this source are withdrawn
    // when this index no longer lists them. A previous index left by an interrupted refresh
    // still counts: its packages may be in the store.
    std::set<std::string> previousIdentifiers = identifiersOfIndexFile(indexPath);
    const std::string previousPath = indexPath + ".previous";
    bool keptPrevious = false;
    if (FileSystem::exists(previousPath))
        previousIdentifiers.merge(identifiersOfIndexFile(previousPath));
    else if (::link(indexPath.c_str(), previousPath.c_str()) == 0)
        keptPrevious = true;
    else if (errno != ENOENT)
        ZPLog("Cannot keep the previous index %s: %s", indexPath.c_str(), std::strerror(errno));

    // The index is decoded on a thread of its own while its stanzas are parsed and written: the
    // parse takes the text as it is decoded, or the file once decoded.
    if (type != None)
        setDescription("Decompressing Packages file");
    auto decoded = std::make_shared<DecodedIndex>();
    decoded->path = partialPath;
    std::string decompressionError;
    std::thread decoder([this, type, downloadPath, partialPath, decoded, &decompressionError] {
        g_decompressions.acquire();
        const bool ok = decompressIndex(type, downloadPath, partialPath, &decompressionError, decoded.get());
        g_decompressions.release();
        decoded->finish(ok);
    });
    const bool decodedWell = parsePackagesFile(decoded, std::move(previousIdentifiers), [&] {
        if (!FileSystem::moveItem(downloadPath, rawPath))
            FileSystem::removeAll(downloadPath);
    });
    decoder.join();
    if (!decodedWell) {
        if (keptPrevious)
            FileSystem::removeFile(previousPath);
        afterFailedDecompression(type, downloadPath, decompressionError);
        return;
    }
    FileSystem::removeFile(partialPath);
    FileSystem::removeAll(downloadPath);
}

void ZPSourceRefresh::reportLeftOutStanzas()
{
    if (!m_overLongStanzas && !m_refusedStanzas)
        return;
    const std::string warning = "Warning: " + std::to_string(m_overLongStanzas + m_refusedStanzas) + " package entries of " + m_sourceLocation
        + " were left out (" + std::to_string(m_overLongStanzas) + " past the index's line or size limits, " + std::to_string(m_refusedStanzas)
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
        m_hadDecompressionFailure = true;
        m_decompressionError = error;
    }
    afterFailedPackagesVariant(type, nullptr);
}

bool ZPSourceRefresh::decompressIndex(CompressionType type, const std::string& downloadPath, const std::string& partialPath, std::string* error,
    DecodedIndex* decoded)
{
    FileSystem::removeFile(partialPath);
    const int out = FileSystem::openFile(partialPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (out < 0) {
        *error = std::string("Cannot create the index file: ") + std::strerror(errno);
        return false;
    }
    FILE* in = openForReading(downloadPath);
    if (!in) {
        ::close(out);
        FileSystem::removeFile(partialPath);
        *error = "Cannot read the downloaded index";
        return false;
    }
    bool writeFailed = false;
    std::string shapeError;
    std::uint8_t head[3] = {};
    std::size_t headSize = 0, total = 0;
    std::string chunk;
    auto write = [&](const char* bytes, std::size_t size) {
        if (decoded) {
            chunk.append(bytes, size);
            if (chunk.size() >= DecodedIndex::kChunkBytes) {
                decoded->push(std::move(chunk));
                chunk = {};
            }
        }
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = ::write(out, bytes + written, size - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                writeFailed = true;
                return false;
            }
            written += std::size_t(n);
        }
        return true;
    };
    // The list file is shared with apt, which refuses the whole of it for one stanza it cannot
    // read: only the stanzas the filter keeps go in, and an over-long one costs only itself.
    ZPIndexFilter filter(kMaximumLineLength, kMaximumStanzaLength, write);
    auto sink = [&](const std::uint8_t* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size && headSize < sizeof head; ++i)
            head[headSize++] = bytes[i];
        total += size;
        if (total > kMaximumIndexLength) {
            shapeError = "The index is larger than " + std::to_string(kMaximumIndexLength >> 20) + " MiB";
            return false;
        }
        return filter.feed(reinterpret_cast<const char*>(bytes), size);
    };
    bool ok = true;
    if (type == None) {
        std::vector<std::uint8_t> buffer(1 << 16);
        std::size_t read;
        while ((read = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
            if (!sink(buffer.data(), read))
                break;
    } else {
        const auto format = type == BZip2 ? CompressionFormat::BZip2 : type == GZip ? CompressionFormat::GZip : CompressionFormat::XZ;
        auto source = [in](std::uint8_t* buffer, std::size_t capacity) { return std::fread(buffer, 1, capacity, in); };
        const std::size_t inputSize = FileSystem::fileSize(downloadPath).value_or(0);
        const unsigned threads = type == XZ && xzBlockCountOfFile(in, inputSize) >= 2 ? kDecodingThreads : 1;
        ok = Compression::decompress(format, source, sink, std::min(Compression::defaultOutputLimit(inputSize), kMaximumIndexLength + 1), error,
            threads);
        // A result that is still compressed (a doubly compressed file) is no index.
        if (ok && (Compression::isGZippedData(head, headSize) || Compression::isBZippedData(head, headSize))) {
            ok = false;
            *error = "";
        }
        if (ok && headSize == 0) {
            ok = false;
            *error = "";
        }
    }
    std::fclose(in);
    if (ok && shapeError.empty() && !writeFailed)
        filter.finish();
    if (decoded && !chunk.empty())
        decoded->push(std::move(chunk));
    m_overLongStanzas = filter.overLongStanzas();
    m_refusedStanzas = filter.refusedStanzas();
    if (::close(out) != 0)
        writeFailed = true;
    if (!shapeError.empty()) {
        ok = false;
        *error = shapeError;
    }
    if (writeFailed) {
        ok = false;
        if (error->empty())
            *error = "Cannot write the index file";
    }
    if (!ok) {
        FileSystem::removeFile(partialPath);
        return false;
    }
    return true;
}

bool ZPSourceRefresh::parsePackagesFile(const std::shared_ptr<DecodedIndex>& decoded, std::set<std::string> previousRawIdentifiers,
    const std::function<void()>& afterCommit)
{
    auto database = store();
    if (!database) {
        finishDownloads(Ending { true, ZPError::make(0, "The database is not open."), {} });
        return true;
    }
    setDescription("Processing index...");
    ZPPipelineManager::sharedManager().setLaunchCacheRebuild(true);
    const bool showIncompatible = preference("ShowIncompatiblePackages");
    // Read once: the device profile is a file, and an index has tens of thousands of stanzas.
    const std::string deviceVersion = ZPPlatform::firmwareVersion();
    const std::string architecture = DeviceProfile::current().architecture;
    const std::string& location = m_sourceLocation;
    const auto started = Date::now();

    std::size_t stanzas = 0;
    double recordSeconds = 0; // spent in the store's add-or-update of a package record
    bool decodingFailed = false, indexNotStored = false, sourceRemoved = false;
    const std::string indexPath = ZPAPTManager::packagesPathForSource(location);
    // Given way to a user's write, the whole parse starts over: readers only ever see all of it.
    auto failure = database->writeGivingWay([&](WriteTransaction& transaction) {
        stanzas = 0;
        recordSeconds = 0;
        // A source removed while it was being fetched gets neither records nor an index in
        // apt's lists: its removal, which drops the records first, has already run or runs next.
        if (!database->objectForPrimaryKey(ZPRSource::className(), Value(location))) {
            sourceRemoved = true;
            transaction.cancel();
            return;
        }
        // Parsed only once the writer is granted: sources waiting for it hold no stanzas.
        IndexReader index(decoded, showIncompatible, location, deviceVersion, architecture);
        // Every identifier of the index, and whether this source owns its record afterwards.
        std::unordered_map<std::string, bool> seen;
        seen.reserve(1024);
        // What this source owns before the parse, read once: afterwards its records are known
        // from the parse itself, so neither the records it no longer lists nor its total need
        // another look through every record.
        std::unordered_set<std::string> ownedBefore;
        for (const auto& value : database->objects<ZPRPackage>("sourceLocation = %@", { Value(location) }).values("identifier"))
            if (const auto* identifier = value.string())
                ownedBefore.insert(*identifier);
        auto handleStanza = [&](PreparedStanza&& stanza) {
            const std::string identifier = stanza.record.identifier;
            if (identifier.empty())
                return;
            ++stanzas;
            const bool firstOfThisParse = seen.emplace(identifier, false).second;
            const std::optional<std::string>& version = stanza.version;
            auto entry = ZPRPackageVersion::packageVersionWithSourceLocation(location, stanza.fileName, version);

            auto existing = database->objectForPrimaryKey<ZPRPackage>(Value(identifier));
            std::vector<ZPRPackageVersion> versions = existing ? existing->availableVersions : std::vector<ZPRPackageVersion> {};
            // This source's entries are rebuilt from its index on every full parse.
            if (firstOfThisParse)
                stripVersionsOfSource(versions, location);
            if (entry && std::none_of(versions.begin(), versions.end(), [&](const ZPRPackageVersion& v) {
                    return v.version == entry->version && v.source == entry->source;
                }))
                versions.push_back(*entry);

            const std::string stanzaVersion = version ? *version : std::string();
            if (existing && VersionCompare::isGreaterThan(existing->version.value_or(""), stanzaVersion)) {
                if (existing->sourceLocation.value_or("") == location)
                    seen[identifier] = true;
                if (!(versions == existing->availableVersions))
                    transaction.update(ZPRPackage::className(), Value(identifier), { { "availableVersions", versionsValue(versions) } });
                return;
            }

            // The refresh's own values go into the same single write as the stanza's.
            const bool hadRecord = existing.has_value();
            const bool advances = !hadRecord || !existing->updatedDate || VersionCompare::isLessThan(existing->version.value_or(""), stanzaVersion);
            const auto recordStarted = std::chrono::steady_clock::now();
            const bool written = ZPPackageRecords::addOrUpdatePackageWithDescriptor(transaction, std::move(stanza.record), showIncompatible,
                location, false, std::move(existing), [&](ZPRPackage& package) {
                    package.sourceLocation = location;
                    package.hasNewVersion = hadRecord;
                    // Judged by the list as it is now: one that arrived while this index was
                    // being read must not be missed between its own pass and this write.
                    package.tweakCompatibleStatus = TweakCompatibilityManager::compatibilityForBundleShared(identifier, stanzaVersion);
                    package.availableVersions = std::move(versions);
                    if (!hadRecord) {
                        package.initialDate = m_date;
                        package.initialDateStr = m_dateString;
                    }
                    if (advances) {
                        package.updatedDate = m_date;
                        package.updatedDateStr = m_dateString;
                    }
                });
            recordSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - recordStarted).count();
            // An incompatible package is refused and keeps its old values.
            if (written)
                seen[identifier] = true;
        };
        std::vector<PreparedStanza> batch;
        // The parse is watched for a waiting user's write even while it waits for stanzas.
        for (;;) {
            const auto popped = index.stanzas.popWithin(batch, std::chrono::milliseconds(5));
            if (popped == decltype(index.stanzas)::Pop::Ended)
                break;
            if (popped == decltype(index.stanzas)::Pop::Waiting) {
                if (transaction.shouldGiveWay())
                    return;
                continue;
            }
            for (auto& stanza : batch) {
                handleStanza(std::move(stanza));
                if (transaction.shouldGiveWay())
                    return;
            }
        }
        // An index that turns out not to decode leaves the store as it was.
        if (index.decodingFailed) {
            decodingFailed = true;
            transaction.cancel();
            return;
        }

        // Packages this source owned that its index no longer lists, and packages of other
        // owners that it listed before: this source's versions go; a package another source
        // still offers passes to that source; one nobody offers and that is not installed goes.
        std::set<std::string> candidates;
        for (const auto& identifier : previousRawIdentifiers)
            if (!seen.count(identifier))
                candidates.insert(identifier);
        for (const auto& identifier : ownedBefore)
            if (!seen.count(identifier))
                candidates.insert(identifier);
        // Owned afterwards: every package whose stanza went in or was kept as the newer record
        // here, those listed but left alone that were owned before, and the installed ones kept
        // below.
        std::size_t total = 0;
        for (const auto& [identifier, ownedHere] : seen)
            if (ownedHere || ownedBefore.count(identifier))
                ++total;

        for (const auto& identifier : candidates) {
            if (transaction.shouldGiveWay())
                return;
            auto package = database->objectForPrimaryKey<ZPRPackage>(Value(identifier));
            if (!package)
                continue;
            auto versions = package->availableVersions;
            const bool stripped = stripVersionsOfSource(versions, location);
            const bool ownedHere = package->sourceLocation.value_or("") == location;
            if (!ownedHere) {
                if (stripped)
                    transaction.update(ZPRPackage::className(), Value(identifier), { { "availableVersions", versionsValue(versions) } });
                continue;
            }
            if (!versions.empty()) {
                auto best = std::max_element(versions.begin(), versions.end(), [](const ZPRPackageVersion& a, const ZPRPackageVersion& b) {
                    return VersionCompare::isLessThan(a.version.value_or(""), b.version.value_or(""));
                });
                transaction.update(ZPRPackage::className(), Value(identifier),
                    { { "availableVersions", versionsValue(versions) }, { "sourceLocation", Value(best->source.value_or("")) },
                        { "location", best->fileLocation ? Value(*best->fileLocation) : Value() },
                        { "version", best->version ? Value(*best->version) : Value() } });
                continue;
            }
            if (package->isInstalled.value_or(false)) {
                ++total;
                if (stripped)
                    transaction.update(ZPRPackage::className(), Value(identifier), { { "availableVersions", versionsValue(versions) } });
                continue;
            }
            transaction.remove(ZPRPackage::className(), Value(identifier));
        }

        transaction.update(ZPRSource::className(), Value(location),
            { { "totalPackages", Value(std::to_string(total)) }, { "hasErrors", Value(false) }, { "lastrefresh", Value(m_date) } });
        // The index goes where apt reads it before the commit, and after the last chance to
        // give way: a refresh stopped from here on is redone in full, as no raw copy claims it.
        if (!decoded->moveTo(indexPath)) {
            indexNotStored = true;
            transaction.cancel();
            return;
        }
        ZPAPTManager::recordFetchForSource(location, 1);
        std::function<void()> beforeCommit;
        {
            std::lock_guard lock(g_timeoutMutex);
            beforeCommit = g_beforeCommit;
        }
        if (beforeCommit)
            beforeCommit();
    });
    if (decodingFailed)
        return false;
    if (sourceRemoved) {
        FileSystem::removeFile(decoded->currentPath());
        ZPLog("The source %s was removed while it was refreshed; its index is not kept", location.c_str());
        finishDownloads(Ending { false, std::nullopt, "Done updating " + taskLocalizedObjectName() + "." });
        return true;
    }
    if (indexNotStored)
        failure = ZPError::make(NSURLErrorCannotWriteToFile, "The index could not be stored.", NSURLErrorDomain);
    if (failure) {
        finishDownloads(Ending { true, *failure, {} });
        return true;
    }
    afterCommit();
    FileSystem::removeAll(indexPath + ".previous");
    updateSourceRecord(*database, location, { { "regenDate", Value(DateFormatter("yyyy-MM-dd'T'HH:mm:ss'Z'").stringFromDate(m_date)) } });
    reportLeftOutStanzas();
    setTaskProgress(1.0);
    ZPLog("total packages parse time for %s %f seconds (%zu stanzas, %f seconds of them in the record writes)", location.c_str(),
        Date::now().secondsSince1970 - started.secondsSince1970, stanzas, recordSeconds);

    ZPAPTManager::writeSourceToListIfNeeded(location);
    g_categoriesRebuildPending = true;
    const auto services = ZPSourceRefreshServices::services();
    if (services.addRepository)
        services.addRepository(location);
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
    auto check = ZPSourceRefreshServices::services().endpointForSourceLocation;
    if (!check)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_waitingOnEndpointCheck = true;
    }
    auto self = std::static_pointer_cast<ZPSourceRefresh>(sharedTask());
    check(m_sourceLocation, [self](ZPSourceRefreshServices::EndpointAnswer answer) {
        Dispatch::global().async([self, answer] {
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
    if (!ending->failed)
        ending->text = "Done updating " + taskLocalizedObjectName() + ".";
    end(*ending);
}

void ZPSourceRefresh::finishDownloads(Ending ending)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_downloadsEnding)
            return;
        m_downloadsEnding = ending;
        if (m_waitingOnEndpointCheck)
            return;
    }
    end(ending);
}


void ZPSourceRefresh::end(const Ending& ending)
{
    if (m_ended.exchange(true))
        return;
    if (ending.failed) {
        std::string message = "Refresh encountered an unknown error";
        if (ending.error) {
            if (ending.error->code == NSURLErrorTimedOut)
                message = "Refresh failed, connection timeout. The repository may be down or improperly configured.";
            else if (!ending.error->localizedFailureReason.empty())
                message = ending.error->localizedFailureReason;
            else if (!ending.error->localizedDescription.empty())
                message = ending.error->localizedDescription;
            ZPLog("Tessaline source refresh debug for \"%s\": %s", m_sourceLocation.c_str(), ending.error->localizedDescription.c_str());
        }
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
    ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
    completeOperation();
}

} // namespace tessaline
