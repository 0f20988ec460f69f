// The application delegate: start-up on a device root, the life cycle, queueing free and paid
// packages, incoming URLs and quick actions, and the reports of finished tasks.

#include "app/settings/SettingsPlistViewController.h"
#include "shell/delegate/ZPSingleInstance.h"
#include "support/WindowPaints.h"
#include "shell/delegate/ZPDesktopServices.h"
#include "shell/delegate/ZPExceptionLogging.h"
#include "shell/delegate/ZPRedaction.h"
#include "account/InitViewController.h"
#include "account/news/NewsViewController.h"
#include "manage/ImportedPackageViewController.h"
#include "manage/ManageViewController.h"
#include "manage/SourceViewController.h"
#include "platform/ui/Alert.h"
#include "shell/urlscheme/ZPURLSchemeTask.h"
#include "kit/ErrorViewController.h"
#include "shell/tabbar/PlaceholderViewController.h"
#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/apt/ZPCommandLine.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/sources/ZPRPackageManager.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/Keychain.h"
#include "platform/LocalizedBundle.h"
#include "platform/UserDefaults.h"
#include "database/migration/ZPDatabaseMigrationUtility.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "platform/UserPrompts.h"
#include "platform/WebAuthentication.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"
#include "support/DatabaseStore.h"
#include "support/LoopbackServer.h"
#include "support/MainLoop.h"
#include "support/PaymentProvider.h"
#include "support/app/Pictures.h"
#include "support/TemporaryFolder.h"
#include "support/app/AppTestSupport.h"
#include "webservices/keychain/ZPKeychainBindings.h"
#include "webservices/payment/ZPRepoStoreAPI.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tessaline;
namespace fs = std::filesystem;

namespace {

// Without a name this gives the folder itself and no trailing slash; with one, a single slash
// joins the two, so "Bash" gives the folder's path followed by "/Bash". The empty default is what
// lets one helper serve both the removal of the whole folder and the checks of what the start
// creates inside it.
std::string supportPath(const std::string& name = {})
{
    return DeviceRoot::path(DeviceRoot::kApplicationSupport) + (name.empty() ? "" : "/" + name);
}

// A file that cannot be opened reads as an empty string instead of failing the test, because
// copying from a stream that is not open puts nothing into the buffer. The second-start test
// depends on this: it polls a log that need not exist yet when the polling begins.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using tessaline::test::writeFile;

// Loads by path instead of asking the shared preferences object, so a comparison covers what was
// saved to the file. A value that was merely set on the shared object, as SetUp does with two
// keys, is not meant to count here.
Dictionary preferencesOnDisk()
{
    return PersistentDictionary::persistentDictionaryWithPath(TessalinePersistentPreferences::preferencesPath())->dictionary();
}

// Takes the place of the desktop's notification service for a test and keeps each request in the
// order it came. The mutex lets a request arrive on another thread than the one that polls the
// list, so tests go through copy() and do not touch the vector themselves.
class RecordingSender final : public ZPNotificationSender {
public:
    Authorization authorizationStatus() override { return authorization; }
    // Reports success whatever it is given, so the delegate sees no failed delivery in these
    // tests; a desktop that shows no notifications is played through the authorization field
    // instead. The unnamed flag is accepted to fit the interface and is not recorded, so no test
    // can check it.
    bool send(const std::string& tag, const std::string& title, const std::string& body, bool, double delay) override
    {
        std::lock_guard lock(mutex);
        sent.push_back({ tag, title, body, delay });
        return true;
    }
    struct Sent {
        std::string tag, title, body;
        double delay;
    };
    // Returns a snapshot made under the lock. A polling condition can therefore count the requests
    // while another one is being appended, and a test can go on indexing its own copy afterwards
    // without holding anything.
    std::vector<Sent> copy()
    {
        std::lock_guard lock(mutex);
        return sent;
    }
    // Tests set this to Denied to see the alert that replaces a notification. SetUp makes a new
    // sender for each test, so the change does not carry over to the next one.
    Authorization authorization = Authorization::Authorized;
    std::mutex mutex;
    std::vector<Sent> sent;
};

// Keeps the names of the sounds in playing order, repeats included: two failures give two equal
// entries, and the tests compare the whole list. Locking and copying work as in the notification
// recorder.
class RecordingPlayer final : public ZPSoundPlayer {
public:
    void play(const std::string& name) override
    {
        std::lock_guard lock(mutex);
        played.push_back(name);
    }
    std::vector<std::string> copy()
    {
        std::lock_guard lock(mutex);
        return played;
    }
    std::mutex mutex;
    std::vector<std::string> played;
};

// Each test gets its own keychain file, object store, recorders and delegate, all made in SetUp.
// The device root, the shared preferences object and the other process-wide singletons are not
// renewed, so a test that changes one of those either puts it back itself or relies on SetUp or
// TearDown to do it.
class Delegate : public ::testing::Test {
protected:
    // The store, the sender and the player are installed before the delegate is built, so whatever
    // it looks up finds this test's objects. A failed ASSERT here skips the test body but not
    // TearDown, which is why TearDown has to cope with a delegate that was not made.
    void SetUp() override
    {
        Keychain::setBackend(Keychain::fileBackend(folder.file("keychain")));
        store = test::openDatabaseStore(folder.file("default.store"));
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
        // No default sources: a start-up must not reach out to the network's repositories.
        ZPRPackageManager::setDefaultSourceLocations({});
        sender = std::make_shared<RecordingSender>();
        player = std::make_shared<RecordingPlayer>();
        ZPNotificationSender::setShared(sender);
        ZPSoundPlayer::setShared(player);
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
        // A window of plain screens: the presentation rules do not depend on the tabs.
        delegate->window = std::make_shared<ui::Window>();
        delegate->window->setRootViewController(std::make_shared<PlaceholderViewController>("Root", "root"));
        delegate->window->makeKeyAndVisible();
        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        // These values are set on an object that outlives the test, so they are laid down again
        // each time: sounds off, and errors shown on cards. Tests about sounds or notifications
        // turn them on for themselves.
        preferences.setObject("PlaySounds", false);
        preferences.setObject("ShowNotificationsInsteadOfErrorAlerts", false);
    }
    // The order matters. Queued work and the start's repair are waited for while the delegate and
    // the store still exist, since both may use them; then the shared pointers are cleared, the
    // delegate before the store. Clearing first would leave late work running against null.
    void TearDown() override
    {
        EXPECT_TRUE(test::runQueuedWork()) << "the main queue never ran what it held";
        // The start's repair runs dpkg on the device root every test shares: it ends here, not
        // in the next test, where it would write this test's status file back.
        EXPECT_TRUE(test::runMainLoopUntil([&] { return !delegate || !delegate->startupRepairRunning(); })) << "the start's repair never ended";
        // A factory set by a test captures that test's local variables by reference, so it must
        // not stay installed for the next one. Clearing it is harmless for the tests that set
        // none.
        WebAuthentication::setFactory(nullptr);
        ZPPipelineManager::sharedManager().setHooks({});
        ZPTessaline::setSharedTessaline(nullptr);
        delegate.reset();
        ZPNotificationSender::setShared(nullptr);
        ZPSoundPlayer::setShared(nullptr);
        ObjectStore::setDefaultStore(nullptr);
    }

    // Leaving out the endpoint makes a source with no payment provider, the case in which a paid
    // package is refused. The name matters where a prompt quotes it. The write hands back
    // something that tests true on failure, hence the ASSERT_FALSE around it.
    void addSource(const std::string& location, std::optional<std::string> endpoint, const std::string& name = "Shop")
    {
        ZPRSource source = ZPRSource::newSourceWithLocation(location);
        source.name = name;
        source.endpoint = std::move(endpoint);
        // Derived from the optional so that flag and value cannot disagree: nullopt gives false,
        // and any string, even an empty one, gives true. This has to stay after the move into
        // source.endpoint, because a moved-from argument would say nothing useful.
        source.hasEndpoint = source.endpoint.has_value();
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(source); }));
    }
    // The identifier doubles as the display name and the version is fixed, which is enough for the
    // queueing tests. The price decides the path a package takes: nullopt, "0" or "FREE" is free,
    // "$1.99" is paid unless cydia is set.
    void addPackage(const std::string& identifier, const std::string& location, std::optional<std::string> price, bool cydia = false,
        bool queued = false)
    {
        ZPRPackage package;
        package.identifier = identifier;
        package.name = identifier;
        package.version = "1.0";
        package.sourceLocation = location;
        package.price = std::move(price);
        package.isPaidThroughCydia = cydia;
        package.isInTheQueue = queued;
        // The operation is filled in only for a queued package, so an unqueued record holds no
        // operation at all. The value is the one the free-package test expects to find after the
        // delegate itself has queued something.
        if (queued)
            package.queueOperation = 1;
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));
    }
    // Looks the record up anew on each call, so a condition that polls through it sees writes made
    // in the meantime. It gives nullopt for an identifier the store does not hold; the tests that
    // dereference the result directly have added the package beforehand.
    std::optional<ZPRPackage> package(const std::string& identifier) { return store->objectForPrimaryKey<ZPRPackage>(Value(identifier)); }
    // A package that does not exist and one whose flag was never set both count as not queued. An
    // EXPECT_FALSE on this therefore does not show that the package is still there.
    bool queued(const std::string& identifier)
    {
        auto found = package(identifier);
        return found && found->isInTheQueue.value_or(false);
    }
    // Counts the per-package notifications of one package.
    std::shared_ptr<int> countQueueNotifications(const std::string& identifier)
    {
        // The observer and the caller share ownership of the counter, so a notification that comes
        // after the caller's copy is gone still raises a live integer. The token goes into the
        // fixture's list, which keeps the observation going after this helper returns.
        auto count = std::make_shared<int>(0);
        tokens.emplace_back(NotificationCenter::defaultCenter().addObserver(ZPUpdateQueueStateNotificationName(identifier),
            [count](const Notification&) { ++*count; }));
        return count;
    }
    // Waits until the start has settled: its repair of the device root has ended and what it
    // queued on the main queue has run.
    void settleStart()
    {
        // The repair is waited for first because its end may put more on the main queue; draining
        // the queue before that would miss it. A failed ASSERT leaves only this helper, and the
        // calling test goes on.
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !delegate->startupRepairRunning(); })) << "the start's repair never ended";
        ASSERT_TRUE(test::runQueuedWork());
    }
    // Sees just the screen lying directly on the root. One presented over that screen is not found
    // this way, so tests that expect stacked screens walk the chain themselves.
    std::shared_ptr<ui::ViewController> presented() { return delegate->window->rootViewController()->presentedViewController(); }
    // With nothing presented this returns at once. Otherwise it dismisses without animation and
    // waits until the root is empty. A further screen waiting its turn may come up in between, and
    // the outcome of the wait is not reported, so tests that expect several screens call this in a
    // loop on presented().
    void dismissPresented()
    {
        if (auto shown = presented())
            delegate->window->rootViewController()->dismissViewControllerAnimated(false);
        test::runMainLoopUntil([&] { return !presented(); });
    }
    // Posts the pipeline's end-of-task report by hand, so a test needs no real task to see the
    // delegate's reaction. The error key is set in both cases and holds an empty value when there
    // is no error. The delegate has to have been started first, or nobody listens.
    void postTaskEnd(const std::string& taskID, const std::string& pipeline, bool success, std::optional<ZPError> error)
    {
        Dictionary info { { ZPPipelineUserInfoTaskID, taskID }, { ZPPipelineUserInfoPipelineID, pipeline }, { ZPPipelineUserInfoSuccess, success } };
        info[ZPPipelineUserInfoError] = error ? Value::fromObject(*error) : Value();
        NotificationCenter::defaultCenter().post(ZPPipelineTaskFinishedNotification, {}, info);
    }

    // Members are destroyed in reverse order, so the folder goes last, after the store whose file
    // lies in it, and the observer tokens at the end of the list go first.
    test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
    std::shared_ptr<RecordingSender> sender;
    std::shared_ptr<RecordingPlayer> player;
    std::shared_ptr<ZPTessaline> delegate;
    std::vector<ObserverToken> tokens;
};

// --- Start-up and life cycle -----------------------------------------------------------------

