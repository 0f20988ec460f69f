/*
 * Checks the requests built for repositories and for web pages, then the operation that runs a
 * request on a queue. The fixture seeds a temporary device root and writes a known profile over
 * it, so header values can be compared literally. Header order is taken from the text a local
 * server receives; the other properties are read from the request object. A test that needs other
 * device values rewrites the profile before it builds its request.
 */
#include "framework/requests/QuorvanRequests.h"
#include "framework/requests/ZPDataTaskOperation.h"
#include "platform/DeviceProfile.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/PropertyList.h"
#include "support/RawHTTPServer.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <future>

using namespace tessaline;

namespace {
class RequestsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeviceRoot::setRoot(root.path().string());
        ASSERT_FALSE(DeviceRoot::seed());
        // Written after the seed, so these values stand and the expected headers can quote them.
        writeProfile(Dictionary { { "ProductName", "iPhone" }, { "ProductVersion", "13.5" }, { "ProductType", "iPhone10,3" }, { "UniqueDeviceID", "0123abcd0123abcd0123abcd0123abcd0123abcd" } });
    }
    // Replaces the whole profile: a key left out of the dictionary is then missing from the file,
    // which the test for missing values relies on.
    void writeProfile(Dictionary profile)
    {
        ASSERT_FALSE(PropertyList::writeFile(DeviceRoot::path(DeviceRoot::kDeviceProfile), Value(std::move(profile))));
    }
    // Sends a copy of the request to a local server and returns the header lines in the order they
    // arrived, each with its name and value. Only the URL is changed in the copy, so the method
    // and the headers set by the builder are what gets sent.
    std::vector<std::string> sentHeaderNames(const URLRequest& request)
    {
        test::RawHTTPServer server([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
        URLRequest copy = request;
        copy.url = server.url("/dists/Release");
        auto result = sendSynchronousRequest(URLSession::sessionWithConfiguration(URLSessionConfiguration::noCacheConfiguration()), copy);
        EXPECT_FALSE(result.error);
        std::vector<std::string> names;
        const std::string head = server.requests().at(0);
        // Skips the request line. In "GET /dists/Release HTTP/1.1" the line break is at 27, so the
        // first header starts at 29.
        size_t start = head.find("\r\n") + 2;
        while (start < head.size()) {
            size_t end = head.find("\r\n", start);
            // A last line without a line break ends where the head ends; start then lies past the
            // size and the loop stops.
            if (end == std::string::npos)
                end = head.size();
            const std::string line = head.substr(start, end - start);
            names.push_back(line);
            start = end + 2;
        }
        return names;
    }
    test::TemporaryFolder root;
};
} // namespace

TEST_F(RequestsTest, RepositoryRequestCarriesTheDeviceHeadersInOrder)
{
    const auto lines = sentHeaderNames(TessalineRequestWithURL("http://repo.example/Release", "GET", 10, std::string("Tue, 01 Dec 2026 10:00:00 GMT")));
    std::vector<std::string> ours;
    for (const auto& line : lines) {
        // Searching backwards from position 0 can only match at the start, so this drops Host and
        // the headers beginning with Accept. What is left must match exactly, so an additional
        // header fails the test too.
        if (line.rfind("Host:", 0) != 0 && line.rfind("Accept", 0) != 0)
            ours.push_back(line);
    }
    EXPECT_EQ(ours, (std::vector<std::string> {
        "X-Machine: iPhone10,3", "X-Firmware: 13.5", "X-Unique-ID: 0123abcd0123abcd0123abcd0123abcd0123abcd", "X-Cydia-ID: 0123abcd0123abcd0123abcd0123abcd0123abcd",
        "If-Modified-Since: Tue, 01 Dec 2026 10:00:00 GMT", "User-Agent: Telesphoreo APT-HTTP/1.0.592" }));
}

