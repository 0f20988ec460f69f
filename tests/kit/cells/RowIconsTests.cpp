// Package rows show their icons without the main thread decoding any: a table scrolled by the
// wheel keeps moving and its timers keep firing while the icons are made, the rows end with
// their own icons, a row reused for another package never shows the one before's icon, and a
// hostile icon file leaves the row with its placeholder.

#include "support/app/AppTestSupport.h"

#include "database/icons/ZPIconImages.h"
#include "database/icons/ZPIconProvider.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "kit/cells/PackageCell.h"
#include "kit/cells/RowIcons.h"
#include "kit/containers/ZPTableSections.h"
#include "platform/OperationQueue.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"
#include "support/DatabaseStore.h"
#include "support/HostileImages.h"
#include "support/LoopbackServer.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <thread>

using namespace tessaline;
namespace fs = std::filesystem;

namespace {

// The hue advances 37 degrees a package; 37 and 360 share no factor, so 150 packages get 150
// different hues. Index 10 gives hue 370 % 360 = 10 and value 210. Going through rgba() also
// matters because a QColor kept as HSV does not compare equal to the RGB colour read from a pixel.
QColor colorOfPackage(int index)
{
    // Eight bits a channel, as a pixel keeps it.
    return QColor::fromRgba(QColor::fromHsv((index * 37) % 360, 255, 200 + index % 50).rgba());
}

// Gives each test its own store, installed as the default one, an emptied icon memory and a table
// in a visible window. Icon work runs beside the main thread, so TearDown lets it finish before it
// takes the table and the store away.
class IconRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        tessaline::test::resetScreenPreferences();
        store = tessaline::test::openDatabaseStore(folder.file("icons.store"));
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
        ZPIconImages::removeAll();
        window = std::make_shared<ui::Window>();
        auto root = std::make_shared<ui::ViewController>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        table = std::make_shared<ui::TableView>();
        table->setFrame({ 0, 0, 390, 700 });
        root->view()->addSubview(table);
    }
    void TearDown() override
    {
        // Comes first because a test that failed early may have left the look-ups held, and the
        // wait below would then not reach zero.
        ZPIconImages::holdLookUpsForTesting(false);
        // Waits by running the event loop, since deliveries are handed over on the main thread and
        // would stay pending if it were merely blocked.
        EXPECT_TRUE(ui::test::runUntil([] { return ZPIconImages::pendingLookUps() == 0 && ZPIconImages::pendingDeliveries() == 0; }));
        ZPIconProvider::iconFetchQueue().waitUntilAllOperationsAreFinished();
        // The rows and views go before the default store is cleared, so no row outlives the store
        // it shows packages from.
        rows.reset();
        table.reset();
        window.reset();
        ZPIconImages::removeAll();
        ObjectStore::setDefaultStore(nullptr);
    }

    // A package whose icon the cache folder holds (as a download leaves it); its address
    // leads nowhere, so nothing is fetched.
    void addPackage(const std::string& identifier, const std::string& iconBytes)
    {
        const std::string url = "http://127.0.0.1:1/" + identifier + ".png";
        ZPRPackage package;
        package.identifier = identifier;
        package.name = identifier;
        package.category = "Tweaks";
        package.iconURL = url;
        // A true result means failure, for the write as for the add inside it. A failing ASSERT
        // leaves only the function or lambda it stands in, so the calling test carries on.
        ASSERT_FALSE(store->write([&](WriteTransaction& transaction) { ASSERT_FALSE(transaction.add(package)); }));
        // The path is derived from the address as key, so the file lies where the provider looks
        // for that icon. Its folder is created first because an ofstream does not create one.
        const fs::path path = ZPIconProvider::iconPathWithKey(url);
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(iconBytes.data(), std::streamsize(iconBytes.size()));
    }

    // The table lists `shown` (read again at every reload) in package rows.
    void listPackages()
    {
        // The closures capture the fixture and read `shown` when called, so a test changes the
        // list by assigning it and reloading the table.
        ZPTableSections::Section section;
        section.count = [this] { return long(shown.size()); };
        section.height = [](ui::TableView&, long) { return PackageCell::kRowHeight; };
        section.cell = [this](ui::TableView& view, long row) -> std::shared_ptr<ui::TableViewCell> {
            // A row of this kind is reused when the table has one and made otherwise. Either way
            // showListedPackage then sets the package, which is what moves a reused row off the
            // one before.
            auto cell = std::dynamic_pointer_cast<PackageCell>(view.dequeueReusableCellWithIdentifier("package"));
            if (!cell)
                cell = std::make_shared<PackageCell>("package");
            cell->showListedPackage(shown[size_t(row)], nullptr, false);
            return cell;
        };
        rows = ZPTableSections::wire(*table, { section });
    }

    std::vector<std::shared_ptr<PackageCell>> visibleRows() const
    {
        std::vector<std::shared_ptr<PackageCell>> cells;
        for (const auto& cell : table->visibleCells())
            if (auto row = std::dynamic_pointer_cast<PackageCell>(cell))
                cells.push_back(row);
        return cells;
    }

    static QColor middleOf(const PackageCell& cell)
    {
        // The test icons are of one colour, so the middle pixel tells which one is shown. A row
        // without a picture gives an invalid QColor, which equals none of the expected colours.
        const ui::Image image = cell.iconView()->image();
        if (!image.qimage() || image.qimage()->isNull())
            return {};
        return image.qimage()->pixelColor(image.qimage()->width() / 2, image.qimage()->height() / 2);
    }
    static bool showsPlaceholder(const PackageCell& cell)
    {
        // The placeholder is recognised by its transparent middle. A row with no picture at all
        // does not count as showing it.
        const ui::Image image = cell.iconView()->image();
        return image.qimage() && !image.qimage()->isNull() && image.qimage()->pixelColor(image.qimage()->width() / 2, image.qimage()->height() / 2).alpha() == 0;
    }

    // Declared first and so destroyed last, after the store whose file lies in it.
    tessaline::test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::TableView> table;
    std::shared_ptr<ZPTableSections> rows;
    std::vector<std::string> shown;
};

