// The maker's online directory of repositories, opened from "Browse Repositories" of the
// categories tab, on the offscreen platform against a real store and a loopback stand-in of the
// directory service and of the repositories' icons.

#include "engine/sources/SourcesFixture.h"
#include "support/app/AppTestSupport.h"
#include "support/app/Pictures.h"

#include "kit/ErrorViewController.h"
#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "browse/CategoriesTableViewController.h"
#include "kit/cells/SearchCell.h"
#include "browse/SearchedRepoViewController.h"
#include "database/packages/ZPRPackages.h"
#include "manage/OnlineRepositoriesViewController.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"

#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

using namespace tessaline;

namespace {

std::string entry(const std::string& name, const std::string& url, const std::string& icon, const std::string& description = "Packages.",
    const std::string& extra = R"("maintainer":"Ann","category":"Tweaks")")
{
    return R"({"name":")" + name + R"(","url":")" + url + R"(","icon":")" + icon + R"(","description":")" + description + R"(",)" + extra + "}";
}

class RepositoryDirectory : public tessaline::test::SourcesTest {
protected:
    void SetUp() override
    {
        tessaline::test::SourcesTest::SetUp();
        if (HasFatalFailure())
            return;
        tessaline::test::setThemePreferences({});
        ZPPaletteManager::updatePaletteFromSettings();
        server.Get("/tessalineapi/reposearch/repolist.php", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            keys.push_back(request.get_param_value("key"));
            response.status = status;
            response.set_content(body, "application/json");
        });
        server.Get(R"(/icons/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string name = request.matches[1];
            {
                std::lock_guard lock(mutex);
                ++iconRequests[name];
            }
            if (name == "blue.png")
                response.set_content(test::pngOfColour(8, 8, Qt::blue), "image/png");
            else if (name == "huge.png")
                response.set_content(std::string(3 << 20, 'x'), "image/png");
            else
                response.set_content("<html>no picture</html>", "image/png");
        });
        server.start();
        setenv("TESSALINE_SERVICE_ORIGIN", server.origin().c_str(), 1);
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
    }
    void TearDown() override
    {
        tessaline::test::endApplication(delegate);
        tessaline::test::SourcesTest::TearDown();
    }

    void answer(int code, std::string text)
    {
        std::lock_guard lock(mutex);
        status = code;
        body = std::move(text);
    }
    int iconRequestsFor(const std::string& name)
    {
        std::lock_guard lock(mutex);
        return iconRequests[name];
    }

    // The directory as a person reaches it: the categories tab, then "Browse Repositories".
    std::shared_ptr<OnlineRepositoriesViewController> openDirectory()
    {
        tabs = tessaline::test::openTab(*delegate, ZPTabBarController::kCategoriesTab, navigation);
        auto categories = navigation ? std::dynamic_pointer_cast<CategoriesTableViewController>(navigation->topViewController()) : nullptr;
        EXPECT_TRUE(categories);
        if (!categories)
            return nullptr;
        ZPRPackages::sharedPackages().rebuildPackagesCategoriesCache();
        EXPECT_TRUE(ui::test::runUntil([&] { return categories->defaultCategoriesTableView()->numberOfRowsInSection(0) >= 5; }));
        const auto clicked = tessaline::test::clickRow(*categories->defaultCategoriesTableView(), { 0, 4 });
        EXPECT_TRUE(clicked);
        if (!clicked)
            return nullptr;
        EXPECT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != categories; }));
        auto directory = std::dynamic_pointer_cast<OnlineRepositoriesViewController>(navigation->topViewController());
        EXPECT_TRUE(directory) << "Browse Repositories opens the directory";
        if (directory) {
            EXPECT_TRUE(ui::test::runUntil([&] { return directory->isLoaded() && directory->view()->isVisibleOnScreen(); }, 120));
        }
        return directory;
    }

    static std::shared_ptr<SearchCell> row(OnlineRepositoriesViewController& screen, long index)
    {
        return std::dynamic_pointer_cast<SearchCell>(screen.repositoriesTableView()->cellForRowAtIndexPath({ 0, index }));
    }

    std::mutex mutex;
    int status = 200;
    std::string body = "[]";
    std::vector<std::string> keys;
    std::map<std::string, int> iconRequests;
    std::shared_ptr<ZPTessaline> delegate;
    std::shared_ptr<ZPTabBarController> tabs;
    std::shared_ptr<ui::NavigationController> navigation;
    // Declared last: it stops, and its handlers end, before anything they use goes.
    tessaline::test::LoopbackServer server;
};

} // namespace

