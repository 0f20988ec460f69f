// The maker-service clients and the account against a stand-in of the service on loopback,
// with a real store file and the file keychain.

#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRDeveloper.h"
#include "database/model/ZPRPackage.h"
#include "platform/DeviceRoot.h"
#include "platform/Keychain.h"
#include "support/TemporaryFolder.h"
#include "webservices/maker/ZPAccount.h"
#include "webservices/maker/ZPDirectories.h"
#include "database/model/ZPRSource.h"
#include "database/developers/ZPRDevelopers.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/NotificationCenter.h"
#include "support/CapturedLog.h"
#include "support/MainLoop.h"
#include "support/LoopbackServer.h"
#include "support/ReplyServer.h"
#include "webservices/maker/ZPFeaturedPackagesMethods.h"
#include "webservices/maker/ZPMakerService.h"
#include "webservices/maker/ZPPackageRatings.h"
#include "webservices/maker/ZPStatistics.h"
#include "webservices/maker/ZPSynchronisers.h"
#include "support/DatabaseStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

using namespace tessaline;
using namespace std::chrono;

namespace {

// Runs an operation and waits for the value its completion receives.
template<typename T, typename Call> std::optional<T> await(Call call)
{
    // The promise is shared because the callback may be copied and may run after this function has
    // given up. A late completion then still sets a live promise instead of writing to a dead
    // stack frame. A second completion for the same call would make set_value throw.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    call([promise](T value) { promise->set_value(std::move(value)); });
    // This wait blocks the calling thread and runs no main loop, so it suits only operations that
    // complete on another thread or before call returns. An empty result means that no completion
    // came within ten seconds. With T itself an optional, that differs from a completion that
    // delivered an empty value.
    if (future.wait_for(10s) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

// Fixture for clients that are process-wide singletons. They outlive each test, so SetUp points
// the device root, service origin, keychain and default store at objects owned by the fixture and
// signs out. No list held by a client is reset explicitly, so a test that compares lists first
// loads its own.
class MakerService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Preferences written here (the new-package flag) stay in the test's folder.
        previousRoot = DeviceRoot::root();
        // The old root was saved just before this, because TearDown must put it back: the
        // temporary folder belongs to this fixture and later code must not go on writing into it.
        DeviceRoot::setRoot(folder.file("device"));
        setenv("TESSALINE_SERVICE_ORIGIN", service.origin().c_str(), 1);
        Keychain::setBackend(Keychain::fileBackend(folder.file("keychain")));
        store = test::openDatabaseStore(folder.file("default.store"));
        // A fatal failure here makes googletest skip the test body, so no test runs with a null
        // store. TearDown still runs.
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
        // Signing out comes last, once root, keychain and store have been redirected. It then acts
        // on the test's own files and also drops an account that an earlier test left in the
        // singleton.
        ZPAccount::instance().logout();
    }
    void TearDown() override
    {
        // Signs out while the store and root still belong to the test; after the next lines the
        // account would be working against the restored environment.
        ZPAccount::instance().logout();
        ObjectStore::setDefaultStore(nullptr);
        unsetenv("TESSALINE_SERVICE_ORIGIN");
        DeviceRoot::setRoot(previousRoot);
    }
    void addPackage(const std::string& identifier, bool wished)
    {
        // The write yields a value that is false on success. The assertion returns only from this
        // helper, so a failed write marks the test as failed but the caller carries on. Calling
        // again with the same identifier updates the row.
        ZPRPackage package;
        package.identifier = identifier;
        package.isInWishlist = wished;
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));
    }
    void addDeveloper(const std::string& name, bool followed)
    {
        // The name is stored exactly as given, with no lower-casing, so tests pass lower-case
        // names where they expect a pulled or followed name to match. The row goes in with add
        // rather than addOrUpdate, so each name is meant to be added once per test.
        ZPRDeveloper developer;
        developer.name = name;
        developer.isFollowed = followed;
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.add(developer); }));
    }
    void addSource(const std::string& location, const std::string& name, bool errors)
    {
        ZPRSource source = ZPRSource::newSourceWithLocation(location);
        source.name = name;
        source.iconURL = location + "icon.png";
        source.Description = "Tweaks & themes";
        source.maintainer = "Me";
        source.category = "Tweaks";
        source.hasErrors = errors;
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(source); }));
    }
    bool wished(const std::string& identifier)
    {
        // A missing package, an unset wish flag and a false one all give false. A test that
        // expects false therefore has to add the package itself if it wants to show that the row
        // was left alone.
        auto package = store->objectForPrimaryKey<ZPRPackage>(Value(identifier));
        return package && package->isInWishlist.value_or(false);
    }
    std::map<std::string, bool> developers()
    {
        // Keyed by name, so two rows with the same name would collapse into one entry. Tests that
        // care about duplicate rows count the stored objects instead.
        std::map<std::string, bool> found;
        for (const ZPRDeveloper& developer : ZPRDeveloper::allObjects())
            found[developer.name] = developer.isFollowed;
        return found;
    }
    // Signs in and waits for the account's lists to be applied.
    std::string login(const std::string& user, const std::string& password)
    {
        // performLogin reports twice: the first callback brings the result text, the second says
        // that the wishlist and follows have been applied. Waiting for the first alone would let a
        // test read the database too early.
        auto applied = std::make_shared<std::promise<void>>();
        auto result = await<std::string>([&](auto done) {
            ZPAccount::instance().performLogin(user, password, done, [applied] { applied->set_value(); });
        });
        // The second callback is awaited only after a success. After a refusal there are no lists
        // to apply, and the wait would use up its ten seconds and fail the test.
        if (result == "Success") {
            EXPECT_EQ(applied->get_future().wait_for(10s), std::future_status::ready);
        }
        // A timeout gets a text of its own, so it shows up in a failed comparison and cannot be
        // mistaken for an answer of the service.
        return result.value_or("(no completion)");
    }

    // Members are destroyed in reverse order, so the fixture lets go of its store before the
    // folder holding the store file, and the server goes last.
    test::ReplyServer service;
    test::TemporaryFolder folder;
    std::string previousRoot;
    std::shared_ptr<ObjectStore> store;
};

