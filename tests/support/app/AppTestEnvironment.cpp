#include "support/app/AppTestSupport.h"
#include "shell/navigator/ZPShellNavigator.h"

#include "kit/theme/ZPAlternateIcon.h"
#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/sources/ZPRSources.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Harness.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/ViewWidget.h"
#include "platform/ui/Application.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <typeinfo>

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
    // The tab's screen has appeared: what it queued as it did has run, its slides have ended.
    EXPECT_TRUE(runQueuedWork()) << "the main queue never ran what it held";
    EXPECT_TRUE(runUntilTransitionsEnded()) << "a transition never ended";
    navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->selectedViewController());
    EXPECT_TRUE(navigation) << "tab " << index << " holds no navigation stack";
    return tabs;
}

void endApplication(std::shared_ptr<ZPTessaline>& delegate)
{
    // What the test's last steps queued on the main queue runs, and the slides and
    // presentations under way end (with what their ends queue), while the screens are still
    // there for them.
    EXPECT_TRUE(runQueuedWork()) << "the main queue never ran what it held";
    EXPECT_TRUE(runUntilTransitionsEnded()) << "a transition never ended";
    EXPECT_TRUE(runQueuedWork()) << "the main queue never ran what it held";
    // A start's repair runs dpkg on the device root every test shares: it ends with its test.
    EXPECT_TRUE(ui::test::runUntil([&] { return !delegate || !delegate->startupRepairRunning(); })) << "the start's repair never ended";
    // So does a refresh of the sources a click started. A delegate that never finished launching
    // installed no hook to mark the run ended: the mark is put back here, or the next test's
    // click on Refresh would find a run in progress and do nothing.
    EXPECT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().sourceRefreshCount() == 0; })) << "a source refresh never ended";
    ZPRSources::sharedSources().sourceRefreshesEnded();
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

bool runQueuedWork()
{
    // Shared: on a fail-safe the block may still run after this returns.
    auto ran = std::make_shared<bool>(false);
    Dispatch::main().async([ran] { *ran = true; });
    return ui::test::runUntil([ran] { return *ran; });
}

