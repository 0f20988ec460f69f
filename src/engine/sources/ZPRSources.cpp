#include "engine/sources/ZPRSources.h"

#include "database/model/ZPRPackage.h"
#include "database/model/ZPRPackageVersion.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/refresh/ZPSourceRefresh.h"
#include "engine/sources/ZPSourceLocation.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/OwnerAuthentication.h"
#include "platform/Reachability.h"
#include "platform/Strings.h"
#include "platform/UserPrompts.h"
#include "platform/store/ObjectStore.h"

#include <algorithm>
#include <cstdio>

namespace tessaline {

namespace {

constexpr const char* kHTTPWarningMessage = "You are trying to add a source with http:// instead of default https://.\n"
                                            "As it is less secure, are you sure you want to add it?";
constexpr const char* kCannotAuthenticateMessage = "Your device can't use FaceID, TouchID or password authentication at the moment. "
                                                   "Most likely you haven't set it up in Settings.";

TessalinePersistentPreferences& preferences() { return TessalinePersistentPreferences::sharedInstance(); }

bool isNetworkReachable()
{
    const auto status = Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
    return status == ReachableViaWiFi || status == ReachableViaWWAN;
}

// The rest after the first "://", when there is one.
std::optional<std::string> restAfterScheme(const std::string& location)
{
    const auto separator = location.find("://");
    if (separator == std::string::npos)
        return std::nullopt;
    return location.substr(separator + 3);
}

bool existsUnderEitherScheme(const ObjectStore& store, const std::string& rest)
{
    return store.objectForPrimaryKey("ZPRSource", Value("https://" + rest)).has_value()
        || store.objectForPrimaryKey("ZPRSource", Value("http://" + rest)).has_value();
}

std::string replacingSlashes(std::string text)
{
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

void queueRefreshes(const std::vector<std::string>& locations)
{
    for (const auto& location : locations)
        ZPPipelineManager::sharedManager().queueTask(ZPSourceRefresh::make(location));
}

// A refused location may hold line breaks or terminal controls: never let it forge log lines.
std::string printable(const std::string& text)
{
    std::string result;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            result += escaped;
        } else {
            result += static_cast<char>(c);
        }
    }
    return result;
}

} // namespace

ZPRSources& ZPRSources::sharedSources()
{
    static ZPRSources* sources = new ZPRSources();
    return *sources;
}

std::size_t ZPRSources::count() const
{
    auto store = ObjectStore::defaultStore();
    return store ? store->objects("ZPRSource").count() : 0;
}

std::vector<std::string> ZPRSources::arrayOfConfiguredSources() const
{
    std::vector<std::string> locations;
    auto store = ObjectStore::defaultStore();
    if (!store)
        return locations;
    for (const auto& value : store->objects("ZPRSource").values("location")) {
        if (auto* location = value.string())
            locations.push_back(*location);
    }
    return locations;
}

std::optional<ZPRSource> ZPRSources::sourceWithLocation(const std::string& location) const
{
    auto store = ObjectStore::defaultStore();
    return store ? store->objectForPrimaryKey<ZPRSource>(Value(location)) : std::nullopt;
}

Image ZPRSources::iconForLocation(const std::string& location) const
{
    return ZPIconProvider::sourceIconForLocation(location);
}

void ZPRSources::removeIconForLocation(const std::string& location) const
{
    ZPIconProvider::removeSourceIconWithLocation(location);
}

bool ZPRSources::sourceExists(const std::string& location)
{
    auto rest = restAfterScheme(location);
    if (!rest)
        return true;
    auto store = ObjectStore::defaultStore();
    return store && existsUnderEitherScheme(*store, *rest);
}

bool ZPRSources::isAcceptableLocation(const std::string& location)
{
    return isAcceptableSourceLocation(location);
}

// --- Refreshing ------------------------------------------------------------------------------

bool ZPRSources::refreshAllSources()
{
    if (!preferences().boolForKey("setupDone"))
        return false;
    if (!isNetworkReachable())
        return false;
    performOnDefaultThread([this] {
        const auto locations = arrayOfConfiguredSources();
        setIsRefreshInProgress(true, true);
        // With nothing to refresh and nothing running, no task would ever end the run.
        if (locations.empty()) {
            if (ZPPipelineManager::sharedManager().sourceRefreshCount() == 0)
                sourceRefreshesEnded();
            return;
        }
        queueRefreshes(locations);
    });
    return true;
}

void ZPRSources::refreshSource(const std::string& location)
{
    refreshSources({ location });
}

void ZPRSources::refreshSources(const std::vector<std::string>& locations)
{
    if (!preferences().boolForKey("setupDone") || locations.empty())
        return;
    setIsRefreshInProgress(true, false);
    queueRefreshes(locations);
}

bool ZPRSources::isRefreshInProgress() const
{
    std::lock_guard lock(m_mutex);
    return m_isRefreshInProgress;
}

std::optional<Date> ZPRSources::currentRefreshDate() const
{
    std::lock_guard lock(m_mutex);
    return m_currentRefreshDate;
}

void ZPRSources::setIsRefreshInProgress(bool inProgress, bool forAll)
{
    std::optional<Date> startDate;
    {
        std::lock_guard lock(m_mutex);
        // A run already under way keeps the date it started with.
        if (!m_isRefreshInProgress || !m_currentRefreshDate)
            m_currentRefreshDate = Date::now();
        m_isRefreshInProgress = inProgress;
        if (inProgress && forAll)
            startDate = m_currentRefreshDate;
    }
    if (startDate) {
        preferences().setObject("lastRefreshDate", *startDate);
        preferences().saveToFile();
    }
}