// The user ID is text here, as in "42", while the account returns it as the integer 42. The
// failure test reuses this same answer with status 500 to show that a good body does not outweigh
// a bad status.
const std::string account = R"({"username":"Alice","email":"a@example.org","avatar_url":"https://img/a.png","user_id":"42"})";

TEST_F(MakerService, EveryOperationSendsItsPathMethodAndEncodedFields)
{
    // Set directly, without a sign-in, because the push and pull rows take their userID=42 from
    // the account.
    ZPAccount::instance().setUserID("42");
    // These rows feed the two pushes. Both packages are wished, giving "com.a;com.b c", sent as
    // com.a%3Bcom.b+c. Of the developers only "foo bar" is sent: the blank name is left out
    // although it is followed, and "quiet" is not followed.
    addPackage("com.a", true);
    addPackage("com.b c", true);
    addDeveloper("foo bar", true);
    addDeveloper("", true);
    addDeveloper("quiet", false);
    ZPPackageRatings ratings("Al ice");
    addSource("https://repo.example/", "My Repo", false);
    // One operation and the exact request it must produce. run starts the operation and adapts its
    // own completion type to a plain callback, so that one loop can drive every client.
    struct Row {
        const char* name;
        std::function<void(std::function<void()>)> run;
        const char* method;
        const char* target;
        const char* body;
    };
    // Blanks are encoded in two ways: the search fields and the list pushes use +, the other rows
    // use %20. In the reply rows a text is sent as reply; without one, the last flag asks for a
    // vote and the flag before it picks upvote or downvote. With neither text nor vote the body is
    // empty. A rating with empty title and review leaves out both fields.
    const std::vector<Row> rows {
        { "login", [](auto done) { ZPAccount::instance().performLogin("Al ice", "a&b=c+%#", [done](std::string) { done(); }); }, "POST",
            "/tessalineapi/login/login.php", "username=Al%20ice&password=a%26b%3Dc%2B%25%23&login=Pelandrix" },
        { "short rating", [&](auto done) { ratings.postRatingReview("com.a", "", "", 4, [done](auto) { done(); }); }, "GET",
            "/tessalineapi/ratings/rate.php?packageID=com.a&username=Al%20ice&rate=4", "" },
        { "rating with review", [&](auto done) { ratings.postRatingReview("com.a", "good & cheap", "Nice one", 5, [done](auto) { done(); }); }, "GET",
            "/tessalineapi/ratings/rate.php?packageID=com.a&username=Al%20ice&rate=5&title=Nice%20one&description=good%20%26%20cheap", "" },
        { "average", [&](auto done) { ratings.getAverageRate("com.a", [done](auto) { done(); }); }, "GET", "/tessalineapi/ratings/rating.php?packageID=com.a", "" },
        { "reviews", [&](auto done) { ratings.getReviews("com.a", [done](auto) { done(); }); }, "GET", "/tessalineapi/ratings/reviews.php?packageID=com.a", "" },
        { "one review", [&](auto done) { ratings.getReviewWithID(7, [done](auto) { done(); }); }, "GET", "/tessalineapi/ratings/reviews.php?review_id=7", "" },
        { "reply", [&](auto done) { ratings.replyToReviewWithUserID(42, 7, std::string("thanks a lot"), true, false, [done](auto) { done(); }); }, "POST",
            "/tessalineapi/ratings/reply.php", "id=42&reply=thanks%20a%20lot&review_id=7" },
        { "upvote", [&](auto done) { ratings.replyToReviewWithUserID(42, 7, std::nullopt, true, true, [done](auto) { done(); }); }, "POST",
            "/tessalineapi/ratings/reply.php", "id=42&upvote=1&review_id=7" },
        { "downvote", [&](auto done) { ratings.replyToReviewWithUserID(42, 7, std::nullopt, false, true, [done](auto) { done(); }); }, "POST",
            "/tessalineapi/ratings/reply.php", "id=42&downvote=1&review_id=7" },
        { "empty reply", [&](auto done) { ratings.replyToReviewWithUserID(42, 7, std::nullopt, false, false, [done](auto) { done(); }); }, "POST",
            "/tessalineapi/ratings/reply.php", "" },
        { "package statistic", [](auto done) { ZPStatistics::instance().postPackageStatisticForIdentifier("com.a", "Jane Doe", "https://r.example/a?b", "1.0+1", 0, 1, [done](auto) { done(); }); }, "GET",
            "/tessalineapi/stats/stats.php?packageID=com.a&devName=Jane%20Doe&repoURL=https%3A%2F%2Fr.example%2Fa%3Fb&version=1.0%2B1&downloadCount=0&seenCount=1&key=Pelandrix", "" },
        { "search statistic", [](auto done) { ZPStatistics::instance().postSearchStatistic("dark mode&x", [done](auto) { done(); }); }, "GET",
            "/tessalineapi/stats/stats.php?searchStat=1&search=dark+mode%26x&key=Pelandrix", "" },
        { "trending", [](auto done) { ZPStatistics::instance().retrieveSearchesTrendingWithCompletionHandler([done](auto) { done(); }); }, "GET",
            "/tessalineapi/stats/trending.php?key=Pelandrix", "" },
        { "news", [](auto done) { ZPNewsRetrieval::instance().fetchNewsWithCompletionHandler([done](auto) { done(); }); }, "GET",
            "/tessalineapi/news/retrievenews.php", "" },
        { "featured", [](auto done) { ZPFeaturedPackagesMethods::instance().fetchFeaturedPackages("Pelandrix", [done](auto) { done(); }); }, "GET",
            "/tessalineapi/featured/featured.php?key=Pelandrix", "" },
        { "developer search", [](auto done) { ZPSearchDeveloper::instance().searchDeveloper("jane doe", [done](auto) { done(); }); }, "GET",
            "/tessalineapi/developers/devs.php?searchParam=jane+doe", "" },
        { "repository search", [](auto done) { ZPSearchRepositories::instance().searchRepository("big boss", [done](auto) { done(); }); }, "GET",
            "/tessalineapi/reposearch/reposearch.php?searchParam=big+boss", "" },
        { "online list", [](auto done) { ZPSearchRepositories::instance().listOnlineRepositoriesWithCompletionHandler([done](auto) { done(); }); }, "GET",
            "/tessalineapi/reposearch/repolist.php?key=Pelandrix", "" },
        { "repository submission", [](auto done) { ZPSearchRepositories::instance().addRepository(std::string("https://repo.example/"), [done](auto) { done(); }); }, "POST",
            "/tessalineapi/reposearch/addrepo.php", "key=Pelandrix&icon=https%3A%2F%2Frepo.example%2Ficon.png&name=My%20Repo&url=https%3A%2F%2Frepo.example%2F&description=Tweaks%20%26%20themes&maintainer=Me&category=Tweaks" },
        { "wishlist push", [](auto done) { ZPPackagesWishlist::sharedInstance().syncWithTheQuorvanAccount(done); }, "POST",
            "/tessalineapi/wishlist/wishlist.php", "userID=42&wishlist=com.a%3Bcom.b+c" },
        { "developers push", [](auto done) { ZPFollowedDevelopers::sharedInstance().syncWithTheQuorvanAccount(done); }, "POST",
            "/tessalineapi/followeddevs/developers.php", "userID=42&developers=foo+bar" },
        { "wishlist pull", [](auto done) { ZPPackagesWishlist::sharedInstance().retrieveQuorvanAccountWishlist([done](auto) { done(); }); }, "GET",
            "/tessalineapi/wishlist/retrievewishlist.php?userID=42", "" },
        { "developers pull", [](auto done) { ZPFollowedDevelopers::sharedInstance().retrieveQuorvanAccountFollowedDevelopers([done](auto) { done(); }); }, "GET",
            "/tessalineapi/followeddevs/retrievedevelopers.php?userID=42", "" },
    };
    for (const auto& row : rows) {
        // Clearing before each row makes the request count below belong to this row alone, so an
        // operation that sends an additional request is caught too.
        service.clear();
        auto finished = std::make_shared<std::promise<void>>();
        row.run([finished] { finished->set_value(); });
        ASSERT_EQ(finished->get_future().wait_for(10s), std::future_status::ready) << row.name;
        auto log = service.requests();
        // This has to be a fatal check, since the lines below index the first request and an empty
        // log would be read out of bounds.
        ASSERT_EQ(log.size(), 1u) << row.name;
        EXPECT_EQ(log[0].method, row.method) << row.name;
        EXPECT_EQ(log[0].target, row.target) << row.name;
        EXPECT_EQ(log[0].body, row.body) << row.name;
        // Only POST rows carry their fields in the body and need the form content type; GET rows
        // carry them in the target. The std::string is needed because comparing two const char
        // pointers would compare addresses.
        if (std::string(row.method) == "POST") {
            EXPECT_EQ(log[0].get_header_value("Content-Type"), "application/x-www-form-urlencoded") << row.name;
        }
    }
}

