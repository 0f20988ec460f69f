// The account screen, driven on the offscreen platform against a real store file, a keychain
// file and the maker's service stood in for on loopback: its rows, the sign-in row, the header,
// the backup upload, the restore answer (good and hostile), the maker's pages and the palettes.

#include "support/DatabaseStore.h"
#include "support/LoopbackServer.h"
#include "support/ReplyServer.h"
#include "support/TemporaryFolder.h"
#include "support/app/AppTestSupport.h"
#include "app/settings/SettingsTestSupport.h"

#include "account/AccountPlistViewController.h"
#include "account/CreditsViewController.h"
#include "account/LoginViewController.h"
#include "account/RepoStoresListController.h"
#include "app/restore/TessalineSetupRestorationViewController.h"
#include "app/settings/SettingsPlistViewController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/model/ZPRDeveloper.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "details/changelog/ChangelogViewController.h"
#include "details/web/WebViewViewController.h"
#include "engine/backup/ZPBackupTessalineSetupTask.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "manage/FollowedDevelopersViewController.h"
#include "manage/PackagesTableViewController.h"
#include "manage/PackagesWishlistViewController.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Harness.h"
#include "webservices/bindings/BackupServices.h"
#include "webservices/maker/ZPAccount.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

using namespace tessaline;

namespace {

// Each test brings up the account screen in a real window, clicks a row found by its operation
// name, and then looks at what was presented or pushed, what the loopback service received and
// what the store holds. The account, the default store, the maker's pages, the external
// applications and the service origin are shared by the whole process, so SetUp puts them into a
// known state and TearDown resets them. Results that arrive through the event loop are waited for
// with runUntil, while runFor gives unwanted ones time to show up.
constexpr const char* kRetrievePath = "/tessalineapi/setup/retrievesetup.php";
constexpr const char* kSavePath = "/tessalineapi/setup/savesetup.php";
// The complete list of operations the screen must offer; the first test checks it against the rows
// in both directions, so a new row belongs here as well.
const char* const kOperations[] = { "openPurchased", "openCommercialStores", "openWishlist", "openFollowed", "signInOut", "openSettings",
    "openCredits", "openChangelog", "openGithubIssues", "openDiscordJoin", "openCroudinProject", "openTwitter", "openQuorvanWebsite",
    "createBackup", "openBackup" };

// Holds the window, store and service for one test. The helpers that click or look at presented
// screens go through `shown`, so show() has to come before them.
class AccountScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The origin is set before a screen exists, so requests made during the test go to the
        // loopback server and can be counted there.
        setenv("TESSALINE_SERVICE_ORIGIN", service.server.origin().c_str(), 1);
        Keychain::setBackend(Keychain::fileBackend(folder.file("keychain")));
        store = test::openDatabaseStore(folder.file("default.store"));
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
        // The account is a singleton, so fields left by an earlier test would otherwise make this
        // one start signed in.
        signOut();
        AccountPlistViewController::MakerPages pages;
        // The page addresses point at different paths of the loopback server, so a test can tell
        // from the address which page a row opened.
        for (std::string* page : { &pages.issueTracker, &pages.chatInvite, &pages.chatWebInvite, &pages.translationProject,
                 &pages.socialWebProfile, &pages.website })
            *page = service.server.url("/page/" + std::to_string(page - &pages.issueTracker));
        AccountPlistViewController::setMakerPages(pages);
        // With no application set, links to the chat and the social network fall back to the
        // browser sheet. Tests that want the other route install their own callbacks.
        AccountPlistViewController::setExternalApplications({});
        test::activateStyleFromSettings(0);
    }
    // The window goes first, while the store and the account it may still read are in place; the
    // shared state is reset after that.
    void TearDown() override
    {
        // `shown` is null when a test made no window or already dropped it.
        if (shown)
            shown->window->setRootViewController(nullptr);
        shown.reset();
        // A short turn of the event loop lets work the screen left queued run out before the store
        // is taken away.
        ui::test::runFor(0.1);
        AccountPlistViewController::setMakerPages({});
        AccountPlistViewController::setExternalApplications({});
        signOut();
        ObjectStore::setDefaultStore(nullptr);
        // The server is destroyed with the fixture, so its address must not stay in the
        // environment for later tests.
        setenv("TESSALINE_SERVICE_ORIGIN", tessaline::test::kUnservedServiceOrigin, 1);
        test::activateStyleFromSettings(0);
    }

    // Fills the four fields that together make an account. Tests that check how the id is sent
    // pass their own.
    static void signIn(const std::string& id = "42")
    {
        auto& account = ZPAccount::instance();
        account.setUsername("ada");
        account.setPassword("s3cret");
        account.setUserID(id);
        account.setEmail("ada@example.org");
    }
    // Clears the four fields with nullopt, which is not the same as an empty string or the id "0"
    // used further down.
    static void signOut()
    {
        auto& account = ZPAccount::instance();
        account.setUsername(std::nullopt);
        account.setPassword(std::nullopt);
        account.setUserID(std::nullopt);
        account.setEmail(std::nullopt);
    }

    // Builds a fresh screen in a fresh window and replaces the one shown before. The caller's
    // pointer shares ownership with the window, so a screen held in a test outlives `shown`.
    std::shared_ptr<AccountPlistViewController> show(ui::Image avatar = {})
    {
        auto screen = std::make_shared<AccountPlistViewController>();
        // The avatar is handed over before the window is made, so the header has it from its first
        // layout.
        screen->setAvatarImage(avatar);
        shown = std::make_unique<test::ScreenWindow>(screen);
        shown->window->setFrame({ 0, 0, 420, 900 });
        return screen;
    }
    // Dereferences `shown` without a check, so it is for use after show() and before `shown` is
    // reset.
    std::shared_ptr<ui::NavigationController> navigation() const { return shown->navigation; }

    // Selects the row that names the operation, as a person clicks it.
    void select(AccountPlistViewController& screen, const std::string& operation)
    {
        // Rows name their operation under either of two keys, "detail" or "action", so both are
        // compared.
        auto path = test::findRow(screen, [&](const Value& row) {
            return row["detail"].stringValue() == operation || row["action"].stringValue() == operation;
        });
        // A fatal assertion in a helper leaves the helper but not the test that called it; the
        // test runs on and fails at its next expectation as well.
        ASSERT_TRUE(path) << operation;
        auto cell = test::showRow(screen, *path);
        ASSERT_TRUE(cell) << operation;
        ui::test::tap(*cell);
    }
    // Looks at "action" rows alone, which is where signInOut is found. A missing row or cell gives
    // "?", so the comparison in the test fails with a readable value instead of a null
    // dereference.
    std::string rowTitle(AccountPlistViewController& screen, const std::string& operation)
    {
        auto path = test::findRow(screen, [&](const Value& row) { return row["action"].stringValue() == operation; });
        if (!path)
            return "?";
        auto cell = test::showRow(screen, *path);
        return cell ? cell->textLabel()->text() : "?";
    }
    std::shared_ptr<ErrorViewController> card()
    {
        // The result of the wait is not used: on a timeout the cast below yields null, and the
        // callers assert on that.
        ui::test::runUntil([&] { return std::dynamic_pointer_cast<ErrorViewController>(navigation()->presentedViewController()) != nullptr; });
        return std::dynamic_pointer_cast<ErrorViewController>(navigation()->presentedViewController());
    }
    // Closes what is presented with Escape, as a person would.
    void escape()
    {
        auto presented = navigation()->presentedViewController();
        ASSERT_TRUE(presented);
        // The key goes to the window's root view, not to the presented screen, so the press has to
        // find its way to what is on top.
        ui::test::pressKey(*shown->window->rootView(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
        EXPECT_TRUE(ui::test::runUntil([&] { return !navigation()->presentedViewController(); }));
    }

    void addSource(const std::string& location)
    {
        ZPRSource source = ZPRSource::newSourceWithLocation(location);
        // write() returns an error or nothing, so a false result means that the transaction went
        // through.
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(source); }));
    }
    // The name repeats the identifier, and the two flags decide which lists and which backup the
    // package belongs to.
    void addPackage(const std::string& identifier, bool installed, bool wished = false)
    {
        ZPRPackage package;
        package.identifier = identifier;
        package.name = identifier;
        package.isInstalled = installed;
        package.isInWishlist = wished;
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));
    }

    // Declared first and therefore destroyed last: the keychain file and the store file lie in
    // this folder.
    test::TemporaryFolder folder;
    // The maker's service: each path answers as set; every request is kept.
    test::ReplyServer service { "text/html", { 404, "", "", 0 } };
    // The same object is set as the default store, so what a test writes here is what the screen
    // reads.
    std::shared_ptr<ObjectStore> store;
    std::unique_ptr<test::ScreenWindow> shown;
};