void ZPRSources::sourceRefreshesEnded()
{
    std::lock_guard lock(m_mutex);
    m_isRefreshInProgress = false;
    m_currentRefreshDate.reset();
}

// --- Adding ----------------------------------------------------------------------------------

bool ZPRSources::addSourceWithLocation(const std::string& givenLocation, bool httpApproval, bool showOriginalDepictions,
    std::function<void(bool)> done)
{
    auto refuse = [&] {
        if (done)
            done(false);
        return false;
    };
    if (givenLocation == "http://" || givenLocation == "https://")
        return refuse();
    std::string location = givenLocation;
    if (location.empty() || location.back() != '/')
        location += '/';
    auto rest = restAfterScheme(location);
    if (!rest)
        return refuse();
    if (!isAcceptableSourceLocation(location)) {
        ZPLog("Refused source location %s", printable(location).c_str());
        return refuse();
    }
    if (sourceExists(location))
        return refuse();

    const std::string scheme = location.substr(0, location.find("://"));
    if (!httpApproval && scheme != "https") {
        {
            std::lock_guard lock(m_mutex);
            m_pendingHTTPLocation = location;
        }
        UserCardRequest card;
        card.title = ZPLocalizedString("Warning");
        card.message = ZPLocalizedString(kHTTPWarningMessage);
        card.numberOfButtons = 2;
        card.closeText = ZPLocalizedString("Cancel");
        card.otherText = ZPLocalizedString("Continue");
        card.otherAction = [this] { addHTTPSource(); };
        UserPrompts::showCard(std::move(card));
        if (done)
            done(false);
        return false;
    }

    if (preferences().boolForKey("AuthenticationForPackagesManagementTasks")) {
        performOnDefaultThread([this, location, showOriginalDepictions, done] {
            const std::string reason = stringWithFormatArguments(ZPLocalizedString("Please authenticate yourself to add %@"), { location });
            OwnerAuthentication::evaluatePolicy(reason, [this, location, showOriginalDepictions, done](OwnerAuthenticationResult result) {
                switch (result) {
                case OwnerAuthenticationResult::Succeeded:
                    performOnDefaultThread([this, location, showOriginalDepictions, done] { insertSource(location, showOriginalDepictions, done); });
                    return;
                case OwnerAuthenticationResult::CannotEvaluate:
                    UserPrompts::showAlert({ ZPLocalizedString("Tessaline Authentication"), ZPLocalizedString(kCannotAuthenticateMessage),
                        ZPLocalizedString("Close") });
                    break;
                case OwnerAuthenticationResult::Failed:
                    UserPrompts::showAlert({ "Tessaline Authentication", "Failed to authenticate yourself. Try again.", "Close" });
                    break;
                }
                if (done)
                    done(false);
            });
        });
        return true;
    }

    performOnDefaultThread([this, location, showOriginalDepictions, done] { insertSource(location, showOriginalDepictions, done); });
    return true;
}

void ZPRSources::addHTTPSource()
{
    std::string location;
    {
        std::lock_guard lock(m_mutex);
        location.swap(m_pendingHTTPLocation);
    }
    if (location.empty())
        return;
    addSourceWithLocation(location, true, false);
}

void ZPRSources::insertSource(const std::string& location, bool showOriginalDepictions, std::function<void(bool)> done)
{
    bool inserted = false;
    if (auto store = ObjectStore::defaultStore()) {
        const std::string rest = restAfterScheme(location).value_or(location);
        auto error = store->write([&](WriteTransaction& transaction) {
            // Checked again inside the transaction: two quick adds of one location (or of its
            // other scheme) must not both insert.
            if (existsUnderEitherScheme(*store, rest))
                return;
            auto source = ZPRSource::newSourceWithLocation(location);
            source.seeOriginalDepictions = showOriginalDepictions;
            inserted = !transaction.add(source);
        });
        if (error) {
            ZPLog("Cannot add the source %s: %s", location.c_str(), error->localizedDescription.c_str());
            inserted = false;
        }
    }
    if (inserted)
        refreshSource(location);
    if (done)
        done(inserted);
}

// --- Removing --------------------------------------------------------------------------------

bool ZPRSources::removeSourceWithLocation(const std::string& location, std::function<void()> done)
{
    // The APT work runs a command and the status re-read must follow the deletion (or it could
    // run first and leave installed packages unknown), so the whole removal is one ordered job.
    performOnDefaultThread([location, done] {
        FileSystem::removeAll(DeviceRoot::path(DeviceRoot::kApplicationSupport) + "/SourcesFiles/" + replacingSlashes(location) + "-Packages");
        ZPAPTManager::purgeSourceFromSandbox(location);
        ZPAPTManager::generateCaches();
        if (auto store = ObjectStore::defaultStore()) {
            auto error = store->write([&](WriteTransaction& transaction) {
                transaction.remove(store->objects("ZPRPackageVersion", "source = %@", { Value(location) }));
                transaction.remove(store->objects("ZPRPackage", "sourceLocation = %@", { Value(location) }));
                if (store->objectForPrimaryKey("ZPRSource", Value(location)))
                    transaction.remove("ZPRSource", Value(location));
            });
            if (error)
                ZPLog("Cannot remove the source %s: %s", location.c_str(), error->localizedDescription.c_str());
        }
        ZPPackageRecords::checkStatusFileWithCompletion([done] {
            NotificationCenter::defaultCenter().postOnMain(Notification { ZPRSourceUpdatedNotification, {}, {} });
            if (done)
                done();
        });
    });
    return true;
}

} // namespace tessaline
