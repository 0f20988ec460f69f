// The sources manager against a real SQLite store in a device root of its own, with refreshes
// that really run against repositories served over loopback HTTP.

#include "SourcesFixture.h"

#include "engine/sources/ZPSourceLocation.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tessaline::test {
namespace {

using SourcesManagerTest = SourcesTest;

TEST_F(SourcesManagerTest, AddingChecksTheLocationAndRefusesDuplicatesUnderEitherScheme)
{
    // No refresh follows the adds: these hosts do not exist.
    TessalinePersistentPreferences::sharedInstance().setObject("setupDone", false);
    const struct {
        const char* location;
        bool inserted;
    } rows[] = {
        { "https://a.example", true }, // stored with its "/"
        { "https://a.example/", false },
        { "http://a.example", false }, // the same rest under the other scheme
        { "http://", false },
        { "https://", false },
        { "a.example/repo/", false },
        { "ftp://b.example/", false },
        { "https://b example/", false },
        { "https://b.example/\"; touch x", false },
        { "https://b.example/it's/", false },
        { "https://b.example/\n", false },
        { "https:///path/", false },
        { "https://:80/", false },
        { "http://[::1]:8080/repo/", true },
    };
    for (const auto& row : rows)
        EXPECT_EQ(addAndWait(row.location), row.inserted) << row.location;
    EXPECT_EQ(storedLocations(), (std::vector<std::string> { "https://a.example/", "http://[::1]:8080/repo/" }));

    const struct {
        const char* location;
        bool exists;
    } existing[] = {
        { "no scheme at all", true },
        { "https://a.example/", true },
        { "http://a.example/", true },
        { "https://b.example/", false },
    };
    for (const auto& row : existing)
        EXPECT_EQ(ZPRSources::sourceExists(row.location), row.exists) << row.location;

    // The source list refuses the same locations.
    for (const char* location : { "ftp://b.example/", "https:///path/", "https://b.example/\"x/", "https://b.example/'x/", "file:///etc/" })
        EXPECT_TRUE(ZPAPTManager::writeSourceToListIfNeeded(location)) << location;
    EXPECT_FALSE(ZPAPTManager::writeSourceToListIfNeeded("https://ok.example/"));
}

// Addresses that read as another one: look-alike letters, a port that is a user name, a host
// after a "#", a password that would be stored and shown with the address. Each goes through
// the add the source screen makes; what is stored is the host the requests go to, in the form
// the screens show.
TEST_F(SourcesManagerTest, AddressesThatReadAsAnotherAreRefusedOrStoredAsTheHostTheyReach)
{
    TessalinePersistentPreferences::sharedInstance().setObject("setupDone", false);
    const struct {
        const char* location;
        std::optional<std::string> refusal; // the words the screen shows, when refused
        const char* stored; // and shown
    } rows[] = {
        // Cyrillic "р" and "а" among Latin letters: stored and shown in ASCII form.
        { "http://r\u0430\u0440ple.example/", std::nullopt, "http://xn--rple-53d0h.example/" },
        // A whole name of Cyrillic look-alikes under a Latin top-level name mixes scripts too.
        { "https://\u0430\u0440\u0440\u04cf\u0435.example/", std::nullopt, "https://xn--80ak6aa92e.example/" },
        // One script throughout: shown as written.
        { "https://m\u00fcnchen.example/", std::nullopt, "https://m\u00fcnchen.example/" },
        { "https://Repo.Example:8443/debs/", std::nullopt, "https://repo.example:8443/debs/" },
        { "http://127.0.0.1:443@evil.example/", "A source address cannot contain a user name or password.", nullptr },
        { "https://user:secret@repo.example/", "A source address cannot contain a user name or password.", nullptr },
        { "https://user@other.example/", "A source address cannot contain a user name or password.", nullptr },
        { "https://evil.example#@good.example/", "A source address cannot contain a \"#\".", nullptr },
        { "https://evil.example\\@good.example/", "This is not a source address. A source address starts with https:// (or http://) and names a host, with a port from 1 to 65535 if any, such as https://repo.example.org/.", nullptr },
    };
    std::vector<std::string> expected;
    for (const auto& row : rows) {
        const std::string canonical = canonicalSourceLocation(row.location);
        EXPECT_EQ(ZPRSources::refusalForNewLocation(canonical), row.refusal) << row.location;
        EXPECT_EQ(addAndWait(row.location), !row.refusal) << row.location;
        if (row.stored) {
            expected.push_back(row.stored);
            EXPECT_EQ(ZPRSources::displayedLocation(row.stored), row.stored) << row.location;
            EXPECT_EQ(ZPRSources::storedLocation(row.location), row.stored) << row.location;
        }
    }
    EXPECT_EQ(storedLocations(), expected);
}

// A source stored with a password before addresses were checked for one keeps it, and still
// works; the screens show it without the password, and a host it stored in look-alike
// letters in ASCII form.
TEST_F(SourcesManagerTest, AStoredPasswordAndLookAlikeHostAreNeverShown)
{
    const struct {
        const char* stored;
        const char* shown;
    } rows[] = {
        { "https://user:secret@repo.example/debs/", "https://user@repo.example/debs/" },
        { "https://user:secret@r\u0430\u0440ple.example:81/", "https://user@xn--rple-53d0h.example:81/" },
        { "http://r\u0430\u0440ple.example/", "http://xn--rple-53d0h.example/" },
        { "https://repo.example/a:b@c/", "https://repo.example/a:b@c/" },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPRSources::displayedLocation(row.stored), row.shown) << row.stored;
}

TEST_F(SourcesManagerTest, PlainHTTPWaitsForContinueAndThenRefreshes)
{
    FixtureRepository repository;
    const std::string location = repository.location();
    ASSERT_EQ(location.rfind("http://", 0), 0u);

    EXPECT_FALSE(ZPRSources::sharedSources().addSourceWithLocation(location.substr(0, location.size() - 1), false));
    ASSERT_EQ(m_cards.size(), 1u);
    const auto card = m_cards.front();
    EXPECT_EQ(card.title, "Warning");
    EXPECT_EQ(card.message, "You are trying to add a source with http:// instead of default https://.\n"
                            "As it is less secure, are you sure you want to add it?");
    EXPECT_EQ(card.numberOfButtons, 2);
    EXPECT_EQ(card.closeText, "Cancel");
    EXPECT_EQ(card.otherText, "Continue");
    runMainLoopFor(0.3);
    EXPECT_TRUE(storedLocations().empty()) << "nothing is added before Continue";
    EXPECT_FALSE(repository.firstRequestFor("/Release"));

    ASSERT_TRUE(card.otherAction);
    card.otherAction();
    ASSERT_TRUE(runMainLoopUntil([&] { return repository.firstRequestFor("/Release").has_value(); }));
    waitForPipeline();
    EXPECT_EQ(storedLocations(), std::vector<std::string> { location });
    EXPECT_EQ(m_store->objects("ZPRPackage", "sourceLocation = %@", { Value(location) }).count(), 2u);
    EXPECT_FALSE(ZPRSources::sharedSources().isRefreshInProgress());
}

TEST_F(SourcesManagerTest, TwoPlainHTTPWarningsShownTogetherEachAddTheirOwnLocation)
{
    TessalinePersistentPreferences::sharedInstance().setObject("setupDone", false);
    const std::vector<std::string> locations { "http://first.example/", "http://second.example/" };
    for (const auto& location : locations)
        EXPECT_FALSE(ZPRSources::sharedSources().addSourceWithLocation(location, false));
    ASSERT_EQ(m_cards.size(), 2u);
    for (const auto& card : m_cards) {
        ASSERT_TRUE(card.otherAction);
        card.otherAction();
    }
    ASSERT_TRUE(runMainLoopUntil([&] { return storedLocations().size() == 2; })) << storedLocations().size();
    auto stored = storedLocations();
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, locations);
}

