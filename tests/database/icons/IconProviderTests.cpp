/*
 * Tests the icon provider from look-up to cached file, for packages and for repositories. A
 * process-wide environment first lets the provider's one-time cache purge run on a prepared
 * folder, since that cannot be repeated later. Each fixture test then gets its own device root and
 * store, plus a loopback server whose answers it sets. The usual path is to store a row whose icon
 * address points at the server, check the placeholder that comes back at once, run the main loop
 * until the download ends, and then compare cache file, stored address, request count and
 * notifications.
 */
#include "database/icons/ZPIconProvider.h"
#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "framework/data/Hash.h"
#include "platform/DeviceRoot.h"
#include "platform/LocalizedBundle.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"
#include "platform/store/ObjectStore.h"
#include "support/MainLoop.h"
#include "support/TemporaryFolder.h"
#include "support/LoopbackServer.h"
#include "support/DatabaseStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace tessaline;
namespace fs = std::filesystem;

namespace {

// Gives an empty string when the file cannot be opened, because the iterator then starts at the
// end of the stream. A cache file that was not written therefore shows up as a failed comparison,
// not as an exception.
std::string readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, const std::string& bytes)
{
    // An output stream does not create folders, so they are made first. The stream below is a
    // temporary that closes at the end of its statement, so the bytes are in the file when the
    // function returns.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Works on the string's full length, so image data with zero bytes inside is hashed whole. The
// tests use it both for image contents and for the addresses that cache file names are made from.
std::string md5(const std::string& text) { return Hash::MD5Hash(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

fs::path resources() { return fs::path(TESSALINE_SOURCE_DIR) / "resources"; }
// Two real images to serve as icons.
std::string iconBytes() { return readBytes(resources() / "images/Categories/Tweaks.png"); }
// Differs from iconBytes(), so a test can tell which image ended up in the cache. It is a JPEG
// that the tests serve under .png addresses and as image/png, and it is still expected to be
// accepted.
std::string otherIconBytes() { return readBytes(resources() / "images/ZPCydiaSourceMMI.jpg"); }
// Stands for the icon services' placeholder icon.
std::string placeholderBytes() { return readBytes(resources() / "images/Categories/Fonts.png"); }

// The first use of the provider in a process removes cached placeholder icons in the
// background. This sets up such a cache before any test runs and lets that purge happen.
class PurgeEnvironment : public ::testing::Environment {
public:
    // The order matters. The resource path and the placeholder's digest must be known, and both
    // files must lie in the cache, before the first look-up starts the purge. The cache path is
    // asked for after the root is set because it lies under that root's folders.
    void SetUp() override
    {
        LocalizedBundle::setResourcesPath(resources().string());
        ZPIconProvider::addDefaultIconHashForTesting(md5(placeholderBytes()));
        DeviceRoot::setRoot(root.path().string());
        ASSERT_FALSE(DeviceRoot::seed());
        cache = ZPIconProvider::iconCachePath();
        writeBytes(cache / "placeholder.png", placeholderBytes());
        writeBytes(cache / "kept.png", iconBytes());
        // No identifier is given, so this look-up can be answered before any store has been
        // opened. Its result is kept for the test below, as a process has only one first look-up.
        firstLookup = ZPIconProvider::packageIconForIdentifier(std::nullopt).origin();
        ZPIconProvider::waitForCachePurge();
    }
    // Static, so the purge test can reach them through the class name. GoogleTest owns the
    // environment object itself and deletes it at the end.
    static inline test::TemporaryFolder root;
    static inline fs::path cache;
    static inline std::string firstLookup;
};
// The initialiser runs before main, so the environment is registered by the time the tests start.
// The variable exists only to give that call a place at namespace scope.
const auto* const purgeEnvironment = ::testing::AddGlobalTestEnvironment(new PurgeEnvironment);

TEST(IconCachePurge, RemovesOnlyPlaceholderIconsOnce)
{
    EXPECT_EQ(PurgeEnvironment::firstLookup, "iTunesArtwork") << "the first look-up answers without the purge";
    EXPECT_FALSE(fs::exists(PurgeEnvironment::cache / "placeholder.png"));
    EXPECT_TRUE(fs::exists(PurgeEnvironment::cache / "kept.png"));
    // Only once per process: a placeholder cached later stays.
    writeBytes(PurgeEnvironment::cache / "later.png", placeholderBytes());
    // If look-ups after the first also purged, this one would start it, and the wait below would
    // give it time to delete later.png before the check.
    ZPIconProvider::packageIconForIdentifier(std::nullopt);
    ZPIconProvider::waitForCachePurge();
    EXPECT_TRUE(fs::exists(PurgeEnvironment::cache / "later.png"));
}

// The server answers on threads of its own while the test body runs on the main thread, so answers
// and hits are used under the mutex. The notifications list has no lock: it is meant to be filled
// on the main thread, and each entry records whether that was so.
class IconProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = test::openDefaultStoreInSeededRoot(root.path().string());
        ASSERT_TRUE(store);

        // One route takes every path. A path without a registered answer gets a 404 with an empty
        // body, and its request is still counted, so a test can prove that an address was not
        // asked for without serving it.
        server.Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            std::string body;
            int status;
            {
                // The lock ends with this block, before the delay. Otherwise hitsOf() and serve()
                // would block the test for as long as a slow answer sleeps.
                std::lock_guard lock(mutex);
                hits[request.path]++;
                auto answer = answers.find(request.path);
                status = answer == answers.end() ? 404 : answer->second.first;
                body = answer == answers.end() ? "" : answer->second.second;
            }
            if (delay.count())
                std::this_thread::sleep_for(delay);
            response.status = status;
            response.set_content(body, "image/png");
        });
        server.start();

        // The observer is registered under an empty name and sorts the notifications itself. Tests
        // that expect exactly one entry depend on this filter dropping everything but the two icon
        // notifications.
        token = NotificationCenter::defaultCenter().addObserver("", [this](const Notification& notification) {
            if (notification.name != ZPIconProvider::kPackageIconChangedNotification && notification.name != ZPIconProvider::kSourceIconChangedNotification)
                return;
            // A missing or differently typed object is recorded as a marker text, so a test fails
            // on the comparison with the expected identifier instead of dereferencing null.
            const auto* object = notification.objectAs<std::string>();
            notifications.push_back({ notification.name, object ? *object : "<not a string>", Dispatch::isMainThread() });
        });
    }
    // The steps go from producers to consumers. Downloads finish first, then a short run of the
    // main loop delivers what they left there, while the observer and the store still exist. The
    // observer has to go before the fixture does, because its lambda captures this.
    void TearDown() override
    {
        ZPIconProvider::iconFetchQueue().waitUntilAllOperationsAreFinished();
        test::runMainLoopFor(0.05);
        NotificationCenter::defaultCenter().removeObserver(token);
        server.shutdown();
        ObjectStore::setDefaultStore(nullptr);
    }

    std::string url(const std::string& path) const { return server.origin() + path; }
    // Can be called while the server runs, and replaces an earlier answer for the same path.
    void serve(const std::string& path, int status, std::string body)
    {
        std::lock_guard lock(mutex);
        answers[path] = { status, std::move(body) };
    }
    int hitsOf(const std::string& path)
    {
        // Indexing the map adds a zero entry for a path nobody asked for, so even this read
        // changes the map and needs the lock.
        std::lock_guard lock(mutex);
        return hits[path];
    }
    void addPackage(const std::string& identifier, std::optional<std::string> category, std::optional<std::string> iconURL)
    {
        ZPRPackage package;
        package.identifier = identifier;
        package.category = std::move(category);
        package.iconURL = std::move(iconURL);
        // The inner assertion returns from the lambda and the outer one from this helper. A
        // failure marks the test as failed, but the test body that called the helper carries on.
        ASSERT_FALSE(store->write([&](WriteTransaction& transaction) { ASSERT_FALSE(transaction.add(package)); }));
    }
    void addSource(const std::string& location, std::optional<std::string> iconURL)
    {
        auto source = ZPRSource::newSourceWithLocation(location);
        source.iconURL = std::move(iconURL);
        ASSERT_FALSE(store->write([&](WriteTransaction& transaction) { ASSERT_FALSE(transaction.add(source)); }));
    }
    // Gives nothing both for an unknown package and for one without an icon address, so callers
    // compare with a concrete address.
    std::optional<std::string> storedIconURL(const std::string& identifier)
    {
        auto package = store->objectForPrimaryKey<ZPRPackage>(Value(identifier));
        return package ? package->iconURL : std::nullopt;
    }
    // Waits until the server has answered `path` `count` times and the download has ended.
    void waitForDownload(const std::string& path, int count = 1)
    {
        // The server counts a request before it answers, so the count alone does not mean the
        // download is over. Hence the second wait for an empty queue, and the short run after it
        // for work handed to the main thread.
        ASSERT_TRUE(test::runMainLoopUntil([&] { return hitsOf(path) >= count; })) << path;
        ASSERT_TRUE(test::runMainLoopUntil([] { return ZPIconProvider::iconFetchQueue().operationCount() == 0; }));
        test::runMainLoopFor(0.1);
    }
    bool cacheIsEmpty() const
    {
        // A cache folder that was never created counts as empty. The error code overloads keep a
        // file system problem from throwing out of the test.
        std::error_code error;
        return !fs::exists(ZPIconProvider::iconCachePath(), error) || fs::is_empty(ZPIconProvider::iconCachePath(), error);
    }

    struct Posted {
        std::string name, object;
        bool onMain;
    };
    // Declared before the store, so it is destroyed after it: members go in reverse order, and the
    // store does not outlive the folder it was opened in.
    test::TemporaryFolder root;
    std::shared_ptr<ObjectStore> store;
    test::LoopbackServer server;
    std::mutex mutex;
    std::map<std::string, std::pair<int, std::string>> answers;
    std::map<std::string, int> hits;
    // Read by the server outside the lock, so a test sets it before it asks for the first icon.
    std::chrono::milliseconds delay { 0 };
    NotificationCenter::Token token = 0;
    std::vector<Posted> notifications;
};

