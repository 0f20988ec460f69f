// How long the window stops answering while the package caches are rebuilt, over the machine's
// largest Debian index (about 63,000 packages), with the Categories and Changes screens in a tab
// bar on the offscreen platform. A repeating 10 ms timer on the main thread records how late each
// tick runs: the longest lateness is the longest stall a user would feel.
//
//   cold refresh:  the index written into an empty store by the refresh's writer on a background
//                  thread, then what follows a refresh (the category rebuild it asks for, the
//                  dpkg status re-read of the cache update with the developers and category
//                  caches, and the rebuild the status check schedules a second later), until the
//                  caches are quiet; the longest stall from the start of the write to the end.
//   Changes tab:   the tab selected and its first frame drawn, with the store full (main thread).
//   start:         a new process opens the full store and shows the Categories tab; the time
//                  until its category list is on screen. Once with the list the last run kept,
//                  once without one (the first start after an upgrade: built from the store).
//
// The peer is the same timer with nothing else running: the lateness this shared machine adds
// by itself, which no change of ours can remove. Sides alternate over several runs; medians.
// Goals: stall under 50 ms, Changes tab under 50 ms, Categories within 0.5 s of start.
#include "database_store.h"
#include "window_probe.h"
#include "debian_index.h"

#include "kit/theme/ZPPaletteManager.h"
#include "browse/CategoriesTableViewController.h"
#include "database/developers/ZPRDevelopers.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "database/parsing/ZPParsingUtility.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "manage/ChangesViewController.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

using namespace tessaline;

namespace {

using bench::Clock;
using bench::msSince;
using bench::runUntil;
using bench::TickRecorder;
constexpr int kRuns = 3;
const char* kLocation = "https://deb.debian.org/debian/";

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "BENCHMARK FAILED: %s\n", why.c_str());
    std::exit(1);
}

void drawFrame()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::vector<ZPPackageRecords::StanzaRecord> recordsOf(const bench::DebianIndex& index)
{
    std::vector<ZPPackageRecords::StanzaRecord> records;
    for (const auto& stanza : ZPParsingUtility::arrayFromPackagesFromString(index.text())) {
        auto record = ZPPackageRecords::recordOfStanza(stanza, true, kLocation, "12.0");
        if (!record.identifier.empty())
            records.push_back(std::move(record));
    }
    // One record per package, as the refresh keeps (a cold store has none to compare with).
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
    records.erase(std::unique(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.identifier == b.identifier; }), records.end());
    return records;
}

struct Screens {
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::TabBarController> tabs;
    std::shared_ptr<CategoriesTableViewController> categories;
    std::shared_ptr<ChangesViewController> changes;
};

Screens showScreens()
{
    Screens screens;
    screens.window = std::make_shared<ui::Window>();
    screens.categories = std::make_shared<CategoriesTableViewController>();
    screens.changes = std::make_shared<ChangesViewController>();
    screens.tabs = std::make_shared<ui::TabBarController>();
    screens.tabs->setViewControllers({ ui::NavigationController::withRoot(screens.categories), ui::NavigationController::withRoot(screens.changes) });
    screens.window->setRootViewController(screens.tabs);
    screens.window->makeKeyAndVisible();
    drawFrame();
    return screens;
}

// The store a benchmark run left at `path`, opened again; null when it cannot be.
std::shared_ptr<ObjectStore> openStoreAt(const std::string& path)
{
    StoreConfiguration configuration;
    configuration.path = path;
    configuration.schemaVersion = kDatabaseSchemaVersion;
    configuration.schema = databaseSchema();
    auto opened = ObjectStore::open(configuration);
    auto* store = std::get_if<std::shared_ptr<ObjectStore>>(&opened);
    return store ? *store : nullptr;
}

// Child process: opens the store at `path`, shows the Categories tab and prints the
// milliseconds until its category list is on screen.
int measureStart(const std::string& path)
{
    const auto start = Clock::now();
    DeviceRoot::setRoot(std::filesystem::path(path).parent_path().string() + "/root");
    ui::ensureApplication();
    auto store = openStoreAt(path);
    if (!store)
        return 1;
    ObjectStore::setDefaultStore(store);
    auto screens = showScreens();
    if (!runUntil([&] { return !screens.categories->isLoading() && screens.categories->otherPackagesCategories().size() > 1; }, 60))
        return 1;
    drawFrame();
    std::printf("%.3f\n", msSince(start));
    return 0;
}