TEST_F(MakerService, LoginStoresTheAccountAndRestoresItsWishlistAndFollows)
{
    // The local state is made to disagree with the account: com.a is wished here but missing from
    // the account's list, while com.b and com.c are the reverse. "old" and "foo bar" play the same
    // parts for the follows.
    addPackage("com.a", true);
    addPackage("com.b", false);
    addPackage("com.c", false);
    addDeveloper("old", true);
    addDeveloper("foo bar", false);
    service.set("/tessalineapi/login/login.php", { 200, account });
    // The list is one string separated by semicolons. com.gone has no row in the store, so the
    // sign-in also has to cope with an identifier it cannot mark.
    service.set("/tessalineapi/wishlist/retrievewishlist.php", { 200, R"({"wishlist":"com.c;com.b;com.gone"})" });
    service.set("/tessalineapi/followeddevs/retrievedevelopers.php", { 200, R"({"developers":"Foo Bar;New Dev"})" });

    EXPECT_EQ(login("Alice", "a&b=c"), "Success");
    auto& me = ZPAccount::instance();
    EXPECT_EQ(me.returnUsername(), "Alice");
    EXPECT_EQ(me.returnPassword(), "a&b=c");
    EXPECT_EQ(me.returnUserID(), 42);
    EXPECT_EQ(me.returnEmail(), "a@example.org");
    EXPECT_EQ(me.returnAvatarURL(), "https://img/a.png");
    // The sign-in request must be the first one, as the two lists are pulled with the user ID that
    // its answer brings. The password's & and = are encoded, so they cannot split the form into
    // further fields.
    EXPECT_EQ(service.requests().front().body, "username=Alice&password=a%26b%3Dc&login=Pelandrix");
    // The account's list replaces the local one rather than being merged into it, so a wish known
    // only locally is taken back.
    EXPECT_FALSE(wished("com.a"));
    EXPECT_TRUE(wished("com.b"));
    EXPECT_TRUE(wished("com.c"));
    // "Foo Bar" is lower-cased and matches the existing "foo bar" row, "New Dev" has no row and
    // gets one as "new dev", and "old" is kept but no longer followed. Comparing the whole map
    // also rules out stray rows.
    EXPECT_EQ(developers(), (std::map<std::string, bool> { { "old", false }, { "foo bar", true }, { "new dev", true } }));

    me.logout();
    // After signing out, the text getters give an empty optional and the user ID is zero, so zero
    // stands for nobody signed in.
    EXPECT_FALSE(me.returnUsername());
    EXPECT_FALSE(me.returnPassword());
    EXPECT_EQ(me.returnUserID(), 0);
    EXPECT_FALSE(me.returnEmail());
    EXPECT_FALSE(me.returnAvatarURL());
    EXPECT_TRUE(wished("com.b")) << "signing out leaves the database alone";
}

