/*
 * These tests run the package manager against a real database store in a temporary folder and
 * check what it reads, writes and announces. Two table tests call static rules directly, while the
 * others share a fixture that makes the store the default one, fills it with records and reads
 * results back through the manager. Work that finishes later is awaited by running the main loop
 * until a callback or a notification arrives. A gate class stops the category rebuild at a known
 * point, so that reads and requests made during a rebuild can be tested without relying on timing.
 */
#include "database/model/DatabaseSchema.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/DeviceRoot.h"
#include "platform/NotificationCenter.h"
#include "support/MainLoop.h"
#include "support/TemporaryFolder.h"
#include "support/DatabaseStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaline {
namespace {

// Gives each test its own device root and store file, so no record carries over from one test to
// the next.
class PackagesManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root is process-wide state, so the old value is kept for TearDown before it is
        // replaced.
        previousRoot = DeviceRoot::root();
        DeviceRoot::setRoot(folder.file("device"));
        store = test::openDatabaseStore(folder.file("db.sqlite"));
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // store without a null check.
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
    }
    void TearDown() override
    {
        // The default store is cleared while the fixture still owns it, before the members are
        // destroyed and the folder goes away.
        ObjectStore::setDefaultStore(nullptr);
        DeviceRoot::setRoot(previousRoot);
    }

    // Writes one record in a transaction of its own, so it is committed when this returns. A write
    // reports failure through its result, hence the check for a false value.
    void put(const ZPRPackage& package)
    {
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));
    }
    static ZPRPackage make(std::string identifier)
    {
        ZPRPackage package;
        package.identifier = std::move(identifier);
        return package;
    }
    // Starts an asynchronous reset and returns once its completion callback has run. The main loop
    // is run meanwhile, so a completion delivered through that loop can arrive; blocking here
    // would hold it back. The flag is atomic so the callback may also come from another thread.
    template<typename Reset> void runAndWait(Reset reset)
    {
        std::atomic<bool> done = false;
        reset([&] { done = true; });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return done.load(); }));
    }

    // Declared first and therefore destroyed last: the manager and the fixture's hold on the store
    // are gone before the folder is.
    test::TemporaryFolder folder;
    std::string previousRoot;
    std::shared_ptr<ObjectStore> store;
    // Constructed before SetUp installs the default store, so the manager has to work with a store
    // that is set after its own construction.
    ZPRPackages packages;
};

TEST(PackagesOperationRule, EveryBranch)
{
    // The rows go from the strongest condition to the weakest. A nonzero given operation is
    // returned as it is. For an installed package a version decides next: 1.1 against an installed
    // 1.0 gives 3, while 1.0 or 0.9 gives 4. With no version, or an empty one, the flags decide:
    // updated and not held gives 3, otherwise 2. A package that is not installed gives 1, whatever
    // version is named.
    const struct {
        const char* name;
        bool installed, updated, held;
        std::optional<std::string> installedVersion, version;
        std::uint64_t given, expected;
    } rows[] = {
        { "a given operation wins", true, true, false, "1.0", "2.0", 5, 5 },
        { "newer version of an installed package", true, false, false, "1.0", "1.1", 0, 3 },
        { "its own installed version", true, false, false, "1.0", "1.0", 0, 4 },
        { "older version", true, false, false, "1.0", "0.9", 0, 4 },
        { "updated, not held", true, true, false, "1.0", std::nullopt, 0, 3 },
        { "updated and held", true, true, true, "1.0", std::nullopt, 0, 2 },
        { "installed, no update", true, false, false, "1.0", "", 0, 2 },
        { "not installed", false, false, false, std::nullopt, "2.0", 0, 1 },
    };
    for (const auto& row : rows) {
        ZPRPackage package;
        package.isInstalled = row.installed;
        package.isUpdated = row.updated;
        package.isHeld = row.held;
        package.installedVersion = row.installedVersion;
        EXPECT_EQ(ZPRPackages::queueOperationForPackage(package, row.version, row.given), row.expected) << row.name;
    }
}

