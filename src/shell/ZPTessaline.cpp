#include "shell/ZPTessaline.h"

#include "framework/callbacks/WeakCall.h"
#include "shell/delegate/ZPDesktopServices.h"
#include "shell/delegate/ZPExceptionLogging.h"
#include "shell/delegate/ZPRedaction.h"
#include "account/InitViewController.h"
#include "manage/ImportedPackageViewController.h"
#include "manage/ManageViewController.h"
#include "shell/urlscheme/ZPURLSchemeTask.h"
#include "app/settings/SettingsPlistViewController.h"
#include "shell/tabbar/PlaceholderViewController.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/compatibility/TweakCompatibilityManager.h"
#include "database/migration/ZPDatabaseMigrationUtility.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/cache/ZPUpdateInformationCacheTask.h"
#include "engine/postinstall/ZPPostInstallActions.h"
#include "engine/sources/ZPRPackageManager.h"
#include "engine/sources/ZPRSources.h"
#include "engine/tasks/ZPPackageDownloadBatch.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "framework/ZPPlatform.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/UserPrompts.h"
#include "platform/WebAuthentication.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/Bars.h"
#include "platform/ui/WebView.h"
#include "webservices/bindings/BackupServices.h"
#include "webservices/bindings/DownloadServices.h"
#include "webservices/bindings/SourceRefreshServices.h"
#include "webservices/maker/ZPDirectories.h"
#include "webservices/maker/ZPSynchronisers.h"

#include <QFileInfo>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>

