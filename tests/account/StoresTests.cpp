// The stores list, a store's details and the Cydia store's sign-in, driven on the offscreen
// platform against a real store file, a payment provider and a Cydia store stand-in on loopback.

#include "support/DatabaseStore.h"
#include <QImage>
#include <QWidget>
#include <cmath>
#include "support/LoopbackServer.h"
#include "support/PaymentProvider.h"
#include "support/ReplyServer.h"
#include "support/TemporaryFolder.h"
#include "support/app/AppTestSupport.h"
#include "support/app/Pictures.h"

#include "account/CydiaStore.h"
#include "account/CydiaStoreLoginController.h"
#include "account/RepoStoreDetailsViewController.h"
#include "account/RepoStoresListController.h"
#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPFloatingHudView.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "kit/cells/SearchCell.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "details/package/PackageDetailsViewController.h"
#include "details/web/WebDepictionViewController.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "platform/WebAuthentication.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"
#include "platform/ui/WebView.h"
#include "webservices/keychain/ZPKeychainBindings.h"
#include "webservices/payment/ZPRepoStoreAPI.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

using namespace tessaline;

namespace {

// A stand-in that answers each path as set and records every request; for the Cydia store it
// also runs a cookie session: "/login" sets it, "/account/purchases" needs it.
class StandIn : public test::ReplyServer {
public:
    // The hook holds a plain pointer to this object, so a StandIn must stay where it was built.
    // The server calls the hook while a request is being answered, outside the test's own flow.
    StandIn()
    {
        setInterceptor([this](const httplib::Request& request, httplib::Response& response) { return session(request, response); });
    }
    // The server is stopped here and not left to the base class: this class's own members are
    // destroyed before the base destructor runs, and a request still being answered reads sessions
    // and purchasesPage through the hook.
    ~StandIn() override { server.shutdown(); }
    bool sessions = false; // the Cydia store's sign-in cookie
    // Read afresh for each purchases request that carries the cookie, so a test changes what the
    // store lists by assigning it between two page loads.
    std::string purchasesPage;

private:
    // Returns true when it has written the response itself. False hands the request on to the
    // replies made with set(), which is how "/account" and "/login-form" are answered even while
    // sessions is on.
    bool session(const httplib::Request& request, httplib::Response& response)
    {
        // One load of "/login" does the whole sign-in: the reply sets the cookie and redirects, so
        // the browser ends on "/account" as it would after a real form.
        if (sessions && request.path == "/login") {
            response.set_header("Set-Cookie", "session=s3cret; Path=/");
            response.set_redirect("/account");
            return true;
        }
        if (sessions && request.path == "/account/purchases") {
            // The cookie is searched for as a part of the header, because a browser may send
            // several cookies in one line. With no Cookie header the value is empty, nothing is
            // found, and the request is redirected to the form, a page without package links.
            if (request.get_header_value("Cookie").find("session=s3cret") == std::string::npos)
                response.set_redirect("/login-form");
            else
                response.set_content(purchasesPage, "text/html");
            return true;
        }
        return false;
    }
};

// Each test gets its own temporary folder, database, keychain file and two loopback servers.
// Global settings (environment, keychain backend, default store, sign-in factory, theme) point at
// them in SetUp. A test adds sources and packages, shows one screen, then waits on the event loop
// for the answers, since requests and notices arrive while the loop runs.
class Stores : public ::testing::Test {
protected:
    // The environment, keychain and default store are in place before a test creates its first
    // screen, so no screen is built against the user's own data or a real service.
    void SetUp() override
    {
        setenv("TESSALINE_CYDIA_STORE_ORIGIN", cydia.origin().c_str(), 1);
        // The details screens a purchase opens ask the maker's service: here, a stand-in.
        setenv("TESSALINE_SERVICE_ORIGIN", provider.origin().c_str(), 1);
        // Credentials go to a file in the temporary folder, so a sign-in in one test can't leave
        // another test, or the user's keychain, signed in.
        Keychain::setBackend(Keychain::fileBackend(folder.file("keychain")));
        store = test::openDatabaseStore(folder.file("default.store"));
        // A failed assertion here makes the framework skip the test body but still run TearDown,
        // which is why TearDown copes with a window that was never made.
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
        // No browser opens for a provider sign-in. The double keeps the completion, and the test
        // plays the provider by calling finish() with a callback address. Because each page is
        // also kept in the list, its size tells how many sign-in pages were opened.
        WebAuthentication::setFactory([this](const std::string& url, const std::string& scheme, WebAuthentication::Completion completion) {
            auto page = std::make_shared<test::PaymentPageDouble>(url, scheme, std::move(completion));
            pages.push_back(page);
            return page;
        });
        // The signed-in record is a persistent preference shared by the process, not part of this
        // test's store, so it is put back by hand.
        TessalinePersistentPreferences::sharedInstance().setValue(kCydiaStoreIsSignedInKey, Value(false));
        test::setThemePreferences({});
        ZPPaletteManager::updatePaletteFromSettings();
    }
    // The order matters: the screens go first, then the event loop runs briefly so that work they
    // left queued ends while the store and the sign-in factory still exist, and then those globals
    // are withdrawn.
    void TearDown() override
    {
        // The window is null when SetUp stopped early or the test already gave it up, as the
        // smallest-window test does.
        if (window)
            window->setRootViewController(nullptr);
        window.reset();
        navigation.reset();
        ui::test::runFor(0.1);
        WebAuthentication::setFactory(nullptr);
        ObjectStore::setDefaultStore(nullptr);
        unsetenv("TESSALINE_CYDIA_STORE_ORIGIN");
        setenv("TESSALINE_SERVICE_ORIGIN", tessaline::test::kUnservedServiceOrigin, 1);
        test::setThemePreferences({});
        ZPPaletteManager::updatePaletteFromSettings();
    }