TEST_F(MakerService, PulledListsKeepWhatAPersonCouldHaveFollowedOrWished)
{
    // An account whose lists hold blanks, a name of 10 000 letters and 50 000 more names: the
    // sign-in follows a bounded number of real names and wishes only real identifiers.
    addPackage("com.b", false);
    // This row really exists, so its staying unwished below shows that the long identifier was
    // refused, not merely that no package matched it.
    addPackage(std::string(300, 'p'), false);
    // The two leading semicolons produce blank pieces, followed by one overlong name. All of them
    // come before the usable names, so they would be met first if the list were simply cut at the
    // limit.
    std::string names = ";;" + std::string(10000, 'x');
    for (int name = 0; name < 50000; ++name)
        names += ";Dev " + std::to_string(name);
    service.set("/tessalineapi/login/login.php", { 200, account });
    service.set("/tessalineapi/wishlist/retrievewishlist.php", { 200, "{\"wishlist\":\";com.b;" + std::string(300, 'p') + "\"}" });
    service.set("/tessalineapi/followeddevs/retrievedevelopers.php", { 200, "{\"developers\":\"" + names + "\"}" });

    ASSERT_EQ(login("Alice", "pw"), "Success");
    const auto followed = developers();
    // The store starts without developers, so the count is exactly what the sign-in added.
    // Reaching the full limit shows that the blank and overlong pieces, which come first, do not
    // use up places.
    EXPECT_EQ(followed.size(), AccountListLimits::kMaximumItems);
    EXPECT_TRUE(followed.count("dev 0"));
    EXPECT_FALSE(followed.count("")) << "a blank piece names nobody";
    EXPECT_FALSE(followed.count(std::string(10000, 'x')));
    EXPECT_TRUE(wished("com.b"));
    EXPECT_FALSE(wished(std::string(300, 'p'))) << "no identifier is that long";
}