TEST_F(IconProviderTest, CategoryImages)
{
    // The rows also fix the order of the matching. "App Addons (Games)" contains "Addons" too, so
    // the longer name has to win, while "Messaging Addons" falls through to the shorter one.
    // "Data_Storage" is found although its image name has a blank, and a category spelled like a
    // relative path is treated as an unknown name.
    const struct {
        std::optional<std::string> category;
        const char* image;
    } rows[] = {
        { std::nullopt, "iTunesArtwork" },
        { "Themes (Complete)", "Categories/Themes (Complete)" }, // the resources hold its own image
        { "Themes (SpringBoard)", "Categories/Themes" },
        { "Mes Thèmes", "Categories/Themes" },
        { "App Addons (Games)", "Categories/App Addons" },
        { "Messaging Addons", "Categories/Addons" },
        { "Applications", "Categories/Applications" },
        { "Cydget", "Categories/Cydgets" },
        { "Data_Storage", "Categories/Data Storage" },
        { "System Fonts", "Categories/Fonts" },
        { "Networking", "Categories/Network" },
        { "Terminal Support", "Categories/Terminal" },
        { "Tweaks", "Categories/Tweaks" },
        { "Live Wallpapers", "Categories/Wallpapers" },
        { "Widgets", "Categories/Widgets" },
        { "Zeppelin", "Categories/Zeppelin" },
        { "Cydia/Telesphoreo", "Categories/Kelbrin" },
        { "tweaks", "Categories/Default" }, // tests are case-sensitive
        { "Utilities", "Categories/Default" },
        { "../../images/iTunesArtwork", "Categories/Default" },
    };
    for (const auto& row : rows) {
        auto image = ZPIconProvider::packageCategoryIconForCategory(row.category);
        EXPECT_EQ(image.origin(), row.image) << row.category.value_or("<none>");
        EXPECT_GT(image.width(), 1) << "a real resource image for " << row.image;
    }
}

