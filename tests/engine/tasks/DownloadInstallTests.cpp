// The download batch, the archive download task and the APT operation task, end to end with real
// apt-get and dpkg on a device root and a repository on loopback, plus the output filter.

#include "database/packages/ZPRPackages.h"
#include "engine/tasks/TaskFixtures.h"
#include "engine/tasks/ZPInstallTransaction.h"
#include "engine/tasks/ZPPackageAPTOperationTask.h"
#include "engine/tasks/ZPPackageDownloadBatch.h"
#include "engine/tasks/ZPPackageDownloadTask.h"
#include "engine/refresh/ZPSourceRefresh.h"
#include "platform/Reachability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <tuple>

using namespace tessaline;
using namespace tessaline::test;

namespace {

// Stands in for a long source refresh: pending until the test lets it end.
class PendingRefresh : public ZPTask {
public:
    // Does nothing, so the task stays unfinished in the pipeline until the test calls end().
    void taskStart() override { }
    std::string taskID() const override { return "Refresh-fixture"; }
    std::string pipelineID() const override { return ZPPipelineSourceRefresh; }
    // Reports success to the manager first and then completes the operation, so the pipeline hears
    // of the result while the task is not yet finished.
    void end()
    {
        ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
        completeOperation();
    }
};

// What the download task sends; apt itself names itself differently.
constexpr const char* kDownloadAgent = "Telesphoreo APT-HTTP/1.0.592";

// Names the group for this document's end-to-end tests. The class adds nothing to QueueRoadTest.
// The unnamed namespace is closed and opened again further down, but within one translation unit
// it is the same namespace, so the last test can still use this class.
class DownloadInstall : public QueueRoadTest { };

// Follows one queued package and its dependency from the dry run to dpkg's status on the root. It
// checks the batch report, the notifications, the user agents the server saw, the package records
// and the archive folder, because a second fetch or a second install would still leave both
// packages installed.
TEST_F(DownloadInstall, DependencyAndPackageLandUnderAptsNamesAndInstallThroughOneTask)
{
    // The relation has no epoch while the published b is 1:2.0. Debian version order compares the
    // epoch first, so 1:2.0 is greater than 2.0 and the dependency is met.
    repository->add({ .package = "a", .version = "1.0", .depends = "b (>= 2.0)" });
    // The epoch's ":" must be written as apt writes it, or apt fetches the archive again.
    repository->add({ .package = "b", .version = "1:2.0" });
    repository->publish(*store);
    ZPRPackages::sharedPackages().setPackage("a", true, std::nullopt, ZPQueueOperationInstall);
    ASSERT_TRUE(ZPRPackages::sharedPackages().packageWithIdentifier("a")->isInTheQueue.value_or(false));

    // The screen's dry run gives what to download and the names to show.
    auto tree = ZPAPTManager::unmetDependenciesForPackages("a");
    // Only a was queued. That b appears too shows the dry run resolved the dependency. This has to
    // hold before going on, since the same list is handed to the batch below.
    ASSERT_EQ(tree.downloads, (std::vector<std::string> { "a", "b" })) << ZPAPTManager::output();
    ZPAPTManager::setPackageNamesForKeysUsingTree(tree);

    // Queued before the batch and ended only after runBatch has returned, so the whole install has
    // to go through with a refresh still in the pipeline.
    auto refresh = std::make_shared<PendingRefresh>();
    ZPPipelineManager::sharedManager().queueTask(refresh);
    std::vector<std::string> streamed;
    // The handler writes into a local vector by reference, so the observer is removed again as
    // soon as the batch is over. The key is looked up with count first because at() would throw
    // for a message that lacks it.
    auto verbose = NotificationCenter::defaultCenter().addObserver("UpdateVerboseView", [&](const Notification& n) {
        if (n.userInfo.count("isForStream") && n.userInfo.at("isForStream").boolValue())
            streamed.push_back(n.userInfo.at("Message").stringValue());
    });

    auto report = runBatch("a", tree.downloads);
    NotificationCenter::defaultCenter().removeObserver(verbose);
    refresh->end();

    EXPECT_EQ(report.downloaded, (std::vector<std::string> { "a", "b" }));
    EXPECT_TRUE(report.failed.empty());
    EXPECT_EQ(report.queuedInstall, "a");
    ASSERT_TRUE(report.aptTask);
    // Counts queued tasks rather than finished ones, so a second install that was queued and then
    // cancelled or left waiting would be noticed as well.
    EXPECT_EQ(notifications(ZPPipelineTaskQueuedNotification, "Install-").size(), 1u) << "exactly one install, though a refresh was pending";

    // Each archive was fetched once, by the download task: apt took both from the archive folder.
    for (const char* path : { "/a.deb", "/b.deb" })
        EXPECT_EQ(repository->agentsFor(path), std::vector<std::string> { kDownloadAgent }) << path;
    // An empty list would pass this loop without checking anything; the agent check above is what
    // proves that both downloads took place.
    for (const auto& notification : notifications(ZPPipelineTaskFinishedNotification, "Download-"))
        EXPECT_TRUE(notification.userInfo.at(ZPPipelineUserInfoSuccess).boolValue());
    // (the archive folder is emptied at the end; the tasks kept where the archives went)
    std::string joined;
    // Joining the queue strings of all ended batches checks their number as well: a further batch
    // that also handed a to apt would give "aa" instead of "a".
    for (const auto& notification : notifications(ZPPackageDownloadBatchEndedNotification))
        joined += notification.userInfo.at("queued").stringValue();
    EXPECT_EQ(joined, "a");

    auto finished = notifications(ZPPipelineTaskFinishedNotification, "Install-");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].userInfo.at(ZPPipelineUserInfoSuccess).boolValue());
    EXPECT_EQ(report.aptTask->taskDescription(), "Done Installing");
    // A task that has run ends with progress 0.0, which differs from the -1 of one that has not
    // started, as the cancel test below shows.
    EXPECT_EQ(report.aptTask->taskProgress(), 0.0);

    const std::string installed = installedOnRoot();
    EXPECT_NE(installed.find("a install ok installed"), std::string::npos) << installed;
    EXPECT_NE(installed.find("b install ok installed"), std::string::npos) << installed;
    EXPECT_TRUE(ZPRPackages::sharedPackages().packageIsInstalled("a"));
    EXPECT_TRUE(ZPRPackages::sharedPackages().packageIsInstalled("b"));
    // The flag set at the start of the test has to be gone once apt is done, or the package would
    // still count as queued after its install.
    EXPECT_FALSE(ZPRPackages::sharedPackages().packageWithIdentifier("a")->isInTheQueue.value_or(false));
    // Only the extension is tested, so other entries in the archive folder may stay.
    for (const auto& entry : std::filesystem::directory_iterator(ZPAPTManager::archivesPath()))
        EXPECT_NE(entry.path().extension(), ".deb") << entry.path() << " was left in the archive folder";
    // apt's lines show the package names instead of the identifiers.
    bool named = false;
    // Looks for the one line that proves the replacement: the identifier b became "Name of b"
    // while the architecture suffix and the version with its epoch stayed as apt printed them.
    for (const auto& line : streamed)
        named = named || line.find("Setting up Name of b:iphoneos-arm (1:2.0)") != std::string::npos;
    EXPECT_TRUE(named) << "no line named b";
}