TEST_F(MakerService, LoginFailuresStoreNothingAndPassTheReasonOn)
{
    struct Row {
        const char* name;
        test::CannedReply reply;
        std::string expected;
    };
    // With status 200, text that is not JSON is passed on word for word, even HTML, while JSON
    // that is no usable account gives a fixed message. With an error status, the text in an
    // "error" field is preferred; without one the message names the status, as in "HTTP status
    // 500".
    const std::vector<Row> rows {
        { "wrong password", { 200, "Incorrect password. Please try again." }, "Incorrect password. Please try again." },
        { "unknown user", { 200, "The requested user bob does not exist" }, "The requested user bob does not exist" },
        { "no user name", { 200, R"({"email":"x@y","user_id":"3"})" }, "The sign-in failed: the service gave an unexpected answer." },
        { "not an object", { 200, R"(["Alice"])" }, "The sign-in failed: the service gave an unexpected answer." },
        { "service error with account shape", { 500, account }, "The sign-in failed (HTTP status 500)." },
        { "service error text", { 503, R"({"error":"Down for maintenance"})" }, "Down for maintenance" },
        { "not JSON", { 200, "<html>oops</html>" }, "<html>oops</html>" },
    };
    // Nobody signs out between the rows. Each failure has to leave the account empty by itself, or
    // the checks of the following rows would fail as well.
    for (const auto& row : rows) {
        service.set("/tessalineapi/login/login.php", row.reply);
        EXPECT_EQ(login("Alice", "pw"), row.expected) << row.name;
        EXPECT_FALSE(ZPAccount::instance().returnUsername()) << row.name;
        EXPECT_FALSE(ZPAccount::instance().returnPassword()) << row.name;
        EXPECT_EQ(ZPAccount::instance().returnUserID(), 0) << row.name;
    }
    // The log is emptied so that the final check covers just the two calls below: a blank user
    // name or password is refused before any request is sent, yet the completion still receives a
    // message.
    service.clear();
    EXPECT_EQ(login("", "pw"), "You have to fill in both username and password");
    EXPECT_EQ(login("Alice", ""), "You have to fill in both username and password");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(MakerService, ReviewsAreReadAndWrongAnswersEndInTheErrorPath)
{
    ZPPackageRatings ratings("alice");
    // The two reviews differ in form on purpose: the rating comes once as the text "4" and once as
    // the number 5, and both must be read as integers. A null reply must become an absent one
    // rather than an empty text. Vote counts stay text.
    service.set("/tessalineapi/ratings/reviews.php", { 200, R"([
        {"id":"1","rate":"4","title":"T","review":"R","username":"u","date":"2026-01-01","reply":null,"upvotes":"2","downvotes":"0"},
        {"id":"2","rate":5,"title":"T2","review":"R2","username":"v","date":"d","reply":"thanks","upvotes":"0","downvotes":"1"}])" });
    EXPECT_EQ(await<std::optional<std::string>>([&](auto done) { ratings.getReviews("com.a", done); }), std::optional<std::string>("Success"));
    auto reviews = ratings.packageReviews();
    ASSERT_EQ(reviews.size(), 2u);
    EXPECT_EQ(reviews[0].rating, 4);
    EXPECT_FALSE(reviews[0].reply);
    EXPECT_EQ(reviews[1].reply, "thanks");
    EXPECT_EQ(reviews[1].downvotes, "1");

    // The service sends a number, and the client hands it on as the text "4.5".
    service.set("/tessalineapi/ratings/rating.php", { 200, R"({"rating":4.5})" });
    EXPECT_EQ(await<std::optional<std::string>>([&](auto done) { ratings.getAverageRate("com.a", done); }), std::optional<std::string>("4.5"));

    struct Row {
        const char* name;
        test::CannedReply reply;
    };
    // Each bad reply is set for both addresses. The 500 row has a body that is a perfectly
    // readable empty list, so only its status can stop it from wiping the two reviews already
    // held.
    for (const auto& row : std::vector<Row> { { "not JSON", { 200, "<html>" } }, { "object, not list", { 200, R"({"id":"1"})" } },
             { "server error", { 500, "[]" } } }) {
        service.set("/tessalineapi/ratings/reviews.php", row.reply);
        service.set("/tessalineapi/ratings/rating.php", row.reply);
        // The expected value is a full outer optional around an empty one: the completion did run
        // and delivered nothing. A timeout gives an empty outer optional and fails the comparison.
        EXPECT_EQ(await<std::optional<std::string>>([&](auto done) { ratings.getReviews("com.a", done); }), std::make_optional(std::optional<std::string>())) << row.name;
        EXPECT_EQ(await<std::optional<std::string>>([&](auto done) { ratings.getAverageRate("com.a", done); }), std::make_optional(std::optional<std::string>())) << row.name;
        EXPECT_EQ(ratings.packageReviews().size(), 2u) << row.name << ": the last good list stays";
    }
}

using Text = std::optional<std::string>;
// What await returns when a completion arrives without a text. A missing completion gives
// std::nullopt instead, so the two outcomes stay apart in the comparisons.
const auto gotNothing = std::make_optional(Text());

TEST_F(MakerService, ListsAreReplacedOnlyByReadableAnswers)
{
    auto& statistics = ZPStatistics::instance();
    auto& newsClient = ZPNewsRetrieval::instance();
    auto& featured = ZPFeaturedPackagesMethods::instance();
    // Each of these helpers starts a fresh request when called, so the same three lines serve the
    // good answers first and every bad answer later.
    auto trending = [&] { return await<Text>([&](auto done) { statistics.retrieveSearchesTrendingWithCompletionHandler(done); }); };
    auto news = [&] { return await<Text>([&](auto done) { newsClient.fetchNewsWithCompletionHandler(done); }); };
    auto lists = [&] { return await<Text>([&](auto done) { featured.fetchFeaturedPackages("Pelandrix", done); }); };

    service.set("/tessalineapi/stats/trending.php", { 200, R"(["dark mode","clock"])" });
    // One item has a web banner, one has none and one has a file address. All three must be kept:
    // an unacceptable banner costs the item its picture, not its place in the list.
    service.set("/tessalineapi/news/retrievenews.php", { 200, R"([{"author":"A","title":"T","banner":"https://b/1.png","content":"C","date":"D"},
        {"author":"B","title":"U","content":"E","date":"F"},{"author":"C","title":"V","banner":"file:///etc/passwd","content":"G","date":"H"}])" });
    service.set("/tessalineapi/featured/featured.php", { 200, R"({"featuredTop":[{"bundle_id":"com.t","title":"Top","developer":"Dev",
        "description":"**md**","logo":"https://img.example/l.png","background":"file:///home/user/.ssh/id_rsa","repo":"https://r/"}],"featuredMiddle":[{"bundle_id":"m1"},{"bundle_id":"m2"}],
        "extendApps":[{"bundle_id":"e1"}]})" });
    EXPECT_EQ(trending(), std::make_optional(Text("Success")));
    EXPECT_EQ(statistics.searchesTrending(), (std::vector<std::string> { "dark mode", "clock" }));
    EXPECT_EQ(news(), std::make_optional(Text("Success")));
    ASSERT_EQ(newsClient.news().size(), 3u);
    EXPECT_EQ(newsClient.news()[0].banner, "https://b/1.png");
    EXPECT_FALSE(newsClient.news()[1].banner);
    EXPECT_EQ(newsClient.news()[1].title, "U");
    EXPECT_FALSE(newsClient.news()[2].banner) << "only web addresses are kept for pictures and pages";
    EXPECT_EQ(lists(), std::make_optional(Text("Success")));
    ASSERT_EQ(featured.packagesTop().size(), 1u);
    EXPECT_EQ(featured.packagesTop()[0].logo, "https://img.example/l.png");
    // A refused address is an empty string here, whereas a refused news banner is an empty
    // optional; code that shows either has to test for the right one.
    EXPECT_EQ(featured.packagesTop()[0].background, "") << "only web addresses are kept for pictures and pages";
    EXPECT_EQ(featured.packagesTop()[0].desc, "**md**");
    EXPECT_EQ(featured.packagesTop()[0].repo, "https://r/");
    ASSERT_EQ(featured.packagesMiddle().size(), 2u);
    EXPECT_EQ(featured.packagesMiddle()[1].bundle_id, "m2");
    // The answer has no must-have lists at all. Absent lists are read as empty and do not turn the
    // whole answer into an error.
    EXPECT_TRUE(featured.mustHaveTweaks().empty());
    EXPECT_TRUE(featured.mustHaveThemes().empty());
    EXPECT_EQ(featured.extendApps().size(), 1u);

    struct Row {
        const char* name;
        test::CannedReply reply;
        Text featuredResult;
    };
    // The server error has a valid JSON body, so it must fail by status alone. The refusal is the
    // opposite: status 200 and a featuredTop list, but the "message" field turns it into an error
    // and the lists held so far remain.
    const std::vector<Row> rows {
        { "not JSON", { 200, "<html>" }, "Error" },
        { "server error", { 500, "[]" }, "Error" },
        { "service refusal", { 200, R"({"featuredTop":[],"message":"Could not connect"})" }, "Error" },
        // Last: an object is readable for the featured lists (it empties them) and wrong for the others.
        { "wrong shape", { 200, R"({"a":1})" }, "Error" },
    };
    // The sizes checked in this loop, two searches, three news items and two middle packages, are
    // those loaded by the good answers above. The rows share that state, so one that changes a
    // list affects the rows after it.
    for (const auto& row : rows) {
        for (const char* path : { "/tessalineapi/stats/trending.php", "/tessalineapi/news/retrievenews.php", "/tessalineapi/featured/featured.php" })
            service.set(path, row.reply);
        EXPECT_EQ(trending(), std::make_optional(Text("Error"))) << row.name;
        EXPECT_EQ(statistics.searchesTrending().size(), 2u) << row.name;
        auto newsResult = news();
        // Two levels are checked before the double dereference below: that a completion came at
        // all, and that it brought a text. The news client's failure text is not pinned down, only
        // that it is not "Success".
        ASSERT_TRUE(newsResult && *newsResult) << row.name;
        EXPECT_NE(**newsResult, "Success") << row.name;
        EXPECT_EQ(newsClient.news().size(), 3u) << row.name;
        if (std::string(row.name) == "wrong shape") {
            EXPECT_EQ(lists(), std::make_optional(Text("Success"))) << "a readable object with no lists empties them";
            EXPECT_TRUE(featured.packagesTop().empty());
        } else {
            EXPECT_EQ(lists(), std::make_optional(row.featuredResult)) << row.name;
            EXPECT_EQ(featured.packagesMiddle().size(), 2u) << row.name;
        }
    }
}