TEST_F(Delegate, StartOnEmptyRootCreatesFoldersAptTreeAndExactlyTheDefaults)
{
    std::error_code ignored;
    fs::remove_all(supportPath(), ignored);
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    // The shared object has lived through earlier tests and holds the two keys SetUp just set.
    // Reading again with the support folder gone empties it, and the assertion proves that;
    // otherwise the later comparison with the defaults could pass or fail on leftovers.
    preferences.reloadFromFile();
    ASSERT_TRUE(preferences.dictionary().empty());

    delegate->window.reset(); // the start-up builds the real window
    // The output is captured around the start alone and taken back at once. Only one capture can
    // be open at a time, so nothing that might leave the test early may stand between the two
    // calls.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(delegate->didFinishLaunching());
    const std::string log = testing::internal::GetCapturedStderr();

    for (const char* name : { "Downloads", "Bash", "SourcesFiles", "ScreenshotsCache", "HomeCache" })
        EXPECT_TRUE(fs::is_directory(supportPath(name))) << name;
    EXPECT_TRUE(fs::exists(ZPAPTManager::configurationPath()));
    EXPECT_TRUE(fs::is_directory(ZPAPTManager::archivesPath()));
    // The whole dictionaries are compared, so a key the start adds beyond the defaults fails the
    // test just as a missing one does.
    EXPECT_EQ(preferencesOnDisk(), TessalinePersistentPreferences::tessalineDefaultPreferences());
    // Both lines are searched as one string, which also requires that nothing is printed between
    // them. That alone would accept a logger's prefix on the first line, so the character before
    // the match is checked too: it must be a newline, or the match must begin the log. A prefix
    // such as "[info] " would leave a space there.
    const auto lines = log.find("- Tessaline 5 is up and running\n- unknown jailbreak detected\n");
    ASSERT_NE(lines, std::string::npos) << log;
    EXPECT_TRUE(lines == 0 || log[lines - 1] == '\n') << "the start lines carry a prefix: " << log;
    EXPECT_TRUE(delegate->startupCompleted());
    EXPECT_EQ(delegate->configuredShortcutItems().size(), 2u);
}

TEST_F(Delegate, TheFirstLaunchShowsTheSetupOverTheTabsUntilItIsDone)
{
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setObject("setupDone", false);
    // The window is kept and given the real root, because the setup is presented over the tabs and
    // the fixture's plain screen has none.
    delegate->window->setRootViewController(delegate->makeRootViewController());
    ASSERT_TRUE(delegate->didFinishLaunching());
    auto root = delegate->window->rootViewController();
    EXPECT_TRUE(std::dynamic_pointer_cast<InitViewController>(root->presentedViewController()));
    root->dismissViewControllerAnimated(false);
    ASSERT_FALSE(root->presentedViewController());

    // The same delegate is asked again directly, without a second start: with the flag set it must
    // answer false and leave the root empty. The flag is then put back because the preferences
    // object is shared with later tests.
    preferences.setObject("setupDone", true);
    EXPECT_FALSE(delegate->presentSetupIfNeeded());
    EXPECT_FALSE(root->presentedViewController());
    preferences.setObject("setupDone", false);
}

TEST_F(Delegate, PreferencesSeedingAddsExactlyTheMissingKeys)
{
    const auto defaults = TessalinePersistentPreferences::tessalineDefaultPreferences();
    const std::string path = TessalinePersistentPreferences::preferencesPath();
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    // Each row first brings the disk into some state and then names the complete dictionary that
    // must be on it after seeding, not only the keys of interest.
    struct Row {
        const char* name;
        std::function<void()> prepare;
        Dictionary expected;
    };
    // One key is a known preference with a value of its own, the other is no default at all.
    // Together they show that seeding neither overwrites what is there nor drops what it does not
    // know: the result is the defaults plus these two entries.
    Dictionary partial { { "PlaySounds", true }, { "NotADefault", std::string("kept") } };
    Dictionary expectedPartial = defaults;
    expectedPartial["PlaySounds"] = true;
    expectedPartial["NotADefault"] = std::string("kept");
    const Row rows[] = {
        { "file lacking keys", [&] {
             // Removed recursively, because the path may hold a file or, after the other row, once
             // held a folder. The file is then written through a separate dictionary object, so
             // the shared one knows nothing of it until it reads again.
             fs::remove_all(path);
             PersistentDictionary written(path);
             written.setDictionary(partial);
             written.saveToFile();
         },
            expectedPartial },
        { "folder in place of the file", [&] {
             // The folder is given an inner folder so that it is not empty. Removing it needs a
             // recursive removal; a plain one would fail, and no preferences file could take its
             // place.
             fs::remove_all(path);
             fs::create_directories(path + "/inner");
         },
            defaults },
    };
    for (const auto& row : rows) {
        row.prepare();
        // Brings the shared object in line with the prepared disk. Without it, seeding would see
        // the values left by the row before and find no key missing.
        preferences.reloadFromFile();
        ZPTessaline::generateAppSupportIfNeeded();
        EXPECT_TRUE(fs::is_regular_file(path)) << row.name;
        EXPECT_EQ(preferencesOnDisk(), row.expected) << row.name;
    }
    // Later tests start from the defaults.
    preferences.setDictionary(defaults);
    // The last row leaves the defaults behind, but the first one's values could remain if a row is
    // added or moved, so memory and file are both set explicitly.
    preferences.saveToFile();
}

TEST_F(Delegate, ForegroundReReadsTheStatusOnlyAfterStartUp)
{
    // Writes the whole status file with a single installed package, so a second call replaces the
    // first package instead of adding to it. The blank line at the end closes the stanza.
    auto status = [](const std::string& identifier) {
        writeFile(DeviceRoot::path(DeviceRoot::kDpkgStatus),
            "Package: " + identifier + "\nStatus: install ok installed\nVersion: 1.0\nArchitecture: all\nName: " + identifier + "\n\n");
    };
    // Reads the flag from the store, so it turns true only when a status file has been read and
    // its result written there. An unknown package counts as not installed.
    auto installed = [&](const std::string& identifier) {
        auto found = package(identifier);
        return found && found->isInstalled.value_or(false);
    };
    status("alpha");
    delegate->applicationWillEnterForeground();
    // Time for a re-read on another thread, had the foreground started one.
    test::runMainLoopFor(0.5);
    EXPECT_FALSE(installed("alpha")) << "re-read before start-up finished";

    ASSERT_TRUE(delegate->didFinishLaunching());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return installed("alpha"); })) << "start-up reads the status";
    // The start's repair runs dpkg, which writes the status file back as it read it: the next
    // version of the file is written once it has ended, as dpkg's own writers wait for it.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !delegate->startupRepairRunning(); })) << "the start's repair never ended";
    status("beta");
    delegate->applicationWillEnterForeground();
    EXPECT_TRUE(test::runMainLoopUntil([&] { return installed("beta"); })) << "no re-read after start-up";
    // The status file lies in the device root that all tests share, so it is taken away before the
    // next one starts and reads it.
    fs::remove(DeviceRoot::path(DeviceRoot::kDpkgStatus));
}

TEST_F(Delegate, AForgedGiantStatusIsRefusedAndTheStartGoesOn)
{
    // A million packages' worth of status (129 MB, a hole after its first stanza), as a
    // package may leave in the device root.
    // A refusal is shown once for each reason in a process: each run of this test has a size
    // of its own. The captured output is taken back however the start went.
    static std::uintmax_t run = 0;
    // The counter is static so that a repeated run in one process asks for another size: 129000000
    // bytes in the first pass, 129000001 in the second. The refusal names the size, so the second
    // message is a new reason and is shown again.
    const std::uintmax_t size = 129000000 + run++;
    const std::string status = DeviceRoot::path(DeviceRoot::kDpkgStatus);
    writeFile(status, "Package: alpha\nStatus: install ok installed\nVersion: 1.0\nArchitecture: all\n\n");
    // Stretches the file to its full length after the small stanza was written; the added part
    // reads as zero bytes. The stanza at the front stays well formed, so a reader that began
    // before checking the size would find a package in it.
    fs::resize_file(status, size);
    testing::internal::CaptureStderr();
    const bool started = delegate->didFinishLaunching();
    // The wait is skipped when the start failed, and both results are kept in variables instead of
    // being asserted here, so that the capture of stderr is closed before an assertion can leave
    // the test.
    const bool shown = started && test::runMainLoopUntil([&] { return presented() != nullptr; });
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started);
    EXPECT_TRUE(delegate->startupCompleted());
    ASSERT_TRUE(shown) << "the refusal was not shown";
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(presented());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Installed packages not read");
    EXPECT_NE(alert->message().find("holds " + std::to_string(size) + " bytes"), std::string::npos) << alert->message();
    EXPECT_NE(log.find("The dpkg status file is not read: "), std::string::npos) << log;
    EXPECT_NE(log.find("- Tessaline 5 is up and running\n"), std::string::npos) << log;
    // This package stands in the readable part at the front of the file. Its absence shows that
    // the file was refused as a whole and not read up to some limit.
    EXPECT_FALSE(package("alpha"));
    // The store is open and in use.
    addPackage("after.start", "https://repo.example/", std::nullopt);
    EXPECT_TRUE(package("after.start"));
    dismissPresented();
    fs::remove(status);
}

TEST_F(Delegate, TheUpdateCountReachesTheChangesTab)
{
    auto tabBar = ZPTabBarController::make();
    delegate->window->setRootViewController(tabBar);
    ASSERT_TRUE(delegate->didFinishLaunching());
    // Fetches the badge afresh on each call, so the lambda can serve as a polling condition. A tab
    // without a badge gives nullopt, which is not the same as a badge saying "0".
    auto badge = [&] { return tabBar->viewControllers()[ZPTabBarController::kChangesTab]->tabBarItem().badgeValue; };

    addPackage("old", "https://repo.example/", std::nullopt);
    // The helper that adds packages cannot set these flags, so they are written in a second step.
    // All of them matter to the count: installed, updated and not held.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        t.update(ZPRPackage::className(), Value("old"), Dictionary { { "isInstalled", true }, { "isUpdated", true }, { "isHeld", false } });
    }));
    ZPRPackages::sharedPackages().rebuildPackagesCategoriesCache();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return badge() == std::optional<std::string>("1"); })) << badge().value_or("none");

    // Only the hold changes; the package is still installed and still has its update. The badge
    // therefore has to go because held packages are left out, and it must vanish rather than show
    // "0".
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        t.update(ZPRPackage::className(), Value("old"), Dictionary { { "isHeld", true } });
    }));
    ZPRPackages::sharedPackages().rebuildPackagesCategoriesCache();
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !badge(); })) << "a held update still counted: " << badge().value_or("none");
}

TEST_F(Delegate, TerminationEmptiesTheQueueAndStoresTheVisitDate)
{
    addPackage("one", "https://repo.example/", std::nullopt, false, true);
    addPackage("two", "https://repo.example/", std::nullopt, false, true);
    // The time is taken on both sides of the call, since the exact moment of storing is not known.
    // The stored date must lie between the two, ends included, because the clock may not have
    // moved in between.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    delegate->applicationWillTerminate();
    const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_FALSE(queued("one"));
    EXPECT_FALSE(queued("two"));
    // Read from the file, not from memory: a date that was only set on the shared object would be
    // lost when the process ends.
    const auto stored = preferencesOnDisk()["LastVisitDate"];
    EXPECT_GE(stored.doubleValue(), before);
    EXPECT_LE(stored.doubleValue(), after);
}

// --- Queueing ----------------------------------------------------------------------------------

TEST_F(Delegate, FreePackagesAreQueuedAtOnceAndNotifiedLater)
{
    const std::string location = "https://repo.example/";
    addSource(location, std::nullopt);
    struct Row {
        const char* identifier;
        std::optional<std::string> price;
        bool cydia;
    };
    // The ways to be free: no price, the price "0", the word in capitals, and a price on a package
    // already paid through Cydia. The last one shows that a price alone does not send a package to
    // the payment provider.
    const Row rows[] = { { "nothing", std::nullopt, false }, { "zero", "0", false }, { "word", "FREE", false }, { "cydia", "$2.99", true } };
    for (const auto& row : rows) {
        addPackage(row.identifier, location, row.price, row.cydia);
        auto count = countQueueNotifications(row.identifier);
        delegate->queuePackageWithIdentifier(row.identifier, std::nullopt);
        // Checked straight after the call, before the main loop has run again. The package is
        // already marked in the store at this point, so whoever gets the later notification finds
        // the new state when reading it.
        EXPECT_EQ(*count, 0) << row.identifier << ": posted inside the operation";
        EXPECT_TRUE(queued(row.identifier)) << row.identifier;
        EXPECT_EQ(package(row.identifier)->queueOperation.value_or(0), 1) << row.identifier;
        ASSERT_TRUE(test::runMainLoopUntil([&] { return *count > 0; })) << row.identifier;
        // A second notice would have been queued with the first.
        ASSERT_TRUE(test::runQueuedWork());
        EXPECT_EQ(*count, 1) << row.identifier;
    }
}

