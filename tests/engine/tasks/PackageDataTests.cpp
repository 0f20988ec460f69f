// What the refresh and the source removal make of real repositories on loopback, carried through
// to real apt-get and dpkg on a device root: the device's architecture, the compatibility list
// arriving late, a package two sources list, and apt's output line by line.

#include "database/compatibility/TweakCompatibilityManager.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/refresh/ZPSourceRefresh.h"
#include "engine/sources/ZPRSources.h"
#include "engine/tasks/TaskFixtures.h"
#include "engine/tasks/ZPPackageAPTOperationTask.h"
#include "engine/tasks/ZPPackageDownloadBatch.h"
#include "platform/Clock.h"
#include "platform/DeviceRoot.h"
#include "platform/PropertyList.h"
#include "platform/Reachability.h"
#include "support/StatusFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>

using namespace tessaline;
using namespace tessaline::test;

namespace {

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A flat repository of real archives in a folder, every request logged. The index lists the
// stanzas in the order a test asks for, so a stanza of another architecture can come first.
class ServedRepository : public FolderServer {
public:
    // The folder is given by the test and handed to FolderServer. Two repositories in one test
    // need different folders, as with "first" and "second" in the source removal test.
    explicit ServedRepository(std::filesystem::path folder) : FolderServer(std::move(folder)) { }

    // Builds the archive as package_version_architecture.deb; its path.
    std::filesystem::path add(const DebFixture& fixture)
    {
        // The archive is built beside the served folder and then moved in by a rename, which only
        // works within one filesystem. Building it inside the folder instead would put the build
        // in reach of the server and the scanner.
        auto deb = buildDeb(folder().parent_path(), fixture);
        // The architecture is part of the name, so two builds of one package and version lie side
        // by side. Tests recognise the chosen archive by this ending, for example
        // p_1.0_iphoneos-arm.deb.
        auto path = folder() / (fixture.package + "_" + fixture.version + "_" + fixture.architecture + ".deb");
        std::filesystem::rename(deb, path);
        return path;
    }