TEST_F(IconProviderTest, PlaceholdersWithoutAnIconOfTheirOwn)
{
    addPackage("com.example.plain", "Tweaks", std::nullopt);
    addPackage("com.example.empty", "Widgets", "");
    addPackage("com.example.nocategory", std::nullopt, std::nullopt);
    // The address after the marker is a real path of the test server, so a download attempted in
    // spite of the marker would be counted by hitsOf() below.
    addPackage("com.example.default", "Fonts", std::string(ZPIconProvider::kUseDefaultCategoriesMarker) + url("/icon.png"));
    addPackage("com.example.badurl", "Network", "not a url");
    // A missing package and a package without a category both end at the general image. An
    // unusable override does not blank the icon: the last row still gets the category image of its
    // package.
    const struct {
        std::optional<std::string> identifier, overrideURL;
        const char* image;
    } rows[] = {
        { std::nullopt, std::nullopt, "iTunesArtwork" },
        { "com.example.unknown", std::nullopt, "iTunesArtwork" },
        { "com.example.plain", std::nullopt, "Categories/Tweaks" },
        { "com.example.empty", std::nullopt, "Categories/Widgets" },
        { "com.example.nocategory", std::nullopt, "iTunesArtwork" },
        { "com.example.default", std::nullopt, "Categories/Fonts" },
        { "com.example.badurl", std::nullopt, "Categories/Network" },
        { "com.example.plain", "ht tp://not a url", "Categories/Tweaks" },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPIconProvider::packageIconForIdentifier(row.identifier, row.overrideURL).origin(), row.image) << row.identifier.value_or("<none>");
    // Gives a download that should not exist time to start. Without this wait the checks for an
    // empty queue and no requests could pass merely by coming too early.
    test::runMainLoopFor(0.2);
    EXPECT_EQ(ZPIconProvider::iconFetchQueue().operationCount(), 0u);
    EXPECT_EQ(hitsOf("/icon.png"), 0) << "a package marked as using its category icon is not downloaded again";
    EXPECT_TRUE(cacheIsEmpty());
}

