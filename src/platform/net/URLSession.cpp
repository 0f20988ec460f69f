#include "platform/net/URLSession.h"

#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <curl/curl.h>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace tessaline {

namespace {
bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string> findHeader(const HTTPHeaders& headers, const std::string& field)
{
    for (const auto& [name, value] : headers) {
        if (equalsIgnoringCase(name, field))
            return value;
    }
    return std::nullopt;
}

ZPError urlError(long code, const std::string& description, const std::string& url)
{
    ZPError error = ZPError::make(code, description, NSURLErrorDomain);
    error.userInfo["NSErrorFailingURLStringKey"] = url;
    return error;
}

long urlErrorCode(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return NSURLErrorTimedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return NSURLErrorUnsupportedURL;
    case CURLE_URL_MALFORMAT:
        return NSURLErrorBadURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return NSURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return NSURLErrorCannotConnectToHost;
    case CURLE_TOO_MANY_REDIRECTS:
        return NSURLErrorHTTPTooManyRedirects;
    case CURLE_PEER_FAILED_VERIFICATION:
        return NSURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return NSURLErrorSecureConnectionFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return NSURLErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
        return NSURLErrorBadServerResponse;
    case CURLE_WRITE_ERROR:
        return NSURLErrorCannotWriteToFile;
    default:
        return NSURLErrorUnknown;
    }
}

std::atomic<std::uint64_t> nextTaskIdentifier { 1 };
} // namespace

void URLRequest::setValue(const std::string& value, const std::string& field)
{
    for (auto& [name, existing] : headers) {
        if (equalsIgnoringCase(name, field)) {
            existing = value;
            return;
        }
    }
    headers.emplace_back(field, value);
}

void URLRequest::addValue(const std::string& value, const std::string& field)
{
    for (auto& [name, existing] : headers) {
        if (equalsIgnoringCase(name, field)) {
            existing += "," + value;
            return;
        }
    }
    headers.emplace_back(field, value);
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(const std::string& field) const
{
    return findHeader(headers, field);
}

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(const std::string& field) const
{
    return findHeader(headers, field);
}

// MARK: - The transfer engine

class URLTransferEngine {
public:
    static URLTransferEngine& shared()
    {
        static URLTransferEngine* engine = new URLTransferEngine; // lives as long as the process
        return *engine;
    }

    void start(std::shared_ptr<URLSessionTask> task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_incoming.push_back(std::move(task));
        }
        curl_multi_wakeup(m_multi);
    }

    void cancel(const std::shared_ptr<URLSessionTask>& task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_cancelled.push_back(task);
        }
        curl_multi_wakeup(m_multi);
    }