namespace tessaline {

namespace {
std::shared_ptr<ZPTessaline>& sharedDelegate()
{
    static std::shared_ptr<ZPTessaline> delegate;
    return delegate;
}

constexpr const char* kPreferencesFileName = "me.quorvan.tessaline.plist";
} // namespace

void HandleExceptions(const std::string& debugDescription)
{
    ZPLog("*** Tessaline has encountered an unhandled exception: %s", debugDescription.c_str());
}

ZPTessaline::ZPTessaline() = default;

ZPTessaline::~ZPTessaline()
{
    if (m_styleObserver)
        ZPPaletteManager::sharedPaletteManager().removeActiveStyleObserver(m_styleObserver);
}

std::shared_ptr<ZPTessaline> ZPTessaline::sharedTessaline()
{
    return sharedDelegate();
}

void ZPTessaline::setSharedTessaline(std::shared_ptr<ZPTessaline> delegate)
{
    sharedDelegate() = std::move(delegate);
}

std::string ZPTessaline::developerToShow() const
{
    std::lock_guard lock(m_mutex);
    return m_developerToShow;
}

void ZPTessaline::setDeveloperToShow(std::string name)
{
    std::lock_guard lock(m_mutex);
    m_developerToShow = std::move(name);
}

std::shared_ptr<ui::ViewController> ZPTessaline::makeRootViewController()
{
    auto tabBar = ZPTabBarController::make();
    // The manage tab's root answers the "add source" quick action.
    auto controllers = tabBar->viewControllers();
    if (controllers.size() > ZPTabBarController::kManageTab) {
        auto navigation = ui::NavigationController::withRoot(std::make_shared<ManageViewController>());
        navigation->tabBarItem() = controllers[ZPTabBarController::kManageTab]->tabBarItem();
        controllers[ZPTabBarController::kManageTab] = navigation;
        tabBar->setViewControllers(controllers);
    }
    return tabBar;
}

// --- Start-up and life cycle ---------------------------------------------------------------

void ZPTessaline::generateAppSupportIfNeeded()
{
    const std::string support = DeviceRoot::supportPath();
    for (const char* folder : { "", "/Downloads", "/Bash", "/SourcesFiles", "/ScreenshotsCache", "/HomeCache" }) {
        const std::string path = support + folder;
        if (!FileSystem::exists(path))
            FileSystem::createDirectories(path);
    }
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    const std::string file = support + "/" + kPreferencesFileName;
    if (FileSystem::isDirectory(file) && !FileSystem::isSymlink(file)) {
        FileSystem::removeAll(file);
        preferences.reloadFromFile();
    }
    TessalinePersistentPreferences::seedDefaultPreferences(preferences);
    // Written when seeding added to it or it is missing: an unchanged file is not written again
    // at every start.
    if (preferences.hasUnsavedChanges() || !FileSystem::exists(file))
        preferences.saveToFile();
}

bool ZPTessaline::didFinishLaunching()
{
    // What the window's first frame shows, and what must be in place before anything can be
    // shown or asked: the screens, the store they read, the palette, the setup or an alert over
    // them. The rest of the start waits for the first frame when the application's loop tells of
    // it (finishLaunching).
    // The language chosen in an earlier run, before any text is looked up.
    LocalizedBundle::applyStoredLanguage();
    if (!window) {
        window = std::make_shared<ui::Window>();
        window->setTitle("Tessaline");
        // A desktop window: where the user last left it, else centred at the desktop size.
        window->restoreGeometry(windowGeometryPath());
        window->setRootViewController(makeRootViewController());
    }
    ZPTabBarController::loadIconResources();
    window->setIcon(ui::Image::imageWithSVG(":/icons/tessaline.svg", { 64, 64 }));
    installKeyCommands();
    // 1. The root.
    m_tabController = window->rootViewController();
    // 2. Quick actions.
    configureShortcutItems();
    // 3. Last words of a crash.
    installExceptionLogging();
    // 4. An installation too old to migrate goes.
    ZPDatabaseMigrationUtility::deleteDatabaseIfOutdated();
    // 5. Folders and preferences.
    generateAppSupportIfNeeded();
    // 6. The private APT tree, rebuilt by a migration that threw it away (and made when missing
    // by finishLaunching).
    ZPDatabaseMigrationUtility::setAPTTreeBuilder([] { ZPAPTManager::createAPTSandboxIfNeeded(); });
    // The UI layer's pieces that lower layers reach: providers' pages, prompts. Set before the
    // store opens: damage that the walk behind its opening finds is told through them.
    WebAuthentication::setFactory([](const std::string& url, const std::string& scheme, WebAuthentication::Completion done) {
        return std::make_shared<ui::WebAuthenticationSession>(url, scheme,
            [done = std::move(done)](std::optional<std::string> callbackURL, std::optional<ZPError>) { done(std::move(callbackURL)); });
    });
    std::weak_ptr<ZPTessaline> weak = weak_from_this();
    UserPrompts::setPresenter({
        weakly(weak, [](ZPTessaline& self, const UserCardRequest& request) {
            self.presentCard(request.title, shownText(request.message), request.numberOfButtons, request.closeText,
                request.otherText, request.otherAction);
        }),
        weakly(weak, [](ZPTessaline& self, const UserAlertRequest& request) {
            auto alert = ui::AlertController::make(request.title, shownText(request.message));
            alert->addAction({ request.cancelText.empty() ? ZPLocalizedString("OK") : request.cancelText, ui::AlertActionStyle::Cancel, nullptr });
            self.presentAlert(alert);
        }),
    });
    // 7. The database. A store the embedding process already opened stays the default store.
    bool shouldRefresh = false;
    if (!ObjectStore::defaultStore() && !ZPDatabaseMigrationUtility::migrateDatabaseForced(false, shouldRefresh)) {
        const auto request = ZPDatabaseMigrationUtility::didResetDatabaseAlert();
        auto alert = ui::AlertController::make(request.title, request.message);
        alert->addAction({ request.cancelText.empty() ? ZPLocalizedString("OK") : request.cancelText, ui::AlertActionStyle::Cancel, nullptr });
        window->rootViewController()->presentViewController(alert, true);
    }
    m_refreshAfterMigration = shouldRefresh;
    // The count of available updates shows on the second tab.
    {
        std::weak_ptr<ui::ViewController> root = m_tabController;
        ZPRPackages::setUpdatesBadgeHandler([root](const std::optional<std::string>& badge) {
            if (auto tabBar = std::dynamic_pointer_cast<ZPTabBarController>(root.lock()))
                tabBar->setUpdateBadgeValue(badge);
        });
    }
    // Follow changes of the developers manager reach the signed-in account.
    ZPFollowedDevelopers::installAsFollowPusher();
    // 14. Observers.
    installObservers();
    // 15. The palette, unless the system's appearance is followed: the window and every
    // screen in it, alerts included, take the palette's light or dark appearance.
    auto& palettes = ZPPaletteManager::sharedPaletteManager();
    // The setting may change while the application runs: each activation applies it anew, and
    // with it followed the window takes the desktop's appearance.
    auto windowStyle = [] {
        return TessalinePersistentPreferences::sharedInstance().boolForKey("ObserveAppleDarkModeChanges") ? ui::UserInterfaceStyle::Unspecified
                                                                                                        : ZPPaletteManager::interfaceStyle();
    };
    if (!m_styleObserver) {
        window->setOverrideUserInterfaceStyle(windowStyle());
        m_styleObserver = palettes.observeActiveStyle([weak, windowStyle](std::uint64_t) {
            performOnMainThread([weak, windowStyle] {
                auto self = weak.lock();
                if (self && self->window)
                    self->window->setOverrideUserInterfaceStyle(windowStyle());
            });
        });
    }
    // The first launch: the setup screens (sign-in, source import) until the setup is done.
    presentSetupIfNeeded();
    m_launchFinished = false;
    if (!firstFrameFollows())
        finishLaunching();
    return true;
}

void ZPTessaline::didShowFirstFrame()
{
    finishLaunching();
}

namespace {
// 6. The private APT tree, the archives' clean-up and the root's commands, before anything can
// run a task: files only, written from any thread.
void prepareEngineFiles()
{
    ZPAPTManager::createAPTSandboxIfNeeded();
    ZPAPTManager::cleanUpArchivesIfNeeded();
    if (auto error = ZPPostInstallActions::installDeviceRootCommands())
        ZPLog("Error: %s", error->localizedDescription.c_str());
}
} // namespace

void ZPTessaline::finishLaunching()
{
    if (m_launchFinished)
        return;
    m_launchFinished = true;
    if (!firstFrameFollows()) {
        prepareEngineFiles();
        completeLaunching();
        return;
    }
    // Beside the window, which answers meanwhile; the rest follows on the main thread.
    std::weak_ptr<ZPTessaline> weak = weak_from_this();
    performOnDefaultThread([weak] {
        prepareEngineFiles();
        Dispatch::main().async([weak] {
            if (auto self = weak.lock())
                self->completeLaunching();
        });
    });
}

void ZPTessaline::completeLaunching()
{
    // What the engine borrows from the layers above it, set before anything can run a task.
    installEngineServices();
    // The first use of the package manager seeds the default sources and may schedule a refresh.
    ZPRPackageManager::sharedPackageManager();
    // 8. The installed state.
    checkStatusFile();
    // 9. The start lines, without prefix, one right after the other (the tool is looked for
    // first: a reader of the log that sees the first line finds the second with it).
    static const char* const kToolLines[] = { "- unknown jailbreak detected", "- unc0ver jailbreak detected",
        "- chimera jailbreak detected", "- electra jailbreak detected", "- checkra1n jailbreak detected" };
    const int tool = static_cast<int>(ZPPlatform::jailbreakTool());
    logPlain("- Tessaline 5 is up and running");
    if (tool >= 0 && tool < 5)
        logPlain("%s", kToolLines[tool]);
    // 10. and 11. Early loads.
    TweakCompatibilityManager::prepare();
    ZPSearchRepositories::instance().listOnlineRepositoriesWithCompletionHandler();
    // 12. The audio session: the desktop has no categories to set.
    // 13. Notifications.
    registerToSendNotifications();
    // 16. A refresh the migration asked for.
    if (m_refreshAfterMigration)
        refreshAllSources();
    // 17.
    m_startupCompleted = true;
    // 18. Repair half-configured packages without holding up the start.
    finishInterruptedWork();
    // What arrived while the start was under way (this start's URL, another start's).
    auto waiting = std::move(m_afterStart);
    m_afterStart.clear();
    for (auto& block : waiting)
        block();
}

void ZPTessaline::afterStart(std::function<void()> block)
{
    if (m_startupCompleted)
        block();
    else
        m_afterStart.push_back(std::move(block));
}

void ZPTessaline::finishInterruptedWork()
{
    *m_startupRepairRunning = true;
    // A run that was stopped (the application quit or was killed while dpkg worked) leaves
    // packages half done and dpkg's journal behind: the person is told, in plain words, that
    // dpkg's work is being finished, and how it went when it did not.
    const auto unfinished = ZPAPTManager::unfinishedPackages();
    if (unfinished.empty() && !ZPAPTManager::dpkgWasInterrupted()) {
        performOnBackgroundThread([running = m_startupRepairRunning] {
            ZPAPTManager::fixPartiallyInstalledPackages();
            *running = false;
        });
        return;
    }
    ZPLog("dpkg's work was left unfinished (%zu packages half done): running dpkg --configure -a", unfinished.size());
    auto notice = ui::AlertController::make(ZPLocalizedString("Finishing an Interrupted Operation"),
        ZPLocalizedString("Tessaline was stopped while it was installing or removing packages. The packages it left half done are being "
                          "set up now (dpkg --configure -a)."));
    notice->addAction({ ZPLocalizedString("OK"), ui::AlertActionStyle::Cancel, nullptr });
    presentAlert(notice);
    std::weak_ptr<ZPTessaline> weak = weak_from_this();
    performOnBackgroundThread([weak, running = m_startupRepairRunning] {
        ZPRunReport report;
        const ZPAPTOutcome outcome = ZPAPTManager::configurePendingPackages(nullptr, &report);
        const bool finished = outcome == ZPAPTOutcome::Succeeded;
        const std::string message = finished ? std::string()
                                             : report.errorMessage(ZPLocalizedString("The interrupted operation could not be finished:"),
                                                   outcome == ZPAPTOutcome::Busy ? std::string("\n") + ZPAPTManager::kBusyText : std::string());
        ZPLog("Finishing dpkg's work %s", finished ? "succeeded" : message.c_str());
        // The records learn the packages' new states ("Needs repair" goes where dpkg finished).
        ZPPackageRecords::checkStatusFileWithCompletion([weak, running, finished, message] {
            performOnMainThread([weak, running, finished, message] {
                if (auto self = weak.lock()) {
                    if (finished) {
                        auto done = ui::AlertController::make(ZPLocalizedString("Interrupted Operation Finished"),
                            ZPLocalizedString("The packages Tessaline left half done are set up."));
                        done->addAction({ ZPLocalizedString("OK"), ui::AlertActionStyle::Cancel, nullptr });
                        self->presentAlert(done);
                    } else {
                        self->presentCard(ZPLocalizedString("Error"),
                            shownText(message + "\n" + ZPLocalizedString("Press Repair on the package's page to try again.")), 1, "OK", "",
                            nullptr);
                    }
                }
                *running = false;
            });
        });
    });
}

void ZPTessaline::quitAskingWhileAnOperationRuns()
{
    if (!ZPAPTManager::running()) {
        ui::Application::shared().quit();
        return;
    }
    // Asked once: a second Ctrl+Q while the question shows changes nothing.
    if (auto asked = m_quitQuestion.lock(); asked && window) {
        for (auto shown = window->rootViewController(); shown; shown = shown->presentedViewController()) {
            if (shown == asked && !shown->isBeingDismissed())
                return;
        }
    }
    auto question = ui::AlertController::make(ZPLocalizedString("An operation is running"),
        ZPLocalizedString("Tessaline is installing or removing packages. Quitting now stops the operation; the next start finishes "
                          "the work dpkg left."));
    question->addAction({ ZPLocalizedString("Cancel"), ui::AlertActionStyle::Cancel, nullptr });
    question->addAction({ ZPLocalizedString("Quit Anyway"), ui::AlertActionStyle::Destructive, [](const ui::AlertAction&) {
                             ZPLog("%s", "Quitting while an operation runs: the runner ends with the application");
                             ui::Application::shared().quit();
                         } });
    question->setPreferredAction(0);
    m_quitQuestion = question;
    presentAlert(question);
}

void ZPTessaline::installEngineServices()
{
    ZPPipelineManager::Hooks hooks;
    hooks.postInstallActionsForTask = [](const std::shared_ptr<ZPTask>& task) { return ZPPostInstallActions::actionsForTask(task); };
    hooks.launchPostInstallActions = [] { ZPPostInstallActions::launchPIA(); };
    hooks.makeCacheUpdateTask = [] { return ZPUpdateInformationCacheTask::make(); };
    hooks.sourceRefreshesEnded = [] { ZPRSources::sharedSources().sourceRefreshesEnded(); };
    // The desktop's screen saver is not ours to hold off; running tasks keep nothing awake.
    hooks.disableIdleTimer = [] { };
    ZPPipelineManager::sharedManager().setHooks(std::move(hooks));
    installSourceRefreshServices();
    installPackageDownloadServices();
    installBackupServices();
    installPackageDownloadQueuer();
}

void ZPTessaline::applicationWillEnterForeground()
{
    if (m_startupCompleted)
        checkStatusFile();
}

std::string ZPTessaline::windowGeometryPath()
{
    return DeviceRoot::supportPath("WindowGeometry");
}

void ZPTessaline::installKeyCommands()
{
    if (!window)
        return;
    std::weak_ptr<ZPTessaline> weak = weak_from_this();
    // Closing the window quits: while an operation runs, only after the same question.
    window->closeHandler = [weak] {
        auto self = weak.lock();
        if (!self || !ZPAPTManager::running())
            return true;
        self->quitAskingWhileAnOperationRuns();
        return false;
    };
    window->keyCommandHandler = [weak](const ui::KeyPress& key) {
        auto self = weak.lock();
        if (!self || key.key != ui::KeyPress::Key::Character || !key.control || key.alt || key.shift)
            return false;
        switch (key.character) {
        case 'R':
            // The same path as the desktop's "Refresh Sources" action, once the engine is ready.
            self->afterStart([weak] {
                if (auto self = weak.lock())
                    self->performActionForShortcutItem(ZPShortcutItemActionRefresh);
            });
            return true;
        case 'Q':
            // Leaves the loop, after asking while an operation runs; the application's
            // termination path runs on the way out.
            self->quitAskingWhileAnOperationRuns();
            return true;
        case ',':
            self->openSettings();
            return true;
        default:
            return false;
        }
    };
}

void ZPTessaline::openSettings()
{
    // Pushed on the tab in front, as the account screen pushes it; a sheet in front keeps it.
    auto tabBar = std::dynamic_pointer_cast<ui::TabBarController>(tabController());
    if (!tabBar || tabBar->presentedViewController())
        return;
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabBar->selectedViewController());
    if (!navigation || std::dynamic_pointer_cast<SettingsPlistViewController>(navigation->topViewController()))
        return;
    navigation->pushViewController(std::make_shared<SettingsPlistViewController>(), true);
}

