// Retrieving the backed-up setup from the maker's service on loopback: the request as sent, a
// service that never answers, and backups with entries of every wrong kind.

#include "platform/DeviceRoot.h"
#include "support/LoopbackServer.h"
#include "support/TemporaryFolder.h"
#include "webservices/maker/ZPSetupRetrieval.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

using namespace tessaline;

namespace {

// Gives each test a device root of its own inside a temporary folder and puts the earlier root
// back afterwards. Tests that need a service start one on loopback and name its origin in an
// environment variable; TearDown unsets it, or the next test would inherit the origin of a server
// that is gone.
class SetupRetrieval : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Read before setRoot replaces it. The root is process-wide and outlives the fixture, so
        // TearDown needs the old value.
        previousRoot = DeviceRoot::root();
        DeviceRoot::setRoot(folder.file("device"));
        // A true result is a failure here. A fatal failure in SetUp makes gtest skip the test
        // body.
        ASSERT_FALSE(DeviceRoot::seed());
    }
    void TearDown() override
    {
        unsetenv("TESSALINE_SERVICE_ORIGIN");
        DeviceRoot::setRoot(previousRoot);
    }
    // Runs one retrieval and waits for its outcome (at most `wait` seconds).
    std::optional<ZPSetupRetrieval::Outcome> retrieve(std::uint32_t userID, double timeout, double wait)
    {
        // Shared with the completion, because this method may give up and return while the
        // completion is still to come.
        auto promise = std::make_shared<std::promise<ZPSetupRetrieval::Outcome>>();
        auto future = promise->get_future();
        ZPSetupRetrieval::retrieveSetup(userID, [promise](ZPSetupRetrieval::Outcome outcome) { promise->set_value(std::move(outcome)); }, timeout);
        // No value means that the completion did not run in time, which is different from an
        // outcome that carries a message. The wait blocks this thread, so the completion cannot
        // depend on it.
        if (future.wait_for(std::chrono::duration<double>(wait)) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }
    test::TemporaryFolder folder;
    std::string previousRoot;
};

TEST_F(SetupRetrieval, TheRequestCarriesTheIdAsAnUnsignedIntegerAndTheAnswerIsRead)
{
    test::LoopbackServer service;
    std::string body, type, length;
    service.Post("/tessalineapi/setup/retrievesetup.php", [&](const httplib::Request& request, httplib::Response& response) {
        body = request.body;
        type = request.get_header_value("Content-Type");
        length = request.get_header_value("Content-Length");
        response.set_content(R"({"sources": ["https://a.example.org/"], "packages": ["com.example.one"]})", "application/json");
    });
    service.start();
    setenv("TESSALINE_SERVICE_ORIGIN", service.origin().c_str(), 1);
    // 4294967291 is 2^32 - 5, so an id formatted as a signed 32-bit integer would be sent as -5.
    // The wait is longer than the time-out so that a time-out would still arrive as an outcome.
    auto outcome = retrieve(4294967291u, 10, 15);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->message);
    EXPECT_EQ(outcome->setup.sources, std::vector<std::string> { "https://a.example.org/" });
    EXPECT_EQ(outcome->setup.packages, std::vector<std::string> { "com.example.one" });
    EXPECT_EQ(body, "key=Pelandrix&userID=4294967291");
    EXPECT_EQ(type, "application/x-www-form-urlencoded");
    EXPECT_EQ(length, std::to_string(body.size()));
}

TEST_F(SetupRetrieval, AServiceThatNeverAnswersEndsInAMessageAtTheTimeOut)
{
    test::LoopbackServer service;
    service.Post("/tessalineapi/setup/retrievesetup.php", [](const httplib::Request&, httplib::Response& response) {
        // Four seconds against a time-out of one: an outcome that comes sooner cannot stem from
        // this answer.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        response.set_content("{}", "application/json");
    });
    service.start();
    setenv("TESSALINE_SERVICE_ORIGIN", service.origin().c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = retrieve(42, 1, 10);
    ASSERT_TRUE(outcome) << "the completion ran";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "given up before the service answered";
    ASSERT_TRUE(outcome->message);
    EXPECT_FALSE(outcome->message->empty());
}

TEST_F(SetupRetrieval, OnlyStringEntriesOfSaneLengthAreKeptOnceInOrder)
{
    // One character over the limit, the shortest entry that has to be dropped.
    const std::string longEntry(ZPSetupRetrieval::kMaximumEntryLength + 1, 'x');
    struct Case {
        const char* name;
        std::string json;
        bool parses;
        std::vector<std::string> sources;
        std::vector<std::string> packages;
    };
    const Case cases[] = {
        { "not json", "Error", false, {}, {} },
        { "array", R"([1, 2])", false, {}, {} },
        { "string", R"("sources")", false, {}, {} },
        { "lists of other kinds", R"({"sources": {"a": "b"}, "packages": 3})", true, {}, {} },
        { "mixed entries", R"({"sources": [1, "https://b/", null, "https://a/", "https://b/", "", [], {}], "packages": [true, "p"]})", true,
            { "https://b/", "https://a/" }, { "p" } },
        { "overlong entry", R"({"sources": [")" + longEntry + R"(", "https://a/"]})", true, { "https://a/" }, {} },
        { "markup kept as text", R"({"packages": ["<b>x</b>"]})", true, {}, { "<b>x</b>" } },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto setup = ZPSetupRetrieval::parseBackup(row.json);
        ASSERT_EQ(setup.has_value(), row.parses);
        // Rows that do not parse have no lists to compare, and an empty optional must not be
        // dereferenced.
        if (!setup)
            continue;
        EXPECT_EQ(setup->sources, row.sources);
        EXPECT_EQ(setup->packages, row.packages);
    }
}

} // namespace
