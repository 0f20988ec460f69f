// The page of a repository found in the maker's directory, on the offscreen platform against a
// real store: what it shows, its icon fetched from a loopback server without holding the page
// back, and "Add this source" adding through the source manager or refusing an existing source.

#include "engine/sources/SourcesFixture.h"
#include "support/app/AppTestSupport.h"
#include "support/app/Pictures.h"

#include "kit/ErrorViewController.h"
#include "shell/ZPTessaline.h"
#include "kit/theme/ZPPaletteManager.h"
#include "kit/cells/SearchCell.h"
#include "browse/SearchedRepoViewController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Gesture.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <QImage>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tessaline;

namespace {

// The name carries markup on purpose, so that a page which took it for rich text would show
// something other than these exact characters. The icon address stays apart from any picture
// already held, which show() hands over separately.
ZPSearchedRepo makeRepo(const std::string& url, const std::string& icon = "")
{
    ZPSearchedRepo repository;
    repository.name = "Snow <b>Source</b>";
    repository.desc = "Packages for snowy days.";
    repository.maintainer = "Ann Maker";
    repository.url = url;
    repository.icon = icon;
    return repository;
}

class SearchedRepo : public tessaline::test::SourcesTest {
protected:
    void SetUp() override
    {
        tessaline::test::SourcesTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so it has to be
        // looked for here; going on would build the application on a half-made fixture.
        if (HasFatalFailure())
            return;
        // Preferences are cleared before the palette is read from them, so a style chosen by an
        // earlier test does not colour this one.
        tessaline::test::setThemePreferences({});
        ZPPaletteManager::updatePaletteFromSettings();
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
        addStoredSource("https://added.example/");
    }
    void TearDown() override
    {
        // The reverse of SetUp: the application object is ended while what the base fixture set up
        // still stands, and only then does the base take that down.
        tessaline::test::endApplication(delegate);
        tessaline::test::SourcesTest::TearDown();
    }

    // Puts a fresh page on screen and returns it once it is the top one. The entry and the icon
    // are set before the push, so the page has both when its view appears. Each call replaces the
    // window and the navigation controller, so a test can call it repeatedly and begin each time
    // with a stack of two. The wait uses EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    std::shared_ptr<SearchedRepoViewController> show(const ZPSearchedRepo& repository, std::optional<ui::Image> icon = std::nullopt)
    {
        auto page = std::make_shared<SearchedRepoViewController>();
        page->setSearchedRepo(repository);
        page->setRepoIcon(icon);
        // Beneath a first screen, as when opened from the search tab, so that it can go back.
        navigation = ui::NavigationController::withRoot(std::make_shared<ui::ViewController>());
        delegate->window = std::make_shared<ui::Window>();
        delegate->window->setRootViewController(navigation);
        delegate->window->makeKeyAndVisible();
        navigation->pushViewController(page, false);
        EXPECT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() == page; }));
        return page;
    }

    std::shared_ptr<ui::TableViewCell> addRow(SearchedRepoViewController& page) { return page.addSourceTableView()->cellForRowAtIndexPath({ 0, 0 }); }

    std::shared_ptr<ZPTessaline> delegate;
    // Belongs to the latest show(); after a second call it no longer refers to the first page's
    // stack.
    std::shared_ptr<ui::NavigationController> navigation;
};

} // namespace

TEST_F(SearchedRepo, ThePageShowsTheEntryAsTextAndTheAddRow)
{
    auto page = show(makeRepo("https://snow.example/"));
    auto palette = ZPPaletteManager::getActivePalette();
    EXPECT_EQ(page->title(), "Source Page");
    EXPECT_TRUE(page->tasksProgressBar()->isHidden());
    EXPECT_EQ(page->nameLbl()->text(), "Snow <b>Source</b>") << "markup in a name is text";
    // Equal text alone would not rule out styled text, so the label must also hold no attributed
    // string.
    EXPECT_FALSE(page->nameLbl()->hasAttributedText());
    EXPECT_EQ(page->descriptionLbl()->text(), "Packages for snowy days.");
    EXPECT_EQ(page->sourceMaintainerLbl()->text(), "Ann Maker");
    EXPECT_EQ(page->sourceURLLbl()->text(), "https://snow.example/");
    EXPECT_EQ(page->nameLbl()->textColor(), palette->primaryTextColor());
    EXPECT_EQ(page->view()->backgroundColor(), palette->backgroundColor());
    // No icon address and none handed over: the placeholder, and nothing is fetched.
    EXPECT_EQ(page->icon()->image(), SearchCell::placeholderImage());
    EXPECT_FALSE(page->isLoadingIcon());
    EXPECT_DOUBLE_EQ(page->icon()->cornerRadius(), 20.133);

    ASSERT_EQ(page->addSourceTableView()->numberOfRowsInSection(0), 1);
    auto row = addRow(*page);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->textLabel()->text(), "Add this source");
    EXPECT_EQ(row->textLabel()->textColor(), ui::Color::rgb(0, 0.67, 0.88));
    EXPECT_EQ(row->backgroundColor(), palette->cellBackgroundColor());
    EXPECT_DOUBLE_EQ(page->addSourceTableView()->frame().height, 44);

    // An icon the opening screen holds is shown as it is.
    const auto held = ui::Image::imageWithData(test::pngOfColour(8, 8, Qt::red));
    // The entry names an address as well, which shows that a picture handed over wins: the page
    // displays it and starts no load.
    auto withIcon = show(makeRepo("https://snow.example/", "http://127.0.0.1:9/never.png"), held);
    EXPECT_EQ(withIcon->icon()->image(), held);
    EXPECT_FALSE(withIcon->isLoadingIcon());
}

