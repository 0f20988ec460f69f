// The package details screen against a seeded store and a screenshot server on loopback: the
// information rows a package has and their texts, the repository card, screenshots cached in
// list order, the "More by" table, the banner's bar tint, the wishlist and the actions.

#include "DetailsTestSupport.h"

#include "account/ContactDeveloperViewController.h"
#include "app/settings/SettingsPlistViewController.h"
#include "shell/ZPTessaline.h"
#include "kit/ErrorViewController.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "details/package/PackageDetailsViewController.h"
#include "details/screenshots/PackageScreenshotsViewController.h"
#include "kit/cells/GetPackageCell.h"
#include "manage/DeveloperDetailsViewController.h"
#include "manage/PackagesTableViewController.h"
#include "manage/SourceViewController.h"
#include "webservices/payment/ZPRepoStoreAPI.h"
#include "details/web/WebViewViewController.h"
#include "platform/Keychain.h"
#include "platform/Reachability.h"
#include "webservices/keychain/ZPKeychainBindings.h"
#include "support/TemporaryFolder.h"
#include "platform/ui/ExternalURL.h"
#include "platform/ui/Harness.h"
#include "support/LoopbackServer.h"
#include "support/app/AppTestSupport.h"
#include "support/app/Pictures.h"

#include <QImage>
#include <QLabel>
#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace tessaline;

namespace {

// The package that richPackage(), open() and stored() use when a test names no other.
constexpr const char* kIdentifier = "com.example.rich";
// SetUp() stores a source with this location. A package whose sourceLocation matches no stored
// source is shown as coming from a removed one.
constexpr const char* kSource = "https://repo.example/";

// Builds a record without storing it: a test changes the fields it is about and then hands it to
// seeded.add(). Packages made here share one maintainer unless a test changes it, which makes them
// siblings in the "More by" table. The repeated dependency and the markup in the description are
// there to show that the screen neither merges duplicates nor interprets tags.
ZPRPackage richPackage(const std::string& identifier = kIdentifier)
{
    ZPRPackage package;
    package.identifier = identifier;
    package.name = "Rich Tweak";
    package.maintainer = "Jane Maintainer";
    package.contact = "Jane Maintainer <jane@example.com>";
    package.version = "2.1";
    package.category = "Tweaks";
    package.size = "2500000";
    package.minosversion = "12.0";
    package.maxosversion = "14.0";
    package.dependencies = { "mobilesubstrate", "preferenceloader", "preferenceloader" };
    package.Description = "Makes the <b>home screen</b> richer.";
    package.sourceLocation = kSource;
    package.tweakCompatibleStatus = 0;
    return package;
}

// The character format the label draws the first run holding the text with (an empty format
// when the label does not show it).
QTextCharFormat drawnRun(ui::Label& label, const QString& text)
{
    // The text is read from the Qt label inside the view, so the result is what is drawn and not
    // what the view was told to draw.
    auto* drawn = label.widget()->findChild<QLabel*>();
    if (!drawn)
        return {};
    // The text is parsed again in the mode the label uses. Plain text has to go in as plain text,
    // or a "<b>" shown literally would be taken for bold.
    QTextDocument document;
    if (drawn->textFormat() == Qt::RichText)
        document.setHtml(drawn->text());
    else
        document.setPlainText(drawn->text());
    // A fragment is a run of characters in one format, so text that spans two formats is not
    // found: ask for a piece that lies within one run, such as "+5" and not "+5 -1".
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment)
            if (fragment.fragment().text().contains(text))
                return fragment.fragment().charFormat();
    // Records the failure and carries on, so the caller gets an empty format and its own checks
    // still run.
    ADD_FAILURE() << "the label does not show " << text.toStdString() << ": " << drawn->text().toStdString();
    return {};
}

// A test stores its packages, opens a screen and shows it in a window; it then lets the event loop
// run until the screen or the server has reached the expected state. Network answers arrive some
// time after the screen is up, so checks that depend on them come after such a wait.
class PackageDetails : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Some tests switch to another style, and the style outlives them, so it is set both
        // before and after each test.
        test::activateStyleFromSettings(0);
        // The maker's service (developer look-ups) answers on loopback only.
        setenv("TESSALINE_SERVICE_ORIGIN", service.url("").c_str(), 1);
        // The screenshot cache lies on disk and its file names come from the package identifier,
        // which many tests share; without this, one test would find the pictures of another. The
        // error code keeps a failed removal from throwing out of SetUp().
        std::error_code ignored;
        std::filesystem::remove_all(PackageDetailsViewController::screenshotsCacheFolder(), ignored);
        // The one source stored for all tests here; those that need another add it themselves.
        ZPRSource source = ZPRSource::newSourceWithLocation(kSource);
        source.name = "Example Repository";
        source.Description = "Packages of the example";
        seeded.add(source);
    }
    void TearDown() override
    {
        test::activateStyleFromSettings(0);
        // The environment belongs to the process, so the address set in SetUp(), or by a test with
        // a server of its own, would otherwise still point to a server that has gone with the
        // test.
        setenv("TESSALINE_SERVICE_ORIGIN", test::kUnservedServiceOrigin, 1);
    }

    // Only names the package; showing the screen is left to the caller, which lets a test set more
    // on it first. The package should be in the store before the screen is shown.
    std::shared_ptr<PackageDetailsViewController> open(const std::string& identifier = kIdentifier)
    {
        auto screen = std::make_shared<PackageDetailsViewController>();
        screen->setPackageIdentifier(identifier);
        return screen;
    }
    // Reads the record from the store anew at each call, so polling it shows what the screen has
    // written meanwhile. The result is dereferenced unchecked: the package must exist.
    ZPRPackage stored(const std::string& identifier = kIdentifier)
    {
        return *seeded.store->objectForPrimaryKey<ZPRPackage>(Value(identifier));
    }

    // Answers the pages a test registers and keeps a log of requests. Tests poll its counts to
    // learn that a look-up has gone out, or to show that none did.
    test::HeaderLoggingServer service;
    test::SeededStore seeded;
};

TEST_F(PackageDetails, InformationRowsShowWhatThePackageHasWithoutGaps)
{
    seeded.add(richPackage());
    auto screen = open();
    test::PushedScreen shown(screen);

    // A missing row gives a text that names it, so the comparison fails with the row's key instead
    // of dereferencing an empty result.
    auto value = [&](const std::string& key) {
        const auto row = screen->informationRow(key);
        return row ? row->value->text() : std::string("<no row " + key + ">");
    };
    EXPECT_EQ(value("compatibility"), "iOS 12.0 - 14.0");
    // Compared with the formatter itself, so the test does not fix how a size is written, only
    // that the row shows 2500000 bytes through it.
    EXPECT_EQ(value("size"), SettingsPlistViewController::stringFromByteCount(2500000));
    EXPECT_EQ(value("dependencies"), "mobilesubstrate\npreferenceloader\npreferenceloader") << "three lines, no trailing break";
    EXPECT_EQ(value("conflicts"), "No conflicts");
    EXPECT_EQ(value("postInstallAction"), "Nothing");
    // richPackage() sets neither a date, nor conflicts, nor an action to run after installing;
    // each of these rows stays and shows its own words for "nothing".
    EXPECT_EQ(value("date"), "None");
    EXPECT_EQ(value("developer"), "Jane Maintainer");
    EXPECT_EQ(screen->nameLbl()->text(), "Rich Tweak");
    EXPECT_EQ(screen->packageVersionLbl()->text(), "2.1");
    EXPECT_EQ(screen->packageCategoryLbl()->text(), "Tweaks");
    EXPECT_EQ(screen->descriptionLbl()->text(), "Makes the <b>home screen</b> richer.") << "markup is shown as text";
    EXPECT_FALSE(screen->descriptionLbl()->hasAttributedText());
    EXPECT_EQ(screen->moreDevPackagesTitle()->text(), "More by Jane Maintainer");
    // The space before the line break is part of the text, so trimming it would break this
    // comparison.
    EXPECT_EQ(screen->copyrightLbl()->text(), "© Jane Maintainer \ncom.example.rich");
    EXPECT_EQ(screen->repositoryNameLbl()->text(), "Example Repository");
    EXPECT_EQ(screen->repositoryDescriptionLbl()->text(), "Packages of the example");
    EXPECT_TRUE(screen->installedFilesBtn()->isHidden()) << "not installed";
    EXPECT_TRUE(screen->donateBtn()->isHidden()) << "no donation link";

    // Every row shown follows the one above it; the rows the package lacks (beta) take no space.
    std::vector<std::string> keys;
    // Only the rows in view, from top to bottom, so the row before index i is the one drawn above
    // it.
    const auto rows = screen->visibleInformationRows();
    for (size_t i = 0; i < rows.size(); ++i) {
        keys.push_back(rows[i].key);
        EXPECT_FALSE(rows[i].caption->isHidden()) << rows[i].key;
        if (i > 0) {
            // A caption starts 11 below the separator of the row above. If a separator ends up at
            // y = 200, the next caption has to be at 211; a hidden row that kept its space would
            // show as a larger distance.
            const ui::Rect above = rows[i - 1].separator->frame();
            EXPECT_DOUBLE_EQ(rows[i].caption->frame().y, above.y + 11) << rows[i].key << " follows " << rows[i - 1].key;
        }
    }
    // Both the set of rows and their order are fixed here.
    EXPECT_EQ(keys, (std::vector<std::string> { "developer", "size", "compatibility", "dependencies", "conflicts", "postInstallAction", "date" }));
    // The website button continues the same chain below the last row, so it moves up when rows are
    // missing.
    EXPECT_DOUBLE_EQ(screen->developerWebsiteBtn()->frame().y, rows.back().separator->frame().y + 11);
}

TEST_F(PackageDetails, OneSidedAndMissingValuesHaveTheirFallbacks)
{
    // The limits are optional so that a limit the record lacks and one that is present but empty
    // can both be tried; the screen is to treat them alike.
    struct Case {
        const char* name;
        std::optional<std::string> minimum, maximum;
        std::string caption, value;
    };
    const Case cases[] = {
        { "minimum only", "12.0", std::nullopt, "Minimum OS", "iOS 12.0" },
        { "minimum, empty maximum", "12.0", "", "Minimum OS", "iOS 12.0" },
        { "maximum only", std::nullopt, "15.1", "Maximum OS", "iOS 15.1" },
        { "neither", std::nullopt, std::nullopt, "Compatibility", "Nothing specified" },
    };
    for (const auto& c : cases) {
        // The distance from the start of the array is the case's index, so the four packages are
        // com.example.case0 to com.example.case3 and no case overwrites another's record.
        ZPRPackage package = richPackage(std::string("com.example.case") + std::to_string(&c - cases));
        package.minosversion = c.minimum;
        package.maxosversion = c.maximum;
        package.size = "99999999999999999999999999"; // saturates, never overflows
        package.name = std::nullopt;
        package.version = std::nullopt;
        package.postinstallaction = "reSPRING deVICE";
        seeded.add(package);
        auto screen = open(package.identifier);
        test::PushedScreen shown(screen);
        const auto row = screen->informationRow("compatibility");
        // Ends the test when the row is missing, since the next lines dereference it.
        ASSERT_TRUE(row) << c.name;
        EXPECT_EQ(row->caption->text(), c.caption) << c.name;
        EXPECT_EQ(row->value->text(), c.value) << c.name;
        // The size has 26 digits, more than a 64-bit number can hold. Only the presence of some
        // text is checked, because the exact figure depends on where the conversion stops.
        EXPECT_FALSE(screen->informationRow("size")->value->text().empty()) << c.name;
        // Each word gets one capital and the rest in lower case, whatever the record's spelling:
        // "reSPRING deVICE" becomes "Respring Device".
        EXPECT_EQ(screen->informationRow("postInstallAction")->value->text(), "Respring Device") << c.name;
        EXPECT_EQ(screen->packageVersionLbl()->text(), "None") << c.name;
        // Without a name the identifier takes its place, so the heading is not left blank.
        EXPECT_EQ(screen->nameLbl()->text(), package.identifier) << c.name;
    }
}