    // A commercial source served by `provider` under "/<name>/", its endpoint "/<name>/pay/".
    std::string addCommercialSource(const std::string& name, std::optional<std::string> vendor)
    {
        // With the name "alpha" and a provider at origin O, the location is O/alpha/, the stored
        // endpoint O/alpha/pay/ and the vendor's description O/alpha/pay/info. The returned
        // location is what the screens, the payment interface and the packages use to refer to the
        // source.
        const std::string location = provider.origin() + "/" + name + "/";
        ZPRSource source = ZPRSource::newSourceWithLocation(location);
        source.name = name;
        source.endpoint = location + "pay/";
        source.hasEndpoint = true;
        // write() gives back an error, so false means the write succeeded. EXPECT is used because
        // the framework's ASSERT macros can't stand in a function that returns a value.
        EXPECT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(source); }));
        // The provider also serves the endpoint's address as a text reply, so a refresh of the
        // list finds the same endpoint that was stored. The newline at its end must be tolerated
        // by the reader.
        provider.set("/" + name + "/payment_endpoint", { 200, *source.endpoint + "\n" });
        // Without a vendor, nothing is set for "pay/info", which leaves a test free to set its own
        // reply, for example a delayed one.
        if (vendor)
            provider.set("/" + name + "/pay/info", { 200, *vendor });
        return location;
    }
    // Stores a source without an endpoint. Given the location of a stored source it replaces that
    // record, endpoint included; the refresh test uses this to take an endpoint away while the
    // provider still serves it.
    void addFreeSource(const std::string& location, const std::string& name)
    {
        ZPRSource source = ZPRSource::newSourceWithLocation(location);
        source.name = name;
        EXPECT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(source); }));
    }
    // The shown name is derived from the identifier: "com.alpha.one" becomes "com.alpha.one name".
    // Tests rely on this for the row texts and for the order of the rows.
    void addPackage(const std::string& identifier, const std::string& location, bool cydia = false, bool sileo = false)
    {
        ZPRPackage package;
        package.identifier = identifier;
        package.name = identifier + " name";
        package.maintainer = "Maker <maker@example.org>";
        package.sourceLocation = location;
        package.isPaidThroughCydia = cydia;
        package.isPaidThroughSileo = sileo;
        // A failed ASSERT in a helper leaves the helper alone; the calling test goes on.
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));
    }
    // Gives false for a package that isn't stored as well as for one whose mark is unset or false,
    // so a false result doesn't show that the package exists.
    bool paidThroughCydia(const std::string& identifier)
    {
        auto package = store->objectForPrimaryKey<ZPRPackage>(Value(identifier));
        return package && package->isPaidThroughCydia.value_or(false);
    }
    // Puts the screen at the root of a new navigation controller and window, replacing those of an
    // earlier call, so it can be called repeatedly in one test. The fixture then shares ownership
    // of the screen through both, and a test that wants the screen gone has to release them too.
    template<typename Screen> std::shared_ptr<Screen> show(std::shared_ptr<Screen> screen)
    {
        navigation = ui::NavigationController::withRoot(screen);
        window = std::make_shared<ui::Window>();
        window->setRootViewController(navigation);
        window->makeKeyAndVisible();
        return screen;
    }
    // Reads name and second line of the rows in section 0. Callers that take front() of the result
    // need at least one row in the table.
    static std::vector<std::pair<std::string, std::string>> rows(ui::TableView& table)
    {
        std::vector<std::pair<std::string, std::string>> texts;
        for (long row = 0; row < table.numberOfRowsInSection(0); ++row) {
            // The row is scrolled into view first, because a table may hold no cell for a row out
            // of sight. The table is left scrolled to its last row.
            table.scrollToRowAtIndexPath({ 0, row }, ui::ScrollPosition::None, false);
            // The message row isn't a SearchCell. It comes out as "?", so a comparison fails with
            // a readable text instead of following a null pointer.
            auto cell = std::dynamic_pointer_cast<SearchCell>(table.cellForRowAtIndexPath({ 0, row }));
            texts.emplace_back(cell ? cell->nameLbl()->text() : "?", cell ? cell->subinfoLbl()->text() : "?");
        }
        return texts;
    }
    // The counterpart of rows() for the message row, whose text sits in the plain cell's own
    // label. An empty string means that there was no cell.
    static std::string bannerText(ui::TableView& table)
    {
        auto cell = table.cellForRowAtIndexPath({ 0, 0 });
        return cell ? cell->textLabel()->text() : std::string();
    }

    // Members are destroyed in reverse order, so the folder outlives the store and both servers,
    // and the files in it are removed last.
    test::TemporaryFolder folder;
    // Plays three parts: the repositories, their payment endpoints, and the maker's service that
    // the details screens ask.
    StandIn provider;
    StandIn cydia;
    std::shared_ptr<ObjectStore> store;
    // Grows through the whole test and is never emptied, so its size counts the sign-in pages
    // opened since SetUp.
    std::vector<std::shared_ptr<test::PaymentPageDouble>> pages;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::NavigationController> navigation;
};

// The word ICON is a placeholder that vendorWithIcon() fills in. Tests that don't look at the
// picture use the text as it is.
const char* kVendor = R"({"name":"Alpha Vendor","description":"Tweaks for all","icon":"ICON",)"
                      R"("authentication_banner":{"message":"Sign in to Alpha to see your tweaks.","button":"Sign in to Alpha"}})";

// The search is case-sensitive and so passes over the key "icon"; it finds the upper-case
// placeholder, whose four characters are replaced by the address.
std::string vendorWithIcon(const std::string& icon)
{
    std::string text = kVendor;
    text.replace(text.find("ICON"), 4, icon);
    return text;
}

} // namespace

// Covers three kinds of vendor answer: a complete one, an error object and JSON that isn't an
// object. The free source must not appear, so the three commercial sources and the Cydia store
// make four rows.
TEST_F(Stores, ListShowsEachCommercialSourceWithItsVendorAndTheCydiaStoreLast)
{
    // A tiny PNG for the vendor's icon.
    const std::string png = test::pngOfColour(8, 8, Qt::red);
    provider.set("/icon.png", { 200, png, "image/png" });
    const std::string alpha = addCommercialSource("alpha", vendorWithIcon(provider.origin() + "/icon.png"));
    // This answer still has status 200; the failure is told by the body alone.
    const std::string broken = addCommercialSource("beta", std::string("{\"error\":\"Vendor closed for the holidays\"}"));
    const std::string hostile = addCommercialSource("gamma", std::string("[\"<b>not</b> an object\"]"));
    addFreeSource(provider.origin() + "/free/", "free");

    auto list = show(std::make_shared<RepoStoresListController>());
    EXPECT_EQ(list->title(), "Stores");
    EXPECT_EQ(list->headerLabel()->text(), "Quorvan Tessaline");
    EXPECT_EQ(list->headerSubLabel()->text(), "Commercial Repos");
    auto& table = *list->tableView();
    ASSERT_TRUE(ui::test::runUntil([&] { return rows(table).front().first == "Alpha Vendor"; }));
    // The rows for beta and gamma look the same before the answer and after a failed one, since
    // the source's name is shown in both cases. The vendor records are therefore what has to be
    // waited for.
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto failed = list->vendorInfoForSourceLocation(broken);
        auto refused = list->vendorInfoForSourceLocation(hostile);
        return rows(table).size() == 4 && failed && failed->error.has_value() && refused && refused->error.has_value();
    }));
    const auto shown = rows(table);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0], std::make_pair(std::string("Alpha Vendor"), alpha));
    EXPECT_EQ(shown[1], std::make_pair(std::string("beta"), broken)) << "a failed vendor keeps the source's name";
    EXPECT_EQ(shown[2], std::make_pair(std::string("gamma"), hostile));
    EXPECT_EQ(shown[3], std::make_pair(std::string("Cydia Store"), "http://" + CydiaStore::authority() + "/"));
    EXPECT_TRUE(list->vendorInfoForSourceLocation(broken)->error.has_value());
    EXPECT_TRUE(list->vendorInfoForSourceLocation(hostile)->error.has_value());
    // The picture is fetched separately from the description that names it, so it can arrive after
    // the vendor's name is already in the row. The record itself exists by now, which is why it's
    // followed without a check.
    ASSERT_TRUE(ui::test::runUntil([&] { return list->vendorInfoForSourceLocation(alpha)->hasImage(); })) << "the vendor's icon arrives";
    auto last = std::dynamic_pointer_cast<SearchCell>(table.cellForRowAtIndexPath({ 0, 3 }));
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->separator()->isHidden());
    EXPECT_TRUE(last->followBtn()->isHidden());
    EXPECT_EQ(last->accessoryType(), ui::TableViewCellAccessory::DisclosureIndicator);
    // The light style: grouped-grey screen, white rows.
    EXPECT_TRUE(test::nearlyEqual(list->view()->backgroundColor(), ui::Color::rgb(0.94, 0.94, 0.96)));
    EXPECT_TRUE(test::nearlyEqual(last->backgroundColor(), ui::Color::whiteColor()));

    // The failed vendor's store opens with the red message; the Cydia store with its fixed entry.
    ASSERT_TRUE(tessaline::test::clickRow(table, { 0, 1 }));
    auto details = std::dynamic_pointer_cast<RepoStoreDetailsViewController>(list->lastOpenedScreen());
    ASSERT_TRUE(details);
    // Waiting for the row count alone would not do: a signed-out store shows one message row with
    // or without an error.
    ASSERT_TRUE(ui::test::runUntil([&] { return details->errorRetreivingVendorInfo() && details->tableView()->numberOfRowsInSection(0) == 1; }));
    EXPECT_EQ(details->title(), "User Info");
    EXPECT_TRUE(details->errorRetreivingVendorInfo());
    ASSERT_EQ(details->tableView()->numberOfRowsInSection(0), 1);
    EXPECT_EQ(bannerText(*details->tableView()),
        "There was an error while retrieving vendor information for this store. Information displayed here might not be acurate. Error: (Vendor closed for the holidays)");
    auto banner = details->tableView()->cellForRowAtIndexPath({ 0, 0 });
    // The expected colour is 255, 59, 48 in eight-bit parts, about 1.0, 0.23 and 0.19 here.
    EXPECT_TRUE(test::nearlyEqual(banner->textLabel()->textColor(), ui::Color::rgb(1.0, 59.0 / 255, 48.0 / 255)));
    EXPECT_TRUE(details->loginOutButton()->isEnabled()) << "sign-in stays possible";
    // Goes back to the list so that the next click starts from it; the wait after that click
    // compares the top screen with the list.
    navigation->popViewControllerAnimated(false);

    // A click on the last row.
    auto cydiaRow = table.cellForRowAtIndexPath({ 0, 3 });
    ASSERT_TRUE(cydiaRow);
    ui::test::tap(*cydiaRow);
    // Waits until a new screen covers the list before reading lastOpenedScreen(), which could
    // otherwise still give the failed vendor's screen.
    ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() != list; }));
    auto cydiaDetails = std::dynamic_pointer_cast<RepoStoreDetailsViewController>(list->lastOpenedScreen());
    ASSERT_TRUE(cydiaDetails);
    EXPECT_EQ(cydiaDetails->sourceLocation(), CydiaStore::location());
    EXPECT_TRUE(cydiaDetails->isCydiaStore());
    EXPECT_EQ(cydiaDetails->title(), "Cydia Store");
    EXPECT_EQ(cydiaDetails->vendorInfo().description, "Cydia Store account purchases");
}

