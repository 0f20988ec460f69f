// The package manager's start-up seeding and refresh decision, against a real store, marker
// files in the device root and, for the delayed refresh, repositories served over loopback.

#include "SourcesFixture.h"

#include "engine/sources/ZPRPackageManager.h"
#include "engine/sources/ZPSourceLocation.h"

#include <atomic>
#include <set>

namespace tessaline::test {
namespace {

class PackageManagerTest : public SourcesTest {
protected:
    std::set<std::string> storedSet()
    {
        auto locations = storedLocations();
        return { locations.begin(), locations.end() };
    }
    void setLastRefresh(std::optional<double> secondsFromNow)
    {
        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        if (secondsFromNow)
            preferences.setObject("lastRefreshDate", Date { Date::now().secondsSince1970 + *secondsFromNow });
        else
            preferences.setNilValueForKey("lastRefreshDate");
    }
};

TEST_F(PackageManagerTest, TheDefaultLocationsAreWellFormedRepositories)
{
    const auto defaults = ZPRPackageManager::defaultSourceLocations();
    ASSERT_EQ(defaults.size(), 7u);
    EXPECT_EQ(defaults[1], kBigBossRepository);
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        EXPECT_TRUE(isAcceptableSourceLocation(defaults[i])) << defaults[i];
        EXPECT_EQ(defaults[i].back(), '/') << defaults[i];
        EXPECT_EQ(defaults[i].rfind(i == 1 ? "http://" : "https://", 0), 0u) << defaults[i] << ": only BigBoss is plain http";
    }
    EXPECT_EQ(std::set<std::string>(defaults.begin(), defaults.end()).size(), 7u);
    EXPECT_EQ(std::count(defaults[6].begin(), defaults[6].end(), '/'), 3) << "the last is a bare origin";

    EXPECT_TRUE(ZPRPackageManager::sourceLocationsForJailbreakTool(ZPJailbreakToolUnknown).empty());
    EXPECT_EQ(ZPRPackageManager::sourceLocationsForJailbreakTool(ZPJailbreakToolElectra),
        ZPRPackageManager::sourceLocationsForJailbreakTool(ZPJailbreakToolChimera));
    const auto checkra1n = ZPRPackageManager::sourceLocationsForJailbreakTool(ZPJailbreakToolCheckra1n);
    ASSERT_EQ(checkra1n.size(), 2u);
    EXPECT_EQ(ZPRPackageManager::sourceLocationsForJailbreakTool(ZPJailbreakToolUnc0ver), std::vector<std::string> { checkra1n[0] });
    EXPECT_TRUE(checkra1n[1].ends_with("/assets/mobilesubstrate/"));
}

TEST_F(PackageManagerTest, AnEmptyStoreGetsTheDefaultsAndTheToolsRepositories)
{
    Reachability::setTestFlags(0);
    const struct {
        const char* marker; // nullptr: no tool detected
        ZPJailbreakTool tool;
    } rows[] = {
        { nullptr, ZPJailbreakToolUnknown },
        { "/electra", ZPJailbreakToolElectra },
        { "/chimera", ZPJailbreakToolChimera },
        { "/.installed_unc0ver", ZPJailbreakToolUnc0ver },
        { "/.bootstrapped", ZPJailbreakToolCheckra1n },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.marker ? row.marker : "no marker");
        ASSERT_FALSE(m_store->write([](WriteTransaction& transaction) { transaction.removeAll("ZPRSource"); }));
        if (row.marker) {
            ASSERT_FALSE(FileSystem::writeAtomically(DeviceRoot::path(row.marker), ""));
        }

        std::atomic<int> writes = 0;
        const bool addedDefaults = ZPRPackageManager::setDefaultSourcesIfDatabaseIsEmpty([&] { ++writes; });
        const bool addedTool = ZPRPackageManager::verifyDefaultSourcesForJailbreakTool([&] { ++writes; });
        EXPECT_TRUE(addedDefaults);
        EXPECT_EQ(addedTool, row.marker != nullptr);
        ASSERT_TRUE(runMainLoopUntil([&] { return writes == (row.marker ? 2 : 1); }));

        auto expected = ZPRPackageManager::defaultSourceLocations();
        for (const auto& location : ZPRPackageManager::sourceLocationsForJailbreakTool(row.tool))
            expected.push_back(location);
        EXPECT_EQ(storedSet(), std::set<std::string>(expected.begin(), expected.end()));
        EXPECT_EQ(m_store->objects("ZPRSource").count(), expected.size());

        // A second start adds nothing.
        EXPECT_FALSE(ZPRPackageManager::setDefaultSourcesIfDatabaseIsEmpty());
        EXPECT_FALSE(ZPRPackageManager::verifyDefaultSourcesForJailbreakTool());
        if (row.marker)
            FileSystem::removeAll(DeviceRoot::path(row.marker));
    }
}

