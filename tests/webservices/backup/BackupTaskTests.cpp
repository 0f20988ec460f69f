// The setup backup with the real upload installed, against a loopback server standing in for the
// maker's web service.

#include "engine/backup/ZPBackupTessalineSetupTask.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/Json.h"
#include "platform/NotificationCenter.h"
#include "support/LoopbackServer.h"
#include "support/MainLoop.h"
#include "support/TemporaryFolder.h"
#include "webservices/bindings/BackupServices.h"
#include "webservices/maker/ZPSetupRetrieval.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using namespace tessaline;
using namespace tessaline::test;

namespace {

// The second address carries "?", "=", "&" and a space, which would break the form body or change
// its meaning if sent unencoded.
const std::vector<std::string> kSources { "https://repo.example.org/", "http://a.example/x?y=1&z=2 b/" };
// The "+" in the second name matters because a form decoder reads a bare "+" as a space.
const std::vector<std::string> kPackages { "com.example.tweak", "lib+plus", "me.quorvan.tessaline" };

// Pins the exact text: values are percent-encoded, with a space as %20 and "+" as %2B, while the
// brackets of the field names stay as they are. Fields keep the order of the lists, and each one
// ends with "&", the last included.
TEST(BackupBody, ListsEverySourceAndPackageWithEncodedValues)
{
    EXPECT_EQ(ZPBackupTessalineSetupTask::backupBody(1234, kSources, kPackages),
        "key=Pelandrix&userID=1234&"
        "sources[]=https%3A%2F%2Frepo.example.org%2F&"
        "sources[]=http%3A%2F%2Fa.example%2Fx%3Fy%3D1%26z%3D2%20b%2F&"
        "packages[]=com.example.tweak&packages[]=lib%2Bplus&packages[]=me.quorvan.tessaline&");
    // The signed id is written as its unsigned 32-bit value: 4294967296 - 7 = 4294967289. Empty
    // lists add no field at all.
    EXPECT_EQ(ZPBackupTessalineSetupTask::backupBody(-7, {}, {}), "key=Pelandrix&userID=4294967289&") << "the id as the service knows it";
}

// The two bodies are built by different classes and must agree on the key, the field names and the
// form of the id, or a saved setup could not be found again. The retrieval body has no closing
// "&", so one is added before comparing. The ids include both the largest signed value and a
// negative one, where signed and unsigned text could differ.
TEST(BackupBody, TheRestoreAsksWithTheFieldsAndIdTheBackupSent)
{
    for (const std::int32_t id : { 0, 42, 2147483647, -7 })
        EXPECT_EQ(ZPBackupTessalineSetupTask::backupBody(id, {}, {}), ZPSetupRetrieval::retrievalBody(static_cast<std::uint32_t>(id)) + "&") << id;
}

// Gives each test a device root of its own, the real backup services and two observers that record
// what the backup announces. All of this is process-wide state, so TearDown has to undo it.
class BackupUploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Read before it is replaced, so that TearDown can put the earlier root back.
        m_previousRoot = DeviceRoot::root();
        DeviceRoot::setRoot(m_folder.file("device"));
        // The seeding works on the root set just above, so the order matters. A true result means
        // failure.
        ASSERT_FALSE(DeviceRoot::seed());
        installBackupServices();
        // The observers capture this fixture, which is destroyed after each test, so TearDown must
        // remove them by their tokens.
        m_observer = NotificationCenter::defaultCenter().addObserver(ZPTessalineSetupBackupDoneNotification, [this](const Notification& note) {
            m_done = note.userInfo;
        });
        // The note is not checked for the task it belongs to, so the fixture relies on one backup
        // running at a time.
        m_finishedObserver = NotificationCenter::defaultCenter().addObserver(ZPPipelineTaskFinishedNotification, [this](const Notification& note) {
            m_finishedSuccess = note.userInfo.at(ZPPipelineUserInfoSuccess).boolValue();
        });
    }
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(m_observer);
        NotificationCenter::defaultCenter().removeObserver(m_finishedObserver);
        ZPBackupServices::setServices({});
        ::unsetenv("TESSALINE_SERVICE_ORIGIN");
        DeviceRoot::setRoot(m_previousRoot);
    }

    // Runs one backup against the origin; the message it announced.
    std::string backUp(const std::string& origin)
    {
        ::setenv("TESSALINE_SERVICE_ORIGIN", origin.c_str(), 1);
        // A test may call this many times. Without the reset, the wait below would be met at once
        // by the answers of the previous run.
        m_done.reset();
        m_finishedSuccess.reset();
        auto task = std::make_shared<ZPBackupTessalineSetupTask>(1234, kSources, kPackages);
        // Read before the task is queued, while it still has its initial status.
        EXPECT_EQ(task->status(), "Waiting for connection...");
        ZPPipelineManager::sharedManager().queueTask(task);
        // The announcement, the pipeline's note and the task's own end are separate events, so the
        // wait asks for all three and relies on no order between them.
        EXPECT_TRUE(runMainLoopUntil([&] { return m_done.has_value() && m_finishedSuccess.has_value() && task->isFinished(); }));
        // ASSERT cannot be used in a function that returns a value, so a missing announcement
        // leaves by this return, before the optional is read. The caller then sees an empty
        // message, which matches neither of the two fixed texts.
        if (!m_done)
            return {};
        EXPECT_EQ(m_done->at("title").stringValue(), "Tessaline Setup Backup");
        EXPECT_EQ(task->status(), m_done->at("message").stringValue());
        EXPECT_EQ(task->taskProgress(), 1.0);
        EXPECT_EQ(task->taskDescription(), "Saving the user setup...");
        EXPECT_TRUE(*m_finishedSuccess) << "the pipeline always sees the backup end as done";
        return m_done->at("message").stringValue();
    }

    TemporaryFolder m_folder;
    std::string m_previousRoot;
    // Empty means that nothing has been announced since the last reset, which is different from an
    // announcement with an empty dictionary.
    std::optional<Dictionary> m_done;
    std::optional<bool> m_finishedSuccess;
    NotificationCenter::Token m_observer = 0;
    NotificationCenter::Token m_finishedObserver = 0;
};

