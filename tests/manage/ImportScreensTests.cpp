// The source import, the import progress and the local archive screen, driven on the offscreen
// platform against a real store, the real pipeline and the real dpkg on a sandbox device root.

#include "engine/postinstall/PostInstallFixtures.h"
#include "engine/sources/SourcesFixture.h"
#include "support/app/AppTestSupport.h"

#include "account/InitViewController.h"
#include "account/LoginViewController.h"
#include "app/settings/SettingsPlistViewController.h"
#include "kit/ErrorViewController.h"
#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "engine/sources/ZPRPackageManager.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/local/ZPLocalArchive.h"
#include "manage/ImportedPackageViewController.h"
#include "manage/RepoImportProgressViewController.h"
#include "manage/RepoTransferViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

using namespace tessaline;
using namespace tessaline::test;

namespace {

// Shows a screen presented over a plain root in a window of its own.
struct PresentedScreen {
    std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>();
    std::shared_ptr<ui::ViewController> root = std::make_shared<ui::ViewController>();

    // The screen goes over a plain root, so a test can tell that it closed by looking at the root
    // alone. The wait includes the active window because key presses such as Escape need keyboard
    // focus.
    void present(const std::shared_ptr<ui::ViewController>& screen)
    {
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        root->presentViewController(screen, false);
        // Shown, and the window has the keyboard (the platform activates it in its own time).
        EXPECT_TRUE(ui::test::runUntil([&] { return screen->isViewLoaded() && screen->view()->isVisibleOnScreen() && window->rootView()->widget()->isActiveWindow(); }))
            << "the screen never showed";
    }
    // A dismissal under way counts as closed, so tests need not wait for its animation to end. The
    // destructor does wait for it.
    bool closed() const { return !root->presentedViewController() || root->presentedViewController()->isBeingDismissed(); }
    // Takes down what a test left presented, including after a failed ASSERT, and waits until it
    // is gone before the window lets go of its root. Tests with several blocks rely on this to
    // start the next one with no screen left over.
    ~PresentedScreen()
    {
        if (root->presentedViewController())
            root->dismissViewControllerAnimated(false);
        EXPECT_TRUE(ui::test::runUntil([&] { return !root->presentedViewController(); })) << "the screen stayed up";
        window->setRootViewController(nullptr);
    }
};

// The path is the one a device would use; DeviceRoot::path maps it into the sandbox root. Missing
// parent folders are created first, because the list folders need not exist there yet.
void writeDeviceFile(const std::string& devicePath, const std::string& text)
{
    const std::string path = DeviceRoot::path(devicePath);
    ASSERT_TRUE(FileSystem::createDirectories(FileSystem::deletingLastPathComponent(path)));
    ASSERT_FALSE(FileSystem::writeAtomically(path, text));
}

// Takes a copy, so the caller's vector keeps its order. Repeated values stay in, so a repository
// stored twice still makes a comparison fail.
std::vector<std::string> sorted(std::vector<std::string> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

// Adds the source lists of several package managers to the sources fixture and counts import
// notifications, so tests can check both what was stored and how often the import reported its
// end.
class SourceImport : public SourcesTest {
protected:
    void SetUp() override
    {
        SourcesTest::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone. Without this
        // check the code below would go on with a fixture that is half set up.
        if (HasFatalFailure())
            return;
        // No refresh reaches these made-up repositories: the import must stand on its own.
        Reachability::setTestFlags(0u);
        // Starts as false so that a test can see the setup path turn it to true, and the settings
        // path leave it as it is.
        TessalinePersistentPreferences::sharedInstance().setObject("setupDone", false);
        m_importObserver = NotificationCenter::defaultCenter().addObserver(ZPRSourceImportDidCompleteNotification, [this](const Notification&) { ++m_imports; });
    }
    void TearDown() override
    {
        // The observer's lambda holds this fixture's pointer, so it is removed before the base
        // class takes down the rest and the object goes.
        NotificationCenter::defaultCenter().removeObserver(m_importObserver);
        SourcesTest::TearDown();
    }

    // `plain`: the one plain-http repository (served on loopback: once approved it is refreshed).
    void writeListsOfAllManagers(const std::string& plain = "http://plain.example/")
    {
        // One case a line: a repository repeated in another list, an option in brackets before the
        // address, an http address that another list gives as https, a word with no scheme, and an
        // http address for a repository that a test may have stored as https.
        writeDeviceFile("/etc/apt/sources.list.d/cydia.list",
            "deb https://repo.one.example/ ./\n"
            "deb [trusted=yes] https://trusted.example/ ./\n"
            "deb http://both.example/ ./\n"
            "deb a.b ./\n"
            "deb http://stored.example/ ./\n");
        // Written without the final slash; the import is expected to store it with one.
        writeDeviceFile("/etc/apt/cydiasources.d/cydia.list", "deb https://second-cydia.example ./\n");
        // Here the first stanza has two addresses on one URIs line, of which the first alone
        // counts, and the second has its scheme and host partly in capitals.
        writeDeviceFile("/etc/apt/sources.list.d/sileo.sources",
            "Types: deb\nURIs: https://both.example/ https://not-this-one.example/\nSuites: ./\nComponents:\n\n"
            "Types: deb\nURIs: HTTPS://Upper.example/\nSuites: ./\n");
        // Repeats an address from the first list, which must not become a second source, and adds
        // the one plain-http repository that has no https twin and so needs the user's approval.
        writeDeviceFile("/var/mobile/Library/Application Support/xyz.willy.Zebra/sources.list",
            "deb https://repo.one.example/ ./\ndeb " + plain + " ./\n");
    }

    NotificationCenter::Token m_importObserver = 0;
    int m_imports = 0;
};

TEST_F(SourceImport, TheChosenListsBecomeExactlyTheExpectedSourcesInOneWrite)
{
    // A repository served on loopback, so that the refresh after approval can really fetch from
    // it. The other addresses in the lists are made up.
    FixtureRepository plain;
    writeListsOfAllManagers(plain.location());
    // Stored as https before the import, while a list names it with http. The stored entry has to
    // stay as the only one for that repository.
    addStoredSource("https://stored.example/");
    PresentedScreen shown;
    auto screen = std::make_shared<RepoTransferViewController>();
    shown.present(screen);
    EXPECT_EQ(screen->titleLabel()->text(), "Import Sources");
    EXPECT_EQ(screen->cydiaCheckbox()->image(), RepoTransferViewController::uncheckedImage());
    // The rows are tapped, not the checkboxes, so this also covers that a tap anywhere on a row
    // toggles its choice.
    for (auto row : { screen->cydiaContainer(), screen->zebraContainer(), screen->sileoContainer() })
        ui::test::tap(*row);
    EXPECT_TRUE(screen->cydiaSelected() && screen->zebraSelected() && screen->sileoSelected());
    EXPECT_EQ(screen->sileoCheckbox()->image(), RepoTransferViewController::checkedImage());
    // Pictures are written only when the environment names a non-empty folder; an ordinary run
    // skips this step.
    if (const char* folder = std::getenv("TESSALINE_SNAPSHOT_DIR"); folder && *folder) {
        EXPECT_TRUE(ui::snapshot(*shown.window->rootView(), "import-sources.png"));
    }

    ui::test::tap(*screen->continueButton());
    // The setup path shows the import's progress over the setup screens.
    std::shared_ptr<RepoImportProgressViewController> progress;
    // Reading the lists and writing the sources ends some time after the tap, so the progress
    // screen is awaited by type. It has to be presented by the import screen itself, not by the
    // root.
    ASSERT_TRUE(runMainLoopUntil([&] {
        progress = std::dynamic_pointer_cast<RepoImportProgressViewController>(screen->presentedViewController());
        return progress && progress->isViewLoaded();
    })) << "no progress screen after the import";
    EXPECT_FALSE(shown.closed());
    // https wins over http for one repository, options are no location, only a URIs line's first
    // URI counts, the scheme's case does not matter, and the stored repository stays one source.
    EXPECT_EQ(sorted(storedLocations()),
        sorted({ "https://stored.example/", "https://repo.one.example/", "https://trusted.example/", "https://both.example/",
            "https://second-cydia.example/", "https://upper.example/" })) << "scheme and host in lower case";
    EXPECT_TRUE(TessalinePersistentPreferences::sharedInstance().boolForKey("setupDone"));
    EXPECT_EQ(m_imports, 1);

    // The plain-http repository waits for the user's word, asked over the import's progress,
    // and then is one source more.
    std::shared_ptr<ErrorViewController> card;
    ASSERT_TRUE(runMainLoopUntil([&] {
        card = std::dynamic_pointer_cast<ErrorViewController>(progress->presentedViewController());
        return card != nullptr;
    })) << "no warning over the progress";
    EXPECT_EQ(card->errorTitle()->text(), "Warning");
    EXPECT_NE(card->errorLbl()->text().find(plain.location()), std::string::npos);
    // This repository appears as http in one list and https in another. The https form was stored,
    // so nothing is left to ask about it and the warning must not name it.
    EXPECT_EQ(card->errorLbl()->text().find("both.example"), std::string::npos);
    {
        // The fixture's list of prompts is guarded by this mutex. The inner block gives the lock
        // back before the waits below, during which a new prompt could need it.
        std::lock_guard lock(m_promptsMutex);
        EXPECT_TRUE(m_cards.empty()) << "one warning, not a second one through the sources manager";
    }
    // Once the setup's refresh of everything was refused (no network), the network is back for
    // the loopback repository alone. The refusal queued nothing: the progress then offers
    // Continue, which is how it shows that its refresh has been asked for.
    ASSERT_TRUE(runMainLoopUntil([&] { return progress->continueButton()->isEnabled(); })) << "the setup's refresh never ran";
    Reachability::setTestFlags(Reachability::Reachable);
    ui::test::tap(*card->otherButton());
    // Six sources were stored by the import and the approved repository makes seven.
    ASSERT_TRUE(runMainLoopUntil([&] { return storedLocations().size() == 7; }));
    EXPECT_TRUE(m_store->objectForPrimaryKey("ZPRSource", Value(plain.location())).has_value());
    // A request for the Release file reaching the loopback server shows that the source was
    // refreshed and not merely stored.
    EXPECT_TRUE(runMainLoopUntil([&] { return plain.firstRequestFor("/Release").has_value(); })) << "the approved source is refreshed";
    waitForPipeline();

    // Continue, offered once the pipeline stayed empty, closes the setup screens.
    ASSERT_TRUE(runMainLoopUntil([&] { return progress->continueButton()->isEnabled(); })) << "Continue stays disabled";
    ui::test::tap(*progress->continueButton());
    ASSERT_TRUE(runMainLoopUntil([&] { return shown.closed(); })) << "the setup path closes the setup screens";
}

TEST_F(SourceImport, AFirstLaunchImportShowsTheRefreshProgressAndAPlainHttpLineJoinsItOnceApproved)
{
    // The whole first launch as a person meets it: the application's own window, setup screens,
    // the import's progress and the warning card, and a plain-http repository on loopback.
    FixtureRepository plain;
    writeDeviceFile("/var/mobile/Library/Application Support/xyz.willy.Zebra/sources.list", "deb " + plain.location() + " ./\n");
    // With no default sources, the stored locations can be compared with the approved repository
    // alone at the end.
    ZPRPackageManager::setDefaultSourceLocations({});
    // A process-wide override that makes the first screen behave the same on whatever system runs
    // the test. It is cleared again at the end, so later tests see the system's own answer.
    InitViewController::setSystemOffersAppearancePreference(true);
    // The fixture's SetUp turned the network off; this test needs it on from the start, since the
    // refresh runs as part of the import.
    Reachability::setTestFlags(Reachability::Reachable);
    auto delegate = std::make_shared<ZPTessaline>();
    ZPTessaline::setSharedTessaline(delegate);
    delegate->window = std::make_shared<ui::Window>();
    delegate->window->setRootViewController(delegate->makeRootViewController());
    delegate->window->makeKeyAndVisible();
    ASSERT_TRUE(delegate->didFinishLaunching());
    auto root = delegate->window->rootViewController();
    // Follows the chain of presented screens from the root to the uppermost one. A screen on its
    // way out is skipped, so during a transition the result is the screen beneath it.
    auto top = [&] {
        auto shown = root;
        while (shown->presentedViewController() && !shown->presentedViewController()->isBeingDismissed())
            shown = shown->presentedViewController();
        return shown;
    };
    // The pointer argument is there just to let the compiler deduce Screen and is not read, so a
    // null pointer of the wanted type is enough. A time-out is recorded as a failure here, and
    // callers test the returned pointer before use.
    auto waitForTop = [&]<typename Screen>(Screen*) {
        std::shared_ptr<Screen> screen;
        EXPECT_TRUE(runMainLoopUntil([&] {
            screen = std::dynamic_pointer_cast<Screen>(top());
            return screen && screen->view()->isVisibleOnScreen();
        }));
        return screen;
    };

    auto start = waitForTop((InitViewController*)nullptr);
    ASSERT_TRUE(start);
    ui::test::tap(*start->startButton());
    auto login = waitForTop((LoginViewController*)nullptr);
    ASSERT_TRUE(login);
    ui::test::tap(*login->nonLoginButton());
    auto transfer = waitForTop((RepoTransferViewController*)nullptr);
    ASSERT_TRUE(transfer);
    ui::test::tap(*transfer->zebraContainer());
    ui::test::tap(*transfer->continueButton());

    // The import's progress shows over the setup screens and has marked the setup as done.
    std::shared_ptr<RepoImportProgressViewController> progress;
    ASSERT_TRUE(runMainLoopUntil([&] {
        progress = std::dynamic_pointer_cast<RepoImportProgressViewController>(transfer->presentedViewController());
        return progress && progress->isViewLoaded();
    })) << "the import's refresh ran with no progress screen";
    EXPECT_TRUE(TessalinePersistentPreferences::sharedInstance().boolForKey("setupDone"));
    EXPECT_EQ(m_imports, 1);

    // The warning shows over the progress and stays until it is answered.
    auto card = waitForTop((ErrorViewController*)nullptr);
    ASSERT_TRUE(card) << "the plain-http warning never showed";
    EXPECT_EQ(card->presentingViewController(), progress) << "the warning shows over the import's progress";
    EXPECT_EQ(card->errorTitle()->text(), "Warning");
    EXPECT_NE(card->errorLbl()->text().find(plain.location()), std::string::npos);
    // The warning is already on screen and the import has reported its end, yet the store must
    // still be empty: showing the question is not consent.
    EXPECT_TRUE(storedLocations().empty()) << "nothing is added before the warning is accepted";
    // Runs on for a second and a half with the card untouched, long enough for the refresh's own
    // activity to show whether it would replace or dismiss the warning.
    ui::test::runFor(1.5);
    ASSERT_EQ(top(), card) << "the warning was taken away unanswered";
    EXPECT_TRUE(card->otherButton()->isVisibleOnScreen());
    if (const char* folder = std::getenv("TESSALINE_SNAPSHOT_DIR"); folder && *folder) {
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "first-launch-http-warning.png"));
    }
    EXPECT_EQ(card->otherButton()->currentTitle(), "Continue");
    ui::test::tap(*card->otherButton());