TEST_F(IconProviderTest, PackageIconIsDownloadedOnceCachedAndAnnounced)
{
    serve("/icon.png", 200, iconBytes());
    addPackage("com.example.tweak", "Tweaks", url("/icon.png"));

    EXPECT_EQ(ZPIconProvider::packageIconForIdentifier("com.example.tweak").origin(), "Categories/Tweaks");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !notifications.empty(); }));
    // Runs on after the first notification, so that a second one for the same download would be
    // caught by the size check.
    test::runMainLoopFor(0.1);

    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].name, "ZPRPackageInfoIconChangedNotification");
    EXPECT_EQ(notifications[0].object, "com.example.tweak");
    EXPECT_TRUE(notifications[0].onMain);
    // The name is put together by hand, the MD5 of the whole address plus .png, so that the
    // provider's own path function is not tested against itself. The package model below must
    // arrive at the same path, given only the support folder.
    const fs::path cached = ZPIconProvider::iconCachePath() + "/" + md5(url("/icon.png")) + ".png";
    EXPECT_EQ(readBytes(cached), iconBytes()) << "stored as downloaded";
    auto package = store->objectForPrimaryKey<ZPRPackage>(Value("com.example.tweak"));
    EXPECT_EQ(package->iconPath(DeviceRoot::path(DeviceRoot::kApplicationSupport)), cached.string());

    // This time the cached file answers, so the origin is its path instead of a category name, and
    // the request count stays at 1.
    auto again = ZPIconProvider::packageIconForIdentifier("com.example.tweak");
    EXPECT_EQ(again.origin(), cached.string());
    test::runMainLoopFor(0.2);
    EXPECT_EQ(hitsOf("/icon.png"), 1);

    // The icon cache cleared (Settings' Clear Icon Cache): the icon is downloaded again when it
    // is next needed, its source not refreshed meanwhile.
    fs::remove_all(ZPIconProvider::iconCachePath());
    ZPIconProvider::packageIconForIdentifier("com.example.tweak");
    // Counts are totals since the test began, so the second download is awaited as 2.
    waitForDownload("/icon.png", 2);
    EXPECT_EQ(readBytes(cached), iconBytes()) << "cached again";
}

