// Depiction texts made ready away from the window: how a long text is cut (never inside a
// character), the notice that ends it, and the details screen while a large hostile depiction
// is being read: the window keeps answering, the page shows its header first and the
// depiction's first part last, and a text that comes too late for its screen is dropped.

#include "DetailsTestSupport.h"

#include "database/preferences/TessalinePersistentPreferences.h"
#include "details/depiction/DepictionText.h"
#include "details/package/PackageDetailsViewController.h"
#include "manage/PackagesTableViewController.h"
#include "platform/Dispatch.h"
#include "platform/Reachability.h"
#include "shell/ZPTessaline.h"
#include "support/app/AppTestSupport.h"

#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <thread>

using namespace tessaline;

namespace {

// MARK: - Cutting and converting

TEST(DepictionText, APrefixEndsAtALineEndOrAfterAWholeCharacter)
{
    struct Case {
        const char* what;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        { "short enough", "abc\ndef", 7, "abc\ndef" },
        { "a line end in the second half", "abcdef\nghijkl", 10, "abcdef\n" },
        { "a line end too early", "\nabcdefghijkl", 8, "\nabcdefg" },
        { "two-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9", 5, "\xC3\xA9\xC3\xA9" },
        { "three-byte characters", "\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC" },
        { "four-byte characters", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 6, "\xF0\x9F\x98\x80" },
        { "the limit on a character's start", "ab\xC3\xA9", 2, "ab" },
        { "no UTF-8 at all", "\x80\x80\x80\x80\x80\x80", 3, "\x80\x80\x80" },
        { "nothing", "", 4, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(depictionTextPrefix(c.text, c.limit)), c.expected) << c.what;
}

// The plain text a rich-text label shows for the markup.
std::string shownText(const DepictionText& text)
{
    if (!text.rich)
        return text.content;
    ui::Label label;
    label.setNumberOfLines(0);
    label.setAttributedTextFromHTML(text.content);
    return label.text();
}

// The text without the invisible places to break that runs too long for a line were given.
std::string withoutBreakOpportunities(std::string text)
{
    for (auto at = text.find("\xE2\x80\x8B"); at != std::string::npos; at = text.find("\xE2\x80\x8B", at))
        text.erase(at, 3);
    return text;
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(DepictionText, ALongTextShowsItsFirstPartAndTheNotice)
{
    const std::string notice = depictionTextShortenedNotice();
    std::string body;
    while (body.size() < 3000)
        body += "Words of the body \xC3\xA9t\xC3\xA9.\n\n";
    struct Case {
        const char* what;
        std::function<DepictionText(std::size_t limit)> make;
        std::string head;
    };
    const Case cases[] = {
        { "markdown", [&](std::size_t limit) { return depictionTextFromMarkdown("**Head** line.\n\n" + body + "TAIL", limit); }, "Head line." },
        { "plain text", [&](std::size_t limit) { return depictionTextFromPlainText("<b>Head</b> line.\n\n" + body + "TAIL", limit); }, "<b>Head</b> line." },
        { "release notes",
            [&](std::size_t limit) {
                return depictionChangelogText({ { "2.0", "Head line.\n\n" + body }, { "1.0", "TAIL" } }, limit);
            },
            "2.0:\nHead line." },
    };
    for (const auto& c : cases) {
        const DepictionText whole = c.make(100000);
        EXPECT_FALSE(whole.shortened) << c.what;
        const std::string all = shownText(whole);
        EXPECT_EQ(all.rfind(c.head, 0), 0u) << c.what << ": " << all.substr(0, 80);
        EXPECT_NE(all.find("TAIL"), std::string::npos) << c.what;
        EXPECT_EQ(all.find(notice), std::string::npos) << c.what;

        const DepictionText cut = c.make(1000);
        EXPECT_TRUE(cut.shortened) << c.what;
        const std::string part = shownText(cut);
        EXPECT_EQ(part.rfind(c.head, 0), 0u) << c.what << ": " << part.substr(0, 80);
        EXPECT_EQ(part.find("TAIL"), std::string::npos) << c.what;
        EXPECT_TRUE(endsWith(part, "\n\n" + notice)) << c.what << ": " << part.substr(part.size() - std::min<std::size_t>(part.size(), 120));
        EXPECT_LT(part.size(), 1000 + notice.size() + 100) << c.what;
        EXPECT_EQ(part.find("\xEF\xBF\xBD"), std::string::npos) << c.what << ": no character was cut in two";
    }
}

TEST(DepictionText, MarkupLeftOpenWhereTheTextWasCutCannotSwallowTheNotice)
{
    // A code block, a run of elements and a link that the cut leaves open.
    const std::string notice = depictionTextShortenedNotice();
    for (const std::string& opener : { std::string("```\n"), std::string(500, '<') + "div>", std::string("[unclosed link text ") }) {
        const DepictionText text = depictionTextFromMarkdown("Head.\n\n" + opener + std::string(5000, 'x'), 2000);
        ASSERT_TRUE(text.shortened) << opener.substr(0, 10);
        EXPECT_TRUE(endsWith(shownText(text), notice)) << opener.substr(0, 10);
        EXPECT_NE(text.content.find("<i>" + notice + "</i>"), std::string::npos) << "the notice is a paragraph of its own: " << opener.substr(0, 10);
    }
}

TEST(DepictionText, RunsTooLongForALineGetPlacesToBreakBetweenWholeCharacters)
{
    const std::string zwsp = "\xE2\x80\x8B";
    const std::string acute = "e\xCC\x81"; // "e" and a combining acute accent
    struct Case {
        const char* what;
        std::string markdown;
        std::string shown;
    };
    const Case cases[] = {
        { "ordinary words", "Internationalization of twenty letters", "Internationalization of twenty letters" },
        { "a run of ampersands", std::string(24, '&'), [&] {
             std::string broken = "&";
             for (int i = 1; i < 24; ++i)
                 broken += zwsp + "&";
             return broken;
         }() },
        { "combining marks stay on their letter", [&] {
             std::string run;
             for (int i = 0; i < 12; ++i)
                 run += acute;
             return run;
         }(), [&] {
             std::string broken = acute;
             for (int i = 1; i < 12; ++i)
                 broken += zwsp + acute;
             return broken;
         }() },
        { "a run in bold", "**" + std::string(21, 'W') + "**", [&] {
             std::string broken = "W";
             for (int i = 1; i < 21; ++i)
                 broken += zwsp + "W";
             return broken;
         }() },
        { "a run that changes style letter by letter", [&] {
             std::string run;
             for (int i = 0; i < 11; ++i)
                 run += "*a*b";
             return run;
         }(), [&] {
             std::string broken = "a";
             for (int i = 1; i < 22; ++i)
                 broken += zwsp + (i % 2 ? "b" : "a");
             return broken;
         }() },
    };
    for (const auto& c : cases) {
        const std::string shown = shownText(depictionTextFromMarkdown(c.markdown));
        EXPECT_EQ(shown, c.shown) << c.what;
        EXPECT_EQ(withoutBreakOpportunities(shown), withoutBreakOpportunities(c.shown)) << c.what;
    }
    // Plain text is left as it is: the label breaks it without laying it out again and again.
    EXPECT_EQ(depictionTextFromPlainText(std::string(40, '&')).content, std::string(40, '&'));
}

// MARK: - The details screen

// A queue that keeps what is handed to it until the test lets it go, each block then on a
// thread of its own: what the screen does while a text is being made can be looked at.
class HeldQueue final : public DispatchQueue {
public:
    void async(Block block) override
    {
        std::lock_guard lock(m_mutex);
        m_blocks.push_back(std::move(block));
    }
    void asyncAfter(double, Block block) override { async(std::move(block)); }
    std::size_t held()
    {
        std::lock_guard lock(m_mutex);
        return m_blocks.size();
    }
    // Runs the block that came `index`-th of those still held, away from the main thread.
    void release(std::size_t index)
    {
        Block block;
        {
            std::lock_guard lock(m_mutex);
            ASSERT_LT(index, m_blocks.size());
            block = std::move(m_blocks[index]);
            m_blocks.erase(m_blocks.begin() + long(index));
        }
        std::thread(std::move(block)).join();
    }

private:
    std::mutex m_mutex;
    std::deque<Block> m_blocks;
};

constexpr const char* kMaker = "Hostile Maker";
constexpr const char* kSource = "https://repo.example/";
constexpr const char* kHead = "The first words of the depiction.";
constexpr const char* kTail = "THE-END-OF-THE-DEPICTION";

// About two megabytes of Markdown (the document holding it stays within the size a depiction
// may have) in the shapes that cost a converter most: elements nested
// deep, runs of "&", runs of unclosed "<div>", and runs of characters of several bytes (so that
// a cut anywhere may fall inside one).
std::string hostileMarkdown()
{
    std::string text = std::string(kHead) + "\n\n";
    int round = 3;
    while (text.size() < 1950000) {
        switch (round++ % 4) {
        case 0:
            for (int i = 0; i < 200; ++i)
                text += "<b><i><span><em>";
            text += "deep\n\n";
            break;
        case 1:
            text += std::string(4000, '&') + "\n\n";
            break;
        case 2:
            for (int i = 0; i < 500; ++i)
                text += "<div>";
            text += "open\n\n";
            break;
        default:
            for (int i = 0; i < 700; ++i)
                text += "\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9";
            text += " ";
        }
    }
    return text + "\n\n" + kTail;
}

class DepictionLoading : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::activateStyleFromSettings(0);
        setenv("TESSALINE_SERVICE_ORIGIN", test::kUnservedServiceOrigin, 1);
        const std::string document = nlohmann::json {
            { "tabs", nlohmann::json::array({ { { "tabname", "Details" }, { "views", nlohmann::json::array({ { { "markdown", hostileMarkdown() } } }) } } }) }
        }.dump();
        server.page("/hostile.json", document, "application/json");
        ZPRSource source = ZPRSource::newSourceWithLocation(kSource);
        source.name = "Example Repository";
        seeded.add(source);
        ZPRPackage package;
        package.identifier = "com.example.hostile";
        package.name = "Hostile Tweak";
        package.maintainer = kMaker;
        package.version = "1.0";
        package.Description = "The control file's words.";
        package.sourceLocation = kSource;
        package.sileoDepiction = server.url("/hostile.json");
        seeded.add(package);
        TessalinePersistentPreferences::sharedInstance().setValue("GetCydiaPackageInfoFromDepiction", true);
        Reachability::setTestFlags(Reachability::Reachable | Reachability::IsDirect);
        setDepictionTextQueue(held);
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
    }
    void TearDown() override
    {
        tessaline::test::endApplication(delegate);
        setDepictionTextQueue(nullptr);
        Reachability::setTestFlags(std::nullopt);
    }

    // The maintainer's list in the window, and a click on its row: the details screen as a
    // person opens it.
    std::shared_ptr<PackageDetailsViewController> openFromTheList()
    {
        auto list = std::make_shared<PackagesTableViewController>();
        list->setTitle("Packages");
        list->setMaintainer(kMaker);
        navigation = ui::NavigationController::withRoot(list);
        delegate->window = std::make_shared<ui::Window>();
        delegate->window->setFrame({ 0, 0, 800, 1000 });
        delegate->window->setRootViewController(navigation);
        delegate->window->makeKeyAndVisible();
        EXPECT_TRUE(ui::test::runUntil([&] { return list->tableView()->numberOfSections() > 0 && list->tableView()->numberOfRowsInSection(0) == 1; }))
            << "the list never showed the package";
        EXPECT_TRUE(tessaline::test::clickRow(*list->tableView(), { 0, 0 }));
        EXPECT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<PackageDetailsViewController>(navigation->topViewController()) != nullptr; }))
            << "the click opened no details";
        return std::dynamic_pointer_cast<PackageDetailsViewController>(navigation->topViewController());
    }

    test::HeaderLoggingServer server;
    test::SeededStore seeded;
    std::shared_ptr<HeldQueue> held = std::make_shared<HeldQueue>();
    std::shared_ptr<ZPTessaline> delegate;
    std::shared_ptr<ui::NavigationController> navigation;
};