TEST_F(Delegate, PaidPackageGoesThroughSignInInformationAndPurchase)
{
    test::PaymentProvider provider;
    // The answers the provider will give, laid down before anything is asked: an account without
    // purchases, a package that is available but not bought, and a purchase that succeeds with
    // status 0.
    provider.set("/pay/user_info", R"({"items": []})");
    provider.set("/pay/package/paid/info", R"({"available": true, "purchased": false})");
    provider.set("/pay/package/paid/purchase", R"({"status": 0})");
    addSource(provider.location(), provider.endpoint());
    addPackage("paid", provider.location(), "$1.99");
    std::vector<std::shared_ptr<test::PaymentPageDouble>> pages;
    // Catches the sign-in page instead of opening a browser. The page keeps the completion it was
    // given, and the test calls it later by finishing the page with a callback address, so the
    // test decides when the user has signed in.
    WebAuthentication::setFactory([&](const std::string& url, const std::string& scheme, WebAuthentication::Completion done) {
        auto page = std::make_shared<test::PaymentPageDouble>(url, scheme, std::move(done));
        pages.push_back(page);
        return page;
    });
    auto count = countQueueNotifications("paid");

    delegate->queuePackageWithIdentifier("paid", std::nullopt);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !pages.empty(); })) << "no sign-in page";
    EXPECT_NE(pages.front()->url.find(provider.endpoint() + "authenticate"), std::string::npos) << pages.front()->url;
    // Until the page has been finished the package must stay out of the queue; queueing first and
    // asking for payment afterwards would fail here.
    EXPECT_FALSE(queued("paid"));
    // Plays the provider's redirect after a sign-in. The token and the payment secret in the
    // address are what the following requests for the package need, so the flow carries on by
    // itself from here.
    pages.front()->finish("sileo://authentication_success?token=tok&payment_secret=sec");

    ASSERT_TRUE(test::runMainLoopUntil([&] { return queued("paid") && *count > 0; }));
    EXPECT_TRUE(provider.asked("/pay/package/paid/info"));
    EXPECT_TRUE(provider.asked("/pay/package/paid/purchase"));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return package("paid")->isPaidThroughSileo.value_or(false); }));
    // The sign-in page is the only one opened: a purchase that succeeds directly needs no second
    // page for a confirmation.
    EXPECT_EQ(pages.size(), 1u);
    // The credentials are stored under the source's location with a suffix for each. They are
    // removed through the shared bindings so that a later test on the same location would have to
    // sign in again.
    ZPKeychainBindings::sharedKeychainBindings().removeObjectForKey(provider.location() + "_token");
    ZPKeychainBindings::sharedKeychainBindings().removeObjectForKey(provider.location() + "_payment");
}

TEST_F(Delegate, APaidPackageWhoseProviderTricklesItsAnswerEndsInAnAlert)
{
    // Shortens the wait for the provider, which would otherwise decide how long this test takes.
    // The same number comes back in the expected alert text, so the two have to be changed
    // together.
    setenv("TESSALINE_PROVIDER_TIME_LIMIT", "2", 1);
    test::PaymentProvider provider;
    provider.trickles = true;
    addSource(provider.location(), provider.endpoint());
    addPackage("slowpaid", provider.location(), "$1.99");
    auto& keychain = ZPKeychainBindings::sharedKeychainBindings();
    // With both credentials already stored the sign-in is passed over, and the first thing to
    // stall is the request for the package's information. That request is also what the alert's
    // title speaks of.
    keychain.setString("tok", provider.location() + "_token");
    keychain.setString("sec", provider.location() + "_payment");
    auto count = countQueueNotifications("slowpaid");

    delegate->queuePackageWithIdentifier("slowpaid", std::nullopt);
    // The outcome is kept and asserted only after the variable has been unset. An assertion that
    // failed here would leave the short time limit in the environment for the rest of the process.
    const bool shown = test::runMainLoopUntil([&] { return presented() != nullptr; });
    unsetenv("TESSALINE_PROVIDER_TIME_LIMIT");
    ASSERT_TRUE(shown) << "the paid button waits on the provider with no sign";
    EXPECT_TRUE(provider.asked("/pay/package/slowpaid/info"));
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(presented());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Error fetching package info");
    EXPECT_EQ(alert->message(), "The payment provider did not answer within 2 seconds. Try again later.");
    EXPECT_FALSE(queued("slowpaid"));
    EXPECT_EQ(*count, 0);
    dismissPresented();
    keychain.removeObjectForKey(provider.location() + "_token");
    keychain.removeObjectForKey(provider.location() + "_payment");
}

TEST_F(Delegate, PaidPackageOfSourceWithoutEndpointIsRefused)
{
    const std::string location = "https://plain.example/";
    // No endpoint is given, and the name is set because the refusal has to quote it to the user.
    addSource(location, std::nullopt, "Plain Repo");
    addPackage("costly", location, "$0.99");
    auto count = countQueueNotifications("costly");
    delegate->queuePackageWithIdentifier("costly", std::nullopt);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presented() != nullptr; }));
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(presented());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Can't get package");
    EXPECT_NE(alert->message().find("You are either not signed into Plain Repo,"), std::string::npos) << alert->message();
    // Time for a queueing that went on despite the refusal.
    test::runMainLoopFor(0.1);
    EXPECT_FALSE(queued("costly"));
    EXPECT_EQ(*count, 0);
    dismissPresented();
}

// --- URLs and quick actions ------------------------------------------------------------------

TEST_F(Delegate, IncomingURLsAreSorted)
{
    // Real tabs replace the fixture's plain root here, since archives and the application's own
    // links are to open as they would over the main window.
    delegate->window->setRootViewController(ZPTessaline::makeRootViewController());
    delegate->reinitializeApplication();
    const std::string location = "https://shop.example/";
    // A payment callback from elsewhere plants nothing.
    EXPECT_TRUE(delegate->openURL("sileo://authentication_success?token=evil&payment_secret=evil", ZPURLSource::OtherProcess));
    // Time for the callback to be taken up, had it been.
    test::runMainLoopFor(0.1);
    EXPECT_FALSE(ZPRepoStoreAPI::sharedRepoStore().storedTokenForSourceLocation(location));

    const std::string deb = folder.file("tool.deb");
    // The opening mark of an ar archive and nothing more. The test checks which screen opens and
    // with which path, so the file needs no usable contents.
    writeFile(deb, "!<arch>\n");
    EXPECT_TRUE(delegate->openURL("file://" + deb, ZPURLSource::OtherProcess));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presented() != nullptr; }));
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(presented());
    ASSERT_TRUE(navigation);
    auto archive = std::dynamic_pointer_cast<ImportedPackageViewController>(navigation->viewControllers().front());
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->path(), deb);
    dismissPresented();

    // Any other file is no link of this application: nothing opens.
    const std::string notes = "file://" + folder.file("notes.txt");
    // The call answers true although nothing is shown: the address is still passed on to the
    // URL-scheme task, which the next line confirms, and it is there that it leads to no screen.
    EXPECT_TRUE(delegate->openURL(notes, ZPURLSource::OtherProcess));
    EXPECT_EQ(ZPURLSchemeTask::instance().url(), notes);
    // Time for a screen to open, had the file been taken for one of ours.
    test::runMainLoopFor(0.1);
    EXPECT_FALSE(presented());

    // The application's own links go to the URL-scheme task.
    const std::string link = "tessaline://add/repo=repo.example";
    EXPECT_TRUE(delegate->openURL(link, ZPURLSource::OtherProcess));
    EXPECT_EQ(ZPURLSchemeTask::instance().url(), link);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presented() != nullptr; }));
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(presented());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Add repository");
    dismissPresented();
}

TEST_F(Delegate, AddQuickActionLandsOnTheManageRoot)
{
    delegate->reinitializeApplication();
    auto tabBar = std::dynamic_pointer_cast<ui::TabBarController>(delegate->tabController());
    ASSERT_TRUE(tabBar);
    // Takes the tab by position, and the cast to ManageViewController further down confirms that
    // it is the right one. If the tabs are reordered, this index and the expected selection have
    // to follow.
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabBar->viewControllers().at(3));
    ASSERT_TRUE(navigation);
    // The tab has not been opened in this test, so its view is loaded by hand; the stack of
    // screens is examined directly afterwards and must not be empty.
    navigation->loadViewIfNeeded();
    ASSERT_FALSE(navigation->viewControllers().empty());
    auto manage = std::dynamic_pointer_cast<ManageViewController>(navigation->viewControllers().front());
    ASSERT_TRUE(manage);
    // Starts from the least convenient place: another tab in front and a further screen on the
    // Manage stack. The action must then both switch to the tab and go back to its root, which the
    // checks for index 3 and a stack of one screen confirm.
    tabBar->setSelectedIndex(0);
    navigation->pushViewController(std::make_shared<PlaceholderViewController>("Deeper", "deeper"), false);

    // The clipboard belongs to the whole process and could hold text from elsewhere, which might
    // end up in the form. An empty one makes the form's empty location a firm expectation.
    ui::Pasteboard::general().setString("");
    EXPECT_TRUE(delegate->performActionForShortcutItem(ZPShortcutItemActionAdd));
    EXPECT_EQ(tabBar->selectedIndex(), 3u);
    EXPECT_EQ(navigation->viewControllers().size(), 1u);
    // With nothing on the clipboard the empty source form opens.
    auto form = std::dynamic_pointer_cast<SourceViewController>(manage->lastOpenedScreen());
    ASSERT_TRUE(form);
    EXPECT_TRUE(form->sourceLocation().empty());
    EXPECT_TRUE(form->isPresented());
    navigation->dismissViewControllerAnimated(false);
    // An unknown action is answered with false and must have no effect: the form opened before is
    // still the last screen the Manage root has opened.
    EXPECT_FALSE(delegate->performActionForShortcutItem("me_quorvan_tessaline_shortcuts_unknown"));
    EXPECT_EQ(manage->lastOpenedScreen(), form);
}

// What a start was asked for: the folders of the device options are no files to open, whichever
// way they are written; URLs, archives and quick actions are.
TEST(LaunchArguments, TheDeviceOptionsAndTheirFoldersAreNoRequests)
{
    using Kind = ZPLaunchRequest::Kind;
    // The arguments are given without the program's name, which the loop puts in front, and the
    // requests are listed in order with their kind.
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::pair<Kind, std::string>> requests;
    };
    const Case cases[] = {
        { { "--root", "/tmp/device", "--state", "/tmp/state" }, {} },
        { { "--root=/tmp/device", "--state=/tmp/state" }, {} },
        { { "--state", "/tmp/state", "tessaline://add/repo=https://repo.example/" }, { { Kind::URL, "tessaline://add/repo=https://repo.example/" } } },
        { { "--state", "/tmp/state", "--action", "me_quorvan_tessaline_shortcuts_refresh" }, { { Kind::QuickAction, "me_quorvan_tessaline_shortcuts_refresh" } } },
        { { "/tmp/state", "--root", "/tmp/device" }, { { Kind::URL, "file:///tmp/state" } } },
        { { "--state", "/tmp/state", "/tmp/archive.deb" }, { { Kind::URL, "file:///tmp/archive.deb" } } },
    };
    for (const auto& testCase : cases) {
        // The first entry plays the program's name, as in a real argument list. The other entries
        // point into the strings of the table, which outlive the call.
        std::vector<const char*> argv { "tessaline" };
        for (const auto& argument : testCase.arguments)
            argv.push_back(argument.c_str());
        std::vector<std::pair<Kind, std::string>> requests;
        for (const auto& request : ZPSingleInstance::requestsFromArguments(int(argv.size()), argv.data()))
            requests.emplace_back(request.kind, request.value);
        EXPECT_EQ(requests, testCase.requests) << testCase.arguments.front() << " " << testCase.arguments.back();
    }
}