TEST_F(IconProviderTest, OverrideBecomesTheIconLocation)
{
    serve("/override.png", 200, otherIconBytes());
    addPackage("com.example.tweak", "Tweaks", url("/icon.png"));
    EXPECT_EQ(ZPIconProvider::packageIconForIdentifier("com.example.tweak", url("/override.png")).origin(), "Categories/Tweaks");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !notifications.empty(); }));
    // The package's row has taken over the override address, and the cache file below is named
    // after it as well. A later look-up without an override therefore leads to the same file.
    EXPECT_EQ(storedIconURL("com.example.tweak"), url("/override.png"));
    EXPECT_EQ(hitsOf("/icon.png"), 0);
    EXPECT_TRUE(fs::exists(ZPIconProvider::iconPathWithKey(url("/override.png"))));
}

TEST_F(IconProviderTest, AFailedDownloadLeavesThePlaceholder)
{
    // Each row isolates one reason. /error.png and /moved.png carry a good image, so only the
    // status can refuse them; /page.png and /empty.png arrive with 200, so only the body can.
    // /huge.png exceeds the limit by exactly the size of the icon in front of the padding.
    const struct {
        const char* path;
        int status;
        std::string body;
    } rows[] = {
        { "/missing.png", 404, "" },
        { "/error.png", 500, iconBytes() },
        { "/page.png", 200, "<html>not an image</html>" },
        { "/empty.png", 200, "" },
        { "/moved.png", 301, iconBytes() },
        // An image past the size limit is refused, however well it decodes.
        { "/huge.png", 200, iconBytes() + std::string(std::size_t(ZPIconProvider::kMaximumIconSize), '\0') },
    };
    for (const auto& row : rows) {
        serve(row.path, row.status, row.body);
        // The path already starts with a slash, so the first row becomes
        // "com.example/missing.png", the key that the second half of this test uses.
        std::string identifier = std::string("com.example") + row.path;
        addPackage(identifier, "Tweaks", url(row.path));
        EXPECT_EQ(ZPIconProvider::packageIconForIdentifier(identifier).origin(), "Categories/Tweaks") << row.path;
        waitForDownload(row.path);
        // A failure leaves the address as it was. It is not replaced by the marker for category
        // icons, so a later attempt remains possible.
        EXPECT_EQ(storedIconURL(identifier), url(row.path)) << row.path;
        EXPECT_FALSE(fs::exists(ZPIconProvider::iconPathWithKey(url(row.path)))) << row.path;
    }
    EXPECT_TRUE(notifications.empty());
    // Every row that shows the package asks again: the address is tried once more only after
    // its source's next refresh.
    addSource("https://repo.example.org/", std::nullopt);
    // The packages above were stored without a source. This ties one of them to the source whose
    // refresh date decides about another attempt.
    ASSERT_FALSE(store->write([&](WriteTransaction& transaction) {
        transaction.update(ZPRPackage::className(), Value("com.example/missing.png"), { { "sourceLocation", Value("https://repo.example.org/") } });
    }));
    // Changes the refresh date alone. The two values used, 1000 and 2000, matter only in that they
    // differ and rise.
    auto refreshSource = [&](double when) {
        ASSERT_FALSE(store->write([&](WriteTransaction& transaction) {
            transaction.update(ZPRSource::className(), Value("https://repo.example.org/"), { { "lastrefresh", Value(Date { when }) } });
        }));
    };
    // Traced by requests: the first attempt made 1, the look-up after this refresh makes 2, the
    // three looks that follow add none, and the refresh at 2000 allows number 3.
    refreshSource(1000);
    ZPIconProvider::packageIconForIdentifier("com.example/missing.png");
    waitForDownload("/missing.png", 2);
    for (int look = 0; look < 3; ++look)
        ZPIconProvider::packageIconForIdentifier("com.example/missing.png");
    // The loop runs first so that a wrongly queued download could start, and the queue is then
    // emptied so that its request would be in the count.
    test::runMainLoopFor(0.3);
    ZPIconProvider::iconFetchQueue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(hitsOf("/missing.png"), 2) << "asked again before its source was refreshed";
    refreshSource(2000);
    ZPIconProvider::packageIconForIdentifier("com.example/missing.png");
    waitForDownload("/missing.png", 3);
}