TEST_F(PackageDetails, DeveloperAvatarComesFromTheMatchingDeveloperOnly)
{
    // The matching developer comes first; a stranger after it must not replace its picture.
    service.page("/tessalineapi/developers/devs.php",
        "[{\"developer\":\"Jane Maintainer\",\"avatar\":\"" + service.url("/jane.png") + "\"},"
        "{\"developer\":\"Someone Else\",\"avatar\":\"" + service.url("/else.png") + "\"}]",
        "application/json");
    // The pictures differ in width, 33 against 44, so the width of the image in the view tells
    // whose picture it is.
    service.page("/jane.png", test::pngOfColour(33, 33, Qt::magenta), "image/png");
    service.page("/else.png", test::pngOfColour(44, 44, Qt::cyan), "image/png");
    seeded.add(richPackage());
    auto screen = open();
    test::PushedScreen shown(screen);
    ASSERT_TRUE(ui::test::runUntil([&] { return service.count("/jane.png") == 1; }));
    // The count above only shows that the picture was asked for; it still has to be decoded and
    // set in the view, hence a second wait.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->authorAvatarView()->image().size().width == 33; }));
    // The right picture is already there. Running on for a moment gives a wrong one the time to
    // replace it, which the next check would notice.
    ui::test::runFor(0.2);
    EXPECT_EQ(screen->authorAvatarView()->image().size().width, 33) << "the matching developer's picture stays";
    // The stranger's picture is not merely hidden: it is not even requested.
    EXPECT_EQ(service.count("/else.png"), 0u);
    ASSERT_EQ(service.count("/tessalineapi/developers/devs.php"), 1u);
}

TEST_F(PackageDetails, EachScreenMatchesItsDeveloperAgainstItsOwnLookUp)
{
    // Jane's look-up is answered after Bob's: a list shared between the two screens would hold
    // only Bob when Jane's screen reads it.
    test::LoopbackServer developers;
    // One handler serves both screens and tells them apart by the search text. Jane's answer is
    // held back for 400 ms, so Bob's overtakes it although his screen is opened second.
    developers.Get("/tessalineapi/developers/devs.php", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string search = request.get_param_value("searchParam");
        const bool jane = search.find("Jane") != std::string::npos;
        if (jane)
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const std::string name = jane ? "Jane Maintainer" : "Bob Builder";
        response.set_content("[{\"developer\":\"" + name + "\",\"avatar\":\"" + developers.url(jane ? "/jane.png" : "/bob.png") + "\"}]", "application/json");
    });
    developers.Get("/jane.png", [](const httplib::Request&, httplib::Response& response) { response.set_content(test::pngOfColour(33, 33, Qt::magenta), "image/png"); });
    developers.Get("/bob.png", [](const httplib::Request&, httplib::Response& response) { response.set_content(test::pngOfColour(44, 44, Qt::cyan), "image/png"); });
    developers.start();
    // Takes the place of the address from SetUp() and has to be set before the screens open, as
    // they ask on their own once shown. TearDown() puts the address back.
    setenv("TESSALINE_SERVICE_ORIGIN", developers.origin().c_str(), 1);
    seeded.add(richPackage());
    // Differs from the first package in identifier and maintainer only, so the look-ups differ in
    // nothing but the developer.
    ZPRPackage bobs = richPackage("com.example.bob");
    bobs.maintainer = "Bob Builder";
    seeded.add(bobs);

    // Both screens stay open together, with Jane's look-up still unanswered while Bob's is being
    // handled.
    auto janeScreen = open();
    test::PushedScreen janeShown(janeScreen);
    auto bobScreen = open("com.example.bob");
    test::PushedScreen bobShown(bobScreen);
    // Waiting for Bob first settles the order: his look-up is done before the slower one of Jane
    // is judged.
    ASSERT_TRUE(ui::test::runUntil([&] { return bobScreen->authorAvatarView()->image().size().width == 44; }));
    // Any image ends this wait, the placeholder included; the wait after it asks for the width of
    // Jane's own picture.
    ASSERT_TRUE(ui::test::runUntil([&] { return !janeScreen->authorAvatarView()->image().isEmpty(); }));
    EXPECT_TRUE(ui::test::runUntil([&] { return janeScreen->authorAvatarView()->image().size().width == 33; }))
        << "Jane's screen shows a picture " << janeScreen->authorAvatarView()->image().size().width << " wide, not Jane's";
    EXPECT_EQ(janeScreen->authorAvatarView()->image().size().width, 33) << "Jane's screen shows Jane, not the placeholder";
    // Looked at again at the end, since Jane's late answer must not change Bob's screen either.
    EXPECT_EQ(bobScreen->authorAvatarView()->image().size().width, 44);
}

TEST_F(PackageDetails, RatingAndFirstReviewOrTheEmptyRow)
{
    // The answers are registered before the screen opens, because it asks for them on its own.
    service.page("/tessalineapi/ratings/rating.php", "{\"rating\":4.5}", "application/json");
    service.page("/tessalineapi/ratings/reviews.php",
        "[{\"id\":\"7\",\"rate\":3,\"title\":\"GREAT tweak\",\"review\":\"Works well\",\"username\":\"bob\",\"upvotes\":\"5\","
        "\"downvotes\":\"1\",\"reply\":\"Thanks\"},{\"id\":\"8\",\"rate\":1,\"title\":\"bad\"}]",
        "application/json");
    seeded.add(richPackage());
    auto screen = open();
    test::PushedScreen shown(screen);
    // Rating and reviews come from two requests that may finish in either order, so both have to
    // be in before the texts are compared.
    ASSERT_TRUE(ui::test::runUntil([&] { return !screen->reviewCard()->isHidden() && !screen->packageRatingLbl()->text().empty(); }));
    EXPECT_EQ(screen->packageRatingLbl()->text(), "4.5");
    EXPECT_TRUE(screen->reviewsLbl()->isHidden());
    // The title's words are capitalised anew: "GREAT tweak" becomes "Great Tweak". The card shows
    // the first of the two reviews; "bad" has no place on it.
    EXPECT_EQ(screen->reviewTitleLbl()->text(), "Great Tweak");
    EXPECT_EQ(screen->reviewNameLbl()->text(), "bob");
    // A rate of 3 gives three filled stars and 5 - 3 = 2 empty ones.
    EXPECT_EQ(screen->reviewStarsLbl()->text(), "\u2605\u2605\u2605\u2606\u2606");
    // The service sends the votes as strings, "5" and "1"; the label adds the signs.
    EXPECT_EQ(screen->reviewVoteLbl()->text(), "+5 -1");
    // The card says that the developer replied, naming the package's maintainer, but leaves out
    // the words of the reply.
    EXPECT_EQ(screen->reviewCommentLbl()->text(), "Developer \"Jane Maintainer\" replied\n\nWorks well");
    // As drawn: up-votes red and down-votes blue, the reply line in italics above the plain review.
    EXPECT_EQ(drawnRun(*screen->reviewVoteLbl(), "+5").foreground().color(), QColor(255, 0, 0));
    EXPECT_EQ(drawnRun(*screen->reviewVoteLbl(), "-1").foreground().color(), QColor(0x75, 0x87, 0xff));
    EXPECT_TRUE(drawnRun(*screen->reviewCommentLbl(), "replied").fontItalic());
    EXPECT_FALSE(drawnRun(*screen->reviewCommentLbl(), "Works well").fontItalic());

    // Without reviews: the empty row.
    service.page("/tessalineapi/ratings/reviews.php", "[]", "application/json");
    // A second screen on the same package: it asks again and receives the empty list registered
    // just above.
    auto empty = open();
    test::PushedScreen shownEmpty(empty);
    // The first screen's request is still in the log, so the second screen's makes the count two.
    ASSERT_TRUE(ui::test::runUntil([&] { return service.count("/tessalineapi/ratings/reviews.php") >= 2; }));
    // A logged request has not been handled yet, so the drawn state gets a wait of its own.
    ASSERT_TRUE(ui::test::runUntil([&] { return empty->reviewCard()->isHidden() && !empty->reviewsLbl()->isHidden() && empty->reviewsLbl()->text() == "This package has no reviews yet"; }));
    EXPECT_TRUE(empty->reviewCard()->isHidden());
    EXPECT_FALSE(empty->reviewsLbl()->isHidden());
    EXPECT_EQ(empty->reviewsLbl()->text(), "This package has no reviews yet");
}

TEST_F(PackageDetails, RepositoryCardForKnownDpkgAndRemovedSources)
{
    // The location decides the card's texts. "DPKG" is a marker and not an address: no source with
    // that location is stored, and yet the card must not call it removed.
    struct Case {
        std::string location, name, description;
    };
    const Case cases[] = {
        { kSource, "Example Repository", "Packages of the example" },
        { "DPKG", "DPKG", "This package has been installed through another package manager" },
        { "https://gone.example/", "Removed Source", "The source of this package has been removed" },
    };
    for (const auto& c : cases) {
        // An identifier for each case, so the three packages lie side by side in the store.
        ZPRPackage package = richPackage("com.example.card" + std::to_string(&c - cases));
        package.sourceLocation = c.location;
        seeded.add(package);
        auto screen = open(package.identifier);
        test::PushedScreen shown(screen);
        EXPECT_EQ(screen->repositoryNameLbl()->text(), c.name) << c.location;
        EXPECT_EQ(screen->repositoryDescriptionLbl()->text(), c.description) << c.location;
        // The icon is there for packages without a stored source as well.
        EXPECT_FALSE(screen->repositoryIconImageView()->image().isEmpty()) << c.location;
    }
}