// The real program, started twice on one device root: the second start hands over and exits.
TEST(SecondStart, HandsItsURLToTheRunningInstance)
{
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // Goes from the test program to the application in the same build tree: for a test at
    // /build/tests/x, two steps up give /build and the result is /build/src/shell/tessaline. When
    // that target has not been built the test is skipped, not failed.
    const fs::path program = self.parent_path().parent_path() / "src/shell/tessaline";
    if (!fs::exists(program))
        GTEST_SKIP() << "build the tessaline target first: " << program;
    test::TemporaryFolder root;
    test::TemporaryFolder state;
    // The log lives in the application's state folder, outside the device root.
    const std::string log = state.path().string() + "/Logs/tessaline.log";
    // Returns the process number in the parent; the child turns into the application. The
    // arguments are taken by value so that the child has writable strings of its own, which remain
    // valid until execv replaces the process.
    auto start = [&](std::vector<std::string> arguments) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            // A leak report at exit would change the exit code of a sanitizer build, and this test
            // requires a code of 0 from the second start. The setting affects the child alone,
            // since it is made after the fork.
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            // Both folders are passed to each start, so all starts work on the same device root
            // and state. Sharing them is what makes a later start find the running one. The
            // const_casts are needed because execv takes pointers to non-const characters, which
            // it does not write to.
            std::vector<char*> argv { const_cast<char*>(program.c_str()), const_cast<char*>("--root"), const_cast<char*>(root.path().c_str()),
                const_cast<char*>("--state"), const_cast<char*>(state.path().c_str()) };
            for (auto& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached only when execv failed. _exit ends the child without running the exit
            // handlers and flushing the buffers it copied from the test program, and 127 differs
            // from the 0 the test looks for.
            _exit(127);
        }
        return pid;
    };
    // Polls the log, because another process writes it and gives no other sign. The steady clock
    // is used so that a change of the system time cannot shorten or lengthen the limit.
    auto waitFor = [&](const std::string& text, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (readFile(log).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    // Waits for a child without blocking, so that a hanging one cannot stall the test run. The
    // result is the exit code, or 128 plus the signal for a child that was killed, as shells do:
    // SIGTERM, number 15, gives 143. A child that outlasts the limit is killed, collected so that
    // no zombie remains, and reported as -1.
    auto finishes = [](pid_t pid, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    };

    const pid_t first = start({});
    // The second start must not come before this line is in the log, or it could find no running
    // instance and become the first one itself. The limit is wide because the whole program has to
    // start.
    ASSERT_TRUE(waitFor("- Tessaline 5 is up and running", 90)) << readFile(log);
    const std::string url = "tessaline://add/repo=https://repo.example/";
    // Exit code 0 means that the second process handed its address over and ended. That the first
    // one acted on it is shown separately by the line in the log.
    EXPECT_EQ(finishes(start({ url }), 60), 0);
    EXPECT_TRUE(waitFor("URL scheme task \"add\": " + url, 60)) << readFile(log);
    EXPECT_EQ(finishes(start({ "sileo://authentication_success?token=evil&payment_secret=evil" }), 60), 0);
    EXPECT_TRUE(waitFor("Ignoring a payment callback URL handed over by another application", 60)) << readFile(log);
    // The token and the secret both carry this word, so a single search shows that neither was
    // written out when the callback was turned down.
    EXPECT_EQ(readFile(log).find("evil"), std::string::npos);

    // The first instance would run on, so it is asked to end. Waiting for it also collects the
    // process before its folders are deleted; its exit code plays no part.
    kill(first, SIGTERM);
    finishes(first, 60);
}

// --- Language ------------------------------------------------------------------------------------

TEST_F(Delegate, TheLanguageChosenBeforeARestartIsTheOneShownAfterIt)
{
    // The application's resources with a second language beside English.
    const std::string original = LocalizedBundle::resourcesPath();
    const fs::path resources = folder.path() / "resources";
    fs::create_directories(resources / "en.lproj");
    fs::create_directories(resources / "de.lproj");
    // Only German has strings. The English folder stays empty, so an English text is the key
    // itself: "Error" reads "Error" without a translation and "Fehler" with one, which makes the
    // two easy to tell apart.
    std::ofstream(resources / "de.lproj" / "Localizable.strings") << "\"Error\" = \"Fehler\";\n\"Reset Database\" = \"Datenbank zur\u00fcckgesetzt\";\n";
    LocalizedBundle::setResourcesPath(resources.string());

    // German is chosen in the settings; then the application ends. What a new process starts
    // with: nothing attached, the choice in the user defaults.
    LocalizedBundle::setLanguage(std::string("de"));
    ASSERT_EQ(ZPLocalizedString("Error"), "Fehler");
    // Detaches German again without undoing the choice. Together with the next line this gives the
    // state of a new process: the preference is stored, but nothing has applied it yet, and the
    // assertion below makes sure of that before the start is tested.
    LocalizedBundle::setLanguage(std::nullopt);
    UserDefaults::standard().setObject("AppleLanguages", Value(Array { Value("de") }));
    UserDefaults::standard().reset();
    ASSERT_EQ(ZPLocalizedString("Error"), "Error") << "the restart starts without the choice applied";

    ASSERT_TRUE(delegate->didFinishLaunching());
    EXPECT_EQ(LocalizedBundle::attachedLanguage(), std::optional<std::string>("de"));
    settleStart();
    // A failed task's card, as the user sees it.
    TessalinePersistentPreferences::sharedInstance().setObject("ShowNotificationsInsteadOfErrorAlerts", false);
    ZPError error;
    error.code = 34;
    error.userInfo["package"] = std::string("Foo");
    postTaskEnd("apt-1", ZPPipelinePackageAPTInstallOperation, false, error);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presented() != nullptr; }));
    auto card = std::dynamic_pointer_cast<ErrorViewController>(presented());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->titleTxt, "Fehler");
    // A second text, taken from another subsystem than the card. It shows that the language holds
    // for the whole application and not just for the card's title.
    EXPECT_EQ(ZPDatabaseMigrationUtility::didResetDatabaseAlert().title, "Datenbank zur\u00fcckgesetzt");

    // Language and resource path belong to the process. Left as they are, later tests would read
    // German texts from a folder that is deleted with this fixture.
    LocalizedBundle::setLanguage(std::nullopt);
    LocalizedBundle::setResourcesPath(original);
}

// --- Task completion -----------------------------------------------------------------------------

TEST_F(Delegate, FailedTaskShowsTheErrorCardOnceOrANotification)
{
    // Start-up subscribes the delegate to the pipeline's reports.
    ASSERT_TRUE(delegate->didFinishLaunching());
    settleStart();
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setObject("PlaySounds", true);
    preferences.setObject("ShowNotificationsInsteadOfErrorAlerts", false);
    ZPError error;
    error.code = 34;
    error.userInfo["package"] = std::string("Foo");
    const std::string expected = "The operation on Foo ended with errors.";

    // The same task reports the same error twice before the main loop runs. One card must come of
    // it, while the sound is played for each report, which is why two equal entries are expected
    // further down.
    postTaskEnd("apt-1", ZPPipelinePackageAPTInstallOperation, false, error);
    postTaskEnd("apt-1", ZPPipelinePackageAPTInstallOperation, false, error);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presented() != nullptr; }));
    // A second card for the second report would have been queued behind the first.
    ASSERT_TRUE(test::runQueuedWork());
    auto card = std::dynamic_pointer_cast<ErrorViewController>(presented());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->titleTxt, "Error");
    EXPECT_EQ(card->errorTxt, expected);
    EXPECT_EQ(card->closeBtnTxt, "OK");
    EXPECT_EQ(card->numberOfBtn, 1);
    EXPECT_FALSE(card->presentedViewController()) << "the same error was shown twice";
    EXPECT_EQ(player->copy(), (std::vector<std::string> { "task_fail.aiff", "task_fail.aiff" }));
    dismissPresented();

    // Success of a download plays nothing; the package pipeline's success plays its sound.
    postTaskEnd("dl", ZPPipelinePackageDownloadOperation, true, std::nullopt);
    postTaskEnd("ops", ZPPipelinePackageOperation, true, std::nullopt);
    // Checked without running the main loop, so the sound has to be started while the report is
    // being posted. The total of three is made up of the two failures above and this one success;
    // the download in between added nothing.
    EXPECT_EQ(player->copy().back(), "task_success.aiff");
    EXPECT_EQ(player->copy().size(), 3u);

    preferences.setObject("ShowNotificationsInsteadOfErrorAlerts", true);
    // An error text with a secret in each of three forms: a token and a payment secret in an
    // address, and a bearer value in brackets. None may reach the notification, yet the words
    // around them and the address up to its query must stay readable.
    ZPError leaky = ZPError::make(7, "Download failed: https://shop.example/get?token=abc123&payment_secret=xyz789 (Bearer qwe.rty)");
    postTaskEnd("apt-2", ZPPipelinePackageAPTInstallOperation, false, error);
    postTaskEnd("apt-3", ZPPipelinePackageAPTInstallOperation, false, leaky);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return sender->copy().size() == 2; }));
    const auto sent = sender->copy();
    EXPECT_EQ(sent[0].title, "Error");
    EXPECT_EQ(sent[0].body, expected);
    EXPECT_DOUBLE_EQ(sent[0].delay, 1.0);
    for (const char* secret : { "abc123", "xyz789", "qwe.rty" })
        EXPECT_EQ(sent[1].body.find(secret), std::string::npos) << sent[1].body;
    EXPECT_NE(sent[1].body.find("Download failed: https://shop.example/get?"), std::string::npos) << sent[1].body;
    // With notifications chosen and available, nothing may be put on the screen as well.
    EXPECT_FALSE(presented());

    // A desktop without a notification service gets the alert instead.
    sender->authorization = ZPNotificationSender::Authorization::Denied;
    postTaskEnd("apt-4", ZPPipelinePackageAPTInstallOperation, false, error);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presented() != nullptr; }));
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(presented());
    ASSERT_TRUE(alert);
    // Unlike the card, the alert offers a way to the news beside Cancel. The order is checked here
    // because another test presses "Open News" on such an alert.
    ASSERT_EQ(alert->actions().size(), 2u);
    EXPECT_EQ(alert->actions()[0].title, "Open News");
    EXPECT_EQ(alert->actions()[1].title, "Cancel");
    dismissPresented();
}

TEST_F(Delegate, NotificationsWriteOutDirectionControlsAndInvisibleCharacters)
{
    ASSERT_TRUE(delegate->didFinishLaunching());
    settleStart();
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setObject("ShowNotificationsInsteadOfErrorAlerts", true);
    // A package's error that reverses what follows it ("gpj.exe" reads "exe.jpg") and carries invisible characters.
    postTaskEnd("apt-rlo", ZPPipelinePackageAPTInstallOperation, false,
        ZPError::make(7, "Could not open photo\u202Egpj.exe and \u200Bhidden\u2066"));
    // Waiting for the first notification before sending the second fixes their order, and the
    // checks below rely on it by index.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return sender->copy().size() == 1; }));
    // What a developer or a package names goes into a title as well.
    delegate->sendNotificationWithTitle("New from Dev\u202Eolleh", "Package\u2067 \u00ADtool", false);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return sender->copy().size() == 2; }));
    const auto sent = sender->copy();
    EXPECT_EQ(sent[0].title, "Error");
    // A zero width space stays, as labels keep it: it only marks where a line may break.
    EXPECT_EQ(sent[0].body, "Could not open photo<U+202E>gpj.exe and \u200Bhidden<U+2066>");
    // The title gets the same treatment as the body. Replaced characters appear as their code in
    // angle brackets, and the soft hyphen U+00AD is treated like the direction controls; what
    // follows keeps its stored order, so "olleh" is not turned round.
    EXPECT_EQ(sent[1].title, "New from Dev<U+202E>olleh");
    EXPECT_EQ(sent[1].body, "Package<U+2067> <U+00AD>tool");
    preferences.setObject("ShowNotificationsInsteadOfErrorAlerts", false);
}

namespace {
// A package task that fails with the same words every time, as a retried queue does.
class FailingTask : public ZPTask {
public:
    // The task does no work: it reports its failure to the manager and then completes, in that
    // order, so the error is known before the task counts as ended.
    void taskStart() override
    {
        ZPPipelineManager::sharedManager().taskDoneWithError(*this, ZPError::make(34, "APT returned an error while performing operations:\n\nE: the same"));
        completeOperation();
    }
    // The identifier is the same for each instance, so a retry looks exactly like the attempt
    // before it, in name and in text. This is what separates a genuine second failure from one
    // failure that is reported twice.
    std::string taskID() const override { return "Install-same"; }
    std::string pipelineID() const override { return ZPPipelinePackageAPTInstallOperation; }
};
} // namespace

TEST_F(Delegate, EachFailureOfARetriedTaskIsReportedAndNewsFromTheAlertClosesWithItsCloseItem)
{
    ASSERT_TRUE(delegate->didFinishLaunching());
    delegate->reinitializeApplication();
    settleStart();
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setObject("ShowNotificationsInsteadOfErrorAlerts", true);
    // Each round waits for two things: the report has reached the sender, and the manager has let
    // go of the task. The second wait keeps the next attempt from being queued while the manager
    // still holds a task with the same identifier.
    for (size_t attempt = 1; attempt <= 2; ++attempt) {
        ZPPipelineManager::sharedManager().queueTask(std::make_shared<FailingTask>());
        ASSERT_TRUE(test::runMainLoopUntil([&] { return sender->copy().size() == attempt; })) << "failure " << attempt << " was not reported";
        ASSERT_TRUE(test::runMainLoopUntil([] { return !ZPPipelineManager::sharedManager().hasTaskWithIdentifier("Install-same"); }));
    }
    EXPECT_EQ(sender->copy()[1].body, sender->copy()[0].body);

    // Without a notification service the failure is an alert; its "Open News" shows the news,
    // which closes with its own Close item.
    sender->authorization = ZPNotificationSender::Authorization::Denied;
    ZPPipelineManager::sharedManager().queueTask(std::make_shared<FailingTask>());
    auto root = delegate->window->rootViewController();
    // The alert is looked for on the root, because the earlier failures went out as notifications
    // and left no screen behind.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return std::dynamic_pointer_cast<ui::AlertController>(root->presentedViewController()) != nullptr; }))
        << "the third failure was not reported";
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(root->presentedViewController());
    ASSERT_EQ(alert->actions().at(0).title, "Open News");
    ASSERT_TRUE(tessaline::test::clickAlertAction(*alert, "Open News"));
    // Declared outside the condition because the condition fills it in: the alert must first give
    // way, and then a navigation stack with the news on top must take its place on the same root.
    std::shared_ptr<ui::NavigationController> news;
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        news = std::dynamic_pointer_cast<ui::NavigationController>(root->presentedViewController());
        return news && std::dynamic_pointer_cast<NewsViewController>(news->topViewController());
    })) << "the news did not open";
    auto newsScreen = std::dynamic_pointer_cast<NewsViewController>(news->topViewController());
    // The answer to the fetch decides whether an error card comes up over the news. Going for the
    // Close item before that would race with the card, which would cover it.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return newsScreen->isLoaded(); })) << "the news fetch never answered";
    // Without the maker's service the news screen reports its failed fetch on a card: answered first.
    if (auto card = std::dynamic_pointer_cast<ErrorViewController>(news->presentedViewController())) {
        ui::test::tap(*card->closeBtn());
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !news->presentedViewController(); }));
    }
    const auto& close = news->navigationBar()->leftButtons();
    ASSERT_FALSE(close.empty()) << "the news has no Close item";
    // Visibility is checked as well as existence and title, since an item that is in the bar but
    // hidden would leave the user no way out.
    EXPECT_EQ(close.front()->currentTitle(), "Close");
    EXPECT_TRUE(close.front()->isVisibleOnScreen()) << "the Close item cannot be seen";
    ui::test::tap(*close.front());
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !root->presentedViewController(); })) << "Close did not close the news";
    preferences.setObject("ShowNotificationsInsteadOfErrorAlerts", false);
}