TEST_F(SourcesManagerTest, QuickAddsOfOneLocationInsertItOnce)
{
    TessalinePersistentPreferences::sharedInstance().setObject("setupDone", false);
    for (int round = 0; round < 4; ++round) {
        const std::string rest = "race" + std::to_string(round) + ".example/";
        std::atomic<int> inserted = 0, ended = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < 12; ++i) {
            threads.emplace_back([&, i] {
                ZPRSources::sharedSources().addSourceWithLocation((i % 2 ? "http://" : "https://") + rest, true, false, [&](bool didInsert) {
                    inserted += didInsert ? 1 : 0;
                    ++ended;
                });
            });
        }
        for (auto& thread : threads)
            thread.join();
        ASSERT_TRUE(runMainLoopUntil([&] { return ended == 12; })) << rest;
        EXPECT_EQ(inserted, 1) << rest;
        EXPECT_EQ(m_store->objects("ZPRSource", "location CONTAINS %@", { Value(rest) }).count(), 1u) << rest;
    }
}

TEST_F(SourcesManagerTest, TheOwnerAuthenticatesAnAddWhenThePreferencesAskForIt)
{
    TessalinePersistentPreferences::sharedInstance().setObject("setupDone", false);
    TessalinePersistentPreferences::sharedInstance().setObject("AuthenticationForPackagesManagementTasks", true);
    const struct {
        const char* name;
        std::optional<OwnerAuthenticationResult> answer; // nothing: no evaluator installed
        bool inserted;
        const char* alertMessage;
    } rows[] = {
        { "cannot evaluate", std::nullopt, false,
            "Tessaline cannot ask for your password on this desktop.\n\nTo go on without the password, turn off \"Authenticate Package Tasks\" in Settings." },
        { "failed", OwnerAuthenticationResult::Failed, false, "Failed to authenticate yourself. Try again." },
        { "succeeded", OwnerAuthenticationResult::Succeeded, true, nullptr },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m_alerts.clear();
        std::string reason;
        if (row.answer) {
            OwnerAuthentication::setEvaluator([&reason, answer = *row.answer](const std::string& asked, OwnerAuthentication::Completion completion) {
                reason = asked;
                completion(answer);
            });
        } else {
            OwnerAuthentication::setEvaluator(nullptr);
        }
        EXPECT_EQ(addAndWait("https://guarded.example/"), row.inserted);
        runMainLoopFor(0.1);
        EXPECT_EQ(ZPRSources::sourceExists("https://guarded.example/"), row.inserted);
        if (row.answer) {
            EXPECT_EQ(reason, "Please authenticate yourself to add https://guarded.example/");
        }
        if (row.alertMessage) {
            ASSERT_EQ(m_alerts.size(), 1u);
            EXPECT_EQ(m_alerts[0].title, "Tessaline Authentication");
            EXPECT_EQ(m_alerts[0].message, row.alertMessage);
            EXPECT_EQ(m_alerts[0].cancelText, "Close");
        } else {
            EXPECT_TRUE(m_alerts.empty());
        }
    }
}

