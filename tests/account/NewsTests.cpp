// The news list and a message's own screen, opened the way the application opens them (the
// delegate presents the list), on the offscreen platform against a real store file and a
// loopback stand-in of the maker's news service that can answer late, wrongly or too much.

#include "support/app/AppTestSupport.h"
#include "support/app/Pictures.h"
#include "support/CapturedLog.h"
#include "support/DatabaseStore.h"
#include "support/LoopbackServer.h"
#include "support/TemporaryFolder.h"

#include "account/news/NewsCell.h"
#include "account/news/NewsDetailsViewController.h"
#include "account/news/NewsViewController.h"
#include "shell/delegate/ZPDesktopServices.h"
#include "kit/ErrorViewController.h"
#include "shell/ZPTessaline.h"
#include "kit/theme/ZPPaletteManager.h"
#include "browse/FeaturedViewController.h"
#include "platform/Dispatch.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"

#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

using namespace tessaline;

namespace {

struct Answer {
    int status = 200;
    std::string body;
    int delayMilliseconds = 0;
    bool held = false; // until the test lets answers go (releaseHeld)
};

// Runs the real application delegate and its news screens against a scripted loopback service. A
// test queues replies with answerWith, opens the list with openNews or by hand, and reads rows,
// cards and the badge once the fetch has ended. The service answers on its own threads, so the
// reply list and the request count are shared under the mutex, and releaseHeld is atomic. Screens
// change through the main loop, which is why each step waits on a condition before it looks.
class News : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The theme preferences are reset first and the palette is then computed from them; the
        // colour checks compare against that active palette.
        tessaline::test::setThemePreferences({});
        ZPPaletteManager::updatePaletteFromSettings();
        store = tessaline::test::openDatabaseStore(folder.file("default.store"));
        // A fatal failure in SetUp keeps the test body from running, so no test starts without a
        // store.
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
        server.Get("/tessalineapi/news/retrievenews.php", [this](const httplib::Request&, httplib::Response& response) {
            Answer answer;
            {
                std::lock_guard lock(mutex);
                // Replies are used up in order and the last one repeats: with two of them,
                // requests 0, 1 and 2 get the first, the second and the second again.
                const std::size_t index = std::min(requests, answers.size() - 1);
                ++requests;
                answer = answers[index];
            }
            // The lock is already released here and the reply was copied, so a slow answer blocks
            // neither another request nor a test that calls answerWith.
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMilliseconds));
            // A fail-safe for a test that failed before it let the answer go.
            for (int waited = 0; answer.held && !releaseHeld && waited < 60000; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            response.status = answer.status;
            response.set_content(answer.body, "application/json");
        });
        // A plain blue 16 by 9 picture, so that the details screen's image can be recognised by a
        // single pixel.
        server.Get("/banner.png", [](const httplib::Request&, httplib::Response& response) { response.set_content(test::pngOfColour(16, 9, Qt::blue), "image/png"); });
        server.Get("/not-a-picture.png", [](const httplib::Request&, httplib::Response& response) { response.set_content("<html></html>", "image/png"); });
        server.start();
        // The address is in place before the delegate exists, so nothing the delegate starts can
        // see an earlier origin.
        setenv("TESSALINE_SERVICE_ORIGIN", server.origin().c_str(), 1);
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
    }
    void TearDown() override
    {
        // Comes first, so that a handler still waiting on a held reply leaves its loop at once and
        // does not keep the server from stopping.
        releaseHeld = true;
        tessaline::test::endApplication(delegate);
        // The store stays the default until the application has ended, then the global reference
        // is dropped, because the file lies in this test's folder.
        ObjectStore::setDefaultStore(nullptr);
    }

    // Replaces the script and starts counting from zero again, so the next request gets the first
    // new reply. The list must not be empty: the handler computes size() - 1 without a sign, and
    // for zero entries that wraps to a huge index.
    void answerWith(std::vector<Answer> list)
    {
        std::lock_guard lock(mutex);
        answers = std::move(list);
        requests = 0;
    }

    // The list as the delegate presents it (a news notification answered), in a window of
    // `width` points.
    std::shared_ptr<NewsViewController> openNews(double width = 390)
    {
        // Each call builds a new window and root and overwrites the fixture's members, so a test
        // can open the list several times, and the helpers then act on the latest one.
        delegate->window = std::make_shared<ui::Window>(ui::Rect { 0, 0, width, 844 });
        root = std::make_shared<ui::ViewController>();
        delegate->window->setRootViewController(root);
        root->view()->setBackgroundColor(ZPPaletteManager::getActivePalette()->backgroundColor());
        delegate->window->makeKeyAndVisible();
        delegate->showNewsVC();
        // EXPECT and not ASSERT, since the fatal form returns without a value and cannot be used
        // in a function that returns one. The null result below stops the caller instead.
        EXPECT_TRUE(ui::test::runUntil([&] { return root->presentedViewController() != nullptr; }));
        navigation = std::dynamic_pointer_cast<ui::NavigationController>(root->presentedViewController());
        if (!navigation)
            return nullptr;
        auto list = std::dynamic_pointer_cast<NewsViewController>(navigation->topViewController());
        EXPECT_TRUE(list);
        if (list) {
            // Waits for the end of the fetch, successful or not; the refused answers come through
            // here too. A caller may read the rows directly afterwards. A test whose reply is held
            // or slow must not use this helper, because the wait would run out.
            EXPECT_TRUE(ui::test::runUntil([&] { return list->isLoaded(); }));
        }
        return list;
    }

    // Fetches the cell from the table's only section used here, as a NewsCell. The result is null
    // when the table returns no cell or one of another type.
    static std::shared_ptr<NewsCell> row(NewsViewController& list, long index)
    {
        return std::dynamic_pointer_cast<NewsCell>(list.newsTableView()->cellForRowAtIndexPath({ 0, index }));
    }

    // Goes through the window's root view, so the key reaches whatever screen is in front, be it
    // the list, a message or the error card. It needs delegate->window to be set.
    void pressEscape() { ui::test::pressKey(*delegate->window->rootView(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape)); }

    tessaline::test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
    // Guards answers and requests, which the test and the server's threads both use.
    std::mutex mutex;
    // Holds one empty news list from the start, so that the index computed in the handler is valid
    // even when a test queues nothing.
    std::vector<Answer> answers { Answer { 200, "[]", 0 } };
    // Requests received since the last answerWith. It selects the reply, and tests also wait on it
    // to know that a fetch has reached the server.
    std::size_t requests = 0;
    // Atomic because the handlers poll it outside the lock. It lets go of all held replies at once
    // and stays set for the rest of the test.
    std::atomic<bool> releaseHeld = false;
    std::shared_ptr<ZPTessaline> delegate;
    std::shared_ptr<ui::ViewController> root;
    // Set by openNews, or by a test that presents the list itself. It keeps the presented screens
    // alive, so a test that wants the list gone has to reset it.
    std::shared_ptr<ui::NavigationController> navigation;
    // Declared last: it stops, and its handlers end, before anything they use goes.
    tessaline::test::LoopbackServer server;
};