TEST(MakerServiceEncoding, BlanksAndReservedCharacters)
{
    // Names and values are both encoded, so the only bare = left is the one joining them. The
    // accented letter is encoded byte by byte in UTF-8, hence the two groups %C3%A9.
    EXPECT_EQ(maker::joinedFields({ { "a b", "x&y=z+%#;é" } }), "a%20b=x%26y%3Dz%2B%25%23%3B%C3%A9");
    // The second argument replaces the %20 used for blanks. Each blank becomes one plus sign: the
    // leading and trailing ones are not trimmed and the double one is not merged.
    EXPECT_EQ(maker::joinedFields({ { "s", " two  words " } }, "+"), "s=+two++words+");
    EXPECT_EQ(maker::joinedFields({}), "");
}

TEST_F(MakerService, DirectoriesKeepValidDistinctEntriesAndSubmitEachSourceOnce)
{
    auto& directory = ZPSearchRepositories::instance();
    // Only the first entry survives. The second repeats its name and address. The next four have
    // no icon, and besides that B lacks a category, C has question marks as part of its
    // maintainer, D has no real address and E has an empty name. The last element is not an
    // object.
    service.set("/tessalineapi/reposearch/repolist.php", { 200, R"([
        {"icon":"i","name":"A","url":"https://a.example/","description":"d","maintainer":"m","category":"c"},
        {"icon":"i2","name":"A","url":"https://a.example/","description":"other","maintainer":"m","category":"c"},
        {"name":"B","url":"https://b.example/","description":"d","maintainer":"m"},
        {"name":"C","url":"https://c.example/","description":"d","maintainer":"m??","category":"c"},
        {"name":"D","url":"not a url","description":"d","maintainer":"m","category":"c"},
        {"name":"","url":"https://e.example/","description":"d","maintainer":"m","category":"c"},
        7])" });
    EXPECT_EQ(await<Text>([&](auto done) { directory.listOnlineRepositoriesWithCompletionHandler(done); }), std::make_optional(Text("Success")));
    ASSERT_EQ(directory.repositories().size(), 1u);
    // "d" and not "other": of two entries for the same address the first one wins.
    EXPECT_EQ(directory.repositories()[0].desc, "d");

    // Three stored sources for three outcomes: one that may be submitted, one marked with errors,
    // and one whose address is already in the directory list loaded above.
    addSource("https://fresh.example/", "Fresh", false);
    addSource("https://broken.example/", "Broken", true);
    addSource("https://a.example/", "A", false);
    service.clear();
    service.set("/tessalineapi/reposearch/addrepo.php", { 200, "Added" });
    EXPECT_EQ(await<Text>([&](auto done) { directory.addRepository(std::string("https://fresh.example/"), done); }), std::make_optional(Text("Added")));
    // An accepted submission is added to the local list, which grows from one entry to two. That
    // fits with the refusal of the same address in the loop below.
    EXPECT_EQ(directory.repositories().size(), 2u);
    // The counter is shared with the callbacks so that one arriving after the test has ended would
    // still have something valid to increment.
    auto sent = std::make_shared<std::atomic<int>>(0);
    // None of these may go out: the first has just been submitted, the second has errors, the
    // third is already listed and the fourth is not a stored source. A refused call does not
    // invoke its completion, so callers must not wait for one.
    for (const char* location : { "https://fresh.example/", "https://broken.example/", "https://a.example/", "https://x/" })
        directory.addRepository(std::string(location), [sent](auto) { ++*sent; });
    // Two letters are too few for either search, and again neither a request nor a completion
    // follows. The developer search for "jan" further down shows that three letters are enough.
    ZPSearchDeveloper::instance().searchDeveloper("ab", [sent](auto) { ++*sent; });
    directory.searchRepository("ab", [sent](auto) { ++*sent; });
    // A refusal gives no signal to wait for, so the test allows a fixed time in which a wrongly
    // sent request or a completion could turn up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(*sent, 0);
    EXPECT_EQ(service.requests().size(), 1u) << "only the first submission of a fresh, sound source goes out";

    // The raw string needs the delimiter x because its text contains a closing parenthesis
    // directly followed by a quote, at the end of the homepage value. That would end a plain raw
    // string too soon.
    service.set("/tessalineapi/developers/devs.php", { 200, R"x([{"developer":"Jane","about":"Bio","avatar":"https://a/j.png","homepage":"https://jane.example/"},
        {"developer":"Mallory","avatar":"file:///etc/shadow","homepage":"javascript:alert(1)"}])x" });
    EXPECT_EQ(await<Text>([&](auto done) { ZPSearchDeveloper::instance().searchDeveloper("jan", done); }), std::make_optional(Text("Success")));
    ASSERT_EQ(ZPSearchDeveloper::instance().developers().size(), 2u);
    EXPECT_EQ(ZPSearchDeveloper::instance().developers()[0].biography, "Bio");
    EXPECT_EQ(ZPSearchDeveloper::instance().developers()[0].avatarURL, "https://a/j.png");
    EXPECT_EQ(ZPSearchDeveloper::instance().developers()[0].homepage, "https://jane.example/");
    EXPECT_EQ(ZPSearchDeveloper::instance().developers()[1].avatarURL, "") << "only web addresses are kept for pictures and pages";
    EXPECT_EQ(ZPSearchDeveloper::instance().developers()[1].homepage, "");
    service.set("/tessalineapi/developers/devs.php", { 200, "not json" });
    // This client reports an unreadable answer by completing without a text, unlike the trending
    // and featured clients, which pass "Error". The two developers found before are kept.
    EXPECT_EQ(await<Text>([&](auto done) { ZPSearchDeveloper::instance().searchDeveloper("jan", done); }), gotNothing);
    EXPECT_EQ(ZPSearchDeveloper::instance().developers().size(), 2u);
}

