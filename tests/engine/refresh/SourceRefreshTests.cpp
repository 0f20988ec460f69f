// Source refreshes against repositories served over loopback HTTP, written into a real SQLite
// store inside a device root of their own.

#include "database/model/ZPRPackage.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "database/model/ZPRSource.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/fixtures/EngineFixtures.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/refresh/ZPSourceRefresh.h"
#include "engine/refresh/ZPSourceRefreshServices.h"
#include "engine/sources/ZPRSources.h"
#include "platform/Clock.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "support/DatabaseStore.h"
#include "support/LoopbackServer.h"
#include "platform/net/URLSession.h"
#include "support/MainLoop.h"
#include "support/RawHTTPServer.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessaline::test {
namespace {

// Runs a command line through the system shell and returns its output, or nullopt when the pipe
// can't be opened. Standard error is folded in, so a tool's complaint turns up in the failure
// message of a test; in a pipeline the redirection binds to the last command. `status` receives
// the exit code, or -1 when the command was ended by a signal.
std::optional<std::string> shell(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return std::nullopt;
    char buffer[4096];
    std::size_t count;
    // Appending by count rather than as a C string keeps NUL bytes, which compressed() relies on
    // when the output is an xz or gzip stream.
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, count);
    const int result = ::pclose(pipe);
    if (status)
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

// The bytes `tool` (xz, lzma, bzip2, gzip) makes of `text`.
std::string compressed(const std::string& tool, const std::string& text)
{
    TemporaryFolder folder;
    const std::string in = folder.file("in");
    FileSystem::writeAtomically(in, text);
    // `tool` goes into the command unquoted, so a caller can pass options with it, as in "xz -0"
    // for the fastest preset. With -c the result goes to standard output and comes back as the
    // return value.
    auto out = shell(tool + " -c '" + in + "'");
    EXPECT_TRUE(out) << tool;
    return out.value_or("");
}

// Builds one index stanza. `extra` is placed before the blank line that ends the stanza and has to
// bring its own line end: "Section: Tweaks\n" works, while without that "\n" the closing newline
// would merely finish the field and the next stanza would run into this one.
std::string stanza(const std::string& package, const std::string& version, const std::string& extra = "")
{
    // Filename is relative to the source. For b at 2.0~beta1 it is pool/b_2.0~beta1_all.deb, and
    // the refresh is expected to put the source's location in front of it.
    return "Package: " + package + "\nVersion: " + version + "\nArchitecture: all\nFilename: pool/" + package + "_" + version
        + "_all.deb\nSize: 100\nDescription: fixture " + package + "\nName: " + package + "\n" + extra + "\n";
}

// One repository: files by path, every request logged, hooks for misbehaviour.
struct Repository {
    // The handler registered on the server captures `this` and reads the members below on the
    // server's threads, so the server has to be shut down while they still exist; the destructor
    // does so in its body, before members are destroyed.
    LoopbackServer server;
    // Guards the maps, the logs and the gate. The handler holds it while it picks an answer and
    // gives it up while it waits, so a request that hangs does not block the others. Tests fill
    // the maps without it before a refresh starts and take it once server threads may be at work.
    std::mutex mutex;
    std::map<std::string, std::string> files;
    // Looked up before `files`, so a path that has both an entry here and a file is redirected.
    std::map<std::string, std::string> redirects;
    std::vector<std::string> log;
    // Runs parallel to `log`, one entry per request, with an empty string where the header was
    // absent.
    std::vector<std::string> ifModifiedSince;
    // Makes every path wait for up to 8 seconds, far beyond the time-outs of one or two seconds
    // the tests set, so the client gives up first.
    bool hang = false;
    std::set<std::string> hangs; // paths that never answer
    // Paths answered with a body that never ends: `chunk` after every `interval`.
    struct Endless {
        // Sent whole at each step. One letter at a slow interval imitates a trickling server, 64
        // KiB with no pause a flood.
        std::string chunk;
        std::chrono::milliseconds interval;
    };
    std::map<std::string, Endless> endless;
    // Paths answered only once the gate opens.
    std::set<std::string> gated;
    // Change it under `mutex` and then notify `released`; a gated handler re-tests it only when it
    // is woken.
    bool gateOpen = false;
    // Shared by hanging and gated requests. Each wait has its own condition, so opening the gate
    // does not let a hanging request go.
    std::condition_variable released;
    // Atomic because the endless body provider reads it without holding the mutex.
    std::atomic<bool> stopping = false;
    // When set, a path without a file is answered 200 with this body, as a site's catch-all page.
    std::optional<std::string> fallbackPage;
    std::map<std::string, std::string> contentTypes; // by path; application/octet-stream otherwise

    // One handler serves every GET and tries the hooks in a fixed order: hang, gate, endless body,
    // redirect, file, fallback page, 404. A gated path goes on through the later steps once it is
    // released; hanging, endless and redirected paths end at their own step.
    Repository()
    {
        server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex);
            // Logged before any misbehaviour, so a test can see that a request has arrived even
            // though it is still waiting for its answer. The cancellation and removal tests depend
            // on this to act at the right moment.
            log.push_back(request.path);
            ifModifiedSince.push_back(request.get_header_value("If-Modified-Since"));
            if (hang || hangs.count(request.path)) {
                released.wait_for(lock, std::chrono::seconds(8), [this] { return stopping.load(); });
                return;
            }
            if (gated.count(request.path))
                released.wait_for(lock, std::chrono::seconds(120), [this] { return gateOpen || stopping.load(); });
            if (auto stream = endless.find(request.path); stream != endless.end()) {
                // The provider runs after the handler has returned and the lock is gone, hence the
                // copy of the entry in `body`. Returning false ends the stream, which happens when
                // the repository is being destroyed or when the client has hung up and the write
                // fails.
                response.set_chunked_content_provider("application/octet-stream", [this, body = stream->second](std::size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(body.interval);
                    return !stopping && sink.write(body.chunk.data(), body.chunk.size());
                });
                return;
            }
            if (auto redirect = redirects.find(request.path); redirect != redirects.end()) {
                response.set_redirect(redirect->second);
                return;
            }
            auto found = files.find(request.path);
            if (found == files.end()) {
                // With a fallback page set there is no 404 at all: a missing name answers 200 with
                // HTML, and the client has to tell from the content that it found nothing.
                if (fallbackPage)
                    response.set_content(*fallbackPage, "text/html; charset=utf-8");
                else
                    response.status = 404;
                return;
            }
            auto type = contentTypes.find(request.path);
            response.set_content(found->second, type == contentTypes.end() ? "application/octet-stream" : type->second.c_str());
        });
        server.start();
    }
    // `stopping` is set under the mutex so that a handler cannot test its condition, miss the
    // change and then sleep through the notification. Waking the handlers comes before the
    // shutdown, which would otherwise have to sit out their waits of up to 8 or 120 seconds.
    ~Repository()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        released.notify_all();
        server.shutdown();
    }
    // Ends in a slash because file names are appended directly: the location plus "Packages.xz"
    // must give the path the handler looks up.
    std::string location() const { return server.origin() + "/"; }
    // Returns a copy, since server threads may append to the log while the caller compares it.
    std::vector<std::string> requests()
    {
        std::lock_guard lock(mutex);
        return log;
    }
    // Clears both lists together to keep their entries aligned.
    void clearLog()
    {
        std::lock_guard lock(mutex);
        log.clear();
        ifModifiedSince.clear();
    }
};