const std::string kThreeItems = R"([
    {"author":"Quorvan","title":"Tessaline 5 is out","banner":"BANNER","content":"A new look, faster refreshes and the news you are reading.","date":"2026-12-01"},
    {"author":"Team","title":"Server maintenance","content":"The directory is offline on Sunday night.","date":"2026-11-20"},
    {"author":"Ann","title":"Welcome","banner":"http://127.0.0.1:9/unreachable.png","content":"Thanks for trying Tessaline.","date":"2026-11-01"}
])";

} // namespace

TEST_F(News, ThreeItemsShowThreeRowsInOrderAndOpeningTheListClearsTheBadge)
{
    std::string body = kThreeItems;
    // The search is case-sensitive, so it passes over the lower-case key and finds the value; 6 is
    // the length of the placeholder.
    body.replace(body.find("BANNER"), 6, server.url("/banner.png"));
    answerWith({ { 200, body } });
    // A count other than zero, without which the check for a cleared badge would prove nothing.
    ZPApplicationBadge::setNumber(3);

    auto list = openNews();
    ASSERT_TRUE(list);
    EXPECT_EQ(ZPApplicationBadge::number(), 0);
    EXPECT_EQ(list->title(), "News");
    EXPECT_TRUE(list->tasksProgressBar()->isHidden());
    EXPECT_FALSE(navigation->isNavigationBarHidden());
    EXPECT_FALSE(list->errorCard());
    auto& table = *list->newsTableView();
    ASSERT_EQ(table.numberOfRowsInSection(0), 3);
    EXPECT_DOUBLE_EQ(list->heightForRowAtIndexPath(table, { 0, 0 }), 134);
    // The cells put a prefix before the author, so "Team" in the answer is expected as "by Team";
    // the other three texts appear unchanged.
    const std::vector<std::vector<std::string>> expected {
        { "Tessaline 5 is out", "by Quorvan", "2026-12-01", "A new look, faster refreshes and the news you are reading." },
        { "Server maintenance", "by Team", "2026-11-20", "The directory is offline on Sunday night." },
        { "Welcome", "by Ann", "2026-11-01", "Thanks for trying Tessaline." },
    };
    auto palette = ZPPaletteManager::getActivePalette();
    for (long index = 0; index < 3; ++index) {
        auto cell = row(*list, index);
        ASSERT_TRUE(cell) << index;
        EXPECT_EQ((std::vector<std::string> { cell->newsTitleLbl()->text(), cell->newsAuthorLbl()->text(), cell->newsDateLbl()->text(),
                      cell->newsContentLbl()->text() }),
            expected[std::size_t(index)])
            << "row " << index;
        EXPECT_EQ(cell->newsTitleLbl()->textColor(), palette->primaryTextColor()) << index;
        EXPECT_EQ(cell->separator()->isHidden(), index == 2) << "only the last row has no divider; row " << index;
    }
    EXPECT_EQ(list->view()->backgroundColor(), palette->backgroundColor());
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "news-list-style0.png"));

    // A click on a row opens the whole message over the list, with its own banner.
    ui::test::tap(*row(*list, 0));
    ASSERT_TRUE(ui::test::runUntil([&] { return list->presentedViewController() != nullptr; }));
    auto details = std::dynamic_pointer_cast<NewsDetailsViewController>(list->presentedViewController());
    ASSERT_TRUE(details);
    EXPECT_EQ(details->titleLbl()->text(), "Tessaline 5 is out");
    EXPECT_EQ(details->authorLbl()->text(), "by Quorvan");
    EXPECT_EQ(details->dateLbl()->text(), "2026-12-01");
    EXPECT_EQ(details->newsContentLbl()->text(), "A new look, faster refreshes and the news you are reading.");
    // The text is there as soon as the screen opens, while the banner is fetched separately, so
    // the picture is checked only after its loading has ended.
    ASSERT_TRUE(ui::test::runUntil([&] { return !details->isLoadingBanner(); }));
    // The pixel lies in the middle of the 16 by 9 picture. Pure blue shows that the item's own
    // banner is in place and not the default one.
    EXPECT_EQ(details->imageView()->image().pixelColor(8, 4), ui::Color::rgb(0, 0, 1));
    // The banner is as wide as the window less 32 points, and its height is that width divided by
    // 1.78: 358 / 1.78 is about 201.12.
    EXPECT_NEAR(details->imageViewHeightConstraint(), (390.0 - 32) / 1.78, 0.01);
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "news-details-style0.png"));

    // Its close item, then Escape on the list's bar: each closes its own screen only.
    ui::test::tap(*details->closeBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return !list->presentedViewController(); }));
    EXPECT_EQ(root->presentedViewController(), navigation) << "the list stays";

    // An unreachable banner, or one that is no picture, shows the default banner; Escape closes.
    for (long index : { 1L, 2L }) {
        ASSERT_TRUE(tessaline::test::clickRow(table, { 0, index }));
        ASSERT_TRUE(ui::test::runUntil([&] { return list->presentedViewController() != nullptr; })) << index;
        auto shown = std::dynamic_pointer_cast<NewsDetailsViewController>(list->presentedViewController());
        ASSERT_TRUE(shown) << index;
        ASSERT_TRUE(ui::test::runUntil([&] { return !shown->isLoadingBanner(); })) << index;
        // Checked first, because two empty pictures could compare equal and let the next check
        // pass with nothing on screen.
        EXPECT_FALSE(NewsDetailsViewController::defaultBanner().isEmpty());
        EXPECT_EQ(shown->imageView()->image(), NewsDetailsViewController::defaultBanner()) << index;
        pressEscape();
        ASSERT_TRUE(ui::test::runUntil([&] { return !list->presentedViewController(); })) << index << " stayed after Escape";
    }
    EXPECT_EQ(root->presentedViewController(), navigation);
    // The list's own close item.
    auto close = navigation->closeBarItem();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->displayTitle(), "Close");
    auto closeButton = tessaline::test::barButton(*navigation, "Close");
    ASSERT_TRUE(closeButton);
    // The tap goes to the button actually drawn in the bar, so the way from the button to the
    // closing is covered as well as the item's title.
    ui::test::tap(*closeButton);
    EXPECT_TRUE(ui::test::runUntil([&] { return !root->presentedViewController(); })) << "the list stayed after its close item";
}

