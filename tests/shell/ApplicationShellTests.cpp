/*
 * Launches the application delegate inside the test process and checks the window it builds, from
 * its tab bar down to single pixels. Each test fixes the palette first, then creates the delegate,
 * calls didFinishLaunching and makes the window visible, so the colours checked come from a launch
 * in a known style. From the root view controller the tests walk to the tabs and the selected
 * screen, tap real widgets and wait for the result. The palette, preferences and Application
 * object are shared by the process, so the tests finish by terminating the delegate and going back
 * to style 0.
 */
#include "support/app/AppTestSupport.h"

#include "app/settings/SettingsTestSupport.h"
#include "app/settings/SettingsPlistViewController.h"
#include "shell/tabbar/PlaceholderViewController.h"
#include "browse/FeaturedViewController.h"
#include "shell/ZPTessaline.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"
#include "platform/ui/ViewWidget.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>

#include <tuple>

using namespace tessaline;
using namespace tessaline::ui;

TEST(ApplicationShell, LaunchShowsThemedPlaceholdersInsideNavigationAndTabBars)
{
    // The style goes in before the delegate exists, so the colours below are those the launch
    // itself produced, not a later change of palette. Translucent bars are off because the fill of
    // the tab bar is compared with the palette's exact bar colour.
    tessaline::test::activateStyleFromSettings(1, { { "UseTranslucentBars", false } });
    auto delegate = std::make_shared<ZPTessaline>();
    ASSERT_TRUE(delegate->didFinishLaunching());
    ASSERT_TRUE(delegate->window);
    delegate->window->makeKeyAndVisible();
    // The desktop size, within the screen, centred on it.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Width and height are limited separately. On a screen with 800 points of available width and
    // a larger kDesktopWidth, the expected width is 800 while the height may still be the full
    // desktop height.
    const Size expected { std::min(Window::kDesktopWidth, double(available.width())), std::min(Window::kDesktopHeight, double(available.height())) };
    EXPECT_EQ(delegate->window->frame().size(), expected);
    // An available area 1920 wide starting at x = 0 and a window 1000 wide give 460 for the left
    // edge, with 4 either way allowed.
    EXPECT_NEAR(delegate->window->frame().x, available.x() + (available.width() - expected.width) / 2, 4) << "the frame of the platform's window may add a few pixels";

    // The dynamic casts double as checks of the controller hierarchy: a controller of another type
    // gives null, and the assertion ends the test before the pointer is used.
    auto tabs = std::dynamic_pointer_cast<TabBarController>(delegate->window->rootViewController());
    ASSERT_TRUE(tabs);
    // This has to be an assertion rather than an expectation, because the checks below index the
    // fifth tab directly.
    ASSERT_EQ(tabs->viewControllers().size(), 5u);
    EXPECT_EQ(tabs->tabBar()->items()[4].title, "Search");
    auto navigation = std::dynamic_pointer_cast<NavigationController>(tabs->selectedViewController());
    ASSERT_TRUE(navigation);
    auto screen = std::dynamic_pointer_cast<FeaturedViewController>(navigation->topViewController());
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->view()->isVisibleOnScreen());
    EXPECT_EQ(navigation->navigationBar()->titleText(), "Featured");
    // The expected palette is looked up by its number instead of asking for the active one. If the
    // launch had activated another style, comparing with the active palette would not show it.
    const auto blue = ZPPalette::paletteWithStyle(1);
    EXPECT_EQ(screen->view()->backgroundColor(), blue->backgroundColor());
    EXPECT_EQ(tabs->tabBar()->effectiveFillColor(), blue->barTintColor());

    // Another tab catches up with the palette when it appears.
    ui::test::tap(*tabs->tabBar()->itemButtons()[4]);
    // The selected controller is read straight after the tap with no wait, so the tab bar has to
    // switch tabs while it handles the tap.
    auto search = std::dynamic_pointer_cast<NavigationController>(tabs->selectedViewController());
    ASSERT_TRUE(search);
    EXPECT_EQ(search->topViewController()->view()->backgroundColor(), blue->backgroundColor());
    ui::test::tap(*tabs->tabBar()->itemButtons()[0]);
    // The selected index alone is not enough: the first tab's view must also be on screen again,
    // or the snapshot below could catch the wrong tab.
    ASSERT_TRUE(ui::test::runUntil([&] { return tabs->selectedIndex() == 0 && screen->view()->isVisibleOnScreen(); }));
    EXPECT_TRUE(snapshot(*delegate->window->rootView(), "application-style-1.png"));
    delegate->applicationWillTerminate();
    tessaline::test::activateStyleFromSettings(0);
}