    // The approved repository is stored and refreshed under the progress, whose bar fills as
    // the refresh ends; then its Continue closes the setup.
    ASSERT_TRUE(runMainLoopUntil([&] { return storedLocations() == std::vector<std::string> { plain.location() }; }));
    EXPECT_TRUE(runMainLoopUntil([&] { return plain.firstRequestFor("/Release").has_value(); })) << "the approved source is refreshed";
    EXPECT_TRUE(runMainLoopUntil([&] { return top() == progress; })) << "the card closes onto the progress";
    // The progress counts tasks as they are queued. At least one shows that this screen saw the
    // approved source's refresh, and did not offer Continue over a pipeline that had stayed empty.
    ASSERT_TRUE(runMainLoopUntil([&] { return progress->taskCount() >= 1; })) << "the progress never saw the refresh";
    // The pipeline drains, the bar fills and Continue is offered.
    EXPECT_TRUE(runMainLoopUntil([&] {
        // Three conditions together, because each can hold too early by itself: Continue may be
        // enabled before the refresh is queued, and the pipeline may be empty then as well.
        return progress->continueButton()->isEnabled() && ZPPipelineManager::sharedManager().tasksArray().empty()
            && progress->progressView()->progress() == 1.0f;
    })) << "bar at " << progress->progressView()->progress();
    EXPECT_TRUE(progress->continueButton()->isVisibleOnScreen());
    if (const char* folder = std::getenv("TESSALINE_SNAPSHOT_DIR"); folder && *folder) {
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "first-launch-import-progress.png"));
    }
    ui::test::tap(*progress->continueButton());
    EXPECT_TRUE(runMainLoopUntil([&] { return top() == root && !root->presentedViewController(); })) << "Continue left the setup up";
    EXPECT_TRUE(m_store->objectForPrimaryKey("ZPRSource", Value(plain.location())).has_value());
    waitForPipeline();
    InitViewController::setSystemOffersAppearancePreference(std::nullopt);
    tessaline::test::endApplication(delegate);
}