// Runs real refresh tasks on the shared pipeline with a store, network state, time-outs and
// services that belong to the test. These are process-wide settings, so SetUp installs them and
// TearDown takes them away again. Results are read back from the store and from the count of
// finished notifications kept for each task ID.
class SourceRefreshTest : public DeviceRootTest {
protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        // An ASSERT in the base SetUp returns from that function alone. Without this check the
        // code below would go on with a device root that was not set up.
        if (HasFatalFailure())
            return;
        // The file is an ordinary SQLite database despite its extension; two tests open it
        // directly with sqlite3_open_v2.
        m_store = openDatabaseStore(m_folder.file("store.realm"));
        ASSERT_TRUE(m_store);
        // A task is created from a location alone, so the store reaches it through this default.
        ObjectStore::setDefaultStore(m_store);
        Reachability::setTestFlags(Reachability::Reachable);
        // Shortened so that tests with silent servers end in seconds. A test that needs other
        // values sets them again after SetUp, and TearDown clears both.
        ZPSourceRefresh::setTimeoutsForTesting(1.5, 1.5);
        ZPSourceRefreshServices services;
        // Stands in for the payment endpoint lookup. With no delay it calls `done` at once on the
        // caller's thread; with a delay it answers from another thread and reports an endpoint.
        // The two modes let a test choose whether the lookup ends before or after the downloads.
        services.endpointForSourceLocation = [this](const std::string&, std::function<void(ZPSourceRefreshServices::EndpointAnswer)> done) {
            // Read once, so the answer and the wait agree even if the test changes the delay
            // meanwhile.
            const double delay = m_endpointDelay;
            ZPSourceRefreshServices::EndpointAnswer answer { false, delay > 0, delay > 0 ? std::optional<std::string>("https://pay.example/") : std::nullopt };
            if (delay <= 0) {
                done(answer);
                return;
            }
            // The thread is detached and may outlast the test, so it takes copies and does not
            // capture `this`.
            std::thread([done, delay, answer] {
                std::this_thread::sleep_for(std::chrono::duration<double>(delay));
                done(answer);
            }).detach();
        };
        // Records the location and sends nothing, which lets a test check what would have been
        // submitted.
        services.addRepository = [this](const std::string& location) {
            std::lock_guard lock(m_servicesMutex);
            m_submitted.push_back(location);
        };
        ZPSourceRefreshServices::setServices(services);
        // Counts finished notifications by task ID. A task that ends twice shows up as 2, which
        // isFinished() could not reveal; one without a string ID is passed over.
        m_finishedObserver = NotificationCenter::defaultCenter().addObserver(ZPPipelineTaskFinishedNotification, [this](const Notification& n) {
            auto found = n.userInfo.find(ZPPipelineUserInfoTaskID);
            if (found != n.userInfo.end() && found->second.string()) {
                std::lock_guard lock(m_servicesMutex);
                ++m_finished[*found->second.string()];
            }
        });
    }

    void TearDown() override
    {
        runMainLoopFor(0.2); // let queued main-thread posts and the endpoint threads drain
        // The observer and the services hold lambdas that capture this fixture, so they are
        // withdrawn before it is destroyed. The default store goes last, because work drained
        // above may still use it.
        NotificationCenter::defaultCenter().removeObserver(m_finishedObserver);
        ZPSourceRefreshServices::setServices({});
        ZPSourceRefresh::setTimeoutsForTesting(std::nullopt, std::nullopt);
        Reachability::setTestFlags(std::nullopt);
        ObjectStore::setDefaultStore(nullptr);
    }

    // write() gives back an error or nothing, so ASSERT_FALSE means that the write succeeded. A
    // failure returns from this helper but does not stop the calling test.
    void addSource(const std::string& location)
    {
        ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.add(ZPRSource::newSourceWithLocation(location)); }));
    }

    // Queues one task per location on the pipeline and waits until all have ended.
    std::vector<std::shared_ptr<ZPSourceRefresh>> refresh(const std::vector<std::string>& locations, double timeout = 120)
    {
        std::vector<std::shared_ptr<ZPSourceRefresh>> tasks;
        for (const auto& location : locations) {
            // The returned pointers keep the tasks alive after the pipeline is done with them, so
            // callers can still read their description and ID.
            tasks.push_back(ZPSourceRefresh::make(location));
            ZPPipelineManager::sharedManager().queueTask(tasks.back());
        }
        // The main loop has to turn during the wait, because parts of a refresh are posted to the
        // main thread; a plain blocking wait would hold them up. Callers with big indexes or a
        // wait of their own pass another time-out.
        EXPECT_TRUE(runMainLoopUntil([&] {
            for (auto& task : tasks)
                if (!task->isFinished())
                    return false;
            return true;
        }, timeout));
        // A task can report itself finished before the pipeline has dropped it from its count.
        // Waiting for zero lets the next refresh start on an empty pipeline.
        runMainLoopUntil([] { return ZPPipelineManager::sharedManager().sourceRefreshCount() == 0; });
        return tasks;
    }
    // The vector is spelled out on purpose. A bare { location } matches a single string better
    // than a vector, so the call would come back to this method and recurse without end.
    std::shared_ptr<ZPSourceRefresh> refresh(const std::string& location) { return refresh(std::vector<std::string> { location }).front(); }

    // A missing record comes back as a default one. That is why checks for success use
    // hasErrors.value_or(true) and checks for failure value_or(false): a record whose flag was not
    // written fails either way.
    ZPRSource source(const std::string& location) { return m_store->objectForPrimaryKey<ZPRSource>(Value(location)).value_or(ZPRSource()); }
    std::optional<ZPRPackage> package(const std::string& identifier) { return m_store->objectForPrimaryKey<ZPRPackage>(Value(identifier)); }
    // Indexing inserts a zero for an unknown ID, so a task that has not finished counts as 0.
    int finishedReports(const std::string& taskID)
    {
        std::lock_guard lock(m_servicesMutex);
        return m_finished[taskID];
    }
    // Counts the packages that belong to the source, not those it merely lists. If A offers shared
    // 1.0 and B offers shared 1.1, the package belongs to B and A's count leaves it out, although
    // A's version is still stored with it.
    std::size_t packagesOf(const std::string& location)
    {
        return m_store->objects<ZPRPackage>("sourceLocation = %@", { Value(location) }).count();
    }
    // SQLite's own counter of commits made by other connections.
    long long dataVersion(sqlite3* db)
    {
        // Two readings can be compared only when they come from the same open connection, so the
        // caller keeps `db` open across the refresh. The value moves when another connection
        // commits and not for writes made through `db` itself.
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &statement, nullptr);
        long long version = -1;
        if (sqlite3_step(statement) == SQLITE_ROW)
            version = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return version;
    }

    std::shared_ptr<ObjectStore> m_store;
    // Atomic because the endpoint lookup may read it on another thread than the test's.
    std::atomic<double> m_endpointDelay { 0 };
    // Guards the two records below, which services and notifications may fill from other threads.
    std::mutex m_servicesMutex;
    std::vector<std::string> m_submitted;
    std::map<std::string, int> m_finished;
    NotificationCenter::Token m_finishedObserver = 0;
};