void ZPTessaline::applicationWillTerminate()
{
    if (window)
        window->saveGeometry();
    // The queue is emptied in the background; the process must not end before it is.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    ZPRPackages::sharedPackages().resetPackagesQueue([done] { done->set_value(); });
    if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        ZPLog("Error: %s", "the install queue could not be emptied in time");
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setObject("LastVisitDate", now);
    preferences.saveToFile();
    if (m_styleObserver) {
        ZPPaletteManager::sharedPaletteManager().removeActiveStyleObserver(m_styleObserver);
        m_styleObserver = 0;
    }
}

void ZPTessaline::checkStatusFile()
{
    ZPPackageRecords::checkStatusFile();
}

void ZPTessaline::checkStatusFileWithCompletion(std::function<void()> completion)
{
    ZPPackageRecords::checkStatusFileWithCompletion(std::move(completion));
}

bool ZPTessaline::presentSetupIfNeeded()
{
    if (TessalinePersistentPreferences::sharedInstance().boolForKey("setupDone"))
        return false;
    // The tabs' first screen is where the setup starts; a window of other screens has none.
    auto root = std::dynamic_pointer_cast<ZPTabBarController>(tabController());
    if (!root)
        return false;
    root->presentViewController(std::make_shared<InitViewController>(), false);
    return true;
}