TEST_F(SourceImport, NothingSelectedNothingListedAndFromTheSettings)
{
    {
        // Nothing chosen: the setup moves on at once and reads nothing.
        writeListsOfAllManagers();
        PresentedScreen shown;
        auto screen = std::make_shared<RepoTransferViewController>();
        shown.present(screen);
        ui::test::tap(*screen->continueButton());
        ASSERT_TRUE(runMainLoopUntil([&] { return shown.closed(); }));
        // The lists exist on the device root, so an empty store shows that unchosen lists were
        // left out and not that there was nothing to find.
        EXPECT_TRUE(storedLocations().empty());
        EXPECT_TRUE(TessalinePersistentPreferences::sharedInstance().boolForKey("setupDone"));
        // Moving on without a choice still reports the import as done, once. The second block
        // checks that this count stays at 1.
        EXPECT_EQ(m_imports, 1);
    }
    {
        // Chosen lists that do not exist: "Nothing to import", and Close clears every choice.
        FileSystem::removeAll(DeviceRoot::path("/etc/apt"));
        // Set back to false because the first block ended with true; otherwise the last checks
        // could not show that the settings path leaves it alone.
        TessalinePersistentPreferences::sharedInstance().setObject("setupDone", false);
        PresentedScreen shown;
        auto screen = std::make_shared<RepoTransferViewController>();
        // Set before the screen is presented, since it decides what happens afterwards: from the
        // settings, the import closes without a progress screen and without marking the setup as
        // done.
        screen->setIsInvokedFromSettings(true);
        shown.present(screen);
        // Only the two lists under the removed folder are chosen. The third lies elsewhere and
        // still exists, so choosing it would give the import something to do.
        ui::test::tap(*screen->cydiaContainer());
        ui::test::tap(*screen->sileoContainer());
        ui::test::tap(*screen->continueButton());
        ASSERT_TRUE(runMainLoopUntil([&] { return std::dynamic_pointer_cast<ui::AlertController>(screen->presentedViewController()) != nullptr; }));
        auto alert = std::dynamic_pointer_cast<ui::AlertController>(screen->presentedViewController());
        EXPECT_EQ(alert->titleLabel()->text(), "Import Sources");
        EXPECT_EQ(alert->messageLabel()->text(), "Nothing to import");
        ASSERT_EQ(alert->actions().size(), 1u);
        EXPECT_EQ(alert->actions()[0].title, "Close");
        ui::test::tap(*alert->buttonForAction(0));
        ASSERT_TRUE(runMainLoopUntil([&] { return !screen->presentedViewController(); }));
        EXPECT_FALSE(screen->cydiaSelected() || screen->zebraSelected() || screen->sileoSelected());
        EXPECT_EQ(screen->cydiaCheckbox()->image(), RepoTransferViewController::uncheckedImage());
        EXPECT_FALSE(shown.closed()) << "the screen stays";

        // From the settings the import leaves the setup state alone.
        writeDeviceFile("/etc/apt/sources.list.d/sileo.sources", "URIs: https://from-settings.example/\n");
        // Chosen again because Close cleared the earlier choices; without this tap nothing would
        // be selected.
        ui::test::tap(*screen->sileoContainer());
        ui::test::tap(*screen->continueButton());
        ASSERT_TRUE(runMainLoopUntil([&] { return shown.closed(); }));
        EXPECT_EQ(storedLocations(), std::vector<std::string> { "https://from-settings.example/" });
        EXPECT_FALSE(TessalinePersistentPreferences::sharedInstance().boolForKey("setupDone"));
        EXPECT_EQ(m_imports, 1);
    }
}