// One list lives through four refreshes: with a source that has no endpoint, with no source, with
// a source that gains one, and with nothing new. Each must switch isRefreshing() off again,
// whatever the answers were.
TEST_F(Stores, EmptyListHoldsTheCydiaStoreAndARefreshAlwaysEnds)
{
    addFreeSource(provider.origin() + "/free/", "free");
    auto list = show(std::make_shared<RepoStoresListController>());
    auto& table = *list->tableView();
    // No wait is needed here, because the Cydia store's row doesn't depend on any answer.
    ASSERT_EQ(table.numberOfRowsInSection(0), 1);
    EXPECT_EQ(rows(table).front().first, "Cydia Store");
    auto only = std::dynamic_pointer_cast<SearchCell>(table.cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->separator()->isHidden());

    // The free source's endpoint request fails (404): the refresh still ends.
    list->refreshEndpointList();
    // The flag must be on as soon as the call returns. If it came later, the wait below could pass
    // before the refresh had begun.
    EXPECT_TRUE(list->isRefreshing());
    ASSERT_TRUE(ui::test::runUntil([&] { return !list->isRefreshing(); }));
    EXPECT_EQ(list->vendorRequests(), 0);

    // With no source at all it ends too.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.removeAll(ZPRSource::className()); }));
    // With no sources there is no last answer that could mark the end, so the refresh has to
    // finish by itself.
    list->refreshEndpointList();
    ASSERT_TRUE(ui::test::runUntil([&] { return !list->isRefreshing(); }));
    EXPECT_FALSE(list->refreshIndicator()->isAnimating());

    // A source that gains an endpoint joins the list and has its vendor asked once; a second
    // refresh that changes nothing asks no vendor again.
    addCommercialSource("alpha", std::string(kVendor));
    // Overwrites the record just stored with one that has no endpoint, while the provider goes on
    // serving "/alpha/payment_endpoint". The refresh then has something to discover.
    addFreeSource(provider.origin() + "/alpha/", "alpha");
    // The list is down to the Cydia store's row before the refresh, so the second row seen
    // afterwards comes from the refresh.
    ASSERT_TRUE(ui::test::runUntil([&] { return table.numberOfRowsInSection(0) == 1; }));
    list->refreshEndpointList();
    ASSERT_TRUE(ui::test::runUntil([&] { return !list->isRefreshing(); }));
    ASSERT_EQ(table.numberOfRowsInSection(0), 2);
    // The count runs over the life of the list. It stays at 1 after the next refresh, which shows
    // that an unchanged endpoint causes no new vendor request.
    EXPECT_EQ(list->vendorRequests(), 1);
    ASSERT_TRUE(ui::test::runUntil([&] { return rows(table).front().first == "Alpha Vendor"; }));
    list->refreshEndpointList();
    ASSERT_TRUE(ui::test::runUntil([&] { return !list->isRefreshing(); }));
    EXPECT_EQ(list->vendorRequests(), 1);
}

