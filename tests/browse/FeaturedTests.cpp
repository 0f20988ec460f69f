// The Featured tab against a seeded store and the maker's service on loopback: the four cards
// list only the packages the store holds, the carousel's pictures are fetched once into the
// banner cache under digest names, the carousel advances by itself through any number of
// banners, and a long press opens its package only when it ends.

#include <atomic>
#include <thread>
#include "support/app/AppTestSupport.h"
#include "support/app/Packages.h"
#include "support/app/Pictures.h"
#include "support/DatabaseStore.h"
#include "support/LoopbackServer.h"
#include "support/TemporaryFolder.h"

#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "browse/BigFeaturedCell.h"
#include "browse/FeaturedPackageViewController.h"
#include "browse/FeaturedViewController.h"
#include "kit/ErrorViewController.h"
#include "kit/containers/RootViewController.h"
#include "kit/theme/ZPAlternateIcon.h"
#include "account/AccountPlistViewController.h"
#include "account/InitViewController.h"
#include "database/model/ZPRSource.h"
#include "framework/ZPPlatform.h"
#include "platform/DeviceProfile.h"
#include "framework/requests/QuorvanRequests.h"
#include "platform/LocalizedBundle.h"
#include "webservices/maker/ZPAccount.h"
#include "webservices/maker/ZPFeaturedPackagesMethods.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "database/icons/ZPIconProvider.h"
#include "kit/cells/GetPackageCell.h"
#include "details/package/PackageDetailsViewController.h"
#include "platform/FileSystem.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

#include <QImage>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>

using namespace tessaline;

namespace {

// Both the seeded source and the packages carry this one location, so every package belongs to a
// source the store knows. Its https scheme and trailing slash come back percent-encoded in the
// share link one test checks.
const char* kSource = "https://a.example/";

// Ties a sample package to the seeded source. The inner call must stay qualified with test::,
// since the bare name would find this function again and recurse without end.
ZPRPackage makePackage(const std::string& identifier, const std::string& name)
{
    ZPRPackage package = test::makePackage(identifier, name);
    package.category = "Tweaks";
    package.sourceLocation = kSource;
    return package;
}

class Featured : public ::testing::Test {
protected:
    // The order matters: preferences, cache and store come before the application that reads them,
    // and the server must be running before its address goes into the environment and into the
    // banner addresses. A failed assertion here skips the test body, but TearDown still runs.
    void SetUp() override
    {
        tessaline::test::resetScreenPreferences();
        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        // With setup done and the current version already welcomed, neither the setup flow nor the
        // release notes come up over the tab. The release notes test overwrites both values to get
        // them back.
        preferences.setValue("setupDone", Value(true));
        preferences.setValue("welcomeScreenVersion", Value(TessalineShortVersionString()));
        // The cache folder is the application's own and not part of the temporary folder, so
        // pictures of an earlier test would still be there and upset both the file counts and the
        // request counts.
        FileSystem::removeAll(FeaturedViewController::bannerCacheFolder());
        store = tessaline::test::openDatabaseStore(folder.file("default.store"));
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
        // The write gives back something that reads as true on failure, hence the ASSERT_FALSE
        // around this and the later writes.
        ASSERT_FALSE(store->write([&](WriteTransaction& write) {
            ZPRSource source;
            source.location = kSource;
            source.name = "Source A";
            write.add(source);
            // These four are all the store holds. The answer also names "missing.pkg" and
            // "nowhere", which are left out here so that the tests can see how unknown packages
            // are treated.
            for (const auto& package : { makePackage("alpha", "Alpha"), makePackage("beta", "Beta"), makePackage("gamma", "Gamma"),
                     makePackage("delta", "Delta") })
                write.add(package);
        }));
        // The body is read from `answer` at each request, so a test may change it at any moment
        // before the request. The lock is needed because handlers run on the server's threads
        // while the test writes from its own.
        server.Get("/tessalineapi/featured/featured.php", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex);
            response.set_content(answer, "application/json");
        });
        // One route serves banners and avatars, steered by words in the path: "huge" goes over the
        // size limit, "slow" delays the answer, "blue" picks the colour, and anything else comes
        // at once in red. The words combine, so "slow-blue.png" is a blue picture after 1.5
        // seconds.
        server.Get(R"(/banner/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            ++bannerRequests;
            if (request.path.find("huge") != std::string::npos) {
                // 1024 bytes above the limit the controller itself declares, so the case keeps its
                // meaning when that limit is changed.
                response.set_content(std::string(FeaturedViewController::kMaximumBannerBytes + 1024, 'x'), "image/png");
                return;
            }
            if (request.path.find("slow") != std::string::npos)
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            response.set_content(test::pngOfColour(32, 32, request.path.find("blue") != std::string::npos ? Qt::blue : Qt::red), "image/png");
        });
        // Waiting gives up the mutex, so the featured route can still answer while an icon is
        // held. The predicate lets a request through at once when nothing is held and sends a
        // spurious wake-up back to waiting.
        server.Get(R"(/icon/(.*))", [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(mutex);
            iconGate.wait(lock, [this] { return !iconsHeld; });
            response.set_content(test::pngOfColour(32, 32, Qt::blue), "image/png");
        });
        server.start();
        // The last argument overwrites an existing value. The variable belongs to the process, so
        // this also replaces the dead address that the service-down test leaves behind.
        setenv("TESSALINE_SERVICE_ORIGIN", server.origin().c_str(), 1);
        // Comes after the start because the banner addresses are built from the running server's
        // own address.
        setBanners(5);
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
    }
    // Icons are released first so that no handler is left waiting when the server stops. The
    // application then ends while the default store is still set, and the store is taken away
    // last.
    void TearDown() override
    {
        releaseIcons();
        tessaline::test::endApplication(delegate);
        ObjectStore::setDefaultStore(nullptr);
    }

    // May be called more than once: the icon test calls it in its body and TearDown calls it
    // again.
    void releaseIcons()
    {
        {
            // The flag changes under the mutex the handlers wait with. Without it a handler could
            // check the flag, miss the notification and then sleep on.
            std::lock_guard lock(mutex);
            iconsHeld = false;
        }
        iconGate.notify_all();
    }

    // `count` banners (the first names a package the store lacks), and cards naming known and
    // unknown packages.
    void setBanners(int count, const std::string& extraTop = "")
    {
        std::string top;
        // With a count of 5 the identifiers run missing.pkg, alpha, beta, alpha, beta. The tests
        // lean on this: item 0 is the banner without a package and item 1 is always "alpha" when
        // there are two or more.
        for (int i = 0; i < count; ++i) {
            if (i)
                top += ",";
            const std::string id = i == 0 ? "missing.pkg" : (i % 2 ? "alpha" : "beta");
            // The number in the path makes each address different, so five banners mean five
            // downloads, while the "/../" makes it look like a path that climbs out of a folder.
            // The tags in the developer's name let a test see that the label shows them as plain
            // text.
            top += R"({"bundle_id":")" + id + R"(","title":"Banner )" + std::to_string(i) + R"(","developer":"Dev <b>One</b>","description":"**Bold**","logo":"x","background":")"
                + server.url("/banner/" + std::to_string(i) + "/../pic.png") + R"(","repo":"http://127.0.0.1:9/repo"})";
        }
        // Appended as it stands, so the extra text must begin with a comma and there must be at
        // least one counted banner before it.
        top += extraTop;
        // Taken only for the assignment, after the text is built. The mutex is not recursive, so a
        // caller must not hold it when calling this.
        std::lock_guard lock(mutex);
        // The lists cover one case each: known packages around an unknown one, entries that are
        // unknown, of the wrong type or empty, a plain good entry, and a value that is no list at
        // all. They should give 3, 0, 1 and 0 rows.
        answer = R"({"featuredTop":[)" + top + R"(],
            "featuredMiddle":[{"bundle_id":"alpha"},{"bundle_id":"nowhere"},{"bundle_id":"gamma"},{"bundle_id":"beta"}],
            "mustHaveTweaks":[{"bundle_id":"nowhere"},{"bundle_id":7},{}],
            "mustHaveThemes":[{"bundle_id":"delta"}],
            "extendApps":"not a list"})";
    }

    // Opens the Featured tab of the current delegate and waits until the carousel has items, which
    // is before the pictures are in. It can return null, so callers assert the result before using
    // it. It also refreshes `tabs` and `navigation`, which a test that restarts the application
    // relies on.
    std::shared_ptr<FeaturedViewController> show()
    {
        tabs = tessaline::test::openTab(*delegate, ZPTabBarController::kFeaturedTab, navigation);
        auto screen = navigation ? std::dynamic_pointer_cast<FeaturedViewController>(navigation->topViewController()) : nullptr;
        EXPECT_TRUE(screen);
        if (screen) {
            EXPECT_TRUE(ui::test::runUntil([&] { return screen->topFeaturedCollectionView()->numberOfItemsInSection(0) > 0; }));
        }
        return screen;
    }

    // The second banner's cell once the carousel is filled: filling it makes its cells anew, and
    // the advance starts only after.
    static std::shared_ptr<BigFeaturedCell> filledBannerCell(FeaturedViewController& screen)
    {
        // The running timer serves as the sign that filling is over. A cell fetched earlier could
        // be one the carousel has since replaced, and a press on it would prove nothing.
        EXPECT_TRUE(ui::test::runUntil([&] { return screen.timerRunning(); }));
        auto cell = std::dynamic_pointer_cast<BigFeaturedCell>(screen.topFeaturedCollectionView()->cellForItemAtIndexPath({ 0, 1 }));
        EXPECT_TRUE(cell);
        return cell;
    }

    // Reads the names from the cells on screen and not from the controller's lists, so it also
    // proves that the rows were made. A row without a package cell gives "<no row>", which keeps
    // the positions in a failed comparison readable.
    static std::vector<std::string> rowNames(FeaturedViewController& screen, FeaturedViewController::Card card)
    {
        std::vector<std::string> names;
        auto table = screen.cardTable(card);
        for (long row = 0; row < table->numberOfRowsInSection(0); ++row) {
            auto cell = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, row }));
            names.push_back(cell ? cell->nameLbl()->text() : "<no row>");
        }
        return names;
    }

    // The finished files of the banner cache (a write in progress is a hidden temporary file).
    static std::vector<std::string> cacheNames()
    {
        std::vector<std::string> names;
        for (const auto& name : FileSystem::contentsOfDirectory(FeaturedViewController::bannerCacheFolder()))
            if (!name.empty() && name[0] != '.')
                names.push_back(name);
        return names;
    }
    static std::size_t cacheFiles() { return cacheNames().size(); }

    // Declared before the store, and members are destroyed in reverse order, so the folder
    // outlives this reference to the store whose file lies in it.
    tessaline::test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
    // Tests put a new application here to act out a second start. The preferences, the banner
    // cache and the store carry over from the old one.
    std::shared_ptr<ZPTessaline> delegate;
    std::shared_ptr<ZPTabBarController> tabs;
    std::shared_ptr<ui::NavigationController> navigation;
    // Guards `answer` and `iconsHeld`, which the test and the server's threads share, and is the
    // mutex `iconGate` waits with.
    std::mutex mutex;
    std::string answer;
    // While held, the package icons the server sends wait.
    std::condition_variable iconGate;
    bool iconsHeld = false;
    // Counts every request under /banner/, the oversized and the avatar ones too. It is atomic
    // because the handlers raise it without taking the mutex.
    std::atomic<int> bannerRequests { 0 };
    // Declared last: it stops, and its handlers end, before anything they use goes.
    tessaline::test::LoopbackServer server;
};

