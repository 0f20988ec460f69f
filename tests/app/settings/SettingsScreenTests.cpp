/*
 * Exercises the settings screens as shipped: their property lists, preferences, caches, language
 * picker, authentication, icon, colour styles and keyboard use. Most tests put a
 * SettingsPlistViewController in a window, find a row by one of its keys rather than by position,
 * act on it, and then compare the row with the stored state. Preferences, language, resources
 * path, services and the authentication evaluator are shared by the whole process. The fixture
 * resets some of them, and tests that change others put them back themselves. Several effects
 * arrive later, from a timer, the main queue or another process, so checks wait for a condition
 * before they look at the result.
 */
#include "support/app/AppTestSupport.h"
#include "support/app/Contrast.h"

#include "SettingsTestSupport.h"
#include "kit/containers/ZPUIPickerCell.h"
#include "app/settings/SettingsCell.h"
#include "app/settings/SettingsPlistViewController.h"
#include "kit/theme/ZPAlternateIcon.h"
#include "shell/ZPTessaline.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/LocalizedBundle.h"
#include "platform/OwnerAuthentication.h"
#include "platform/PolkitAuthentication.h"
#include "support/FakePkcheck.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Alert.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>

using namespace tessaline;
using namespace tessaline::ui;
namespace support = tessaline::test;
namespace harness = tessaline::ui::test;
namespace fs = std::filesystem;

namespace {

// Services whose only one is rebuilding the screens.
SettingsPlistViewController::Services rebuildingWith(std::function<void()> rebuild)
{
    // The other services keep their defaults, so a test using this replaces the rebuild and
    // nothing else.
    SettingsPlistViewController::Services services;
    services.reinitializeApplication = std::move(rebuild);
    return services;
}

TessalinePersistentPreferences& preferences()
{
    return TessalinePersistentPreferences::sharedInstance();
}

// Makes missing parent folders, then writes the given number of bytes. The stream is a temporary
// that closes at the end of its statement, so the full size is on disk when the function returns.
void writeFile(const fs::path& path, size_t bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Null when the topmost controller is something other than an alert, such as the navigation
// controller itself. Tests use that to check that no alert came up.
std::shared_ptr<AlertController> topAlert(const support::ScreenWindow& stage)
{
    return std::dynamic_pointer_cast<AlertController>(stage.window->topPresentedViewController());
}

// Begins and ends each test in style 0, with no evaluator and default services.
class SettingsScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        support::activateStyleFromSettings(0);
        OwnerAuthentication::setEvaluator(nullptr);
        SettingsPlistViewController::setServices({});
    }
    void TearDown() override
    {
        OwnerAuthentication::setEvaluator(nullptr);
        // Installing a polkit session can leave a reason why the owner cannot be asked. Rows show
        // that text, so it must not carry over into the next test.
        OwnerAuthentication::setUnavailableReason({});
        SettingsPlistViewController::setServices({});
        support::activateStyleFromSettings(0);
    }
};

// The names a list's rows give to "action", "detail" and "callback", and the display texts.
void collectNames(const Value& data, std::set<std::string>& operations, std::set<std::string>& texts)
{
    // A missing or wrongly typed list is read as empty, so such data adds no names instead of
    // failing here. The conditional yields an array of its own, which the loop keeps alive while
    // it runs.
    for (const auto& section : data["sections"].array() ? *data["sections"].array() : Array {}) {
        for (const auto& row : section["rows"].array() ? *section["rows"].array() : Array {}) {
            for (const char* key : { "action", "detail", "callback" })
                if (row[key].string())
                    operations.insert(*row[key].string());
            for (const char* key : { "title", "subtitle", "header", "footer", "initialValue" })
                if (row[key].string())
                    texts.insert(*row[key].string());
        }
    }
}

} // namespace

TEST_F(SettingsScreen, TheListsAreReadableAndTheSettingsNameEveryOperationOfTheScreen)
{
    for (const char* name : { "Settings", "Account", "Changelog" }) {
        const Dictionary data = RootViewController::dataWithPlist(name);
        EXPECT_FALSE(Value(data)["title"].stringValue().empty()) << name;
        ASSERT_TRUE(Value(data)["sections"].array()) << name;
        EXPECT_FALSE(Value(data)["sections"].array()->empty()) << name;
    }
    auto screen = std::make_shared<SettingsPlistViewController>();
    std::set<std::string> operations, texts;
    collectNames(Value(RootViewController::dataWithPlist("Settings")), operations, texts);
    // These names are checked in both directions: a row must use them and the screen must answer
    // to them. The loop after this one starts from the list instead, so a misspelt name in the
    // property list is found too.
    for (const char* operation : { "clearIconCache", "screenshotIconCache", "shareAccountName", "resetLocale", "refreshAllSources", "importSources",
             "iconChanged", "paletteUpdated", "observePaletteChangesUpdated" }) {
        EXPECT_TRUE(operations.count(operation)) << operation << " is named by a row";
        EXPECT_TRUE(screen->respondsToOperation(operation)) << operation;
    }
    for (const auto& operation : operations)
        EXPECT_TRUE(screen->respondsToOperation(operation)) << operation << " is named but the screen has no such operation";
    // Display values need the same two checks. A name that was not registered would be shown to
    // the user literally, as "iconCacheSize" instead of a size.
    for (const char* value : { "iconCacheSize", "screenshotCacheSize", "accountName", "initialLocaleValue" }) {
        EXPECT_TRUE(texts.count(value)) << value << " is shown by a row";
        EXPECT_TRUE(screen->selectorDoesReturnString(value)) << value;
    }
    // Every preference with a default that the screens change is a switch of the list.
    for (const auto& [key, value] : TessalinePersistentPreferences::tessalineDefaultPreferences()) {
        // Defaults of other types have no switch to look for, so they are left out.
        if (!value.isBool())
            continue;
        EXPECT_TRUE(support::rowWithKey(*screen, "prefsKey", key)) << key;
    }
}

