// How the details screen presents what depictions give it: a fixed repository's page taking
// over when the native depiction is broken, links in the description, the header that folds
// into the navigation bar while scrolling, and the screenshot strip paging on by itself.

#include "DetailsTestSupport.h"

#include "database/preferences/TessalinePersistentPreferences.h"
#include "details/depiction/FixedRepositoryDepiction.h"
#include "details/package/PackageDetailsViewController.h"
#include "details/screenshots/PackageScreenshotsViewController.h"
#include "details/web/WebViewViewController.h"
#include "platform/Reachability.h"
#include "platform/ui/ExternalURL.h"
#include "platform/ui/Harness.h"
#include "support/app/AppTestSupport.h"
#include "support/app/Contrast.h"
#include "support/app/Pictures.h"

#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <filesystem>

using namespace tessaline;

namespace {

// Where a label shows `fragment` of its rich text (the middle of it, on its line), in the
// label's points, for a click there: laid out as the label lays it out.
ui::Point pointOfText(ui::Label& label, const QString& fragment)
{
    auto* shown = label.widget()->findChild<QLabel*>();
    if (!shown)
        return {};
    QTextDocument document;
    document.setDefaultFont(shown->font());
    document.setHtml(shown->text());
    document.setDocumentMargin(0);
    document.setTextWidth(shown->contentsRect().width());
    const QSizeF size = document.size(); // lays the text out
    const QTextCursor found = document.find(fragment);
    if (found.isNull())
        return {};
    const QTextBlock block = found.block();
    const QTextLayout* layout = block.layout();
    const int start = found.selectionStart() - block.position();
    const int end = found.selectionEnd() - block.position();
    const QTextLine line = layout->lineForTextPosition(start);
    if (!line.isValid())
        return {};
    const double top = std::max(0.0, (shown->contentsRect().height() - size.height()) / 2);
    return { shown->geometry().x() + shown->contentsRect().x() + (line.cursorToX(start) + line.cursorToX(end)) / 2,
        shown->geometry().y() + shown->contentsRect().y() + top + layout->position().y() + line.y() + line.height() / 2 };
}

// A label's text laid out as the label draws it at its width (plain text wrapped between words,
// rich text as a document wrapped between words): its widest line and its height.
QSizeF laidOut(const QLabel& shown)
{
    const double width = shown.contentsRect().width();
    if (shown.textFormat() == Qt::RichText) {
        QTextDocument document;
        document.setDefaultFont(shown.font());
        document.setDocumentMargin(0);
        QTextOption option = document.defaultTextOption();
        option.setWrapMode(QTextOption::WordWrap);
        document.setDefaultTextOption(option);
        document.setHtml(shown.text());
        document.setTextWidth(width);
        const QSizeF size = document.size(); // lays the text out
        double widest = 0;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            const QTextLayout* layout = block.layout();
            for (int index = 0; layout && index < layout->lineCount(); ++index)
                widest = std::max(widest, layout->position().x() + layout->lineAt(index).naturalTextRect().right());
        }
        return { widest, size.height() };
    }
    return QFontMetricsF(shown.font()).boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap, shown.text()).size();
}

// The contrast ratio of two colours (1 for the same colour, 21 for black on white), from their
// relative luminance.
// `top` drawn over the opaque `bottom`.
ui::Color over(const ui::Color& top, const ui::Color& bottom)
{
    auto mix = [&](double t, double b) { return t * top.alpha + b * (1 - top.alpha); };
    return ui::Color::rgb(mix(top.red, bottom.red), mix(top.green, bottom.green), mix(top.blue, bottom.blue));
}

class DetailsPresentation : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::activateStyleFromSettings(0);
        setenv("TESSALINE_SERVICE_ORIGIN", server.url("").c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(PackageDetailsViewController::screenshotsCacheFolder(), ignored);
        TessalinePersistentPreferences::sharedInstance().setValue("GetCydiaPackageInfoFromDepiction", true);
        Reachability::setTestFlags(Reachability::Reachable | Reachability::IsDirect);
    }
    void TearDown() override
    {
        Reachability::setTestFlags(std::nullopt);
        setFixedRepositoryConfiguration(FixedRepositoryConfiguration::defaults());
        ui::setExternalURLOpener([](const std::string&) { return true; });
        setenv("TESSALINE_SERVICE_ORIGIN", tessaline::test::kUnservedServiceOrigin, 1);
    }
    ZPRPackage package(const std::string& identifier, const std::string& source = "https://repo.example/")
    {
        ZPRPackage package;
        package.identifier = identifier;
        package.name = "Shown Tweak";
        package.maintainer = "Jane Maintainer";
        package.version = "3.0";
        package.Description = "Control description.";
        package.sourceLocation = source;
        return package;
    }
    std::shared_ptr<PackageDetailsViewController> open(const std::string& identifier)
    {
        auto screen = std::make_shared<PackageDetailsViewController>();
        screen->setPackageIdentifier(identifier);
        return screen;
    }

    test::HeaderLoggingServer server;
    test::SeededStore seeded;
};

