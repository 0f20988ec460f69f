#pragma once
// Brings one source up to date: downloads its Release file and its Packages index (the
// compressed variants in a fixed order), notices an unchanged index, decompresses a changed one
// into the private lists folder and writes it into the database in one write transaction.
//
// The task has two strands, the downloads and the payment-endpoint check; whichever finishes
// second ends the task. Both go through one lock, and the task ends exactly once.

#include "engine/pipeline/ZPTask.h"
#include "platform/Value.h"
#include "platform/ZPError.h"
#include "platform/net/URLSession.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tessaline {

class ObjectStore;

class ZPSourceRefresh : public ZPTask {
public:
    // Which Packages file is being fetched.
    enum CompressionType : unsigned { None = 0, BZip2 = 1, GZip = 2, XZ = 3, LZMA = 4 };

    explicit ZPSourceRefresh(const std::string& sourceLocation); // one task per source
    ~ZPSourceRefresh() override;
    static std::shared_ptr<ZPSourceRefresh> make(const std::string& sourceLocation);

    const std::string& sourceLocation() const { return m_sourceLocation; }
    std::string sourceName() const;

    void taskStart() override;
    std::string taskID() const override;
    std::string pipelineID() const override;
    std::string taskLocalizedObjectName() const override;
    bool taskCanCancel() const override;
    void taskCancel() override;

    // The file name of a Packages variant ("Packages.xz"), and the variant tried after it.
    static const char* packagesFileName(CompressionType type);
    static std::optional<CompressionType> nextCompressionType(CompressionType type);

    // The real time-outs are 10 s (Release) and 30 s (each Packages variant); tests shorten them.
    static void setTimeoutsForTesting(std::optional<double> releaseSeconds, std::optional<double> packagesSeconds);
    // Runs inside the parse's write transaction after its last write, before the commit: a
    // test stops the process there.
    static void setBeforeCommitHookForTesting(std::function<void()> hook);

    // The text of an index handed from its decoder to its parse while decoding goes on.
    struct DecodedIndex;

private:
    struct Ending {
        bool failed = false;
        std::optional<ZPError> error; // for a failure
        std::string text;             // for a success
    };

    void startReleaseDownload();
    void startPackagesDownload(CompressionType type);
    void runRequest(URLRequest request, bool isRelease, CompressionType type);
    // `downloadedPath`: the session's file of a download task (an index), else `body`.
    void handleAnswer(bool isRelease, CompressionType type, std::string body, std::optional<std::string> downloadedPath,
        std::optional<HTTPURLResponse> response,
        std::optional<ZPError> error);
    void handleReleaseFile(const std::string& downloadPath);
    void handlePackagesFile(CompressionType type, const std::string& downloadPath);
    // Decompresses the download into `partialPath` within the index's limits, handing the text
    // kept to `decoded` as well; false (with the decompressor's text) on failure, leaving no file.
    bool decompressIndex(CompressionType type, const std::string& downloadPath, const std::string& partialPath, std::string* error,
        DecodedIndex* decoded = nullptr);
    void afterFailedDecompression(CompressionType type, const std::string& downloadPath, const std::string& error);
    // Writes the index being decoded into the database in one transaction; `afterCommit` runs
    // once its packages are committed. Ends the task unless the decoding failed (false).
    bool parsePackagesFile(const std::shared_ptr<DecodedIndex>& decoded, std::set<std::string> previousRawIdentifiers,
        const std::function<void()>& afterCommit);
    void reportLeftOutStanzas();
    void afterFailedPackagesVariant(CompressionType type, const HTTPURLResponse* response);
    void startEndpointCheck();
    void endpointCheckEnded();

    void finishDownloads(Ending ending);
    void end(const Ending& ending);
    void endWithTaskError(ZPError error, const std::string& status);
    void leaveRunningRefreshes();

    void setDescription(const std::string& text, bool asError = false);
    std::shared_ptr<URLSession> session();
    std::optional<std::string> writeDownload(const std::string& suffix, const std::string& body);
    std::optional<std::string> keepDownload(const std::string& suffix, const std::string& downloadedPath);
    std::string rawCopyPath() const;
    std::shared_ptr<ObjectStore> store() const;

    std::string m_sourceLocation;
    mutable std::mutex m_mutex; // guards everything below that is changed after start
    std::string m_sourceName;
    std::string m_locationToCheck;
    bool m_canCancel = true;
    bool m_waitingOnEndpointCheck = false;
    std::optional<Ending> m_downloadsEnding;
    bool m_hadDecompressionFailure = false;
    std::optional<std::string> m_decompressionError;
    std::optional<ZPError> m_variantError; // the first index name that failed on the way
    // Index names answered 404 Not Found, and answered with a web page instead of an index.
    int m_notFoundVariants = 0;
    int m_webPageVariants = 0;
    // Stanzas the last decompression left out of the index: past a line or size limit, or not
    // readable by apt.
    std::size_t m_overLongStanzas = 0;
    std::size_t m_refusedStanzas = 0;
    std::shared_ptr<URLSession> m_session;
    std::atomic<bool> m_ended { false };
    std::atomic<bool> m_counted { false }; // counted among the running refreshes

    bool m_shouldForceRefresh = false;
    bool m_shouldForceReleaseRefresh = false;
    bool m_needsFullRefresh = false;
    bool m_hasAPTPackagesFile = false;
    Date m_date;
    std::string m_dateString;
    std::optional<std::string> m_releaseLastModified;
    std::optional<std::string> m_packagesLastModified;
};

} // namespace tessaline