TEST_F(PackageDetails, ScreenshotsAreCachedInListOrderAndReopeningAsksForNone)
{
    // Three widths tell the pictures apart; the first answers last and the last first.
    test::LoopbackServer server;
    // Counted on the server's threads and read by the test, hence atomic.
    std::atomic<int> requests { 0 };
    const struct {
        const char* path;
        int width;
        int delayMilliseconds;
        QColor colour;
    } pictures[] = { { "/one.png", 100, 600, Qt::red }, { "/two.png", 120, 300, Qt::green }, { "/three.png", 140, 0, Qt::blue } };
    for (const auto& picture : pictures) {
        // The body and the delay are copied into the handler, which runs long after this turn of
        // the loop; the counter is held by reference, as it lives to the end of the test.
        const std::string body = test::pngOfColour(picture.width, 200, picture.colour);
        const int delay = picture.delayMilliseconds;
        server.Get(picture.path, [&requests, body, delay](const httplib::Request&, httplib::Response& response) {
            // Counted before the delay, so a request that has not been answered yet is seen too.
            ++requests;
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            response.set_content(body, "image/png");
        });
    }
    server.start();
    ZPRPackage package = richPackage();
    package.screenshots = { server.url("/one.png"), server.url("/two.png"), server.url("/three.png") };
    seeded.add(package);

    {
        // This screen is closed at the end of the block, so the one opened later can only use what
        // was left in the store and on disk.
        auto screen = open();
        test::PushedScreen shown(screen);
        ASSERT_TRUE(ui::test::runUntil([&] { return screen->screenshotCount() == 3; }));
        EXPECT_FALSE(screen->screenshotViews().front()->isHidden());
        EXPECT_TRUE(screen->screenshotsLbl()->isHidden());
        // The first view holds the picture that arrived last, 100 wide, so position follows the
        // list and not the order of arrival.
        EXPECT_EQ(int(screen->screenshotViews()[0]->image().size().width), 100) << "shown in list order";
        // Showing the pictures and recording their files are separate steps: the screen may have
        // all three before the record names them.
        ASSERT_TRUE(ui::test::runUntil([&] { return stored().screenshotsLocalPaths.size() == 3; }));
    }
    const std::string folder = PackageDetailsViewController::screenshotsCacheFolder();
    const auto paths = stored().screenshotsLocalPaths;
    // File numbers start at 1 while the arrays start at 0: paths[0] ends in "-1.png" and must hold
    // the picture 100 wide, paths[2] ends in "-3.png" and must hold the one 140 wide.
    for (int i = 0; i < 3; ++i) {
        const std::string expected = folder + "/com.example.rich-" + std::to_string(i + 1) + ".png";
        EXPECT_EQ(paths[size_t(i)], expected);
        QImage written(QString::fromStdString(expected));
        EXPECT_EQ(written.width(), pictures[i].width) << "file " << i + 1 << " holds screenshot " << i + 1;
    }
    EXPECT_EQ(requests.load(), 3);

    auto again = open();
    test::PushedScreen shownAgain(again);
    ASSERT_TRUE(ui::test::runUntil([&] { return again->screenshotCount() == 3; }));
    // Leaves time for a late request, which the count after it would show.
    ui::test::runFor(0.2);
    EXPECT_EQ(requests.load(), 3) << "a cached set makes no request";
}

TEST_F(PackageDetails, ScreenshotsThatAreNotPicturesShowTheMessageAndClearTheList)
{
    test::HeaderLoggingServer server;
    // Sent as image/png but not a picture, so the content has to be looked at and not just its
    // type. The second address has no page at all.
    server.page("/fake.png", "<html>not a picture</html>", "image/png");
    ZPRPackage package = richPackage();
    package.screenshots = { server.url("/fake.png"), server.url("/missing.png") };
    seeded.add(package);
    auto screen = open();
    test::PushedScreen shown(screen);
    // The list is emptied in the stored record, not only on the screen.
    ASSERT_TRUE(ui::test::runUntil([&] { return stored().screenshots.empty(); }));
    // The count may be zero before anything has arrived, so the message is part of the condition.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->screenshotCount() == 0 && screen->screenshotsLbl()->text() == "There was an error retrieving screenshots for \"Rich Tweak\""; }));
    EXPECT_EQ(screen->screenshotCount(), 0u);
    EXPECT_FALSE(screen->screenshotsLbl()->isHidden());
    EXPECT_EQ(screen->screenshotsLbl()->text(), "There was an error retrieving screenshots for \"Rich Tweak\"");
}

TEST_F(PackageDetails, HostileRecordShowsAsTextAndAsksForAtMostTwentyScreenshots)
{
    test::HeaderLoggingServer server;
    ZPRPackage package = richPackage();
    package.name = "<img src=x onerror=alert(1)>Evil";
    package.maintainer = "<b>Mallory</b>";
    package.contact = "mallory@example.com\r\nBcc: everyone@example.com";
    package.Description = std::string(200000, 'A');
    package.dependencies.assign(3000, "libfoo (>= 1.0)");
    package.postinstallaction = "";
    package.screenshots = { "file:///etc/passwd" };
    // These come after the file address, which makes 501 entries with the refused one in first
    // place.
    for (int i = 0; i < 500; ++i)
        package.screenshots.push_back(server.url("/shot" + std::to_string(i) + ".png"));
    seeded.add(package);
    auto screen = open();
    test::PushedScreen shown(screen);
    ASSERT_TRUE(ui::test::runUntil([&] { return stored().screenshots.empty(); })) << "nothing usable: the list is cleared";
    ui::test::runFor(0.2);
    // The refused address uses up one of the twenty places, which leaves 20 - 1 = 19 requests at
    // the most. Were the refused ones dropped before counting, twenty would arrive.
    EXPECT_LE(server.count(""), 19u) << "at most twenty addresses, one of them refused";
    EXPECT_EQ(screen->nameLbl()->text(), "<img src=x onerror=alert(1)>Evil");
    // Plain text throughout: the tag in the name is shown by its characters and loads nothing.
    EXPECT_FALSE(screen->nameLbl()->hasAttributedText());
    EXPECT_EQ(screen->authorLbl()->text(), "<b>Mallory</b>");
    EXPECT_FALSE(screen->contactDeveloperBtn()->isEnabled()) << "a contact with header lines is no address";
    // An empty action counts as none.
    EXPECT_EQ(screen->informationRow("postInstallAction")->value->text(), "Nothing");
    const std::string dependencies = screen->informationRow("dependencies")->value->text();
    // 3000 entries have 2999 breaks between them, so the list is neither shortened nor ended by a
    // break.
    EXPECT_EQ(std::count(dependencies.begin(), dependencies.end(), '\n'), 2999);
    // The name goes into the message unchanged, markup and all.
    EXPECT_EQ(screen->screenshotsLbl()->text(), "There was an error retrieving screenshots for \"<img src=x onerror=alert(1)>Evil\"");
}

TEST_F(PackageDetails, ScreenshotFileNamesNeverLeaveTheirFolder)
{
    // The last but one has a zero character in the middle and needs its length given, because the
    // literal alone would end at "a". The empty identifier is tried as well.
    for (const std::string& identifier : std::vector<std::string> { "../../etc/passwd", "..", ".", "a/b", "a\\b", std::string("a\0b", 3), "" }) {
        const std::string name = PackageDetailsViewController::screenshotFileName(identifier, 1);
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_EQ(name.find('\\'), std::string::npos) << name;
        EXPECT_EQ(name.find('\0'), std::string::npos) << name;
        // Keeps "." and ".." from starting a name. front() needs at least one character, so the
        // empty identifier too must give a name that is not empty.
        EXPECT_NE(name.front(), '.') << name;
        // Resolved as text only, without touching the disk: "/cache/../x.png" would come out as
        // "/x.png", whose parent is "/" and not "/cache".
        const auto resolved = (std::filesystem::path("/cache") / name).lexically_normal();
        EXPECT_EQ(resolved.parent_path(), "/cache") << name;
    }
    // An ordinary identifier is kept as it is, with the number and the extension after it; the
    // caching test relies on the same form.
    EXPECT_EQ(PackageDetailsViewController::screenshotFileName("com.example.rich", 2), "com.example.rich-2.png");
}

TEST_F(PackageDetails, MoreByTableIsOneOrTwoRowsHigh)
{
    seeded.add(richPackage());
    // Stores another package of the same maintainer. The status is 0 by default, as in
    // richPackage(); a 1 marks it incompatible.
    auto other = [&](const std::string& identifier, const std::string& name, std::int64_t status = 0) {
        ZPRPackage package = richPackage(identifier);
        package.name = name;
        package.tweakCompatibleStatus = status;
        seeded.add(package);
    };
    other("com.example.b", "Bravo");
    {
        auto screen = open();
        test::PushedScreen shown(screen);
        // The package on the screen is not listed among its own siblings.
        EXPECT_EQ(screen->devPackages(), (std::vector<std::string> { "com.example.b" }));
        // One row is 70 high. With one sibling the table is 70, with two or more 2 × 70 = 140.
        EXPECT_DOUBLE_EQ(screen->otherDevPackagesTableViewHeight(), 70);
        EXPECT_DOUBLE_EQ(screen->otherDevPackagesTableView()->frame().height, 70);
        EXPECT_EQ(screen->otherDevPackagesTableView()->numberOfRowsInSection(0), 1);
    }
    other("com.example.a", "Alpha");
    other("com.example.c", "Charlie");
    other("com.example.broken", "Broken", 1); // incompatible: left out
    auto screen = open();
    test::PushedScreen shown(screen);
    // The list comes sorted and not in the order of storing: Bravo was added first and stands
    // second.
    EXPECT_EQ(screen->devPackages(), (std::vector<std::string> { "com.example.a", "com.example.b", "com.example.c" }));
    EXPECT_DOUBLE_EQ(screen->otherDevPackagesTableViewHeight(), 140);
    // The screen knows three siblings and the table shows the first two of them.
    EXPECT_EQ(screen->otherDevPackagesTableView()->numberOfRowsInSection(0), 2);
    EXPECT_FALSE(screen->otherDevPackagesTableView()->isHidden());

    // A row opens that package's own details. The page is first scrolled to the list (as a
    // reader gets there), so the rows the click finds are the rows it shows.
    screen->scrollView()->setContentOffset({ 0, screen->scrollView()->maximumContentOffset().y });
    // The row may have no cell until the table has been laid out at the new scroll position, so
    // the click waits for one that is on screen.
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto first = screen->otherDevPackagesTableView()->cellForRowAtIndexPath({ 0, 0 });
        return first && first->isVisibleOnScreen();
    }));
    ASSERT_TRUE(tessaline::test::clickRow(*screen->otherDevPackagesTableView(), { 0, 0 }));
    // Asks for the type and the identifier together, so a screen of another kind, or details of
    // another package, does not end the wait.
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto shown = std::dynamic_pointer_cast<PackageDetailsViewController>(screen->lastOpenedScreen());
        return shown && shown->packageIdentifier() == "com.example.a";
    })) << "last opened: " << (screen->lastOpenedScreen() ? typeid(*screen->lastOpenedScreen()).name() : "nothing") << " "
            << (std::dynamic_pointer_cast<PackageDetailsViewController>(screen->lastOpenedScreen()) ? std::dynamic_pointer_cast<PackageDetailsViewController>(screen->lastOpenedScreen())->packageIdentifier() : "");
    auto opened = std::dynamic_pointer_cast<PackageDetailsViewController>(screen->lastOpenedScreen());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->packageIdentifier(), "com.example.a");
}

