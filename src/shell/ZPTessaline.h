#pragma once
// The application delegate: the start-up sequence, the life-cycle reactions, queueing a package
// (free and paid), incoming URLs and quick actions, the presentation operations every screen
// asks for, and the reactions to finished tasks and to the notifications of other subsystems.

#include "kit/ErrorViewController.h"
#include "kit/ZPNavigator.h"
#include "platform/NotificationCenter.h"
#include "platform/ZPError.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"

#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class ZPTabBarController;

// Quick action types (desktop actions of the application's desktop file).
inline constexpr const char* ZPShortcutItemActionRefresh = "me_quorvan_tessaline_shortcuts_refresh";
inline constexpr const char* ZPShortcutItemActionAdd = "me_quorvan_tessaline_shortcuts_add";

struct ZPShortcutItem {
    std::string type;
    std::string title;
    std::string subtitle;
    std::string icon;
};

// Where an incoming URL came from: the application's own web authentication view, or another
// process (a second start of the program, the desktop's URL handler).
enum class ZPURLSource { OwnWebAuthenticationView, OtherProcess };

// Logs an uncaught exception; installed at start-up together with the fatal-signal logger.
void HandleExceptions(const std::string& debugDescription);

class ZPTessaline : public ui::ApplicationDelegate, public ZPErrorDelegate, public std::enable_shared_from_this<ZPTessaline> {
public:
    ZPTessaline();
    ~ZPTessaline() override;

    static std::shared_ptr<ZPTessaline> sharedTessaline();
    static void setSharedTessaline(std::shared_ptr<ZPTessaline> delegate);

    // --- Start-up and life cycle -------------------------------------------------------------
    bool didFinishLaunching() override;
    void applicationWillEnterForeground() override;
    void applicationWillTerminate() override;

    void checkStatusFile();
    void checkStatusFileWithCompletion(std::function<void()> completion);
    void refreshAllSources();
    // While the first-launch setup is not done, its start screen is presented over the tabs;
    // YES when it was.
    bool presentSetupIfNeeded();
    static void generateAppSupportIfNeeded();
    // Rebuilds the window's screens after settings that change what every screen shows.
    void reinitializeApplication();
    void registerToSendNotifications();
    // The window's first frame is painted: the rest of the start runs (finishLaunching).
    void didShowFirstFrame() override;
    // The part of the start the first frame does not need: the APT tree, the engine's services,
    // the package manager, the status read, the early loads, notifications, the start's repair.
    // Runs once, at the end of didFinishLaunching unless the application's loop tells of the
    // first frame (didShowFirstFrame).
    void finishLaunching();
    // Runs `block` once the start is complete: at once when it is, else at the end of
    // finishLaunching (what a start's URL or another start's hand-over asks waits for the engine).
    void afterStart(std::function<void()> block);
    bool startupCompleted() const { return m_startupCompleted; }
    // Whether the repair of half-configured packages the start began is still under way: it
    // runs dpkg, which writes the status file back as it read it when it began.
    bool startupRepairRunning() const { return *m_startupRepairRunning; }
    // Quits, but while a command of the runner works on the device's packages first asks
    // whether to stop it ("Quit Anyway", "Cancel"): Ctrl+Q and the window's close come here.
    void quitAskingWhileAnOperationRuns();
    // Where the window's size and position are kept, in the device root.
    static std::string windowGeometryPath();

    bool newsNotification = false;
    std::string developerToShow() const;
    void setDeveloperToShow(std::string name);

    // The window's root: the tab bar.
    std::shared_ptr<ui::ViewController> tabController() const { return m_tabController.lock(); }

    // The root controller of the window: tabs of themed screens, each in a navigation stack.
    static std::shared_ptr<ui::ViewController> makeRootViewController();

    // --- Queueing a package ------------------------------------------------------------------
    // `button` is handed on unchanged when the operation runs itself again.
    void queuePackageWithIdentifier(const std::string& identifier, const std::optional<std::string>& versionToQueue, std::any button = {});

    // --- URLs and quick actions --------------------------------------------------------------
    static std::vector<ZPShortcutItem> shortcutItems();
    void configureShortcutItems();
    const std::vector<ZPShortcutItem>& configuredShortcutItems() const { return m_shortcutItems; }
    bool performActionForShortcutItem(const std::string& type);
    bool openURL(const std::string& url, ZPURLSource source);