TEST_F(Stores, ListInStyle3Snapshot)
{
    // The style is activated before the list is made, so the screen and its cells are built with
    // that palette.
    test::activateStyleFromSettings(3);
    addCommercialSource("alpha", std::string(kVendor));
    addCommercialSource("beta", std::string("{\"error\":\"Vendor closed\"}"));
    auto list = show(std::make_shared<RepoStoresListController>());
    ASSERT_TRUE(ui::test::runUntil([&] { return rows(*list->tableView()).front().first == "Alpha Vendor"; }));
    auto palette = list->palette();
    ASSERT_TRUE(palette);
    EXPECT_EQ(list->paletteStyle(), 3u);
    auto cell = std::dynamic_pointer_cast<SearchCell>(list->tableView()->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(cell);
    EXPECT_TRUE(test::nearlyEqual(cell->nameLbl()->textColor(), palette->primaryTextColor()));
    EXPECT_TRUE(test::nearlyEqual(cell->subinfoLbl()->textColor(), palette->secondaryTextColor()));
    EXPECT_TRUE(test::nearlyEqual(list->headerLabel()->textColor(), palette->primaryTextColor()));
    EXPECT_TRUE(ui::snapshot(*window->rootViewController()->view(), "stores-list-style3.png"));
}

// Follows one store through a full round: signed out, signed in through the page double, then
// signed out with the same button. The header height, labels, button title and table must change
// together in both directions.
TEST_F(Stores, ProviderSignInShowsTheUserAndSignOutHidesIt)
{
    const std::string alpha = addCommercialSource("alpha", std::string(kVendor));
    addPackage("com.alpha.one", alpha);
    addPackage("com.alpha.two", alpha);
    // The name holds markup, which must appear as typed and not be rendered. Of the two items, one
    // has no stored package, and com.alpha.two is stored but not bought, so a single purchase row
    // is expected.
    provider.set("/alpha/pay/user_info", { 200, R"({"user":{"name":"Ada <b>Lovelace</b>","email":"ada@example.org"},"items":["com.alpha.one","com.unknown"]})" });
    provider.set("/alpha/pay/sign_out", { 200, R"({"success":true})" });

    // The vendor's details are built by hand and passed to the screen, so no stores list is needed
    // and no vendor answer has to be waited for.
    auto info = std::make_shared<StoreVendorInfo>();
    info->name = "Alpha Vendor";
    info->buttonTitle = "Sign in to Alpha";
    info->message = "Sign in to Alpha to see your tweaks.";
    auto details = show(std::make_shared<RepoStoreDetailsViewController>(alpha, info));
    EXPECT_EQ(details->title(), "Alpha Vendor");
    EXPECT_FALSE(details->isSignedIn());
    // The header is 210 high without a user and 256 with one; the 46 in between make room for the
    // name and e-mail labels.
    EXPECT_EQ(details->headerHeight(), 210);
    EXPECT_TRUE(details->usernameLabel()->isHidden());
    EXPECT_EQ(details->loginOutButton()->currentTitle(), "Sign in to Alpha");
    ASSERT_EQ(details->tableView()->numberOfRowsInSection(0), 1);
    EXPECT_EQ(bannerText(*details->tableView()), "Sign in to Alpha to see your tweaks.");

    ASSERT_TRUE(tessaline::test::clickOnScreen(*details->loginOutButton()));
    ASSERT_EQ(pages.size(), 1u);
    // Plays the provider's redirect back into the application, carrying the two credentials. The
    // user's name and purchases are asked for afterwards, hence the wait for the label.
    pages.back()->finish("sileo://authentication_success?token=tok&payment_secret=sec");
    ASSERT_TRUE(ui::test::runUntil([&] { return details->usernameLabel()->text() == "Ada <b>Lovelace</b>"; }));
    EXPECT_TRUE(details->isSignedIn());
    EXPECT_EQ(details->emailLabel()->text(), "ada@example.org");
    EXPECT_FALSE(details->usernameLabel()->isHidden());
    EXPECT_EQ(details->headerHeight(), 256);
    EXPECT_EQ(details->loginOutButton()->currentTitle(), "Logout");
    // The message row and the single purchase both give a count of 1, so showsPurchases() is
    // needed to tell them apart.
    ASSERT_TRUE(ui::test::runUntil([&] { return details->tableView()->numberOfRowsInSection(0) == 1 && details->showsPurchases(); }));
    EXPECT_EQ(rows(*details->tableView()).front().first, "com.alpha.one name");
    EXPECT_TRUE(ui::snapshot(*window->rootViewController()->view(), "store-details-signed-in.png"));

    ASSERT_TRUE(tessaline::test::clickOnScreen(*details->loginOutButton()));
    ASSERT_TRUE(ui::test::runUntil([&] { return !details->isSignedIn(); }));
    EXPECT_EQ(details->headerHeight(), 210);
    EXPECT_TRUE(details->usernameLabel()->isHidden());
    EXPECT_TRUE(details->emailLabel()->isHidden());
    EXPECT_EQ(details->loginOutButton()->currentTitle(), "Sign in to Alpha");
    // The table is waited for separately from the sign-in state, since its rows may change after
    // the labels and the button.
    ASSERT_TRUE(ui::test::runUntil([&] { return !details->showsPurchases(); }));
    EXPECT_EQ(bannerText(*details->tableView()), "Sign in to Alpha to see your tweaks.");
}

// The contrast of two drawn colours, as the accessibility guidelines measure it.
double drawnContrast(const QColor& one, const QColor& other)
{
    // Relative luminance runs from 0 for black to 1 for white. Each channel is first turned from
    // its stored value into linear light, then the three are weighted by how bright they look; the
    // weights add up to 1.
    const auto luminance = [](const QColor& color) {
        // Dark values follow a straight line and the rest a power curve. For example 0.5 gives
        // (0.555 / 1.055) to the power 2.4, about 0.214.
        const auto channel = [](double value) { return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
    };
    const double a = luminance(one), b = luminance(other);
    // The lighter colour is put on top, so the order of the arguments doesn't matter and the
    // result is at least 1. White on black gives 1.05 / 0.05 = 21. The added 0.05 also keeps the
    // division valid for pure black.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Judges the pixels actually drawn and not the palette's values, so a wrong colour is noticed
// wherever in the drawing it comes from.
TEST_F(Stores, TheLoginButtonsTitleReadsOnItsFillInEveryStyle)
{
    const std::string alpha = addCommercialSource("alpha", std::string(kVendor));
    for (std::uint64_t style : { 0u, 1u, 2u, 3u }) {
        test::activateStyleFromSettings(style);
        auto info = std::make_shared<StoreVendorInfo>();
        // No button title is given here, so the button falls back to "Login", the text the wait
        // below looks for.
        info->name = "Alpha Vendor";
        auto details = show(std::make_shared<RepoStoreDetailsViewController>(alpha, info));
        auto button = details->loginOutButton();
        ASSERT_TRUE(ui::test::runUntil([&] { return button->isVisibleOnScreen() && button->currentTitle() == "Login"; })) << style;
        // What is drawn: the fill in the middle of the top edge, and the title's strongest ink.
        const QImage drawn = button->widget()->grab().toImage();
        // Three pixels below the top edge lies above the title, and the middle of the width keeps
        // clear of the rounded corners, so this pixel shows the plain fill.
        const QColor fill = drawn.pixelColor(drawn.width() / 2, 3);
        // Starts at 1, the ratio of a colour to itself and the lowest possible one. A title that
        // isn't drawn, or has the colour of the fill, therefore fails.
        double best = 1;
        // The edges of letters are smoothed into blends with the fill, so an average would
        // understate the title. The pixel that differs most from the fill stands for the title's
        // colour.
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                if (drawn.pixelColor(x, y).alpha() == 255) // outside the rounded corners nothing is drawn
                    best = std::max(best, drawnContrast(drawn.pixelColor(x, y), fill));
        // 4.5 to 1 is the minimum the accessibility guidelines set for text of normal size.
        EXPECT_GE(best, 4.5) << "style " << style << ": the title on " << fill.name().toStdString();
    }
}

// The Cydia store's sign-in is recorded directly through CydiaStore while the screen is open. The
// screen has to follow by itself, without a user name, a provider or a press of its button.
TEST_F(Stores, CydiaStoreDetailsFollowTheSignInNoticeAndOpenPurchases)
{
    addFreeSource("https://web.example/", "web");
    // This source asks for the original depictions, so its package must open in the web screen;
    // the other package has no such setting and opens in the native one.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        t.update(ZPRSource::className(), Value("https://web.example/"), Dictionary { { "seeOriginalDepictions", true } });
    }));
    addPackage("com.web.one", "https://web.example/");
    addPackage("com.native.two", provider.origin() + "/free/");
    auto info = std::make_shared<StoreVendorInfo>();
    info->name = "Cydia Store";
    auto details = show(std::make_shared<RepoStoreDetailsViewController>(CydiaStore::location(), info));
    EXPECT_TRUE(details->isCydiaStore());
    EXPECT_FALSE(details->isSignedIn());
    EXPECT_EQ(bannerText(*details->tableView()), "You must sign in before you can view your purchased packages.");

    bool done = false;
    // An empty list of purchases is a valid sign-in, with its own message, different from the
    // signed-out one. The callback writes to a local variable, so the test waits for it before
    // going on.
    CydiaStore::recordSignedIn({}, [&] { done = true; });
    ASSERT_TRUE(ui::test::runUntil([&] { return done; }));
    ASSERT_TRUE(ui::test::runUntil([&] { return details->isSignedIn() && details->usernameLabel()->isHidden(); }));
    EXPECT_TRUE(details->isSignedIn());
    EXPECT_TRUE(details->usernameLabel()->isHidden()) << "the Cydia store never shows name and e-mail";
    EXPECT_EQ(details->headerHeight(), 210);
    EXPECT_EQ(details->loginOutButton()->currentTitle(), "Logout");
    EXPECT_EQ(bannerText(*details->tableView()), "You have no purchased packages for this account.");

    done = false;
    CydiaStore::recordSignedIn({ "com.web.one", "com.native.two" }, [&] { done = true; });
    // Both conditions are needed: the callback tells that the record was written, the row count
    // that the table has caught up.
    ASSERT_TRUE(ui::test::runUntil([&] { return done && details->tableView()->numberOfRowsInSection(0) == 2; }));
    ASSERT_TRUE(tessaline::test::clickRow(*details->tableView(), { 0, 0 }));
    EXPECT_TRUE(std::dynamic_pointer_cast<PackageDetailsViewController>(details->lastOpenedScreen())) << "com.native.two name sorts first";
    navigation->popViewControllerAnimated(false);
    ASSERT_TRUE(tessaline::test::clickRow(*details->tableView(), { 0, 1 }));
    EXPECT_TRUE(std::dynamic_pointer_cast<WebDepictionViewController>(details->lastOpenedScreen()));
    navigation->popViewControllerAnimated(false);

    // The button opens the store's sign-in in a sheet that closes with Escape.
    ASSERT_TRUE(tessaline::test::clickOnScreen(*details->loginOutButton()));
    ASSERT_TRUE(ui::test::runUntil([&] { return details->presentedViewController() != nullptr; }));
    auto sheet = details->presentedViewController();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->modalPresentationStyle(), ui::ModalPresentationStyle::FormSheet);
    // The presented controller is the navigation controller around the sign-in screen, so the
    // screen itself is taken from lastOpenedScreen().
    auto login = std::dynamic_pointer_cast<CydiaStoreLoginController>(details->lastOpenedScreen());
    ASSERT_TRUE(login);
    EXPECT_EQ(login->url(), CydiaStore::location() + "account");
    // The sheet's bar sits at the sheet's top: no empty strip above its buttons.
    auto sheetNavigation = std::dynamic_pointer_cast<ui::NavigationController>(sheet);
    ASSERT_TRUE(sheetNavigation);
    EXPECT_EQ(sheetNavigation->navigationBar()->frame().y, 0);
    // Bar and content together fill the sheet exactly, so there is neither a gap nor an overlap
    // between them.
    EXPECT_EQ(login->view()->frame().height + sheetNavigation->navigationBar()->frame().height, sheet->view()->frame().height);
    ui::test::pressKey(*login->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
    ASSERT_TRUE(ui::test::runUntil([&] { return !details->presentedViewController(); }));
}

