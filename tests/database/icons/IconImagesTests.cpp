// Icons made for rows off the main thread: hostile image files are refused by their limits
// before their bytes or pixels are taken, an icon is scaled once to the row's size and served
// from a memory cache bounded by bytes, and an answer meant for a place that has asked for
// another icon meanwhile is dropped.

#include "database/icons/ZPIconImages.h"
#include "database/icons/ZPIconProvider.h"
#include "database/model/ZPRPackage.h"
#include "platform/DeviceRoot.h"
#include "platform/OperationQueue.h"
#include "platform/Dispatch.h"
#include "platform/store/ObjectStore.h"
#include "support/DatabaseStore.h"
#include "support/HostileImages.h"
#include "support/MainLoop.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace tessaline;
namespace fs = std::filesystem;

namespace {

class IconImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = test::openDefaultStoreInSeededRoot(root.path().string());
        ASSERT_TRUE(store);
        ZPIconImages::removeAll();
        ZPIconImages::setMemoryLimit(ZPIconImages::kDefaultMemoryLimit);
    }
    void TearDown() override
    {
        ZPIconImages::holdLookUpsForTesting(false);
        EXPECT_TRUE(test::runMainLoopUntil([] { return idle(); }));
        ZPIconProvider::iconFetchQueue().waitUntilAllOperationsAreFinished();
        ZPIconImages::setMemoryLimit(ZPIconImages::kDefaultMemoryLimit);
        ZPIconImages::removeAll();
        ObjectStore::setDefaultStore(nullptr);
    }
    static bool idle() { return ZPIconImages::pendingLookUps() == 0 && ZPIconImages::pendingDeliveries() == 0; }

    // A package whose icon the cache folder holds already (as a download would have left it);
    // its address leads nowhere, so nothing is fetched again.
    std::string addPackageWithCachedIcon(const std::string& identifier, const std::string& iconBytes)
    {
        const std::string url = "http://127.0.0.1:1/" + identifier + ".png";
        ZPRPackage package;
        package.identifier = identifier;
        package.category = "Tweaks";
        package.iconURL = url;
        EXPECT_FALSE(store->write([&](WriteTransaction& transaction) { EXPECT_FALSE(transaction.add(package)); }));
        const std::string path = ZPIconProvider::iconPathWithKey(url);
        test::writeFile(path, iconBytes);
        return path;
    }

    // Loads the package's icon at `size` into `slot`, and answers what was delivered.
    std::optional<Image> loadPackageIcon(const std::string& identifier, ZPIconImages::PixelSize size)
    {
        ZPIconImages::Slot slot;
        std::optional<Image> delivered;
        ZPIconImages::load("package:" + identifier, size, [identifier] { return ZPIconProvider::packageIconForIdentifier(identifier); }, slot,
            slot.nextTicket(), [&](const Image& image) { delivered = image; });
        EXPECT_TRUE(test::runMainLoopUntil([&] { return delivered.has_value(); })) << identifier;
        return delivered;
    }

    test::TemporaryFolder root;
    std::shared_ptr<ObjectStore> store;
};

TEST_F(IconImages, HostileIconFilesAreRefusedByTheirLimitsAndLeaveThePlaceholder)
{
    const struct {
        const char* name;
        std::string bytes;
        Image::Refusal refusal;
    } rows[] = {
        { "declares 60000 x 60000 pixels", test::pngDeclaring(60000, 60000), Image::Refusal::TooLarge },
        { "declares 3000 x 3000 pixels", test::pngDeclaring(3000, 3000), Image::Refusal::TooLarge },
        { "declares 2000 x 2100 pixels, past the icon's megabytes", test::pngDeclaring(2000, 2100), Image::Refusal::TooLarge },
        { "is a truncated PNG", test::truncatedPNG(), Image::Refusal::NotAnImage },
        { "is 50 MB long", test::paddedPNG(std::size_t(50) << 20), Image::Refusal::TooManyBytes },
        { "is text", "not an image at all", Image::Refusal::NotAnImage },
    };
    const ZPIconImages::PixelSize size { 100, 100 };
    const Image placeholder = ZPIconProvider::packageCategoryIconForCategory(std::string("Tweaks"));
    ASSERT_GT(placeholder.width(), 1);
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The bytes alone, and the same bytes as a file.
        Image::Refusal refusal = Image::Refusal::None;
        EXPECT_FALSE(Image::decode(row.bytes, {}, ImageLimits::icon(), refusal));
        EXPECT_EQ(refusal, row.refusal);
        const std::string identifier = "com.example.hostile" + std::to_string(n++);
        const std::string path = addPackageWithCachedIcon(identifier, row.bytes);
        ASSERT_TRUE(test::resetPeakResident());
        const long before = test::peakResidentKilobytes();
        refusal = Image::Refusal::None;
        EXPECT_FALSE(Image::decodeFile(path, ImageLimits::icon(), refusal));
        EXPECT_EQ(refusal, row.refusal);

        // A row asking for that package's icon gets its category's picture, at the row's size.
        auto shown = loadPackageIcon(identifier, size);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->origin(), "Categories/Tweaks");
        EXPECT_LE(shown->width(), size.width);
        EXPECT_LE(shown->height(), size.height);
        EXPECT_EQ(shown->qImage(), placeholder.scaled(size.width, size.height).qImage());
        // Neither the file's bytes nor the pixels its header declares were taken.
        const long grown = test::peakResidentKilobytes() - before;
        EXPECT_LT(grown, 24 * 1024) << "kilobytes taken by the refused decodes";
    }
}