TEST_F(Featured, CardsListOnlyPackagesOfTheStoreAndBannersAreCachedOnce)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    // The card names four packages and "nowhere" is not in the store, so three are left.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->cardIdentifiers(FeaturedViewController::MostDownloaded).size() == 3; }));
    // The rows are made once the banners are in and the page laid out again.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->cardTable(FeaturedViewController::MostDownloaded)->cellForRowAtIndexPath({ 0, 2 }) != nullptr; }));
    // The rows follow the order of the service's list, alpha, gamma, beta, and not the order in
    // which the packages were added to the store.
    EXPECT_EQ(rowNames(*screen, FeaturedViewController::MostDownloaded), (std::vector<std::string> { "Alpha", "Gamma", "Beta" }));
    EXPECT_EQ(rowNames(*screen, FeaturedViewController::MustHaveThemes), (std::vector<std::string> { "Delta" }));
    EXPECT_TRUE(screen->cardIdentifiers(FeaturedViewController::MustHaveTweaks).empty()) << "unknown, mistyped and missing identifiers";
    EXPECT_TRUE(screen->cardIdentifiers(FeaturedViewController::ExtendApps).empty());
    // Frames are only worth reading after a layout pass. A row is 70 high, so three rows make 210,
    // and a card without rows must shrink to 0 and leave no gap.
    screen->view()->layoutIfNeeded();
    EXPECT_EQ(screen->cardTable(FeaturedViewController::MostDownloaded)->frame().height, 3 * 70.0);
    EXPECT_EQ(screen->cardTable(FeaturedViewController::MustHaveTweaks)->frame().height, 0.0);
    EXPECT_EQ(screen->cardTitle(FeaturedViewController::MostDownloaded)->text(), "Most Downloaded");
    EXPECT_TRUE(screen->cardTable(FeaturedViewController::MostDownloaded)->cellForRowAtIndexPath({ 0, 2 }) != nullptr);

    // Five banners; the first names a package the store lacks.
    auto carousel = screen->topFeaturedCollectionView();
    EXPECT_EQ(carousel->numberOfItemsInSection(0), 5);
    auto first = std::dynamic_pointer_cast<BigFeaturedCell>(carousel->cellForItemAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->nameLbl()->text(), "Banner 0");
    // With no package in the store there is no description to show, so the placeholder stays. The
    // second banner takes its text from the store's package and not from the "**Bold**" the
    // service sent.
    EXPECT_EQ(first->descriptionLbl()->text(), "Loading description");
    EXPECT_EQ(first->maintainerSourceLbl()->text(), "Dev <b>One</b> - http://127.0.0.1:9/repo");
    EXPECT_FALSE(first->packageIdentifier());
    auto second = std::dynamic_pointer_cast<BigFeaturedCell>(carousel->cellForItemAtIndexPath({ 0, 1 }));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->descriptionLbl()->text(), "The Alpha package.");
    EXPECT_EQ(second->packageIdentifier(), std::optional<std::string>("alpha"));

    // Each picture arrives once and is stored under the digest of its address, inside the cache.
    ASSERT_TRUE(ui::test::runUntil([&] { return cacheFiles() == 5; })) << cacheFiles();
    for (const auto& name : cacheNames()) {
        // 32 characters of digest and 4 more after them. A fixed length shows that no part of the
        // address, which holds slashes and dots, got into the name.
        EXPECT_EQ(name.size(), 32u + 4u) << name;
        EXPECT_EQ(name.find('/'), std::string::npos);
    }
    // The name is computed from the address exactly as the answer gave it, "/../" included. A
    // tidied form of the same address would give another digest and miss the file.
    EXPECT_TRUE(FileSystem::exists(FileSystem::joinPath(FeaturedViewController::bannerCacheFolder(),
        FeaturedViewController::bannerCacheFileName(server.url("/banner/3/../pic.png")))));
    // The cell is asked for anew on each poll, because the carousel may replace its cells as
    // pictures come in. Red is what the server sends for a path without "blue".
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto cell = std::dynamic_pointer_cast<BigFeaturedCell>(carousel->cellForItemAtIndexPath({ 0, 0 }));
        auto image = cell ? cell->imageView()->image() : ui::Image();
        return !image.isEmpty() && image.pixelColor(1, 1) == ui::Color::rgb(1, 0, 0);
    })) << "each picture shows as it arrives";
    // One request for each of the five addresses. This is the base for the check after the second
    // start, as the counter is not reset in between.
    EXPECT_EQ(bannerRequests.load(), 5);
    EXPECT_TRUE(screen->timerRunning());
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "featured-first-start.png"));

    // A second start reads every picture from the cache.
    delegate->window.reset();
    delegate = std::make_shared<ZPTessaline>();
    ZPTessaline::setSharedTessaline(delegate);
    auto again = show();
    ASSERT_TRUE(again);
    // Five pictures in memory show that loading is finished. The extra half second then gives a
    // needless download time to reach the server and be counted.
    ASSERT_TRUE(ui::test::runUntil([&] { return again->dictionaryOfBackgroundImages().size() == 5; }));
    ui::test::runFor(0.5);
    EXPECT_EQ(bannerRequests.load(), 5);
}