TEST_F(DetailsPresentation, BrokenNativeDepictionFallsBackToTheRepositoryPage)
{
    FixedRepositoryConfiguration configuration = FixedRepositoryConfiguration::defaults();
    configuration.packixOrigin = server.url("/packix");
    setFixedRepositoryConfiguration(configuration);
    server.page("/broken.json", "{\"tabs\": [{\"tabname\": \"Details\", \"views\": [", "application/json");
    server.page("/packix/package/com.p.shown",
                "<html><head><title>Packix</title></head><body><panel-body><div class=\"package-description\"><h2>Packix &lt;b&gt;Name</h2>"
                "<p>From the <b>page</b> &lt;b&gt;as written&lt;/b&gt;.</p></div></panel-body><panel-body><ul><li>Fixed things</li></ul>"
                "<a class=\"changes-more\" href=\"/package/com.p.shown/changes\">more</a></panel-body></body></html>");
    ZPRPackage shown = package("com.p.shown", configuration.packixSource);
    shown.sileoDepiction = server.url("/broken.json");
    seeded.add(shown);

    auto screen = open("com.p.shown");
    test::PushedScreen pushed(screen);
    pushed.window->setFrame({ 0, 0, 800, 1400 });
    // The page's description is made ready away from the window and shows a moment later.
    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->changelogContentLbl()->isHidden() && !screen->isDepictionDescriptionPending(); }));
    EXPECT_EQ(server.count("/broken.json"), 1u);
    EXPECT_EQ(server.count("/packix/package/com.p.shown"), 1u);
    EXPECT_EQ(screen->nameLbl()->text(), "Packix <b>Name");
    // Markup the page escaped is shown as the characters it wrote.
    EXPECT_EQ(screen->descriptionLbl()->text(), "From the page <b>as written</b>.");
    EXPECT_FALSE(screen->descriptionLbl()->hasAttributedText());
    EXPECT_EQ(screen->changelogContentLbl()->text(), "\u2022 Fixed things");
    EXPECT_EQ(screen->changelogVersionLbl()->text(), "3.0");
    EXPECT_EQ(screen->htmlDepictionRequests(), 1);
    EXPECT_TRUE(ui::snapshot(*pushed.window->rootView(), "package-details-repository-page.png"));
}

// The store's page writes the description's markup escaped: the screen shows the words without
// the markup. An error page served with a success status and titled "Error 404" leaves the
// package's own name and description on the screen.
TEST_F(DetailsPresentation, AStorePageShowsItsTextWithoutMarkupAndAnErrorPageChangesNothing)
{
    FixedRepositoryConfiguration configuration = FixedRepositoryConfiguration::defaults();
    configuration.storeOrigin = server.url("/store");
    setFixedRepositoryConfiguration(configuration);
    server.page("/store/info/com.k.shown/", "<html><head><title>Store Name \u00b7 Cydia Store</title></head><body><panel><block>"
                                            "<p>Does &lt;i&gt;great&lt;/i&gt; things</p></block></panel></body></html>");
    server.page("/store/info/com.k.shown/changelog.html", "<html><body><panel><p>New</p></panel></body></html>");
    server.page("/bb/gone.php", "<html><head><title>Error 404 - Not Found</title></head><body><fieldset id=\"description\"><div>"
                                "The page you asked for is not here</div></fieldset></body></html>");
    seeded.add(package("com.k.shown", configuration.kelbrinSource));
    ZPRPackage gone = package("com.bb.gone", configuration.bigBossSource);
    gone.website = server.url("/bb/gone.php");
    seeded.add(gone);

    {
        auto screen = open("com.k.shown");
        test::PushedScreen pushed(screen);
        ASSERT_TRUE(ui::test::runUntil([&] { return screen->nameLbl()->text() == "Store Name" && !screen->isDepictionDescriptionPending(); }));
        EXPECT_EQ(screen->descriptionLbl()->text(), "Does great things");
    }
    auto screen = open("com.bb.gone");
    test::PushedScreen pushed(screen);
    ASSERT_TRUE(ui::test::runUntil([&] { return server.count("/bb/gone.php") == 1; }));
    // The page said nothing the screen takes: the name stays as long as it would take to change.
    EXPECT_FALSE(ui::test::runUntil([&] { return screen->nameLbl()->text() != "Shown Tweak"; }, 3)) << screen->nameLbl()->text();
    EXPECT_EQ(screen->nameLbl()->text(), "Shown Tweak");
    EXPECT_EQ(screen->descriptionLbl()->text(), "Control description.");
}