TEST_F(SettingsScreen, ToggledSwitchIsWrittenToThePreferencesFileOnce)
{
    auto screen = std::make_shared<SettingsPlistViewController>();
    support::ScreenWindow stage(screen);
    preferences().setValue("PlaySounds", false);
    // Puts the starting value on disk first. A save still pending from the setup would otherwise
    // be counted as one caused by the tap.
    preferences().saveToFile();
    const auto path = ui::IndexPath(*support::rowWithKey(*screen, "prefsKey", "PlaySounds"));
    auto toggle = support::findSubview<Switch>(support::showRow(*screen, path));
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->isOn());

    // Gives 0 when the file cannot be read, so a file that appears for the first time also counts
    // as a change.
    auto inode = [] {
        struct stat status {};
        return ::stat(TessalinePersistentPreferences::preferencesPath().c_str(), &status) == 0 ? status.st_ino : 0;
    };
    const auto first = inode();
    harness::tap(*toggle);
    EXPECT_TRUE(preferences().boolForKey("PlaySounds"));
    // Every write replaces the file, so each one shows as a new file. The save comes a moment
    // after the change; once it is written nothing more is due.
    int writes = 0;
    auto last = first;
    // Each poll compares the file's inode with the last one seen. Waiting for the first write
    // alone would stop too early, so the loop also needs the preferences to report nothing left to
    // save.
    EXPECT_TRUE(harness::runUntil([&] {
        if (const auto now = inode(); now != last) {
            ++writes;
            last = now;
        }
        return writes > 0 && !preferences().hasUnsavedChanges();
    }, 120));
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(preferences().hasUnsavedChanges()) << "a second write is still due";
    // Read back from the file itself, because the object in memory would hold true even if nothing
    // had been written.
    auto stored = PropertyList::readFile(TessalinePersistentPreferences::preferencesPath());
    ASSERT_TRUE(stored);
    EXPECT_TRUE((*stored)["PlaySounds"].boolValue());
    preferences().setValue("PlaySounds", false);
}

// "Follow System Appearance" takes effect as it is switched: on, the style follows the desktop
// at once and again when the desktop changes; and the bars then read, a light title never on a
// light bar, also in a window opened while the setting was already on.
TEST_F(SettingsScreen, FollowingTheSystemAppearanceTakesEffectAtOnceAndTheBarsStayReadable)
{
    // A bar passes at a contrast ratio of 4.5 or more between title and fill. The helper below
    // names the same two colours, so a failed check says which pair it was.
    auto readable = [](const NavigationBar& bar) { return support::contrastRatio(bar.effectiveTitleColor(), bar.effectiveFillColor()) >= 4.5; };
    auto describe = [](const NavigationBar& bar) { return bar.effectiveTitleColor().description() + " on " + bar.effectiveFillColor().description(); };
    // Starts with the dark style chosen and the desktop light, but following switched off. The two
    // disagree on purpose: turning the switch on must then move the style from 2 to 0.
    support::setThemePreferences({ { "AppleDarkMode", true }, { "ObserveAppleDarkModeChanges", false }, { "UseTranslucentBars", true } });
    Application::shared().setSystemAppearanceLight(true);
    ZPPaletteManager::updatePaletteFromSettings();
    // If the style were already 0 here, the wait after the tap would succeed without the switch
    // having done anything.
    ASSERT_EQ(ZPPaletteManager::getActiveStyle(), 2u);
    {
        auto screen = std::make_shared<SettingsPlistViewController>();
        support::ScreenWindow stage(screen);
        const auto path = ui::IndexPath(*support::rowWithKey(*screen, "prefsKey", "ObserveAppleDarkModeChanges"));
        auto toggle = support::findSubview<Switch>(support::showRow(*screen, path));
        ASSERT_TRUE(toggle);
        harness::tap(*toggle);
        ASSERT_TRUE(preferences().boolForKey("ObserveAppleDarkModeChanges"));
        EXPECT_TRUE(harness::runUntil([] { return ZPPaletteManager::getActiveStyle() == 0; }, 10)) << "switched on, the light desktop is not followed";
        EXPECT_TRUE(readable(*stage.navigation->navigationBar())) << describe(*stage.navigation->navigationBar());

        // The screens learn of their new appearance on the next turn of the loop, as the
        // platform tells them; the desktop changes after that.
        ASSERT_TRUE(support::runQueuedWork());
        // The second half of following: no control is touched, and the change of the desktop alone
        // must bring back style 2.
        Application::shared().setSystemAppearanceLight(false);
        EXPECT_TRUE(harness::runUntil([] { return ZPPaletteManager::getActiveStyle() == 2; }, 10)) << "the desktop turned dark, the style did not";
        EXPECT_TRUE(readable(*stage.navigation->navigationBar())) << describe(*stage.navigation->navigationBar());
    }
    // A window opened with the setting on, on a dark desktop.
    auto screen = std::make_shared<SettingsPlistViewController>();
    // The first window is gone by now, closed at the end of its block. This one never sees the
    // switch being turned, so its bar has to come out right from the stored setting alone.
    support::ScreenWindow stage(screen);
    ASSERT_TRUE(harness::runUntil([&] { return screen->view()->isVisibleOnScreen(); }));
    EXPECT_EQ(ZPPaletteManager::getActiveStyle(), 2u);
    EXPECT_TRUE(readable(*stage.navigation->navigationBar())) << "a light title on a light bar: " << describe(*stage.navigation->navigationBar());
    // The appearance belongs to the shared application object, so it is set back to light for the
    // tests that follow.
    Application::shared().setSystemAppearanceLight(true);
}

