// The cache update after source refreshes, on a device root in a temporary folder: the dpkg
// status re-read, the rebuilt caches, the cleared refresh flags, and apt's own caches.

#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/cache/ZPUpdateInformationCacheTask.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/postinstall/PostInstallFixtures.h"
#include "engine/sources/ZPRSources.h"
#include "platform/NotificationCenter.h"
#include "support/MainLoop.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace tessaline;
using namespace tessaline::test;

namespace {

using CacheUpdateTest = DeviceRootWithStoreTest;

// Each state the task has to change is first put the other way round: the package unknown, the
// refresh flag set, a refresh in progress and pkgcache.bin gone. Without that the checks at the
// end could hold even if the task did nothing.
TEST_F(CacheUpdateTest, ReReadsTheStatusRebuildsTheCachesAndClearsTheRefreshState)
{
    auto deb = buildDebWithFiles(m_folder.path(), "x-cached", { { "/usr/share/x-cached/README", "x" } });
    ASSERT_EQ(ZPAPTManager::installDPKG(deb, nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
    // dpkg has written its status by now, but the packages held in memory do not show it yet. This
    // makes the same question at the end a proof of the re-read.
    ASSERT_FALSE(ZPRPackages::sharedPackages().packageIsInstalled("x-cached"));
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setValue("NeedsFullRefresh", Value(true));
    ZPRSources::sharedSources().setIsRefreshInProgress(true, true);
    std::filesystem::remove(ZPAPTManager::aptPath() + "/pkgcache.bin");

    // Stays empty until the notification arrives, so the wait can tell a task that has not
    // finished from one that failed.
    std::optional<bool> success;
    auto observer = NotificationCenter::defaultCenter().addObserver(ZPPipelineTaskFinishedNotification, [&](const Notification& note) {
        success = note.userInfo.at(ZPPipelineUserInfoSuccess).boolValue();
    });
    // Atomic, so that the callback may set it from another thread while the wait below reads it.
    std::atomic<bool> rebuilt { false };
    auto task = std::make_shared<ZPUpdateInformationCacheTask>([&] { rebuilt = true; });
    // Has to be read before the task is queued, because running it replaces this text.
    EXPECT_EQ(task->status(), "Waiting for the database connection...");
    ZPPipelineManager::sharedManager().queueTask(task);
    // Waits for both signals, so the test relies on no order between the notification and the
    // callback.
    ASSERT_TRUE(runMainLoopUntil([&] { return success.has_value() && rebuilt; }, 60));
    NotificationCenter::defaultCenter().removeObserver(observer);

    EXPECT_TRUE(*success);
    EXPECT_EQ(task->taskID(), "Information-Cache-Update");
    EXPECT_EQ(task->pipelineID(), "cache.ops");
    EXPECT_EQ(task->taskDescription(), "Updating the information cache...");
    EXPECT_EQ(task->status(), "Developer cache successfully updated");
    EXPECT_EQ(task->taskProgress(), 1.0);
    EXPECT_TRUE(ZPRPackages::sharedPackages().packageIsInstalled("x-cached"));
    EXPECT_FALSE(preferences.boolForKey("NeedsFullRefresh"));
    EXPECT_FALSE(ZPRSources::sharedSources().isRefreshInProgress());
    EXPECT_FALSE(ZPRSources::sharedSources().currentRefreshDate());
    EXPECT_TRUE(FileSystem::exists(ZPAPTManager::aptPath() + "/pkgcache.bin")) << "apt's caches were generated";
}

} // namespace