TEST_F(MakerService, FollowingStoresLowerCasedNamesAndReachesTheSignedInAccount)
{
    // The pusher is a static setting that connects follow changes to the account. It would outlast
    // this test, which is why the last line removes it again.
    ZPFollowedDevelopers::installAsFollowPusher();
    ZPRDevelopers developersManager;
    auto follow = [&](const std::string& name, bool followed) {
        auto done = std::make_shared<std::promise<void>>();
        // The completion tells that the follow has been handled locally. It says nothing about the
        // push to the service, which is awaited separately below.
        developersManager.setDeveloper(name, followed, [done] { done->set_value(); });
        EXPECT_EQ(done->get_future().wait_for(10s), std::future_status::ready);
    };
    follow("Solo Dev", true);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(service.requests().empty()) << "without an account a follow stays local";

    // Name and ID are set directly rather than through a sign-in, so no list is pulled that would
    // overwrite the follows stored by this test.
    ZPAccount::instance().setUsername("alice");
    ZPAccount::instance().setUserID("42");
    follow("Foo Bar", true);
    follow("Solo Dev", false);
    // Names are stored in lower case and looked up regardless of case, so "FOO BAR" finds the row
    // that was followed as "Foo Bar".
    EXPECT_TRUE(developersManager.isDeveloperFollowed("FOO BAR"));
    EXPECT_FALSE(developersManager.isDeveloperFollowed("solo dev"));
    EXPECT_EQ(developersManager.arrayOfFollowedDevelopers(), std::vector<std::string> { "foo bar" });
    // This wait runs the main loop, unlike the blocking waits inside follow. Exactly two requests
    // are expected, one for each change made since the account was set.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return service.requests().size() == 2; }));
    auto log = service.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].target, "/tessalineapi/followeddevs/developers.php");
    // A push carries the whole current list, not the single change. The last change unfollowed
    // "Solo Dev", so only "foo bar" remains in the body.
    EXPECT_EQ(log[1].body, "userID=42&developers=foo+bar");
    ZPRDevelopers::setFollowedDevelopersPusher(nullptr);
}

TEST_F(MakerService, ListChangesReachTheServiceInTheOrderTheyWereMade)
{
    // The service holds its first answer until the test has made two more changes: they must not
    // overtake it, and only the newest of them is sent after it.
    test::LoopbackServer slow;
    // The handler runs on a server thread while the test reads the bodies, so both sides take this
    // mutex. The handler releases it before it starts waiting; otherwise the test could not see
    // that the first request has arrived.
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::atomic<bool> answerFirst { false };
    slow.Post(R"(/.*)", [&](const httplib::Request& request, httplib::Response& response) {
        size_t seen = 0;
        {
            std::lock_guard lock(mutex);
            bodies.push_back(request.body);
            seen = bodies.size();
        }
        // A fail-safe for a test that failed before it let the answer go.
        for (int waited = 0; seen == 1 && !answerFirst && waited < 120000; ++waited)
            std::this_thread::sleep_for(1ms);
        response.status = 200;
        response.set_content("{}", "application/json");
    });
    slow.start();
    // The clients must pick up the new origin although SetUp has already set another one, so that
    // the pushes below reach the slow server and not the fixture's.
    setenv("TESSALINE_SERVICE_ORIGIN", slow.origin().c_str(), 1);
    ZPAccount::instance().setUsername("alice");
    ZPAccount::instance().setUserID("42");
    std::atomic<int> done = 0;
    auto& wishlist = ZPPackagesWishlist::sharedInstance();
    addPackage("one", true);
    wishlist.syncWithTheQuorvanAccount([&] { ++done; });
    // The next changes must not be made until the first request has reached the server and is
    // being held there. Without this wait all three could be combined before anything was sent.
    EXPECT_TRUE(test::runMainLoopUntil([&] {
        std::lock_guard lock(mutex);
        return bodies.size() == 1;
    }));
    addPackage("two", true);
    wishlist.syncWithTheQuorvanAccount([&] { ++done; });
    addPackage("three", true);
    wishlist.syncWithTheQuorvanAccount([&] { ++done; });
    answerFirst = true;
    // Three calls lead to only two requests, yet all three completions must run: the push for
    // "two" that was superseded by the one for "three" still has to report its end.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return done == 3; }));
    // Leaves time for an unwanted third request to arrive before the bodies are counted.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(bodies.size(), 2u);
    // The first body was fixed when it was sent, so it does not contain the packages added while
    // it was held.
    EXPECT_EQ(bodies[0], "userID=42&wishlist=one");
    // The second body must hold the complete list. Each identifier is searched for separately
    // because the order of the names within the list is not what is being tested.
    for (const char* identifier : { "one", "two", "three" })
        EXPECT_NE(bodies[1].find(identifier), std::string::npos) << bodies[1];
    setenv("TESSALINE_SERVICE_ORIGIN", service.origin().c_str(), 1);
}