TEST_F(IconProviderTest, AnIconAlreadyQueuedIsNotQueuedTwice)
{
    serve("/slow.png", 200, iconBytes());
    // Keeps the first download under way for 600 ms, long enough for the two further look-ups to
    // meet it.
    delay = std::chrono::milliseconds(600);
    addPackage("com.example.slow", "Tweaks", url("/slow.png"));
    ZPIconProvider::packageIconForIdentifier("com.example.slow");
    // Queued icons are looked up by their address, not by the package identifier. The wait is
    // there because queueing need not have happened when the look-up returns.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return ZPIconProvider::iconWithIdentifierIsQueued(url("/slow.png")); }));
    ZPIconProvider::packageIconForIdentifier("com.example.slow");
    ZPIconProvider::packageIconForIdentifier("com.example.slow");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !notifications.empty(); }));
    test::runMainLoopFor(0.2);
    EXPECT_EQ(hitsOf("/slow.png"), 1);
    EXPECT_EQ(notifications.size(), 1u);
}

TEST_F(IconProviderTest, ServicePlaceholderIconsMarkThePackageInsteadOfBeingCached)
{
    // Both addresses lie on the same loopback server and return the same bytes, so the outcome can
    // differ only because of the text of the address. The digest of these bytes was registered by
    // PurgeEnvironment.
    serve("/packix/icon.png", 200, placeholderBytes());
    serve("/elsewhere/icon.png", 200, placeholderBytes());
    addPackage("com.example.packix", "Fonts", url("/packix/icon.png"));
    addPackage("com.example.elsewhere", "Fonts", url("/elsewhere/icon.png"));

    ZPIconProvider::packageIconForIdentifier("com.example.packix");
    // The marker is spelled out instead of taken from the provider's constant. It is stored in
    // package rows, so a changed constant has to fail here.
    const std::string marked = std::string("(USE_DEFAULT_CATEGORIES)") + url("/packix/icon.png");
    // Polls the stored address because marking a package posts no notification, as the single
    // entry checked below confirms.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return storedIconURL("com.example.packix") == marked; }));
    EXPECT_FALSE(fs::exists(ZPIconProvider::iconPathWithKey(url("/packix/icon.png"))));

    // The same bytes from another host are an ordinary icon.
    ZPIconProvider::packageIconForIdentifier("com.example.elsewhere");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !notifications.empty(); }));
    EXPECT_TRUE(fs::exists(ZPIconProvider::iconPathWithKey(url("/elsewhere/icon.png"))));
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].object, "com.example.elsewhere");

    // A marked package shows its category icon and is not fetched again.
    EXPECT_EQ(ZPIconProvider::packageIconForIdentifier("com.example.packix").origin(), "Categories/Fonts");
    test::runMainLoopFor(0.2);
    EXPECT_EQ(hitsOf("/packix/icon.png"), 1);
}

