/*
 * Starts the application and saves its settings when it ends. Launch seeds the default
 * preferences, installs the callbacks for web sign-in and followed developers, builds one window
 * around a tab bar and then logs that it is running. The delegate itself is reached through one
 * shared pointer, which is empty until it is set. The observer registered at launch is removed at
 * termination by the token kept in the object, before the preferences are saved.
 */
#include "app/shell/ZPTessaline.h"

#include "app/shell/PlaceholderViewController.h"
#include "app/theme/ZPPaletteManager.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "framework/ZPPlatform.h"
#include "platform/Log.h"
#include "platform/WebAuthentication.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Bars.h"
#include "webservices/maker/ZPSynchronisers.h"

namespace tessaline {

namespace {
// The static inside the function is made on first use, so it exists however early it is asked for.
// Returning a reference lets the setter replace the stored pointer itself.
std::shared_ptr<ZPTessaline>& sharedDelegate()
{
    static std::shared_ptr<ZPTessaline> delegate;
    return delegate;
}
} // namespace

std::shared_ptr<ZPTessaline> ZPTessaline::sharedTessaline()
{
    return sharedDelegate();
}

void ZPTessaline::setSharedTessaline(std::shared_ptr<ZPTessaline> delegate)
{
    sharedDelegate() = std::move(delegate);
}

std::shared_ptr<ui::ViewController> ZPTessaline::makeRootViewController()
{
    struct Tab {
        const char* title;
        const char* text;
    };
    const Tab tabs[] = {
        { "Featured", "Featured packages appear here." },
        { "Categories", "Categories of the sources appear here." },
        { "Changes", "Recent changes and updates appear here." },
        { "Manage", "Sources and installed packages appear here." },
        { "Search", "Search for packages and developers here." },
    };
    auto tabBar = std::make_shared<ui::TabBarController>();
    std::vector<std::shared_ptr<ui::ViewController>> controllers;
    for (const auto& tab : tabs) {
        auto screen = std::make_shared<PlaceholderViewController>(tab.title, tab.text);
        auto navigation = ui::NavigationController::withRoot(screen);
        // The tab bar is given the navigation controllers, not the screens inside them, so each
        // tab's title is set on the navigation's item.
        navigation->tabBarItem().title = tab.title;
        controllers.push_back(navigation);
    }
    tabBar->setViewControllers(controllers);
    return tabBar;
}

bool ZPTessaline::didFinishLaunching()
{
    // Defaults go in before the palette manager is first used below, since that use depends on the
    // settings.
    TessalinePersistentPreferences::seedDefaultPreferences(TessalinePersistentPreferences::sharedInstance());
    // Providers' sign-in and purchase pages open in the application's own sheet.
    WebAuthentication::setFactory([](const std::string& url, const std::string& scheme, WebAuthentication::Completion done) {
        // The completion takes only the callback URL, so the session's error is not passed on to
        // it.
        return std::make_shared<ui::WebAuthenticationSession>(url, scheme,
            [done = std::move(done)](std::optional<std::string> callbackURL, std::optional<ZPError>) { done(std::move(callbackURL)); });
    });
    // Follow changes of the developers manager reach the signed-in account.
    ZPFollowedDevelopers::installAsFollowPusher();
    // The manager's first use activates the style of the settings.
    auto& palettes = ZPPaletteManager::sharedPaletteManager();
    window = std::make_shared<ui::Window>();
    window->setTitle("Tessaline");
    window->setRootViewController(makeRootViewController());
    // Held weakly, so the registered observer does not keep the delegate alive.
    std::weak_ptr<ZPTessaline> weak = weak_from_this();
    m_styleObserver = palettes.observeActiveStyle([weak](std::uint64_t style) {
        if (auto self = weak.lock())
            ZPLog("Active palette style %llu", static_cast<unsigned long long>(style));
    });
    logPlain("- Tessaline 5 is up and running");
    static const char* const kToolLines[] = { "- unknown jailbreak detected", "- unc0ver jailbreak detected",
        "- chimera jailbreak detected", "- electra jailbreak detected", "- checkra1n jailbreak detected" };
    const int tool = static_cast<int>(ZPPlatform::jailbreakTool());
    // Only 0 to 4 index the table: 1 logs the unc0ver line, while 5 or -1 logs nothing.
    if (tool >= 0 && tool < 5)
        logPlain("%s", kToolLines[tool]);
    return true;
}

void ZPTessaline::applicationWillTerminate()
{
    ZPPaletteManager::sharedPaletteManager().removeActiveStyleObserver(m_styleObserver);
    TessalinePersistentPreferences::sharedInstance().saveToFile();
}

} // namespace tessaline
