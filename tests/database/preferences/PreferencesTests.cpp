/*
 * Checks a dictionary of preferences kept in a property list file: when changes reach the disk,
 * what survives concurrent saves or a killed process, and which defaults are seeded. A change is
 * held in memory and written by a timer that needs the main loop to run, while saveToFile writes
 * at once and drops the timer. Tests therefore run the main loop to let time pass, or leave it
 * alone to show that nothing is written yet. The crash tests fork a child that saves and dies, and
 * the parent then reads the file it left.
 */
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/FileSystem.h"
#include "platform/PropertyList.h"
#include "support/MainLoop.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tessaline;
using namespace std::chrono;

// The changes come at about 0, 0.4 and 0.8 seconds, so a timer started by the first and never
// restarted would fire about 0.2 seconds after the third. The measured delay tells the two
// behaviours apart.
TEST(PersistentDictionary, ABurstOfChangesIsWrittenOnceAboutASecondAfterTheLast)
{
    test::TemporaryFolder folder;
    const auto path = folder.file("prefs.plist");
    PersistentDictionary dictionary(path);

    dictionary.setObject("a", 1);
    test::runMainLoopFor(0.4);
    dictionary.setObject("b", 2);
    test::runMainLoopFor(0.4);
    dictionary.setObject("c", 3);
    // Taken after the change has returned, so the measured delay can come out slightly shorter
    // than the timer's own second. The lower bound of 0.99 allows for that.
    const auto lastChange = steady_clock::now();
    EXPECT_TRUE(dictionary.hasUnsavedChanges());

    // Nothing may be written before a full second has passed since the last change.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return FileSystem::exists(path); }));
    const double delay = duration<double>(steady_clock::now() - lastChange).count();
    EXPECT_GE(delay, 0.99);
    EXPECT_LT(delay, 2.0);
    EXPECT_FALSE(dictionary.hasUnsavedChanges());
    const auto stored = PropertyList::readFile(path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, Value(Dictionary { { "a", 1 }, { "b", 2 }, { "c", 3 } }));

    // One write only: the file is not touched again afterwards.
    const auto written = FileSystem::modificationDate(path);
    // Longer than the one-second delay, so a second save still waiting would have fired and moved
    // the modification date.
    test::runMainLoopFor(1.3);
    EXPECT_EQ(FileSystem::modificationDate(path), written);
}

TEST(PersistentDictionary, SaveToFileWritesAtOnceAndCancelsThePendingSave)
{
    test::TemporaryFolder folder;
    const auto path = folder.file("prefs.plist");
    PersistentDictionary dictionary(path);
    dictionary.setObject("lastRefreshDate", Date { 1700000000 });
    dictionary.saveToFile();
    EXPECT_TRUE(FileSystem::exists(path));
    EXPECT_FALSE(dictionary.hasUnsavedChanges());
    // With the file gone, a late write by the timer would be visible as the file coming back.
    FileSystem::removeAll(path);
    test::runMainLoopFor(1.3);
    EXPECT_FALSE(FileSystem::exists(path)); // the cancelled timer wrote nothing
}

TEST(PersistentDictionary, OverlappingSavesLeaveTheNewestStateOnDisk)
{
    test::TemporaryFolder folder;
    const auto path = folder.file("prefs.plist");
    PersistentDictionary dictionary(path);
    int stale = 0;
    for (int round = 0; round < 200; ++round) {
        // Two callers change different keys and save at once, as the settings switches and
        // the sources manager do.
        std::atomic<int> ready { 0 };
        // Each thread announces itself and spins until both have arrived, so the two changes and
        // saves overlap as closely as possible. Capturing the round by reference is fine because
        // both threads are joined before it advances.
        auto change = [&](const char* key) {
            ++ready;
            while (ready < 2)
                std::this_thread::yield();
            dictionary.setObject(key, round);
            dictionary.saveToFile();
        };
        std::thread first(change, "first");
        std::thread second(change, "second");
        first.join();
        second.join();
        const auto stored = PropertyList::readFile(path);
        ASSERT_TRUE(stored) << "round " << round;
        // A difference counts only when nothing is pending. With unsaved changes still marked, a
        // later save can bring the file up to date; without them the older state would stay for
        // good.
        if (!(*stored == Value(dictionary.dictionary())) && !dictionary.hasUnsavedChanges())
            ++stale;
    }
    EXPECT_EQ(stale, 0) << "rounds that left an older state on disk with nothing pending";
    // The last round is number 199, and both keys must have reached the file, so neither thread's
    // save may have overwritten the other's key.
    EXPECT_EQ(*PropertyList::readFile(path), Value(Dictionary { { "first", 199 }, { "second", 199 } }));
}

