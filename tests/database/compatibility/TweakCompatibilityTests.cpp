/*
 * Runs the compatibility manager against a loopback server and a temporary device root, from
 * download through the cache file to the statuses stored on packages. The server answers with
 * whatever status and body the fixture holds at that moment and counts the requests, so a test
 * steers a load by changing those fields first. Cache age is simulated by moving the file's times
 * back. The last test adds a package store and follows the list into its records.
 */
#include "database/compatibility/TweakCompatibilityManager.h"
#include "database/model/ZPRPackage.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/PropertyList.h"
#include "support/TemporaryFolder.h"
#include "support/DatabaseStore.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <tuple>
#include <future>
#include <sys/stat.h>
#include <thread>

using namespace tessaline;

namespace {
// Holds the awkward cases beside the plain ones: a version reported twice, a report without a
// version, an identifier listed twice and an entry without an identifier.
const char* kListJSON = R"({"packages":[
  {"id":"com.example.tweak","versions":[
     {"tweakVersion":"1.0","outcome":{"calculatedStatus":"Working"}},
     {"tweakVersion":"1.1","outcome":{"calculatedStatus":"Not working"}},
     {"tweakVersion":"1.3","outcome":{"calculatedStatus":"Likely working"}},
     {"tweakVersion":"1.4","outcome":{"calculatedStatus":"Working"}},
     {"tweakVersion":"1.4","outcome":{"calculatedStatus":"Not working"}},
     {"outcome":{"calculatedStatus":"Working"}}]},
  {"id":"com.example.tweak","versions":[{"tweakVersion":"1.2","outcome":{"calculatedStatus":"Working"}}]},
  {"versions":[{"tweakVersion":"9","outcome":{"calculatedStatus":"Working"}}]},
  {"id":"org.other","versions":[{"tweakVersion":"2.0","outcome":{"calculatedStatus":"Working"}}]}
]})";

class CompatibilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The group captures what stands between the last folder and ".json": a request for
        // /tweakCompatible/json/iOS/14.4.json leaves "14.4" in lastVersion.
        server.Get(R"(/tweakCompatible/json/iOS/(.+)\.json)", [this](const httplib::Request& request, httplib::Response& response) {
            ++requests;
            lastVersion = request.matches[1];
            response.status = status;
            response.set_content(body, "application/json");
        });
        server.start();

        DeviceRoot::setRoot(root.path().string());
        ASSERT_FALSE(DeviceRoot::seed());
        // Set after the server has started, since the origin includes the port it listens on.
        TessalinePersistentPreferences::sharedInstance().setObject("TweakCompatibilityListOrigin", server.origin() + "/");
    }
    void TearDown() override
    {
        // The handler uses the counters and strings declared after the server, which are destroyed
        // before it. Stopping it here keeps a late request from touching members that are gone.
        server.shutdown();
    }
    // Blocks until the manager reports back. The callback must come exactly once: without it the
    // wait never ends, and a second set_value would throw.
    void load(TweakCompatibilityManager& manager)
    {
        std::promise<void> done;
        manager.updateList([&] { done.set_value(); });
        done.get_future().get();
    }
    // Moves the cache file's access and modification times into the past. The file must exist, so
    // a load has to come first.
    void ageCache(int seconds)
    {
        const auto path = TweakCompatibilityManager::cachePath();
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    test::TemporaryFolder root;
    test::LoopbackServer server;
    std::atomic<int> requests = 0;
    std::atomic<int> status = 200;
    // A plain string, unlike the atomics above, so tests change it only between loads, when no
    // request is being answered.
    std::string body = kListJSON;
    std::string lastVersion;
};
} // namespace

TEST_F(CompatibilityTest, StatusesFollowTheListAndUnknownIsTwo)
{
    TweakCompatibilityManager manager;
    EXPECT_EQ(manager.compatibilityForBundle("com.example.tweak", "1.0"), 2); // nothing loaded yet
    load(manager);
    EXPECT_EQ(lastVersion, "14.4");
    // Expected statuses: 0 for "Working", 1 for "Not working", 2 for everything else, including
    // versions and identifiers the list does not have.
    struct Row { const char* identifier; const char* version; int status; };
    const Row rows[] = {
        { "com.example.tweak", "1.0", 0 },
        { "com.example.tweak", "1.1", 1 },
        { "com.example.tweak", "1.3", 2 }, // any other outcome
        { "com.example.tweak", "1.4", 1 }, // a later report of a version wins
        { "com.example.tweak", "1.2", 2 }, // the first entry of an identifier wins
        { "com.example.tweak", "1.5", 2 },
        { "org.other", "2.0", 0 },
        { "unknown", "1.0", 2 },
    };
    for (const auto& row : rows)
        EXPECT_EQ(manager.compatibilityForBundle(row.identifier, row.version), row.status) << row.identifier << " " << row.version;
}