TEST_F(IconRows, ATableScrolledByTheWheelKeepsMovingWhileItsIconsAreMadeAndEndsWithTheirOwnIcons)
{
    std::map<std::string, QColor> colors;
    for (int i = 0; i < 150; ++i) {
        const std::string identifier = "com.example.row" + std::to_string(i);
        colors[identifier] = colorOfPackage(i);
        addPackage(identifier, tessaline::test::solidPNG(256, colors[identifier]));
        shown.push_back(identifier);
    }
    // No look-up may start yet: whatever the main thread does now, it does without any icon.
    ZPIconImages::holdLookUpsForTesting(true);
    // The timer fires only when the main thread gets back to its event loop, so a rising count
    // shows that nothing is blocking it.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(1);
    listPackages();
    ASSERT_TRUE(ui::test::runUntil([&] { return visibleRows().size() >= 8; }));

    for (int turn = 0; turn < 12; ++turn) {
        const double before = table->contentOffset().y;
        const int ticksBefore = ticks;
        ui::test::wheel(*table, 240);
        // Each turn must both move the table and let the timer fire at least twice more; either
        // one alone would not show that the main thread stays free.
        ASSERT_TRUE(ui::test::runUntil([&] { return table->contentOffset().y > before && ticks >= ticksBefore + 2; })) << turn;
        for (const auto& cell : visibleRows())
            EXPECT_TRUE(showsPlaceholder(*cell)) << cell->packageIdentifier() << " shows an icon no look-up has made";
    }
    // Shows that the rows had asked for their icons and were waiting, so the placeholders above
    // were not merely rows that never asked.
    EXPECT_GT(ZPIconImages::pendingLookUps(), 0u);

    ZPIconImages::holdLookUpsForTesting(false);
    auto allOwnIcons = [&] {
        const auto cells = visibleRows();
        // An empty table must not count as finished, or the wait would succeed without looking at
        // a single row.
        if (cells.empty())
            return false;
        for (const auto& cell : cells)
            if (middleOf(*cell) != colors[cell->packageIdentifier()])
                return false;
        return true;
    };
    ASSERT_TRUE(ui::test::runUntil(allOwnIcons)) << "every row in view ends with its own icon";

    // Back to the top by the wheel, turn by turn, while the icons come: the timer keeps firing
    // between the turns and every row in view ends with its own icon.
    while (table->contentOffset().y > 0) {
        const double before = table->contentOffset().y;
        const int ticksBefore = ticks;
        ui::test::wheel(*table, -700);
        ASSERT_TRUE(ui::test::runUntil([&] { return table->contentOffset().y < before && ticks > ticksBefore; }));
    }
    ASSERT_TRUE(ui::test::runUntil(allOwnIcons));
    for (const auto& cell : visibleRows()) {
        const ui::Image image = cell->iconView()->image();
        // The files are 256 pixels wide; the row must hold a picture of the icon size times the
        // screen scale, rounded up to whole pixels.
        EXPECT_EQ(image.qimage()->width(), int(std::ceil(PackageCell::kIconSize * ui::screenScale()))) << "made at the row's size";
    }
}