TEST_F(RequestsTest, RepositoryRequestOptionsAndMissingValues)
{
    struct Row { int timeout; double expected; };
    // A timeout of -1 gives the default of 30 seconds, while 10 is passed through.
    for (const Row row : { Row { -1, 30 }, Row { 10, 10 } }) {
        const auto request = TessalineRequestWithURL("http://repo.example/", "HEAD", row.timeout);
        EXPECT_EQ(request.timeoutInterval, row.expected) << row.timeout;
        EXPECT_EQ(request.httpMethod, "HEAD");
        EXPECT_EQ(request.cachePolicy, URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
        EXPECT_FALSE(request.valueForHTTPHeaderField("If-Modified-Since"));
    }
    EXPECT_EQ(TessalineGetRequestWithURL("http://r/").httpMethod, "GET");
    EXPECT_EQ(TessalinePutRequestWithString("http://r/").httpMethod, "PUT");

    // Without any identifier the identity headers are not sent at all.
    writeProfile(Dictionary { { "ProductVersion", "13.5" } });
    // The profile no longer has a UniqueDeviceID, so the other source of an identifier is pointed
    // at a path that doesn't exist.
    DeviceProfile::setMachineIdPaths({ "/nonexistent" });
    const auto request = TessalineGetRequestWithURL("http://repo.example/");
    EXPECT_FALSE(request.valueForHTTPHeaderField("X-Unique-ID"));
    EXPECT_FALSE(request.valueForHTTPHeaderField("X-Cydia-ID"));
    EXPECT_FALSE(requestWithURL("http://web.example/").valueForHTTPHeaderField("X-Device-UUID"));
}

TEST_F(RequestsTest, WebRequestCarriesTheApplicationUserAgent)
{
    const auto request = requestWithURL("https://payments.example/info");
    // The name and version in the brackets come from ProductName and ProductVersion of the
    // profile.
    EXPECT_EQ(request.valueForHTTPHeaderField("User-Agent"), "Tessaline/" + TessalineShortVersionString() + " (iPhone/13.5, like CFNetwork/220.0)");
    EXPECT_EQ(request.valueForHTTPHeaderField("X-Device-UUID"), "0123abcd0123abcd0123abcd0123abcd0123abcd");
    EXPECT_EQ(request.timeoutInterval, 30);
    EXPECT_EQ(request.cachePolicy, URLRequestCachePolicy::UseProtocolCachePolicy);
}

TEST_F(RequestsTest, DataTaskOperationReturnsTheObjectAndNeverCallsBackWhenCancelled)
{
    test::RawHTTPServer server([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nicon"); });
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::noCacheConfiguration());
    OperationQueue queue(5);

    std::promise<std::string> delivered;
    // The object comes back as std::any, so the cast must name the stored type exactly. That is
    // why a std::string is passed in and not a literal.
    auto operation = ZPDataTaskOperation::make(session, URLRequest(server.url("/CydiaIcon.png")), std::string("com.example.tweak"),
        [&](const std::string& data, const std::optional<HTTPURLResponse>& response, const std::optional<ZPError>& error, const std::any& object) {
            EXPECT_FALSE(error);
            EXPECT_EQ(response->statusCode, 200);
            delivered.set_value(data + "/" + std::any_cast<std::string>(object));
        });
    EXPECT_EQ(operation->identifier(), server.url("/CydiaIcon.png"));
    queue.addOperation(operation);
    // Blocks until the callback has set the value, which keeps the captured promise alive for the
    // delivery.
    EXPECT_EQ(delivered.get_future().get(), "icon/com.example.tweak");

    bool called = false;
    auto cancelled = ZPDataTaskOperation::make(session, URLRequest(server.url("/other")),
        [&](const std::string&, const std::optional<HTTPURLResponse>&, const std::optional<ZPError>&) { called = true; });
    // Cancelled before it is queued. It must still reach the finished state, or the wait below
    // would not return.
    cancelled->cancel();
    queue.addOperation(cancelled);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(cancelled->isFinished());
    EXPECT_FALSE(called);
    EXPECT_EQ(server.requests().size(), 1u); // the cancelled one never reached the network
}
