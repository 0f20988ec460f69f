#pragma once
// HTTP(S) transfers in the manner of the phone's URL sessions, on libcurl: data tasks that
// deliver the body in memory and download tasks that write it to a temporary file. All
// transfers of the process share one libcurl multi handle driven by one thread; completions
// run on the session's delegate queue. TLS is verified, and redirects are followed only to
// http and https, hop by hop: a hop may not lead further inside than the addresses the
// transfer has already reached (from the internet into the local network or this computer,
// from the local network into this computer), and a hop to another origin carries none of
// the request's identifying headers.

#include "platform/Dispatch.h"
#include "platform/ZPError.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline {

// The platform's URL error domain and the codes the application reads.
inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";
enum URLErrorCode : long {
    NSURLErrorUnknown = -1,
    NSURLErrorCancelled = -999,
    NSURLErrorBadURL = -1000,
    NSURLErrorTimedOut = -1001,
    NSURLErrorUnsupportedURL = -1002,
    NSURLErrorCannotFindHost = -1003,
    NSURLErrorCannotConnectToHost = -1004,
    NSURLErrorNetworkConnectionLost = -1005,
    NSURLErrorHTTPTooManyRedirects = -1007,
    NSURLErrorBadServerResponse = -1011,
    NSURLErrorDataLengthExceedsMaximum = -1103,
    NSURLErrorSecureConnectionFailed = -1200,
    NSURLErrorServerCertificateUntrusted = -1202,
    NSURLErrorCannotCreateFile = -3000,
    NSURLErrorCannotWriteToFile = -3003,
};

enum class URLRequestCachePolicy { UseProtocolCachePolicy = 0, ReloadIgnoringLocalCacheData = 1 };

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct URLRequest {
    std::string url;
    std::string httpMethod = "GET";
    HTTPHeaders headers; // sent in this order
    std::string httpBody;
    // Seconds without any traffic before the transfer fails; 0 takes the session's
    // configuration (60 s unless it says otherwise).
    double timeoutInterval = 0;
    // Left at UseProtocolCachePolicy, the session's configuration decides (the task's request
    // shows the policy in force). No answer is kept locally, so each request reaches the origin.
    URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
    // Seconds the whole transfer may last, however steadily bytes arrive; 0: the session's.
    double timeoutIntervalForResource = 0;
    // Bytes of body (after content decoding) accepted before the transfer fails with
    // NSURLErrorDataLengthExceedsMaximum; 0: the session's.
    std::int64_t maximumResponseLength = 0;
    // A transfer that moves fewer than lowSpeedLimit bytes a second for lowSpeedTime seconds in a
    // row (waiting for the answer included) fails with NSURLErrorTimedOut, however regularly the
    // bytes trickle in; 0 in either sets no such limit.
    std::int64_t lowSpeedLimit = 0;
    double lowSpeedTime = 0;

    URLRequest() = default;
    explicit URLRequest(std::string u) : url(std::move(u)) { }
    // Replaces a header of that name (case-insensitive) or appends it.
    void setValue(const std::string& value, const std::string& field);
    void addValue(const std::string& value, const std::string& field);
    std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
};

// How far inside a connected address lies, from this computer outwards. A redirect may never
// lead to a lower reach than the hops before it reached.
enum class AddressReach { Loopback = 0, LocalNetwork = 1, Internet = 2 };
// The reach of a numeric IPv4 or IPv6 address (IPv4-mapped IPv6 read as IPv4); what is not an
// address counts as this computer, the most guarded reach.
AddressReach reachOfAddress(const std::string& address);

// The headers a request keeps when a redirect takes it to another origin (scheme, host or
// port): what describes the wanted answer, nothing that identifies the device or the user.
bool isHeaderKeptAcrossOrigins(const std::string& field);

struct HTTPURLResponse {
    std::string url; // after redirects
    long statusCode = 0;
    HTTPHeaders headers; // of the final response
    std::int64_t expectedContentLength = -1;

    std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
};

struct URLSessionConfiguration {
    bool ephemeral = false;
    URLRequestCachePolicy requestCachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
    double timeoutIntervalForRequest = 60;
    HTTPHeaders additionalHeaders;
    // The host folder download tasks write their files into; empty: the device's temporary folder.
    std::string downloadDirectory;
    // Seconds any one transfer may last in all.
    double timeoutIntervalForResource = 7 * 24 * 3600;
    // Bytes of body accepted; 0: the kind's own limit (data tasks hold their body in memory, so
    // theirs is far smaller than a download's).
    std::int64_t maximumResponseLength = 0;
    static constexpr std::int64_t kDefaultMaximumDataLength = std::int64_t(32) << 20;
    static constexpr std::int64_t kDefaultMaximumDownloadLength = std::int64_t(4) << 30;