TEST_F(DepictionLoading, AHostileDepictionLeavesTheWindowAnsweringAndShowsItsFirstPartLast)
{
    // The window's own timer, as any animation or input of the window needs it.
    std::weak_ptr<PackageDetailsViewController> watched;
    int ticks = 0;
    int headerTick = -1, depictionTick = -1, pendingTicks = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        auto screen = watched.lock();
        if (!screen)
            return;
        const std::string description = screen->descriptionLbl()->text();
        if (headerTick < 0 && screen->nameLbl()->text() == "Hostile Tweak" && !screen->visibleInformationRows().empty())
            headerTick = ticks;
        if (screen->isDepictionDescriptionPending())
            ++pendingTicks;
        if (depictionTick < 0 && description.rfind(kHead, 0) == 0)
            depictionTick = ticks;
    });
    timer.start();

    auto screen = openFromTheList();
    ASSERT_TRUE(screen);
    watched = screen;
    // The depiction has been read; its text waits to be made, and the window goes on.
    ASSERT_TRUE(ui::test::runUntil([&] { return held->held() == 1; })) << "the depiction's text is made away from the window";
    ASSERT_TRUE(ui::test::runUntil([&] { return pendingTicks >= 5; })) << "the window's timer stopped while the depiction was read";
    EXPECT_GT(headerTick, 0) << "the header and the information rows show at once";
    EXPECT_LT(depictionTick, 0);
    EXPECT_EQ(screen->descriptionLbl()->text(), "The control file's words.") << "the description waits for its text";
    EXPECT_EQ(screen->nameLbl()->text(), "Hostile Tweak");

    const double heightBefore = screen->descriptionLbl()->frame().height;
    held->release(0);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->descriptionLbl()->text().rfind(kHead, 0) == 0; }));
    ASSERT_TRUE(ui::test::runUntil([&] { return depictionTick > 0; }));
    EXPECT_LT(headerTick, depictionTick) << "the header showed before the depiction";
    EXPECT_FALSE(screen->isDepictionDescriptionPending());

    const std::string shown = withoutBreakOpportunities(screen->descriptionLbl()->text());
    const std::string notice = depictionTextShortenedNotice();
    EXPECT_TRUE(endsWith(shown, notice)) << shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 200));
    EXPECT_EQ(shown.find(kTail), std::string::npos) << "only the first part is shown";
    EXPECT_EQ(shown.find("\xEF\xBF\xBD"), std::string::npos) << "no character was cut in two";
    EXPECT_NE(shown.find("\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9"), std::string::npos);
    EXPECT_LE(shown.size(), kDepictionTextMaximumBytes + notice.size() + 16);
    // The page was laid out again for the longer text: the rows below it moved down with it.
    const ui::Rect description = screen->descriptionLbl()->frame();
    EXPECT_GT(description.height, heightBefore);
    EXPECT_NEAR(description.height, screen->descriptionLbl()->sizeThatFits({ description.width, 0 }).height, 1.0);
    const auto rows = screen->visibleInformationRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_GE(rows.front().caption->frame().y, description.maxY());
    EXPECT_EQ(held->held(), 0u) << "the text is made once";
}

