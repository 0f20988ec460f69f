/*
 * Runs HTTP transfers on one background thread around a libcurl multi handle and reports their
 * results on the session's delegate queue. A session makes a suspended task from a request;
 * resume() queues it for the engine, whose loop admits it, lets libcurl's callbacks collect
 * headers and body, follows redirects by adding the same handle again, and completes it. Other
 * threads hand tasks over through two lists under the engine's mutex and then wake the loop. A
 * redirect is checked against the addresses reached before it, and a change of origin cuts the
 * headers down to a fixed list.
 */
#include "platform/net/URLSession.h"

#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <curl/curl.h>
#include <future>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tessaline {

namespace {
bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The casts matter: std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string> findHeader(const HTTPHeaders& headers, const std::string& field)
{
    // The first match wins, so of a header that a server sent several times only the first value
    // is returned.
    for (const auto& [name, value] : headers) {
        if (equalsIgnoringCase(name, field))
            return value;
    }
    return std::nullopt;
}

// Callers pass the URL the request started with, so an error after some redirects still names the
// address that was asked for.
ZPError urlError(long code, const std::string& description, const std::string& url)
{
    ZPError error = ZPError::make(code, description, NSURLErrorDomain);
    error.userInfo["NSErrorFailingURLStringKey"] = url;
    return error;
}

// run() looks at the transfer's own flags before it asks here, because a callback that stops a
// transfer shows up only as a general code such as CURLE_WRITE_ERROR.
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

// Atomic because tasks can be created on several threads at once.
std::atomic<std::uint64_t> nextTaskIdentifier { 1 };

// Expects the four bytes in network order. The masks test ranges of the second byte: after 172, "&
// 0xf0" equal to 16 accepts 16 to 31; after 100, "& 0xc0" equal to 64 accepts 64 to 127.
AddressReach reachOfIPv4(const unsigned char* a)
{
    // 0.0.0.0/8 reaches this computer on Linux as 127.0.0.0/8 does.
    if (a[0] == 127 || a[0] == 0)
        return AddressReach::Loopback;
    if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) // private
        || (a[0] == 169 && a[1] == 254) // link-local
        || (a[0] == 100 && (a[1] & 0xc0) == 64)) // shared address space behind a carrier's NAT
        return AddressReach::LocalNetwork;
    return AddressReach::Internet;
}

// The origin of an absolute URL: scheme, host and port (the scheme's own when none is
// written), as libcurl reads them; nullopt when it cannot read the URL.
std::optional<std::array<std::string, 3>> originOf(const std::string& url)
{
    CURLU* handle = curl_url();
    if (!handle)
        return std::nullopt;
    std::optional<std::array<std::string, 3>> origin;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        // CURLU_DEFAULT_PORT makes an https URL that writes 443 and one that writes no port the
        // same origin. The chain stops at the first failure, and the pointers it did not get to
        // stay null, which curl_free accepts.
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
            && curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK
            && curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            // Host names ignore case, but libcurl returns the host as written; without this a
            // redirect that only changes its case would count as another origin and lose headers.
            std::string lowered(host);
            for (auto& c : lowered)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            origin = std::array<std::string, 3> { scheme, lowered, port };
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(handle);
    return origin;
}
} // namespace

// Text that is neither an IPv4 nor an IPv6 address counts as Loopback, the innermost reach, so
// mayReach() refuses it on a redirect once a hop has got further out.
AddressReach reachOfAddress(const std::string& address)
{
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1)
        return reachOfIPv4(bytes);
    if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1)
        return AddressReach::Loopback;
    // An IPv4 address written inside IPv6 is judged by its last four bytes. Otherwise the mapped
    // form of a loopback or private address would fall through to Internet.
    static const unsigned char mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    if (std::equal(mapped, mapped + 12, bytes))
        return reachOfIPv4(bytes + 12);
    // :: and ::1.
    if (std::all_of(bytes, bytes + 15, [](unsigned char b) { return b == 0; }) && bytes[15] <= 1)
        return AddressReach::Loopback;
    // The masks accept a first byte of 0xfc or 0xfd, and 0xfe followed by 0x80 to 0xbf.
    if ((bytes[0] & 0xfe) == 0xfc // unique local
        || (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80)) // link-local
        return AddressReach::LocalNetwork;
    return AddressReach::Internet;
}