// A word wider than the page, in the package's description (plain text from the record) and in
// its changelog (Markdown of its depiction), wraps inside the page on the real details screen:
// no line of either label is wider than the label, the label is as tall as its lines, and the
// page scrolls to its end, in a wide window and after it was made narrow.
TEST_F(DetailsPresentation, AWordWiderThanThePageWrapsInTheDescriptionAndTheChangelog)
{
    std::string word;
    while (word.size() < 300)
        word += "abcdefghijklmnopqrstuvwxyz";
    word.resize(300);
    server.page("/long.json",
        R"({"tabs": [{"tabname": "Changelog", "views": [{"title": "3.0"}, {"markdown": "Fixed )" + word + R"( and more."}]}]})",
        "application/json");
    ZPRPackage shown = package("com.example.longword");
    shown.Description = "Starts with " + word + " and ends here.";
    shown.sileoDepiction = server.url("/long.json");
    seeded.add(shown);

    auto screen = open("com.example.longword");
    test::PushedScreen pushed(screen);
    pushed.window->setFrame({ 0, 0, 1000, 720 });
    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->changelogContentLbl()->isHidden(); })) << "the depiction's changelog never showed";
    // The depiction's notes come with invisible places to break in the long word; the letters
    // are the word's.
    auto changelog = [&] {
        std::string text = screen->changelogContentLbl()->text();
        for (auto at = text.find("\xE2\x80\x8B"); at != std::string::npos; at = text.find("\xE2\x80\x8B", at))
            text.erase(at, 3);
        return text;
    };
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->descriptionLbl()->text() == "Starts with " + word + " and ends here." && changelog().find(word) != std::string::npos; }));
    EXPECT_EQ(screen->descriptionLbl()->text(), "Starts with " + word + " and ends here.") << "the text itself is unchanged";
    EXPECT_NE(changelog().find(word), std::string::npos) << "the text itself is unchanged";

    struct Size {
        double width, height;
    };
    for (const Size size : { Size { 1000, 720 }, Size { 520, 560 } }) {
        pushed.window->setFrame({ 0, 0, size.width, size.height });
        ASSERT_TRUE(ui::test::runUntil([&] { return screen->scrollView()->bounds().width > 0 && screen->scrollView()->bounds().width <= size.width; })) << size.width;
        auto page = screen->scrollView();
        const double pageWidth = page->bounds().width;
        for (const auto& label : { screen->descriptionLbl(), screen->changelogContentLbl() }) {
            const std::string where = (label == screen->descriptionLbl() ? "description" : "changelog") + std::string(" at ") + std::to_string(int(size.width));
            auto* drawn = label->widget()->findChild<QLabel*>();
            ASSERT_TRUE(drawn) << where;
            ASSERT_GT(drawn->width(), 0) << where;
            const QSizeF text = laidOut(*drawn);
            EXPECT_LE(text.width(), drawn->contentsRect().width() + 0.5) << where << ": a line is cut at the right edge";
            EXPECT_LE(text.height(), drawn->contentsRect().height() + 1) << where << ": lines are cut at the bottom";
            const ui::Rect frame = label->frame();
            EXPECT_GE(frame.x, 0) << where;
            EXPECT_LE(frame.maxX(), pageWidth + 0.5) << where << ": the label reaches past the page";
            EXPECT_LE(frame.maxY(), page->contentSize().height + 0.5) << where << ": the page ends before the label";
        }
        // The end of the changelog is reached by turning the wheel.
        for (int turn = 0; turn < 200 && page->contentOffset().y < page->maximumContentOffset().y; ++turn)
            ui::test::wheel(*page, 120);
        EXPECT_TRUE(ui::test::runUntil([&] { return screen->changelogContentLbl()->frameInWindow().maxY() <= page->frameInWindow().maxY() + 0.5; })) << size.width;
        const ui::Rect changelog = screen->changelogContentLbl()->frameInWindow();
        const ui::Rect visible = page->frameInWindow();
        EXPECT_LE(changelog.maxY(), visible.maxY() + 0.5) << "at " << size.width << ": the changelog's end cannot be scrolled to";
        if (std::getenv("TESSALINE_SNAPSHOT_DIR"))
            ui::snapshot(*pushed.window->rootView(), "details-long-word-" + std::to_string(int(size.width)) + ".png");
        page->setContentOffset({ 0, 0 });
    }
}