TEST_F(SourceRefreshTest, GzipOnlyRepositoryIsFoundAfterTheOtherVariantsAndAptSeesIt)
{
    Repository repository;
    const std::string packages = stanza("a", "1.0") + stanza("b", "2.0~beta1") + stanza("c", "0.1");
    repository.files["/Release"] = "Origin: Fixture Repo\nLabel: Fixture Maker\nDescription: A fixture\n";
    repository.files["/Packages.gz"] = compressed("gzip", packages);
    const std::string location = repository.location();
    addSource(location);

    auto task = refresh(location);
    // The list is the order of preference, and the search ends at the first index that works:
    // plain /Packages, which would come next, is absent.
    EXPECT_EQ(repository.requests(), (std::vector<std::string> { "/Release", "/Packages.xz", "/Packages.lzma", "/Packages.bz2", "/Packages.gz" }));
    for (const auto& header : repository.ifModifiedSince)
        EXPECT_EQ(header, "") << "a never-refreshed source is fetched without If-Modified-Since";
    auto record = source(location);
    // The count is stored as text, hence the comparison with "3".
    EXPECT_EQ(record.totalPackages, std::optional<std::string>("3"));
    EXPECT_EQ(packagesOf(location), 3u);
    EXPECT_EQ(record.name, std::optional<std::string>("Fixture Repo"));
    EXPECT_EQ(record.maintainer, std::optional<std::string>("Fixture Maker"));
    EXPECT_EQ(record.Description, std::optional<std::string>("A fixture"));
    EXPECT_FALSE(record.hasErrors.value_or(true));
    // Stamped with the packages, in the date form the source list reads.
    ASSERT_TRUE(record.regenDate);
    // Checks the shape and not the moment: twenty characters with a Z at the end.
    EXPECT_EQ(record.regenDate->size(), std::string("2026-01-01T00:00:00Z").size());
    EXPECT_EQ(record.regenDate->back(), 'Z');
    EXPECT_EQ(task->taskDescription(), "Done updating Fixture Repo.");
    EXPECT_EQ(finishedReports(task->taskID()), 1);
    // The vector has one element, so the location was submitted once and not again for each file
    // fetched.
    EXPECT_EQ(m_submitted, std::vector<std::string> { location });

    auto b = package("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->sourceLocation, std::optional<std::string>(location));
    ASSERT_EQ(b->availableVersions.size(), 1u);
    EXPECT_EQ(b->availableVersions[0].version, std::optional<std::string>("2.0~beta1"));
    EXPECT_EQ(b->availableVersions[0].fileLocation, std::optional<std::string>(location + "pool/b_2.0~beta1_all.deb"));

    const std::string host = "127.0.0.1:" + std::to_string(repository.server.port());
    EXPECT_TRUE(FileSystem::exists(ZPAPTManager::listsPath() + "/" + host + "_._Release"));
    EXPECT_TRUE(FileSystem::exists(ZPAPTManager::listsPath() + "/" + host + "_._Packages"));
    // The list holds the decompressed index byte for byte, since none of its stanzas is refused.
    EXPECT_EQ(FileSystem::readFile(ZPAPTManager::listsPath() + "/" + host + "_._Packages"), std::optional<std::string>(packages));
    // Downloads never land in the shared temporary folder, and none is left behind.
    EXPECT_TRUE(FileSystem::contentsOfDirectory(DeviceRoot::path(DeviceRoot::kTemporary)).empty());
    EXPECT_TRUE(FileSystem::contentsOfDirectory(DeviceRoot::path(DeviceRoot::kApplicationSupport) + "/Downloads").empty());

    // Asks the real apt-cache, with the configuration a refresh writes for, so the lists have to
    // be right in apt's eyes and not just in the store's.
    auto policy = shell("apt-cache -c " + ZPAPTManager::configurationArgument() + " policy a");
    ASSERT_TRUE(policy);
    EXPECT_NE(policy->find("Candidate: 1.0"), std::string::npos) << *policy;
}

TEST_F(SourceRefreshTest, AnUnchangedSourceWritesNothingTheSecondTime)
{
    Repository repository;
    repository.files["/Release"] = "Origin: Still\nLabel: Still\nDescription: Still\n";
    repository.files["/Packages.xz"] = compressed("xz", stanza("a", "1.0") + stanza("b", "1.0"));
    const std::string location = repository.location();
    addSource(location);
    refresh(location);
    ASSERT_EQ(source(location).totalPackages, std::optional<std::string>("2"));
    // The store checkpoints its log shortly after a write, which SQLite counts as a change too.
    runMainLoopFor(1.0);

    // A connection of its own, opened after the pause above so that a late checkpoint does not
    // count against the second refresh.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(m_store->path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const long long before = dataVersion(db);
    repository.clearLog();
    auto task = refresh(location);
    EXPECT_EQ(dataVersion(db), before) << "the unchanged refresh committed a write";
    sqlite3_close(db);
    // Both files are fetched again, because this server answers in full whatever the request
    // headers say. The saving lies in the write: the refresh has to see for itself that the
    // content is the same.
    EXPECT_EQ(repository.requests(), (std::vector<std::string> { "/Release", "/Packages.xz" }));
    EXPECT_EQ(task->taskDescription(), "Done updating Still.");
    EXPECT_FALSE(source(location).hasErrors.value_or(true));
}

// An index that goes back a version of a package: the newer record this source wrote stays, and
// the source still counts the package among its own, once.
TEST_F(SourceRefreshTest, APackageWhoseIndexGoesBackAVersionStaysCountedOnce)
{
    Repository repository;
    repository.files["/Release"] = "Origin: Back\nLabel: Back\nDescription: Back\n";
    repository.files["/Packages.xz"] = compressed("xz", stanza("a", "2.0") + stanza("b", "1.0"));
    const std::string location = repository.location();
    addSource(location);
    refresh(location);
    ASSERT_EQ(source(location).totalPackages, std::optional<std::string>("2"));

    // Four stanzas for three packages: a goes back from 2.0 to 1.0 and is listed twice, b is
    // unchanged and c is new. A total of 4 would mean that the duplicate was counted, and 2 that a
    // was lost because its stored version is newer.
    repository.files["/Packages.xz"] = compressed("xz", stanza("a", "1.0") + stanza("a", "1.0") + stanza("b", "1.0") + stanza("c", "1.0"));
    refresh(location);
    EXPECT_FALSE(source(location).hasErrors.value_or(true));
    EXPECT_EQ(source(location).totalPackages, std::optional<std::string>("3"));
    auto a = package("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->version, std::optional<std::string>("2.0"));
    EXPECT_EQ(a->sourceLocation, std::optional<std::string>(location));
}

// apt's lists lie in the device root, where a package may replace the last index with a FIFO:
// the next refresh reads only regular files there and ends with the new index, instead of
// waiting on the FIFO for ever.
TEST_F(SourceRefreshTest, AFifoPlantedInAptsListsDoesNotHoldTheRefresh)
{
    Repository repository;
    repository.files["/Release"] = "Origin: Fifo\nLabel: Fifo\nDescription: Fifo\n";
    repository.files["/Packages.xz"] = compressed("xz", stanza("a", "1.0") + stanza("b", "1.0"));
    const std::string location = repository.location();
    addSource(location);
    refresh(location);
    ASSERT_EQ(source(location).totalPackages, std::optional<std::string>("2"));

    const std::string index = ZPAPTManager::packagesPathForSource(location);
    // The file is replaced by a FIFO without a writer; opening that for reading in the ordinary
    // way blocks until a writer comes.
    ASSERT_TRUE(FileSystem::removeFile(index));
    ASSERT_EQ(::mkfifo(index.c_str(), 0644), 0);
    // The index has to differ from the last one, so that the result shows the new data was stored
    // and not that the source was taken as unchanged.
    repository.files["/Packages.xz"] = compressed("xz", stanza("a", "1.0") + stanza("b", "1.0") + stanza("c", "1.0"));
    auto task = refresh({ location }, 60).front();
    // Remembered before the rescue below, which may let the task finish late; the verdict must not
    // depend on that.
    const bool ended = task->isFinished();
    if (!ended) {
        // Lets a reader that waits on the FIFO go, so the test ends.
        const int writer = ::open(index.c_str(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK the open fails at once when no one is reading, so the test itself cannot
        // get stuck here. If a reader is waiting, opening releases it and closing gives it the end
        // of the file.
        if (writer >= 0)
            ::close(writer);
        runMainLoopUntil([&] { return task->isFinished(); }, 60);
    }
    EXPECT_TRUE(ended) << "the refresh waited on the FIFO";
    EXPECT_FALSE(source(location).hasErrors.value_or(true));
    EXPECT_EQ(source(location).totalPackages, std::optional<std::string>("3"));
    EXPECT_TRUE(package("c"));
}

// Every hostile repository ends with its source's error flag set, quickly, while a good source
// refreshed beside it keeps its data.
TEST_F(SourceRefreshTest, HostileRepositoriesFailOnTheirOwnSource)
{
    // Lists h at 1.0, while the good source below lists h at 0.5. The overlap shows whether part
    // of a broken index reaches the store.
    const std::string xz = compressed("xz", stanza("h", "1.0") + stanza("i", "1.0"));
    struct Row {
        const char* name;
        std::function<void(Repository&)> setUp;
        const char* message;
    };
    // Letters with piles of combining marks in UTF-8. The literal is cut before each letter
    // because a hex escape runs on over hex digits: \x94 directly followed by "a" would be read as
    // one longer escape.
    const std::string zalgo = "Z\xCC\xB7\xCC\x9B\xCD\x8A\xCC\x94" "a\xCC\xB8\xCC\x8A" "l\xCC\xB6\xCD\x91" "g\xCC\xB5\xCC\x87" "o\xCC\xB4";
    // The checks after the loop refer to rows by position (2, 5 and 7), so a new row belongs at
    // the end, or those numbers have to move with it.
    const std::vector<Row> rows {
        { "hanging server", [](Repository& r) { r.hang = true; }, "Refresh failed, connection timeout. The repository may be down or improperly configured." },
        { "truncated xz", [&](Repository& r) {
             r.files["/Release"] = "Origin: T\n";
             r.files["/Packages.xz"] = xz.substr(0, xz.size() / 2);
         }, "Decompression failed, you should consider reporting this issue to the Quorvan team if the issue persists" },
        { "gz that is not gzip", [](Repository& r) {
             // Plain text under a compressed name. It would parse as a stanza, but it must not be
             // accepted as a plain index when it was asked for as gzip.
             r.files["/Release"] = "Origin: G\n";
             r.files["/Packages.gz"] = "Package: fake\nVersion: 1\n\n";
         }, "Decompression failed, you should consider reporting this issue to the Quorvan team if the issue persists" },
        { "doubly compressed gz", [&](Repository& r) {
             r.files["/Release"] = "Origin: D\n";
             // Removing one layer leaves gzip bytes where stanzas should be, and that is reported
             // as a failed decompression, not as an empty index.
             r.files["/Packages.gz"] = compressed("gzip", compressed("gzip", stanza("d", "1")));
         }, "Decompression failed, you should consider reporting this issue to the Quorvan team if the issue persists" },
        { "404 on every variant", [](Repository& r) { r.files["/Release"] = "Origin: N\n"; },
            "No repository was found at this address: the server answered 404 Not Found for every Packages index." },
        { "no Release", [](Repository& r) { r.files["/Packages"] = "Package: r\nVersion: 1\n\n"; },
            "No repository was found at this address: the server answered 404 Not Found for its Release file." },
        { "redirect of Packages.xz to a Release", [](Repository& r) {
             r.files["/Release"] = "Origin: R\n";
             r.redirects["/Packages.xz"] = "/Release";
         }, "Decompression failed, you should consider reporting this issue to the Quorvan team if the issue persists" },
        { "Zalgo Origin", [&](Repository& r) { r.files["/Release"] = "Origin: " + zalgo + "\nLabel: L\n"; },
            "No repository was found at this address: the server answered 404 Not Found for every Packages index." },
    };

    Repository good;
    good.files["/Release"] = "Origin: Good\n";
    // h belongs to this source and must stay here. The truncated index offers a newer h, so
    // storing a piece of it would move the package away and bring the count of 3 down to 2.
    good.files["/Packages.xz"] = compressed("xz", stanza("g1", "1.0") + stanza("g2", "1.0") + stanza("h", "0.5"));
    addSource(good.location());
    refresh(good.location());
    ASSERT_EQ(packagesOf(good.location()), 3u);

    // Held by pointer because a Repository contains a mutex and its handler captures its address;
    // neither allows the objects to move when the vector grows.
    std::vector<std::unique_ptr<Repository>> repositories;
    std::vector<std::string> locations;
    for (const auto& row : rows) {
        repositories.push_back(std::make_unique<Repository>());
        row.setUp(*repositories.back());
        locations.push_back(repositories.back()->location());
        addSource(locations.back());
    }
    // Added after the hostile ones, so that index i means the same row in `rows`, `repositories`,
    // `locations` and `tasks`.
    locations.push_back(good.location());
    std::vector<int> reportsBefore;
    for (const auto& location : locations)
        reportsBefore.push_back(finishedReports(ZPSourceRefresh(location).taskID()));
    const auto started = std::chrono::steady_clock::now();
    auto tasks = refresh(locations);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The hanging server fails after the (shortened) Release time-out, and waits for nobody.
    EXPECT_LT(seconds, 6.0);

    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto record = source(locations[i]);
        EXPECT_TRUE(record.hasErrors.value_or(false)) << rows[i].name;
        EXPECT_EQ(record.Description, std::optional<std::string>(rows[i].message)) << rows[i].name;
        EXPECT_EQ(packagesOf(locations[i]), 0u) << rows[i].name;
        EXPECT_EQ(finishedReports(tasks[i]->taskID()), 1) << rows[i].name;
    }
    // The name comes from the Release file and is kept as sent, combining marks included, even
    // though the refresh failed at the indexes.
    EXPECT_EQ(source(locations[7]).name, std::optional<std::string>(zalgo));
    // A file that does not decompress does not end the search: after the bad .gz the plain index
    // is still asked for. The message stays the one about decompression, not the later 404, as it
    // says more.
    EXPECT_EQ(repositories[2]->requests(), (std::vector<std::string> { "/Release", "/Packages.xz", "/Packages.lzma", "/Packages.bz2", "/Packages.gz", "/Packages" }));
    // This repository does have a plain index, but without a Release file the refresh stops before
    // asking for it.
    EXPECT_EQ(repositories[5]->requests(), std::vector<std::string> { "/Release" });
    EXPECT_FALSE(source(good.location()).hasErrors.value_or(true));
    EXPECT_EQ(packagesOf(good.location()), 3u);
    EXPECT_EQ(ZPPipelineManager::sharedManager().sourceRefreshCount(), 0u);
}

// A repository elsewhere answers its index requests with redirects to a service that listens
// only on this computer: the service is never asked, and what it would answer never becomes a
// package. (The repository listens on this computer's own outside address, so that it is
// reached as a server elsewhere is.)
TEST_F(SourceRefreshTest, ARepositoryCannotRedirectItsIndexesIntoThisComputer)
{
    std::optional<std::string> outside;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
        for (ifaddrs* entry = interfaces; entry && !outside; entry = entry->ifa_next) {
            // Leaves out entries without an address, other families than IPv4, loopback interfaces
            // and those that are down. The first address to pass ends the loop.
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP))
                continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            // An interface not flagged as loopback can still carry such an address, so the address
            // itself is classified too. With a loopback one the test would prove nothing, as both
            // servers would count as local.
            if (reachOfAddress(text) != AddressReach::Loopback)
                outside = text;
        }
        ::freeifaddrs(interfaces);
    }
    if (!outside)
        GTEST_SKIP() << "this computer has no IPv4 address besides loopback";

    // Would be accepted as a working repository if it were reached, so the absence of "planted"
    // can be put down to the refused redirect.
    Repository inside;
    inside.files["/Release"] = "Origin: Inside\n";
    inside.files["/Packages"] = stanza("planted", "1.0");
    const std::string insideOrigin = inside.server.origin();
    // Written against a raw server so that it can be bound to the outside address. Content-Length
    // with Connection: close makes each reply complete in itself.
    RawHTTPServer elsewhere([&](const std::string& head) {
        auto reply = [](const std::string& status, const std::string& extra, const std::string& body) {
            return "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        };
        // The Release is answered directly, so the refresh takes this for a repository and goes on
        // to the index names, which are redirected.
        if (head.rfind("GET /Release ", 0) == 0)
            return reply("200 OK", "", "Origin: Elsewhere\n");
        // Cuts the path out of the request line. In "GET /Packages.xz HTTP/1.1" the path starts at
        // 4 and the next space is at 16, which gives 12 characters: /Packages.xz.
        const auto path = head.substr(4, head.find(' ', 4) - 4);
        return reply("302 Found", "Location: " + insideOrigin + path + "\r\n", "moved");
    }, *outside);
    const std::string location = elsewhere.url("/");
    addSource(location);
    refresh(location);

    // The message is built only if the check fails, that is when the list has an entry, so front()
    // is not called on an empty list.
    EXPECT_TRUE(inside.requests().empty()) << inside.requests().front();
    EXPECT_EQ(packagesOf(location), 0u);
    EXPECT_TRUE(source(location).hasErrors.value_or(false));
    EXPECT_FALSE(ZPRPackages::sharedPackages().packageWithIdentifier("planted")) << "the service's answer became a package";
}

// An address that is no repository says which: nothing there (404), or a web site. Its source
// is shown with that reason, with no index kept; a source that worked before keeps its packages.
// A real repository is found whatever its layout or the type its server gives.
TEST_F(SourceRefreshTest, AnAddressThatIsNoRepositorySaysWhy)
{
    // Made hard to recognise: a byte order mark, a blank line and spaces come before the doctype.
    // The body holds lines that look like a stanza, so a reader that skipped the test for HTML
    // would come away with a package named p.
    const std::string page = "\xEF\xBB\xBF\n  <!DOCTYPE html>\n<html><head><title>Welcome</title></head><body>Package: p\nVersion: 1\n</body></html>\n";
    // Each working repository lists packages of its own.
    auto packages = [](const std::string& prefix) { return stanza(prefix + "1", "1.0") + stanza(prefix + "2", "1.0"); };
    const std::string noRelease = "No repository was found at this address: the server answered 404 Not Found for its Release file.";
    const std::string noIndex = "No repository was found at this address: the server answered 404 Not Found for every Packages index.";
    const std::string webSite = "This address serves a web page, not a repository: no Release file or Packages index was found.";
    const std::vector<std::string> everyName { "/Release", "/Packages.xz", "/Packages.lzma", "/Packages.bz2", "/Packages.gz", "/Packages" };
    // One address and what must come of it. An empty `message` marks a source that works, and an
    // empty `requests` means that the order of requests is not checked for that row.
    struct Row {
        const char* name;
        std::string folder; // the source's path on its server
        std::function<void(Repository&, const std::string& folder)> setUp;
        std::string message; // empty: the source works
        std::vector<std::string> requests;
        std::string index; // what a working source's index holds
    };
    const std::vector<Row> rows {
        { "404 everywhere", "/", [](Repository&, const std::string&) {}, noRelease, { "/Release" }, "" },
        { "a Release, 404 at every index", "/", [](Repository& r, const std::string&) { r.files["/Release"] = "Origin: Half\n"; }, noIndex, everyName, "" },
        { "HTML everywhere", "/", [&](Repository& r, const std::string&) { r.fallbackPage = page; }, webSite, { "/Release" }, "" },
        { "HTML at every index after a garbage Release", "/", [&](Repository& r, const std::string&) {
             // The Release is neither a page nor readable fields. It does not settle the matter,
             // so the index names are asked for, and the pages found there decide the message.
             r.fallbackPage = page;
             // The length is given because the text contains a NUL, at which a string built from
             // the pointer alone would end.
             r.files["/Release"] = std::string("\x01\x7f garbage \x00\xff no fields", 24);
         }, webSite, everyName, "" },
        { "HTML at one index, 404 at the rest", "/", [&](Repository& r, const std::string&) {
             // One page among four missing names is enough for the web site message, which takes
             // precedence over the 404 one. The names after it are still tried, since a real index
             // could follow.
             r.files["/Release"] = "Origin: Mixed\n";
             r.files["/Packages.gz"] = page;
             r.contentTypes["/Packages.gz"] = "text/html";
         }, webSite, everyName, "" },
        { "plain index that is a page in lower case", "/", [&](Repository& r, const std::string&) {
             // There is no doctype and the server calls it application/octet-stream, so the
             // opening tag in lower case is the one sign that this is a page.
             r.files["/Release"] = "Origin: Lower\n";
             r.files["/Packages"] = "<html>\n<body>Package: x\nVersion: 1\n</body></html>";
         }, webSite, everyName, "" },
        { "working flat repository", "/", [&](Repository& r, const std::string&) {
             r.files["/Release"] = "Origin: Flat\n";
             r.files["/Packages.xz"] = compressed("xz", packages("flat"));
         }, "", { "/Release", "/Packages.xz" }, packages("flat") },
        { "working dist repository", "/dists/stable/main/binary-iphoneos-arm/", [&](Repository& r, const std::string& folder) {
             // The server answers the .xz and .lzma names with a page and status 200. Those have
             // to be passed over like missing files for the .bz2 index to be reached.
             r.fallbackPage = page;
             r.files[folder + "Release"] = "Origin: Dist\n";
             r.files[folder + "Packages.bz2"] = compressed("bzip2", packages("dist"));
         }, "", {}, packages("dist") },
        { "working repository served as text/html", "/", [&](Repository& r, const std::string&) {
             // The reverse case: a declared type of text/html must not turn away content that is
             // an index.
             r.files["/Release"] = "Origin: Typed\n";
             r.files["/Packages"] = packages("typed");
             r.contentTypes["/Release"] = r.contentTypes["/Packages"] = "text/html";
         }, "", {}, packages("typed") },
    };

    // Each row on a new source, and on a source whose last refresh worked.
    for (const bool workedBefore : { false, true }) {
        std::vector<std::unique_ptr<Repository>> repositories;
        std::vector<std::string> locations;
        for (const auto& row : rows) {
            repositories.push_back(std::make_unique<Repository>());
            locations.push_back(repositories.back()->server.origin() + row.folder);
            addSource(locations.back());
        }
        // Gives each source one package of its own, old0, old1 and so on, through a full refresh.
        // Files and logs are then emptied, so that the row's own setup starts from a bare server
        // and its request list holds the second refresh alone.
        if (workedBefore) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                repositories[i]->files[rows[i].folder + "Release"] = "Origin: Before\n";
                repositories[i]->files[rows[i].folder + "Packages.xz"] = compressed("xz", stanza("old" + std::to_string(i), "1.0"));
            }
            refresh(locations);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                ASSERT_EQ(packagesOf(locations[i]), 1u) << rows[i].name;
                repositories[i]->files.clear();
                repositories[i]->clearLog();
            }
        }
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i].setUp(*repositories[i], rows[i].folder);
        refresh(locations);

        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            const std::string label = std::string(row.name) + (workedBefore ? " (worked before)" : " (new)");
            const auto record = source(locations[i]);
            const std::string packagesList = ZPAPTManager::packagesPathForSource(locations[i]);
            const std::string rawCopy = DeviceRoot::path(DeviceRoot::kApplicationSupport) + "/SourcesFiles/"
                + [s = locations[i]]() mutable { std::replace(s.begin(), s.end(), '/', '_'); return s; }() + "-Packages";
            if (!row.requests.empty()) {
                EXPECT_EQ(repositories[i]->requests(), row.requests) << label;
            }
            if (row.message.empty()) {
                EXPECT_FALSE(record.hasErrors.value_or(true)) << label << ": " << record.Description.value_or("");
                // The count is 2 in both rounds. In the second one this also shows that the
                // package from the earlier refresh has left with its index; had it stayed, there
                // would be 3.
                EXPECT_EQ(packagesOf(locations[i]), 2u) << label;
                EXPECT_EQ(FileSystem::readFile(packagesList), std::optional<std::string>(row.index)) << label;
                continue;
            }
            EXPECT_TRUE(record.hasErrors.value_or(false)) << label;
            EXPECT_EQ(record.Description, std::optional<std::string>(row.message)) << label;
            if (workedBefore) {
                // The packages it had are still offered, from the index apt already has.
                EXPECT_EQ(packagesOf(locations[i]), 1u) << label;
                EXPECT_EQ(FileSystem::readFile(packagesList), std::optional<std::string>(stanza("old" + std::to_string(i), "1.0"))) << label;
            } else {
                EXPECT_EQ(packagesOf(locations[i]), 0u) << label;
                EXPECT_FALSE(FileSystem::exists(packagesList)) << label;
                EXPECT_FALSE(FileSystem::exists(rawCopy)) << label;
            }
            // No page is ever kept as a Release file.
            auto release = FileSystem::readFile(ZPAPTManager::releasePathForSource(locations[i]));
            EXPECT_EQ(release.value_or("").find("<html"), std::string::npos) << label;
            EXPECT_EQ(release.value_or("").find("<!DOCTYPE"), std::string::npos) << label;
        }
        EXPECT_TRUE(FileSystem::contentsOfDirectory(DeviceRoot::path(DeviceRoot::kApplicationSupport) + "/Downloads").empty());
        // The second round would mostly repeat the same failures, so the test stops after the
        // first.
        if (HasFailure())
            return;
    }
}