TEST_F(MakerService, CacheUpdateAnnouncesNewPackagesOfFollowedDevelopers)
{
    // Four followed developers with new packages: each update rewrites a developer while the
    // followed ones are still being walked, so every one of them must still be counted.
    ZPRDevelopers developersManager;
    for (const char* name : { "jane", "ann", "bob", "cy" })
        addDeveloper(name, true);
    addDeveloper("quiet", false);
    // The maintainers differ from the stored names in case only. Jane and JANE both count for
    // "jane", which makes two; bob, Bob and BOB make three for "bob"; Ann and Cy have one each.
    // "Quiet" has a package but is not followed.
    const std::vector<std::pair<const char*, const char*>> packages { { "a", "Jane" }, { "b", "JANE" }, { "c", "Quiet" }, { "d", "Ann" },
        { "e", "bob" }, { "f", "Bob" }, { "g", "BOB" }, { "h", "Cy" } };
    for (auto [identifier, maintainer] : packages) {
        ZPRPackage package;
        package.identifier = identifier;
        package.maintainer = maintainer;
        ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));
    }
    // Keyed by developer, so a second notification for the same one would overwrite the first. The
    // map shows who was announced, not how often.
    std::map<std::string, Dictionary> posted;
    ObserverToken token(NotificationCenter::defaultCenter().addObserver("NewPackageByFollowedDeveloper", nullptr,
        [&](const Notification& note) { posted[note.userInfo.at("developer").stringValue()] = note.userInfo; }));
    developersManager.updateDevelopersCache();
    // The result of this wait is not checked, since the size assertion further down fails if it
    // timed out. The short run after it gives a wrongly sent fifth notification, such as one for
    // "quiet", the chance to appear.
    test::runMainLoopUntil([&] { return posted.size() == 4; });
    test::runMainLoopFor(0.05);
    struct Expected {
        const char* name;
        int count;
        const char* title;
        const char* message;
    };
    // A count of one has its own title and the words "one new package"; larger counts use the
    // plural and the figure.
    const Expected expected[] = {
        { "jane", 2, "New Packages by Followed Developer", "jane has published 2 new packages. Do you want to visit their page?" },
        { "ann", 1, "New Package by Followed Developer", "ann has published one new package. Do you want to visit their page?" },
        { "bob", 3, "New Packages by Followed Developer", "bob has published 3 new packages. Do you want to visit their page?" },
        { "cy", 1, "New Package by Followed Developer", "cy has published one new package. Do you want to visit their page?" },
    };
    ASSERT_EQ(posted.size(), 4u);
    for (const auto& row : expected) {
        // Checked first because indexing the map below would otherwise insert an empty entry for a
        // missing developer.
        ASSERT_TRUE(posted.count(row.name)) << row.name;
        EXPECT_EQ(posted[row.name]["title"], Value(row.title)) << row.name;
        EXPECT_EQ(posted[row.name]["message"], Value(row.message)) << row.name;
        // Exactly one row per name shows that the update rewrote the developer instead of adding a
        // second one, and the flag checked below shows that the rewrite kept the follow.
        auto stored = ZPRDeveloper::objectsWhere("name = %@", { Value(row.name) });
        EXPECT_EQ(stored.count(), 1u) << row.name;
        ASSERT_TRUE(stored.first()) << row.name;
        EXPECT_EQ(stored.first()->packagesCount, row.count) << row.name;
        EXPECT_TRUE(stored.first()->isFollowed) << row.name;
    }
    EXPECT_EQ(ZPRDeveloper::objectsWhere("name = 'quiet'").first()->packagesCount, 0) << "an unfollowed developer is not counted";

    posted.clear();
    // The second run finds the counts stored by the first. With no increase for anyone, nothing
    // may be posted. The preference flag raised by the new packages must still be set afterwards.
    developersManager.updateDevelopersCache();
    test::runMainLoopFor(0.1);
    EXPECT_TRUE(posted.empty()) << "counts already known";
    EXPECT_TRUE(TessalinePersistentPreferences::sharedInstance().objectForKey("NewPackagesByFollowedDevelopers").boolValue());
}

} // namespace

// A report nobody waits for (a search statistic) passes no completion; a failed request must
// still end quietly: each logs its failure, nothing crashes, and what the clients hold from
// earlier answers stays.
TEST_F(MakerService, ReportsWithoutACompletionEndQuietlyWhenTheServiceIsUnreachable)
{
    // Good answers are loaded first so that the failing requests have something they could damage.
    // The checks at the end compare with exactly these values.
    service.set("/tessalineapi/stats/trending.php", { 200, R"(["dark mode","clock"])" });
    service.set("/tessalineapi/news/retrievenews.php", { 200, R"([{"author":"A","title":"Kept","content":"C","date":"D"}])" });
    ASSERT_EQ(await<Text>([](auto done) { ZPStatistics::instance().retrieveSearchesTrendingWithCompletionHandler(done); }), std::make_optional(Text("Success")));
    ASSERT_EQ(await<Text>([](auto done) { ZPNewsRetrieval::instance().fetchNewsWithCompletionHandler(done); }), std::make_optional(Text("Success")));

    // A loopback port on which nothing is expected to listen, so connections are refused quickly
    // instead of running into a timeout.
    setenv("TESSALINE_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
    {
        test::CapturedLog log;
        // Each of the four calls gets a null completion, so every failure path has to test for one
        // before calling it.
        ZPStatistics::instance().postSearchStatistic("dark mode", nullptr);
        ZPStatistics::instance().postPackageStatisticForIdentifier("com.a", "Dev", "https://r.example/", "1.0", 0, 1, nullptr);
        ZPStatistics::instance().retrieveSearchesTrendingWithCompletionHandler(nullptr);
        ZPNewsRetrieval::instance().fetchNewsWithCompletionHandler(nullptr);
        // With no completion to wait for, the log is the only sign that the requests have ended:
        // one error line for each of the four calls. Accepting more than four tolerates additional
        // lines from the same failures.
        EXPECT_TRUE(test::runMainLoopUntil([&] { return log.count("Error : ") >= 4; })) << log.text();
    }
    setenv("TESSALINE_SERVICE_ORIGIN", service.origin().c_str(), 1);
    EXPECT_EQ(ZPStatistics::instance().searchesTrending(), (std::vector<std::string> { "dark mode", "clock" }));
    ASSERT_EQ(ZPNewsRetrieval::instance().news().size(), 1u);
    EXPECT_EQ(ZPNewsRetrieval::instance().news()[0].title, "Kept");
}