// Each "More by" row has its own get button, which queues that package as a press on it
// does anywhere, and the last row shows no separator under it.
TEST_F(PackageDetails, MoreByRowsHaveAGetButtonAndTheLastOneNoSeparator)
{
    // The get button works through the shared delegate, so one is installed before the screen
    // opens; the last line of the test takes it away again for the tests that follow.
    auto delegate = std::make_shared<ZPTessaline>();
    ZPTessaline::setSharedTessaline(delegate);
    seeded.add(richPackage());
    // Exactly two siblings, so that both have a row and the second row is the table's last.
    for (const auto& [identifier, name] : { std::pair { "com.example.a", "Alpha" }, std::pair { "com.example.b", "Bravo" } }) {
        ZPRPackage package = richPackage(identifier);
        package.name = name;
        seeded.add(package);
    }
    auto screen = open();
    test::PushedScreen shown(screen);
    ASSERT_EQ(screen->otherDevPackagesTableView()->numberOfRowsInSection(0), 2);
    screen->scrollView()->setContentOffset({ 0, screen->scrollView()->maximumContentOffset().y });
    std::shared_ptr<GetPackageCell> first, last;
    ASSERT_TRUE(ui::test::runUntil([&] {
        // Both cells are fetched again at each turn, since the table may replace them while it is
        // being laid out; after the wait the variables hold the pair that met the condition.
        first = std::dynamic_pointer_cast<GetPackageCell>(screen->otherDevPackagesTableView()->cellForRowAtIndexPath({ 0, 0 }));
        last = std::dynamic_pointer_cast<GetPackageCell>(screen->otherDevPackagesTableView()->cellForRowAtIndexPath({ 0, 1 }));
        return first && last && last->getBtn()->isVisibleOnScreen();
    })) << "the rows have no get button";
    EXPECT_EQ(first->nameLbl()->text(), "Alpha");
    // richPackage() sets no price, and a package without one offers "GET".
    EXPECT_EQ(last->getBtn()->currentTitle(), "GET");
    EXPECT_FALSE(first->separator()->isHidden());
    EXPECT_TRUE(last->separator()->isHidden()) << "the last row keeps its separator";

    ui::test::tap(*last->getBtn());
    // The list may be drawn again once the queue changes, its rows reused in another order: the
    // row of the pressed package is looked up again.
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto row = std::dynamic_pointer_cast<GetPackageCell>(screen->otherDevPackagesTableView()->cellForRowAtIndexPath({ 0, 1 }));
        // The name is compared along with the title, so a reused cell that shows another package
        // cannot end the wait.
        return row && row->nameLbl()->text() == "Bravo" && row->getBtn()->currentTitle() == "QUEUED";
    }));
    // The button's title could change without the record; the queue itself is what is stored here.
    // A flag that was never set reads as false.
    const auto queued = seeded.store->objectForPrimaryKey<ZPRPackage>(Value(std::string("com.example.b")));
    EXPECT_TRUE(queued && queued->isInTheQueue.value_or(false));
    EXPECT_FALSE(screen->lastOpenedScreen()) << "the button queues; it does not open the row";
    ZPTessaline::setSharedTessaline(nullptr);
}

// The screenshots strip sizes each screenshot by its height: one taller than the target is
// brought down to it with its proportions, a lower one keeps its height and is narrowed by its
// height over the target; a single screenshot takes the strip's width.
TEST_F(PackageDetails, ScreenshotsAreSizedByTheirHeight)
{
    test::LoopbackServer server;
    // One picture is higher than the target and one lower, so each takes a different branch of the
    // sizing.
    const std::string tall = test::pngOfColour(500, 1000, Qt::red), low = test::pngOfColour(300, 211, Qt::green);
    server.Get("/tall.png", [&](const httplib::Request&, httplib::Response& response) { response.set_content(tall, "image/png"); });
    server.Get("/low.png", [&](const httplib::Request&, httplib::Response& response) { response.set_content(low, "image/png"); });
    server.start();
    const double target = PackageDetailsViewController::kScreenshotHeight;
    {
        ZPRPackage package = richPackage();
        package.screenshots = { server.url("/tall.png"), server.url("/low.png") };
        seeded.add(package);
        auto screen = open();
        test::PushedScreen shown(screen);
        // A fixed window size, so the layout does not depend on the size a new window happens to
        // get.
        shown.window->setFrame({ 0, 0, 1000, 720 });
        ASSERT_TRUE(ui::test::runUntil([&] { return screen->screenshotCount() == 2; }));
        // The views exist before they have been laid out; until then their height is 0.
        ASSERT_TRUE(ui::test::runUntil([&] { return screen->screenshotViews()[0]->frame().height > 0; }));
        const ui::Rect first = screen->screenshotViews()[0]->frame(), second = screen->screenshotViews()[1]->frame();
        // The tall picture is 500 by 1000. Brought down to the target it is 500 × target / 1000
        // wide, which gives 211 for a target of about 422.
        EXPECT_NEAR(first.width, 211, 0.5);
        EXPECT_NEAR(first.height, target, 0.5);
        // The low picture keeps its height of 211 and its width is scaled by 211 / target: with a
        // target of about 422 that is half of 300, so 150.
        EXPECT_NEAR(second.width, 300.0 * 211 / target, 0.5);
        EXPECT_NEAR(second.height, 211, 0.5);
        EXPECT_NEAR(screen->screenshotsStrip()->frame().height, target, 0.5) << "the strip holds the tallest screenshot";
        // Writes a picture for a person to look at, when a folder is given; no check depends on
        // it.
        if (std::getenv("TESSALINE_SNAPSHOT_DIR"))
            ui::snapshot(*shown.window->rootView(), "details-screenshots-sized.png");
    }
    std::error_code ignored;
    // Removes the files written by the first part, so the second part starts with an empty cache.
    std::filesystem::remove_all(PackageDetailsViewController::screenshotsCacheFolder(), ignored);
    ZPRPackage single = richPackage("com.example.single");
    single.screenshots = { server.url("/low.png") };
    seeded.add(single);
    auto screen = open("com.example.single");
    test::PushedScreen shown(screen);
    shown.window->setFrame({ 0, 0, 520, 560 });
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->screenshotCount() == 1 && screen->screenshotViews()[0]->frame().height > 0; }));
    // Until the narrower window has been laid out the strip may have no width or still the old
    // one, so the widths are compared once it fits into 520.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->screenshotsStrip()->frame().width > 0 && screen->screenshotsStrip()->frame().width < 520; }));
    EXPECT_NEAR(screen->screenshotViews()[0]->frame().width, screen->screenshotsStrip()->frame().width, 0.5) << "a single screenshot takes the width";
    // Taking the strip's width does not change the height rule: 211 is below the target and is
    // kept.
    EXPECT_NEAR(screen->screenshotViews()[0]->frame().height, 211, 0.5);
}

TEST_F(PackageDetails, BannerTintIsReadableOverTheBanner)
{
    seeded.add(richPackage());
    auto screen = open();
    test::PushedScreen shown(screen);
    struct Case {
        QColor banner;
        ui::Color tint;
    };
    // The tint turns from white to black somewhere above a brightness of 198 and no higher than
    // 204. Brightness weighs the channels: yellow gives 0.299 × 255 + 0.587 × 255, about 226, and
    // so takes black, while pure blue gives 0.114 × 255, about 29, and takes white.
    const Case cases[] = {
        { Qt::white, ui::Color::blackColor() },
        { Qt::black, ui::Color::whiteColor() },
        { QColor(204, 204, 204), ui::Color::blackColor() }, // brightness 204
        { QColor(198, 198, 198), ui::Color::whiteColor() }, // brightness 198
        { QColor(255, 255, 0), ui::Color::blackColor() },   // yellow: 226
        { QColor(0, 0, 255), ui::Color::whiteColor() },
    };
    for (const auto& c : cases) {
        QImage banner(64, 32, QImage::Format_ARGB32);
        banner.fill(c.banner);
        screen->setBannerImage(ui::Image(banner));
        // Ends the test when there is no tint, as the next line dereferences it.
        ASSERT_TRUE(screen->colorForNavBarTintColor());
        EXPECT_EQ(*screen->colorForNavBarTintColor(), c.tint) << c.banner.name().toStdString();
        // The bar stands above the page, not over the banner: it keeps the palette's tint.
        EXPECT_FALSE(screen->isBarOverBanner());
        EXPECT_EQ(shown.navigation->navigationBar()->tintColor(), screen->palette()->tintColor()) << c.banner.name().toStdString();
    }
    EXPECT_EQ(PackageDetailsViewController::getDominantColor(ui::Image()), ui::Color::blackColor()) << "no picture: opaque black";
    // One opaque white pixel and one fully transparent pixel. The average per channel is (255 + 0)
    // / 2, cut to 127, so the transparent half pulls the colour towards black and is not left out
    // of the count.
    QImage half(2, 1, QImage::Format_ARGB32);
    half.setPixel(0, 0, qRgba(255, 255, 255, 255));
    half.setPixel(1, 0, qRgba(0, 0, 0, 0));
    EXPECT_TRUE(test::nearlyEqual(PackageDetailsViewController::getDominantColor(ui::Image(half)), ui::Color::rgb(127 / 255.0, 127 / 255.0, 127 / 255.0)))
        << "transparent areas count as black";
}

TEST_F(PackageDetails, WishlistToggledTwiceRestoresTheStoredFlag)
{
    seeded.add(richPackage());
    auto screen = open();
    test::PushedScreen shown(screen);
    // The flag is optional and a new package has none, which counts as not on the wishlist.
    ASSERT_FALSE(stored().isInWishlist.value_or(false));
    EXPECT_EQ(screen->wishlistImageName(), "Not Fav");
    // The bar's heart, looked up afresh each time (the bar rebuilds its buttons).
    auto clickWishlist = [&] {
        auto heart = tessaline::test::barButton(*shown.navigation, *screen->wishlistBtn());
        // A failed assertion in here leaves only the lambda; the checks after the click still run.
        ASSERT_TRUE(heart);
        ASSERT_TRUE(tessaline::test::clickOnScreen(*heart));
    };
    // A toggle has to reach three places that are kept apart: the stored record, the name of the
    // icon and the screen's own dictionary of the package. The checks go through them after each
    // click.
    clickWishlist();
    EXPECT_TRUE(stored().isInWishlist.value_or(false));
    EXPECT_EQ(screen->wishlistImageName(), "Fav");
    EXPECT_TRUE(screen->packageDictionary().at("isInWishlist").boolValue());
    // The second click starts from the screen's state after the first, so a copy that had not been
    // updated would add the package again instead of removing it.
    clickWishlist();
    EXPECT_FALSE(stored().isInWishlist.value_or(false));
    EXPECT_EQ(screen->wishlistImageName(), "Not Fav");
    EXPECT_FALSE(screen->packageDictionary().at("isInWishlist").boolValue());
}