// A package name of one word longer than two lines of the header, in a narrow window: the name
// keeps to its two lines (the second ending in an ellipsis), inside its box and above the
// developer's line.
TEST_F(DetailsPresentation, AOneWordNameLongerThanTwoLinesKeepsToItsBoxInANarrowWindow)
{
    ZPRPackage shown = package("com.example.longname");
    shown.name = "Supercalifragilisticexpialidocious" "Supercalifragilisticexpialidocious" "Supercalifragilisticexpialidocious";
    seeded.add(shown);

    auto screen = open("com.example.longname");
    test::PushedScreen pushed(screen);
    pushed.window->setFrame({ 0, 0, 520, 560 });
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->nameLbl()->frame().width > 0 && screen->nameLbl()->frame().width < 520; }));
    EXPECT_EQ(screen->nameLbl()->text(), shown.name) << "the name itself is unchanged";
    auto* drawn = screen->nameLbl()->widget()->findChild<QLabel*>();
    ASSERT_TRUE(drawn);
    const QSizeF text = laidOut(*drawn);
    const QFontMetricsF metrics(drawn->font());
    EXPECT_LE(text.height(), drawn->contentsRect().height() + 1) << "the name is cut at the top and the bottom of its box";
    EXPECT_LE(text.height(), 2 * metrics.height() + 1) << "more than two lines of the name are drawn";
    EXPECT_LE(text.width(), drawn->contentsRect().width() + 0.5);
    EXPECT_TRUE(drawn->text().endsWith(QChar(0x2026))) << "the cut name shows that it goes on";
    EXPECT_LE(screen->nameLbl()->frame().maxY(), screen->authorLbl()->frame().y) << "the name runs over the developer's line";
    if (std::getenv("TESSALINE_SNAPSHOT_DIR"))
        ui::snapshot(*pushed.window->rootView(), "details-long-name-520.png");
}

TEST_F(DetailsPresentation, LinksInTheDescriptionOpenTheBrowserOrTheMailProgram)
{
    seeded.add(package("com.example.links"));
    std::vector<std::string> opened;
    ui::setExternalURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    auto screen = open("com.example.links");
    test::PushedScreen pushed(screen);
    screen->setCydiaPackageInfoFromDict({ { "description", "See [the site](http://127.0.0.1:9/guide), [write](mailto:jane@example.com) or [run](javascript:alert(1))." } });

    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->isDepictionDescriptionPending(); }));
    EXPECT_EQ(screen->descriptionLbl()->text(), "See the site, write or run.");
    EXPECT_EQ(screen->descriptionLbl()->links(), (std::vector<std::string> { "http://127.0.0.1:9/guide", "mailto:jane@example.com" }));
    EXPECT_FALSE(screen->descriptionLbl()->activateLink("javascript:alert(1)")) << "shown as text, never followed";
    EXPECT_FALSE(screen->lastOpenedScreen());

    ASSERT_TRUE(screen->descriptionLbl()->activateLink("http://127.0.0.1:9/guide"));
    auto browser = std::dynamic_pointer_cast<WebViewViewController>(screen->lastOpenedScreen());
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->viewTitle(), "Shown Tweak's Link");
    EXPECT_EQ(browser->websiteURL(), "http://127.0.0.1:9/guide");
    EXPECT_TRUE(opened.empty()) << "web links stay in the application";

    ASSERT_TRUE(screen->descriptionLbl()->activateLink("mailto:jane@example.com"));
    EXPECT_EQ(opened, (std::vector<std::string> { "mailto:jane@example.com" }));
    EXPECT_EQ(screen->lastOpenedScreen(), browser);

    // Clicked where the description shows them, as a person follows them.
    opened.clear();
    pushed.navigation->popToRootViewControllerAnimated(false);
    ui::test::tapAt(*screen->descriptionLbl(), pointOfText(*screen->descriptionLbl(), "run"));
    ui::test::runFor(0.05);
    EXPECT_EQ(screen->lastOpenedScreen(), browser) << "the script link stays text";
    ui::test::tapAt(*screen->descriptionLbl(), pointOfText(*screen->descriptionLbl(), "the site"));
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->lastOpenedScreen() != browser; }));
    auto clicked = std::dynamic_pointer_cast<WebViewViewController>(screen->lastOpenedScreen());
    ASSERT_TRUE(clicked);
    EXPECT_EQ(clicked->websiteURL(), "http://127.0.0.1:9/guide");
    pushed.navigation->popToRootViewControllerAnimated(false);
    ui::test::tapAt(*screen->descriptionLbl(), pointOfText(*screen->descriptionLbl(), "write"));
    EXPECT_EQ(opened, (std::vector<std::string> { "mailto:jane@example.com" }));
}