TEST_F(Featured, HostileBannerAddressesNeitherNamePathsNorFillTheCache)
{
    // A picture bigger than any banner, a path-like address and a non-web address.
    setBanners(2, std::string(R"(,{"bundle_id":"alpha","title":"Huge","background":")") + "" + R"(HUGE"})"
                      + R"(,{"bundle_id":"alpha","title":"File","background":"file:///etc/passwd"})"
                      + R"(,{"bundle_id":"alpha","title":"Wrong","background":42,"logo":["x"]})");
    {
        // The oversized picture's address is put in afterwards, over the four letters "HUGE". The
        // search is case-sensitive, so the title "Huge", which stands earlier in the text, is not
        // hit.
        std::lock_guard lock(mutex);
        const auto at = answer.find("HUGE");
        answer.replace(at, 4, server.url("/banner/huge"));
    }
    auto screen = show();
    ASSERT_TRUE(screen);
    // Two ordinary banners and three odd ones: an entry with an unusable background, even a number
    // in place of text, still counts as a banner and just has no picture.
    EXPECT_EQ(screen->topFeaturedCollectionView()->numberOfItemsInSection(0), 5);
    ASSERT_TRUE(ui::test::runUntil([&] { return cacheFiles() == 2; }));
    // The two good pictures may be stored before the others have been dealt with, so the count is
    // taken again after a pause.
    ui::test::runFor(0.5);
    EXPECT_EQ(cacheFiles(), 2u) << "the huge picture is not stored";
    for (const auto& name : cacheNames())
        EXPECT_EQ(name.size(), 36u) << name;
    // Where "/../pic.png" would have ended up, beside the cache folder, if the address had been
    // joined to the folder as a path.
    EXPECT_FALSE(std::filesystem::exists(FeaturedViewController::bannerCacheFolder() + "/../pic.png"));
}

// A service that names hundreds of banners and packages gets its first ones only: every banner
// is a picture downloaded, held in memory and cached on disk, so the rest are neither fetched nor
// kept, and each card lists its first packages.
TEST_F(Featured, AServiceNamingHundredsOfBannersGetsItsFirstOnesOnly)
{
    std::string top;
    // Each entry begins with a comma, as setBanners requires, and has its own address, so a banner
    // fetched beyond the limit would show up in the request count.
    for (int i = 0; i < 300; ++i)
        top += R"(,{"bundle_id":"alpha","title":"Extra","background":")" + server.url("/banner/extra" + std::to_string(i) + ".png") + R"("})";
    setBanners(5, top);
    {
        std::lock_guard lock(mutex);
        std::string middle;
        // Even numbers give alpha and odd ones beta, both in the store, so no entry is dropped as
        // unknown and the limit alone decides the number of rows.
        for (int i = 0; i < 300; ++i)
            middle += std::string(i ? "," : "") + (i % 2 ? R"({"bundle_id":"beta"})" : R"({"bundle_id":"alpha"})");
        const std::string from = R"("featuredMiddle":[)";
        // The 300 entries go in right after the opening bracket, with a comma before the four
        // original ones. The search text must match what setBanners writes character for
        // character.
        answer.replace(answer.find(from), from.size(), from + middle + ",");
    }
    auto screen = show();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->timerRunning(); }));
    EXPECT_EQ(screen->topFeaturedCollectionView()->numberOfItemsInSection(0), long(ZPFeaturedPackagesMethods::kMaximumBanners));
    // Whatever is still under way when the carousel fills: none beyond the first banners is asked for.
    ui::test::runFor(0.5);
    // An upper bound and not an equality, since it is enough here that nothing past the limit is
    // fetched or stored.
    EXPECT_LE(bannerRequests.load(), int(ZPFeaturedPackagesMethods::kMaximumBanners));
    EXPECT_LE(cacheFiles(), ZPFeaturedPackagesMethods::kMaximumBanners);
    // Only two different packages fill all these rows, so an identifier that is repeated in the
    // list gets a row each time.
    EXPECT_EQ(screen->cardTable(FeaturedViewController::Card::MostDownloaded)->numberOfRowsInSection(0),
        long(ZPFeaturedPackagesMethods::kMaximumRowEntries));
}

TEST_F(Featured, TheCarouselAdvancesModuloAnyCountOfTwoOrMore)
{
    // Each case starts on page 0 and feeds every result into the next call. With 5 banners the
    // pages go 0, 1, 2, 3, 4 and then back to 0, and the case ends one step later to show that the
    // wrap goes on.
    struct Case {
        std::size_t count;
        std::vector<std::uint64_t> pages;
    };
    for (const Case& c : { Case { 5, { 1, 2, 3, 4, 0, 1 } }, Case { 6, { 1, 2, 3, 4, 5, 0 } }, Case { 2, { 1, 0, 1 } } }) {
        std::uint64_t page = 0;
        for (auto expected : c.pages) {
            auto next = FeaturedViewController::nextCarouselPage(page, c.count);
            ASSERT_TRUE(next) << c.count;
            EXPECT_EQ(*next, expected) << c.count;
            page = *next;
        }
    }
    // With one banner or none there is nowhere to go, so there is no next page. An empty result
    // also keeps a count of 0 away from the modulo.
    EXPECT_FALSE(FeaturedViewController::nextCarouselPage(0, 1));
    EXPECT_FALSE(FeaturedViewController::nextCarouselPage(0, 0));

    // Six banners on the screen: the timer moves the carousel every 4 s.
    setBanners(6);
    auto screen = show();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->timerRunning(); }));
    EXPECT_EQ(screen->featuredCollectionViewPage(), 0u);
    // Three seconds is less than one interval, so the page must still be the first. The wait after
    // it then sees the timer itself make the first step.
    ui::test::runFor(3.0);
    EXPECT_EQ(screen->featuredCollectionViewPage(), 0u);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->featuredCollectionViewPage() == 1; }));
    for (std::uint64_t expected : { 2u, 3u, 4u, 5u, 0u }) {
        // The remaining steps are called directly, because waiting for five of them at 4 s each
        // would take 20 seconds.
        screen->autoScrollFeaturedCollectionView();
        EXPECT_EQ(screen->featuredCollectionViewPage(), expected);
    }
    // Dragging the carousel hands it to the user.
    screen->scrollViewWillBeginDragging(*screen->topFeaturedCollectionView());
    EXPECT_FALSE(screen->timerRunning());
    EXPECT_FALSE(screen->isScrolling()) << "the carousel is not the page";
}