TEST_F(IconProviderTest, LocalIconsAreCopiedOnlyWhenTheyAreSmallImagesInsideTheDevice)
{
    const fs::path device = root.path();
    writeBytes(device / "Library/Icons/good.png", iconBytes());
    writeBytes(device / "Library/Icons/text.png", "plain text, not an image");
    std::string big = iconBytes();
    // Pads the image to exactly the limit. It is expected to be refused, so a local icon has to be
    // smaller than the limit, not merely equal to it.
    big.resize(ZPIconProvider::kMaximumLocalIconSize, '\0');
    writeBytes(device / "Library/Icons/big.png", big);
    fs::create_directories(device / "Library/Icons/folder.png");
    test::TemporaryFolder outside;
    writeBytes(outside.path() / "secret.png", iconBytes());
    // The link lies inside the device but its target is in another temporary folder, so the row
    // can be refused only by looking at where the link leads.
    fs::create_symlink(outside.path() / "secret.png", device / "Library/Icons/link.png");
    // A link inside the device leads where it would on the device.
    fs::create_symlink("/Library/Icons/good.png", device / "Library/Icons/inside.png");
    // Seven parent steps climb above the device root and then name the outside image by its full
    // path.
    const std::string escape = "file:///../../../../../../.." + (outside.path() / "secret.png").string();
    // The application's state once lay in the device at its device paths: an image there now lies
    // in the state folder, which no package names.
    writeBytes(fs::path(DeviceRoot::supportPath()) / "private.png", iconBytes());
    std::string intoState = std::string("file://") + DeviceRoot::kApplicationSupport + "/private.png";
    // The support path contains a blank, which a URL has to escape. Only the first one is
    // replaced, and the path must have one, since replace() throws when find() comes back empty.
    intoState.replace(intoState.find(' '), 1, "%20");

    const struct {
        std::string url;
        bool accepted;
    } rows[] = {
        { "file:///Library/Icons/good.png", true },
        { "file:///Library/Icons/missing.png", false },
        { "file:///Library/Icons/text.png", false },
        { "file:///Library/Icons/big.png", false },
        { "file:///Library/Icons/folder.png", false },
        { "file:///Library/Icons/link.png", false },
        { "file:///Library/Icons/inside.png", true },
        { escape, false },
        { intoState, false },
    };
    int n = 0;
    // Each row has a package of its own, so a cached result or a remembered failure of one row
    // cannot answer for the next.
    for (const auto& row : rows) {
        std::string identifier = "com.example.local" + std::to_string(n++);
        addPackage(identifier, "Widgets", row.url);
        auto image = ZPIconProvider::packageIconForIdentifier(identifier);
        const std::string cached = ZPIconProvider::iconPathWithKey(row.url);
        if (row.accepted) {
            // The first look-up already returns the cached copy: a local file is copied during the
            // call, with no placeholder in between. That is why no notification is expected at the
            // end, even for the accepted rows.
            EXPECT_EQ(image.origin(), cached) << row.url;
            EXPECT_EQ(readBytes(cached), iconBytes()) << row.url;
        } else {
            EXPECT_EQ(image.origin(), "Categories/Widgets") << row.url;
            EXPECT_FALSE(fs::exists(cached)) << row.url;
        }
    }
    test::runMainLoopFor(0.2);
    EXPECT_EQ(ZPIconProvider::iconFetchQueue().operationCount(), 0u) << "local icons are never queued";
    EXPECT_TRUE(notifications.empty());
}