TEST_F(DetailsPresentation, HeaderFoldsIntoTheBarOnlyOverABanner)
{
    std::string longText;
    for (int i = 0; i < 80; ++i)
        longText += "A long line of description number " + std::to_string(i) + ".\n\n";
    ZPRPackage withBanner = package("com.example.banner");
    withBanner.sileoDepiction = server.url("/header.json");
    withBanner.Description = longText;
    seeded.add(withBanner);
    ZPRPackage plain = package("com.example.plain");
    plain.Description = longText;
    seeded.add(plain);
    server.page("/banner.png", test::pngOfColour(400, 200, QColor(20, 20, 60)), "image/png");
    server.page("/header.json", "{\"headerImage\": \"" + server.url("/banner.png") + "\", \"tabs\": []}", "application/json");

    auto screen = open("com.example.banner");
    test::PushedScreen pushed(screen);
    pushed.window->setFrame({ 0, 0, 800, 900 });
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->colorForNavBarTintColor().has_value(); }));
    EXPECT_FALSE(screen->bannerImageView()->isHidden());
    auto scroll = screen->scrollView();
    auto bar = pushed.navigation->navigationBar();
    EXPECT_EQ(screen->bannerHeight(), PackageDetailsViewController::kBannerHeight);

    scroll->setContentOffset({ 0, 50 });
    EXPECT_EQ(screen->bannerHeight(), 100);
    EXPECT_EQ(screen->iconTop(), 70);
    EXPECT_DOUBLE_EQ(bar->alpha(), 1.0);
    EXPECT_FALSE(screen->isHeaderCollapsed());
    scroll->setContentOffset({ 0, 20 });
    EXPECT_EQ(screen->bannerHeight(), 160);
    EXPECT_NEAR(bar->alpha(), 20.0 / 49, 1e-9);

    scroll->setContentOffset({ 0, 300 });
    EXPECT_TRUE(screen->isHeaderCollapsed());
    EXPECT_EQ(screen->getBtn()->alpha(), 0.0);
    EXPECT_EQ(screen->nameLbl()->alpha(), 0.0);
    EXPECT_EQ(pushed.navigation->navigationBar()->alpha(), 1.0);
    EXPECT_EQ(screen->navigationItem().title, "Shown Tweak");
    ASSERT_EQ(screen->navigationItem().rightBarButtonItems.size(), 1u);
    EXPECT_EQ(screen->navigationItem().rightBarButtonItems.front(), screen->getBarBtnItem());
    EXPECT_EQ(screen->getBarBtnItem()->title, screen->getBtn()->currentTitle());
    // Back from another screen while folded, the bar keeps the get button.
    screen->viewWillAppear(false);
    EXPECT_EQ(screen->navigationItem().rightBarButtonItems.front(), screen->getBarBtnItem());

    scroll->setContentOffset({ 0, 10 });
    EXPECT_FALSE(screen->isHeaderCollapsed());
    EXPECT_EQ(screen->getBtn()->alpha(), 1.0);
    EXPECT_EQ(screen->navigationItem().title, "");
    EXPECT_EQ(screen->navigationItem().rightBarButtonItems.front(), screen->wishlistBtn());

    // Pulled past the top in several steps, the banner is its height plus the pull, not plus
    // every step's pull added up.
    scroll->setContentInset({ 80, 0, 0, 0 });
    for (const double y : { 0.0, -20.0, -35.0, -40.0 })
        scroll->setContentOffset({ 0, y });
    EXPECT_EQ(screen->bannerHeight(), 240);
    EXPECT_EQ(screen->iconTop(), 20);
    EXPECT_EQ(screen->bannerImageView()->frame().height, 240);

    // Without a banner the header stays while scrolling; only the end of a drag settles it.
    auto other = open("com.example.plain");
    test::PushedScreen pushedOther(other);
    pushedOther.window->setFrame({ 0, 0, 800, 900 });
    other->scrollView()->setContentOffset({ 0, 150 });
    EXPECT_FALSE(other->isHeaderCollapsed());
    EXPECT_EQ(other->bannerHeight(), PackageDetailsViewController::kBannerHeight);
    other->scrollView()->simulateDrag({ 0, -50 }, false);
    EXPECT_TRUE(other->isHeaderCollapsed());
    other->scrollView()->simulateDrag({ 0, 500 }, false);
    EXPECT_FALSE(other->isHeaderCollapsed());
    // The same with the mouse, from the description (whose links take clicks, not drags): the
    // end of a drag up folds the header, of a drag down unfolds it.
    ui::test::drag(*other->scrollView(), { 400, 500 }, { 0, -200 });
    EXPECT_TRUE(ui::test::runUntil([&] { return other->isHeaderCollapsed(); }));
    ui::test::drag(*other->scrollView(), { 400, 100 }, { 0, 600 });
    EXPECT_TRUE(ui::test::runUntil([&] { return !other->isHeaderCollapsed(); }));
}