    // Writes Release and Packages.xz; the stanzas sorted by `before` when given.
    void publish(const std::function<bool(const std::string&, const std::string&)>& before = nullptr)
    {
        // (hostCommand sends standard error into the output: the scanner's report stays out of it)
        auto scanned = hostCommand("{ { cd '" + folder().string() + "' && dpkg-scanpackages -m . /dev/null; } 2>/dev/null; }");
        // An ASSERT returns from the function it stands in, which must therefore return void. That
        // is why publish and refresh give no result.
        ASSERT_TRUE(scanned);
        std::vector<std::string> stanzas;
        // Cuts the scanner's output at blank lines. For "A\nB\n\nC\n\n" the first cut is at 3,
        // giving "A\nB\n", and the search resumes at 5; the second is at 6, giving "C\n", and
        // start becomes 8, the size, which ends the loop.
        for (std::size_t start = 0; start < scanned->size();) {
            auto end = scanned->find("\n\n", start);
            // A last stanza with no blank line after it runs to the end of the text; start then
            // passes the size and the loop stops.
            if (end == std::string::npos)
                end = scanned->size();
            // Where a blank line follows directly, end equals start, and no empty stanza is added.
            if (end > start)
                stanzas.push_back(scanned->substr(start, end - start) + "\n");
            start = end + 2;
        }
        // The sort is stable, so stanzas that `before` ranks as equal keep the scanner's order.
        if (before)
            std::stable_sort(stanzas.begin(), stanzas.end(), before);
        std::string index;
        // Each stanza already ends in a newline; the second one makes the blank line that
        // separates stanzas in a Packages index.
        for (const auto& stanza : stanzas)
            index += stanza + "\n";
        ASSERT_FALSE(FileSystem::writeAtomically((folder() / "Packages").string(), index));
        // xz works from the Packages file just written, so the order matters. -k keeps that file
        // next to the .xz, and -f replaces an .xz left by an earlier publish.
        ASSERT_TRUE(hostCommand("xz -kf '" + (folder() / "Packages").string() + "'"));
        ASSERT_FALSE(FileSystem::writeAtomically((folder() / "Release").string(), "Origin: Served\nLabel: Served\nDescription: Served\n"));
    }

};

// The line of a stanza, "Architecture: …", for ordering stanzas in a test.
std::string architectureOf(const std::string& stanza)
{
    // The leading newline ties the match to the start of a line, so the words inside another
    // field's text are not taken for the field.
    auto at = stanza.find("\nArchitecture: ");
    // 15 is the length of the text searched for, newline included. In "Package: p\nArchitecture:
    // iphoneos-arm\n" the match is at 10, the value starts at 25 and the next newline is at 37, so
    // 37 - 10 - 15 = 12 characters are taken. A stanza without the field gives an empty string.
    return at == std::string::npos ? std::string() : stanza.substr(at + 15, stanza.find('\n', at + 1) - at - 15);
}

// The usual path of a test is to publish a repository, call refresh, check the stored records
// through package, then call install and ask dpkg through dpkgField what really happened.
class PackageData : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before anything else is built on it.
        if (HasFatalFailure())
            return;
        // These overrides are set through static calls and outlive the test object, so each one
        // set here has its counterpart in TearDown.
        Reachability::setTestFlags(Reachability::Reachable);
        ZPSourceRefresh::setTimeoutsForTesting(10, 10);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp failed fatally, so the overrides are cleared
        // in that case too. The base is torn down last, the reverse of SetUp.
        ZPSourceRefresh::setTimeoutsForTesting(std::nullopt, std::nullopt);
        Reachability::setTestFlags(std::nullopt);
        TaskTest::TearDown();
    }

    // Stores and queues all the sources before waiting for any, so several locations are refreshed
    // in one go. It returns once all tasks have ended and fails the test if a source is left with
    // errors.
    void refresh(const std::vector<std::string>& locations)
    {
        std::vector<std::shared_ptr<ZPSourceRefresh>> tasks;
        for (const auto& location : locations) {
            // The source is stored before its refresh task is made. addOrUpdate allows the same
            // location to be refreshed again, which the compatibility list test does.
            ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(ZPRSource::newSourceWithLocation(location)); }));
            tasks.push_back(ZPSourceRefresh::make(location));
            ZPPipelineManager::sharedManager().queueTask(tasks.back());
        }
        ASSERT_TRUE(runMainLoopUntil([&] {
            return std::all_of(tasks.begin(), tasks.end(), [](const auto& task) { return task->isFinished(); });
        }, 60)) << "the refresh never ended";
        // Finished tasks alone are not taken as the end: the manager's own count of refreshes must
        // also fall to zero before the sources are read.
        runMainLoopUntil([] { return ZPPipelineManager::sharedManager().sourceRefreshCount() == 0; });
        // hasErrors is optional, and an unset value counts as an error here, so a source that the
        // refresh never marked does not pass.
        for (const auto& location : locations)
            ASSERT_FALSE(store->objectForPrimaryKey<ZPRSource>(Value(location))->hasErrors.value_or(true)) << location;
    }

    // Looks the package up anew on each call, so a wait whose condition calls it sees later
    // writes. The result is empty when the store has no such package.
    std::optional<ZPRPackage> package(const std::string& identifier) { return store->objectForPrimaryKey<ZPRPackage>(Value(identifier)); }

    // Queues the packages as the confirmation screen does and runs the queue to apt's end.
    ZPPackageDownloadBatch::Report install(const std::vector<std::string>& identifiers)
    {
        std::vector<ZPRPackage> queued;
        for (const auto& identifier : identifiers) {
            ZPRPackages::sharedPackages().setPackage(identifier, true, std::nullopt, ZPQueueOperationInstall);
            // The optional is dereferenced unchecked, so every identifier given to install must
            // already be in the store; refresh first.
            queued.push_back(*package(identifier));
        }
        // Each step feeds the next: the queued records become the queue string, the string yields
        // the dependency tree, and the tree's downloads start the batch.
        const std::string queue = ZPAPTManager::queueStringForATRPackageArray(queued);
        ZPAPTManager::setQueue(queue);
        auto tree = ZPAPTManager::unmetDependenciesForPackages(queue);
        ZPAPTManager::setPackageNamesForKeysUsingTree(tree);
        std::atomic<bool> ended { false };
        ZPPackageDownloadBatch::Report report;
        ZPPackageDownloadBatch::start(tree.downloads, [&](const ZPPackageDownloadBatch::Report& result) {
            // The report is stored before the flag is raised, so the wait below, once it sees the
            // flag, also sees a complete report.
            report = result;
            ended = true;
        });
        // EXPECT is used because this function returns a value, and ASSERT would not compile in
        // it.
        EXPECT_TRUE(runMainLoopUntil([&] { return ended.load(); }, 60)) << "the batch never ended";
        // A batch can end without an apt task. The empty pointer is passed on in the report, and
        // the tests assert on it before they use it.
        if (report.aptTask) {
            EXPECT_TRUE(runMainLoopUntil([&] { return report.aptTask->isFinished(); }, 120)) << "apt never ended";
        }
        return report;
    }

    std::string dpkgField(const std::string& identifier, const std::string& field)
    {
        // --admindir points dpkg-query at the device root's database instead of the host's. The
        // single quotes keep the shell from expanding ${Status}, which dpkg-query must receive as
        // it is. A failed query gives an empty string, which no expectation matches.
        return hostCommand("dpkg-query --admindir='" + DeviceRoot::path("/var/lib/dpkg") + "' -W -f='${" + field + "}' " + identifier).value_or("");
    }
};