TEST_F(IconProviderTest, SourceIcons)
{
    serve("/source-icon.png", 200, otherIconBytes());
    // The BigBoss entry below has the same icon address as this one. A single request in the end
    // therefore shows that only one of the two was downloaded.
    addSource("https://repo.example.org/", url("/source-icon.png"));
    addSource("http://plain.example.org/", std::nullopt);
    addSource("http://apt.thebigboss.org/repofiles/cydia/", url("/source-icon.png"));

    // The last two built-in images belong to locations that are not in the store, so those images
    // are chosen by the location alone.
    const struct {
        std::optional<std::string> location;
        const char* image;
    } placeholders[] = {
        { std::nullopt, "ZPCydiaSource.png" },
        { "http://plain.example.org/", "ZPCydiaSource.png" },
        { "http://unknown.example.org/", "ZPCydiaSource.png" },
        { "http://apt.thebigboss.org/repofiles/cydia/", "ZPCydiaSourceBigBoss.jpg" },
        { "https://apt.thebigboss.org/repofiles/cydia/", "ZPCydiaSourceBigBoss.jpg" },
        { "http://apt.kelbrin.com/", "ZPCydiaSourceKelbrin.jpg" },
        { "https://apt.modmyi.com/", "ZPCydiaSourceMMI.jpg" },
        { "https://repo.example.org/", "ZPCydiaSource.png" }, // until its icon arrives
    };
    for (const auto& row : placeholders) {
        auto image = ZPIconProvider::sourceIconForLocation(row.location);
        EXPECT_EQ(image.origin(), row.image) << row.location.value_or("<none>");
        EXPECT_GT(image.width(), 1) << row.image;
    }
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !notifications.empty(); }));
    test::runMainLoopFor(0.1);
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].name, "ZPRSourceInfoIconChangedNotification");
    // The object is the repository's location, not the address of its icon, so an observer can
    // find the row to redraw.
    EXPECT_EQ(notifications[0].object, "https://repo.example.org/");
    EXPECT_TRUE(notifications[0].onMain);
    EXPECT_EQ(hitsOf("/source-icon.png"), 1) << "the BigBoss repository's icon is never downloaded";

    // Both schemes share one cache file.
    addSource("http://repo.example.org/", url("/source-icon.png"));
    // The cache key is the location without its scheme. The file written for the https source
    // therefore answers for the http source added just now, without another download.
    const std::string cached = ZPIconProvider::iconPathWithHash(md5("repo.example.org/"));
    EXPECT_EQ(readBytes(cached), otherIconBytes());
    EXPECT_EQ(ZPIconProvider::sourceIconForLocation("https://repo.example.org/").origin(), cached);
    EXPECT_EQ(ZPIconProvider::sourceIconForLocation("http://repo.example.org/").origin(), cached);

    // Removing through one scheme deletes the file that the other scheme was using too. The
    // repeated call and the empty location only have to return.
    ZPIconProvider::removeSourceIconWithLocation("http://repo.example.org/");
    EXPECT_FALSE(fs::exists(cached));
    ZPIconProvider::removeSourceIconWithLocation("http://repo.example.org/"); // a missing file is no error
    ZPIconProvider::removeSourceIconWithLocation("");
}

TEST(IconProviderKeys, SourceKeysDropBothSchemes)
{
    const struct {
        const char* location;
        const char* key;
    } rows[] = {
        { "https://repo.example.org/", "repo.example.org/" },
        { "http://repo.example.org/", "repo.example.org/" },
        { "repo.example.org/", "repo.example.org/" },
        { "https://mirror/http://repo/", "mirror/repo/" },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPIconProvider::sourceKeyForLocation(row.location), row.key) << row.location;
}

TEST(IconProviderKeys, DefaultIconTableHoldsTheKnownDigests)
{
    // This test registers none of these digests itself, so the provider must know them already.
    // They are compared as lowercase hexadecimal text, the form the stored table is asked in.
    for (const char* digest : { "bafd8f4a0aeedecf2eb872cc3edc5510", "10a273bb79b4283892b811a9d5abaf73", "3990d9194e75f13715b2c721819e4664",
             "1b6963ab7bddd095718eb325f993c3b2", "ca483c64b654038aa78ce1897c7b708e" })
        EXPECT_TRUE(ZPIconProvider::isDefaultIconHash(digest)) << digest;
    EXPECT_FALSE(ZPIconProvider::isDefaultIconHash(md5("")));
}

} // namespace
