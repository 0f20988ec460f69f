// The package list over 60,000 packages: opening "__ALL_PACKAGES__" until its first rows are on
// screen (their preparation in the background included), and scrolling it page by page to its end. The peer is SQLite itself doing the list's
// one query (identifiers and names in name order) on the same file with a plain prepared
// statement: the floor that any list built from the store stands on. Sides alternate; medians.
// Every step runs the event loop's pending work, so the frames are drawn as on screen.

#include "database_store.h"

#include "kit/theme/ZPPaletteManager.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "kit/cells/PackageCell.h"
#include "manage/PackagesTableViewController.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"

#include <QCoreApplication>
#include <QEvent>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <unistd.h>

using namespace tessaline;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kPackages = 60000;
constexpr int kRuns = 3;

// Runs what the event loop has pending, the drawing of the frame included (a zero-length run of
// the application's loop returns before handling anything).
void drawFrame()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<ZPRPackage> makePackages()
{
    static const char* const syllables[] = { "ka", "Lo", "mi", "Zen", "tor", "é", "ox", "Ri", "sa", "ün", "pe", "Qu", "dra", "ni", "ø", "vel" };
    std::mt19937 random(11);
    std::vector<ZPRPackage> packages;
    for (int i = 0; i < kPackages; ++i) {
        ZPRPackage package;
        std::string name;
        for (int part = 0, parts = 2 + int(random() % 3); part < parts; ++part)
            name += syllables[random() % 16];
        package.identifier = "com.bench." + std::to_string(i);
        package.name = name + " " + std::to_string(i % 997);
        package.version = "1." + std::to_string(i % 50);
        package.maintainer = "Maker " + std::to_string(i % 300);
        package.category = "Category " + std::to_string(i % 40);
        package.Description = "A package of the benchmark, number " + std::to_string(i) + ".";
        package.sourceLocation = "https://repo" + std::to_string(i % 20) + ".example/";
        package.tweakCompatibleStatus = i % 25 == 0 ? 1 : 2;
        packages.push_back(std::move(package));
    }
    return packages;
}

// The peer: the same rows (compatible packages, identifier and name, by name) read by SQLite.
double sqliteQuery(const std::string& path, size_t& rows)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite3 could not open the store: %s\n", sqlite3_errmsg(db));
        std::exit(2);
    }
    const auto start = Clock::now();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT identifier, name FROM ZPRPackage WHERE tweakCompatibleStatus IS NOT 1 ORDER BY name COLLATE NOCASE, rowid", -1,
            &statement, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite3 failed: %s\n", sqlite3_errmsg(db));
        std::exit(2);
    }
    rows = 0;
    std::string last;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        last.assign(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        ++rows;
    }
    sqlite3_finalize(statement);
    const double ms = msSince(start);
    sqlite3_close(db);
    return ms;
}
} // namespace

int main()
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const auto folder = std::filesystem::temp_directory_path() / ("tessaline-bench-list-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    DeviceRoot::setRoot((folder / "root").string());
    DeviceRoot::seed();
    ui::ensureApplication();
    const std::string path = (folder / "default.store").string();
    auto store = bench::openFreshDatabaseStore(path);
    if (!store)
        return 2;
    const auto packages = makePackages();
    if (auto error = store->write([&](WriteTransaction& write) {
            for (const auto& package : packages)
                write.add(package);
        })) {
        std::fprintf(stderr, "%s\n", error->localizedDescription.c_str());
        return 2;
    }
    ObjectStore::setDefaultStore(store);
    TessalinePersistentPreferences::sharedInstance().setValue("SortInstalledPackagesBy", Value(std::string("Name")));
    ZPPaletteManager::updatePaletteFromSettings();

    auto window = std::make_shared<ui::Window>();
    auto navigation = ui::NavigationController::withRoot(std::make_shared<ui::ViewController>());
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
    ui::test::runFor(0.05);

    std::vector<double> open, page, peer;
    size_t listed = 0, peerRows = 0, visible = 0, built = 0;
    int pages = 0;
    for (int run = 0; run < kRuns; ++run) {
        peer.push_back(sqliteQuery(path, peerRows));

        auto list = std::make_shared<PackagesTableViewController>();
        list->setTitle("All Packages");
        list->setCategory(kCategorySpecial_AllPackages);
        auto start = Clock::now();
        navigation->pushViewController(list, false);
        list->view()->layoutIfNeeded();
        drawFrame(); // the first frame
        // The rows are prepared on a background thread: the list is open once they are drawn.
        while (list->isPreparingRows() || list->tableView()->visibleCells().empty()) {
            if (msSince(start) > 60000) {
                std::fprintf(stderr, "the list never showed its rows\n");
                return 2;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            Dispatch::main().drain();
        }
        drawFrame(); // the frame with the rows
        open.push_back(msSince(start));
        visible = list->tableView()->visibleCells().size();
        listed = 0;
        for (const auto& key : list->sections())
            listed += list->identifiersInSection(key).size();

        // Page by page to the end, each page drawn.
        auto table = list->tableView();
        const double height = table->bounds().height;
        const double end = table->maximumContentOffset().y;
        pages = 0;
        start = Clock::now();
        for (double y = height; y < end + height; y += height, ++pages) {
            table->setContentOffset({ 0, std::min(y, end) });
            drawFrame();
        }
        const double scrolling = msSince(start);
        page.push_back(scrolling / std::max(1, pages));
        built = table->cellsCreated();
        navigation->popViewControllerAnimated(false);
        ui::test::runFor(0.01);
    }
    if (listed != peerRows) {
        std::fprintf(stderr, "the list shows %zu packages, SQLite finds %zu\n", listed, peerRows);
        return 2;
    }

    std::printf("package list \"__ALL_PACKAGES__\", %d packages (%zu compatible listed), offscreen Qt, medians of %d runs\n", kPackages, listed, kRuns);
    std::printf("  open until the first rows are shown: %8.2f ms (goal: under 100 ms; %zu rows on screen)\n", median(open), visible);
    std::printf("  SQLite, the same rows in name order: %8.2f ms (ratio list/SQLite %.2f)\n", median(peer), median(open) / median(peer));
    std::printf("  scroll by one page to the end:       %8.3f ms per page over %d pages, each drawn (goal: under 16 ms)\n", median(page), pages);
    std::printf("  cells built:                         %8zu\n", built);
    ObjectStore::setDefaultStore(nullptr);
    store.reset();
    std::filesystem::remove_all(folder);
    return median(open) < 100 && median(page) < 16 ? 0 : 1;
}