// One solid colour lets a single pixel prove that the avatar was drawn. The format has no alpha
// channel, so a transparent corner can only come from the rounding.
ui::Image redImage()
{
    QImage image(40, 40, QImage::Format_RGB32);
    image.fill(Qt::red);
    return ui::Image(image);
}

TEST_F(AccountScreen, TheListNamesTheFifteenOperationsAndOnlyThoseTheScreenHas)
{
    // No window is needed here, since the rows and the operations can be asked of the screen
    // itself.
    auto screen = std::make_shared<AccountPlistViewController>();
    EXPECT_EQ(screen->title(), "Account");
    std::set<std::string> named;
    // Sections without a row array are skipped, and the set folds operations named by several rows
    // into one entry.
    for (const auto& section : screen->dataSource())
        if (const Array* rows = section["rows"].array())
            for (const auto& row : *rows)
                for (const char* key : { "detail", "action" })
                    if (row[key].string())
                        named.insert(*row[key].string());
    // First direction: an operation must have a row and be answered by the screen.
    for (const char* operation : kOperations) {
        EXPECT_TRUE(named.count(operation)) << operation << " has a row";
        EXPECT_TRUE(screen->respondsToOperation(operation)) << operation;
    }
    // Second direction: a row must not name something the screen cannot do, which would leave it
    // dead when clicked.
    for (const auto& name : named)
        EXPECT_TRUE(screen->respondsToOperation(name)) << name << " is named but the screen has no such operation";
    // The sign-in row takes its title from this selector, as the text changes with the account.
    EXPECT_TRUE(screen->selectorDoesReturnString("signInOutButtonTitle"));
}

