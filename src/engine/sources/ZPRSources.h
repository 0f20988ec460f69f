#pragma once
// The manager of sources: adds (with the plain-http warning and optional device-owner
// authentication), removes with their files and records, and refreshes one, several or all
// sources through the pipeline. It also keeps the state of the current refresh run, whose start
// date stamps everything the run's refresh tasks write.

#include "database/icons/ZPIconProvider.h"
#include "database/model/ZPRSource.h"
#include "platform/Value.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class ZPRSources {
public:
    // The same object the package manager hands out as sources().
    static ZPRSources& sharedSources();

    // Number of stored sources.
    std::size_t count() const;
    // All stored source locations, in store order.
    std::vector<std::string> arrayOfConfiguredSources() const;
    std::optional<ZPRSource> sourceWithLocation(const std::string& location) const;
    Image iconForLocation(const std::string& location) const;
    void removeIconForLocation(const std::string& location) const;

    // YES when the rest after "://" exists under "https://" or "http://"; a string without
    // "://" counts as existing so that it is never added.
    static bool sourceExists(const std::string& location);
    // The stored source's location for a location as a user or a link gives it: as it is or with
    // a trailing "/", its scheme and host in lower case, under either scheme.
    static std::optional<std::string> storedLocation(const std::string& location);

    // Refuses (NO) before the first-run setup is done or without network; otherwise queues one
    // refresh task per stored source on a background queue and returns YES.
    bool refreshAllSources();
    void refreshSource(const std::string& location);
    void refreshSources(const std::vector<std::string>& locations);

    bool isRefreshInProgress() const;
    // When the run started; absent between runs.
    std::optional<Date> currentRefreshDate() const;
    void setIsRefreshInProgress(bool inProgress, bool forAll);
    // For the pipeline's hook that runs when the last running source refresh ends.
    void sourceRefreshesEnded();

    // Adding refuses "http://" and "https://" alone, a location without "://", one that is not an
    // acceptable http(s) location, and one that exists under either scheme. A trailing "/" is
    // appended. Plain http first asks for the user's approval through the warning card.
    // YES when the add was started (it completes on a background queue); NO when it was refused
    // or waits for the user's approval of plain http. `done` (tests) runs after the add ended,
    // with YES when a source was inserted.
    bool addSourceWithLocation(const std::string& location, bool httpApproval,
                               bool showOriginalDepictions = false,
                               std::function<void(bool inserted)> done = nullptr);
    // Adds the sources other package managers list, in one write. Left out: a location without
    // "://", one that is not acceptable, and one that exists under either scheme, in the store or
    // earlier in the same import (checked inside the write); where the list names both schemes
    // of one repository, https wins. Plain-http locations wait for the user's approval through
    // one warning card for all of them; its "Continue" adds them in one write and refreshes
    // them. `done` runs on a background queue with the locations the first write inserted.
    // `httpApproved`: the caller has already shown the user the plain-http warning for these
    // locations and was told to go on; they are then added in the same write, with no card.
    // `awaitingApproval`: the caller shows the warning itself, when the user can see it (a
    // screen that closes right after the import would take a card shown now away with it); it
    // gets the plain-http locations, before `done`, and hands them to askApprovalForSources.
    void importSourcesWithLocations(const std::vector<std::string>& locations,
                                    std::function<void(std::vector<std::string> inserted)> done = nullptr,
                                    bool httpApproved = false,
                                    std::function<void(std::vector<std::string> plain)> awaitingApproval = nullptr);
    // One warning card for plain-http locations; its "Continue" adds them in one write and
    // refreshes them.
    void askApprovalForSources(const std::vector<std::string>& plain);
    // The warning shown before a plain-http source is added.
    static std::string httpWarningMessage();
    // The warning card's "Continue": adds the location that waits for approval.
    void addHTTPSource();
    // Deletes the raw index copy, the list files and source-list line (then regenerates apt's
    // caches), the source's records, and re-reads the dpkg status so installed packages stay
    // known; then posts ZPRSourceUpdatedNotification without an object. Runs on a background
    // queue. Always YES. `done` (tests) runs after the records were deleted and the status re-read.
    bool removeSourceWithLocation(const std::string& location, std::function<void()> done = nullptr);

    // The location form accepted for a source: http or https, a host, and no whitespace,
    // control or quote characters.
    static bool isAcceptableLocation(const std::string& location);
    // Why a new source cannot have this address, in words for the user (a user name or password,
    // a "#", or no acceptable location at all); nullopt when it can.
    static std::optional<std::string> refusalForNewLocation(const std::string& location);
    // The location as screens show it: a host that mixes scripts in its ASCII form, no password.
    static std::string displayedLocation(const std::string& location);

private:
    ZPRSources() = default;
    void insertSource(const std::string& location, bool showOriginalDepictions,
                      std::function<void(bool)> done);
    static std::vector<std::string> insertImportedSources(const std::vector<std::string>& locations);

    mutable std::mutex m_mutex;
    bool m_isRefreshInProgress = false;
    std::optional<Date> m_currentRefreshDate;
    std::string m_pendingHTTPLocation;
};

} // namespace tessaline