// The main window as a person sees it in the light style and the black one, at the desktop
// size and at the smallest: tab icons in the palette's colours, readable labels that fit
// their tabs, and the window's appearance (alerts included) following the palette.
// "Follow System Appearance" switched on in the running application: the window drops the
// appearance it was given at start and the style follows the desktop at once, no restart.
TEST(ApplicationShell, FollowingTheSystemAppearanceSwitchedOnTakesEffectInTheRunningWindow)
{
    // Following the system is off and dark mode is on, so the dark style 2 is expected at launch
    // even though the desktop is set to light next. That conflict is deliberate: once the switch
    // is turned on, the style has to move from 2 to 0, which proves that the desktop was
    // consulted.
    tessaline::test::setThemePreferences({ { "AppleDarkMode", true }, { "ObserveAppleDarkModeChanges", false } });
    Application::shared().setSystemAppearanceLight(true);
    // Runs after both the preferences and the system appearance are in place, since the style is
    // worked out from them here.
    ZPPaletteManager::updatePaletteFromSettings();
    // Past the first launch: no setup screens over the tabs.
    TessalinePersistentPreferences::sharedInstance().setObject("setupDone", true);
    auto delegate = std::make_shared<ZPTessaline>();
    ASSERT_TRUE(delegate->didFinishLaunching());
    delegate->window->makeKeyAndVisible();
    ASSERT_EQ(ZPPaletteManager::getActiveStyle(), 2u);
    // A controller presented over the tabs would cover the settings screen that is about to be
    // pushed and tapped.
    ASSERT_FALSE(delegate->window->rootViewController()->presentedViewController());
    auto tabs = std::dynamic_pointer_cast<TabBarController>(delegate->window->rootViewController());
    ASSERT_TRUE(tabs);
    auto navigation = std::dynamic_pointer_cast<NavigationController>(tabs->selectedViewController());
    ASSERT_TRUE(navigation);
    auto settings = std::make_shared<SettingsPlistViewController>();
    navigation->pushViewController(settings, false);
    ASSERT_TRUE(ui::test::runUntil([&] { return settings->view()->isVisibleOnScreen(); }));
    // The row is found by its preference key, not by a fixed position, so adding or moving
    // settings rows does not break the test. The result is dereferenced without a check, so the
    // key must be present in the list.
    const auto path = ui::IndexPath(*tessaline::test::rowWithKey(*settings, "prefsKey", "ObserveAppleDarkModeChanges"));
    auto toggle = tessaline::test::findSubview<Switch>(tessaline::test::showRow(*settings, path));
    ASSERT_TRUE(toggle);
    ui::test::tap(*toggle);
    // The stored preference is checked without waiting, while the style gets time to follow. A
    // failure here points at the switch, a failure on the next line at the reaction to the changed
    // preference.
    ASSERT_TRUE(TessalinePersistentPreferences::sharedInstance().boolForKey("ObserveAppleDarkModeChanges"));
    EXPECT_TRUE(ui::test::runUntil([] { return ZPPaletteManager::getActiveStyle() == 0; }, 10)) << "the light desktop is not followed until a restart";
    // Unspecified means that the window no longer forces light or dark on its content. With a
    // leftover override, the window would keep its starting appearance whatever the desktop did.
    EXPECT_EQ(delegate->window->overrideUserInterfaceStyle(), UserInterfaceStyle::Unspecified);
    delegate->applicationWillTerminate();
    tessaline::test::activateStyleFromSettings(0);
}