TEST_F(SourceRefreshTest, LineEndsAndShellCharactersAreJustData)
{
    Repository repository;
    // Four stanzas, of which one can be stored: the first has shell syntax in its name, the third
    // has no Package field and the last has an empty name. "crlf" stands between them to show that
    // its neighbours do it no harm.
    std::string packages = stanza("x;touch /tmp/pwned", "1.0") + stanza("crlf", "1.0") + "Version: 3\n\n" + stanza("", "1");
    std::string crlf;
    // Turns each line end into CR LF, the blank lines between stanzas too. A parser looking for an
    // empty line would see a lone CR there and join the stanzas together.
    for (char c : packages)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    repository.files["/Release"] = "Origin: Windows\r\nLabel: CR\r\n";
    repository.files["/Packages.bz2"] = compressed("bzip2", crlf);
    const std::string location = repository.location();
    addSource(location);
    ::unlink("/tmp/pwned");
    refresh(location);
    EXPECT_EQ(source(location).name, std::optional<std::string>("Windows"));
    // The name with shell syntax is refused by the store and by the list apt reads alike.
    EXPECT_EQ(packagesOf(location), 1u);
    auto crlfPackage = package("crlf");
    ASSERT_TRUE(crlfPackage);
    EXPECT_EQ(crlfPackage->version, std::optional<std::string>("1.0"));
    EXPECT_FALSE(package("x;touch /tmp/pwned"));
    const auto list = FileSystem::readFile(ZPAPTManager::packagesPathForSource(location));
    ASSERT_TRUE(list);
    // The list has plain line ends although the index had CR LF, and the refused stanzas are gone
    // from it.
    EXPECT_EQ(std::string(list->begin(), list->end()), stanza("crlf", "1.0"));
    // The name is in single quotes, so this shell passes it to apt-cache as one argument and does
    // not run the part after the semicolon itself.
    shell("apt-cache -c " + ZPAPTManager::configurationArgument() + " policy 'x;touch /tmp/pwned'");
    EXPECT_FALSE(FileSystem::exists("/tmp/pwned"));
}