double startInChild(const char* self, const std::string& path)
{
    const std::string command = "'" + std::string(self) + "' --start '" + path + "'";
    std::FILE* child = ::popen(command.c_str(), "r");
    if (!child)
        fail("cannot start the start-up measurement");
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, child) != nullptr;
    if (::pclose(child) != 0 || !read) {
        std::fprintf(stderr, "the start-up measurement did not show the category list\n");
        return -1;
    }
    return std::atof(line);
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("TESSALINE_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
    if (argc == 3 && std::string(argv[1]) == "--start")
        return measureStart(argv[2]);

    bench::DebianIndex index;
    if (!index.ok())
        return 1;
    DeviceRoot::setRoot(index.folder() + "/root");
    DeviceRoot::seed();
    ui::ensureApplication();
    TessalinePersistentPreferences::sharedInstance().setValue("ShowIncompatiblePackages", Value(false));
    ZPPaletteManager::updatePaletteFromSettings();
    const auto records = recordsOf(index);

    std::vector<double> refreshStall, idleStall, refreshSeconds, changesOpen;
    std::size_t stored = 0;
    std::string path;
    for (int run = 0; run < kRuns; ++run) {
        for (int side = 0; side < 2; ++side) {
            const bool idle = (side == 0) == (run % 2 == 0);
            if (idle) {
                // The peer: the same screens and timer, nothing else running.
                auto screens = showScreens();
                TickRecorder ticks;
                runUntil([] { return false; }, 2.0);
                idleStall.push_back(ticks.longestStallMs());
                continue;
            }
            path = index.folder() + "/store-" + std::to_string(run) + ".realm";
            auto store = bench::openFreshDatabaseStore(path);
            if (!store)
                return 1;
            ObjectStore::setDefaultStore(store);
            auto screens = showScreens();
            screens.tabs->setSelectedIndex(1);
            drawFrame();
            screens.tabs->setSelectedIndex(0);
            drawFrame();
            int rebuilds = 0;
            auto lastRebuild = Clock::now();
            auto token = NotificationCenter::defaultCenter().addObserver(kDoneRebuildingPackagesCacheNotification, [&](const Notification&) {
                ++rebuilds;
                lastRebuild = Clock::now();
            });
            std::atomic<bool> written = false, statusRead = false;
            const auto start = Clock::now();
            TickRecorder ticks;
            std::thread writer([&] {
                auto copy = records;
                auto error = store->writeGivingWay([&](WriteTransaction& transaction) {
                    for (auto& record : copy)
                        ZPPackageRecords::addOrUpdatePackageWithDescriptor(transaction, std::move(record), true, kLocation, false, std::nullopt, nullptr);
                });
                if (error)
                    fail(error->localizedDescription);
                written = true;
                // What follows a refresh: its own category rebuild, then the cache update.
                ZPRPackages::sharedPackages().rebuildPackagesCategoriesCache();
                ZPPackageRecords::checkStatusFileWithCompletion([&] {
                    ZPRDevelopers().updateDevelopersCache();
                    ZPRPackages::sharedPackages().rebuildPackagesCategoriesCache();
                    statusRead = true;
                });
            });
            // Quiet: the status was read and no rebuild ended for two seconds (the status check
            // schedules one more a second after it).
            const bool quiet = runUntil([&] { return statusRead && rebuilds >= 2 && msSince(lastRebuild) > 2000; }, 300);
            writer.join();
            NotificationCenter::defaultCenter().removeObserver(token);
            if (!quiet)
                fail("the caches did not settle after the refresh");
            refreshStall.push_back(ticks.longestStallMs());
            refreshSeconds.push_back(msSince(start) / 1000 - 2);
            stored = store->objects<ZPRPackage>().count();
            if (screens.categories->otherPackagesCategories().empty())
                fail("the Categories tab shows no category after the refresh");

            // The Changes tab opened, as a tap on it does, five times.
            for (int open = 0; open < 5; ++open) {
                screens.tabs->setSelectedIndex(0);
                drawFrame();
                const auto tapped = Clock::now();
                screens.tabs->setSelectedIndex(1);
                drawFrame();
                changesOpen.push_back(msSince(tapped));
            }
            if (screens.changes->newCount() == 0)
                runUntil([&] { return screens.changes->newCount() > 0; }, 30);
            if (screens.changes->newCount() == 0)
                fail("the Changes tab shows no new package");
            ObjectStore::setDefaultStore(nullptr);
        }
    }
    if (stored + 100 < records.size() / 2)
        fail("the refresh stored " + std::to_string(stored) + " of " + std::to_string(records.size()) + " records");

    std::vector<double> startKept, startBuilt;
    for (int run = 0; run < kRuns; ++run) {
        startKept.push_back(startInChild(argv[0], path));
        // The first start after an upgrade: no list kept yet.
        if (auto store = openStoreAt(path))
            store->write([](WriteTransaction& transaction) { transaction.setNoteValue("package categories", ""); });
        else
            fail("cannot reopen the store");
        startBuilt.push_back(startInChild(argv[0], path));
    }

    const double stall = median(refreshStall), open = median(changesOpen), start = median(startKept);
    std::printf("Window stalls over %zu packages of %s (offscreen Qt, medians of %d runs, sides taking turns)\n", stored, index.sourceList().c_str(), kRuns);
    std::printf("  longest main-thread stall, cold refresh through the cache rebuilds (%.1f s): %7.1f ms (goal: under 50 ms)\n", median(refreshSeconds), stall);
    std::printf("  peer, the same timer with nothing running:                          %7.1f ms (ratio %.2f)\n", median(idleStall),
        median(idleStall) > 0 ? stall / median(idleStall) : 0.0);
    std::printf("  opening the Changes tab (main thread, tab selected and drawn):       %7.1f ms (goal: under 50 ms; worst %.1f ms)\n", open,
        *std::max_element(changesOpen.begin(), changesOpen.end()));
    std::printf("  Categories tab populated after start, list kept by the last run:     %7.1f ms (goal: under 500 ms)\n", start);
    std::printf("  Categories tab populated after start, list built from the store:     %7.1f ms\n", median(startBuilt));
    const bool met = stall < 50 && open < 50 && start >= 0 && start < 500;
    std::printf("goals %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}