TEST_F(SettingsScreen, CacheSizesShowAndClearingEmptiesOnlyThatCache)
{
    struct Format {
        std::uint64_t bytes;
        const char* text;
    };
    // Units are decimal and needless zeros are dropped: 2000 bytes read "2 KB", 1500000 read "1.5
    // MB" and 2000000 read "2 MB". Zero has its own wording, and a single byte takes the singular.
    for (const auto& row : { Format { 0, "Zero KB" }, Format { 1, "1 byte" }, Format { 999, "999 bytes" }, Format { 2000, "2 KB" },
             Format { 1500000, "1.5 MB" }, Format { 2000000, "2 MB" }, Format { 3210000000ULL, "3.21 GB" } })
        EXPECT_EQ(SettingsPlistViewController::stringFromByteCount(row.bytes), row.text) << row.bytes;

    fs::remove_all(settingsIconCachePath());
    fs::remove_all(settingsScreenshotCachePath());
    // A missing directory yields no size, which is a valid state for a cache that has never been
    // filled.
    EXPECT_FALSE(SettingsPlistViewController::sizeOfDirectoryAtPath(settingsIconCachePath()));
    // 1500 bytes here and 500 in the nested folder make 2000, shown as "2 KB". Counting the top
    // level alone would give 1500, so the text proves that subfolders are included.
    writeFile(fs::path(settingsIconCachePath()) / "a.png", 1500);
    writeFile(fs::path(settingsIconCachePath()) / "nested" / "b.png", 500);
    writeFile(fs::path(settingsScreenshotCachePath()) / "s.png", 1500000);

    // Made after the files exist, since the screen keeps the sizes it has measured in
    // iconCacheBytes and screenshotCacheBytes.
    auto screen = std::make_shared<SettingsPlistViewController>();
    support::ScreenWindow stage(screen);
    const auto iconRow = *support::rowWithKey(*screen, "action", "clearIconCache");
    const auto screenshotRow = *support::rowWithKey(*screen, "action", "screenshotIconCache");
    EXPECT_EQ(support::showRow(*screen, iconRow)->detailTextLabel()->text(), "2 KB");
    EXPECT_EQ(support::showRow(*screen, screenshotRow)->detailTextLabel()->text(), "1.5 MB");

    ASSERT_TRUE(tessaline::test::clickRow(*screen->tableView(), iconRow));
    auto alert = topAlert(stage);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Clear Icon Cache");
    EXPECT_EQ(alert->message(), "Are you sure you want to delete the icon cache");
    ASSERT_EQ(alert->actions().size(), 2u);
    EXPECT_EQ(alert->actions()[0].title, "Delete");
    EXPECT_EQ(alert->actions()[0].style, AlertActionStyle::Destructive);
    EXPECT_EQ(alert->actions()[1].style, AlertActionStyle::Cancel);
    // Action 0 is the destructive "Delete". Until it is tapped the alert has only asked.
    harness::tap(*alert->buttonForAction(0));
    // The field loses its value once the clearing is done, so it serves as the signal to look at
    // the directory.
    ASSERT_TRUE(harness::runUntil([&] { return !screen->iconCacheBytes; }));
    // The directory itself must survive and be empty; clearing removes what is inside it.
    EXPECT_TRUE(fs::is_directory(settingsIconCachePath()));
    EXPECT_TRUE(fs::is_empty(settingsIconCachePath()));
    EXPECT_EQ(support::showRow(*screen, iconRow)->detailTextLabel()->text(), "Zero KB");
    // The two caches sit behind similar rows and dialogs, so the other one's size is checked to
    // show that the right path was cleared.
    EXPECT_EQ(screen->screenshotCacheBytes, std::optional<std::uint64_t>(1500000)) << "the screenshot cache is untouched";

    fs::remove_all(settingsIconCachePath());
    fs::remove_all(settingsScreenshotCachePath());
    // Measures again with both directories absent. No size and a size of zero must read the same,
    // "Zero KB".
    screen->loadCacheSizes();
    EXPECT_EQ(screen->iconCacheSize(), "Zero KB");
    EXPECT_EQ(screen->screenshotCacheSize(), "Zero KB");
}