TEST_F(RepositoryDirectory, EachRepositoryShowsOnceAsTextWithItsIconFetchedOncePerName)
{
    const std::string blue = server.url("/icons/blue.png");
    const std::string notPicture = server.url("/icons/not-a-picture.png");
    answer(200, "[" + entry("Snow Repo", "https://snow.example/", blue, "Winter tweaks.") + ","
            + entry("Snow Repo", "https://snow.example/", blue, "The same entry again.") + ","
            + entry("<b>Bold</b> Repo", "https://bold.example/", notPicture, std::string(3000, 'd')) + ","
            + entry("Long Repo", "https://long.example/", "", "A repository whose description runs on well past the width of one row, so that a second line is needed to read it") + ","
            + entry("Snow Repo", "https://snow-mirror.example/", server.url("/icons/other.png"), "A mirror with the same name.") + ","
            + entry("No Category", "https://nocat.example/", blue, "Dropped.", R"("maintainer":"Ann")") + ","
            + entry("Doubtful", "https://doubt.example/", blue, "Dropped.", R"("maintainer":"??","category":"Tweaks")") + ","
            + entry("Local", "file:///etc/", blue) + R"(,42,"text",{"name":""}])");
    auto directory = openDirectory();
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->title(), "Browse Repositories");
    ASSERT_EQ(directory->navigationItem().rightBarButtonItems.size(), 1u);
    EXPECT_EQ(directory->navigationItem().rightBarButtonItems[0]->title, "Search");
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(keys.empty());
        EXPECT_EQ(keys.back(), "Pelandrix");
    }
    auto& table = *directory->repositoriesTableView();
    ASSERT_EQ(table.numberOfRowsInSection(0), 4) << "one row per usable, distinct repository";
    EXPECT_DOUBLE_EQ(directory->heightForRowAtIndexPath(table, { 0, 0 }), 56);
    const std::vector<std::string> names { "Snow Repo", "<b>Bold</b> Repo", "Long Repo", "Snow Repo" };
    auto palette = ZPPaletteManager::getActivePalette();
    for (long index = 0; index < 4; ++index) {
        auto cell = row(*directory, index);
        ASSERT_TRUE(cell) << index;
        EXPECT_EQ(cell->nameLbl()->text(), names[std::size_t(index)]) << index;
        EXPECT_FALSE(cell->nameLbl()->hasAttributedText()) << "markup in a name is text; row " << index;
        EXPECT_EQ(cell->nameLbl()->textColor(), palette->primaryTextColor()) << index;
        EXPECT_EQ(cell->subinfoLbl()->numberOfLines(), 2) << index;
        EXPECT_TRUE(cell->followBtn()->isHidden()) << index;
        EXPECT_EQ(cell->accessoryType(), ui::TableViewCellAccessory::DisclosureIndicator) << index;
        EXPECT_EQ(cell->separator()->isHidden(), index == 3) << "only the last row has no divider; row " << index;
        EXPECT_DOUBLE_EQ(cell->iconView()->cornerRadius(), 8.948) << index;
    }
    EXPECT_EQ(row(*directory, 0)->subinfoLbl()->text(), "Winter tweaks.");
    EXPECT_LE(row(*directory, 1)->subinfoLbl()->text().size(), 1024u + 3) << "a description of kilobytes is cut";
    {
        auto longRow = row(*directory, 2);
        longRow->setFrame({ 0, 0, 390, 56 });
        longRow->layoutSubviews();
        EXPECT_GT(longRow->subinfoLbl()->frame().height, 25) << "a long description shows on two lines";
        EXPECT_LE(longRow->subinfoLbl()->frame().y + longRow->subinfoLbl()->frame().height, 56) << "within the row";
        EXPECT_GE(longRow->subinfoLbl()->frame().height, longRow->subinfoLbl()->sizeThatFits({ longRow->subinfoLbl()->frame().width, 1e6 }).height)
            << "the second line is cut off at its descenders";
        EXPECT_GE(longRow->nameLbl()->frame().height, longRow->nameLbl()->sizeThatFits({ 0, 0 }).height) << "the name is cut";
        EXPECT_LE(longRow->nameLbl()->frame().maxY(), longRow->subinfoLbl()->frame().y);
    }

    // Icons arrive; two entries of one name share the first one's icon, and a body that is no
    // picture gives the application's artwork, never asked for again.
    ASSERT_TRUE(ui::test::runUntil([&] { return directory->repositoriesIconsDictionary().size() == 3; }));
    EXPECT_TRUE(ui::test::runUntil([&] {
        auto first = row(*directory, 0), last = row(*directory, 3);
        return first && last && first->iconView()->image().pixelColor(4, 4) == ui::Color::rgb(0, 0, 1)
            && last->iconView()->image() == first->iconView()->image();
    })) << "the rows never showed the icons that arrived";
    EXPECT_EQ(row(*directory, 0)->iconView()->image().pixelColor(4, 4), ui::Color::rgb(0, 0, 1));
    EXPECT_EQ(row(*directory, 3)->iconView()->image(), row(*directory, 0)->iconView()->image());
    EXPECT_EQ(row(*directory, 2)->iconView()->image(), SearchCell::placeholderImage()) << "no icon address";
    EXPECT_EQ(row(*directory, 1)->iconView()->image(), SearchCell::placeholderImage());
    table.reloadData();
    for (long index = 0; index < 4; ++index)
        row(*directory, index);
    ui::test::runFor(0.2); // no icon is to be asked for again: a moment for a wrong request to be made
    EXPECT_EQ(iconRequestsFor("blue.png"), 1);
    EXPECT_EQ(iconRequestsFor("not-a-picture.png"), 1);
    EXPECT_EQ(iconRequestsFor("other.png"), 0) << "the name already had its icon";
    EXPECT_EQ(directory->iconFetchCount(), 2u);
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "repository-directory-style0.png"));

    // The bar button goes to the search tab.
    auto search = navigation->navigationBar()->rightButtons();
    ASSERT_FALSE(search.empty());
    ui::test::tap(*search.front());
    EXPECT_TRUE(ui::test::runUntil([&] { return tabs->selectedIndex() == ZPTabBarController::kSearchTab; }));
}