TEST_F(SourceImport, TheSettingsOpenTheImportWithAWayOut)
{
    PresentedScreen shown;
    auto settings = std::make_shared<SettingsPlistViewController>();
    shown.present(ui::NavigationController::withRoot(settings));
    // The "Import Sources" row, clicked.
    std::optional<ui::IndexPath> importRow;
    const Array sections = settings->dataSource();
    // The row is found by its "detail" value and not by position, so adding or moving settings
    // rows does not break the test. The outer loop stops after the section that held it.
    for (size_t section = 0; section < sections.size() && !importRow; ++section) {
        const Array* rows = sections[section]["rows"].array();
        for (size_t row = 0; rows && row < rows->size(); ++row)
            if ((*rows)[row]["detail"].stringValue() == "importSources")
                importRow = ui::IndexPath { long(section), long(row) };
    }
    ASSERT_TRUE(importRow) << "the settings list no Import Sources row";
    ASSERT_TRUE(tessaline::test::clickRow(*settings->tableView(), *importRow));
    std::shared_ptr<ui::NavigationController> navigation;
    std::shared_ptr<RepoTransferViewController> transfer;
    ASSERT_TRUE(runMainLoopUntil([&] {
        navigation = std::dynamic_pointer_cast<ui::NavigationController>(settings->presentedViewController());
        transfer = navigation ? std::dynamic_pointer_cast<RepoTransferViewController>(navigation->viewControllers().front()) : nullptr;
        // The bar's buttons are part of the wait because the Close button checked below may appear
        // later than the screen itself.
        return transfer && transfer->view()->isVisibleOnScreen() && !navigation->navigationBar()->leftButtons().empty();
    })) << "the row opened no import";
    ASSERT_TRUE(transfer);
    EXPECT_TRUE(transfer->isInvokedFromSettings());
    ASSERT_FALSE(navigation->navigationBar()->leftButtons().empty());
    EXPECT_EQ(navigation->navigationBar()->leftButtons().front()->currentTitle(), "Close");
    ui::test::tap(*navigation->navigationBar()->leftButtons().front());
    EXPECT_TRUE(runMainLoopUntil([&] { return !settings->presentedViewController(); }));
    EXPECT_FALSE(TessalinePersistentPreferences::sharedInstance().boolForKey("setupDone"));
    // Opening and closing the import without pressing Continue must not be reported as a completed
    // import.
    EXPECT_EQ(m_imports, 0);
}