TEST_F(IconRows, ARowReusedForAnotherPackageNeverShowsTheIconMeantForTheOneBefore)
{
    addPackage("com.example.first", tessaline::test::solidPNG(64, Qt::green));
    addPackage("com.example.old", tessaline::test::solidPNG(64, Qt::red));
    addPackage("com.example.new", tessaline::test::solidPNG(64, Qt::blue));
    shown = { "com.example.first" };
    listPackages();
    std::shared_ptr<PackageCell> row;
    ASSERT_TRUE(ui::test::runUntil([&] {
        // The pointer is kept so that later steps can check that the table reuses this very row
        // and does not make another.
        row = std::dynamic_pointer_cast<PackageCell>(table->cellForRowAtIndexPath({ 0, 0 }));
        return row && middleOf(*row) == QColor(Qt::green);
    }));

    // The row moves on to the old package; its icon is made, and its answer waits for the main
    // thread, which does not run meanwhile.
    shown = { "com.example.old" };
    table->reloadData();
    ASSERT_EQ(table->cellForRowAtIndexPath({ 0, 0 }), row) << "the same row, reused";
    ASSERT_EQ(row->packageIdentifier(), "com.example.old");
    EXPECT_TRUE(showsPlaceholder(*row)) << "the first package's icon does not stay";
    const auto failSafe = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Yields without running the event loop, so the look-up can finish on its own thread while its
    // answer stays queued. The time limit turns a look-up that never ends into a failed assertion
    // below.
    while ((ZPIconImages::pendingLookUps() > 0 || ZPIconImages::pendingDeliveries() == 0) && std::chrono::steady_clock::now() < failSafe)
        std::this_thread::yield();
    ASSERT_EQ(ZPIconImages::pendingDeliveries(), 1u);

    // Before that answer is shown, the row is reused for the new package.
    ZPIconImages::holdLookUpsForTesting(true);
    shown = { "com.example.new" };
    table->reloadData();
    ASSERT_EQ(table->cellForRowAtIndexPath({ 0, 0 }), row);
    ASSERT_EQ(row->packageIdentifier(), "com.example.new");
    ASSERT_TRUE(ui::test::runUntil([] { return ZPIconImages::pendingDeliveries() == 0; }));
    EXPECT_TRUE(showsPlaceholder(*row)) << "the old package's answer was dropped";
    EXPECT_NE(middleOf(*row), QColor(Qt::red));

    ZPIconImages::holdLookUpsForTesting(false);
    ASSERT_TRUE(ui::test::runUntil([&] { return middleOf(*row) == QColor(Qt::blue); }));
    // Everything outstanding is let through before the colour is read once more, so a late answer
    // that replaced the blue would be noticed.
    ASSERT_TRUE(ui::test::runUntil([] { return ZPIconImages::pendingLookUps() == 0 && ZPIconImages::pendingDeliveries() == 0; }));
    EXPECT_EQ(middleOf(*row), QColor(Qt::blue));
}