TEST_F(PackageData, TheDevicesArchitectureChoosesTheStanzaAndTheArchiveThatInstalls)
{
    ServedRepository repository(m_folder.path() / "repository");
    // p lists the other architecture first, r lists it last; q exists only for the other one.
    std::map<std::string, std::filesystem::path> archives;
    // Keys have the form "p/iphoneos-arm", so the size of the archive that should win can be
    // looked up later.
    for (const auto& [name, architecture] : std::vector<std::pair<std::string, std::string>> { { "p", "iphoneos-arm64" },
             { "p", "iphoneos-arm" }, { "r", "iphoneos-arm" }, { "r", "iphoneos-arm64" }, { "q", "iphoneos-arm64" }, { "z", "all" } })
        archives[name + "/" + architecture] = repository.add({ .package = name, .version = "1.0", .architecture = architecture });
    repository.publish([](const std::string& a, const std::string& b) {
        auto key = [](const std::string& stanza) {
            // The newline after the name makes this match the package p alone and not names that
            // begin with p.
            const bool isP = stanza.rfind("Package: p\n", 0) == 0;
            // For p the other architecture comes first, for every other package last.
            return std::pair { stanza.substr(0, stanza.find('\n')), (architectureOf(stanza) == "iphoneos-arm") == isP ? 1 : 0 };
        };
        // Stanzas are ordered by their Package line first, then 0 before 1. For p, iphoneos-arm64
        // gets 0 and iphoneos-arm gets 1; for r it is the other way round. A parser that simply
        // kept the first or the last stanza would therefore get one of the two wrong.
        return key(a) < key(b);
    });
    const std::string location = repository.location();
    refresh({ location });

    for (const char* identifier : { "p", "r" }) {
        SCOPED_TRACE(identifier);
        auto record = package(identifier);
        ASSERT_TRUE(record);
        const std::string archive = std::string(identifier) + "_1.0_iphoneos-arm.deb";
        EXPECT_TRUE(endsWith(record->location.value_or(""), archive)) << record->location.value_or("");
        EXPECT_EQ(record->size, std::to_string(std::filesystem::file_size(archives[std::string(identifier) + "/iphoneos-arm"])));
        // The stanza of the other architecture must not appear as a second version either.
        ASSERT_EQ(record->availableVersions.size(), 1u);
        EXPECT_TRUE(endsWith(record->availableVersions[0].fileLocation.value_or(""), archive)) << record->availableVersions[0].fileLocation.value_or("");
    }
    EXPECT_FALSE(package("q")) << "a package only for another architecture is offered";
    ASSERT_TRUE(package("z"));
    // Six stanzas are published, but p and r count once each, z counts because it is for all
    // architectures, and q does not count.
    EXPECT_EQ(store->objectForPrimaryKey<ZPRSource>(Value(location))->totalPackages, std::optional<std::string>("3"));

    auto report = install({ "p" });
    ASSERT_TRUE(report.aptTask);
    EXPECT_TRUE(report.failed.empty());
    EXPECT_EQ(report.aptTask->taskDescription(), "Done Installing");
    EXPECT_EQ(dpkgField("p", "Status"), "install ok installed");
    EXPECT_EQ(dpkgField("p", "Architecture"), "iphoneos-arm");
    // The log covers the refresh and the install together. The ending matches iphoneos-arm64.deb
    // but not iphoneos-arm.deb.
    for (const auto& path : repository.requests())
        EXPECT_FALSE(endsWith(path, "arm64.deb")) << "fetched " << path;
}