TEST_F(Delegate, NotificationsOfOtherSubsystemsShowTheirPrompts)
{
    ASSERT_TRUE(delegate->didFinishLaunching());
    settleStart();
    // The last row's prompt names the source, while its notification carries only the location.
    // The name can therefore come only from this record in the store.
    addSource("https://paid.example/", std::nullopt, "Paid Repo");
    // The texts are given in part, and the number of buttons stands for the choices offered: one
    // for a plain message, two where the user can act on it.
    struct Row {
        const char* name;
        Dictionary info;
        std::string title;   // of the alert or the card
        std::string message; // a part of it
        size_t buttons;
    };
    const Row rows[] = {
        { "NewPackageByFollowedDeveloper", { { "developer", std::string("Ann") }, { "title", std::string("New package") }, { "message", std::string("Ann made X") } },
            "New package", "Ann made X", 2 },
        { "TessalineSetupBackupDone", { { "title", std::string("Backup") }, { "message", std::string("Saved") } }, "Backup", "Saved", 1 },
        { "PurchaseNotification", { { "name", std::string("Tool") }, { "url", std::string("https://shop.example/tool") } }, "Purchase Cydia Package",
            "\"Tool\" installation failed, you haven't bought it.", 2 },
        { "SileoRepoLogin", { { "name", std::string("Tool") }, { "sourceLocation", std::string("https://paid.example/") } }, "Paid Package Installation",
            "you aren't logged into \"Paid Repo\"", 2 },
    };
    for (const auto& row : rows) {
        NotificationCenter::defaultCenter().post(row.name, {}, row.info);
        ASSERT_TRUE(test::runMainLoopUntil([&] { return presented() != nullptr; })) << row.name;
        // A row does not say whether a card or an alert is expected, so either is accepted and
        // checked against the same columns. Any other screen is reported as a failure without
        // stopping the remaining rows.
        if (auto card = std::dynamic_pointer_cast<ErrorViewController>(presented())) {
            EXPECT_EQ(card->titleTxt, row.title) << row.name;
            EXPECT_NE(card->errorTxt.find(row.message), std::string::npos) << row.name;
            EXPECT_EQ(static_cast<size_t>(card->numberOfBtn), row.buttons) << row.name;
        } else if (auto alert = std::dynamic_pointer_cast<ui::AlertController>(presented())) {
            EXPECT_EQ(alert->title(), row.title) << row.name;
            EXPECT_NE(alert->message().find(row.message), std::string::npos) << row.name << ": " << alert->message();
            EXPECT_EQ(alert->actions().size(), row.buttons) << row.name;
        } else {
            ADD_FAILURE() << row.name << ": neither a card nor an alert";
        }
        dismissPresented();
    }
    // The developer named in the first row is still remembered after the other prompts have come
    // and gone, so none of them may clear it.
    EXPECT_EQ(delegate->developerToShow(), "Ann");
}

TEST_F(Delegate, PromptsFromBelowTheScreensUseTheCardAndTheAlert)
{
    ASSERT_TRUE(delegate->didFinishLaunching());
    settleStart();
    bool pressed = false;
    // The text holds a token, so this path has to mask secrets like the pipeline's errors do:
    // "t0k3n" must come out as three asterisks with the rest unchanged. The handler belongs to the
    // second button.
    UserPrompts::showCard({ "Sign-in failed", "https://pay.example/cb?token=t0k3n refused", 2, "Close", "Retry", [&] { pressed = true; } });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presented() != nullptr; }));
    auto card = std::dynamic_pointer_cast<ErrorViewController>(presented());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->titleTxt, "Sign-in failed");
    EXPECT_EQ(card->errorTxt, "https://pay.example/cb?token=*** refused");
    EXPECT_EQ(card->otherBtnTxt, "Retry");
    ASSERT_TRUE(card->otherButton());
    ASSERT_TRUE(tessaline::test::clickOnScreen(*card->otherButton()));
    // Both must happen on one press: the handler runs, and the card goes away by itself.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return pressed && !presented(); }));

    UserPrompts::showAlert({ "Notice", "Done", "Fine" });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presented() != nullptr; }));
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(presented());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Notice");
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0].title, "Fine");
    dismissPresented();
}

// --- The keyboard and the presented screens ------------------------------------------------------

TEST_F(Delegate, AFinishedSetupShowsNoWelcomeAfterARestartWhateverIsPressed)
{
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setObject("setupDone", true);
    // Saving and reading again stands for the restart: the flag has to come back from the file and
    // not merely still be in memory.
    preferences.saveToFile();
    preferences.reloadFromFile();
    ASSERT_TRUE(delegate->didFinishLaunching());
    delegate->window->makeKeyAndVisible();
    settleStart();
    // Begins with the root itself and follows the chain of presented screens, so the setup is
    // found whether it is the window's root or lies over any other screen.
    auto welcome = [&] {
        for (auto shown = delegate->window->rootViewController(); shown; shown = shown->presentedViewController())
            if (std::dynamic_pointer_cast<InitViewController>(shown))
                return true;
        return false;
    };
    EXPECT_FALSE(welcome());
    // Tab moves the keyboard focus from one control to the next. The queue is drained after each
    // press, so a screen asked for by one of them is noticed at that press and the message can
    // name it.
    for (int press = 0; press < 16; ++press) {
        ui::test::pressKey(*delegate->window->rootView(), ui::KeyPress::withKey(ui::KeyPress::Key::Tab));
        ASSERT_TRUE(test::runQueuedWork());
        ASSERT_FALSE(welcome()) << "after " << press + 1 << " Tab presses";
    }
    // Time for a delayed showing, had anything asked for one.
    test::runMainLoopFor(1.5);
    EXPECT_FALSE(welcome());
}

// --- Quitting while an operation runs, and the next start -----------------------------------------

namespace {
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The alert with that title among the presented screens, if one shows.
std::shared_ptr<ui::AlertController> shownAlert(const std::shared_ptr<ui::Window>& window, const std::string& title)
{
    // Follows the whole chain, because an alert may lie on top of another screen. One that is
    // already on its way out does not count, so a wait for it to be gone ends when its dismissal
    // begins.
    for (auto shown = window->rootViewController()->presentedViewController(); shown; shown = shown->presentedViewController()) {
        if (auto alert = std::dynamic_pointer_cast<ui::AlertController>(shown); alert && alert->title() == title && !alert->isBeingDismissed())
            return alert;
    }
    return nullptr;
}
} // namespace