TEST_F(Featured, ALongPressOpensItsPackageOnlyWhenItEnds)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    auto carousel = screen->topFeaturedCollectionView();
    auto cell = filledBannerCell(*screen);
    ASSERT_TRUE(cell);
    // The number of screens before the press. Comparing against it shows that exactly one was
    // pushed, or none, whatever the tab started with.
    const auto depth = navigation->viewControllers().size();

    // The state is set on the recogniser itself, so the test controls each phase without a real
    // pointer or waiting time. The carousel test further down goes through a real press and
    // release.
    cell->longPress()->setState(ui::GestureState::Began);
    EXPECT_TRUE(cell->isPressed());
    EXPECT_EQ(cell->transformScale(), BigFeaturedCell::kPressedScale);
    EXPECT_FALSE(screen->timerRunning()) << "a press stops the advance";
    cell->longPress()->setState(ui::GestureState::Cancelled);
    EXPECT_FALSE(cell->isPressed());
    EXPECT_EQ(cell->transformScale(), 1.0);
    // Opening a package may take a turn of the event loop, so the loop runs for a moment before
    // the test concludes that nothing opened.
    ui::test::runFor(0.2);
    EXPECT_EQ(navigation->viewControllers().size(), depth) << "a cancelled press opens nothing";

    // The carousel may have refilled its cells meanwhile: press the one it shows now.
    cell = std::dynamic_pointer_cast<BigFeaturedCell>(carousel->cellForItemAtIndexPath({ 0, 1 }));
    ASSERT_TRUE(cell);
    cell->longPress()->setState(ui::GestureState::Began);
    cell->longPress()->setState(ui::GestureState::Ended);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->viewControllers().size() == depth + 1; }));
    auto details = std::dynamic_pointer_cast<PackageDetailsViewController>(navigation->topViewController());
    ASSERT_TRUE(details);
    // Item 1 names "alpha", so the press opened the package of the banner it was made on.
    EXPECT_EQ(details->packageIdentifier(), "alpha");
}

TEST_F(Featured, AClickOnABannerOpensItsPackage)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    auto carousel = screen->topFeaturedCollectionView();
    auto cell = filledBannerCell(*screen);
    ASSERT_TRUE(cell);
    // Brings the second banner to the start of the carousel, so that the tap on its cell lands on
    // a part that is on screen.
    carousel->setContentOffset(carousel->frameForItemAtIndexPath({ 0, 1 }).origin());
    const auto depth = navigation->viewControllers().size();
    ui::test::tap(*cell);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->viewControllers().size() == depth + 1; }));
    auto details = std::dynamic_pointer_cast<PackageDetailsViewController>(navigation->topViewController());
    ASSERT_TRUE(details);
    EXPECT_EQ(details->packageIdentifier(), "alpha");
    // Alt+Left goes back to the featured page.
    ui::test::pressKey(*navigation->view(), ui::KeyPress { ui::KeyPress::Key::Left, 0, false, false, true });
    EXPECT_TRUE(ui::test::runUntil([&] { return navigation->viewControllers().size() == depth; }));
}

TEST_F(Featured, ABannerOfAMissingPackageOffersItsSourceWithoutApprovingPlainHttp)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    // A click on the first banner, whose package the store lacks: a click is a tap, not a
    // long press (whose end opens only a package the store has).
    filledBannerCell(*screen);
    auto cell = std::dynamic_pointer_cast<BigFeaturedCell>(screen->topFeaturedCollectionView()->cellForItemAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(cell);
    EXPECT_FALSE(cell->packageIdentifier());
    ui::test::tap(*cell);
    // A tap must not leave the cell in its shrunken, held state.
    EXPECT_FALSE(cell->isPressed());
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<ui::AlertController>(screen->lastOpenedScreen()) != nullptr; }));
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(screen->lastOpenedScreen());
    EXPECT_EQ(alert->title(), "Add Source");
    // The name comes from the banner's title and the address from its "repo", as the store has
    // nothing on this package.
    EXPECT_EQ(alert->message(), "Before you can install Banner 0, you need to add the http://127.0.0.1:9/repo source. Would you like to add it now");
    ASSERT_EQ(alert->actions().size(), 2u);
    EXPECT_EQ(alert->actions()[0].title, "Add");
    EXPECT_EQ(alert->actions()[1].title, "Cancel");
    ASSERT_TRUE(tessaline::test::clickAlertAction(*alert, "Add"));
    // Gives the addition time to happen if it were going to, so that finding no source afterwards
    // means something.
    ui::test::runFor(0.5);
    // The key is looked up with a trailing slash, the form in which the fixture's own source is
    // stored, although the banner's address has none.
    EXPECT_FALSE(ZPRSource::objectForPrimaryKey(Value(std::string("http://127.0.0.1:9/repo/"))))
        << "plain http waits for the user's approval";
}

// Where a banner's middle stands from the carousel's middle, in the window.
static double offCentre(ui::CollectionView& carousel, long item)
{
    // The item's frame is in content coordinates, so taking off the offset gives its place in the
    // visible part. With x 300, offset 100, item width 200 and a carousel 400 wide: 300 - 100 +
    // 100 - 200 = 100, so the banner stands 100 right of the middle. A negative result means left.
    const ui::Rect shown = carousel.frameInWindow();
    const ui::Rect frame = carousel.frameForItemAtIndexPath({ 0, item });
    return frame.x - carousel.contentOffset().x + frame.width / 2 - shown.width / 2;
}

TEST_F(Featured, TheCarouselCentresEachBannerSnapsAfterTheWheelAndShrinksABannerWhileHeld)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    auto carousel = screen->topFeaturedCollectionView();
    filledBannerCell(*screen);
    // A desktop window, far wider than a banner.
    delegate->window->setFrame({ 0, 0, ui::Window::kDesktopWidth, ui::Window::kDesktopHeight });
    // In a carousel more than twice a banner's width, a banner that merely starts at the left edge
    // is clearly off centre, so the checks below can tell the two layouts apart.
    ASSERT_TRUE(ui::test::runUntil([&] { return carousel->bounds().width > 2 * carousel->frameForItemAtIndexPath({ 0, 0 }).width; }))
        << "the carousel never took the window's width: " << carousel->bounds().width;
    ASSERT_GT(carousel->bounds().width, 2 * carousel->frameForItemAtIndexPath({ 0, 0 }).width);
    EXPECT_NEAR(offCentre(*carousel, 0), 0, 0.5) << "the first banner stands in the middle";
    // Each step of the advance moves the carousel and centres the next banner, the last too.
    for (long expected : { 1, 2, 3, 4, 0 }) {
        // The offset is compared as well as the page number. If the end of the content stopped the
        // carousel early, the number would still rise while nothing moved on screen.
        const double before = carousel->contentOffset().x;
        screen->autoScrollFeaturedCollectionView();
        ASSERT_EQ(long(screen->featuredCollectionViewPage()), expected);
        EXPECT_NE(carousel->contentOffset().x, before) << "step to " << expected << " shows movement";
        EXPECT_NEAR(offCentre(*carousel, expected), 0, 0.5) << expected;
    }

    // A sideways turn of the wheel past half a banner settles on the next banner, centred.
    const double step = carousel->frameForItemAtIndexPath({ 0, 1 }).x - carousel->frameForItemAtIndexPath({ 0, 0 }).x;
    // The loop above ended on banner 0. A turn of 0.7 of a step leaves banner 1 only 0.3 of a step
    // away, so it is the nearer one and the carousel must settle there and not go back.
    ui::test::wheelSideways(*carousel, step * 0.7);
    EXPECT_NEAR(carousel->contentOffset().x, step * 0.7, 1) << "the wheel moves the carousel";
    EXPECT_TRUE(ui::test::runUntil([&] { return std::abs(offCentre(*carousel, 1)) < 0.5; })) << "and it snaps to a banner";
    EXPECT_FALSE(screen->timerRunning()) << "a carousel turned by hand advances no more";
    // Turned up or down over the carousel, the wheel scrolls the page.
    ui::test::wheel(*carousel, 120);
    EXPECT_GT(screen->scrollView()->contentOffset().y, 0) << "the page scrolls under the wheel";
    // Puts the page back at its top, so that the press below falls on the banner where it stood
    // before.
    screen->scrollView()->setContentOffset({ 0, 0 });

    // Held, the banner shows smaller; let go, it opens its package.
    auto cell = std::dynamic_pointer_cast<BigFeaturedCell>(carousel->cellForItemAtIndexPath({ 0, 1 }));
    ASSERT_TRUE(cell);
    // Measured on the cell before the press. While held, the content view inside is what shrinks
    // and the cell's own frame keeps its place, so the middle of the drawn part can be compared
    // with the middle of the cell.
    const double fullWidth = cell->frameInWindow().width;
    const auto depth = navigation->viewControllers().size();
    ui::test::press(*cell);
    // The held state comes only after the press has lasted long enough, so the test waits for it.
    // Letting go sooner would be a tap.
    ASSERT_TRUE(ui::test::runUntil([&] { return cell->isPressed(); }));
    const ui::Rect drawn = cell->contentView()->frameInWindow();
    EXPECT_NEAR(drawn.width, fullWidth * BigFeaturedCell::kPressedScale, 0.5) << "the held banner is drawn smaller";
    EXPECT_NEAR(drawn.x + drawn.width / 2, cell->frameInWindow().x + fullWidth / 2, 0.5) << "about its middle";
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "featured-banner-held.png"));
    ui::test::release(*cell);
    EXPECT_FALSE(cell->isPressed());
    EXPECT_NEAR(cell->contentView()->frameInWindow().width, fullWidth, 0.5);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->viewControllers().size() == depth + 1; }));
    auto details = std::dynamic_pointer_cast<PackageDetailsViewController>(navigation->topViewController());
    ASSERT_TRUE(details);
    EXPECT_EQ(details->packageIdentifier(), "alpha");
}