TEST_F(PackageDetails, SignedInWishlistToggleSendsTheNewWishlist)
{
    test::TemporaryFolder keychainFolder;
    // The keychain is redirected to files in a temporary folder before anything is written to it,
    // so the test neither reads nor changes the entries of whoever runs it.
    Keychain::setBackend(Keychain::fileBackend(keychainFolder.path().string()));
    // This entry is what makes the screen act as signed in; it is removed again at the end.
    ZPKeychainBindings::sharedKeychainBindings().setObject(std::string("alice"), "username");
    test::LoopbackServer account;
    // Guards bodies, which the server's thread fills while the test reads it.
    std::mutex mutex;
    std::vector<std::string> bodies;
    account.Post("/tessalineapi/wishlist/wishlist.php", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        bodies.push_back(request.body);
        response.set_content("{}", "application/json");
    });
    account.start();
    // Wishlist posts go to the service's address, so the test's own server has to be in place
    // before the screen is opened.
    setenv("TESSALINE_SERVICE_ORIGIN", account.origin().c_str(), 1);
    seeded.add(richPackage());
    auto screen = open();
    test::PushedScreen shown(screen);

    // The lock is held for one look at a time and given up between looks; holding it through the
    // wait would keep the handler from ever adding a body.
    auto sent = [&](size_t count) {
        return ui::test::runUntil([&] {
            std::lock_guard lock(mutex);
            return bodies.size() >= count;
        });
    };
    // The bar's heart, clicked twice (looked up afresh: the bar rebuilds its buttons).
    for (size_t click = 1; click <= 2; ++click) {
        auto heart = tessaline::test::barButton(*shown.navigation, *screen->wishlistBtn());
        ASSERT_TRUE(heart) << click;
        ASSERT_TRUE(tessaline::test::clickOnScreen(*heart)) << click;
        // The next click waits for this one's message, so bodies[0] belongs to adding and
        // bodies[1] to removing.
        ASSERT_TRUE(sent(click));
    }
    // Signs out again, so that screens in later tests do not find a user name.
    ZPKeychainBindings::sharedKeychainBindings().removeObjectForKey("username");
    std::lock_guard lock(mutex);
    // The body carries the list as it stands after the click, so the identifier is in the first
    // message and missing from the second.
    EXPECT_NE(bodies[0].find("com.example.rich"), std::string::npos) << "the added package is in the list sent: " << bodies[0];
    EXPECT_EQ(bodies[1].find("com.example.rich"), std::string::npos) << "the removed one is not: " << bodies[1];
}

TEST_F(PackageDetails, WebsiteAndDonationOpenTheBrowserOrACardNamingTheDeveloper)
{
    ZPRPackage package = richPackage();
    package.website = "";
    seeded.add(package);
    ZPRPackage linked = richPackage("com.example.linked");
    // Nothing has to answer at this address: only the title and the address handed to the browser
    // are compared.
    linked.website = "https://127.0.0.1:9/site";
    seeded.add(linked);

    auto screen = open();
    test::PushedScreen shown(screen);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*screen->developerWebsiteBtn()));
    // Checks the type, because the website button opens either this card or a browser.
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<ErrorViewController>(screen->lastOpenedScreen()) != nullptr; }));
    auto card = std::dynamic_pointer_cast<ErrorViewController>(screen->lastOpenedScreen());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->titleTxt, "No Website Link");
    EXPECT_EQ(card->errorTxt, "Jane Maintainer hasn't provided a website link");
    EXPECT_EQ(card->numberOfBtn, 1);
    // The card needs a moment to appear, and the click goes to where the button is drawn, so it
    // has to be on screen first.
    ASSERT_TRUE(ui::test::runUntil([&] { return card->closeBtn()->isVisibleOnScreen(); }));
    ASSERT_TRUE(tessaline::test::clickOnScreen(*card->closeBtn()));
    // The card covers the page, so it must be gone before the next click on a control below it.
    ASSERT_TRUE(ui::test::runUntil([&] { return !card->presentingViewController(); })) << "the card's button left it up";

    // Without a donation link the page offers no Donate button to click; the screen's own answer
    // to a donation asked for anyway (a stale row or a key) is still the card.
    EXPECT_TRUE(screen->donateBtn()->isHidden()) << "a Donate button that leads nowhere";
    // A hidden button has no place to click, so the helper has to report failure.
    EXPECT_FALSE(tessaline::test::clickOnScreen(*screen->donateBtn()));
    screen->donate();
    // The last opened screen is still the website card, which has the same type; the wait
    // therefore looks at the title as well.
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto shown = std::dynamic_pointer_cast<ErrorViewController>(screen->lastOpenedScreen());
        return shown && shown->titleTxt == "No Donate Link";
    }));
    card = std::dynamic_pointer_cast<ErrorViewController>(screen->lastOpenedScreen());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->titleTxt, "No Donate Link");
    EXPECT_EQ(card->errorTxt, "This feature is not supported by this repository");
    ASSERT_TRUE(ui::test::runUntil([&] { return card->closeBtn()->isVisibleOnScreen(); }));
    ASSERT_TRUE(tessaline::test::clickOnScreen(*card->closeBtn()));
    ASSERT_TRUE(ui::test::runUntil([&] { return !card->presentingViewController(); })) << "the card's button left it up";

    auto withSite = open("com.example.linked");
    test::PushedScreen shownWithSite(withSite);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*withSite->developerWebsiteBtn()));
    std::shared_ptr<WebViewViewController> browser;
    // The condition also assigns, so browser holds the screen that ended the wait.
    ASSERT_TRUE(ui::test::runUntil([&] { return (browser = std::dynamic_pointer_cast<WebViewViewController>(withSite->lastOpenedScreen())) != nullptr; }));
    EXPECT_EQ(browser->viewTitle(), "Jane Maintainer's website");
    EXPECT_EQ(browser->websiteURL(), "https://127.0.0.1:9/site");
}

TEST_F(PackageDetails, MailLinkCarriesOnlyAnEncodedAddress)
{
    struct Case {
        std::optional<std::string> contact;
        std::optional<std::string> link;
    };
    // The subject reads "Tessaline 5: Question regarding Rich Tweak"; spaces become %20 and the
    // colon %3A, so the package's name cannot end the subject or add another field.
    const std::string subject = "?subject=Tessaline%205%3A%20Question%20regarding%20Rich%20Tweak";
    // An address is taken when it stands alone or between angle brackets, with a name or spaces
    // around it. When the contact has anything else in the address, such as "?", "&", a space or a
    // bracket left open, there is no link at all: it is not cut down to the part that would do.
    const Case cases[] = {
        { "Jane Maintainer <jane@example.com>", "mailto:jane@example.com" + subject },
        { "jane@example.com", "mailto:jane@example.com" + subject },
        { "  <jane+tweaks@example.com>  ", "mailto:jane+tweaks@example.com" + subject },
        { "jane@example.com?cc=boss@example.com", std::nullopt },
        { "Jane <jane@example.com", std::nullopt },
        { "Jane Maintainer", std::nullopt },
        { "jane @example.com", std::nullopt },
        { "<jane@example.com&body=x>", std::nullopt },
        { "", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(PackageDetailsViewController::mailtoLinkForContact(c.contact, "Rich Tweak"), c.link) << c.contact.value_or("<none>");

    std::vector<std::string> opened;
    // Mail links are collected here instead of being opened. Returning true tells the caller that
    // the link was opened.
    ui::setExternalURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    seeded.add(richPackage());
    ZPRPackage nameOnly = richPackage("com.example.nameonly");
    nameOnly.contact = "Jane Maintainer";
    seeded.add(nameOnly);
    auto screen = open();
    test::PushedScreen shown(screen);
    EXPECT_TRUE(screen->contactDeveloperBtn()->isEnabled());
    ASSERT_TRUE(tessaline::test::clickOnScreen(*screen->contactDeveloperBtn()));
    auto without = open("com.example.nameonly");
    test::PushedScreen shownWithout(without);
    EXPECT_FALSE(without->contactDeveloperBtn()->isEnabled()) << "no address, no mail";
    // The recorder holds a reference to a local variable, so an opener without one replaces it
    // before the test ends.
    ui::setExternalURLOpener([](const std::string&) { return true; });
    // One entry in all: the enabled button opened the link once, and merely showing the second
    // package opened nothing.
    EXPECT_EQ(opened, (std::vector<std::string> { "mailto:jane@example.com" + subject }));
}

TEST_F(PackageDetails, DepictionsAreAskedForOnlyWhenAllowedAndOnline)
{
    struct Case {
        bool preference;
        std::uint32_t flags;
        bool allowed;
    };
    // Both the preference and a connection are needed, and the kind of connection does not matter:
    // direct and WWAN are equally good. Flags of 0 mean that nothing can be reached.
    const Case cases[] = {
        { true, Reachability::Reachable | Reachability::IsDirect, true },
        { true, Reachability::Reachable | Reachability::IsWWAN, true },
        { true, 0, false },
        { false, Reachability::Reachable | Reachability::IsDirect, false },
        { false, 0, false },
    };
    seeded.add(richPackage());
    // One screen serves all the cases and is not even shown, so the answer has to be worked out at
    // each call from the current preference and flags and not kept from the first.
    auto screen = open();
    for (const auto& c : cases) {
        TessalinePersistentPreferences::sharedInstance().setValue("GetCydiaPackageInfoFromDepiction", c.preference);
        Reachability::setTestFlags(c.flags);
        EXPECT_EQ(screen->depictionContentAllowed(), c.allowed) << c.preference << " " << c.flags;
    }
    // The override and the preference are shared by the whole process; both are put back so that
    // later tests start from the real state of the network and from an allowed depiction.
    Reachability::setTestFlags(std::nullopt);
    TessalinePersistentPreferences::sharedInstance().setValue("GetCydiaPackageInfoFromDepiction", true);
}

TEST_F(PackageDetails, PresentedFromALinkClosesWithItsCloseItem)
{
    seeded.add(richPackage());
    auto screen = open();
    // Set before the screen is presented, since the Close item is expected as soon as it is up.
    screen->setIsComingFromURLScheme(true);
    test::PresentedScreen shown(screen);
    EXPECT_EQ(test::titles(screen->navigationItem().leftBarButtonItems), (std::vector<std::string> { "Close" }));
    auto close = tessaline::test::barButton(*shown.navigation, "Close");
    ASSERT_TRUE(close);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*close));
    // Closing takes effect in the event loop, so its end is waited for on the controller that did
    // the presenting.
    ASSERT_TRUE(ui::test::runUntil([&] { return !shown.root->presentedViewController(); }));
}