    // --- Presentation ------------------------------------------------------------------------
    // The root controller, or what it presents when that is not being dismissed (one level).
    std::shared_ptr<ui::ViewController> presentingViewController() const;
    void presentQueue();
    void presentTasks();
    void presentViewController(const std::shared_ptr<ui::ViewController>& controller);
    // A navigation stack for a screen the delegate presents, with a close item.
    static std::shared_ptr<ui::NavigationController> closableNavigation(const std::shared_ptr<ui::ViewController>& screen)
    {
        return tessaline::closableNavigation(screen);
    }
    void openURLInSafariVC(const std::optional<std::string>& url);
    void openWebsiteAtURL(const std::string& url, const std::string& packageName);
    // The package's details screen, presented with its close item (a link or a notification asked for it).
    void presentPackageDetails(const std::string& identifier);
    void showNewsVC();
    void showDeveloperPage();
    void presentOptions(const std::string& identifier);
    void showVersionSelectionMenuForIdentifier(const std::string& identifier);
    void shareAllSources();
    void shareSourceWithLocation(const std::string& location);
    void sharePackage(const std::string& identifier);
    static std::string shareTextForSource(const std::string& location);
    static std::string shareTextForPackage(const std::string& identifier);

    // --- Task completion and notification reactions -----------------------------------------
    void taskDone(const Notification& notification);
    void sendNotificationWithTitle(const std::string& title, const std::string& body, bool alsoSetsBadge);
    // The user-facing text of an error of the system's domain that carries no description.
    static ZPError describedError(const ZPError& error);
    void showNewPackagesByFollowedDeveloperAlert(const Notification& notification);
    void showTessalineSetupBackupDoneAlert(const Notification& notification);
    void showPurchaseAlert(const Notification& notification);
    void showLoginAlert(const Notification& notification);
    void showVerboseView(const Notification& notification);
    // A tapped desktop notification.
    void didReceiveNotificationResponse();

    // Alerts of the delegate: on the main thread, on the given controller or the presenting screen.
    void presentAlert(const std::shared_ptr<ui::AlertController>& alert, const std::shared_ptr<ui::ViewController>& on = nullptr);
    void presentCard(const std::string& title, const std::string& message, int buttons, const std::string& closeText,
        const std::string& otherText, std::function<void()> otherAction);

private:
    // The part of finishLaunching on the main thread, after the APT tree's files are written.
    void completeLaunching();
    void installObservers();
    // Ctrl+R refreshes all sources, Ctrl+Q quits, Ctrl+, opens the settings (keys no screen took).
    void installKeyCommands();
    // The start's repair: finishes, and says so, what dpkg left when the last run was stopped;
    // otherwise repairs half-configured packages quietly.
    void finishInterruptedWork();
    // The settings screen in front (Ctrl+,); the account screen's row opens the same one.
    void openSettings();
    // The pipeline's hooks, the web services the engine calls and the download queuer.
    static void installEngineServices();
    void queueIt(const std::string& identifier, const std::optional<std::string>& version);
    void notifyQueueState(const std::string& identifier);
    void handlePackageInfo(const std::string& identifier, const std::optional<std::string>& version, std::any button,
        const std::string& location, bool failed, const struct RepoStorePackageInfoResponse& info);
    void handlePurchase(const std::string& identifier, const std::optional<std::string>& version, std::any button,
        const std::string& location, const struct RepoStorePackagePurchaseResponse& purchase);

    std::atomic<bool> m_startupCompleted { false };
    bool m_launchFinished = false;
    // The migration at start asked for a refresh of every source.
    bool m_refreshAfterMigration = false;
    std::vector<std::function<void()>> m_afterStart;
    // Shared with the repair's block, which may outlive the delegate.
    std::shared_ptr<std::atomic<bool>> m_startupRepairRunning = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<ui::ViewController> m_tabController;
    std::weak_ptr<ui::AlertController> m_quitQuestion;
    std::vector<ZPShortcutItem> m_shortcutItems;
    std::vector<ObserverToken> m_observers;
    std::uint64_t m_styleObserver = 0;
    mutable std::mutex m_mutex;
    std::string m_developerToShow;
    std::optional<std::pair<std::string, ZPError>> m_lastShownError;
};

} // namespace tessaline