TEST_F(IconImages, AnIconIsScaledOnceToTheRowsSizeAndThenServedFromMemory)
{
    const std::string path = addPackageWithCachedIcon("com.example.red", test::solidPNG(512, Qt::red));
    const ZPIconImages::PixelSize row { 100, 100 };

    const auto decodes = ZPIconImages::decodeCount();
    auto first = loadPackageIcon("com.example.red", row);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->origin(), path);
    EXPECT_EQ(first->width(), 100);
    EXPECT_EQ(first->height(), 100);
    EXPECT_EQ(first->qImage().pixelColor(50, 50), QColor(Qt::red));
    EXPECT_EQ(ZPIconImages::decodeCount(), decodes + 1);

    // Shown again: at once from memory on the main thread, and the look-up decodes nothing.
    auto known = ZPIconImages::lastAnswer("package:com.example.red", row);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->qImage().cacheKey(), first->qImage().cacheKey());
    auto again = loadPackageIcon("com.example.red", row);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->qImage().cacheKey(), first->qImage().cacheKey());
    EXPECT_EQ(ZPIconImages::decodeCount(), decodes + 1);

    // Another size is made once more, from the file.
    auto larger = loadPackageIcon("com.example.red", { 150, 150 });
    ASSERT_TRUE(larger);
    EXPECT_EQ(larger->width(), 150);
    EXPECT_EQ(ZPIconImages::decodeCount(), decodes + 2);

    // A new file under the same name (a fresh download) is decoded anew.
    ZPIconImages::forgetOrigin(path);
    test::writeFile(path, test::solidPNG(64, Qt::blue));
    auto changed = loadPackageIcon("com.example.red", row);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->qImage().pixelColor(50, 50), QColor(Qt::blue));
}

TEST_F(IconImages, TheMemoryCacheStaysWithinItsBytes)
{
    const ZPIconImages::PixelSize row { 100, 100 };
    const std::size_t oneIcon = 100 * 100 * 4;
    ZPIconImages::setMemoryLimit(3 * oneIcon + oneIcon / 2);
    for (int i = 0; i < 12; ++i) {
        const std::string identifier = "com.example.icon" + std::to_string(i);
        addPackageWithCachedIcon(identifier, test::solidPNG(200, QColor(i * 20, 0, 0)));
        auto shown = loadPackageIcon(identifier, row);
        ASSERT_TRUE(shown) << i;
        EXPECT_EQ(shown->qImage().pixelColor(10, 10), QColor(i * 20, 0, 0)) << i;
        EXPECT_LE(ZPIconImages::memoryInUse(), 3 * oneIcon + oneIcon / 2) << i;
    }
    EXPECT_EQ(ZPIconImages::cachedImageCount(), 3u);
    EXPECT_TRUE(ZPIconImages::lastAnswer("package:com.example.icon11", row)) << "the newest stays";
    EXPECT_FALSE(ZPIconImages::lastAnswer("package:com.example.icon0", row)) << "the oldest went first";
}

TEST_F(IconImages, AnAnswerForARequestSupersededMeanwhileIsDropped)
{
    addPackageWithCachedIcon("com.example.old", test::solidPNG(64, Qt::red));
    addPackageWithCachedIcon("com.example.new", test::solidPNG(64, Qt::blue));
    const ZPIconImages::PixelSize row { 100, 100 };
    auto lookUpOf = [](std::string identifier, std::vector<std::string>* ran) {
        return [identifier, ran] {
            ran->push_back(identifier);
            return ZPIconProvider::packageIconForIdentifier(identifier);
        };
    };

    // Superseded while waiting: its look-up never runs.
    {
        ZPIconImages::Slot slot;
        std::vector<std::string> ran, delivered;
        ZPIconImages::holdLookUpsForTesting(true);
        ZPIconImages::load("package:com.example.old", row, lookUpOf("com.example.old", &ran), slot, slot.nextTicket(),
            [&](const Image&) { delivered.push_back("com.example.old"); });
        ZPIconImages::load("package:com.example.new", row, lookUpOf("com.example.new", &ran), slot, slot.nextTicket(),
            [&](const Image&) { delivered.push_back("com.example.new"); });
        ZPIconImages::holdLookUpsForTesting(false);
        ASSERT_TRUE(test::runMainLoopUntil([] { return idle(); }));
        EXPECT_EQ(delivered, (std::vector<std::string> { "com.example.new" }));
        EXPECT_EQ(ran, (std::vector<std::string> { "com.example.new" }));
    }

    // Superseded after its look-up ended, while its answer waits for the main thread.
    {
        ZPIconImages::Slot slot;
        std::vector<std::string> ran, delivered;
        ZPIconImages::load("package:com.example.old", row, lookUpOf("com.example.old", &ran), slot, slot.nextTicket(),
            [&](const Image&) { delivered.push_back("com.example.old"); });
        // The main thread does not run here: the answer can only wait for it.
        const auto failSafe = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ZPIconImages::pendingLookUps() > 0 && std::chrono::steady_clock::now() < failSafe)
            std::this_thread::yield();
        ASSERT_EQ(ZPIconImages::pendingLookUps(), 0u);
        ASSERT_EQ(ZPIconImages::pendingDeliveries(), 1u);
        ZPIconImages::load("package:com.example.new", row, lookUpOf("com.example.new", &ran), slot, slot.nextTicket(),
            [&](const Image& image) { delivered.push_back(image.qImage().pixelColor(50, 50) == QColor(Qt::blue) ? "blue" : "other"); });
        ASSERT_TRUE(test::runMainLoopUntil([] { return idle(); }));
        EXPECT_EQ(delivered, (std::vector<std::string> { "blue" }));
    }
}

} // namespace