// Needs no window or database, so it stands outside the fixture and has to set and remove the
// environment variable itself.
TEST(CydiaStorePage, ReadsPackageLinksOfTheStoreOnly)
{
    setenv("TESSALINE_CYDIA_STORE_ORIGIN", "https://store.example:8443/", 1);
    // The trailing slash of the setting isn't doubled. From the same setting, the display address
    // changes to http but keeps the port, while the host drops scheme and port.
    EXPECT_EQ(CydiaStore::location(), "https://store.example:8443/");
    EXPECT_EQ(CydiaStore::displayAddress(), "http://store.example:8443/");
    EXPECT_EQ(CydiaStore::host(), "store.example");
    // The first link is plain; the second has single quotes and a closing slash that must be cut
    // off. The bare address repeats com.one and must not give a second entry. The last four are
    // refused: another host, a query, markup in the identifier, and an empty identifier.
    const std::string page = R"(<a href="http://store.example:8443/package/com.one">One</a>
        <a href='http://store.example:8443/package/com.two/'>Two</a> http://store.example:8443/package/com.one again
        <a href="http://elsewhere.example/package/com.three">Three</a>
        <a href="http://store.example:8443/package/com.four?x=1">Four</a>
        <a href="http://store.example:8443/package/<script>">Five</a>
        <a href="http://store.example:8443/package/">Six</a>)";
    // The result keeps the order of first appearance, without duplicates.
    EXPECT_EQ(CydiaStore::purchasedIdentifiersInPage(page), (std::vector<std::string> { "com.one", "com.two" }));
    // 1 << 20 is 1,048,576 characters without a single link; the search must come to an end and
    // give an empty list.
    EXPECT_TRUE(CydiaStore::purchasedIdentifiersInPage(std::string(1 << 20, 'x')).empty());
    // An unsuitable scheme or a space in the host makes the setting unusable as a whole, and the
    // built-in store address is used instead.
    for (const char* bad : { "ftp://store.example/", "https://store example/", "javascript:alert(1)" }) {
        setenv("TESSALINE_CYDIA_STORE_ORIGIN", bad, 1);
        EXPECT_EQ(CydiaStore::location(), "https://cydia.saurik.com/") << bad;
    }
    unsetenv("TESSALINE_CYDIA_STORE_ORIGIN");
}