TEST_F(Featured, ARebuildNoticesAChangedPackageAtTheSameCount)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->cardIdentifiers(FeaturedViewController::MustHaveThemes).size() == 1; }));
    // "delta" goes, "nowhere" comes: the tweaks card gains a row, the themes card loses one.
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        // One package out and one in leaves the store with four, as before. A rebuild that
        // compared only the number of packages would see no change.
        write.remove(ZPRPackage::className(), Value(std::string("delta")));
        write.add(makePackage("nowhere", "Nowhere"));
    }));
    screen->sourceRefreshed();
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->cardIdentifiers(FeaturedViewController::MustHaveTweaks).size() == 1; }));
    EXPECT_TRUE(screen->cardIdentifiers(FeaturedViewController::MustHaveThemes).empty());
    // "nowhere" was second in the service's list all along, so its row now appears between Alpha
    // and Gamma and not at the end.
    EXPECT_EQ(rowNames(*screen, FeaturedViewController::MostDownloaded), (std::vector<std::string> { "Alpha", "Nowhere", "Gamma", "Beta" }));

    // While the user scrolls the rebuild waits for the scrolling to end.
    screen->scrollViewWillBeginDragging(*screen->scrollView());
    EXPECT_TRUE(screen->isScrolling());
    ASSERT_FALSE(store->write([&](WriteTransaction& write) { write.remove(ZPRPackage::className(), Value(std::string("gamma"))); }));
    screen->sourceRefreshed();
    ui::test::runFor(0.3);
    // Gamma is gone from the store but its row is still counted: the refresh asked for during the
    // scroll has been put off, so rows do not vanish under the user's finger.
    EXPECT_EQ(screen->cardIdentifiers(FeaturedViewController::MostDownloaded).size(), 4u);
    // Ends the scroll, and the rebuild that was put off now runs without another call to
    // sourceRefreshed.
    screen->scrollViewDidEndDecelerating(*screen->scrollView());
    EXPECT_TRUE(ui::test::runUntil([&] { return screen->cardIdentifiers(FeaturedViewController::MostDownloaded).size() == 3; }));
}

TEST_F(Featured, ScreenshotsInStylesZeroAndThree)
{
    for (std::uint64_t style : { 0u, 3u }) {
        // The style is set before the new application is made, so the screen is built under it.
        // This restart comes on top of the one SetUp has already started.
        tessaline::test::activateStyleFromSettings(style);
        delegate->window.reset();
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
        auto screen = show();
        ASSERT_TRUE(screen);
        // On the second pass the cache still holds the five files of the first, so there it is the
        // card that has to be waited for.
        ASSERT_TRUE(ui::test::runUntil([&] { return cacheFiles() == 5 && screen->cardIdentifiers(FeaturedViewController::MostDownloaded).size() == 3; }));
        // The colours are waited for first and then checked once more one by one, so that a
        // failure names the colour that differs.
        ASSERT_TRUE(ui::test::runUntil([&] {
            auto palette = ZPPaletteManager::getActivePalette();
            return screen->view()->backgroundColor() == palette->backgroundColor() && screen->navBarFeatured()->textColor() == palette->primaryTextColor();
        })) << style;
        auto palette = ZPPaletteManager::getActivePalette();
        EXPECT_EQ(screen->view()->backgroundColor(), palette->backgroundColor()) << style;
        EXPECT_EQ(screen->navBarFeatured()->textColor(), palette->primaryTextColor()) << style;
        EXPECT_EQ(screen->navBarFeatured()->text(), "Featured");
        // A search that may match only at position 0 is a test for a prefix; what follows the name
        // in the line is left open.
        EXPECT_EQ(screen->navBarPrompt()->text().rfind("Quorvan Tessaline ", 0), 0u);
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "featured-style-" + std::to_string(style) + ".png"));
    }
}