TEST_F(PackageDetails, TheDelegatePresentsTheScreenWithItsCloseItem)
{
    seeded.add(richPackage());
    // The delegate gets a window and a root of its own, as it presents on its window's root
    // controller. It is not made the shared one, so nothing has to be undone afterwards.
    auto delegate = std::make_shared<ZPTessaline>();
    delegate->window = std::make_shared<ui::Window>();
    auto root = std::make_shared<ui::ViewController>();
    delegate->window->setRootViewController(root);
    delegate->window->makeKeyAndVisible();
    delegate->presentPackageDetails(kIdentifier);
    ASSERT_TRUE(ui::test::runUntil([&] { return root->presentedViewController() != nullptr; }));
    // The screen comes wrapped in a navigation controller, whose bar is where the Close item is
    // shown.
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(root->presentedViewController());
    ASSERT_TRUE(navigation);
    auto screen = std::dynamic_pointer_cast<PackageDetailsViewController>(navigation->topViewController());
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->packageIdentifier(), kIdentifier);
    EXPECT_EQ(screen->nameLbl()->text(), "Rich Tweak");
    // The test sets no flag here: the delegate has to prepare the screen in the way the link test
    // does by hand.
    ASSERT_EQ(test::titles(screen->navigationItem().leftBarButtonItems), (std::vector<std::string> { "Close" }));
    auto close = tessaline::test::barButton(*navigation, "Close");
    ASSERT_TRUE(close);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*close));
    EXPECT_TRUE(ui::test::runUntil([&] { return !root->presentedViewController(); }));
}

TEST_F(PackageDetails, InstalledPackageShowsItsFilesButtonAndBetaRow)
{
    ZPRPackage package = richPackage();
    package.isInstalled = true;
    package.installedVersion = "2.0";
    package.installedFiles = { "/Library/MobileSubstrate/DynamicLibraries/Rich.dylib", "/Library/MobileSubstrate/DynamicLibraries/Rich.plist" };
    seeded.add(package);
    auto screen = open();
    test::PushedScreen shown(screen);
    EXPECT_FALSE(screen->installedFilesBtn()->isHidden());
    // The repository's version is 2.1 and the installed one 2.0; once installed, the latter is
    // shown.
    EXPECT_EQ(screen->packageVersionLbl()->text(), "2.0") << "the installed version";
    // The button sits above the first information row, so showing it moves the rows down.
    EXPECT_LT(screen->installedFilesBtn()->frame().y, screen->visibleInformationRows().front().caption->frame().y);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*screen->installedFilesBtn()));
    // The list of files is recognised by its title, whatever its type.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->lastOpenedScreen() && screen->lastOpenedScreen()->navigationItem().title == "Installed Files"; }));
    ASSERT_TRUE(screen->lastOpenedScreen());
    EXPECT_EQ(screen->lastOpenedScreen()->navigationItem().title, "Installed Files");
}

TEST_F(PackageDetails, RichPackageInLightAndBlackStyles)
{
    test::HeaderLoggingServer server;
    server.page("/one.png", test::pngOfColour(300, 530, QColor(40, 120, 200)), "image/png");
    server.page("/two.png", test::pngOfColour(300, 530, QColor(220, 90, 60)), "image/png");
    ZPRPackage package = richPackage();
    package.screenshots = { server.url("/one.png"), server.url("/two.png") };
    package.postinstallaction = "respring";
    package.conflicts = { "oldtweak" };
    seeded.add(package);
    service.page("/tessalineapi/ratings/rating.php", "{\"rating\":4.5}", "application/json");
    service.page("/tessalineapi/ratings/reviews.php",
        "[{\"id\":\"7\",\"rate\":4,\"title\":\"great tweak\",\"review\":\"Works well on my device.\",\"username\":\"bob\","
        "\"upvotes\":\"5\",\"downvotes\":\"1\"}]",
        "application/json");
    // Gives the "More by" table a row, so the snapshots show that part of the page filled as well.
    ZPRPackage sibling = richPackage("com.example.sibling");
    sibling.name = "Sibling Tweak";
    sibling.Description = "Another package of Jane";
    seeded.add(sibling);
    for (const std::uint64_t style : { 0, 3 }) {
        // The style is switched before the screen is created, so the screen starts out in it.
        test::activateStyleFromSettings(style);
        auto screen = open();
        test::PushedScreen shown(screen);
        // High enough for the snapshot to take in much more of the page than a usual window would.
        shown.window->setFrame({ 0, 0, 800, 2000 });
        // Pictures and the review arrive separately; a snapshot taken earlier would show a
        // half-filled page.
        ASSERT_TRUE(ui::test::runUntil([&] { return screen->screenshotCount() == 2 && !screen->reviewCard()->isHidden(); }));
        EXPECT_TRUE(ui::snapshot(*shown.window->rootView(), "package-details-style" + std::to_string(style) + ".png"));
        // Compared with the screen's own palette, so a change of the colours in a style needs no
        // change here.
        const auto colours = screen->palette();
        EXPECT_EQ(screen->view()->backgroundColor(), colours->backgroundColor()) << style;
        EXPECT_EQ(screen->nameLbl()->textColor(), colours->primaryTextColor()) << style;
    }
}

TEST_F(PackageDetails, NativeDepictionInLightAndBlackStyles)
{
    test::HeaderLoggingServer server;
    server.page("/banner.png", test::pngOfColour(400, 200, QColor(250, 250, 240)), "image/png");
    server.page("/shot.png", test::pngOfColour(300, 530, QColor(40, 120, 200)), "image/png");
    // The document is put together from pieces because the addresses of the banner and the picture
    // contain the server's own, which is known only while the test runs. Its changelog lists the
    // older version first, so the order on the screen shows whether it was sorted.
    server.page("/depiction.json", R"({"headerImage": ")" + server.url("/banner.png") + R"(", "tabs": [
        {"tabname": "Details", "views": [
          {"markdown": "A **native** depiction.\n\nSecond paragraph with [a link](javascript:alert(1))."},
          {"screenshots": [{"url": ")" + server.url("/shot.png") + R"("}]}]},
        {"tabname": "Changelog", "views": [{"title": "2.0"}, {"markdown": "- Faster\n- Smaller"}, {"title": "2.1"}, {"markdown": "Newest"}]}]})",
        "application/json");
    server.page("/broken.json", "{\"tabs\": [", "application/json");
    ZPRPackage package = richPackage();
    package.sileoDepiction = server.url("/depiction.json");
    seeded.add(package);
    ZPRPackage broken = richPackage("com.example.broken");
    broken.sileoDepiction = server.url("/broken.json");
    seeded.add(broken);
    // The preference and the connection together allow depictions; with either missing, no
    // document would be asked for.
    TessalinePersistentPreferences::sharedInstance().setValue("GetCydiaPackageInfoFromDepiction", true);
    Reachability::setTestFlags(Reachability::Reachable | Reachability::IsDirect);

    for (const std::uint64_t style : { 0, 3 }) {
        test::activateStyleFromSettings(style);
        // The server counts across both turns of the loop, so the requests of one screen are the
        // difference from here.
        const size_t before = server.count("/depiction.json");
        auto screen = open();
        test::PushedScreen shown(screen);
        shown.window->setFrame({ 0, 0, 800, 2000 });
        // The document leads to further requests for the banner and the picture, and the
        // description is worked out apart from them; these parts finish in no fixed order, so the
        // wait covers all of them.
        ASSERT_TRUE(ui::test::runUntil([&] {
            return screen->screenshotCount() == 1 && screen->colorForNavBarTintColor() && !screen->changelogContentLbl()->isHidden()
                && !screen->isDepictionDescriptionPending();
        })) << style;
        EXPECT_TRUE(ui::snapshot(*shown.window->rootView(), "package-details-native-depiction-style" + std::to_string(style) + ".png"));
        // The description is the depiction's, as paragraphs, the unsafe link as mere text.
        EXPECT_EQ(screen->descriptionLbl()->text(), "A native depiction.\n\nSecond paragraph with a link.");
        // The newest version is first although the document lists it last. The Markdown list
        // becomes bullets with a blank line between the items.
        EXPECT_EQ(screen->changelogContentLbl()->text(), "2.1:\nNewest\n\n2.0:\n\u2022 Faster\n\n\u2022 Smaller");
        EXPECT_EQ(screen->changelogVersionLbl()->text(), "2.1");
        EXPECT_FALSE(screen->bannerImageView()->isHidden());
        // A light banner's readable tint is black; the bar, which stands above the page and
        // not over the banner, keeps the palette's tint.
        EXPECT_EQ(*screen->colorForNavBarTintColor(), ui::Color::blackColor());
        EXPECT_FALSE(screen->isBarOverBanner()) << style;
        EXPECT_EQ(shown.navigation->navigationBar()->tintColor(), screen->palette()->tintColor()) << style;
        // Filling the screen again and asking for the depiction again must both make do with the
        // request already sent; the pause gives a second one time to arrive.
        screen->setContent();
        screen->getSileoDepiction();
        ui::test::runFor(0.2);
        EXPECT_EQ(server.count("/depiction.json") - before, 1u) << "one request per screen";
    }
    // The new screenshot list and its cache files are stored together.
    const ZPRPackage after = stored();
    // The package had no screenshots of its own; the depiction's list is now part of the stored
    // record, with one local file to its one address.
    EXPECT_EQ(after.screenshots, (std::vector<std::string> { server.url("/shot.png") }));
    ASSERT_EQ(after.screenshotsLocalPaths.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(after.screenshotsLocalPaths[0]));

    // A malformed document leaves the package's own description in place.
    test::activateStyleFromSettings(0);
    auto screen = open("com.example.broken");
    test::PushedScreen shown(screen);
    // This shows only that the document was asked for. The pause after it lets the refused answer
    // be handled, so the checks look at the screen afterwards.
    ASSERT_TRUE(ui::test::runUntil([&] { return server.count("/broken.json") == 1; }));
    ui::test::runFor(0.3);
    EXPECT_EQ(screen->descriptionLbl()->text(), "Makes the <b>home screen</b> richer.");
    EXPECT_TRUE(screen->changelogContentLbl()->isHidden());
    // Removes the override, which would otherwise hold for the rest of the process.
    Reachability::setTestFlags(std::nullopt);
}

TEST_F(PackageDetails, TheMakersPackagesWearTheVerifiedBadgeAndAnUnratedOneReadsZeroOutOfFive)
{
    // The badge follows the package's source, so the maker's repository needs a stored source and
    // a package that points to it.
    ZPRSource maker = ZPRSource::newSourceWithLocation(kMakerRepositoryLocation);
    maker.name = "Quorvan";
    seeded.add(maker);
    ZPRPackage own = richPackage("com.example.own");
    own.sourceLocation = kMakerRepositoryLocation;
    seeded.add(own);
    ZPRPackage rated = richPackage("com.example.rated");
    // The rating in the record, not one from the service, is what the label puts into words; the
    // other two packages have none and read as 0.
    rated.myRating = 3;
    seeded.add(rated);
    seeded.add(richPackage());
    struct Row {
        const char* identifier;
        bool verified;
        const char* rating;
    };
    const Row rows[] = {
        { "com.example.own", true, "0 out of 5 rating" },
        { kIdentifier, false, "0 out of 5 rating" },
        { "com.example.rated", false, "3 out of 5 rating" },
    };
    for (const auto& row : rows) {
        auto screen = open(row.identifier);
        test::PushedScreen shown(screen);
        // The first half holds when the badge is shown exactly for a verified package: hidden is
        // false for verified true, and the other way round. A timeout is only recorded, so the
        // checks below tell which half was wrong.
        EXPECT_TRUE(ui::test::runUntil([&] { return screen->verifiedIconView()->isHidden() != row.verified && screen->ratingLbl()->text() == row.rating; })) << row.identifier;
        EXPECT_EQ(!screen->verifiedIconView()->isHidden(), row.verified) << row.identifier;
        // The icon has its picture in all three cases; only its visibility differs.
        EXPECT_FALSE(screen->verifiedIconView()->image().isEmpty());
        EXPECT_EQ(screen->ratingLbl()->text(), row.rating) << row.identifier;
    }
}

