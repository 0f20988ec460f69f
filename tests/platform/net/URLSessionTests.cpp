#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/net/URLSession.h"
#include "support/RawHTTPServer.h"
#include "support/TemporaryFolder.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <thread>

using namespace tessaline;
using namespace std::chrono;

namespace {
class TestServer {
public:
    TestServer()
    {
        server.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT");
            response.set_content("hello world", "text/plain");
        });
        server.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("not here", "text/plain");
        });
        server.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(seconds(3));
            response.set_content("late", "text/plain");
        });
        server.Get("/redirect", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/hello"); });
        server.Get("/to-file", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("file:///etc/passwd"); });
        server.Get("/big", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(3 * 1024 * 1024, 'x'), "application/octet-stream");
        });
        // A byte every 100 ms for as long as the client listens.
        server.Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(milliseconds(100));
                return sink.write("x", 1);
            });
        });
        server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.method + ":" + request.body, "text/plain");
        });
        server.start();
    }
    ~TestServer()
    {
        server.shutdown();
    }
    std::string url(const std::string& path) const { return server.origin() + path; }

    test::LoopbackServer server;
};

SynchronousResult fetch(URLRequest request)
{
    return sendSynchronousRequest(URLSession::sessionWithConfiguration(URLSessionConfiguration::noCacheConfiguration()), std::move(request));
}
} // namespace

TEST(URLSession, DataTaskDeliversBodyStatusHeadersAndFinalURL)
{
    TestServer server;
    struct Row { const char* path; long status; const char* body; const char* finalPath; };
    const Row rows[] = {
        { "/hello", 200, "hello world", "/hello" },
        { "/missing", 404, "not here", "/missing" },
        { "/redirect", 200, "hello world", "/hello" },
    };
    for (const auto& row : rows) {
        const auto result = fetch(URLRequest(server.url(row.path)));
        ASSERT_FALSE(result.error) << row.path << ": " << result.error->localizedDescription;
        ASSERT_TRUE(result.response) << row.path;
        EXPECT_EQ(result.response->statusCode, row.status) << row.path;
        EXPECT_EQ(result.data, row.body) << row.path;
        EXPECT_EQ(result.response->url, server.url(row.finalPath)) << row.path;
    }
    const auto hello = fetch(URLRequest(server.url("/hello")));
    EXPECT_EQ(hello.response->valueForHTTPHeaderField("last-modified"), "Tue, 01 Dec 2026 10:00:00 GMT");

    URLRequest post(server.url("/echo"));
    post.httpMethod = "POST";
    post.httpBody = "a=1&b=2";
    post.setValue("application/x-www-form-urlencoded", "Content-Type");
    EXPECT_EQ(fetch(post).data, "POST:a=1&b=2");
}