bool runUntilTransitionsEnded()
{
    auto ended = std::make_shared<bool>(false);
    Dispatch::main().asyncAfter(ui::transitionDuration(), [ended] { *ended = true; });
    return ui::test::runUntil([ended] { return *ended; });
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

namespace {

// Where a point of the view (its middle when none is given) lies in its window; the view's
// widget may stand taller than its frame when its content is drawn lower.
QPoint inWindow(ui::View& view, std::optional<ui::Point> point = std::nullopt)
{
    QWidget* widget = view.widget();
    const ui::Point at = point.value_or(ui::Point { view.frame().width / 2, view.frame().height / 2 });
    const QPointF local(at.x, at.y + (widget->height() - view.frame().height));
    return widget->mapTo(widget->window(), local.toPoint());
}

std::string nameOf(QWidget* widget)
{
    if (auto* shown = dynamic_cast<ui::ViewWidget*>(widget); shown && shown->view())
        return typeid(*shown->view()).name();
    return widget->metaObject()->className();
}

// Why a person could not press the view where it shows; empty when they could.
std::string whyNotPressable(ui::View& view, std::optional<ui::Point> point)
{
    for (auto shown = view.shared_from_this(); shown; shown = shown->superview())
        if (shown->isHidden())
            return std::string("hidden (") + typeid(*shown).name() + " hides it)";
    if (!view.isVisibleOnScreen())
        return "not on screen";
    if (auto* control = dynamic_cast<ui::Control*>(&view); control && !control->isEnabled())
        return "disabled";
    QWidget* window = view.widget()->window();
    const QPoint at = inWindow(view, point);
    if (!window->rect().contains(at))
        return "outside the window, at " + std::to_string(at.x()) + "," + std::to_string(at.y());
    QWidget* hit = window->childAt(at);
    if (!hit)
        hit = window;
    if (hit != view.widget() && !view.widget()->isAncestorOf(hit))
        return "covered at " + std::to_string(at.x()) + "," + std::to_string(at.y()) + " by " + nameOf(hit);
    return {};
}

ui::ScrollView* scrollingAncestor(ui::View& view)
{
    for (auto above = view.superview(); above; above = above->superview())
        if (auto* scroll = dynamic_cast<ui::ScrollView*>(above.get()))
            return scroll;
    return nullptr;
}

// The wheel over the list or page the view lies in, turned until the view's middle reaches the
// part of the window that shows it; false when the wheel moves it no nearer.
bool wheelTowards(ui::View& view, std::optional<ui::Point> point)
{
    auto* scroll = scrollingAncestor(view);
    if (!scroll)
        return false;
    QWidget* window = view.widget()->window();
    const ui::Rect shown = scroll->frameInWindow();
    const double top = std::max(0.0, shown.y), bottom = std::min(double(window->height()), shown.y + shown.height);
    const double distance = inWindow(view, point).y() - (top + bottom) / 2;
    if (std::abs(distance) < 1)
        return false;
    const int before = inWindow(view, point).y();
    ui::test::wheel(*scroll, std::clamp(distance, -300.0, 300.0));
    QCoreApplication::processEvents();
    return inWindow(view, point).y() != before;
}

// Turns the list until the row has a cell (the list builds only the rows it shows).
::testing::AssertionResult rowCell(ui::TableView& table, ui::IndexPath path, std::shared_ptr<ui::TableViewCell>& cell)
{
    if (path.section < 0 || path.section >= table.numberOfSections() || path.row < 0 || path.row >= table.numberOfRowsInSection(path.section))
        return ::testing::AssertionFailure() << "the list has no row " << path.section << "," << path.row;
    for (int turn = 0; turn < 1000; ++turn) {
        if ((cell = table.cellForRowAtIndexPath(path)))
            return ::testing::AssertionSuccess();
        const ui::Rect row = table.rectForRowAtIndexPath(path);
        const double offset = table.contentOffset().y, height = table.frame().height;
        // Turns of up to most of the list's height, as a quick turn of the wheel moves a long list.
        const double most = std::max(300.0, height * 0.9);
        const double dy = row.y < offset ? std::max(row.y - offset, -most) : std::min(row.y + row.height - (offset + height), most);
        ui::test::wheel(table, dy);
        QCoreApplication::processEvents();
        if (table.contentOffset().y == offset)
            break;
    }
    return ::testing::AssertionFailure() << "the wheel does not bring row " << path.section << "," << path.row << " into the list";
}

::testing::AssertionResult bringIntoSight(ui::View& view, std::optional<ui::Point> point = std::nullopt)
{
    for (int turn = 0; turn < 1000; ++turn) {
        const std::string why = whyNotPressable(view, point);
        if (why.empty())
            return ::testing::AssertionSuccess();
        // Only what lies out of sight can be brought into it; a hidden or disabled view stays so.
        const bool outOfSight = why.starts_with("outside") || why.starts_with("covered");
        if (!outOfSight)
            return ::testing::AssertionFailure() << typeid(view).name() << " cannot be pressed: " << why;
        if (!wheelTowards(view, point)) {
            auto* scroll = scrollingAncestor(view);
            return ::testing::AssertionFailure() << typeid(view).name() << " cannot be pressed: " << why << "; "
                                                 << (scroll ? std::string("the wheel over its ") + typeid(*scroll).name() + " brings it no nearer"
                                                            : std::string("nothing around it scrolls"));
        }
    }
    return ::testing::AssertionFailure() << typeid(view).name() << " never comes into sight";
}

} // namespace

::testing::AssertionResult clickOnScreen(ui::View& view)
{
    auto keep = view.shared_from_this();
    auto result = bringIntoSight(view);
    if (result)
        ui::test::tap(view);
    return result;
}

::testing::AssertionResult clickOnScreenAt(ui::View& view, ui::Point point)
{
    auto keep = view.shared_from_this();
    auto result = bringIntoSight(view, point);
    if (result)
        ui::test::tapAt(view, point);
    return result;
}

::testing::AssertionResult clickSegment(ui::SegmentedControl& control, size_t index)
{
    if (index >= control.segments().size())
        return ::testing::AssertionFailure() << "the control has no segment " << index;
    const ui::Rect segment = control.rectForSegment(index);
    return clickOnScreenAt(control, { segment.x + segment.width / 2, segment.y + segment.height / 2 });
}

::testing::AssertionResult clickRow(ui::TableView& table, ui::IndexPath path)
{
    auto keep = table.shared_from_this();
    std::shared_ptr<ui::TableViewCell> cell;
    if (auto found = rowCell(table, path, cell); !found)
        return found;
    return clickOnScreen(*cell);
}

::testing::AssertionResult swipeRow(ui::TableView& table, ui::IndexPath path)
{
    auto keep = table.shared_from_this();
    std::shared_ptr<ui::TableViewCell> cell;
    if (auto found = rowCell(table, path, cell); !found)
        return found;
    if (auto shown = bringIntoSight(*cell); !shown)
        return shown;
    // From near the row's right edge, leftwards across half of it.
    const ui::Rect frame = cell->frame();
    ui::test::drag(*cell, { frame.width - 20, frame.height / 2 }, { -std::max(150.0, frame.width / 2), 0 });
    QCoreApplication::processEvents();
    if (table.swipeActionButtons().empty())
        return ::testing::AssertionFailure() << "the drag across row " << path.section << "," << path.row << " shows no actions";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult chooseFromRowMenu(ui::TableView& table, ui::IndexPath path, const std::string& title)
{
    auto keep = table.shared_from_this();
    std::shared_ptr<ui::TableViewCell> cell;
    if (auto found = rowCell(table, path, cell); !found)
        return found;
    if (auto shown = bringIntoSight(*cell); !shown)
        return shown;
    ui::test::rightClick(*cell);
    std::shared_ptr<ui::AlertController> menu;
    const bool opened = ui::test::runUntil([&] {
        auto window = ui::Window::keyWindow();
        menu = window ? std::dynamic_pointer_cast<ui::AlertController>(window->topPresentedViewController()) : nullptr;
        return menu && !menu->actions().empty() && menu->buttonForAction(0);
    }, 60);
    if (!opened)
        return ::testing::AssertionFailure() << "a right-click on row " << path.section << "," << path.row << " opens no menu";
    return clickAlertAction(*menu, title);
}

::testing::AssertionResult clickAlertAction(ui::AlertController& alert, const std::string& title)
{
    const auto& actions = alert.actions();
    const auto at = std::find_if(actions.begin(), actions.end(), [&](const ui::AlertAction& action) { return action.title == title; });
    if (at == actions.end()) {
        auto failure = ::testing::AssertionFailure() << "no choice \"" << title << "\" among";
        for (const auto& action : actions)
            failure << " \"" << action.title << "\"";
        return failure;
    }
    auto button = alert.buttonForAction(size_t(at - actions.begin()));
    if (!button)
        return ::testing::AssertionFailure() << "the choice \"" << title << "\" has no button";
    return clickOnScreen(*button);
}

std::shared_ptr<ui::Button> barButton(ui::NavigationController& navigation, const ui::BarButtonItem& item)
{
    auto top = navigation.topViewController();
    if (!top)
        return nullptr;
    auto bar = navigation.navigationBar();
    // The bar makes a button for each item without a view of its own, in the items' order.
    auto find = [&](const std::vector<std::shared_ptr<ui::BarButtonItem>>& items, const std::vector<std::shared_ptr<ui::Button>>& buttons) -> std::shared_ptr<ui::Button> {
        size_t index = 0;
        for (const auto& shown : items) {
            if (shown->customView)
                continue;
            if (shown.get() == &item)
                return index < buttons.size() ? buttons[index] : nullptr;
            ++index;
        }
        return nullptr;
    };
    if (auto button = find(top->navigationItem().leftBarButtonItems, bar->leftButtons()))
        return button;
    return find(top->navigationItem().rightBarButtonItems, bar->rightButtons());
}

std::string snapshotFolder()
{
    return (std::filesystem::current_path() / "snapshots").string();
}

} // namespace tessaline::test
