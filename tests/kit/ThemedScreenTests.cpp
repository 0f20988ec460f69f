/*
 * Puts real windows, tab bars and navigation stacks through palette changes and reads back
 * colours, bar styles and flags. The fixture starts from light style 0, Stage supplies a visible
 * window around a recording Screen, and a test then changes preferences or the system appearance.
 * Preferences are written first and ZPPaletteManager is told to reread them afterwards. The active
 * style is reached through static calls and outlives a test, so the fixture sets it on the way in
 * and again on the way out.
 */
#include "support/app/AppTestSupport.h"

#include "shell/tabbar/PlaceholderViewController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

using namespace tessaline;
using namespace tessaline::ui;

namespace {

// A screen that records its hooks and colours its view from the palette.
class Screen : public ZPPalettedViewController {
public:
    std::vector<std::string> journal;
    // Lets a test act inside the will hook, before the colours of that application are handed
    // over. It may stay empty; the hook checks it first because calling an empty std::function
    // throws.
    std::function<void(Screen&, std::uint64_t)> onWillChange;
    std::shared_ptr<ZPPalette> lastDidPalette;
    std::vector<bool> switchFlags; // the flag as each paletteDidChange saw it

    void paletteWillChangeToStyle(std::uint64_t style) override
    {
        // Logged before the callback runs, so whatever the callback sets off is journalled after
        // the will that caused it.
        journal.push_back("will " + std::to_string(style));
        if (onWillChange)
            onWillChange(*this, style);
    }
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override
    {
        // Records the style the screen itself reports, not one passed in, so "did 1" also shows
        // that paletteStyle() has already moved on when this hook runs.
        journal.push_back("did " + std::to_string(paletteStyle()));
        lastDidPalette = palette;
        switchFlags.push_back(didLastPaletteChangeUpdateDarkmode());
        // A palette can arrive before the view is loaded; the guard leaves the view alone until
        // then.
        if (isViewLoaded())
            view()->setBackgroundColor(palette->backgroundColor());
    }
};

// A window with tabs whose first tab is a navigation stack, as the application has.
struct Stage {
    std::shared_ptr<Window> window = std::make_shared<Window>();
    std::shared_ptr<TabBarController> tabs = std::make_shared<TabBarController>();
    // Filled in the constructor body: members are initialised in declaration order, so screen does
    // not exist yet at this point.
    std::shared_ptr<NavigationController> navigation;
    std::shared_ptr<Screen> screen = std::make_shared<Screen>();

    Stage()
    {
        navigation = NavigationController::withRoot(screen);
        tabs->setViewControllers({ navigation, std::make_shared<ViewController>() });
        window->setRootViewController(tabs);
        // Shown last, when the tree is complete, so the screen first appears with its navigation
        // bar and tab bar already around it.
        window->makeKeyAndVisible();
    }
};

class ThemedScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        tessaline::test::setThemePreferences({ { "UseTranslucentBars", false } });
        // The appearance and the preferences must both be in place before the palette is updated
        // from them below; together they give style 0, which the tests take as their start.
        Application::shared().setSystemAppearanceLight(true);
        ZPPaletteManager::setAppleInterfaceStyleIsLight(true);
        ZPPaletteManager::updatePaletteFromSettings();
    }
    void TearDown() override
    {
        // Clearing the preferences is not enough by itself: the palette has to be updated again,
        // or the last style would still be active for the next test.
        tessaline::test::setThemePreferences({});
        ZPPaletteManager::updatePaletteFromSettings();
    }
};

} // namespace