TEST_F(DetailsPresentation, TheBarsButtonsStayReadableOnTheBarAtTheTopAndAfterScrollingBack)
{
    std::string longText;
    for (int i = 0; i < 80; ++i)
        longText += "A long line of description number " + std::to_string(i) + ".\n\n";
    ZPRPackage withBanner = package("com.example.banner");
    withBanner.sileoDepiction = server.url("/header.json");
    withBanner.Description = longText;
    seeded.add(withBanner);
    // A dark banner, whose readable tint is white.
    server.page("/banner.png", test::pngOfColour(400, 200, QColor(20, 20, 60)), "image/png");
    server.page("/header.json", "{\"headerImage\": \"" + server.url("/banner.png") + "\", \"tabs\": []}", "application/json");

    auto screen = open("com.example.banner");
    test::PushedScreen pushed(std::make_shared<ui::ViewController>());
    pushed.window->setFrame({ 0, 0, 800, 900 });
    pushed.navigation->pushViewController(screen, false);
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->colorForNavBarTintColor().has_value(); }));
    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->bannerImageView()->image().isEmpty(); }));
    EXPECT_EQ(*screen->colorForNavBarTintColor(), ui::Color::whiteColor());
    auto bar = pushed.navigation->navigationBar();
    auto readable = [&](const char* when) {
        const ui::Color backdrop = over(bar->effectiveFillColor(), screen->view()->backgroundColor());
        EXPECT_FALSE(screen->isBarOverBanner()) << when;
        EXPECT_GE(test::contrastRatio(bar->tintColor(), backdrop), 3.0) << when << ": the tint against the bar";
        ASSERT_TRUE(bar->backButton()) << when;
        EXPECT_GE(test::contrastRatio(bar->backButton()->currentTitleColor(), backdrop), 3.0) << when << ": the back button";
        ASSERT_FALSE(bar->rightButtons().empty()) << when;
        for (const auto& button : bar->rightButtons())
            EXPECT_GE(test::contrastRatio(button->currentTitleColor(), backdrop), 3.0) << when << ": " << button->currentTitle();
    };
    readable("at the top");
    EXPECT_TRUE(ui::snapshot(*pushed.window->rootView(), "details-bar-over-white.png"));

    // Down with the wheel until the header folds into the bar, then back to the top.
    auto scroll = screen->scrollView();
    ui::test::wheel(*scroll, 300);
    ASSERT_TRUE(screen->isHeaderCollapsed());
    readable("folded");
    for (int turn = 0; turn < 10 && scroll->contentOffset().y > 0; ++turn)
        ui::test::wheel(*scroll, -100);
    ASSERT_EQ(scroll->contentOffset().y, 0);
    ASSERT_FALSE(screen->isHeaderCollapsed());
    readable("back at the top");
    EXPECT_TRUE(ui::snapshot(*pushed.window->rootView(), "details-bar-scrolled-back.png"));
}