TEST_F(News, AnAnswerWithoutNewsSaysSoInWords)
{
    answerWith({ { 200, "[]" } });
    auto list = openNews();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->newsTableView()->numberOfRowsInSection(0), 0);
    EXPECT_FALSE(list->errorCard());
    // The words a person sees on the screen, wherever they stand in it.
    std::function<bool(const ui::View&)> saysNoNews = [&](const ui::View& view) {
        // A label only counts when it is visible and its text matches exactly. One that exists but
        // is hidden does not, so the screen may keep the label and merely hide it once there is
        // news.
        if (auto label = dynamic_cast<const ui::Label*>(&view); label && label->isVisibleOnScreen() && label->text() == "No News")
            return true;
        // Searches the whole tree depth first and stops at the first hit. The function calls
        // itself by name, which is why it is held in a std::function.
        for (const auto& child : view.subviews())
            if (saysNoNews(*child))
                return true;
        return false;
    };
    EXPECT_TRUE(saysNoNews(*list->view())) << "an empty answer leaves a blank screen";
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "news-list-empty.png"));

    // With news the words go.
    std::string body = kThreeItems;
    body.replace(body.find("BANNER"), 6, server.url("/banner.png"));
    // Restarts the script, so the second opening gets the three items and not the empty list
    // again.
    answerWith({ { 200, body } });
    auto filled = openNews();
    ASSERT_TRUE(filled);
    EXPECT_FALSE(saysNoNews(*filled->view()));
}