    static URLSessionConfiguration defaultSessionConfiguration() { return {}; }
    static URLSessionConfiguration ephemeralSessionConfiguration()
    {
        URLSessionConfiguration configuration;
        configuration.ephemeral = true;
        return configuration;
    }
    // Nothing persisted, and every request reloads.
    static URLSessionConfiguration noCacheConfiguration()
    {
        auto configuration = ephemeralSessionConfiguration();
        configuration.requestCachePolicy = URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
        return configuration;
    }
};

using DataTaskCompletion = std::function<void(std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error)>;
// The file exists while the completion runs and is removed afterwards; move it to keep it.
using DownloadTaskCompletion = std::function<void(std::optional<std::string> location, std::optional<HTTPURLResponse> response, std::optional<ZPError> error)>;
// (bytes written now, bytes written in all, bytes expected or -1)
using DownloadProgress = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

class URLSession;

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
public:
    enum class State { Suspended, Running, Canceling, Completed };

    std::uint64_t taskIdentifier() const { return m_identifier; }
    const URLRequest& originalRequest() const { return m_request; }
    State state() const { return m_state; }
    std::int64_t countOfBytesReceived() const { return m_received; }
    std::int64_t countOfBytesExpectedToReceive() const { return m_expected; }

    void resume();
    // The task completes with NSURLErrorCancelled (unless it already completed).
    void cancel();

private:
    friend class URLSession;
    friend class URLTransferEngine;
    URLSessionTask(std::shared_ptr<URLSession> session, URLRequest request, bool download);

    std::shared_ptr<URLSession> m_session;
    URLRequest m_request;
    bool m_download;
    std::uint64_t m_identifier;
    std::atomic<State> m_state { State::Suspended };
    std::atomic<std::int64_t> m_received { 0 };
    std::atomic<std::int64_t> m_expected { -1 };
    DataTaskCompletion m_dataCompletion;
    DownloadTaskCompletion m_downloadCompletion;
    DownloadProgress m_progress;
};

class URLSession : public std::enable_shared_from_this<URLSession> {
public:
    static std::shared_ptr<URLSession> sharedSession();
    // Completions run on `delegateQueue`, or on a serial queue of the session's own.
    static std::shared_ptr<URLSession> sessionWithConfiguration(URLSessionConfiguration configuration,
        std::shared_ptr<DispatchQueue> delegateQueue = nullptr);

    std::shared_ptr<URLSessionTask> dataTaskWithRequest(URLRequest request, DataTaskCompletion completion);
    std::shared_ptr<URLSessionTask> dataTaskWithURL(const std::string& url, DataTaskCompletion completion)
    {
        return dataTaskWithRequest(URLRequest(url), std::move(completion));
    }
    std::shared_ptr<URLSessionTask> downloadTaskWithRequest(URLRequest request, DownloadTaskCompletion completion,
        DownloadProgress progress = nullptr);

    const URLSessionConfiguration& configuration() const { return m_configuration; }
    DispatchQueue& delegateQueue() const { return *m_delegateQueue; }
    // Cancels every running task of this session.
    void invalidateAndCancel();

private:
    friend class URLSessionTask;
    friend class URLTransferEngine;
    URLSession(URLSessionConfiguration configuration, std::shared_ptr<DispatchQueue> queue)
        : m_configuration(std::move(configuration)), m_delegateQueue(std::move(queue)) { }
    URLRequest prepared(URLRequest request) const;
    void remember(const std::shared_ptr<URLSessionTask>& task);

    URLSessionConfiguration m_configuration;
    std::shared_ptr<DispatchQueue> m_delegateQueue;
    std::mutex m_tasksMutex;
    std::vector<std::weak_ptr<URLSessionTask>> m_tasks; // to cancel them all
};

// Runs a data task to its end on the calling thread (never call it on the delegate queue).
struct SynchronousResult {
    std::string data;
    std::optional<HTTPURLResponse> response;
    std::optional<ZPError> error;
};
SynchronousResult sendSynchronousRequest(const std::shared_ptr<URLSession>& session, URLRequest request);

} // namespace tessaline