TEST_F(PackageDetails, AReleaseNotesPageWithOnlyTheInitialReleaseTurnsTheChangelogOffAndAFailedOneLeavesIt)
{
    test::HeaderLoggingServer server;
    const std::string changelogTab = R"({"tabname": "Changelog", "views": [{"title": "2.1"}, {"markdown": "Newest"}]})";
    // Both documents have the same changelog tab and differ only in the release notes page, so any
    // difference between the two screens comes from that page.
    auto document = [&](const std::string& page) {
        return R"({"tabs": [{"tabname": "Details", "views": [{"title": "Changelog", "action": ")" + server.url(page) + R"("}]}, )"
            + changelogTab + "]}";
    };
    server.page("/initial.html", R"(<html><body><section class="main content"><ul><li>Initial release</li></ul></section></body></html>)");
    server.page("/initial.json", document("/initial.html"), "application/json");
    // The address named in this one has no page, so the document loads and its release notes do
    // not.
    server.page("/missing.json", document("/nowhere.html"), "application/json");
    ZPRPackage initial = richPackage("com.example.initial");
    initial.sileoDepiction = server.url("/initial.json");
    seeded.add(initial);
    ZPRPackage missing = richPackage("com.example.missing");
    missing.sileoDepiction = server.url("/missing.json");
    seeded.add(missing);
    TessalinePersistentPreferences::sharedInstance().setValue("GetCydiaPackageInfoFromDepiction", true);
    Reachability::setTestFlags(Reachability::Reachable | Reachability::IsDirect);

    {
        auto screen = open("com.example.initial");
        test::PushedScreen shown(screen);
        ASSERT_TRUE(ui::test::runUntil([&] { return server.count("/initial.html") == 1; }));
        // The changelog from the tab may be up already when the page arrives, so its disappearance
        // is waited for.
        EXPECT_TRUE(ui::test::runUntil([&] { return screen->changelogContentLbl()->isHidden(); }))
            << "nothing newer than the first release: no changelog";
    }
    auto screen = open("com.example.missing");
    test::PushedScreen shown(screen);
    ASSERT_TRUE(ui::test::runUntil([&] { return server.count("/nowhere.html") == 1; }));
    // A failure leaves nothing to wait for, so it gets half a second to be handled before the
    // changelog is looked at.
    ui::test::runFor(0.5);
    EXPECT_FALSE(screen->changelogContentLbl()->isHidden()) << "a page that fails takes nothing away";
    EXPECT_EQ(screen->changelogContentLbl()->text(), "2.1:\nNewest");
    // The depiction's Details tab has no Markdown and so no description to put in place of the
    // package's.
    EXPECT_EQ(screen->descriptionLbl()->text(), "Makes the <b>home screen</b> richer.") << "the package's own texts stand";
    Reachability::setTestFlags(std::nullopt);
}

} // namespace

TEST_F(PackageDetails, OpeningIsCountedOnceForPackagesOfAKnownSource)
{
    // Its location matches no stored source, so opening it must not be reported.
    ZPRPackage orphan = richPackage("com.example.orphan");
    orphan.sourceLocation = "https://gone.example/";
    seeded.add(orphan);
    seeded.add(richPackage());
    {
        // The removed source's package is opened first: when the known one's hit has arrived,
        // any hit of the first would have too.
        auto first = open("com.example.orphan");
        test::PushedScreen shownFirst(first);
        auto second = open();
        test::PushedScreen shownSecond(second);
        // Both screens are still open while waiting, so neither loses a report by being closed
        // early.
        ASSERT_TRUE(ui::test::runUntil([&] { return service.count("/tessalineapi/stats/stats.php") >= 1; }));
        ui::test::runFor(0.1);
    }
    const auto hits = service.requests("/tessalineapi/stats/stats.php");
    // Exactly one, and the query below is read from it, so any other number ends the test.
    ASSERT_EQ(hits.size(), 1u);
    // Opening counts as one view and no download: seenCount is 1 and downloadCount 0.
    const std::map<std::string, std::string> expected { { "packageID", kIdentifier }, { "devName", "Jane Maintainer" }, { "repoURL", kSource },
        { "version", "2.1" }, { "downloadCount", "0" }, { "seenCount", "1" } };
    // A parameter that was not sent compares as "<missing>", so the failure tells it apart from
    // one with a wrong value.
    for (const auto& [name, value] : expected)
        EXPECT_EQ(hits[0].query.count(name) ? hits[0].query.at(name) : "<missing>", value) << name;
}

TEST_F(PackageDetails, PaidPackageButtonFollowsThePaymentProvider)
{
    // A commercial source whose provider answers per package; signed in through the keychain.
    test::TemporaryFolder keychainFolder;
    // A keychain in a temporary folder, set before the sign-in entries are written, so the real
    // one is not touched.
    Keychain::setBackend(Keychain::fileBackend(keychainFolder.path().string()));
    test::LoopbackServer provider;
    // Guards answers and asked, which the provider's handler uses on its own thread.
    std::mutex mutex;
    std::map<std::string, std::pair<int, std::string>> answers;
    std::vector<std::string> asked;
    // The identifier is the part of the path between two slashes, dots included, so "paid.owned"
    // arrives whole.
    provider.Post(R"(/pay/package/([^/]+)/info)", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        asked.push_back(request.matches[1]);
        auto found = answers.find(request.matches[1]);
        response.status = found == answers.end() ? 404 : found->second.first;
        response.set_content(found == answers.end() ? "" : found->second.second, "application/json");
    });
    provider.start();
    // The repository and the payment endpoint have separate addresses; the package points to the
    // first, and the source leads from there to the second.
    const std::string store = provider.origin() + "/repo/";
    ZPRSource source = ZPRSource::newSourceWithLocation(store);
    source.endpoint = provider.origin() + "/pay/";
    source.hasEndpoint = true;
    seeded.add(source);
    // The entries are named after the source's location with a suffix. Together with the endpoint
    // they make this source one that is signed in.
    ZPKeychainBindings::sharedKeychainBindings().setString("token", store + "_token");
    ZPKeychainBindings::sharedKeychainBindings().setString("secret", store + "_payment");
    // A source with neither an endpoint nor keychain entries, so its paid packages cannot be asked
    // about.
    const std::string unsignedStore = "https://unsigned.example/";
    seeded.add(ZPRSource::newSourceWithLocation(unsignedStore));

    struct Case {
        const char* identifier;
        const char* price; // the record's
        std::string location;
        int status;
        const char* answer;
        const char* title;
        bool enabled;
        double alpha;
        bool asks;
    };
    // A price of 5000 characters is not taken over from the answer; the record's own stands. The
    // string needs a name because the table below keeps only a pointer into it.
    const std::string longPrice = R"({"available":true,"purchased":false,"price":")" + std::string(5000, 'X') + R"("})";
    // The provider's price replaces the record's, a purchase turns the title into "OWNED", and a
    // withdrawn package is disabled and drawn at half strength. A failed answer changes nothing:
    // the button keeps the record's price and stays enabled.
    const Case cases[] = {
        { "paid.offered", "$0.99", store, 200, R"({"available":true,"purchased":false,"price":"$2.49"})", "$2.49", true, 1.0, true },
        { "paid.owned", "$0.99", store, 200, R"({"available":true,"purchased":true,"price":"$2.49"})", "OWNED", true, 1.0, true },
        { "paid.withdrawn", "$0.99", store, 200, R"({"available":false,"error":"Not sold any more"})", "$0.99", false, 0.5, true },
        { "paid.broken", "$0.99", store, 500, "<html>down</html>", "$0.99", true, 1.0, true },
        { "paid.longprice", "$0.99", store, 200, longPrice.c_str(), "$0.99", true, 1.0, true },
        { "paid.unsigned", "$0.99", unsignedStore, 200, "", "$0.99", true, 1.0, false },
        { "free.one", "Free", store, 200, "", "GET", true, 1.0, false },
    };
    for (const auto& c : cases) {
        ZPRPackage package = richPackage(c.identifier);
        package.price = c.price;
        package.sourceLocation = c.location;
        seeded.add(package);
        {
            std::lock_guard lock(mutex);
            answers[c.identifier] = { c.status, c.answer };
        }
    }
    for (const auto& c : cases) {
        auto screen = open(c.identifier);
        test::PushedScreen shown(screen);
        if (c.asks) {
            // Exactly one request for each package; the screen's handling of the answer is a
            // separate wait below.
            ASSERT_TRUE(ui::test::runUntil([&] {
                std::lock_guard lock(mutex);
                return std::count(asked.begin(), asked.end(), c.identifier) == 1;
            })) << c.identifier;
        }
        // The answer (or its failure) lands on the main thread.
        EXPECT_TRUE(ui::test::runUntil([&] { return screen->getBtn()->currentTitle() == c.title && screen->getBtn()->isEnabled() == c.enabled && screen->getBtn()->alpha() == c.alpha; }))
            << c.identifier;
        EXPECT_EQ(screen->getBtn()->currentTitle(), c.title) << c.identifier;
        EXPECT_EQ(screen->getBtn()->isEnabled(), c.enabled) << c.identifier;
        EXPECT_DOUBLE_EQ(screen->getBtn()->alpha(), c.alpha) << c.identifier;
    }
    // The handler may still add to the list, so it is read under the lock.
    std::lock_guard lock(mutex);
    // Seven packages were opened, and five of them belong to the signed-in source and have a
    // price.
    EXPECT_EQ(asked.size(), 5u) << "free packages and sources without sign-in are never asked about";
}