// Looks into the pipeline at the very moment each download reports its end. A check after runBatch
// would come too late, because a gap between the last download and the install would have closed
// by then.
TEST_F(DownloadInstall, ThePipelineNeverLooksEmptyBetweenTheLastDownloadAndTheInstall)
{
    // An empty pipeline launches the post-install actions and the cache rebuild; between the
    // batch's last download and its install it must not be empty, even with nothing else queued.
    repository->add({ .package = "a", .version = "1.0", .depends = "b" });
    repository->add({ .package = "b", .version = "1.0" });
    repository->publish(*store);
    ZPRPackages::sharedPackages().setPackage("a", true, std::nullopt, ZPQueueOperationInstall);
    auto tree = ZPAPTManager::unmetDependenciesForPackages("a");
    ASSERT_EQ(tree.downloads, (std::vector<std::string> { "a", "b" })) << ZPAPTManager::output();

    // Collects task identifiers instead of asserting inside the handler, so a failure can say
    // which download left the gap.
    std::vector<std::string> emptyAfter;
    auto finished = NotificationCenter::defaultCenter().addObserver(ZPPipelineTaskFinishedNotification, [&](const Notification& n) {
        const std::string taskID = n.userInfo.at(ZPPipelineUserInfoTaskID).stringValue();
        // rfind with position 0 matches only at the start of the string, so this is a prefix test.
        // The install's own finish is passed over, since the pipeline may well be empty after
        // that.
        if (taskID.rfind("Download-", 0) == 0 && ZPPipelineManager::sharedManager().tasksArray().empty())
            emptyAfter.push_back(taskID);
    });
    auto report = runBatch("a", tree.downloads);
    NotificationCenter::defaultCenter().removeObserver(finished);

    ASSERT_TRUE(report.aptTask);
    // front() on an empty vector would be undefined, but GoogleTest evaluates the streamed message
    // only when the expectation fails, and then there is at least one entry.
    EXPECT_TRUE(emptyAfter.empty()) << "the pipeline was empty after " << emptyAfter.front();
    EXPECT_NE(installedOnRoot().find("a install ok installed"), std::string::npos);
}