TEST(URLSession, HeadersAreSentInTheOrderGiven)
{
    test::RawHTTPServer server([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
    URLRequest request(server.url("/Release"));
    request.setValue("iPhone10,3", "X-Machine");
    request.setValue("14.4", "X-Firmware");
    request.setValue("abc", "X-Unique-ID");
    request.setValue("abc", "X-Cydia-ID");
    request.setValue("Telesphoreo APT-HTTP/1.0.592", "User-Agent");
    ASSERT_FALSE(fetch(request).error);
    const std::string head = server.requests().at(0);
    size_t previous = 0;
    for (const char* line : { "GET /Release HTTP/1.1", "X-Machine: iPhone10,3", "X-Firmware: 14.4", "X-Unique-ID: abc", "X-Cydia-ID: abc", "User-Agent: Telesphoreo APT-HTTP/1.0.592" }) {
        const size_t at = head.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << head;
        EXPECT_GE(at, previous) << line << "\n" << head;
        previous = at;
    }
    EXPECT_EQ(head.find("Expect:"), std::string::npos);
}

TEST(URLSession, FailuresCarryThePlatformErrorCodes)
{
    TestServer server;
    // Truncated: the server promises more than it sends and closes.
    test::RawHTTPServer truncating([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"); });
    // A port nothing listens on.
    int closedPort;
    {
        test::RawHTTPServer probe([](const std::string&) { return std::string(); });
        closedPort = probe.port();
    }
    struct Row { std::string url; long code; };
    const Row rows[] = {
        { server.url("/to-file"), NSURLErrorUnsupportedURL },
        { "file:///etc/passwd", NSURLErrorUnsupportedURL },
        { truncating.url("/Packages"), NSURLErrorNetworkConnectionLost },
        { "http://127.0.0.1:" + std::to_string(closedPort) + "/", NSURLErrorCannotConnectToHost },
    };
    for (const auto& row : rows) {
        const auto result = fetch(URLRequest(row.url));
        ASSERT_TRUE(result.error) << row.url;
        EXPECT_EQ(result.error->domain, NSURLErrorDomain);
        EXPECT_EQ(result.error->code, row.code) << row.url << ": " << result.error->localizedDescription;
        EXPECT_FALSE(result.response) << row.url;
    }
}

TEST(URLSession, ATimeOutSurfacesAsMinus1001WithinTheTimeOut)
{
    TestServer server;
    URLRequest request(server.url("/slow"));
    request.timeoutInterval = 1;
    const auto start = steady_clock::now();
    const auto result = fetch(request);
    const double elapsed = duration<double>(steady_clock::now() - start).count();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, NSURLErrorTimedOut);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 2.0);
}

TEST(URLSession, TheConfigurationsTimeOutAppliesToRequestsWithoutTheirOwn)
{
    TestServer server;
    struct Row {
        const char* name;
        double sessionTimeOut;
        double requestTimeOut; // 0: none of its own
        bool timesOut;
    };
    const Row rows[] = {
        { "the session's 1 s", 1, 0, true },
        { "the request's own 1 s in a session of 10 s", 10, 1, true },
        { "the request's own 10 s in a session of 1 s", 1, 10, false },
    };
    for (const auto& row : rows) {
        auto configuration = URLSessionConfiguration::noCacheConfiguration();
        configuration.timeoutIntervalForRequest = row.sessionTimeOut;
        URLRequest request(server.url("/slow"));
        request.timeoutInterval = row.requestTimeOut;
        const auto start = steady_clock::now();
        const auto result = sendSynchronousRequest(URLSession::sessionWithConfiguration(configuration), request);
        const double elapsed = duration<double>(steady_clock::now() - start).count();
        if (row.timesOut) {
            ASSERT_TRUE(result.error) << row.name;
            EXPECT_EQ(result.error->code, NSURLErrorTimedOut) << row.name;
            EXPECT_GE(elapsed, 0.9) << row.name;
            EXPECT_LT(elapsed, 2.0) << row.name;
        } else {
            EXPECT_FALSE(result.error) << row.name;
            EXPECT_EQ(result.data, "late") << row.name;
        }
    }
}

TEST(URLSession, TasksTakeTheConfigurationsCachePolicyAndTimeOutUnlessTheRequestHasItsOwn)
{
    struct Row {
        const char* name;
        URLSessionConfiguration configuration;
        URLRequestCachePolicy requestPolicy;
        double requestTimeOut;
        URLRequestCachePolicy expectedPolicy;
        double expectedTimeOut;
    };
    auto shortNoCache = URLSessionConfiguration::noCacheConfiguration();
    shortNoCache.timeoutIntervalForRequest = 5;
    const Row rows[] = {
        { "a no-cache session of 5 s", shortNoCache, URLRequestCachePolicy::UseProtocolCachePolicy, 0, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 5 },
        { "a default session", URLSessionConfiguration::defaultSessionConfiguration(), URLRequestCachePolicy::UseProtocolCachePolicy, 0, URLRequestCachePolicy::UseProtocolCachePolicy, 60 },
        { "a request's own policy and time-out", URLSessionConfiguration::defaultSessionConfiguration(), URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 7,
            URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 7 },
    };
    for (const auto& row : rows) {
        URLRequest request("http://127.0.0.1:9/never-sent");
        request.cachePolicy = row.requestPolicy;
        request.timeoutInterval = row.requestTimeOut;
        auto task = URLSession::sessionWithConfiguration(row.configuration)->dataTaskWithRequest(request, [](auto, auto, auto) { });
        EXPECT_EQ(task->originalRequest().cachePolicy, row.expectedPolicy) << row.name;
        EXPECT_EQ(task->originalRequest().timeoutInterval, row.expectedTimeOut) << row.name;
    }
}

// A transfer that keeps sending never outlasts its whole-transfer time-out, and no body, in
// memory or on disk, outgrows its limit.
TEST(URLSession, WholeTransferTimeOutsAndSizeLimits)
{
    TestServer server;
    URLRequest trickle(server.url("/trickle"));
    trickle.timeoutInterval = 5;
    trickle.timeoutIntervalForResource = 1;
    auto start = steady_clock::now();
    auto result = fetch(trickle);
    const double elapsed = duration<double>(steady_clock::now() - start).count();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, NSURLErrorTimedOut);
    EXPECT_LT(elapsed, 2.0);

    for (bool download : { false, true }) {
        URLRequest big(server.url("/big"));
        big.maximumResponseLength = 1024 * 1024;
        std::promise<std::optional<ZPError>> done;
        auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::noCacheConfiguration());
        if (download)
            session->downloadTaskWithRequest(big, [&](std::optional<std::string> location, std::optional<HTTPURLResponse>, std::optional<ZPError> error) {
                EXPECT_FALSE(location);
                done.set_value(error);
            })->resume();
        else
            session->dataTaskWithRequest(big, [&](std::string data, std::optional<HTTPURLResponse>, std::optional<ZPError> error) {
                EXPECT_TRUE(data.empty());
                done.set_value(error);
            })->resume();
        auto error = done.get_future().get();
        ASSERT_TRUE(error) << download;
        EXPECT_EQ(error->code, NSURLErrorDataLengthExceedsMaximum) << download;
    }
    // Within the limit the same body arrives whole.
    URLRequest fits(server.url("/big"));
    fits.maximumResponseLength = 4 * 1024 * 1024;
    EXPECT_EQ(fetch(fits).data.size(), 3u * 1024 * 1024);
}