TEST_F(AccountScreen, SignOutShowsOnlyWithAllFourAccountFields)
{
    // The empty name is the round with a complete account. The other four rounds each spoil one
    // field of it.
    for (const char* missing : { "", "username", "password", "userID", "email" }) {
        SCOPED_TRACE(std::string("missing: ") + missing);
        signIn();
        auto& account = ZPAccount::instance();
        const std::string gap = missing;
        if (gap == "username")
            account.setUsername(std::nullopt);
        else if (gap == "password")
            account.setPassword(std::nullopt);
        else if (gap == "userID")
            account.setUserID(std::string("0"));
        else if (gap == "email")
            account.setEmail(std::nullopt);
        auto screen = show();
        EXPECT_EQ(rowTitle(*screen, "signInOut"), gap.empty() ? "Sign Out" : "Sign In");
        select(*screen, "signInOut");
        if (gap.empty()) {
            // Signed out at once: the row and the header say so.
            EXPECT_FALSE(ZPAccount::instance().returnUsername());
            EXPECT_FALSE(navigation()->presentedViewController());
            EXPECT_EQ(rowTitle(*screen, "signInOut"), "Sign In");
            EXPECT_EQ(screen->accountNameLabel()->text(), "Not Signed In");
            EXPECT_TRUE(screen->accountEmailLabel()->text().empty());
        } else {
            // Any field missing: the sign-in screen, which keeps what is stored and closes with Escape.
            ASSERT_TRUE(ui::test::runUntil([&] { return navigation()->presentedViewController() != nullptr; }));
            auto presented = std::dynamic_pointer_cast<ui::NavigationController>(navigation()->presentedViewController());
            ASSERT_TRUE(presented);
            EXPECT_EQ(presented->navigationBar()->frame().y, 0) << "no empty strip above the sheet's buttons";
            auto login = std::dynamic_pointer_cast<LoginViewController>(presented->topViewController());
            ASSERT_TRUE(login);
            EXPECT_TRUE(login->isInvokedFromSettings);
            EXPECT_TRUE(login->dismissCompletion);
            // This round alone plays a sign-in through to its end; the others just close the sheet
            // and leave the account as it was.
            if (gap == "email") {
                // A sign-in that completes brings the header and the row up to date.
                signIn();
                // The test calls the completion itself in place of a real sign-in. The header and
                // the row may be refreshed through the event loop, hence the wait before the
                // single checks, which then name the part that failed.
                login->dismissCompletion();
                EXPECT_TRUE(ui::test::runUntil([&] { return rowTitle(*screen, "signInOut") == "Sign Out" && screen->accountNameLabel()->text() == "ada"; }));
                EXPECT_EQ(rowTitle(*screen, "signInOut"), "Sign Out");
                EXPECT_EQ(screen->accountNameLabel()->text(), "ada");
                EXPECT_EQ(screen->accountEmailLabel()->text(), "ada@example.org");
                ASSERT_FALSE(login->navigationItem().leftBarButtonItems.empty());
                // The completion has left the sheet open, so it is closed here by its button,
                // found by the title that is displayed.
                auto closeButton = test::barButton(*presented, login->navigationItem().leftBarButtonItems.front()->displayTitle());
                ASSERT_TRUE(closeButton);
                ASSERT_TRUE(test::clickOnScreen(*closeButton));
                EXPECT_TRUE(ui::test::runUntil([&] { return !navigation()->presentedViewController(); })) << "closed with its Close item";
            } else {
                escape();
            }
        }
        // The round ends as TearDown would, so the next one starts with a new window and no
        // account fields.
        shown->window->setRootViewController(nullptr);
        shown.reset();
        signOut();
    }
}

TEST_F(AccountScreen, TheHeaderShowsTheAccountOrThatNoneIsSignedInAndTheAvatarOrTheApplicationIcon)
{
    {
        // Signed out: no placeholders posing as a name and an address.
        auto screen = show();
        // The missing name is replaced by a text, while the missing address leaves its label empty
        // and hidden.
        EXPECT_EQ(screen->accountNameLabel()->text(), "Not Signed In");
        EXPECT_TRUE(screen->accountEmailLabel()->text().empty());
        EXPECT_TRUE(screen->accountEmailLabel()->isHidden());
        EXPECT_EQ(screen->accountImageview()->cornerRadius(), 23) << "the application icon, less rounded";
        EXPECT_FALSE(screen->accountImageview()->image().isEmpty());
        EXPECT_EQ(screen->accountImageview()->frame().size(), (ui::Size { 90, 90 }));
        EXPECT_EQ(screen->tableHeaderView()->frame().height, 210);
        // Takes the signed-out screen out of its window before the second show() replaces that
        // window.
        shown->window->setRootViewController(nullptr);
    }
    signIn();
    auto screen = show(redImage());
    EXPECT_EQ(screen->accountNameLabel()->text(), "ada");
    EXPECT_EQ(screen->accountEmailLabel()->text(), "ada@example.org");
    // 45 is half of the 90-point side checked above, so the avatar is cut to a full circle, where
    // the icon's 23 merely rounds the corners.
    EXPECT_EQ(screen->accountImageview()->cornerRadius(), 45);
    const ui::Image avatar = screen->accountImageview()->image();
    ASSERT_FALSE(avatar.isEmpty());
    // Pixels are addressed in device units, so the width in points is multiplied by the scale
    // before it is halved: 90 points at scale 2 are 180 pixels, with the middle at 90.
    const int middle = int(avatar.size().width * avatar.scale() / 2);
    EXPECT_EQ(avatar.pixelColor(middle, middle), ui::Color::rgb(1, 0, 0));
    EXPECT_EQ(avatar.pixelColor(0, 0).alpha, 0) << "the corner is cut off";
    EXPECT_FALSE(navigation()->isNavigationBarHidden());
}