// A device whose profile names another architecture takes that architecture's archive, and dpkg
// (told by the runner) accepts it.
TEST_F(PackageData, AnotherArchitectureInTheProfileReachesAptAndDpkg)
{
    const std::string profilePath = DeviceRoot::path(DeviceRoot::kDeviceProfile);
    const auto original = PropertyList::readFile(profilePath);
    // If the profile is missing or is not a dictionary, the test starts from an empty one;
    // otherwise all other keys are kept.
    Dictionary profile = original && original->dictionary() ? *original->dictionary() : Dictionary();
    profile["Architecture"] = Value(std::string("iphoneos-arm64"));
    ASSERT_FALSE(PropertyList::writeFile(profilePath, Value(profile)));
    // Restoring in a destructor also covers an ASSERT that leaves the test early. The profile is
    // put back first and the sandbox set up after it, the same order as in the test itself.
    struct Restore {
        std::string path;
        std::optional<Value> value;
        ~Restore()
        {
            if (value)
                PropertyList::writeFile(path, *value);
            ZPAPTManager::createAPTSandboxIfNeeded();
        }
    } restore { profilePath, original };
    // The sandbox is set up again after the profile has changed and before the refresh and the
    // install use it.
    ZPAPTManager::createAPTSandboxIfNeeded();

    ServedRepository repository(m_folder.path() / "repository");
    // Both archives share name and version, so only the architecture can decide between them.
    repository.add({ .package = "p", .version = "1.0", .architecture = "iphoneos-arm" });
    repository.add({ .package = "p", .version = "1.0", .architecture = "iphoneos-arm64" });
    repository.publish();
    refresh({ repository.location() });
    auto record = package("p");
    ASSERT_TRUE(record);
    EXPECT_TRUE(endsWith(record->location.value_or(""), "p_1.0_iphoneos-arm64.deb")) << record->location.value_or("");

    auto report = install({ "p" });
    ASSERT_TRUE(report.aptTask);
    EXPECT_TRUE(report.failed.empty());
    EXPECT_EQ(report.aptTask->taskDescription(), "Done Installing");
    EXPECT_EQ(dpkgField("p", "Status"), "install ok installed");
    EXPECT_EQ(dpkgField("p", "Architecture"), "iphoneos-arm64");
}

TEST_F(PackageData, AListArrivingAfterTheRefreshJudgesWhatTheRefreshWrote)
{
    // The list's service answers only when the test lets it, long after the refresh.
    LoopbackServer service;
    std::mutex mutex;
    std::condition_variable released;
    // Guarded by the mutex, as the handler reads it on a server thread while the test sets it.
    bool release = false;
    std::atomic<int> listRequests { 0 };
    service.Get(R"(/tweakCompatible/json/iOS/.*)", [&](const httplib::Request&, httplib::Response& response) {
        // Counted before the wait, so a request that is still being held is included.
        ++listRequests;
        std::unique_lock lock(mutex);
        // The condition is checked before sleeping, so a release that came earlier is not missed.
        // The 30 seconds keep the server thread from waiting forever if the test fails before
        // releasing it.
        released.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        response.set_content(R"({"packages":[{"id":"bad","versions":[{"tweakVersion":"1.0","outcome":{"calculatedStatus":"Not working"}}]},)"
                             R"({"id":"good","versions":[{"tweakVersion":"1.0","outcome":{"calculatedStatus":"Working"}}]}]})",
            "application/json");
    });
    service.start();
    // The origin is set before the manager is first used here, so that its request goes to the
    // loopback service.
    TessalinePersistentPreferences::sharedInstance().setObject("TweakCompatibilityListOrigin", service.origin());
    // The start: the manager comes to life and is then asked to prepare.
    TweakCompatibilityManager::sharedManager();
    TweakCompatibilityManager::prepare();

    ServedRepository repository(m_folder.path() / "repository");
    repository.add({ .package = "bad" });
    repository.add({ .package = "good" });
    repository.publish();
    refresh({ repository.location() });
    ASSERT_TRUE(package("bad"));
    // 2 is the status while no verdict is known; once the list is in, the test expects 1 for "Not
    // working" and 0 for "Working".
    EXPECT_EQ(package("bad")->tweakCompatibleStatus, 2) << "judged before the list was in";

    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    // No refresh runs between the release and this wait, so the change must come from the arriving
    // list being applied to records already stored.
    EXPECT_TRUE(runMainLoopUntil([&] { return package("bad")->tweakCompatibleStatus == 1; }));
    EXPECT_EQ(package("good")->tweakCompatibleStatus, 0);
    std::vector<std::string> listed;
    for (const auto& value : store->objects("ZPRPackage", "tweakCompatibleStatus != 1").values("identifier"))
        listed.push_back(value.stringValue());
    EXPECT_EQ(listed, std::vector<std::string> { "good" });
    // A second refresh of the unchanged index leaves the status alone.
    refresh({ repository.location() });
    EXPECT_EQ(package("bad")->tweakCompatibleStatus, 1);
    // The counter spans the whole test, so neither of the two refreshes may have asked for the
    // list again.
    EXPECT_EQ(listRequests, 1) << "the list was requested more than once in one start";
    // The service is declared before the mutex and the condition variable and would be destroyed
    // after them. Shutting it down here ends it while what its handler refers to still exists.
    service.shutdown();
}