TEST_F(PackageManagerTest, ARefreshIsNeededWhenReachableAndTheLastOneIsOldAbsentOrInTheFuture)
{
    const struct {
        const char* name;
        std::uint32_t flags;
        std::optional<double> lastRefresh; // seconds from now
        bool needed;
    } rows[] = {
        { "never refreshed", Reachability::Reachable, std::nullopt, true },
        { "10 minutes ago", Reachability::Reachable, -600, false },
        { "59 minutes ago", Reachability::Reachable, -3540, false },
        { "2 hours ago", Reachability::Reachable, -7200, true },
        { "2 hours ago over cellular", Reachability::Reachable | Reachability::IsWWAN, -7200, true },
        { "a day in the future", Reachability::Reachable, 86400, true },
        { "no network, never refreshed", 0, std::nullopt, false },
        { "no network, a day in the future", 0, 86400, false },
    };
    for (const auto& row : rows) {
        Reachability::setTestFlags(row.flags);
        setLastRefresh(row.lastRefresh);
        EXPECT_EQ(ZPRPackageManager::refreshIsNeeded(), row.needed) << row.name;
    }
}

TEST_F(PackageManagerTest, AStartWithNothingToAddAndARecentRefreshSchedulesNothing)
{
    ASSERT_FALSE(FileSystem::writeAtomically(DeviceRoot::path("/electra"), ""));
    for (const auto& location : ZPRPackageManager::defaultSourceLocations())
        addStoredSource(location);
    for (const auto& location : ZPRPackageManager::sourceLocationsForJailbreakTool(ZPJailbreakToolElectra))
        addStoredSource(location);
    setLastRefresh(-600);
    EXPECT_FALSE(ZPRPackageManager::seedSourcesAndScheduleRefresh());
    runMainLoopFor(0.2);
    EXPECT_EQ(m_store->objects("ZPRSource").count(), 8u);

    // A user who removed the tool's repository gets it back at the next start.
    const auto tool = ZPRPackageManager::sourceLocationsForJailbreakTool(ZPJailbreakToolElectra).front();
    ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.remove("ZPRSource", Value(tool)); }));
    std::atomic<bool> written = false;
    EXPECT_TRUE(ZPRPackageManager::verifyDefaultSourcesForJailbreakTool([&] { written = true; }));
    ASSERT_TRUE(runMainLoopUntil([&] { return written.load(); }));
    EXPECT_TRUE(m_store->objectForPrimaryKey("ZPRSource", Value(tool)));
    FileSystem::removeAll(DeviceRoot::path("/electra"));
}

TEST_F(PackageManagerTest, SeedingAnEmptyStoreRefreshesEverySourceThreeSecondsLater)
{
    FixtureRepository first({ "a" }), second({ "b" });
    const auto original = ZPRPackageManager::defaultSourceLocations();
    ZPRPackageManager::setDefaultSourceLocations({ first.location(), second.location() });

    std::atomic<bool> seeded = false;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(ZPRPackageManager::seedSourcesAndScheduleRefresh([&] { seeded = true; }));
    ASSERT_TRUE(runMainLoopUntil([&] { return seeded.load(); }));
    EXPECT_EQ(m_store->objects("ZPRSource").count(), 2u);
    runMainLoopFor(2.5);
    EXPECT_FALSE(first.firstRequestFor("/Release")) << "nothing before the delay";

    ASSERT_TRUE(runMainLoopUntil([&] { return first.firstRequestFor("/Release") && second.firstRequestFor("/Release"); }));
    EXPECT_GE(*first.firstRequestFor("/Release") - started, std::chrono::milliseconds(2900));
    waitForPipeline();
    EXPECT_EQ(m_store->objects("ZPRPackage").count(), 2u);
    EXPECT_TRUE(TessalinePersistentPreferences::sharedInstance().objectForKey("lastRefreshDate").date());
    ZPRPackageManager::setDefaultSourceLocations(original);
}

TEST_F(PackageManagerTest, TheManagerHandsOutTheSharedManagers)
{
    // Nothing it schedules may run here: no setup, no network.
    TessalinePersistentPreferences::sharedInstance().setObject("setupDone", false);
    Reachability::setTestFlags(0);
    auto& manager = ZPRPackageManager::sharedPackageManager();
    EXPECT_EQ(&manager, &ZPRPackageManager::sharedPackageManager());
    EXPECT_EQ(&manager.sources(), &ZPRSources::sharedSources());
    EXPECT_EQ(&manager.packages(), &ZPRPackages::sharedPackages());
    EXPECT_FALSE(manager.refreshAllSources());
    runMainLoopFor(3.5);
    EXPECT_TRUE(ZPPipelineManager::sharedManager().tasksArray().empty());
}

} // namespace
} // namespace tessaline::test
