#pragma once
// The downloads of one confirmed queue. The batch queues one download task per archive, waits
// until every one of them has ended (downloaded, failed, cancelled, or stopped for a login or a
// purchase), and then queues the single APT operation task for the install queue string without
// the packages whose download did not succeed, whatever other tasks the pipeline holds. Those
// packages are reported (verbose log, the batch's notification and completion) and keep their
// queue marks when nothing is left to install.
//
// The queue confirmation screen sets the install queue string (ZPAPTManager::setQueue) and the
// name map first, then calls start() with the identifiers apt has to be given archives for.

#include "engine/tasks/ZPPackageDownloadTask.h"
#include "platform/ZPError.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessaline {

class ZPRPackage;
class ZPPackageAPTOperationTask;

// Posted (default center, object nil, on the thread the last download ended on) when a batch has
// ended: userInfo "downloaded" and "failed" (arrays of identifiers) and "queued" (the install
// queue string given to the APT operation task, "" when none was queued).
inline constexpr const char* ZPPackageDownloadBatchEndedNotification = "PackageDownloadBatchEnded";

class ZPPackageDownloadBatch : public std::enable_shared_from_this<ZPPackageDownloadBatch> {
public:
    struct Failure {
        std::string identifier;
        ZPPackageDownloadTask::Ending ending = ZPPackageDownloadTask::Ending::Failed;
        std::optional<ZPError> error;
    };
    struct Report {
        std::vector<std::string> downloaded;
        std::vector<Failure> failed;
        // The install queue string the APT operation task got; empty with no task.
        std::string queuedInstall;
        std::shared_ptr<ZPPackageAPTOperationTask> aptTask;
    };
    using Completion = std::function<void(const Report&)>;

    // Queues one download task per identifier (repeats and empty identifiers are skipped). With
    // nothing to download the APT operation task is queued at once. The completion runs once,
    // after the APT operation task was queued (not after it ended), on any thread.
    static std::shared_ptr<ZPPackageDownloadBatch> start(const std::vector<std::string>& identifiers, Completion completion = nullptr);
    static std::shared_ptr<ZPPackageDownloadBatch> start(const std::vector<ZPRPackage>& packages, Completion completion = nullptr);

    // Adds one identifier to the batch still running downloads, or starts a new batch: the path of
    // ZPRPackages::downloadPackageWithIdentifier, which hands identifiers in one at a time.
    static std::shared_ptr<ZPPackageDownloadBatch> addToOpenBatch(const std::string& identifier);

    // The install queue string without any entry ("x", "x=version", "x-") of the identifiers.
    static std::string queueStringWithout(const std::string& queue, const std::set<std::string>& identifiers);

    std::vector<std::shared_ptr<ZPPackageDownloadTask>> tasks() const;
    bool hasEnded() const;

private:
    explicit ZPPackageDownloadBatch(Completion completion) : m_completion(std::move(completion)) { }
    // False when the batch has already ended and can take no more downloads.
    bool add(const std::string& identifier);
    void taskEnded();
    void finish();

    Completion m_completion;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<ZPPackageDownloadTask>> m_tasks;
    std::set<std::string> m_identifiers;
    std::size_t m_pending = 0;
    bool m_accepting = true;
    bool m_ended = false;
};

// Makes ZPRPackages::downloadPackageWithIdentifier start downloads through the open batch; the
// application calls it once at start-up.
void installPackageDownloadQueuer();

} // namespace tessaline