TEST_F(PackageData, RemovingASourceHandsItsPackagesToTheOtherSourceThatListsThem)
{
    ServedRepository first(m_folder.path() / "first");
    ServedRepository second(m_folder.path() / "second");
    first.add({ .package = "p", .version = "2.0" });
    first.add({ .package = "only-first" });
    second.add({ .package = "p", .version = "1.0" });
    second.add({ .package = "only-second" });
    first.publish();
    second.publish();
    refresh({ first.location(), second.location() });
    ASSERT_TRUE(package("p"));
    // Both sources list p. The record belongs to the one with the higher version, 2.0, while
    // availableVersions holds both.
    ASSERT_EQ(package("p")->sourceLocation, first.location());
    ASSERT_EQ(package("p")->availableVersions.size(), 2u);

    // The refresh is over, so any request beyond this number would come from the removal.
    const auto secondRequests = second.requests().size();
    std::atomic<bool> removed { false };
    ZPRSources::sharedSources().removeSourceWithLocation(first.location(), [&] { removed = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return removed.load(); }, 60));
    EXPECT_EQ(second.requests().size(), secondRequests) << "the other source's index was fetched again";

    auto p = package("p");
    ASSERT_TRUE(p) << "a package another source lists was lost";
    EXPECT_EQ(p->sourceLocation, second.location());
    EXPECT_EQ(p->version, std::optional<std::string>("1.0"));
    EXPECT_TRUE(endsWith(p->location.value_or(""), "p_1.0_iphoneos-arm.deb")) << p->location.value_or("");
    // rfind with position 0 tests only the start of the string, so this checks that the archive's
    // address lies under the second source.
    EXPECT_EQ(p->location.value_or("").rfind(second.location(), 0), 0u) << p->location.value_or("");
    ASSERT_EQ(p->availableVersions.size(), 1u);
    EXPECT_EQ(p->availableVersions[0].source, second.location());
    EXPECT_FALSE(package("only-first"));
    EXPECT_TRUE(package("only-second"));

    // Installing shows that apt too has moved on to the second source: version 2.0 can no longer
    // be had, and dpkg must report 1.0.
    auto report = install({ "p" });
    ASSERT_TRUE(report.aptTask);
    EXPECT_EQ(report.aptTask->taskDescription(), "Done Installing");
    EXPECT_EQ(dpkgField("p", "Status"), "install ok installed");
    EXPECT_EQ(dpkgField("p", "Version"), "1.0");
}