// A list of what stays rather than of what goes: Authorization, Cookie and custom headers are
// dropped because they are not named. A header added here will be sent to whatever origin a
// redirect names.
bool isHeaderKeptAcrossOrigins(const std::string& field)
{
    for (const char* kept : { "User-Agent", "Accept", "Accept-Language", "Accept-Encoding", "Cache-Control", "Pragma",
             "If-Modified-Since", "If-None-Match", "Range", "Content-Type", "Expect" }) {
        if (equalsIgnoringCase(field, kept))
            return true;
    }
    return false;
}

// Replaces the value in place, so the header keeps its position and the spelling of its name; an
// unknown name goes to the end.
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

// Joins values under one name with a comma, so adding "b" to "a" gives "a,b" in a single header
// line.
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

    // Only queues the task; admit() does the work on the engine's thread. curl_multi_wakeup may be
    // called from other threads, and without it a new task could wait until the current poll runs
    // out, up to 1000 ms.
    void start(std::shared_ptr<URLSessionTask> task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_incoming.push_back(std::move(task));
        }
        curl_multi_wakeup(m_multi);
    }

    // The transfer itself is ended by run(). A task that has finished by then is no longer in
    // m_transfers, and the entry has no effect.
    void cancel(const std::shared_ptr<URLSessionTask>& task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_cancelled.push_back(task);
        }
        curl_multi_wakeup(m_multi);
    }