TEST_F(News, OnAPhoneWideWindowTheBannerKeepsItsProportion)
{
    answerWith({ { 200, R"([{"author":"A","title":"T","content":"C","date":"D"}])" } });
    // A width of 375 leaves 343 points for the banner, and 343 / 1.78 is about 192.70, the value
    // expected below.
    auto list = openNews(375);
    ASSERT_TRUE(list);
    ASSERT_TRUE(tessaline::test::clickRow(*list->newsTableView(), { 0, 0 }));
    ASSERT_TRUE(ui::test::runUntil([&] { return list->presentedViewController() != nullptr; }));
    auto details = std::dynamic_pointer_cast<NewsDetailsViewController>(list->presentedViewController());
    ASSERT_TRUE(details);
    // The height may settle only after a layout pass, so it is polled first; the check after it
    // then reports the exact difference.
    EXPECT_TRUE(ui::test::runUntil([&] { return std::abs(details->imageViewHeightConstraint() - 192.7) <= 0.05; })) << details->imageViewHeightConstraint();
    EXPECT_NEAR(details->imageViewHeightConstraint(), 192.7, 0.05);
    EXPECT_DOUBLE_EQ(details->imageView()->cornerRadius(), 20);
    // No banner address at all: the default banner.
    ASSERT_TRUE(ui::test::runUntil([&] { return !details->isLoadingBanner(); }));
    EXPECT_EQ(details->imageView()->image(), NewsDetailsViewController::defaultBanner());
}