private:
    struct Transfer {
        std::shared_ptr<URLSessionTask> task;
        CURL* easy = nullptr;
        curl_slist* headerList = nullptr;
        std::string body;
        std::string downloadPath;
        FILE* file = nullptr;
        bool fileFailed = false;
        HTTPURLResponse response;
        std::chrono::steady_clock::time_point lastActivity;
        std::chrono::steady_clock::time_point started;
        double idleTimeout = 60;
        double resourceTimeout = 0;
        std::int64_t maximumLength = 0;
        bool tooLong = false;
        char errorBuffer[CURL_ERROR_SIZE] = {};
    };

    URLTransferEngine()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        m_multi = curl_multi_init();
        curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
        std::thread([this] { run(); }).detach();
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* context)
    {
        auto* transfer = static_cast<Transfer*>(context);
        const size_t length = size * count;
        transfer->lastActivity = std::chrono::steady_clock::now();
        std::string line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response (after a redirect or a 100 Continue) starts a new set of headers.
            transfer->response.headers.clear();
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            size_t start = colon + 1;
            while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
                ++start;
            transfer->response.headers.emplace_back(std::move(name), line.substr(start));
        }
        return length;
    }

    static size_t onData(char* data, size_t size, size_t count, void* context)
    {
        auto* transfer = static_cast<Transfer*>(context);
        const size_t length = size * count;
        transfer->lastActivity = std::chrono::steady_clock::now();
        if (transfer->task->m_expected < 0) {
            curl_off_t expected = -1;
            curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
            transfer->task->m_expected = expected;
        }
        // Counted after content decoding, so a small compressed body cannot grow past it either;
        // an announced length past the limit fails before anything is kept.
        if (transfer->task->m_expected > transfer->maximumLength
            || transfer->task->m_received + static_cast<std::int64_t>(length) > transfer->maximumLength) {
            transfer->tooLong = true;
            return 0;
        }
        if (transfer->task->m_download) {
            if (!transfer->file || std::fwrite(data, 1, length, transfer->file) != length) {
                transfer->fileFailed = true;
                return 0;
            }
        } else {
            transfer->body.append(data, length);
        }
        const std::int64_t total = transfer->task->m_received += static_cast<std::int64_t>(length);
        if (transfer->task->m_download && transfer->task->m_progress) {
            auto task = transfer->task;
            const std::int64_t expected = task->m_expected;
            task->m_session->delegateQueue().async([task, length, total, expected] {
                task->m_progress(static_cast<std::int64_t>(length), total, expected);
            });
        }
        return length;
    }

    static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto* transfer = static_cast<Transfer*>(context);
        return transfer->task->m_state == URLSessionTask::State::Canceling ? 1 : 0;
    }

    bool configure(Transfer& transfer)
    {
        const URLRequest& request = transfer.task->m_request;
        CURL* easy = transfer.easy;
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""); // what libcurl can decode
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        const long connectTimeout = std::max(1L, static_cast<long>(transfer.idleTimeout * 1000));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeout);
        if (request.lowSpeedLimit > 0 && request.lowSpeedTime > 0) {
            // libcurl counts the window in whole seconds.
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.lowSpeedLimit));
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, std::lround(request.lowSpeedTime)));
        }

        const std::string& method = request.httpMethod;
        if (method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (method == "GET" && request.httpBody.empty()) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            if (!request.httpBody.empty() || method == "POST" || method == "PUT") {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.httpBody.size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.httpBody.data());
            }
            if (method != "POST")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        // The request's own headers in order; suppress what libcurl would add by itself.
        for (const auto& [name, value] : request.headers) {
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            transfer.headerList = curl_slist_append(transfer.headerList, line.c_str());
        }
        if (!request.valueForHTTPHeaderField("Expect"))
            transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);

        if (transfer.task->m_download) {
            const std::string& chosen = transfer.task->m_session->m_configuration.downloadDirectory;
            std::string folder = chosen.empty() ? DeviceRoot::path(DeviceRoot::kTemporary) : chosen;
            FileSystem::createDirectories(folder);
            std::string path;
            const int fd = FileSystem::createTemporaryFile(folder, "CFNetworkDownload_", ".tmp", path);
            if (fd < 0)
                return false;
            transfer.file = ::fdopen(fd, "wb");
            transfer.downloadPath = path;
            if (!transfer.file) {
                ::close(fd);
                FileSystem::removeFile(path);
                return false;
            }
        }
        return true;
    }

    void complete(Transfer* transfer, std::optional<ZPError> error)
    {
        auto task = transfer->task;
        std::optional<HTTPURLResponse> response;
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status > 0) {
            response = std::move(transfer->response);
            response->statusCode = status;
            char* effective = nullptr;
            curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effective);
            response->url = effective ? effective : task->m_request.url;
            curl_off_t length = -1;
            curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            response->expectedContentLength = length;
        }
        if (transfer->file) {
            std::fclose(transfer->file);
            transfer->file = nullptr;
        }
        curl_multi_remove_handle(m_multi, transfer->easy);
        curl_easy_cleanup(transfer->easy);
        curl_slist_free_all(transfer->headerList);
        m_transfers.erase(task.get());

        task->m_state = URLSessionTask::State::Completed;
        if (error)
            response.reset();
        std::string body = std::move(transfer->body);
        std::string path = std::move(transfer->downloadPath);
        delete transfer;

        auto& queue = task->m_session->delegateQueue();
        if (task->m_download) {
            queue.async([task, path, response = std::move(response), error = std::move(error)]() mutable {
                std::optional<std::string> location;
                if (!error)
                    location = path;
                if (task->m_downloadCompletion)
                    task->m_downloadCompletion(location, std::move(response), std::move(error));
                if (!path.empty())
                    FileSystem::removeFile(path);
                task->m_downloadCompletion = nullptr;
                task->m_session.reset();
            });
        } else {
            queue.async([task, body = std::move(body), response = std::move(response), error = std::move(error)]() mutable {
                if (task->m_dataCompletion)
                    task->m_dataCompletion(std::move(body), std::move(response), std::move(error));
                task->m_dataCompletion = nullptr;
                task->m_session.reset();
            });
        }
    }

    void admit(std::shared_ptr<URLSessionTask> task)
    {
        auto* transfer = new Transfer;
        transfer->task = task;
        transfer->easy = curl_easy_init();
        transfer->idleTimeout = task->m_request.timeoutInterval > 0 ? task->m_request.timeoutInterval : 60;
        transfer->lastActivity = transfer->started = std::chrono::steady_clock::now();
        const auto& configuration = task->m_session->m_configuration;
        transfer->resourceTimeout = task->m_request.timeoutIntervalForResource > 0 ? task->m_request.timeoutIntervalForResource
                                                                                  : configuration.timeoutIntervalForResource;
        if (transfer->resourceTimeout <= 0)
            transfer->resourceTimeout = URLSessionConfiguration().timeoutIntervalForResource;
        transfer->maximumLength = task->m_request.maximumResponseLength > 0 ? task->m_request.maximumResponseLength
            : configuration.maximumResponseLength > 0                       ? configuration.maximumResponseLength
            : task->m_download                                              ? URLSessionConfiguration::kDefaultMaximumDownloadLength
                                                                            : URLSessionConfiguration::kDefaultMaximumDataLength;
        m_transfers[task.get()] = transfer;
        if (!transfer->easy || !configure(*transfer)) {
            curl_multi_add_handle(m_multi, transfer->easy); // so that complete() can remove it
            complete(transfer, urlError(NSURLErrorCannotCreateFile, "The download file could not be created.", task->m_request.url));
            return;
        }
        curl_multi_add_handle(m_multi, transfer->easy);
    }

    void run()
    {
        for (;;) {
            std::vector<std::shared_ptr<URLSessionTask>> incoming, cancelled;
            {
                std::lock_guard lock(m_mutex);
                incoming.swap(m_incoming);
                cancelled.swap(m_cancelled);
            }
            for (auto& task : incoming)
                admit(std::move(task));
            for (auto& task : cancelled) {
                auto it = m_transfers.find(task.get());
                if (it != m_transfers.end())
                    complete(it->second, urlError(NSURLErrorCancelled, "cancelled", task->m_request.url));
            }

            int running = 0;
            curl_multi_perform(m_multi, &running);
            while (CURLMsg* message = curl_multi_info_read(m_multi, &running)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                Transfer* transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                if (!transfer)
                    continue;
                const CURLcode result = message->data.result;
                std::optional<ZPError> error;
                if (transfer->tooLong)
                    error = urlError(NSURLErrorDataLengthExceedsMaximum, "The resource exceeds the maximum size.", transfer->task->m_request.url);
                else if (transfer->fileFailed)
                    error = urlError(NSURLErrorCannotWriteToFile, "The downloaded data could not be written.", transfer->task->m_request.url);
                else if (result == CURLE_ABORTED_BY_CALLBACK)
                    error = urlError(NSURLErrorCancelled, "cancelled", transfer->task->m_request.url);
                else if (result != CURLE_OK)
                    error = urlError(urlErrorCode(result), transfer->errorBuffer[0] ? transfer->errorBuffer : curl_easy_strerror(result), transfer->task->m_request.url);
                complete(transfer, std::move(error));
            }

            // The time-out counts the time without traffic, as the phone's requests do.
            const auto now = std::chrono::steady_clock::now();
            std::vector<Transfer*> timedOut;
            for (auto& [key, transfer] : m_transfers) {
                if (std::chrono::duration<double>(now - transfer->lastActivity).count() >= transfer->idleTimeout
                    || std::chrono::duration<double>(now - transfer->started).count() >= transfer->resourceTimeout)
                    timedOut.push_back(transfer);
            }
            for (auto* transfer : timedOut)
                complete(transfer, urlError(NSURLErrorTimedOut, "The request timed out.", transfer->task->m_request.url));

            curl_multi_poll(m_multi, nullptr, 0, m_transfers.empty() ? 1000 : 50, nullptr);
        }
    }

    CURLM* m_multi = nullptr;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<URLSessionTask>> m_incoming;
    std::vector<std::shared_ptr<URLSessionTask>> m_cancelled;
    std::map<URLSessionTask*, Transfer*> m_transfers; // touched only by the engine's thread
};