// The bar as drawn, in each style: scrolled down and back to the top of a page with a banner, it
// looks as it did before scrolling and its buttons stay readable on it (a cleared bar above the
// page showed the white window behind it under a dark style's light tint).
TEST_F(DetailsPresentation, TheBarScrolledBackToTheTopIsDrawnAsBeforeInEveryStyle)
{
    std::string longText;
    for (int i = 0; i < 80; ++i)
        longText += "A long line of description number " + std::to_string(i) + ".\n\n";
    ZPRPackage withBanner = package("com.example.banner");
    withBanner.sileoDepiction = server.url("/header.json");
    withBanner.Description = longText;
    seeded.add(withBanner);
    server.page("/banner.png", test::pngOfColour(400, 200, QColor(20, 20, 60)), "image/png");
    server.page("/header.json", "{\"headerImage\": \"" + server.url("/banner.png") + "\", \"tabs\": []}", "application/json");

    for (const std::uint64_t style : { std::uint64_t(0), std::uint64_t(1), std::uint64_t(2), std::uint64_t(3) }) {
        test::activateStyleFromSettings(style);
        auto screen = open("com.example.banner");
        test::PushedScreen pushed(std::make_shared<ui::ViewController>());
        pushed.window->setFrame({ 0, 0, 800, 900 });
        pushed.navigation->pushViewController(screen, false);
        ASSERT_TRUE(ui::test::runUntil([&] { return !screen->bannerImageView()->image().isEmpty(); })) << style;
        auto bar = pushed.navigation->navigationBar();
        // The bar's colour where nothing is written on it: a point between its left and right items.
        auto drawnBar = [&] {
            const QImage drawn = pushed.window->rootView()->widget()->grab().toImage();
            const ui::Rect frame = bar->frameInWindow();
            const double ratio = drawn.devicePixelRatio();
            return drawn.pixelColor(int((frame.x + frame.width * 0.35) * ratio), int((frame.y + frame.height - 6) * ratio));
        };
        ASSERT_TRUE(bar->backButton()) << style;
        const QColor before = drawnBar();
        auto scroll = screen->scrollView();
        ui::test::wheel(*scroll, 300);
        ASSERT_GT(scroll->contentOffset().y, 0) << style;
        for (int turn = 0; turn < 10 && scroll->contentOffset().y > 0; ++turn)
            ui::test::wheel(*scroll, -100);
        ASSERT_EQ(scroll->contentOffset().y, 0) << style;
        const QColor after = drawnBar();
        EXPECT_EQ(after.name().toStdString(), before.name().toStdString()) << "style " << style << ": the bar changed its colour";
        const ui::Color title = bar->backButton()->currentTitleColor();
        EXPECT_GE(test::contrastRatio(QColor::fromRgbF(float(title.red), float(title.green), float(title.blue)), after), 3.0)
            << "style " << style << ": the back button on the bar as drawn, " << after.name().toStdString();
    }
    test::activateStyleFromSettings(0);
}

TEST_F(DetailsPresentation, ScreenshotStripPagesOnAndWrapsAround)
{
    const QColor colours[] = { Qt::red, Qt::green, Qt::blue };
    for (int i = 0; i < 3; ++i)
        server.page("/shot" + std::to_string(i) + ".png", test::pngOfColour(100 + 10 * i, 200, colours[i]), "image/png");
    ZPRPackage three = package("com.example.three");
    three.screenshots = { server.url("/shot0.png"), server.url("/shot1.png"), server.url("/shot2.png") };
    seeded.add(three);
    ZPRPackage one = package("com.example.one");
    one.screenshots = { server.url("/shot0.png") };
    seeded.add(one);

    auto screen = open("com.example.three");
    test::PushedScreen pushed(screen);
    pushed.window->setFrame({ 0, 0, 800, 1200 });
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->screenshotCount() == 3; }));
    EXPECT_TRUE(screen->isAutoScrollingScreenshots());
    std::vector<std::size_t> pages;
    std::vector<ui::Rect> places;
    for (const auto& view : screen->screenshotViews())
        places.push_back(view->frameInWindow());
    const ui::Rect strip = screen->screenshotsStrip()->frameInWindow();
    for (int i = 0; i < 4; ++i) {
        screen->autoScrollScreenshotsCollectionView();
        pages.push_back(screen->screenshotsPage());
        // Three screenshots fit the strip: every one shows, where it was.
        for (std::size_t shot = 0; shot < places.size(); ++shot) {
            const ui::Rect now = screen->screenshotViews()[shot]->frameInWindow();
            EXPECT_EQ(now, places[shot]) << "step " << i << ", screenshot " << shot;
            EXPECT_TRUE(now.x >= strip.x && now.maxX() <= strip.maxX()) << "step " << i << ", screenshot " << shot;
        }
    }
    EXPECT_EQ(pages, (std::vector<std::size_t> { 1, 2, 0, 1 }));

    auto single = open("com.example.one");
    test::PushedScreen pushedSingle(single);
    ASSERT_TRUE(ui::test::runUntil([&] { return single->screenshotCount() == 1; }));
    single->autoScrollScreenshotsCollectionView();
    EXPECT_EQ(single->screenshotsPage(), 0u);
}