TEST_F(Featured, TheFeaturedPackageScreenShowsTheEntryAndRefusesWhatTheStoreLacks)
{
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        auto spaced = makePackage("spaced", "Snow Day & Co");
        // Installed and updated would by itself offer an update. Held is the flag that takes the
        // offer back, and the button falls back to removing the package.
        spaced.isInstalled = true;
        spaced.isUpdated = true;
        spaced.isHeld = true;
        write.add(spaced);
    }));
    // Hides the fixture's show() within this test. Each call gives the application a fresh window
    // and presents the screen inside a navigation with a close item, so the second call does not
    // build on what the first left open.
    auto show = [&](const std::string& identifier) {
        delegate->window = std::make_shared<ui::Window>();
        delegate->reinitializeApplication();
        auto screen = std::make_shared<FeaturedPackageViewController>();
        ZPFeaturedPackagesTop entry;
        entry.bundle_id = identifier;
        entry.title = "Title <i>x</i>";
        entry.developer = "Dev";
        entry.desc = "Plain **bold** and https://example.org/x <script>alert(1)</script>";
        screen->setPackage(entry);
        screen->setBannerImage(ui::Image::imageWithData(test::pngOfColour(32, 32, Qt::blue)));
        auto navigation = ZPTessaline::closableNavigation(screen);
        delegate->tabController()->presentViewController(navigation, false);
        EXPECT_TRUE(ui::test::runUntil([&] { return navigation->presentingViewController() != nullptr; }));
        // Both are returned because the tests need the screen for its contents and the navigation
        // for its bar and for key presses.
        return std::make_pair(screen, navigation);
    };

    // An update that is held reads "UNINSTALL" for an installed package; the button is 34 wider
    // than its title.
    auto [screen, navigation] = show("spaced");
    EXPECT_EQ(screen->getBtn()->currentTitle(), "UNINSTALL");
    // Measures the title with the button's font, 13 point bold, so the expected width holds with
    // whatever fonts the machine has. The 34 is the space added around the text.
    ui::Label measure;
    measure.setFont(ui::Font::boldSystemFontOfSize(13));
    measure.setText("UNINSTALL");
    EXPECT_DOUBLE_EQ(screen->getBtnWidthConstraint(), measure.sizeThatFits({ 0, 0 }).width + 34);
    EXPECT_EQ(screen->nameLbl()->text(), "Title <i>x</i>");
    // Title and description are treated differently: the title's tags stay visible as plain text,
    // while the description is read as Markdown, so its stars vanish and the script tags are
    // dropped.
    const std::string description = screen->featuredDescriptionLbl()->text();
    EXPECT_NE(description.find("Plain bold and https://example.org/x"), std::string::npos) << description;
    EXPECT_EQ(description.find("<script>"), std::string::npos);
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "featured-package.png"));

    // The share link encodes each value; the sentence keeps the name's spaces.
    // The bar's "Share" (the page shows its own share button only when it has no bar).
    auto share = tessaline::test::barButton(*navigation, "Share");
    ASSERT_TRUE(share);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*share));
    // Name, author and source come from the store's package and not from the banner entry, whose
    // title is different. In the link a space becomes "+", "&" becomes "%26", and the colon and
    // slashes of the address become "%3A" and "%2F", so no value can break into the next
    // parameter.
    EXPECT_EQ(screen->lastSharedText(),
        "Check out the featured package \"Snow Day & Co\" by Ann Maker from the source Source A on Tessaline !\n"
        "(See the package : tessaline://show/shared=Tessaline&name=Snow+Day+%26+Co&bundleid=spaced&repo=https%3A%2F%2Fa.example%2F)");

    // Escape closes it.
    if (auto sheet = navigation->presentedViewController())
        sheet->dismissViewControllerAnimated(false);
    // The share sheet, if one came up, has to be gone by now, since the key is meant for the
    // navigation beneath it.
    ui::test::pressKey(*navigation->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
    EXPECT_TRUE(ui::test::runUntil([&] { return !delegate->tabController()->presentedViewController(); }));

    // A package the store lacks: "GET", and neither get nor share goes through.
    auto [missing, missingNavigation] = show("missing.pkg");
    EXPECT_EQ(missing->getBtn()->currentTitle(), "GET");
    missing->getPackage();
    ASSERT_TRUE(missing->lastErrorCard());
    EXPECT_EQ(missing->lastErrorCard()->titleTxt, "Package not Found");
    // The first card is closed before sharing, so that the second one can be presented and is the
    // one lastErrorCard returns.
    missing->lastErrorCard()->dismissViewControllerAnimated(false);
    missing->share();
    EXPECT_EQ(missing->lastErrorCard()->titleTxt, "Incompatible Package");
    // The refusal happens before any text is put together, so nothing was handed out for a package
    // without a source.
    EXPECT_TRUE(missing->lastSharedText().empty());
    EXPECT_TRUE(missingNavigation->presentingViewController()) << "the screen stays open";
}

// The maker writes a featured text with every Markdown extension: a bare address is a link, a
// struck price is struck, a table keeps its cells apart and a fenced block is code, where the
// description syntax of package pages would show the markers as they stand.
TEST_F(Featured, TheFeaturedPackageTextReadsEveryMarkdownExtension)
{
    delegate->window = std::make_shared<ui::Window>();
    delegate->reinitializeApplication();
    auto screen = std::make_shared<FeaturedPackageViewController>();
    ZPFeaturedPackagesTop entry;
    entry.bundle_id = "alpha";
    entry.title = "Alpha";
    entry.developer = "Dev";
    // Each extension has its own piece: tildes for a struck price, a bare address followed by a
    // full stop, a table with one aligned column, and a fenced block whose "<it>" looks like a
    // tag.
    entry.desc = "Now ~~2.99~~ free at https://example.org/x.\n\n| Key | Value |\n|---|:---:|\n| a | 1 |\n\n```sh\nrun <it>\n```\n";
    screen->setPackage(entry);
    auto navigation = ZPTessaline::closableNavigation(screen);
    delegate->tabController()->presentViewController(navigation, false);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->presentingViewController() != nullptr; }));

    // The tildes, the table's ruler line and the fence with its "sh" are gone, the cells are kept
    // apart by " | ", and "<it>" survives because code is taken literally.
    EXPECT_EQ(screen->featuredDescriptionLbl()->text(), "Now 2.99 free at https://example.org/x.\n\nKey | Value\n\na | 1\n\nrun <it>");
    // What the text view itself shows at the struck price and at the address.
    auto* edit = screen->featuredDescriptionLbl()->widget()->findChild<QTextEdit*>();
    ASSERT_TRUE(edit);
    auto formatAt = [&](const QString& text) {
        // A failed search gives a null cursor, so the check reports which text was missing. On
        // success the cursor stands at the end of the match, and charFormat describes the
        // character just before it.
        QTextCursor cursor = edit->document()->find(text);
        EXPECT_FALSE(cursor.isNull()) << text.toStdString();
        return cursor.charFormat();
    };
    EXPECT_TRUE(formatAt("2.99").fontStrikeOut());
    EXPECT_FALSE(formatAt("free").fontStrikeOut());
    // The full stop that ends the sentence is shown after the address but is not part of the link.
    EXPECT_EQ(formatAt("example.org").anchorHref().toStdString(), "https://example.org/x");
}

// Steps written as a numbered list keep their numbers, counted from the list's own start.
TEST_F(Featured, TheFeaturedPackageTextNumbersTheStepsOfANumberedList)
{
    delegate->window = std::make_shared<ui::Window>();
    delegate->reinitializeApplication();
    auto screen = std::make_shared<FeaturedPackageViewController>();
    ZPFeaturedPackagesTop entry;
    entry.bundle_id = "alpha";
    entry.title = "Alpha";
    entry.developer = "Dev";
    // The nested bullet must not disturb the count, so "Get it" is still 3. The raw HTML lists
    // test the start value: 7 gives 7 and 8, while "-2x" is not a number and the list starts at 1.
    entry.desc = "To set it up:\n\n1. Add the source\n2. Refresh\n   * then wait\n3. Get it\n\n"
                 "<ol start=\"7\"><li>seventh</li><li>eighth</li></ol>\n\n<ol start=\"-2x\"><li>plain</li></ol>\n";
    screen->setPackage(entry);
    auto navigation = ZPTessaline::closableNavigation(screen);
    delegate->tabController()->presentViewController(navigation, false);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->presentingViewController() != nullptr; }));

    EXPECT_EQ(screen->featuredDescriptionLbl()->text(),
        "To set it up:\n\n1. Add the source\n\n2. Refresh\n\n    \u2022 then wait\n\n3. Get it\n\n7. seventh\n\n8. eighth\n\n1. plain");
}