TEST_F(SourceImport, TheImportChecksEveryLocationAndEachRepositoryOnce)
{
    // Stored with http, while the list below offers the https form. The repository counts as
    // known, so nothing is inserted and the stored scheme is not changed.
    addStoredSource("http://stored.example/");
    struct Row {
        const char* location;
        bool added;
    };
    const Row rows[] = {
        { "https://stored.example/", false },   // stored under the other scheme
        { "https://new.example", true },        // gains its "/"
        { "http://new.example/", false },       // https of the same repository wins
        { "ftp://files.example/", false },      // neither http nor https
        { "[trusted=yes]/", false },             // no "://"
        { "https://", false },
        { "https://bad host.example/", false },
        { "https://quote\".example/", false },
    };
    std::vector<std::string> locations;
    for (const auto& row : rows)
        locations.push_back(row.location);
    // The optional separates "not called back yet" from "called back with nothing inserted", which
    // an empty vector could not do. The mutex covers a callback that arrives on another thread.
    std::optional<std::vector<std::string>> inserted;
    std::mutex mutex;
    ZPRSources::sharedSources().importSourcesWithLocations(locations, [&](std::vector<std::string> added) {
        std::lock_guard lock(mutex);
        inserted = std::move(added);
    });
    ASSERT_TRUE(runMainLoopUntil([&] {
        std::lock_guard lock(mutex);
        return inserted.has_value();
    }));
    // One address is left of the eight: it gains its final slash and stands for both schemes of
    // that repository. The rest are already stored, malformed, or use a scheme that is not
    // accepted.
    EXPECT_EQ(*inserted, std::vector<std::string> { "https://new.example/" });
    EXPECT_EQ(sorted(storedLocations()), sorted({ "http://stored.example/", "https://new.example/" }));
    std::lock_guard lock(m_promptsMutex);
    EXPECT_TRUE(m_cards.empty()) << "no plain-http location was left to approve";
}

// A package task that waits until the test ends it.
class WaitingTask : public ZPTask {
public:
    explicit WaitingTask(std::string id) : m_id(std::move(id)) { }
    // Does nothing, so a started task stays unfinished until end() is called. That lets a test
    // hold the progress at a chosen fraction.
    void taskStart() override { }
    std::string taskID() const override { return m_id; }
    std::string pipelineID() const override { return ZPPipelinePackageOperation; }
    // Must be called once for each queued task, or the pipeline does not drain. The manager is
    // told of the success first, and the operation is completed after that.
    void end()
    {
        ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
        completeOperation();
    }

private:
    std::string m_id;
};