void ZPTessaline::refreshAllSources()
{
    ZPRPackageManager::sharedPackageManager().refreshAllSources();
}

void ZPTessaline::reinitializeApplication()
{
    auto target = window ? window : ui::Window::keyWindow();
    if (!target)
        return;
    auto root = makeRootViewController();
    target->setRootViewController(root);
    target->makeKeyAndVisible();
    m_tabController = root;
    if (auto tabBar = std::dynamic_pointer_cast<ZPTabBarController>(root))
        tabBar->observeQueue();
}

void ZPTessaline::registerToSendNotifications()
{
    ZPNotificationSender::setActivationHandler(weakCall(this, &ZPTessaline::didReceiveNotificationResponse));
    switch (ZPNotificationSender::shared()->authorizationStatus()) {
    case ZPNotificationSender::Authorization::Authorized:
        ZPLog("%s", "Notifications pemission was granted.");
        break;
    default:
        ZPLog("%s", "Notifications pemission was denied.");
        break;
    }
}

void ZPTessaline::installObservers()
{
    if (!m_observers.empty())
        return;
    auto& center = NotificationCenter::defaultCenter();
    std::weak_ptr<ZPTessaline> weak = weak_from_this();
    auto add = [&](const char* name, void (ZPTessaline::*handler)(const Notification&)) {
        m_observers.emplace_back(center.addObserver(name, this, [weak, handler](const Notification& notification) {
            if (auto self = weak.lock())
                ((*self).*handler)(notification);
        }));
    };
    add(ZPPipelineTaskFinishedNotification, &ZPTessaline::taskDone);
    add("NewPackageByFollowedDeveloper", &ZPTessaline::showNewPackagesByFollowedDeveloperAlert);
    add("TessalineSetupBackupDone", &ZPTessaline::showTessalineSetupBackupDoneAlert);
    add("PurchaseNotification", &ZPTessaline::showPurchaseAlert);
    add("ShowVerboseView", &ZPTessaline::showVerboseView);
    add("SileoRepoLogin", &ZPTessaline::showLoginAlert);
}