TEST_F(RepositoryDirectory, ARowOpensTheRepositoryPageWhichRefusesAnExistingSource)
{
    addStoredSource("https://added.example/");
    const std::string blue = server.url("/icons/blue.png");
    answer(200, "[" + entry("Added Repo", "https://added.example/", blue, "Already a source.") + "]");
    auto directory = openDirectory();
    ASSERT_TRUE(directory);
    ASSERT_EQ(directory->repositoriesTableView()->numberOfRowsInSection(0), 1);
    ASSERT_TRUE(ui::test::runUntil([&] { return directory->repositoriesIconsDictionary().size() == 1; }));
    auto row = directory->repositoriesTableView()->cellForRowAtIndexPath({ 0, 0 });
    ASSERT_TRUE(row);
    ui::test::tap(*row);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != directory; }));
    auto page = std::dynamic_pointer_cast<SearchedRepoViewController>(navigation->topViewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page, directory->searchedRepoViewController());
    EXPECT_EQ(page->nameLbl()->text(), "Added Repo");
    EXPECT_EQ(page->icon()->image().pixelColor(4, 4), ui::Color::rgb(0, 0, 1)) << "the directory hands its icon over";
    auto add = page->addSourceTableView()->cellForRowAtIndexPath({ 0, 0 });
    ASSERT_TRUE(add);
    ui::test::tap(*add);
    ASSERT_TRUE(ui::test::runUntil([&] { return page->presentedViewController() != nullptr; }));
    auto card = std::dynamic_pointer_cast<ErrorViewController>(page->presentedViewController());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->errorTitle()->text(), "Source Error");
    EXPECT_EQ(card->errorLbl()->text(), "This source is already added to Tessaline.");
    ui::test::pressKey(*delegate->window->rootView(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
    EXPECT_TRUE(ui::test::runUntil([&] { return !page->presentedViewController(); }));
    waitForPipeline();
    EXPECT_EQ(storedLocations(), (std::vector<std::string> { "https://added.example/" })) << "no source is added";
}

TEST_F(RepositoryDirectory, AnUnreadableAnswerShowsWhatTheClientHeldAndAHugeOneIsCut)
{
    // The list read at launch.
    answer(200, "[" + entry("Launch Repo", "https://launch.example/", "") + "]");
    std::atomic<bool> read { false };
    ZPSearchRepositories::instance().listOnlineRepositoriesWithCompletionHandler([&](std::optional<std::string>) { read = true; });
    ASSERT_TRUE(ui::test::runUntil([&] { return read.load(); }));

    for (const auto& [code, text] : std::vector<std::pair<int, std::string>> { { 200, "<html>down</html>" }, { 500, "[]" }, { 200, R"({"a":1})" } }) {
        answer(code, text);
        auto directory = openDirectory();
        ASSERT_TRUE(directory) << text;
        ASSERT_EQ(directory->repositoriesTableView()->numberOfRowsInSection(0), 1) << text;
        EXPECT_EQ(row(*directory, 0)->nameLbl()->text(), "Launch Repo") << text;
        // No icon address: the artwork at once, and nothing is asked.
        EXPECT_EQ(row(*directory, 0)->iconView()->image(), SearchCell::placeholderImage()) << text;
    }

    // More entries than a person scrolls through: the list stops at its cap.
    std::string many = "[";
    const std::size_t count = ZPSearchRepositories::kMaximumEntries + 500;
    for (std::size_t i = 0; i < count; ++i)
        many += (i ? "," : "") + entry("Repo " + std::to_string(i), "https://r" + std::to_string(i) + ".example/", "");
    many += "]";
    answer(200, many);
    auto directory = openDirectory();
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->repositoriesTableView()->numberOfRowsInSection(0), long(ZPSearchRepositories::kMaximumEntries));
    EXPECT_EQ(row(*directory, 0)->nameLbl()->text(), "Repo 0");
}