// Runs a single download task without a batch or apt, so the archive is still in place when its
// name and the folders are inspected.
TEST_F(DownloadInstall, ArchivesGetAptsNamesInThePrivateFolders)
{
    repository->add({ .package = "b", .version = "1:2.0" });
    repository->publish(*store);
    auto task = ZPPackageDownloadTask::taskWithPackage("b");
    // Atomic because the handler may be called on another thread than the one that polls the flag.
    // The handler is set before the task is queued, so a quick end cannot be missed.
    std::atomic<bool> ended { false };
    task->setEndedHandler([&](ZPPackageDownloadTask&) { ended = true; });
    ZPPipelineManager::sharedManager().queueTask(task);
    // Waits for both signs of the end, the handler and the finished state, so the checks do not
    // depend on which of them comes first.
    ASSERT_TRUE(runMainLoopUntil([&] { return ended.load() && task->isFinished(); }));
    ASSERT_EQ(task->ending(), ZPPackageDownloadTask::Ending::Downloaded) << (task->endingError() ? task->endingError()->localizedDescription : "");
    // The name is identifier, version and architecture joined by underscores. The colon of version
    // 1:2.0 is written as %3a, which gives b_1%3a2.0_iphoneos-arm.deb.
    EXPECT_EQ(task->archivePath(), ZPAPTManager::archivesPath() + "/b_1%3a2.0_iphoneos-arm.deb");
    EXPECT_TRUE(FileSystem::exists(*task->archivePath()));
    const std::string downloads = DeviceRoot::path(DeviceRoot::kApplicationSupport) + "/Downloads";
    EXPECT_TRUE(std::filesystem::is_directory(downloads));
    EXPECT_TRUE(std::filesystem::is_empty(downloads)) << "the download was moved, not copied";
    // Masking with perms::all leaves out the set-user, set-group and sticky bits. What remains
    // must equal owner_all, so group and others have no access at all.
    EXPECT_EQ(std::filesystem::status(downloads).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// Mixes an archive that exists with one the server answers with 404, and checks that the rest of
// the queue still installs. The rows share one root and one notification log, so later rows work
// on what earlier ones left behind.
TEST_F(DownloadInstall, FailedDownloadsAreLeftOutAndReported)
{
    repository->add({ .package = "c", .version = "1.0" });
    repository->publish(*store);
    // A record whose archive the server does not have.
    ZPRPackage ghost;
    ghost.identifier = "ghost";
    // The record points into the real repository, so the request reaches the server and fails
    // there with 404, not because no connection could be made.
    ghost.location = repository->location() + "ghost.deb";
    ghost.sourceLocation = repository->location();
    // write gives back something that tests true on an error, so ASSERT_FALSE means that the
    // record was stored.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(ghost); }));
    ZPRPackages::sharedPackages().setPackage("ghost", true, std::nullopt, ZPQueueOperationInstall);

    struct Row {
        const char* queue;
        std::vector<std::string> downloads;
        bool viaQueuer; // handed in one by one, as the packages manager does
        const char* queued; // what the APT task got ("" none)
        // True only for the row in which nothing was left to install: without an APT task the
        // queue is not cleared, so ghost stays marked as queued.
        bool ghostStillQueued;
    };
    // The first and third rows lose ghost and install c, once with ghost last and once with ghost
    // first, so the outcome must not depend on the position. The second row loses its only
    // package, so no APT task is expected.
    const Row rows[] = {
        { "c ghost", { "c", "ghost" }, false, "c", false },
        { "ghost", { "ghost" }, false, "", true },
        { "ghost c", { "ghost", "c" }, true, "c", false },
    };
    for (const auto& row : rows) {
        // An APT run clears the mark even for a package that was left out, so it is set again for
        // each row; otherwise the check at the end of the loop could pass for the wrong reason.
        ZPRPackages::sharedPackages().setPackage("ghost", true, std::nullopt, ZPQueueOperationInstall);
        std::string queued;
        std::vector<std::string> failed;
        if (!row.viaQueuer) {
            auto report = runBatch(row.queue, row.downloads);
            queued = report.queuedInstall;
            for (const auto& failure : report.failed) {
                failed.push_back(failure.identifier);
                EXPECT_EQ(failure.ending, ZPPackageDownloadTask::Ending::Failed);
                EXPECT_NE(failure.error->localizedDescription.find("404"), std::string::npos) << failure.error->localizedDescription;
            }
        } else {
            installPackageDownloadQueuer();
            // The calls below pass nothing but identifiers, so the queue string for apt has to be
            // set beforehand.
            ZPAPTManager::setQueue(row.queue);
            // Notifications pile up over the rows, so the counts taken here, before anything
            // starts, are what the waits below compare against.
            const size_t batches = notifications(ZPPackageDownloadBatchEndedNotification).size();
            const size_t installs = notifications(ZPPipelineTaskFinishedNotification, "Install-").size();
            for (const auto& identifier : row.downloads)
                ZPRPackages::sharedPackages().downloadPackageWithIdentifier(identifier);
            // The main loop has not run between the download calls, so they belong to one turn.
            // The queuer is taken out once both identifiers are handed in, which keeps it from
            // acting in later tests.
            ZPRPackages::setDownloadQueuer(nullptr);
            ASSERT_TRUE(runMainLoopUntil([&] { return notifications(ZPPackageDownloadBatchEndedNotification).size() > batches; }, 60));
            // The batch ends before apt does, so the install needs a wait of its own, with a
            // longer limit.
            ASSERT_TRUE(runMainLoopUntil([&] { return notifications(ZPPipelineTaskFinishedNotification, "Install-").size() > installs; }, 120));
            auto ended = notifications(ZPPackageDownloadBatchEndedNotification);
            EXPECT_EQ(ended.size(), batches + 1) << "one batch for the identifiers of one turn";
            queued = ended.back().userInfo.at("queued").stringValue();
            for (const auto& identifier : *ended.back().userInfo.at("failed").array())
                failed.push_back(identifier.stringValue());
        }
        EXPECT_EQ(queued, row.queued) << row.queue;
        EXPECT_EQ(failed, std::vector<std::string> { "ghost" }) << row.queue;
        // Lets work that is still posted to the main loop run before the flag is read, which
        // matters most for the row that expects it to remain set.
        runMainLoopFor(0.2);
        EXPECT_EQ(ZPRPackages::sharedPackages().packageWithIdentifier("ghost")->isInTheQueue.value_or(false), row.ghostStillQueued) << row.queue;
    }
    // Three rows but two installs: the row with ghost alone must not queue an APT task for an
    // empty queue.
    EXPECT_EQ(notifications(ZPPipelineTaskQueuedNotification, "Install-").size(), 2u);
    EXPECT_NE(installedOnRoot().find("c install ok installed"), std::string::npos);
    EXPECT_EQ(installedOnRoot().find("ghost"), std::string::npos);
}

// A source whose index holds stanzas apt cannot read (a name with shell syntax, a relation that
// does not parse, a section without a package) costs only those stanzas: they never reach the
// list apt reads, and a good package of another source still installs through apt.
TEST_F(DownloadInstall, AHostileStanzaOfOneSourceCostsOnlyItself)
{
    repository->add({ .package = "good", .version = "1.0" });
    repository->publish(*store);

    // A second repository with its own folder. Its files are written by hand below, because the
    // index has to contain stanzas that are not well formed.
    FixtureRepository hostile(m_folder.path() / "hostile");
    // Four stanzas: a name with a semicolon and a command, a relation that breaks off after ">>",
    // a section without a Package field, and a good one. The good one comes last, so the reader
    // has to find its way again after each bad stanza.
    const std::string index = "Package: x;touch /tmp/tessaline-hostile-stanza\nVersion: 1.0\nArchitecture: all\nFilename: x.deb\n\n"
                              "Package: unreadable\nVersion: 1.0\nArchitecture: all\nDepends: good (>> \nFilename: u.deb\n\n"
                              "Description: a section without a package\n\n"
                              "Package: fine\nVersion: 2.0\nArchitecture: all\nFilename: fine.deb\n\n";
    ASSERT_FALSE(FileSystem::writeAtomically((m_folder.path() / "hostile/Release").string(), "Origin: Hostile\n"));
    ASSERT_FALSE(FileSystem::writeAtomically((m_folder.path() / "hostile/Packages").string(), index));
    // The -k option keeps the plain index beside the compressed one, and -f overwrites a
    // compressed file that is already there.
    ASSERT_TRUE(hostCommand("xz -kf '" + (m_folder.path() / "hostile/Packages").string() + "'"));
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.add(ZPRSource::newSourceWithLocation(hostile.location())); }));
    // Fixes the answer to reachable, so the refresh does not depend on the network of the host.
    // The override is lifted as soon as the refresh has finished, so that it does not leak into
    // other tests.
    Reachability::setTestFlags(Reachability::Reachable);
    auto refresh = ZPSourceRefresh::make(hostile.location());
    ZPPipelineManager::sharedManager().queueTask(refresh);
    EXPECT_TRUE(runMainLoopUntil([&] { return refresh->isFinished(); }));
    Reachability::setTestFlags(std::nullopt);
    // Lets the count of source refreshes fall to zero before the store and the list file are read,
    // and before the install is queued.
    runMainLoopUntil([] { return ZPPipelineManager::sharedManager().sourceRefreshCount() == 0; });
    EXPECT_TRUE(store->objectForPrimaryKey<ZPRPackage>(Value("fine")));
    EXPECT_FALSE(store->objectForPrimaryKey<ZPRPackage>(Value("x;touch /tmp/tessaline-hostile-stanza")));
    // Compares the whole file, not just a part of it, so a remnant of a dropped stanza, even a
    // stray blank line, would fail the test.
    EXPECT_EQ(FileSystem::readFile(ZPAPTManager::packagesPathForSource(hostile.location())),
        std::optional<std::string>("Package: fine\nVersion: 2.0\nArchitecture: all\nFilename: fine.deb\n\n"));

    ZPRPackages::sharedPackages().setPackage("good", true, std::nullopt, ZPQueueOperationInstall);
    auto report = runBatch("good", { "good" });
    ASSERT_TRUE(report.aptTask);
    auto finished = notifications(ZPPipelineTaskFinishedNotification, "Install-");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].userInfo.at(ZPPipelineUserInfoSuccess).boolValue()) << report.aptTask->taskDescription();
    EXPECT_NE(installedOnRoot().find("good install ok installed"), std::string::npos) << installedOnRoot();
    // The name in the first stanza would create this file if a shell ever ran it, so its absence
    // shows that the text was not executed anywhere on the way.
    EXPECT_FALSE(FileSystem::exists("/tmp/tessaline-hostile-stanza"));
}