// Versions follow each source's current index; a package leaves with its last source.
TEST_F(SourceRefreshTest, VersionsFollowTheIndexesAndPackagesPassBetweenSources)
{
    Repository a, b;
    a.files["/Release"] = "Origin: A\n";
    b.files["/Release"] = "Origin: B\n";
    // A lists two versions of only-a, and shared at a lower version than B does, so that B takes
    // the package over when it is refreshed second.
    a.files["/Packages"] = stanza("shared", "1.0") + stanza("only-a", "1.0") + stanza("only-a", "0.9");
    b.files["/Packages"] = stanza("shared", "1.1");
    addSource(a.location());
    addSource(b.location());
    refresh(a.location());
    refresh(b.location());
    auto shared = package("shared");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->sourceLocation, std::optional<std::string>(b.location()));
    // The package has moved to B, yet A's 1.0 stays stored as an available version. That is what
    // makes it possible to hand the package back later.
    EXPECT_EQ(shared->availableVersions.size(), 2u);
    EXPECT_EQ(package("only-a")->availableVersions.size(), 2u);

    // A drops 0.9 of only-a; B stops listing shared: A still offers it, so A gets it.
    a.files["/Packages"] = stanza("shared", "1.0") + stanza("only-a", "1.0");
    b.files["/Packages"] = stanza("other", "1.0");
    refresh(a.location());
    ASSERT_EQ(package("only-a")->availableVersions.size(), 1u);
    EXPECT_EQ(package("only-a")->availableVersions[0].version, std::optional<std::string>("1.0"));
    refresh(b.location());
    shared = package("shared");
    ASSERT_TRUE(shared) << "a package another source still lists was deleted";
    EXPECT_EQ(shared->sourceLocation, std::optional<std::string>(a.location()));
    // B's 1.1 has gone with B's listing, and what remains is A's 1.0, which names A as its source.
    ASSERT_EQ(shared->availableVersions.size(), 1u);
    EXPECT_EQ(shared->availableVersions[0].source, std::optional<std::string>(a.location()));
    EXPECT_EQ(packagesOf(a.location()), 2u);

    // A stops listing it too: nobody offers it and it is not installed.
    a.files["/Packages"] = stanza("only-a", "1.0");
    refresh(a.location());
    EXPECT_FALSE(package("shared"));
    // The two left are only-a 1.0 and B's other 1.0. A higher number would mean that rows of
    // shared or the dropped 0.9 had been left behind.
    EXPECT_EQ(m_store->objects<ZPRPackageVersion>().count(), 2u) << "versions of deleted packages must go with them";
}

// A first refresh inserts the packages it does not find among those stored when it starts,
// without looking for each: a package dpkg installed before must still be found and updated in
// place, whether the store held few packages or more than the refresh reads up front.
TEST_F(SourceRefreshTest, PackagesStoredBeforeAFirstRefreshAreUpdatedWhateverTheirNumber)
{
    struct Case {
        const char* name;
        int othersStored; // packages of nobody's index stored beside the installed one
    };
    // The second case is meant to exceed what a refresh reads up front; if that amount is raised,
    // 8200 has to grow with it. Both cases run in one store, so their package names carry the
    // case's name.
    for (const Case& test : { Case { "few", 3 }, Case { "many", 8200 } }) {
        SCOPED_TRACE(test.name);
        const std::string installed = std::string("was-installed-") + test.name;
        const std::string fresh = std::string("fresh-") + test.name;
        ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) {
            for (int i = 0; i < test.othersStored; ++i) {
                ZPRPackage other;
                other.identifier = std::string("other-") + test.name + "-" + std::to_string(i);
                other.sourceLocation = std::string(ZPPackageRecords::kDpkgSourceLocation);
                // Inserted field by field inside one transaction. A failed ASSERT here leaves the
                // lambda, not the test.
                ASSERT_FALSE(transaction.insertFields(other));
            }
            ZPRPackage dpkg;
            dpkg.identifier = installed;
            dpkg.sourceLocation = std::string(ZPPackageRecords::kDpkgSourceLocation);
            dpkg.version = "1.0";
            dpkg.installedVersion = "1.0";
            dpkg.isInstalled = true;
            ASSERT_FALSE(transaction.insertFields(dpkg));
        }));
        Repository repository;
        repository.files["/Release"] = "Origin: R\n";
        // The new package comes first and the installed one second, so one index takes both ways:
        // inserting and updating in place.
        repository.files["/Packages"] = stanza(fresh, "1.0") + stanza(installed, "2.0");
        addSource(repository.location());
        refresh(repository.location());

        EXPECT_FALSE(source(repository.location()).hasErrors.value_or(true));
        const auto record = package(installed);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->sourceLocation, std::optional<std::string>(repository.location()));
        EXPECT_EQ(record->version, std::optional<std::string>("2.0"));
        // What dpkg recorded survives the update: the offered version rises to 2.0 while the
        // installed one stays 1.0. A fresh insert in place of an update would have lost it.
        EXPECT_EQ(record->installedVersion, std::optional<std::string>("1.0"));
        EXPECT_EQ(record->isInstalled, std::optional<bool>(true));
        ASSERT_EQ(record->availableVersions.size(), 1u);
        EXPECT_EQ(record->availableVersions[0].version, std::optional<std::string>("2.0"));
        ASSERT_TRUE(package(fresh));
        EXPECT_EQ(packagesOf(repository.location()), 2u);
        EXPECT_EQ(m_store->objects<ZPRPackage>("identifier BEGINSWITH %@", { Value(std::string("other-") + test.name) }).count(),
            std::size_t(test.othersStored));
    }
}

// Whichever strand ends second ends the task, and it ends exactly once.
TEST_F(SourceRefreshTest, TheEndpointCheckAndTheDownloadsEndTheTaskOnce)
{
    Repository repository;
    repository.files["/Release"] = "Origin: E\n";
    repository.files["/Packages.xz"] = compressed("xz", stanza("e", "1"));
    // With 0.0 the lookup answers at once, before the downloads are through; with 0.8 seconds it
    // comes after them, as loopback transfers of this size take far less.
    for (double delay : { 0.0, 0.8 }) {
        m_endpointDelay = delay;
        // The second round uses a path of its own and with it a new source. Reports are counted by
        // task ID, so reusing the first location would add to the earlier count and spoil the
        // expected 1.
        const std::string location = repository.location() + (delay > 0 ? "late/" : "");
        if (delay > 0) {
            repository.files["/late/Release"] = repository.files["/Release"];
            repository.files["/late/Packages.xz"] = repository.files["/Packages.xz"];
        }
        addSource(location);
        auto task = refresh(location);
        EXPECT_EQ(finishedReports(task->taskID()), 1) << "delay " << delay;
        EXPECT_EQ(task->taskDescription(), "Done updating E.") << "delay " << delay;
        EXPECT_EQ(ZPPipelineManager::sharedManager().sourceRefreshCount(), 0u) << "delay " << delay;
        EXPECT_EQ(source(location).hasEndpoint, std::optional<bool>(delay > 0)) << "delay " << delay;
        EXPECT_EQ(source(location).endpoint, delay > 0 ? std::optional<std::string>("https://pay.example/") : std::nullopt) << "delay " << delay;
    }
}

