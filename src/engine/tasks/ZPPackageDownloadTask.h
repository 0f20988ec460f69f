#pragma once
// The pipeline task that fetches the Debian archive of one queued package into the private
// "Downloads" folder and moves it into the APT archive folder under apt's own name for it.
// A paid package of a source with a payment endpoint is fetched through the payment provider's
// authorised address; without a sign-in or a purchase the task ends without downloading and
// asks the application for the login or the purchase.
//
// The task itself never queues the install: the download batch that created it does, once
// every download of the batch has ended (ZPPackageDownloadBatch).

#include "database/model/ZPRPackage.h"
#include "engine/pipeline/ZPTask.h"
#include "platform/Value.h"
#include "platform/ZPError.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessaline {

class URLSession;
class URLSessionTask;
struct HTTPURLResponse;

inline constexpr const char* ZPPurchaseNotification = "PurchaseNotification"; // userInfo "name", "url"
inline constexpr const char* ZPRepoLoginNotification = "SileoRepoLogin";      // userInfo "name", "sourceLocation"

// What the paid path asks of the payment provider. The provider client lives above the engine,
// so the application installs these at start-up (installPackageDownloadServices()); while none
// are installed every package takes the free path.
struct ZPPackageDownloadServices {
    struct AuthorisationRequest {
        std::string identifier;
        std::string endpoint;       // the source's payment endpoint as stored
        std::string sourceLocation; // the source the archive comes from
        std::string version;        // the version to fetch
    };
    struct Authorisation {
        enum class Outcome {
            Authorised,    // `url` is the address to download
            NeedsLogin,    // no token for the source
            NeedsPurchase, // not purchased or not available
            Failed,        // the exchange failed; `error` says why
        };
        Outcome outcome = Outcome::Failed;
        std::string url;
        std::optional<ZPError> error;
    };

    // True for the one repository the payment client never treats as paid.
    std::function<bool(const std::string& sourceLocation)> isExcludedFromPayment;
    // Runs the provider's exchange (package information, then the authorised download address)
    // and calls the completion once, on any thread.
    std::function<void(const AuthorisationRequest&, std::function<void(Authorisation)>)> authoriseDownload;

    static void setServices(ZPPackageDownloadServices services);
    static ZPPackageDownloadServices services();
};

class ZPPackageDownloadTask : public ZPTask {
public:
    // How the task ended; read by the download batch once the task has completed.
    enum class Ending { None, Downloaded, Failed, Cancelled, NeedsLogin, NeedsPurchase };

    // Takes the detached copy of the package record on the calling thread.
    static std::shared_ptr<ZPPackageDownloadTask> taskWithPackage(const std::string& identifier);
    explicit ZPPackageDownloadTask(const std::string& identifier);
    ~ZPPackageDownloadTask() override;

    void taskStart() override;
    std::string taskID() const override { return "Download-" + m_identifier; }
    std::string pipelineID() const override;
    void taskCancel() override;
    bool taskCanCancel() const override { return m_canCancel; }

    const std::string& packageIdentifier() const { return m_identifier; }
    // The copy of the record taken at creation, and the same as property name to value.
    const ZPRPackage& packageRecord() const { return m_package; }
    Dictionary packageDictionary() const { return m_package.toDictionary(); }
    std::string locationToUse() const { return m_locationToUse; }
    std::string sourceToUse() const { return m_sourceToUse; }
    std::string versionToUse() const { return m_versionToUse; }

    Ending ending() const;
    std::optional<ZPError> endingError() const;
    // The archive's path in the archive folder once downloaded.
    std::optional<std::string> archivePath() const;

    // Told once, on any thread, when the task has ended and completed its operation.
    void setEndedHandler(std::function<void(ZPPackageDownloadTask&)> handler);

    // Progress of `written` bytes: against the index's declared size when it is positive, else
    // against the response's expected length, else indeterminate (-1).
    static double progressForBytes(std::int64_t written, double declaredSize, std::int64_t expectedLength);

private:
    void startDownload(const std::string& url, int timeout);
    void downloadEnded(const std::optional<std::string>& location, const std::optional<HTTPURLResponse>& response,
        std::optional<ZPError> error);
    void endWithError(ZPError error);
    void endWithoutDownload(Ending ending);
    // Ends the task once: records the ending, tells the batch, then reports to the pipeline.
    bool finishWith(Ending ending, std::optional<ZPError> error, std::optional<std::string> archive = std::nullopt,
        const std::function<void()>& reportToPipeline = nullptr);
    std::string name() const;

    std::string m_identifier;
    ZPRPackage m_package;
    std::string m_locationToUse;
    std::string m_sourceToUse;
    std::string m_versionToUse;
    double m_declaredSize = 0;
    std::atomic<bool> m_canCancel { true };

    mutable std::mutex m_mutex; // guards everything below
    std::shared_ptr<URLSession> m_session;
    std::shared_ptr<URLSessionTask> m_download;
    bool m_started = false;
    bool m_finished = false;
    Ending m_ending = Ending::None;
    std::optional<ZPError> m_error;
    std::optional<std::string> m_archivePath;
    std::function<void(ZPPackageDownloadTask&)> m_endedHandler;
};

} // namespace tessaline