TEST(ApplicationShell, MainWindowInStylesZeroAndThreeWithTabIcons)
{
    // Style 0 stands for the light case and style 3 for the dark one in the checks below. A new
    // delegate and window are built for each, so nothing of the first round's window is carried
    // into the second.
    for (const std::uint64_t style : { std::uint64_t(0), std::uint64_t(3) }) {
        tessaline::test::activateStyleFromSettings(style);
        auto delegate = std::make_shared<ZPTessaline>();
        ASSERT_TRUE(delegate->didFinishLaunching());
        delegate->window->makeKeyAndVisible();
        auto tabs = std::dynamic_pointer_cast<TabBarController>(delegate->window->rootViewController());
        ASSERT_TRUE(tabs);
        const auto palette = ZPPalette::paletteWithStyle(style);
        EXPECT_EQ(delegate->window->overrideUserInterfaceStyle(), style == 0 ? UserInterfaceStyle::Light : UserInterfaceStyle::Dark)
            << "style " << style;
        // The minimum sizes are cast to int so that both tuples have the same type, which the
        // braced list needs for its element type to be deduced.
        for (const auto& [width, height, label] : { std::tuple { 1000, 720, "default" }, std::tuple { int(Window::kMinimumWidth), int(Window::kMinimumHeight), "minimum" } }) {
            delegate->window->rootView()->widget()->resize(width, height);
            auto bar = tabs->tabBar();
            // Layout may follow the resize later, so the measurements wait until the bar spans the
            // new width and its lower edge meets the new height: 1000 and 720 in the first round.
            ASSERT_TRUE(ui::test::runUntil([&] { return bar->frame().width == width && bar->frame().maxY() == height; })) << label;
            ASSERT_EQ(bar->itemButtons().size(), 5u);
            for (size_t index = 0; index < 5; ++index) {
                const auto& button = bar->itemButtons()[index];
                EXPECT_FALSE(bar->items()[index].image.isEmpty()) << "tab " << index << " has no icon";
                EXPECT_GE(button->titleLabel()->font().pointSize, 12) << "tab " << index;
                // The huge limit lets the label report its natural width, free of wrapping or
                // shortening. Measuring within the button's own width could hide a title that is
                // too long.
                const double textWidth = button->titleLabel()->sizeThatFits({ 1e6, 1e6 }).width;
                // Leaves 4 points to spare: a button 200 wide takes a title of up to 196.
                EXPECT_LE(textWidth, button->frame().width - 4) << "style " << style << ", " << label << " size: \"" << bar->items()[index].title << "\" does not fit its tab";
                // The icon is taken to start 4 points down and to be 24 high, so the label may
                // begin at 28 at the earliest. The pixel sampling below relies on the same
                // numbers, and both must change together with the button's layout.
                EXPECT_GE(button->titleLabel()->frame().y, 4 + 24) << "the label runs into the icon";
            }
            // The selected tab's icon in the tint, the others in the secondary text colour.
            auto sample = [&](size_t index, double x, double y) {
                const auto& button = bar->itemButtons()[index];
                // Renders the button and reads what was really painted, so an icon drawn in the
                // wrong colour is noticed even if its properties are right. Widget coordinates
                // serve as pixel coordinates here, which holds at a device pixel ratio of 1.
                const QImage image = button->widget()->grab().toImage();
                // The icon is centred across the button. In a button 200 wide it starts at 88, so
                // the icon point (12, 12) is read at pixel (100, 16).
                const double left = (button->frame().width - 24) / 2;
                return fromQColor(image.pixelColor(int(left + x), int(4 + y)));
            };
            // The first tab is still the selected one in a newly launched window. The two sample
            // points must fall on painted parts of their icons, so replacing an icon may call for
            // another point.
            EXPECT_TRUE(tessaline::test::nearlyEqual(sample(0, 12, 12), palette->tintColor())) << "style " << style << ": " << sample(0, 12, 12).description();
            EXPECT_TRUE(tessaline::test::nearlyEqual(sample(1, 7, 7), palette->secondaryTextColor())) << "style " << style << ": " << sample(1, 7, 7).description();
            EXPECT_TRUE(snapshot(*delegate->window->rootView(), "main-window-style-" + std::to_string(style) + "-" + label + ".png"));
        }
        // An alert takes the window's appearance.
        auto alert = AlertController::make("Remove the source?", "Its packages go with it.");
        alert->addAction({ "Remove", AlertActionStyle::Destructive, nullptr });
        // Cancel is added second, and the checks below read button 1, expecting the palette's tint
        // on it.
        alert->addAction({ "Cancel", AlertActionStyle::Cancel, nullptr });
        delegate->presentViewController(alert);
        // Shown over whatever the window shows (the first start's setup, say).
        ASSERT_TRUE(ui::test::runUntil([&] { return alert->presentingViewController() && alert->isOnScreen(); }));
        const auto expectedStyle = style == 0 ? UserInterfaceStyle::Light : UserInterfaceStyle::Dark;
        // The three conditions must hold in the same pass, because the trait, the title colour and
        // the button colour need not settle together. Style 0 expects Light with a black title,
        // style 3 expects Dark with a white one.
        ASSERT_TRUE(ui::test::runUntil([&] {
            return alert->traitCollection().userInterfaceStyle == expectedStyle
                && alert->titleLabel()->textColor() == (style == 0 ? Color::blackColor() : Color::whiteColor())
                && tessaline::test::nearlyEqual(alert->buttonForAction(1)->currentTitleColor(), palette->tintColor());
        })) << "style " << style;
        EXPECT_EQ(alert->traitCollection().userInterfaceStyle, style == 0 ? UserInterfaceStyle::Light : UserInterfaceStyle::Dark);
        EXPECT_EQ(alert->titleLabel()->textColor(), style == 0 ? Color::blackColor() : Color::whiteColor()) << "style " << style;
        EXPECT_TRUE(tessaline::test::nearlyEqual(alert->buttonForAction(1)->currentTitleColor(), palette->tintColor())) << "style " << style;
        EXPECT_TRUE(snapshot(*delegate->window->rootView(), "main-window-style-" + std::to_string(style) + "-alert.png"));
        // The alert is taken down before the delegate ends, so the next round starts with no
        // presentation left over from this one.
        tabs->dismissViewControllerAnimated(false);
        delegate->applicationWillTerminate();
    }
    tessaline::test::activateStyleFromSettings(0);
}