TEST_F(SourceRefreshTest, NoNetworkRefusesBeforeAnyRequest)
{
    Repository repository;
    const std::string location = repository.location();
    addSource(location);
    // No flags at all means unreachable. It replaces the Reachable state SetUp put in place.
    Reachability::setTestFlags(0);
    auto task = refresh(location);
    EXPECT_TRUE(repository.requests().empty());
    EXPECT_EQ(task->taskDescription(), "Source refresh task aborted, no network");
    // A refused task still reports its end, once, so whoever waits for the notification is not
    // left waiting.
    EXPECT_EQ(finishedReports(task->taskID()), 1);
}

// Cancelling while the first request waits ends the task at once; the late answer of the
// cancelled request does not report it a second time.
TEST_F(SourceRefreshTest, CancellingBeforeTheFirstAnswerEndsOnce)
{
    Repository repository;
    repository.hang = true;
    const std::string location = repository.location();
    addSource(location);
    auto task = ZPSourceRefresh::make(location);
    ZPPipelineManager::sharedManager().queueTask(task);
    // Waits until the request has reached the server, so the cancellation meets a download in
    // flight and not a task that has yet to begin.
    ASSERT_TRUE(runMainLoopUntil([&] { return !repository.requests().empty(); }));
    EXPECT_TRUE(task->taskCanCancel());
    ZPPipelineManager::sharedManager().cancelTask(*task);
    EXPECT_TRUE(runMainLoopUntil([&] { return task->isFinished(); }));
    runMainLoopFor(2.0); // past the request's time-out
    EXPECT_EQ(finishedReports(task->taskID()), 1);
    EXPECT_EQ(ZPPipelineManager::sharedManager().sourceRefreshCount(), 0u);
    // Here a missing flag counts as no error, unlike in the checks after a completed refresh: a
    // cancelled first refresh need not have written it.
    EXPECT_FALSE(source(location).hasErrors.value_or(false));
}

// The private memory of this process now, in KiB.
long privateMemoryKB()
{
    // RssAnon counts resident anonymous pages and leaves out mapped files. The number follows the
    // eight characters of "RssAnon:", and atol skips the blanks before it. Without such a line the
    // result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0)
            return std::atol(line.c_str() + 8);
    return 0;
}