// MARK: - Tasks and sessions

URLSessionTask::URLSessionTask(std::shared_ptr<URLSession> session, URLRequest request, bool download)
    : m_session(std::move(session))
    , m_request(std::move(request))
    , m_download(download)
    , m_identifier(nextTaskIdentifier++)
{
}

void URLSessionTask::resume()
{
    State expected = State::Suspended;
    if (!m_state.compare_exchange_strong(expected, State::Running))
        return;
    // The engine holds the task until it completes.
    URLTransferEngine::shared().start(shared_from_this());
}

void URLSessionTask::cancel()
{
    State state = m_state;
    if (state == State::Completed || state == State::Canceling)
        return;
    m_state = State::Canceling;
    if (state == State::Suspended) {
        // Never started: complete at once without touching the network.
        auto error = ZPError::make(NSURLErrorCancelled, "cancelled", NSURLErrorDomain);
        m_state = State::Completed;
        auto session = m_session;
        if (!session)
            return;
        if (m_download) {
            auto completion = std::move(m_downloadCompletion);
            session->delegateQueue().async([completion, error] {
                if (completion)
                    completion(std::nullopt, std::nullopt, error);
            });
        } else {
            auto completion = std::move(m_dataCompletion);
            session->delegateQueue().async([completion, error] {
                if (completion)
                    completion({}, std::nullopt, error);
            });
        }
        return;
    }
    URLTransferEngine::shared().cancel(shared_from_this());
}