// --- URLs and quick actions ------------------------------------------------------------------

std::vector<ZPShortcutItem> ZPTessaline::shortcutItems()
{
    return {
        { ZPShortcutItemActionRefresh, ZPLocalizedString("Refresh Sources"), ZPLocalizedString("Refresh all sources"), "ShortcutActionRefresh" },
        { ZPShortcutItemActionAdd, ZPLocalizedString("Add Source"), ZPLocalizedString("Add a new source"), "list-add" },
    };
}

void ZPTessaline::configureShortcutItems()
{
    // The desktop shows these as the actions of the application's desktop file.
    m_shortcutItems = shortcutItems();
}

bool ZPTessaline::performActionForShortcutItem(const std::string& type)
{
    if (type == ZPShortcutItemActionRefresh) {
        refreshAllSources();
        return true;
    }
    if (type != ZPShortcutItemActionAdd)
        return false;
    auto tabBar = std::dynamic_pointer_cast<ui::TabBarController>(tabController());
    if (!tabBar || tabBar->viewControllers().size() <= 3)
        return true;
    tabBar->setSelectedIndex(3);
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabBar->viewControllers()[3]);
    if (!navigation)
        return true;
    navigation->loadViewIfNeeded();
    navigation->popToRootViewControllerAnimated(false);
    const auto& stack = navigation->viewControllers();
    if (auto manage = stack.empty() ? nullptr : std::dynamic_pointer_cast<ManageViewController>(stack.front()))
        manage->addSource();
    return true;
}

bool ZPTessaline::openURL(const std::string& url, ZPURLSource source)
{
    if (url.rfind("sileo", 0) == 0) {
        // Payment callbacks count only from the page this application opened, and that page
        // hands them to the payment client itself. One that arrives here was handed over by
        // another process, which could plant credentials or fake a purchase.
        (void)source;
        ZPLog("%s", "Ignoring a payment callback URL handed over by another application");
        return true;
    }
    const QUrl parsed(QString::fromStdString(url));
    if (url.rfind("file", 0) == 0 && parsed.isLocalFile() && QFileInfo(parsed.toLocalFile()).suffix() == QStringLiteral("deb")) {
        auto screen = std::make_shared<ImportedPackageViewController>(parsed.toLocalFile().toStdString());
        auto navigation = ui::NavigationController::withRoot(screen);
        navigation->setShowsCloseItem(true);
        // An archive opened while another is shown waits for it to close.
        if (auto root = tabController())
            root->presentViewController(navigation, true);
        return true;
    }
    auto& task = ZPURLSchemeTask::instance();
    task.setURL(url);
    task.doQueuedSchemeTask();
    return true;
}

} // namespace tessaline