TEST_F(News, ALateAnswerOfAnEarlierShowingNeitherAddsToNorReplacesTheNewerList)
{
    // The first showing's request is answered last: held until the second showing shows its list.
    answerWith({ { 200, R"([{"title":"Old one"},{"title":"Old two"}])", 0, true },
        { 200, R"([{"title":"New one"},{"title":"New two"},{"title":"New three"}])", 0 } });
    // In place before the first request, so the message about the dropped answer cannot be missed.
    tessaline::test::CapturedLog log;
    delegate->window = std::make_shared<ui::Window>();
    root = std::make_shared<ui::ViewController>();
    delegate->window->setRootViewController(root);
    delegate->window->makeKeyAndVisible();
    // Done by hand and not with openNews, which would wait for a load that cannot end while the
    // first reply is held.
    delegate->showNewsVC();
    ASSERT_TRUE(ui::test::runUntil([&] { return root->presentedViewController() != nullptr; }));
    navigation = std::dynamic_pointer_cast<ui::NavigationController>(root->presentedViewController());
    ASSERT_TRUE(navigation);
    auto list = std::dynamic_pointer_cast<NewsViewController>(navigation->topViewController());
    ASSERT_TRUE(list);
    // The first showing must have taken the first reply before the list is shown again. Otherwise
    // the two requests could swap, and the held reply would go to the newer one.
    ASSERT_TRUE(ui::test::runUntil([&] {
        std::lock_guard lock(mutex);
        return requests == 1;
    }));
    // Shown again (a screen pushed over it and gone) while the first answer is still out.
    navigation->pushViewController(std::make_shared<ui::ViewController>(), false);
    // Coming back into view makes the list fetch again, as the second request below shows, while
    // the first is still being held on the server.
    navigation->popViewControllerAnimated(false);
    ASSERT_TRUE(ui::test::runUntil([&] {
        std::lock_guard lock(mutex);
        return requests == 2;
    }));
    auto& table = *list->newsTableView();
    // The newer answer has three items and the held one two, so the row count alone tells which of
    // them is on screen.
    ASSERT_TRUE(ui::test::runUntil([&] { return list->isLoaded() && table.numberOfRowsInSection(0) == 3; }));
    // Now the first answer comes; the client drops it, and what it handed the screen has reached
    // the main queue before the marker posted after it.
    releaseHeld = true;
    // The log message is the one visible sign that the late answer reached the client. Without
    // waiting for it, the checks below could run too early and pass for nothing.
    ASSERT_TRUE(ui::test::runUntil([&] { return log.count("came after a newer one; it is dropped") == 1; })) << log.text();
    bool drained = false;
    Dispatch::main().async([&] { drained = true; });
    ASSERT_TRUE(ui::test::runUntil([&] { return drained; }));
    // Adding the late items would give 5 rows and replacing the list would give 2; only dropping
    // them leaves 3.
    ASSERT_EQ(table.numberOfRowsInSection(0), 3);
    for (long index = 0; index < 3; ++index)
        EXPECT_EQ(row(*list, index)->newsTitleLbl()->text(), std::vector<std::string>({ "New one", "New two", "New three" })[std::size_t(index)]);
    ASSERT_EQ(ZPNewsRetrieval::instance().news().size(), 3u) << "the client keeps the newer answer too";
    EXPECT_EQ(ZPNewsRetrieval::instance().news()[0].title, "New one");
}