TEST(PackagesButtonTitle, FirstRuleThatApplies)
{
    // Installed is optional because a flag without a value and a flag set to false lead to
    // different titles when the package is unavailable.
    auto package = [](bool queued, bool updated, bool held, std::optional<bool> installed, std::optional<std::string> price) {
        ZPRPackage p;
        p.isInTheQueue = queued;
        p.isUpdated = updated;
        p.isHeld = held;
        p.isInstalled = installed;
        p.price = std::move(price);
        return std::optional<ZPRPackage>(p);
    };
    // Each row changes as little as possible from its neighbours to show which rule comes first.
    // Unavailability counts only when there is no package or its installed flag has no value; an
    // explicit false still gives GET. Ownership comes before price, and the caller's price before
    // the stored one unless it is empty. A stored price of "Free" gives GET even though the caller
    // passes "$1.99".
    const struct {
        const char* name;
        std::optional<ZPRPackage> package;
        bool showsPrice, available, owned;
        std::optional<std::string> price;
        std::string expected;
    } rows[] = {
        { "queued beats update", package(true, true, false, true, "Free"), true, true, false, std::nullopt, "QUEUED" },
        { "update", package(false, true, false, true, "Free"), true, true, false, std::nullopt, "UPDATE" },
        { "held update is uninstall", package(false, true, true, true, "Free"), true, true, false, std::nullopt, "UNINSTALL" },
        { "no package, unavailable", std::nullopt, true, false, false, std::nullopt, "UNAVAILABLE" },
        { "no package, available", std::nullopt, true, true, false, std::nullopt, "GET" },
        { "flag without value, unavailable", package(false, false, false, std::nullopt, "Free"), true, false, false, std::nullopt, "UNAVAILABLE" },
        { "not installed, unavailable, still offered", package(false, false, false, false, "Free"), true, false, false, std::nullopt, "GET" },
        { "owned", package(false, false, false, false, "Paid"), true, true, true, "$1.99", "OWNED" },
        { "caller's price", package(false, false, false, false, "Paid"), true, true, false, "$1.99", "$1.99" },
        { "stored price", package(false, false, false, false, "Paid"), true, true, false, "", "Paid" },
        { "price hidden", package(false, false, false, false, "Paid"), false, true, false, "$1.99", "GET" },
        { "free", package(false, false, false, false, "Free"), true, true, false, "$1.99", "GET" },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPRPackages::getButtonTitleForPackage(row.package, row.showsPrice, row.available, row.owned, row.price), row.expected) << row.name;
}

TEST_F(PackagesManager, LookupsAndCounts)
{
    auto a = make("com.a.tweak");
    a.isInstalled = true;
    // Only version is set, not installedVersion, so the later lookup that expects "2.0" shows that
    // version is what it returns for an installed package.
    a.version = "2.0";
    a.isUpdated = true;
    a.sourceLocation = "https://one/";
    a.category = "Tweaks";
    auto b = make("b");
    // Updated but both held and not installed, so it must stay out of the updated count while
    // still counting for its category, source and wishlist.
    b.isUpdated = true;
    b.isHeld = true;
    b.isInWishlist = true;
    b.sourceLocation = "https://one/";
    b.category = "Tweaks";
    auto c = make("c");
    c.isInstalled = true;
    c.isUpdated = true;
    // An explicit false here and an unset flag on the first package must both be treated as not
    // held.
    c.isHeld = false;
    c.category = "Themes";
    auto d = make("d");
    // Updated and not held, but not installed: this record isolates the installed condition of the
    // updated count.
    d.isUpdated = true;
    put(a);
    put(b);
    put(c);
    put(d);
    EXPECT_TRUE(packages.packageIsInstalled("com.a.tweak"));
    EXPECT_FALSE(packages.packageIsInstalled("unknown"));
    // The text matches only the tail of "com.a.tweak" and in another case, so the lookup must
    // accept a partial identifier and ignore case.
    EXPECT_EQ(packages.installedVersionForPackage("A.TWEAK"), "2.0");
    EXPECT_FALSE(packages.installedVersionForPackage("b"));
    // Of the four updated records, "com.a.tweak" and "c" count; "b" and "d" do not.
    EXPECT_EQ(packages.countOfUpdatedPackages(), 2u) << "held updates, and packages that are not installed, are not counted";
    EXPECT_EQ(packages.countOfPackagesInCategory("Tweaks"), 2u);
    EXPECT_EQ(packages.countOfPackagesInWishlist(), 1u);
    // Two packages name this source, but only "com.a.tweak" is installed. The next check counts
    // both.
    EXPECT_EQ(packages.countOfInstalledPackagesForSource("https://one/"), 1u);
    EXPECT_EQ(packages.countOfPackagesInSourceWithLocation("https://one/"), 2u);
    EXPECT_EQ(packages.arrayOfPackagesInWishlist(), std::vector<std::string> { "b" });
    // Plain string order would put "c" first, since it is a prefix of "com.a.tweak". The expected
    // list has them the other way round, which is the order in which they were stored.
    EXPECT_EQ(packages.arrayOfInstalledPackagesByIdentifier(), (std::vector<std::string> { "com.a.tweak", "c" }));
    // Both packages of the source have the same category, which must be listed once.
    EXPECT_EQ(packages.arrayOfSourceCategories("https://one/"), std::vector<std::string> { "Tweaks" });
    EXPECT_EQ(packages.getButtonTitleForPackageIdentifier("unknown", true, false, false, std::nullopt), "UNAVAILABLE");
    EXPECT_EQ(packages.getButtonTitleForPackageIdentifier("c", true), "UPDATE");
}