TEST_F(AccountScreen, BackupNowQueuesTheSetupBackupWhichUploadsTheSetup)
{
    // The backup task works through services that are installed for the whole process; the last
    // line of the test takes them out again.
    installBackupServices();
    signIn();
    addSource("https://repo.example.org/");
    // One package is installed and the other is not, so the uploaded body shows whether the backup
    // picks just the installed ones.
    addPackage("com.example.one", true);
    addPackage("com.example.two", false);
    // The delayed answer keeps the task in the queue long enough for the wait below to see it
    // there.
    service.set(kSavePath, { .status = 200, .body = "OK", .delay = 0.5 });
    std::optional<std::string> message;
    // The observer is in place before the button is tapped, so the notification cannot slip by.
    // The token ties the registration to this scope, which matters because the block refers to the
    // local message.
    ObserverToken done(NotificationCenter::defaultCenter().addObserver(ZPTessalineSetupBackupDoneNotification, this,
        [&](const Notification& note) { message = Value(note.userInfo)["message"].stringValue(); }));

    auto screen = show();
    // Cancel leaves everything as it was.
    select(*screen, "createBackup");
    auto question = card();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->errorTitle()->text(), "Tessaline Setup Backup");
    EXPECT_EQ(question->closeBtn()->currentTitle(), "Cancel");
    EXPECT_EQ(question->otherButton()->currentTitle(), "Backup now");
    escape();
    // Asked after the question has closed: cancelling must not have queued the task.
    EXPECT_FALSE(ZPPipelineManager::sharedManager().hasTaskWithIdentifier("Setup-Backup"));

    select(*screen, "createBackup");
    question = card();
    ASSERT_TRUE(question);
    ui::test::tap(*question->otherButton());
    // Two waits in sequence: the first proves that the task was queued, the second that it came to
    // a result.
    ASSERT_TRUE(ui::test::runUntil([] { return ZPPipelineManager::sharedManager().hasTaskWithIdentifier("Setup-Backup"); }));
    ASSERT_TRUE(ui::test::runUntil([&] { return message.has_value(); }));
    EXPECT_EQ(*message, "Tessaline setup successfully saved.");
    const auto uploads = service.requests(kSavePath);
    ASSERT_EQ(uploads.size(), 1u);
    // The second package is left out because it is not installed. The location is percent-encoded,
    // so "://" arrives as "%3A%2F%2F", and the brackets in the field names are sent as they are.
    EXPECT_EQ(uploads[0].body, "key=Pelandrix&userID=42&sources[]=https%3A%2F%2Frepo.example.org%2F&packages[]=com.example.one&");
    // The task has to be gone before the services are removed, and before another test asks for
    // the same identifier.
    EXPECT_TRUE(ui::test::runUntil([] { return !ZPPipelineManager::sharedManager().hasTaskWithIdentifier("Setup-Backup"); }));
    ZPBackupServices::setServices({});
}

TEST_F(AccountScreen, ABackupAnsweredByAWebPageInTheServicesPlaceIsNotCalledSaved)
{
    installBackupServices();
    signIn();
    addSource("https://repo.example.org/");
    // A captive portal's page, with the status of a success.
    service.set(kSavePath, { 200, "<!DOCTYPE html><html><head><title>Welcome</title></head><body>Accept the terms to go on.</body></html>" });
    std::optional<std::string> message;
    ObserverToken done(NotificationCenter::defaultCenter().addObserver(ZPTessalineSetupBackupDoneNotification, this,
        [&](const Notification& note) { message = Value(note.userInfo)["message"].stringValue(); }));
    auto screen = show();
    select(*screen, "createBackup");
    auto question = card();
    ASSERT_TRUE(question);
    ui::test::tap(*question->otherButton());
    ASSERT_TRUE(ui::test::runUntil([&] { return message.has_value(); }));
    EXPECT_EQ(*message, "There was an error during the backup upload process, contact us or retry later.");
    // A single request shows that the wrong answer was reported and not silently tried again.
    EXPECT_EQ(service.requests(kSavePath).size(), 1u);
    EXPECT_TRUE(ui::test::runUntil([] { return !ZPPipelineManager::sharedManager().hasTaskWithIdentifier("Setup-Backup"); }));
    ZPBackupServices::setServices({});
}