// The download succeeds and the failure comes from dpkg, so the batch still yields an APT task and
// the error travels in that task's finished notification.
TEST_F(DownloadInstall, FailingScriptEndsWithError34ListingAptsErrorLines)
{
    // The script's nonzero exit makes dpkg fail while configuring the package, after it has been
    // unpacked.
    repository->add({ .package = "broken", .version = "1.0", .postinst = "echo broken postinst; exit 1" });
    repository->publish(*store);
    ZPRPackages::sharedPackages().setPackage("broken", true, std::nullopt, ZPQueueOperationInstall);

    auto report = runBatch("broken", { "broken" });
    ASSERT_TRUE(report.aptTask);
    auto finished = notifications(ZPPipelineTaskFinishedNotification, "Install-");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_FALSE(finished[0].userInfo.at(ZPPipelineUserInfoSuccess).boolValue());
    auto error = finished[0].userInfo.at(ZPPipelineUserInfoError).object<ZPError>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 34);
    EXPECT_EQ(error->domain, "com.quorvan.tessaline");
    // rfind limited to position 0 returns 0 exactly when the text starts with this heading and
    // npos otherwise.
    EXPECT_EQ(error->localizedDescription.rfind("APT returned an error while performing operations:\n\n", 0), 0u) << error->localizedDescription;
    // This word comes from apt's own closing error about dpkg, so the text carries apt's lines and
    // not merely the heading.
    EXPECT_NE(error->localizedDescription.find("Sub-process"), std::string::npos) << error->localizedDescription;
    EXPECT_EQ(error->localizedDescription.find("\nE: "), std::string::npos) << "the prefix is dropped";
    EXPECT_EQ(report.aptTask->taskDescription(), "Queue Completed with errors!");
    // The queue and the archives are cleared after a failure too.
    EXPECT_FALSE(ZPRPackages::sharedPackages().packageWithIdentifier("broken")->isInTheQueue.value_or(false));
    for (const auto& entry : std::filesystem::directory_iterator(ZPAPTManager::archivesPath()))
        EXPECT_NE(entry.path().extension(), ".deb");
}