TEST_F(SearchedRepo, TheIconArrivesAfterThePageIsShownAndABadOneKeepsThePlaceholder)
{
    // Atomic because the request handler reads it on a server thread while the test sets it from
    // its own.
    std::atomic<bool> release { false };
    const std::string blue = test::pngOfColour(8, 8, Qt::blue);
    // After what its handlers use: it stops, and they end, before that goes.
    tessaline::test::LoopbackServer server;
    // The wait is bounded at 6000 rounds of 10 ms, about 60 seconds, so a test that fails before
    // setting the flag does not leave the handler waiting for good.
    server.Get("/slow.png", [&](const httplib::Request&, httplib::Response& response) {
        // Held until the test has looked at the page.
        for (int i = 0; i < 6000 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        response.set_content(blue, "image/png");
    });
    server.Get("/garbage.png", [](const httplib::Request&, httplib::Response& response) { response.set_content("<html>not a picture</html>", "image/png"); });
    // 3 * 1024 * 1024 is 3,145,728 bytes of the letter x, labelled as a PNG: the body is very long
    // as well as undecodable.
    server.Get("/huge.png", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(3 * 1024 * 1024, 'x'), "image/png");
    });
    server.start();

    auto page = show(makeRepo("https://snow.example/", server.url("/slow.png")));
    EXPECT_TRUE(page->isLoadingIcon()) << "the page is on screen while its icon is still on its way";
    EXPECT_EQ(page->icon()->image(), SearchCell::placeholderImage());
    EXPECT_EQ(page->nameLbl()->text(), "Snow <b>Source</b>");
    // Set only after the checks above; releasing the answer earlier would let the icon arrive
    // before the loading state had been seen.
    release = true;
    ASSERT_TRUE(ui::test::runUntil([&] { return !page->isLoadingIcon(); }));
    // The point (4, 4) lies well inside the 8 x 8 picture, and colour components run from 0 to 1,
    // so Qt::blue reads as (0, 0, 1).
    EXPECT_EQ(page->icon()->image().pixelColor(4, 4), ui::Color::rgb(0, 0, 1));

    // No handler is registered for /missing.png, so that request fails at the HTTP level, while
    // the other two succeed with a body that is no picture.
    for (const char* path : { "/garbage.png", "/huge.png", "/missing.png" }) {
        auto bad = show(makeRepo("https://snow.example/", server.url(path)));
        // The end of loading must come first: the placeholder is on screen during the load too, so
        // comparing earlier would pass without showing how the bad answer was treated.
        ASSERT_TRUE(ui::test::runUntil([&] { return !bad->isLoadingIcon(); })) << path;
        EXPECT_EQ(bad->icon()->image(), SearchCell::placeholderImage()) << path;
    }
}