TEST(URLSession, ALowSpeedLimitEndsATrickleThatNeverFallsSilent)
{
    TestServer server;
    // The trickle sends a byte every 100 ms: no idle time-out ever sees it.
    struct Row { const char* path; bool endsInTime; };
    const Row rows[] = { { "/trickle", true }, { "/hello", false } };
    for (const auto& row : rows) {
        URLRequest request(server.url(row.path));
        request.timeoutInterval = 60;
        request.lowSpeedLimit = 1000;
        request.lowSpeedTime = 1;
        auto done = std::make_shared<std::promise<std::pair<std::string, std::optional<ZPError>>>>();
        auto future = done->get_future();
        auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::noCacheConfiguration());
        auto task = session->dataTaskWithRequest(request, [done](std::string data, std::optional<HTTPURLResponse>, std::optional<ZPError> error) {
            done->set_value({ std::move(data), std::move(error) });
        });
        task->resume();
        const bool ended = future.wait_for(seconds(30)) == std::future_status::ready;
        if (!ended) {
            task->cancel();
            future.wait();
        }
        ASSERT_TRUE(ended) << row.path << ": the transfer went on";
        const auto [data, error] = future.get();
        if (row.endsInTime) {
            ASSERT_TRUE(error) << row.path;
            EXPECT_EQ(error->code, NSURLErrorTimedOut) << row.path;
        } else {
            EXPECT_FALSE(error) << row.path << ": " << error->localizedDescription;
            EXPECT_EQ(data, "hello world");
        }
    }
}

TEST(URLSession, CancelledTasksCompleteWithTheCancelledCode)
{
    TestServer server;
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());

    std::promise<long> neverStarted;
    auto idle = session->dataTaskWithURL(server.url("/hello"), [&](std::string, std::optional<HTTPURLResponse>, std::optional<ZPError> error) {
        neverStarted.set_value(error ? error->code : 0);
    });
    idle->cancel();
    EXPECT_EQ(neverStarted.get_future().get(), NSURLErrorCancelled);

    std::promise<long> running;
    auto slow = session->dataTaskWithURL(server.url("/slow"), [&](std::string, std::optional<HTTPURLResponse>, std::optional<ZPError> error) {
        running.set_value(error ? error->code : 0);
    });
    slow->resume();
    std::this_thread::sleep_for(milliseconds(200));
    const auto start = steady_clock::now();
    slow->cancel();
    EXPECT_EQ(running.get_future().get(), NSURLErrorCancelled);
    EXPECT_LT(duration<double>(steady_clock::now() - start).count(), 1.0);
}