// The colours are read straight after the update without running the event loop, so a change that
// arrived on a later turn would fail. DarkMode takes the style from 0 to 1.
TEST_F(ThemedScreen, ChangingTheSettingRecoloursBarsAndScreenAtOnce)
{
    Stage stage;
    auto bar = stage.navigation->navigationBar();
    auto tabBar = stage.tabs->tabBar();
    const auto light = ZPPalette::paletteWithStyle(0);
    EXPECT_EQ(stage.screen->view()->backgroundColor(), light->backgroundColor());
    EXPECT_TRUE(tessaline::test::nearlyEqual(bar->effectiveFillColor(), light->navBarColor()));

    // Drops the entries made while the stage was built in style 0; a leftover "will 0" would fail
    // the check that the hooks all name style 1.
    stage.screen->journal.clear();
    tessaline::test::setThemePreferences({ { "UseTranslucentBars", false }, { "DarkMode", true } });
    ZPPaletteManager::updatePaletteFromSettings();

    const auto blue = ZPPalette::paletteWithStyle(1);
    EXPECT_EQ(stage.screen->view()->backgroundColor(), blue->backgroundColor());
    EXPECT_TRUE(tessaline::test::nearlyEqual(bar->effectiveFillColor(), blue->navBarColor())) << bar->effectiveFillColor().description();
    EXPECT_EQ(bar->tintColor(), blue->tintColor());
    EXPECT_EQ(bar->effectiveTitleColor(), blue->primaryTextColor());
    EXPECT_EQ(bar->barStyle(), BarStyle::Black);
    EXPECT_EQ(tabBar->effectiveFillColor(), blue->barTintColor());
    EXPECT_EQ(tabBar->barStyle(), BarStyle::Black);
    EXPECT_EQ(stage.screen->preferredStatusBarStyle(), StatusBarStyle::LightContent);
    EXPECT_EQ(stage.screen->traitCollection().userInterfaceStyle, UserInterfaceStyle::Dark);
    // Every re-application runs will before did; a trait check inside one nests a whole
    // re-application in it.
    ASSERT_FALSE(stage.screen->journal.empty());
    // Counts wills still waiting for their did. The nested order will, will, did, did gives 1, 2,
    // 1, 0 and passes; a did that comes first gives -1 and fails at once.
    int open = 0;
    for (size_t index = 0; index < stage.screen->journal.size(); ++index) {
        const std::string& hook = stage.screen->journal[index];
        EXPECT_TRUE(hook == "will 1" || hook == "did 1") << "hook " << index << ": " << hook;
        open += hook.starts_with("will") ? 1 : -1;
        EXPECT_GE(open, 0) << "did before will at hook " << index;
    }
    EXPECT_EQ(open, 0);
    EXPECT_EQ(stage.screen->journal.front(), "will 1");
}

TEST_F(ThemedScreen, TwoScreensOnOneStackShareOneFakeStatusBar)
{
    Stage stage;
    auto first = stage.screen->fakeStatusBar();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tag(), ZPPalettedViewController::kFakeStatusBarTag);
    // Height 44 with its lower edge at 0 puts the strip from y = -44 to 0 in the bar's
    // coordinates, wholly above the bar.
    EXPECT_EQ(first->frame().height, 44);
    EXPECT_EQ(first->frame().maxY(), 0) << "its bottom is the bar's top";
    auto second = std::make_shared<Screen>();
    stage.navigation->pushViewController(second, false);
    EXPECT_EQ(second->fakeStatusBar(), first);
    // Counts by tag among the bar's subviews. If the second screen had added a strip of its own
    // instead of finding the first, the sum would be 2.
    int tagged = 0;
    for (auto& subview : stage.navigation->navigationBar()->subviews())
        tagged += subview->tag() == ZPPalettedViewController::kFakeStatusBarTag;
    EXPECT_EQ(tagged, 1);
    // Opaque bars show the strip in the bar colour.
    EXPECT_FALSE(first->isHidden());
    EXPECT_EQ(first->backgroundColor(), ZPPalette::paletteWithStyle(0)->navBarColor());
}

// Without a navigation bar there is nothing to carry the strip, so a null pointer is the expected
// answer, while the palette and the layout setting still apply.
TEST_F(ThemedScreen, AScreenOutsideANavigationStackHasNoFakeStatusBar)
{
    auto window = std::make_shared<Window>();
    auto screen = std::make_shared<Screen>();
    window->setRootViewController(screen);
    window->makeKeyAndVisible();
    EXPECT_EQ(screen->fakeStatusBar(), nullptr);
    EXPECT_TRUE(screen->palette());
    EXPECT_TRUE(screen->extendedLayoutIncludesOpaqueBars());
}