// Points the sandbox program at a path that does not exist and checks that the queue stops with a
// readable cause instead of running without the sandbox.
TEST_F(DownloadInstall, WithoutTheSandboxTheQueueEndsWithItsCauseAndInstallsNothing)
{
    repository->add({ .package = "plain", .version = "1.0" });
    repository->publish(*store);
    ZPRPackages::sharedPackages().setPackage("plain", true, std::nullopt, ZPQueueOperationInstall);

    ::setenv("TESSALINE_BWRAP", "/nonexistent/bwrap", 1);
    // The variable is set for this call alone and removed right after it, because the environment
    // is shared by every test in the process.
    auto report = runBatch("plain", { "plain" });
    ::unsetenv("TESSALINE_BWRAP");
    // The runner names every downloaded archive, so the refusal ends the download with its cause.
    EXPECT_FALSE(report.aptTask);
    ASSERT_EQ(report.failed.size(), 1u);
    // Has to be an ASSERT, since the error is dereferenced right below.
    ASSERT_TRUE(report.failed[0].error);
    const auto& error = report.failed[0].error;
    EXPECT_NE(error->localizedDescription.find("The package sandbox cannot be created: bubblewrap (bwrap) is not installed; install the "
                                               "package bubblewrap"),
        std::string::npos)
        << error->localizedDescription;
    EXPECT_EQ(installedOnRoot().find("plain"), std::string::npos) << installedOnRoot();
}

// Checks how a task chooses address, source and version from the package record, and then how
// progress is worked out from byte counts. Nothing is downloaded here.
TEST_F(DownloadInstall, AddressAndProgressChoices)
{
    ZPRPackage package;
    package.identifier = "v";
    package.location = "http://repo/v-3.deb";
    package.sourceLocation = "http://repo/";
    package.version = "3";
    // Version 1 is offered by two sources and version 2 by one, while the record's own version 3
    // is not in the list. So each row below can tell which entry was chosen.
    for (auto [source, file, version] : { std::tuple { "http://one/", "http://one/v-1.deb", "1" }, std::tuple { "http://two/", "http://two/v-1.deb", "1" },
             std::tuple { "http://two/", "http://two/v-2.deb", "2" } }) {
        ZPRPackageVersion available;
        available.source = source;
        available.fileLocation = file;
        available.version = version;
        package.availableVersions.push_back(available);
    }
    struct Row {
        std::optional<std::string> queuedVersion;
        const char* location;
        const char* source;
        const char* version;
    };
    // No queued version and an empty one both mean the record's own version 3. Version 9 is in no
    // entry and gives three empty strings; it does not fall back to version 3, so a wish that
    // cannot be met does not turn into another version.
    const Row rows[] = {
        { std::nullopt, "http://repo/v-3.deb", "http://repo/", "3" },
        { "", "http://repo/v-3.deb", "http://repo/", "3" },
        { "1", "http://two/v-1.deb", "http://two/", "1" }, // the last matching entry wins
        { "2", "http://two/v-2.deb", "http://two/", "2" },
        { "9", "", "", "" },
    };
    for (const auto& row : rows) {
        package.queuedVersion = row.queuedVersion;
        // The task is given nothing but the identifier, so the record with the new queuedVersion
        // has to be in the store before the task is made.
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));
        ZPPackageDownloadTask task("v");
        EXPECT_EQ(task.locationToUse(), row.location) << row.queuedVersion.value_or("(none)");
        EXPECT_EQ(task.sourceToUse(), row.source);
        EXPECT_EQ(task.versionToUse(), row.version);
        EXPECT_EQ(task.taskProgress(), -1);
        EXPECT_EQ(task.taskID(), "Download-v");
        EXPECT_EQ(task.pipelineID(), "download.ops");
    }

    struct Progress {
        std::int64_t written;
        double declared;
        std::int64_t expected;
        double progress;
    };
    // The declared size goes first: 50 of 100 is 0.5, although 400 bytes were expected. Without a
    // positive declared size the expected one is used, so 50 of 200 is 0.25. With neither above
    // zero the result is -1. More bytes than declared give 1.5, so the value is not capped at 1.
    const Progress progressRows[] = {
        { 50, 100, 400, 0.5 }, { 150, 100, -1, 1.5 }, { 50, 0, 200, 0.25 }, { 50, 0, -1, -1 }, { 50, -3, 0, -1 },
    };
    // Comparing doubles with EXPECT_EQ is exact. It works here because 0.5, 1.5, 0.25 and -1 all
    // have an exact binary form.
    for (const auto& row : progressRows)
        EXPECT_EQ(ZPPackageDownloadTask::progressForBytes(row.written, row.declared, row.expected), row.progress)
            << row.written << "/" << row.declared << "/" << row.expected;
}

} // namespace

