/*
 * Checks how four stored theme preferences and the reported system appearance become a style
 * number from 0 to 3, and how activating a style swaps the shared palette and tells its listeners.
 * The cases drive the static entry points of the manager and read the outcome back from the one
 * shared instance. That instance outlives each test, so a style left active is still active in the
 * next one; tests that depend on a starting style set it themselves.
 */
#include "support/app/AppTestSupport.h"

#include "kit/theme/ZPPaletteManager.h"
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

using namespace tessaline;

TEST(ZPPaletteManager, StyleForSettingsTruthTable)
{
    struct Row {
        bool observe, dark, appleDark, trueDark, systemLight;
        std::uint64_t expected;
    };
    // With observing off, the first set flag wins in the order DarkMode, AppleDarkMode,
    // TrueDarkMode. With it on, a light system gives 0 even when dark flags are set. For example,
    // { true, false, true, false, false } is followed and dark, so AppleDarkMode gives 2.
    const Row rows[] = {
        { false, false, false, false, false, 0 },
        { false, true, false, false, false, 1 },
        { false, false, true, false, false, 2 },
        { false, false, false, true, false, 3 },
        { false, true, false, true, false, 1 }, // the earlier rule wins
        { false, false, true, true, false, 2 },
        { false, true, true, true, true, 1 },   // the system appearance is not followed
        { true, false, true, false, true, 0 },  // followed and light
        { true, false, true, false, false, 2 }, // followed and dark: the chosen dark style
        { true, false, false, false, false, 0 }, // dark with no dark style chosen
        { true, true, false, true, true, 0 },
        { true, false, false, true, false, 3 },
    };
    for (const auto& row : rows) {
        // The preferences go in first because the appearance report below computes the style from
        // them and activates it. In the other order getActiveStyle() would still show the row
        // before.
        test::setThemePreferences({ { "ObserveAppleDarkModeChanges", row.observe }, { "DarkMode", row.dark },
            { "AppleDarkMode", row.appleDark }, { "TrueDarkMode", row.trueDark } });
        ZPPaletteManager::setAppleInterfaceStyleIsLight(row.systemLight);
        EXPECT_EQ(ZPPaletteManager::styleForSettings(), row.expected)
            << "observe " << row.observe << " dark " << row.dark << " apple " << row.appleDark << " true " << row.trueDark
            << " light " << row.systemLight;
        // Reporting the system appearance activates the style at once.
        EXPECT_EQ(ZPPaletteManager::getActiveStyle(), row.expected);
    }
    test::setThemePreferences({});
    ZPPaletteManager::setAppleInterfaceStyleIsLight(true);
}

TEST(ZPPaletteManager, ActivationPostsWillThenDidEvenWhenUnchanged)
{
    // Style 3 is made active before anyone listens, so the journal starts empty and the first
    // recorded update really changes nothing.
    test::setThemePreferences({ { "TrueDarkMode", true } });
    ZPPaletteManager::updatePaletteFromSettings();
    auto& manager = ZPPaletteManager::sharedPaletteManager();
    std::vector<std::string> journal;
    auto& center = NotificationCenter::defaultCenter();
    int owner = 0;
    // The style is read at the moment of delivery, so the entry shows whether the manager still
    // holds the old value or already the new one.
    center.addObserver(ZPPaletteWillChangeNotification, &owner, [&](const Notification& n) {
        journal.push_back(n.name + " style " + std::to_string(manager.activeStyle()));
    });
    center.addObserver(ZPPaletteDidChangeNotification, &owner, [&](const Notification& n) {
        journal.push_back(n.name + " style " + std::to_string(manager.activeStyle()));
    });
    const auto token = manager.observeActiveStyle([&](std::uint64_t style) { journal.push_back("observer " + std::to_string(style)); });

    ZPPaletteManager::updatePaletteFromSettings(); // unchanged
    test::setThemePreferences({ { "DarkMode", true } });
    ZPPaletteManager::updatePaletteFromSettings();
    // The lambdas write into the local journal, so both registrations must go before the test
    // returns; a later activation would otherwise reach a destroyed vector.
    center.removeObserver(&owner);
    manager.removeActiveStyleObserver(token);
    // In the second group Will still reads 3 while Did reads 1: the switch happens between the
    // two, and the style observer runs last.
    EXPECT_EQ(journal, (std::vector<std::string> {
                           "ZPPaletteWillChangeNotification style 3", "ZPPaletteDidChangeNotification style 3", "observer 3",
                           "ZPPaletteWillChangeNotification style 3", "ZPPaletteDidChangeNotification style 1", "observer 1" }));
    EXPECT_EQ(manager.activePalete()->backgroundColor(), ZPPalette::paletteWithStyle(1)->backgroundColor());
    EXPECT_EQ(manager.navBarColor(), ZPPalette::paletteWithStyle(1)->navBarColor());
    test::setThemePreferences({});
    ZPPaletteManager::updatePaletteFromSettings();
}

TEST(ZPPaletteManager, ActivePaletteIsANewPaletteEachTime)
{
    ZPPaletteManager::setActiveStyle(2);
    auto first = ZPPaletteManager::getActivePalette();
    auto second = ZPPaletteManager::getActivePalette();
    EXPECT_NE(first, second);
    EXPECT_NE(first.get(), ZPPaletteManager::sharedPaletteManager().activePalete().get());
    EXPECT_EQ(first->backgroundColor(), second->backgroundColor());
    EXPECT_EQ(first->backgroundColor(), ZPPalette::paletteWithStyle(2)->backgroundColor());
}

TEST(ZPPaletteManager, InterfaceStyleAndModesFollowTheActiveStyle)
{
    const ui::UserInterfaceStyle expected[] = { ui::UserInterfaceStyle::Light, ui::UserInterfaceStyle::Dark, ui::UserInterfaceStyle::Dark,
        ui::UserInterfaceStyle::Dark };
    for (std::uint64_t style = 0; style < 4; ++style) {
        ZPPaletteManager::setActiveStyle(style);
        EXPECT_EQ(ZPPaletteManager::interfaceStyle(), expected[style]) << "style " << style;
        EXPECT_EQ(ZPPaletteManager::isDarkMode(), style != 0) << "style " << style;
        EXPECT_EQ(ZPPaletteManager::isLightMode(), style == 0) << "style " << style;
    }
    ZPPaletteManager::setActiveStyle(0);
}

TEST(ZPPaletteManager, AStyleWithoutAPaletteKeepsTheLastOne)
{
    // Style 3 has a black background and style 0 a white one, so the colour check below tells a
    // kept palette from a fall back to the default.
    ZPPaletteManager::setActiveStyle(3);
    int did = 0;
    int owner = 0;
    NotificationCenter::defaultCenter().addObserver(ZPPaletteDidChangeNotification, &owner, [&](const Notification&) { ++did; });
    ZPPaletteManager::setActiveStyle(7);
    NotificationCenter::defaultCenter().removeObserver(&owner);
    // The refused style 7 still posts one Did notification, although the style number and the
    // palette stay those of style 3.
    EXPECT_EQ(did, 1);
    EXPECT_EQ(ZPPaletteManager::getActiveStyle(), 3u);
    ASSERT_TRUE(ZPPaletteManager::sharedPaletteManager().activePalete());
    EXPECT_EQ(ZPPaletteManager::sharedPaletteManager().backgroundColor(), ui::Color::blackColor());
    ZPPaletteManager::setActiveStyle(0);
}