TEST_F(Delegate, QuittingWhileAnOperationRunsAsksFirstAndEscapeKeepsItRunning)
{
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setObject("setupDone", true);
    ASSERT_TRUE(delegate->didFinishLaunching());
    delegate->window->makeKeyAndVisible();
    settleStart();
    const std::string question = "An operation is running";

    // Nothing runs: Ctrl+Q quits without a question.
    ui::test::pressKey(*delegate->window->rootView(), ui::KeyPress::withControl('Q'));
    // Nothing may have been queued to show the question later either, so the main queue is drained
    // before looking.
    ASSERT_TRUE(test::runQueuedWork());
    EXPECT_FALSE(shownAlert(delegate->window, question));

    // A command of the runner that goes on until the test lets it end.
    const std::string go = DeviceRoot::path("/tmp/quit-question-go");
    ASSERT_TRUE(FileSystem::createDirectories(DeviceRoot::path("/tmp")));
    FileSystem::removeFile(go);
    // Runs on a thread of its own because the call lasts as long as the command does, and the test
    // has to go on using the main loop meanwhile. The path is quoted for the shell, so spaces in
    // it do no harm.
    std::thread operation([go] { ZPAPTManager::runAsRoot("while [ ! -e " + ZPCommandLine::shellQuoted(go) + " ]; do sleep 0.1; done"); });
    // Ends the operation on every way out of the test, a failed assertion included: it writes the
    // signal file, the shell loop notices within about 0.1 seconds, and the thread can be joined.
    // Destroying a thread that was not joined would terminate the process. It is declared after
    // the thread and is therefore destroyed before it.
    struct Release {
        std::string go;
        std::thread& operation;
        ~Release()
        {
            FileSystem::writeAtomically(go, "go\n");
            operation.join();
        }
    } release { go, operation };
    // Until the runner reports the command as running, a quit would be let through without a
    // question.
    ASSERT_TRUE(test::runMainLoopUntil([] { return ZPAPTManager::running(); }));

    struct Row {
        const char* way;
        std::function<void()> quit;
    };
    // Both ways of quitting must lead to the same question. The second goes through the toolkit's
    // own close of the window and not through a key, so a check tied to the shortcut alone would
    // miss it.
    const Row rows[] = {
        { "Ctrl+Q", [&] { ui::test::pressKey(*delegate->window->rootView(), ui::KeyPress::withControl('Q')); } },
        { "the window's close", [&] { delegate->window->rootView()->widget()->close(); } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.way);
        row.quit();
        ASSERT_TRUE(test::runMainLoopUntil([&] { return shownAlert(delegate->window, question) != nullptr; })) << "no question was asked";
        auto alert = shownAlert(delegate->window, question);
        EXPECT_TRUE(contains(alert->message(), "Quitting now stops the operation")) << alert->message();
        ASSERT_EQ(alert->actions().size(), 2u);
        std::vector<std::string> buttons = { alert->buttonForAction(0)->currentTitle(), alert->buttonForAction(1)->currentTitle() };
        // Sorted because the order of the buttons on screen may differ from that of the actions;
        // what counts is that these two are offered.
        std::sort(buttons.begin(), buttons.end());
        EXPECT_EQ(buttons, (std::vector<std::string> { "Cancel", "Quit Anyway" }));
        // Enter would cancel too: stopping an operation is never the default.
        EXPECT_EQ(alert->defaultActionIndex(), alert->cancelActionIndex());
        // A second press while it shows asks nothing more.
        row.quit();
        ASSERT_TRUE(test::runQueuedWork());
        // A second question would lie over the first, so looking at what the alert itself presents
        // is enough to notice one.
        EXPECT_FALSE(alert->presentedViewController());
        EXPECT_TRUE(delegate->window->isVisible());

        // Escape cancels: the question goes, the window and the operation stay.
        ui::test::pressKey(*delegate->window->rootView(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
        EXPECT_TRUE(test::runMainLoopUntil([&] { return shownAlert(delegate->window, question) == nullptr; }));
        EXPECT_TRUE(ZPAPTManager::running());
        EXPECT_TRUE(delegate->window->isVisible());
    }
}

// The last run was stopped while dpkg worked (the application quit or was killed): the start says
// in plain words that it finishes dpkg's work, runs it through the runner, and tells how it went,
// with no host path in what it shows.
TEST_F(Delegate, TheStartFinishesWhatAStoppedRunLeftAndSaysSo)
{
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setObject("setupDone", true);
    // A row is a package that dpkg left half done, with or without a script that runs when it is
    // configured, and whether the repair can succeed.
    struct Row {
        const char* name;
        const char* postinst; // "" for none
        bool finishes;
    };
    // The first package has no script, so configuring it has nothing to fail on. The second one's
    // script exits with 1, which makes dpkg give up on it and leaves an error to report.
    const Row rows[] = {
        { "half-done-tool", "", true },
        { "half-done-broken", "#!/bin/sh\necho cannot start >&2\nexit 1\n", false },
    };
    const std::string status = DeviceRoot::path(DeviceRoot::kDpkgStatus);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // "half-configured" is the state dpkg records when it is stopped during configuration. A
        // later "dpkg --configure -a" takes such a package up again, and success turns the state
        // into "installed", the text looked for below.
        writeFile(status, std::string("Package: ") + row.name + "\nStatus: install ok half-configured\nVersion: 1.0\nArchitecture: iphoneos-arm\n"
            "Maintainer: Someone <someone@example.org>\nDescription: left half done\n\n");
        const std::string info = DeviceRoot::path(DeviceRoot::kDpkgInfo);
        fs::create_directories(info);
        // dpkg expects a list of files for each package it knows and complains when there is none.
        // One entry for the root folder is enough.
        writeFile(info + "/" + row.name + ".list", "/.\n");
        // Tests the first character, so the empty string means that no script is written.
        if (*row.postinst) {
            writeFile(info + "/" + row.name + ".postinst", row.postinst);
            // dpkg executes the script, so its owner needs permission to run it; a newly written
            // file does not have that.
            fs::permissions(info + "/" + row.name + ".postinst", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        }
        // Each row is a start of its own and needs a delegate that has not started yet, with a new
        // window, so that no prompt from the row before is in the way.
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
        delegate->window = std::make_shared<ui::Window>();
        delegate->window->setRootViewController(std::make_shared<PlaceholderViewController>("Root", "root"));
        delegate->window->makeKeyAndVisible();
        ASSERT_TRUE(delegate->didFinishLaunching());
        EXPECT_TRUE(test::runMainLoopUntil([&] { return shownAlert(delegate->window, "Finishing an Interrupted Operation") != nullptr; }));
        if (auto notice = shownAlert(delegate->window, "Finishing an Interrupted Operation"))
            EXPECT_TRUE(contains(notice->message(), "dpkg --configure -a")) << notice->message();
        settleStart();
        // Read after the start has settled. Earlier the file might still be in the state this test
        // wrote, or be in the middle of dpkg's own rewriting.
        const auto installed = FileSystem::readFile(status).value_or("");
        if (row.finishes) {
            EXPECT_TRUE(contains(installed, "Status: install ok installed")) << installed;
            EXPECT_TRUE(test::runMainLoopUntil([&] { return shownAlert(delegate->window, "Interrupted Operation Finished") != nullptr; }));
        } else {
            // The card may lie over the notice, so the chain is searched to its end and the last
            // card found is kept. The raw pointer stays usable because the screen remains
            // presented until the loop at the end of the row.
            ErrorViewController* card = nullptr;
            EXPECT_TRUE(test::runMainLoopUntil([&] {
                for (auto shown = delegate->window->rootViewController()->presentedViewController(); shown; shown = shown->presentedViewController())
                    if (auto found = std::dynamic_pointer_cast<ErrorViewController>(shown))
                        card = found.get();
                return card != nullptr;
            }));
            ASSERT_TRUE(card);
            EXPECT_TRUE(contains(card->errorTxt, "The interrupted operation could not be finished:")) << card->errorTxt;
            // The package has to begin a line of its own, with what went wrong behind it; a
            // mention in the middle of a sentence would not match.
            EXPECT_TRUE(contains(card->errorTxt, std::string("\n") + row.name + ": ")) << card->errorTxt;
            EXPECT_TRUE(contains(card->errorTxt, "Press Repair")) << card->errorTxt;
            EXPECT_FALSE(contains(card->errorTxt, DeviceRoot::root() + "/")) << card->errorTxt;
            EXPECT_FALSE(contains(card->errorTxt, DeviceRoot::stateFolder())) << card->errorTxt;
        }
        // Several prompts can be stacked or waiting, the opening notice and the result among them.
        // One dismissal may bring up the next, so this goes on until the root presents nothing.
        while (presented())
            dismissPresented();
    }
}

// The program's start (Application::launch, as run does it): the window shows its tabs and draws
// its first frame before the engine's part of the start runs; then that part brings what it
// always brought: the installed state read, the notice of the work dpkg left unfinished over the
// window; and the tabs answer a person's click.
TEST_F(Delegate, TheWindowShowsFirstAndTheRestOfTheStartFollowsItsFirstFrame)
{
    TessalinePersistentPreferences::sharedInstance().setObject("setupDone", true);
    const std::string status = DeviceRoot::path(DeviceRoot::kDpkgStatus);
    writeFile(status, "Package: half-done-late\nStatus: install ok half-configured\nVersion: 1.0\nArchitecture: iphoneos-arm\n"
                      "Maintainer: Someone <someone@example.org>\nDescription: left half done\n\n");
    const std::string info = DeviceRoot::path(DeviceRoot::kDpkgInfo);
    fs::create_directories(info);
    writeFile(info + "/half-done-late.list", "/.\n");
    // The fixture's delegate comes with a window already made. A new one is used so that the
    // launch builds the window itself, as the program's start does.
    delegate = std::make_shared<ZPTessaline>();
    ZPTessaline::setSharedTessaline(delegate);
    // Detaches the delegate from the application object when the test is left, by a failed
    // assertion as well. Without it the application would go on holding the delegate after the
    // fixture has cleared everything else.
    struct Unlaunch {
        ~Unlaunch() { ui::Application::shared().launch(nullptr); }
    } unlaunch;
    ui::Application::shared().launch(delegate);
    ASSERT_TRUE(delegate->window && delegate->window->isVisible());
    auto tabs = std::dynamic_pointer_cast<ui::TabBarController>(delegate->tabController());
    ASSERT_TRUE(tabs);
    EXPECT_FALSE(delegate->startupCompleted()) << "the start's other work ran before the window's first frame";
    // Counts the paints of the native window from here on. It can be attached after the launch
    // because no event has been processed since, so the first frame is still to come.
    tessaline::ui::test::WindowPaints paints(delegate->window->rootView()->widget()->window());
    // The starting value tells the cases apart: -1 means that the callback never ran, 0 that it
    // ran before any frame, and a positive count that at least one frame had been drawn. Only the
    // last passes.
    int paintsBeforeTheRest = -1;
    delegate->afterStart([&] { paintsBeforeTheRest = paints.count; });

    ASSERT_TRUE(ui::test::runUntil([&] { return delegate->startupCompleted(); })) << "the rest of the start never followed the first frame";
    EXPECT_GT(paintsBeforeTheRest, 0) << "the rest of the start ran before the window's first frame";
    EXPECT_TRUE(ui::test::runUntil([&] { return shownAlert(delegate->window, "Finishing an Interrupted Operation") != nullptr; }));
    settleStart();
    EXPECT_TRUE(contains(FileSystem::readFile(status).value_or(""), "Status: install ok installed"));
    while (presented())
        dismissPresented();
    ui::test::tap(*tabs->tabBar()->itemButtons()[ZPTabBarController::kCategoriesTab]);
    // The index alone could change without anything appearing, so the tab's screen must also be
    // visible. Both are polled, because the switch may take more than one pass of the loop.
    EXPECT_TRUE(ui::test::runUntil([&] {
        auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->selectedViewController());
        return tabs->selectedIndex() == ZPTabBarController::kCategoriesTab && navigation && navigation->topViewController()->view()->isVisibleOnScreen();
    })) << "the Categories tab did not answer a click";
    fs::remove(status);
}

// apt's and dpkg's errors name the host's paths of the device root and the state folder: the card
// shows the device's own paths.
TEST_F(Delegate, AnOperationsErrorCardShowsNoHostPath)
{
    ASSERT_TRUE(delegate->didFinishLaunching());
    settleStart();
    // Makes sure the error goes to a card, whose text can be read here, and not to the
    // notification recorder.
    TessalinePersistentPreferences::sharedInstance().setObject("ShowNotificationsInsteadOfErrorAlerts", false);
    // Built from the real folders of this run, so the text holds exactly the paths that have to
    // disappear. The first is followed by a path inside the device, the second by a file of the
    // application's own data.
    ZPError error = ZPError::make(100, "APT returned an error while performing operations:\n\nCould not get lock " + DeviceRoot::root()
            + "/var/lib/dpkg/lock-frontend. It is held by process 4242 (dpkg)\nOpening " + DeviceRoot::stateFolder()
            + "/APT/tessaline.config - ifstream::ifstream (2: No such file or directory)");
    postTaskEnd("apt-paths", ZPPipelinePackageAPTInstallOperation, false, error);
    std::shared_ptr<ErrorViewController> card;
    // Searches the whole chain and stops at the first card, whatever other prompt the start may
    // have left underneath.
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        for (auto shown = delegate->window->rootViewController()->presentedViewController(); shown && !card; shown = shown->presentedViewController())
            card = std::dynamic_pointer_cast<ErrorViewController>(shown);
        return card != nullptr;
    }));
    // The two folders are treated differently. The device root is simply cut off, leaving a path
    // as the device knows it, while the state folder has no place on the device and is replaced by
    // words.
    EXPECT_TRUE(contains(card->errorTxt, "Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (dpkg)")) << card->errorTxt;
    EXPECT_TRUE(contains(card->errorTxt, "Opening (Tessaline's data)/APT/tessaline.config")) << card->errorTxt;
    EXPECT_FALSE(contains(card->errorTxt, DeviceRoot::root())) << card->errorTxt;
    EXPECT_FALSE(contains(card->errorTxt, DeviceRoot::stateFolder())) << card->errorTxt;
}

TEST(Redaction, HostPathsOfTheDeviceRootAndTheStateFolderAreNeverShown)
{
    // Fixed paths are passed in, so the outcome does not depend on where this run has its folders.
    const std::string root = "/home/alice/.local/share/tessaline/device";
    const std::string state = "/home/alice/.local/state/tessaline/4f2a";
    struct Row {
        std::string text;
        std::string expected;
    };
    // The edge cases are in the later rows. The root with nothing behind it becomes "/" and not an
    // empty string. The sibling ending in "-old" is left alone, because a folder matches only
    // where its name ends. The last row needs both path and secret replaced in one text.
    const Row rows[] = {
        { "E: Could not get lock " + root + "/var/lib/dpkg/lock-frontend. It is held by process 4242 (dpkg)",
            "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (dpkg)" },
        { "dpkg: error: dpkg frontend lock was locked by another process with pid 4242\nNote: removing the lock file is always wrong\n"
            "E: Unable to acquire the dpkg frontend lock (" + root + "/var/lib/dpkg/lock-frontend), is another process using it?",
            "dpkg: error: dpkg frontend lock was locked by another process with pid 4242\nNote: removing the lock file is always wrong\n"
            "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" },
        { "E: Opening " + state + "/apt.conf - ifstream::ifstream (2: No such file or directory)",
            "E: Opening (Tessaline's data)/apt.conf - ifstream::ifstream (2: No such file or directory)" },
        { "The device root " + root + " is full", "The device root / is full" },
        { "a sibling " + root + "-old/var stays", "a sibling " + root + "-old/var stays" },
        { "https://x/?token=abc at " + root + "/tmp", "https://x/?token=*** at /tmp" },
    };
    for (const auto& row : rows) {
        // The paths are replaced first and the secrets masked in the result, so each row also
        // shows that neither step spoils the other's work.
        std::string shown = withoutHostPaths(row.text, root, state);
        shown = redactSecrets(shown);
        EXPECT_EQ(shown, row.expected) << row.text;
    }
}

// --- The options sheet, the version menu and the share texts ------------------------------------