// Feeds single chunks of output to the filter without running apt. Each row states whether the
// chunk is shown, in which form, and whether it counts as an error or a warning.
TEST(APTOperationOutput, FilterDropsRewritesAndClassifies)
{
    const std::map<std::string, std::string> names { { "com.ex.tool", "Tool" }, { "a", "Alpha" } };
    struct Row {
        const char* chunk;
        // Without a value the chunk must be dropped altogether, which differs from being shown as
        // an empty string.
        std::optional<std::string> shown;
        bool error;
        bool warning;
    };
    // The first row is dropped whole, even though its second line starts with "E: ". Apt's "E: "
    // and "W: " are cut off and set the flag, while dpkg's lines keep their prefix and are sorted
    // by what they say. Identifiers are replaced in the same pass, so "a com.ex.tool" becomes
    // "Alpha Tool".
    const Row rows[] = {
        { "Reading package lists... Done\nE: Unable to locate package x", std::nullopt, false, false },
        { "(Reading database ... 5 files)", std::nullopt, false, false },
        { "Preparing to unpack .../a.deb ...", std::nullopt, false, false },
        { "E: Sub-process /usr/bin/dpkg returned an error code (1)", "Sub-process /usr/bin/dpkg returned an error code (1)", true, false },
        { "W: Some index files failed", "Some index files failed", false, true },
        { "dpkg: error processing package a (--configure):", "dpkg: error processing package Alpha (--configure):", true, false },
        { "dpkg: warning: downgrading", "dpkg: warning: downgrading", false, true },
        { "Errors were encountered while processing:", "Errors were encountered while processing:", true, false },
        { "The following NEW packages will be installed:\n  a com.ex.tool", "\nInstalling:\n  Alpha Tool", false, false },
        { "The following packages will be upgraded:", "Upgrading:", false, false },
        { "The following packages will be REMOVED:", "\nRemoving:", false, false },
        { "The following additional packages will be installed:", "\nAdditional Required Packages:", false, false },
        { "Setting up com.ex.tool (1.0) ...", "\nSetting up Tool (1.0) ...", false, false },
        { "Unpacking a (1.0) ...", "\nUnpacking Alpha (1.0) ...", false, false },
        // Whole package tokens only: a word or a longer name that contains an identifier stays.
        { "Get:1 alpha a-b com.ex.tools data a.", "Get:1 alpha a-b com.ex.tools data Alpha.", false, false },
        { "Processing triggers for man-db", "\nProcessing triggers for man-db", false, false },
    };
    for (const auto& row : rows) {
        auto filtered = ZPPackageAPTOperationTask::filterChunk(row.chunk, names);
        // Stops here on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(filtered.has_value(), row.shown.has_value()) << row.chunk;
        if (!filtered)
            continue;
        EXPECT_EQ(filtered->text, *row.shown) << row.chunk;
        EXPECT_EQ(filtered->isError, row.error) << row.chunk;
        EXPECT_EQ(filtered->isWarning, row.warning) << row.chunk;
    }
    // While dpkg works on a package, an "E: " or "W: " line may be its script's: it shows as that
    // package's output, never as apt's error or warning.
    const struct {
        const char* chunk;
        // The package dpkg is working on. With "a" the line gets that package's display name in
        // front; with an empty string no name is added, but the line still keeps its "W: " and
        // sets no flag.
        std::optional<std::string> packaging;
        const char* shown;
    } during[] = {
        { "E: your device is damaged", std::string("a"), "Alpha: E: your device is damaged" },
        { "W: be careful", std::string(""), "W: be careful" },
    };
    for (const auto& row : during) {
        auto filtered = ZPPackageAPTOperationTask::filterChunk(row.chunk, names, row.packaging);
        ASSERT_TRUE(filtered) << row.chunk;
        EXPECT_EQ(filtered->text, row.shown) << row.chunk;
        EXPECT_FALSE(filtered->isError) << row.chunk;
        EXPECT_FALSE(filtered->isWarning) << row.chunk;
    }
}