// The real web view against the store stand-in: a sign-in page sets a cookie, the account page
// pulls a picture from another host, and the purchases page needs the cookie.
TEST_F(Stores, CydiaSignInMarksExactlyThePurchasedPackagesAndSignOutClearsThem)
{
    // A second server, reached under the name localhost and its own port, makes the picture a
    // request to another host. It records which headers were sent there.
    StandIn other;
    other.set("/pixel.png", { 200, test::pngOfColour(8, 8, Qt::red), "image/png" });
    const std::string prefix = CydiaStore::packageLinkPrefix();
    cydia.sessions = true;
    // The link's id is what the script further down uses to click it.
    cydia.set("/account", { 200, "<html><body><h1>Your account</h1><img src='http://localhost:" + std::to_string(other.server.port()) + "/pixel.png'>"
                                     "<a id='out' href='/api/invalidate'>Sign out</a></body></html>",
                              "text/html" });
    cydia.set("/login-form", { 200, "<html><body>Please sign in</body></html>", "text/html" });
    cydia.set("/api/invalidate", { 200, "<html><body>Signed out</body></html>", "text/html" });
    // Lists two stored packages and one that isn't stored, so that marking packages and
    // remembering identifiers can be told apart.
    cydia.purchasesPage = "<html><body><a href=\"" + prefix + "com.known.one\">One</a><a href=\"" + prefix + "com.known.two\">Two</a>"
        + "<a href=\"" + prefix + "com.not.here\">Three</a></body></html>";
    addPackage("com.known.one", "https://repo.example/");
    addPackage("com.known.two", "https://repo.example/");
    // Begins with the mark set though the account doesn't list it: a successful read has to remove
    // old marks as well as add new ones.
    addPackage("com.stale", "https://repo.example/", true);

    std::vector<bool> notices;
    // The callback writes into notices, which is declared before the token and therefore outlives
    // it. A notice whose object isn't a bool counts as false.
    auto token = ObserverToken(NotificationCenter::defaultCenter().addObserver(CydiaStoreSigninStatusDidChangeNotification, this,
        [&](const Notification& notification) { notices.push_back(notification.objectAs<bool>() && *notification.objectAs<bool>()); }));

    // Not signed in yet: the account page's purchases answer is the sign-in form, so nothing changes.
    auto login = show(std::make_shared<CydiaStoreLoginController>());
    // The count goes up even when the answer brings no purchases, and is the only sign to wait for
    // when nothing else should change. The longer limit leaves room for the web view's first load.
    ASSERT_TRUE(ui::test::runUntil([&] { return login->purchaseReads() == 1; }, 60)) << "the account page loads and its purchases are read";
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(paidThroughCydia("com.stale"));
    EXPECT_FALSE(CydiaStore::isSignedIn());

    // Signing in sets the cookie and lands on the account page again.
    login->webView()->loadRequest(cydia.origin() + "/login");
    ASSERT_TRUE(ui::test::runUntil([&] { return login->purchaseReads() == 2; }));
    // The marks and the notice may follow the read itself, so they get a wait of their own.
    ASSERT_TRUE(ui::test::runUntil([&] { return !notices.empty(); }));
    EXPECT_EQ(notices, std::vector<bool> { true });
    EXPECT_TRUE(paidThroughCydia("com.known.one"));
    EXPECT_TRUE(paidThroughCydia("com.known.two"));
    EXPECT_FALSE(paidThroughCydia("com.stale"));
    // A purchase that isn't in the database must not create a package there, yet the screen's list
    // of identifiers below still contains it.
    EXPECT_FALSE(store->objectForPrimaryKey<ZPRPackage>(Value("com.not.here")));
    EXPECT_EQ(login->purchaseIdentifiers(), (std::vector<std::string> { "com.known.one", "com.known.two", "com.not.here" }));
    EXPECT_TRUE(CydiaStore::isSignedIn());

    // The device headers went to the store alone; the browser identity everywhere.
    auto accountRequests = cydia.requests("/account");
    ASSERT_FALSE(accountRequests.empty());
    // The first request is checked, so the headers must already be right on the opening load and
    // not only after a sign-in.
    EXPECT_EQ(accountRequests.front().get_header_value("User-Agent"), CydiaStoreLoginController::kBrowserIdentity);
    EXPECT_FALSE(accountRequests.front().get_header_value("X-Machine").empty());
    EXPECT_FALSE(accountRequests.front().get_header_value("X-Firmware").empty());
    auto pixel = other.requests("/pixel.png");
    ASSERT_FALSE(pixel.empty()) << "the account page's picture was fetched";
    for (const auto& request : pixel) {
        EXPECT_FALSE(request.has_header("X-Machine"));
        EXPECT_FALSE(request.has_header("X-Firmware"));
        EXPECT_FALSE(request.has_header("X-Unique-ID"));
        EXPECT_EQ(request.get_header_value("User-Agent"), CydiaStoreLoginController::kBrowserIdentity);
    }

    // A purchases page that answers without any package link (a maintenance page) changes nothing.
    const std::string purchases = cydia.purchasesPage;
    cydia.purchasesPage = "<html><body>Down for maintenance.</body></html>";
    // Later steps compare with the count taken here, so they don't depend on how many reads came
    // before.
    int reads = login->purchaseReads();
    login->webView()->loadRequest(cydia.origin() + "/account");
    ASSERT_TRUE(ui::test::runUntil([&] { return login->purchaseReads() == reads + 1; }));
    // There's no event to wait for when nothing should happen. This pause gives an unwanted notice
    // time to arrive, so that the count below would show it.
    ui::test::runFor(0.3);
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_TRUE(CydiaStore::isSignedIn());
    EXPECT_TRUE(paidThroughCydia("com.known.one"));
    EXPECT_TRUE(paidThroughCydia("com.known.two"));
    EXPECT_EQ(login->purchaseIdentifiers(), (std::vector<std::string> { "com.known.one", "com.known.two", "com.not.here" }));
    // The listing is put back before the sign-out, so the earlier purchases would be there to read
    // if the sign-out led to another read.
    cydia.purchasesPage = purchases;

    // Following the store's sign-out link clears every mark and the record.
    login->webView()->evaluateJavaScript("document.getElementById('out').click(); 'ok'", nullptr);
    // The second notice marks the end of the sign-out, so marks, record and identifiers are
    // checked after it.
    ASSERT_TRUE(ui::test::runUntil([&] { return notices.size() == 2; }));
    EXPECT_FALSE(notices.back());
    EXPECT_FALSE(paidThroughCydia("com.known.one"));
    EXPECT_FALSE(paidThroughCydia("com.known.two"));
    EXPECT_FALSE(CydiaStore::isSignedIn());
    EXPECT_TRUE(login->purchaseIdentifiers().empty());

    // Signed out, a purchases page that lists nothing does not sign in, and none of the earlier
    // purchases come back.
    cydia.purchasesPage = "<html><body>No purchases yet.</body></html>";
    reads = login->purchaseReads();
    login->webView()->loadRequest(cydia.origin() + "/account");
    ASSERT_TRUE(ui::test::runUntil([&] { return login->purchaseReads() == reads + 1; }));
    ASSERT_TRUE(ui::test::runUntil([&] { return notices.size() == 2 && !CydiaStore::isSignedIn(); }));
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_FALSE(CydiaStore::isSignedIn());
    EXPECT_FALSE(paidThroughCydia("com.known.one"));
    EXPECT_FALSE(paidThroughCydia("com.known.two"));
    EXPECT_TRUE(login->purchaseIdentifiers().empty());
}

// Uses the real web view with an oversized answer. The read has to finish, which the count shows,
// and must leave both the package and the sign-in record alone.
TEST_F(Stores, HostileStoreAnswersNeitherHangNorMark)
{
    addPackage("com.known.one", "https://repo.example/");
    const std::string prefix = CydiaStore::packageLinkPrefix();
    // A purchases page far over the size limit is refused whole.
    std::string huge = "<a href=\"" + prefix + "com.known.one\">x</a>" + std::string(std::size_t(CydiaStore::kMaximumPageLength) + 1024, ' ');
    // Sessions stay off in this test, so these set replies are served as they are, without a
    // cookie.
    cydia.set("/account", { 200, "<html><body>Account</body></html>", "text/html" });
    cydia.set("/account/purchases", { 200, huge, "text/html" });
    auto login = show(std::make_shared<CydiaStoreLoginController>());
    ASSERT_TRUE(ui::test::runUntil([&] { return login->purchaseReads() == 1; }, 60));
    // The package link stands at the very start of the oversized page. A reader that cut the page
    // off at the limit would still find it and mark the package.
    EXPECT_FALSE(paidThroughCydia("com.known.one"));
    EXPECT_FALSE(CydiaStore::isSignedIn());
}

// The list is closed while its vendor request is open. The request must not keep the list alive,
// and the late answer must not touch it.
TEST_F(Stores, SlowVendorLeavesTheListUsableAndAClosedListIgnoresItsAnswer)
{
    // The vendor's answers, counted once they were written out (nothing is in flight yet).
    auto answered = std::make_shared<std::atomic<int>>(0);
    // The server belongs to the fixture and outlives the test body, so the logger shares ownership
    // of the counter. It's atomic because the server calls the logger from its own threads.
    provider.server.set_logger([answered](const httplib::Request& request, const httplib::Response&) {
        if (request.path == "/slow/pay/info")
            ++*answered;
    });
    const std::string slow = addCommercialSource("slow", std::nullopt);
    // The reply is held back long enough for the list to be opened, used and closed before it is
    // sent.
    provider.set("/slow/pay/info", { 200, kVendor, "application/json", 3.0 });
    auto list = show(std::make_shared<RepoStoresListController>());
    auto& table = *list->tableView();
    ASSERT_EQ(table.numberOfRowsInSection(0), 2);
    EXPECT_EQ(rows(table).front(), std::make_pair(std::string("slow"), slow)) << "the source's own name until the vendor answers";
    ASSERT_TRUE(tessaline::test::clickRow(table, { 0, 0 }));
    auto details = std::dynamic_pointer_cast<RepoStoreDetailsViewController>(list->lastOpenedScreen());
    ASSERT_TRUE(details);
    EXPECT_EQ(details->title(), "User Info");

    // The list goes away before the answer comes.
    std::weak_ptr<RepoStoresListController> gone = list;
    // Each owner has to let go: the window, the navigation controller and the two local pointers.
    // The reference to the list's table must not be used after this.
    window->setRootViewController(nullptr);
    navigation.reset();
    list.reset();
    details.reset();
    // That the list expires while the request is still open shows that the request holds no owning
    // pointer to it.
    ASSERT_TRUE(ui::test::runUntil([&] { return gone.expired(); }));
    EXPECT_EQ(answered->load(), 0) << "the closed list went only when its answer came";
    ASSERT_TRUE(ui::test::runUntil([&] { return answered->load() == 1; }));

    // A list shown once that answer was out asks again and is answered later still: once it
    // shows the vendor, the closed list's answer has come and been dropped.
    provider.set("/slow/pay/info", { 200, kVendor, "application/json", 0.5 });
    auto again = show(std::make_shared<RepoStoresListController>());
    ASSERT_TRUE(ui::test::runUntil([&] { return rows(*again->tableView()).front().first == "Alpha Vendor"; }));
    // The logger runs once the reply has been written, so the list can show the vendor slightly
    // before the counter moves.
    EXPECT_TRUE(ui::test::runUntil([&] { return answered->load() == 2; })) << answered->load();
    EXPECT_EQ(provider.requests("/slow/pay/info").size(), 2u);
}