TEST_F(PackagesManager, QueueMarksAndTheirReset)
{
    auto installed = make("installed");
    installed.isInstalled = true;
    installed.installedVersion = "1.0";
    put(installed);
    put(make("fresh"));

    // Operation 0 means none is given, so it is worked out by the rule tested above: version 1.0
    // equals the installed 1.0, which gives 4.
    packages.setPackage("installed", true, "1.0", 0);
    auto p = packages.packageWithIdentifier("installed");
    EXPECT_EQ(p->isInTheQueue, true);
    EXPECT_EQ(p->queueOperation, 4);
    EXPECT_EQ(p->queuedVersion, "1.0");

    // Unmarking clears the operation altogether instead of working out a new one, although 1.1 is
    // newer than the installed 1.0.
    packages.setPackage("installed", false, "1.1", 0);
    p = packages.packageWithIdentifier("installed");
    EXPECT_EQ(p->isInTheQueue, false);
    EXPECT_FALSE(p->queueOperation);
    EXPECT_EQ(p->queuedVersion, "1.1") << "the version is stored also when unmarking";

    // The test never sets isInstalled on "fresh", so the stored default has to compare equal to 0
    // for the condition to match. With no version given and nothing installed, the operation is 1.
    packages.setPackagesWhere("isInstalled = 0", true, std::nullopt, 0);
    EXPECT_EQ(packages.packageWithIdentifier("fresh")->queueOperation, 1);
    EXPECT_EQ(packages.getButtonTitleForPackageIdentifier("fresh", true), "QUEUED");

    runAndWait([&](auto done) { packages.resetPackagesQueue(done); });
    // "installed" is no longer in the queue but still holds queued version 1.1, so the reset must
    // also clean records that have only a leftover version.
    for (const char* identifier : { "installed", "fresh" }) {
        auto reset = packages.packageWithIdentifier(identifier);
        EXPECT_EQ(reset->isInTheQueue, false) << identifier;
        // An absent operation and a stored 0 are both accepted as cleared.
        EXPECT_EQ(reset->queueOperation.value_or(0), 0) << identifier;
        EXPECT_FALSE(reset->queuedVersion) << identifier;
    }
    EXPECT_EQ(packages.getButtonTitleForPackageIdentifier("fresh", true), "GET");
}