TEST_F(SourceImport, ProgressFillsAsThePipelineDrainsAndContinueWaitsForAQuietSecond)
{
    PresentedScreen shown;
    auto screen = std::make_shared<RepoImportProgressViewController>();
    // Continue dismisses through this controller. With the root given, a press takes down the
    // whole stack over it, which is what closed() looks for.
    screen->controllerToDismiss = shown.root;
    shown.present(screen);
    // Showing the progress screen is what marks the setup as done and reports the import; no
    // import ran in this test.
    EXPECT_TRUE(TessalinePersistentPreferences::sharedInstance().boolForKey("setupDone"));
    EXPECT_EQ(m_imports, 1);
    EXPECT_EQ(screen->progressView()->progress(), 0.0f);
    EXPECT_FALSE(screen->continueButton()->isEnabled());
    EXPECT_DOUBLE_EQ(screen->continueButton()->alpha(), 0.5);

    // A finish seen before any queued task: no division by a count of nothing.
    NotificationCenter::defaultCenter().post(ZPPipelineTaskFinishedNotification);
    EXPECT_TRUE(runMainLoopUntil([&] { return screen->progressView()->progress() != 0.0f; })) << "the finish was not shown";
    EXPECT_TRUE(std::isfinite(screen->progressView()->progress()));
    // One finish with nothing queued is shown as a full bar, not as a value that is infinite or
    // not a number.
    EXPECT_EQ(screen->progressView()->progress(), 1.0f);

    std::vector<std::shared_ptr<WaitingTask>> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(std::make_shared<WaitingTask>("wait-" + std::to_string(i)));
        ZPPipelineManager::sharedManager().queueTask(tasks.back());
    }
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->taskCount() == 4; }));
    // Queuing starts a new count: the finish posted earlier must not be carried over, or the bar
    // would start above zero with four tasks waiting.
    EXPECT_EQ(screen->progressView()->progress(), 0.0f);
    // Finished tasks over queued tasks: 1/4, 2/4, 3/4 and 4/4.
    const float expected[] = { 0.25f, 0.5f, 0.75f, 1.0f };
    for (int i = 0; i < 4; ++i) {
        tasks[static_cast<std::size_t>(i)]->end();
        // Polled, since the progress is updated through notifications after end() returns. The
        // small tolerance avoids comparing floats for exact equality.
        ASSERT_TRUE(runMainLoopUntil([&] { return std::abs(screen->progressView()->progress() - expected[i]) < 1e-6; }))
            << "after task " << i << ": " << screen->progressView()->progress();
    }
    EXPECT_FALSE(screen->continueButton()->isEnabled()) << "not before the pipeline stayed empty a second";
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->continueButton()->isEnabled(); }));
    EXPECT_DOUBLE_EQ(screen->continueButton()->alpha(), 1.0);
    ui::test::tap(*screen->continueButton());
    EXPECT_TRUE(runMainLoopUntil([&] { return shown.closed(); }));
}

// Continue offered over an empty pipeline is taken back when refreshes are queued after it (the
// plain-http sources approved over the progress): a press then does not close the setup, and it
// is offered again once they are done.
TEST_F(SourceImport, ContinueIsTakenBackWhileRefreshesQueuedAfterItRun)
{
    PresentedScreen shown;
    auto screen = std::make_shared<RepoImportProgressViewController>();
    screen->controllerToDismiss = shown.root;
    shown.present(screen);
    // No task has been queued or finished here, so an empty pipeline by itself is enough for
    // Continue to be offered after the quiet time.
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->continueButton()->isEnabled(); })) << "an empty pipeline never offered Continue";

    std::vector<std::shared_ptr<WaitingTask>> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(std::make_shared<WaitingTask>("late-" + std::to_string(i)));
        ZPPipelineManager::sharedManager().queueTask(tasks.back());
    }
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->taskCount() == 8; }));
    // The full count of eight is known before this is read, so the zero means none of eight are
    // finished and not that the screen has yet to notice them.
    EXPECT_EQ(screen->progressView()->progress(), 0.0f);
    EXPECT_FALSE(screen->continueButton()->isEnabled()) << "Continue is offered at 0 % with eight refreshes running";
    EXPECT_DOUBLE_EQ(screen->continueButton()->alpha(), 0.5);
    ui::test::tap(*screen->continueButton());
    // Nothing should happen after tapping the disabled button, so there is no state to wait for.
    // The short run gives a wrong dismissal time to begin before closed() is read.
    ui::test::runFor(0.3);
    EXPECT_FALSE(shown.closed()) << "the setup closed with the refreshes still running";

    for (auto& task : tasks)
        task->end();
    // The quiet time starts again once the last of the eight ends, so Continue is awaited and not
    // expected at once.
    ASSERT_TRUE(runMainLoopUntil([&] { return screen->continueButton()->isEnabled(); }));
    EXPECT_EQ(screen->progressView()->progress(), 1.0f);
    ui::test::tap(*screen->continueButton());
    EXPECT_TRUE(runMainLoopUntil([&] { return shown.closed(); }));
}