TEST_F(AccountScreen, ARestoreAnswerShowsItsMessageOrTheRestorationScreen)
{
    // The largest signed 32-bit value, to check that the id reaches the service with no digit
    // changed.
    signIn("2147483647");
    // None of the answers below names these entries, so the question about a backup that is
    // already installed does not get in the way.
    addSource("https://known.example.org/");
    addPackage("com.example.installed", true);
    addPackage("com.example.known", false);
    // 6 << 20 is 6,291,456 bytes: spaces between two braces, which is still well-formed JSON, so
    // the size is what sets this answer apart from "missing lists".
    std::string huge(6 << 20, ' ');
    huge.front() = '{';
    huge.back() = '}';
    std::string longList = R"({"sources": [)";
    // The addresses are numbered so that none is a duplicate; dropping repeats could not shorten
    // this list to the expected count.
    for (int i = 0; i < 20000; ++i)
        longList += (i ? ",\"" : "\"") + std::string("https://r") + std::to_string(i) + ".example.org/\"";
    longList += R"(], "packages": []})";
    const std::string retrievalError = "There was an error during the backup retrieval, contact us or retry later.";
    // An empty message means that the restoration screen opens with the given counts, and "*"
    // accepts a card with whatever text it has.
    struct Case {
        const char* name;
        test::CannedReply reply;
        std::string message; // empty: the restoration screen opens
        size_t sources = 0;
        size_t packages = 0;
    };
    // The cases go from answers that are no backup, through backups with nothing usable, to ones
    // that open. In "mixed entries" the 7 and the false are dropped and the repeated address
    // counts once, which leaves one source and one package. "server failure" carries a good body,
    // so the status 500 must be enough to refuse it.
    const Case cases[] = {
        { "error", { 200, "Error" }, retrievalError },
        { "not json", { 200, "<html>maintenance</html>" }, retrievalError },
        { "json array", { 200, R"(["https://a.example.org/"])" }, retrievalError },
        { "server failure", { 500, R"({"sources": ["https://a.example.org/"], "packages": []})" }, retrievalError },
        { "empty", { 200, R"({"sources": [], "packages": []})" }, "This backup is empty" },
        { "missing lists", { 200, R"({})" }, "This backup is empty" },
        { "wrong types", { 200, R"({"sources": [1, null, {"a": "b"}, [], true, ""], "packages": "com.example.x"})" }, "This backup is empty" },
        { "three sources", { 200, R"({"sources": ["https://a.example.org/", "https://b.example.org/", "https://c.example.org/"], "packages": []})" }, "", 3, 0 },
        { "mixed entries", { 200, R"({"sources": [7, "https://a.example.org/", "https://a.example.org/"], "packages": [false, "com.example.new"]})" }, "", 1, 1 },
        { "huge body", { 200, huge }, "*" },
        { "long list", { 200, longList }, "", ZPSetupRetrieval::kMaximumEntries, 0 },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        service.set(kRetrievePath, row.reply);
        auto screen = show();
        // The server keeps the requests of earlier rounds, so the count is compared with its value
        // before the click.
        const size_t before = service.requests(kRetrievePath).size();
        select(*screen, "openBackup");
        // Either outcome ends the wait, a card presented over the screen or another screen pushed,
        // so a wrong one fails at the checks below and not by timing out.
        ASSERT_TRUE(ui::test::runUntil([&] {
            return navigation()->presentedViewController() || navigation()->topViewController() != screen;
        }));
        EXPECT_EQ(service.requests(kRetrievePath).size(), before + 1) << "sent once";
        if (!row.message.empty()) {
            auto shownCard = card();
            ASSERT_TRUE(shownCard);
            EXPECT_EQ(shownCard->errorTitle()->text(), "Tessaline Setup Restoration");
            if (row.message != "*") {
                EXPECT_EQ(shownCard->errorLbl()->text(), row.message);
            } else {
                EXPECT_FALSE(shownCard->errorLbl()->text().empty());
            }
            EXPECT_EQ(shownCard->closeBtn()->currentTitle(), "OK");
            escape();
        } else {
            auto restoration = std::dynamic_pointer_cast<TessalineSetupRestorationViewController>(navigation()->topViewController());
            ASSERT_TRUE(restoration);
            EXPECT_EQ(restoration->sourcesToRestoreDict().size(), row.sources);
            EXPECT_EQ(restoration->packagesToRestoreDict().size(), row.packages);
            if (row.sources == 3 && row.packages == 0) {
                // Three rows of 44 points make 132. The empty package table still keeps the height
                // of one row.
                EXPECT_EQ(restoration->sourcesTableView()->frame().height, 132);
                EXPECT_EQ(restoration->packagesTableView()->frame().height, 44);
            }
        }
        shown->window->setRootViewController(nullptr);
        shown.reset();
    }
    const auto requests = service.requests(kRetrievePath);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().body, "key=Pelandrix&userID=2147483647") << "the backup's fields, the id as an unsigned integer";
    EXPECT_EQ(requests.back().get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    // The length can be counted from the body: 13 bytes for the key field, 1 for the ampersand, 7
    // for "userID=" and 10 digits make 31.
    EXPECT_EQ(requests.back().get_header_value("Content-Length"), "31");
}

TEST_F(AccountScreen, ADoubleClickOnRestoreSetupAsksOnceAndOpensOneScreen)
{
    signIn("2147483647");
    service.set(kRetrievePath, { 200, R"({"sources": ["https://a.example.org/"], "packages": []})" });
    auto screen = show();
    auto path = test::findRow(*screen, [](const Value& row) { return row["detail"].stringValue() == "openBackup"; });
    ASSERT_TRUE(path);
    auto cell = test::showRow(*screen, *path);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->textLabel()->text(), "Restore Setup");
    // The second tap follows before the test waits for the first one's result, as in a hurried
    // double click.
    ui::test::tap(*cell);
    ui::test::tap(*cell);
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation()->topViewController() != screen; }));
    // The first screen is already there, so this pause is for a second request or a second push
    // that would come late; the counts are taken after it.
    ui::test::runFor(0.5);
    EXPECT_EQ(service.requests(kRetrievePath).size(), 1u) << "one request";
    EXPECT_TRUE(std::dynamic_pointer_cast<TessalineSetupRestorationViewController>(navigation()->topViewController()));
    // The controller count catches a duplicate that a look at the top screen would miss, as both
    // would be of the same type.
    EXPECT_EQ(navigation()->viewControllers().size(), 2u) << "the account screen and one restoration screen";
}

TEST_F(AccountScreen, SignedOutBackupAndRestoreAskForTheAccountAndSendNothing)
{
    // The services and good answers are in place, so a request let through by mistake would
    // succeed and be seen in the counts.
    installBackupServices();
    service.set(kSavePath, { 200, "OK" });
    service.set(kRetrievePath, { 200, R"({"sources": ["https://a.example.org/"], "packages": []})" });
    auto& account = ZPAccount::instance();
    account.setUserID("42"); // an id without the other three fields is not an account
    auto screen = show();
    for (const char* operation : { "createBackup", "openBackup" }) {
        SCOPED_TRACE(operation);
        select(*screen, operation);
        auto shownCard = card();
        ASSERT_TRUE(shownCard);
        EXPECT_EQ(shownCard->errorLbl()->text(), AccountPlistViewController::kSignInForBackupText);
        EXPECT_EQ(shownCard->closeBtn()->currentTitle(), "OK");
        escape();
    }
    // Proving that nothing was sent takes some time for it to arrive; without the pause the checks
    // could pass too early.
    ui::test::runFor(0.3);
    EXPECT_FALSE(ZPPipelineManager::sharedManager().hasTaskWithIdentifier("Setup-Backup"));
    EXPECT_TRUE(service.requests(kSavePath).empty());
    EXPECT_TRUE(service.requests(kRetrievePath).empty());
    EXPECT_EQ(navigation()->topViewController(), screen);
    ZPBackupServices::setServices({});
}

TEST_F(AccountScreen, TheRestoreSelectionTicksWhatTheDeviceLacksInTheBackupsOrder)
{
    addSource("https://known.example.org/");
    addPackage("com.example.installed", true);
    addPackage("com.example.known", false);
    ZPRetrievedSetup setup;
    setup.sources = { "https://new.example.org/", "https://known.example.org/" };
    setup.packages = { "com.example.unknown", "com.example.installed", "com.example.known" };
    // Works on the store alone, so the selection is checked before there is a screen. The flag
    // says whether the entry starts ticked.
    const auto [sources, packages] = AccountPlistViewController::restoreSelections(setup);
    // A source is unticked as soon as the store knows it, and the order stays that of the backup,
    // with the new one first.
    EXPECT_EQ(sources, (ZPRestoreSelection { { "https://new.example.org/", true }, { "https://known.example.org/", false } }));
    EXPECT_EQ(packages, (ZPRestoreSelection { { "com.example.unknown", true }, { "com.example.installed", false }, { "com.example.known", true } }))
        << "a known package that is not installed is to be restored";

    // Everything present: asked first; "Show" opens the backup anyway, Cancel does not.
    auto screen = show();
    // The answer is handed in directly, so this part involves neither the service nor an account.
    screen->restoreBackupWithJSONData(R"({"sources": ["https://known.example.org/"], "packages": ["com.example.installed"]})");
    auto question = card();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->errorLbl()->text(), "All items in this backup are already installed, do you want to view the backup anyways?");
    EXPECT_EQ(question->otherButton()->currentTitle(), "Show");
    escape();
    EXPECT_EQ(navigation()->topViewController(), screen);
    // Cancelling ended the first attempt, so the same answer is given again to try the other
    // button.
    screen->restoreBackupWithJSONData(R"({"sources": ["https://known.example.org/"], "packages": ["com.example.installed"]})");
    question = card();
    ASSERT_TRUE(question);
    ui::test::tap(*question->otherButton());
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation()->topViewController() != screen; }));
    auto restoration = std::dynamic_pointer_cast<TessalineSetupRestorationViewController>(navigation()->topViewController());
    ASSERT_TRUE(restoration);
    // The screen opens with both entries listed but unticked, so viewing the backup does not by
    // itself select something to restore.
    EXPECT_EQ(restoration->sourcesToRestoreDict(), (ZPRestoreSelection { { "https://known.example.org/", false } }));
    EXPECT_EQ(restoration->packagesToRestoreDict(), (ZPRestoreSelection { { "com.example.installed", false } }));
}

TEST_F(AccountScreen, EmptyListsShowTheirCardsAndFullOnesOpen)
{
    auto screen = show();
    struct Case {
        const char* operation;
        const char* title;
        const char* message;
    };
    // The store is still empty, so both rows must explain that in a card and leave the account
    // screen on top.
    for (const Case& row : { Case { "openWishlist", "Packages Wishlist", "There are no packages in your wishlist" },
             Case { "openFollowed", "Followed Developers", "You are not following any developers" } }) {
        SCOPED_TRACE(row.operation);
        select(*screen, row.operation);
        auto shownCard = card();
        ASSERT_TRUE(shownCard);
        EXPECT_EQ(shownCard->errorTitle()->text(), row.title);
        EXPECT_EQ(shownCard->errorLbl()->text(), row.message);
        EXPECT_EQ(shownCard->closeBtn()->currentTitle(), "OK");
        // A card with one choice may hide its second button or leave it without a title; both look
        // the same to the user.
        EXPECT_TRUE(shownCard->otherButton()->isHidden() || shownCard->otherButton()->currentTitle().empty());
        escape();
        EXPECT_EQ(navigation()->topViewController(), screen) << "no list opened";
    }

    addPackage("com.example.wished", false, true);
    ZPRDeveloper developer;
    developer.name = "Jane Doe";
    developer.isFollowed = true;
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(developer); }));
    // The same screen is used as before, so the rows must look at the store when they are clicked
    // and not when the screen was made.
    select(*screen, "openWishlist");
    EXPECT_TRUE(std::dynamic_pointer_cast<PackagesWishlistViewController>(navigation()->topViewController()));
    // Popping without animation puts the account screen back on top at once, ready for the next
    // click.
    navigation()->popViewControllerAnimated(false);
    select(*screen, "openFollowed");
    EXPECT_TRUE(std::dynamic_pointer_cast<FollowedDevelopersViewController>(navigation()->topViewController()));
    navigation()->popViewControllerAnimated(false);
}

TEST_F(AccountScreen, RowsOpenTheirScreens)
{
    auto screen = show();
    select(*screen, "openPurchased");
    auto purchased = std::dynamic_pointer_cast<PackagesTableViewController>(navigation()->topViewController());
    ASSERT_TRUE(purchased);
    // The type alone says little here, as the screen takes a category, so the category and the
    // title are checked too.
    EXPECT_EQ(purchased->category(), std::optional<std::string>("Purchased Packages"));
    EXPECT_EQ(purchased->title(), "Purchased Packages");
    navigation()->popViewControllerAnimated(false);

    // Pairs an operation with a test for the type of screen it must push, since a type cannot
    // itself be stored in a table.
    struct Case {
        const char* operation;
        std::function<bool(const std::shared_ptr<ui::ViewController>&)> is;
    };
    const Case cases[] = {
        { "openCommercialStores", [](const auto& s) { return bool(std::dynamic_pointer_cast<RepoStoresListController>(s)); } },
        { "openSettings", [](const auto& s) { return bool(std::dynamic_pointer_cast<SettingsPlistViewController>(s)); } },
        { "openCredits", [](const auto& s) { return bool(std::dynamic_pointer_cast<CreditsViewController>(s)); } },
        { "openChangelog", [](const auto& s) { return bool(std::dynamic_pointer_cast<ChangelogViewController>(s)); } },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.operation);
        select(*screen, row.operation);
        // Checked without a wait, so the push must have happened by the time the click returns.
        EXPECT_TRUE(row.is(navigation()->topViewController()));
        navigation()->popViewControllerAnimated(false);
        EXPECT_EQ(navigation()->topViewController(), screen);
    }
}

TEST_F(AccountScreen, TheMakersPagesOpenInTheBrowserUnlessAnApplicationTakesTheLink)
{
    const auto pages = AccountPlistViewController::makerPages();
    // The six addresses set in SetUp get a real page, so the browser has something to load.
    for (int page = 0; page < 6; ++page)
        service.set("/page/" + std::to_string(page), { 200, "<html><body>page</body></html>" });
    struct Case {
        const char* operation;
        std::string page;
    };
    // The chat has two addresses. With no application to take the link, the web invitation is the
    // one that must open.
    const Case cases[] = {
        { "openGithubIssues", pages.issueTracker },
        { "openDiscordJoin", pages.chatWebInvite },
        { "openCroudinProject", pages.translationProject },
        { "openTwitter", pages.socialWebProfile },
        { "openQuorvanWebsite", pages.website },
    };
    auto screen = show();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.operation);
        select(*screen, row.operation);
        ASSERT_TRUE(ui::test::runUntil([&] { return navigation()->presentedViewController() != nullptr; }));
        auto sheet = std::dynamic_pointer_cast<ui::NavigationController>(navigation()->presentedViewController());
        ASSERT_TRUE(sheet);
        // The browser comes as a sheet with its own navigation, so the account screen's stack
        // stays as it was.
        EXPECT_EQ(sheet->modalPresentationStyle(), ui::ModalPresentationStyle::FormSheet);
        auto browser = std::dynamic_pointer_cast<WebViewViewController>(sheet->topViewController());
        ASSERT_TRUE(browser);
        EXPECT_EQ(browser->websiteURL(), row.page);
        // Every other page closes with its "Close" item, the rest with Escape.
        if (&row - cases == 0 || &row - cases == 2) {
            // The sheet supplies the item and the window the button; it is clicked on screen to
            // prove that it can be reached there.
            auto close = sheet->closeBarItem();
            ASSERT_TRUE(close);
            EXPECT_EQ(close->title, "Close");
            auto closeButton = test::barButton(*sheet, close->displayTitle());
            ASSERT_TRUE(closeButton);
            ASSERT_TRUE(test::clickOnScreen(*closeButton));
            EXPECT_TRUE(ui::test::runUntil([&] { return !navigation()->presentedViewController(); }));
        } else {
            escape();
        }
    }

    // An application that takes the chat's and the social network's links gets them instead.
    std::vector<std::string> schemes, handed;
    // The first callback is asked whether a scheme can be opened, the second is given the address.
    // Both agree and record what they were passed, so no real application is started.
    AccountPlistViewController::setExternalApplications({
        [&](const std::string& scheme) { schemes.push_back(scheme); return true; },
        [&](const std::string& url) { handed.push_back(url); return true; },
    });
    select(*screen, "openDiscordJoin");
    select(*screen, "openTwitter");
    EXPECT_TRUE(ui::test::runUntil([&] { return handed.size() == 2; }));
    EXPECT_FALSE(navigation()->presentedViewController());
    // The scheme is asked for once per click and in the order of the clicks.
    EXPECT_EQ(schemes, (std::vector<std::string> { "discord://", "twitter://" }));
    // The chat's application gets its own invitation and not the web one, while the social link is
    // rebuilt from the account name instead of using the profile page.
    EXPECT_EQ(handed, (std::vector<std::string> { pages.chatInvite, "twitter://user?screen_name=" + pages.socialAccountName }));
}