TEST_F(SearchedRepo, AnExistingSourceIsRefusedWithTheSourceErrorCard)
{
    // The stored location, the same without its final slash, and under the other scheme.
    for (const char* url : { "https://added.example/", "https://added.example", "http://added.example/" }) {
        auto page = show(makeRepo(url));
        // The page already knows the answer before the tap, yet the row still reacts: the tap
        // brings up the error card instead of doing nothing.
        EXPECT_TRUE(page->isAlreadyAdded()) << url;
        auto row = addRow(*page);
        ASSERT_TRUE(row) << url;
        ui::test::tap(*row);
        ASSERT_TRUE(ui::test::runUntil([&] { return page->presentedViewController() != nullptr; })) << url;
        auto card = std::dynamic_pointer_cast<ErrorViewController>(page->presentedViewController());
        ASSERT_TRUE(card) << url;
        // The card on screen and the one the page keeps must be the same object, not two cards
        // with equal text.
        EXPECT_EQ(card, page->errorCard());
        EXPECT_EQ(card->modalPresentationStyle(), ui::ModalPresentationStyle::OverFullScreen);
        EXPECT_EQ(card->errorTitle()->text(), "Source Error");
        EXPECT_EQ(card->errorLbl()->text(), "This source is already added to Tessaline.");
        EXPECT_EQ(card->closeBtn()->currentTitle(), "Close");
        EXPECT_TRUE(card->otherButton()->isHidden()) << "one button only";
        EXPECT_TRUE(page->navigationController()) << "the page stays";
        // Escape closes the card.
        ui::test::pressKey(*delegate->window->rootView(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
        // Each round waits for the card to go, which shows that Escape dismissed it before the
        // next address gets a page of its own.
        EXPECT_TRUE(ui::test::runUntil([&] { return !page->presentedViewController(); })) << url;
    }
    // Lets work queued by the taps finish first; otherwise a source added by mistake could be
    // stored just after the comparison below.
    waitForPipeline();
    EXPECT_EQ(storedLocations(), (std::vector<std::string> { "https://added.example/" })) << "no source is added";
    EXPECT_TRUE(m_cards.empty());
}

TEST_F(SearchedRepo, ANewSourceIsAddedThroughTheSourceManager)
{
    tessaline::test::FixtureRepository repository({ "snowflake" });
    // The loopback repository is plain http: the manager asks first, then adds and refreshes.
    const std::string location = repository.location();
    // Cuts off the final slash, so a location ending in ":8080/" is handed over as ":8080". The
    // check near the end then shows that the stored form has the slash back. This relies on the
    // fixture's location ending in one.
    auto page = show(makeRepo(location.substr(0, location.size() - 1)));
    EXPECT_FALSE(page->isAlreadyAdded());
    // The warning is recorded and shown as the application shows it: a card over the page.
    UserPrompts::setPresenter({
        [this](const UserCardRequest& card) {
            {
                // The inner block gives the lock back before presentCard runs, so no card is put
                // up while holding the mutex that the test's own polling also takes.
                std::lock_guard lock(m_promptsMutex);
                m_cards.push_back(card);
            }
            delegate->presentCard(card.title, card.message, card.numberOfButtons, card.closeText, card.otherText, card.otherAction);
        },
        [this](const UserAlertRequest& alert) {
            std::lock_guard lock(m_promptsMutex);
            m_alerts.push_back(alert);
        },
    });
    auto row = addRow(*page);
    ASSERT_TRUE(row);
    ui::test::tap(*row);
    // The request may be recorded at any moment while the loop runs, so every look at the list
    // takes the lock.
    ASSERT_TRUE(ui::test::runUntil([&] {
        std::lock_guard lock(m_promptsMutex);
        return !m_cards.empty();
    }));
    UserCardRequest warning;
    {
        std::lock_guard lock(m_promptsMutex);
        // Copied out under the lock, so the checks that follow can read it without holding the
        // mutex.
        warning = m_cards.front();
    }
    EXPECT_EQ(warning.title, "Warning");
    EXPECT_EQ(warning.otherText, "Continue");
    ASSERT_TRUE(warning.otherAction);
    // "Continue" on the warning's card.
    std::shared_ptr<ErrorViewController> warningCard;
    // Waits for the button as well as the card, since the click below dereferences it. A missing
    // key window or a controller of another type gives null and the polling goes on.
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto window = ui::Window::keyWindow();
        warningCard = window ? std::dynamic_pointer_cast<ErrorViewController>(window->topPresentedViewController()) : nullptr;
        return warningCard && warningCard->otherButton();
    }));
    EXPECT_EQ(warningCard->titleTxt, "Warning") << "the warning, no error card for a new source";
    ASSERT_TRUE(tessaline::test::clickOnScreen(*warningCard->otherButton()));
    // Two locations are the one stored by SetUp and the new one; the count changes only once
    // "Continue" has led to the add.
    ASSERT_TRUE(ui::test::runUntil([&] { return storedLocations().size() == 2; }));
    waitForPipeline();
    const auto stored = storedLocations();
    // Searched for rather than compared by position, so the order in which the store returns its
    // sources does not matter.
    EXPECT_NE(std::find(stored.begin(), stored.end(), location), stored.end()) << "stored with its final slash";
    // The refresh of the new source runs on its own time, after the add has returned.
    EXPECT_TRUE(ui::test::runUntil([&] { return repository.firstRequestFor("/Packages").has_value(); }))
        << "the new source was refreshed";
    waitForPipeline();
    EXPECT_EQ(navigation->topViewController(), page) << "the page stays open";

    // Now it is a source: the same row refuses.
    ASSERT_TRUE(tessaline::test::clickRow(*page->addSourceTableView(), { 0, 0 }));
    // Waits for an error card in particular, not just for something presented, so the cast below
    // cannot meet another controller.
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<ErrorViewController>(page->presentedViewController()) != nullptr; }));
    auto card = std::dynamic_pointer_cast<ErrorViewController>(page->presentedViewController());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->errorTitle()->text(), "Source Error");
}