TEST_F(News, HostileAnswersShowAsTextACapOrTheRetrievalErrorCard)
{
    std::string manyItems = "[";
    // The comma goes before each item except the first, so the text is a valid list and only its
    // length is unusual.
    for (int i = 0; i < 5000; ++i)
        manyItems += std::string(i ? "," : "") + R"({"title":"Item )" + std::to_string(i) + R"("})";
    manyItems += "]";
    const std::string hugeTitle = R"([{"title":")" + std::string(1 << 20, 'T') + R"(","content":")" + std::string(1 << 20, 'c') + R"("}])";
    // Just over five million spaces between two brackets: still a valid empty list, so the size
    // alone can be the reason for refusing it. Without a limit it would end like the empty list
    // row, with no card.
    const std::string overSize = "[" + std::string(5 << 20, ' ') + "]";
    const std::string readError = "There was an error during the news retrieval: The news could not be read.";
    // A reply together with what should be seen for it. Either rows is -1 and message applies, or
    // rows is a count and the first row's texts apply.
    struct Row {
        const char* name;
        Answer answer;
        long rows;               // -1: the error card instead
        std::string message;     // the card's message, when one is expected
        std::string firstTitle;  // the first row's title, when rows are expected
        std::string firstAuthor;
    };
    // In the row with wrong types, the number, the string and the null give no row, while both
    // objects do, hence 2. A numeric author is shown as its digits, and a missing one leaves the
    // bare "by ". The long title is cut at the byte limit and gets an ellipsis.
    const std::vector<Row> rows {
        { "not JSON", { 200, "<html>oops</html>" }, -1, readError, "", "" },
        { "an object, not a list", { 200, R"({"news":[]})" }, -1, readError, "", "" },
        { "server error", { 500, "[]" }, -1, readError, "", "" },
        { "empty list", { 200, "[]" }, 0, "", "", "" },
        { "markup and wrong types", { 200, R"([1,"x",null,{"title":"<b>Big</b> <script>alert(1)</script>","author":42,"content":["c"],"date":{"d":1}},
            {"title":{"t":1},"author":null}])" },
            2, "", "<b>Big</b> <script>alert(1)</script>", "by 42" },
        { "five thousand items", { 200, manyItems }, long(ZPNewsRetrieval::kMaximumItems), "", "Item 0", "by " },
        { "a title and a text of a megabyte", { 200, hugeTitle }, 1, "", std::string(ZPNewsRetrieval::kMaximumTitleBytes, 'T') + "\u2026", "by " },
        { "an answer past the size limit", { 200, overSize }, -1, "", "", "" },
    };
    for (const auto& row : rows) {
        answerWith({ row.answer });
        // Set again for each row, since the previous opening brought it back to zero.
        ZPApplicationBadge::setNumber(2);
        auto list = openNews();
        ASSERT_TRUE(list) << row.name;
        EXPECT_EQ(ZPApplicationBadge::number(), 0) << row.name << ": the badge clears even when the fetch fails";
        if (row.rows < 0) {
            // The card is presented after the load has ended, so it needs a wait of its own.
            ASSERT_TRUE(ui::test::runUntil([&] { return list->presentedViewController() != nullptr; })) << row.name;
            auto card = std::dynamic_pointer_cast<ErrorViewController>(list->presentedViewController());
            ASSERT_TRUE(card) << row.name;
            EXPECT_EQ(card->modalPresentationStyle(), ui::ModalPresentationStyle::OverFullScreen) << row.name;
            EXPECT_EQ(card->errorTitle()->text(), "News Retrieval") << row.name;
            if (!row.message.empty()) {
                EXPECT_EQ(card->errorLbl()->text(), row.message) << row.name;
            } else {
                // Looking backwards from position 0 can only match at the very start, so this
                // checks the beginning of the message and leaves the reason after it open.
                EXPECT_EQ(card->errorLbl()->text().rfind("There was an error during the news retrieval: ", 0), 0u) << row.name;
            }
            EXPECT_EQ(card->closeBtn()->currentTitle(), "OK") << row.name;
            EXPECT_EQ(list->newsTableView()->numberOfRowsInSection(0), 0) << row.name;
            // This Escape closes only the card. The list under it stays and is closed by the
            // second Escape at the end of the round.
            pressEscape();
            ASSERT_TRUE(ui::test::runUntil([&] { return !list->presentedViewController(); })) << row.name << ": the card stayed";
        } else {
            EXPECT_FALSE(list->presentedViewController()) << row.name;
            ASSERT_EQ(list->newsTableView()->numberOfRowsInSection(0), row.rows) << row.name;
            if (row.rows > 0) {
                // The loop variable hides the helper of the same name, so it is reached through
                // this.
                auto first = this->row(*list, 0);
                EXPECT_EQ(first->newsTitleLbl()->text(), row.firstTitle) << row.name;
                // The tags must remain plain characters; attributed text would mean that the title
                // had been interpreted as markup.
                EXPECT_FALSE(first->newsTitleLbl()->hasAttributedText()) << row.name;
                EXPECT_EQ(first->newsAuthorLbl()->text(), row.firstAuthor) << row.name;
                // The 3 extra bytes are the ellipsis in UTF-8, which is added after the text has
                // been cut to its limit.
                EXPECT_LE(first->newsContentLbl()->text().size(), ZPNewsRetrieval::kMaximumContentBytes + 3) << row.name;
            }
        }
        pressEscape();
        ASSERT_TRUE(ui::test::runUntil([&] { return !root->presentedViewController(); })) << row.name << ": the list stayed";
    }
}