// Covers two readings of a whole run's output: the closing text taken from apt's summary counts,
// and the list of packages that dpkg really touched.
TEST(APTOperationOutput, TheLastLineNamesWhatAptDidAndOnlyWhatDpkgChangedCounts)
{
    struct Row {
        const char* summary;
        const char* done;
    };
    // A part is named when its count is above zero, and the order is fixed, not that of the
    // summary. "1 upgraded, 1 newly installed, 0 downgraded, 2 to remove" gives "Installing,
    // Upgrading and Removing", while the 3 packages not upgraded in the second row add nothing.
    const Row rows[] = {
        { "0 upgraded, 2 newly installed, 0 to remove and 0 not upgraded.", "Done Installing" },
        { "1 upgraded, 0 newly installed, 0 to remove and 3 not upgraded.", "Done Upgrading" },
        { "0 upgraded, 0 newly installed, 1 to remove and 0 not upgraded.", "Done Removing" },
        { "1 upgraded, 1 newly installed, 0 downgraded, 2 to remove and 0 not upgraded.", "Done Installing, Upgrading and Removing" },
        { "0 upgraded, 0 newly installed, 1 reinstalled, 0 to remove and 0 not upgraded.", "Done Reinstalling" },
    };
    // The summary is placed between other lines, so it has to be found inside the output and not
    // merely at its start or end.
    for (const auto& row : rows)
        EXPECT_EQ(ZPPackageAPTOperationTask::doneTextForOutput(std::string("Reading package lists...\n") + row.summary + "\nSetting up a (1.0) ..."),
            row.done) << row.summary;

    // Package a appears in three lines, once with its architecture, and must be listed once
    // without it. Package b is only announced and then fails, so it does not count as changed.
    // Package c counts through its removal, which gives a and c.
    const std::string output = "The following NEW packages will be installed:\n  a b\nUnpacking a (1.0) ...\nSetting up a:iphoneos-arm (1.0) ...\n"
                               "Removing c (2.0) ...\ndpkg: error processing package b (--configure):\nSetting up a (1.0) ...";
    EXPECT_EQ(ZPPackageAPTOperationTask::changedIdentifiersInOutput(output), (std::vector<std::string> { "a", "c" }));
    EXPECT_TRUE(ZPPackageAPTOperationTask::changedIdentifiersInOutput("E: Unable to locate package b").empty());
}

// Checks what the error message quotes, depending on whether dpkg had started, and then how failed
// packages are taken out of a queue string.
TEST(APTOperationOutput, ErrorTextAndQueueWithoutFailures)
{
    ZPRunReport beforeDpkg;
    // Only the lines that start with "E: " or "W: " are quoted, in their order and without the
    // prefix. The other two must not appear.
    for (const char* line : { "Setting up a", "E: first", "something", "W: second" })
        beforeDpkg.addOutputLine(line);
    EXPECT_EQ(ZPPackageAPTOperationTask::errorTextForReport(beforeDpkg), "APT returned an error while performing operations:\n\nfirst\nsecond");
    // Once dpkg ran, the output's error lines may be a script's: dpkg's own report is shown.
    ZPRunReport dpkgRan;
    // In these status lines the package name follows the kind, and the free text comes last. This
    // first one tells the report that dpkg was at work, which changes which lines can be believed
    // later on.
    dpkgRan.addStatusLine("pmstatus:a:20:Installing a");
    dpkgRan.addOutputLine("E: forged by a script");
    dpkgRan.addStatusLine("pmerror:a:80:installed a package post-installation script subprocess returned error exit status 1");
    EXPECT_EQ(ZPPackageAPTOperationTask::errorTextForReport(dpkgRan),
        "APT returned an error while performing operations:\n\na: installed a package post-installation script subprocess returned error exit status 1");
    // Neither line qualifies: the first is dpkg's wording without apt's prefix, and the second has
    // "E: " in the middle and not at the start. So the fixed fallback sentence is used.
    ZPRunReport nothing;
    nothing.addOutputLine("dpkg: error processing");
    nothing.addOutputLine(" xE: no");
    EXPECT_EQ(ZPPackageAPTOperationTask::errorTextForReport(nothing),
        "APT returned an error while performing operations:\n\nTessaline was unable to determine the cause of this error. "
        "Please view the log output for more information.");

    struct Row {
        const char* queue;
        std::set<std::string> without;
        const char* kept;
    };
    // Entries are matched by their bare identifier: "a=1.0" is dropped for a and "c-" for c, while
    // "b=2:3" keeps its version text. The match covers the whole name, so taking out a leaves ab.
    // When nothing remains the result is an empty string.
    const Row rows[] = {
        { "a b c", { "b" }, "a c" },
        { "a=1.0 b=2:3 c-", { "a", "c" }, "b=2:3" },
        { "ab a", { "a" }, "ab" },
        { "a", { "a" }, "" },
        { "", { "a" }, "" },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPPackageDownloadBatch::queueStringWithout(row.queue, row.without), row.kept) << row.queue;
}

// Cancels an install task and a download task that were never queued, and checks that both count
// as finished without having done any work.
TEST(QueuedTasks, CancelEndsThemWithoutRunning)
{
    auto task = ZPPackageAPTOperationTask::taskWithPackages("a b");
    EXPECT_EQ(task->taskID(), "Install-a b");
    EXPECT_EQ(task->pipelineID(), "apt.install.ops");
    // The icon is that of the first package in the queue string, here a out of "a b".
    EXPECT_EQ(task->iconIdentifier(), "a");
    EXPECT_EQ(task->taskProgress(), -1);
    EXPECT_TRUE(task->taskCanCancel());
    task->cancel();
    EXPECT_TRUE(task->isFinished());
    EXPECT_FALSE(task->taskCanCancel());
    // Started after the cancel (as a queue that raced it would), it runs nothing.
    task->taskStart();
    // Still the value of a task that has not started. Had the start done its work, the progress
    // would have moved away from -1.
    EXPECT_EQ(task->taskProgress(), -1);

    // A download cancelled before it starts ends at once and tells its batch.
    auto download = ZPPackageDownloadTask::taskWithPackage("nothing");
    // A plain bool is enough: the handler is expected to run inside cancel() itself, and it is
    // read right after that call without the main loop running in between.
    bool ended = false;
    download->setEndedHandler([&](ZPPackageDownloadTask&) { ended = true; });
    download->cancel();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(download->isFinished());
    EXPECT_EQ(download->ending(), ZPPackageDownloadTask::Ending::Cancelled);
}