// Sources that had packages meet servers that misbehave on their next refresh: each ends within
// its time-outs with its error flag, keeps what it had, holds no more than a bounded amount of
// memory, and the good source refreshed beside them completes.
TEST_F(SourceRefreshTest, HostileServersEndWithinTheirTimeOutsAndKeepWhatTheSourceHad)
{
    // Replaces the fixture's 1.5 seconds; the bound on the whole run further down is computed from
    // it.
    constexpr double kTimeout = 1.0;
    ZPSourceRefresh::setTimeoutsForTesting(kTimeout, kTimeout);
    const std::string timedOut = "Refresh failed, connection timeout. The repository may be down or improperly configured.";
    const std::string decompression = "Decompression failed, you should consider reporting this issue to the Quorvan team if the issue persists";
    // A hundred megabytes of zeros: one line without end.
    const std::string bomb = *shell("head -c 100000000 /dev/zero | gzip -1 -c");
    // Proves that the fixture is a bomb: less than 1 MiB on the wire for 100 million bytes
    // unpacked. A limit on the download size alone would let it through.
    ASSERT_LT(bomb.size(), 1u << 20);
    struct Row {
        const char* name;
        std::function<void(Repository&)> turnHostile;
        std::optional<std::string> message; // none: any message
    };
    // These hooks are applied after a first refresh has worked. Except where a row replaces or
    // redirects it, the Release file keeps answering, so the failure happens at the indexes.
    const std::vector<Row> rows {
        { "hang on Packages.xz, the other names missing", [](Repository& r) { r.hangs.insert("/Packages.xz"); }, timedOut },
        { "slow Packages.xz, a byte every 50 ms", [](Repository& r) { r.endless["/Packages.xz"] = { "P", std::chrono::milliseconds(50) }; }, timedOut },
        { "Release without end", [](Repository& r) { r.endless["/Release"] = { "Origin: " + std::string(65536, 'x') + "\n", std::chrono::milliseconds(0) }; }, std::nullopt },
        { "gzip bomb", [&](Repository& r) { r.files["/Packages.gz"] = bomb; }, decompression },
        { "truncated xz", [](Repository& r) {
             // The index offers t1 and t2, which the source did not have before. If a part of it
             // were stored, or the old packages were withdrawn for it, the later count of 2 and
             // the lookup of the kept package would tell.
             const std::string xz = compressed("xz", stanza("t1", "2.0") + stanza("t2", "2.0"));
             r.files["/Packages.xz"] = xz.substr(0, xz.size() / 2);
         }, decompression },
        { "redirect loop", [](Repository& r) {
             // Each name points to itself, so following redirects without a limit would not come
             // to an end.
             for (const char* name : { "/Packages.xz", "/Packages.lzma", "/Packages.bz2", "/Packages.gz", "/Packages" })
                 r.redirects[name] = name;
         }, std::nullopt },
        { "redirect to file://", [](Repository& r) { r.redirects["/Release"] = "file:///etc/passwd"; }, std::nullopt },
    };

    std::vector<std::unique_ptr<Repository>> repositories;
    std::vector<std::string> locations;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        repositories.push_back(std::make_unique<Repository>());
        auto& repository = *repositories.back();
        repository.files["/Release"] = "Origin: Before\n";
        // The row number in the names keeps the sources from sharing packages, so each count
        // depends on its own source alone.
        repository.files["/Packages.xz"] = compressed("xz", stanza("kept-" + std::to_string(i) + "-a", "1.0") + stanza("kept-" + std::to_string(i) + "-b", "1.0"));
        locations.push_back(repository.location());
        addSource(locations.back());
    }
    refresh(locations);
    for (std::size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(packagesOf(locations[i]), 2u) << rows[i].name;

    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::lock_guard lock(repositories[i]->mutex);
        // The .xz index is asked for first. Left in place, it would answer and a row that
        // misbehaves on a later name, such as the bomb under .gz, would not be reached.
        repositories[i]->files.erase("/Packages.xz");
        rows[i].turnHostile(*repositories[i]);
    }
    Repository good;
    good.files["/Release"] = "Origin: Good\n";
    good.files["/Packages.xz"] = compressed("xz", stanza("g1", "1.0") + stanza("g2", "1.0") + stanza("g3", "1.0"));
    addSource(good.location());
    locations.push_back(good.location());

    // Taken after the first refresh, so that what the process already holds is part of the
    // baseline. The test servers run in this same process, and their buffers count too.
    const long before = privateMemoryKB();
    std::atomic<long> peak = before;
    std::atomic<bool> sampling = true;
    std::thread sampler([&] {
        while (sampling) {
            // This thread is the one writer of `peak`, so reading it and storing the larger value
            // in two steps loses nothing. A sample every 5 ms catches growth that lasts; a shorter
            // spike may fall between two samples.
            peak = std::max(peak.load(), privateMemoryKB());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // A task made from the same location has the same ID, so a throwaway object is enough to look
    // up the count. The first refresh has already reported once for each hostile source, hence the
    // comparison with the earlier count plus one.
    std::vector<int> reportsBefore;
    for (const auto& location : locations)
        reportsBefore.push_back(finishedReports(ZPSourceRefresh(location).taskID()));
    const auto started = std::chrono::steady_clock::now();
    auto tasks = refresh(locations);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    sampling = false;
    sampler.join();

    // The Release and the five index names, each within its whole-transfer time-out, with room
    // for the sanitizers.
    EXPECT_LT(seconds, kTimeout * 6 + 4);
    // Without the limits the endless Release alone, the bomb's line or the slow body grow for
    // as long as they last: hundreds of megabytes.
    EXPECT_LT(peak - before, 160 * 1024) << "KiB of private memory at the peak";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto record = source(locations[i]);
        EXPECT_TRUE(record.hasErrors.value_or(false)) << rows[i].name;
        // Rows without a message still need the error flag; only the wording is left open.
        if (rows[i].message) {
            EXPECT_EQ(record.Description, rows[i].message) << rows[i].name;
        }
        EXPECT_EQ(packagesOf(locations[i]), 2u) << rows[i].name << ": the packages the source had are kept";
        EXPECT_TRUE(package("kept-" + std::to_string(i) + "-a")) << rows[i].name;
        EXPECT_EQ(finishedReports(tasks[i]->taskID()), reportsBefore[i] + 1) << rows[i].name;
    }
    // A name that hangs is passed over like a missing one.
    const auto asked = repositories[0]->requests();
    // The log also holds the first refresh and the second Release request, so just the last five
    // entries are compared.
    EXPECT_EQ(std::vector<std::string>(asked.end() - 5, asked.end()),
        (std::vector<std::string> { "/Packages.xz", "/Packages.lzma", "/Packages.bz2", "/Packages.gz", "/Packages" }));
    EXPECT_FALSE(source(good.location()).hasErrors.value_or(true));
    EXPECT_EQ(packagesOf(good.location()), 3u);
    // Nothing of the hostile answers is left on disk.
    EXPECT_TRUE(FileSystem::contentsOfDirectory(DeviceRoot::path(DeviceRoot::kApplicationSupport) + "/Downloads").empty());
    for (const auto& name : FileSystem::contentsOfDirectory(ZPAPTManager::listsPath()))
        EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

// A line or a stanza past its limit costs that stanza only: the packages around it are stored,
// the source has no error, and the list apt reads holds the others only.
TEST_F(SourceRefreshTest, AnOverLongLineOrStanzaCostsOnlyItsOwnStanza)
{
    // Grows past 9 MiB in lines of 206 bytes. Each line is short, so the size of the whole stanza
    // is what gets it refused.
    std::string huge = "Package: huge\nVersion: 1.0\nArchitecture: all\n";
    while (huge.size() <= (std::size_t(9) << 20))
        huge += "Tag: " + std::string(200, 'y') + "\n";
    huge += "\n";
    // The opposite case: a small stanza with one line of more than 1 MiB. The continuation line
    // after it belongs to the refused stanza and must not end up in the list or in the next
    // package.
    const std::string longLine = "Package: long\nVersion: 1.0\nDescription: " + std::string((1 << 20) + 1, 'y') + "\n more\n\n";
    for (const std::string& hostile : { longLine, huge }) {
        Repository repository;
        repository.files["/Release"] = "Origin: Long\n";
        repository.files["/Packages.xz"] = compressed("xz -0", stanza("before", "1.0") + hostile + stanza("after", "1.0"));
        const std::string location = repository.location();
        addSource(location);
        refresh(location);
        EXPECT_FALSE(source(location).hasErrors.value_or(true)) << hostile.size();
        EXPECT_EQ(packagesOf(location), 2u) << hostile.size();
        EXPECT_TRUE(package("before"));
        EXPECT_TRUE(package("after"));
        EXPECT_FALSE(package("long"));
        EXPECT_FALSE(package("huge"));
        // An exact comparison, so a fragment of the refused stanza or a stray blank line in its
        // place would fail as well.
        EXPECT_EQ(FileSystem::readFile(ZPAPTManager::packagesPathForSource(location)),
            std::optional<std::string>(stanza("before", "1.0") + stanza("after", "1.0")));
    }
}

// The stanza limit counts the bytes of one stanza only: an index far past it in all, in short
// stanzas ended by Windows blank lines, is taken whole.
TEST_F(SourceRefreshTest, TheStanzaLimitIsCountedPerStanzaAcrossLineEnds)
{
    const std::string line = "Tag: " + std::string(200, 'x') + "\r\n";
    std::string many;
    // Each stanza has 500 lines of 207 bytes, about 0.1 million bytes, and the 90 together come to
    // about 9.3 million. If the counter were not reset at a blank line made of CR LF, the sum
    // would run on and stanzas would be refused part of the way through.
    for (int i = 0; i < 90; ++i) {
        many += "Package: p" + std::to_string(i) + "\r\nVersion: 1.0\r\nArchitecture: all\r\n";
        for (int j = 0; j < 500; ++j)
            many += line;
        many += "\r\n";
    }
    Repository repository;
    repository.files["/Release"] = "Origin: Wide\n";
    repository.files["/Packages.xz"] = compressed("xz -0", many);
    addSource(repository.location());
    refresh(repository.location());
    EXPECT_FALSE(source(repository.location()).hasErrors.value_or(true));
    EXPECT_EQ(packagesOf(repository.location()), 90u);
}

TEST_F(SourceRefreshTest, ASourceRemovedWhileItsIndexDownloadsLeavesNothingInAptsLists)
{
    Repository repository;
    repository.files["/Release"] = "Origin: Gone\n";
    repository.files["/Packages.xz"] = compressed("xz", stanza("g1", "1.0") + stanza("g2", "1.0"));
    // Holds the index back until the gate opens, which fixes the order of events: the removal is
    // complete before the first byte of the index arrives.
    repository.gated = { "/Packages.xz" };
    const std::string location = repository.location();
    addSource(location);
    auto task = ZPSourceRefresh::make(location);
    ZPPipelineManager::sharedManager().queueTask(task);
    ASSERT_TRUE(runMainLoopUntil([&] {
        // Takes the lock itself because it searches the log in place and does not copy it through
        // requests().
        std::lock_guard lock(repository.mutex);
        return std::find(repository.log.begin(), repository.log.end(), "/Packages.xz") != repository.log.end();
    }, 60)) << "the index was never asked for";

    // Removed as the sources screen removes it, while the index is on its way.
    std::atomic<bool> removed = false;
    // The removal reports its end through a callback that may come on another thread, so the flag
    // is atomic and the main loop keeps turning until it is set.
    ZPRSources::sharedSources().removeSourceWithLocation(location, [&] { removed = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return removed.load(); }, 60));
    {
        std::lock_guard lock(repository.mutex);
        // Set under the mutex, then announced, so that the waiting handler cannot miss it. The
        // refresh now receives a valid index for a source that no longer exists.
        repository.gateOpen = true;
    }
    repository.released.notify_all();
    ASSERT_TRUE(runMainLoopUntil([&] { return task->isFinished(); }, 60));

    EXPECT_FALSE(m_store->objectForPrimaryKey<ZPRSource>(Value(location)));
    EXPECT_EQ(packagesOf(location), 0u);
    EXPECT_FALSE(FileSystem::exists(ZPAPTManager::packagesPathForSource(location))) << "an index of a removed source in apt's lists";
    // The removal took the source out of apt's source list, and the refresh that ended later must
    // not have put it back.
    const auto list = FileSystem::readFile(ZPAPTManager::sourcesListPath()).value_or("");
    EXPECT_EQ(list.find(location), std::string::npos) << list;
}

// A refresh killed after its index file is in place and before its packages are committed:
// the next refresh stores them, rather than taking the index for unchanged.
TEST(SourceRefreshChild, RefreshesUntilStoppedBeforeTheCommit)
{
    const char* root = std::getenv("TESSALINE_REFRESH_CHILD_ROOT");
    if (!root)
        GTEST_SKIP() << "run by SourceRefreshTest.AKilledRefreshIsDoneAgainInFull in a process of its own";
    // The root is set before anything asks for a path, so the child works on the same lists and
    // the same store file as its parent.
    DeviceRoot::setRoot(root);
    auto store = openDatabaseStore(std::getenv("TESSALINE_REFRESH_CHILD_STORE"));
    ASSERT_TRUE(store);
    ObjectStore::setDefaultStore(store);
    Reachability::setTestFlags(Reachability::Reachable);
    // Runs at the point where the index file is in place and the packages are not yet committed.
    // It prints the marker the parent waits for and then stays there until it is killed.
    ZPSourceRefresh::setBeforeCommitHookForTesting([] {
        std::printf("\nbefore the commit\n");
        // Standard output is a pipe here and therefore fully buffered; without the flush the
        // marker would stay in the child and the parent would go on waiting.
        std::fflush(stdout);
        // pause() returns after a handled signal, so it is repeated to keep the commit from ever
        // being reached.
        for (;;)
            ::pause();
    });
    auto task = ZPSourceRefresh::make(std::getenv("TESSALINE_REFRESH_CHILD_LOCATION"));
    ZPPipelineManager::sharedManager().queueTask(task);
    runMainLoopUntil([&] { return task->isFinished(); }, 60);
    // Reached when the task ends, or its 60 seconds pass, without the process having been stopped
    // at the hook.
    ADD_FAILURE() << "the refresh ended without reaching its commit";
}

TEST_F(SourceRefreshTest, AKilledRefreshIsDoneAgainInFull)
{
    Repository repository;
    repository.files["/Release"] = "Origin: Killed\n";
    repository.files["/Packages.xz"] = compressed("xz", stanza("k1", "1.0") + stanza("k2", "1.0") + stanza("k3", "1.0"));
    const std::string location = repository.location();
    addSource(location);

    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    // The path of this test binary, so that the child can run the same program with a filter for
    // its one test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t child = ::fork();
    // The child replaces itself at once. fork() copies just the calling thread, while this process
    // also has server and store threads whose locks could be left held. 127 is the exit code if
    // the program cannot be started.
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        ::setenv("TESSALINE_REFRESH_CHILD_ROOT", m_root.c_str(), 1);
        ::setenv("TESSALINE_REFRESH_CHILD_STORE", m_store->path().c_str(), 1);
        ::setenv("TESSALINE_REFRESH_CHILD_LOCATION", location.c_str(), 1);
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=SourceRefreshChild.*", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    std::string said;
    char buffer[4096];
    ssize_t count;
    // The marker may arrive split over two reads, so the search goes over everything gathered so
    // far. The loop also ends when the child closes its output by exiting early; this needs the
    // parent's own copy of the write end to be closed.
    while (said.find("before the commit") == std::string::npos && (count = ::read(output[0], buffer, sizeof buffer)) > 0)
        said.append(buffer, std::size_t(count));
    ::close(output[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_NE(said.find("before the commit"), std::string::npos) << said;
    // Confirms that the child was killed while it waited and did not end by itself, which would
    // have let it run its normal cleanup.
    ASSERT_TRUE(WIFSIGNALED(status));

    // Together with the next check this pins down the state the test is about: a new index on disk
    // that the store knows nothing of. Comparing files alone, the next refresh would see no change
    // and skip the packages.
    EXPECT_TRUE(FileSystem::exists(ZPAPTManager::packagesPathForSource(location))) << "the index file was in place";
    EXPECT_EQ(packagesOf(location), 0u) << "nothing was committed";

    auto task = refresh(location);
    EXPECT_EQ(packagesOf(location), 3u);
    EXPECT_EQ(source(location).totalPackages, std::optional<std::string>("3"));
    EXPECT_EQ(task->taskDescription(), "Done updating Killed.");
    // Now committed, the same index is unchanged the next time.
    repository.clearLog();
    refresh(location);
    EXPECT_EQ(packagesOf(location), 3u);
}

// A user's queue mark on the main thread while a large source is written: it never waits for
// the refresh, and readers see the source's packages all at once or not at all.
TEST_F(SourceRefreshTest, AQueueMarkNeverWaitsForALargeRefresh)
{
    constexpr std::size_t kPackages = 20000;
    std::string packages;
    for (std::size_t i = 0; i < kPackages; ++i)
        packages += stanza("large-" + std::to_string(i), "1.0", "Depends: libc6 (>= 2.0), other-" + std::to_string(i % 97) + "\nSection: Tweaks\n");
    Repository repository;
    repository.files["/Release"] = "Origin: Large\n";
    repository.files["/Packages.xz"] = compressed("xz -0", packages);
    const std::string location = repository.location();
    addSource(location);
    // Belongs to no source, so the refresh has no reason to touch it, and its final queue state
    // comes from the marks alone.
    ZPRPackage marked;
    marked.identifier = "marked";
    marked.name = "Marked";
    marked.version = "1.0";
    ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.add(marked); }));

    auto task = ZPSourceRefresh::make(location);
    ZPPipelineManager::sharedManager().queueTask(task);
    double longest = 0;
    std::vector<double> waits;
    std::optional<std::chrono::steady_clock::time_point> writeStarted;
    int marksWhileWriting = 0;
    std::set<std::size_t> countsSeen;
    bool queued = false;
    // Marks at a quick hand's pace while the index is written: a handful, 100 ms apart.
    auto lastMark = std::chrono::steady_clock::now();
    // The condition does the work of the test: each time the main loop asks it, it takes a count
    // and perhaps sets a mark. It returns true only when the task has finished.
    ASSERT_TRUE(runMainLoopUntil([&] {
        if (task->isFinished())
            return true;
        countsSeen.insert(packagesOf(location));
        // The description is the sign that the index is being written; a mark set during the
        // download would meet no competing write.
        const bool writing = task->taskDescription() == "Processing index...";
        if (writing && !writeStarted)
            writeStarted = std::chrono::steady_clock::now();
        if (!writing || marksWhileWriting >= 6 || std::chrono::steady_clock::now() - lastMark < std::chrono::milliseconds(100))
            return false;
        lastMark = std::chrono::steady_clock::now();
        // Alternates between queued and not queued, so each mark changes the record. The last
        // value is compared with the store at the end and shows that no mark was lost when the
        // refresh rolled back and wrote again.
        queued = !queued;
        const auto started = std::chrono::steady_clock::now();
        ZPRPackages::sharedPackages().setPackage("marked", queued, std::nullopt, 0);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        longest = std::max(longest, waited);
        waits.push_back(waited);
        ++marksWhileWriting;
        return false;
    }, 120));
    ASSERT_TRUE(writeStarted);
    // Runs from the first sight of the writing state to the end of the task, so it includes the
    // waits of the marks themselves. It serves as the yardstick for the longest wait.
    const double writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *writeStarted).count();
    runMainLoopUntil([] { return ZPPipelineManager::sharedManager().sourceRefreshCount() == 0; });
    EXPECT_EQ(marksWhileWriting, 6) << "the marks did not meet the refresh's write";
    // A mark waits only until the refresh notices it (between two stanzas) and rolls back:
    // milliseconds in a plain build (the source refresh benchmark prints the figures). Without
    // giving way a mark would wait for the whole write; the bound is only against that, as a
    // busy machine may leave the writing thread unscheduled for a while.
    ASSERT_FALSE(waits.empty());
    EXPECT_LT(longest, writeSeconds / 2) << "seconds the main thread waited, against " << writeSeconds << " s of writing";
    for (auto count : countsSeen)
        EXPECT_TRUE(count == 0 || count == kPackages) << count << " packages seen half way through the refresh";
    EXPECT_EQ(packagesOf(location), kPackages);
    EXPECT_EQ(package("marked")->isInTheQueue, std::optional<bool>(queued));
}