TEST_F(News, TheFeaturedScreensNewsButtonPushesTheListWithItsBarWhichGoesAgainOnTheWayBack)
{
    answerWith({ { 200, kThreeItems } });
    ZPApplicationBadge::setNumber(1);
    delegate->window = std::make_shared<ui::Window>();
    // Builds the full tab interface, because here the list is pushed inside the featured tab's own
    // navigation and not presented over a bare root.
    delegate->reinitializeApplication();
    auto tabs = std::dynamic_pointer_cast<ui::TabBarController>(delegate->tabController());
    ASSERT_TRUE(tabs);
    tabs->setSelectedIndex(0);
    auto featuredNavigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->selectedViewController());
    ASSERT_TRUE(featuredNavigation);
    auto featured = std::dynamic_pointer_cast<FeaturedViewController>(featuredNavigation->topViewController());
    ASSERT_TRUE(featured);
    // Both conditions are awaited together and then checked one by one, so that a failure names
    // the one that did not hold.
    EXPECT_TRUE(ui::test::runUntil([&] { return featuredNavigation->isNavigationBarHidden() && featured->newsBtn(); }));
    EXPECT_TRUE(featuredNavigation->isNavigationBarHidden());
    ASSERT_TRUE(featured->newsBtn());
    EXPECT_EQ(featured->newsBtn()->currentTitle(), "News");
    EXPECT_FALSE(featured->newsBtn()->isHidden());
    EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "featured-news-button.png"));
    ui::test::tap(*featured->newsBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return featuredNavigation->topViewController() != featured; }));
    auto list = std::dynamic_pointer_cast<NewsViewController>(featuredNavigation->topViewController());
    ASSERT_TRUE(list);
    ASSERT_TRUE(ui::test::runUntil([&] { return list->isLoaded(); }));
    // The bar and the rows arrive independently, so the wait covers both before each is checked.
    EXPECT_TRUE(ui::test::runUntil([&] { return !featuredNavigation->isNavigationBarHidden() && list->newsTableView()->numberOfRowsInSection(0) == 3; }));
    EXPECT_FALSE(featuredNavigation->isNavigationBarHidden()) << "the list shows the bar";
    EXPECT_EQ(list->newsTableView()->numberOfRowsInSection(0), 3);
    EXPECT_EQ(ZPApplicationBadge::number(), 0);
    featuredNavigation->popViewControllerAnimated(false);
    // The featured screen hides the bar and the list shows it in the same navigation controller,
    // so on the way back it has to be hidden again.
    EXPECT_TRUE(ui::test::runUntil([&] { return featuredNavigation->topViewController() == featured && featuredNavigation->isNavigationBarHidden(); }));
    EXPECT_EQ(featuredNavigation->topViewController(), featured);
    EXPECT_TRUE(featuredNavigation->isNavigationBarHidden()) << "back on the featured screen the bar is gone again";
}

TEST_F(News, AServiceThatHangsLeavesTheListClosableAndItsLateAnswerGoesNowhere)
{
    // The reply takes 1.5 seconds: long enough to look at the waiting list after 0.2 seconds and
    // to close it before anything arrives.
    answerWith({ { 200, kThreeItems, 1500 } });
    delegate->window = std::make_shared<ui::Window>();
    root = std::make_shared<ui::ViewController>();
    delegate->window->setRootViewController(root);
    delegate->window->makeKeyAndVisible();
    delegate->showNewsVC();
    ASSERT_TRUE(ui::test::runUntil([&] { return root->presentedViewController() != nullptr; }));
    navigation = std::dynamic_pointer_cast<ui::NavigationController>(root->presentedViewController());
    ASSERT_TRUE(navigation);
    // Held weakly, so the test itself does not keep the list alive. The late answer should find
    // the screen closed and let go.
    std::weak_ptr<NewsViewController> list = std::dynamic_pointer_cast<NewsViewController>(navigation->topViewController());
    ASSERT_TRUE(list.lock());
    ui::test::runFor(0.2);
    EXPECT_FALSE(list.lock()->isLoaded());
    EXPECT_EQ(list.lock()->newsTableView()->numberOfRowsInSection(0), 0);
    pressEscape();
    ASSERT_TRUE(ui::test::runUntil([&] { return !root->presentedViewController(); })) << "the waiting list stayed after Escape";
    // Drops the fixture's own reference to the navigation, which would otherwise keep the list
    // alive after it was closed.
    navigation.reset();
    // Makes sure that the fetch really reached the server; if it had not, there would be no late
    // answer and the checks below would prove nothing.
    ASSERT_TRUE(ui::test::runUntil([&] {
        std::lock_guard lock(mutex);
        return requests == 1;
    }));
    // The answer arrives after the list has gone: nothing is shown anywhere.
    ui::test::runFor(2.0);
    // The run of 2 seconds outlasts the delay of 1.5, so by now the answer has come, and a screen
    // or card that it raised would be presented here.
    EXPECT_FALSE(root->presentedViewController());
    EXPECT_EQ(ZPNewsRetrieval::instance().news().size(), 3u) << "the client still keeps the list for the next showing";
}