TEST_F(PackageDetails, TappedScreenshotOpensTheViewerThere)
{
    test::HeaderLoggingServer server;
    const QColor colours[] = { QColor(40, 120, 200), QColor(220, 90, 60), QColor(60, 200, 90) };
    ZPRPackage package = richPackage();
    package.screenshots = {};
    // The widths are 200, 210 and 220, so each picture can be recognised again in the viewer.
    for (int i = 0; i < 3; ++i) {
        const std::string path = "/shot" + std::to_string(i) + ".png";
        server.page(path, test::pngOfColour(200 + 10 * i, 400, colours[i]), "image/png");
        package.screenshots.push_back(server.url(path));
    }
    seeded.add(package);
    auto screen = open();
    test::PushedScreen shown(screen);
    shown.window->setFrame({ 0, 0, 1000, 1600 });
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->screenshotCount() == 3; }));

    ui::test::tap(*screen->screenshotViews()[1]);
    // The viewer is presented over the whole navigation controller and not pushed onto it.
    ASSERT_TRUE(ui::test::runUntil([&] { return shown.navigation->presentedViewController() != nullptr; }));
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(shown.navigation->presentedViewController());
    ASSERT_TRUE(navigation);
    auto viewer = std::dynamic_pointer_cast<PackageScreenshotsViewController>(navigation->topViewController());
    ASSERT_TRUE(viewer);
    // The viewer gathers its pictures after it has opened, so they are waited for.
    ASSERT_TRUE(ui::test::runUntil([&] { return viewer->screenshotsDictionary().size() == 3; }));
    const auto pictures = viewer->screenshotsDictionary();
    ASSERT_EQ(pictures.size(), 3u);
    // The dictionary is keyed from 1: key 2 must hold the picture 200 + 10 × (2 - 1) = 210 wide.
    for (std::int64_t k = 1; k <= 3; ++k)
        EXPECT_EQ(pictures.at(k).size().width, 200 + 10 * (k - 1)) << "screenshot " << k << " in list order";
    // Unlike the dictionary's keys this index starts at 0, so 1 is the second picture, the one
    // that was tapped.
    EXPECT_EQ(viewer->currentScreenshot(), 1) << "opens at the tapped screenshot";
    // Once open, the screenshots have the keyboard: the arrow keys page through them, one at a
    // time, and stop at either end.
    ASSERT_TRUE(ui::test::runUntil([&] { return ui::test::focusedView(*viewer->view()) == viewer->screenshotsCollectionView().get(); }))
        << "the keyboard is not on the screenshots";
    const auto arrow = [&](ui::KeyPress::Key key) { ui::test::pressKey(*viewer->view(), ui::KeyPress::withKey(key)); };
    // Starting from index 1: Right goes to 2 and a second Right stays there, as 2 is the last;
    // Left goes to 1 and then 0, and a third Left stays at 0.
    const std::pair<ui::KeyPress::Key, long> presses[] = {
        { ui::KeyPress::Key::Right, 2 },
        { ui::KeyPress::Key::Right, 2 },
        { ui::KeyPress::Key::Left, 1 },
        { ui::KeyPress::Key::Left, 0 },
        { ui::KeyPress::Key::Left, 0 },
    };
    for (const auto& [key, expected] : presses) {
        arrow(key);
        EXPECT_EQ(viewer->currentScreenshot(), expected) << (key == ui::KeyPress::Key::Left ? "left" : "right");
    }
    EXPECT_TRUE(shown.navigation->presentedViewController()) << "the arrows leave the viewer open";
    ui::test::pressKey(*viewer->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
    EXPECT_TRUE(ui::test::runUntil([&] { return !shown.navigation->presentedViewController(); })) << "Escape closes the viewer";
}

// At the keyboard: Tab down the page stops at its controls only (not at a text without links)
// and reaches the buttons below the fold, and the page scrolls each one into sight.
TEST_F(PackageDetails, TabScrollsTheControlItReachesIntoSight)
{
    seeded.add(richPackage());
    auto screen = open();
    test::PushedScreen shown(screen);
    shown.window->setFrame({ 0, 0, 1000, 720 });
    // Keys go to the focused widget of the active window, so the window has to be active before
    // any Tab is sent.
    shown.window->raiseAndActivate();
    ASSERT_TRUE(ui::test::runUntil([&] { return shown.window->rootView()->widget()->isActiveWindow(); }));
    auto page = screen->scrollView();
    auto website = screen->developerWebsiteBtn();
    ASSERT_TRUE(ui::test::runUntil([&] { return website->frame().height > 0; }));
    // A button already in view would prove nothing about scrolling, so the test first makes sure
    // that it is out of sight.
    ASSERT_GT(website->frameInWindow().y, page->frameInWindow().maxY()) << "the button starts below the fold";
    bool reached = false;
    // Focus may go round in circles without reaching the button; the limit of 80 presses ends the
    // search then.
    for (int press = 0; press < 80 && !reached; ++press) {
        ui::test::pressKey(*screen->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Tab));
        reached = ui::test::focusedView(*screen->view()) == website.get();
        // Each stop is a control: a text without links is passed over.
        QWidget* focused = screen->view()->widget()->window()->focusWidget();
        EXPECT_TRUE(ui::test::focusedView(*screen->view())) << "Tab " << press << " stopped on a " << (focused ? focused->metaObject()->className() : "nothing");
    }
    ASSERT_TRUE(reached) << "Tab never reached the website button";
    // Both frames are taken in the window's coordinates, so they can be compared although the
    // button lies inside scrolled content.
    const ui::Rect button = website->frameInWindow();
    const ui::Rect port = page->frameInWindow();
    EXPECT_GE(button.y, port.y) << "the focused button is above the page";
    EXPECT_LE(button.maxY(), port.maxY()) << "the focused button is below the page";
}

TEST_F(PackageDetails, AuthorRowOpensTheContactCardAndSeeAllListsTheirPackages)
{
    // The look-up is answered with an entry without a picture, so the author row works with a
    // known developer and no avatar.
    service.page("/tessalineapi/developers/devs.php", "[{\"developer\":\"Jane Maintainer\",\"avatar\":\"\"}]", "application/json");
    // The delegate gets a window with a root controller and is made the shared one, and both are
    // undone at the end of the test.
    auto delegate = std::make_shared<ZPTessaline>();
    delegate->window = std::make_shared<ui::Window>();
    auto root = std::make_shared<ui::ViewController>();
    delegate->window->setRootViewController(root);
    delegate->window->makeKeyAndVisible();
    ZPTessaline::setSharedTessaline(delegate);

    seeded.add(richPackage());
    {
        // Alone: nothing more to list.
        auto screen = open();
        test::PushedScreen shown(screen);
        EXPECT_TRUE(screen->seeAllDevPackagesBtn()->isHidden());
    }
    // Three siblings are one more than the table's two rows, so there is something left to see and
    // the button appears.
    for (const char* identifier : { "com.example.b", "com.example.c", "com.example.d" })
        seeded.add(richPackage(identifier));
    // Has a different maintainer and must be missing from the list below.
    ZPRPackage stranger = richPackage("com.example.stranger");
    stranger.maintainer = "Someone Else";
    seeded.add(stranger);

    auto screen = open();
    test::PushedScreen shown(screen);
    shown.window->setFrame({ 0, 0, 800, 3000 });

    ui::test::tap(*screen->developerNameLbl());
    // The tap pushes a screen, so a new top controller is the sign that it has happened; what kind
    // of screen it is gets checked next.
    ASSERT_TRUE(ui::test::runUntil([&] { return shown.navigation->topViewController() != screen; }));
    auto contact = std::dynamic_pointer_cast<ContactDeveloperViewController>(shown.navigation->topViewController());
    ASSERT_TRUE(contact) << "the author row opens the contact card";
    // The card's labels are read directly, so its view has to exist even if it has not been drawn
    // yet.
    contact->loadViewIfNeeded();
    EXPECT_EQ(contact->authorLbl()->text(), "Jane Maintainer");
    // Without animation the details screen is on top again at once, which the comparison after the
    // next tap needs.
    shown.navigation->popViewControllerAnimated(false);

    ASSERT_FALSE(screen->seeAllDevPackagesBtn()->isHidden());
    EXPECT_EQ(screen->seeAllDevPackagesBtn()->currentTitle(), "See All");
    ui::test::tap(*screen->seeAllDevPackagesBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return shown.navigation->topViewController() != screen; }));
    auto list = std::dynamic_pointer_cast<PackagesTableViewController>(shown.navigation->topViewController());
    ASSERT_TRUE(list);
    // The rows are prepared after the list has opened, so counting them earlier could find too
    // few.
    ASSERT_TRUE(ui::test::runUntil([&] { return list->title() == "Jane Maintainer's Packages" && !list->isPreparingRows(); }));
    EXPECT_EQ(list->title(), "Jane Maintainer's Packages");
    std::vector<std::string> listed;
    // The packages are gathered over all sections, so the test does not depend on how the list is
    // divided.
    for (long section = 0; section < list->tableView()->numberOfSections(); ++section)
        for (long row = 0; row < list->tableView()->numberOfRowsInSection(section); ++row)
            if (const auto package = list->packageAtIndexPath({ section, row }))
                listed.push_back(package->identifier);
    std::sort(listed.begin(), listed.end());
    // The full list includes the package whose details are open, unlike the "More by" table, which
    // leaves it out.
    EXPECT_EQ(listed, (std::vector<std::string> { "com.example.b", "com.example.c", "com.example.d", kIdentifier }));

    // The shared delegate and its window would otherwise outlive the test and be found by the next
    // one.
    ZPTessaline::setSharedTessaline(nullptr);
    delegate->window.reset();
}

namespace {

// The rating's words beside the stars are whole at both window sizes: on a narrow page the review
// buttons move below them instead of squeezing them to "0 ou…".
TEST_F(PackageDetails, TheRatingsWordsAreWholeBesideTheStarsAtEverySize)
{
    seeded.add(richPackage());
    auto screen = open();
    test::PushedScreen shown(screen);
    // The second size is the narrow page on which the buttons have to move below the words.
    for (const ui::Size size : { ui::Size { 1000, 720 }, ui::Size { 520, 560 } }) {
        SCOPED_TRACE(std::to_string(int(size.width)));
        shown.window->setFrame({ 0, 0, size.width, size.height });
        // After resizing, the label may still have its frame from the old layout; words that end
        // within the new width show that the page has been laid out again.
        ASSERT_TRUE(ui::test::runUntil([&] {
            const ui::Rect words = screen->ratingLbl()->frame();
            return !screen->ratingLbl()->text().empty() && words.width > 0 && words.maxX() < size.width;
        }));
        const ui::Rect words = screen->ratingLbl()->frame();
        // Offered far more width than it can use, the label answers with what its text needs on
        // one line; a frame narrower than that would cut the words short.
        const double needed = screen->ratingLbl()->sizeThatFits({ 10000, 100 }).width;
        EXPECT_GE(words.width, needed) << screen->ratingLbl()->text();
        for (const auto& button : { screen->leaveReviewBtn(), screen->seeAllReviewsBtn() }) {
            const ui::Rect frame = button->frame();
            // Two frames are apart when one lies wholly to the left, right, below or above the
            // other; a single one of the four is enough.
            const bool apart = frame.maxX() <= words.x || frame.x >= words.maxX() || frame.y >= words.maxY() || frame.maxY() <= words.y;
            EXPECT_TRUE(apart) << button->currentTitle();
            // Moving the buttons must not push them out past the left edge.
            EXPECT_GE(frame.x, 0);
        }
        if (std::getenv("TESSALINE_SNAPSHOT_DIR"))
            ui::snapshot(*shown.window->rootView(), "details-rating-" + std::to_string(int(size.width)) + ".png");
    }
}

} // namespace