TEST_F(SearchedRepo, AnEntryWithoutAUsableAddressCannotBeAdded)
{
    // Three ways to have no usable address: none at all, one with a quote, spaces and shell
    // characters after an https host, and one whose scheme is file.
    ZPSearchedRepo missing;
    ZPSearchedRepo hostile = makeRepo("https://evil.example/'; rm -rf ~ #");
    ZPSearchedRepo scheme = makeRepo("file:///etc/");
    for (const auto& entry : { missing, hostile, scheme }) {
        auto page = show(entry);
        EXPECT_FALSE(page->sourceLocation()) << entry.url.value_or("<none>");
        auto row = addRow(*page);
        ASSERT_TRUE(row);
        EXPECT_LT(row->alpha(), 1.0) << "the row looks off";
        ui::test::tap(*row);
        // Called directly as well, so the refusal is shown to lie in the action itself and not
        // only in the row's being off.
        page->addSource();
        // An absence cannot be polled for, so the loop simply runs for a tenth of a second, time
        // in which a wrongly presented card would show up.
        ui::test::runFor(0.1);
        EXPECT_FALSE(page->presentedViewController());
    }
    waitForPipeline();
    EXPECT_EQ(storedLocations(), (std::vector<std::string> { "https://added.example/" }));
    EXPECT_TRUE(m_cards.empty());
}

TEST_F(SearchedRepo, ARightSwipeGoesBack)
{
    auto page = show(makeRepo("https://snow.example/"));
    // The first screen and the page. With the page alone on the stack there would be nothing to go
    // back to.
    ASSERT_EQ(navigation->viewControllers().size(), 2u);
    std::shared_ptr<ui::GestureRecognizer> backSwipe;
    for (const auto& recognizer : page->view()->gestureRecognizers())
        if (recognizer->name == "backSwipe")
            backSwipe = recognizer;
    ASSERT_TRUE(backSwipe);
    // The static cast relies on the recogniser of this name being a swipe; giving the name to
    // another kind would make this read invalid.
    EXPECT_EQ(std::static_pointer_cast<ui::SwipeGestureRecognizer>(backSwipe)->direction(), ui::SwipeDirection::Right);
    // The mouse dragged rightwards across the page.
    ui::test::drag(*page->view(), { 20, page->view()->frame().height / 2 }, { 220, 0 });
    EXPECT_TRUE(ui::test::runUntil([&] { return navigation->viewControllers().size() == 1; }));

    // At the keyboard, Alt+Left goes back from the page.
    auto again = show(makeRepo("https://snow.example/"));
    // show() built a new stack, so the count is two again although the swipe left the earlier one
    // at one.
    ASSERT_EQ(navigation->viewControllers().size(), 2u);
    ui::KeyPress back = ui::KeyPress::withKey(ui::KeyPress::Key::Left);
    back.alt = true;
    ui::test::pressKey(*again->view(), back);
    EXPECT_TRUE(ui::test::runUntil([&] { return navigation->viewControllers().size() == 1; }));
}

TEST_F(SearchedRepo, ScreenshotsInStylesZeroAndThree)
{
    for (std::uint64_t style : { 0u, 3u }) {
        // The style is activated before the page is made, and the palette is fetched afterwards,
        // so page and expectations draw on the same colours. The pictures are saved as
        // searched-repo-style-0.png and searched-repo-style-3.png.
        tessaline::test::activateStyleFromSettings(style);
        auto page = show(makeRepo("https://snow.example/"));
        auto palette = ZPPaletteManager::getActivePalette();
        EXPECT_EQ(page->view()->backgroundColor(), palette->backgroundColor()) << style;
        EXPECT_EQ(page->sourceURLLbl()->textColor(), palette->primaryTextColor()) << style;
        EXPECT_EQ(addRow(*page)->backgroundColor(), palette->cellBackgroundColor()) << style;
        EXPECT_TRUE(ui::snapshot(*delegate->window->rootView(), "searched-repo-style-" + std::to_string(style) + ".png"));
    }
}