TEST_F(SourcesManagerTest, RefreshesAreRefusedBeforeSetupAndWithoutNetwork)
{
    FixtureRepository repository;
    addStoredSource(repository.location());
    const struct {
        const char* name;
        bool setupDone;
        std::uint32_t flags;
    } rows[] = {
        { "setup not done", false, Reachability::Reachable },
        { "no network", true, 0 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TessalinePersistentPreferences::sharedInstance().setObject("setupDone", row.setupDone);
        Reachability::setTestFlags(row.flags);
        EXPECT_FALSE(ZPRSources::sharedSources().refreshAllSources());
        runMainLoopFor(0.3);
        EXPECT_FALSE(ZPRSources::sharedSources().isRefreshInProgress());
        EXPECT_TRUE(TessalinePersistentPreferences::sharedInstance().objectForKey("lastRefreshDate").isNull());
    }
    TessalinePersistentPreferences::sharedInstance().setObject("setupDone", false);
    ZPRSources::sharedSources().refreshSource(repository.location());
    runMainLoopFor(0.3);
    EXPECT_TRUE(ZPPipelineManager::sharedManager().tasksArray().empty());
    EXPECT_FALSE(repository.firstRequestFor("/Release")) << "a single refresh before setup queues nothing";
}

TEST_F(SourcesManagerTest, AFullRefreshKeepsTheRunsStartDateAndRecordsItAsTheLastRefresh)
{
    auto& sources = ZPRSources::sharedSources();
    auto& preferences = TessalinePersistentPreferences::sharedInstance();

    sources.setIsRefreshInProgress(true, false);
    const auto started = sources.currentRefreshDate();
    ASSERT_TRUE(started);
    EXPECT_TRUE(preferences.objectForKey("lastRefreshDate").isNull()) << "single refreshes never record it";
    Clock::advance(60);
    sources.setIsRefreshInProgress(true, true);
    Clock::reset();
    EXPECT_EQ(sources.currentRefreshDate(), started) << "a full refresh joining a run keeps the run's date";
    ASSERT_TRUE(preferences.objectForKey("lastRefreshDate").date());
    EXPECT_EQ(*preferences.objectForKey("lastRefreshDate").date(), *started);
    sources.sourceRefreshesEnded();
    EXPECT_FALSE(sources.isRefreshInProgress());
    EXPECT_FALSE(sources.currentRefreshDate());
    preferences.setNilValueForKey("lastRefreshDate");

    // The whole road: every stored source refreshes side by side; the date is recorded when
    // the run starts and the pipeline ends the run.
    FixtureRepository first({ "a" }), second({ "b", "c" });
    addStoredSource(first.location());
    addStoredSource(second.location());
    const Date before = Date::now();
    ASSERT_TRUE(sources.refreshAllSources());
    ASSERT_TRUE(runMainLoopUntil([&] { return !preferences.objectForKey("lastRefreshDate").isNull(); }));
    const Date recorded = *preferences.objectForKey("lastRefreshDate").date();
    EXPECT_GE(recorded, before);
    EXPECT_TRUE(runMainLoopUntil([&] { return first.firstRequestFor("/Release") && second.firstRequestFor("/Release"); }));
    waitForPipeline();
    ASSERT_TRUE(runMainLoopUntil([] { return ZPPipelineManager::sharedManager().sourceRefreshCount() == 0; }));
    EXPECT_EQ(m_store->objects("ZPRPackage").count(), 3u);
    EXPECT_FALSE(sources.isRefreshInProgress());
    EXPECT_FALSE(sources.currentRefreshDate());
    EXPECT_EQ(*preferences.objectForKey("lastRefreshDate").date(), recorded) << "the end of the run does not change it";

    // With no source there is nothing to end the run, so it ends at once.
    ASSERT_FALSE(m_store->write([](WriteTransaction& transaction) { transaction.removeAll("ZPRSource"); }));
    ASSERT_TRUE(sources.refreshAllSources());
    ASSERT_TRUE(runMainLoopUntil([&] { return *preferences.objectForKey("lastRefreshDate").date() != recorded; }));
    EXPECT_TRUE(runMainLoopUntil([&] { return !sources.isRefreshInProgress(); }));
}

TEST_F(SourcesManagerTest, RemovingASourceDeletesItsFilesAndRecordsAndKeepsInstalledPackagesKnownWithTheUsersRating)
{
    FixtureRepository repository({ "a", "b" });
    const std::string location = repository.location();
    addStoredSource(location);
    ZPRSources::sharedSources().refreshSource(location);
    waitForPipeline();

    std::string flat = location;
    std::replace(flat.begin(), flat.end(), '/', '_');
    const std::string rawCopy = DeviceRoot::path(DeviceRoot::kApplicationSupport) + "/SourcesFiles/" + flat + "-Packages";
    const std::string line = ZPAPTManager::debSourceForSource(location);
    ASSERT_TRUE(FileSystem::exists(rawCopy));
    ASSERT_TRUE(FileSystem::exists(ZPAPTManager::packagesPathForSource(location)));
    ASSERT_TRUE(FileSystem::exists(ZPAPTManager::releasePathForSource(location)));
    ASSERT_NE(FileSystem::readFile(ZPAPTManager::sourcesListPath()).value_or("").find(line), std::string::npos);
    ASSERT_EQ(m_store->objects("ZPRPackage", "sourceLocation = %@", { Value(location) }).count(), 2u);

    // dpkg knows "a" as installed.
    FileSystem::writeAtomically(DeviceRoot::path(DeviceRoot::kDpkgStatus),
        "Package: a\nStatus: install ok installed\nVersion: 1.0\nArchitecture: all\nMaintainer: Tests <t@example.org>\nDescription: fixture a\n\n");

    // The user rated the installed package.
    ASSERT_FALSE(m_store->write([](WriteTransaction& transaction) { transaction.update("ZPRPackage", Value("a"), { { "myRating", Value(std::int64_t(4)) } }); }));

    // The refresh's own notification (with the location) may still be on its way.
    std::atomic<bool> notifiedWithoutObject = false;
    ObserverToken observer(NotificationCenter::defaultCenter().addObserver(ZPRSourceUpdatedNotification, [&](const Notification& notification) {
        if (!notification.object.has_value())
            notifiedWithoutObject = true;
    }));
    std::atomic<bool> removed = false;
    EXPECT_TRUE(ZPRSources::sharedSources().removeSourceWithLocation(location, [&] { removed = true; }));
    ASSERT_TRUE(runMainLoopUntil([&] { return removed && notifiedWithoutObject; }));

    EXPECT_FALSE(FileSystem::exists(rawCopy));
    EXPECT_FALSE(FileSystem::exists(ZPAPTManager::packagesPathForSource(location)));
    EXPECT_FALSE(FileSystem::exists(ZPAPTManager::releasePathForSource(location)));
    EXPECT_EQ(FileSystem::readFile(ZPAPTManager::sourcesListPath()).value_or("").find(line), std::string::npos);
    EXPECT_FALSE(m_store->objectForPrimaryKey("ZPRSource", Value(location)));
    EXPECT_EQ(m_store->objects("ZPRPackage", "sourceLocation = %@", { Value(location) }).count(), 0u);
    EXPECT_EQ(m_store->objects("ZPRPackageVersion", "source = %@", { Value(location) }).count(), 0u);
    EXPECT_FALSE(m_store->objectForPrimaryKey("ZPRPackage", Value("b")));
    auto installed = m_store->objectForPrimaryKey<ZPRPackage>(Value("a"));
    ASSERT_TRUE(installed) << "the status re-read brings the installed package back";
    EXPECT_EQ(installed->sourceLocation, std::optional<std::string>("DPKG"));
    EXPECT_EQ(installed->isInstalled, std::optional<bool>(true));
    EXPECT_EQ(installed->myRating, std::optional<std::int64_t>(4)) << "the user's rating outlives the source";
}

} // namespace
} // namespace tessaline::test