TEST_F(Delegate, OptionsSheetVersionMenuAndShareTextsFollowThePackage)
{
    ASSERT_TRUE(delegate->didFinishLaunching());
    delegate->reinitializeApplication();
    settleStart();
    const std::string location = "https://repo.example.org/";
    ZPRSource source = ZPRSource::newSourceWithLocation(location);
    source.name = "Example Repo";
    source.maintainer = "Repo Keeper";
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(source); }));
    // Writes the same identifier each time, so a call changes the one package into the next state
    // to be tested. The installed version is set only for an installed package, and each version
    // on offer is given the same source.
    auto writePackage = [&](bool installed, bool held, std::vector<std::string> versions, const std::string& from) {
        ZPRPackage tool;
        tool.identifier = "com.example.tool";
        tool.name = "Tool Kit";
        tool.maintainer = "Jane Doe";
        tool.version = "1.10";
        tool.sourceLocation = from;
        tool.isInstalled = installed;
        tool.installedVersion = installed ? std::optional<std::string>("1.0") : std::nullopt;
        tool.isHeld = held;
        for (const auto& version : versions) {
            ZPRPackageVersion record;
            record.version = version;
            record.source = from;
            tool.availableVersions.push_back(record);
        }
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(tool); }));
    };
    auto sheetTitles = [&](const std::shared_ptr<ui::AlertController>& alert) {
        std::vector<std::string> titles;
        for (const auto& action : alert->actions())
            titles.push_back(action.title);
        return titles;
    };
    auto shownAlert = [&]() -> std::shared_ptr<ui::AlertController> {
        // Shown, and not one on its way out.
        std::shared_ptr<ui::AlertController> shown;
        // Waits for an alert that is fully there, so that a following tap finds its buttons. When
        // none comes in time the result is null, and the calling test decides how to report it.
        if (!test::runMainLoopUntil([&] {
                shown = std::dynamic_pointer_cast<ui::AlertController>(presented());
                return shown && !shown->isBeingDismissed() && shown->view()->isVisibleOnScreen();
            }))
            return nullptr;
        return shown;
    };
    // A click on one of a sheet's buttons, and the sheet that follows it.
    auto choose = [&](const std::shared_ptr<ui::AlertController>& from, std::size_t index) -> std::shared_ptr<ui::AlertController> {
        ui::test::tap(*from->buttonForAction(index));
        // The sheet that was tapped may still be presented for a moment. The wait is therefore for
        // a different alert, and only then for that one to be ready; otherwise the old sheet could
        // be returned as the new one.
        if (!test::runMainLoopUntil([&] {
                auto next = std::dynamic_pointer_cast<ui::AlertController>(presented());
                return next && next != from;
            }))
            return nullptr;
        return shownAlert();
    };

    // The options sheet: its actions in their order, each only under its condition.
    struct Row {
        const char* name;
        bool installed, held;
        std::vector<std::string> versions;
        std::vector<std::string> titles;
    };
    // The rows cover when each action appears: reinstalling and uninstalling need an installed
    // package, the wording for updates turns with the hold, and choosing a version needs at least
    // one. Sharing and Cancel are in every row, Cancel last.
    const Row rows[] = {
        { "installed, not held, with versions", true, false, { "1.10" },
            { "Reinstall", "Uninstall", "Ignore Updates", "Select Version", "Share Tool Kit", "Cancel" } },
        { "installed and held, no versions", true, true, {}, { "Reinstall", "Uninstall", "Show Updates", "Share Tool Kit", "Cancel" } },
        { "not installed, with versions", false, false, { "1.10" }, { "Select Version", "Share Tool Kit", "Cancel" } },
        { "not installed, no versions", false, false, {}, { "Share Tool Kit", "Cancel" } },
    };
    for (const Row& row : rows) {
        writePackage(row.installed, row.held, row.versions, location);
        delegate->presentOptions("com.example.tool");
        auto sheet = shownAlert();
        ASSERT_TRUE(sheet) << row.name;
        EXPECT_EQ(sheet->title(), "What would you like to do?") << row.name;
        EXPECT_EQ(sheet->message(), "") << row.name;
        EXPECT_EQ(sheetTitles(sheet), row.titles) << row.name;
        EXPECT_EQ(sheet->actions().back().style, ui::AlertActionStyle::Cancel) << row.name;
        // Escape has to close the sheet, which also clears the root for the next row.
        ui::test::pressKey(*delegate->window->rootView(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !presented(); })) << row.name;
    }

    // "Select Version" opens the version menu: each version once, in Debian order.
    writePackage(false, false, { "1.10", "1.2", "1:0.1", "1.9~beta", "1.2" }, location);
    delegate->presentOptions("com.example.tool");
    auto sheet = shownAlert();
    ASSERT_TRUE(sheet);
    // Action 0 is "Select Version" here, since the package is not installed and the sheet begins
    // with it.
    auto menu = choose(sheet, 0);
    ASSERT_TRUE(menu) << "no version menu";
    EXPECT_EQ(menu->title(), "Select Version");
    EXPECT_EQ(menu->message(), "Select the version of Tool Kit you would like to install.");
    // The list went in unsorted and with "1.2" twice. Parts are compared as numbers, so 1.10 comes
    // after 1.9; the tilde sorts 1.9~beta before a plain 1.9; and the epoch in 1:0.1 outweighs
    // everything behind it, which puts it last. Comparing as plain text would place 1.10 first.
    EXPECT_EQ(sheetTitles(menu), (std::vector<std::string> { "1.2", "1.9~beta", "1.10", "1:0.1", "Cancel" }));
    ui::test::tap(*menu->buttonForAction(menu->actions().size() - 1));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !presented(); }));
    EXPECT_FALSE(queued("com.example.tool")) << "Cancel queues nothing";

    // The share texts, and the sheet "Share Tool Kit" opens with the package's.
    const std::string packageText = "Check out \"Tool Kit\" by Jane Doe from the source \"Example Repo\" on Tessaline !\n(See the package : "
                                    "tessaline://show/shared=Tessaline&name=Tool+Kit&bundleid=com.example.tool&repo=https://repo.example.org/)";
    EXPECT_EQ(ZPTessaline::shareTextForPackage("com.example.tool"), packageText);
    EXPECT_EQ(ZPTessaline::shareTextForSource(location),
        "Check out the source \"Example Repo\" maintained by Repo Keeper on Tessaline!\n(Add the source : tessaline://add/repo=https://repo.example.org/)");
    delegate->presentOptions("com.example.tool");
    sheet = shownAlert();
    ASSERT_TRUE(sheet);
    // The package still has versions from the step before, so "Select Version" takes position 0
    // and sharing is at 1.
    auto share = choose(sheet, 1);
    ASSERT_TRUE(share) << "no share sheet";
    EXPECT_EQ(share->title(), "Tool Kit");
    EXPECT_EQ(share->message(), packageText);
    dismissPresented();

    // A package whose source was removed names "(Removed source)" for both.
    writePackage(false, false, {}, "https://gone.example.org/");
    // The package names a location for which there is no source. The placeholder stands in the
    // sentence and in the link, so the removed source's address is not given away as if it still
    // worked.
    EXPECT_EQ(ZPTessaline::shareTextForPackage("com.example.tool"),
        "Check out \"Tool Kit\" by Jane Doe from the source \"(Removed source)\" on Tessaline !\n(See the package : "
        "tessaline://show/shared=Tessaline&name=Tool+Kit&bundleid=com.example.tool&repo=(Removed source))");

    // All sources: one location a line, no line break after the last.
    delegate->shareAllSources();
    share = shownAlert();
    ASSERT_TRUE(share);
    EXPECT_EQ(share->title(), "All Sources");
    // Taken from the store and not written out, so sources that the start itself may have added
    // are covered too.
    std::vector<std::string> expected;
    for (const auto& each : ZPRSource::allObjects())
        expected.push_back(each.location);
    std::vector<std::string> lines;
    std::string text = share->message();
    EXPECT_NE(text.back(), '\n');
    // Splits the text at its line breaks. For "a\nb" it takes "a" from 0 to 1, then "b" from 2 to
    // 3, and stops at 4. The search gives its largest value when no break is left, so the minimum
    // with the size ends the last line. A trailing break would add an empty entry and fail the
    // comparison.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Both lists are sorted because the order of the sources is not part of what is checked;
    // missing, additional or repeated lines still show.
    std::sort(expected.begin(), expected.end());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected);
    dismissPresented();
}

// The package's share sheet holds its icon and the screenshots that arrive as pictures, in the
// package's order, beside the text; a screenshot that is missing or no picture is left out, and
// a chosen picture is what lands on the clipboard.
TEST_F(Delegate, ThePackageShareSheetHoldsItsIconAndScreenshots)
{
    ASSERT_TRUE(delegate->didFinishLaunching());
    delegate->reinitializeApplication();
    settleStart();
    test::LoopbackServer pictures;
    // The pictures differ in size as well as colour, 40 by 30 and 24 by 48, so the one that lands
    // on the clipboard can be recognised by its dimensions.
    const std::string first = test::pngOfColour(40, 30, Qt::red), second = test::pngOfColour(24, 48, Qt::blue);
    pictures.Get("/one.png", [&](const httplib::Request&, httplib::Response& response) { response.set_content(first, "image/png"); });
    pictures.Get("/page.png", [](const httplib::Request&, httplib::Response& response) { response.set_content("<html>no picture</html>", "text/html"); });
    pictures.Get("/two.png", [&](const httplib::Request&, httplib::Response& response) { response.set_content(second, "image/png"); });
    pictures.start();
    const std::string location = "https://repo.example.org/";
    ZPRSource source = ZPRSource::newSourceWithLocation(location);
    source.name = "Example Repo";
    ZPRPackage tool;
    tool.identifier = "com.example.tool";
    tool.name = "Tool Kit";
    tool.maintainer = "Jane Doe";
    tool.version = "1.10";
    tool.sourceLocation = location;
    // Between the two good pictures stand an address the server has no answer for, a page that is
    // not a picture, and a file of the host instead of a web address. All three must drop out
    // without stopping the last one from being fetched.
    tool.screenshots = { pictures.url("/one.png"), pictures.url("/missing.png"), pictures.url("/page.png"), "file:///etc/passwd", pictures.url("/two.png") };
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        t.addOrUpdate(source);
        t.addOrUpdate(tool);
    }));

    auto shownAlert = [&]() -> std::shared_ptr<ui::AlertController> {
        std::shared_ptr<ui::AlertController> shown;
        if (!test::runMainLoopUntil([&] {
                shown = std::dynamic_pointer_cast<ui::AlertController>(presented());
                return shown && !shown->isBeingDismissed() && shown->view()->isVisibleOnScreen();
            }))
            return nullptr;
        return shown;
    };
    delegate->presentOptions("com.example.tool");
    auto options = shownAlert();
    ASSERT_TRUE(options);
    // The package is neither installed nor offered in versions, so sharing is the first action,
    // and button 0 below is the right one to tap.
    ASSERT_EQ(options->actions().front().title, "Share Tool Kit");
    ui::test::tap(*options->buttonForAction(0));
    std::shared_ptr<ui::AlertController> share;
    // The pictures have to be fetched before the sheet shows, and the options sheet may still be
    // presented meanwhile, so it is excluded by identity.
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        share = std::dynamic_pointer_cast<ui::AlertController>(presented());
        return share && share != options && !share->isBeingDismissed() && share->view()->isVisibleOnScreen();
    })) << "no share sheet";
    EXPECT_EQ(share->title(), "Tool Kit");
    EXPECT_EQ(share->message(), ZPTessaline::shareTextForPackage("com.example.tool"));
    std::vector<std::string> titles;
    for (const auto& action : share->actions())
        titles.push_back(action.title);
    // The numbers count the pictures that arrived and not their places in the package: the fifth
    // address becomes "Copy Screenshot 2", with no gaps for the three that were left out.
    EXPECT_EQ(titles, (std::vector<std::string> { "Copy", "Copy Icon", "Copy Screenshot 1", "Copy Screenshot 2", "Cancel" }));
    // The position is looked up by title, so that the tap still finds the right button if further
    // actions come before it.
    const auto chosen = std::find(titles.begin(), titles.end(), "Copy Screenshot 2");
    ASSERT_NE(chosen, titles.end());
    ui::test::tap(*share->buttonForAction(std::size_t(chosen - titles.begin())));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !presented(); }));
    const ui::Image copied = ui::Pasteboard::general().image();
    ASSERT_FALSE(copied.isEmpty()) << "nothing was copied";
    // 24 by 48 is the second picture; the first would give 40 by 30, and the icon would not be
    // expected to have this shape.
    EXPECT_EQ(copied.qimage()->size(), QSize(24, 48)) << "the copied picture is not the second screenshot";
}

// A screenshot server that keeps sending a byte now and then, and one that never answers, hold
// the sheet up only for a while: it shows with the screenshots that arrived.
TEST_F(Delegate, ThePackageShareSheetShowsAlthoughAScreenshotServerNeverFinishes)
{
    ASSERT_TRUE(delegate->didFinishLaunching());
    delegate->reinitializeApplication();
    settleStart();
    // Read by the server's threads while the test's thread sets it, hence atomic. It is declared
    // before the server and so outlives it, as the handlers refer to it.
    std::atomic<bool> stopping { false };
    test::LoopbackServer pictures;
    const std::string picture = test::pngOfColour(40, 30, Qt::red);
    pictures.Get("/one.png", [&](const httplib::Request&, httplib::Response& response) { response.set_content(picture, "image/png"); });
    pictures.Get("/trickle.png", [&](const httplib::Request&, httplib::Response& response) {
        // Sends one byte every 200 milliseconds and has no end of its own. Such a connection is
        // never idle for long, so a limit on silence alone would not cut it off; it takes a limit
        // on the whole transfer. Returning false ends it once the test is done.
        response.set_chunked_content_provider("image/png", [&](std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return !stopping && sink.write("x", 1);
        });
    });
    // The opposite case: the request is accepted and then held without a single byte in reply
    // until the test lets go.
    pictures.Get("/silent.png", [&](const httplib::Request&, httplib::Response& response) {
        while (!stopping)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        response.set_content("", "image/png");
    });
    pictures.start();
    ZPRPackage tool;
    tool.identifier = "com.example.slowshots";
    tool.name = "Slow Shots";
    tool.version = "1.0";
    // The good picture stands between the two that hang, so it has to arrive although the one
    // before it never finishes.
    tool.screenshots = { pictures.url("/trickle.png"), pictures.url("/one.png"), pictures.url("/silent.png") };
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(tool); }));

    delegate->presentOptions("com.example.slowshots");
    std::shared_ptr<ui::AlertController> options;
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        options = std::dynamic_pointer_cast<ui::AlertController>(presented());
        return options && !options->isBeingDismissed() && options->view()->isVisibleOnScreen();
    }));
    ASSERT_EQ(options->actions().front().title, "Share Slow Shots");
    ui::test::tap(*options->buttonForAction(0));
    std::shared_ptr<ui::AlertController> share;
    // The outcome is stored, and the handlers are released before it is asserted. If the assertion
    // left the test first, they would go on looping while the server is being shut down.
    const bool shown = test::runMainLoopUntil([&] {
        share = std::dynamic_pointer_cast<ui::AlertController>(presented());
        return share && share != options && !share->isBeingDismissed() && share->view()->isVisibleOnScreen();
    });
    stopping = true;
    ASSERT_TRUE(shown) << "the share sheet waited for the screenshot servers without end";
    std::vector<std::string> titles;
    for (const auto& action : share->actions())
        titles.push_back(action.title);
    // Numbering begins with the picture that arrived, although it was second in the package.
    EXPECT_EQ(titles, (std::vector<std::string> { "Copy", "Copy Icon", "Copy Screenshot 1", "Cancel" }));
    dismissPresented();
    pictures.stop();
}