TEST_F(Featured, ReleaseNotesShowOncePerNewerVersionAndNeverBeforeSetup)
{
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    const std::string current = TessalineShortVersionString();
    // Acts out a new start with the preferences as they are at that moment, so each case below
    // sets its stored version first and then calls this. show() also replaces `tabs`, so the later
    // checks look at the new application.
    auto restart = [&] {
        if (delegate)
            delegate->window.reset();
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
        auto screen = show();
        return screen;
    };

    // An upgrade from an older version: the notes, once.
    preferences.setValue("welcomeScreenVersion", Value(std::string("1.0")));
    auto screen = restart();
    ASSERT_TRUE(screen);
    auto notes = std::dynamic_pointer_cast<RootViewController>(screen->releaseNotesScreen());
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->title(), "Release Notes");
    // The current version is stored as soon as the notes are shown and not when they are closed,
    // so the next start finds nothing newer.
    EXPECT_EQ(preferences.stringForKey("welcomeScreenVersion"), current);
    auto presented = std::dynamic_pointer_cast<ui::NavigationController>(tabs->presentedViewController());
    ASSERT_TRUE(presented);
    ui::test::pressKey(*presented->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
    ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));
    // The screen appears again after the notes are closed, as it would on coming back to the tab,
    // and must not bring them up a second time.
    screen->viewDidAppear(false);
    EXPECT_FALSE(tabs->presentedViewController());
    screen = restart();
    EXPECT_FALSE(screen->releaseNotesScreen()) << "a second start shows nothing";

    // A downgrade shows nothing.
    preferences.setValue("welcomeScreenVersion", Value(std::string("99.0")));
    screen = restart();
    EXPECT_FALSE(screen->releaseNotesScreen());
    EXPECT_FALSE(tabs->presentedViewController());

    // Before setup the application's setup flow comes, and no notes follow it.
    preferences.setValue("setupDone", Value(false));
    preferences.setValue("welcomeScreenVersion", Value(std::string("1.0")));
    screen = restart();
    EXPECT_TRUE(delegate->presentSetupIfNeeded());
    EXPECT_TRUE(std::dynamic_pointer_cast<InitViewController>(tabs->presentedViewController()));
    EXPECT_FALSE(screen->releaseNotesScreen());
    // The version is brought up to date although no notes were shown. Otherwise they would come up
    // at the start after setup and tell a new user about changes from a version they never had.
    EXPECT_EQ(preferences.stringForKey("welcomeScreenVersion"), current);
    preferences.setValue("setupDone", Value(true));
}

TEST_F(Featured, TheAccountAvatarShowsWhenItArrivesAndAHugeOneIsRefused)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    EXPECT_FALSE(screen->showsAvatar()) << "no account, the information image";
    EXPECT_FALSE(screen->infoBtn()->image().isEmpty());

    // The screen looks at the account's address each time it is about to appear, so every step
    // here sets an address and then calls viewWillAppear by hand.
    ZPAccount::instance().setAvatarURL(server.url("/banner/huge"));
    screen->viewWillAppear(false);
    ui::test::runFor(1.0);
    EXPECT_FALSE(screen->showsAvatar());

    // A new address while the one before is still on its way: the new one is fetched, and
    // the late answer for the old one does not replace it.
    ZPAccount::instance().setAvatarURL(server.url("/banner/slow-blue.png"));
    screen->viewWillAppear(false);
    ZPAccount::instance().setAvatarURL(server.url("/banner/avatar.png"));
    screen->viewWillAppear(false);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->showsAvatar(); }));
    const auto image = screen->infoBtn()->image();
    EXPECT_EQ(image.pixelColor(1, 1), ui::Color::rgb(1, 0, 0));
    // Longer than the slow answer's 1.5 seconds, so it has arrived by the time the colour is
    // checked again.
    ui::test::runFor(2.0);
    EXPECT_EQ(screen->infoBtn()->image().pixelColor(1, 1), ui::Color::rgb(1, 0, 0)) << "the late answer took the avatar's place";
    EXPECT_EQ(screen->infoBtn()->cornerRadius(), screen->infoBtn()->frame().width / 2);
    // A tap on the avatar opens the account screen with that picture.
    ui::test::tap(*screen->infoBtn());
    auto navigation = screen->navigationController();
    ASSERT_TRUE(navigation);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != screen; }));
    auto account = std::dynamic_pointer_cast<AccountPlistViewController>(navigation->topViewController());
    ASSERT_TRUE(account);
    // The account screen is compared with the picture read before the tap, so it was handed the
    // one already loaded.
    EXPECT_EQ(account->avatarImage(), image);
    navigation->popViewControllerAnimated(false);
    // Another picture: the old one does not stay.
    ZPAccount::instance().setAvatarURL(server.url("/banner/blue.png"));
    screen->viewWillAppear(false);
    EXPECT_TRUE(ui::test::runUntil([&] { return screen->showsAvatar() && screen->infoBtn()->image().pixelColor(1, 1) == ui::Color::rgb(0, 0, 1); }));
    // Without an address the avatar goes at once, with no waiting. The account is one shared
    // object, so this also leaves later tests without an avatar.
    ZPAccount::instance().setAvatarURL(std::nullopt);
    screen->viewWillAppear(false);
    EXPECT_FALSE(screen->showsAvatar());
}

TEST_F(Featured, TheDeviceLineCopiesItsSpecsOnAPress)
{
    auto screen = show();
    ASSERT_TRUE(screen);
    const std::string model = ZPPlatform::deviceModelID();
    const std::string identifier = ZPPlatform::deviceUDID().value_or("");
    // The line names the device the packages are for, with the system its profile gives.
    EXPECT_EQ(screen->deviceSpecs()->text(), model + "; iOS " + DeviceProfile::currentSystemVersion() + " \nUDID: " + identifier);
    // A known value beforehand, so the final check cannot pass on text left from an earlier copy.
    ui::Pasteboard::general().setString("before");
    ui::test::longPress(*screen->deviceSpecs(), 0.4);
    std::shared_ptr<ui::AlertController> sheet;
    // Being presented is not enough: the sheet's view must be loaded too, since the test then taps
    // one of its buttons.
    ASSERT_TRUE(ui::test::runUntil([&] {
        sheet = std::dynamic_pointer_cast<ui::AlertController>(tabs->presentedViewController());
        return sheet && sheet->isViewLoaded();
    }));
    EXPECT_EQ(sheet->title(), "Copy Device Specifications");
    EXPECT_EQ(sheet->preferredStyle(), ui::AlertControllerStyle::ActionSheet);
    std::vector<std::string> titles;
    for (const auto& action : sheet->actions())
        titles.push_back(action.title);
    EXPECT_EQ(titles, (std::vector<std::string> { "Device Model", "Device Identifier", "Device Model & Identifier", "Cancel" }));
    // Counted from 0, this is "Device Model & Identifier", the choice that copies both lines at
    // once.
    ui::test::tap(*sheet->buttonForAction(2));
    ASSERT_TRUE(ui::test::runUntil([&] { return !tabs->presentedViewController(); }));
    EXPECT_EQ(ui::Pasteboard::general().string(), "Device Model: " + model + "\nDevice Identifier: " + identifier);
}

TEST_F(Featured, TheAvatarRingsForNewPackagesOfFollowedDevelopersAndFollowsTheApplicationIcon)
{
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    // Set before the screen opens so that the ring starts out hidden whatever the preference held.
    preferences.setValue("NewPackagesByFollowedDevelopers", Value(false));
    auto screen = show();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->avatarRing()->isHidden());

    // New packages by followed developers: back on the tab, the avatar wears the red ring.
    preferences.setValue("NewPackagesByFollowedDevelopers", Value(true));
    // The change of the preference is picked up on coming back, so the test goes to the second tab
    // and returns, waiting each time until the switch has happened.
    ui::test::tap(*tabs->tabBar()->itemButtons()[1]);
    ASSERT_TRUE(ui::test::runUntil([&] { return tabs->selectedIndex() == 1; }));
    ui::test::tap(*tabs->tabBar()->itemButtons()[0]);
    ASSERT_TRUE(ui::test::runUntil([&] { return tabs->selectedIndex() == 0; }));
    EXPECT_TRUE(ui::test::runUntil([&] { return !screen->avatarRing()->isHidden(); }));
    EXPECT_EQ(screen->avatarRing()->backgroundColor(), ui::Color::rgb(1.0, 0.231, 0.188));
    // A 2-point band around the round avatar.
    const auto ring = screen->avatarRing()->frame();
    const auto avatar = screen->infoBtn()->frame();
    // The ring starts 2 to the left of the avatar and is 4 wider, which leaves 2 on the right as
    // well. A corner radius of half its width makes it a circle like the avatar.
    EXPECT_DOUBLE_EQ(avatar.x - ring.x, 2);
    EXPECT_DOUBLE_EQ(ring.width - avatar.width, 4);
    EXPECT_DOUBLE_EQ(screen->avatarRing()->cornerRadius(), ring.width / 2);
    preferences.setValue("NewPackagesByFollowedDevelopers", Value(false));

    // Signed out the avatar is the application's icon, and follows a change of it.
    const ui::Image primary = screen->infoBtn()->image();
    ASSERT_FALSE(ZPAlternateIcon::setAlternateIconName(std::string("LegacyIcon")));
    const ui::Image legacy = ui::Image::imageWithContentsOfFile(LocalizedBundle::resourcesPath() + "/images/LegacyIcon.png");
    ASSERT_FALSE(legacy.isEmpty());
    // Both pictures must have an image before they are dereferenced. The comparison is by content,
    // so two separately loaded copies of the same file are equal.
    auto samePicture = [](const ui::Image& a, const ui::Image& b) { return a.qimage() && b.qimage() && *a.qimage() == *b.qimage(); };
    // The change is announced through the main queue: wait for it rather than for a set time.
    EXPECT_TRUE(ui::test::runUntil([&] { return samePicture(screen->infoBtn()->image(), legacy); }));
    // An empty name selects the standard icon again, which also undoes the change for the tests
    // that follow.
    ASSERT_FALSE(ZPAlternateIcon::setAlternateIconName(std::nullopt));
    EXPECT_TRUE(ui::test::runUntil([&] { return samePicture(screen->infoBtn()->image(), primary); }));
}