// One server answers all rows in turn, and the message shown tells how the answer was judged.
// Status 200 alone is not enough, as the rows with "Error" and with HTML pages show.
TEST_F(BackupUploadTest, OnlyASuccessfulAnswerCountsAsSaved)
{
    struct Row {
        int status;
        const char* body;
        const char* expected;
    };
    const Row rows[] = {
        { 200, "OK", ZPBackupTessalineSetupTask::kSuccessText },
        { 200, "Error", ZPBackupTessalineSetupTask::kErrorText },
        { 500, "<html><body>Internal Server Error</body></html>", ZPBackupTessalineSetupTask::kErrorText },
        { 404, "Not Found", ZPBackupTessalineSetupTask::kErrorText },
        // A page answering in the service's place: a captive portal, a parked domain.
        { 200, "\n<!DOCTYPE html><html><head><title>Parked</title></head><body>This domain is parked</body></html>", ZPBackupTessalineSetupTask::kErrorText },
        { 200, "<HTML><BODY>Sign in to the hotel network</BODY></HTML>", ZPBackupTessalineSetupTask::kErrorText },
    };
    LoopbackServer server;
    // The handler runs on a server thread. The answer it gives and the request it records are
    // shared with the test body under this lock.
    std::mutex mutex;
    int status = 200;
    std::string answer;
    std::string receivedBody;
    httplib::Headers receivedHeaders;
    server.Post("/tessalineapi/setup/savesetup.php", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        receivedBody = request.body;
        receivedHeaders = request.headers;
        response.status = status;
        response.set_content(answer, "text/html");
    });
    server.start();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
        {
            // The lock lives only in this inner block. Held across backUp(), it would block the
            // handler, and the backup would get no answer.
            std::lock_guard lock(mutex);
            status = row.status;
            answer = row.body;
            // Every row sends the same body, so one left over from the row before would hide an
            // upload that never arrived.
            receivedBody.clear();
        }
        EXPECT_EQ(backUp(server.origin()), row.expected);
        std::lock_guard lock(mutex);
        EXPECT_EQ(receivedBody, ZPBackupTessalineSetupTask::backupBody(1234, kSources, kPackages));
        // Yields an empty string for a header that was not sent, so the comparison fails with a
        // readable message and the end iterator is not dereferenced.
        auto header = [&](const char* name) { auto found = receivedHeaders.find(name); return found == receivedHeaders.end() ? std::string() : found->second; };
        EXPECT_EQ(header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(header("Content-Length"), std::to_string(receivedBody.size()));
        // A search limited to position 0 finds the text only at the start, so this tests a prefix
        // and leaves the rest of the agent free.
        EXPECT_EQ(header("User-Agent").rfind("Tessaline/", 0), 0u) << header("User-Agent");
    }

    // Read after the last row, whose upload was turned down, so the local copy does not depend on
    // the final answer from the service. A missing file becomes empty text, which is not JSON and
    // fails the next check.
    auto local = Json::parse(FileSystem::readFile(ZPBackupTessalineSetupTask::localBackupPath()).value_or(""));
    ASSERT_TRUE(local) << "the local copy is JSON";
    ASSERT_TRUE(local->isDictionary());
    EXPECT_EQ(local->dictionary()->size(), 2u);
    // Comparing the serialised text checks the values and their order together. The addresses are
    // stored as they are, without the encoding used for the upload.
    EXPECT_EQ(Json::serialize((*local)["sources"]), Json::serialize(Value(Array(kSources.begin(), kSources.end()))));
    EXPECT_EQ(Json::serialize((*local)["packages"]), Json::serialize(Value(Array(kPackages.begin(), kPackages.end()))));
}

TEST_F(BackupUploadTest, AnUnreachableServiceShowsTheTransportError)
{
    std::string origin;
    {
        // The server lives only for this block. What remains is a well-formed origin with a port
        // where nobody listens any more, so the connection itself fails and no HTTP answer exists.
        LoopbackServer server;
        server.start();
        origin = server.origin();
    }
    const std::string message = backUp(origin);
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message, ZPBackupTessalineSetupTask::kSuccessText);
    EXPECT_NE(message, ZPBackupTessalineSetupTask::kErrorText) << "the transport error's own text";
}

} // namespace