// Emptying the queue, which each finished operation and each end of the application do, writes
// the packages that hold a mark and leaves the others' rows alone: rewriting every package of a
// full source put tens of megabytes into the store's log for the next start to read back.
TEST_F(PackagesManager, EmptyingTheQueueWritesOnlyThePackagesItUnmarks)
{
    // One transaction for all the records keeps the set-up short. The descriptions alone come to
    // 4,000 times 300, or 1,200,000 bytes, far above the 262,144 allowed below, so a reset that
    // rewrote every row could not pass.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        for (int i = 0; i < 4000; ++i) {
            auto package = make("package-" + std::to_string(i));
            package.Description = std::string(300, char('a' + i % 26));
            t.addOrUpdate(package);
        }
    }));
    packages.setPackage("package-17", true, "2.0", 0);
    // This package is not queued and only holds a version, so the reset has to select rows by more
    // than the queue flag.
    packages.setPackage("package-18", false, "3.0", 0);

    // A reader that stays on the state before the reset keeps every frame of it in the log.
    const std::string path = folder.file("db.sqlite");
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // BEGIN alone takes no snapshot in SQLite; the SELECT after it starts the read and fixes the
    // state that this connection sees.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM ZPRPackage;", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto logSize = [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(path + "-wal", error);
        // A log file that does not exist yet counts as empty instead of throwing.
        return error ? std::uintmax_t(0) : size;
    };
    // Taken after the set-up and the reader's start, so the 4,000 inserts are not charged to the
    // reset.
    const auto before = logSize();
    runAndWait([&](auto done) { packages.resetPackagesQueue(done); });
    // Measured before the reader ends its transaction and closes, as either could let the log be
    // cut back.
    const auto written = logSize() - before;
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);

    EXPECT_LT(written, 256u * 1024) << "the reset wrote " << written << " bytes to the log for two marked packages of 4,000";
    for (const char* identifier : { "package-17", "package-18" }) {
        auto reset = packages.packageWithIdentifier(identifier);
        EXPECT_EQ(reset->isInTheQueue.value_or(false), false) << identifier;
        EXPECT_EQ(reset->queueOperation.value_or(0), 0) << identifier;
        EXPECT_FALSE(reset->queuedVersion) << identifier;
    }
    EXPECT_TRUE(packages.queuedPackages().empty());
}

TEST_F(PackagesManager, ResetInstalledLeavesNoUpdates)
{
    auto essential = make("essential");
    essential.isEssential = true;
    essential.isInstalled = true;
    // Held as well as essential, to check that both the update mark and the hold are gone after
    // the reset.
    essential.isHeld = true;
    put(essential);
    auto other = make("other");
    other.isInstalled = true;
    other.isUpdated = true;
    put(other);
    runAndWait([&](auto done) { packages.resetInstalledPackages(done); });
    // Comparing an optional with false fails when it has no value, so these checks require a
    // stored false and not just a missing flag.
    EXPECT_EQ(packages.packageWithIdentifier("essential")->isUpdated, false) << "nothing is installed, so nothing is an update";
    EXPECT_EQ(packages.packageWithIdentifier("essential")->isHeld, false);
    EXPECT_EQ(packages.packageWithIdentifier("other")->isUpdated, false);
    EXPECT_EQ(packages.packageWithIdentifier("other")->isInstalled, false);
}

TEST_F(PackagesManager, CategoryListBadgeAndNotification)
{
    std::vector<std::optional<std::string>> badges;
    // The handler is static and captures a local vector, so it must be taken out again before the
    // test returns. The same holds for the observer below.
    ZPRPackages::setUpdatesBadgeHandler([&](const std::optional<std::string>& badge) { badges.push_back(badge); });
    int notifications = 0;
    auto token = NotificationCenter::defaultCenter().addObserver("DoneRebuildingPackagesCache", [&](const Notification&) { ++notifications; });

    // The first rebuild runs on an empty store: the five fixed entries appear with counts of zero,
    // and the badge is given no value instead of "0".
    packages.rebuildPackagesCategoriesCache();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return notifications == 1; }));
    EXPECT_EQ(packages.arrayOfPackagesCategories(),
        (std::vector<std::string> { "__ALL_PACKAGES__", "__INSTALLED_PACKAGES__", "Updated Packages (0)", "New Packages (0)", "Browse Repositories" }));
    ASSERT_EQ(badges.size(), 1u);
    EXPECT_FALSE(badges[0]);

    for (int i = 0; i < 3; ++i) {
        auto p = make("u" + std::to_string(i));
        p.isInstalled = true;
        p.isUpdated = true;
        // "u0" goes to Apps, "u1" and "u2" to Tweaks, so the list must merge a repeated category.
        p.category = i ? "Tweaks" : "Apps";
        p.updatedDateStr = "2026-12-12 10:00";
        put(p);
    }
    // Has an empty category, which must add no entry, and an earlier date, which keeps it out of
    // the new packages: the count stays 3 with four records stored.
    auto old = make("old");
    old.category = "";
    old.updatedDateStr = "2026-12-01 09:00";
    put(old);
    packages.rebuildPackagesCategoriesCache();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return notifications == 2; }));
    EXPECT_EQ(packages.arrayOfPackagesCategories(),
        (std::vector<std::string> { "__ALL_PACKAGES__", "__INSTALLED_PACKAGES__", "Updated Packages (3)", "New Packages (3)", "Browse Repositories", "Apps", "Tweaks" }));
    ASSERT_EQ(badges.size(), 2u);
    EXPECT_EQ(badges[1], "3");
    NotificationCenter::defaultCenter().removeObserver(token);
    ZPRPackages::setUpdatesBadgeHandler(nullptr);
}