TEST_F(SettingsScreen, ChoosingALanguageRebuildsTheInterfaceInItASecondLater)
{
    // A fixture translation beside the application's own list.
    const std::string original = LocalizedBundle::resourcesPath();
    // The process id keeps test processes running at the same time out of each other's folder, and
    // the removal clears what an earlier run with that id may have left.
    const fs::path folder = fs::temp_directory_path() / ("tessaline-settings-language-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "en.lproj");
    fs::create_directories(folder / "de.lproj");
    // The resources path is replaced as a whole, so the settings list and the images must be
    // reachable from the new folder as well. Only the translations are the fixture's own.
    fs::copy_file(fs::path(original) / "Settings.plist", folder / "Settings.plist");
    fs::create_directory_symlink(fs::path(original) / "images", folder / "images");
    // Two entries are enough: "Settings" is checked as the rebuilt screen's title and "Appearance"
    // as its first row.
    std::ofstream(folder / "de.lproj" / "Localizable.strings") << "\"Settings\" = \"Einstellungen\";\n\"Appearance\" = \"Erscheinungsbild\";\n";
    LocalizedBundle::setResourcesPath(folder.string());
    LocalizedBundle::setLanguage(std::string("en"));

    struct Case {
        const char* name;
        bool throughDelegate;
    };
    // The rebuild can go through the injected service or through the shared application delegate.
    // Both must replace the window's root controller, and both must wait.
    for (const auto& c : { Case { "the settings' own rebuild", false }, Case { "the application delegate", true } }) {
        LocalizedBundle::setLanguage(std::string("en"));
        auto screen = std::make_shared<SettingsPlistViewController>();
        support::ScreenWindow stage(screen);
        EXPECT_EQ(screen->title(), "Settings") << c.name;

        std::optional<std::chrono::steady_clock::time_point> rebuiltAt;
        std::shared_ptr<SettingsPlistViewController> rebuilt;
        auto delegate = std::make_shared<ZPTessaline>();
        auto firstRoot = stage.window->rootViewController();
        if (c.throughDelegate) {
            // The delegate gets the stage's own window, so its rebuild replaces the root
            // controller that the wait below is watching.
            delegate->window = stage.window;
            ZPTessaline::setSharedTessaline(delegate);
        } else {
            // The closure refers to locals of this iteration, so the services are cleared at the
            // end of the loop body, before those locals go. If an ASSERT leaves early, TearDown
            // clears them.
            SettingsPlistViewController::setServices(rebuildingWith([&] {
                rebuiltAt = std::chrono::steady_clock::now();
                rebuilt = std::make_shared<SettingsPlistViewController>();
                stage.window->setRootViewController(NavigationController::withRoot(rebuilt));
            }));
        }

        const auto pickerRow = *support::rowWithKey(*screen, "cellType", "picker");
        auto picker = std::dynamic_pointer_cast<ZPUIPickerCell>(support::showRow(*screen, pickerRow));
        ASSERT_TRUE(picker) << c.name;
        EXPECT_EQ(picker->currentValue(), "en") << c.name;
        ASSERT_TRUE(tessaline::test::clickRow(*screen->tableView(), pickerRow));
        ASSERT_TRUE(picker->isExpanded()) << c.name;
        // The wheel's rows follow the order of valueSource, so the position of "de" in it is the
        // row to turn to.
        const auto german = std::find(picker->valueSource.begin(), picker->valueSource.end(), "de") - picker->valueSource.begin();
        picker->picker()->turnToRow(long(german));
        // Taken before the click that closes the row. The measured delay can therefore come out
        // longer than the real one but not shorter, which suits a lower bound.
        const auto chosen = std::chrono::steady_clock::now();
        // The open row's title line (its middle is the wheel now).
        ASSERT_TRUE(tessaline::test::clickOnScreenAt(*picker, { picker->frame().width / 2, 22 })) << c.name;
        EXPECT_FALSE(picker->isExpanded()) << c.name;
        EXPECT_EQ(LocalizedBundle::attachedLanguage(), std::optional<std::string>("de")) << c.name;

        // Only the lower bound is exact: a loaded machine may run the timer late.
        ASSERT_TRUE(harness::runUntil([&] { return stage.window->rootViewController() != firstRoot; })) << c.name;
        const double delay = std::chrono::duration<double>(std::chrono::steady_clock::now() - chosen).count();
        // Slightly under one second, so that rounding in the timer does not fail the test, yet far
        // above what an immediate rebuild would take.
        EXPECT_GE(delay, 0.95) << c.name << ": rebuilt before a second";
        if (!c.throughDelegate) {
            ASSERT_TRUE(rebuilt);
            // The screen made by the closure may not have loaded its view yet, and its title and
            // rows are read next.
            rebuilt->loadViewIfNeeded();
            EXPECT_EQ(rebuilt->title(), "Einstellungen");
            auto header = support::showRow(*rebuilt, { 0, 0 });
            ASSERT_TRUE(header);
            // The first row is a header, whose text sits in the detail label. It comes from the
            // fixture's German strings, so the new screen was really built in the new language.
            EXPECT_EQ(header->detailTextLabel()->text(), "Erscheinungsbild");
        }
        ZPTessaline::setSharedTessaline(nullptr);
        SettingsPlistViewController::setServices({});
    }
    // The language and the path are global and the fixture does not reset them. The path goes back
    // before the folder is deleted, so resources are not looked up in a folder that is gone.
    LocalizedBundle::setLanguage(std::nullopt);
    LocalizedBundle::setResourcesPath(original);
    fs::remove_all(folder);
}

TEST_F(SettingsScreen, AuthenticatePackageTasksAsksTheSessionsPolkitAgent)
{
    const std::string noAgent = "No polkit authentication agent is running in this session.";
    const std::string noPkcheck = "Owner authentication needs polkit's pkcheck, which is not installed.";
    struct Case {
        const char* name;
        bool pkcheck;
        int answer; // the stand-in agent's pkcheck status
        bool stored;
        std::string alert; // empty: none
    };
    const Case cases[] = {
        { "the agent says yes", true, 0, true, "" },
        { "the agent says no", true, 1, false, "" },
        { "no agent answers", true, 2, false, noAgent },
        { "no polkit", false, 0, false, noPkcheck },
    };
    support::FakePkcheck agent;
    for (const auto& c : cases) {
        PolkitAuthentication::Session session;
        // A folder that does not exist stands for a system without pkcheck, whatever the machine
        // running the test has installed.
        session.searchPath = c.pkcheck ? agent.folder() : "/nonexistent";
        session.systemBus = session.desktopSession = true;
        // Installed before the screen is made, because the row must already say that pkcheck is
        // missing when it is first shown.
        PolkitAuthentication::install(session);
        agent.answer(c.answer);
        // The first case stores true, so each case has to start from off again for its tap to be a
        // request to turn on.
        preferences().setValue("AuthenticationForPackagesManagementTasks", false);

        auto screen = std::make_shared<SettingsPlistViewController>();
        support::ScreenWindow stage(screen);
        const auto path = support::rowWithKey(*screen, "prefsKey", "AuthenticationForPackagesManagementTasks");
        ASSERT_TRUE(path) << c.name;
        auto cell = support::showRow(*screen, *path);
        auto toggle = support::findSubview<Switch>(cell);
        ASSERT_TRUE(toggle) << c.name;
        // Without a way to ask, the row says so before anything is pressed.
        EXPECT_EQ(cell->detailTextLabel()->text() == noPkcheck, !c.pkcheck) << c.name;
        harness::tap(*toggle);
        // The agent's answer comes from another process: the stored value, the switch, an alert
        // and what the row says follow it once it is in (a tap turns the switch on at once, so
        // one that shows off again has heard a refusal).
        EXPECT_TRUE(harness::runUntil([&] {
            auto now = support::findSubview<Switch>(support::showRow(*screen, *path));
            auto alert = topAlert(stage);
            // Where an alert is expected, the wait also covers its arrival and the row's text,
            // which need not change at the same moment.
            const bool told = c.alert.empty() || (alert && support::showRow(*screen, *path)->detailTextLabel()->text() == c.alert);
            return preferences().boolForKey("AuthenticationForPackagesManagementTasks") == c.stored && now && now->isOn() == c.stored
                && (!c.pkcheck || !agent.arguments().empty()) && told;
        })) << c.name;
        // Time for a later change of mind, such as a refusal taken for a yes.
        harness::runFor(0.3);
        EXPECT_EQ(preferences().boolForKey("AuthenticationForPackagesManagementTasks"), c.stored) << c.name;
        auto shown = support::findSubview<Switch>(support::showRow(*screen, *path));
        ASSERT_TRUE(shown) << c.name;
        EXPECT_EQ(shown->isOn(), c.stored) << c.name << ": the switch shows what is stored";
        EXPECT_EQ(!agent.arguments().empty(), c.pkcheck) << c.name << ": the agent was asked";
        auto alert = topAlert(stage);
        // No alert is read as an empty text, so one comparison covers both a missing alert and a
        // wrong message.
        EXPECT_EQ(alert ? alert->message() : "", c.alert) << c.name;
        if (!c.alert.empty()) {
            EXPECT_EQ(support::showRow(*screen, *path)->detailTextLabel()->text(), c.alert) << c.name << ": the row says why";
        }
    }
    OwnerAuthentication::setUnavailableReason({});
    preferences().setValue("AuthenticationForPackagesManagementTasks", false);
}

TEST_F(SettingsScreen, AuthenticationLeftOnWithoutAWayToAskShowsOnAndTurnsOffWithAClick)
{
    struct Case {
        const char* name;
        bool pkcheck;
    };
    // Neither case can obtain a yes: pkcheck is either not found or reports status 2. If turning
    // the setting off needed an answer, the user would be stuck with it on.
    const Case cases[] = {
        { "no polkit", false },
        { "no agent answers", true },
    };
    support::FakePkcheck agent;
    for (const auto& c : cases) {
        PolkitAuthentication::Session session;
        session.searchPath = c.pkcheck ? agent.folder() : "/nonexistent";
        session.systemBus = session.desktopSession = true;
        PolkitAuthentication::install(session);
        agent.answer(2);
        // Left on from a session where the owner could be asked.
        preferences().setValue("AuthenticationForPackagesManagementTasks", true);

        auto screen = std::make_shared<SettingsPlistViewController>();
        support::ScreenWindow stage(screen);
        const auto path = support::rowWithKey(*screen, "prefsKey", "AuthenticationForPackagesManagementTasks");
        ASSERT_TRUE(path) << c.name;
        auto toggle = support::findSubview<Switch>(support::showRow(*screen, *path));
        ASSERT_TRUE(toggle) << c.name;
        // Being unable to ask must not make the switch look off while the stored setting is still
        // on.
        EXPECT_TRUE(toggle->isOn()) << c.name << ": the switch shows what is stored";
        harness::tap(*toggle);
        // Both the stored value and the visible switch must be off, since either could change
        // without the other.
        EXPECT_TRUE(harness::runUntil([&] {
            auto now = support::findSubview<Switch>(support::showRow(*screen, *path));
            return !preferences().boolForKey("AuthenticationForPackagesManagementTasks") && now && !now->isOn();
        })) << c.name << ": the setting could not be turned off";
        // Leaves time for a late answer or alert that would put the setting back or complain about
        // it.
        harness::runFor(0.3);
        EXPECT_FALSE(preferences().boolForKey("AuthenticationForPackagesManagementTasks")) << c.name;
        EXPECT_FALSE(topAlert(stage)) << c.name << ": turning it off is no refusal";
    }
    OwnerAuthentication::setUnavailableReason({});
    preferences().setValue("AuthenticationForPackagesManagementTasks", false);
}

TEST_F(SettingsScreen, TheLanguageRowOffersWhatShipsAndClosingItUnchangedDoesNothing)
{
    // The application's own resources: English alone ships.
    LocalizedBundle::setLanguage(std::nullopt);
    int rebuilds = 0;
    // The counter stands in for a real rebuild, so an unwanted one is noticed without replacing
    // the screen under test.
    SettingsPlistViewController::setServices(rebuildingWith([&] { ++rebuilds; }));
    auto screen = std::make_shared<SettingsPlistViewController>();
    support::ScreenWindow stage(screen);
    const auto pickerRow = *support::rowWithKey(*screen, "cellType", "picker");
    auto picker = std::dynamic_pointer_cast<ZPUIPickerCell>(support::showRow(*screen, pickerRow));
    ASSERT_TRUE(picker);
    // With a single language shipped, the wheel has one row, and closing it can only report "en"
    // again. That must not be taken for a choice.
    EXPECT_EQ(picker->valueSource, std::vector<std::string> { "en" });
    EXPECT_EQ(picker->titleSource, std::vector<std::string> { "English" });

    // Opened and closed with clicks, nothing chosen: no language set, no rebuild.
    harness::tapAt(*picker, { 30, 12 });
    ASSERT_TRUE(harness::runUntil([&] { return picker->isExpanded(); }));
    harness::tapAt(*picker, { 30, 12 });
    ASSERT_TRUE(harness::runUntil([&] { return !picker->isExpanded(); }));
    // Past the second a chosen language waits before the rebuild.
    harness::runFor(1.5);
    EXPECT_EQ(rebuilds, 0);
    // Still unset, not "en". Storing the language that merely happened to be in use would pin it,
    // and the application would stop following the default.
    EXPECT_EQ(LocalizedBundle::attachedLanguage(), std::nullopt);
    EXPECT_EQ(stage.window->rootViewController()->presentedViewController(), nullptr);
}

TEST_F(SettingsScreen, SettingsCellAppliesItsKeysSideEffects)
{
    // The keys in before are stored first, the switch is clicked towards turnOn, and the keys in
    // after are compared. An empty alert means that none may appear, and an empty style means that
    // the style is not checked.
    struct Case {
        const char* name;
        const char* key;
        bool turnOn;
        std::map<std::string, bool> before;
        std::map<std::string, bool> after;
        std::optional<std::pair<std::string, std::string>> alert; // title and button
        std::optional<std::uint64_t> style;
    };
    // True dark excludes the other two dark settings, so turning it on clears both and gives style
    // 3, and turning it off gives style 0. Refused notifications still leave the preference on and
    // only add an alert, whereas authentication that cannot be asked for leaves the preference
    // off.
    const std::vector<Case> cases = {
        { "notifications refused", "ShowNotificationsInsteadOfErrorAlerts", true, { { "ShowNotificationsInsteadOfErrorAlerts", false } },
            { { "ShowNotificationsInsteadOfErrorAlerts", true } }, std::pair<std::string, std::string>("Tessaline Notifications", "OK"), {} },
        { "true dark on", "TrueDarkMode", true, { { "DarkMode", true }, { "AppleDarkMode", true }, { "TrueDarkMode", false } },
            { { "TrueDarkMode", true }, { "DarkMode", false }, { "AppleDarkMode", false } }, {}, 3 },
        { "true dark off", "TrueDarkMode", false, { { "TrueDarkMode", true }, { "AppleDarkMode", false } },
            { { "TrueDarkMode", false }, { "AppleDarkMode", false } }, {}, 0 },
        { "incompatible packages", "ShowIncompatiblePackages", true, { { "ShowIncompatiblePackages", false }, { "NeedsFullRefresh", false } },
            { { "ShowIncompatiblePackages", true }, { "NeedsFullRefresh", true } }, {}, {} },
        { "authentication cannot be asked", "AuthenticationForPackagesManagementTasks", true, { { "AuthenticationForPackagesManagementTasks", false } },
            { { "AuthenticationForPackagesManagementTasks", false } }, std::pair<std::string, std::string>("Tessaline Authentication", "Close"), {} },
    };
    SettingsPlistViewController::Services refusingNotifications;
    // Answers within the call itself, so no permission dialog or waiting is involved.
    refusingNotifications.requestNotificationAuthorization = [](auto answer) { answer(false, false); };
    SettingsPlistViewController::setServices(refusingNotifications);
    for (const auto& c : cases) {
        // Keys that a case does not list keep what the case before it left. "true dark off"
        // depends on this: it does not mention DarkMode, which "true dark on" has just set to
        // false.
        for (const auto& [key, value] : c.before)
            preferences().setValue(key, value);
        // Brings the active style in line with the preferences just stored, so a style seen after
        // the click is the click's doing.
        ZPPaletteManager::updatePaletteFromSettings();
        // A bare page holds the cell, without a table or a settings list, so the effects checked
        // here come from the cell alone.
        auto page = std::make_shared<ViewController>();
        support::ScreenWindow stage(page);
        auto cell = std::make_shared<SettingsCell>();
        // The key must be set before setOptionState, which prepares the cell's switch for that
        // key.
        cell->keyToCheck = c.key;
        cell->setOptionState();
        // The row on the page, its switch standing the other way, then clicked over.
        cell->setFrame({ 0, 100, page->view()->frame().width, 44 });
        page->view()->addSubview(cell);
        cell->layoutIfNeeded();
        cell->optionSwitch()->setOn(!c.turnOn);
        ASSERT_TRUE(tessaline::test::clickOnScreen(*cell->optionSwitch())) << c.name;
        // With an alert expected, this ends as soon as it appears. Without one the condition
        // should never hold, so the full 0.2 passes and gives an unwanted alert the chance to show
        // up.
        harness::runUntil([&] { return bool(topAlert(stage)); }, c.alert ? harness::kFailSafeSeconds : 0.2);
        for (const auto& [key, value] : c.after)
            EXPECT_EQ(preferences().boolForKey(key), value) << c.name << ": " << key;
        // Compared with the store and not with turnOn: when authentication cannot be asked for,
        // the switch has to fall back to off after the click.
        EXPECT_EQ(cell->optionSwitch()->isOn(), preferences().boolForKey(c.key)) << c.name;
        auto alert = topAlert(stage);
        EXPECT_EQ(bool(alert), bool(c.alert)) << c.name;
        if (alert && c.alert) {
            EXPECT_EQ(alert->title(), c.alert->first) << c.name;
            ASSERT_EQ(alert->actions().size(), 1u) << c.name;
            EXPECT_EQ(alert->actions()[0].title, c.alert->second) << c.name;
        }
        if (c.style) {
            EXPECT_EQ(ZPPaletteManager::getActiveStyle(), *c.style) << c.name;
        }
    }
    // These two have been turned on by the cases and are not reset by name in the fixture, so they
    // are put back here.
    preferences().setValue("NeedsFullRefresh", false);
    preferences().setValue("ShowIncompatiblePackages", false);
}

TEST_F(SettingsScreen, LegacyIconSwitchSetsTheWindowIcon)
{
    auto screen = std::make_shared<SettingsPlistViewController>();
    support::ScreenWindow stage(screen);
    const auto row = *support::rowWithKey(*screen, "prefsKey", "LegacyIcon");
    // On first and then off, so the test also covers the way back and leaves the setting as it
    // found it.
    for (const bool legacy : { true, false }) {
        auto toggle = support::findSubview<Switch>(support::showRow(*screen, row));
        ASSERT_TRUE(toggle);
        // Guards the tap below: the switch must stand opposite to the wanted state, or the tap
        // would turn it the wrong way.
        EXPECT_NE(toggle->isOn(), legacy);
        harness::tap(*toggle);
        EXPECT_EQ(preferences().boolForKey("LegacyIcon"), legacy);
        // No alternate name means the ordinary icon, so switching off must clear the name and not
        // set another one.
        EXPECT_EQ(ZPAlternateIcon::alternateIconName(), legacy ? std::optional<std::string>("LegacyIcon") : std::nullopt);
    }
}

TEST_F(SettingsScreen, ScreenshotsInTheLightAndBlackStyles)
{
    auto screen = std::make_shared<SettingsPlistViewController>();
    support::ScreenWindow stage(screen);
    for (const std::uint64_t style : { 0u, 3u }) {
        support::activateStyleFromSettings(style);
        // A change of style reaches the screen in steps. Waiting for the table's background and
        // the label's text as well keeps the picture from catching a half changed screen.
        ASSERT_TRUE(harness::runUntil([&] {
            const auto now = screen->palette();
            return screen->paletteStyle() == style && now && screen->tableView()->backgroundColor() == now->backgroundColor()
                && screen->iconLabel()->textColor() == now->primaryTextColor();
        })) << style;
        // Back to the top, so both pictures show the same part of the list.
        screen->tableView()->setContentOffset({ 0, 0 });
        const auto colours = screen->palette();
        ASSERT_TRUE(colours);
        // Fixed colours are checked for the light style. For the black one the test compares the
        // views with the palette alone.
        if (style == 0) {
            EXPECT_EQ(colours->backgroundColor(), Color::rgb(0.94, 0.94, 0.96));
            EXPECT_EQ(colours->cellBackgroundColor(), Color::whiteColor());
        }
        EXPECT_EQ(screen->tableView()->backgroundColor(), colours->backgroundColor()) << style;
        EXPECT_EQ(screen->iconLabel()->textColor(), colours->primaryTextColor()) << style;
        const std::string name = "settings-style-" + std::to_string(style) + ".png";
        EXPECT_TRUE(snapshot(*stage.window->rootView(), name)) << name;
    }
    // The language row open on its wheel.
    const auto pickerRow = *support::rowWithKey(*screen, "cellType", "picker");
    support::showRow(*screen, pickerRow);
    ASSERT_TRUE(tessaline::test::clickRow(*screen->tableView(), pickerRow));
    // The row has grown by opening, so it is brought into view a second time before the picture is
    // taken.
    support::showRow(*screen, pickerRow);
    EXPECT_TRUE(snapshot(*stage.window->rootView(), "settings-language-picker.png"));
}

TEST_F(SettingsScreen, InitialLanguageIsTheChosenOneWhenTheApplicationHasIt)
{
    struct Case {
        std::optional<Array> chosen;
        const char* expected;
    };
    // The application with a second language beside English, so a row can only pass by
    // reading the stored choice.
    const std::string original = LocalizedBundle::resourcesPath();
    // Its own folder, named with the process id. Empty language folders are enough, as no screen
    // is built and no text is translated here.
    const fs::path folder = fs::temp_directory_path() / ("tessaline-initial-language-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "en.lproj");
    fs::create_directories(folder / "de.lproj");
    LocalizedBundle::setResourcesPath(folder.string());
    // The first entry decides, so "de" before "en" gives "de". A language without a folder, such
    // as "xx", an empty list and no list at all each fall back to "en".
    const Case cases[] = {
        { Array { "en", "de" }, "en" },
        { Array { "de" }, "de" },
        { Array { "de", "en" }, "de" },
        { Array { "xx" }, "en" },
        { Array {}, "en" },
        { std::nullopt, "en" },
    };
    for (const auto& c : cases) {
        // An empty list and a missing key are different stored states, so the missing one is made
        // by removing the key.
        if (c.chosen)
            UserDefaults::standard().setObject("AppleLanguages", Value(*c.chosen));
        else
            UserDefaults::standard().removeObjectForKey("AppleLanguages");
        // The message takes the first entry only when there is one, since the empty list has
        // nothing to index.
        EXPECT_EQ(SettingsPlistViewController::initialLocaleValue(), c.expected) << (c.chosen && !c.chosen->empty() ? (*c.chosen)[0].stringValue() : "none");
    }
    UserDefaults::standard().removeObjectForKey("AppleLanguages");
    LocalizedBundle::setResourcesPath(original);
    fs::remove_all(folder);
}

namespace {

// The settings in a window that has the keyboard, with the list's keyboard on its first row.
struct KeyboardSettings {
    // Declared before stage because stage is initialised from it. Members are built in order of
    // declaration, so swapping the two would hand over an empty pointer.
    std::shared_ptr<SettingsPlistViewController> screen = std::make_shared<SettingsPlistViewController>();
    support::ScreenWindow stage { screen };

    KeyboardSettings()
    {
        // The window has to be active before the table asks for the keyboard, hence the wait
        // between the two steps. Home then gives arrowTo a known starting row.
        stage.window->raiseAndActivate();
        harness::runUntil([&] { return stage.window->rootView()->widget()->isActiveWindow(); });
        screen->tableView()->becomeFocused();
        key(KeyPress::Key::Home);
    }
    void key(KeyPress::Key which) { harness::pressKey(*screen->view(), KeyPress::withKey(which)); }
    // Down until the arrow keys have chosen `row`; false when they went past it.
    bool arrowTo(ui::IndexPath row)
    {
        // Moves downwards only, so rows must be asked for from top to bottom. The limit of 200
        // presses ends the search when the row lies above the selection or cannot be selected.
        for (int press = 0; press < 200; ++press) {
            // Checked before the key is pressed, so a row that is already selected is left where
            // it is.
            const auto selected = screen->tableView()->indexPathForSelectedRow();
            if (selected == row)
                return true;
            key(KeyPress::Key::Down);
        }
        return false;
    }
};

} // namespace

// Every setting is reached without the mouse: the arrow keys choose a row and show it, Enter
// turns a switch row's switch and the next arrow goes on from there, and the language wheel
// takes the keyboard and closes with Enter, handing the keyboard back to the list.
TEST_F(SettingsScreen, TheKeyboardTurnsSwitchRowsAndTheLanguageWheel)
{
    // Closing the wheel may lead to a rebuild, and an empty one keeps the window and its rows in
    // place for the checks.
    SettingsPlistViewController::setServices(rebuildingWith([] {}));
    preferences().setValue("PlaySounds", false);
    KeyboardSettings settings;
    auto& screen = *settings.screen;
    const auto sounds = *support::rowWithKey(screen, "prefsKey", "PlaySounds");
    ASSERT_TRUE(settings.arrowTo(sounds));
    auto cell = screen.tableView()->cellForRowAtIndexPath(sounds);
    ASSERT_TRUE(cell);
    EXPECT_TRUE(cell->isSelected());
    // A cell without a selected colour falls back to its ordinary background and so fails here,
    // the same as one whose two colours are equal.
    EXPECT_NE(cell->selectedBackgroundColor.value_or(cell->backgroundColor()), cell->backgroundColor()) << "the row the keyboard is on does not show";

    settings.key(KeyPress::Key::Enter);
    EXPECT_TRUE(preferences().boolForKey("PlaySounds")) << "Enter on a switch row did not turn its switch";
    // Looked up again and not taken from cell, because the change may have rebuilt the row.
    auto toggle = support::findSubview<Switch>(screen.tableView()->cellForRowAtIndexPath(sounds));
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->isOn());
    settings.key(KeyPress::Key::Down);
    const auto next = screen.tableView()->indexPathForSelectedRow();
    ASSERT_TRUE(next);
    // Had the rebuild lost the selection, the arrow would have started again from elsewhere. The
    // next row in the same section shows that the place was kept.
    EXPECT_TRUE(next->section == sounds.section && next->row == sounds.row + 1) << "after Enter the arrow went to " << next->section << ":" << next->row;

    const auto languageRow = *support::rowWithKey(screen, "cellType", "picker");
    ASSERT_TRUE(settings.arrowTo(languageRow));
    settings.key(KeyPress::Key::Enter);
    auto picker = std::dynamic_pointer_cast<ZPUIPickerCell>(screen.tableView()->cellForRowAtIndexPath(languageRow));
    ASSERT_TRUE(picker);
    ASSERT_TRUE(picker->isExpanded());
    // The wheel must hold the keyboard itself. If the list still had it, the arrows would move
    // between rows instead of turning the wheel.
    EXPECT_EQ(harness::focusedView(*screen.view()), picker->picker().get()) << "the open wheel does not have the keyboard";
    settings.key(KeyPress::Key::Enter);
    EXPECT_FALSE(picker->isExpanded()) << "Enter did not close the wheel";
    EXPECT_EQ(harness::focusedView(*screen.view()), screen.tableView().get()) << "the keyboard did not go back to the list";
    preferences().setValue("PlaySounds", false);
    LocalizedBundle::setLanguage(std::nullopt);
}

// A switch that the keyboard pressed keeps the keyboard when its change rebuilds the rows (a
// colour style), and its ring shows on the switch's own fill when it is on.
TEST_F(SettingsScreen, AFocusedSwitchKeepsTheKeyboardAndShowsItsRingWhenOn)
{
    // Style 1 goes with DarkMode being on, so the switch to be tested starts out on, where its
    // fill could hide the ring.
    support::activateStyleFromSettings(1);
    KeyboardSettings settings;
    auto& screen = *settings.screen;
    const auto blue = *support::rowWithKey(screen, "prefsKey", "DarkMode");
    auto toggle = support::findSubview<Switch>(support::showRow(screen, blue));
    ASSERT_TRUE(toggle);
    ASSERT_TRUE(toggle->isOn());
    // Taken before the switch gets the keyboard, as the picture without a ring to compare with.
    const QImage alone = toggle->widget()->grab().toImage();
    toggle->becomeFocused();
    const QImage ringed = toggle->widget()->grab().toImage();
    // Both samples come from the same spot, halfway along and one pixel below the top edge: plain
    // fill in the first picture, the ring in the second.
    const QColor fill = alone.pixelColor(alone.width() / 2, 1), ring = ringed.pixelColor(ringed.width() / 2, 1);
    // Compared as grey levels from 0 to 255, so a ring that differs from the fill in hue but is
    // about as bright does not pass.
    EXPECT_GT(std::abs(qGray(ring.rgb()) - qGray(fill.rgb())), 80)
        << "the ring vanishes in the switch's fill: " << ring.name().toStdString() << " on " << fill.name().toStdString();

    settings.key(KeyPress::Key::Space);
    EXPECT_FALSE(preferences().boolForKey("DarkMode"));
    // The new style rebuilds the rows, so the keyboard is checked after that has happened. Before
    // it, the old switch would trivially still have it.
    ASSERT_TRUE(harness::runUntil([] { return ZPPaletteManager::getActiveStyle() == 0; }));
    auto now = support::findSubview<Switch>(screen.tableView()->cellForRowAtIndexPath(blue));
    ASSERT_TRUE(now);
    // The focused view is compared with the switch now in the row, so focus left on a replaced
    // switch would fail.
    EXPECT_EQ(harness::focusedView(*screen.view()), now.get()) << "the keyboard left the switch it pressed";
    // Shows that the focus is usable as well as reported: the same key must turn the setting on
    // again without any step in between.
    settings.key(KeyPress::Key::Space);
    EXPECT_TRUE(preferences().boolForKey("DarkMode")) << "a second Space went elsewhere";
}