TEST_F(ThemedScreen, TranslucentBarsPreference)
{
    struct Row {
        bool translucent;
        bool tabBarOpaque;
    };
    // The preference is set before the stage is built, so each row checks the first application to
    // new bars, not a change to existing ones. TrueDarkMode selects style 3 in both rows.
    for (const Row row : { Row { false, true }, Row { true, false } }) {
        tessaline::test::setThemePreferences({ { "UseTranslucentBars", row.translucent }, { "TrueDarkMode", true } });
        ZPPaletteManager::updatePaletteFromSettings();
        Stage stage;
        auto tabBar = stage.tabs->tabBar();
        auto bar = stage.navigation->navigationBar();
        const auto black = ZPPalette::paletteWithStyle(3);
        EXPECT_EQ(tabBar->isTranslucent(), row.translucent) << "translucent " << row.translucent;
        EXPECT_EQ(tabBar->isOpaque(), row.tabBarOpaque) << "translucent " << row.translucent;
        EXPECT_EQ(tabBar->barTintColor().has_value(), !row.translucent) << "translucent " << row.translucent;
        // The tint is optional and a translucent tab bar has none, so it is dereferenced only in
        // the opaque case.
        if (!row.translucent) {
            EXPECT_EQ(*tabBar->barTintColor(), black->barTintColor());
            EXPECT_EQ(tabBar->effectiveFillColor(), black->barTintColor());
        }
        EXPECT_EQ(bar->isTranslucent(), row.translucent);
        EXPECT_EQ(bar->backgroundImage().isNull(), row.translucent) << "an opaque bar takes a one-pixel image of its colour";
        EXPECT_TRUE(bar->shadowImage().isEmpty() && !bar->shadowImage().isNull()) << "no hairline under the bar";
        EXPECT_EQ(stage.screen->fakeStatusBar()->isHidden(), row.translucent);
    }
}

TEST_F(ThemedScreen, AClearNavigationBarColourMakesTheBarTranslucentWithAnEmptyImage)
{
    Stage stage;
    auto bar = stage.navigation->navigationBar();
    // The fixture has turned translucent bars off, so the translucency expected below can come
    // only from the clear colour. The background image must be empty but not null, and the
    // resulting fill has alpha 0.
    stage.screen->setNavigationBarColor(Color::clearColor());
    EXPECT_TRUE(stage.screen->useLegacyNavbarAppearance());
    EXPECT_TRUE(bar->isTranslucent()) << "even with translucent bars turned off";
    EXPECT_FALSE(bar->backgroundImage().isNull());
    EXPECT_TRUE(bar->backgroundImage().isEmpty());
    EXPECT_EQ(bar->effectiveFillColor().alpha, 0.0);
}

TEST_F(ThemedScreen, LargeTitlesFollowThePreferenceUnlessOverridden)
{
    Stage stage;
    EXPECT_TRUE(stage.navigation->navigationBar()->prefersLargeTitles());
    auto second = std::make_shared<Screen>();
    // Despite its name, passing true switches large titles off. It is set before the push, so the
    // bar takes it over when this screen comes to the top.
    second->setOverrideLargeTitles(true);
    stage.navigation->pushViewController(second, false);
    EXPECT_FALSE(stage.navigation->navigationBar()->prefersLargeTitles());
}

TEST_F(ThemedScreen, DarkModeSwitchFlagAndOverridesOfTheSameApplication)
{
    auto window = std::make_shared<Window>();
    auto screen = std::make_shared<Screen>();
    screen->onWillChange = [](Screen& s, std::uint64_t style) {
        // Resetting first keeps the red of style 3 from staying on in the next style. The override
        // set here must already show in the palette that the did hook of the same application
        // receives.
        s.resetOverridesColors();
        if (style == 3)
            s.setOverrideColor(Color::redColor(), "cellBackgroundColor");
    };
    // Activated before the screen is in a window, so the first palette the screen ever applies is
    // a dark one.
    tessaline::test::activateStyleFromSettings(3);
    window->setRootViewController(screen);
    window->makeKeyAndVisible();
    ASSERT_FALSE(screen->switchFlags.empty());
    EXPECT_TRUE(screen->switchFlags.front()) << "the first application of a dark style";
    ASSERT_TRUE(screen->lastDidPalette);
    EXPECT_EQ(screen->lastDidPalette->cellBackgroundColor(), Color::redColor());

    struct Row {
        std::uint64_t from, to;
        bool switched;
    };
    // The flag is true only when a change crosses between light and dark: 3 to 1 stays dark and
    // gives false. The rows chain, each starting where the one before ended, so the last row also
    // shows that the true left by 1 to 0 is cleared when 0 is applied again.
    for (const Row row : { Row { 0, 3, true }, Row { 3, 1, false }, Row { 1, 0, true }, Row { 0, 0, false } }) {
        tessaline::test::activateStyleFromSettings(row.from);
        tessaline::test::activateStyleFromSettings(row.to);
        EXPECT_EQ(screen->didLastPaletteChangeUpdateDarkmode(), row.switched) << row.from << " -> " << row.to;
        EXPECT_EQ(screen->paletteStyle(), row.to);
        EXPECT_EQ(screen->lastDidPalette->cellBackgroundColor() == Color::redColor(), row.to == 3) << row.from << " -> " << row.to;
    }
}