TEST_F(CompatibilityTest, TheCacheIsUsedForNineHundredSeconds)
{
    {
        // The scope ends this manager, so the next one has no list in memory and must take it from
        // the file or the server.
        TweakCompatibilityManager manager;
        load(manager);
    }
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(PropertyList::readFile(TweakCompatibilityManager::cachePath()));

    // One second inside the limit of 900, so the count stays at one; 901 further down is one
    // second past it and brings the second request.
    ageCache(899);
    TweakCompatibilityManager fresh;
    load(fresh);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(fresh.compatibilityForBundle("com.example.tweak", "1.1"), 1);

    ageCache(901);
    TweakCompatibilityManager stale;
    load(stale);
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(stale.compatibilityForBundle("com.example.tweak", "1.1"), 1);
}

TEST_F(CompatibilityTest, AnErrorPageOrABrokenBodyKeepsThePreviousList)
{
    TweakCompatibilityManager manager;
    load(manager);
    const auto cached = FileSystem::readFile(TweakCompatibilityManager::cachePath());
    struct Row { int status; const char* body; };
    for (const Row row : { Row { 500, "<html>Internal error</html>" }, Row { 200, "<html>maintenance</html>" }, Row { 404, "{}" } }) {
        // Aged past 900 seconds in every round; a fresh cache would be used instead and the bad
        // answer never requested.
        ageCache(1000);
        status = row.status;
        body = row.body;
        load(manager);
        EXPECT_EQ(manager.compatibilityForBundle("com.example.tweak", "1.0"), 0) << row.body;
        // The file must keep its exact bytes, so a bad answer is not cached for the next start
        // either.
        EXPECT_EQ(FileSystem::readFile(TweakCompatibilityManager::cachePath()), cached) << row.body;
    }
}

// The one test of this program that uses the shared manager: its first use is the start.
TEST_F(CompatibilityTest, OneRequestPerStartAndEveryStoredStatusFollowsTheList)
{
    auto store = test::openDatabaseStore(root.file("default.store"));
    ASSERT_TRUE(store);
    ObjectStore::setDefaultStore(store);
    // Records written before the list arrived: judged unknown, and one already marked wrongly.
    ASSERT_FALSE(store->write([](WriteTransaction& transaction) {
        // After the list is applied, the stored 2, 1 and 2 should read 1, 0 and 2: one unknown
        // judged, one wrong mark corrected, one left alone.
        for (auto [identifier, version, status] : { std::tuple { "com.example.tweak", "1.1", 2 }, std::tuple { "org.other", "2.0", 1 },
                 std::tuple { "unknown", "1.0", 2 } }) {
            ZPRPackage package;
            package.identifier = identifier;
            package.version = version;
            package.name = identifier;
            package.tweakCompatibleStatus = status;
            transaction.add(package);
        }
    }));
    auto statusOf = [&](const char* identifier) {
        // Gives -1 both for a missing record and for one without a status, which no expected value
        // matches.
        auto package = store->objectForPrimaryKey<ZPRPackage>(Value(identifier));
        return package ? package->tweakCompatibleStatus.value_or(-1) : -1;
    };

    // Start-up creates the manager and then asks it to prepare: one download.
    TweakCompatibilityManager::sharedManager();
    TweakCompatibilityManager::prepare();
    for (int i = 0; i < 2400 && !TweakCompatibilityManager::sharedManager().loadingComplete(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(TweakCompatibilityManager::sharedManager().loadingComplete());
    // A second wait of up to 2400 * 25 ms, one minute, because the records may be updated only
    // after loading is reported complete.
    for (int i = 0; i < 2400 && statusOf("com.example.tweak") != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Leaves time for a surplus second request to reach the server before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(requests, 1) << "the list was requested more than once at start";

    EXPECT_EQ(statusOf("com.example.tweak"), 1);
    EXPECT_EQ(statusOf("org.other"), 0);
    EXPECT_EQ(statusOf("unknown"), 2);
    // The package lists' predicate now hides the one reported not working.
    std::vector<std::string> shown;
    for (const auto& value : store->objects("ZPRPackage", "tweakCompatibleStatus != 1").values("identifier"))
        shown.push_back(value.stringValue());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string> { "org.other", "unknown" }));

    // Applying an unchanged list writes nothing.
    EXPECT_EQ(TweakCompatibilityManager::applyToStoredPackages(), 0u);
    // The default store is shared by the whole program, so it is cleared before this test's folder
    // goes away.
    ObjectStore::setDefaultStore(nullptr);
}