// Holds the category rebuild midway, on its own thread, until released.
class RebuildGate {
public:
    // The argument is how many passes through the probe are stopped; later passes go straight on.
    explicit RebuildGate(int holds)
        : m_holds(holds)
    {
        ZPRPackages::setCategoriesRebuildProbe([this] {
            std::unique_lock lock(m_mutex);
            if (m_holds == 0)
                return;
            --m_holds;
            m_reached = true;
            // Wakes the test thread, which may already be waiting for the rebuild to get here. It
            // can continue once the wait below gives up the mutex.
            m_condition.notify_all();
            // Bounded, so a test that never releases fails instead of hanging.
            m_holding = true;
            // The wait releases the mutex, which lets the test call the other methods while the
            // rebuild stands here. A release made earlier is remembered and ends the wait at once.
            m_condition.wait_for(lock, std::chrono::seconds(60), [this] { return m_released; });
            m_holding = false;
            // Consumes the release, so one call lets one held pass through.
            m_released = false;
        });
    }
    // Releases first, so a test that ends early through a failed assertion does not leave the
    // rebuild standing until the time limit.
    ~RebuildGate()
    {
        release();
        ZPRPackages::setCategoriesRebuildProbe(nullptr);
    }
    // Returns false if no rebuild arrives within the limit. The mark is cleared, so a second call
    // waits for a new arrival.
    bool waitUntilReached()
    {
        std::unique_lock lock(m_mutex);
        const bool reached = m_condition.wait_for(lock, std::chrono::seconds(60), [this] { return m_reached; });
        m_reached = false;
        return reached;
    }
    // Whether the rebuild is still held at the gate (not released, nor past its fail-safe).
    bool holding()
    {
        std::lock_guard lock(m_mutex);
        return m_holding;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_condition.notify_all();
    }

private:
    // Guards the count and the three flags below, which the rebuild thread and the test thread
    // both use.
    std::mutex m_mutex;
    std::condition_variable m_condition;
    int m_holds;
    bool m_reached = false;
    bool m_released = false;
    bool m_holding = false;
};