TEST(URLSession, DownloadTaskWritesATemporaryFileInsideTheDeviceRootAndReportsProgress)
{
    TestServer server;
    test::TemporaryFolder root;
    DeviceRoot::setRoot(root.path().string());
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    std::atomic<std::int64_t> lastTotal = 0, expected = 0;
    std::promise<std::pair<std::string, std::uint64_t>> done;
    std::string location;
    session->downloadTaskWithRequest(URLRequest(server.url("/big")),
        [&](std::optional<std::string> file, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            ASSERT_FALSE(error);
            ASSERT_TRUE(file);
            ASSERT_EQ(response->statusCode, 200);
            location = *file;
            done.set_value({ *file, FileSystem::fileSize(*file).value_or(0) });
        },
        [&](std::int64_t, std::int64_t total, std::int64_t expectedBytes) {
            lastTotal = total;
            expected = expectedBytes;
        })->resume();
    const auto [path, size] = done.get_future().get();
    EXPECT_EQ(size, 3u * 1024 * 1024);
    EXPECT_EQ(path.rfind(DeviceRoot::path("/var/tmp/"), 0), 0u) << path;
    // Progress arrives on the same serial queue, before the completion.
    EXPECT_EQ(lastTotal, 3 * 1024 * 1024);
    EXPECT_EQ(expected, 3 * 1024 * 1024);
    // The file is removed once the completion has returned.
    session->delegateQueue().sync([] {});
    EXPECT_FALSE(FileSystem::exists(location));
}

TEST(URLSession, ManyTransfersRunAtOnce)
{
    TestServer server;
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    constexpr int count = 40;
    std::atomic<int> succeeded = 0, finished = 0;
    for (int i = 0; i < count; ++i) {
        session->dataTaskWithURL(server.url("/hello"), [&](std::string data, std::optional<HTTPURLResponse>, std::optional<ZPError> error) {
            if (!error && data == "hello world")
                ++succeeded;
            ++finished;
        })->resume();
    }
    const auto deadline = steady_clock::now() + seconds(20);
    while (finished < count && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(succeeded, count);
}

namespace {
std::string redirectTo(const std::string& location)
{
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved";
}

std::string answer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A request as the repository and web forms send it: the device's identifiers and a user's token.
URLRequest identifiedRequest(const std::string& url)
{
    URLRequest request(url);
    request.setValue("iPhone10,3", "X-Machine");
    request.setValue("14.4", "X-Firmware");
    request.setValue("0123456789abcdef", "X-Unique-ID");
    request.setValue("0123456789abcdef", "X-Cydia-ID");
    request.setValue("0123456789abcdef", "X-Device-UUID");
    request.setValue("Bearer token-of-the-user", "Authorization");
    request.setValue("session=of-the-user", "Cookie");
    request.setValue("Telesphoreo APT-HTTP/1.0.592", "User-Agent");
    return request;
}

// An IPv4 address of this computer other than loopback, as a server elsewhere would be reached.
std::optional<std::string> outsideAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        if (reachOfAddress(text) != AddressReach::Loopback)
            found = text;
    }
    ::freeifaddrs(list);
    return found;
}
} // namespace

// A redirect to another host or port takes none of the device's identifiers or the user's
// credentials along; one on the same origin keeps them all.
TEST(URLSession, ARedirectToAnotherOriginCarriesNothingThatIdentifiesTheDevice)
{
    test::RawHTTPServer target([](const std::string&) { return answer("index"); });
    const std::string targetPort = std::to_string(target.port());
    test::RawHTTPServer origin([&](const std::string& head) {
        if (head.rfind("GET /other-host ", 0) == 0)
            return redirectTo("http://localhost:" + targetPort + "/Packages");
        if (head.rfind("GET /other-port ", 0) == 0)
            return redirectTo("http://127.0.0.1:" + targetPort + "/Packages");
        if (head.rfind("GET /same ", 0) == 0)
            return redirectTo("/Packages");
        return answer("same origin");
    });
    const char* identifying[] = { "X-Machine:", "X-Firmware:", "X-Unique-ID:", "X-Cydia-ID:", "X-Device-UUID:", "Authorization:", "Cookie:", "0123456789abcdef" };
    for (const char* path : { "/other-host", "/other-port" }) {
        const auto before = target.requests().size();
        const auto result = fetch(identifiedRequest(origin.url(path)));
        ASSERT_FALSE(result.error) << path << ": " << result.error->localizedDescription;
        EXPECT_EQ(result.data, "index") << path;
        const auto requests = target.requests();
        ASSERT_EQ(requests.size(), before + 1) << path;
        const std::string& head = requests.back();
        for (const char* header : identifying)
            EXPECT_EQ(head.find(header), std::string::npos) << path << " sent " << header << "\n" << head;
        EXPECT_NE(head.find("User-Agent: Telesphoreo APT-HTTP/1.0.592"), std::string::npos) << head;
    }

    const auto result = fetch(identifiedRequest(origin.url("/same")));
    ASSERT_FALSE(result.error) << result.error->localizedDescription;
    EXPECT_EQ(result.data, "same origin");
    const std::string head = origin.requests().back();
    ASSERT_EQ(head.rfind("GET /Packages ", 0), 0u) << head;
    for (const char* header : identifying)
        EXPECT_NE(head.find(header), std::string::npos) << header << "\n" << head;
}