namespace {

// The confirmation screen's road through the engine: the queued packages, the dry run, the start,
// and the end of apt's run told to whoever watches it.
TEST_F(DownloadInstall, ATransactionStartsOnlyWhatItsDryRunAllowedAndTellsHowAptEnded)
{
    // Three packages: a with a dependency that can be met, its dependency b, and needy, which asks
    // for something the repository does not offer and so makes the first dry run fail.
    repository->add({ .package = "a", .version = "1.0", .depends = "b" });
    repository->add({ .package = "b", .version = "2.0" });
    repository->add({ .package = "needy", .version = "1.0", .depends = "missing-thing" });
    repository->publish(*store);
    auto& packages = ZPRPackages::sharedPackages();

    // A queue apt refuses in its dry run never starts.
    packages.setPackage("needy", true, std::nullopt, ZPQueueOperationInstall);
    auto refused = ZPInstallTransaction::forPackages({ *packages.packageWithIdentifier("needy") });
    // start() has to refuse while no dry run has answered, and again further down once the answer
    // is known to be bad.
    EXPECT_FALSE(refused->start()) << "started before its dry run";
    std::optional<APTDependsTree> refusedTree;
    refused->resolve([&](const APTDependsTree& tree) { refusedTree = tree; });
    // The answer arrives while the main loop runs, so the test has to keep it turning. The
    // optional tells an answer that has not come yet from one with an empty tree.
    ASSERT_TRUE(runMainLoopUntil([&] { return refusedTree.has_value(); }, 120));
    EXPECT_EQ(refusedTree->incompatible, std::vector<std::string> { "needy" });
    EXPECT_FALSE(refused->canStart());
    EXPECT_FALSE(refused->start());
    // Takes needy out of the queue again, so that it plays no part in the second transaction.
    packages.setPackage("needy", false, std::nullopt, 0);

    // A package whose name could never reach apt is set apart before anything runs.
    packages.setPackage("a", true, std::nullopt, ZPQueueOperationInstall);
    // A copy of the good record in which only the identifier differs, so the name alone can be the
    // reason for setting it apart.
    ZPRPackage unreachable = *packages.packageWithIdentifier("a");
    unreachable.identifier = "a;touch /tmp/x";
    auto transaction = ZPInstallTransaction::forPackages({ *packages.packageWithIdentifier("a"), unreachable });
    // The good package stays in the transaction although the other was turned away, so one bad
    // name does not cost the rest of the queue.
    EXPECT_EQ(transaction->entries(), std::vector<std::string> { "a" });
    EXPECT_EQ(transaction->unprocessable().count("a;touch /tmp/x"), 1u);
    ASSERT_EQ(transaction->unprocessablePackages().size(), 1u);

    std::optional<APTDependsTree> tree;
    transaction->resolve([&](const APTDependsTree& answer) { tree = answer; });
    ASSERT_TRUE(runMainLoopUntil([&] { return tree.has_value(); }, 120));
    EXPECT_EQ(tree->downloads, (std::vector<std::string> { "a", "b" })) << ZPAPTManager::output();
    ASSERT_TRUE(transaction->canStart());

    std::optional<ZPInstallTransaction::Ending> ending;
    // The ending may be delivered on another thread than the one that polls for it, so writing and
    // polling both take this lock.
    std::mutex mutex;
    ASSERT_TRUE(transaction->start([&](const ZPInstallTransaction::Ending& end) {
        std::lock_guard lock(mutex);
        ending = end;
    }));
    // The handler belongs to the first call. A second start, even while the first is still under
    // way, returns false and must not queue another install.
    EXPECT_FALSE(transaction->start()) << "a transaction starts once";
    ASSERT_TRUE(runMainLoopUntil([&] {
        std::lock_guard lock(mutex);
        return ending.has_value();
    }, 180));
    EXPECT_TRUE(ending->aptRan);
    EXPECT_TRUE(ending->succeeded) << (ending->error ? ending->error->localizedDescription : std::string());
    EXPECT_TRUE(ending->leftOut.empty());
    // One install in the whole test also shows that the refused transaction queued none.
    EXPECT_EQ(notifications(ZPPipelineTaskQueuedNotification, "Install-").size(), 1u);
    const std::string installed = installedOnRoot();
    EXPECT_NE(installed.find("a install ok installed"), std::string::npos) << installed;
    EXPECT_NE(installed.find("b install ok installed"), std::string::npos) << installed;
    // The refused package must have left no trace on the root, not even a half-installed state, so
    // its bare name is searched for.
    EXPECT_EQ(installed.find("needy"), std::string::npos) << installed;
    EXPECT_FALSE(packages.packageWithIdentifier("a")->isInTheQueue.value_or(false));
}

} // namespace
