/*
 * Launches the application delegate in full and checks what ends up on screen. The style is set
 * before launch, because the checks compare the window's content with that style's palette. From
 * the window's root the test casts its way down through the tab bar and the navigation stack to
 * the placeholder screen, then switches to the last tab and back, takes a snapshot, and ends by
 * terminating the delegate and activating style 0.
 */
#include "support/app/AppTestSupport.h"

#include "app/shell/PlaceholderViewController.h"
#include "app/shell/ZPTessaline.h"
#include "app/theme/ZPPaletteManager.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

using namespace tessaline;
using namespace tessaline::ui;

TEST(ApplicationShell, LaunchShowsThemedPlaceholdersInsideNavigationAndTabBars)
{
    tessaline::test::activateStyleFromSettings(1, { { "UseTranslucentBars", false } });
    auto delegate = std::make_shared<ZPTessaline>();
    ASSERT_TRUE(delegate->didFinishLaunching());
    ASSERT_TRUE(delegate->window);
    delegate->window->makeKeyAndVisible();
    // The desktop size, within the screen, centred on it.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Each side is limited on its own, so a screen that is wide enough but too low shortens the
    // height alone.
    const Size expected { std::min(Window::kDesktopWidth, double(available.width())), std::min(Window::kDesktopHeight, double(available.height())) };
    EXPECT_EQ(delegate->window->frame().size(), expected);
    EXPECT_NEAR(delegate->window->frame().x, available.x() + (available.width() - expected.width) / 2, 4) << "the frame of the platform's window may add a few pixels";

    auto tabs = std::dynamic_pointer_cast<TabBarController>(delegate->window->rootViewController());
    ASSERT_TRUE(tabs);
    // Items 4 and 0 are indexed below, so a wrong count has to stop the test here.
    ASSERT_EQ(tabs->viewControllers().size(), 5u);
    EXPECT_EQ(tabs->tabBar()->items()[4].title, "Search");
    auto navigation = std::dynamic_pointer_cast<NavigationController>(tabs->selectedViewController());
    ASSERT_TRUE(navigation);
    auto screen = std::dynamic_pointer_cast<PlaceholderViewController>(navigation->topViewController());
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->view()->isVisibleOnScreen());
    EXPECT_EQ(navigation->navigationBar()->titleText(), "Featured");
    const auto blue = ZPPalette::paletteWithStyle(1);
    EXPECT_EQ(screen->view()->backgroundColor(), blue->backgroundColor());
    EXPECT_EQ(tabs->tabBar()->effectiveFillColor(), blue->barTintColor());

    // Another tab catches up with the palette when it appears.
    ui::test::tap(*tabs->tabBar()->itemButtons()[4]);
    auto search = std::dynamic_pointer_cast<NavigationController>(tabs->selectedViewController());
    ASSERT_TRUE(search);
    EXPECT_EQ(search->topViewController()->view()->backgroundColor(), blue->backgroundColor());
    ui::test::tap(*tabs->tabBar()->itemButtons()[0]);
    // Lets the switch back to the first tab settle before the snapshot is taken.
    ui::test::runFor(0.05);
    EXPECT_TRUE(snapshot(*delegate->window->rootView(), "application-style-1.png"));
    delegate->applicationWillTerminate();
    tessaline::test::activateStyleFromSettings(0);
}