TEST_F(PackagesManager, AReaderGetsTheOldCategoryListWhileARebuildRuns)
{
    int notifications = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(kDoneRebuildingPackagesCacheNotification, [&](const Notification&) { ++notifications; });
    auto first = make("first");
    first.category = "Games";
    put(first);
    packages.rebuildPackagesCategoriesCache();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return notifications == 1; }));
    const auto before = packages.arrayOfPackagesCategories();
    // Makes sure the old list really ends in "Games"; otherwise the comparison during the rebuild
    // would prove little.
    ASSERT_EQ(before.back(), "Games");

    auto second = make("second");
    second.category = "Utilities";
    put(second);
    {
        // The second package is already stored when the gate is set, so a read that computed the
        // list afresh would show "Utilities" and fail the comparison.
        RebuildGate gate(1);
        packages.rebuildPackagesCategoriesCache();
        ASSERT_TRUE(gate.waitUntilReached());
        // The rebuild is held midway: the main thread reads at once, and reads the old list.
        EXPECT_EQ(packages.arrayOfPackagesCategories(), before);
        // Equality alone is not enough: a read that blocked until the gate's time limit could
        // return too. Still being held shows that the read finished first.
        EXPECT_TRUE(gate.holding()) << "the read waited for the held rebuild";
        gate.release();
        // Waiting inside the block gets the rebuild past the gate before the gate's mutex and
        // condition are destroyed.
        ASSERT_TRUE(test::runMainLoopUntil([&] { return notifications == 2; }));
    }
    EXPECT_EQ(packages.arrayOfPackagesCategories().back(), "Utilities");

    // The list is kept with the store: a new manager (a new start) shows it before any rebuild.
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        // A fresh manager has no list of its own in memory. The check is repeated until it holds,
        // so it does not depend on the list being stored by the time of the notification.
        ZPRPackages restarted;
        return restarted.arrayOfPackagesCategories() == packages.arrayOfPackagesCategories();
    }));
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(PackagesManager, RebuildRequestsDuringARebuildGiveOneMore)
{
    int notifications = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(kDoneRebuildingPackagesCacheNotification, [&](const Notification&) { ++notifications; });
    {
        // Holds the first run only, so the extra run passes without a second release.
        RebuildGate gate(1);
        packages.rebuildPackagesCategoriesCache();
        ASSERT_TRUE(gate.waitUntilReached());
        auto late = make("late");
        late.category = "Late";
        put(late);
        // Two requests arrive while one run is held. They must merge into a single further run,
        // giving two runs in total and not three.
        packages.rebuildPackagesCategoriesCache();
        packages.rebuildPackagesCategoriesCache();
        gate.release();
        ASSERT_TRUE(test::runMainLoopUntil([&] { return notifications == 2; }));
    }
    // The condition is never true, so this just runs the main loop up to its limit and gives an
    // unwanted third notification time to show up.
    test::runMainLoopUntil([] { return false; }, 0.5);
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(packages.categoriesRebuildCount(), 2u);
    EXPECT_EQ(packages.arrayOfPackagesCategories().back(), "Late") << "the extra run sees what was written during the first";
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(PackagesManager, NewPackagesAndVersionsByDay)
{
    // The preference object is shared, so the value is set explicitly instead of relying on what
    // it held before.
    TessalinePersistentPreferences::sharedInstance().setValue("ShowIncompatiblePackages", false);
    // "b" is stored before "a" to show that the result is sorted. With the preference off,
    // compatibility 1 is left out while 0 and 2 stay.
    const struct {
        const char* identifier;
        const char* name;
        const char* day;
        bool newVersion;
        int compatibility;
    } rows[] = {
        { "b", "Beta", "2026-12-12 10:00", false, 0 },
        { "a", "Alpha", "2026-12-12 10:00", true, 2 },
        { "broken", "Broken", "2026-12-12 10:00", true, 1 },
        { "older", "Older", "2026-12-10 08:00", true, 0 },
        { "undated", "Undated", "", true, 0 },
    };
    for (const auto& row : rows) {
        auto p = make(row.identifier);
        p.name = row.name;
        p.updatedDateStr = row.day;
        p.hasNewVersion = row.newVersion;
        p.tweakCompatibleStatus = row.compatibility;
        put(p);
    }
    packages.rebuildDictOfNewPackages();
    // Newest day first, and the empty date gives no entry.
    EXPECT_EQ(packages.arrayOfInitialDateStr(), (std::vector<std::string> { "2026-12-12 10:00", "2026-12-10 08:00" }));
    auto byDay = packages.dictionaryOfNewPackagesByDateStr();
    EXPECT_EQ(byDay["2026-12-12 10:00"], (std::vector<std::string> { "a", "b" })) << "by name, without the broken package";
    EXPECT_EQ(byDay.size(), 2u) << "an undated package is under no day";

    packages.rebuildDictOfNewPackagesVersions();
    auto versions = packages.dictionaryOfNewPackagesVersionsByDateStr();
    // "b" shares the day but has no new version, and "broken" is still filtered out, which leaves
    // "a".
    EXPECT_EQ(versions["2026-12-12 10:00"], std::vector<std::string> { "a" });
    EXPECT_EQ(versions["2026-12-10 08:00"], std::vector<std::string> { "older" });

    TessalinePersistentPreferences::sharedInstance().setValue("ShowIncompatiblePackages", true);
    // The lists are built by the rebuild, so it is run again after the preference changes and
    // before they are read.
    packages.rebuildDictOfNewPackages();
    EXPECT_EQ(packages.dictionaryOfNewPackagesByDateStr()["2026-12-12 10:00"], (std::vector<std::string> { "a", "b", "broken" }));
}

TEST_F(PackagesManager, DownloadGoesToTheInstalledQueuer)
{
    std::vector<std::string> queued;
    ZPRPackages::setDownloadQueuer([&](const std::string& identifier) { queued.push_back(identifier); });
    // An empty identifier must be dropped before it reaches the queuer.
    packages.downloadPackageWithIdentifier("");
    packages.downloadPackageWithIdentifier("com.x");
    EXPECT_EQ(queued, std::vector<std::string> { "com.x" });
    // The queuer refers to the local vector, so it is removed before that goes out of scope.
    ZPRPackages::setDownloadQueuer(nullptr);
}

} // namespace
} // namespace tessaline