TEST_F(ThemedScreen, AScreenOffDisplayCatchesUpWhenItAppearsAgain)
{
    Stage stage;
    auto second = std::make_shared<Screen>();
    stage.navigation->pushViewController(second, false);
    // Cleared after the push, once the first screen is covered, so any entry from here on would
    // come from the palette change it is meant to ignore.
    stage.screen->journal.clear();
    tessaline::test::activateStyleFromSettings(2);
    EXPECT_TRUE(stage.screen->journal.empty()) << "a screen not on display ignores palette changes";
    EXPECT_EQ(stage.screen->paletteStyle(), 0u);
    // Not animated, so the screen is back on display and must have caught up from style 0 to 2 by
    // the time the call returns.
    stage.navigation->popViewControllerAnimated(false);
    EXPECT_EQ(stage.screen->paletteStyle(), 2u);
    EXPECT_EQ(stage.screen->view()->backgroundColor(), ZPPalette::paletteWithStyle(2)->backgroundColor());
}

TEST_F(ThemedScreen, FollowingTheSystemAppearanceLeavesBarStylesToThePlatform)
{
    // AppleDarkMode names the style used while the system is dark, here 2; while the system is
    // light the style is 0.
    tessaline::test::setThemePreferences({ { "ObserveAppleDarkModeChanges", true }, { "AppleDarkMode", true }, { "UseTranslucentBars", false } });
    Application::shared().setSystemAppearanceLight(true);
    Stage stage;
    EXPECT_EQ(ZPPaletteManager::getActiveStyle(), 0u) << "system light";
    auto tabBar = stage.tabs->tabBar();
    // Black is put in by hand as a marker. It has to survive the change to dark and the return to
    // light, where writing a bar style to suit the palette would replace it.
    tabBar->setBarStyle(BarStyle::Black);
    stage.navigation->navigationBar()->setBarStyle(BarStyle::Black);
    // No update call follows: the change of the system appearance must reach the manager and the
    // screen by itself.
    Application::shared().setSystemAppearanceLight(false);
    EXPECT_EQ(ZPPaletteManager::getActiveStyle(), 2u) << "the system turned dark: the chosen dark style";
    EXPECT_EQ(stage.screen->paletteStyle(), 2u);
    Application::shared().setSystemAppearanceLight(true);
    EXPECT_EQ(ZPPaletteManager::getActiveStyle(), 0u);
    EXPECT_EQ(tabBar->barStyle(), BarStyle::Black) << "bar styles untouched while the system appearance is followed";
    EXPECT_EQ(stage.navigation->navigationBar()->barStyle(), BarStyle::Black);
}

TEST_F(ThemedScreen, ScreenshotsOfAThemedScreenInStylesZeroAndThree)
{
    for (std::uint64_t style : { 0u, 3u }) {
        tessaline::test::setThemePreferences({ { "UseTranslucentBars", false }, { "TrueDarkMode", style == 3 } });
        ZPPaletteManager::updatePaletteFromSettings();
        auto window = std::make_shared<Window>();
        auto screen = std::make_shared<PlaceholderViewController>("Featured", "A themed screen in style " + std::to_string(style) + ".");
        auto navigation = NavigationController::withRoot(screen);
        auto tabs = std::make_shared<TabBarController>();
        auto other = std::make_shared<PlaceholderViewController>("Search", "");
        auto otherNavigation = NavigationController::withRoot(other);
        navigation->tabBarItem().title = "Featured";
        otherNavigation->tabBarItem().title = "Search";
        tabs->setViewControllers({ navigation, otherNavigation });
        window->setRootViewController(tabs);
        window->makeKeyAndVisible();
        // Waits for the palette's colour before drawing, so the picture is not taken of a screen
        // still being themed. Style 3 is written as themed-screen-style-3.png.
        EXPECT_TRUE(ui::test::runUntil([&] { return screen->view()->backgroundColor() == ZPPalette::paletteWithStyle(style)->backgroundColor(); }));
        const std::string name = "themed-screen-style-" + std::to_string(style) + ".png";
        EXPECT_TRUE(snapshot(*window->rootView(), name)) << name;
        EXPECT_EQ(screen->view()->backgroundColor(), ZPPalette::paletteWithStyle(style)->backgroundColor());
    }
}