TEST_F(DetailsPresentation, AClickedScreenshotStaysUnderThePointerAndTheWheelOverMoreByScrollsThePage)
{
    // Six screenshots taller than the strip: more than the strip shows at once.
    ZPRPackage many = package("com.example.many");
    many.Description = "Short.";
    for (int i = 0; i < 6; ++i) {
        server.page("/wide" + std::to_string(i) + ".png", test::pngOfColour(600, 800, QColor(40 * i, 100, 200 - 30 * i)), "image/png");
        many.screenshots.push_back(server.url("/wide" + std::to_string(i) + ".png"));
    }
    seeded.add(many);
    // Two more packages of the same maintainer: a "More by" table of two rows.
    for (const char* other : { "com.example.other1", "com.example.other2" })
        seeded.add(package(other));

    auto screen = open("com.example.many");
    test::PushedScreen pushed(screen);
    pushed.window->setFrame({ 0, 0, 800, 900 });
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->screenshotCount() == 6; }));
    auto strip = screen->screenshotsStrip();
    const ui::Rect shown = strip->frameInWindow();
    // Paged on by itself, the strip brings each screenshot fully into view.
    for (int step = 0; step < 3; ++step) {
        screen->autoScrollScreenshotsCollectionView();
        const ui::Rect current = screen->screenshotViews()[screen->screenshotsPage()]->frameInWindow();
        EXPECT_TRUE(current.x >= shown.x - 0.5 && current.maxX() <= shown.maxX() + 0.5) << "page " << screen->screenshotsPage();
    }
    EXPECT_GT(strip->contentOffset().x, 0);

    // A click on the screenshot in the strip's middle opens that one and stops the paging, so a
    // second click at the same place opens the same screenshot.
    auto underPointer = [&] {
        const double middle = shown.x + shown.width / 2;
        for (std::size_t shot = 0; shot < screen->screenshotViews().size(); ++shot) {
            const ui::Rect frame = screen->screenshotViews()[shot]->frameInWindow();
            if (frame.x <= middle && frame.maxX() > middle)
                return std::optional<std::size_t>(shot);
        }
        return std::optional<std::size_t>();
    };
    const auto clicked = underPointer();
    ASSERT_TRUE(clicked);
    for (int click = 0; click < 2; ++click) {
        ASSERT_EQ(underPointer(), clicked) << "click " << click;
        ui::test::tap(*screen->screenshotViews()[*clicked]);
        ASSERT_TRUE(ui::test::runUntil([&] { return pushed.navigation->presentedViewController() != nullptr; }));
        auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(pushed.navigation->presentedViewController());
        ASSERT_TRUE(navigation);
        auto viewer = std::dynamic_pointer_cast<PackageScreenshotsViewController>(navigation->topViewController());
        ASSERT_TRUE(viewer);
        EXPECT_EQ(viewer->currentScreenshot(), std::int64_t(*clicked)) << "click " << click;
        EXPECT_FALSE(screen->isAutoScrollingScreenshots()) << "a clicked strip pages no more";
        ui::test::pressKey(*viewer->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
        ASSERT_TRUE(ui::test::runUntil([&] { return !pushed.navigation->presentedViewController(); }));
    }

    // The wheel over the two-row "More by" table scrolls the page.
    auto table = screen->otherDevPackagesTableView();
    ASSERT_EQ(table->numberOfRowsInSection(0), 2);
    auto page = screen->scrollView();
    page->setContentOffset({ 0, std::max(0.0, std::min(table->frame().y - 300, page->maximumContentOffset().y - 150)) });
    ASSERT_TRUE(table->isVisibleOnScreen());
    const double before = page->contentOffset().y;
    ASSERT_LT(before, page->maximumContentOffset().y);
    ui::test::wheel(*table, 40);
    EXPECT_GT(page->contentOffset().y, before) << "the page moves under the wheel over the table";
    EXPECT_TRUE(ui::snapshot(*pushed.window->rootView(), "details-more-by-wheel.png"));
}

} // namespace