class LocalArchiveScreen : public DeviceRootWithStoreTest {
protected:
    // Wraps the screen in a navigation controller with a close item, because Install and Cancel
    // are tapped in its bar. The wait ends with isLoaded(), which is also reached for files that
    // are no archive; the tests then tell the two apart by the rows.
    std::shared_ptr<ImportedPackageViewController> show(PresentedScreen& shown, const std::string& path)
    {
        auto screen = std::make_shared<ImportedPackageViewController>(path);
        auto navigation = ui::NavigationController::withRoot(screen);
        navigation->setShowsCloseItem(true);
        shown.present(navigation);
        EXPECT_TRUE(runMainLoopUntil([&] { return screen->isLoaded(); })) << path;
        return screen;
    }
    // The private copies of archives left in the device root.
    static size_t privateCopiesLeft()
    {
        size_t left = 0;
        // Counts by file name prefix in the sandbox's temporary folder. One is expected while an
        // archive is open and none after installing or cancelling.
        for (const auto& name : FileSystem::contentsOfDirectory(DeviceRoot::path(DeviceRoot::kTemporary)))
            left += name.starts_with("tessaline-import-") ? 1 : 0;
        return left;
    }
    // Null when the screen is in no navigation controller, so callers check the result before
    // reaching for its buttons.
    static std::shared_ptr<ui::NavigationBar> barOf(ImportedPackageViewController& screen)
    {
        auto navigation = screen.navigationController();
        return navigation ? navigation->navigationBar() : nullptr;
    }
    // The rows as (title, subtitle) of each section, headers as ("#", heading).
    static std::vector<std::vector<std::pair<std::string, std::string>>> rows(const ImportedPackageViewController& screen)
    {
        std::vector<std::vector<std::pair<std::string, std::string>>> sections;
        for (const auto& section : screen.dataSource()) {
            std::vector<std::pair<std::string, std::string>> shown;
            for (const auto& row : *section["rows"].array()) {
                // A header row is recognised by having the "header" key, whatever its value. Such
                // a row has no title, so it is marked with "#" to keep it apart from ordinary
                // rows.
                if (row.dictionary()->count("header"))
                    shown.emplace_back("#", row["header"].stringValue());
                else
                    shown.emplace_back(row["title"].stringValue(), row["subtitle"].stringValue());
            }
            sections.push_back(shown);
        }
        return sections;
    }
};

TEST_F(LocalArchiveScreen, ShowsTheControlFieldsOfAnArchiveWhosePathHasBlanksAndAQuoteAndInstallsIt)
{
    // The file name holds a blank, a quote and a command substitution. Passed through a shell
    // unquoted, it would break apart or create a file named "pwned"; the test checks after reading
    // and again after installing that no such file exists in the folder.
    const std::string deb = buildDebWithFiles(m_folder.path(), "x-local", { { "/usr/share/x-local/README", "x" } }, "my archive's $(touch pwned).deb");
    PresentedScreen shown;
    auto screen = show(shown, deb);
    EXPECT_EQ(screen->title(), "x-local") << "no Name field: the Package value";
    const auto sections = rows(*screen);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].front(), std::make_pair(std::string("#"), std::string("Package Info")));
    EXPECT_NE(std::find(sections[0].begin(), sections[0].end(), std::make_pair(std::string("Package"), std::string("x-local"))), sections[0].end());
    EXPECT_NE(std::find(sections[0].begin(), sections[0].end(), std::make_pair(std::string("Version"), std::string("1.0"))), sections[0].end());
    // The built package's Maintainer field holds a name and a mail address; the screen is expected
    // to list the address as a row of its own.
    EXPECT_NE(std::find(sections[0].begin(), sections[0].end(), std::make_pair(std::string("MaintainerEmail"), std::string("tests@example.org"))), sections[0].end());
    // A heading and one row: the second section shows the control text unparsed, next to the
    // separate fields of the first.
    ASSERT_EQ(sections[1].size(), 2u);
    EXPECT_EQ(sections[1][0].second, "Raw Info");
    EXPECT_EQ(sections[1][1].first, "Control");
    EXPECT_NE(sections[1][1].second.find("Package: x-local"), std::string::npos);
    EXPECT_TRUE(screen->installItem()->enabled);
    EXPECT_FALSE(FileSystem::exists(m_folder.file("pwned")));
    if (const char* folder = std::getenv("TESSALINE_SNAPSHOT_DIR"); folder && *folder) {
        EXPECT_TRUE(ui::snapshot(*shown.window->rootView(), "local-archive.png"));
    }

    EXPECT_EQ(privateCopiesLeft(), 1u) << "the screen reads a copy of its own";

    auto bar = barOf(*screen);
    ASSERT_TRUE(bar);
    ASSERT_FALSE(bar->rightButtons().empty());
    ui::test::tap(*bar->rightButtons().front()); // Install
    // Waits for dpkg's own status line, which shows a finished installation and not just a started
    // one. The longer limit leaves time for the real dpkg to run.
    ASSERT_TRUE(runMainLoopUntil([&] { return installedOnRoot().find("x-local install ok installed") != std::string::npos; }, 60)) << installedOnRoot();
    EXPECT_TRUE(FileSystem::exists(DeviceRoot::path("/usr/share/x-local/README")));
    EXPECT_TRUE(shown.closed());
    EXPECT_TRUE(runMainLoopUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }));
    EXPECT_FALSE(FileSystem::exists(m_folder.file("pwned")));
    // The user's file is theirs; only the private copy went.
    EXPECT_TRUE(FileSystem::exists(deb));
    EXPECT_TRUE(runMainLoopUntil([] { return privateCopiesLeft() == 0; })) << "the private copy stayed";
}