std::shared_ptr<URLSession> URLSession::sharedSession()
{
    static std::shared_ptr<URLSession> session = sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    return session;
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(URLSessionConfiguration configuration, std::shared_ptr<DispatchQueue> delegateQueue)
{
    if (!delegateQueue)
        delegateQueue = Dispatch::makeSerialQueue("URLSession delegate queue");
    return std::shared_ptr<URLSession>(new URLSession(std::move(configuration), std::move(delegateQueue)));
}

URLRequest URLSession::prepared(URLRequest request) const
{
    for (const auto& [name, value] : m_configuration.additionalHeaders) {
        if (!request.valueForHTTPHeaderField(name))
            request.headers.emplace_back(name, value);
    }
    if (request.timeoutInterval <= 0)
        request.timeoutInterval = m_configuration.timeoutIntervalForRequest > 0 ? m_configuration.timeoutIntervalForRequest : 60;
    // Nothing is kept between transfers, so every request reaches the origin, as reloading
    // asks; what goes on the wire stays the request's own headers.
    if (request.cachePolicy == URLRequestCachePolicy::UseProtocolCachePolicy)
        request.cachePolicy = m_configuration.requestCachePolicy;
    return request;
}

std::shared_ptr<URLSessionTask> URLSession::dataTaskWithRequest(URLRequest request, DataTaskCompletion completion)
{
    std::shared_ptr<URLSessionTask> task(new URLSessionTask(shared_from_this(), prepared(std::move(request)), false));
    task->m_dataCompletion = std::move(completion);
    remember(task);
    return task;
}

std::shared_ptr<URLSessionTask> URLSession::downloadTaskWithRequest(URLRequest request, DownloadTaskCompletion completion, DownloadProgress progress)
{
    std::shared_ptr<URLSessionTask> task(new URLSessionTask(shared_from_this(), prepared(std::move(request)), true));
    task->m_downloadCompletion = std::move(completion);
    task->m_progress = std::move(progress);
    remember(task);
    return task;
}

void URLSession::remember(const std::shared_ptr<URLSessionTask>& task)
{
    std::lock_guard lock(m_tasksMutex);
    std::erase_if(m_tasks, [](const std::weak_ptr<URLSessionTask>& weak) { return weak.expired(); });
    m_tasks.push_back(task);
}

void URLSession::invalidateAndCancel()
{
    std::vector<std::weak_ptr<URLSessionTask>> tasks;
    {
        std::lock_guard lock(m_tasksMutex);
        tasks.swap(m_tasks);
    }
    for (auto& weak : tasks) {
        if (auto task = weak.lock())
            task->cancel();
    }
}

SynchronousResult sendSynchronousRequest(const std::shared_ptr<URLSession>& session, URLRequest request)
{
    std::promise<SynchronousResult> promise;
    auto future = promise.get_future();
    session->dataTaskWithRequest(std::move(request), [&promise](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
        promise.set_value({ std::move(data), std::move(response), std::move(error) });
    })->resume();
    return future.get();
}

} // namespace tessaline