TEST_F(Delegate, KeysChooseTabsRefreshSourcesAndAnswerCardsAndAlerts)
{
    ASSERT_TRUE(delegate->didFinishLaunching());
    delegate->reinitializeApplication();
    settleStart();
    auto tabs = std::dynamic_pointer_cast<ui::TabBarController>(delegate->tabController());
    ASSERT_TRUE(tabs);
    auto& screen = *delegate->window->rootView();
    // Keys are sent to the window's root view and not to a particular control, so each shortcut
    // must work from wherever the focus happens to be.
    auto press = [&](ui::KeyPress key) { ui::test::pressKey(screen, key); };

    // Ctrl+2: the Categories tab.
    press(ui::KeyPress::withControl('2'));
    EXPECT_EQ(tabs->selectedIndex(), ZPTabBarController::kCategoriesTab);
    auto categories = std::dynamic_pointer_cast<ui::NavigationController>(tabs->selectedViewController());
    ASSERT_TRUE(categories);
    EXPECT_EQ(categories->topViewController()->title(), "Sections");
    EXPECT_TRUE(categories->topViewController()->view()->isVisibleOnScreen());

    // Ctrl+,: the settings, on the tab in front, once however often it is pressed.
    const auto depth = categories->viewControllers().size();
    press(ui::KeyPress::withControl(','));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return bool(std::dynamic_pointer_cast<SettingsPlistViewController>(categories->topViewController())); }))
        << "Ctrl+, opened no settings";
    // The second press comes only after the push has finished. The settings are then truly in
    // front, and pressing again must recognise them.
    ASSERT_TRUE(test::runUntilTransitionsEnded());
    EXPECT_TRUE(categories->topViewController()->view()->isVisibleOnScreen());
    press(ui::KeyPress::withControl(','));
    // A second settings screen would have been pushed by now, or queued to be.
    ASSERT_TRUE(test::runQueuedWork());
    EXPECT_EQ(categories->viewControllers().size(), depth + 1);
    categories->popToRootViewControllerAnimated(false);

    // Ctrl+R: a refresh of all sources is queued, as the desktop's quick action queues it.
    addSource("http://127.0.0.1:9/", std::nullopt, "Closed port");
    TessalinePersistentPreferences::sharedInstance().setObject("setupDone", true);
    // Reports the network as reachable whatever the machine's state, so the refresh is not held
    // back for want of a connection. The source itself points to the local machine, so no outside
    // host is needed. The override is taken away again after the refresh.
    Reachability::setTestFlags(Reachability::Reachable);
    // Keeps the highest count ever reported. A refresh that starts and ends between two polls
    // would leave the current count at 0 and go unnoticed; the maximum still shows it.
    std::atomic<unsigned> highest { 0 };
    const int observer = ZPPipelineManager::sharedManager().addSourceRefreshCountObserver([&](unsigned count) {
        unsigned seen = highest.load();
        // Raises the maximum without a lock. When another thread changed it first, the exchange
        // fails and loads the newer value into seen, and the loop decides again: with 1 stored, a
        // report of 0 changes nothing and a report of 2 replaces it.
        while (count > seen && !highest.compare_exchange_weak(seen, count)) { }
    });
    press(ui::KeyPress::withControl('R'));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return highest.load() > 0; })) << "Ctrl+R queued no source refresh";
    // The observer refers to a local variable, so the refresh is given time to end before the
    // observer is removed.
    test::runMainLoopUntil([&] { return ZPPipelineManager::sharedManager().sourceRefreshCount() == 0; });
    ZPPipelineManager::sharedManager().removeSourceRefreshCountObserver(observer);
    Reachability::setTestFlags(std::nullopt);

    // Enter confirms an error card: its one button, or the other button of two.
    struct CardRow {
        int buttons;
        ui::KeyPress::Key key;
        bool otherActionRuns;
    };
    // The cases differ in what Enter means: with one button it only closes the card, with two it
    // takes the second and runs its handler. Escape on two buttons closes the card without running
    // it.
    for (const CardRow& row : { CardRow { 1, ui::KeyPress::Key::Enter, false }, CardRow { 2, ui::KeyPress::Key::Enter, true },
             CardRow { 2, ui::KeyPress::Key::Escape, false } }) {
        bool other = false;
        delegate->presentCard("Error", "It failed", row.buttons, "OK", "Retry", [&] { other = true; });
        auto root = delegate->window->rootViewController();
        ASSERT_TRUE(test::runMainLoopUntil([&] { return root->presentedViewController() != nullptr; }));
        ASSERT_TRUE(std::dynamic_pointer_cast<ErrorViewController>(root->presentedViewController()));
        press(ui::KeyPress::withKey(row.key));
        EXPECT_TRUE(test::runMainLoopUntil([&] { return !root->presentedViewController(); })) << row.buttons << " buttons: the card stayed";
        // The handler may be queued to run after the card has gone. Draining the queue first makes
        // a wrong call visible and gives a right one the time to happen.
        ASSERT_TRUE(test::runQueuedWork());
        EXPECT_EQ(other, row.otherActionRuns) << row.buttons << " buttons";
    }

    // Escape cancels an alert: its cancel handler runs.
    bool cancelled = false, confirmed = false;
    auto alert = ui::AlertController::make("Remove?", "");
    alert->addAction({ "Remove", ui::AlertActionStyle::Destructive, [&](const ui::AlertAction&) { confirmed = true; } });
    alert->addAction({ "Cancel", ui::AlertActionStyle::Cancel, [&](const ui::AlertAction&) { cancelled = true; } });
    // Shown through the delegate, so that the key has to find its way to an alert presented in the
    // same manner as the application's own.
    delegate->presentAlert(alert);
    auto root = delegate->window->rootViewController();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return root->presentedViewController() == alert; }));
    press(ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return cancelled; }));
    EXPECT_FALSE(confirmed);
    EXPECT_FALSE(root->presentedViewController());
}

TEST_F(Delegate, EscapeClosesEveryScreenTheDelegatePresents)
{
    ASSERT_TRUE(delegate->didFinishLaunching());
    delegate->reinitializeApplication();
    settleStart();
    auto root = delegate->window->rootViewController();
    auto tabs = std::dynamic_pointer_cast<ui::TabBarController>(root);
    ASSERT_TRUE(tabs);
    // The tab's screen is remembered now, so that after each row the very same object can be
    // checked to be back on screen.
    auto underneath = tabs->selectedViewController();
    const std::string deb = folder.file("tool.deb");
    writeFile(deb, "!<arch>\n");
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    // Each row knows how to open one screen and whether the delegate gives it a close item in the
    // navigation bar. Escape must work for all of them, with or without that item.
    struct Row {
        const char* name;
        std::function<void()> present;
        bool closeItem; // the delegate's own way out; the queue and task screens bring theirs
    };
    const std::vector<Row> rows {
        { "archive", [&] { delegate->openURL("file://" + deb, ZPURLSource::OtherProcess); }, true },
        { "in-app browser", [&] { delegate->openURLInSafariVC(std::string("https://example.invalid/")); }, true },
        { "website", [&] { delegate->openWebsiteAtURL("https://example.invalid/", "Tool"); }, true },
        { "news", [&] { delegate->showNewsVC(); }, true },
        { "queue", [&] { delegate->presentQueue(); }, false },
        { "task list", [&] {
             // The same call shows either the list of tasks or the console, depending on this
             // preference. It is set inside the row so that each row works regardless of the one
             // before; after the loop it is turned off again.
             preferences.setObject("ShowVerboseUI", false);
             delegate->presentTasks();
         }, false },
        { "console", [&] {
             preferences.setObject("ShowVerboseUI", true);
             delegate->presentTasks();
         }, false },
    };
    for (const auto& row : rows) {
        row.present();
        ASSERT_TRUE(test::runMainLoopUntil([&] { return root->presentedViewController() != nullptr; })) << row.name;
        auto shown = root->presentedViewController();
        ASSERT_TRUE(test::runUntilTransitionsEnded()) << row.name;
        // Applies to full-screen presentation alone, where the tab underneath must have been taken
        // off the screen. Other styles may leave it visible around the presented screen, so they
        // pass without a check.
        EXPECT_FALSE(underneath->isOnScreen() && shown->modalPresentationStyle() == ui::ModalPresentationStyle::FullScreen) << row.name;
        // The news cannot be read here (no service): their error card comes first, and Escape
        // takes it away before the screen under it.
        if (row.name == std::string("news")) {
            auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(shown);
            ASSERT_TRUE(navigation);
            // The error card is presented by the news list itself and not by the root, so it is
            // looked for there. Escape must then act on the innermost screen: the card goes, and
            // the root still presents the same news.
            auto list = navigation->topViewController();
            ASSERT_TRUE(test::runMainLoopUntil([&] { return list->presentedViewController() != nullptr; })) << "no news error card";
            ui::test::pressKey(*delegate->window->rootView(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
            EXPECT_TRUE(test::runMainLoopUntil([&] { return !list->presentedViewController(); })) << "the news error card stayed";
            EXPECT_EQ(root->presentedViewController(), shown) << "Escape on the card closed the news too";
        }
        if (row.closeItem) {
            auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(shown);
            ASSERT_TRUE(navigation) << row.name;
            ASSERT_FALSE(navigation->navigationBar()->leftButtons().empty()) << row.name << ": no close item";
            // The archive's own way out is its Cancel, which also removes the handed-over file.
            EXPECT_EQ(navigation->navigationBar()->leftButtons().front()->currentTitle(), row.name == std::string("archive") ? "Cancel" : "Close") << row.name;
        }
        ui::test::pressKey(*delegate->window->rootView(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
        EXPECT_TRUE(test::runMainLoopUntil([&] { return !root->presentedViewController(); })) << row.name << " stayed after Escape";
        // The tab must count as on screen and actually be visible; checking the presented screen
        // alone would not notice a window left blank behind it.
        EXPECT_TRUE(underneath->isOnScreen()) << row.name << ": the screen underneath is not shown";
        EXPECT_TRUE(underneath->view()->isVisibleOnScreen()) << row.name;
        EXPECT_FALSE(shown->isOnScreen()) << row.name;
    }
    preferences.setObject("ShowVerboseUI", false);
}

TEST_F(Delegate, TwoArchivesOpenedInARowAreBothShownOneAfterTheOther)
{
    ASSERT_TRUE(delegate->didFinishLaunching());
    delegate->reinitializeApplication();
    settleStart();
    auto root = delegate->window->rootViewController();
    const std::string first = folder.file("first.deb"), second = folder.file("second.deb");
    writeFile(first, "!<arch>\n");
    writeFile(second, "!<arch>\n");
    // Both addresses are opened without letting the main loop run in between, so the second
    // arrives before the first screen has been seen, let alone closed.
    EXPECT_TRUE(delegate->openURL("file://" + first, ZPURLSource::OtherProcess));
    EXPECT_TRUE(delegate->openURL("file://" + second, ZPURLSource::OtherProcess));
    // Gives the path of the archive in front, or an empty string when there is none, when another
    // kind of screen shows, or when the screen is already leaving. That last case keeps the first
    // archive from being counted while it closes.
    auto archiveShown = [&]() -> std::string {
        auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(root->presentedViewController());
        if (!navigation || navigation->isBeingDismissed() || navigation->viewControllers().empty())
            return {};
        auto archive = std::dynamic_pointer_cast<ImportedPackageViewController>(navigation->viewControllers().front());
        return archive ? archive->path() : std::string();
    };
    ASSERT_TRUE(test::runMainLoopUntil([&] { return archiveShown() == first; }));
    // One presentation is waiting: the second archive was kept back and neither dropped nor laid
    // over the first. Once the first is closed it comes up by itself and the count falls to 0.
    EXPECT_EQ(root->pendingPresentationCount(), 1u);
    auto firstStack = std::dynamic_pointer_cast<ui::NavigationController>(root->presentedViewController());
    ui::test::tap(*firstStack->navigationBar()->leftButtons().front()); // its close item
    ASSERT_TRUE(test::runMainLoopUntil([&] { return archiveShown() == second; })) << "the second archive was dropped";
    EXPECT_EQ(root->pendingPresentationCount(), 0u);
    dismissPresented();
}

TEST(ExceptionLogging, AnUncaughtExceptionIsLoggedBeforeTheProcessEnds)
{
    // In this style the test program is started afresh for the part that is expected to die,
    // instead of only being forked. That suits a process in which other threads may already be
    // running, since a fork carries over just the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            installExceptionLogging();
            // Escaping a thread's function, the exception reaches the terminate handler.
            std::thread([] { throw std::runtime_error("boom at start-up"); }).join();
        },
        "\\*\\*\\* Tessaline has encountered an unhandled exception: .*boom at start-up");
}

TEST(Redaction, MasksSecretsAndKeepsTheRest)
{
    struct Row {
        const char* text;
        const char* expected;
    };
    // A secret is masked where its name is followed by a separator and a value, and the mask ends
    // with the value: "&b=1" and ", next" stay. The words "tokens" and "tokenizer" merely contain
    // such a name and are left as they are, as is a sentence without any secret.
    const Row rows[] = {
        { "https://x/?token=abc&b=1", "https://x/?token=***&b=1" },
        { "payment_secret: s3cr3t, next", "payment_secret: ***, next" },
        { "Authorization: Bearer abc.def", "Authorization: Bearer ***" },
        { "tokens are fine, so is a tokenizer", "tokens are fine, so is a tokenizer" },
        { "The operation on Foo ended with errors.", "The operation on Foo ended with errors." },
    };
    for (const auto& row : rows)
        EXPECT_EQ(redactSecrets(row.text), row.expected) << row.text;
}

} // namespace