private:
    // The state of one task's transfer, across its redirects. admit() allocates it and complete()
    // deletes it. libcurl holds its address as callback data and writes into errorBuffer, so it
    // must not move or go away before the easy handle is cleaned up.
    struct Transfer {
        std::shared_ptr<URLSessionTask> task;
        CURL* easy = nullptr;
        curl_slist* headerList = nullptr;
        std::string body;
        std::string downloadPath;
        FILE* file = nullptr;
        bool fileFailed = false;
        HTTPURLResponse response;
        // Moved on by onHeader() and onData() and compared with idleTimeout. The time in started
        // is set once in admit(), so resourceTimeout covers the whole chain of redirects.
        std::chrono::steady_clock::time_point lastActivity;
        std::chrono::steady_clock::time_point started;
        double idleTimeout = 60;
        double resourceTimeout = 0;
        std::int64_t maximumLength = 0;
        bool tooLong = false;
        char errorBuffer[CURL_ERROR_SIZE] = {};
        // Redirects are followed here, hop by hop, rather than by libcurl, which would send the
        // request's headers to wherever the server points.
        std::string url; // of the hop in flight
        // These are copies that follow() may change from hop to hop; the task's own request stays
        // as it was given.
        std::string method;
        HTTPHeaders headers;
        bool sendsBody = false;
        int redirects = 0;
        // The outermost reach any hop connected to, and a hop refused for leading further in.
        std::optional<AddressReach> reached;
        std::optional<std::string> refusedAddress;
        // The answer in flight: its status and whether it points elsewhere; a redirect's own
        // body is read and dropped.
        long answerStatus = 0;
        bool answerHasLocation = false;
        std::int64_t droppedBytes = 0;
    };

    static bool isRedirectStatus(long status)
    {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    URLTransferEngine()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // The multi handle and its options must be ready before the thread starts, as run() uses
        // them without a lock.
        m_multi = curl_multi_init();
        curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
        std::thread([this] { run(); }).detach();
    }

    // libcurl calls this once for each header line, and the data has no terminating zero, hence
    // the explicit length.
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
            // "HTTP/1.1 302 Found" gives 302: atol starts after the first space and stops at the
            // next one. A line without a space gives 0, which is no redirect.
            const auto space = line.find(' ');
            transfer->answerStatus = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
            transfer->answerHasLocation = false;
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            if (equalsIgnoringCase(name, "Location"))
                transfer->answerHasLocation = true;
            size_t start = colon + 1;
            while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
                ++start;
            // Repeated headers stay separate entries in the order they arrived.
            transfer->response.headers.emplace_back(std::move(name), line.substr(start));
        }
        return length;
    }

    // Returning anything but the full length makes libcurl end the transfer with
    // CURLE_WRITE_ERROR, so tooLong or fileFailed is set first to tell run() the real reason.
    static size_t onData(char* data, size_t size, size_t count, void* context)
    {
        auto* transfer = static_cast<Transfer*>(context);
        const size_t length = size * count;
        transfer->lastActivity = std::chrono::steady_clock::now();
        // A redirect status without a Location is an answer of its own, and its body is kept. The
        // dropped bytes add up over all hops, since follow() does not reset them, so the limit
        // holds for the chain as a whole.
        if (isRedirectStatus(transfer->answerStatus) && transfer->answerHasLocation) {
            // The page a redirect carries is never the answer; it may not grow without end either.
            transfer->droppedBytes += static_cast<std::int64_t>(length);
            if (transfer->droppedBytes > transfer->maximumLength) {
                transfer->tooLong = true;
                return 0;
            }
            return length;
        }
        // The length is known only once the headers are in, so it is asked for with the first
        // data. It stays -1 when the server announces none, and the next call asks again.
        if (transfer->task->m_expected < 0) {
            curl_off_t expected = -1;
            curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
            transfer->task->m_expected = expected;
        }
        // Counted after content decoding, so a small compressed body cannot grow past it either;
        // an announced length past the limit fails before anything is kept.
        if (transfer->task->m_expected > transfer->maximumLength
            || transfer->task->m_received + static_cast<std::int64_t>(length) > transfer->maximumLength) {
            // With a limit of 1000 and 900 bytes received, a block of 200 would make 1100, so the
            // transfer ends here and none of that block is stored.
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
            // The block holds the task itself, because the transfer may be deleted before the
            // queue gets to it. The numbers are copied, as the counters go on changing on this
            // thread.
            auto task = transfer->task;
            const std::int64_t expected = task->m_expected;
            task->m_session->delegateQueue().async([task, length, total, expected] {
                task->m_progress(static_cast<std::int64_t>(length), total, expected);
            });
        }
        return length;
    }

    // Whether a hop may go to this address: the first wherever the request was aimed, each
    // later one no further inside than the outermost address reached before it.
    static bool mayReach(Transfer& transfer, const std::string& address)
    {
        // The comparison needs Loopback to order below LocalNetwork and that below Internet. After
        // a hop on the Internet, a redirect to a private address is refused; from the local
        // network a redirect may go out, but a later one may not come back in.
        if (transfer.redirects == 0 || !transfer.reached || reachOfAddress(address) >= *transfer.reached)
            return true;
        transfer.refusedAddress = address;
        return false;
    }

    // A hop about to connect: an address it may not reach is never connected to, so a service
    // inside does not even see the attempt.
    static curl_socket_t onOpenSocket(void* context, curlsocktype purpose, curl_sockaddr* address)
    {
        // This sees the address after name resolution, so a public name that resolves to a private
        // address is caught as well. CURL_SOCKET_BAD makes libcurl give up on this address.
        auto* transfer = static_cast<Transfer*>(context);
        if (purpose == CURLSOCKTYPE_IPCXN && address) {
            char text[INET6_ADDRSTRLEN] = {};
            if (address->family == AF_INET)
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr, text, sizeof text);
            else if (address->family == AF_INET6)
                ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr, text, sizeof text);
            if (!mayReach(*transfer, text))
                return CURL_SOCKET_BAD;
        }
        if (!address)
            return CURL_SOCKET_BAD;
        // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    // Runs once a hop's connection stands (new, or reused from another transfer), before its
    // request goes out: the address it connected to, not the name the redirect gave, decides.
    static int onConnected(void* context, char* primaryAddress, char*, int, int)
    {
        // A reused connection opens no socket and so passes onOpenSocket() by, which is why the
        // check is repeated here. The reach is recorded only after the check and only ever moves
        // outward, so each hop is measured against the ones before it.
        auto* transfer = static_cast<Transfer*>(context);
        const std::string address = primaryAddress ? primaryAddress : "";
        if (!mayReach(*transfer, address))
            return CURL_PREREQFUNC_ABORT;
        const AddressReach reach = reachOfAddress(address);
        if (!transfer->reached || reach > *transfer->reached)
            transfer->reached = reach;
        return CURL_PREREQFUNC_OK;
    }

    static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        // A result other than 0 makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which run()
        // reports as cancelled. This can end a transfer before its entry in m_cancelled is read.
        auto* transfer = static_cast<Transfer*>(context);
        return transfer->task->m_state == URLSessionTask::State::Canceling ? 1 : 0;
    }

    // Sets what holds for all hops, then the first hop, then opens the file of a download. On
    // false the caller still has to pass the transfer to complete(), which releases what was set
    // up.
    bool configure(Transfer& transfer)
    {
        const URLRequest& request = transfer.task->m_request;
        CURL* easy = transfer.easy;
        transfer.url = request.url;
        transfer.method = request.httpMethod;
        transfer.headers = request.headers;
        // True for POST, PUT, DELETE and the like even with an empty body; applyHop() then decides
        // whether an empty body is sent as such.
        transfer.sendsBody = !request.httpBody.empty() || (request.httpMethod != "GET" && request.httpMethod != "HEAD");
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
        // Without this libcurl may use signals for time-outs in name lookups, which does not go
        // together with several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &onConnected);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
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
        // At least 1 ms, because libcurl takes 0 as a request for its own default. A time-out of
        // 60 seconds becomes 60000.
        const long connectTimeout = std::max(1L, static_cast<long>(transfer.idleTimeout * 1000));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeout);
        if (request.lowSpeedLimit > 0 && request.lowSpeedTime > 0) {
            // libcurl counts the window in whole seconds.
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.lowSpeedLimit));
            // A window such as 0.4 seconds rounds to 0, which would switch the check off, so 1 is
            // the least. Falling below the limit for that long ends in CURLE_OPERATION_TIMEDOUT,
            // reported as a time-out.
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, std::lround(request.lowSpeedTime)));
        }

        applyHop(transfer);

        if (transfer.task->m_download) {
            const std::string& chosen = transfer.task->m_session->m_configuration.downloadDirectory;
            std::string folder = chosen.empty() ? DeviceRoot::path(DeviceRoot::kTemporary) : chosen;
            FileSystem::createDirectories(folder);
            std::string path;
            const int fd = FileSystem::createTemporaryFile(folder, "CFNetworkDownload_", ".tmp", path);
            if (fd < 0)
                return false;
            // From here the stream owns the descriptor, and fclose() in complete() closes both.
            // Only when fdopen fails does the descriptor have to be closed by hand.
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

    // Sets what changes from hop to hop: the address, the method and body, the headers.
    static void applyHop(Transfer& transfer)
    {
        // Called from configure() and again from follow(), always while the handle is outside the
        // multi handle. Options from the hop before are still set, so what differs has to be
        // overwritten or cleared.
        const URLRequest& request = transfer.task->m_request;
        CURL* easy = transfer.easy;
        curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
        const std::string& method = transfer.method;
        // Clears a method name left by the hop before; otherwise a PUT that was redirected with
        // 303 would go out as PUT again.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
        if (method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (!transfer.sendsBody) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            if (method != "GET")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else {
            if (!request.httpBody.empty() || method == "POST" || method == "PUT") {
                // The size is given because a body may contain zero bytes. libcurl does not copy
                // the data: it stays in the task's request, which lives as long as the transfer.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.httpBody.size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.httpBody.data());
            }
            // Setting POSTFIELDS makes libcurl send a POST, so another method needs its name put
            // in.
            if (method != "POST")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        // The request's own headers in order; suppress what libcurl would add by itself.
        curl_slist_free_all(transfer.headerList);
        transfer.headerList = nullptr;
        for (const auto& [name, value] : transfer.headers) {
            // "Name;" is how libcurl is told to send a header with an empty value; "Name:" with
            // nothing after it would remove the header instead.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            transfer.headerList = curl_slist_append(transfer.headerList, line.c_str());
        }
        if (!findHeader(transfer.headers, "Expect"))
            transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
    }

    // A finished hop that points elsewhere: the next hop, or the error that ends the transfer;
    // Answer when the answer is the transfer's own.
    enum class HopOutcome { Answer, Followed, Failed };
    // After Failed the transfer has been completed and deleted, and after Followed it is in flight
    // again, so the caller may use it further only on Answer.
    HopOutcome follow(Transfer* transfer)
    {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        // libcurl has already resolved a relative Location against the current URL here, although
        // it does not follow it itself.
        curl_easy_getinfo(transfer->easy, CURLINFO_REDIRECT_URL, &location);
        if (!isRedirectStatus(status) || !location || !*location)
            return HopOutcome::Answer;
        // Copied because the string belongs to the handle, which is used again below.
        const std::string next = location;
        const auto fail = [&](long code, const std::string& description) {
            complete(transfer, urlError(code, description, transfer->task->m_request.url));
            return HopOutcome::Failed;
        };
        // Sixteen redirects are followed; the seventeenth ends the transfer.
        if (++transfer->redirects > 16)
            return fail(NSURLErrorHTTPTooManyRedirects, "too many HTTP redirects");
        // The comparison is with the hop just finished, not with the first one. Headers removed on
        // the way do not come back if a later hop returns to the first origin.
        const auto from = originOf(transfer->url);
        const auto to = originOf(next);
        if (!to || ((*to)[0] != "http" && (*to)[0] != "https"))
            return fail(NSURLErrorUnsupportedURL, "unsupported URL");
        // Another origin learns nothing of the device or the user: only the headers that
        // describe the wanted answer go along.
        if (!from || *from != *to)
            std::erase_if(transfer->headers, [](const auto& header) { return !isHeaderKeptAcrossOrigins(header.first); });
        // As browsers do: 303 asks for the new address with GET, and so do 301 and 302 after a POST.
        if ((status == 303 && transfer->method != "HEAD") || ((status == 301 || status == 302) && transfer->method == "POST")) {
            // In the other cases, 307 and 308 among them, the method and the body are kept for the
            // next hop.
            transfer->method = "GET";
            transfer->sendsBody = false;
            std::erase_if(transfer->headers, [](const auto& header) { return equalsIgnoringCase(header.first, "Content-Type"); });
        }
        transfer->url = next;

        // Start over: nothing of the redirect's answer stays.
        curl_multi_remove_handle(m_multi, transfer->easy);
        // A handle that has finished runs again only after it was removed and added anew, so the
        // changes are made between the two calls.
        transfer->response = HTTPURLResponse();
        transfer->body.clear();
        transfer->answerStatus = 0;
        transfer->answerHasLocation = false;
        transfer->task->m_received = 0;
        // Back to -1 so that onData() asks for the length of the new answer.
        transfer->task->m_expected = -1;
        if (transfer->file) {
            // Flushing first keeps buffered bytes from being written after the cut. Without the
            // rewind the next write would start at the old position and leave a gap of zeros
            // before it.
            std::fflush(transfer->file);
            if (::ftruncate(::fileno(transfer->file), 0) != 0)
                transfer->fileFailed = true;
            std::rewind(transfer->file);
        }
        applyHop(*transfer);
        curl_multi_add_handle(m_multi, transfer->easy);
        return HopOutcome::Followed;
    }

    // Ends a transfer on the engine's thread: collects the response, releases the libcurl objects,
    // deletes the transfer and queues the completion. The pointer is dead afterwards.
    void complete(Transfer* transfer, std::optional<ZPError> error)
    {
        auto task = transfer->task;
        std::optional<HTTPURLResponse> response;
        long status = 0;
        // The status and the effective URL belong to the handle and have to be read before it is
        // cleaned up. Without a status line the status is 0 and there is no response.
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
            // Closing writes out what is still buffered, so the completion finds the whole file.
            std::fclose(transfer->file);
            transfer->file = nullptr;
        }
        curl_multi_remove_handle(m_multi, transfer->easy);
        // The header list is freed after the handle, which still refers to it.
        curl_easy_cleanup(transfer->easy);
        curl_slist_free_all(transfer->headerList);
        m_transfers.erase(task.get());

        // Set before the completion is queued, so a cancel() made from within the completion does
        // nothing.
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
                // The file lasts only as long as the completion call: a handler that wants to keep
                // it has to move or copy it before it returns. After an error it is removed too.
                if (!path.empty())
                    FileSystem::removeFile(path);
                // Dropping the handler and the session releases what they hold, which may include
                // this very task and would otherwise keep it alive.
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

    // Turns a task into a transfer on the engine's thread. For each limit the request's own value
    // comes first, then the session's, then a built-in default; 0 or less means not set.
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
        // The last step depends on the kind of task, as data is held in memory and a download goes
        // to a file.
        transfer->maximumLength = task->m_request.maximumResponseLength > 0 ? task->m_request.maximumResponseLength
            : configuration.maximumResponseLength > 0                       ? configuration.maximumResponseLength
            : task->m_download                                              ? URLSessionConfiguration::kDefaultMaximumDownloadLength
                                                                            : URLSessionConfiguration::kDefaultMaximumDataLength;
        // Entered before configure() can fail, since complete() expects to find and erase the
        // entry.
        m_transfers[task.get()] = transfer;
        if (!transfer->easy || !configure(*transfer)) {
            curl_multi_add_handle(m_multi, transfer->easy); // so that complete() can remove it
            complete(transfer, urlError(NSURLErrorCannotCreateFile, "The download file could not be created.", task->m_request.url));
            return;
        }
        curl_multi_add_handle(m_multi, transfer->easy);
    }

    // The engine's loop: take over new and cancelled tasks, let libcurl work, deal with finished
    // hops, then with time-outs, and wait. It does not return.
    void run()
    {
        for (;;) {
            std::vector<std::shared_ptr<URLSessionTask>> incoming, cancelled;
            {
                // The lists are swapped out so that the lock is held only briefly and callers of
                // start() and cancel() do not wait for a round.
                std::lock_guard lock(m_mutex);
                incoming.swap(m_incoming);
                cancelled.swap(m_cancelled);
            }
            // New tasks come before cancelled ones: a task that was started and cancelled within
            // one round must be in m_transfers for the cancel to find it.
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
                // Read now, because follow() and complete() remove the handle, after which the
                // message is no longer valid.
                const CURLcode result = message->data.result;
                std::optional<ZPError> error;
                // The flags go before libcurl's result, since they hold the cause. A hop refused
                // in onConnected() also ends in CURLE_ABORTED_BY_CALLBACK and would otherwise be
                // reported as cancelled.
                if (transfer->tooLong)
                    error = urlError(NSURLErrorDataLengthExceedsMaximum, "The resource exceeds the maximum size.", transfer->task->m_request.url);
                else if (transfer->fileFailed)
                    error = urlError(NSURLErrorCannotWriteToFile, "The downloaded data could not be written.", transfer->task->m_request.url);
                else if (transfer->refusedAddress)
                    error = urlError(NSURLErrorBadServerResponse,
                        "The server redirected the request to " + *transfer->refusedAddress
                            + ", an address further inside this computer's network than the server itself; the redirect was refused.",
                        transfer->task->m_request.url);
                else if (result == CURLE_ABORTED_BY_CALLBACK)
                    error = urlError(NSURLErrorCancelled, "cancelled", transfer->task->m_request.url);
                else if (result != CURLE_OK)
                    error = urlError(urlErrorCode(result), transfer->errorBuffer[0] ? transfer->errorBuffer : curl_easy_strerror(result), transfer->task->m_request.url);
                // Only a hop without an error may be followed. Otherwise the answer, or the error,
                // is the result of the task.
                if (!error && follow(transfer) != HopOutcome::Answer)
                    continue;
                complete(transfer, std::move(error));
            }

            // The time-out counts the time without traffic, as the phone's requests do.
            const auto now = std::chrono::steady_clock::now();
            // Collected first, because complete() erases from m_transfers and would invalidate the
            // loop over it.
            std::vector<Transfer*> timedOut;
            for (auto& [key, transfer] : m_transfers) {
                if (std::chrono::duration<double>(now - transfer->lastActivity).count() >= transfer->idleTimeout
                    || std::chrono::duration<double>(now - transfer->started).count() >= transfer->resourceTimeout)
                    timedOut.push_back(transfer);
            }
            for (auto* transfer : timedOut)
                complete(transfer, urlError(NSURLErrorTimedOut, "The request timed out.", transfer->task->m_request.url));

            // With transfers in flight the wait is at most 50 ms, which is about how late a
            // time-out can be noticed. Traffic or a wakeup ends it earlier.
            curl_multi_poll(m_multi, nullptr, 0, m_transfers.empty() ? 1000 : 50, nullptr);
        }
    }

    CURLM* m_multi = nullptr;
    // Guards the two lists below and nothing else.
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

// The exchange succeeds only from Suspended, so a second call does nothing and a task cancelled
// before its start stays that way.
void URLSessionTask::resume()
{
    State expected = State::Suspended;
    if (!m_state.compare_exchange_strong(expected, State::Running))
        return;
    // The engine holds the task until it completes.
    URLTransferEngine::shared().start(shared_from_this());
}

// A task that is running is only marked and handed to the engine, which calls the completion later
// with NSURLErrorCancelled.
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
            // Moved out of the task, so the task no longer holds it. It runs on the delegate
            // queue, as after a real transfer, and not inside cancel().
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
    // Made on the first call and kept for the life of the process, with a delegate queue of its
    // own.
    static std::shared_ptr<URLSession> session = sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    return session;
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(URLSessionConfiguration configuration, std::shared_ptr<DispatchQueue> delegateQueue)
{
    // A serial queue runs progress calls and the completion one after the other, in the order the
    // engine queued them.
    if (!delegateQueue)
        delegateQueue = Dispatch::makeSerialQueue("URLSession delegate queue");
    return std::shared_ptr<URLSession>(new URLSession(std::move(configuration), std::move(delegateQueue)));
}

// Fills in what the request leaves open and changes nothing it states: a session header is added
// only if the request has none of that name, whatever its case.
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

// The task holds its session strongly until it completes, while the session knows the task only
// weakly, so the two do not keep each other alive. The task does nothing before resume().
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
    // Entries of tasks that are gone are dropped with each new one, so the list does not grow with
    // the number of requests made.
    std::erase_if(m_tasks, [](const std::weak_ptr<URLSessionTask>& weak) { return weak.expired(); });
    m_tasks.push_back(task);
}

void URLSession::invalidateAndCancel()
{
    std::vector<std::weak_ptr<URLSessionTask>> tasks;
    {
        std::lock_guard lock(m_tasksMutex);
        // Taken out under the lock and cancelled outside it, so that remember() is not held up
        // meanwhile. Tasks that no longer exist fail to lock and are skipped.
        tasks.swap(m_tasks);
    }
    for (auto& weak : tasks) {
        if (auto task = weak.lock())
            task->cancel();
    }
}

// Blocks until the completion has run on the delegate queue. Called on that queue when it is
// serial, it would wait for ever, as the completion could not start behind it.
SynchronousResult sendSynchronousRequest(const std::shared_ptr<URLSession>& session, URLRequest request)
{
    std::promise<SynchronousResult> promise;
    auto future = promise.get_future();
    // The promise can be captured by reference because this function stays in get() until the
    // value is set. The task is not stored here; after resume() the engine holds it.
    session->dataTaskWithRequest(std::move(request), [&promise](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
        promise.set_value({ std::move(data), std::move(response), std::move(error) });
    })->resume();
    return future.get();
}

} // namespace tessaline