TEST_F(DepictionLoading, ATextReadyAfterItsScreenClosedOrItsDescriptionChangedIsDropped)
{
    {
        auto screen = openFromTheList();
        ASSERT_TRUE(screen);
        ASSERT_TRUE(ui::test::runUntil([&] { return held->held() == 1; }));
        std::weak_ptr<PackageDetailsViewController> gone = screen;
        screen.reset();
        // Back to the list, as a person goes back.
        ui::KeyPress back = ui::KeyPress::withKey(ui::KeyPress::Key::Left);
        back.alt = true;
        ui::test::pressKey(*navigation->topViewController()->view(), back);
        ASSERT_TRUE(ui::test::runUntil([&] { return gone.expired(); })) << "the closed screen is let go";
        held->release(0);
        ASSERT_TRUE(ui::test::runUntil([&] { return !Dispatch::main().hasPendingWork(); }));
        EXPECT_TRUE(gone.expired());
        EXPECT_TRUE(std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController())) << "nothing came back";
    }

    // A description replaced while the first is being made: the first, ready last, is dropped.
    auto screen = openFromTheList();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(ui::test::runUntil([&] { return held->held() == 1; }));
    screen->setCydiaPackageInfoFromDict({ { "description", "The **second** words." } });
    ASSERT_EQ(held->held(), 2u);
    held->release(1);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->descriptionLbl()->text() == "The second words."; }));
    held->release(0);
    ASSERT_TRUE(ui::test::runUntil([&] { return !Dispatch::main().hasPendingWork(); }));
    ui::test::runFor(0.05);
    EXPECT_EQ(screen->descriptionLbl()->text(), "The second words.");
    EXPECT_FALSE(screen->isDepictionDescriptionPending());

    // The same description applied again is neither made again nor taken away meanwhile.
    screen->setCydiaPackageInfoFromDict({ { "description", "The **second** words." } });
    EXPECT_EQ(held->held(), 0u);
    EXPECT_EQ(screen->descriptionLbl()->text(), "The second words.");
}

} // namespace