// A server elsewhere answers with a redirect to this computer (a service that listens on
// loopback only): the request never reaches it, whether it asks for data or a download. A
// redirect from loopback outwards, or between two outside servers, is followed.
TEST(URLSession, ARedirectFromOutsideIntoThisComputerIsRefused)
{
    const auto outside = outsideAddress();
    if (!outside)
        GTEST_SKIP() << "this computer has no IPv4 address besides loopback";
    test::RawHTTPServer inside([](const std::string&) { return answer("Package: planted\n"); });
    const std::string insidePort = std::to_string(inside.port());
    test::RawHTTPServer far([](const std::string&) { return answer("far"); }, *outside);
    test::RawHTTPServer redirecting([&](const std::string& head) {
        if (head.rfind("GET /to-localhost ", 0) == 0)
            return redirectTo("http://localhost:" + insidePort + "/Packages");
        if (head.rfind("GET /to-far ", 0) == 0)
            return redirectTo(far.url("/far"));
        return redirectTo(inside.url("/Packages"));
    }, *outside);

    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::noCacheConfiguration());
    for (const char* path : { "/Packages", "/to-localhost" }) {
        const auto result = fetch(identifiedRequest(redirecting.url(path)));
        ASSERT_TRUE(result.error) << path << " reached: " << result.data;
        EXPECT_EQ(result.error->code, NSURLErrorBadServerResponse) << path << ": " << result.error->localizedDescription;
        EXPECT_FALSE(result.response) << path;
        EXPECT_TRUE(result.data.empty()) << path;

        std::promise<std::pair<std::optional<std::string>, std::optional<ZPError>>> downloaded;
        session->downloadTaskWithRequest(identifiedRequest(redirecting.url(path)), [&](std::optional<std::string> location, std::optional<HTTPURLResponse>, std::optional<ZPError> error) {
            downloaded.set_value({ location, error });
        })->resume();
        auto future = downloaded.get_future();
        ASSERT_EQ(future.wait_for(seconds(60)), std::future_status::ready) << path;
        const auto [location, error] = future.get();
        EXPECT_FALSE(location) << path;
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(error->code, NSURLErrorBadServerResponse) << path;
    }
    EXPECT_TRUE(inside.requests().empty()) << inside.requests().front();

    // Outwards, and from outside to outside, redirects are followed.
    test::RawHTTPServer outwards([&](const std::string&) { return redirectTo(far.url("/far")); });
    for (const std::string& url : { outwards.url("/"), redirecting.url("/to-far") }) {
        const auto result = fetch(URLRequest(url));
        ASSERT_FALSE(result.error) << url << ": " << result.error->localizedDescription;
        EXPECT_EQ(result.data, "far") << url;
        EXPECT_EQ(result.response->url, far.url("/far")) << url;
    }
}

TEST(URLSession, AddressesAreJudgedByHowFarInsideTheyLie)
{
    const struct {
        const char* address;
        AddressReach reach;
    } rows[] = {
        { "127.0.0.1", AddressReach::Loopback },
        { "127.1.2.3", AddressReach::Loopback },
        { "0.0.0.0", AddressReach::Loopback },
        { "::1", AddressReach::Loopback },
        { "::", AddressReach::Loopback },
        { "::ffff:127.0.0.1", AddressReach::Loopback },
        { "not an address", AddressReach::Loopback },
        { "10.1.2.3", AddressReach::LocalNetwork },
        { "172.16.0.1", AddressReach::LocalNetwork },
        { "172.31.255.255", AddressReach::LocalNetwork },
        { "192.168.1.1", AddressReach::LocalNetwork },
        { "169.254.169.254", AddressReach::LocalNetwork },
        { "100.64.0.1", AddressReach::LocalNetwork },
        { "fe80::1", AddressReach::LocalNetwork },
        { "fd00::1", AddressReach::LocalNetwork },
        { "::ffff:192.168.0.1", AddressReach::LocalNetwork },
        { "172.32.0.1", AddressReach::Internet },
        { "93.184.216.34", AddressReach::Internet },
        { "2606:4700::1111", AddressReach::Internet },
        { "::ffff:8.8.8.8", AddressReach::Internet },
    };
    for (const auto& row : rows)
        EXPECT_EQ(reachOfAddress(row.address), row.reach) << row.address;
}