// In the dark style the message row has the palette's highlight colour as background, unlike the
// light style, where it looks like an ordinary cell.
TEST_F(Stores, DarkStyleMessageRowUsesTheHighlightColour)
{
    test::activateStyleFromSettings(1);
    auto info = std::make_shared<StoreVendorInfo>();
    info->name = "Cydia Store";
    auto details = show(std::make_shared<RepoStoreDetailsViewController>(CydiaStore::location(), info));
    auto palette = details->palette();
    ASSERT_TRUE(palette);
    ASSERT_TRUE(details->isDarkMode());
    auto banner = details->tableView()->cellForRowAtIndexPath({ 0, 0 });
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->textLabel()->text(), "You must sign in before you can view your purchased packages.");
    EXPECT_TRUE(test::nearlyEqual(banner->backgroundColor(), palette->highlightColor()));
    EXPECT_TRUE(test::nearlyEqual(banner->textLabel()->textColor(), palette->secondaryTextColor()));
    EXPECT_TRUE(ui::snapshot(*window->rootViewController()->view(), "store-details-cydia-dark.png"));
}

TEST_F(Stores, AtTheSmallestWindowTheDetailsHeaderGivesUpHeightAndTheRowsStayClickable)
{
    // A signed-in store (the tallest header: picture, name, e-mail and button) with twelve
    // purchases, pushed on a tab of the application's window at its smallest size, with a
    // package waiting so the floating bar shows over the list.
    const std::string alpha = addCommercialSource("alpha", std::string(kVendor));
    // Collects the identifiers as the inside of a JSON array; the comma goes before each item but
    // the first.
    std::string items;
    for (int i = 0; i < 12; ++i) {
        // The zero in front of single digits makes alphabetical order equal to numerical order,
        // p00 to p11. The third row is therefore p02, which the end of the test relies on.
        const std::string identifier = "com.alpha.p" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        addPackage(identifier, alpha);
        items += (items.empty() ? "\"" : ",\"") + identifier + "\"";
    }
    provider.set("/alpha/pay/user_info", { 200, R"({"user":{"name":"Ada","email":"ada@example.org"},"items":[)" + items + "]}" });
    ZPRPackage waiting;
    waiting.identifier = "com.small.waiting";
    waiting.name = "Waiting";
    waiting.isInTheQueue = true;
    waiting.queuedVersion = "1.0";
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(waiting); }));
    auto delegate = std::make_shared<ZPTessaline>();
    ZPTessaline::setSharedTessaline(delegate);
    // The helper fills in the fixture's navigation controller, so the screen is pushed on a real
    // tab and TearDown releases it as usual.
    auto tabs = test::openTab(*delegate, ZPTabBarController::kManageTab, navigation);
    ASSERT_TRUE(tabs && navigation);
    // The fixture takes the application's window instead of making one with show().
    window = delegate->window;
    window->setFrame({ 0, 0, 520, 560 });
    auto info = std::make_shared<StoreVendorInfo>();
    info->name = "Alpha Vendor";
    info->buttonTitle = "Sign in to Alpha";
    auto details = std::make_shared<RepoStoreDetailsViewController>(alpha, info);
    navigation->pushViewController(details, false);
    ui::test::tap(*details->loginOutButton());
    ASSERT_EQ(pages.size(), 1u);
    pages.back()->finish("sileo://authentication_success?token=tok&payment_secret=sec");
    ASSERT_TRUE(ui::test::runUntil([&] { return details->showsPurchases() && details->tableView()->numberOfRowsInSection(0) == 12; }));
    ASSERT_FALSE(details->emailLabel()->isHidden());
    ASSERT_TRUE(ui::test::runUntil([&] { return tabs->hudView() && tabs->hudView()->isVisibleOnScreen(); }));
    EXPECT_TRUE(ui::snapshot(*window->rootView(), "store-details-520x560.png"));

    // The rows seen whole between the header and the floating bar.
    const ui::Rect list = details->tableView()->frameInWindow();
    // The list may reach down behind the floating bar, so the visible part ends at whichever comes
    // first. With a list from 300 to 560 and a bar at 480, for instance, 180 are seen.
    const double end = std::min(list.maxY(), tabs->hudView()->frameInWindow().y);
    const double seen = end - list.y;
    EXPECT_GE(seen, 3 * RepoStoreDetailsViewController::kRowHeight) << "the list shows " << seen << " points between the header ("
                                                                    << list.y << ") and the floating bar (" << end << ")";
    // What gives up height is the picture: the texts and the button stay whole above the list.
    for (const auto& part : std::initializer_list<std::shared_ptr<ui::View>> { details->usernameLabel(), details->emailLabel(), details->loginOutButton() }) {
        EXPECT_LE(part->frameInWindow().maxY(), list.y);
        // The minimum height keeps the check above from being met by labels squeezed to almost
        // nothing.
        EXPECT_GE(part->frame().height, 20);
    }

    // The third row, clicked where it shows, opens its package.
    auto cell = details->tableView()->cellForRowAtIndexPath({ 0, 2 });
    ASSERT_TRUE(cell);
    const ui::Rect row = cell->frameInWindow();
    // Stops the test here if the row is partly covered, since the click below could then land on
    // the bar.
    ASSERT_LE(row.maxY(), end) << "the third row is whole above the bar";
    // The click is sent to the window at a position, not to the cell, so whatever lies on top
    // there receives it, as with a real mouse.
    ui::test::tapAt(*window->rootView(), { row.x + row.width / 2, row.y + row.height / 2 });
    ASSERT_TRUE(ui::test::runUntil([&] { return details->lastOpenedScreen() != nullptr; }));
    auto opened = std::dynamic_pointer_cast<PackageDetailsViewController>(details->lastOpenedScreen());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->packageIdentifier(), "com.alpha.p02");
    // The application is ended while its window still exists. Dropping the fixture's window
    // afterwards makes TearDown skip the step that would empty it.
    test::endApplication(delegate);
    window.reset();
}
// The message row isn't a package, so selecting it must not change how it looks. The colour is
// measured from the drawn cell before selection, after the keyboard reaches it and after a click.
TEST_F(Stores, TheMessageRowKeepsItsBackgroundWhenTheKeyboardOrAClickSelectsIt)
{
    const std::string alpha = addCommercialSource("alpha", std::string(kVendor));
    for (const int style : { 0, 1 }) {
        SCOPED_TRACE(style);
        test::activateStyleFromSettings(style);
        auto info = std::make_shared<StoreVendorInfo>();
        info->name = "Alpha Vendor";
        info->message = "Sign in to Alpha to see your tweaks.";
        auto details = show(std::make_shared<RepoStoreDetailsViewController>(alpha, info));
        auto palette = details->palette();
        ASSERT_TRUE(palette);
        const ui::Color expected = style == 0 ? palette->cellBackgroundColor() : palette->highlightColor();
        // Fetches the cell anew on each call, because the table may have replaced it. The sample
        // is taken eight pixels from the right edge at half height, away from the text.
        auto drawn = [&] {
            auto banner = details->tableView()->cellForRowAtIndexPath({ 0, 0 });
            if (!banner)
                return QColor();
            const QImage image = banner->widget()->grab().toImage();
            return image.pixelColor(image.width() - 8, image.height() / 2);
        };
        const QColor card = drawn();
        // The drawn colour is rounded to 256 steps of about 0.004, so 0.02 allows roughly five
        // steps.
        EXPECT_NEAR(card.redF(), expected.red, 0.02);
        EXPECT_NEAR(card.blueF(), expected.blue, 0.02);
        // Tab until the keyboard reaches the list.
        window->raiseAndActivate();
        ui::test::runFor(0.05);
        const auto tab = ui::KeyPress::withKey(ui::KeyPress::Key::Tab);
        ui::test::pressKey(*window->rootView(), tab);
        // The limit on presses ends the loop when the focus never reaches the table; the assertion
        // after it then reports that.
        for (int press = 0; press < 30 && !details->tableView()->isFocused(); ++press)
            ui::test::pressKey(*window->rootView(), tab);
        ASSERT_TRUE(details->tableView()->isFocused());
        QColor shown = drawn();
        // The names have the form #rrggbb, so the comparison is exact to the eight-bit step.
        EXPECT_EQ(shown.name(), card.name()) << "reached with Tab";
        ui::test::tap(*details->tableView()->cellForRowAtIndexPath({ 0, 0 }));
        ui::test::runFor(0.1);
        shown = drawn();
        EXPECT_EQ(shown.name(), card.name()) << "clicked";
        EXPECT_EQ(details->tableView()->numberOfRowsInSection(0), 1);
    }
}

