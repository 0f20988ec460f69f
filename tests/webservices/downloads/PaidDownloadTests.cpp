// The archive download task's paid path against a payment provider served on loopback, with the
// real provider client installed as the task's services.

#include "engine/tasks/TaskFixtures.h"
#include "engine/tasks/ZPPackageDownloadTask.h"
#include "platform/Json.h"
#include "platform/Keychain.h"
#include "webservices/bindings/DownloadServices.h"
#include "webservices/keychain/ZPKeychainBindings.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace tessaline;
using namespace tessaline::test;

namespace {

// The provider: package information and authorised downloads under "/pay/", the archive under
// "/vault/" only.
class Provider {
public:
    // Both routes are in place before the server starts, so no request can meet a server without
    // them. Requests of both kinds go into one list, which lets the test check their order.
    explicit Provider(std::string archivePath) : m_archivePath(std::move(archivePath))
    {
        server.Post(R"(/pay/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            // The target as sent, before the server decodes it.
            m_requests.push_back({ request.target, request.body });
            // Replies are looked up by the encoded target. "/pay/package/paid%2Bx/info" is found,
            // while the same path with a bare "+" gets the 404.
            auto found = m_replies.find(request.target);
            if (found == m_replies.end()) {
                response.status = 404;
                return;
            }
            response.set_content(found->second, "application/json");
        });
        server.Get(R"(/vault/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back({ request.target, {} });
            // Read anew for each request, so the file need not exist when the provider is built.
            // If it cannot be read, the answer is an empty body with status 200.
            auto body = FileSystem::readFile(m_archivePath);
            response.set_content(body.value_or(""), "application/octet-stream");
        });
        server.start();
    }
    // Members are destroyed in reverse order, so the lock, the replies and the requests go before
    // the server does. Shutting it down first keeps its handlers from reaching members that are
    // gone.
    ~Provider() { server.shutdown(); }

    std::string endpoint() const { return server.url("/pay/"); }
    void reply(const std::string& path, std::string body)
    {
        std::lock_guard lock(m_mutex);
        m_replies[path] = std::move(body);
    }
    // Hands over the list and leaves an empty one, so each row sees only its own requests.
    std::vector<std::pair<std::string, std::string>> takeRequests()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_requests, {});
    }

    LoopbackServer server;

private:
    std::string m_archivePath;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_replies;
    std::vector<std::pair<std::string, std::string>> m_requests;
};

class PaidDownload : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        // Tokens are kept in a file inside the test's folder, so the test neither reads nor
        // changes a keychain outside it.
        Keychain::setBackend(Keychain::fileBackend(m_folder.file("keychain")));
        installPackageDownloadServices();
    }
    void TearDown() override
    {
        ZPPackageDownloadServices::setServices({});
        TaskTest::TearDown();
    }
};