// A second refresh that withdraws half of a source's packages and adds others, read all along
// from another connection as a screen reads: every state seen is the old one or the new one,
// never fewer packages than before with the withdrawn ones half gone, and the source's count
// and refresh date change with its packages.
TEST_F(SourceRefreshTest, AReaderNeverSeesAHalfRefreshedSource)
{
    constexpr int kPackages = 3000;
    std::string before, after;
    // Gives 6000 packages before and 6001 after: kept ones move to 2.0, withdrawn ones go and
    // added ones come. The one extra package makes the two totals differ, so a stale count cannot
    // pass for a new one.
    for (int i = 0; i < kPackages; ++i) {
        before += stanza("kept-" + std::to_string(i), "1.0");
        before += stanza("withdrawn-" + std::to_string(i), "1.0");
        after += stanza("kept-" + std::to_string(i), "2.0");
        after += stanza("added-" + std::to_string(i), "1.0");
    }
    after += stanza("added-last", "1.0");
    Repository repository;
    repository.files["/Release"] = "Origin: Readers\n";
    repository.files["/Packages.xz"] = compressed("xz -0", before);
    const std::string location = repository.location();
    addSource(location);
    ASSERT_EQ(refresh(std::vector<std::string> { location }, 280).front()->taskDescription(), "Done updating Readers.");
    ASSERT_EQ(packagesOf(location), std::size_t(2 * kPackages));
    repository.files["/Packages.xz"] = compressed("xz -0", after);

    // One state as a reader found it. The states go into a set, so thousands of equal readings
    // shrink to the few that differ, and the ordering below exists for that set.
    struct Seen {
        long long owned, withdrawn, added, newVersions;
        std::string total;
        double lastRefresh;
        bool operator<(const Seen& other) const
        {
            return std::tie(owned, withdrawn, added, newVersions, total, lastRefresh)
                < std::tie(other.owned, other.withdrawn, other.added, other.newVersions, other.total, other.lastRefresh);
        }
    };
    std::set<Seen> seen;
    std::atomic<bool> stop = false;
    std::atomic<int> reads = 0;
    std::thread reader([&] {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(m_store->path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        // Lets a query wait up to 5 seconds for a lock before it fails.
        sqlite3_busy_timeout(db, 5000);
        // Runs a query that yields one number, with the location bound to ?1. Queries that have no
        // use for it carry "?1 IS NOT NULL", which is true here and keeps the binding valid. A
        // failed query gives -1, which fits neither of the two accepted states.
        auto number = [&](const std::string& sql) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
            sqlite3_bind_text(statement, 1, location.c_str(), -1, SQLITE_TRANSIENT);
            long long value = -1;
            if (sqlite3_step(statement) == SQLITE_ROW)
                value = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
            return value;
        };
        while (!stop) {
            // One snapshot for every figure of a state.
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            // Zeroed first, so a source row that cannot be read leaves an empty total and a date
            // of 0, and the state is rejected below.
            Seen state {};
            state.owned = number("SELECT count(*) FROM ZPRPackage WHERE sourceLocation = ?1");
            state.withdrawn = number("SELECT count(*) FROM ZPRPackage WHERE identifier LIKE 'withdrawn-%' AND ?1 IS NOT NULL");
            state.added = number("SELECT count(*) FROM ZPRPackage WHERE identifier LIKE 'added-%' AND ?1 IS NOT NULL");
            state.newVersions = number("SELECT count(*) FROM ZPRPackage WHERE identifier LIKE 'kept-%' AND version = '2.0' AND ?1 IS NOT NULL");
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(db, "SELECT totalPackages, lastrefresh FROM ZPRSource WHERE location = ?1", -1, &statement, nullptr);
            sqlite3_bind_text(statement, 1, location.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW) {
                if (const auto* text = sqlite3_column_text(statement, 0))
                    state.total = reinterpret_cast<const char*>(text);
                state.lastRefresh = sqlite3_column_double(statement, 1);
            }
            sqlite3_finalize(statement);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            seen.insert(state);
            ++reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        sqlite3_close(db);
    });
    // The date of the first refresh, read before the second one starts. It is the exact value an
    // old state must carry.
    const double firstRefresh = source(location).lastrefresh.value_or(Date {}).secondsSince1970;
    // Moves the clock on so that the second date is greater even if both refreshes run within the
    // same moment of real time. It is reset right after, so later tests see the real clock.
    Clock::advance(60); // a new refresh date
    const auto task = refresh(std::vector<std::string> { location }, 280).front();
    Clock::reset();
    // Set after the refresh has ended, so the reader covers the whole of it. The set of states is
    // looked at only after the join, when no other thread writes to it.
    stop = true;
    reader.join();
    EXPECT_EQ(task->taskDescription(), "Done updating Readers.");
    // Guards against passing on no evidence: a reader that could not open the store would leave
    // the set empty, and the loop below would check nothing.
    EXPECT_GT(reads.load(), 2);
    const std::string oldTotal = std::to_string(2 * kPackages), newTotal = std::to_string(2 * kPackages + 1);
    for (const auto& state : seen) {
        // The old state must match in every figure: 6000 owned, 3000 withdrawn ones present,
        // nothing added, no kept package at 2.0, and the old total and date.
        const bool old = state.owned == 2 * kPackages && state.withdrawn == kPackages && state.added == 0 && state.newVersions == 0
            && state.total == oldTotal && state.lastRefresh == firstRefresh;
        // The new one likewise: 6001 owned, none withdrawn, 3001 added, 3000 at 2.0, and a new
        // total with a later date. New packages under the old total match neither state and fail.
        const bool refreshed = state.owned == 2 * kPackages + 1 && state.withdrawn == 0 && state.added == kPackages + 1
            && state.newVersions == kPackages && state.total == newTotal && state.lastRefresh > firstRefresh;
        EXPECT_TRUE(old || refreshed) << "a reader saw " << state.owned << " packages of the source, " << state.withdrawn << " withdrawn ones, "
                                      << state.added << " added, " << state.newVersions << " at their new version, a count of " << state.total;
    }
    EXPECT_EQ(packagesOf(location), std::size_t(2 * kPackages + 1));
}

} // namespace
} // namespace tessaline::test