// When the sign-out fails, the credentials must stay, and the screen has to return to the
// signed-in state with its purchases loaded again.
TEST_F(Stores, ASignOutTheProviderNeverAnsweredLeavesTheStoreSignedIn)
{
    const std::string alpha = addCommercialSource("alpha", std::string(kVendor));
    addPackage("com.alpha.one", alpha);
    provider.set("/alpha/pay/user_info", { 200, R"({"user":{"name":"Ada","email":"ada@example.org"},"items":["com.alpha.one"]})" });
    // The provider is down: a server error page, no JSON.
    provider.set("/alpha/pay/sign_out", { 502, "<html>Bad Gateway</html>" });
    int updates = 0;
    // The notice carries the location of the source. Counting those for this source alone gives
    // the test a signal for the end of the sign-in and of the failed sign-out.
    ObserverToken observer(NotificationCenter::defaultCenter().addObserver(ZPRSourceUpdatedNotification, [&](const Notification& notice) {
        if (auto* location = notice.objectAs<std::string>(); location && *location == alpha)
            ++updates;
    }));

    auto info = std::make_shared<StoreVendorInfo>();
    info->name = "Alpha Vendor";
    info->buttonTitle = "Sign in to Alpha";
    auto details = show(std::make_shared<RepoStoreDetailsViewController>(alpha, info));
    ASSERT_TRUE(tessaline::test::clickOnScreen(*details->loginOutButton()));
    ASSERT_EQ(pages.size(), 1u);
    pages.back()->finish("sileo://authentication_success?token=tok&payment_secret=sec");
    ASSERT_TRUE(ui::test::runUntil([&] { return details->showsPurchases() && updates == 1; }));

    ASSERT_TRUE(tessaline::test::clickOnScreen(*details->loginOutButton()));
    // The second notice arrives although the sign-out failed, and tells that the attempt is over.
    ASSERT_TRUE(ui::test::runUntil([&] { return updates == 2; }));
    ui::test::runFor(0.1);
    EXPECT_EQ(provider.requests("/alpha/pay/sign_out").size(), 1u);
    EXPECT_TRUE(ZPRepoStoreAPI::userIsAuthenticatedForStoreLocation(alpha)) << "the credentials stay";
    EXPECT_TRUE(details->isSignedIn());
    EXPECT_EQ(details->loginOutButton()->currentTitle(), "Logout");
    EXPECT_FALSE(details->emailLabel()->isHidden());
    // The purchases the sign-out cleared are read again from the provider.
    EXPECT_TRUE(ui::test::runUntil([&] { return details->showsPurchases() && rows(*details->tableView()).size() == 1; }));
    // The one page is that of the sign-in at the start of the test.
    EXPECT_EQ(pages.size(), 1u) << "no sign-in page opened";
}

// The button must act on its title, even when the store's real state has changed behind the
// screen. If it went by the stored credentials alone, a press on "Sign in" would sign the user
// out.
TEST_F(Stores, TheStoresButtonDoesWhatItsTitleSaysAfterASignInOrOutElsewhere)
{
    const std::string alpha = addCommercialSource("alpha", std::string(kVendor));
    addPackage("com.alpha.one", alpha);
    provider.set("/alpha/pay/user_info", { 200, R"({"user":{"name":"Ada","email":"ada@example.org"},"items":["com.alpha.one"]})" });
    provider.set("/alpha/pay/sign_out", { 200, R"({"success":true})" });
    auto info = std::make_shared<StoreVendorInfo>();
    info->name = "Alpha Vendor";
    info->buttonTitle = "Sign in to Alpha";
    auto details = show(std::make_shared<RepoStoreDetailsViewController>(alpha, info));
    ASSERT_EQ(details->loginOutButton()->currentTitle(), "Sign in to Alpha");

    // Signed in elsewhere while the screen shows (a price tapped in another tab signs in).
    bool signedIn = false;
    // Goes to the payment interface directly, past the screen, as another part of the application
    // would.
    ZPRepoStoreAPI::loginToSource(alpha, [&](bool success) { signedIn = success; });
    ASSERT_EQ(pages.size(), 1u);
    pages.back()->finish("sileo://authentication_success?token=tok&payment_secret=sec");
    ASSERT_TRUE(ui::test::runUntil([&] { return signedIn; }));
    // Fixes the starting point of the check: the credentials exist, but the screen still offers
    // the sign-in.
    ASSERT_EQ(details->loginOutButton()->currentTitle(), "Sign in to Alpha");
    // "Sign in to Alpha" brings the screen up to date: no sign-out, no second page.
    ASSERT_TRUE(tessaline::test::clickOnScreen(*details->loginOutButton()));
    ASSERT_TRUE(ui::test::runUntil([&] { return details->emailLabel()->text() == "ada@example.org"; }));
    EXPECT_EQ(details->loginOutButton()->currentTitle(), "Logout");
    EXPECT_TRUE(ZPRepoStoreAPI::userIsAuthenticatedForStoreLocation(alpha));
    EXPECT_TRUE(provider.requests("/alpha/pay/sign_out").empty());
    EXPECT_EQ(pages.size(), 1u);

    // The provider voided the credentials while another screen covered this one: back in
    // view it shows the store signed out, and its button opens the sign-in page.
    navigation->pushViewController(std::make_shared<ui::ViewController>(), false);
    // Voids the credentials while the screen is covered, so its return to view is what has to
    // bring it up to date.
    ZPRepoStoreAPI::sharedRepoStore().invalidateCredentialsForSourceLocation(alpha);
    navigation->popViewControllerAnimated(false);
    ASSERT_TRUE(ui::test::runUntil([&] { return !details->isSignedIn(); }));
    EXPECT_EQ(details->loginOutButton()->currentTitle(), "Sign in to Alpha");
    ASSERT_TRUE(tessaline::test::clickOnScreen(*details->loginOutButton()));
    // One page came from the sign-in elsewhere and the second from this click.
    EXPECT_EQ(pages.size(), 2u) << "the sign-in page opens";
}