TEST_F(AccountScreen, LightStyleOverridesTheGreysDarkOnesDropThemAndBothAreDrawn)
{
    signIn();
    auto screen = show();
    const std::string folder = test::snapshotFolder();
    // Tells ui::snapshot where to put its pictures; it is unset at the end so that later tests do
    // not write there.
    setenv("TESSALINE_SNAPSHOT_DIR", folder.c_str(), 1);
    for (std::uint64_t style : { 0u, 3u }) {
        SCOPED_TRACE(style);
        test::activateStyleFromSettings(style);
        // The new colours may arrive through the event loop. The background is compared for style
        // 3 alone: in style 0 the screen replaces it, so it would not match the plain palette and
        // the wait would run out.
        ASSERT_TRUE(ui::test::runUntil([&] {
            auto shownPalette = screen->palette();
            return shownPalette && test::nearlyEqual(screen->accountNameLabel()->textColor(), shownPalette->primaryTextColor())
                && (style == 0 || test::nearlyEqual(shownPalette->backgroundColor(), ZPPaletteManager::paletteForStyle(style)->backgroundColor()));
        }));
        auto palette = screen->palette();
        ASSERT_TRUE(palette);
        // The palette of the style before the screen's own changes, which shows whether the screen
        // overrode something.
        const auto plain = ZPPaletteManager::paletteForStyle(style);
        if (style == 0) {
            EXPECT_TRUE(test::nearlyEqual(palette->backgroundColor(), ui::Color::rgb(0.94, 0.94, 0.96)));
            EXPECT_TRUE(test::nearlyEqual(palette->cellBackgroundColor(), ui::Color::whiteColor()));
        } else {
            EXPECT_TRUE(test::nearlyEqual(palette->backgroundColor(), plain->backgroundColor()));
            EXPECT_TRUE(test::nearlyEqual(palette->cellBackgroundColor(), plain->cellBackgroundColor()));
        }
        EXPECT_TRUE(test::nearlyEqual(screen->accountNameLabel()->textColor(), palette->primaryTextColor()));
        // The labels must follow the screen's own palette, so both text colours are compared with
        // that one and not with the plain one.
        EXPECT_TRUE(test::nearlyEqual(screen->accountEmailLabel()->textColor(), palette->secondaryTextColor()));
        auto cell = test::showRow(*screen, { 0, 2 });
        ASSERT_TRUE(cell);
        EXPECT_TRUE(test::nearlyEqual(cell->backgroundColor(), palette->cellBackgroundColor()));
        // Showing the row may have scrolled the table, so it goes back to the top to get the
        // header into the picture.
        screen->tableView()->setContentOffset({ 0, 0 });
        EXPECT_TRUE(ui::snapshot(*shown->window->rootView(), "account-style-" + std::to_string(style) + ".png"));
    }
    unsetenv("TESSALINE_SNAPSHOT_DIR");
}

} // namespace