TEST_F(IconRows, AHostileIconFileLeavesTheRowWithItsPlaceholderAndTakesNoMemory)
{
    // Four ways to be costly or broken. At four bytes a pixel, 40000 by 40000 would take 6.4 GB to
    // decode, and 3000 by 3000 about 36 MB, already above the limit checked at the end. The last
    // file is padded by 50 << 20 = 52428800 bytes.
    const struct {
        const char* identifier;
        std::string bytes;
    } files[] = {
        { "com.example.declares-huge", tessaline::test::pngDeclaring(40000, 40000) },
        { "com.example.declares-wide", tessaline::test::pngDeclaring(3000, 3000) },
        { "com.example.truncated", tessaline::test::truncatedPNG() },
        { "com.example.fifty-megabytes", tessaline::test::paddedPNG(std::size_t(50) << 20) },
    };
    for (const auto& file : files) {
        addPackage(file.identifier, file.bytes);
        shown.push_back(file.identifier);
    }
    addPackage("com.example.good", tessaline::test::solidPNG(64, Qt::blue));
    shown.push_back("com.example.good");

    const double scale = ui::screenScale();
    const int side = int(std::ceil(PackageCell::kIconSize * scale));
    // Made before the measurement starts, so its own memory is not counted, and at the size in
    // pixels that a row uses, so the two pictures can be compared whole.
    const QImage category = ZPIconProvider::packageCategoryIconForCategory(std::string("Tweaks")).scaled(side, side).qImage();
    // The peak is reset before the baseline is read; otherwise an earlier, higher peak would hide
    // what the rows take.
    ASSERT_TRUE(tessaline::test::resetPeakResident());
    const long before = tessaline::test::peakResidentKilobytes();
    listPackages();
    auto rowOf = [&](const std::string& identifier) -> std::shared_ptr<PackageCell> {
        for (const auto& cell : visibleRows())
            if (cell->packageIdentifier() == identifier)
                return cell;
        return nullptr;
    };
    // The good icon stands last in the list and must still arrive, so the bad files ahead of it
    // may not stall the look-ups.
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto good = rowOf("com.example.good");
        return good && middleOf(*good) == QColor(Qt::blue);
    }));
    for (const auto& file : files) {
        SCOPED_TRACE(file.identifier);
        EXPECT_TRUE(ui::test::runUntil([&] {
            auto cell = rowOf(file.identifier);
            return cell && cell->iconView()->image().qimage() && *cell->iconView()->image().qimage() == category;
        })) << "the category's picture stands in";
    }
    EXPECT_LT(tessaline::test::peakResidentKilobytes() - before, 24 * 1024) << "kilobytes taken while the rows were made";
}

TEST_F(IconRows, AnIconItsServerRefusesIsAskedForOnceUntilItsSourceIsRefreshed)
{
    // A repository's icon that never comes (too large, missing, a page): each visit of a list
    // shows its rows again, which must not download the icon again each time.
    std::atomic<int> hits { 0 };
    tessaline::test::LoopbackServer server;
    server.Get("/huge.png", [&](const httplib::Request&, httplib::Response& response) {
        ++hits;
        // A valid picture followed by as many zero bytes as the limit allows, so the whole answer
        // exceeds the limit by the length of the picture.
        response.set_content(tessaline::test::solidPNG(64, Qt::red) + std::string(std::size_t(ZPIconProvider::kMaximumIconSize), '\0'), "image/png");
    });
    server.start();
    auto source = ZPRSource::newSourceWithLocation("https://repo.example.org/");
    source.lastrefresh = Date { 1000 };
    ZPRPackage package;
    package.identifier = "com.example.huge-icon";
    package.name = "Huge Icon";
    package.category = "Tweaks";
    package.iconURL = server.url("/huge.png");
    package.sourceLocation = source.location;
    ASSERT_FALSE(store->write([&](WriteTransaction& transaction) {
        ASSERT_FALSE(transaction.add(source));
        ASSERT_FALSE(transaction.add(package));
    }));
    shown = { "com.example.huge-icon" };
    listPackages();
    auto settled = [&](int expected) {
        // Waiting for the hit as well keeps an empty queue from passing before the fetch has
        // begun. More hits than expected also end the wait, and the exact count is checked
        // separately.
        return ui::test::runUntil([&] { return hits >= expected && ZPIconProvider::iconFetchQueue().operationCount() == 0; });
    };
    ASSERT_TRUE(settled(1));
    for (int visit = 0; visit < 3; ++visit) {
        table->reloadData();
        ASSERT_TRUE(ui::test::runUntil([&] { return ZPIconImages::pendingLookUps() == 0 && ZPIconImages::pendingDeliveries() == 0; }));
    }
    // Any download a visit had queued would finish here and be counted, so the comparison with 1
    // does not run ahead of it.
    ZPIconProvider::iconFetchQueue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(hits, 1) << "the refused icon was downloaded again at each visit";
    ASSERT_FALSE(store->write([&](WriteTransaction& transaction) {
        // Stands for a refresh by moving only lastrefresh, from 1000 to 2000; the package and its
        // icon address stay as they were.
        transaction.update(ZPRSource::className(), Value(source.location), { { "lastrefresh", Value(Date { 2000 }) } });
    }));
    table->reloadData();
    EXPECT_TRUE(settled(2)) << "the source's refresh did not let the icon be asked for again";
    // The second answer is worked through before the server shuts down, so no request or delivery
    // is still under way.
    ASSERT_TRUE(ui::test::runUntil([&] { return ZPIconImages::pendingLookUps() == 0 && ZPIconImages::pendingDeliveries() == 0; }));
    server.shutdown();
}

} // namespace