TEST_F(Featured, AnIconThatArrivesShowsInTheCardRowsOfItsPackage)
{
    // The package's icon is on its way: the server holds it until the row has been drawn.
    {
        // Set before the screen opens, so that even the first request for the icon is caught.
        std::lock_guard lock(mutex);
        iconsHeld = true;
    }
    ASSERT_FALSE(store->write([&](WriteTransaction& write) {
        write.update(ZPRPackage::className(), Value("alpha"), { { "iconURL", Value(server.url("/icon/alpha.png")) } });
    }));
    auto screen = show();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->cardTable(FeaturedViewController::MostDownloaded)->numberOfRowsInSection(0) == 3; }));
    auto table = screen->cardTable(FeaturedViewController::MostDownloaded);
    // The test holds on to this one cell from here to the end, so the icon has to reach the row
    // already on screen and not a cell made later.
    auto cell = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(cell);
    ASSERT_EQ(cell->packageIdentifier(), "alpha");
    const auto showsBlue = [&] {
        const auto& image = cell->iconView()->image();
        return !image.isNull() && image.pixelColor(image.qimage()->width() / 2, image.qimage()->height() / 2) == ui::Color::rgb(0, 0, 1);
    };
    // The row shows some picture before its icon is there. Waiting for that proves the later
    // change replaces a picture and does not just fill an empty view.
    ASSERT_TRUE(ui::test::runUntil([&] { return !cell->iconView()->image().isNull(); }));
    EXPECT_FALSE(showsBlue()) << "the icon showed before it was sent";
    // It arrives: the row shows it, without the screen being opened again.
    releaseIcons();
    EXPECT_TRUE(ui::test::runUntil(showsBlue)) << "the row kept the picture it had before the icon arrived";
}

TEST_F(Featured, TheFeaturedPackageScreenPresentedOnItsOwnClosesWithItsCloseButton)
{
    delegate->window = std::make_shared<ui::Window>();
    delegate->reinitializeApplication();
    ASSERT_TRUE(ui::test::runUntil([&] { return delegate->tabController() != nullptr; }));
    auto root = delegate->tabController();
    ASSERT_TRUE(root);
    auto screen = std::make_shared<FeaturedPackageViewController>();
    ZPFeaturedPackagesTop entry;
    entry.bundle_id = "alpha";
    entry.title = "Alpha";
    entry.developer = "Dev";
    screen->setPackage(entry);
    screen->setBannerImage(ui::Image::imageWithData(test::pngOfColour(32, 32, Qt::blue)));
    // Presented directly, without a navigation around it, so there is no bar and the page has to
    // show its own close and share buttons.
    root->presentViewController(screen, false);
    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->closeBtn()->isHidden(); }));
    ASSERT_FALSE(screen->closeBtn()->isHidden()) << "no bar closes it: the screen's own button does";
    EXPECT_EQ(screen->closeBtn()->currentTitle(), "Close");
    EXPECT_FALSE(screen->shareBtn()->isHidden());
    // The button's lower edge is at or above the picture's upper edge.
    EXPECT_LE(screen->closeBtn()->frame().y + screen->closeBtn()->frame().height, screen->imageView()->frame().y)
        << "the button stands above the banner, not over it";
    ui::test::tap(*screen->closeBtn());
    EXPECT_TRUE(ui::test::runUntil([&] { return !root->presentedViewController(); }));

    // Inside a navigation that has its own close item the page adds none.
    auto wrapped = std::make_shared<FeaturedPackageViewController>();
    wrapped->setPackage(entry);
    // The same entry is shown again, this time wrapped, so the bar is the one difference that can
    // hide the two buttons.
    root->presentViewController(ZPTessaline::closableNavigation(wrapped), false);
    ASSERT_TRUE(ui::test::runUntil([&] { return wrapped->closeBtn()->isHidden() && wrapped->shareBtn()->isHidden(); }));
    EXPECT_TRUE(wrapped->closeBtn()->isHidden());
    EXPECT_TRUE(wrapped->shareBtn()->isHidden());
    root->dismissViewControllerAnimated(false);
}

} // namespace

TEST_F(Featured, WithItsServiceDownThePageSaysSoInsteadOfABlankBandAndBareHeadings)
{
    // The lists of an earlier answer in this process would stay up (the last good answer is
    // kept while the service is down), so start from an answer that lists nothing.
    {
        std::lock_guard lock(mutex);
        // An object without any lists. Fetched while the server still answers, it replaces what
        // the shared methods object remembers from earlier tests.
        answer = "{}";
    }
    std::atomic<bool> emptied { false };
    // Called directly and not through the screen, so that the empty answer is in before the
    // address changes. The flag is atomic, so it does not matter which thread the callback runs
    // on.
    ZPFeaturedPackagesMethods::instance().fetchFeaturedPackages("", [&](std::optional<std::string>) { emptied = true; });
    ASSERT_TRUE(ui::test::runUntil([&] { return emptied.load(); }));
    setenv("TESSALINE_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
    // Opened without show(), which expects the carousel to get items and would report a failure
    // here, where there must be none.
    tabs = tessaline::test::openTab(*delegate, ZPTabBarController::kFeaturedTab, navigation);
    auto screen = navigation ? std::dynamic_pointer_cast<FeaturedViewController>(navigation->topViewController()) : nullptr;
    ASSERT_TRUE(screen);
    delegate->window->setFrame({ 0, 0, 1000, 720 });
    // Both conditions are needed: the view has to be on screen and has to carry the final text,
    // since it could be visible earlier with another one.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->emptyMessage()->isVisibleOnScreen()
        && screen->emptyMessage()->text() == "There are no featured packages to show."; }));
    EXPECT_FALSE(screen->topFeaturedCollectionView()->isVisibleOnScreen()) << "no blank band where the banners go";
    // All four headings must be hidden, not just those of some cards, because with no lists every
    // card is empty.
    for (auto card : { FeaturedViewController::MostDownloaded, FeaturedViewController::MustHaveTweaks, FeaturedViewController::MustHaveThemes,
             FeaturedViewController::ExtendApps })
        EXPECT_FALSE(screen->cardTitle(card)->isVisibleOnScreen()) << screen->cardTitle(card)->text();
    const ui::Rect message = screen->emptyMessage()->frameInWindow();
    // The window was set to a height of 720, so the message's lower edge must lie above that for
    // it to be seen without scrolling.
    EXPECT_LT(message.maxY(), 720.0) << "the message shows in the window";
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "featured-service-down.png"));
}