TEST_F(PackageData, EveryLineOfAFailingRunIsMarkedByItsOwnKind)
{
    ServedRepository repository(m_folder.path() / "repository");
    repository.add({ .package = "fine" });
    // The script prints one line that looks like an apt warning and one plain line, then fails,
    // which makes dpkg report an error for this package.
    repository.add({ .package = "broken", .postinst = "echo 'W: a warning of the script'; echo plain words; exit 1" });
    repository.publish();
    refresh({ repository.location() });

    struct Line {
        std::string text;
        bool error, warning;
    };
    std::vector<Line> lines;
    std::mutex linesMutex;
    auto verbose = NotificationCenter::defaultCenter().addObserver("UpdateVerboseView", [&](const Notification& n) {
        // count comes first because at throws when the key is missing; messages not meant for the
        // stream are skipped.
        if (!n.userInfo.count("isForStream") || !n.userInfo.at("isForStream").boolValue())
            return;
        std::lock_guard lock(linesMutex);
        lines.push_back({ n.userInfo.at("Message").stringValue(), n.userInfo.at("isStreamError").boolValue(),
            n.userInfo.at("isStreamWarning").boolValue() });
    });
    auto report = install({ "fine", "broken" });
    // The observer refers to local variables, so it is removed as soon as the run is over and
    // before the lines are examined.
    NotificationCenter::defaultCenter().removeObserver(verbose);
    ASSERT_TRUE(report.aptTask);
    EXPECT_EQ(report.aptTask->taskDescription(), "Queue Completed with errors!");

    std::lock_guard lock(linesMutex);
    // Returns the first line with this beginning, ignoring one leading newline, or null. The
    // pointer leads into lines and stays valid because nothing is added any more.
    auto find = [&](const std::string& beginning) -> const Line* {
        for (const auto& line : lines) {
            std::string_view text = line.text;
            if (!text.empty() && text.front() == '\n')
                text.remove_prefix(1);
            if (text.rfind(beginning, 0) == 0)
                return &line;
        }
        return nullptr;
    };
    for (const auto& line : lines) {
        // A newline at the very start is allowed, so the search then begins at 1. "\nplain words"
        // passes, while "a\nb" is found at 1 and fails, as does a trailing newline.
        const auto inner = line.text.find('\n', line.text.empty() || line.text.front() != '\n' ? 0 : 1);
        EXPECT_EQ(inner, std::string::npos) << "more than one line in one message: " << line.text;
    }
    struct Expected {
        const char* beginning;
        bool error, warning;
    };
    for (const auto& expected : { Expected { "dpkg: error processing package broken", true, false }, Expected { "Errors were encountered while processing:", true, false },
             Expected { "plain words", false, false }, Expected { "Setting up fine", false, false },
             Expected { "Unpacking broken", false, false } }) {
        SCOPED_TRACE(expected.beginning);
        const Line* line = find(expected.beginning);
        ASSERT_TRUE(line) << "the line was dropped";
        EXPECT_EQ(line->error, expected.error);
        EXPECT_EQ(line->warning, expected.warning);
    }
    // A "W: " line a script printed while dpkg ran is that package's output, not apt's warning.
    const Line* scripts = nullptr;
    // The text is searched for anywhere in the line, with the package's name in front, since that
    // prefix is what attributes the output to the package.
    for (const auto& line : lines)
        if (line.text.find("broken: W: a warning of the script") != std::string::npos)
            scripts = &line;
    ASSERT_TRUE(scripts) << "the script's line was dropped or not attributed to its package";
    EXPECT_FALSE(scripts->error);
    EXPECT_FALSE(scripts->warning);
    // The failure of one package must not undo the other one in the same run.
    EXPECT_EQ(dpkgField("fine", "Status"), "install ok installed");
}

TEST_F(PackageData, TheStatusSyncDatesInstallsByTheRefreshUnderWay)
{
    // dpkg knows a package without a file list: its install date is the refresh's.
    ASSERT_FALSE(FileSystem::writeAtomically(DeviceRoot::path(DeviceRoot::kDpkgStatus),
        "Package: listless\nStatus: install ok installed\nVersion: 1.0\nArchitecture: iphoneos-arm\nDescription: d\n\n"));
    auto& sources = ZPRSources::sharedSources();
    // The refresh is only marked as under way, which gives the date to compare with; no source is
    // actually fetched.
    sources.setIsRefreshInProgress(true, false);
    const auto refreshDate = sources.currentRefreshDate();
    ASSERT_TRUE(refreshDate);
    // With the clock 90 seconds ahead, an install date taken from the time of the sync would miss
    // the refresh's date by that much.
    Clock::advance(90); // the sync runs well after the refresh began
    std::atomic<bool> synced { false };
    ZPPackageRecords::checkStatusFileWithCompletion([&] { synced = true; });
    const bool finished = runMainLoopUntil([&] { return synced.load(); });
    // The clock is reset before the result is asserted, so a failed wait does not leave the
    // shifted time to later tests.
    Clock::reset();
    ASSERT_TRUE(finished);
    sources.setIsRefreshInProgress(false, false);
    auto record = package("listless");
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->installDate);
    EXPECT_DOUBLE_EQ(record->installDate->secondsSince1970, refreshDate->secondsSince1970);
}

} // namespace