TEST(PersistentDictionary, AbsentKeysReadAsNoZeroOrNothing)
{
    test::TemporaryFolder folder;
    PersistentDictionary dictionary(folder.file("missing.plist"));
    // The file does not exist, and that is no error: the typed getters fall back to false, 0 or an
    // empty string, and only objectForKey shows that the key is absent.
    EXPECT_FALSE(dictionary.boolForKey("setupDone"));
    EXPECT_EQ(dictionary.integerForKey("NewsCount"), 0);
    EXPECT_EQ(dictionary.doubleForKey("x"), 0.0);
    EXPECT_TRUE(dictionary.objectForKey("LastVisitDate").isNull());
    EXPECT_EQ(dictionary.stringForKey("SortInstalledPackagesBy"), "");
    EXPECT_TRUE(dictionary.dictionary().empty());
}

TEST(PersistentDictionary, ReloadTakesTheFileAndSchedulesNoSave)
{
    test::TemporaryFolder folder;
    const auto path = folder.file("prefs.plist");
    PersistentDictionary dictionary(path);
    // The file is written behind the dictionary's back, after it was constructed, so the value can
    // only come from the reload. writeFile returns an error, hence success reads as false.
    ASSERT_FALSE(PropertyList::writeFile(path, Value(Dictionary { { "DarkMode", true } })));
    dictionary.reloadFromFile();
    EXPECT_TRUE(dictionary.boolForKey("DarkMode"));
    EXPECT_FALSE(dictionary.hasUnsavedChanges());
}

TEST(PersistentDictionary, KeyPathsReachIntoNestedDictionaries)
{
    test::TemporaryFolder folder;
    PersistentDictionary dictionary(folder.file("prefs.plist"));
    // Nothing is stored under "outer" yet, so setting the path has to create the dictionary in
    // between.
    dictionary.setValueForKeyPath("outer.inner", "value");
    EXPECT_EQ(dictionary.valueForKeyPath("outer.inner").stringValue(), "value");
    // Setting nil removes the outer key, and the nested value goes with it.
    dictionary.setNilValueForKey("outer");
    EXPECT_TRUE(dictionary.valueForKeyPath("outer.inner").isNull());
}

TEST(PersistentDictionary, AProcessKilledWhileSavingNeverLeavesABrokenFile)
{
    test::TemporaryFolder folder;
    const auto path = folder.file("prefs.plist");
    // 2000 keys with 50 equal letters each, over 100000 bytes of values, so that a save takes long
    // enough for the kill to land inside one. The letter makes successive versions differ.
    auto contents = [](char letter) {
        Dictionary values;
        for (int k = 0; k < 2000; ++k)
            values["key" + std::to_string(k)] = std::string(50, letter);
        return values;
    };
    // A good file exists from the start: whenever the writer dies, the file must be that one or
    // a newer complete one.
    ASSERT_FALSE(PropertyList::writeFile(path, Value(contents('z'))));
    for (int round = 0; round < 5; ++round) {
        // The parent learns of the child's first save by this date changing, so it must be read
        // before the fork.
        const auto before = FileSystem::modificationDate(path);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Save as fast as possible until killed.
            PersistentDictionary dictionary(path);
            // Never ends by itself, so the child cannot fall through into the rest of the test.
            // The letter runs from a to z and starts over.
            for (int i = 0;; ++i) {
                dictionary.setDictionary(contents(char('a' + i % 26)));
                dictionary.saveToFile();
            }
        }
        // Wait until the writer has replaced the file at least once, then kill it at some
        // moment of its following saves.
        const auto deadline = steady_clock::now() + seconds(30);
        // The deadline keeps a child that never saves from hanging the test; the unchanged date is
        // then reported below.
        while (FileSystem::modificationDate(path) == before && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(1));
        // Waits 3, 10, 17, 24 and 31 milliseconds over the five rounds, so the kill hits different
        // moments of a save.
        std::this_thread::sleep_for(milliseconds(3 + round * 7));
        kill(child, SIGKILL);
        // Reaps the child and makes sure it is gone before the file is read; otherwise it might
        // still be replacing it.
        waitpid(child, nullptr, 0);
        EXPECT_NE(FileSystem::modificationDate(path), before) << "round " << round << ": the writer never saved";
        const auto stored = PropertyList::readFile(path);
        ASSERT_TRUE(stored) << "round " << round;
        ASSERT_TRUE(stored->dictionary());
        // A complete version has all 2000 keys whichever letter it holds, so the check accepts any
        // finished save.
        EXPECT_EQ(stored->dictionary()->size(), 2000u) << "round " << round;
    }
}