// The same archive can be had at two places: the address in the package record, served by the
// repository, and the provider's vault. Each row counts the requests at both, which shows the path
// taken as well as the result.
TEST_F(PaidDownload, PaidArchiveComesOnlyThroughTheAuthorisedAddress)
{
    FixtureRepository repository(m_folder.path() / "repository");
    // A "+" in the identifier must reach the provider percent-encoded.
    repository.add({ .package = "paid+x", .version = "1.0" }, "Paid");
    // The provider serves the very file the repository has written, so a finished download does
    // not show by its content where it came from. Only the request counts do.
    Provider provider((m_folder.path() / "repository" / "paid+x.deb").string());
    // Set before publish(), which passes the repository's data to the store. The rows then change
    // the endpoint in the store directly.
    repository.endpoint = provider.endpoint();
    repository.publish(*store);
    const std::string info = "/pay/package/paid%2Bx/info";
    const std::string authorise = "/pay/package/paid%2Bx/authorize_download";
    // The authorisation answers with an address and not with the archive. Its query must be kept,
    // since the test later expects "/vault/paid.deb?signature=1" as the third request.
    provider.reply(authorise, "{\"url\":\"" + provider.server.url("/vault/paid.deb?signature=1") + "\"}");

    enum class Expect { Downloaded, Login, Purchase, FreePath };
    struct Row {
        const char* name;
        bool signedIn;
        bool hasEndpoint;
        const char* infoReply;
        Expect expect;
    };
    // Both "purchased" and "available" must be true for a download, so a bought package that is
    // unavailable still ends in Purchase. The reply is empty in the rows where the provider is not
    // to be asked at all.
    const Row rows[] = {
        { "bought", true, true, R"({"available":true,"purchased":true,"price":"$1.00"})", Expect::Downloaded },
        { "not signed in", false, true, "", Expect::Login },
        { "not bought", true, true, R"({"available":true,"purchased":false,"price":"$1.00"})", Expect::Purchase },
        { "bought but unavailable", true, true, R"({"available":false,"purchased":true})", Expect::Purchase },
        { "source without endpoint", true, false, "", Expect::FreePath },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A finished archive of an earlier row would still be in the folder and could stand in for
        // this row's download.
        ZPAPTManager::cleanUpArchivesIfNeeded();
        // The token is filed under the source's location followed by "_token". Rows share one
        // keychain, so the row that is not signed in passes no value to clear what the row before
        // it stored.
        ZPKeychainBindings::sharedKeychainBindings().setString(row.signedIn ? std::optional<std::string>("tok") : std::nullopt,
            repository.location() + "_token");
        // The write returns an error, if there is one, hence the check for false. A null value
        // takes the endpoint away from the source.
        ASSERT_FALSE(store->write([&](WriteTransaction& t) {
            t.update(ZPRSource::className(), Value(repository.location()),
                Dictionary { { "endpoint", row.hasEndpoint ? Value(provider.endpoint()) : Value() } });
        }));
        provider.reply(info, row.infoReply);
        // The repository's requests and the notifications pile up over all rows, so the counts are
        // taken before the task is queued and only the difference is judged.
        const size_t agentsBefore = repository.agentsFor("/paid+x.deb").size();
        const size_t logins = notifications("SileoRepoLogin").size(), purchases = notifications("PurchaseNotification").size();

        auto task = ZPPackageDownloadTask::taskWithPackage("paid+x");
        // Atomic because the ended handler may run on another thread than the one that waits. The
        // handler is set before the task is queued, so an early end is not missed.
        std::atomic<bool> ended { false };
        task->setEndedHandler([&](ZPPackageDownloadTask&) { ended = true; });
        ZPPipelineManager::sharedManager().queueTask(task);
        // The handler's call and the finished state are awaited together, because the checks below
        // read the results of both.
        ASSERT_TRUE(runMainLoopUntil([&] { return ended.load() && task->isFinished(); }));
        auto requests = provider.takeRequests();
        const size_t ownAddressRequests = repository.agentsFor("/paid+x.deb").size() - agentsBefore;

        switch (row.expect) {
        // The order is fixed: ask about the package, have the download authorised, then fetch from
        // the address received. The record's own address stays untouched.
        case Expect::Downloaded: {
            ASSERT_EQ(task->ending(), ZPPackageDownloadTask::Ending::Downloaded);
            // The file name keeps the bare "+". Only the requests to the provider use the encoded
            // form.
            EXPECT_EQ(task->archivePath(), ZPAPTManager::archivesPath() + "/paid+x_1.0_iphoneos-arm.deb");
            EXPECT_TRUE(FileSystem::exists(*task->archivePath()));
            EXPECT_EQ(ownAddressRequests, 0u) << "the record's own address was fetched";
            ASSERT_EQ(requests.size(), 3u);
            EXPECT_EQ(requests[0].first, info);
            EXPECT_EQ(requests[1].first, authorise);
            EXPECT_EQ(requests[2].first, "/vault/paid.deb?signature=1");
            auto infoBody = Json::parse(requests[0].second), authoriseBody = Json::parse(requests[1].second);
            ASSERT_TRUE(infoBody && authoriseBody);
            EXPECT_EQ((*infoBody)["token"].stringValue(), "tok");
            // These two depend on the device, so the test asks only that they are sent as strings.
            EXPECT_TRUE((*infoBody)["udid"].string() && (*infoBody)["device"].string());
            EXPECT_EQ((*authoriseBody)["token"].stringValue(), "tok");
            EXPECT_EQ((*authoriseBody)["version"].stringValue(), "1.0");
            EXPECT_EQ((*authoriseBody)["repo"].stringValue(), repository.location());
            break;
        }
        case Expect::Login:
        case Expect::Purchase: {
            const bool login = row.expect == Expect::Login;
            EXPECT_EQ(task->ending(), login ? ZPPackageDownloadTask::Ending::NeedsLogin : ZPPackageDownloadTask::Ending::NeedsPurchase);
            EXPECT_FALSE(task->archivePath());
            EXPECT_EQ(ownAddressRequests, 0u);
            // Without a token the provider is not contacted at all. With one, the information
            // request is made and its answer stops the task, so no authorisation follows.
            EXPECT_EQ(requests.size(), login ? 0u : 1u);
            auto asked = notifications(login ? "SileoRepoLogin" : "PurchaseNotification");
            // Exactly one new prompt is expected. The second Purchase row, for instance, starts
            // with one notification on record and must end with two.
            ASSERT_EQ(asked.size(), (login ? logins : purchases) + 1);
            EXPECT_EQ(asked.back().userInfo.at("name").stringValue(), "Name of paid+x");
            if (login) {
                EXPECT_EQ(asked.back().userInfo.at("sourceLocation").stringValue(), repository.location());
            }
            auto finished = notifications(ZPPipelineTaskFinishedNotification, "Download-");
            ASSERT_FALSE(finished.empty());
            EXPECT_TRUE(finished.back().userInfo.at(ZPPipelineUserInfoSuccess).boolValue()) << "to the task screens it simply finished";
            break;
        }
        // The token is stored in this row too, yet without an endpoint the task fetches the
        // record's own address once and leaves the provider alone.
        case Expect::FreePath:
            EXPECT_EQ(task->ending(), ZPPackageDownloadTask::Ending::Downloaded);
            EXPECT_EQ(ownAddressRequests, 1u);
            EXPECT_TRUE(requests.empty());
            break;
        }
    }
}

} // namespace
