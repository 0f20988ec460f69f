#include "support/app/AppTestSupport.h"
#include "shell/navigator/ZPShellNavigator.h"

#include "kit/theme/ZPAlternateIcon.h"
#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/DeviceRoot.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Application.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

// Chromium inside Qt WebEngine frees some objects with a size of their base class; that is the
// engine's own way, not a fault of ours, so the sanitiser's check for it is off in every
// application test (any screen may open a web view).
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0:detect_leaks=0";
}

namespace tessaline::test {

namespace {
// Before the application exists: a web view's engine runs without its own sandbox (tests often
// run as root) and without the GPU, and never looks names up ahead of a request.
[[maybe_unused]] const bool webEngineFlags = [] {
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu --dns-prefetch-disable --disable-background-networking", 0);
    return true;
}();

std::filesystem::path& deviceFolder()
{
    static std::filesystem::path folder;
    return folder;
}

class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Screens that ask the maker's service (details, search) stay on this machine unless a
        // test serves it on loopback; port 9 refuses at once.
        setenv("TESSALINE_SERVICE_ORIGIN", kUnservedServiceOrigin, 0);
        // So does the start's load of the compatibility list.
        setenv("TESSALINE_COMPATIBILITY_ORIGIN", kUnservedServiceOrigin, 0);
        char pattern[] = "/tmp/tessaline-app-tests-XXXXXX";
        deviceFolder() = mkdtemp(pattern);
        DeviceRoot::setRoot(deviceFolder().string());
        DeviceRoot::seed();
        std::filesystem::create_directories(snapshotFolder());
        setenv("TESSALINE_SNAPSHOT_DIR", snapshotFolder().c_str(), 1);
        ui::ensureApplication();
        // Screens open one another through the application's own navigator.
        ZPNavigator::setShared(std::make_shared<ZPShellNavigator>());
        ui::setAnimationDurationScale(0.05);
        ui::Application::shared().setSystemAppearanceLight(true);
    }
    void TearDown() override
    {
        std::error_code error;
        std::filesystem::remove_all(deviceFolder(), error);
    }
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// After every test, however it ended (an assertion may end it midway): what a test changes of
// the process's shared state is put back, so the next test starts as a lone one does.
class SharedStateReset : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        ZPTessaline::setSharedTessaline(nullptr);
        setenv("TESSALINE_SERVICE_ORIGIN", kUnservedServiceOrigin, 1);
        if (ZPAlternateIcon::alternateIconName())
            ZPAlternateIcon::setAlternateIconName(std::nullopt);
    }
};
[[maybe_unused]] const bool sharedStateReset = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SharedStateReset);
    return true;
}();
} // namespace

void resetScreenPreferences()
{
    setThemePreferences({});
    ZPPaletteManager::updatePaletteFromSettings();
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    for (const char* key : { "HidePackageVersion", "HidePackageDescription", "HidePackageTweakCompatibleIndicator",
             "ReplacePackageMaintainerWithSourceName", "ShowIncompatiblePackages" })
        preferences.setValue(key, Value(false));
}

std::shared_ptr<ZPTabBarController> openTab(ZPTessaline& delegate, long index, std::shared_ptr<ui::NavigationController>& navigation)
{
    navigation = nullptr;
    delegate.window = std::make_shared<ui::Window>();
    delegate.reinitializeApplication();
    auto tabs = std::dynamic_pointer_cast<ZPTabBarController>(delegate.tabController());
    EXPECT_TRUE(tabs) << "the application has no tab bar";
    if (!tabs)
        return nullptr;
    tabs->setSelectedIndex(index);
    ui::test::runFor(0.05);
    navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->selectedViewController());
    EXPECT_TRUE(navigation) << "tab " << index << " holds no navigation stack";
    return tabs;
}

void endApplication(std::shared_ptr<ZPTessaline>& delegate, double settle)
{
    if (settle > 0)
        ui::test::runFor(settle);
    // A start's repair runs dpkg on the device root every test shares: it ends with its test.
    EXPECT_TRUE(ui::test::runUntil([&] { return !delegate || !delegate->startupRepairRunning(); })) << "the start's repair never ended";
    if (delegate && delegate->window) {
        delegate->window->setRootViewController(nullptr);
        delegate->window.reset();
    }
    ZPTessaline::setSharedTessaline(nullptr);
    delegate.reset();
    setenv("TESSALINE_SERVICE_ORIGIN", kUnservedServiceOrigin, 1);
    setThemePreferences({});
    ZPPaletteManager::updatePaletteFromSettings();
}

void setThemePreferences(const std::map<std::string, bool>& values)
{
    std::map<std::string, bool> all {
        { "ObserveAppleDarkModeChanges", false }, { "DarkMode", false }, { "AppleDarkMode", false }, { "TrueDarkMode", false },
        { "UseTranslucentBars", true }, { "prefersLargeTitles", true },
    };
    for (const auto& [key, value] : values)
        all[key] = value;
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    for (const auto& [key, value] : all)
        preferences.setObject(key, value);
    // On disk too, so start-up seeding finds a file and keeps these values.
    preferences.saveToFile();
}

void activateStyleFromSettings(std::uint64_t style, std::map<std::string, bool> others)
{
    others["DarkMode"] = style == 1;
    others["AppleDarkMode"] = style == 2;
    others["TrueDarkMode"] = style == 3;
    setThemePreferences(others);
    ZPPaletteManager::updatePaletteFromSettings();
}

std::shared_ptr<ui::Button> barButton(ui::NavigationController& navigation, const std::string& title)
{
    auto bar = navigation.navigationBar();
    for (const auto* buttons : { &bar->leftButtons(), &bar->rightButtons() })
        for (const auto& button : *buttons)
            if (button->currentTitle() == title)
                return button;
    return nullptr;
}

std::string snapshotFolder()
{
    return (std::filesystem::current_path() / "snapshots").string();
}

} // namespace tessaline::test