TEST_F(LocalArchiveScreen, CancelLeavesTheOpenedFileWhereItIsAndRemovesOnlyThePrivateCopy)
{
    const std::string deb = buildDebWithFiles(m_folder.path(), "x-local", { { "/usr/share/x-local/README", "x" } }, "kept.deb");
    PresentedScreen shown;
    auto screen = show(shown, deb);
    EXPECT_TRUE(screen->installItem()->enabled);
    EXPECT_EQ(privateCopiesLeft(), 1u);
    auto bar = barOf(*screen);
    ASSERT_TRUE(bar);
    ASSERT_FALSE(bar->leftButtons().empty());
    ui::test::tap(*bar->leftButtons().front()); // Cancel
    ASSERT_TRUE(runMainLoopUntil([&] { return shown.closed(); }));
    EXPECT_TRUE(FileSystem::exists(deb)) << "Cancel deleted the user's own file";
    // Read without a further wait, unlike after an installation: Cancel has removed the copy by
    // the time the screen counts as closed, as no task needs it any longer.
    EXPECT_EQ(privateCopiesLeft(), 0u);
    EXPECT_EQ(installedOnRoot().find("x-local"), std::string::npos);
}

TEST_F(LocalArchiveScreen, TessalinesOwnPackageWarnsAndEscapeLeavesTheFile)
{
    // Carries the application's own identifier and no files. The archive itself is valid, so the
    // disabled Install can only come from the identifier.
    const std::string deb = buildDebWithFiles(m_folder.path(), ImportedPackageViewController::kOwnIdentifier, {}, "own copy.deb");
    PresentedScreen shown;
    auto screen = show(shown, deb);
    const auto sections = rows(*screen);
    // One section more than for an ordinary package: the warnings come first, before the fields
    // and the raw control text.
    ASSERT_EQ(sections.size(), 3u);
    ASSERT_EQ(sections[0].size(), 2u);
    EXPECT_EQ(sections[0][0].second, "Warnings");
    EXPECT_EQ(sections[0][1].second, ImportedPackageViewController::kOwnPackageWarning);
    EXPECT_EQ(screen->dataSource()[0]["rows"].array()->at(1)["subtitleColor"].stringValue(), "#FF453A");
    EXPECT_FALSE(screen->installItem()->enabled);
    // A click on the bar's Install, disabled, does nothing.
    auto bar = barOf(*screen);
    ASSERT_TRUE(bar);
    ASSERT_FALSE(bar->rightButtons().empty());
    auto install = bar->rightButtons().front();
    EXPECT_FALSE(install->isEnabled());
    ui::test::tap(*install);
    ui::test::runFor(0.1); // nothing is to happen: a moment for a wrong install or close to begin
    EXPECT_FALSE(shown.closed()) << "a disabled Install does nothing";
    // The screen staying open does not prove that nothing ran in the background, so the package
    // database is checked too.
    EXPECT_EQ(installedOnRoot().find(ImportedPackageViewController::kOwnIdentifier), std::string::npos);

    // Escape is the screen's Cancel: the user's file stays, the private copy goes.
    ui::test::pressKey(*shown.window->rootView(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
    ASSERT_TRUE(runMainLoopUntil([&] { return shown.closed(); }));
    EXPECT_TRUE(FileSystem::exists(deb));
    EXPECT_EQ(privateCopiesLeft(), 0u);
    EXPECT_EQ(installedOnRoot().find(ImportedPackageViewController::kOwnIdentifier), std::string::npos);
}

TEST_F(LocalArchiveScreen, WhatIsNoArchiveShowsAMessageAndOffersNoInstall)
{
    // Starts with the signature of an ar archive, so it passes the check on the file's first bytes
    // and fails later in dpkg-deb. That is why its message differs from the others.
    ASSERT_FALSE(FileSystem::writeAtomically(m_folder.file("text.deb"), "!<arch>\nnot really an archive\n"));
    // Opening a named pipe for reading normally blocks until a writer appears. The screen has to
    // recognise the kind of file without waiting on it, or this row would hang.
    ASSERT_EQ(::mkfifo(m_folder.file("fifo.deb").c_str(), 0600), 0);
    std::filesystem::create_directory(m_folder.file("folder.deb"));
    // The contents look like control data, but neither the name nor the contents are those of an
    // archive.
    ASSERT_FALSE(FileSystem::writeAtomically(m_folder.file("archive.txt"), "Package: x\n"));
    struct Row {
        std::string path;
        const char* message;
    };
    const Row rows[] = {
        { m_folder.file("text.deb"), "dpkg-deb could not read the archive" },
        { m_folder.file("fifo.deb"), "The file is not a Debian archive" },
        { m_folder.file("folder.deb"), "The file is not a Debian archive" },
        { m_folder.file("archive.txt"), "The file is not a Debian archive" },
        { m_folder.file("missing.deb"), "The file is not a Debian archive" },
        { "relative.deb", "The file is not a Debian archive" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        PresentedScreen shown;
        auto screen = show(shown, row.path);
        // Qualified because the local array of the same name hides the fixture's function here.
        const auto sections = LocalArchiveScreen::rows(*screen);
        ASSERT_EQ(sections.size(), 1u);
        // A heading and a single row that carries the message in its title. There are no package
        // fields, and the screen's title stays empty for the same reason.
        ASSERT_EQ(sections[0].size(), 2u);
        EXPECT_EQ(sections[0][1].first, row.message);
        EXPECT_FALSE(screen->installItem()->enabled);
        EXPECT_EQ(screen->title(), "");
    }
}

} // namespace