TEST(PersistentDictionary, AProcessThatDiesInTheMiddleOfAWriteKeepsTheOldFile)
{
    test::TemporaryFolder folder;
    const auto path = folder.file("prefs.plist");
    ASSERT_FALSE(PropertyList::writeFile(path, Value(Dictionary { { "DarkMode", true } })));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The file-size limit kills the writer (SIGXFSZ) part way through a large save.
        struct rlimit limit { 4096, 4096 };
        // Set after the fork, so the limit binds the child alone. The values below come to 100000
        // bytes, far over the 4096 allowed.
        setrlimit(RLIMIT_FSIZE, &limit);
        PersistentDictionary dictionary(path);
        Dictionary large;
        for (int k = 0; k < 1000; ++k)
            large["key" + std::to_string(k)] = std::string(100, 'x');
        dictionary.setDictionary(std::move(large));
        dictionary.saveToFile();
        // Reached only if the limit did not kill the child. It leaves at once, without running the
        // rest of the test a second time, and the parent's signal check then fails.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer was expected to die mid-write";
    const auto stored = PropertyList::readFile(path);
    ASSERT_TRUE(stored);
    // The old content must be intact, which means the unfinished data never went into the file
    // under its real name.
    EXPECT_EQ(*stored, Value(Dictionary { { "DarkMode", true } }));
}

TEST(TessalinePersistentPreferences, DefaultsAreExactlyTheTwentyFourSettings)
{
    const Dictionary expected {
        { "NewPackagesByFollowedDevelopers", false }, { "AuthenticationForPackagesManagementTasks", false },
        { "ShowIncompatiblePackages", false }, { "PlaySounds", false }, { "ShowBetaPackages", true },
        { "GetCydiaPackageInfoFromDepiction", true }, { "DarkMode", false }, { "AppleDarkMode", false },
        { "TrueDarkMode", false }, { "ShowVerboseUI", false }, { "AutoVerboseViewForPackageTasks", true },
        { "OriginalCydiaSourcesIcons", true }, { "prefersLargeTitles", true }, { "NewsCount", 0 },
        { "ShowNotificationsInsteadOfErrorAlerts", true }, { "HidePackageTweakCompatibleIndicator", false },
        { "HidePackageVersion", false }, { "ReplacePackageMaintainerWithSourceName", false },
        { "HidePackageDescription", false }, { "ShowNewVersionsInNewPackages", false },
        { "DisableIconsFetching", false }, { "LegacyIcon", false }, { "SortInstalledPackagesBy", "Name" },
        { "UseTranslucentBars", true },
    };
    // Guards the table above: a key entered twice would collapse into one and lower the count.
    EXPECT_EQ(expected.size(), 24u);
    EXPECT_EQ(TessalinePersistentPreferences::tessalineDefaultPreferences(), expected);
}

TEST(TessalinePersistentPreferences, SeedingFillsDefaultsWithoutWritingUntilTheSave)
{
    test::TemporaryFolder folder;
    const auto path = folder.file("me.quorvan.tessaline.plist");
    {
        TessalinePersistentPreferences preferences(path);
        // Fills the values in memory. The main loop does not run here, so no timer can write, and
        // the file first appears with the explicit save.
        TessalinePersistentPreferences::seedDefaultPreferences(preferences);
        EXPECT_FALSE(FileSystem::exists(path));
        EXPECT_TRUE(preferences.boolForKey("ShowBetaPackages"));
        EXPECT_EQ(preferences.stringForKey("SortInstalledPackagesBy"), "Name");
        // This key is not among the defaults and must stay unset after seeding, not become false.
        EXPECT_TRUE(preferences.objectForKey("setupDone").isNull());
        preferences.saveToFile();
    }
    // An existing file keeps its values; a missing default comes back.
    ASSERT_FALSE(PropertyList::writeFile(path, Value(Dictionary { { "ShowBetaPackages", false }, { "setupDone", true } })));
    // A new object on the changed file. Its stored false for ShowBetaPackages must win over the
    // default true, while UseTranslucentBars, missing from the file, is filled in.
    TessalinePersistentPreferences preferences(path);
    TessalinePersistentPreferences::seedDefaultPreferences(preferences);
    EXPECT_FALSE(preferences.boolForKey("ShowBetaPackages"));
    EXPECT_TRUE(preferences.boolForKey("setupDone"));
    EXPECT_TRUE(preferences.boolForKey("UseTranslucentBars"));
    // The 24 defaults plus setupDone; ShowBetaPackages is one of the 24 and adds nothing.
    EXPECT_EQ(preferences.dictionary().size(), 25u);
}
